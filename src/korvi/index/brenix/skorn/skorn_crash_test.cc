/*
 * Forks a child that commits numbered transactions without pause, kills it with SIGKILL and
 * reopens the store to check that exactly a whole prefix of them survived. The child reports each
 * commit through a pipe, which gives the parent a lower bound for the count it must find. The
 * store file lives through all rounds, so later children start from what earlier kills left
 * behind.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/skorn/skorn.h"

namespace brenix {
namespace {

using vesko::Status;

// Big-endian, so the cursor's byte order is numeric order: 255 ends in 00 FF and sorts before 256,
// which ends in 01 00. The gap check below relies on this.
std::string Key(std::uint64_t i) {
  std::string k;
  for (int s = 56; s >= 0; s -= 8) k.push_back(static_cast<char>((i >> s) & 0xFF));
  return k;
}

// The child's work: transaction i appends log entry i, sets the counter to
// i and replaces the "tmp" tree by one that names i. Each commit is reported
// on `out`. Never returns.
[[noreturn]] void CommitForever(const std::string& path, int out) {
  SkornOptions opts;
  opts.initial_map_size = 64 << 10;
  auto db = RootSkornImpl::Open(path, 0600, opts);
  // _exit skips the exit handlers and stdio buffers inherited from the test process. The distinct
  // codes show up in the parent's WIFSIGNALED message.
  if (!db) _exit(3);
  const std::string filler(700, 'f');
  for (;;) {
    std::uint64_t done = 0;
    auto st = (*db)->Update([&](SkornTxImpl& tx) -> Status {
      VESKO_ASSIGN_OR_RETURN(auto meta, tx.CreateBucketIfNotExists("meta"));
      VESKO_ASSIGN_OR_RETURN(auto count, meta->Get("count", nullptr));
      // The number comes from the store, not from a local counter, so a new child continues after
      // the last surviving commit: "7" gives 8, and an empty store gives 1.
      const std::uint64_t i = (count ? std::stoull(*count) : 0) + 1;
      VESKO_ASSIGN_OR_RETURN(auto log, tx.CreateBucketIfNotExists("log"));
      VESKO_RETURN_IF_ERROR(log->Put(Key(i), filler + std::to_string(i), nullptr));
      if (auto del = tx.DeleteBucket("tmp"); !del && !del.error().Is(ErrBucketNotFound)) return del;
      VESKO_ASSIGN_OR_RETURN(auto tmp, tx.CreateBucketIfNotExists("tmp"));
      VESKO_ASSIGN_OR_RETURN(auto x, tmp->CreateBucketIfNotExists("x"));
      VESKO_RETURN_IF_ERROR(x->Put(std::to_string(i), filler, nullptr));
      VESKO_RETURN_IF_ERROR(meta->Put("count", std::to_string(i), nullptr));
      done = i;
      return {};
    });
    if (!st) _exit(4);
    // Runs only after Update succeeded, so the pipe never names an uncommitted transaction. A kill
    // just before this write leaves one commit unreported.
    if (write(out, &done, sizeof done) != sizeof done) _exit(5);
  }
}

TEST(SkornCrashTest, KilledWriterLeavesACommittedPrefix) {
  vesko::testing::TempDir dir;
  const std::string path = (dir / "root.skorn").string();
  std::mt19937 rng(20261214);
  std::uint64_t last_seen = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CommitForever(path, fds[1]);
    }
    // While the parent held this end open, its reads would block instead of seeing end of file
    // once the child is dead.
    close(fds[1]);
    // Let the child commit a few transactions, then kill it at a random
    // moment, most likely in the middle of one.
    const int wanted = std::uniform_int_distribution<int>(1, 15)(rng);
    std::uint64_t reported = last_seen;
    for (int got = 0; got < wanted;) {
      std::uint64_t v;
      const ssize_t n = read(fds[0], &v, sizeof v);
      if (n != sizeof v) break;
      reported = v;
      ++got;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    // Reports still buffered in the pipe outlive the child; without them the lower bound would be
    // too low.
    for (std::uint64_t v; read(fds[0], &v, sizeof v) == sizeof v;) reported = v;
    close(fds[0]);
    ASSERT_GT(reported, last_seen);

    SkornOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto db = RootSkornImpl::Open(path, 0600, opts);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    std::uint64_t count = 0;
    auto st = (*db)->View([&](SkornTxImpl& tx) -> Status {
      auto meta = tx.Bucket("meta");
      auto log = tx.Bucket("log");
      if (!meta || !log) return vesko::Fail("buckets missing");
      VESKO_ASSIGN_OR_RETURN(auto c, meta->Get("count", nullptr));
      if (!c) return vesko::Fail("count missing");
      count = std::stoull(*c);
      // The log holds exactly the entries 1..count.
      std::uint64_t want = 1;
      auto cur = log->Cursor();
      for (auto e = cur.First(); e; e = cur.Next(), ++want) {
        if (e->key != Key(want)) return vesko::Fail("log gap before " + std::to_string(want));
        // The "f" marks where the number starts: for entry 1, a value ending in "f11" is rejected,
        // though it ends in "1".
        if (!e->value || !e->value->ends_with("f" + std::to_string(want))) return vesko::Fail("log value");
      }
      if (want != count + 1) return vesko::Fail("log has " + std::to_string(want - 1) + " entries");
      // The tmp tree is the one of the last transaction, alone.
      auto x = tx.Bucket("tmp") ? tx.Bucket("tmp")->GetBucket("x") : nullptr;
      if (!x) return vesko::Fail("tmp tree missing");
      auto xc = x->Cursor();
      auto first = xc.First();
      // A second key here would be left over from an earlier transaction's tree.
      if (!first || first->key != std::to_string(count) || xc.Next()) return vesko::Fail("tmp tree wrong");
      return {};
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // Every reported commit survived; at most the one in flight is extra.
    EXPECT_GE(count, reported);
    // With 9 as the last report, 9 or 10 is valid.
    EXPECT_LE(count, reported + 1);
    last_seen = count;
  }
}

}  // namespace
}  // namespace brenix
