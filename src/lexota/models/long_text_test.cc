// The language of long texts with the shipped models: the language of most
// of the text, even when a list of names of another language ends it; and
// texts up to the bound keep the values of scoring them as one piece.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "lexota/builder.h"
#include "lexota/chars.h"
#include "lexota/detector_impl.h"
#include "lexota/language.h"
#include "lexota/models/embedded.h"

namespace lexota {
namespace {

// Held-out English lines joined until the text has `letters` letters.
std::string EnglishText(std::size_t letters) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/tools/lexota_train/heldout/en.txt");
  std::string out;
  std::size_t have = 0;
  for (std::string line; have < letters && std::getline(in, line);) {
    if (line.empty()) continue;
    for (std::size_t pos = 0; pos < line.size() && have < letters;) {
      const std::size_t at = pos;
      const char32_t c = vesko::NextUTF8Lossy(line, &pos);
      out.append(line, at, pos - at);
      if (chars::IsLetter(c)) ++have;
    }
    out.push_back('\n');
  }
  return out;
}

// A contributors' list of Finnish-looking names, as a README ends with:
// names built of Finnish syllables, nearly all different.
std::string FinnishNames(std::size_t bytes) {
  const char* syllables[] = {"ka", "la", "mi", "nen", "tu", "vi", "j\u00e4", "rvi", "kko", "lai", "ppi", "sa",
                             "ri", "ta", "hi", "ei", "uo", "yl", "\u00f6n", "k\u00e4", "ho", "ne", "pe", "so",
                             "ai", "ni", "va", "ar", "lu", "ok", "ki", "m\u00e4", "ie", "su", "us", "et"};
  std::string out = "Contributors:\n";
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  while (out.size() < bytes) {
    out += "    ";
    for (int part = 0; part < 2; ++part) {
      std::string name;
      const int n = 2 + static_cast<int>(next() % 3);
      for (int k = 0; k < n; ++k) name += syllables[next() % std::size(syllables)];
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
      out += name + (part == 0 ? " " : "\n");
    }
  }
  return out;
}

const Detector& Get(const std::unique_ptr<LanguageDetector>& d) { return dynamic_cast<const Detector&>(*d); }

TEST(LongTextTest, LanguageOfMostOfTheTextWins) {
  RegisterEmbeddedModels();
  const std::string text = EnglishText(9000) + FinnishNames(2500);
  for (bool low : {true, false}) {
    auto builder = NewLanguageDetectorBuilder();
    builder.FromAllLanguages();
    if (low) builder.WithLowAccuracyMode();
    const auto detector = builder.Build();
    // Scored as one piece, the names' new n-grams outweigh the English.
    const auto whole = Get(detector).ComputeWholeTextConfidenceValues(text);
    EXPECT_NE(whole.front().Language(), Language::English) << "low accuracy " << low;
    const auto values = detector->ComputeLanguageConfidenceValues(text);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.front().Language(), Language::English) << "low accuracy " << low;
    EXPECT_GE(values.front().Value() - values[1].Value(), 0.5) << "low accuracy " << low;
    double sum = 0;
    for (const auto& v : values) sum += v.Value();
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_EQ(detector->DetectLanguageOf(text), std::make_pair(Language::English, true));
  }
}

TEST(LongTextTest, TextsUpToTheBoundAreScoredWhole) {
  RegisterEmbeddedModels();
  const auto detector = NewLanguageDetectorBuilder().FromAllLanguages().WithLowAccuracyMode().Build();
  // Exactly the bound's letters: bit for bit the values of one piece.
  const std::string english = EnglishText(kWholeTextLetters);
  EXPECT_EQ(detector->ComputeLanguageConfidenceValues(english), Get(detector).ComputeWholeTextConfidenceValues(english));
  // One letter more is scored in sections, and is as English.
  const auto longer = detector->ComputeLanguageConfidenceValues(EnglishText(kWholeTextLetters + 1));
  EXPECT_EQ(longer.front().Language(), Language::English);
  EXPECT_GE(longer.front().Value(), 0.9);
}

}  // namespace
}  // namespace lexota
