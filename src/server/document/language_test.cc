/*
 * Checks language detection in layers, mostly without the real models. FakeLexota feeds fixed
 * scores into LangDetector, so the thresholds and the letter count can be tested apart from any
 * n-gram result. The factory test registers the embedded models and runs one real detection. The
 * last test drives Document::ResolveLanguage through override, title fallback, HTML hint and the
 * disabled detector.
 */
#include "server/document/language.h"

#include <gtest/gtest.h>

#include "lexota/models/embedded.h"
#include "server/document/document.h"

namespace vesko::server::document {
namespace {

using L = lexota::Language;

// Scores chosen by the test.
class FakeLexota final : public lexota::LanguageDetector {
 public:
  explicit FakeLexota(std::vector<lexota::ConfidenceValue> values) : values_(std::move(values)) {}
  double ComputeLanguageConfidence(std::string_view, L) const override { return 0; }
  // Ignores the text, so a test's text matters only through the letters LangDetector counts in it.
  std::vector<lexota::ConfidenceValue> ComputeLanguageConfidenceValues(std::string_view) const override {
    return values_;
  }
  std::pair<L, bool> DetectLanguageOf(std::string_view) const override { return {L::Unknown, false}; }
  std::vector<lexota::DetectionResult> DetectMultipleLanguagesOf(std::string_view) const override { return {}; }

 private:
  std::vector<lexota::ConfidenceValue> values_;
};

// The scores are handed over in the order given, so best must be the larger one: LangDetector
// reads the first as the winner.
LangDetector Fake(double best, double second, double min_conf, L first = L::English, L runner = L::German) {
  return LangDetector(std::make_shared<FakeLexota>(std::vector<lexota::ConfidenceValue>{
                          {first, best}, {runner, second}}),
                      min_conf);
}

// Thirty letters, well above the minimum of twelve; the spaces don't count.
constexpr std::string_view kLongText = "this sentence has plenty of letters";

TEST(LangDetectorTest, Thresholds) {
  // The first three rows vary only the scores and the minimum: raising the minimum to 0.8 refuses
  // a best score of 0.6, and a margin of 0.10 is too close. The last two keep passing scores and
  // vary the text.
  struct Case {
    double best, second, min_conf;
    std::string_view text;
    std::string reason, language;
  } cases[] = {
      {0.6, 0.4, 0.5, kLongText, "accepted", "en"},
      {0.6, 0.4, 0.8, kLongText, "low_confidence", "unknown"},
      {0.55, 0.45, 0.5, kLongText, "ambiguous", "unknown"},
      {0.6, 0.4, 0.5, "abcdefghijk", "insufficient_text", "unknown"},  // 11 letters
      {0.6, 0.4, 0.5, "漢字漢字", "accepted", "en"},                    // four Han characters
  };
  for (const Case& c : cases) {
    const Detection d = Fake(c.best, c.second, c.min_conf).DetectLanguageWithEvidence(c.text);
    EXPECT_EQ(d.Reason, c.reason) << c.text << " " << c.best;
    EXPECT_EQ(d.Language, c.language) << c.text;
  }
  // A refused detection still names both languages and their margin; only Language stays
  // "unknown".
  const Detection amb = Fake(0.55, 0.45, 0.5).DetectLanguageWithEvidence(kLongText);
  EXPECT_EQ(amb.Candidate, "en");
  EXPECT_EQ(amb.RunnerUp, "de");
  EXPECT_NEAR(amb.Margin, 0.1, 1e-9);
  EXPECT_EQ(amb.Letters, 30);

  // A lone score of 1 is not accepted, because there is no runner-up to measure it against.
  LangDetector one(std::make_shared<FakeLexota>(std::vector<lexota::ConfidenceValue>{{L::English, 1}}), 0.5);
  EXPECT_EQ(one.DetectLanguageWithEvidence(kLongText).Reason, "no_scores");
  EXPECT_EQ(NullLangDetector().DetectLanguageWithEvidence(kLongText).Reason, "disabled");
}

// Letters are counted the same wherever a text's ASCII runs and other
// characters fall: every byte that borders a letter in ASCII, upper and
// lower case, and letters and marks beyond ASCII at every offset.
TEST(LangDetectorTest, CountsLettersAtAnyOffset) {
  // The expected counts are characters, not bytes: the third text has 5 + 4 letters in its two
  // accented words, 2 Han characters and 3 ASCII letters, 14 in all.
  const struct {
    std::string_view text;
    std::int64_t letters;
  } cases[] = {
      {"@AZ[`az{ 09 ~\x7F", 4},               // the bytes beside each letter range
      {"Quick BROWN foxes jump; 1234567890!", 19},
      {"na\xC3\xAFve caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 abc", 14},  // ï, é, two Han, ASCII
      {"\xFF\xFE" "abcdefgh\xC3", 8},          // broken bytes around a full step
  };
  // The scores play no part here; Letters is filled in even for the first text, whose four letters
  // are too few for detection.
  const LangDetector d = Fake(0.6, 0.4, 0.5);
  for (const auto& c : cases) {
    // Shifts the text through every position relative to the eight-byte steps. The padding adds up
    // to eight characters that are not letters, so the count must not change.
    for (std::size_t pad = 0; pad <= 8; ++pad) {
      const std::string text = std::string(pad, ' ') + std::string(c.text) + std::string(8 - pad, '.');
      EXPECT_EQ(d.DetectLanguageWithEvidence(text).Letters, c.letters) << c.text << " pad " << pad;
    }
  }
}

TEST(LanguageTest, ResolveLanguagesAndFactory) {
  EXPECT_EQ(ResolveLanguages({}).size(), 30u);
  // The result follows the detector's fixed order, not the order of the request.
  EXPECT_EQ(ResolveLanguages({"fr", "en", "de"}), (std::vector<L>{L::German, L::English, L::French}));
  // Must come before the factory calls below that build a real detector.
  lexota::RegisterEmbeddedModels();
  EXPECT_NE(dynamic_cast<const NullLangDetector*>(NewLanguageDetectorFor({"en"}, false).get()), nullptr);
  // Two candidates are given, but neither has a detector, so none remain and the null detector is
  // returned.
  EXPECT_NE(dynamic_cast<const NullLangDetector*>(NewLanguageDetectorFor({"tlh", "xx"}, false).get()), nullptr);
  auto all = NewLanguageDetectorFor({}, true);
  auto* ld = dynamic_cast<const LangDetector*>(all.get());
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->MinConfidence(), 0.5);
  auto three = NewLanguageDetectorFor({"en", "de", "fr"}, true);
  EXPECT_EQ(dynamic_cast<const LangDetector*>(three.get())->MinConfidence(), 0.8);
  // Also shows that the real scores for a plain English sentence clear the stricter 0.8 minimum in
  // low-accuracy mode.
  EXPECT_EQ(three->DetectLanguage("The quick brown fox jumps over the lazy dog and runs far away"), "en");
}

TEST(LanguageTest, HtmlHint) {
  // The cases without a hint cover an unusable lang that hides a good xml:lang, another start tag
  // before <html>, a tag that is never closed, an undetermined language, and a tag pushed past the
  // 65536-byte limit by 70000 spaces.
  struct Case {
    std::string html;
    std::string tag;  // empty: no hint
  } cases[] = {
      {R"(<html lang="en-GB"><body>x)", "en-GB"},
      {"<!-- c --><!DOCTYPE html><html xml:lang='pt-BR'>", "pt-BR"},
      {R"(<html xml:lang="fr" lang="de">)", "de"},
      {R"(<html lang="!!" xml:lang="fr">)", ""},
      {"<body><html lang=fr>", ""},
      {"<html lang=fr", ""},
      {"<html lang=und>", ""},
      {std::string(70000, ' ') + "<html lang=fr>", ""},
  };
  for (const Case& c : cases) {
    auto hint = htmlLanguageHint(c.html);
    EXPECT_EQ(hint ? hint->Tag : "", c.tag) << c.html.substr(0, 60);
  }
}

TEST(ResolveLanguageTest, OverrideTitleAndHint) {
  // Either fake accepts its first language for any text with enough letters: 0.9 beats the minimum
  // and the margin is 0.8.
  const LangDetector en = Fake(0.9, 0.1, 0.5);
  const LangDetector de = Fake(0.9, 0.1, 0.5, L::German, L::English);

  Document over;
  over.LanguageOverride = "sv";
  // The override is taken before the detector is looked at, so a null pointer does no harm.
  over.ResolveLanguage(nullptr);
  EXPECT_EQ(over.Language, "sv");

  Document web;
  // Eight letters are too few, so the title decides; this relies on a fresh Document being of type
  // Web.
  web.Text = "tiny word";
  web.Title = "A long English sentence about many things";
  web.ResolveLanguage(&en);
  EXPECT_EQ(web.Language, "en");
  Document local = web;
  local.Type = DocType::Local;
  // The copy starts with "en" from the web document, so "unknown" shows that the old value is
  // overwritten and the title ignored.
  local.ResolveLanguage(&en);
  EXPECT_EQ(local.Language, "unknown");

  Document page;
  page.Text = kLongText;
  page.HTML = R"(<html lang="en-GB">)";
  page.ResolveLanguage(&en);
  EXPECT_EQ(page.Language, "en-GB");
  // The text now reads as German while the page declares English, so the hint is dropped and the
  // detected language stands.
  page.ResolveLanguage(&de);
  EXPECT_EQ(page.Language, "de");
  NullLangDetector null;
  page.ResolveLanguage(&null);
  EXPECT_EQ(page.Language, "unknown");
  // A null pointer behaves like the null detector: the page's lang attribute is not used as a
  // substitute.
  page.ResolveLanguage(nullptr);
  EXPECT_EQ(page.Language, "unknown");
}

}  // namespace
}  // namespace vesko::server::document
