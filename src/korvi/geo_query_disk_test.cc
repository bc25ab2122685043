// Geo queries given as JSON through an index on disk: a distance query with
// a geo-distance sort finds exactly the points within reach, nearest first,
// and keeps doing so after reopening and after merging every segment.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/geo/geo.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/request/search_request.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

// The field is indexed, which the distance query needs, and has doc values; it is not stored, as
// the test reads nothing but hit ids.
std::shared_ptr<mapping::IndexMappingImpl> PointMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  mapping::DocumentMapping doc;
  mapping::FieldMapping f;
  f.Type = "geopoint";
  f.Index = true;
  f.DocValues = true;
  doc.AddFieldMappingsAt("loc", {f});
  m->DefaultMapping = doc;
  return m;
}

// The same centre as in the JSON query below. The two must change together, or the expected
// distances are measured from another place.
constexpr double kLon = 10, kLat = 50;

// Returns ids in hit order, which the check relies on. The size of 1000 is above the 300
// documents, so no match is cut off.
std::vector<std::string> Search(IndexImpl& index) {
  auto req = SearchRequest::FromJSON(
      R"({"query":{"location":{"lon":10,"lat":50},"distance":"150km","field":"loc"},"size":1000,)"
      R"("sort":[{"by":"geo_distance","field":"loc","location":[10,50]}]})");
  EXPECT_TRUE(req.has_value()) << req.error().text();
  auto res = index.Search(*req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  std::vector<std::string> ids;
  if (res) {
    for (const auto& hit : res->Hits) ids.push_back(hit->ID);
  }
  return ids;
}

TEST(GeoQueryDiskTest, DistanceQueryWithDistanceSort) {
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  testenv::RegisterAll();
  auto created = NewIndexUsing(dir, PointMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;

  // A fixed seed repeats the same points from run to run, so a failure can be reproduced.
  std::mt19937 rng(5);
  // At latitude 50 these ranges reach about 286 km east and west and 278 km north and south. The
  // circle of 150 km fits inside the box, and many points fall outside the circle.
  std::uniform_real_distribution<double> dlon(-4, 4), dlat(-2.5, 2.5);
  std::vector<std::pair<double, std::string>> within;  // (km, id) as the filter sees the point
  for (int batch = 0; batch < 3; ++batch) {
    auto b = index.NewBatch();
    for (int i = 0; i < 100; ++i) {
      const std::string id = fmt::format("d{}-{}", batch, i);
      const double lon = kLon + dlon(rng), lat = kLat + dlat(rng);
      ASSERT_TRUE(b->Index(id, Value::Map({{"loc", Value::List({Value::Float(lon), Value::Float(lat)})}})).has_value());
      // Encodes and decodes the point before measuring. Near the 150 km edge the small rounding of
      // the hash could otherwise put a point on the other side from where the filter sees it.
      const std::uint64_t h = geo::MortonHash(lon, lat);
      const double km = geo::Haversin(geo::MortonUnhashLon(h), geo::MortonUnhashLat(h), kLon, kLat);
      if (km <= 150) within.emplace_back(km, id);
    }
    ASSERT_TRUE(index.Batch(*b).has_value());
  }
  // Pairs sort by distance first and by id for equal distances, giving the nearest-first order
  // expected of the hits.
  std::sort(within.begin(), within.end());
  // Guards the test itself: a query that matched nothing, or all 300 points, would prove little
  // about the distance limit.
  ASSERT_GT(within.size(), 20u);
  ASSERT_LT(within.size(), 300u);

  auto check = [&](IndexImpl& idx) {
    const auto got = Search(idx);
    std::set<std::string> want_set, got_set(got.begin(), got.end());
    for (const auto& [km, id] : within) want_set.insert(id);
    EXPECT_EQ(got_set, want_set);
    // Nearest first: the order of the distances, up to points at one spot.
    ASSERT_EQ(got.size(), within.size());
    // The sizes were asserted equal just above, so one index serves both lists.
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Points at the same distance may come in either order. A differing id is accepted if its
      // own distance is within 1e-9 km of the one expected at this place.
      if (got[i] != within[i].second) {
        auto it = std::find_if(within.begin(), within.end(), [&](const auto& w) { return w.second == got[i]; });
        EXPECT_NEAR(it->first, within[i].first, 1e-9) << i;
      }
    }
  };
  check(index);
  ASSERT_TRUE(index.Close().has_value());

  auto reopened = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  check(**reopened);
  // Merging on demand belongs to the engine and not to the general index interface, hence the
  // cast.
  auto* engine = dynamic_cast<brenix::Brenix*>((*reopened)->Advanced().value());
  ASSERT_NE(engine, nullptr);
  // The merge wants a cancel token; this source is not cancelled, so the merge runs to its end.
  vesko::CancelSource never;
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  check(**reopened);
  ASSERT_TRUE((*reopened)->Close().has_value());
}

}  // namespace
}  // namespace korvi
