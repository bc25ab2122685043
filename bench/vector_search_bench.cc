// Semantic-search latency of the SQLite vector store: 100,000 vectors of 768
// dimensions (10,000 documents of 10 chunks, spread over one user and the
// public partition), searched by that user with the default result limit of
// 50. Reports the p50 and p99 of one Search call (the user's and the public
// partition, merged and diversified).
//
// VESKO_BENCH_VECTORS overrides the number of vectors (a multiple of 10).
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/vectorstore/vectorstore.h"

namespace {

namespace vs = vesko::server::vectorstore;

// Fills a fresh SQLite store with random unit vectors, half of them owned by user 7 and half by
// owner 0, then times single Search calls made as user 7. Generator, fill and queries run in a
// fixed order from one seed, so equal vector counts give equal data. Latencies are collected by
// hand, because percentiles need each sample and not only the library's mean.
constexpr int kDims = 768;
constexpr int kChunksPerDocument = 10;

// Normally distributed components, scaled to length 1, give directions spread evenly over the
// sphere. The squares are summed in double to limit rounding over 768 terms.
std::vector<float> RandomUnitVector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

void BM_SQLiteVectorSearch(benchmark::State& state) {
  long vectors = 100'000;
  // Text that is not a number reads as 0 and is raised to 10, so there is at least one document.
  if (const char* env = std::getenv("VESKO_BENCH_VECTORS")) vectors = std::max(10L, std::atol(env));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vesko-vector-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = vs::internal::newSQLite((dir / "vectors.sqlite3").string(), vs::DefaultSQLiteVecLibrary(), kDims);
  if (auto st = store->Init(); !st) {
    state.SkipWithError(st.error().text().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  std::mt19937 rng(42);
  // Rounds down: 25 vectors make 2 documents, and the "vectors" counter then reports 20.
  const long documents = vectors / kChunksPerDocument;
  for (long d = 0; d < documents; ++d) {
    std::vector<vs::Chunk> chunks;
    for (int c = 0; c < kChunksPerDocument; ++c) {
      chunks.push_back(vs::Chunk{c, "chunk text " + std::to_string(c), RandomUnitVector(rng)});
    }
    // Even documents belong to user 7 and have keys starting with "7:"; odd ones go to owner 0,
    // without a prefix.
    const std::uint64_t owner = d % 2 == 0 ? 7 : 0;
    const std::string key = (owner ? "7:" : "") + std::string("https://example.com/") + std::to_string(d);
    if (auto st = store->PutChunks(key, owner, chunks); !st) {
      state.SkipWithError(st.error().text().c_str());
      std::filesystem::remove_all(dir);
      return;
    }
  }

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 64; ++i) queries.push_back(RandomUnitVector(rng));
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Cycles through the 64 queries: in 200 iterations each runs three times and the first eight
    // once more.
    auto res = store->Search(queries[q++ % queries.size()], 50, 0.0, 7);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(res->size());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    const auto pct = [&](double p) {
      // With 200 samples p50 is the sorted entry 100 and p99 entry 198; the min keeps the index in
      // range for p up to 1.
      return micros[std::min(micros.size() - 1, static_cast<std::size_t>(static_cast<double>(micros.size()) * p))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["vectors"] = static_cast<double>(documents * kChunksPerDocument);
  }
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
// The fixed count also keeps the library from calling the function again with growing counts,
// which would rebuild the whole store each time.
BENCHMARK(BM_SQLiteVectorSearch)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
