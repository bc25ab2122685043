/*
 * Round-trips key and value lists through the builder: keys are inserted in order, Close completes
 * the bytes, and FST::Load reads them back for comparison. Tests that watch single calls hold the
 * builder and its stream themselves, while others take finished bytes from the Build helper. Keys
 * must not descend, and Close ends a run until Reset supplies another stream. Several failures are
 * matched by exact text, so rewording a message breaks tests here.
 */
#include "tormel/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tormel/fst.h"
#include "tormel/test_util.h"

namespace tormel {
namespace {

using testing::Build;
using testing::CollectAll;
using testing::KV;
using testing::View;

TEST(BuilderTest, OutOfOrderKeyIsRefusedAndChangesNothing) {
  std::string out;
  StringOutput sink(&out);
  auto b = Builder::New(&sink);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->Insert("b", 1).has_value());
  auto st = (*b)->Insert("a", 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrInsertOutOfOrder));
  EXPECT_EQ(st.error().text(), "values not inserted in lexicographic order");
  // A refused key leaves the builder usable: "c" is still compared with "b", and the length ends
  // at 2, not 3.
  ASSERT_TRUE((*b)->Insert("c", 3).has_value());
  ASSERT_TRUE((*b)->Close().has_value());
  auto f = FST::Load(View(out));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Len(), 2u);
  EXPECT_EQ(CollectAll(*f), (std::vector<KV>{{"b", 1}, {"c", 3}}));
}

TEST(BuilderTest, DuplicateKeyKeepsFirstValueButCounts) {
  const std::string bytes = Build({{"a", 3}, {"a", 9}});
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("a").value(), 3u);
  // The length counts accepted inserts, not distinct keys, so one stored key reports 2.
  EXPECT_EQ(f->Len(), 2u);
}

TEST(BuilderTest, EmptyKey) {
  // Only the empty key: root address 0 for value 0, a written node for 7.
  for (std::uint64_t v : {0ULL, 7ULL}) {
    const std::string bytes = Build({{"", v}});
    auto f = FST::Load(View(bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Len(), 1u);
    // For 7 the node follows the 16-byte header as four bytes: output, sizes, count and flag. They
    // fill offsets 16 to 19, and a node's address is that of its last byte, hence 19.
    EXPECT_EQ(f->decoder().Root(), v == 0 ? 0u : 19u);
    EXPECT_EQ(f->Get("").value(), v);
    EXPECT_EQ(f->Get("a").value(), std::nullopt);
  }
  // The empty key ahead of others.
  const std::string bytes = Build({{"", 4}, {"x", 5}, {"xy", 6}});
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(CollectAll(*f), (std::vector<KV>{{"", 4}, {"x", 5}, {"xy", 6}}));
}

TEST(BuilderTest, OutputsArePushedTowardsTheRoot) {
  // If outputs add up along a path, "ab" can carry at most 90, leaving 10, 0 and 30. "b" is both a
  // key and a prefix, and the two huge values need all eight output bytes.
  const std::vector<KV> keys = {{"abc", 100}, {"abd", 90}, {"abe", 120}, {"b", 0},
                                {"ba", 1ULL << 60}, {"bb", ~0ULL}, {"c", 7}};
  for (auto opts : {BuilderOpts{}, BuilderOpts{1, 0, 1}, BuilderOpts{1, 3, 1}, BuilderOpts{1, 3, 4}}) {
    const std::string bytes = Build(keys, opts);
    auto f = FST::Load(View(bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(CollectAll(*f), keys);
  }
}

TEST(BuilderTest, LongKeysBeyondThePreallocatedPath) {
  const std::string a(100, 'a');
  std::string b = a;
  // Changing only the last byte gives a 99-byte shared prefix and keeps the keys ascending.
  b[99] = 'b';
  std::string c(150, 'q');
  const std::vector<KV> keys = {{a, 1}, {b, 2}, {c, 3}};
  const std::string bytes = Build(keys);
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(CollectAll(*f), keys);
  EXPECT_EQ(f->GetMaxKey().value(), c);
}

TEST(BuilderTest, ResetBuildsAnIndependentTransducer) {
  std::string first, second;
  StringOutput s1(&first), s2(&second);
  auto b = Builder::New(&s1);
  ASSERT_TRUE(b.has_value());
  for (const char* k : {"apple", "apply", "banana"}) ASSERT_TRUE((*b)->Insert(k, 1).has_value());
  ASSERT_TRUE((*b)->Close().has_value());
  ASSERT_TRUE((*b)->Reset(&s2).has_value());
  for (const char* k : {"cherry", "date"}) ASSERT_TRUE((*b)->Insert(k, 2).has_value());
  ASSERT_TRUE((*b)->Close().has_value());

  // Comparing bytes is stricter than reading back: a node address or position left from the first
  // run would show here.
  EXPECT_EQ(second, Build({{"cherry", 2}, {"date", 2}}));
  auto f1 = FST::Load(View(first));
  auto f2 = FST::Load(View(second));
  ASSERT_TRUE(f1.has_value() && f2.has_value());
  EXPECT_EQ(CollectAll(*f1), (std::vector<KV>{{"apple", 1}, {"apply", 1}, {"banana", 1}}));
  EXPECT_EQ(CollectAll(*f2), (std::vector<KV>{{"cherry", 2}, {"date", 2}}));
}

TEST(BuilderTest, UnknownEncoderVersion) {
  std::string out;
  StringOutput sink(&out);
  // The first option selects the format version, and LoadEncoder accepts only version 1.
  auto b = Builder::New(&sink, BuilderOpts{2, 10000, 2});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "no encoder for version 2 registered");
}

// A stream that takes `room` bytes and then fails.
class FailingOutput final : public Output {
 public:
  explicit FailingOutput(std::size_t room, bool short_write) : room_(room), short_(short_write) {}
  vesko::Result<std::size_t> Write(vesko::Bytes data) override {
    if (data.size() <= room_) {
      room_ -= data.size();
      return data.size();
    }
    // Saved before the room is cleared, since a short write reports this count as a success and
    // leaves the caller to notice that it is too small.
    const std::size_t took = room_;
    room_ = 0;
    if (short_) return took;
    return vesko::Fail("disk full");
  }

 private:
  std::size_t room_;
  bool short_;
};

TEST(BuilderTest, OutputErrorsAreReturned) {
  // Nothing reaches the stream before the first flush, so a failing stream
  // shows up at Close.
  FailingOutput out(10, false);
  auto b = Builder::New(&out);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->Insert("key", 1).has_value());
  auto st = (*b)->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full");

  FailingOutput short_out(10, true);
  auto b2 = Builder::New(&short_out);
  ASSERT_TRUE(b2.has_value());
  // Even without keys, the header and footer exceed the 10 bytes of room.
  auto st2 = (*b2)->Close();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().text(), "short write");

  // A large transducer flushes while keys arrive: the error comes from Insert.
  FailingOutput small(100, false);
  auto b3 = Builder::New(&small, BuilderOpts{1, 0, 1});
  ASSERT_TRUE(b3.has_value());
  bool failed = false;
  for (int i = 0; i < 100000 && !failed; ++i) {
    char key[16];
    // Zero padding makes numeric order match byte order; unpadded, "k10" would sort before "k9"
    // and be refused. The nine characters and terminator fit in 16 bytes.
    std::snprintf(key, sizeof key, "k%08d", i);
    auto s = (*b3)->Insert(key, static_cast<std::uint64_t>(i));
    if (!s) {
      EXPECT_EQ(s.error().text(), "disk full");
      failed = true;
    }
  }
  // Without this, a loop that ran through all its keys with no error would pass.
  EXPECT_TRUE(failed);
}

TEST(BuilderTest, InsertAfterCloseFails) {
  std::string out;
  StringOutput sink(&out);
  auto b = Builder::New(&sink);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->Close().has_value());
  EXPECT_FALSE((*b)->Insert("a", 1).has_value());
  EXPECT_FALSE((*b)->Close().has_value());
}

}  // namespace
}  // namespace tormel
