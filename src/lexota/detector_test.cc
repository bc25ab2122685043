#include "lexota/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <iterator>
#include <thread>

#include "base/utf8.h"
#include "lexota/chars.h"
#include "lexota/detector_impl.h"
#include "lexota/fatal_error.h"
#include "lexota/machine_texts.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using testing::FixtureFileSet;
using L = Language;

std::vector<std::string> WordTexts(const Words& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.spans.size(); ++i) {
    std::string s;
    for (char32_t c : words.word(i)) vesko::AppendUTF8(s, c);
    out.push_back(s);
  }
  return out;
}

std::map<Language, double> ValueMap(const std::vector<ConfidenceValue>& values) {
  std::map<Language, double> out;
  for (const auto& v : values) out[v.Language()] = v.Value();
  return out;
}

// Small models learnt from a few sentences, shared by the tests below.
ModelStore& SampleStore() {
  static ModelStore* store = [] {
    auto* s = new ModelStore();
    const std::pair<Language, const char*> samples[] = {
        {L::English,
         "the quick brown fox jumps over the lazy dog while the weather is nice and the children are playing "
         "in the garden with their friends this is what we think about when we remember the summer"},
        {L::German,
         "der schnelle braune fuchs springt über den faulen hund während das wetter schön ist und die kinder "
         "im garten mit ihren freunden spielen daran denken wir wenn wir uns an den sommer erinnern"},
        {L::French,
         "le renard brun rapide saute par dessus le chien paresseux pendant que le temps est beau et que les "
         "enfants jouent dans le jardin avec leurs amis voilà ce que nous pensons quand nous rappelons"},
    };
    for (const auto& [language, text] : samples) {
      s->registry().Register(LanguageCode(language), FixtureFileSet(language, testing::TrainModels(text)));
    }
    return s;
  }();
  return *store;
}

TEST(WordsTest, Splitting) {
  EXPECT_THAT(WordTexts(SplitTextIntoWords("Hello, WÖRLD! 中文かな abcアイ中 x1y 123 İ")),
              ::testing::ElementsAre("hello", "wörld", "中", "文", "か", "な", "abcアイ中", "x", "y", "i"));
  EXPECT_TRUE(SplitTextIntoWords("123 -- !? \xFF").spans.empty());
}

// The words and kept characters are the same wherever the text's ASCII
// runs and other characters fall: words across runs of eight bytes, the
// bytes beside the letter ranges, and letters beyond ASCII at every offset.
TEST(WordsTest, SameAtAnyOffset) {
  const struct {
    std::string_view text;
    std::vector<std::string> words;
  } cases[] = {
      {"@AZ[`az{ 0~\x7F", {"az", "az"}},
      {"Extraordinarily LONG wordsandmorewords, ok", {"extraordinarily", "long", "wordsandmorewords", "ok"}},
      {"abc\xC3\xB6" "def gh\xE4\xB8\xAD" "ij K\xC3\x96", {"abc\xC3\xB6" "def", "gh\xE4\xB8\xAD" "ij", "k\xC3\xB6"}},
      {"a1b2c3d4e5f6g7h8 \xFF xy", {"a", "b", "c", "d", "e", "f", "g", "h", "xy"}},
  };
  for (const auto& c : cases) {
    for (std::size_t pad = 0; pad <= 8; ++pad) {
      const std::string text = std::string(pad, ' ') + std::string(c.text) + std::string(8 - pad, '.');
      Words words;
      SplitTextIntoWords(text, &words);
      EXPECT_EQ(WordTexts(words), c.words) << c.text << " pad " << pad;
      std::u32string lowered;
      for (std::size_t pos = 0; pos < text.size();) lowered += chars::ToLower(vesko::NextUTF8Lossy(text, &pos));
      EXPECT_EQ(words.chars, lowered) << c.text << " pad " << pad;
    }
  }
}

// On real text (the system's licence texts, ASCII with some Latin-1 and
// other letters), at every offset of an eight-byte block: the kept
// characters are the text's characters lower-cased one by one, and the
// words the longest runs of letters, as a scan character by character
// finds them.
TEST(WordsTest, SameAsCharacterByCharacterOnRealText) {
  std::vector<std::string> texts;
  for (const char* name : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                           "/usr/share/common-licenses/Artistic", "/usr/share/doc/bash/README"}) {
    std::ifstream in(name, std::ios::binary);
    if (!in) continue;
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(texts.empty()) << "no licence text found";
  texts.push_back("Na\xC3\xAFve Caf\xC3\xA9 \xC3\x9C" "BER stra\xC3\x9F" "e \xE4\xB8\xAD\xE6\x96\x87 ABC\xE4\xB8\xAD" "defGHijkl " + texts[0].substr(0, 4000));
  for (const std::string& full : texts) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::string_view text = std::string_view(full).substr(offset, 20000);
      std::u32string lowered;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
      bool in_word = false;
      for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = chars::ToLower(vesko::NextUTF8Lossy(text, &pos));
        const auto at = static_cast<std::uint32_t>(lowered.size());
        lowered += c;
        // A run of letters takes any letter; out of one, a Han, Hangul,
        // Hiragana or Katakana character is a word of its own.
        if (in_word && chars::IsLetter(c)) continue;
        if (in_word) {
          in_word = false;
          spans.back().second = at - spans.back().first;
        }
        if (chars::IsSyllabicOrIdeographic(c)) {
          spans.emplace_back(at, 1);
        } else if (chars::IsLetter(c)) {
          spans.emplace_back(at, 0);
          in_word = true;
        }
      }
      if (in_word) spans.back().second = static_cast<std::uint32_t>(lowered.size()) - spans.back().first;
      Words words;
      SplitTextIntoWords(text, &words);
      ASSERT_EQ(words.chars, lowered) << "offset " << offset;
      ASSERT_EQ(words.spans, spans) << "offset " << offset;
    }
  }
}

// The answer of whether the words are all ASCII, and the characters kept
// (every character of the text, lower-cased), on ASCII, on other letters
// and on letters outside ASCII whose lower case is ASCII.
TEST(WordsTest, AsciiWordsAndKeptCharacters) {
  const struct {
    std::string_view text;
    bool ascii;
    std::u32string chars;
  } cases[] = {
      {"Hello, World 42", true, U"hello, world 42"},
      {"na\xC3\xAFve Caf\xC3\xA9", false, U"na\u00EFve caf\u00E9"},
      {"\xE2\x84\xAA and \xC4\xB0", true, U"k and i"},     // KELVIN SIGN, I WITH DOT ABOVE
      {"\xC3\xA9 1 \xFF", false, U"\u00E9 1 \uFFFD"},       // a non-ASCII letter, a broken byte
      {"12 \xFF !", true, U"12 \uFFFD !"},                       // no words at all
  };
  for (const auto& c : cases) {
    Words words;
    EXPECT_EQ(SplitTextIntoWords(c.text, &words), c.ascii) << c.text;
    EXPECT_EQ(words.chars, c.chars) << c.text;
  }
}

TEST(DetectorTest, NothingToSay) {
  Detector d({L::German, L::English, L::French}, false, false, 0.0, &SampleStore());
  for (const char* text : {"", "123 456, !?", "   "}) {
    const auto values = d.ComputeLanguageConfidenceValues(text);
    EXPECT_EQ(values, (std::vector<ConfidenceValue>{{L::English, 0.0}, {L::French, 0.0}, {L::German, 0.0}}));
    EXPECT_EQ(d.DetectLanguageOf(text), std::make_pair(L::Unknown, false));
  }
}

TEST(DetectorTest, RuleStageDecides) {
  struct Case {
    std::vector<Language> candidates;
    const char* text;
    std::map<Language, double> want;
  };
  const Case cases[] = {
      // A script of one language.
      {{L::Greek, L::English, L::German}, "Καλημέρα κόσμε, τι κάνεις;",
       {{L::Greek, 1.0}, {L::English, 0.0}, {L::German, 0.0}}},
      // Han votes Chinese, kana Japanese: Japanese whatever the proportions.
      {{L::Chinese, L::Japanese}, "中文中文中文中文か", {{L::Chinese, 0.0}, {L::Japanese, 1.0}}},
      // A Latin word going on in kana and Han votes Japanese, which is no candidate.
      {{L::English, L::German}, "abcアイ中", {{L::English, 0.0}, {L::German, 0.0}}},
      // Unique letters.
      {{L::English, L::German, L::Polish}, "zażółć gęślą jaźń", {{L::English, 0.0}, {L::German, 0.0}, {L::Polish, 1.0}}},
  };
  for (const Case& c : cases) {
    Detector d(c.candidates, false, false, 0.0, &SampleStore());
    EXPECT_EQ(ValueMap(d.ComputeLanguageConfidenceValues(c.text)), c.want) << c.text;
  }
}

TEST(DetectorTest, RuleStageVotes) {
  Detector d({L::English, L::German, L::Chinese, L::Japanese}, false, false, 0.0, &SampleStore());
  auto rules = [&](const char* text) { return d.DetectLanguageWithRules(SplitTextIntoWords(text)); };
  // One word of ten with ß: nine Unknown votes outnumber German.
  EXPECT_EQ(rules("ich weiß nicht was das hier soll und wie es geht"), L::Unknown);
  // Exactly half Unknown keeps them (a tie), one fewer drops them.
  EXPECT_EQ(rules("weiß groß und so"), L::Unknown);
  EXPECT_EQ(rules("weiß groß fuß so"), L::German);
  EXPECT_EQ(rules("中文か"), L::Japanese);
  EXPECT_EQ(rules("中文"), L::Chinese);
  EXPECT_EQ(rules("hello world"), L::Unknown);
}

TEST(DetectorTest, Filter) {
  Detector d({L::English, L::Russian, L::German, L::Swedish, L::Finnish, L::Greek}, false, false, 0.0, &SampleStore());
  auto filter = [&](const char* text) { return d.FilterLanguagesByRules(SplitTextIntoWords(text)); };
  // Two scripts in equal numbers: every candidate stays.
  EXPECT_EQ(filter("one two three four five раз два три четыре пять"), d.languages());
  // Letters shared by a few languages, in at least half the words.
  EXPECT_EQ(filter("hätte är väl ok"), (std::vector<Language>{L::German, L::Swedish, L::Finnish}));
  // Too few such words: the languages of the script.
  EXPECT_EQ(filter("hätte das so ok"), (std::vector<Language>{L::English, L::German, L::Swedish, L::Finnish}));
  EXPECT_EQ(filter("раз два три"), (std::vector<Language>{L::Russian}));

  // A script no candidate is written in leaves nothing: every value is 0.0.
  Detector latin({L::English, L::German}, false, false, 0.0, &SampleStore());
  EXPECT_EQ(ValueMap(latin.ComputeLanguageConfidenceValues("Καλημέρα κόσμε")),
            (std::map<Language, double>{{L::English, 0.0}, {L::German, 0.0}}));
  // One script language left by the filter gets 1.0.
  EXPECT_EQ(ValueMap(d.ComputeLanguageConfidenceValues("раз два три")).at(L::Russian), 1.0);
}

TEST(DetectorTest, NgramLengthsInUse) {
  // English knows only fivegrams, German only trigrams.
  ModelStore store;
  store.registry().Register("en", FixtureFileSet(L::English, {{5, {{"aaaaa", 0.5}}}}));
  store.registry().Register("de", FixtureFileSet(L::German, {{3, {{"aaa", 0.5}}}}));
  Detector d({L::English, L::German}, false, false, 0.0, &store);
  // 119 characters: five lengths. German's trigram also serves its
  // quadrigram and fivegram tasks by back-off: 0.5 against 0.5^3.
  const auto v119 = ValueMap(d.ComputeLanguageConfidenceValues(std::string(119, 'a')));
  EXPECT_EQ(v119.at(L::English), 0.8);
  EXPECT_EQ(v119.at(L::German), 0.2);
  const auto v120 = ValueMap(d.ComputeLanguageConfidenceValues(std::string(60, 'a') + " " + std::string(60, 'a')));
  EXPECT_EQ(v120.at(L::English), 0.0);
  EXPECT_EQ(v120.at(L::German), 1.0);
}

TEST(DetectorTest, LowAccuracyMode) {
  ModelStore store;
  store.registry().Register("en", FixtureFileSet(L::English, {{3, {{"abc", 0.5}}}, {1, {{"a", 0.5}}}}));
  store.registry().Register("de", FixtureFileSet(L::German, {{3, {{"xyz", 0.5}}}, {1, {{"b", 0.5}}}}));
  Detector low({L::English, L::German}, false, true, 0.0, &store);
  EXPECT_EQ(ValueMap(low.ComputeLanguageConfidenceValues("ab")),
            (std::map<Language, double>{{L::English, 0.0}, {L::German, 0.0}}));
  EXPECT_EQ(ValueMap(low.ComputeLanguageConfidenceValues("abc")),
            (std::map<Language, double>{{L::English, 1.0}, {L::German, 0.0}}));
  // Outside low-accuracy mode two letters are scored, here on unigrams.
  Detector normal({L::English, L::German}, false, false, 0.0, &store);
  const auto two = ValueMap(normal.ComputeLanguageConfidenceValues("ab"));
  EXPECT_GT(two.at(L::English), 0.0);
  EXPECT_GT(two.at(L::German), 0.0);
}

TEST(DetectorTest, OrderAndDistance) {
  ModelStore store;
  store.registry().Register("en", FixtureFileSet(L::English, {{1, {{"a", 0.6}, {"b", 0.7}}}}));
  store.registry().Register("de", FixtureFileSet(L::German, {{1, {{"a", 0.4}, {"b", 0.3}}}}));
  store.registry().Register("fr", FixtureFileSet(L::French, {{1, {{"a", 0.6}}}}));
  Detector d({L::German, L::English}, false, false, 0.25, &store);
  EXPECT_EQ(d.ComputeLanguageConfidenceValues("a"),
            (std::vector<ConfidenceValue>{{L::English, 0.6}, {L::German, 0.4}}));
  EXPECT_EQ(d.DetectLanguageOf("a"), std::make_pair(L::Unknown, false));
  EXPECT_EQ(d.DetectLanguageOf("b"), std::make_pair(L::English, true));
  EXPECT_EQ(d.ComputeLanguageConfidence("b", L::English), 0.7);
  EXPECT_EQ(d.ComputeLanguageConfidence("b", L::French), 0.0);
  // Equal values order by language number; distance 0 needs a strictly better first value.
  Detector tie({L::French, L::English}, false, false, 0.0, &store);
  EXPECT_EQ(tie.ComputeLanguageConfidenceValues("a"),
            (std::vector<ConfidenceValue>{{L::English, 0.5}, {L::French, 0.5}}));
  EXPECT_EQ(tie.DetectLanguageOf("a"), std::make_pair(L::Unknown, false));
  EXPECT_EQ(tie.DetectLanguageOf("b"), std::make_pair(L::English, true));
}

TEST(DetectorTest, VeryLongTextFallsBackToBestTrigramSum) {
  // Each trigram is worth about -690 (English) or -702 (German): far below
  // the point where every exponential is 0 even at the thousandth root.
  testing::NgramTable en, de;
  std::string text;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      const std::string word{a, b, 'q'};
      en[word] = 1e-300;
      de[word] = 1e-305;
      text += word + " ";
    }
  }
  ModelStore store;
  store.registry().Register("en", FixtureFileSet(L::English, {{3, en}}));
  store.registry().Register("de", FixtureFileSet(L::German, {{3, de}}));
  Detector d({L::German, L::English}, false, false, 0.0, &store);
  EXPECT_EQ(d.ComputeLanguageConfidenceValues(text),
            (std::vector<ConfidenceValue>{{L::English, 1.0}, {L::German, 0.0}}));
}

TEST(DetectorTest, UndecodableModelIsFatalAlsoWhenPreloading) {
  ModelStore store;
  ModelFileSet broken;
  broken.AddOwnedFile("trigrams.pb.bin.zip", testing::ZipSingleMember("trigrams.pb.bin", "\x22\x09"));
  store.registry().Register("en", std::move(broken));
  EXPECT_THROW(Detector({L::English, L::German}, true, false, 0.0, &store), FatalError);
  Detector lazy({L::English, L::German}, false, false, 0.0, &store);
  EXPECT_THROW(lazy.ComputeLanguageConfidenceValues(std::string(130, 'a')), FatalError);
}

TEST(DetectorTest, SampleModelsDetect) {
  Detector d({L::English, L::German, L::French}, true, false, 0.0, &SampleStore());
  EXPECT_EQ(d.DetectLanguageOf("the children are playing in the garden").first, L::English);
  EXPECT_EQ(d.DetectLanguageOf("die kinder spielen im garten mit freunden").first, L::German);
  EXPECT_EQ(d.DetectLanguageOf("les enfants jouent dans le jardin").first, L::French);
  double sum = 0;
  for (const auto& v : d.ComputeLanguageConfidenceValues("the weather is nice")) sum += v.Value();
  EXPECT_NEAR(sum, 1.0, 1e-15);
}

TEST(DetectorTest, ManyThreadsGiveTheSingleThreadAnswers) {
  const std::vector<std::string> texts = {
      "the quick brown fox",
      "der schnelle braune fuchs springt",
      "le chien paresseux",
      "the weather is nice and the children are playing in the garden with their friends and this is what we "
      "think about when we remember the summer",
      "Καλημέρα",
      "mixed der the le",
  };
  // A fresh store, so that the threads also race to load the models.
  ModelStore store;
  for (Language l : {L::English, L::German, L::French}) {
    const auto* set = SampleStore().registry().Find(LanguageCode(l)).get();
    store.registry().Register(LanguageCode(l), *set);
  }
  Detector fresh({L::English, L::German, L::French, L::Greek}, false, false, 0.0, &store);
  Detector reference({L::English, L::German, L::French, L::Greek}, false, false, 0.0, &SampleStore());
  std::vector<std::vector<ConfidenceValue>> want;
  for (const auto& t : texts) want.push_back(reference.ComputeLanguageConfidenceValues(t));

  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 1000; ++k) {
          const std::size_t t = static_cast<std::size_t>(i + k) % texts.size();
          if (fresh.ComputeLanguageConfidenceValues(texts[t]) != want[t]) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

// Scoring finds a text's distinct n-grams with a table it reuses from text
// to text: on real text of many languages, cut into pieces whose sizes
// grow and shrink (so that the table is used in part, grown, and left by
// texts of more n-grams than the next), every length's keys and their order
// must be those of DistinctNgrams, and each hash HashNgramKey's.
TEST(ScoredNgramsTest, MatchDistinctNgramsOnRealText) {
  const std::vector<testing::MachineText> texts = testing::MachineTexts(12000, 60);
  ASSERT_GE(texts.size(), 20u) << "no licences, copyright files or message catalogues on this machine";
  constexpr std::size_t kCuts[] = {12000, 300, 2500, 40, 6000, 1, 700};
  std::size_t pieces = 0;
  std::size_t failures = 0;
  for (std::size_t t = 0; t < texts.size() && failures < 5; ++t) {
    const std::string& text = texts[t].text;
    std::size_t at = 0;
    for (std::size_t c = t; at < text.size() && failures < 5; ++c) {
      const std::size_t size = kCuts[c % std::size(kCuts)];
      const std::string_view piece = std::string_view(text).substr(at, size);
      at += size;
      const Words words = SplitTextIntoWords(piece);
      ++pieces;
      for (int length = 1; length <= kMaxNgramLength; ++length) {
        std::vector<NgramKey> want;
        for (const CodePointNgram& g : DistinctNgrams(words, length)) want.push_back(PackNgram(g.cps.data(), g.length));
        const ScoredNgrams got = ScoredNgramKeys(words, length);
        bool same = got.keys == want && got.hashes.size() == want.size();
        for (std::size_t i = 0; same && i < want.size(); ++i) same = got.hashes[i] == HashNgramKey(want[i]);
        if (!same) {
          ++failures;
          ADD_FAILURE() << texts[t].name << " at byte " << (at - size) << ", length " << length << ": "
                        << got.keys.size() << " keys, want " << want.size();
        }
      }
    }
  }
  EXPECT_GT(pieces, 200u);
}

// The sums of the scored rows, with the four-lane adds where the processor
// has them and with the two-lane ones, against plain adds lane by lane:
// every lane count (the unrolled ones and beyond), short and long runs of
// rows, and values of every kind a sum meets (log-probabilities, zeros of
// both signs, subnormals, large ones).
TEST(RowAddsTest, MatchPlainAddsBitForBit) {
  std::mt19937_64 rng(20261229);
  auto value = [&rng]() {
    switch (rng() % 8) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return -std::ldexp(static_cast<double>(rng() % 1000 + 1), -1070);  // subnormal
      case 3: return -static_cast<double>(rng() % 100000) * 1e290;
      default: return -std::ldexp(static_cast<double>(rng() >> 11), -50);  // about -1 to -8000
    }
  };
  std::size_t checked = 0;
  for (const bool narrow : {false, true}) {
    UseNarrowRowAddsOnly(narrow);
    for (std::size_t lanes = 0; lanes <= 40; ++lanes) {
      for (std::size_t count : {0, 1, 2, 3, 7, 32, 33}) {
        std::vector<std::vector<double>> rows(count, std::vector<double>(lanes + 1));
        for (auto& row : rows) {
          for (double& v : row) v = value();
        }
        std::vector<const double*> pointers;
        for (const auto& row : rows) pointers.push_back(row.data());
        std::vector<double> sums(lanes + 1);
        for (double& v : sums) v = value();
        std::vector<double> want = sums;
        for (const auto& row : rows) {
          for (std::size_t j = 0; j < lanes; ++j) want[j] += row[j];
        }
        AddScoredRows(sums.data(), pointers.data(), count, lanes);
        for (std::size_t j = 0; j <= lanes; ++j) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[j]), std::bit_cast<std::uint64_t>(want[j]))
              << (narrow ? "two" : "four") << "-lane adds, " << lanes << " lanes, " << count << " rows, lane " << j;
        }
        ++checked;
      }
    }
  }
  UseNarrowRowAddsOnly(false);
  EXPECT_EQ(checked, 2u * 41u * 7u);
}

}  // namespace
}  // namespace lexota
