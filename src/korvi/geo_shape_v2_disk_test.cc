// Geo-shape queries through an index on disk: the countries of the
// committed Natural Earth sample, spread over several segments with some
// deleted, answer every relation given as JSON exactly as the relation
// computed over the live documents, also after merging and reopening; in a
// version-2 field every relation, in a term-indexed field intersects,
// contains and within, and disjoint among the documents that share a query
// term.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/geo/shape.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/request/search_request.h"
#include "korvi/search/query/geo_query.h"
#include "korvi/search/searcher/geo_searcher.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;
using nlohmann::json;

// Converts recursively, so nested coordinates keep their depth. Every number becomes a float,
// whole ones included, and booleans and nulls both become a null value.
Value ToValue(const json& j) {
  if (j.is_number()) return Value::Float(j.get<double>());
  if (j.is_string()) return Value::Text(j.get<std::string>());
  if (j.is_array()) {
    std::vector<Value> items;
    for (const auto& v : j) items.push_back(ToValue(v));
    return Value::List(std::move(items));
  }
  if (j.is_object()) {
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [k, v] : j.items()) entries.emplace_back(k, ToValue(v));
    return Value::Map(std::move(entries));
  }
  return Value::Null();
}

// Keeps each country in two forms: the JSON geometry goes into the index, and the parsed shape is
// used to compute the expected answers without the index.
struct Country {
  std::string name;
  json geometry;
  std::shared_ptr<const geo::Shape> shape;
};

std::vector<Country> LoadCountries() {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/platform/geojson/testdata/capitals.geojson");
  std::stringstream ss;
  ss << in.rdbuf();
  const json fixture = json::parse(ss.str());
  std::vector<Country> out;
  for (const auto& c : fixture["countries"]) {
    // The geometry is written back to text because ParseShape reads JSON text. A country that
    // fails to parse fails the test and is left out, so the entries returned have a non-empty
    // result behind their shape.
    auto shape = geo::ParseShape(c["geometry"].dump());
    EXPECT_TRUE(shape.has_value()) << c["name"];
    if (shape) out.push_back({c["name"].get<std::string>(), c["geometry"], *shape});
  }
  return out;
}

// Puts the same geometry type under two fields, "area" in the version-2 form and "shape" in the
// term-indexed one, so both can be held against the same expectations.
std::shared_ptr<mapping::IndexMappingImpl> AreaMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  mapping::DocumentMapping doc;
  mapping::FieldMapping f;
  f.Type = "geoshape_v2";
  f.Index = true;
  f.DocValues = true;
  doc.AddFieldMappingsAt("area", {f});
  // Changing the type here affects just the second field, since the first call was given a copy of
  // f.
  f.Type = "geoshape";
  doc.AddFieldMappingsAt("shape", {f});
  m->DefaultMapping = doc;
  return m;
}

// Query shapes in GeoJSON: a box over Europe, a box over the whole of
// Australia and around it, each capital's point, a polygon across the
// 180° meridian near Fiji, and a small box in the open ocean.
std::vector<std::string> QueryShapes() {
  // An envelope is given by its north-west and then its south-east corner: the first spans
  // longitudes -10 to 30 and latitudes 35 to 60. The last polygon covers longitudes 60 to 90 and
  // latitudes 20 to 50, with its ring listed clockwise.
  return {
      R"({"type":"envelope","coordinates":[[-10,60],[30,35]]})",
      R"({"type":"envelope","coordinates":[[100,0],[160,-50]]})",
      R"({"type":"point","coordinates":[2.33,48.86]})",
      R"({"type":"point","coordinates":[149.13,-35.28]})",
      R"({"type":"polygon","coordinates":[[[175,-15],[-175,-15],[-175,-20],[175,-20],[175,-15]]]})",
      R"({"type":"envelope","coordinates":[[-140,-30],[-130,-40]]})",
      R"({"type":"polygon","coordinates":[[[60,50],[90,50],[90,20],[60,20],[60,50]]]})",
  };
}

// The relation is read from the document's side: "contains" means the document contains the query.
bool Holds(const std::string& relation, const geo::Shape& doc, const geo::Shape& query) {
  if (relation == "intersects") return *doc.Intersects(query);
  if (relation == "contains") return *doc.Contains(query);
  // There is no separate call for within; the two shapes change places, so the query must contain
  // the document.
  if (relation == "within") return *query.Contains(doc);
  // Any other name is taken as disjoint, so a misspelt relation would not be noticed here.
  return !*doc.Intersects(query);
}

// Queries one of the two fields; v2 picks both the query's key and the field name, which must fit
// together. The ids form a set because the order of hits plays no part in the comparison.
std::set<std::string> Search(IndexImpl& index, const std::string& shape, const std::string& relation,
                             bool v2 = true) {
  // Doubled braces are how fmt writes a literal brace. The shape goes in without quotes since it
  // is JSON already, and the size of 100 has to stay above the number of matches.
  auto req = SearchRequest::FromJSON(fmt::format(R"({{"query":{{"{}":{{"shape":{},"relation":"{}"}},"field":"{}"}},"size":100}})",
                                                 v2 ? "geometry_v2" : "geometry", shape, relation, v2 ? "area" : "shape"));
  EXPECT_TRUE(req.has_value()) << req.error().text();
  std::set<std::string> ids;
  if (!req) return ids;
  auto res = index.Search(*req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (res) {
    for (const auto& hit : res->Hits) ids.insert(hit->ID);
  }
  return ids;
}

// Builds the index once and runs the same check three times: with several segments, after merging,
// and after reopening. Expected answers come from the parsed shapes and the list of live names, so
// they stay the same throughout.
TEST(GeoShapeV2DiskTest, CountriesAnswerEveryRelationLikeBruteForce) {
  const std::vector<Country> countries = LoadCountries();
  // With at least 30 countries the steps of 8 below make four batches or more, such as 8, 8, 8 and
  // 6.
  ASSERT_GE(countries.size(), 30u);
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  testenv::RegisterAll();
  auto created = NewIndexUsing(dir, AreaMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;

  // Four batches, hence several segments; then every fifth country goes.
  std::set<std::string> live;
  for (std::size_t start = 0; start < countries.size(); start += 8) {
    auto b = index.NewBatch();
    // The minimum keeps the last batch within the list when the count is not a multiple of 8.
    for (std::size_t i = start; i < std::min(start + 8, countries.size()); ++i) {
      ASSERT_TRUE(b->Index(countries[i].name, Value::Map({{"area", ToValue(countries[i].geometry)},
                                                          {"shape", ToValue(countries[i].geometry)}}))
                      .has_value());
      live.insert(countries[i].name);
    }
    ASSERT_TRUE(index.Batch(*b).has_value());
  }
  {
    auto b = index.NewBatch();
    // Takes indices 0, 5, 10 and so on; of 30 countries 6 go and 24 stay. The deletes form a batch
    // of their own, so they act on documents that earlier batches already wrote.
    for (std::size_t i = 0; i < countries.size(); i += 5) {
      b->Delete(countries[i].name);
      // Keeps the expected set in step with the index; a deleted country that still matched would
      // show up as an extra hit.
      live.erase(countries[i].name);
    }
    ASSERT_TRUE(index.Batch(*b).has_value());
  }

  // Supplies terms for the expected disjoint results. They have to agree with the terms the
  // "shape" field is indexed and queried by, although the index was made without options.
  const auto plugin = geo::GetSpatialAnalyzerPlugin("s2");
  ASSERT_NE(plugin, nullptr);
  int nonempty = 0;
  auto check = [&](IndexImpl& idx) {
    for (const std::string& shape_text : QueryShapes()) {
      auto query = geo::ParseShape(shape_text);
      ASSERT_TRUE(query.has_value()) << shape_text;
      for (const std::string relation : {"intersects", "contains", "within", "disjoint"}) {
        std::set<std::string> want;
        for (const Country& c : countries) {
          // Tests each live country against the query directly, which is the plain computation the
          // index has to agree with.
          if (live.contains(c.name) && Holds(relation, *c.shape, **query)) want.insert(c.name);
        }
        // Disjoint is not counted because most countries lie apart from any one query, so its
        // non-empty results say little about the other relations.
        if (!want.empty() && relation != "disjoint") ++nonempty;
        EXPECT_EQ(Search(idx, shape_text, relation), want) << relation << " " << shape_text;
        // The term-indexed field finds disjoint shapes only among the
        // documents that share a query term.
        if (relation == "disjoint") {
          const auto query_terms = plugin->GetQueryTokens(**query);
          const std::set<std::string> terms(query_terms.begin(), query_terms.end());
          // Narrows the expected set for the term-indexed field: returning true removes a country.
          // One whose index terms include none of the query's terms is dropped, though its shape
          // really is disjoint.
          std::erase_if(want, [&](const std::string& name) {
            const Country& c = *std::find_if(countries.begin(), countries.end(),
                                             [&](const Country& x) { return x.name == name; });
            for (const std::string& t : plugin->GetIndexTokens(*c.shape)) {
              // A single shared term is enough to make the country a candidate, so the remaining
              // terms need no look.
              if (terms.contains(t)) return false;
            }
            return true;
          });
        }
        EXPECT_EQ(Search(idx, shape_text, relation, false), want) << "term-indexed " << relation << " " << shape_text;
      }
    }
  };
  check(index);
  // Read after the first check because later ones add to the same counter. Seven shapes and three
  // counted relations give 21 results, of which at least 8 must have a match; otherwise empty sets
  // could agree with empty sets.
  EXPECT_GE(nonempty, 8);

  auto* engine = dynamic_cast<brenix::Brenix*>(index.Advanced().value());
  ASSERT_NE(engine, nullptr);
  vesko::CancelSource never;
  // Merges while the index is open and holds deleted documents, so the next check shows that
  // merging neither loses live countries nor brings deleted ones back.
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  check(index);
  ASSERT_TRUE(index.Close().has_value());

  auto reopened = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  check(**reopened);
  ASSERT_TRUE((*reopened)->Close().has_value());
}

// The snapshot's reader over several segments: index-wide ids in order,
// Advance within and across segments, and its two refusals.
TEST(GeoShapeV2DiskTest, SnapshotReaderWalksSegmentsInOrder) {
  const std::vector<Country> countries = LoadCountries();
  vesko::testing::TempDir tmp;
  testenv::RegisterAll();
  auto created = NewIndexUsing((fs::path(tmp.path()) / "idx").string(), AreaMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;
  // An envelope over all longitudes and latitudes, so that every indexed country is expected to
  // match and the results can be counted exactly.
  auto whole_world = geo::ParseShape(R"({"type":"envelope","coordinates":[[-180,90],[180,-90]]})");
  ASSERT_TRUE(whole_world.has_value());

  // Before anything is indexed, and before Search: at once the end.
  {
    auto reader = (*index.Advanced())->Reader();
    ASSERT_TRUE(reader.has_value());
    // The version-2 field reader is offered through an interface of its own, reached from the
    // general reader by a cast.
    auto* v2 = dynamic_cast<GeoShapeV2IndexReader*>(reader->get());
    ASSERT_NE(v2, nullptr);
    auto fr = v2->GeoShapeV2FieldReader(nullptr, "area");
    ASSERT_TRUE(fr.has_value());
    // Next without a preceding Search succeeds with a null document, the same sign that ends a
    // normal walk, and Count is 0.
    auto first = (*fr)->Next(nullptr);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, nullptr);
    EXPECT_EQ((*fr)->Count(), 0u);
    ASSERT_TRUE((*fr)->Search(**whole_world, "intersects").has_value());
    EXPECT_EQ((*fr)->Count(), 0u);
    // The relation is checked even though there is no segment to search, so a wrong name fails on
    // an empty index too.
    auto bad = (*fr)->Search(**whole_world, "overlaps");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              "invalid relation: \"overlaps\" for geoshape_v2 query, valid relations are: intersects, contains, "
              "within, disjoint");
    // Unlike Next, Advance reports an error here: with no segments, even segment index 0 is out of
    // bounds.
    auto adv = (*fr)->Advance(IndexInternalID(3), nullptr);
    ASSERT_FALSE(adv.has_value());
    EXPECT_EQ(adv.error().text(), "error advancing to doc number 3, segment index 0 out of bounds");
    ASSERT_TRUE((*reader)->Close().has_value());
  }

  // Three batches of five use countries 0 to 14, so the reader should find 15 documents.
  for (int b = 0; b < 3; ++b) {
    auto batch = index.NewBatch();
    for (int i = 0; i < 5; ++i) {
      const Country& c = countries[static_cast<std::size_t>(b * 5 + i)];
      ASSERT_TRUE(batch->Index(c.name, Value::Map({{"area", ToValue(c.geometry)}})).has_value());
    }
    ASSERT_TRUE(index.Batch(*batch).has_value());
  }
  // Taken after all the batches, since this reader has to show their documents.
  auto reader = (*index.Advanced())->Reader();
  ASSERT_TRUE(reader.has_value());
  auto* snap = dynamic_cast<brenix::SnapshotReader*>(reader->get());
  ASSERT_NE(snap, nullptr);
  // Each entry is the first index-wide number of a segment. The test uses the last one as a
  // target, and the number of entries as the number of segments.
  const auto& offsets = snap->Snapshot()->Offsets();
  ASSERT_GE(offsets.size(), 2u) << "the batches should have left several segments";

  auto fr = snap->GeoShapeV2FieldReader(nullptr, "area");
  ASSERT_TRUE(fr.has_value());
  // The search has to run before the walk; afterwards Count gives the number of matches over all
  // segments together.
  ASSERT_TRUE((*fr)->Search(**whole_world, "intersects").has_value());
  EXPECT_EQ((*fr)->Count(), 15u);
  std::vector<std::uint64_t> ids;
  GeoShapeV2FieldDoc rec;
  for (;;) {
    // Fills the record passed in and returns its address, which the test confirms. The id is
    // copied out at once because the next call reuses the same record.
    auto d = (*fr)->Next(&rec);
    ASSERT_TRUE(d.has_value());
    if (*d == nullptr) break;
    EXPECT_EQ(*d, &rec);
    ids.push_back((*d)->ID.Value());
  }
  ASSERT_EQ(ids.size(), 15u);
  // Sorted order alone would allow the same id twice; the 15 distinct names below rule that out.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::set<std::string> names;
  for (auto id : ids) {
    // Maps the index-wide number back to the document's name, which shows that the segment offset
    // was added correctly.
    auto ext = snap->ExternalID(IndexInternalID(id));
    ASSERT_TRUE(ext.has_value());
    names.insert(*ext);
  }
  EXPECT_EQ(names.size(), 15u);

  // A second reader: Advance into the last segment, then back is refused.
  auto again = snap->GeoShapeV2FieldReader(nullptr, "area");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Search(**whole_world, "intersects").has_value());
  const std::uint64_t last_offset = offsets.back();
  // The target is the first number of the last segment, so the reader must skip the earlier
  // segments without walking them by Next.
  auto d = (*again)->Advance(IndexInternalID(last_offset), nullptr);
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(*d, nullptr);
  // Advance stops at the first match at or after the target, which need not be the target itself.
  EXPECT_GE((*d)->ID.Value(), last_offset);
  // Number 0 lies in segment 0, behind the current one. The reader moves forward and refuses to go
  // back, so a caller has to ask for a new field reader to start over.
  auto back = (*again)->Advance(IndexInternalID(0), nullptr);
  ASSERT_FALSE(back.has_value());
  // The number at the end of the message is the index of the current segment, hence the count of
  // offsets less one.
  EXPECT_EQ(back.error().text(),
            fmt::format("error advancing to doc number 0, segment index 0 is less than current segment offset {}",
                        offsets.size() - 1));
  ASSERT_TRUE((*reader)->Close().has_value());
}

}  // namespace
}  // namespace korvi
