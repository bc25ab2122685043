// Geo-point queries through the engine's index object over 1,000,000 random
// points kept in memory, on both candidate paths: the prefix-coded Morton
// hash terms (an index without a spatial plugin) and the "s2" plugin's terms
// (an index made with it). Each search counts every match and keeps the
// first ten.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "korvi_bench_corpus.h"
#include "korvi/batch.h"
#include "korvi/index_impl.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/query/geo_query.h"

namespace {

constexpr int kPoints = 1'000'000;
constexpr int kBatch = 100'000;

std::shared_ptr<korvi::mapping::IndexMappingImpl> Mapping() {
  auto m = std::make_shared<korvi::mapping::IndexMappingImpl>();
  korvi::mapping::DocumentMapping doc;
  korvi::mapping::FieldMapping loc;
  loc.Type = "geopoint";
  loc.Index = loc.DocValues = true;
  doc.AddFieldMappingsAt("loc", {loc});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

korvi::IndexImpl& Index(bool plugin) {
  static korvi::IndexImpl* indexes[2] = {nullptr, nullptr};
  korvi::IndexImpl*& index = indexes[plugin ? 1 : 0];
  if (index == nullptr) {
    korvi_bench::Register();
    auto options = plugin ? std::make_shared<nlohmann::json>(nlohmann::json{{"spatialPlugin", "s2"}}) : nullptr;
    auto made = korvi::NewIndexUsing("", Mapping(), "brenix", "lindel", options);
    if (!made) std::abort();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
    using korvi::mapping::Value;
    for (int start = 0; start < kPoints; start += kBatch) {
      auto batch = (*made)->NewBatch();
      for (int i = start; i < start + kBatch; ++i) {
        (void)batch->Index("p" + std::to_string(i),
                           Value::Map({{"loc", Value::List({Value::Float(lon(rng)), Value::Float(lat(rng))})}}));
      }
      if (!(*made)->Batch(*batch)) std::abort();
    }
    index = made->release();
  }
  return *index;
}

void Run(benchmark::State& state, const korvi::search::query::QueryPtr& q) {
  auto& index = Index(state.range(0) != 0);
  auto req = korvi::NewSearchRequestOptions(q, 10, 0, false);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto res = index.Search(req);
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      return;
    }
    total = res->Total;
  }
  state.counters["matches"] = static_cast<double>(total);
  state.SetLabel(state.range(0) != 0 ? "s2 plugin" : "hash terms");
}

// A 10° × 10° box over central Europe: about 1,500 points.
void BM_BoundingBox(benchmark::State& state) {
  auto q = std::make_shared<korvi::search::query::GeoBoundingBoxQuery>();
  q->TopLeft = {10, 50};
  q->BottomRight = {20, 40};
  q->FieldVal = "loc";
  Run(state, q);
}
BENCHMARK(BM_BoundingBox)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 500 km around a point at 50°N.
void BM_Distance(benchmark::State& state) {
  auto q = std::make_shared<korvi::search::query::GeoDistanceQuery>();
  q->Location = {10, 50};
  q->Distance = "500km";
  q->FieldVal = "loc";
  Run(state, q);
}
BENCHMARK(BM_Distance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A pentagon about 10° across.
void BM_Polygon(benchmark::State& state) {
  auto q = std::make_shared<korvi::search::query::GeoBoundingPolygonQuery>();
  q->Points = {{10, 40}, {20, 42}, {22, 48}, {15, 52}, {8, 47}};
  q->FieldVal = "loc";
  Run(state, q);
}
BENCHMARK(BM_Polygon)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
