/*
 * Pins the contents of the language, code and alphabet tables and checks that the lookups over
 * them agree with each other. Fixed sizes and exact lists catch an entry that is lost, doubled or
 * moved, and loops over all 75 languages test the rules between tables, such as sorted names and
 * letters owned by one language. The character classes are compared, code point by code point,
 * with the Unicode data files under /usr/share/unicode; those two tests skip themselves where the
 * files can't be opened. The tests share no state and can run in any order.
 */
#include "lexota/language.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "lexota/chars.h"

namespace lexota {
namespace {

TEST(LanguageTest, TextForms) {
  EXPECT_EQ(String(Language::Afrikaans), "Afrikaans");
  EXPECT_EQ(String(Language::Zulu), "Zulu");
  EXPECT_EQ(String(Language::Unknown), "Unknown");
  EXPECT_EQ(String(static_cast<Language>(76)), "Language(76)");
  EXPECT_EQ(String(IsoCode639_1::EN), "EN");
  EXPECT_EQ(String(IsoCode639_1::UnknownIsoCode639_1), "UnknownIsoCode639_1");
  EXPECT_EQ(String(static_cast<IsoCode639_1>(80)), "IsoCode639_1(80)");
  EXPECT_EQ(String(IsoCode639_3::DEU), "DEU");
  EXPECT_EQ(String(IsoCode639_3::UnknownIsoCode639_3), "UnknownIsoCode639_3");
  // A negative value must take the numbered form too, so the range check behind the name lookup
  // needs both ends.
  EXPECT_EQ(String(static_cast<IsoCode639_3>(-2)), "IsoCode639_3(-2)");
}

TEST(LanguageTest, NumbersFollowTheEnglishNames) {
  EXPECT_EQ(static_cast<int>(Language::Bokmal), 8);
  EXPECT_EQ(static_cast<int>(Language::Japanese), 34);
  EXPECT_EQ(static_cast<int>(Language::Nynorsk), 45);
  EXPECT_EQ(static_cast<int>(Language::Slovene), 55);
  EXPECT_EQ(static_cast<int>(Language::Zulu), 74);
  // Strict less-than between neighbours proves the whole list sorted and free of duplicates. The
  // loop stops at 74 because "Unknown" sorts before "Zulu" and would break the order at 75.
  for (int i = 1; i < kLanguageCount; ++i) {
    EXPECT_LT(String(static_cast<Language>(i - 1)), String(static_cast<Language>(i)));
  }
  // The codes are sorted by their own text, so their numbers differ from the language's: Bokmal is
  // 8, NB is 44 and NOB is 45. A cast from one enum to another therefore gives a wrong entry;
  // conversions have to go through the lookup functions.
  for (int i = 1; i < kLanguageCount; ++i) {
    EXPECT_LT(String(static_cast<IsoCode639_1>(i - 1)), String(static_cast<IsoCode639_1>(i)));
    EXPECT_LT(String(static_cast<IsoCode639_3>(i - 1)), String(static_cast<IsoCode639_3>(i)));
  }
}

TEST(LanguageTest, Codes) {
  struct Case {
    Language language;
    const char* code;
    const char* iso3;
  };
  const Case cases[] = {
      {Language::Bokmal, "nb", "NOB"},  {Language::Nynorsk, "nn", "NNO"}, {Language::Malay, "ms", "MSA"},
      {Language::Chinese, "zh", "ZHO"}, {Language::Irish, "ga", "GLE"},   {Language::English, "en", "ENG"},
      {Language::Slovene, "sl", "SLV"}, {Language::Welsh, "cy", "CYM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.language));
    EXPECT_EQ(LanguageCode(c.language), c.code);
    EXPECT_EQ(String(IsoCode639_3Of(c.language)), c.iso3);
    // The way back returns the first language with the code, so this round trip fails for the
    // higher-numbered of two languages that share one.
    EXPECT_EQ(GetLanguageFromIsoCode639_1(IsoCode639_1Of(c.language)), c.language);
    EXPECT_EQ(GetLanguageFromIsoCode639_3(IsoCode639_3Of(c.language)), c.language);
  }
  EXPECT_EQ(GetLanguageFromIsoCode639_3(IsoCode639_3::DEU), Language::German);
  EXPECT_EQ(GetLanguageFromIsoCode639_3(IsoCode639_3::UnknownIsoCode639_3), Language::Unknown);
  EXPECT_EQ(GetLanguageFromIsoCode639_1(static_cast<IsoCode639_1>(99)), Language::Unknown);
  EXPECT_EQ(IsoCode639_1Of(Language::Unknown), IsoCode639_1::UnknownIsoCode639_1);
  // -1 lies outside the codes 0 to 75, so an invalid language stays distinct from Unknown, whose
  // code is 75.
  EXPECT_EQ(static_cast<int>(IsoCode639_1Of(static_cast<Language>(76))), -1);
  EXPECT_EQ(static_cast<int>(IsoCode639_3Of(static_cast<Language>(76))), -1);
}

TEST(LanguageTest, LanguageSets) {
  EXPECT_EQ(AllLanguages().size(), 75u);
  const auto spoken = AllSpokenLanguages();
  EXPECT_EQ(spoken.size(), 74u);
  EXPECT_EQ(std::count(spoken.begin(), spoken.end(), Language::Latin), 0);

  const auto latin = AllLanguagesWithLatinScript();
  // The counts add up: 49 Latin, 8 Cyrillic, 3 Arabic and 2 Devanagari make 62, and the other 13
  // languages each start with another script, 75 in all.
  EXPECT_EQ(latin.size(), 49u);
  EXPECT_NE(std::find(latin.begin(), latin.end(), Language::Vietnamese), latin.end());
  EXPECT_NE(std::find(latin.begin(), latin.end(), Language::Latin), latin.end());
  // Comparing whole vectors checks the numeric order as well as the members.
  EXPECT_EQ(AllLanguagesWithCyrillicScript(),
            (std::vector<Language>{Language::Belarusian, Language::Bulgarian, Language::Kazakh, Language::Macedonian,
                                   Language::Mongolian, Language::Russian, Language::Serbian, Language::Ukrainian}));
  EXPECT_EQ(AllLanguagesWithArabicScript(),
            (std::vector<Language>{Language::Arabic, Language::Persian, Language::Urdu}));
  EXPECT_EQ(AllLanguagesWithDevanagariScript(), (std::vector<Language>{Language::Hindi, Language::Marathi}));
  for (const auto& set : {AllLanguagesWithArabicScript(), AllLanguagesWithCyrillicScript(),
                          AllLanguagesWithDevanagariScript(), latin}) {
    EXPECT_EQ(std::count(set.begin(), set.end(), Language::Japanese), 0);
  }
  // Only a language's first script counts.
  EXPECT_EQ(AllLanguagesWithScript(Alphabet::Han), std::vector<Language>{Language::Chinese});
  EXPECT_EQ(AllLanguagesWithScript(Alphabet::Hiragana), std::vector<Language>{Language::Japanese});
  // Katakana is only the second script of Japanese and the first of no language, so the result is
  // empty.
  EXPECT_TRUE(AllLanguagesWithScript(Alphabet::Katakana).empty());
}

TEST(LanguageTest, AlphabetsAndSupportedLanguages) {
  EXPECT_EQ(AllAlphabets().size(), 18u);
  EXPECT_EQ(String(Alphabet::Gurmukhi), "Gurmukhi");
  const auto japanese = Alphabets(Language::Japanese);
  EXPECT_EQ(std::vector<Alphabet>(japanese.begin(), japanese.end()),
            (std::vector<Alphabet>{Alphabet::Hiragana, Alphabet::Katakana, Alphabet::Han}));
  EXPECT_TRUE(Alphabets(Language::Unknown).empty());
  // Here any of a language's scripts counts, so Han gives Japanese as well, while
  // AllLanguagesWithScript gives Chinese alone.
  EXPECT_EQ(SupportedLanguages(Alphabet::Han), (std::vector<Language>{Language::Chinese, Language::Japanese}));
  EXPECT_EQ(SupportedLanguages(Alphabet::Hiragana), (std::vector<Language>{Language::Japanese}));
  std::size_t total = 0;
  for (Alphabet a : AllAlphabets()) {
    if (a != Alphabet::Hiragana && a != Alphabet::Katakana && a != Alphabet::Han) {
      total += SupportedLanguages(a).size();
    }
  }
  EXPECT_EQ(total, 73u);  // every language but Chinese and Japanese exactly once

  const std::map<Alphabet, Language> single = AllAlphabetsSupportingSingleLanguage();
  // Of the 18 alphabets, Arabic, Cyrillic, Devanagari, Han and Latin serve several languages,
  // which leaves 13 entries. The map is keyed by alphabet, so Japanese can appear twice.
  const std::map<Alphabet, Language> expected = {
      {Alphabet::Armenian, Language::Armenian}, {Alphabet::Bengali, Language::Bengali},
      {Alphabet::Georgian, Language::Georgian}, {Alphabet::Greek, Language::Greek},
      {Alphabet::Gujarati, Language::Gujarati}, {Alphabet::Gurmukhi, Language::Punjabi},
      {Alphabet::Hangul, Language::Korean},     {Alphabet::Hebrew, Language::Hebrew},
      {Alphabet::Hiragana, Language::Japanese}, {Alphabet::Katakana, Language::Japanese},
      {Alphabet::Tamil, Language::Tamil},       {Alphabet::Telugu, Language::Telugu},
      {Alphabet::Thai, Language::Thai},
  };
  EXPECT_EQ(single, expected);
}

TEST(LanguageTest, UniqueCharacters) {
  EXPECT_EQ(UniqueCharacters(Language::English), "");
  EXPECT_EQ(UniqueCharacters(Language::Unknown), "");
  EXPECT_EQ(UniqueCharacters(Language::Romanian), "\u021A\u0163");
  EXPECT_EQ(UniqueCodePoints(Language::Romanian), U"\u021A\u0163");
  EXPECT_EQ(UniqueCharacters(Language::German), "ß");
  int with = 0;
  for (Language l : AllLanguages()) {
    if (UniqueCharacters(l).empty()) continue;
    ++with;
    // Both forms agree and no character belongs to two languages.
    std::string utf8;
    // Rebuilding the UTF-8 text from the code points makes the two tables match in order as well
    // as in content; a letter edited in one must be edited in the other.
    for (char32_t c : UniqueCodePoints(l)) {
      vesko::AppendUTF8(utf8, c);
      for (Language other : AllLanguages()) {
        if (other == l) continue;
        EXPECT_EQ(UniqueCodePoints(other).find(c), std::u32string_view::npos) << String(l);
      }
    }
    EXPECT_EQ(utf8, UniqueCharacters(l));
  }
  EXPECT_EQ(with, 20);
}

TEST(LanguageTest, LanguagesByCharacters) {
  const auto rows = LanguagesByCharacters();
  // A wrong size has to end the test here, since front() and back() on an empty span are
  // undefined.
  ASSERT_EQ(rows.size(), 43u);
  EXPECT_EQ(rows.front().letters, "Ãã");
  EXPECT_EQ(rows.back().letters, "Éé");
  EXPECT_EQ(rows.back().languages.size(), 12u);
  for (const auto& row : rows) {
    std::string utf8;
    for (char32_t c : row.code_points) vesko::AppendUTF8(utf8, c);
    EXPECT_EQ(utf8, row.letters);
    EXPECT_GE(row.code_points.size(), 2u);
    EXPECT_LE(row.code_points.size(), 12u);
    // A letter used by one language alone belongs to UniqueCharacters, so a row needs at least two
    // languages.
    EXPECT_GE(row.languages.size(), 2u);
  }
}

TEST(LanguageTest, Matches) {
  struct Case {
    Alphabet alphabet;
    const char* text;
    bool want;
  };
  // One foreign character spoils the whole text: the digit in "abc1" is not Latin, and the
  // Hiragana の is not Han. Value 18 is the first past Thai.
  const Case cases[] = {
      {Alphabet::Latin, "déjà", true},
      {Alphabet::Latin, "abc1", false},
      {Alphabet::Latin, "", false},
      {Alphabet::Han, "中文", true},
      {Alphabet::Han, "中文の", false},
      {Alphabet::Greek, "ελληνικά", true},
      {Alphabet::Cyrillic, "привет", true},
      {Alphabet::Cyrillic, "привет world", false},
      {static_cast<Alphabet>(18), "abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(c.alphabet, c.text), c.want) << c.text;
}

// The script classes agree with the Unicode Character Database's Scripts.txt.
TEST(CharsTest, ScriptsAgreeWithUnicodeData) {
  std::ifstream in("/usr/share/unicode/Scripts.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::map<std::string, int> names;
  for (Alphabet a : AllAlphabets()) names[String(a)] = static_cast<int>(a);
  // One slot per code point up to U+10FFFF. Those the file doesn't list, or lists under a script
  // the detector doesn't know, keep kNoScript, and ScriptOf must say the same.
  std::vector<int> want(0x110000, chars::kNoScript);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned lo = 0, hi = 0;
    char name[64] = {};
    // Lines hold either a range, "0041..005A ; Latin", or a single code point, "00AA ; Latin". The
    // first pattern stops at the missing dots of a single one, so the second is tried and the
    // comma expression sets hi to lo. The width 63 leaves room for the terminator in name.
    if (std::sscanf(line.c_str(), "%x..%x ; %63s", &lo, &hi, name) == 3 ||
        (std::sscanf(line.c_str(), "%x ; %63s", &lo, name) == 2 && (hi = lo, true))) {
      auto it = names.find(name);
      if (it == names.end()) continue;
      for (unsigned c = lo; c <= hi; ++c) want[c] = it->second;
    }
  }
  int mismatches = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // The count goes up only on a mismatch, and the first nine are printed; the rest are still
    // counted for the final check.
    if (chars::ScriptOf(c) != want[c] && ++mismatches < 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << " script " << chars::ScriptOf(c)
                    << " want " << want[c];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Letters are the general categories L* of UnicodeData.txt.
TEST(CharsTest, LettersAgreeWithUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::vector<bool> letter(0x110000, false);
  std::string line;
  // Carries the start of a block from its "First" line to the "Last" line that follows.
  unsigned range_start = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ';');) f.push_back(x);
    if (f.size() < 3) continue;
    const unsigned cp = static_cast<unsigned>(std::stoul(f[0], nullptr, 16));
    const bool is_letter = f[2][0] == 'L';
    // Large blocks appear as two lines, such as "<CJK Ideograph, First>" at 4E00 and a matching
    // "Last". The first only stores its code point; the second fills everything between, both ends
    // included. Without this the inner code points would count as non-letters.
    if (f[1].find(", First>") != std::string::npos) {
      range_start = cp;
      continue;
    }
    const unsigned from = f[1].find(", Last>") != std::string::npos ? range_start : cp;
    for (unsigned c = from; c <= cp; ++c) letter[c] = is_letter;
  }
  int mismatches = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (chars::IsLetter(c) != letter[c] && ++mismatches < 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CharsTest, DecodeAndClasses) {
  // Eleven bytes give five code points of one, two, one, three and four bytes. The lone FF can't
  // start a sequence: it becomes one U+FFFD and decoding resumes at the next byte, so 中 comes
  // through whole.
  std::string s = "a\xC3\xA9\xFF\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::vector<char32_t> got;
  while (pos < s.size()) got.push_back(vesko::NextUTF8Lossy(s, &pos));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'é', 0xFFFD, U'中', 0x1F600}));
  EXPECT_TRUE(chars::IsLetter(U'é'));
  EXPECT_FALSE(chars::IsLetter(U'1'));
  // An Arabic-Indic digit three, so the number class reaches beyond ASCII.
  EXPECT_TRUE(chars::IsNumber(U'٣'));
  EXPECT_TRUE(chars::IsPunctuation(U'-'));
  EXPECT_TRUE(chars::IsSyllabicOrIdeographic(U'ア'));
  EXPECT_EQ(chars::ToLower(U'Ä'), U'ä');
  EXPECT_EQ(chars::ToLower(U'İ'), U'i');  // simple mapping, one code point
  // A pair above U+FFFF, which a mapping limited to 16 bits would miss.
  EXPECT_EQ(chars::ToLower(0x10400), 0x10428u);
}

}  // namespace
}  // namespace lexota
