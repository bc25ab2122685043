// Relational store: the statements on hot paths, on SQLite and PostgreSQL.
//
// Argument 0 runs on a SQLite file, 1 on a private PostgreSQL server (started
// from the installed binaries; skipped when there are none).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/sql/testing/pg_server.h"
#include "server/model/crawl.h"
#include "server/model/embedding.h"
#include "server/model/history.h"
#include "server/model/user.h"

namespace {

using namespace vesko::server::model;

// A fresh store for one benchmark run; false (and the state skipped) when
// the dialect is not available.
bool OpenStore(benchmark::State& state, std::filesystem::path* dir) {
  Settings s;
  if (state.range(0) == 0) {
    std::string tmpl =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) + "/vesko-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      state.SkipWithError("cannot create a temporary directory");
      return false;
    }
    *dir = tmpl;
    s.kind = DatabaseKind::kSQLite;
    s.target = (*dir / "db.sqlite3").string();
  } else {
    auto ci = vesko::platform::sql::testing::FreshSchemaConnInfo();
    if (!ci) {
      state.SkipWithError(ci.error().text().c_str());
      return false;
    }
    s.kind = DatabaseKind::kPostgreSQL;
    s.target = *ci;
  }
  if (auto st = Init(s); !st) {
    state.SkipWithError(st.error().text().c_str());
    return false;
  }
  return true;
}

void CloseStore(const std::filesystem::path& dir) {
  ResetDB();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// The opened results shown with every search.
void BM_HistoryLookupPerSearch(benchmark::State& state) {
  std::filesystem::path dir;
  if (!OpenStore(state, &dir)) return;
  for (int q = 0; q < 200; ++q) {
    for (int u = 0; u < 10; ++u) {
      (void)UpdateHistory(1, "query " + std::to_string(q), "https://example.com/" + std::to_string(q * 10 + u), "T");
    }
  }
  int i = 0;
  for (auto _ : state) {
    auto r = GetURLsByQuery(1, "query " + std::to_string(i++ % 200));
    benchmark::DoNotOptimize(r);
  }
  CloseStore(dir);
}
BENCHMARK(BM_HistoryLookupPerSearch)->Arg(0)->Arg(1);

// The API-token check of every authenticated request.
void BM_TokenLookupPerRequest(benchmark::State& state) {
  std::filesystem::path dir;
  if (!OpenStore(state, &dir)) return;
  std::vector<std::string> tokens;
  for (int u = 0; u < 50; ++u) {
    auto user = CreateProxyUser("user" + std::to_string(u));
    if (user) tokens.push_back(user->token);
  }
  int i = 0;
  for (auto _ : state) {
    auto r = GetUserByToken(tokens[static_cast<std::size_t>(i++) % tokens.size()]);
    benchmark::DoNotOptimize(r);
  }
  CloseStore(dir);
}
BENCHMARK(BM_TokenLookupPerRequest)->Arg(0)->Arg(1);

// Eight workers claiming and completing queued embedding jobs.
void BM_ClaimThroughput8Workers(benchmark::State& state) {
  std::filesystem::path dir;
  if (!OpenStore(state, &dir)) return;
  constexpr int kJobs = 2000;
  std::int64_t claimed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int j = 0; j < kJobs; ++j) (void)EnqueueEmbeddingJob("doc-" + std::to_string(j));
    state.ResumeTiming();
    std::atomic<std::int64_t> n{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          auto job = ClaimNextEmbeddingJob();
          if (!job || !*job) return;
          (void)CompleteEmbeddingJob((*job)->doc_id);
          n.fetch_add(1);
        }
      });
    }
    for (auto& w : workers) w.join();
    claimed += n.load();
  }
  state.SetItemsProcessed(claimed);
  CloseStore(dir);
}
BENCHMARK(BM_ClaimThroughput8Workers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Queueing the 100,000 URLs of a large sitemap.
void BM_CrawlURLInsert100k(benchmark::State& state) {
  std::filesystem::path dir;
  if (!OpenStore(state, &dir)) return;
  std::vector<std::string> urls;
  urls.reserve(100000);
  for (int i = 0; i < 100000; ++i) urls.push_back("https://example.com/page/" + std::to_string(i));
  int run = 0;
  for (auto _ : state) {
    const std::string job = "job-" + std::to_string(run++);
    (void)CreateCrawlJob(job, "https://example.com/", "{}", "");
    auto st = BulkInsertCrawlURLs(job, urls, 0);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
  CloseStore(dir);
}
BENCHMARK(BM_CrawlURLInsert100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
