// The browser history import's preparation and queueing over synthetic
// history tables of 1,000,000 rows, a Chromium-family `urls` table and a
// Firefox-family `moz_places` table: preparation copies the database into a
// private directory and counts the importable URLs; queueing streams them by
// visit count into a crawl job of a SQLite store, 500 at a time. Reports URLs
// per second and the peak resident set size (VmHWM) after the run, which
// stays flat as the table grows because no step keeps the URLs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/import/browser.h"
#include "platform/sql/sql.h"
#include "server/model/crawl.h"
#include "server/model/db.h"

namespace {

namespace sql = vesko::platform::sql;
namespace model = vesko::server::model;

// The fixtures and stores of this run, removed at exit.
struct BrowserBenchTemp {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vesko-browser-bench-" + std::to_string(::getpid()));
  BrowserBenchTemp() { std::filesystem::create_directories(dir); }
  ~BrowserBenchTemp() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::filesystem::path BrowserBenchDir() {
  static const BrowserBenchTemp temp;
  return temp.dir;
}

// The fixture database of `table` with `rows` rows, built once per size.
std::string BrowserBenchDB(const std::string& table, std::int64_t rows) {
  const std::filesystem::path path = BrowserBenchDir() / (table + "-" + std::to_string(rows) + ".sqlite");
  if (std::filesystem::exists(path)) return path.string();
  sql::OpenOptions o;
  o.target = path.string();
  auto db = sql::Database::Open(o);
  if (!db) return {};
  const std::string column = table == "urls" ? "last_visit_time" : "last_visit_date";
  (void)(*db)->Exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, url TEXT, visit_count INTEGER, " + column +
                    " INTEGER)");
  // Generated inside SQLite: one statement, no row built here.
  (void)(*db)->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(rows) + ") INSERT INTO " + table + " (url, visit_count, " + column +
                    ") SELECT 'https://site' || (i % 997) || '.example/path/' || i || '?q=' || (i * 7), "
                    "1 + (i % 50), 13300000000000000 + i FROM n");
  return path.string();
}

std::int64_t PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

const char* TableOf(std::int64_t arg) { return arg == 0 ? "urls" : "moz_places"; }

void BM_BrowserPrepare(benchmark::State& state) {
  const std::string table = TableOf(state.range(0));
  const std::string path = BrowserBenchDB(table, state.range(1));
  std::int64_t counted = 0;
  for (auto _ : state) {
    std::vector<vesko::cmd::BrowserHistoryPrompt> prompts;
    std::vector<vesko::cmd::BrowserPreparationIssue> issues;
    vesko::cmd::PrepareBrowserImports({{table, path}}, 1, std::nullopt, nullptr, prompts, issues);
    if (prompts.size() != 1) state.SkipWithError("preparation failed");
    if (!prompts.empty()) counted = prompts[0].urls;
  }
  state.SetItemsProcessed(state.iterations() * counted);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

void BM_BrowserQueue(benchmark::State& state) {
  const std::string table = TableOf(state.range(0));
  const std::string path = BrowserBenchDB(table, state.range(1));
  std::int64_t queued = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model::Settings s;
    s.kind = model::DatabaseKind::kSQLite;
    s.target = (BrowserBenchDir() / ("store-" + std::to_string(++run) + ".sqlite3")).string();
    if (!model::Init(s)) state.SkipWithError("store");
    state.ResumeTiming();
    auto db = vesko::cmd::BrowserDatabase::Open(path);
    auto q = vesko::cmd::BrowserImportURLQuery(table, 1, std::nullopt);
    vesko::cmd::BrowserImportJob job;
    job.id = "browser-history-import-bench";
    job.label = "browser";
    std::vector<std::string> batch;
    batch.reserve(500);
    queued = 0;
    vesko::Status st = (*db)->db().Query(*q + " ORDER BY visit_count DESC", {}, [&](const sql::Row& r) -> vesko::Status {
      batch.emplace_back(r.Text(0));
      ++queued;
      if (batch.size() == 500) {
        vesko::Status e = vesko::cmd::EnqueueBrowserImportURLs(job, batch);
        batch.clear();
        return e;
      }
      return vesko::Ok();
    });
    if (st) st = vesko::cmd::EnqueueBrowserImportURLs(job, batch);
    if (!st) state.SkipWithError(st.error().text().c_str());
    state.PauseTiming();
    model::ResetDB();
    std::filesystem::remove(s.target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * queued);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

// Table 0 is `urls`, 1 `moz_places`; sizes of 100,000 and 1,000,000 rows
// show that the peak memory does not follow the row count.
BENCHMARK(BM_BrowserPrepare)->ArgsProduct({{0, 1}, {100000, 1000000}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BrowserQueue)->ArgsProduct({{0, 1}, {100000, 1000000}})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
