#include "server/indexer/data_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;

// The SHA-256 digest of the three bytes "abc", a widely published test value, so dataKey is
// measured against something other than itself.
constexpr std::string_view kAbcKey = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives the same answer for every key: Count(0) means that no document uses it, Count(1) that one
// does.
ReferenceCounter Count(std::uint64_t n) {
  return [n](std::string_view, std::string_view) { return n; };
}

// Returns what the command prints to standard output. If it cannot be started the result is empty,
// and its exit status is not reported, so callers must compare the output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(DataKeyTest, DigestAndLayout) {
  EXPECT_EQ(dataKey("abc"), kAbcKey);
  auto path = dataFilePath("/root", "html", kAbcKey);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "/root/html/ba/78/16/bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.gz");
}

TEST(DataKeyTest, OnlyLowerCaseHexOfLength64IsValid) {
  const std::string upper = "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // One key fails by letter case, one by being a digit short, one by holding path characters and
  // one by being empty.
  for (std::string_view key : {std::string_view(upper), kAbcKey.substr(1), std::string_view("../../etc/passwd"),
                               std::string_view("")}) {
    EXPECT_FALSE(validDataKey(key)) << key;
    auto path = dataFilePath("/root", "html", key);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), "invalid data key");
  }
  EXPECT_TRUE(validDataKey(kAbcKey));
}

TEST(DataKeyTest, ShardIsTheFirstByte) {
  EXPECT_EQ(dataStore::shardIndex(kAbcKey), 0xba);
  EXPECT_EQ(dataStore::shardIndex("0f"), 0x0f);
  // Neither letter is a hexadecimal digit, so both count as 0. The single "a" below is too short
  // to be read at all.
  EXPECT_EQ(dataStore::shardIndex("zz"), 0);
  EXPECT_EQ(dataStore::shardIndex("a"), 0);
}

TEST(SplitPathTest, Components) {
  EXPECT_EQ(splitPath("ab/cd/ef/rest.gz"), (std::vector<std::string>{"ab", "cd", "ef", "rest.gz"}));
  EXPECT_EQ(splitPath("./ab//cd/"), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_TRUE(splitPath(".").empty());
}

TEST(DataStoreTest, WriteReadAndShareOneFile) {
  vesko::testing::TempDir tmp;
  // The directory does not exist yet; the first write creates it.
  dataStore store((tmp / "data").string());
  auto w1 = store.begin();
  auto w2 = store.begin();
  auto k1 = w1.write("html", "<p>same</p>");
  auto k2 = w2.write("html", "<p>same</p>");
  ASSERT_TRUE(k1.has_value());
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(store.pendingCount("html", *k1), 2);
  // Storing or retaining again within one write holds the reference once.
  ASSERT_TRUE(w1.write("html", "<p>same</p>").has_value());
  ASSERT_TRUE(w1.retain("html", *k1).has_value());
  EXPECT_EQ(store.pendingCount("html", *k1), 2);

  const std::string path = *dataFilePath(store.dir(), "html", *k1);
  EXPECT_TRUE(fs::is_regular_file(path));
  // Unpacking with the gzip program shows that the file is ordinary gzip data, independently of
  // the store's own decompressor.
  EXPECT_EQ(Shell("gzip -dc '" + path + "'"), "<p>same</p>");
  auto read = store.read("html", *k1);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, "<p>same</p>");

  w1.release();
  // The second release must not take away the reference of w2, so the count stays at 1 instead of
  // falling to 0.
  w1.release();
  EXPECT_EQ(store.pendingCount("html", *k1), 1);
  w2.release();
  EXPECT_EQ(store.pendingCount("html", *k1), 0);
}

TEST(DataStoreTest, EmptyContentStoresNothing) {
  vesko::testing::TempDir tmp;
  dataStore store((tmp / "data").string());
  auto w = store.begin();
  auto key = w.write("html", "");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "");
  EXPECT_TRUE(w.references().empty());
  // Not even the store's directory is created for empty content.
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(DataStoreTest, ReadErrors) {
  vesko::testing::TempDir tmp;
  dataStore store((tmp / "data").string());
  auto bad = store.read("html", "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid data key");

  auto missing = store.read("html", kAbcKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("open data file: ")) << missing.error().text();

  const std::string path = *dataFilePath(store.dir(), "html", kAbcKey);
  fs::create_directories(fs::path(path).parent_path());
  // The text is longer than the smallest gzip stream, so it is refused for its first bytes and not
  // for its length. The directories had to be made by hand because nothing was stored under this
  // key.
  ASSERT_TRUE(WriteFileAtomic(path, "not gzip at all, just text").has_value());
  auto notgz = store.read("html", kAbcKey);
  ASSERT_FALSE(notgz.has_value());
  EXPECT_TRUE(notgz.error().text().starts_with("create gzip reader: ")) << notgz.error().text();

  // A stream cut short.
  auto w = store.begin();
  auto key = w.write("favicon", std::string(5000, 'x') + "tail");
  ASSERT_TRUE(key.has_value());
  const std::string fav = *dataFilePath(store.dir(), "favicon", *key);
  auto bytes = ReadFile(fav);
  ASSERT_TRUE(bytes.has_value());
  // A gzip stream ends with 8 bytes of checksum and length. Dropping 6 of them leaves the
  // compressed data whole but the stream unfinished, so the header check passes and decompression
  // fails. The file is replaced directly because the store's own write would skip an existing
  // path.
  ASSERT_TRUE(WriteFileAtomic(fav, bytes->substr(0, bytes->size() - 6)).has_value());
  auto cut = store.read("favicon", *key);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with("decompress data: ")) << cut.error().text();
}

TEST(DataStoreTest, DeleteIfOrphanedHonoursWritesAndDocuments) {
  vesko::testing::TempDir tmp;
  dataStore store((tmp / "data").string());
  auto w = store.begin();
  const std::string key = *w.write("html", "<p>x</p>");
  const std::string path = *dataFilePath(store.dir(), "html", key);

  // The counter finds no document, so the unreleased write alone keeps the file. After the release
  // the roles change, and a count of 1 keeps it.
  store.deleteIfOrphaned("html_key", "html", key, Count(0));
  EXPECT_TRUE(fs::exists(path)) << "a write in progress holds the file";
  w.release();
  store.deleteIfOrphaned("html_key", "html", key, Count(1));
  EXPECT_TRUE(fs::exists(path)) << "a document holds the file";
  store.deleteIfOrphaned("html_key", "html", key, Count(0));
  EXPECT_FALSE(fs::exists(path));
  // Already gone, or a malformed key: nothing happens.
  store.deleteIfOrphaned("html_key", "html", key, Count(0));
  store.deleteIfOrphaned("html_key", "html", "../x", Count(0));
}

TEST(DataStoreTest, CleanupRemovesOnlyOrphanedContentFiles) {
  vesko::testing::TempDir tmp;
  dataStore store((tmp / "data").string());
  auto held = store.begin();
  // This write stays open to the end of the test, so its file survives although the counter below
  // answers 0 for it.
  const std::string held_key = *held.write("html", "held by a write");
  std::string used_key, orphan_key;
  {
    // The write ends with this block and its destructor releases both keys, which leaves their
    // fate to the counter alone.
    auto w = store.begin();
    used_key = *w.write("html", "used by a document");
    orphan_key = *w.write("html", "used by nobody");
  }
  const fs::path area = tmp / "data" / "html";
  // Files the clean-up must leave alone: wrong depth, wrong extension, a
  // name that is no key.
  tmp.Write("data/html/ab/cd/ef/" + std::string(58, 'a') + ".txt", "x");
  // The digits add up to 64, 4 from directories and 60 from the name, but the path has three parts
  // instead of four.
  tmp.Write("data/html/ab/cd/" + std::string(60, 'a') + ".gz", "x");
  // Depth and length are right here, and only the "Z" keeps the name from forming a key.
  tmp.Write("data/html/ab/cd/ef/" + std::string(57, 'a') + "Z.gz", "x");
  // A temporary file left by a write that died.
  const fs::path stale = tmp.Write("data/html/ab/cd/ef/." + std::string(58, 'b') + ".gz.tmp-Ab12Cd", "partial");

  // Answers by key and also checks that cleanup passes the field name through unchanged.
  const ReferenceCounter count = [&](std::string_view field, std::string_view key) -> std::uint64_t {
    EXPECT_EQ(field, "html_key");
    return key == used_key ? 1 : 0;
  };
  auto removed = store.cleanup("html_key", "html", count);
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  // Only the orphaned content file counts. The stale temporary file is removed too, but is not
  // part of the number.
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(*dataFilePath(store.dir(), "html", orphan_key)));
  EXPECT_TRUE(fs::exists(*dataFilePath(store.dir(), "html", used_key)));
  EXPECT_TRUE(fs::exists(*dataFilePath(store.dir(), "html", held_key)));
  EXPECT_TRUE(fs::exists(area / "ab/cd/ef" / (std::string(58, 'a') + ".txt")));
  EXPECT_TRUE(fs::exists(area / "ab/cd" / (std::string(60, 'a') + ".gz")));
  EXPECT_TRUE(fs::exists(area / "ab/cd/ef" / (std::string(57, 'a') + "Z.gz")));
  EXPECT_FALSE(fs::exists(stale));

  // Nothing was written to this area, so its directory is missing and the counter, which would
  // object to the other field name, is never asked.
  auto none = store.cleanup("favicon_key", "favicon", count);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

// Children write content and are killed at random moments; afterwards every
// file under a key holds exactly that key's content.
TEST(DataStoreTest, ChildrenKilledDuringWritesNeverLeaveABrokenKey) {
  vesko::testing::TempDir tmp;
  const std::string root = (tmp / "data").string();
  // The fixed seed gives the same sequence of random delays on each run, although where a kill
  // lands still depends on timing.
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own store, so parent and child share nothing but the directory. Files
      // from earlier rounds stay there.
      dataStore store(root);
      for (int i = 0;; ++i) {
        // Sizes run from 20000 to 26000 bytes, and the round and counter added below make each
        // content different. Every pass thus has a new key and really writes a file.
        std::string content(20000 + (i % 7) * 1000, static_cast<char>('a' + i % 26));
        content += std::to_string(round) + ":" + std::to_string(i);
        auto w = store.begin();
        // _exit leaves at once, without running the exit handlers the child inherited from the
        // test process. Status 3 marks a failed write.
        if (!w.write("html", content)) ::_exit(3);
      }
    }
    if (round == 0) {
      // On a loaded machine a child may need longer than the random delay
      // just to start: let the first one finish a write before it is killed,
      // so there is always something to check.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto wrote = [&] {
        std::error_code ec;
        // The child may not have created the directory yet. The error code then stops the loop
        // instead of an exception, and the caller tries again.
        for (fs::recursive_directory_iterator it(fs::path(root) / "html", ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().extension() == ".gz") return true;
        }
        return false;
      };
      while (!wrote() && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
    }
    ::usleep(100000 + rng() % 300000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the child was ended by the signal. A normal exit would mean that one of its
    // writes had failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  }

  // A new store knows of no pending writes, as after a restart of the process.
  dataStore store(root);
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "html")) {
    // The extension of a temporary file begins with ".tmp-", so files left unfinished are passed
    // over here.
    if (!e.is_regular_file() || e.path().extension() != ".gz") continue;
    const auto parts = splitPath(e.path().lexically_relative(fs::path(root) / "html").string());
    ASSERT_EQ(parts.size(), 4u);
    // The three directory names and the file name without the 3 characters of ".gz" make up the
    // key again.
    const std::string key = parts[0] + parts[1] + parts[2] + parts[3].substr(0, parts[3].size() - 3);
    auto content = store.read("html", key);
    ASSERT_TRUE(content.has_value()) << key << ": " << content.error().text();
    // A successful read shows that the stream is complete, and the matching digest that it holds
    // the right bytes.
    EXPECT_EQ(dataKey(*content), key);
    ++checked;
  }
  EXPECT_GT(checked, 0);
  // The clean-up takes away whatever temporary files the kills left.
  ASSERT_TRUE(store.cleanup("html_key", "html", Count(1)).has_value());
  // The counter answered 1 for every key, so the content files stayed and only temporary files
  // could be removed.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "html")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vesko::server::indexer
