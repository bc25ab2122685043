// The indexer's write road over real pages: Debian's HTML documentation (the
// corpus of the engine comparison), each page submitted as a web page with
// its HTML, title and text, languages detected, into an indexer on disk that
// already holds 1,000 or 10,000 stored pages, by 1 or 8 writers at once.
//
// Reported: documents per second over each iteration's adds and the median
// and 99th percentile of one add's latency. The corpus is read from the
// documentation packages (scripts/bench-engine installs them) and kept in
// engine-bench-cache between runs; without it the benchmark skips.
//
// The bulk operations run on generated pages and need no corpus: saving a
// multi-index batch of 200 documents (documents per second, into an indexer
// that already holds 10,000), and deleting 10,000 documents by query.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "config/config.h"
#include "engine/corpus.h"
#include "lexota/models/embedded.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"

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

// A generated page: a few hundred words from a small vocabulary, spread
// over three language indexes; every page holds the word "bulkword".
Document BulkDocument(std::size_t n) {
  static constexpr std::string_view kWords[] = {"search", "index", "page",  "engine", "query", "result",
                                                "batch",  "write", "store", "delete", "count", "history"};
  static constexpr std::string_view kLanguages[] = {"en", "de", "fr"};
  Document d;
  d.URL = fmt::format("https://bulk{}.example/page/{}", n % 97, n);
  d.Title = fmt::format("Bulk page {}", n);
  d.Text.reserve(2'400);
  d.Text = "bulkword";
  for (std::size_t i = 0; i < 300; ++i) {
    d.Text.push_back(' ');
    d.Text += kWords[(n * 7 + i * 13 + i / 5) % std::size(kWords)];
  }
  d.Language = kLanguages[n % std::size(kLanguages)];
  d.Processed = true;
  return d;
}

struct BulkIndexer {
  fs::path dir;
  std::unique_ptr<Indexer> ix;
  std::string error;
  ~BulkIndexer() {
    if (ix) ix->Close();
    fs::remove_all(dir);
  }
};

std::unique_ptr<BulkIndexer> OpenBulkIndexer(const char* name) {
  auto out = std::make_unique<BulkIndexer>();
  out->dir = fs::temp_directory_path() / fmt::format("vesko-{}-{}", name, ::getpid());
  fs::remove_all(out->dir);
  auto cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = out->dir.string();
  cfg.indexer.detect_languages = false;
  auto opened = Indexer::New(cfg);
  if (!opened) {
    out->error = opened.error().text();
  } else {
    out->ix = std::move(*opened);
  }
  return out;
}

// Stages documents [first, first + count) in pages of 200 and saves each.
bool SaveBulkPages(Indexer& ix, std::size_t first, std::size_t count, std::string* error) {
  auto batch = ix.NewMultiBatch();
  for (std::size_t i = 0; i < count; ++i) {
    Document d = BulkDocument(first + i);
    if (auto st = batch.Add(d); !st) {
      *error = st.error().text();
      return false;
    }
    if ((i + 1) % 200 == 0 || i + 1 == count) {
      if (auto st = batch.Save(); !st) {
        *error = st.error().text();
        return false;
      }
    }
  }
  return true;
}

void BM_MultiBatchSave(benchmark::State& state) {
  constexpr std::size_t kPage = 200;
  auto bulk = OpenBulkIndexer("multibatch-bench");
  if (!bulk->ix) {
    state.SkipWithError(bulk->error.c_str());
    return;
  }
  std::string error;
  if (!SaveBulkPages(*bulk->ix, 0, 10'000, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t next = 10'000;
  for (auto _ : state) {
    if (!SaveBulkPages(*bulk->ix, next, kPage, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    next += kPage;
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(kPage), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MultiBatchSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_DeleteByQuery(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  auto bulk = OpenBulkIndexer("delete-bench");
  if (!bulk->ix) {
    state.SkipWithError(bulk->error.c_str());
    return;
  }
  std::string error;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool filled = SaveBulkPages(*bulk->ix, next, stored, &error);
    next += stored;
    state.ResumeTiming();
    if (!filled) {
      state.SkipWithError(error.c_str());
      break;
    }
    auto deleted = bulk->ix->DeleteByQuery("bulkword", std::nullopt, nullptr);
    if (!deleted.ok() || deleted.Deleted != stored) {
      state.SkipWithError(deleted.ok() ? "deleted a different number of documents"
                                       : deleted.status.error().text().c_str());
      break;
    }
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DeleteByQuery)
    ->ArgName("stored")
    ->Arg(10'000)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
