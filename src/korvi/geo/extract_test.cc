/*
 * Pins which inputs ExtractGeoPoint turns into a point and which it answers with nullopt, for
 * mapping values, a caller's accessors and JSON. Tables pair an input with the wanted optional and
 * a loop compares the two, so a missing point and a wrong one fail the same check. Number pairs
 * run longitude first and comma texts latitude first; two different coordinates in a case expose a
 * swap. NaN results are tested outside the tables, because NaN never equals itself.
 */
#include "korvi/geo/extract.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvi::geo {
namespace {

using mapping::MemberInfo;
using mapping::Value;
using nlohmann::json;

// Builds the member description a record value needs. Members are visible unless a case says
// otherwise; a hidden "lat" must leave its record without a latitude, and so without a point.
MemberInfo Member(std::string name, bool visible = true) {
  MemberInfo m;
  m.name = std::move(name);
  m.visible = visible;
  return m;
}

// The centre of the geohash cell "u09tvw0" (Paris), as DecodeGeoHash gives it.
const Point kU09tvw0 = DecodeGeoHash("u09tvw0");

TEST(ExtractGeoPointTest, ValueForms) {
  struct Case {
    const char* name;
    Value value;
    std::optional<Point> want;
  };
  // A comma splits a text into latitude and longitude, so "48,85" is latitude 48 and longitude 85,
  // not the number 48.85. A text without a comma is tried as a geohash of at most 12 characters;
  // "u09tvw0u09tvw" has 13 and gives nothing. Map keys must match exactly, while record member
  // names match more loosely: "Longitude", "LNG" and "lat_deg" all count.
  const Case cases[] = {
      {"list", Value::List({Value::Float(2.29), Value::Float(48.85)}), Point{2.29, 48.85}},
      {"array of integers", Value::Array({Value::Int(-3), Value::Uint(7)}), Point{-3, 7}},
      {"list with a text", Value::List({Value::Text("2.29"), Value::Float(48.85)}), std::nullopt},
      {"three numbers", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}), std::nullopt},
      {"one number", Value::List({Value::Int(1)}), std::nullopt},
      {"text", Value::Text("48.85, 2.29"), Point{2.29, 48.85}},
      {"text without blanks", Value::Text("-33.8688,151.2093"), Point{151.2093, -33.8688}},
      {"text with tabs", Value::Text("\t1.5 ,\n-2 "), Point{-2, 1.5}},
      {"two commas", Value::Text("48.85,2.29,3"), std::nullopt},
      {"trailing comma", Value::Text("48.85,"), std::nullopt},
      {"nan", Value::Text("nan,5"), std::nullopt},
      {"infinity", Value::Text("5,-inf"), std::nullopt},
      {"decimal comma", Value::Text("48,85"), Point{85, 48}},
      {"geohash", Value::Text("u09tvw0"), kU09tvw0},
      {"empty text", Value::Text(""), Point{0, 0}},
      {"upper-case geohash", Value::Text("U"), DecodeGeoHash("z")},
      {"long text", Value::Text("u09tvw0u09tvw"), std::nullopt},
      {"lon and lat", Value::Map({{"lon", Value::Float(2.29)}, {"lat", Value::Float(48.85)}}), Point{2.29, 48.85}},
      {"lng and lat", Value::Map({{"lat", Value::Int(48)}, {"lng", Value::Int(2)}}), Point{2, 48}},
      {"lon wins over lng", Value::Map({{"lng", Value::Int(9)}, {"lon", Value::Int(2)}, {"lat", Value::Int(48)}}),
       Point{2, 48}},
      // A "lon" that is not a number does not give way to "lng".
      {"text lon", Value::Map({{"lon", Value::Text("2")}, {"lng", Value::Int(2)}, {"lat", Value::Int(48)}}),
       std::nullopt},
      {"Lat and Lon", Value::Map({{"Lat", Value::Int(48)}, {"Lon", Value::Int(2)}}), std::nullopt},
      {"latitude only", Value::Map({{"lat", Value::Int(48)}}), std::nullopt},
      {"map not keyed by text", Value::Map({{"lon", Value::Int(2)}, {"lat", Value::Int(48)}}, false), std::nullopt},
      {"record", Value::Record({{Member("Longitude"), Value::Float(2.29)}, {Member("Latitude"), Value::Float(48.85)}}),
       Point{2.29, 48.85}},
      {"record lng", Value::Record({{Member("LNG"), Value::Int(5)}, {Member("lat_deg"), Value::Int(6)}}), Point{5, 6}},
      {"record, later member wins",
       Value::Record(
           {{Member("Lon"), Value::Int(1)}, {Member("Lat"), Value::Int(2)}, {Member("LonFine"), Value::Int(3)}}),
       Point{3, 2}},
      {"record, hidden member",
       Value::Record({{Member("lon"), Value::Int(1)}, {Member("lat", false), Value::Int(2)}}), std::nullopt},
      {"record, text member",
       Value::Record({{Member("Lon"), Value::Text("1")}, {Member("Lat"), Value::Int(2)}}), std::nullopt},
      {"record, other names", Value::Record({{Member("X"), Value::Int(1)}, {Member("Y"), Value::Int(2)}}),
       std::nullopt},
      {"null", Value::Null(), std::nullopt},
      {"number", Value::Float(3), std::nullopt},
      {"reference to a record",
       Value::Reference(Value::Record({{Member("lon"), Value::Int(1)}, {Member("lat"), Value::Int(2)}})), std::nullopt},
  };
  // The comparison is exact, with no tolerance. The case name goes into the failure message to
  // tell the rows apart.
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractGeoPoint(c.value), c.want) << c.name;
  }
}

TEST(ExtractGeoPointTest, NoRangeCheck) {
  // Longitude 500 and latitude -100 come back unchanged, so a caller that needs valid coordinates
  // has to check them itself.
  auto p = ExtractGeoPoint(Value::List({Value::Int(500), Value::Int(-100)}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (Point{500, -100}));
  // A NaN that arrives as a number is kept, whereas the text "nan,5" in the table above is
  // refused.
  p = ExtractGeoPoint(Value::List({Value::Float(std::numeric_limits<double>::quiet_NaN()), Value::Int(0)}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::isnan(p->Lon));
}

// A caller's point type with its own accessors.
struct Accessors : GeoPointLike {
  // An accessor left unset returns nullopt, which stands for a coordinate the type does not offer.
  // That differs from returning NaN, which counts as a value.
  std::optional<double> lon, lng, lat;
  std::optional<double> Lon() const override { return lon; }
  std::optional<double> Lng() const override { return lng; }
  std::optional<double> Lat() const override { return lat; }
};

TEST(ExtractGeoPointTest, Accessors) {
  Accessors both;
  both.lon = 1;
  // The 9 must never show up in a result: Lon() takes precedence over Lng() when both have a
  // value.
  both.lng = 9;
  both.lat = 2;
  // The accessors count for any value but null, and come last.
  EXPECT_EQ(ExtractGeoPoint(Value::Other(), &both), (Point{1, 2}));
  // The list alone would give (5, 6). Getting (1, 2) shows that the accessors overwrite what the
  // value supplied.
  EXPECT_EQ(ExtractGeoPoint(Value::List({Value::Int(5), Value::Int(6)}), &both), (Point{1, 2}));
  EXPECT_EQ(ExtractGeoPoint(Value::Null(), &both), std::nullopt);

  // Lng() stands in for the missing Lon(), but a longitude alone makes no point.
  Accessors lng_only;
  lng_only.lng = 7;
  EXPECT_EQ(ExtractGeoPoint(Value::Other(), &lng_only), std::nullopt);
  // A record member gives the latitude the accessors lack.
  EXPECT_EQ(ExtractGeoPoint(Value::Record({{Member("lat"), Value::Int(3)}}), &lng_only), (Point{7, 3}));

  Accessors lat_nan;
  lat_nan.lon = 1;
  lat_nan.lat = std::numeric_limits<double>::quiet_NaN();
  auto p = ExtractGeoPoint(Value::Other(), &lat_nan);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::isnan(p->Lat));

  // A type without accessors adds nothing.
  GeoPointLike none;
  // The text is read latitude first, so "1,2" becomes longitude 2 and latitude 1, untouched by the
  // empty accessors.
  EXPECT_EQ(ExtractGeoPoint(Value::Text("1,2"), &none), (Point{2, 1}));
  EXPECT_EQ(ExtractGeoPoint(Value::Other(), &none), std::nullopt);
}

TEST(ExtractGeoPointTest, JSONForms) {
  struct Case {
    json value;
    std::optional<Point> want;
  };
  // Arrays are built with json::array because bare braces around pairs that start with a string
  // become an object. The numbers cover float, signed and unsigned JSON. A null "lon" blocks the
  // fallback to "lng", and keys are case-sensitive, unlike record member names.
  const Case cases[] = {
      {json::array({2.29, 48.85}), Point{2.29, 48.85}},
      {json::array({-3, 7u}), Point{-3, 7}},
      {json::array({1, 2, 3}), std::nullopt},
      {json::array({"1", 2}), std::nullopt},
      {"48.85, 2.29", Point{2.29, 48.85}},
      {"48.85,2.29,1", std::nullopt},
      {"nan,5", std::nullopt},
      {"u09tvw0", kU09tvw0},
      {"", Point{0, 0}},
      {"u09tvw0u09tvw", std::nullopt},
      {json{{"lng", 2.29}, {"lat", 48.85}}, Point{2.29, 48.85}},
      {json{{"lon", 2}, {"lng", 9}, {"lat", 48}}, Point{2, 48}},
      {json{{"lon", nullptr}, {"lng", 9}, {"lat", 48}}, std::nullopt},
      {json{{"Lat", 48.85}, {"Lon", 2.29}}, std::nullopt},
      {json{{"LAT", 1.5}, {"Lng", -3}}, std::nullopt},
      {json{{"lat", 1.5}}, std::nullopt},
      {json(nullptr), std::nullopt},
      {json(42), std::nullopt},
      {json(true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractGeoPoint(c.value), c.want) << c.value.dump();
  }
}

}  // namespace
}  // namespace korvi::geo
