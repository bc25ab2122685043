// Durable writes of the segmented index on disk: latency of one-document
// batches that wait until their data is committed to the root file, with
// 1, 4 and 16 writers at once (one persister pass releases every batch it
// covers, so more writers share each commit), and throughput of larger
// batches. Uses the real segment format and real files in a temporary
// directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi_index_api/analysis_queue.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<korvi::Document> Doc(const std::string& id) {
  auto d = std::make_shared<korvi::document::Document>(id);
  d->AddField(korvi::document::TextField::FromStored(
      "body", {}, "a few words of ordinary text to index, about the size of a short note " + id));
  return d;
}

struct Index {
  std::string dir;
  std::unique_ptr<brenix::Brenix> engine;

  explicit Index(korvi::AnalysisQueue* queue) {
    brenix::ResetSegmentPluginsForTesting();
    brenix::dru::RegisterSegmentPlugins();
    dir = (fs::temp_directory_path() / ("vesko-persist-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    engine = brenix::Brenix::New("", {{"path", dir}}, queue).value();
    (void)engine->Open();
  }
  ~Index() {
    (void)engine->Close();
    engine.reset();
    fs::remove_all(dir);
  }
};

// range(0) writers, each adding one-document batches until the total is
// reached; reports the p50/p99 batch latency and batches per persister pass.
void BM_DurableSingleDocumentAdd(benchmark::State& state) {
  korvi::AnalysisQueue queue(4);
  const int writers = static_cast<int>(state.range(0));
  constexpr int kBatches = 400;
  std::vector<double> latencies;
  std::uint64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Index idx(&queue);
    const std::uint64_t passes_before = idx.engine->stats().TotPersistLoopBeg.load();
    std::vector<std::vector<double>> per(writers);
    std::atomic<int> next{0};
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i; (i = next.fetch_add(1)) < kBatches;) {
          const auto start = std::chrono::steady_clock::now();
          korvi::Batch b;
          b.Update(Doc("d" + std::to_string(i)));
          if (!idx.engine->Batch(b)) std::abort();
          per[w].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    passes += idx.engine->stats().TotPersistLoopBeg.load() - passes_before;
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["batches_per_pass"] =
      passes == 0 ? 0.0 : static_cast<double>(kBatches) * static_cast<double>(state.iterations()) / static_cast<double>(passes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatches);
}
BENCHMARK(BM_DurableSingleDocumentAdd)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// One writer adding batches of range(0) documents; items are documents.
void BM_DurableBatchThroughput(benchmark::State& state) {
  korvi::AnalysisQueue queue(4);
  const int size = static_cast<int>(state.range(0));
  Index idx(&queue);
  int next = 0;
  for (auto _ : state) {
    korvi::Batch b;
    for (int i = 0; i < size; ++i) b.Update(Doc("d" + std::to_string(next++)));
    if (auto s = idx.engine->Batch(b); !s) state.SkipWithError(s.error().text().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DurableBatchThroughput)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
