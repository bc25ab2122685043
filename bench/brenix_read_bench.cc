// Snapshot read path: term, conjunction, prefix, fuzzy and regexp lookups over
// 100k documents split into 1, 10 and 100 in-memory segments.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korvi/index/brenix/read_path_test_segment.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_optimize.h"
#include "korvi/index/brenix/snapshot_tfr.h"

namespace {

using brenix::testing::MemDoc;
using brenix::testing::MemSegment;

constexpr int kDocs = 100000;

std::string Word(std::mt19937& rng) {
  // Zipf-like: a few frequent words, a long tail.
  const int r = static_cast<int>(rng() % 1000);
  const int id = r < 500 ? r % 20 : r < 900 ? 20 + r % 400 : 420 + static_cast<int>(rng() % 5000);
  return fmt::format("w{}x{}", id % 97, id);
}

struct Corpus {
  std::shared_ptr<brenix::IndexSnapshot> snap;
  std::unique_ptr<brenix::SnapshotReader> reader;
};

Corpus& Get(int segments) {
  static std::map<int, Corpus> cache;
  auto [it, added] = cache.try_emplace(segments);
  if (!added) return it->second;
  std::mt19937 rng(42);
  auto snap = std::make_shared<brenix::IndexSnapshot>(nullptr, "bench");
  const int per = kDocs / segments;
  std::uint64_t offset = 0;
  for (int s = 0; s < segments; ++s) {
    std::vector<MemDoc> docs;
    docs.reserve(per);
    for (int d = 0; d < per; ++d) {
      MemDoc doc{fmt::format("s{}d{}", s, d), {}, {}};
      for (int w = 0; w < 8; ++w) doc.terms["body"][Word(rng)] += 1;
      docs.push_back(std::move(doc));
    }
    auto seg = std::make_shared<MemSegment>(std::move(docs));
    const std::uint64_t n = seg->Count();
    snap->AppendSegment(std::make_shared<brenix::SegmentSnapshot>(s + 1, seg, nullptr, "b", nullptr), offset);
    offset += n;
  }
  snap->AddRef();
  it->second.snap = snap;
  it->second.reader = std::make_unique<brenix::SnapshotReader>(snap);
  return it->second;
}

void DrainTfr(korvi::TermFieldReader& r, benchmark::State& state) {
  korvi::TermFieldDoc rec;
  std::uint64_t n = 0;
  for (;;) {
    auto p = r.Next(&rec);
    if (!p || *p == nullptr) break;
    ++n;
  }
  benchmark::DoNotOptimize(n);
  (void)state;
}

void BM_Term(benchmark::State& state) {
  auto& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = c.reader->TermFieldReader(nullptr, "w0x0", "body", true, true, false);
    DrainTfr(**r, state);
    (void)(*r)->Close();
  }
}

void BM_Conjunction(benchmark::State& state) {
  auto& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::unique_ptr<brenix::SnapshotTermFieldReader>> rs;
    std::shared_ptr<korvi::OptimizableContext> ctx;
    for (const char* t : {"w0x0", "w1x1", "w2x2"}) {
      auto r = brenix::SnapshotTermFieldReader::Open(c.snap, nullptr, t, "body", false, false, false);
      ctx = *(*r)->Optimize(brenix::kOptimizeConjunctionUnadorned, ctx);
      rs.push_back(std::move(*r));
    }
    auto fin = ctx->Finish();
    auto* combined = dynamic_cast<brenix::SnapshotTermFieldReader*>(fin->get());
    DrainTfr(*combined, state);
  }
}

void DrainDict(korvi::FieldDict& d) {
  std::uint64_t n = 0;
  for (;;) {
    auto e = d.Next();
    if (!e || *e == nullptr) break;
    n += (*e)->Count;
  }
  benchmark::DoNotOptimize(n);
}

void BM_Prefix(benchmark::State& state) {
  auto& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) DrainDict(**c.reader->FieldDictPrefix("body", "w1x"));
}

void BM_Fuzzy2(benchmark::State& state) {
  auto& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) DrainDict(**c.reader->FieldDictFuzzy("body", "w10x1000", 2, ""));
}

void BM_Regexp(benchmark::State& state) {
  auto& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) DrainDict(**c.reader->FieldDictRegexp("body", "w5x[0-9]*5"));
}

BENCHMARK(BM_Term)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conjunction)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prefix)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fuzzy2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regexp)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
