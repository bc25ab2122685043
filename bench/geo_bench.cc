// The geo point routines that run once per candidate document: the Morton
// hash when a point field is indexed, the unhash pair and the great-circle
// distance in distance filters and the sort by distance.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/geo/geo.h"

namespace {

struct Points {
  std::vector<double> lon, lat;
  std::vector<std::uint64_t> hash;
};

const Points& RandomPoints() {
  static const Points points = [] {
    Points p;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lons(-180, 180), lats(-90, 90);
    for (int i = 0; i < 1024; ++i) {
      p.lon.push_back(lons(rng));
      p.lat.push_back(lats(rng));
      p.hash.push_back(korvi::geo::MortonHash(p.lon.back(), p.lat.back()));
    }
    return p;
  }();
  return points;
}

void BM_MortonHash(benchmark::State& state) {
  const Points& p = RandomPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & 1023;
    benchmark::DoNotOptimize(korvi::geo::MortonHash(p.lon[k], p.lat[k]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MortonHash);

void BM_MortonUnhashPair(benchmark::State& state) {
  const Points& p = RandomPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t h = p.hash[i++ & 1023];
    benchmark::DoNotOptimize(korvi::geo::MortonUnhashLon(h));
    benchmark::DoNotOptimize(korvi::geo::MortonUnhashLat(h));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MortonUnhashPair);

void BM_Haversin(benchmark::State& state) {
  const Points& p = RandomPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & 1023;
    benchmark::DoNotOptimize(korvi::geo::Haversin(2.3522, 48.8566, p.lon[k], p.lat[k]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Haversin);

// What the sort by distance does per hit: unhash the stored point and
// measure it from the request's location.
void BM_DistanceOfStoredPoint(benchmark::State& state) {
  const Points& p = RandomPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t h = p.hash[i++ & 1023];
    benchmark::DoNotOptimize(korvi::geo::Haversin(2.3522, 48.8566, korvi::geo::MortonUnhashLon(h),
                                                  korvi::geo::MortonUnhashLat(h)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DistanceOfStoredPoint);

}  // namespace
