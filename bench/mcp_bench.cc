// The assistant endpoint under load: 20 clients on 127.0.0.1, each on its
// own kept-alive connection, calling the search tool of /mcp over a real
// indexer of 5,000 pages and a SQLite database. Every request builds its own
// protocol server, tool list and schemas, as the endpoint does in service.
//
// Reported: wall time per call and each client's median and 99th
// percentile latency (microseconds, averaged over the clients), for one
// client and for 20; and, apart, the shared search path alone (what the
// endpoint adds is the difference), the per-request tool list build, and
// the normalisation of untrusted text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"
#include "server/mcp/mcp.h"
#include "server/mcp/tools.h"
#include "server/model/db.h"
#include "server/webserver/search/search.h"
#include "server/webserver/webserver.h"

namespace {

namespace fs = std::filesystem;
namespace httpd = vesko::platform::httpd;

constexpr const char* kMCPBenchWords[] = {"espresso", "garden", "river", "mountain", "library",
                                          "window",   "market", "planet", "signal",   "forest"};

// The served endpoint, built once for the run.
struct MCPBenchServer {
  fs::path dir;
  std::unique_ptr<vesko::server::indexer::Indexer> idx;
  vesko::server::webserver::Generation gen;
  std::unique_ptr<httpd::Server> server;
  std::future<vesko::Status> serving;
  std::string address;
  std::string error;

  ~MCPBenchServer() {
    if (server) server->Close();
    if (serving.valid()) serving.wait();
    if (idx) idx->Close();
    vesko::server::model::ResetDB();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

void buildBenchServer(MCPBenchServer& b) {
  b.dir = fs::temp_directory_path() / ("vesko-mcp-bench-" + std::to_string(getpid()));
  fs::create_directories(b.dir);
  vesko::server::model::Settings settings;
  settings.target = (b.dir / "db.sqlite3").string();
  if (auto st = vesko::server::model::Init(settings); !st) {
    b.error = st.error().text();
    return;
  }
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = (b.dir / "data").string();
  cfg.indexer.detect_languages = false;
  cfg.server.base_url = "http://127.0.0.1:4433";
  (void)cfg.UpdateBaseURL(cfg.server.base_url);
  auto idx = vesko::server::indexer::Indexer::New(cfg);
  if (!idx) {
    b.error = idx.error().text();
    return;
  }
  b.idx = std::move(*idx);
  b.idx->SetExtractHook([](const vesko::CancelToken&, vesko::server::document::Document&) { return vesko::Ok(); });
  auto batch = b.idx->NewMultiBatch();
  for (int i = 0; i < 5000; ++i) {
    vesko::server::document::Document d;
    d.URL = "https://site" + std::to_string(i % 50) + ".example/page/" + std::to_string(i);
    d.Title = std::string(kMCPBenchWords[i % 10]) + " page " + std::to_string(i);
    d.Text.clear();
    for (int w = 0; w < 60; ++w) {
      d.Text += kMCPBenchWords[(i * 7 + w * 3) % 10];
      d.Text += ' ';
    }
    d.LanguageOverride = "en";
    if (auto st = batch.Add(d); !st) {
      b.error = st.error().text();
      return;
    }
    if (i % 500 == 499) {
      if (auto st = batch.Save(); !st) {
        b.error = st.error().text();
        return;
      }
    }
  }
  auto table = vesko::server::webserver::NewEndpointTable();
  vesko::server::mcp::InstallMCPEndpoint(table);
  b.gen = vesko::server::webserver::registerEndpoints(cfg, b.idx.get(), {}, table);
  auto l = httpd::Listener::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    b.error = l.error().text();
    return;
  }
  b.address = (*l)->address();
  httpd::Options options;
  options.workers = 20;
  b.server = std::make_unique<httpd::Server>(b.gen.handler, options);
  b.serving = std::async(std::launch::async, [srv = b.server.get(), l = std::move(*l)]() mutable {
    return srv->Serve(std::move(l));
  });
}

MCPBenchServer& benchServer() {
  static MCPBenchServer s;
  static const bool built = (buildBenchServer(s), true);
  (void)built;
  return s;
}

// One client: a kept-alive connection calling search with one of the
// words, page after page of 10.
void BM_MCPSearchConcurrent(benchmark::State& state) {
  MCPBenchServer& srv = benchServer();
  if (!srv.error.empty()) {
    state.SkipWithError(srv.error.c_str());
    return;
  }
  auto conn = httpd::testing::RawConn::Dial(srv.address);
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  std::vector<double> micros;
  micros.reserve(4096);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    nlohmann::json args = {{"query", kMCPBenchWords[i % 10]}, {"limit", 10}};
    nlohmann::json msg = {{"jsonrpc", "2.0"},
                          {"id", i},
                          {"method", "tools/call"},
                          {"params", {{"name", "search"}, {"arguments", args}}}};
    ++i;
    const std::string body = msg.dump();
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = std::chrono::steady_clock::now();
    auto sent = conn->Send(request);
    auto r = sent ? conn->Read() : vesko::Result<httpd::testing::RawResponse>(std::unexpected(sent.error()));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->status != 200 || r->body.find("\"structuredContent\"") == std::string::npos) {
      state.SkipWithError(r ? r->body.c_str() : r.error().text().c_str());
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MCPSearchConcurrent)->Threads(1)->Threads(20)->UseRealTime()->Iterations(200);

// The shared search path alone, as the tool calls it (a page of 50).
void BM_MCPDoSearchDirect(benchmark::State& state) {
  MCPBenchServer& srv = benchServer();
  if (!srv.error.empty()) {
    state.SkipWithError(srv.error.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    vesko::server::indexer::Query q;
    q.Text = kMCPBenchWords[i++ % 10];
    q.Limit = 50;
    auto res = vesko::server::webserver::doSearch(*srv.idx, q, nullptr, 0, true);
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(res->Documents.size());
  }
}
BENCHMARK(BM_MCPDoSearchDirect)->UseRealTime();

// The per-request build of the tool list with its schemas and the query
// description.
void BM_MCPToolList(benchmark::State& state) {
  for (auto _ : state) {
    auto list = vesko::server::mcp::mcpToolList(false);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_MCPToolList);

// Normalising a page of untrusted text (mostly ASCII with some marks).
void BM_MCPNormalize(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Caf\u00e9 espresso \u200Bline\r\nwith\u00A0spaces and text. ";
  for (auto _ : state) {
    auto out = vesko::server::mcp::mcpNormalizeUntrusted(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MCPNormalize);

}  // namespace
