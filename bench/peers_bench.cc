// The real server on a loopback port (token mode) while hostile peers hold
// connections: clients that send a token login's body a byte at a time and
// search WebSockets that send queries with large answers and never read.
// Measures how long /health and a JSON search take meanwhile, each on a
// fresh connection, and reports the median, p99 and worst in milliseconds.
//
// PEERS_SLOW (default 200) and PEERS_STALLED (default 200) set the numbers
// of each kind of peer; PEERS_PROBES (default 300) the requests measured.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/file.h"
#include "config/config.h"
#include "config/log_settings.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = vesko::server::runtime;
namespace raw = vesko::platform::httpd::testing;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void BM_AnswersUnderHostilePeers(benchmark::State& state) {
  const int slow_n = state.range(0) != 0 ? envInt("PEERS_SLOW", 200) : 0;
  const int stalled_n = state.range(0) != 0 ? envInt("PEERS_STALLED", 200) : 0;
  const int probes = envInt("PEERS_PROBES", 300);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  char tmpl[] = "/tmp/vesko-peers-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path config_file = root / "config.yml";
  (void)vesko::WriteFileAtomic(
      config_file, "app:\n  directory: " + (root / "data").string() +
                       "\n  access_token: the-token\n  log_level: warn\n  log_format: json\n  log_file: " +
                       (root / "log.json").string() + "\nserver:\n  address: \"127.0.0.1:0\"\n  base_url: http://127.0.0.1:4433\nindexer:\n  detect_languages: false\n");
  vesko::config::Config cfg;
  if (auto st = vesko::config::Load(config_file.string(), {}, cfg); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  if (auto change = vesko::logging::DefaultManager().Prepare(vesko::config::LogSettingsOf(cfg.app))) {
    (void)change->Apply();
  }
  (void)vesko::server::model::Init(runtime::DatabaseSettings(cfg));
  auto idx = vesko::server::indexer::Indexer::New(cfg);
  if (!idx) {
    state.SkipWithError(idx.error().text().c_str());
    return;
  }
  vesko::CancelSource ctx;
  std::promise<runtime::ServerRuntime*> started;
  runtime::ListenOptions opts;
  opts.started = [&started](runtime::ServerRuntime& rt) { started.set_value(&rt); };
  auto serving = std::async(std::launch::async, [&] {
    return runtime::listenRuntime(ctx.token(), cfg, std::move(*idx), {}, opts);
  });
  const std::string address = started.get_future().get()->listenAddress();
  const std::string origin = "Origin: http://127.0.0.1:4433";
  for (int i = 0; i < 20; ++i) {
    (void)raw::Do(address, "POST", "/api/add", {"X-Access-Token: the-token", "Origin: vesko://",
                                                "Content-Type: application/x-www-form-urlencoded"},
                  "url=http%3A%2F%2Fx.test%2F" + std::to_string(i) + "&title=Kiwi&text=kiwi+fruit+" + std::to_string(i));
  }

  std::vector<raw::RawConn> slow;
  for (int i = 0; i < slow_n; ++i) {
    auto c = raw::RawConn::Dial(address);
    if (!c) break;
    (void)c->Send("POST /api/token-login HTTP/1.1\r\nHost: localhost\r\nOrigin: vesko://\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nt");
    slow.push_back(std::move(*c));
  }
  const std::string frame = raw::WebSocketClientFrame(R"({"text":"a()" + std::string(60'000, 'q') + R"("})");
  std::vector<int> stalled;
  for (int i = 0; i < stalled_n; ++i) {
    auto c = raw::RawConn::Dial(address, 4096);
    if (!c) break;
    (void)c->Send(raw::WebSocketUpgradeRequest("/search", {origin, "X-Access-Token: the-token"}));
    auto r = c->Read(true);
    if (!r || r->status != 101) {
      std::fprintf(stderr, "upgrade %d: %s\n", i, r ? std::to_string(r->status).c_str() : r.error().text().c_str());
      break;
    }
    stalled.push_back(c->Release());
  }
  raw::SendUntilStalled(stalled, frame, 8u << 20);
  if (static_cast<int>(slow.size()) != slow_n || static_cast<int>(stalled.size()) != stalled_n) {
    const std::string why = "connected " + std::to_string(slow.size()) + " slow peers and " +
                            std::to_string(stalled.size()) + " WebSockets";
    state.SkipWithError(why.c_str());
  }

  std::vector<double> health_ms, search_ms;
  int failures = 0;
  const auto probe = [&](const std::string& request, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = raw::RawConn::Dial(address);
    if (!c || !c->Send(request)) {
      ++failures;
      return;
    }
    auto r = c->Read(false, std::chrono::seconds(120));
    if (!r || r->status != 200) ++failures;
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string search = raw::FormatRequest("GET", "/search?format=json&q=kiwi", {"X-Access-Token: the-token"}, {});
  for (auto _ : state) {
    for (int i = 0; i < probes; ++i) {
      probe(health, health_ms);
      probe(search, search_ms);
    }
  }
  state.counters["slow_peers"] = static_cast<double>(slow.size());
  state.counters["stalled_sockets"] = static_cast<double>(stalled.size());
  state.counters["health_p50_ms"] = percentile(health_ms, 0.5);
  state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
  state.counters["health_max_ms"] = percentile(health_ms, 1.0);
  state.counters["search_p50_ms"] = percentile(search_ms, 0.5);
  state.counters["search_p99_ms"] = percentile(search_ms, 0.99);
  state.counters["search_max_ms"] = percentile(search_ms, 1.0);
  state.counters["failures"] = failures;

  for (int fd : stalled) ::close(fd);
  slow.clear();
  ctx.Cancel();
  (void)serving.get();
  std::error_code ec;
  fs::remove_all(root, ec);
}
// 0: no peers (the baseline); 1: the hostile peers.
BENCHMARK(BM_AnswersUnderHostilePeers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
