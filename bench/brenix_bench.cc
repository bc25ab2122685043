// Segmented index engine: how long a one-document batch takes to become
// visible as the number of segments in the root grows, and batch throughput
// by batch size, for an index held in memory. Segments come from the small
// in-memory test format, so the numbers are the engine's own cost (analysis
// queue, deletion lookups, introduction, snapshot swap), not a file format's.
// The "dru17" variants use the real segment format version 17 instead, so
// segment building and id lookups are included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi_index_api/analysis_queue.h"

namespace {

std::shared_ptr<korvi::Document> Doc(const std::string& id) {
  auto d = std::make_shared<korvi::document::Document>(id);
  d->AddField(korvi::document::TextField::FromStored("body", {}, "some words of text"));
  return d;
}

// range(1): 0 for the test format, 1 for version 17 of "dru".
std::unique_ptr<brenix::Brenix> OpenEngine(korvi::AnalysisQueue* queue, bool dru17) {
  brenix::ResetSegmentPluginsForTesting();
  if (dru17) {
    brenix::dru::RegisterSegmentPlugins();
  } else {
    brenix::RegisterSegmentPlugin(std::make_shared<brenix::testing::TestPlugin>("test", 1), true);
  }
  auto b = brenix::Brenix::New("", {{"path", ""}}, queue).value();
  (void)b->Open();
  return b;
}

// A one-document batch against a root of N segments. The batch re-indexes
// the same id each time, so its previous segment leaves the root and the
// count stays at N.
void BM_IntroductionLatency(benchmark::State& state) {
  korvi::AnalysisQueue queue(4);
  auto b = OpenEngine(&queue, state.range(1) != 0);
  const int segments = static_cast<int>(state.range(0));
  for (int i = 0; i < segments - 1; ++i) (void)b->Update(Doc("seg" + std::to_string(i)));
  for (auto _ : state) {
    auto s = b->Update(Doc("hot"));
    if (!s) state.SkipWithError(s.error().text().c_str());
  }
  brenix::SnapshotRef root(b->CurrentSnapshot());
  state.counters["root_segments"] = static_cast<double>(root->Segments().size());
  (void)b->Close();
}
BENCHMARK(BM_IntroductionLatency)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"segments", "dru17"})
    ->Unit(benchmark::kMicrosecond);

// Batches of N documents (re-indexing the same ids); documents are made
// inside the loop because a batch consumes them.
void BM_BatchThroughput(benchmark::State& state) {
  korvi::AnalysisQueue queue(4);
  auto b = OpenEngine(&queue, state.range(1) != 0);
  const int docs = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < docs; ++i) ids.push_back("doc" + std::to_string(i));
  for (auto _ : state) {
    korvi::Batch batch;
    for (const auto& id : ids) batch.Update(Doc(id));
    auto s = b->Batch(batch);
    if (!s) state.SkipWithError(s.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * docs);
  (void)b->Close();
}
BENCHMARK(BM_BatchThroughput)
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->ArgNames({"docs", "dru17"})
    ->Unit(benchmark::kMicrosecond);

// Batches without documents: the cost of an introduction alone.
void BM_EmptyBatch(benchmark::State& state) {
  auto b = OpenEngine(nullptr, false);
  for (auto _ : state) {
    korvi::Batch batch;
    auto s = b->Batch(batch);
    if (!s) state.SkipWithError(s.error().text().c_str());
  }
  (void)b->Close();
}
BENCHMARK(BM_EmptyBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
