// Geo shapes: parsing GeoJSON text, encoding, S2 cell coverings and the s2
// plugin's index terms, for polygons of 10, 100 and 1,000 vertices.
#include <cmath>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "korvi/geo/shape.h"

namespace {

// A star-shaped ring around (2.3, 48.8) about a degree across.
std::string Polygon(int n) {
  // The ring runs to n inclusive and i % n brings the last step back to vertex 0, so the first and
  // last positions are the same text and the ring is closed. With n = 10 it has 11 positions, and
  // both ends are at angle 0 and radius 0.5.
  std::string ring;
  for (int i = 0; i <= n; ++i) {
    const double a = 2 * M_PI * (i % n) / n;
    // The radius alternates between 0.5 at even vertices and 0.7 at odd ones, which makes the
    // outline concave. An even n, as in the sizes run here, keeps the alternation unbroken where
    // the ring closes.
    const double r = 0.5 + 0.2 * ((i % n) % 2);
    ring += fmt::format("{}[{},{}]", i ? "," : "", 2.3 + r * std::cos(a), 48.8 + r * std::sin(a));
  }
  // In a format string doubled braces stand for single ones; the lone {} takes the ring.
  return fmt::format(R"({{"type":"polygon","coordinates":[[{}]]}})", ring);
}

void BM_Parse(benchmark::State& state) {
  const std::string text = Polygon(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(korvi::geo::ParseShape(text));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(100)->Arg(1000);

void BM_Encode(benchmark::State& state) {
  auto shape = *korvi::geo::ParseShape(Polygon(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(shape->Encode());
}
BENCHMARK(BM_Encode)->Arg(10)->Arg(100)->Arg(1000);

void BM_IndexCells(benchmark::State& state) {
  auto shape = *korvi::geo::ParseShape(Polygon(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(shape->IndexCells());
}
BENCHMARK(BM_IndexCells)->Arg(10)->Arg(100)->Arg(1000);

void BM_IndexTokens(benchmark::State& state) {
  auto shape = *korvi::geo::ParseShape(Polygon(static_cast<int>(state.range(0))));
  // The plugin is looked up by name once, before the loop, so the time covers only the making of
  // the tokens.
  auto plugin = korvi::geo::GetSpatialAnalyzerPlugin("s2");
  for (auto _ : state) benchmark::DoNotOptimize(plugin->GetIndexTokens(*shape));
}
BENCHMARK(BM_IndexTokens)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
