// Geo points and shapes through an index on disk: indexed, found again,
// their stored values given back with the hits, and the index's spatial
// plugin chosen by the "spatialPlugin" option.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/document/geo.h"
#include "korvi/search/json.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;
using nlohmann::json;

// Maps three fields alike except for their type. All ask to be stored, which lets the first test
// show that the geoshape_v2 field still gives nothing back.
std::shared_ptr<mapping::IndexMappingImpl> GeoMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  mapping::DocumentMapping doc;
  auto geo = [](std::string type) {
    mapping::FieldMapping f;
    f.Type = std::move(type);
    f.Store = true;
    f.Index = true;
    f.DocValues = true;
    return f;
  };
  doc.AddFieldMappingsAt("loc", {geo("geopoint")});
  doc.AddFieldMappingsAt("area", {geo("geoshape")});
  doc.AddFieldMappingsAt("area2", {geo("geoshape_v2")});
  m->DefaultMapping = doc;
  return m;
}

// Lists the corners counter-clockwise and repeats the first: Square(2, 48, 1) gives (2,48),
// (3,48), (3,49), (2,49), (2,48). The type has a capital letter on purpose, as the stored value is
// expected to come back as "polygon".
Value Square(double x, double y, double d) {
  auto pos = [](double a, double b) { return Value::List({Value::Float(a), Value::Float(b)}); };
  return Value::Map(
      {{"type", Value::Text("Polygon")},
       {"coordinates",
        Value::List({Value::List({pos(x, y), pos(x + d, y), pos(x + d, y + d), pos(x, y + d), pos(x, y)})})}});
}

// Reads the field's dictionary until Next gives a null entry, copying each term out before moving
// on, and closes the dictionary before returning.
std::set<std::string> Terms(IndexImpl& index, const std::string& field) {
  auto dict = index.FieldDict(field);
  EXPECT_TRUE(dict.has_value());
  std::set<std::string> out;
  for (;;) {
    auto e = (*dict)->Next();
    if (!e || *e == nullptr) break;
    out.insert((*e)->Term);
  }
  EXPECT_TRUE((*dict)->Close().has_value());
  return out;
}
std::size_t TermCount(IndexImpl& index, const std::string& field) { return Terms(index, field).size(); }

// Returns null when the index can't be made, so callers assert on the result before using it. Null
// options leave the index without a spatial plugin.
std::unique_ptr<IndexImpl> Create(const std::string& dir, std::shared_ptr<json> options) {
  testenv::RegisterAll();
  auto index = NewIndexUsing(dir, GeoMapping(), "brenix", "lindel", std::move(options));
  EXPECT_TRUE(index.has_value()) << index.error().text();
  return index ? std::move(*index) : nullptr;
}

// Returns void because the ASSERT macros leave the function with a plain return. Such a failure
// ends this helper but not the test that called it.
void IndexSamples(IndexImpl& index) {
  auto b = index.NewBatch();
  // The text form puts latitude first, "48.85, 2.29", while the stored value comes back with
  // longitude first, as the first test checks.
  ASSERT_TRUE(b->Index("paris", Value::Map({{"loc", Value::Text("48.85, 2.29")},
                                             {"area", Square(2, 48, 1)},
                                             {"area2", Square(2, 48, 1)}}))
                  .has_value());
  // An invalid shape (a self-crossing ring) gives no field, not an error.
  auto pos = [](double a, double c) { return Value::List({Value::Float(a), Value::Float(c)}); };
  // The edges from (2,0) to (0,2) and from (2,2) to (0,0) cross near (1,1), which makes the ring
  // invalid though it is closed and long enough.
  Value crossing = Value::Map(
      {{"type", Value::Text("polygon")},
       {"coordinates", Value::List({Value::List({pos(0, 0), pos(2, 0), pos(0, 2), pos(2, 2), pos(0, 0)})})}});
  // The document itself must still be accepted and keep its "loc", which is why two documents are
  // counted later.
  ASSERT_TRUE(b->Index("bad", Value::Map({{"loc", Value::List({Value::Float(10), Value::Float(20)})},
                                           {"area", crossing}, {"area2", crossing}}))
                  .has_value());
  ASSERT_TRUE(index.Batch(*b).has_value());
}

TEST(GeoIndexTest, StoredGeoValuesComeBackWithHits) {
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  auto index = Create(dir, nullptr);
  ASSERT_NE(index, nullptr);
  IndexSamples(*index);
  // Closing and opening again makes the values below come from disk and not from the writer's
  // memory.
  ASSERT_TRUE(index->Close().has_value());

  auto reopened = OpenIndexUsing(dir, json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ((*reopened)->DocCount().value(), 2u);
  auto req = NewSearchRequestOptions(search::query::NewMatchAllQuery(), 10, 0, false);
  // Asks for all stored fields, so that a field missing from a hit was not stored, rather than not
  // requested.
  req.Fields = {"*"};
  auto res = (*reopened)->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->Hits.size(), 2u);
  for (const auto& hit : res->Hits) {
    json fields = json::object();
    for (const auto& [name, value] : hit->Fields) {
      json j;
      // Turns the hit's value into JSON so that numbers, lists and maps can be compared the same
      // way.
      search::to_json(j, value);
      fields[name] = j;
    }
    ASSERT_TRUE(fields.contains("loc")) << fields.dump();
    if (hit->ID == "paris") {
      // Longitude is element 0 and latitude element 1. They are compared with a tolerance, while
      // the polygon's coordinates below must match exactly.
      EXPECT_NEAR(fields["loc"][0].get<double>(), 2.29, 1e-6);
      EXPECT_NEAR(fields["loc"][1].get<double>(), 48.85, 1e-6);
      EXPECT_EQ(fields["area"], json::parse(R"({"type":"polygon","coordinates":[[[2,48],[3,48],[3,49],[2,49],[2,48]]]})"));
      // The version-2 field stores nothing.
      EXPECT_FALSE(fields.contains("area2"));
    } else {
      EXPECT_FALSE(fields.contains("area")) << fields.dump();
    }
  }
  // Point hash terms only: 8 per point, the coarsest shared.
  EXPECT_EQ(TermCount(**reopened, "loc"), 15u);
  EXPECT_GT(TermCount(**reopened, "area"), 0u);
  // The index has no spatial plugin.
  auto reader = (*(*reopened)->Advanced())->Reader();
  ASSERT_TRUE(reader.has_value());
  // The plugin lookup is a separate interface of the reader, so it is reached by a cast that gives
  // null if the reader lacks it.
  auto* spatial = dynamic_cast<SpatialIndexPlugin*>(reader->get());
  ASSERT_NE(spatial, nullptr);
  // Without a plugin the lookup fails with an error naming the requested type, even though "s2" is
  // a known type.
  auto none = spatial->GetSpatialAnalyzerPlugin("s2");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no spatial plugin type: s2 found");
  // The reader is closed before the index it was taken from.
  ASSERT_TRUE((*reader)->Close().has_value());
  ASSERT_TRUE((*reopened)->Close().has_value());
}

TEST(GeoIndexTest, SpatialPluginOption) {
  vesko::testing::TempDir tmp;
  auto with = Create((fs::path(tmp.path()) / "s2").string(), std::make_shared<json>(json{{"spatialPlugin", "s2"}}));
  ASSERT_NE(with, nullptr);
  IndexSamples(*with);
  // The value term, then the points indexer's terms for each point.
  document::GeoPointField point("loc", {}, 1, 10, 20);
  const auto terms = Terms(*with, "loc");
  EXPECT_TRUE(terms.contains(std::string(point.Value())));
  // Takes the position back from the field instead of using 10 and 20 directly, so any rounding in
  // the field's encoding also goes into the expected terms.
  for (const auto& t : geo::GetSpatialAnalyzerPlugin("s2")->GetIndexTokens(geo::GeoPoint(*point.Lon(), *point.Lat()))) {
    EXPECT_TRUE(terms.contains(t)) << t;
  }
  auto reader = (*with->Advanced())->Reader();
  ASSERT_TRUE(reader.has_value());
  auto* spatial = dynamic_cast<SpatialIndexPlugin*>(reader->get());
  ASSERT_NE(spatial, nullptr);
  // An index with a plugin answers with its own, whatever type is asked for.
  auto plugin = spatial->GetSpatialAnalyzerPlugin("anything");
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ((*plugin)->Type(), "s2");
  ASSERT_TRUE((*reader)->Close().has_value());
  ASSERT_TRUE(with->Close().has_value());

  testenv::RegisterAll();
  // Calls NewIndexUsing directly because Create expects success and would fail the test.
  auto unknown = NewIndexUsing((fs::path(tmp.path()) / "h3").string(), GeoMapping(), "brenix", "lindel",
                               std::make_shared<json>(json{{"spatialPlugin", "h3"}}));
  ASSERT_FALSE(unknown.has_value());
  // Searches for the message as a part, so text added around it by outer layers does no harm.
  EXPECT_NE(unknown.error().text().find("unsupported spatial plugin type: h3"), std::string::npos)
      << unknown.error().text();
}

}  // namespace
}  // namespace korvi
