/*
 * Checks the text side of n-grams (names, error messages, prefix lists and the test-data model)
 * and the compact side (order of distinct n-grams and the bit layout of packed keys). The cases
 * lean on input where bytes and characters differ, since lengths are meant to count characters.
 */
#include "lexota/ngram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lexota/fatal_error.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Unwraps the n-grams to plain strings so that whole models can be compared with gmock matchers.
// The prefix order inside an entry is kept, and so is checked; the tests leave the order of the
// entries open.
std::vector<std::vector<std::string>> Values(const TestDataLanguageModel& model) {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : model) {
    std::vector<std::string> v;
    for (const Ngram& g : entry) v.push_back(g.value);
    out.push_back(v);
  }
  return out;
}

using testing::FatalMessage;

TEST(NgramTest, Names) {
  EXPECT_EQ(GetNgramNameByLength(1), "unigram");
  EXPECT_EQ(GetNgramNameByLength(2), "bigram");
  EXPECT_EQ(GetNgramNameByLength(3), "trigram");
  EXPECT_EQ(GetNgramNameByLength(4), "quadrigram");
  EXPECT_EQ(GetNgramNameByLength(5), "fivegram");
}

TEST(NgramTest, FatalTexts) {
  EXPECT_EQ(FatalMessage([] { GetNgramNameByLength(0); }), "ngram length 0 is not in range 1..5");
  EXPECT_EQ(FatalMessage([] { GetNgramNameByLength(6); }), "ngram length 6 is not in range 1..5");
  // Six characters but seven bytes; the message must report the character count.
  EXPECT_EQ(FatalMessage([] { NewNgram("äbcdef"); }), "length 6 of ngram 'äbcdef' is greater than 5");
  EXPECT_EQ(FatalMessage([] { NewTestDataLanguageModel({"hello"}, 6); }), "ngram length 6 is greater than 5");
  EXPECT_EQ(NewNgram("").value, "");
  // Five characters in ten bytes, so a limit applied to bytes would reject this.
  EXPECT_EQ(NewNgram("äöüßé").value, "äöüßé");
}

TEST(NgramTest, RangeOfLowerOrderNgrams) {
  std::vector<std::string> got;
  for (const Ngram& g : RangeOfLowerOrderNgrams(NewNgram("äbc"))) got.push_back(g.value);
  EXPECT_THAT(got, ElementsAre("äbc", "äb", "ä"));
  EXPECT_TRUE(RangeOfLowerOrderNgrams(NewNgram("")).empty());
}

TEST(NgramTest, TestDataModel) {
  using V = std::vector<std::string>;
  EXPECT_THAT(Values(NewTestDataLanguageModel({"hello"}, 3)),
              UnorderedElementsAre(V{"hel", "he", "h"}, V{"ell", "el", "e"}, V{"llo", "ll", "l"}));
  // The windows are "lol", "olo", "lol"; the third repeats the first and adds no entry.
  EXPECT_THAT(Values(NewTestDataLanguageModel({"lolol"}, 3)), UnorderedElementsAre(V{"lol", "lo", "l"}, V{"olo", "ol", "o"}));
  EXPECT_TRUE(NewTestDataLanguageModel({"ab"}, 3).empty());
  EXPECT_THAT(Values(NewTestDataLanguageModel({"abca", "cd"}, 1)),
              UnorderedElementsAre(V{"a"}, V{"b"}, V{"c"}, V{"d"}));
  // Never across words; repeated n-grams once.
  EXPECT_THAT(Values(NewTestDataLanguageModel({"ab", "ab", "ba"}, 2)), UnorderedElementsAre(V{"ab", "a"}, V{"ba", "b"}));
  // Characters above U+FFFF count as one character each.
  const std::string word = "\U0001D49C\U0001D49E\U0001D4A2\U0001D4A5";
  const auto model = NewTestDataLanguageModel({word}, 3);
  ASSERT_EQ(model.size(), 2u);
  // Four characters give two trigram windows, and each of these characters takes four bytes in
  // UTF-8, so the full n-gram at the front of an entry is 3 * 4 = 12 bytes.
  for (const auto& entry : model) EXPECT_EQ(entry.front().value.size(), 12u);
}

TEST(NgramTest, DistinctNgramsKeepFirstOccurrenceOrder) {
  Words w;
  w.chars = U"abcab";
  w.spans = {{0, 5}};
  const auto grams = DistinctNgrams(w, 2);
  std::vector<std::u32string> got;
  for (const auto& g : grams) got.emplace_back(g.cps.data(), g.length);
  // The windows are "ab", "bc", "ca", "ab"; the last is dropped and the others stay in text order.
  EXPECT_THAT(got, ElementsAre(U"ab", U"bc", U"ca"));
}

TEST(NgramTest, PackedKeysDifferByLength) {
  // The zeros are real U+0000 characters here. Stored plus one they become 1, so "a" followed by
  // U+0000 still differs from "a" alone.
  const char32_t a[] = {U'a', 0, 0, 0, 0};
  EXPECT_NE(PackNgram(a, 1), PackNgram(a, 2));
  EXPECT_NE(PackNgram(a, 4), PackNgram(a, 5));
  const char32_t max[] = {0x10FFFF, 0x10FFFF, 0x10FFFF, 0x10FFFF, 0x10FFFF};
  const NgramKey k = PackNgram(max, 5);
  // The largest code point plus one is 0x110000, which fits in 21 bits. Three of them fill bits 0
  // to 62 of `lo` and two fill bits 0 to 41 of `hi`, so nothing may appear above.
  EXPECT_EQ(k.lo >> 63, 0u);
  EXPECT_EQ(k.hi >> 42, 0u);
}

}  // namespace
}  // namespace lexota
