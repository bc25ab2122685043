// The history endpoints' costs: one opened-history page of 100 entries with
// its 100 add_count lookups in the index (SQLite in memory-backed storage),
// and the calendar timeline of 100,000 opened-history times, counted alone
// and as a whole request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/sql/sql.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/model/history.h"
#include "server/timeline/timeline.h"
#include "server/webserver/history/history.h"

namespace {

namespace model = vesko::server::model;
namespace webserver = vesko::server::webserver;
namespace httpd = vesko::platform::httpd;
namespace timeline = vesko::server::timeline;

// A response sink that keeps the headers, the last status and a count of the body bytes, and drops
// the body itself, so the benchmarks don't pay for storing or sending the answer.
class HistoryDiscardWriter final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers_; }
  // The status stays 0 until this is called. The benchmarks accept only 200, so a handler that
  // wrote a body without setting a status would count as failed.
  void WriteHeader(int status) override { status_ = status; }
  vesko::Status Write(std::string_view data) override {
    bytes_ += data.size();
    return vesko::Ok();
  }
  vesko::Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override {
    return vesko::Fail("hijacking not supported");
  }
  // Called before each request so that a status left by the previous one can't pass for an answer
  // to this one. The byte count is left running on purpose of the average: it is divided by the
  // number of iterations at the end.
  void Reset() {
    headers_.Clear();
    status_ = 0;
  }
  int status() const { return status_; }
  std::size_t bytes() const { return bytes_; }

 private:
  httpd::Headers headers_;
  int status_ = 0;
  std::size_t bytes_ = 0;
};

// A body that reports zero bytes at the first read, for GET requests that carry nothing.
class HistoryEmptyBody final : public httpd::Body {
 public:
  vesko::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

// Makes a fresh directory, under /dev/shm when that is writable and otherwise under /tmp. Returns
// an empty path on failure, which callers must check before they build file names from it.
std::filesystem::path historyBenchDir() {
  std::string tmpl =
      (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) + "/vesko-history-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so after the call tmpl holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// 150 openings by user 3 of 150 pages; the index holds every page, half of
// them as the user's own copy and half shared, so the add_count lookups
// take both ways.
void BM_OpenedHistoryPage(benchmark::State& state) {
  const std::filesystem::path dir = historyBenchDir();
  if (dir.empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  model::Settings settings;
  settings.kind = model::DatabaseKind::kSQLite;
  settings.target = (dir / "db.sqlite3").string();
  // Init sets up the process-wide database that UpdateHistory and the handler use without being
  // given a handle. That is why it comes before the filling and is undone with ResetDB at the end.
  if (auto st = model::Init(settings); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = (dir / "data").string();
  cfg.indexer.detect_languages = false;
  // The data directory under cfg.app.directory is prepared before the indexer is created from the
  // same configuration.
  if (auto st = cfg.PrepareDataDirectory(); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  auto ix = vesko::server::indexer::Indexer::New(cfg);
  if (!ix) {
    state.SkipWithError(ix.error().text().c_str());
    return;
  }
  auto& idx = **ix;
  constexpr std::uint64_t kUser = 3;
  for (int i = 0; i < 150; ++i) {
    const std::string url = "https://pages.example/" + std::to_string(i);
    vesko::server::document::Document d;
    d.URL = url;
    d.Title = "Page " + std::to_string(i);
    d.Text = "text of page " + std::to_string(i);
    d.UserID = i % 2 == 0 ? kUser : 0;
    // Each page is one second newer than the one before, so no two share a time.
    d.Added = d.Updated = 1700000000 + i;
    d.Processed = true;
    if (auto st = idx.AddDocument(d); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    // The 150 openings are spread over seven query texts, 22 each for the first three and 21 for
    // the other four. Every URL is opened once, and it is the same URL the document was indexed
    // under, so each lookup has a page to find.
    if (auto st = model::UpdateHistory(kUser, "query " + std::to_string(i % 7), url, d.Title); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }

  HistoryDiscardWriter w;
  HistoryEmptyBody body;
  httpd::Request req;
  req.method = "GET";
  req.path = "/api/history";
  req.raw_query = "opened=true";
  req.body = &body;
  for (auto _ : state) {
    w.Reset();
    // The context is made anew for each request, so nothing the handler leaves in it reaches the
    // next one. It points at the request, writer, configuration and indexer outside the loop,
    // which outlive it.
    webserver::WebContext ctx;
    ctx.Request = &req;
    ctx.Response = &w;
    ctx.Config = &cfg;
    ctx.Indexer = &idx;
    ctx.UserID = kUser;
    ctx.Authenticated = true;
    webserver::serveHistory(ctx);
    if (w.status() != 200) {
      state.SkipWithError("the page was not answered");
      // Leaves the loop instead of returning, so the cleanup below still runs.
      break;
    }
  }
  // One item is one history entry, and a page has 100 of them.
  state.SetItemsProcessed(state.iterations() * 100);
  // The byte count covers all the requests of this run, so this is the average size of an answer.
  // The lower bound of 1 avoids a division by zero.
  state.counters["bytes"] = static_cast<double>(w.bytes()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  // The order matters: the index is closed while idx still refers to a live object, then it is
  // destroyed, then the database is let go, and only then are the files under both removed. The
  // error code overload keeps a failed removal from throwing.
  idx.Close();
  ix->reset();
  model::ResetDB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OpenedHistoryPage)->Unit(benchmark::kMicrosecond);

// 100,000 update times over the last two years, counted into the calendar
// timeline of Europe/Budapest: what the opened-history timeline does after
// its database read.
void BM_CalendarTimeline100k(benchmark::State& state) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two years of 365 days, 63,072,000 seconds.
  constexpr std::int64_t kSpan = 2 * 365 * 86400;
  std::vector<vesko::TimePoint> times;
  times.reserve(100000);
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 100000; ++i) {
    // A xorshift generator with a fixed start value, so each run draws the same offsets back from
    // the current time. The state must not be zero, since it would then stay zero.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    times.emplace_back(std::chrono::seconds(now - static_cast<std::int64_t>(x % kSpan)));
  }
  // The zone is loaded once, outside the timed loop.
  auto zone = timeline::Zone::Named("Europe/Budapest");
  if (!zone) {
    state.SkipWithError(zone.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    // The search for the earliest time is timed as well, because timeline::New needs it. Starting
    // from now works since no generated time is later than now.
    std::int64_t earliest = now;
    for (const auto& t : times) {
      earliest = std::min<std::int64_t>(earliest, std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
    }
    // Each iteration starts a new timeline; counting into the same one again would add the times
    // on top of the earlier counts.
    timeline::Result tl = timeline::New(now, *zone, earliest);
    webserver::addTimelineTimestamps(tl, times);
    benchmark::DoNotOptimize(tl.Older.Count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}
BENCHMARK(BM_CalendarTimeline100k)->Unit(benchmark::kMillisecond);

// The whole opened-history timeline request over 100,000 stored openings
// of one user (SQLite on memory-backed storage): the database read of every
// update time, the counting and the JSON answer.
void BM_OpenedTimelineRequest100k(benchmark::State& state) {
  const std::filesystem::path dir = historyBenchDir();
  if (dir.empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  model::Settings settings;
  settings.kind = model::DatabaseKind::kSQLite;
  settings.target = (dir / "db.sqlite3").string();
  if (auto st = model::Init(settings); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  constexpr std::uint64_t kUser = 3;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto db = model::DB();
  // All 200,001 inserts share one transaction, so SQLite commits once and not after every row,
  // which would make the filling far slower. The first failing insert ends the lambda with its
  // error.
  auto filled = db->Transaction([&](vesko::platform::sql::Tx& tx) -> vesko::Status {
    const vesko::TimePoint created{std::chrono::seconds(now)};
    // The only history row. In the new database it gets id 1, which the history_links rows below
    // name literally.
    VESKO_RETURN_IF_ERROR(tx.Exec("INSERT INTO histories (created_at, updated_at, user_id, query) VALUES (?, ?, ?, ?)",
                                  {created, created, kUser, std::string("q")}));
    for (int i = 0; i < 100000; ++i) {
      // The openings go back from now in steps of ten minutes. The last is 99,999 × 600 =
      // 59,999,400 seconds old, about 694 days, so the timeline spans nearly two years.
      const vesko::TimePoint t{std::chrono::seconds(now - static_cast<std::int64_t>(i) * 600)};
      VESKO_RETURN_IF_ERROR(tx.Exec("INSERT INTO links (created_at, updated_at, url, title) VALUES (?, ?, ?, ?)",
                                    {t, t, "https://pages.example/" + std::to_string(i), std::string("Page")}));
      // Links are inserted in step with i into an empty table, so the link just added has id i +
      // 1. Another insert into links before or inside this loop would break that match.
      VESKO_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO history_links (created_at, updated_at, history_id, link_id, count, pinned) "
                  "VALUES (?, ?, 1, ?, 1, ?)",
                  {t, t, static_cast<std::int64_t>(i + 1), false}));
    }
    return vesko::Ok();
  });
  if (!filled) {
    state.SkipWithError(filled.error().text().c_str());
    return;
  }
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  HistoryDiscardWriter w;
  HistoryEmptyBody body;
  httpd::Request req;
  req.method = "GET";
  req.path = "/api/history/timeline";
  req.raw_query = "opened=true&timezone=Europe/Budapest";
  req.body = &body;
  for (auto _ : state) {
    w.Reset();
    // No indexer is set here, unlike in the history page benchmark: the data for this request is
    // in the database alone.
    webserver::WebContext ctx;
    ctx.Request = &req;
    ctx.Response = &w;
    ctx.Config = &cfg;
    ctx.UserID = kUser;
    ctx.Authenticated = true;
    webserver::serveHistoryTimeline(ctx);
    if (w.status() != 200) {
      state.SkipWithError("the timeline was not answered");
      // Breaking out, not returning, lets the database and the directory be cleaned up.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  // The local handle is given up before ResetDB, so that it doesn't hold on to the database while
  // its files are removed.
  db.reset();
  model::ResetDB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OpenedTimelineRequest100k)->Unit(benchmark::kMillisecond);

}  // namespace
