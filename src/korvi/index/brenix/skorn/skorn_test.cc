#include "korvi/index/brenix/skorn/skorn.h"

#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace brenix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesko::Status;

class SkornTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_ / "root.skorn").string(); }

  // The store file's bytes as they are on disk.
  std::string FileBytes() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<RootSkornImpl> OpenStore(SkornOptions options = {}) {
    auto db = RootSkornImpl::Open(Path(), 0600, options);
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return db ? std::move(*db) : nullptr;
  }

  // Every key of the underlying store, read directly after the store is
  // closed: the test's view of what the wrapper really left behind.
  std::vector<std::string> RawKeys() const {
    std::vector<std::string> keys;
    MDB_env* env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_open(env, Path().c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
    MDB_dbi dbi;
    EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_cursor* cur = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn, dbi, &cur), 0);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      keys.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return keys;
  }

  vesko::testing::TempDir dir_;
};

template <class T>
Status Drop(vesko::Result<T> r) {
  if (!r) return vesko::Fail(r.error());
  return {};
}

std::string Ok(const Status& st) { return st ? "" : st.error().text(); }

// The native integer of type T at `at` of a file's bytes.
template <class T>
T ValueAt(const std::string& bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Key, or key + "=" + value, of every entry the cursor meets from First.
std::vector<std::string> Walk(SkornCursor c) {
  std::vector<std::string> out;
  for (auto e = c.First(); e; e = c.Next()) out.push_back(e->value ? e->key + "=" + *e->value : e->key + "/");
  return out;
}

std::vector<std::string> WalkBack(SkornCursor c) {
  std::vector<std::string> out;
  for (auto e = c.Last(); e; e = c.Prev()) out.push_back(e->value ? e->key + "=" + *e->value : e->key + "/");
  return out;
}

// A system crash between a commit and the following sync may undo the
// commit but must not corrupt the file: commits flush their pages first.
TEST_F(SkornTest, CommitsFlushTheirPagesBeforeTheirRecord) {
  auto db = OpenStore();
  EXPECT_TRUE(db->CommitsKeepIntegrity());
}

TEST_F(SkornTest, ProcessedNamesRequireWriterAndReader) {
  auto db = OpenStore();
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  auto seg = (*tx)->CreateBucketIfNotExists("seg");
  ASSERT_TRUE(seg.has_value());
  auto internal = (*seg)->CreateBucketIfNotExists("i");
  ASSERT_TRUE(internal.has_value());

  struct PutCase {
    SkornBucketImpl* bucket;
    std::string key;
    std::string want;
  };
  const std::vector<PutCase> puts = {
      {seg->get(), "d", "writer callback is required for key d"},
      {seg->get(), "stats", "writer callback is required for key stats"},
      {seg->get(), "fields", "writer callback is required for key fields"},
      {internal->get(), "mapping", "writer callback is required for key mapping"},
      {seg->get(), "p", ""},
      {seg->get(), "x", ""},
  };
  for (const auto& c : puts) {
    EXPECT_EQ(Ok(c.bucket->Put(c.key, "v", nullptr)), c.want) << c.key;
  }
  // A refused put stores nothing.
  auto d = (*seg)->Get("d", korvi::util::NewFileReader("", "")->get());
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());

  struct GetCase {
    SkornBucketImpl* bucket;
    std::string key;
    std::string want_error;
  };
  const std::vector<GetCase> gets = {
      {seg->get(), "stats", "reader callback is required for key stats"},  // missing, still refused
      {seg->get(), "d", "reader callback is required for key d"},
      {internal->get(), "anything", "reader callback is required for key anything"},
  };
  for (const auto& c : gets) {
    auto got = c.bucket->Get(c.key, nullptr);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error().text(), c.want_error);
  }
  auto reader = korvi::util::NewFileReader("", "/x/root.skorn");
  ASSERT_TRUE(reader.has_value());
  auto stats = (*seg)->Get("stats", reader->get());
  ASSERT_TRUE(stats.has_value());
  EXPECT_FALSE(stats->has_value());
  auto p = (*seg)->Get("p", nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value_or("?"), "v");

  // ForEach over "i": fine while empty, refused at the first entry without a
  // reader.
  int calls = 0;
  auto count = [&](std::string_view, std::optional<std::string_view>) -> Status {
    ++calls;
    return {};
  };
  EXPECT_EQ(Ok((*internal)->ForEach(count, nullptr)), "");
  auto writer = korvi::util::NewFileWriter("/x/root.skorn");
  ASSERT_TRUE(writer.has_value());
  ASSERT_EQ(Ok((*internal)->Put("mapping", "m", writer->get())), "");
  EXPECT_EQ(Ok((*internal)->ForEach(count, nullptr)), "reader callback is required for bucket i");
  EXPECT_EQ(calls, 0);
  // In an unprocessed bucket only the processed keys need the reader; the
  // message names the bucket.
  EXPECT_EQ(Ok((*seg)->ForEach(count, nullptr)), "");  // "d" was never stored
  ASSERT_EQ(Ok((*seg)->Put("d", "bits", writer->get())), "");
  calls = 0;
  EXPECT_EQ(Ok((*seg)->ForEach(count, nullptr)), "reader callback is required for bucket seg");
  EXPECT_EQ(calls, 0);  // "d" sorts first
}

TEST_F(SkornTest, IdentityHooksRoundTripEveryByte) {
  auto writer = korvi::util::NewFileWriter(Path());
  auto reader = korvi::util::NewFileReader("", Path());
  ASSERT_TRUE(writer.has_value() && reader.has_value());
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::vector<std::pair<std::string, std::string>> values = {
      {"d", binary}, {"stats", "{}"}, {"fields", std::string("\0\0", 2)}, {"p", binary}, {"type", ""}};
  {
    auto db = OpenStore();
    ASSERT_EQ(Ok(db->Update([&](SkornTxImpl& tx) -> Status {
                VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("seg"));
                VESKO_ASSIGN_OR_RETURN(auto in, b->CreateBucketIfNotExists("i"));
                for (const auto& [k, v] : values) {
                  VESKO_RETURN_IF_ERROR(b->Put(k, v, writer->get()));
                  VESKO_RETURN_IF_ERROR(in->Put(k, v, writer->get()));
                }
                return {};
              })),
              "");
  }
  auto db = OpenStore();
  ASSERT_EQ(Ok(db->View([&](SkornTxImpl& tx) -> Status {
              auto b = tx.Bucket("seg");
              EXPECT_NE(b, nullptr);
              if (!b) return {};
              for (const auto& [k, v] : values) {
                VESKO_ASSIGN_OR_RETURN(auto got, b->Get(k, reader->get()));
                EXPECT_EQ(got, std::optional<std::string>(v)) << k;
              }
              std::vector<std::pair<std::string, std::string>> seen;
              VESKO_RETURN_IF_ERROR(b->GetBucket("i")->ForEach(
                  [&](std::string_view k, std::optional<std::string_view> v) -> Status {
                    seen.emplace_back(k, v.value_or("<bucket>"));
                    return {};
                  },
                  reader->get()));
              auto want = values;
              std::sort(want.begin(), want.end());
              EXPECT_EQ(seen, want);
              return {};
            })),
            "");
}

TEST_F(SkornTest, InstalledProcessorsTouchOnlyProcessedValues) {
  const korvi::util::FileWriter writer("rev", [](std::string_view d) { return std::string(d.rbegin(), d.rend()); });
  const korvi::util::FileReader reader("rev", [](std::string_view d) -> vesko::Result<std::string> {
    if (d == "dab") return vesko::Fail("undecodable");
    return std::string(d.rbegin(), d.rend());
  });
  auto db = OpenStore();
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  auto seg = (*tx)->CreateBucketIfNotExists("seg");
  ASSERT_TRUE(seg.has_value());
  ASSERT_EQ(Ok((*seg)->Put("d", "abc", &writer)), "");
  ASSERT_EQ(Ok((*seg)->Put("p", "abc", &writer)), "");
  // Cursors show the bytes as stored.
  EXPECT_THAT(Walk((*seg)->Cursor()), ElementsAre("d=cba", "p=abc"));
  auto d = (*seg)->Get("d", &reader);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value_or("?"), "abc");
  // A reader failure is returned as it is.
  ASSERT_EQ(Ok((*seg)->Put("stats", "bad", &writer)), "");
  auto bad = (*seg)->Get("stats", &reader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "undecodable");
  std::vector<std::string> seen;
  auto st = (*seg)->ForEach(
      [&](std::string_view k, std::optional<std::string_view> v) -> Status {
        seen.push_back(std::string(k) + "=" + std::string(v.value_or("/")));
        return {};
      },
      &reader);
  EXPECT_EQ(Ok(st), "undecodable");
  EXPECT_THAT(seen, ElementsAre("d=abc", "p=abc"));
}

// Builds:  a/{k1,k2,x/{y/{deep}, z}}, b/{b1,b2,b3, n/}, c/{c1}
Status BuildTree(SkornTxImpl& tx) {
  VESKO_ASSIGN_OR_RETURN(auto a, tx.CreateBucketIfNotExists("a"));
  VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("b"));
  VESKO_ASSIGN_OR_RETURN(auto c, tx.CreateBucketIfNotExists("c"));
  VESKO_RETURN_IF_ERROR(a->Put("k1", "1", nullptr));
  VESKO_RETURN_IF_ERROR(a->Put("k2", "2", nullptr));
  VESKO_ASSIGN_OR_RETURN(auto x, a->CreateBucketIfNotExists("x"));
  VESKO_ASSIGN_OR_RETURN(auto y, x->CreateBucketIfNotExists("y"));
  VESKO_RETURN_IF_ERROR(y->Put("deep", "3", nullptr));
  VESKO_RETURN_IF_ERROR(x->Put("z", "4", nullptr));
  VESKO_RETURN_IF_ERROR(b->Put("b1", "5", nullptr));
  VESKO_RETURN_IF_ERROR(b->Put("b3", "7", nullptr));
  VESKO_RETURN_IF_ERROR(b->Put("b2", "6", nullptr));
  VESKO_RETURN_IF_ERROR(b->CreateBucketIfNotExists("n"));
  VESKO_RETURN_IF_ERROR(c->Put("c1", "8", nullptr));
  return {};
}

TEST_F(SkornTest, CursorsStayInsideTheirBucket) {
  auto db = OpenStore();
  ASSERT_EQ(Ok(db->Update(BuildTree)), "");
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.has_value());
  auto& t = **tx;
  EXPECT_THAT(Walk(t.Cursor()), ElementsAre("a/", "b/", "c/"));
  EXPECT_THAT(WalkBack(t.Cursor()), ElementsAre("c/", "b/", "a/"));

  auto a = t.Bucket("a");
  auto b = t.Bucket("b");
  ASSERT_TRUE(a && b);
  EXPECT_THAT(Walk(a->Cursor()), ElementsAre("k1=1", "k2=2", "x/"));
  EXPECT_THAT(Walk(b->Cursor()), ElementsAre("b1=5", "b2=6", "b3=7", "n/"));
  EXPECT_THAT(WalkBack(b->Cursor()), ElementsAre("n/", "b3=7", "b2=6", "b1=5"));
  auto x = a->GetBucket("x");
  ASSERT_NE(x, nullptr);
  auto y = x->GetBucket("y");
  ASSERT_NE(y, nullptr);
  EXPECT_THAT(Walk(x->Cursor()), ElementsAre("y/", "z=4"));
  EXPECT_THAT(Walk(y->Cursor()), ElementsAre("deep=3"));
  EXPECT_THAT(WalkBack(y->Cursor()), ElementsAre("deep=3"));
  auto n = b->GetBucket("n");
  ASSERT_NE(n, nullptr);
  EXPECT_THAT(Walk(n->Cursor()), ElementsAre());
  EXPECT_THAT(WalkBack(n->Cursor()), ElementsAre());

  struct SeekCase {
    std::string key;
    std::optional<std::string> want;
  };
  const std::vector<SeekCase> seeks = {
      {"", "b1"}, {"b1", "b1"}, {"b15", "b2"}, {"b3", "b3"}, {"m", "n"}, {"n", "n"}, {"o", std::nullopt}};
  for (const auto& s : seeks) {
    auto cur = b->Cursor();
    auto e = cur.Seek(s.key);
    EXPECT_EQ(e ? std::optional<std::string>(e->key) : std::nullopt, s.want) << s.key;
  }
  // Moving past either end stops, and an unpositioned cursor gives nothing.
  auto cur = b->Cursor();
  EXPECT_FALSE(cur.Next().has_value());
  ASSERT_TRUE(cur.First().has_value());
  EXPECT_FALSE(cur.Prev().has_value());
  EXPECT_FALSE(cur.Next().has_value());
  auto e = cur.Seek("b2");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(cur.Prev()->key, "b1");
  EXPECT_EQ(cur.Next()->key, "b2");
  EXPECT_EQ(cur.Next()->key, "b3");
}

TEST_F(SkornTest, LookupsTellValuesAndBucketsApart) {
  auto db = OpenStore();
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  ASSERT_EQ(Ok(BuildTree(**tx)), "");
  auto a = (*tx)->Bucket("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name(), "a");
  EXPECT_EQ(a->GetBucket("x")->Name(), "x");
  // A nested bucket is not a value, and a value is not a bucket.
  auto got = a->Get("x", nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(a->GetBucket("k1"), nullptr);
  EXPECT_EQ(a->GetBucket("missing"), nullptr);
  EXPECT_EQ((*tx)->Bucket("missing"), nullptr);

  struct ErrCase {
    std::string what;
    Status st;
    const vesko::Error* sentinel;
  };
  std::vector<ErrCase> cases;
  cases.push_back({"put over bucket", a->Put("x", "v", nullptr), &ErrIncompatibleValue});
  cases.push_back({"bucket over value", Drop(a->CreateBucketIfNotExists("k1")),
                   &ErrIncompatibleValue});
  cases.push_back({"delete bucket as value", a->Delete("x"), &ErrIncompatibleValue});
  cases.push_back({"delete value as bucket", a->DeleteBucket("k1"), &ErrIncompatibleValue});
  cases.push_back({"delete missing bucket", a->DeleteBucket("nope"), &ErrBucketNotFound});
  cases.push_back({"delete missing top bucket", (*tx)->DeleteBucket("nope"), &ErrBucketNotFound});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.what;
    EXPECT_TRUE(c.st.error().Is(*c.sentinel)) << c.what << ": " << c.st.error().text();
  }
  EXPECT_EQ(ErrBucketNotFound.text(), "bucket not found");
  EXPECT_EQ(ErrIncompatibleValue.text(), "incompatible value");
  // Existing buckets are returned, not recreated.
  auto again = a->CreateBucketIfNotExists("x");
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(Walk((*again)->Cursor()), ElementsAre("y/", "z=4"));
  EXPECT_EQ(Ok(a->Delete("missing")), "");
  EXPECT_EQ(Ok(a->Put("", "v", nullptr)), "key required");
  EXPECT_EQ(Ok(a->Put(std::string(600, 'k'), "v", nullptr)), "key too large");
}

TEST_F(SkornTest, DeleteBucketRemovesEverythingBelowIt) {
  {
    auto db = OpenStore();
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status {
                VESKO_RETURN_IF_ERROR(tx.DeleteBucket("a"));
                // The handle of a deleted bucket refuses further writes.
                auto b = tx.Bucket("b");
                VESKO_RETURN_IF_ERROR(b->DeleteBucket("n"));
                EXPECT_EQ(b->GetBucket("n"), nullptr);
                EXPECT_EQ(tx.Bucket("a"), nullptr);
                return {};
              })),
              "");
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.has_value());
    EXPECT_THAT(Walk((*tx)->Cursor()), ElementsAre("b/", "c/"));
    EXPECT_THAT(Walk((*tx)->Bucket("b")->Cursor()), ElementsAre("b1=5", "b2=6", "b3=7"));
    EXPECT_THAT(Walk((*tx)->Bucket("c")->Cursor()), ElementsAre("c1=8"));
  }
  // b holds 3 values, c 1; plus the two top-level entries and the id counter.
  EXPECT_EQ(RawKeys().size(), 3u + 1u + 2u + 1u);
  {
    auto db = OpenStore();
    ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status {
                VESKO_RETURN_IF_ERROR(tx.DeleteBucket("b"));
                return tx.DeleteBucket("c");
              })),
              "");
  }
  EXPECT_EQ(RawKeys().size(), 1u);  // only the id counter
}

TEST_F(SkornTest, WritesToADeletedBucketHandleFail) {
  auto db = OpenStore();
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  ASSERT_EQ(Ok(BuildTree(**tx)), "");
  auto a = (*tx)->Bucket("a");
  auto y = a->GetBucket("x")->GetBucket("y");
  ASSERT_EQ(Ok((*tx)->DeleteBucket("a")), "");
  EXPECT_NE(Ok(y->Put("k", "v", nullptr)), "");
  EXPECT_NE(Ok(Drop(a->CreateBucketIfNotExists("q"))), "");
  ASSERT_EQ(Ok((*tx)->Commit()), "");
}

TEST_F(SkornTest, CursorStepsSurviveWritesInBetween) {
  auto db = OpenStore();
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  auto b = (*tx)->CreateBucketIfNotExists("b");
  ASSERT_TRUE(b.has_value());
  for (char c = 'A'; c <= 'J'; ++c) ASSERT_EQ(Ok((*b)->Put(std::string(1, c), "v", nullptr)), "");
  // Delete every entry met, as retention does while walking.
  auto cur = (*b)->Cursor();
  std::string met;
  for (auto e = cur.First(); e; e = cur.Next()) {
    met += e->key;
    ASSERT_EQ(Ok((*b)->Delete(e->key)), "");
    if (e->key == "C") {
      ASSERT_EQ(Ok((*b)->Put("CC", "v", nullptr)), "");
    }
  }
  EXPECT_EQ(met, "ABCCCDEFGHIJ");
  EXPECT_THAT(Walk((*b)->Cursor()), ElementsAre());
  // Walking backwards while deleting.
  for (char c = 'A'; c <= 'E'; ++c) ASSERT_EQ(Ok((*b)->Put(std::string(1, c), "v", nullptr)), "");
  met.clear();
  auto back = (*b)->Cursor();
  for (auto e = back.Last(); e; e = back.Prev()) {
    met += e->key;
    ASSERT_EQ(Ok((*b)->Delete(e->key)), "");
  }
  EXPECT_EQ(met, "EDCBA");
  ASSERT_EQ(Ok((*tx)->Commit()), "");
}

TEST_F(SkornTest, CommitRollbackAndSnapshotVisibility) {
  auto db = OpenStore();
  auto put = [&](std::string key) {
    return [key](SkornTxImpl& tx) -> Status {
      VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("b"));
      return b->Put(key, "v", nullptr);
    };
  };
  ASSERT_EQ(Ok(db->Update(put("committed"))), "");
  // A failing function rolls the transaction back.
  EXPECT_EQ(Ok(db->Update([&](SkornTxImpl& tx) -> Status {
              VESKO_RETURN_IF_ERROR(put("failed")(tx));
              return vesko::Fail("stop");
            })),
            "stop");
  // Explicit rollback, and a transaction dropped without an ending.
  {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(Ok(put("rolled back")(**tx)), "");
    ASSERT_EQ(Ok((*tx)->Rollback()), "");
    EXPECT_EQ(Ok((*tx)->Commit()), "transaction is closed");
  }
  {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(Ok(put("dropped")(**tx)), "");
  }
  // A reader that began earlier keeps its view while a writer commits.
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE((*reader)->Writable());
  ASSERT_EQ(Ok(db->Update(put("later"))), "");
  EXPECT_THAT(Walk((*reader)->Bucket("b")->Cursor()), ElementsAre("committed=v"));
  EXPECT_EQ(Ok((*reader)->Bucket("b")->Put("x", "v", nullptr)), "transaction is not writable");
  EXPECT_EQ(Ok(Drop((*reader)->CreateBucketIfNotExists("z"))), "transaction is not writable");
  ASSERT_EQ(Ok((*reader)->Rollback()), "");
  ASSERT_EQ(Ok(db->View([](SkornTxImpl& tx) -> Status {
              EXPECT_THAT(Walk(tx.Bucket("b")->Cursor()), ElementsAre("committed=v", "later=v"));
              return {};
            })),
            "");
}

TEST_F(SkornTest, ReadersSeeConsistentStatesWhileWritersCommit) {
  // Transfers between two counters keep their sum; readers on other threads
  // must never see a half-applied transfer, also across map growth.
  SkornOptions opts;
  opts.initial_map_size = 64 << 10;
  auto db = OpenStore(opts);
  ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status {
              VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("acct"));
              VESKO_RETURN_IF_ERROR(b->Put("x", "1000", nullptr));
              return b->Put("y", "0", nullptr);
            })),
            "");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto st = db->View([&](SkornTxImpl& tx) -> Status {
          auto b = tx.Bucket("acct");
          VESKO_ASSIGN_OR_RETURN(auto x, b->Get("x", nullptr));
          VESKO_ASSIGN_OR_RETURN(auto y, b->Get("y", nullptr));
          if (std::stoi(*x) + std::stoi(*y) != 1000) bad++;
          return {};
        });
        if (!st) bad++;
        reads++;
      }
    });
  }
  const std::string filler(2000, 'f');
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Ok(db->Update([&](SkornTxImpl& tx) -> Status {
                auto b = tx.Bucket("acct");
                VESKO_ASSIGN_OR_RETURN(auto x, b->Get("x", nullptr));
                VESKO_ASSIGN_OR_RETURN(auto y, b->Get("y", nullptr));
                VESKO_RETURN_IF_ERROR(b->Put("x", std::to_string(std::stoi(*x) - 1), nullptr));
                VESKO_ASSIGN_OR_RETURN(auto junk, tx.CreateBucketIfNotExists("junk"));
                VESKO_RETURN_IF_ERROR(junk->Put("k" + std::to_string(i), filler, nullptr));
                return b->Put("y", std::to_string(std::stoi(*y) + 1), nullptr);
              })),
              "");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_EQ(Ok(db->View([](SkornTxImpl& tx) -> Status {
              auto got = tx.Bucket("acct")->Get("y", nullptr);
              EXPECT_EQ(got->value_or("?"), "200");
              return {};
            })),
            "");
}

TEST_F(SkornTest, MapGrowsAndReplaysALargeTransaction) {
  SkornOptions opts;
  opts.initial_map_size = 64 << 10;
  const std::string value(300, 'v');
  constexpr int kKeys = 6000;  // about 2 MB, many doublings of a 64 KiB map
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%06d", i);
    return std::string(buf);
  };
  {
    auto db = OpenStore(opts);
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    auto b = (*tx)->CreateBucketIfNotExists("big");
    ASSERT_TRUE(b.has_value());
    auto nested = (*b)->CreateBucketIfNotExists("nested");
    ASSERT_TRUE(nested.has_value());
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(Ok((*b)->Put(key(i), value + std::to_string(i), nullptr)), "") << i;
      if (i % 1000 == 0) {
        ASSERT_EQ(Ok((*nested)->Put(key(i), "n", nullptr)), "");
      }
      if (i % 7 == 0 && i > 0) {
        ASSERT_EQ(Ok((*b)->Delete(key(i - 1))), "");
      }
    }
    // Reads inside the grown transaction still see its own writes.
    auto got = (*b)->Get(key(kKeys - 1), nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value_or("?"), value + std::to_string(kKeys - 1));
    ASSERT_EQ(Ok((*tx)->Commit()), "");
    ASSERT_EQ(Ok(db->Sync()), "");
  }
  EXPECT_GT(std::filesystem::file_size(Path()), std::size_t{64} << 10);
  auto db = OpenStore(opts);
  ASSERT_EQ(Ok(db->View([&](SkornTxImpl& tx) -> Status {
              auto b = tx.Bucket("big");
              int n = 0;
              VESKO_RETURN_IF_ERROR(b->ForEach(
                  [&](std::string_view k, std::optional<std::string_view> v) -> Status {
                    if (!v) {
                      EXPECT_EQ(k, "nested");
                      return {};
                    }
                    const int i = std::stoi(std::string(k.substr(1)));
                    EXPECT_FALSE((i + 1) % 7 == 0 && i + 1 < kKeys) << i;
                    EXPECT_EQ(*v, value + std::to_string(i));
                    ++n;
                    return {};
                  },
                  nullptr));
              EXPECT_EQ(n, kKeys - (kKeys - 1) / 7);
              EXPECT_THAT(Walk(b->GetBucket("nested")->Cursor()),
                          ElementsAre("k000000=n", "k001000=n", "k002000=n", "k003000=n", "k004000=n", "k005000=n"));
              return {};
            })),
            "");
}

TEST_F(SkornTest, GrowthRefusedWhileTheWritingThreadHoldsAReader) {
  SkornOptions opts;
  opts.initial_map_size = 64 << 10;
  auto db = OpenStore(opts);
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.has_value());
  auto st = db->Update([](SkornTxImpl& tx) -> Status {
    VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("b"));
    const std::string v(1000, 'x');
    for (int i = 0; i < 1000; ++i) VESKO_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), v, nullptr));
    return {};
  });
  EXPECT_THAT(Ok(st), HasSubstr("cannot grow while this thread holds a read transaction"));
  ASSERT_EQ(Ok((*reader)->Rollback()), "");
  // Nothing of the failed transaction is visible; the store still works.
  ASSERT_EQ(Ok(db->View([](SkornTxImpl& tx) -> Status {
              EXPECT_EQ(tx.Bucket("b"), nullptr);
              return {};
            })),
            "");
  ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status { return Drop(tx.CreateBucketIfNotExists("c")); })),
            "");
}

TEST_F(SkornTest, GrowthRefusedWhileAReaderWaitsToWrite) {
  SkornOptions opts;
  opts.initial_map_size = 64 << 10;
  auto db = OpenStore(opts);
  auto writer = db->Begin(true);
  ASSERT_TRUE(writer.has_value());
  std::string other_result = "no reader";
  std::latch reading(1);
  std::thread other([&] {
    auto reader = db->Begin(false);
    reading.count_down();
    if (!reader) return;
    auto second = db->Begin(true);  // waits for the main thread's writer
    other_result = second ? "began" : second.error().text();
    if (second) (void)(*second)->Rollback();
    (void)(*reader)->Rollback();
  });
  reading.wait();
  Status st;
  {
    auto b = (*writer)->CreateBucketIfNotExists("b");
    ASSERT_TRUE(b.has_value());
    const std::string v(1000, 'x');
    for (int i = 0; i < 1000 && st; ++i) st = (*b)->Put("k" + std::to_string(i), v, nullptr);
  }
  EXPECT_EQ(Ok(st), "root file is full and cannot grow while a thread holding a read transaction waits to write");
  ASSERT_EQ(Ok((*writer)->Rollback()), "");
  other.join();
  EXPECT_EQ(other_result, "began");
}

TEST_F(SkornTest, ReopenKeepsDataAndCloseIsGuarded) {
  {
    auto db = OpenStore();
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Sync()), "");
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(Ok(db->Close()), "cannot close the root file while transactions are open");
    ASSERT_EQ(Ok((*tx)->Rollback()), "");
    EXPECT_EQ(Ok(db->Close()), "");
    EXPECT_EQ(Ok(db->Close()), "");
    EXPECT_EQ(Ok(Drop(db->Begin(false))), "root file is closed");
  }
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SkornOptions ro;
  ro.read_only = true;
  auto db = OpenStore(ro);
  EXPECT_TRUE(db->ReadOnly());
  EXPECT_EQ(db->Path(), Path());
  EXPECT_EQ(Ok(Drop(db->Begin(true))), "root file is opened read-only");
  ASSERT_EQ(Ok(db->View([](SkornTxImpl& tx) -> Status {
              EXPECT_THAT(Walk(tx.Bucket("a")->GetBucket("x")->Cursor()), ElementsAre("y/", "z=4"));
              EXPECT_THAT(Walk(tx.Bucket("b")->Cursor()), ElementsAre("b1=5", "b2=6", "b3=7", "n/"));
              return {};
            })),
            "");
}

// A commit writes its meta page before the pad that follows it: a process
// killed in between leaves a file shorter than the meta page claims, with
// every page the trees use in it. Such a file opens (read-only as it is,
// for writing padded); one cut where a tree needs a page is refused.
TEST_F(SkornTest, FileShortOfPagesNoTreeUsesOpensAndIsPadded) {
  {
    auto db = OpenStore();
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  std::string bytes = FileBytes();
  const std::size_t ps = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(bytes.size() % ps, 0u);
  // The newest meta page (the larger transaction id) claims three pages more
  // than the file holds, as if a commit had freed them again before its end.
  constexpr std::size_t kLastPageAt = 136, kTxnIDAt = 144;
  const std::size_t newest = ValueAt<std::uint64_t>(bytes, kTxnIDAt) > ValueAt<std::uint64_t>(bytes, ps + kTxnIDAt) ? 0 : ps;
  const auto last = ValueAt<std::uint64_t>(bytes, newest + kLastPageAt);
  ASSERT_EQ((last + 1) * ps, bytes.size());
  const std::uint64_t claimed = last + 3;
  std::memcpy(bytes.data() + newest + kLastPageAt, &claimed, sizeof claimed);
  const auto write = [&](const std::string& b) {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  };
  write(bytes);
  const auto readsTree = [](RootSkornImpl& db) {
    return Ok(db.View([](SkornTxImpl& tx) -> Status {
      EXPECT_THAT(Walk(tx.Bucket("b")->Cursor()), ElementsAre("b1=5", "b2=6", "b3=7", "n/"));
      return {};
    }));
  };
  {
    SkornOptions ro;
    ro.read_only = true;
    auto db = OpenStore(ro);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(readsTree(*db), "");
    EXPECT_EQ(FileBytes().size(), bytes.size());
  }
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(FileBytes().size(), (claimed + 1) * ps);
    EXPECT_EQ(readsTree(*db), "");
    EXPECT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status {
                VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("later"));
                return b->Put("k", "v", nullptr);
              })),
              "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  // Cut to the meta pages: the trees need pages that are gone.
  write(bytes.substr(0, 2 * ps));
  auto cut = RootSkornImpl::Open(Path(), 0600, {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().text(), HasSubstr("root file truncated"));
}

TEST_F(SkornTest, ReadOnlyOpenOfAMissingFileFails) {
  SkornOptions ro;
  ro.read_only = true;
  auto db = RootSkornImpl::Open(Path(), 0600, ro);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().text(), "open " + Path() + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(SkornTest, ForeignFilesAreRefusedAndEmptyFilesInitialised) {
  dir_.Write("root.skorn", std::string(10000, 'x'));
  auto bad = RootSkornImpl::Open(Path(), 0600, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), HasSubstr("open " + Path() + ": "));
  dir_.Write("root.skorn", "");
  auto db = OpenStore();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Ok(db->Update(BuildTree)), "");
}

// The store believes the database flags of its meta page: a damaged bit
// claiming duplicate keys made the first cursor abort the process. Either
// database's flags, in the meta page in use, are refused at opening.
TEST_F(SkornTest, DamagedDatabaseFlagsAreRefusedAtOpening) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  const std::string pristine = FileBytes();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GE(pristine.size(), 2 * page);
  // Offsets of the flags within a meta page: free-page database, main one.
  for (std::size_t at : {std::size_t{44}, std::size_t{92}}) {
    SCOPED_TRACE(at);
    std::string bytes = pristine;
    for (std::size_t meta = 0; meta < 2; ++meta) bytes[meta * page + at] |= MDB_DUPSORT;
    dir_.Write("root.skorn", bytes);
    auto db = RootSkornImpl::Open(Path(), 0600, {});
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().text(), HasSubstr("root file " + Path() + " is damaged: database flags"));
  }
  dir_.Write("root.skorn", pristine);
  auto db = OpenStore();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Ok(db->View([](SkornTxImpl& tx) { return tx.Bucket("a") ? vesko::Ok() : vesko::Fail("no a"); })), "");
}

// The store reads the tree of the meta page with the higher transaction
// id: a damaged id would have it read an older tree without a word, and
// the commits since would be lost. The two pages hold consecutive ids.
TEST_F(SkornTest, MetaPagesOfNonConsecutiveTransactionsAreRefused) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  const std::string pristine = FileBytes();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kTxnAt = 144;
  auto txn = [&](const std::string& b, std::size_t meta) { return ValueAt<std::uint64_t>(b, meta * page + kTxnAt); };
  const std::size_t newer = txn(pristine, 0) > txn(pristine, 1) ? 0 : 1;
  ASSERT_EQ(txn(pristine, newer), txn(pristine, 1 - newer) + 1);
  struct Damage {
    std::size_t meta;
    std::uint64_t value;
  };
  const Damage cases[] = {
      {newer, txn(pristine, newer) - 3},      // below the older page: that tree would be read
      {newer, txn(pristine, newer) + 16},     // far ahead of the older page
      {1 - newer, txn(pristine, newer) + 3},  // the older page made the newer
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(fmt::format("meta page {} given transaction {}", d.meta, d.value));
    std::string bytes = pristine;
    std::memcpy(bytes.data() + d.meta * page + kTxnAt, &d.value, 8);
    dir_.Write("root.skorn", bytes);
    auto db = RootSkornImpl::Open(Path(), 0600, {});
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().text(), HasSubstr("is damaged: its meta pages name transactions"));
  }
  dir_.Write("root.skorn", pristine);
  EXPECT_NE(OpenStore(), nullptr);
}

// The records of free pages are only read by writes, which believed them:
// a damaged page count made a commit run off its lists. A writable opening
// refuses it.
TEST_F(SkornTest, DamagedFreePageRecordIsRefusedAtOpening) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(Ok(db->Update(BuildTree)), "");
      ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) { return tx.DeleteBucket("b"); })), "");
    }
    ASSERT_EQ(Ok(db->Close()), "");
  }
  std::string bytes = [&] {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  // The meta page in use has the larger transaction id (at 144); the free
  // pages' tree root is at 80 and a one-page tree is a leaf whose first
  // node (its offset at 16 of the page) holds 8 bytes of header, the 8-byte
  // key and then the record, which starts with its count.
  const std::size_t meta = u64(144) > u64(page + 144) ? 0 : page;
  const std::uint64_t root = u64(meta + 80);
  ASSERT_LT(root, bytes.size() / page) << "no free pages were recorded";
  std::uint16_t first = 0;
  std::memcpy(&first, bytes.data() + root * page + 16, 2);
  const std::size_t count_at = root * page + first + 8 + 8;
  ASSERT_GT(u64(count_at), 0u);
  const std::uint64_t huge = 1u << 30;
  std::memcpy(bytes.data() + count_at, &huge, 8);
  dir_.Write("root.skorn", bytes);
  auto db = RootSkornImpl::Open(Path(), 0600, {});
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().text(), HasSubstr("root file " + Path() + " is damaged: a free-page record claims"));
  // Reading alone never touches the records.
  SkornOptions read_only;
  read_only.read_only = true;
  EXPECT_NE(OpenStore(read_only), nullptr);
}

// The store trusts the structure of its pages: a damaged entry offset made
// a later delete move bytes outside the page. Opening walks both trees and
// refuses such a page, whichever way it is damaged.
TEST_F(SkornTest, DamagedTreePagesAreRefusedAtOpening) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(Ok(db->Update(BuildTree)), "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  const std::string pristine = FileBytes();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto u64 = [&](std::size_t at) { return ValueAt<std::uint64_t>(pristine, at); };
  // The main tree's root (at 128 of the meta page in use) is one leaf.
  const std::size_t meta = u64(144) > u64(page + 144) ? 0 : page;
  const std::uint64_t root = u64(meta + 128);
  ASSERT_LT(root, pristine.size() / page);
  const std::size_t at = root * page;
  struct Damage {
    std::size_t offset;  // within the leaf
    std::uint16_t value;
    const char* want;
  };
  const Damage cases[] = {
      {14, static_cast<std::uint16_t>(page + 8), "with its free space out of bounds"},  // upper past the page
      {12, 15, "with its free space out of bounds"},                                    // lower in the header
      {16, static_cast<std::uint16_t>(page - 2), "with an entry outside it"},            // first entry's offset
      {10, 0x01, "of the wrong kind"},                                                   // a branch, not a leaf
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.want);
    std::string bytes = pristine;
    std::memcpy(bytes.data() + at + d.offset, &d.value, 2);
    dir_.Write("root.skorn", bytes);
    auto db = RootSkornImpl::Open(Path(), 0600, {});
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().text(), HasSubstr(fmt::format("is damaged: page {} {}", root, d.want)));
  }
}

// Lookups search each page by halves: one damaged key byte would hide its
// neighbours from them while a cursor still met every entry. Keys out of
// order within a page, or outside the range the branch above gives their
// page, are refused.
TEST_F(SkornTest, KeysOutOfOrderAreRefusedAtOpening) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(Ok(db->Update([](SkornTxImpl& tx) -> Status {
                VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("b"));
                for (int i = 0; i < 400; ++i) VESKO_RETURN_IF_ERROR(b->Put(fmt::format("k{:05}", i), "v", nullptr));
                return {};
              })),
              "");
    ASSERT_EQ(Ok(db->Close()), "");
  }
  const std::string pristine = FileBytes();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto u16 = [&](std::size_t at) { return ValueAt<std::uint16_t>(pristine, at); };
  auto u64 = [&](std::size_t at) { return ValueAt<std::uint64_t>(pristine, at); };
  // 400 entries need several leaves under a branch root; its first entry
  // leads to the first leaf.
  const std::size_t meta = u64(144) > u64(page + 144) ? 0 : page;
  const std::uint64_t root = u64(meta + 128);
  ASSERT_EQ(u16(root * page + 10) & 0x01, 0x01) << "the root is not a branch";
  const std::size_t first_node = root * page + u16(root * page + 16);
  const std::uint64_t leaf = u16(first_node) | (std::uint64_t{u16(first_node + 2)} << 16);
  const std::size_t at = leaf * page;
  const std::size_t entries = (u16(at + 12) - 16) / 2;
  ASSERT_GE(entries, 3u);
  auto key_offset = [&](std::size_t i) { return at + u16(at + 16 + 2 * i) + 8; };

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Damage cases[] = {
      {"two entries swapped",
       [&](std::string& b) {
         std::swap(b[at + 16], b[at + 18]);
         std::swap(b[at + 17], b[at + 19]);
       }},
      // The last key of the first leaf raised past the second leaf's first
      // key: still in order within its page.
      {"a key raised past its page's range",
       [&](std::string& b) {
         const std::size_t k = key_offset(entries - 1);
         ASSERT_EQ(b.substr(k + 8, 1), "k");
         b[k + 8] = 'z';
       }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::string bytes = pristine;
    d.apply(bytes);
    dir_.Write("root.skorn", bytes);
    auto db = RootSkornImpl::Open(Path(), 0600, {});
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().text(), HasSubstr(fmt::format("is damaged: page {} with its keys out of order", leaf)));
  }
  dir_.Write("root.skorn", pristine);
  auto db = RootSkornImpl::Open(Path(), 0600, {});
  ASSERT_TRUE(db.has_value()) << db.error().text();
}

// The checks at opening refuse nothing the store itself writes: trees grown,
// split, thinned and merged again by many commits open every time.
TEST_F(SkornTest, StoresShapedByManyCommitsPassTheChecksAtOpening) {
  std::mt19937 rng(7);
  std::map<std::string, std::string> want;
  for (int round = 0; round < 40; ++round) {
    auto db = RootSkornImpl::Open(Path(), 0600, {});
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().text();
    ASSERT_EQ(Ok((*db)->Update([&](SkornTxImpl& tx) -> Status {
                for (int i = 0; i < 150; ++i) {
                  const std::string bucket = "b" + std::to_string(rng() % 3);
                  const std::string key = fmt::format("{:0{}}", rng() % 2000, 1 + rng() % 40);
                  VESKO_ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists(bucket));
                  // Deletes outnumber puts in the later rounds, so pages thin
                  // out and merge; some values need overflow pages.
                  if (rng() % 40 < static_cast<unsigned>(round)) {
                    VESKO_RETURN_IF_ERROR(b->Delete(key));
                    want.erase(bucket + "/" + key);
                  } else {
                    const std::string value(rng() % 9 == 0 ? 5000 : rng() % 64, 'v');
                    VESKO_RETURN_IF_ERROR(b->Put(key, value, nullptr));
                    want[bucket + "/" + key] = value;
                  }
                }
                return {};
              })),
              "");
    ASSERT_EQ(Ok((*db)->Close()), "");
  }
  auto db = OpenStore();
  ASSERT_NE(db, nullptr);
  std::map<std::string, std::string> got;
  ASSERT_EQ(Ok(db->View([&](SkornTxImpl& tx) -> Status {
              for (int n = 0; n < 3; ++n) {
                const std::string bucket = "b" + std::to_string(n);
                auto b = tx.Bucket(bucket);
                if (!b) continue;
                auto c = b->Cursor();
                for (auto e = c.First(); e; e = c.Next()) got[bucket + "/" + e->key] = e->value.value_or("?");
              }
              return {};
            })),
            "");
  EXPECT_EQ(got, want);
}

TEST_F(SkornTest, ASecondWriterTimesOut) {
  auto first = OpenStore();
  SkornOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto second = RootSkornImpl::Open(Path(), 0600, opts);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrTimeout));
  EXPECT_EQ(second.error().text(), "timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  SkornOptions ro = opts;
  ro.read_only = true;
  auto reader = RootSkornImpl::Open(Path(), 0600, ro);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().text(), "timeout");
  // Once the holder closes, the lock is free again.
  ASSERT_EQ(Ok(first->Close()), "");
  auto third = RootSkornImpl::Open(Path(), 0600, opts);
  EXPECT_TRUE(third.has_value());
}

// Runs fn in a forked child and returns its exit status.
template <class Fn>
int InChild(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SkornTest, ReadOnlyOpensShareTheLockAndKeepWritersOut) {
  ASSERT_EQ(Ok(OpenStore()->Update(BuildTree)), "");
  SkornOptions ro;
  ro.read_only = true;
  ro.timeout = std::chrono::milliseconds(100);
  auto reader = OpenStore(ro);
  ASSERT_NE(reader, nullptr);
  // Another process may read at the same time, but not write.
  EXPECT_EQ(InChild([&] {
              auto other = RootSkornImpl::Open(Path(), 0600, ro);
              if (!other) return 1;
              auto st = (*other)->View([](SkornTxImpl& tx) -> Status {
                return tx.Bucket("c") ? Status{} : vesko::Fail("missing");
              });
              return st ? 0 : 2;
            }),
            0);
  SkornOptions rw;
  rw.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(InChild([&] {
              auto other = RootSkornImpl::Open(Path(), 0600, rw);
              return !other && other.error().Is(ErrTimeout) ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace brenix
