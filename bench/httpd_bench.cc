// The web server's per-request work without sockets: routing a path
// through the endpoint table, a whole pass through a generation's handler
// (request log aside), and encoding JSON replies.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "server/webserver/json_writer.h"
#include "server/webserver/router.h"
#include "server/webserver/webserver.h"

namespace {

namespace ws = vesko::server::webserver;
namespace httpd = vesko::platform::httpd;

// Stands in for a connection's writer: it drops the reply's content and keeps only headers, status
// and a byte count, so no I/O enters the timing.
class NullWriter final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  vesko::Status Write(std::string_view data) override {
    bytes += data.size();
    return vesko::Ok();
  }
  // There is no connection to hand over, so a handler that asks for one gets an error.
  vesko::Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override {
    return vesko::Fail("hijacking not supported");
  }
  httpd::Headers headers;
  // Stays 0 until WriteHeader is called; Write does not set an implied 200.
  int status = 0;
  std::size_t bytes = 0;
};

class EmptyBody final : public httpd::Body {
 public:
  // Zero bytes on the first read means end of body. No position is kept, so one instance can serve
  // every iteration.
  vesko::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

ws::Router tableRouter() {
  ws::Router r;
  // Patterns are the method, a space and the path, as in "GET /static/" below. The handlers are
  // empty because the benchmark only looks routes up and never calls them.
  for (const ws::Endpoint& e : ws::Endpoints()) r.Handle(e.Method + " " + e.Path, [](auto&, auto&) {});
  r.Handle("GET /static/", [](auto&, auto&) {});
  r.Handle("GET /", [](auto&, auto&) {});
  return r;
}

void BM_RouterFind(benchmark::State& state) {
  const ws::Router router = tableRouter();
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/search"},        {"POST", "/api/add"},          {"GET", "/api/users/42/token"},
      {"GET", "/static/app.js"}, {"DELETE", "/api/add"},        {"GET", "/api/oauth/callback"},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the six requests, the seventh iteration starting again at "/search", so the
    // reported time is an average over the mix.
    const auto& [method, path] = requests[i++ % std::size(requests)];
    auto m = router.Find(method, path);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RouterFind);

// One GET through the whole chain of a generation: outer router, CORS,
// router, route handler (configuration copy, nonce), body limit, handler.
void BM_GenerationDispatch(benchmark::State& state, const char* path) {
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  cfg.server.base_url = "http://127.0.0.1:4433";
  // Built once ahead of the loop, which keeps route registration out of the measured time.
  const ws::Generation gen = ws::registerEndpoints(cfg, nullptr, {});
  EmptyBody body;
  for (auto _ : state) {
    // Request and writer are new for each pass, so no headers or counts carry over; building them
    // is part of the measured time.
    httpd::Request r;
    r.method = "GET";
    r.target = path;
    r.path = path;
    r.body = &body;
    NullWriter w;
    gen.handler(w, r);
    benchmark::DoNotOptimize(w.bytes);
  }
}
// The last argument becomes `path`, and the middle one is appended to the benchmark's name, as in
// BM_GenerationDispatch/health.
BENCHMARK_CAPTURE(BM_GenerationDispatch, health, "/health");
BENCHMARK_CAPTURE(BM_GenerationDispatch, unbuilt_entry, "/api/stats");
BENCHMARK_CAPTURE(BM_GenerationDispatch, api_listing, "/api");

void BM_EncodeAPIListing(benchmark::State& state) {
  // The /api answer: 51 records of text, flags and nested field lists.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ws::Endpoint& e : ws::Endpoints()) {
    nlohmann::ordered_json j;
    j["name"] = e.Name;
    j["path"] = e.Path;
    j["method"] = e.Method;
    j["description"] = e.Description;
    // The first push_back turns the null "args" value into an array; an endpoint without arguments
    // gets no "args" key at all.
    for (const auto& a : e.Args) j["args"].push_back({{"name", a.Name}, {"type", a.Type}});
    list.push_back(std::move(j));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = ws::EncodeJSON(list);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  // `bytes` already sums every iteration, so it is not multiplied by the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeAPIListing);

void BM_EncodeSearchLikeResult(benchmark::State& state) {
  // A page of 20 hits with HTML-significant characters in the snippets.
  nlohmann::json docs = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    docs.push_back({{"url", "https://example.org/page/" + std::to_string(i)},
                    {"title", "Result <b>" + std::to_string(i) + "</b> & more"},
                    {"text", std::string(300, 'x') + " <mark>term</mark> " + std::string(200, 'y')},
                    {"score", 1.5 / (i + 1)},
                    {"added", 1700000000 + i}});
  }
  // The doubled braces make "query" an object; with single braces it would be the array ["text",
  // "term"].
  nlohmann::json result = {{"total", 12345}, {"documents", docs}, {"query", {{"text", "term"}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = ws::EncodeJSON(result);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSearchLikeResult);

}  // namespace
