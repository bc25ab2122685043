// Synonym expansion: the synonyms of one term read through a snapshot over 1,
// 10 and 100 segments that each define it, and the first (uncached) load of
// a thesaurus of 20,000 terms.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drux/v17/segment_base.h"
#include "drux/v17/synonym_test_docs.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/batch.h"

namespace {

using drux::v17::testing::SynTestDoc;

constexpr int kTermsPerSegment = 500;

struct Engine {
  korvi::AnalysisQueue queue{2};
  std::unique_ptr<brenix::Brenix> engine;
};

// An engine whose every segment defines "car" (and a few hundred other
// terms), one batch per segment.
brenix::Brenix& Get(int segments) {
  static std::map<int, std::unique_ptr<Engine>> cache;
  auto& slot = cache[segments];
  if (slot) return *slot->engine;
  brenix::ResetSegmentPluginsForTesting();
  brenix::dru::RegisterSegmentPlugins();
  slot = std::make_unique<Engine>();
  slot->engine = brenix::Brenix::New("", {{"path", ""}}, &slot->queue).value();
  if (!slot->engine->Open()) std::abort();
  for (int s = 0; s < segments; ++s) {
    korvi::Batch b;
    for (int d = 0; d < 5; ++d) {
      auto doc = std::make_shared<SynTestDoc>("s" + std::to_string(s) + "d" + std::to_string(d));
      drux::v17::testing::SynTestField::Pairs pairs;
      if (d == 0) pairs.push_back({"car", {"auto", "automobile", "motorcar"}});
      for (int t = 0; t < kTermsPerSegment / 5; ++t) {
        pairs.push_back({"t" + std::to_string(s) + "_" + std::to_string(d) + "_" + std::to_string(t),
                         {"x" + std::to_string(t % 50), "y" + std::to_string(t % 7)}});
      }
      doc->Define("syn", std::move(pairs));
      b.Update(doc);
    }
    if (!slot->engine->Batch(b)) std::abort();
  }
  return *slot->engine;
}

void BM_ExpandTerm(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  auto& engine = Get(segments);
  auto base = engine.Reader().value();
  auto* reader = static_cast<brenix::SnapshotReader*>(base.get());
  // Warm the per-segment caches: expansion during a search reads loaded
  // thesauri.
  (void)reader->ThesaurusTermReader(nullptr, "syn", "car");
  std::size_t found = 0;
  for (auto _ : state) {
    auto tr = reader->ThesaurusTermReader(nullptr, "syn", "car").value();
    for (auto s = tr->Next().value(); s.has_value(); s = tr->Next().value()) ++found;
  }
  if (found != static_cast<std::size_t>(state.iterations()) * 3 * segments) state.SkipWithError("wrong synonyms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpandTerm)->Arg(1)->Arg(10)->Arg(100);

void BM_FirstThesaurusLoad(benchmark::State& state) {
  std::vector<std::unique_ptr<SynTestDoc>> docs;
  for (int d = 0; d < 100; ++d) {
    auto doc = std::make_unique<SynTestDoc>("d" + std::to_string(d));
    drux::v17::testing::SynTestField::Pairs pairs;
    for (int t = 0; t < 200; ++t) {
      pairs.push_back({"term" + std::to_string(d * 200 + t), {"syn" + std::to_string(t), "alt" + std::to_string(d)}});
    }
    doc->Define("syn", std::move(pairs));
    docs.push_back(std::move(doc));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto built = drux::v17::New(in).value();
  drux::v17::SegmentBase& seg = *built.first;
  for (auto _ : state) {
    // Closing an in-memory segment empties its caches, so every lookup
    // decodes the thesaurus again.
    (void)seg.Close();
    auto t = seg.Thesaurus("syn").value();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstThesaurusLoad);

}  // namespace
