// A live reload under load: the real server on a loopback port, a bounded
// wrk run (Debian package `wrk`, a child process) against GET /api, and a
// reload of the configuration file in the middle of it. Reports the pause
// the reload caused (its request's duration), the throughput, and how the
// answers were spread over status codes. Fails the run when any 5xx other
// than 503 occurs, or a 503 comes without "Retry-After: 1".
//
// WRK_SECONDS (default 4) and WRK_CONNECTIONS (default 16) bound the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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

// Runs the server in a background task and wrk as a child process, and reloads the configuration
// halfway through the load. Files in a temporary directory connect the parts: the configuration
// that is rewritten before the reload, the Lua script given to wrk, and wrk's output, which is
// parsed after the child exits. The order matters: settings, logging, database and index come
// before the server, the server's address before wrk, and cancellation before waiting for the
// server task. Results appear as counters, because the reported time is just the configured run
// length.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace runtime = vesko::server::runtime;

// Counts the answers per status in every wrk thread and the 503s without
// the retry hint; done() prints them for the benchmark to read.
constexpr std::string_view kWrkScript = R"(
wrk.headers["X-Access-Token"] = "the-token"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) counts = {} ; unhinted = 0 end
function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  if status == 503 and headers["Retry-After"] ~= "1" then unhinted = unhinted + 1 end
end
function done(summary, latency, requests)
  local total = {}
  local missing = 0
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("counts")) do total[status] = (total[status] or 0) + n end
    missing = missing + t:get("unhinted")
  end
  for status, n in pairs(total) do io.write(string.format("STATUS %d %d\n", status, n)) end
  io.write(string.format("UNHINTED %d\n", missing))
  io.write(string.format("P99US %d\n", latency:percentile(99)))
end
)";

// An unset variable and an empty one both give the fallback.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Only the log level varies between calls, so the file written before the reload differs from the
// loaded one in that single setting. Port 0 asks the system for a free port, which is why the real
// address must be taken from the running server. The access token has to match the one in the wrk
// script and in the reload request.
std::string reloadBenchConfig(const fs::path& root, std::string_view level) {
  return "app:\n  directory: " + (root / "data").string() + "\n  access_token: the-token\n  log_level: " +
         std::string(level) + "\n  log_format: json\n  log_file: " + (root / "log.json").string() +
         "\nserver:\n  address: \"127.0.0.1:0\"\n  base_url: http://127.0.0.1:4433\nindexer:\n"
         "  detect_languages: false\n";
}

void BM_ReloadUnderLoad(benchmark::State& state) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vesko-reload-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path config_file = root / "config.yml";
  (void)vesko::WriteFileAtomic(config_file, reloadBenchConfig(root, "warn"));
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
  // Called with the runtime once it has started; the promise carries its pointer from the server
  // task to this thread.
  opts.started = [&started](runtime::ServerRuntime& rt) { started.set_value(&rt); };
  // The index is moved into the server here, so idx must not be used afterwards. The lambda
  // captures locals by reference, so they have to outlive the task.
  auto serving = std::async(std::launch::async, [&] {
    return runtime::listenRuntime(ctx.token(), cfg, std::move(*idx), {}, opts);
  });
  // Blocks until the started callback has run, so wrk is never launched without an address.
  const std::string address = started.get_future().get()->listenAddress();
  (void)vesko::WriteFileAtomic(root / "script.lua", kWrkScript);

  const int seconds = envInt("WRK_SECONDS", 4);
  const int connections = envInt("WRK_CONNECTIONS", 16);
  std::map<int, long> statuses;
  long unhinted = 0, p99us = 0;
  double pause_ms = 0;
  int reload_status = 0;
  for (auto _ : state) {
    const std::string out_path = (root / "wrk.out").string();
    // With the defaults this is wrk -t2 -c16 -d4s. wrk needs at least as many connections as
    // threads, so WRK_CONNECTIONS must not go below 2.
    std::vector<std::string> args = {"wrk",        "-t2", "-c" + std::to_string(connections),
                                     "-d" + std::to_string(seconds) + "s", "-s", (root / "script.lua").string(),
                                     "http://" + address + "/api"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call.
    // The array has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 of the child becomes the output file, so both wrk's own report and the lines
    // from done() land there.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Searches PATH for wrk and returns an error number directly, with 0 for success.
    if (posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      state.SkipWithError("cannot start wrk (apt-get install wrk)");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    // The reload lands in the middle of the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    (void)vesko::WriteFileAtomic(config_file, reloadBenchConfig(root, "error"));
    // The clock starts after the new file is written, so the pause covers only the reload request
    // as the client sees it.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = vesko::platform::httpd::testing::Do(address, "POST", "/api/reload",
                                                 {"X-Access-Token: the-token", "Origin: vesko://"});
    pause_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // -1 stands for a request that got no response; like any status except 200 it fails the run
    // below.
    reload_status = r ? r->status : -1;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Opened only after waitpid, because done() prints its lines at the end of the run.
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      // A line such as "STATUS 200 51234" adds 51,234 to the entry for 200. Lines with other tags,
      // including wrk's usual report, are ignored.
      if (tag == "STATUS") {
        int code = 0;
        long n = 0;
        fields >> code >> n;
        statuses[code] += n;
      } else if (tag == "UNHINTED") {
        fields >> unhinted;
      } else if (tag == "P99US") {
        fields >> p99us;
      }
    }
    state.SetIterationTime(seconds);
  }
  long total = 0, unavailable = 0, other5xx = 0;
  for (const auto& [code, n] : statuses) {
    total += n;
    // 503 is kept apart because it is tolerated when it carries the retry hint. Codes below 500
    // count towards the total only.
    if (code == 503) unavailable += n;
    else if (code >= 500) other5xx += n;
  }
  state.counters["reload_ms"] = pause_ms;
  state.counters["reload_status"] = reload_status;
  state.counters["requests"] = static_cast<double>(total);
  // Divides by the configured length, not a measured one: 80,000 answers in 4 seconds give 20,000.
  state.counters["rps"] = static_cast<double>(total) / seconds;
  state.counters["p99_ms"] = static_cast<double>(p99us) / 1000.0;
  state.counters["503s"] = static_cast<double>(unavailable);
  state.counters["503_without_retry_after"] = static_cast<double>(unhinted);
  state.counters["other_5xx"] = static_cast<double>(other5xx);
  if (reload_status != 200) state.SkipWithError("the reload was not answered 200");
  if (other5xx != 0 || unhinted != 0) state.SkipWithError("5xx other than 503 with Retry-After: 1 occurred");
  // The server task holds this source's token. Cancelling comes first because the get below waits
  // for listenRuntime to return.
  ctx.Cancel();
  (void)serving.get();
  (void)vesko::logging::DefaultManager().Close();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ReloadUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
