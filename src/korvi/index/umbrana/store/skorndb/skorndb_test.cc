/*
 * Tests what is particular to the one-file store: its configuration, the one-open-per-process
 * rule, compaction, key limits, damaged files, and its behaviour across processes. The fixture
 * gives each test a fresh directory, and its helpers go through the public reader and writer
 * interface, while some tests cast to Store or open the embedded store directly to see below it.
 * Two tests use a second process, one killed after its commit and one made to wait for the file's
 * lock.
 */
#include "korvi/index/umbrana/store/skorndb/skorndb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/skorn/skorn.h"

namespace korvi::umbrana::store::skorndb {
namespace {

using namespace std::string_literals;

// Appends the number of operands to the old value, so one operand on "a" gives "a1". PartialMerge
// declines every pair, which leaves operands unfolded.
class CountMerge final : public MergeOperator {
 public:
  std::optional<std::string> FullMerge(std::string_view, std::optional<std::string_view> existing,
                                       std::span<const std::string> operands) const override {
    return std::string(existing.value_or("")) + std::to_string(operands.size());
  }
  std::string Name() const override { return "count"; }
  std::optional<std::string> PartialMerge(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

class SkorndbTest : public testing::Test {
 protected:
  std::string Path() const { return (dir_ / "index.db").string(); }
  // Fills in the default path only when the test gave none, so a test can aim at another name or
  // file.
  vesko::Result<std::unique_ptr<KVStore>> Open(registry::Config config = registry::Config::object()) {
    if (!config.contains("path")) config["path"] = Path();
    return Store::New(std::make_shared<CountMerge>(), config);
  }
  // For opens that should succeed. EXPECT does not stop the test, so on failure this records the
  // error and returns null.
  std::unique_ptr<KVStore> MustOpen(registry::Config config = registry::Config::object()) {
    auto s = Open(std::move(config));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  // Returns the batch's status without asserting on it, because several tests expect the write to
  // fail.
  static vesko::Status Write(KVStore& s, const std::function<void(KVBatch&)>& fill) {
    VESKO_ASSIGN_OR_RETURN(auto w, s.Writer());
    auto b = w->NewBatch();
    fill(*b);
    return w->ExecuteBatch(*b);
  }
  // Opens a new reader for each call and so sees the latest commit. An absent key and a failed Get
  // both come back as nullopt.
  static std::optional<std::string> Get(KVStore& s, std::string_view key) {
    auto r = s.Reader();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return std::nullopt;
    auto v = (*r)->Get(key);
    EXPECT_TRUE((*r)->Close().has_value());
    return v ? *v : std::nullopt;
  }
  static std::vector<std::string> Keys(KVStore& s) {
    auto r = s.Reader();
    std::vector<std::string> out;
    // Every key starts with the empty prefix, so this walks the whole bucket.
    auto it = (*r)->PrefixIterator("");
    for (; it->Valid(); it->Next()) out.emplace_back(it->Key());
    (void)it->Close();
    (void)(*r)->Close();
    return out;
  }

  vesko::testing::TempDir dir_;
};

TEST_F(SkorndbTest, ReopenKeepsDataAndTheBucketDefaultsToKorvi) {
  // The number 7 is no bucket name, so the default must be used.
  auto s = MustOpen({{"bucket", 7}, {"nosync", true}, {"fillPercent", 0.9}});
  ASSERT_TRUE(Write(*s, [](KVBatch& b) { b.Set("k", "v"); }));
  ASSERT_TRUE(s->Close().has_value());
  s.reset();
  {
    // Goes below Store to check the bucket's real name in the file. The Store had to be closed
    // first, as the file must not be open twice in one process.
    auto db = brenix::RootSkornImpl::Open(Path(), 0600, brenix::SkornOptions{});
    ASSERT_TRUE(db.has_value());
    auto st = (*db)->View([](brenix::SkornTxImpl& tx) -> vesko::Status {
      auto bucket = tx.Bucket("korvi");
      if (!bucket) return vesko::Fail("no bucket korvi");
      return vesko::Ok();
    });
    EXPECT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE((*db)->Close().has_value());
  }
  // The file mode must be exactly 0600, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  s = MustOpen();
  EXPECT_EQ(Get(*s, "k"), "v");
  // Another bucket of the same file holds nothing of it.
  ASSERT_TRUE(s->Close().has_value());
  // The right side runs while the old Store object still exists, so the Close above is needed;
  // without it this open would be refused. Opening writable creates the bucket "other", which is
  // why Get finds an empty bucket and not an error.
  s = MustOpen({{"bucket", "other"}});
  EXPECT_EQ(Get(*s, "k"), std::nullopt);
}

TEST_F(SkorndbTest, ASecondOpenInOneProcessIsRefused) {
  auto s = MustOpen();
  auto again = Open();
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().text(), testing::HasSubstr("is already open in this process"));
  // Also under another name of the same file.
  std::filesystem::create_symlink(Path(), dir_ / "link.db");
  // The link leads to the same device and inode, which is what the check compares.
  auto linked = Open({{"path", (dir_ / "link.db").string()}});
  EXPECT_FALSE(linked.has_value());
  ASSERT_TRUE(s->Close().has_value());
  // Shows that closing releases the file, and that the two refused opens left no mark of their own
  // behind.
  s = MustOpen();
  EXPECT_NE(s, nullptr);
}

TEST_F(SkorndbTest, CompactionRemovesZeroCountsInPasses) {
  auto s = MustOpen();
  ASSERT_TRUE(Write(*s, [](KVBatch& b) {
    for (int i = 0; i < 250; ++i) b.Set("d\x01\x00" "zero" + std::to_string(1000 + i), "\x00"s);
    // This row and the four after it must survive: a count that is not 0, a value of two zero
    // bytes, and keys that begin with "t", "e" and "c". The last two sort right after and right
    // before the "d" rows and so test both ends of the walk.
    b.Set("d\x01\x00" "one"s, "\x01");
    b.Set("d\x01\x00" "long"s, "\x00\x00"s);
    b.Set("t\x01\x00" "x\xff" "doc"s, "\x00"s);
    b.Set("e", "\x00"s);
    b.Set("c", "\x00"s);
  }));
  auto* store = dynamic_cast<Store*>(s.get());
  std::vector<std::size_t> passes;
  ASSERT_TRUE(store->CompactWithBatchSize(100, [&](std::size_t n) { passes.push_back(n); }));
  // The 250 zero rows go in two full passes and one of 50; the final 0 is the pass that finds
  // nothing and ends the loop.
  EXPECT_THAT(passes, testing::ElementsAre(100, 100, 50, 0));
  EXPECT_THAT(Keys(*s), testing::ElementsAre("c", "d\x01\x00" "long"s, "d\x01\x00" "one"s, "e",
                                             "t\x01\x00" "x\xff" "doc"s));
  // With nothing left to remove, compaction is still a success.
  EXPECT_TRUE(store->Compact().has_value());
}

// The inner block destroys the writable store, which closes it, before the same file is opened
// read-only.
TEST_F(SkorndbTest, ReadOnlyOpenRefusesWrites) {
  {
    auto s = MustOpen();
    ASSERT_TRUE(Write(*s, [](KVBatch& b) { b.Set("k", "v"); }));
  }
  auto s = MustOpen({{"read_only", true}});
  EXPECT_EQ(Get(*s, "k"), "v");
  auto st = Write(*s, [](KVBatch& b) { b.Set("k", "w"); });
  ASSERT_FALSE(st.has_value());
  // Store has no such message itself; the text comes from the embedded store's refusal.
  EXPECT_THAT(st.error().text(), testing::HasSubstr("read-only"));
  EXPECT_EQ(Get(*s, "k"), "v");
  ASSERT_TRUE(s->Close().has_value());
  // Read-only creates no bucket: a reader of another one fails.
  s = MustOpen({{"read_only", true}, {"bucket", "absent"}});
  // Opening succeeded although the bucket is absent; the lookup happens only when a reader is
  // made.
  auto r = s->Reader();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), testing::HasSubstr("bucket absent not found"));
}

TEST_F(SkorndbTest, OverLongKeyFailsItsBatch) {
  auto s = MustOpen();
  auto* store = dynamic_cast<Store*>(s.get());
  const std::size_t limit = store->MaxKeySize();
  ASSERT_GT(limit, 100u);
  // ExecuteBatch checks key lengths separately for merges and for plain operations, so both paths
  // are tried.
  for (bool merge : {false, true}) {
    auto st = Write(*s, [&](KVBatch& b) {
      b.Set("ok", "1");
      if (merge) {
        b.Merge("t" + std::string(limit, 'x'), "1");
      } else {
        // One byte over the limit: "t" plus limit times "x".
        b.Set("t" + std::string(limit, 'x'), "1");
      }
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "key of " + std::to_string(limit + 1) +
                                     " bytes is longer than the store's key limit of " + std::to_string(limit) +
                                     " bytes");
    // The valid key "ok" in the same batch must not be stored either.
    EXPECT_TRUE(Keys(*s).empty());
  }
  // A key of exactly the limit is accepted.
  ASSERT_TRUE(Write(*s, [&](KVBatch& b) { b.Set(std::string(limit, 'y'), "1"); }));
  EXPECT_EQ(Get(*s, std::string(limit, 'y')), "1");
}

TEST_F(SkorndbTest, StatsAndMapSize) {
  // The fraction is cut off, leaving a first map size of 65536.
  auto s = MustOpen({{"initialMmapSize", 65536.9}});
  auto* store = dynamic_cast<Store*>(s.get());
  auto stats = store->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["mapSize"], 65536);
  // The map grows past its first size as batches need it.
  for (int i = 0; i < 20; ++i) {
    // Twenty values of 20000 bytes make 400000 bytes, far more than the first map can hold.
    ASSERT_TRUE(Write(*s, [&](KVBatch& b) { b.Set("k" + std::to_string(i), std::string(20000, 'v')); }));
  }
  stats = store->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT((*stats)["mapSize"].get<std::uint64_t>(), 65536u);
  // The layer's bucket record and bucket counter sit beside the rows.
  EXPECT_EQ((*stats)["entries"].get<std::uint64_t>(), 22u);
  EXPECT_EQ((*stats)["maxReaders"].get<std::uint64_t>(), 1024u);
  EXPECT_EQ(Get(*s, "k19"), std::string(20000, 'v'));
}

TEST_F(SkorndbTest, DamagedOrMissingFilesFail) {
  // A read-only open does not create the file, so it fails at the system call, before the embedded
  // store is involved.
  auto missing = Open({{"read_only", true}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), testing::HasSubstr("open " + Path()));

  // 16384 bytes that are no database. The failed open must also give up its claim on the file, or
  // the opens below could be refused.
  std::ofstream(Path()) << std::string(16384, 'x');
  auto garbage = Open();
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().text().empty());

  std::filesystem::remove(Path());
  {
    auto s = MustOpen();
    ASSERT_TRUE(Write(*s, [](KVBatch& b) {
      for (int i = 0; i < 200; ++i) b.Set("k" + std::to_string(i), std::string(500, 'v'));
    }));
  }
  // The 200 values alone take 100000 bytes, so cutting the file in half loses pages that hold
  // data.
  std::filesystem::resize_file(Path(), std::filesystem::file_size(Path()) / 2);
  auto cut = Open();
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().text(), testing::HasSubstr("truncated"));
  // A refused file is not left marked as open.
  std::filesystem::remove(Path());
  EXPECT_NE(MustOpen(), nullptr);
}

// Runs the mdb tools over a written file: they read it as their own.
TEST_F(SkorndbTest, TheStoreToolsReadTheFile) {
  {
    auto s = MustOpen();
    ASSERT_TRUE(Write(*s, [](KVBatch& b) { b.Set("key-one", "hello"); }));
  }
  // Returns the exit status from pclose, 0 for success, with the collected output; -1 means the
  // command could not be started. The mdb tools must be on the PATH.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::make_pair(-1, out);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return std::make_pair(::pclose(p), out);
  };
  // The -n flag tells the tool that the path is the database file itself and not a directory.
  auto [stat_rc, stat_out] = run("mdb_stat -n '" + Path() + "' 2>&1");
  EXPECT_EQ(stat_rc, 0) << stat_out;
  // One row plus the bucket record and the bucket counter.
  EXPECT_THAT(stat_out, testing::HasSubstr("Entries: 3"));
  auto [dump_rc, dump_out] = run("mdb_dump -n '" + Path() + "' 2>&1");
  EXPECT_EQ(dump_rc, 0) << dump_out;
  // mdb_dump prints keys and values in hexadecimal by default: 6b 65 79 is "key".
  EXPECT_THAT(dump_out, testing::HasSubstr("6b65792d6f6e65"));  // key-one
  EXPECT_THAT(dump_out, testing::HasSubstr("68656c6c6f"));      // hello
}

// Reads one byte from fd within a generous deadline (a bound on failure
// only); false on timeout or end of file.
bool ReadByte(int fd, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 when the writer has hung up; the read below then returns 0 and the result
  // is false.
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 1;
}

TEST_F(SkorndbTest, ACommittedBatchSurvivesSIGKILL) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The child avoids gtest assertions and leaves through _exit, so it never runs the parent's
    // test teardown, which would otherwise run twice.
    auto s = Open();
    if (!s) _exit(2);
    if (!Write(**s, [](KVBatch& b) { b.Set("survives", "yes"); })) _exit(3);
    (void)!::write(fds[1], "c", 1);
    // Keeps the store open until the kill arrives, so no orderly Close can help the data reach the
    // file.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  // The child sends the byte only after ExecuteBatch returned, so the commit is done before the
  // kill. The parent closed its own write end first, so a child that dies early shows as end of
  // file and not as a long wait.
  ASSERT_TRUE(ReadByte(fds[0]));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the signal ended the child and not one of its _exit calls.
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(fds[0]);
  auto s = MustOpen();
  EXPECT_EQ(Get(*s, "survives"), "yes");
}

// Whether /proc/locks shows process `pid` waiting for a lock.
bool WaitsForLock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    // A waiting process appears on a line such as "1: -> POSIX ADVISORY WRITE 1234 ..."; lines
    // without the arrow are locks already held. After the arrow the fourth word is the process id,
    // here 1234.
    if (line.find("->") == std::string::npos) continue;
    std::istringstream words(line.substr(line.find("->") + 2));
    std::string kind, mode, access, owner;
    words >> kind >> mode >> access >> owner;
    if (owner == std::to_string(pid)) return true;
  }
  return false;
}

constexpr const char* kChildPathVar = "SKORNDB_TEST_CHILD_PATH";

// Run only as the child of the test below: opens the store, which waits for
// the parent's lock, then reports by creating "<path>.opened".
TEST(SkorndbChild, OpenAndReport) {
  const char* path = std::getenv(kChildPathVar);
  // In an ordinary run of the test binary the variable is not set and the test skips itself.
  if (path == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto s = Store::New(std::make_shared<CountMerge>(), {{"path", path}});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::ofstream(std::string(path) + ".opened") << "opened";
  ASSERT_TRUE((*s)->Close().has_value());
}

TEST_F(SkorndbTest, ASecondProcessWaitsUntilTheFirstCloses) {
  auto s = MustOpen();
  std::vector<std::string> env = vesko::testing::ChildTestEnvironment({std::string(kChildPathVar) + "=" + Path()});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test binary, filtered down to the one test that opens the store and
  // reports.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SkorndbChild.OpenAndReport";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the child is really blocked on the lock, so the check that it has not opened the
  // store means something. The deadline only bounds a failing run.
  while (!WaitsForLock(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WaitsForLock(child));
  // While this process holds the file, the child must not have got past its open.
  EXPECT_FALSE(std::filesystem::exists(Path() + ".opened"));
  ASSERT_TRUE(s->Close().has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A skipped test also exits with 0, so the file is the proof that the child opened the store.
  EXPECT_TRUE(std::filesystem::exists(Path() + ".opened"));
}

}  // namespace
}  // namespace korvi::umbrana::store::skorndb
