// The indexer's write road over real pages: Debian's HTML documentation (the
// corpus of the engine comparison), each page submitted as a web page with
// its HTML, title and text, languages detected, into an indexer on disk that
// already holds 1,000 or 10,000 stored pages, by 1 or 8 writers at once.
//
// Reported: documents per second over each iteration's adds and the median
// and 99th percentile of one add's latency. The corpus is read from the
// documentation packages (scripts/bench-engine installs them) and kept in
// engine-bench-cache between runs; without it the benchmark skips.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "config/config.h"
#include "engine/corpus.h"
#include "lexota/models/embedded.h"
#include "server/indexer/indexer.h"

namespace {

namespace fs = std::filesystem;
using vesko::server::document::Document;
using vesko::server::indexer::Indexer;

// The adds timed in one iteration.
constexpr std::size_t kAddsPerIteration = 500;

struct Loaded {
  std::vector<engine_bench::Page> pages;
  std::string error;
};

const Loaded& Pages() {
  static const Loaded loaded = [] {
    Loaded l;
    engine_bench::CorpusOptions o;
    o.roots = engine_bench::DefaultRoots();
    o.max_html_bytes = 400ull << 20;
    o.cache_dir = "engine-bench-cache";
    auto corpus = engine_bench::BuildCorpus(o);
    if (!corpus) {
      l.error = corpus.error().text();
    } else if (corpus->pages.size() < 1'000) {
      l.error = "the corpus holds too few pages; install the documentation packages (scripts/bench-engine)";
    } else {
      l.pages = std::move(corpus->pages);
    }
    return l;
  }();
  return loaded;
}

// Document number `n`: the corpus's pages in order, each round through the
// corpus under new addresses, so any number of distinct documents can be
// stored.
Document PageDocument(const std::vector<engine_bench::Page>& pages, std::size_t n) {
  const engine_bench::Page& page = pages[n % pages.size()];
  Document d;
  // Submitted as a web page: its file's HTML goes to the content store.
  const std::string path = page.url.substr(std::string_view("file://").size());
  d.URL = "https://docs.example";
  for (unsigned char c : path) {
    // The path as a URL path: only its plain characters stay as they are.
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      d.URL.push_back(static_cast<char>(c));
    } else {
      d.URL += fmt::format("%{:02X}", c);
    }
  }
  if (n >= pages.size()) d.URL += "?copy=" + std::to_string(n / pages.size());
  d.Title = page.title;
  d.Text = page.text;
  if (auto html = vesko::ReadFile(path)) d.HTML = *std::move(html);
  return d;
}

// Adds documents [first, first + count) with `writers` threads; fills the
// latency of each add (nanoseconds) when asked.
bool AddPages(Indexer& ix, const std::vector<engine_bench::Page>& pages, std::size_t first, std::size_t count,
              int writers, std::vector<std::int64_t>* latencies) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::mutex error_mu;
  if (latencies != nullptr) latencies->assign(count, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count && ok; i = next++) {
        Document d = PageDocument(pages, first + i);
        const auto start = std::chrono::steady_clock::now();
        if (auto st = ix.AddDocument(d); !st && !st.error().Is(vesko::server::document::ErrSensitiveData)) {
          // Pages the sensitive-content check refuses are refused by a
          // real installation too; anything else ends the run.
          std::lock_guard lock(error_mu);
          if (ok) std::fprintf(stderr, "add %s: %s\n", d.URL.c_str(), st.error().text().c_str());
          ok = false;
        }
        if (latencies != nullptr) {
          (*latencies)[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

void BM_IndexerAdd(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  const int writers = static_cast<int>(state.range(1));
  const Loaded& loaded = Pages();
  if (!loaded.error.empty()) {
    state.SkipWithError(loaded.error.c_str());
    return;
  }
  lexota::RegisterEmbeddedModels();
  const fs::path dir = fs::temp_directory_path() / ("vesko-indexer-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() { fs::remove_all(dir); }
  } remove_dir{dir};
  auto cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = dir.string();
  cfg.indexer.languages = {"en", "de", "fr"};
  auto opened = Indexer::New(cfg);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto ix = std::move(*opened);
  if (!AddPages(*ix, loaded.pages, 0, stored, 8, nullptr)) {
    state.SkipWithError("filling the stored documents failed");
    return;
  }

  std::size_t next = stored;
  std::vector<std::int64_t> all;
  std::vector<std::int64_t> latencies;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = AddPages(*ix, loaded.pages, next, kAddsPerIteration, writers, &latencies);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("an add failed");
      break;
    }
    state.SetIterationTime(s);
    seconds += s;
    next += kAddsPerIteration;
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
      return static_cast<double>(all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]) / 1e6;
    };
    state.counters["docs/s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
  ix->Close();
}

BENCHMARK(BM_IndexerAdd)
    ->ArgNames({"stored", "writers"})
    ->Args({1'000, 1})
    ->Args({1'000, 8})
    ->Args({10'000, 1})
    ->Args({10'000, 8})
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
