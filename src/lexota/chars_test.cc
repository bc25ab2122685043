// The answers given inline for ASCII against the tables every other code
// point is answered from.
#include "lexota/chars.h"

#include <gtest/gtest.h>

namespace lexota::chars {
namespace {

// The header's shortcuts and the tables are separate sources of the same answers; this checks all
// 128 ASCII values so that neither can drift from the other.
TEST(CharsTest, AsciiAnsweredInlineAsTheTablesAnswer) {
  for (char32_t c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(ScriptOf(c), table::ScriptOf(c));
    EXPECT_EQ(IsLetter(c), table::IsLetter(c));
    EXPECT_EQ(IsSyllabicOrIdeographic(c), table::IsSyllabicOrIdeographic(c));
    EXPECT_EQ(ToLower(c), table::ToLower(c));
  }
}

TEST(CharsTest, OtherCodePointsComeFromTheTables) {
  struct Case {
    char32_t c;
    // Written as plain numbers, 3 for Cyrillic, 9 for Han and 12 for Hiragana, so renumbering
    // Alphabet fails here.
    int script;
    bool letter;
    bool syllabic;
    char32_t lower;
  };
  const Case cases[] = {
      {U'É', kLatinScript, true, false, U'é'},  {U'ß', kLatinScript, true, false, U'ß'},
      {U'Ж', 3, true, false, U'ж'},            {U'中', 9, true, true, U'中'},
      {U'か', 12, true, true, U'か'},           {U'€', kNoScript, false, false, U'€'},
      {U'\u00A0', kNoScript, false, false, U'\u00A0'},
  };
  for (const Case& k : cases) {
    // The trace adds the code point's number to a failure message, since EXPECT_EQ lets the loop
    // go on after a mismatch.
    SCOPED_TRACE(static_cast<int>(k.c));
    EXPECT_EQ(ScriptOf(k.c), k.script);
    EXPECT_EQ(IsLetter(k.c), k.letter);
    EXPECT_EQ(IsSyllabicOrIdeographic(k.c), k.syllabic);
    EXPECT_EQ(ToLower(k.c), k.lower);
  }
}

}  // namespace
}  // namespace lexota::chars
