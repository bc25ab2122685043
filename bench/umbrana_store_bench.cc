// The legacy row index's key/value stores: batches of 1,000 sets and of
// 1,000 dictionary merges, and prefix scans, on lindel and skorndb.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "korvi/index/umbrana/rows.h"
#include "korvi/index/umbrana/store/lindel/lindel.h"
#include "korvi/index/umbrana/store/skorndb/skorndb.h"

namespace {

using namespace korvi::umbrana;

// Runs the same write, merge and scan loops against either backend through the common KVStore
// interface. Each benchmark opens a fresh store for its argument and takes a writer from it; the
// scan fills the store before timing starts, then times reads alone. Keys are built by the index's
// row types, so the stores see its real key layout.
struct Opened {
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, then the directory its file lies in. Null for lindel.
  std::unique_ptr<vesko::testing::TempDir> dir;
  std::unique_ptr<store::KVStore> store;
};

// range(0): 0 lindel, 1 skorndb (without syncing, to measure the store
// rather than the disk).
Opened Open(std::int64_t kind) {
  Opened o;
  auto mo = std::make_shared<UmbranaMerge>();
  if (kind == 0) {
    o.store = std::move(*store::lindel::Store::New(mo, {{"path", ""}}));
  } else {
    o.dir = std::make_unique<vesko::testing::TempDir>();
    o.store = std::move(*store::skorndb::Store::New(mo, {{"path", (*o.dir / "b.db").string()}, {"nosync", true}}));
  }
  return o;
}

std::string TermKey(std::uint64_t term, std::uint64_t doc) {
  TermFrequencyRow r;
  const std::string t = "term" + std::to_string(term);
  const std::string d = "doc" + std::to_string(doc);
  r.field = 1;
  r.term = t;
  r.doc = d;
  return r.Key();
}

std::string Operand(std::int64_t d) {
  std::string out(10, '\0');
  // Little-endian, lowest byte first; the last two bytes stay zero. Operand(1) is 0x01 followed by
  // nine zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(d) >> (8 * i)) & 0xFF);
  return out;
}

void BM_BatchOfSets(benchmark::State& state) {
  Opened o = Open(state.range(0));
  auto w = std::move(*o.store->Writer());
  std::uint64_t doc = 0;
  const std::string value = "\x01\x80\x80\x80\xfc\x03";
  for (auto _ : state) {
    auto b = w->NewBatch();
    // doc keeps counting across batches, so every set writes a new key and the store grows as it
    // runs. In the first batch terms 0 to 29 get 11 documents, the other 67 get 10.
    for (int i = 0; i < 1000; ++i) b->Set(TermKey(i % 97, doc++), value);
    if (!w->ExecuteBatch(*b)) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOfSets)->Arg(0)->Arg(1);

void BM_BatchOfMerges(benchmark::State& state) {
  Opened o = Open(state.range(0));
  auto w = std::move(*o.store->Writer());
  const std::string plus = Operand(1);
  for (auto _ : state) {
    auto b = w->NewBatch();
    for (int i = 0; i < 1000; ++i) {
      DictionaryRow d;
      d.field = 1;
      // The same 1,000 keys in each batch, so from the second batch on every merge meets an
      // existing counter.
      d.term = "term" + std::to_string(i);
      b->Merge(d.Key(), plus);
    }
    if (!w->ExecuteBatch(*b)) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOfMerges)->Arg(0)->Arg(1);

void BM_PrefixScan(benchmark::State& state) {
  Opened o = Open(state.range(0));
  {
    auto w = std::move(*o.store->Writer());
    for (int batch = 0; batch < 20; ++batch) {
      auto b = w->NewBatch();
      for (int i = 0; i < 1000; ++i) b->Set(TermKey(batch, static_cast<std::uint64_t>(i)), "\x01\x00");
      if (!w->ExecuteBatch(*b)) state.SkipWithError("batch failed");
    }
  }
  // Only batch 7 wrote a term starting with "term7" (the terms end at term19), so a scan covers
  // 1,000 of the 20,000 rows.
  const std::string prefix = TermFrequencyScanPrefixForFieldTerm(1, "term7");
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Opening and closing the reader is part of the measured time.
    auto r = std::move(*o.store->Reader());
    auto it = r->PrefixIterator(prefix);
    for (; it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->Key().size() + it->Value().size());
      ++rows;
    }
    (void)it->Close();
    (void)r->Close();
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PrefixScan)->Arg(0)->Arg(1);

}  // namespace
