#include <gtest/gtest.h>

#include "lexota/detector.h"
#include "lexota/detector_impl.h"

namespace lexota {
namespace {

using L = Language;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

DetectionResult Section(int start, int end, int words, Language l) { return DetectionResult(start, end, words, l); }

TEST(MultiTest, TokenSpans) {
  // Leading spaces, a letter run with apostrophes and hyphens, digits and
  // punctuation, trailing spaces; ideographs one by one; symbols outside.
  const std::string text = "  it's well-known, 42 中文 ok!! → x";
  const Spans tokens = FindTokenSpans(text);
  std::vector<std::string> got;
  for (const auto& [a, b] : tokens) got.push_back(text.substr(a, b - a));
  EXPECT_EQ(got, (std::vector<std::string>{"  it's ", "well-known, ", " 中", "文 ", "ok!! ", " x"}));
  EXPECT_TRUE(FindTokenSpans("123 ... →").empty());
}

TEST(MultiTest, WordSpansUseBytesOfTheOriginalText) {
  // A run that starts with a Latin letter takes in the ideograph after it.
  EXPECT_EQ(FindWordSpans("ÄB c中d"), (Spans{{0, 3}, {4, 9}}));
  EXPECT_EQ(FindWordSpans("中d"), (Spans{{0, 3}, {3, 4}}));
}

TEST(MultiTest, Merging) {
  using R = std::vector<DetectionResult>;
  const R three = {Section(0, 5, 2, L::English), Section(5, 9, 1, L::German), Section(9, 20, 3, L::English)};
  EXPECT_EQ(MergeAdjacentResults(three, {1}), (R{Section(0, 9, 2, L::English), Section(9, 20, 3, L::English)}));
  EXPECT_EQ(MergeAdjacentResults(three, {0}), (R{Section(0, 9, 1, L::German), Section(9, 20, 3, L::English)}));
  EXPECT_EQ(MergeAdjacentResults(three, {0, 1, 2}), (R{Section(0, 20, 2, L::English)}));
  const R two = {Section(0, 4, 1, L::English), Section(4, 8, 1, L::German)};
  EXPECT_EQ(MergeAdjacentResults(two, {0, 1}), (R{Section(0, 8, 1, L::English)}));
}

class MultiDetectTest : public ::testing::Test {
 protected:
  // Greek and Russian are told apart by script alone, no models needed.
  Detector detector_{{L::Greek, L::Russian}, false, false, 0.0, &store_};
  ModelStore store_;

  std::vector<DetectionResult> Detect(const std::string& text) { return detector_.DetectMultipleLanguagesOf(text); }
};

TEST_F(MultiDetectTest, Empty) {
  EXPECT_TRUE(Detect("").empty());
  EXPECT_TRUE(Detect("12, 34 ... !").empty());
}

TEST_F(MultiDetectTest, OneLanguageCoversTheWholeText) {
  const std::string text = " → Привет мир, как дела? 42 ";
  EXPECT_EQ(Detect(text), (std::vector<DetectionResult>{Section(0, static_cast<int>(text.size()), 4, L::Russian)}));
}

TEST_F(MultiDetectTest, SectionsWithByteOffsets) {
  const std::string ru1 = "Привет мир как дела ";
  const std::string el = "Καλημέρα κόσμε ";
  const std::string ru2 = "Привет мир";
  const std::string text = ru1 + el + ru2 + " →";
  const int a = static_cast<int>(ru1.size());
  const int b = a + static_cast<int>(el.size());
  const int c = b + static_cast<int>(ru2.size()) + 1;  // the space before the arrow
  EXPECT_EQ(Detect(text), (std::vector<DetectionResult>{Section(0, a, 4, L::Russian), Section(a, b, 2, L::Greek),
                                                       Section(b, c, 2, L::Russian)}));
}

TEST_F(MultiDetectTest, SingleTokensAreAbsorbed) {
  // One Greek token between Russian runs: merged back, then the runs joined.
  const std::string text = "Привет мир как Καλημέρα дела хорошо";
  const auto got = Detect(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StartIndex(), 0);
  EXPECT_EQ(got[0].EndIndex(), static_cast<int>(text.size()));
  EXPECT_EQ(got[0].Language(), L::Russian);

  // A first section of one token joins the one after it, which then starts at 0.
  const std::string first = "Καλημέρα Привет мир как дела";
  EXPECT_EQ(Detect(first),
            (std::vector<DetectionResult>{Section(0, static_cast<int>(first.size()), 4, L::Russian)}));
}

TEST_F(MultiDetectTest, TwoSingleTokensAndUnknown) {
  // The whole text is undecided (Unknown is present); the second token is
  // merged into the first.
  const std::string text = "Καλημέρα Привет";
  EXPECT_EQ(Detect(text), (std::vector<DetectionResult>{Section(0, static_cast<int>(text.size()), 1, L::Greek)}));
  // Tokens that none of the present languages decides come out as Unknown.
  const std::string mixed = "Привет мир как дела 12 abc def ghi jkl";
  const auto got = Detect(mixed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Language(), L::Russian);
  EXPECT_EQ(got[1].Language(), L::Unknown);
  EXPECT_EQ(got[1].EndIndex(), static_cast<int>(mixed.size()));
}

}  // namespace
}  // namespace lexota
