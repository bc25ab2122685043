// POST /api/batch through a generation's whole handler chain (no sockets):
// one batch of 100 adds of 100 KB pages into a real index per iteration,
// each iteration with new URLs so that every add writes a new document.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "server/indexer/indexer.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/webserver.h"
#include "product_words.h"

namespace {

namespace ws = vesko::server::webserver;
namespace httpd = vesko::platform::httpd;

class BatchBenchWriter final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  vesko::Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return vesko::Ok();
  }
  vesko::Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override {
    return vesko::Fail("hijacking not supported");
  }
  httpd::Headers headers;
  int status = 0;
  std::string body;
};

class BatchBenchBody final : public httpd::Body {
 public:
  explicit BatchBenchBody(const std::string& data) : data_(data) {}
  vesko::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

// About 100 KB of page markup made of varied words.
std::string batchBenchPage(int seed) {
  static const char* const kWords[] = {"index", "search", "engine", "personal", "document", "language",
                                       "history", "browser", "archive", "segment", "query", "result",
                                       "extract", "favicon", "version", "preview", "server", "token"};
  std::string html = "<html><head><title>Page " + std::to_string(seed) + "</title></head><body><article>";
  unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
  while (html.size() < 100 * 1024) {
    html += "<p>";
    for (int w = 0; w < 40; ++w) {
      x = x * 1103515245u + 12345u;
      html += kWords[(x >> 16) % std::size(kWords)];
      html += (w % 7 == 6) ? ". " : " ";
    }
    html += "</p>\n";
  }
  html += "</article></body></html>";
  return html;
}

// A real index in a temporary directory behind a generation's whole handler
// chain, languages given rather than detected.
struct BatchTarget {
  explicit BatchTarget(benchmark::State& state) {
    cfg.app.directory = dir.path().string();
    cfg.indexer.detect_languages = false;
    cfg.server.base_url = "http://127.0.0.1:4433";
    auto made = vesko::server::indexer::Indexer::New(cfg);
    if (!made) {
      state.SkipWithError(made.error().text().c_str());
      return;
    }
    idx = std::move(*made);
    std::vector<ws::Endpoint> table = ws::NewEndpointTable();
    ws::InstallDocumentEndpoints(table);
    gen = ws::registerEndpoints(cfg, idx.get(), {}, table);
  }

  // POST /api/batch of `body`; false, with the benchmark skipped, unless the
  // answer is 200.
  bool Post(benchmark::State& state, const std::string& body) {
    BatchBenchBody reader(body);
    httpd::Request r;
    r.method = "POST";
    r.target = r.path = "/api/batch";
    r.headers.Set("Origin", "vesko://");
    r.headers.Set("Content-Type", "application/json");
    r.content_length = body.size();
    r.body = &reader;
    BatchBenchWriter w;
    gen.handler(w, r);
    if (w.status == 200) return true;
    state.SkipWithError(("batch answered " + std::to_string(w.status) + ": " + w.body.substr(0, 200)).c_str());
    return false;
  }

  vesko::testing::TempDir dir;
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  std::unique_ptr<vesko::server::indexer::Indexer> idx;
  ws::Generation gen;
};

void BM_Batch100Adds100KB(benchmark::State& state) {
  BatchTarget target(state);
  if (!target.idx) return;

  std::vector<std::string> pages;
  for (int i = 0; i < 100; ++i) pages.push_back(batchBenchPage(i));
  std::int64_t round = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) {
      const std::string url = "https://bench" + std::to_string(i) + ".example/r" + std::to_string(round) + "/page";
      ops.push_back({{"op", "add"},
                     {"url", url},
                     {"title", "Page " + std::to_string(i)},
                     {"html", pages[i]},
                     {"language_override", "en"}});
    }
    const std::string body = nlohmann::json{{"ops", std::move(ops)}}.dump();
    ++round;
    state.ResumeTiming();

    if (!target.Post(state, body)) break;
    bytes += static_cast<std::int64_t>(body.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * 100);
  target.idx->Close();
}
BENCHMARK(BM_Batch100Adds100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The product benchmark's documents (scripts/bench-product): each iteration
// one batch of 100 adds with a title of 5 words and a text of 150 to 450,
// drawn from its vocabulary. Languages are given, not detected, so that the
// analysis and the segment build are what remains of the work. Without
// /usr/share/dict/words the benchmark skips.
void BM_BatchWords(benchmark::State& state) {
  const std::vector<std::string> words = bench_words::ProductWords();
  if (words.size() < 1000) {
    state.SkipWithError("no word list at /usr/share/dict/words");
    return;
  }
  bench_words::ProductText make(words);

  BatchTarget target(state);
  if (!target.idx) return;

  std::int64_t doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 100; ++i, ++doc) {
      ops.push_back({{"op", "add"},
                     {"url", "http://bench.test/doc/" + std::to_string(doc)},
                     {"title", make.Title()},
                     {"text", make.Text()},
                     {"language_override", "en"}});
    }
    const std::string body = nlohmann::json{{"ops", std::move(ops)}}.dump();
    state.ResumeTiming();

    if (!target.Post(state, body)) break;
  }
  state.SetItemsProcessed(state.iterations() * 100);
  target.idx->Close();
}
BENCHMARK(BM_BatchWords)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed amount of work, for instruction counts (valgrind --tool=callgrind).
BENCHMARK(BM_BatchWords)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
