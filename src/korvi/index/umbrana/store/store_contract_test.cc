// One contract, both stores: every test here runs against lindel and
// skorndb, built through the registry under their names.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "korvi/index/umbrana/store/kv.h"
#include "korvi/index/umbrana/store/lindel/lindel.h"
#include "korvi/index/umbrana/store/skorndb/skorndb.h"
#include "korvi/registry/registry.h"

namespace korvi::umbrana::store {
namespace {

using namespace std::string_literals;

// Appends operands to the current value, "+"-separated; PartialMerge folds
// two operands into one unless one starts with '!'; an operand "fail" fails
// the merge.
class AppendMerge final : public MergeOperator {
 public:
  // Makes the merge visible in the result: "old" with operands "xy" and "!z" gives "old=xy+!z",
  // and an absent key with operand "a" gives "none=a". An existing empty value would give "=a", so
  // it can be told from an absent one.
  std::optional<std::string> FullMerge(std::string_view, std::optional<std::string_view> existing,
                                       std::span<const std::string> operands) const override {
    std::string out = existing ? std::string(*existing) + "=" : "none=";
    for (std::size_t i = 0; i < operands.size(); ++i) {
      // Returning nothing is how an operator reports failure; the store must turn it into an error
      // for the whole batch.
      if (operands[i] == "fail") return std::nullopt;
      out += (i ? "+" : "") + operands[i];
    }
    return out;
  }
  std::string Name() const override { return "append"; }
  std::optional<std::string> PartialMerge(std::string_view, std::string_view left,
                                          std::string_view right) const override {
    // "fail" is never folded, because "fail" joined with "a" would become "faila" and FullMerge
    // would no longer recognise it.
    if (left.starts_with('!') || right.starts_with('!') || left == "fail" || right == "fail") return std::nullopt;
    return std::string(left) + std::string(right);
  }
};

// A batch that neither store made, used to check that ExecuteBatch refuses it by its type.
class ForeignBatch final : public KVBatch {
 public:
  vesko::Status Close() override { return vesko::Ok(); }
  void Delete(std::string_view) override {}
  void Merge(std::string_view, std::string_view) override {}
  void Reset() override {}
  void Set(std::string_view, std::string_view) override {}
};

// The test parameter is the store's registered name. Each test gets a store of its own, opened in
// SetUp, and reaches it only through the common interface, so the same expectations bind both
// implementations.
class StoreContractTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Runs before each test in the same process, so Register has to succeed when called again.
    ASSERT_TRUE(lindel::Register().has_value());
    ASSERT_TRUE(skorndb::Register().has_value());
    auto s = Open(GoodConfig());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // A test may close and drop the store itself, in which case there is nothing left to close
    // here.
    if (store_) {
      EXPECT_TRUE(store_->Close().has_value());
    }
  }

  registry::Config GoodConfig() const {
    // lindel accepts only an empty path, while skorndb needs a file to work on.
    if (GetParam() == "lindel") return {{"path", ""}};
    return {{"path", (dir_ / "store.db").string()}};
  }
  vesko::Result<std::unique_ptr<KVStore>> Open(const registry::Config& config) {
    // An unknown name gives an empty constructor, reported here as an error and not called.
    auto ctor = registry::KVStoreConstructorByName(GetParam());
    if (!ctor) return vesko::Fail("not registered");
    return ctor(mo_, config);
  }

  // Runs fill on a new batch and executes it.
  vesko::Status Write(const std::function<void(KVBatch&)>& fill) {
    auto w = store_->Writer();
    if (!w) return vesko::Fail(w.error());
    auto b = (*w)->NewBatch();
    fill(*b);
    // The status is kept while the batch and the writer are closed, so both are closed whether or
    // not the batch succeeded.
    auto st = (*w)->ExecuteBatch(*b);
    EXPECT_TRUE(b->Close().has_value());
    EXPECT_TRUE((*w)->Close().has_value());
    return st;
  }

  // Null when the store refuses a reader; the failure is recorded, but the test goes on.
  std::unique_ptr<KVReader> Reader() {
    auto r = store_->Reader();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }

  // Each call takes a new reader, hence a new snapshot that includes everything committed so far.
  std::optional<std::string> Get(std::string_view key) {
    auto r = Reader();
    auto v = r->Get(key);
    EXPECT_TRUE(v.has_value());
    EXPECT_TRUE(r->Close().has_value());
    return v ? *v : std::nullopt;
  }

  // Every key and value the store holds, in order.
  std::vector<std::pair<std::string, std::string>> All() {
    auto r = Reader();
    auto it = r->PrefixIterator("");
    std::vector<std::pair<std::string, std::string>> out;
    for (; it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
    EXPECT_TRUE(it->Close().has_value());
    EXPECT_TRUE(r->Close().has_value());
    return out;
  }

  vesko::testing::TempDir dir_;
  std::shared_ptr<MergeOperator> mo_ = std::make_shared<AppendMerge>();
  std::unique_ptr<KVStore> store_;
};

// Collects the remaining keys and checks on the way that Current and Key agree. At the end it
// requires an exhausted iterator to give no current entry and an empty key. The iterator is left
// past its last key, so a caller has to Seek before using it again.
std::vector<std::string> Walk(KVIterator& it) {
  std::vector<std::string> out;
  for (; it.Valid(); it.Next()) {
    auto cur = it.Current();
    EXPECT_TRUE(cur.has_value());
    EXPECT_EQ(cur->first, it.Key());
    out.emplace_back(it.Key());
  }
  EXPECT_FALSE(it.Current().has_value());
  EXPECT_EQ(it.Key(), "");
  return out;
}

TEST_P(StoreContractTest, PathRules) {
  auto missing = Open(registry::Config::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "must specify path");
  // A path that is not text is treated as if it were not given at all.
  auto not_text = Open({{"path", 5}});
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().text(), "must specify path");
  // lindel wants an empty path, skorndb a file.
  auto wrong = Open({{"path", GetParam() == "lindel" ? (dir_ / "x").string() : ""}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "invalid argument");
}

TEST_P(StoreContractTest, GetAndMultiGet) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Set("k", "v");
    b.Set("empty", "");
  }));
  auto r = Reader();
  auto absent = r->Get("nope");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
  // An empty value is a value, not an absent key.
  EXPECT_EQ(*r->Get("empty"), std::optional<std::string>(""));

  // No keys is a valid request and gives an empty result, not an error.
  auto none = r->MultiGet({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Answers come by position: the repeated "k" is answered twice, and the absent key keeps its
  // place as nullopt.
  const std::vector<std::string_view> keys = {"k", "nope", "k"};
  auto some = r->MultiGet(keys);
  ASSERT_TRUE(some.has_value());
  EXPECT_THAT(*some, testing::ElementsAre(std::optional<std::string>("v"), std::nullopt,
                                          std::optional<std::string>("v")));
  EXPECT_TRUE(r->Close().has_value());
}

TEST_P(StoreContractTest, PrefixRangeAndSeek) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    // The s suffix keeps NUL bytes inside the keys. The set covers neighbours that differ only in
    // their last byte and keys starting with 0xFF bytes, where no larger byte exists to form an
    // upper bound.
    for (std::string k : {"a"s, "b\x00"s, "b\x01"s, "c"s, "\xff\xff\x00"s, "\xff\xff\x01"s}) b.Set(k, "v-" + k);
  }));
  // One row of the table. With prefix set the test makes a prefix iterator, and an empty prefix
  // still counts as set; otherwise start and end describe a range. seek is an optional extra move
  // before the walk, and want lists the keys expected in order.
  struct Case {
    std::string name;
    std::optional<std::string> prefix;  // else a range
    std::string start;
    std::optional<std::string> end;
    std::optional<std::string> seek;
    std::vector<std::string> want;
  };
  const std::string b0 = "b\x00"s, b1 = "b\x01"s, f0 = "\xff\xff\x00"s, f1 = "\xff\xff\x01"s;
  const std::vector<Case> cases = {
      {"prefix b", "b", "", {}, {}, {b0, b1}},
      {"empty prefix", "", "", {}, {}, {"a", b0, b1, "c", f0, f1}},
      {"prefix without keys", "bb", "", {}, {}, {}},
      {"range b to c", {}, "b", "c", {}, {b0, b1}},
      {"range without bounds", {}, "", {}, {}, {"a", b0, b1, "c", f0, f1}},
      {"range to b", {}, "", "b", {}, {"a"}},
      {"range from b", {}, "b", {}, {}, {b0, b1, "c", f0, f1}},
      {"prefix b, seek a", "b", "", {}, "a", {b0, b1}},
      {"prefix b, seek b 01", "b", "", {}, b1, {b1}},
      {"prefix b, seek c", "b", "", {}, "c", {}},
      {"range b to c, seek a", {}, "b", "c", "a", {b0, b1}},
      {"range b to c, seek b 01", {}, "b", "c", b1, {b1}},
      {"range b to c, seek c", {}, "b", "c", "c", {}},
      {"0xFF prefix", "\xff\xff", "", {}, {}, {f0, f1}},
      {"0xFF prefix, seek past its keys", "\xff\xff", "", {}, "\xff\xff\xff", {}},
      {"0xFF prefix, seek below", "\xff\xff", "", {}, "a", {f0, f1}},
  };
  auto r = Reader();
  for (const Case& c : cases) {
    std::unique_ptr<KVIterator> it;
    if (c.prefix) {
      it = r->PrefixIterator(*c.prefix);
    } else {
      // An end that is not set means no upper bound, which is different from an empty one.
      std::optional<std::string_view> end;
      if (c.end) end = *c.end;
      it = r->RangeIterator(c.start, end);
    }
    // The iterator already stands on its first key, so this tests that Seek keeps to the bounds:
    // in the range from "b" to "c", seeking "a" starts at "b\x00", and seeking "c" gives nothing
    // because the end is exclusive.
    if (c.seek) it->Seek(*c.seek);
    EXPECT_EQ(Walk(*it), c.want) << c.name;
    EXPECT_TRUE(it->Close().has_value());
  }
  // An iterator run past its keys comes back with Seek, and values follow.
  auto it = r->PrefixIterator("b");
  // Both "b" keys are consumed, leaving the iterator past its bounds for the Seek that follows.
  EXPECT_EQ(Walk(*it).size(), 2u);
  it->Seek("b");
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), b0);
  EXPECT_EQ(it->Value(), "v-" + b0);
  EXPECT_TRUE(it->Close().has_value());
  EXPECT_TRUE(r->Close().has_value());
}

TEST_P(StoreContractTest, ReadersKeepTheirSnapshot) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Set("a", "1");
    b.Set("b", "1");
  }));
  auto before = Reader();
  // Opened before the second write and walked only after it, so it must not notice the change.
  auto open_it = before->PrefixIterator("");
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Set("a", "2");
    b.Delete("b");
    b.Set("c", "2");
  }));
  auto after = Reader();
  EXPECT_EQ(*before->Get("a"), std::optional<std::string>("1"));
  // "c" was added after this reader was opened and must stay invisible to it.
  EXPECT_EQ(*before->Get("c"), std::nullopt);
  EXPECT_EQ(Walk(*open_it), (std::vector<std::string>{"a", "b"}));
  // An iterator made after the write still shows the old state, because the snapshot belongs to
  // the reader and not to the moment the iterator is created.
  auto it = before->RangeIterator("", std::nullopt);
  EXPECT_EQ(Walk(*it), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*after->Get("a"), std::optional<std::string>("2"));
  auto it2 = after->PrefixIterator("");
  EXPECT_EQ(Walk(*it2), (std::vector<std::string>{"a", "c"}));
  // Iterators are closed before the readers whose snapshots they use.
  for (auto* i : {open_it.get(), it.get(), it2.get()}) EXPECT_TRUE(i->Close().has_value());
  EXPECT_TRUE(before->Close().has_value());
  EXPECT_TRUE(after->Close().has_value());
}

TEST_P(StoreContractTest, MergesRunBeforeSetsAndDeletes) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Set("m", "old");
    b.Set("gone", "old");
  }));
  // Traces all cases in one batch. For "m", "x" and "y" fold to "xy", and "!z" refuses folding, so
  // FullMerge gets two operands on "old" and returns "old=xy+!z". "fresh" has no old value. For
  // "set" and "gone" the merge runs first and is then overwritten or deleted.
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Merge("m", "x");
    b.Merge("m", "y");       // folded with x
    b.Merge("m", "!z");      // kept apart
    b.Merge("fresh", "a");
    b.Merge("set", "a");
    b.Set("set", "plain");   // the set wins whatever the order
    b.Merge("gone", "a");
    b.Delete("gone");        // and so does the delete
  }));
  EXPECT_EQ(Get("m"), "old=xy+!z");
  EXPECT_EQ(Get("fresh"), "none=a");
  EXPECT_EQ(Get("set"), "plain");
  EXPECT_EQ(Get("gone"), std::nullopt);
}

TEST_P(StoreContractTest, ResetKeepsMerges) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    b.Set("s", "1");
    b.Merge("m", "a");
    b.Delete("x");
    // Reset drops the recorded sets and deletes but not the merges, so "s" never appears while "m"
    // is still merged. The batch can be filled further afterwards.
    b.Reset();
    b.Set("t", "2");
  }));
  EXPECT_EQ(All(), (std::vector<std::pair<std::string, std::string>>{{"m", "none=a"}, {"t", "2"}}));
}

TEST_P(StoreContractTest, FailingMergeLeavesTheStoreAsItWas) {
  ASSERT_TRUE(Write([](KVBatch& b) { b.Set("keep", "1"); }));
  const auto before = All();
  // One failing merge among good operations. Neither the sets nor the merges for "ok" and "ok2"
  // may be visible afterwards, whatever order the store applied them in.
  auto st = Write([](KVBatch& b) {
    b.Set("keep", "2");
    b.Set("new", "x");
    b.Merge("ok", "a");
    b.Merge("bad", "fail");
    b.Merge("ok2", "b");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "merge operator returned failure");
  // Compares the complete contents, so a stray new key would show as well as a changed value.
  EXPECT_EQ(All(), before);
  // Later readers and batches go on.
  ASSERT_TRUE(Write([](KVBatch& b) { b.Set("after", "1"); }));
  EXPECT_EQ(Get("after"), "1");
}

TEST_P(StoreContractTest, ForeignBatchIsRefused) {
  auto w = store_->Writer();
  ASSERT_TRUE(w.has_value());
  // Its methods do nothing, so the refusal can only come from the batch's type and not from its
  // contents.
  ForeignBatch b;
  auto st = (*w)->ExecuteBatch(b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "wrong type of batch");
  EXPECT_TRUE((*w)->Close().has_value());
  EXPECT_TRUE(All().empty());
}

TEST_P(StoreContractTest, NewBatchExHandsOutAZeroedBuffer) {
  auto w = store_->Writer();
  ASSERT_TRUE(w.has_value());
  auto ex = (*w)->NewBatchEx(KVBatchOptions{.TotalBytes = 64, .NumSets = 2});
  ASSERT_TRUE(ex.has_value());
  ASSERT_EQ(ex->size, 64u);
  // All 64 bytes must be zero before the caller writes to them.
  EXPECT_EQ(std::string(ex->buffer.get(), 64), std::string(64, '\0'));
  std::memcpy(ex->buffer.get(), "keyvalue", 8);
  // Key and value are slices of the one buffer: bytes 0 to 2 are "key" and bytes 3 to 7 are
  // "value".
  ex->batch->Set(std::string_view(ex->buffer.get(), 3), std::string_view(ex->buffer.get() + 3, 5));
  std::memset(ex->buffer.get(), 'z', 8);  // the batch holds its own copy
  ASSERT_TRUE((*w)->ExecuteBatch(*ex->batch).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  EXPECT_EQ(Get("key"), "value");
}

// Iterators dropped without Close, in any position, leak nothing and keep
// nothing open (the sanitizers' leak check sees the rest).
TEST_P(StoreContractTest, AbandonedIteratorsLeaveNothingBehind) {
  ASSERT_TRUE(Write([](KVBatch& b) {
    for (int i = 0; i < 50; ++i) b.Set("k" + std::to_string(i), std::string(100, 'v'));
  }));
  for (int round = 0; round < 3; ++round) {
    auto r = Reader();
    std::vector<std::unique_ptr<KVIterator>> its;
    for (int i = 0; i < 20; ++i) {
      // Odd numbers walk the prefix and even ones the range. Iterator i moves i steps, so the
      // twenty are dropped at positions from 0 to 19. The range from "k1" to "k5" holds 44 keys in
      // byte order (k1, k10 to k19, k2 and so on), so none of them has reached its end.
      its.push_back(i % 2 ? r->PrefixIterator("k") : r->RangeIterator("k1", "k5"));
      for (int s = 0; s < i; ++s) {
        if (its.back()->Valid()) its.back()->Next();
      }
    }
    // Destroys the iterators without Close, but still before the reader they depend on.
    its.clear();
    EXPECT_TRUE(r->Close().has_value());
  }
  // Every transaction ended: the store closes.
  EXPECT_TRUE(store_->Close().has_value());
  // Leaves store_ null, which tells TearDown that the store is already closed.
  store_.reset();
}

// Eight threads: writers run batches that set ten keys to one value and
// merge into a counter; readers check that every snapshot shows whole
// batches only.
TEST_P(StoreContractTest, ConcurrentBatchesAndReaders) {
  constexpr int kWriters = 4, kReaders = 4, kBatches = 60;
  // Shared by all threads: the first one to see a problem sets it, and the loops of the others
  // stop at their next round.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kBatches && !failed; ++i) {
        auto st = Write([&](KVBatch& b) {
          // Different for every batch, since i stays below 1000: writer 2 in round 5 writes
          // "2005". Two different values in one snapshot therefore prove that a batch was seen in
          // part.
          const std::string v = std::to_string(w * 1000 + i);
          for (int k = 0; k < 10; ++k) b.Set("k" + std::to_string(k), v);
          // The key "count" does not start with "k", so the readers' walk over the ten keys never
          // meets it.
          b.Merge("count", "!x");
        });
        if (!st) failed = true;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBatches && !failed; ++i) {
        auto reader = store_->Reader();
        if (!reader) {
          failed = true;
          return;
        }
        auto it = (*reader)->PrefixIterator("k");
        std::optional<std::string> first;
        int n = 0;
        for (; it->Valid(); it->Next(), ++n) {
          if (!first) first.emplace(it->Value());
          if (it->Value() != *first) failed = true;
        }
        // A snapshot from before the first commit has none of the keys; every later one must have
        // all ten.
        if (n != 0 && n != 10) failed = true;
        (void)it->Close();
        if (!(*reader)->Close()) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  // Every merge reached the counter: one "!x" per batch after "none=".
  auto count = Get("count");
  ASSERT_TRUE(count.has_value());
  // Each batch adds one "x", so 4 writers with 60 batches make 240. A smaller number would mean
  // that two batches merged onto the same old value and one update was lost.
  EXPECT_EQ(std::count(count->begin(), count->end(), 'x'), kWriters * kBatches);
}

// The second argument uses the store's name as the test's suffix, so a failure shows at once which
// store it concerns.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, testing::Values("lindel", "skorndb"),
                         [](const auto& info) { return info.param; });

TEST(PrefixSuccessorTest, Table) {
  // The successor is the smallest string above every string with the prefix, usable as an
  // exclusive upper bound: "b" gives "c".
  EXPECT_EQ(PrefixSuccessor("b"), "c");
  // Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them is raised
  // instead.
  EXPECT_EQ(PrefixSuccessor("a\xff\xff"), "b");
  // With only 0xFF bytes, or no bytes at all, nothing is left to raise and there is no upper
  // bound.
  EXPECT_EQ(PrefixSuccessor("\xff\xff"), std::nullopt);
  EXPECT_EQ(PrefixSuccessor(""), std::nullopt);
}

TEST(RegistrationTest, BothStoresRegisterOnce) {
  ASSERT_TRUE(lindel::Register().has_value());
  ASSERT_TRUE(skorndb::Register().has_value());
  EXPECT_TRUE(static_cast<bool>(registry::KVStoreConstructorByName("lindel")));
  EXPECT_TRUE(static_cast<bool>(registry::KVStoreConstructorByName("skorndb")));
  // Goes past lindel::Register straight to the registry, which refuses a name that is already
  // taken.
  auto again = registry::RegisterKVStore("lindel", &lindel::Store::New);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "attempted to register duplicate store named 'lindel'");
}

}  // namespace
}  // namespace korvi::umbrana::store
