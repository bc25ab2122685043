#include "korvi/analysis/lang/in/indic.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/registry/registry.h"

namespace korvi::analysis::in {
namespace {

std::u32string Norm(std::u32string s) {
  NormalizeIndic(s);
  return s;
}

TEST(IndicNormalizeTest, Compositions) {
  const std::vector<std::pair<std::u32string, std::u32string>> cases = {
      {U"\u0905\u093E", U"\u0906"},                 // Devanagari a + aa sign
      {U"\u0905\u093E\u0945", U"\u0911"},           // three characters win over the pair
      {U"\u0985\u09BE", U"\u0986"},                 // the same pair in Bengali
      {U"\u0905\u09BE", U"\u0905\u09BE"},           // scripts differ
      {U"\u0D23\u0D4D\u200D", U"\u0D7A"},           // Malayalam chillu nn
      {U"\u0D23\u0D4D", U"\u0D23\u0D4D"},           // no ZWJ, no chillu
      {U"\u0905", U"\u0905"},                       // nothing follows
      {U"\u0915\u093C\u0905\u093E", U"\u0958\u0906"},  // two compositions in a row
      {U"\u0A85\u0AC5", U"\u0A8D"},                 // Gujarati, row 7 (row 6 is Devanagari only)
      {U"\u0905\u0945", U"\u0972"},                 // Devanagari, row 6
      {U"\u0C2C\u0C41\u0C41", U"\u0C0B"},           // Telugu, a three-character row
      {U"\u0CC6\u0CC2\u0CD5", U"\u0CCB"},           // Kannada, row 58 before row 59
      {U"\u0CC6\u0CC2", U"\u0CCA"},                 // Kannada, row 59
      {U"\u0A72\u0A3F", U"\u0A07"},                 // Gurmukhi
      {U"\u0B87\u0BD7", U"\u0B87\u0BD7"},           // Tamil has no row for 07+57
      {U"\u0D07\u0D57", U"\u0D08"},                 // Malayalam does
      {U"\u0B92\u0BD7", U"\u0B94"},                 // Tamil, row 30
      {U"\u0B0F\u0B57", U"\u0B10"},                 // Oriya, row 26
      {U"\uA8F2\u0905\u093E", U"\uA8F2\u0906"},     // a Devanagari character outside the block
      {U"abc", U"abc"},
      {U"", U""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Norm(in), want) << BuildTermFromRunes(in);
}

TEST(IndicNormalizeTest, FilterAndRegistration) {
  ASSERT_TRUE(RegisterIndic().has_value());
  ASSERT_TRUE(RegisterIndic().has_value());
  registry::Cache cache;
  auto f = cache.TokenFilterNamed("normalize_in");
  ASSERT_TRUE(f.has_value());
  TokenStream s(2);
  s[0].Term = "\u0905\u093E";
  s[1].Term = "\xFF";
  s = (*f)->Filter(std::move(s));
  EXPECT_EQ(s[0].Term, "\u0906");
  EXPECT_EQ(s[1].Term, "\uFFFD");
}

}  // namespace
}  // namespace korvi::analysis::in
