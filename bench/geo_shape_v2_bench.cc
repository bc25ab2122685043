// Version-2 geo-shape queries through the engine's index object over 10,000
// and 100,000 small random shapes kept in memory, in one segment and in ten:
// intersects and within with a 10° × 10° query box. Each search counts every
// match and keeps the first ten.
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "korvi_bench_corpus.h"
#include "korvi/batch.h"
#include "korvi/geo/shape.h"
#include "korvi/index_impl.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/query/geo_query.h"

namespace {

using korvi::mapping::Value;

std::shared_ptr<korvi::mapping::IndexMappingImpl> Mapping() {
  auto m = std::make_shared<korvi::mapping::IndexMappingImpl>();
  korvi::mapping::DocumentMapping doc;
  korvi::mapping::FieldMapping area;
  area.Type = "geoshape_v2";
  area.Index = area.DocValues = true;
  // The name "area" has to match the key written in Index() and the FieldVal set in Run(); the
  // three are tied together only by this string.
  doc.AddFieldMappingsAt("area", {area});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

// A position is longitude first, then latitude, as in GeoJSON.
Value Pos(double lon, double lat) { return Value::List({Value::Float(lon), Value::Float(lat)}); }

// Shapes spread over Europe and Africa: quadrilaterals of up to a degree
// and envelopes of up to half a degree.
Value RandomShape(std::mt19937& rng) {
  // All random numbers come from the one generator passed in, so the shapes depend on its seed and
  // on the order of the draws. Adding or moving a draw changes every later shape, and with it the
  // match counts.
  std::uniform_real_distribution<double> lon(-20, 50), lat(-35, 70), size(0.05, 1.0), u(0, 1);
  const double x = lon(rng), y = lat(rng), s = size(rng);
  if (rng() % 2 == 0) {
    // An envelope is given by its top left and bottom right corners. With s = 0.8 at (x, y) it
    // goes from (x, y + 0.4) to (x + 0.4, y).
    return Value::Map({{"type", Value::Text("envelope")},
                       {"coordinates", Value::List({Pos(x, y + s / 2), Pos(x + s / 2, y)})}});
  }
  // The ring runs counterclockwise and repeats its first position to close. With s = 1 at the
  // origin and both u draws at 0.5 it is (0, 0), (1, 0.1), (1, 1), (0.1, 0.8), (0, 0).
  return Value::Map(
      {{"type", Value::Text("polygon")},
       {"coordinates", Value::List({Value::List({Pos(x, y), Pos(x + s, y + 0.2 * s * u(rng)), Pos(x + s, y + s),
                                                 Pos(x + 0.1 * s, y + s * (0.6 + 0.4 * u(rng))), Pos(x, y)})})}});
}

korvi::IndexImpl& Index(int shapes, int segments) {
  static std::map<std::pair<int, int>, korvi::IndexImpl*> indexes;
  // The first use of a pair inserts a null pointer, which the code below fills through this
  // reference; later calls with the same pair get the finished index back.
  korvi::IndexImpl*& index = indexes[{shapes, segments}];
  if (index == nullptr) {
    korvi_bench::Register();
    auto made = korvi::NewIndexUsing("", Mapping(), "brenix", "lindel", nullptr);
    if (!made) std::abort();
    // The seed is fixed and the generator runs on across batches, so the one-segment and
    // ten-segment indexes of a size hold the same shapes under the same ids.
    std::mt19937 rng(11);
    // The segment count should divide the number of shapes: 100,000 over 10 gives batches of
    // 10,000, while a remainder would not be indexed.
    const int per = shapes / segments;
    for (int s = 0; s < segments; ++s) {
      auto batch = (*made)->NewBatch();
      for (int i = s * per; i < (s + 1) * per; ++i) {
        (void)batch->Index("s" + std::to_string(i), Value::Map({{"area", RandomShape(rng)}}));
      }
      if (!(*made)->Batch(*batch)) std::abort();
    }
    // Ownership passes to the static map, which never deletes it, so the index lives until the
    // process ends and is shared by both relations.
    index = made->release();
  }
  return *index;
}

void Run(benchmark::State& state, const char* relation) {
  // The index is built, if need be, before the timed loop starts.
  auto& index = Index(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto shape = korvi::geo::ParseShape(R"({"type":"envelope","coordinates":[[5,50],[15,40]]})");
  if (!shape) std::abort();
  auto q = std::make_shared<korvi::search::query::GeoShapeV2Query>();
  q->GeometryV2 = {*shape, relation};
  q->FieldVal = "area";
  auto req = korvi::NewSearchRequestOptions(q, 10, 0, false);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto res = index.Search(req);
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      return;
    }
    // Assigned, not summed: the counter shows the matches of one search, however many iterations
    // ran.
    total = res->Total;
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_Intersects(benchmark::State& state) { Run(state, "intersects"); }
void BM_Within(benchmark::State& state) { Run(state, "within"); }

BENCHMARK(BM_Intersects)
    ->ArgNames({"shapes", "segments"})
    ->Args({10'000, 1})
    ->Args({10'000, 10})
    ->Args({100'000, 1})
    ->Args({100'000, 10})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Within)
    ->ArgNames({"shapes", "segments"})
    ->Args({10'000, 1})
    ->Args({10'000, 10})
    ->Args({100'000, 1})
    ->Args({100'000, 10})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
