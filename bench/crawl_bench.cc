// A persistent crawl job run as `vesko index -r` runs it: 2,000 loopback
// pages fetched with no delay, each processed by the extractor chain and
// submitted to a sink server that holds nothing, the job's queue in a SQLite
// file. Reports pages per second, and the database statements per URL (a
// separate run with the statement log on, counted from its lines).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/index_command.h"
#include "cmd/root.h"
#include "logging/log.h"
#include "platform/cli/command.h"
#include "platform/http/testing/server.h"
#include "server/model/crawl.h"
#include "server/model/db.h"

namespace {

namespace http = vesko::platform::http::testing;
namespace model = vesko::server::model;

constexpr int kPages = 2000;

// Page i links to pages 2i+1 and 2i+2, so the walk reaches all of them.
std::string CrawlBenchPage(int i) {
  std::string body = "<html><head><title>Page " + std::to_string(i) + "</title></head><body><article><h1>Page " +
                     std::to_string(i) + "</h1>";
  for (int p = 0; p < 6; ++p) {
    body += "<p>Paragraph " + std::to_string(p) +
            " of a page in the benchmark site, about orchards, rivers and the long evening walk home.</p>";
  }
  for (int c : {2 * i + 1, 2 * i + 2}) {
    if (c < kPages) body += "<a href=\"/p/" + std::to_string(c) + ".html\">next</a>";
  }
  return body + "</article></body></html>";
}

struct CrawlBenchServers {
  std::atomic<std::int64_t> added{0};
  http::Server site{[](const http::ServerRequest& r) {
    const std::string path = r.Path();
    if (path.starts_with("/p/") && path.ends_with(".html")) {
      return http::Reply(200, "text/html", CrawlBenchPage(std::stoi(path.substr(3))));
    }
    return http::Reply(404, "text/plain", "");
  }};
  http::Server sink{[this](const http::ServerRequest& r) {
    if (r.method == "HEAD") return http::Reply(404, "text/plain", "");
    ++added;
    return http::Reply(201, "application/json", "{}");
  }};
};

std::string CrawlBenchDir() {
  std::string tmpl =
      (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) + "/vesko-crawl-bench-XXXXXX";
  return mkdtemp(tmpl.data()) == nullptr ? std::string() : tmpl;
}

// One whole job; false when the run failed.
bool CrawlBenchRun(benchmark::State& state, CrawlBenchServers& servers, const std::string& job) {
  vesko::platform::cli::Command cmd("index", "bench");
  vesko::cmd::ProcessConfig().server.base_url = servers.sink.URL("");
  vesko::cmd::ProcessConfig().crawler.delay = 0;
  const std::string start = servers.site.URL("/p/0.html");
  if (auto st = model::CreateCrawlJob(job, start, "{}", "bench"); !st) {
    state.SkipWithError(st.error().text().c_str());
    return false;
  }
  vesko::server::crawler::ValidatorRules rules;
  auto st = vesko::cmd::RunPersistentIndexJob(cmd, vesko::CancelToken(), job, start, rules, "bench", nullptr,
                                              false, {});
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return false;
  }
  auto stats = model::GetCrawlJobStats(job);
  if (!stats || stats->done != kPages) {
    state.SkipWithError("the job did not reach every page");
    return false;
  }
  return true;
}

bool CrawlBenchOpen(benchmark::State& state, const std::string& dir, bool statement_log) {
  model::Settings s;
  s.kind = model::DatabaseKind::kSQLite;
  s.target = dir + "/db.sqlite3";
  s.debug_sql = statement_log;
  if (auto st = model::Init(s); !st) {
    state.SkipWithError(st.error().text().c_str());
    return false;
  }
  return true;
}

void BM_PersistentCrawl2000Pages(benchmark::State& state) {
  vesko::logging::SetGlobalLevel(vesko::logging::Level::kError);
  const std::string dir = CrawlBenchDir();
  if (dir.empty() || !CrawlBenchOpen(state, dir, false)) return;
  CrawlBenchServers servers;
  int run = 0;
  for (auto _ : state) {
    if (!CrawlBenchRun(state, servers, "bench-" + std::to_string(run++))) break;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPages);
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
  state.counters["submitted"] = static_cast<double>(servers.added.load());
  model::ResetDB();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersistentCrawl2000Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The statement log goes to standard output: it is sent to a file for the
// run and its lines are counted.
void BM_PersistentCrawlStatementsPerURL(benchmark::State& state) {
  vesko::logging::SetGlobalLevel(vesko::logging::Level::kError);
  const std::string dir = CrawlBenchDir();
  if (dir.empty() || !CrawlBenchOpen(state, dir, true)) return;
  CrawlBenchServers servers;
  const std::string log = dir + "/statements.log";
  std::int64_t statements = 0;
  for (auto _ : state) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    const bool ok = CrawlBenchRun(state, servers, "stmt");
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (!ok) break;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) statements += line.find("[rows:") != std::string::npos;
  }
  state.counters["statements_per_url"] = static_cast<double>(statements) / (kPages * state.iterations());
  model::ResetDB();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersistentCrawlStatementsPerURL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
