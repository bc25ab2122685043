// Relations on real data: Natural Earth capitals and countries, and random
// small polygons checked against shapely (fixtures made by
// testdata/make_fixtures.sh).
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/geojson/geojson.h"

namespace vesko::platform::geojson {
namespace {

// Parse requires a distance reader, but the shapes written in these tests have no radius, so this
// one fails on any text.
vesko::Result<double> NoDistance(std::string_view) { return vesko::Fail("no distances here"); }

// A file that can't be opened leaves the text empty, and json::parse throws on that, so a missing
// fixture fails the test instead of passing with no cases.
nlohmann::json Fixture(const std::string& name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/platform/geojson/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Takes longitude first, as GeoJSON does. The result is dereferenced even after a failed check, so
// pass only valid positions.
std::shared_ptr<const Shape> Point(double lon, double lat) {
  auto p = NewShape({{{{lon, lat}}}}, "point");
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(RelationsTest, CapitalsLieInTheirCountries) {
  const nlohmann::json f = Fixture("capitals.geojson");
  std::map<std::string, std::shared_ptr<const Shape>> countries;
  for (const auto& c : f["countries"]) {
    auto s = Parse(c["geometry"].dump(), NoDistance);
    ASSERT_TRUE(s.has_value()) << c["name"] << ": " << s.error().text();
    countries[c["name"].get<std::string>()] = *s;
  }
  const auto& capitals = f["capitals"];
  // Guards against a fixture that has shrunk or emptied, with which the loop would pass while
  // checking little.
  ASSERT_GE(capitals.size(), 30u);
  for (std::size_t i = 0; i < capitals.size(); ++i) {
    const auto& c = capitals[i];
    auto point = Point(c["point"][0].get<double>(), c["point"][1].get<double>());
    // at() throws on a name missing from the countries, where [] would insert a null shape.
    const auto& home = countries.at(c["country"].get<std::string>());
    EXPECT_TRUE(*home->Contains(*point)) << c["city"];
    EXPECT_TRUE(*home->Intersects(*point)) << c["city"];
    EXPECT_TRUE(*point->Intersects(*home)) << c["city"];
    // A capital half the list away lies in another, distant country.
    const auto& other = capitals[(i + capitals.size() / 2) % capitals.size()];
    // The index wraps: with 30 capitals, number 20 is paired with (20 + 15) % 30 = 5. The order of
    // the fixture therefore matters, as capitals half a list apart must belong to countries that
    // don't touch.
    const auto& away = countries.at(other["country"].get<std::string>());
    EXPECT_FALSE(*away->Contains(*point)) << c["city"] << " in " << other["country"];
    EXPECT_FALSE(*away->Intersects(*point)) << c["city"] << " in " << other["country"];
  }
}

TEST(RelationsTest, CountriesAcrossTheAntimeridian) {
  const nlohmann::json f = Fixture("capitals.geojson");
  std::map<std::string, std::shared_ptr<const Shape>> countries;
  for (const auto& c : f["countries"]) countries[c["name"]] = *Parse(c["geometry"].dump(), NoDistance);
  const auto& russia = countries.at("Russia");
  const auto& fiji = countries.at("Fiji");
  // Points on both sides of 180 must fall in the same country. Fiji at longitude 0 catches a
  // polygon that was joined the long way round the globe, since it has the right latitude but lies
  // on the far side.
  struct Case {
    std::shared_ptr<const Shape> country;
    double lon, lat;
    bool in;
  } cases[] = {
      {russia, -175, 66.5, true}, {russia, 178, 69, true},   {russia, 170, 65, true},
      {russia, -170, 60, false},  {fiji, 178.4, -17.8, true}, {fiji, -179.9, -16.2, true},
      {fiji, 179.5, -16.5, true}, {fiji, 0, -16.5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(*c.country->Contains(*Point(c.lon, c.lat)), c.in) << c.lon << "," << c.lat;
  // An envelope across the meridian around Fiji intersects it.
  auto box = Parse(R"({"type":"envelope","coordinates":[[177,-15],[-179,-19]]})", NoDistance);
  // West 177 to east -179 is a box 4 degrees wide over the meridian.
  ASSERT_TRUE(box.has_value());
  EXPECT_TRUE(*fiji->Intersects(**box));
  EXPECT_FALSE(*russia->Intersects(**box));
  // Bounding boxes survive the crossing too.
  auto bound = fiji->BoundingBox();
  ASSERT_NE(bound, nullptr);
  // The two points lie on opposite sides of 180, so a box built from only one side would miss one
  // of them.
  EXPECT_TRUE(*bound->Contains(*Point(-179.9, -16.2)));
  EXPECT_TRUE(*bound->Contains(*Point(178.4, -17.8)));
}

// Shapely works on a flat plane, while S2 edges follow great circles. The two agree only while
// polygons are small enough for the edges to stay close, so larger ones don't belong in this
// fixture.
TEST(RelationsTest, SmallPolygonsAgreeWithShapely) {
  const nlohmann::json cases = Fixture("contains.json");
  ASSERT_GE(cases.size(), 50u);
  int checked = 0;
  for (const auto& c : cases) {
    // The explicit array adds the level a polygon needs around its single ring.
    nlohmann::json poly = {{"type", "polygon"}, {"coordinates", nlohmann::json::array({c["ring"]})}};
    auto s = Parse(poly.dump(), NoDistance);
    ASSERT_TRUE(s.has_value()) << poly.dump() << ": " << s.error().text();
    for (const auto& p : c["points"]) {
      EXPECT_EQ(*(*s)->Contains(*Point(p["p"][0].get<double>(), p["p"][1].get<double>())), p["in"].get<bool>())
          << poly.dump() << " " << p.dump();
      ++checked;
    }
  }
  // Counts points over all polygons, so cases with empty point lists can't pass unnoticed.
  EXPECT_GE(checked, 1000);
}

}  // namespace
}  // namespace vesko::platform::geojson
