#include "korvi_index_api/token_frequencies.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvi {
namespace {

// A field's frequencies with one location per occurrence, like analysis
// with term vectors makes them.
TokenFrequencies Field(std::initializer_list<const char*> terms) {
  TokenFrequencies tf(terms.size());
  auto block = TokenLocationBlock::Make(terms.size(), {});
  std::int64_t pos = 0;
  for (const char* term : terms) {
    TokenLocation& loc = block->locations()[pos];
    loc.Position = ++pos;
    auto [entry, added] = tf.Insert(term);
    entry->Locations.push_back(&loc);
    entry->SetFrequency(entry->Frequency() + 1);
  }
  tf.AdoptLocations(std::move(block));
  return tf;
}

TEST(TokenFrequenciesTest, InsertAndFind) {
  TokenFrequencies tf;
  EXPECT_EQ(tf.Find("x"), nullptr);
  for (int i = 0; i < 1000; ++i) {
    auto [e, added] = tf.Insert("term" + std::to_string(i % 300));
    EXPECT_EQ(added, i < 300);
    e->SetFrequency(e->Frequency() + 1);
  }
  EXPECT_EQ(tf.size(), 300u);
  EXPECT_EQ(tf.Find("term0")->Frequency(), 4);
  EXPECT_EQ(tf.Find("term299")->Frequency(), 3);
  EXPECT_EQ(tf.Find("term300"), nullptr);
  std::size_t n = 0;
  for (const TokenFreq& e : tf) n += static_cast<std::size_t>(e.Frequency());
  EXPECT_EQ(n, 1000u);
}

// Every word of the licence texts, in text order, counted in the table and
// in a std::map: the same terms (every length, UTF-8 included) in first-seen
// order with the same counts, each term's bytes and hash kept exactly.
TEST(TokenFrequenciesTest, LicenceWordsMatchAPlainMap) {
  std::vector<std::string> words;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cur;
    for (const char ch : ss.str()) {
      if (ch != ' ' && ch != '\n' && ch != '\t') {
        cur.push_back(ch);
      } else if (!cur.empty()) {
        words.push_back(cur);
        cur.clear();
      }
    }
  }
  if (words.size() < 1000) GTEST_SKIP() << "no licence texts here";
  TokenFrequencies tf;
  std::map<std::string, std::int64_t> want;
  std::vector<std::string> order;
  for (const auto& w : words) {
    auto [e, added] = tf.Insert(w);
    ASSERT_EQ(added, want.find(w) == want.end());
    if (added) order.push_back(w);
    ++want[w];
    e->SetFrequency(e->Frequency() + 1);
  }
  ASSERT_EQ(tf.size(), want.size());
  std::size_t i = 0;
  for (const TokenFreq& e : tf) {
    ASSERT_EQ(e.Term, order[i++]);
    EXPECT_EQ(e.Frequency(), want[e.Term]);
    EXPECT_EQ(e.TermHash(), HashTerm(e.Term));
    EXPECT_EQ(tf.Find(e.Term), &e);
  }
}

TEST(TokenFrequenciesTest, MergeAllIntoExistingTerm) {
  TokenFrequencies title = Field({"a"});
  TokenFrequencies composite;
  composite.MergeAll("title", title);
  TokenFrequencies body = Field({"a", "b", "a"});
  composite.MergeAll("body", body);

  const TokenFreq* a = composite.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Frequency(), 3);
  ASSERT_EQ(a->Locations.size(), 3u);
  EXPECT_EQ(a->Locations[0]->Field, "title");
  EXPECT_EQ(a->Locations[1]->Field, "body");
  EXPECT_EQ(a->Locations[2]->Field, "body");
  EXPECT_EQ(composite.Find("b")->Frequency(), 1);
}

// A composite holding a few terms takes in a much larger field (a text after
// its title): each term shared by both keeps the composite's locations first,
// terms of either alone keep theirs, and the larger field's own lists stay
// as they were.
TEST(TokenFrequenciesTest, MergeAllOfALargerField) {
  TokenFrequencies title = Field({"b", "z", "b"});
  TokenFrequencies composite;
  composite.MergeAll("title", title);
  TokenFrequencies body = Field({"a", "b", "c", "d", "e", "f", "g", "h", "b", "i", "j", "k", "l", "m"});
  composite.MergeAll("body", body);

  EXPECT_EQ(composite.size(), 14u);
  const TokenFreq* b = composite.Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Frequency(), 4);
  ASSERT_EQ(b->Locations.size(), 4u);
  const std::pair<const char*, std::int64_t> want[] = {{"title", 1}, {"title", 3}, {"body", 2}, {"body", 9}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b->Locations[i]->Field, want[i].first) << i;
    EXPECT_EQ(b->Locations[i]->Position, want[i].second) << i;
  }
  const TokenFreq* z = composite.Find("z");
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(z->Locations.size(), 1u);
  EXPECT_EQ(z->Locations[0]->Field, "title");
  ASSERT_NE(composite.Find("m"), nullptr);
  EXPECT_EQ(composite.Find("m")->Locations[0]->Position, 14);
  // The fields keep their own lists.
  ASSERT_EQ(body.Find("b")->Locations.size(), 2u);
  EXPECT_EQ(body.Find("b")->Locations[0]->Position, 2);
  ASSERT_EQ(title.Find("b")->Locations.size(), 2u);
  EXPECT_EQ(title.Find("b")->Locations[1]->Position, 3);
  // Every term is still found after more are added.
  TokenFrequencies url = Field({"u", "a"});
  composite.MergeAll("url", url);
  EXPECT_EQ(composite.size(), 15u);
  EXPECT_EQ(composite.Find("a")->Frequency(), 2);
  for (const char* term : {"a", "b", "c", "i", "z", "u"}) EXPECT_NE(composite.Find(term), nullptr) << term;
}

TEST(TokenFrequenciesTest, MergeAllIntoEmptySharesLocations) {
  TokenFrequencies composite;
  auto body = std::make_unique<TokenFrequencies>(Field({"x", "y", "x"}));
  const TokenLocation* first_x = body->Find("x")->Locations[0];
  composite.MergeAll("body", *body);

  ASSERT_EQ(composite.size(), 2u);
  const TokenFreq* x = composite.Find("x");
  EXPECT_EQ(x->Frequency(), 2);
  ASSERT_EQ(x->Locations.size(), 2u);
  EXPECT_EQ(x->Locations[0], first_x);  // the same record, not a copy
  EXPECT_EQ(body->Find("x")->Locations[0]->Field, "body");
  // The composite keeps the shared records alive on its own.
  body.reset();
  EXPECT_EQ(x->Locations[1]->Field, "body");
  EXPECT_EQ(x->Locations[1]->Position, 3);
}

TEST(TokenFrequenciesTest, SizeGrowsWithTermsAndLocations) {
  TokenFrequencies empty;
  const std::size_t base = empty.Size();
  TokenFrequencies one = Field({"abc"});
  const TokenFreq* e = one.Find("abc");
  EXPECT_EQ(one.Size(), base + sizeof(std::string) + sizeof(void*) + 3 + e->Size());
  EXPECT_EQ(e->Size(), sizeof(TokenFreq) + 3 + sizeof(void*) + e->Locations[0]->Size());
  const std::uint64_t positions[] = {1, 2, 3};
  auto block = TokenLocationBlock::Make(1, positions);
  block->SetField("ab");
  EXPECT_EQ(block->locations()[0].Size(), sizeof(TokenLocation) + 2 + 24);
}

TEST(LocationListTest, InlineThenHeap) {
  auto block = TokenLocationBlock::Make(10, {});
  LocationList list;
  for (int i = 0; i < 10; ++i) {
    list.push_back(&block->locations()[i]);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(i + 1));
    for (int j = 0; j <= i; ++j) ASSERT_EQ(list[j], &block->locations()[j]);
  }
  LocationList copy = list;
  LocationList small;
  small.push_back(&block->locations()[0]);
  LocationList moved = std::move(small);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(small.empty());
  copy.append(moved);
  EXPECT_EQ(copy.size(), 11u);
  EXPECT_EQ(copy[10], &block->locations()[0]);
  moved = std::move(copy);
  EXPECT_EQ(moved.size(), 11u);
  moved = list;
  EXPECT_EQ(moved.size(), 10u);
}

// Lists that borrow runs of a block's references: they fill their run,
// copies share it up to their own length, and a list that must grow, or
// starts over, no longer writes into it.
TEST(LocationListTest, BorrowedRuns) {
  auto block = TokenLocationBlock::Make(8, {}, /*refs=*/true);
  TokenLocation* locs = block->locations().data();
  TokenLocation** run = block->refs();
  ASSERT_NE(run, nullptr);

  LocationList list;
  list.Borrow(run, 4);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 4u);
  for (int i = 0; i < 4; ++i) list.push_back(&locs[i]);
  EXPECT_EQ(list.begin(), run);

  LocationList copy = list;
  EXPECT_EQ(copy.begin(), run);  // shared, not copied
  ASSERT_EQ(copy.size(), 4u);
  copy.push_back(&locs[7]);  // full: moves to storage of its own
  EXPECT_NE(copy.begin(), run);
  ASSERT_EQ(copy.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy[i], &locs[i]);
  EXPECT_EQ(copy[4], &locs[7]);
  EXPECT_EQ(run[3], &locs[3]);

  LocationList shared = list;
  list.clear();
  list.push_back(&locs[6]);  // no longer in the run
  EXPECT_EQ(run[0], &locs[0]);
  EXPECT_EQ(shared[0], &locs[0]);
  EXPECT_EQ(list[0], &locs[6]);

  LocationList appended;
  appended.Borrow(run + 4, 3);
  appended.push_back(&locs[4]);
  appended.append(shared);  // beyond the run: own storage
  ASSERT_EQ(appended.size(), 5u);
  EXPECT_EQ(appended[0], &locs[4]);
  EXPECT_EQ(appended[4], &locs[3]);

  LocationList small;
  small.Borrow(run + 6, 2);  // short lists stay inline
  small.push_back(&locs[5]);
  small.push_back(&locs[6]);
  EXPECT_NE(small.begin(), run + 6);
  LocationList moved = std::move(shared);
  EXPECT_EQ(moved.begin(), run);
  EXPECT_EQ(moved.size(), 4u);
}

TEST(SameTermBytesTest, EveryLengthAndDifferingByte) {
  // Lengths around the 4- and 8-byte steps, a difference at every place.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string b = a;
    EXPECT_TRUE(SameTermBytes(a.data(), b.data(), n)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = static_cast<char>(c[i] ^ 0x80);
      EXPECT_FALSE(SameTermBytes(a.data(), c.data(), n)) << n << " at " << i;
    }
  }
}

}  // namespace
}  // namespace korvi
