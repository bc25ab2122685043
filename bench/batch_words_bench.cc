// POST /api/batch of the product benchmark's documents through a
// generation's whole handler chain (no sockets): each iteration one batch of
// 100 adds with a title of 5 words and a text of 150 to 450, drawn with a
// Zipf-like frequency from 30,000 words of the system's word list, as
// scripts/bench-product makes them. Languages are given, not detected, so
// that the analysis and the segment build are what remains of the work.
// The word list is read from /usr/share/dict/words; without it the
// benchmark skips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "server/indexer/indexer.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/webserver.h"

namespace {

namespace ws = vesko::server::webserver;
namespace httpd = vesko::platform::httpd;

class Writer final : public httpd::ResponseWriter {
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

class Body final : public httpd::Body {
 public:
  explicit Body(const std::string& data) : data_(data) {}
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

// Lower-case words of 3 to 12 ASCII letters, distinct, in a fixed shuffled
// order, at most 30,000.
std::vector<std::string> Words() {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (w.size() < 3 || w.size() > 12) continue;
    if (!std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalpha(c) && c < 0x80; })) continue;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    words.push_back(std::move(w));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::mt19937 rnd(7);
  std::shuffle(words.begin(), words.end(), rnd);
  if (words.size() > 30000) words.resize(30000);
  return words;
}

void BM_BatchWords(benchmark::State& state) {
  const std::vector<std::string> words = Words();
  if (words.size() < 1000) {
    state.SkipWithError("no word list at /usr/share/dict/words");
    return;
  }
  std::vector<double> weights(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::mt19937 rnd(11);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(150, 450);
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += words[pick(rnd)];
    }
    return s;
  };

  vesko::testing::TempDir dir;
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = dir.path().string();
  cfg.indexer.detect_languages = false;
  cfg.server.base_url = "http://127.0.0.1:4433";
  auto idx = vesko::server::indexer::Indexer::New(cfg);
  if (!idx) {
    state.SkipWithError(idx.error().text().c_str());
    return;
  }
  std::vector<ws::Endpoint> table = ws::NewEndpointTable();
  ws::InstallDocumentEndpoints(table);
  const ws::Generation gen = ws::registerEndpoints(cfg, idx->get(), {}, table);

  std::int64_t doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 100; ++i, ++doc) {
      ops.push_back({{"op", "add"},
                     {"url", "http://bench.test/doc/" + std::to_string(doc)},
                     {"title", phrase(5)},
                     {"text", phrase(length(rnd))},
                     {"language_override", "en"}});
    }
    const std::string body = nlohmann::json{{"ops", std::move(ops)}}.dump();
    state.ResumeTiming();

    Body reader(body);
    httpd::Request r;
    r.method = "POST";
    r.target = r.path = "/api/batch";
    r.headers.Set("Origin", "vesko://");
    r.headers.Set("Content-Type", "application/json");
    r.content_length = body.size();
    r.body = &reader;
    Writer w;
    gen.handler(w, r);
    if (w.status != 200) {
      state.SkipWithError(("batch answered " + std::to_string(w.status) + ": " + w.body.substr(0, 200)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  (*idx)->Close();
}
BENCHMARK(BM_BatchWords)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed amount of work, for instruction counts (valgrind --tool=callgrind).
BENCHMARK(BM_BatchWords)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
