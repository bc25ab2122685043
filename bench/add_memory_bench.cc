// Memory of one large page submission: the real `vesko listen` of this
// build on a loopback port, one POST /api/add of a form whose text is the
// given size, and the server's resident size: before the add, at its peak
// (the kernel's high-water mark) and after the add has settled.
//
// Two kinds of text: one word of that many letters, and that many bytes of
// distinct words. Sizes of 1, 4, 30 and 39 MiB (the request limit is 40).
//
// Counters: body_MiB (the request body), base_MB (resident before the add),
// peak_MB and peak_x_body (the high-water mark, and its rise over base_MB
// in bodies), settled_MB (resident ADD_MEMORY_SETTLE_SECONDS, default 60,
// after the answer), settled_kept_MB (the same without the pages the
// process has already given back with MADV_FREE, which the kernel takes
// whenever it needs them), add_s (the add's duration) and status.
//
// One run on an 8-core machine with other work on it (release build; MB):
//
//   text            body   base   peak   settled  kept
//   one word        1 MiB    33     81     46      46
//   one word        4 MiB    33     88     46      46
//   one word       30 MiB    33    147     48      46
//   one word       39 MiB    33    175     48      46
//   distinct words  1 MiB    33    197    107      89
//   distinct words  4 MiB    33    252    110      86
//   distinct words 30 MiB    33    373    100     100
//   distinct words 39 MiB    33    399    162     118
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/port.h"
#include "platform/httpd/testing/raw_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = vesko::platform::httpd::testing;
using Clock = std::chrono::steady_clock;

enum class Kind { kOneWord, kDistinctWords };

// `bytes` of a form value: one word of letters, or words that never repeat
// ("q" and a counter in letters) separated by single spaces ("+").
std::string Text(Kind kind, std::size_t bytes) {
  if (kind == Kind::kOneWord) return std::string(bytes, 'a');
  std::string out;
  out.reserve(bytes + 16);
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    if (!out.empty()) out += '+';
    out += 'q';
    std::uint64_t x = i;
    do {
      out += static_cast<char>('a' + x % 26);
      x /= 26;
    } while (x != 0);
  }
  out.resize(bytes);
  return out;
}

// VmRSS and VmHWM of a process, in MB.
struct Resident {
  double rss = 0;
  double hwm = 0;
  double lazy_free = 0;  // pages given back with MADV_FREE, still counted in rss
};

Resident ReadResident(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
    if (line.starts_with("VmRSS:")) r.rss = value();
    if (line.starts_with("VmHWM:")) r.hwm = value();
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.starts_with("LazyFree:")) r.lazy_free = std::strtod(line.c_str() + 9, nullptr) / 1024.0;
  }
  return r;
}

// A `vesko listen` of this build in a directory of its own.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/vesko-add-memory-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    address_ = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
    const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
    std::vector<std::string> args = {bin, "listen", "--address", address_};
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                    "VESKO_DATA_DIR=" + (dir_ / "data").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (dir_ / "server.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (auto deadline = Clock::now() + std::chrono::seconds(60); pid_ > 0 && Clock::now() < deadline;) {
      auto r = http::Do(address_, "GET", "/health");
      if (r && r->status == 200) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

void BM_AddMemory(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::size_t mib = static_cast<std::size_t>(state.range(1));
  const char* settle_env = std::getenv("ADD_MEMORY_SETTLE_SECONDS");
  const int settle = settle_env != nullptr ? std::atoi(settle_env) : 60;
  const std::string body = "url=http%3A%2F%2Fbench.test%2Fbig&title=Big&text=" + Text(kind, mib << 20);
  for (auto _ : state) {
    Server server;
    if (!server.up()) {
      state.SkipWithError("the server never answered /health");
      return;
    }
    // Let start-up work (language models, first segment) finish first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Resident base = ReadResident(server.pid());
    const auto start = Clock::now();
    int status = 0;
    {
      auto conn = http::RawConn::Dial(server.address());
      if (!conn) {
        state.SkipWithError("dial failed");
        return;
      }
      (void)conn->Send(http::FormatRequest(
          "POST", "/api/add", {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"}, body));
      auto answer = conn->Read(false, std::chrono::minutes(30));
      if (answer) status = answer->status;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const Resident settled = ReadResident(server.pid());
    state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["base_MB"] = base.rss;
    state.counters["peak_MB"] = settled.hwm;
    state.counters["peak_x_body"] = (settled.hwm - base.rss) / (static_cast<double>(body.size()) / 1e6);
    state.counters["settled_MB"] = settled.rss;
    state.counters["settled_kept_MB"] = settled.rss - settled.lazy_free;
    state.counters["add_s"] = took;
    state.counters["status"] = status;
  }
}

BENCHMARK(BM_AddMemory)
    ->ArgNames({"distinct", "MiB"})
    ->ArgsProduct({{static_cast<int>(Kind::kOneWord), static_cast<int>(Kind::kDistinctWords)}, {1, 4, 30, 39}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
