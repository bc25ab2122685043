/*
 * Drives the embedding job queue through its state changes, against the database kind given as the
 * test parameter. A claim takes a due job from pending to in_progress, and complete, fail, retry
 * or release ends the run. The tests call these functions and then read the row with plain SQL, so
 * they check the stored state as well as the return values. Where due times matter, a test moves a
 * clock held in the fixture by hand. The last test lets threads and child processes, which run
 * this same test binary again, compete for one set of jobs.
 */
#include "server/model/embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/child.h"
#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class EmbeddingTest : public StoreTest {
 protected:
  // Reads the row by SQL instead of through the queue functions, so a test sees what was really
  // stored. The indexes 0 to 6 below follow the SELECT list and must change with it.
  EmbeddingJob Job(const std::string& id) {
    auto row = db_->QueryRow(
        "SELECT doc_id, status, dirty, attempts, available_at, last_error, created_at FROM embedding_jobs "
        "WHERE doc_id = ?",
        {id});
    EXPECT_TRUE(row && *row) << id;
    EmbeddingJob j;
    // EXPECT_TRUE above records a failure but goes on, so a missing row must be caught again here
    // before it is dereferenced. The caller then gets a default job.
    if (!row || !*row) return j;
    const auto& r = **row;
    j.doc_id = r.Text(0);
    j.status = r.Text(1);
    j.dirty = r.Bool(2);
    j.attempts = r.Uint(3);
    j.available_at = *r.Time(4);
    j.last_error = r.Text(5);
    j.created_at = *r.Time(6);
    return j;
  }
  bool Exists(const std::string& id) {
    return QueryInt("SELECT count(*) FROM embedding_jobs WHERE doc_id = ?", {id}) == 1;
  }
  // The installed clock reads now_ through `this` on each call, so it may be used only while the
  // fixture is alive.
  void SetClock(TimePoint t) {
    now_ = t;
    SetClockForTesting([this] { return now_; });
  }
  // Gives "" both when nothing is due and when the claim failed; the failed claim also fails the
  // test. An expected "" therefore means an empty result without an error.
  std::string Claim() {
    auto j = ClaimNextEmbeddingJob();
    EXPECT_TRUE(j) << j.error().text();
    return j && *j ? (*j)->doc_id : "";
  }

  TimePoint now_ = Now();
};

// The ID is checked before the database: with no database, "" still gets the message about the ID,
// while "x" gets the one about the database.
TEST_P(EmbeddingTest, EmptyKeyIsRefusedEvenWithoutDatabase) {
  EXPECT_EQ(EnqueueEmbeddingJob("").error().text(), "embedding job document ID must not be empty");
  ResetDB();
  db_.reset();
  EXPECT_EQ(EnqueueEmbeddingJob("").error().text(), "embedding job document ID must not be empty");
  EXPECT_EQ(EnqueueEmbeddingJob("x").error().text(), "database is not initialized");
  EXPECT_EQ(ClaimNextEmbeddingJob().error().text(), "database is not initialized");
}

TEST_P(EmbeddingTest, LifeCycle) {
  const TimePoint t0 = Now();
  SetClock(t0);
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  EmbeddingJob j = Job("a");
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_FALSE(j.dirty);

  // The job became available at t0, so at t0 + 1s it is due.
  SetClock(t0 + 1s);
  auto claimed = ClaimNextEmbeddingJob();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->status, "in_progress");
  EXPECT_EQ((*claimed)->attempts, 1u);
  EXPECT_EQ(Job("a").status, "in_progress");
  EXPECT_TRUE(*EmbeddingJobInProgressExists("a"));

  // Retry: pending again later, with the message; attempts kept.
  ASSERT_TRUE(RetryEmbeddingJob("a", t0 + 1h, "timeout"));
  j = Job("a");
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.attempts, 1u);
  EXPECT_EQ(j.last_error, "timeout");
  // Times are stored in whole microseconds, rounded down, while the clock may be finer. The
  // expected value has to be floored the same way or the comparison could fail by a fraction.
  EXPECT_EQ(j.available_at, std::chrono::floor<std::chrono::microseconds>(t0 + 1h));
  // The clock still stands at t0 + 1s and the job is due at t0 + 1h. Finding nothing is a success
  // holding an empty optional, which is why the two levels are checked apart.
  auto none = ClaimNextEmbeddingJob();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "not available before its time";

  SetClock(t0 + 2h);
  EXPECT_EQ(Claim(), "a");
  EXPECT_EQ(Job("a").attempts, 2u);
  // The returned bool tells whether the job went back into the queue. It is false here because
  // nobody enqueued the document again during the run.
  auto requeued = FailEmbeddingJob("a", "bad input");
  ASSERT_TRUE(requeued);
  EXPECT_FALSE(*requeued);
  j = Job("a");
  EXPECT_EQ(j.status, "failed");
  EXPECT_EQ(j.last_error, "bad input");
  EXPECT_EQ(Claim(), "") << "failed jobs are never claimed";

  // Enqueueing a failed job makes it pending afresh.
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  // The fresh start clears the two attempts and the message and makes the job due at the current
  // clock, t0 + 2h.
  j = Job("a");
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_EQ(j.last_error, "");
  EXPECT_EQ(j.available_at, std::chrono::floor<std::chrono::microseconds>(t0 + 2h));
  EXPECT_EQ(j.created_at, std::chrono::floor<std::chrono::microseconds>(t0)) << "created_at keeps its first value";

  EXPECT_EQ(Claim(), "a");
  // With no enqueue during the run, completion removes the row, so false goes together with a row
  // that is gone.
  auto done = CompleteEmbeddingJob("a");
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_FALSE(Exists("a"));
}

// Enqueueing a document whose job is running neither adds a row nor stops the run; it sets the
// dirty flag. Whichever way the run then ends, the job goes back to pending with the flag cleared
// and the attempts at 0.
TEST_P(EmbeddingTest, DirtyJobsAreRequeued) {
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  EXPECT_EQ(Claim(), "a");
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  EmbeddingJob j = Job("a");
  EXPECT_EQ(j.status, "in_progress");
  EXPECT_TRUE(j.dirty);
  EXPECT_EQ(j.attempts, 1u);
  auto requeued = CompleteEmbeddingJob("a");
  ASSERT_TRUE(requeued);
  EXPECT_TRUE(*requeued);
  j = Job("a");
  EXPECT_EQ(j.status, "pending");
  EXPECT_FALSE(j.dirty);
  EXPECT_EQ(j.attempts, 0u);

  // Fail and retry of a dirty job also re-queue it at once.
  EXPECT_EQ(Claim(), "a");
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  // The dirty flag wins over the failure: the job is pending instead of failed, and the message
  // "x" is not kept.
  EXPECT_TRUE(*FailEmbeddingJob("a", "x"));
  EXPECT_EQ(Job("a").status, "pending");
  EXPECT_EQ(Job("a").last_error, "");
  EXPECT_EQ(Claim(), "a");
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  // A retry time 24 hours ahead would keep a job that is not dirty out of reach; the claim at the
  // end of this test shows that it is ignored here.
  ASSERT_TRUE(RetryEmbeddingJob("a", Now() + 24h, "later"));
  j = Job("a");
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_EQ(j.last_error, "");
  EXPECT_EQ(Claim(), "a") << "available now, not at the retry time";
}

TEST_P(EmbeddingTest, ReleaseResetAndDelete) {
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  EXPECT_EQ(Claim(), "a");
  // Release takes back the attempt that the claim counted, from 1 to 0.
  ASSERT_TRUE(ReleaseEmbeddingJob("a"));
  EXPECT_EQ(Job("a").attempts, 0u);
  EXPECT_EQ(Job("a").status, "pending");
  // Sets up a running job with no attempt to take back, to check that release stops at 0 instead
  // of going below it.
  Exec("UPDATE embedding_jobs SET status = 'in_progress', attempts = 0");
  ASSERT_TRUE(ReleaseEmbeddingJob("a"));
  EXPECT_EQ(Job("a").attempts, 0u);

  ASSERT_TRUE(EnqueueEmbeddingJob("b"));
  EXPECT_EQ(Claim(), "a");
  EXPECT_EQ(Claim(), "b");
  // Unlike release, the reset keeps the attempt counted by the claim, so it stays at 1.
  ASSERT_TRUE(ResetInProgressEmbeddingJobs());
  EXPECT_EQ(Job("a").status, "pending");
  EXPECT_EQ(Job("a").attempts, 1u);
  EXPECT_EQ(Job("b").status, "pending");

  // A deleted job is never re-created by the end of a running one.
  EXPECT_EQ(Claim(), "a");
  // The row disappears while the job counts as claimed. All four ways to end the run must then
  // succeed without effect; an upsert in one of them would bring the row back.
  ASSERT_TRUE(DeleteEmbeddingJob("a"));
  EXPECT_FALSE(*CompleteEmbeddingJob("a"));
  EXPECT_FALSE(*FailEmbeddingJob("a", "x"));
  ASSERT_TRUE(RetryEmbeddingJob("a", Now(), "x"));
  ASSERT_TRUE(ReleaseEmbeddingJob("a"));
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(*EmbeddingJobInProgressExists("a"));
}

// A second enqueue of a pending job updates its row: the due time moves from t0 to t0 + 1min.
TEST_P(EmbeddingTest, EnqueueTwiceWhilePendingKeepsOneRow) {
  const TimePoint t0 = Now();
  SetClock(t0);
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  SetClock(t0 + 1min);
  ASSERT_TRUE(EnqueueEmbeddingJob("a"));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM embedding_jobs"), 1);
  EXPECT_EQ(Job("a").available_at, std::chrono::floor<std::chrono::microseconds>(t0 + 1min));
}

// The earliest due time goes first, and equal times are ordered by document ID. "z" is due a
// minute before the others; "b" and "c" are both due at t0 and are enqueued in reverse, so
// insertion order would give a different result.
TEST_P(EmbeddingTest, ClaimOrder) {
  const TimePoint t0 = Now() - 1h;
  SetClock(t0);
  ASSERT_TRUE(EnqueueEmbeddingJob("c"));
  ASSERT_TRUE(EnqueueEmbeddingJob("b"));
  SetClock(t0 - 1min);
  ASSERT_TRUE(EnqueueEmbeddingJob("z"));
  SetClock(t0 + 1min);
  EXPECT_EQ(Claim(), "z");
  EXPECT_EQ(Claim(), "b");
  EXPECT_EQ(Claim(), "c");
  EXPECT_EQ(Claim(), "");
}

// Claims jobs until none is left, completing each; returns the claimed keys.
std::vector<std::string> ClaimAll() {
  std::vector<std::string> got;
  // One empty claim does not end the loop. It takes three in a row, 20 ms apart, and a claimed job
  // sets the count back to 0.
  int idle = 0;
  while (idle < 3) {
    auto j = ClaimNextEmbeddingJob();
    if (!j) {
      ADD_FAILURE() << j.error().text();
      return got;
    }
    if (!*j) {
      ++idle;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    idle = 0;
    // The key is noted before completion, so a job handed out twice is still counted twice if
    // completing it fails.
    got.push_back((*j)->doc_id);
    auto c = CompleteEmbeddingJob((*j)->doc_id);
    if (!c) ADD_FAILURE() << c.error().text();
  }
  return got;
}

// Uses the system clock because the start time is shared between processes as milliseconds since
// the epoch. If that time has passed, the call returns at once.
void WaitUntilWallTime(std::int64_t start_ms) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms));
  std::this_thread::sleep_until(start);
}

// The entry of the claiming child processes of ManyClaimersEachJobOnce; it
// does nothing in a normal test run.
TEST(EmbeddingClaimChild, Run) {
  const char* kind = std::getenv("VESKO_CLAIM_CHILD_KIND");
  if (kind == nullptr) return;
  Settings s;
  s.kind = std::string_view(kind) == "postgres" ? DatabaseKind::kPostgreSQL : DatabaseKind::kSQLite;
  s.target = std::getenv("VESKO_CLAIM_CHILD_TARGET");
  // Opening the database comes before the wait, so its cost does not delay the first claim.
  ASSERT_TRUE(Init(s));
  WaitUntilWallTime(std::stoll(std::getenv("VESKO_CLAIM_CHILD_START")));
  const auto got = ClaimAll();
  std::ofstream out(std::getenv("VESKO_CLAIM_CHILD_OUT"));
  for (const auto& id : got) out << id << "\n";
  ResetDB();
}

// Eight threads here and one loop in each of two child processes compete for 1000 jobs. The claims
// of all of them are added up per key, and each key must come out at exactly 1.
TEST_P(EmbeddingTest, ManyClaimersEachJobOnce) {
  constexpr int kJobs = 1000;
  constexpr int kThreads = 8;
  constexpr int kProcesses = 2;
  std::vector<std::string> keys;
  for (int i = 0; i < kJobs; ++i) keys.push_back("doc-" + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(EnqueueEmbeddingJob(k));

  // The start lies 1.5 seconds ahead to give the children time to launch and open the database, so
  // that all claimers overlap.
  const std::int64_t start_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      1500;
  std::vector<pid_t> children;
  std::vector<std::string> outputs;
  for (int p = 0; p < kProcesses; ++p) {
    outputs.push_back((dir_ / ("claims-" + std::to_string(p))).string());
    std::vector<std::string> env_strings = vesko::testing::ChildTestEnvironment(
        {"VESKO_CLAIM_CHILD_KIND=" + testing::KindName(GetParam()), "VESKO_CLAIM_CHILD_TARGET=" + settings_.target,
         "VESKO_CLAIM_CHILD_START=" + std::to_string(start_ms), "VESKO_CLAIM_CHILD_OUT=" + outputs.back()});
    std::vector<char*> envp;
    // The pointers refer to the buffers in env_strings, which must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // On Linux this path names the running executable, so the child is this test binary, limited
    // by the filter to the one test that does the claiming.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=EmbeddingClaimChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }

  std::mutex mu;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  WaitUntilWallTime(start_ms);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Claiming runs without the lock; holding it there would make the threads take turns and
      // remove the competition under test.
      const auto got = ClaimAll();
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& id : got) ++seen[id];
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    // Waiting for the child comes before reading its output, since the file is complete once the
    // process has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed expectation in the child makes its test run exit with a nonzero status, which is
    // how it shows up here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
  }
  int by_children = 0;
  for (const auto& path : outputs) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      ++seen[line];
      ++by_children;
    }
  }
  // The size shows that no job was lost, and the loop after it that none was claimed twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(QueryInt("SELECT count(*) FROM embedding_jobs"), 0);
  // Recorded without a check, because how the jobs are shared out depends on scheduling.
  RecordProperty("claimed_by_children", by_children);
}

VESKO_STORE_TEST_SUITE(EmbeddingTest);

}  // namespace
}  // namespace vesko::server::model
