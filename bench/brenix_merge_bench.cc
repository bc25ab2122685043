// Background merging of the segmented index on disk: 16 writers add
// single-document batches that each wait until durable, while one thread
// runs term searches. Reports the segment files left at the root, the bytes
// written per byte of plain text indexed (write amplification: by merges,
// and by every write of the process), and search latency while merges run.
// Uses the real segment format and real files in a temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi_index_api/analysis_queue.h"

namespace {

namespace fs = std::filesystem;

// Ids come from the shared counter and differ for each document, so no batch replaces an earlier
// document. The topic word repeats every 100 documents: 205 becomes id "d205" with "topic5" and
// the number 205. The searcher asks for the same hundred topics.
std::shared_ptr<korvi::Document> Doc(int i) {
  auto d = std::make_shared<korvi::document::Document>("d" + std::to_string(i));
  d->AddField(korvi::document::TextField::FromStored(
      "body", {}, "a short note about topic" + std::to_string(i % 100) + " with ordinary words number " +
                      std::to_string(i)));
  return d;
}

// Bytes this process handed to write calls so far (0 where not reported).
std::uint64_t ProcessWriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file holds "name: value" pairs and extraction stops at white space, so the colon stays
  // part of the key. If the file cannot be opened, the first read fails and the result is 0.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::size_t RootFileSegments(brenix::Brenix& engine) {
  brenix::SnapshotRef root(engine.CurrentSnapshot());
  if (!root) return 0;
  std::size_t n = 0;
  // A segment with an empty FilePath adds 0, so segments held only in memory are left out of the
  // count.
  for (const auto& ss : root->Segments()) n += ss->FilePath().empty() ? 0 : 1;
  return n;
}

// range(0) batches of one document each.
void BM_MergeUnderSingleDocumentBatches(benchmark::State& state) {
  const int batches = static_cast<int>(state.range(0));
  constexpr int kWriters = 16;
  korvi::AnalysisQueue queue(4);
  // Filled by the searcher thread alone and read after it has been joined, so it needs no lock.
  std::vector<double> search_us;
  double final_segments = 0, merge_amp = 0, io_amp = 0, max_root_files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    brenix::ResetSegmentPluginsForTesting();
    brenix::dru::RegisterSegmentPlugins();
    const std::string dir =
        (fs::temp_directory_path() / ("vesko-merge-bench-" + std::to_string(::getpid()))).string();
    // Clears what an earlier process with the same id may have left; otherwise the engine would
    // open an index that already holds documents.
    fs::remove_all(dir);
    auto engine = brenix::Brenix::New("", {{"path", dir}, {"unsafe_batch", false}}, &queue).value();
    if (auto s = engine->Open(); !s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    // Taken after Open, so the writes of creating the index stay out of the ratio.
    const std::uint64_t io_before = ProcessWriteBytes();
    state.ResumeTiming();

    std::atomic<int> next{0};
    std::atomic<bool> writing{true};
    std::atomic<std::size_t> root_files_seen{0};
    std::thread searcher([&] {
      int q = 0;
      while (writing.load()) {
        // The measured span covers opening the reader, finding the term, walking all hits and
        // closing. The segment count and the pause below come after the sample is stored.
        const auto start = std::chrono::steady_clock::now();
        auto r = engine->Reader();
        if (!r) std::abort();
        auto tfr = (*r)->TermFieldReader(nullptr, "topic" + std::to_string(q++ % 100), "body", true, true, false);
        if (!tfr) std::abort();
        korvi::TermFieldDoc rec;
        std::uint64_t hits = 0;
        // A null record marks the end, and a failed read ends the walk as well.
        for (auto p = (*tfr)->Next(&rec); p && *p != nullptr; p = (*tfr)->Next(&rec)) ++hits;
        benchmark::DoNotOptimize(hits);
        // The term reader goes first, because it was obtained from the index reader that is closed
        // next.
        tfr->reset();
        (void)(*r)->Close();
        search_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // Load and store are two separate steps, which is enough because only this thread writes
        // the value. The peak is sampled once per search, so a shorter one can pass unseen.
        root_files_seen = std::max(root_files_seen.load(), RootFileSegments(*engine));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        // Each number is handed out once. Every writer stops at its first number past the end, so
        // with 100000 batches the counter finishes at 100016.
        for (int i; (i = next.fetch_add(1)) < batches;) {
          korvi::Batch b;
          b.Update(Doc(i));
          if (!engine->Batch(b)) std::abort();
        }
      });
    }
    // The flag is cleared only after all writers are done, so searches overlap the whole write
    // phase. The searcher must be joined before its samples are used.
    for (auto& t : writers) t.join();
    writing = false;
    searcher.join();

    state.PauseTiming();
    const auto& s = engine->stats();
    const double plain = static_cast<double>(brenix::Get(s.TotIndexedPlainTextBytes));
    // Counted before Close and without waiting for merges that may still be running.
    final_segments = static_cast<double>(RootFileSegments(*engine));
    max_root_files = static_cast<double>(root_files_seen.load());
    merge_amp = plain > 0 ? static_cast<double>(brenix::Get(s.TotFileMergeWrittenBytes)) / plain : 0;
    io_amp = plain > 0 ? static_cast<double>(ProcessWriteBytes() - io_before) / plain : 0;
    (void)engine->Close();
    engine.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  std::sort(search_us.begin(), search_us.end());
  auto pct = [&](double p) {
    if (search_us.empty()) return 0.0;
    // With 150 samples p50 is element 75 and p99 element 148 of the sorted list. The upper bound
    // keeps the index inside the list.
    return search_us[std::min(search_us.size() - 1, static_cast<std::size_t>(p * search_us.size()))];
  };
  state.counters["final_segments"] = final_segments;
  state.counters["max_root_segments"] = max_root_files;
  state.counters["merge_bytes_per_byte"] = merge_amp;
  state.counters["written_bytes_per_byte"] = io_amp;
  state.counters["search_p50_us"] = pct(0.50);
  state.counters["search_p99_us"] = pct(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batches);
}
// Wall time is used because the work happens in other threads while the calling thread mostly
// waits in join.
BENCHMARK(BM_MergeUnderSingleDocumentBatches)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
