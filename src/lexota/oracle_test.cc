// Confidence values checked against an independent reference written with
// Python's decimal module (testdata/confidence_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/wait.h>

#include "base/testing/temp_dir.h"
#include "lexota/decimal.h"
#include "lexota/detector_impl.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using L = Language;
using testing::NgramTable;

// One scenario, given both to the detector and, as tab-separated lines, to the reference script.
// `name` joins the two sets of results, so it must be unique, and neither it nor `text` may
// contain a tab or a line break.
struct OracleCase {
  std::string name;
  std::vector<Language> languages;
  std::map<Language, std::map<int, NgramTable>> models;
  std::string text;
};

// Three-letter words "aaa", "aab", ...: each word is one trigram.
std::vector<std::string> Trigrams(int n, char first = 'a') {
  // Counts in base 26 with the last letter fastest: i = 27 gives "abb". With `first` = 'x' the
  // leading character stays a letter only for i below 3 * 676.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string{static_cast<char>(first + i / 676 % 26), static_cast<char>('a' + i / 26 % 26),
                              static_cast<char>('a' + i % 26)});
  }
  return out;
}

// A text of trigram words whose scores are k·ln(p) per language; filler
// words that no model knows bring it above 120 letters.
OracleCase TrigramCase(std::string name, const std::vector<std::pair<Language, std::vector<double>>>& per_word) {
  OracleCase c;
  c.name = std::move(name);
  std::size_t words = 0;
  // Languages may list different numbers of probabilities. The text gets as many words as the
  // longest list, and a language with a shorter one simply lacks the last trigrams in its table.
  for (const auto& [l, probs] : per_word) words = std::max(words, probs.size());
  const auto grams = Trigrams(static_cast<int>(words));
  for (const auto& [l, probs] : per_word) {
    c.languages.push_back(l);
    NgramTable t;
    for (std::size_t i = 0; i < probs.size(); ++i) t[grams[i]] = probs[i];
    c.models[l][3] = t;
  }
  for (const auto& g : grams) c.text += g + " ";
  // Forty words of three letters are 120 letters, so a single known word already takes the text
  // above that.
  for (const auto& g : Trigrams(40, 'x')) c.text += g + " ";
  return c;
}

// Builds two kinds of case: short and long texts scored with trained models, and trigram cases
// whose probabilities are chosen so that the summed logarithm S lands in a particular numeric
// range.
std::vector<OracleCase> Cases() {
  std::vector<OracleCase> cases;
  const std::pair<Language, const char*> samples[] = {
      {L::English, "the quick brown fox jumps over the lazy dog while the children are playing in the garden"},
      {L::German, "der schnelle braune fuchs springt über den faulen hund während die kinder im garten spielen"},
      {L::French, "le renard brun rapide saute par dessus le chien paresseux pendant que les enfants jouent"},
  };
  std::map<Language, std::map<int, NgramTable>> trained;
  for (const auto& [l, text] : samples) trained[l] = testing::TrainModels(text);
  for (const char* text : {"the children are playing", "die kinder spielen", "garden", "quick fox",
                           "les enfants jouent dans le jardin", "xyz"}) {
    cases.push_back({std::string("short:") + text, {L::German, L::English, L::French}, trained, text});
  }
  cases.push_back({"long",
                   {L::English, L::German, L::French},
                   trained,
                   "the quick brown fox jumps over the lazy dog while the children are playing in the garden "
                   "der schnelle braune fuchs springt den faulen hund"});

  // Five such words sum to about -3453.9, far below what a double can hold as e^S. In "taylor",
  // German's 2e-300 adds ln 2, about 0.69, and French's 1.1e-300 adds about 0.10, which fixes the
  // ranking checked further down.
  const double tiny = 1e-300;  // ln = -690.78
  // Every score below the double range: the thousandth-root path.
  cases.push_back(TrigramCase("taylor", {{L::English, std::vector<double>(5, tiny)},
                                         {L::German, {tiny, tiny, tiny, tiny, 2e-300}},
                                         {L::French, {tiny, tiny, tiny, tiny, 1.1e-300}}}));
  // One score in the double range (subnormal e^S), one just below it.
  cases.push_back(TrigramCase("mixed", {{L::English, {std::exp(-372.0), std::exp(-372.0)}},
                                        {L::German, {std::exp(-372.7), std::exp(-372.7)}}}));
  // Around the point where e^(S/1000) rounds to 0 at 25 places.
  cases.push_back(TrigramCase("cutoff", {{L::English, std::vector<double>(84, std::exp(-58000.0 / 84))},
                                         {L::German, std::vector<double>(84, std::exp(-58300.0 / 84))},
                                         {L::French, std::vector<double>(84, std::exp(-59000.0 / 84))}}));
  // Everything rounds to 0: the best trigram sum wins.
  cases.push_back(TrigramCase("fallback", {{L::English, std::vector<double>(100, tiny)},
                                           {L::German, std::vector<double>(100, 1e-290)},
                                           {L::French, std::vector<double>(99, tiny)}}));
  return cases;
}

// Seventeen significant digits are enough to read back the identical double, so the reference
// starts from the same probabilities as the detector.
std::string Number(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Runs each case through a Detector while writing the same case to one input file, runs the script
// once over that file, and then compares the two sets of values. The results meet in maps keyed by
// case name and language number.
TEST(ConfidenceOracleTest, MatchesDecimalReference) {
  const std::string script = std::string(VESKO_SOURCE_DIR) + "/src/lexota/testdata/confidence_oracle.py";
  const std::vector<OracleCase> cases = Cases();
  vesko::testing::TempDir dir;
  std::ostringstream input;
  std::map<std::string, std::map<int, double>> got;
  for (const OracleCase& c : cases) {
    // A new store for each case keeps the models registered for one case from scoring another.
    ModelStore store;
    input << "case\t" << c.name << "\n";
    for (Language l : c.languages) input << "lang\t" << static_cast<int>(l) << "\n";
    for (const auto& [l, models] : c.models) {
      store.registry().Register(LanguageCode(l), testing::FixtureFileSet(l, models));
      for (const auto& [length, table] : models) {
        for (const auto& [g, p] : table) {
          input << "model\t" << static_cast<int>(l) << "\t" << length << "\t" << g << "\t" << Number(p) << "\n";
        }
      }
    }
    input << "text\t" << c.text << "\nend\n";
    Detector d(c.languages, false, false, 0.0, &store);
    for (const ConfidenceValue& v : d.ComputeLanguageConfidenceValues(c.text)) {
      got[c.name][static_cast<int>(v.Language())] = v.Value();
    }
  }
  const auto in_path = dir.Write("cases.txt", input.str());
  const auto out_path = dir / "values.txt";
  const std::string command = "python3 '" + script + "' '" + in_path.string() + "' > '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  // 127 is the shell's exit status for a command it cannot find. Only that skips the test; any
  // other failure of the script is an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(status, 0) << command;

  std::ifstream out(out_path);
  std::string line;
  std::size_t compared = 0;
  std::map<std::string, std::map<int, double>> want;
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    std::string name, lang, value;
    std::getline(fields, name, '\t');
    std::getline(fields, lang, '\t');
    std::getline(fields, value, '\t');
    // strtod turns the printed value into a double, which allows the exact comparison below.
    want[name][std::stoi(lang)] = std::strtod(value.c_str(), nullptr);
  }
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case absent from the script's output gets an empty map here through operator[], so its
    // size of 0 fails the assertion instead of passing unnoticed.
    ASSERT_EQ(want[c.name].size(), c.languages.size());
    for (const auto& [l, v] : want[c.name]) {
      // A language the detector returned no value for reads as 0.0 from `got`, so it matches only
      // if the reference also says 0.
      EXPECT_EQ(got[c.name][l], v) << String(static_cast<Language>(l)) << " " << Number(got[c.name][l]) << " vs "
                                   << Number(v);
      ++compared;
    }
  }
  // Six short texts and the long one with three languages each, then "taylor", "mixed", "cutoff"
  // and "fallback": 32 values. The total guards against loops that compared less than intended.
  EXPECT_EQ(compared, 3 * 7 + 3 + 2 + 3 + 3u);
  // The cases reach the paths they are named for.
  EXPECT_EQ(want["fallback"][static_cast<int>(L::German)], 1.0);
  EXPECT_GT(want["taylor"][static_cast<int>(L::German)], want["taylor"][static_cast<int>(L::French)]);
  EXPECT_GT(want["taylor"][static_cast<int>(L::French)], want["taylor"][static_cast<int>(L::English)]);
  EXPECT_GT(want["taylor"][static_cast<int>(L::English)], 0.0);
  // S/1000 is about -58 for English, -58.3 for German and -59 for French. The first two both
  // become one unit in the 25th decimal place and share the total equally, while the third becomes
  // 0.
  EXPECT_EQ(want["cutoff"][static_cast<int>(L::English)], 0.5);
  EXPECT_EQ(want["cutoff"][static_cast<int>(L::German)], 0.5);
  EXPECT_EQ(want["cutoff"][static_cast<int>(L::French)], 0.0);

}

// Pins the decimal helpers on their own, so that a mismatch in the comparison with the reference
// can be narrowed down to them or to the scoring.
TEST(DecimalTest, Paths) {
  // Above the underflow point e^S is the double itself.
  const decimal::Decimal e = decimal::Exponential(-1.0);
  // The value is mantissa times ten to the exponent, here the 17 digits of the double nearest to
  // e^-1.
  EXPECT_EQ(e.mantissa.get_str() + "e" + std::to_string(e.exponent), "36787944117144233e-17");
  // The smallest positive double is about 4.94e-324, but its shortest decimal form that reads back
  // the same is the single digit 5.
  EXPECT_EQ(decimal::FromShortestDouble(5e-324).mantissa, 5);
  EXPECT_EQ(decimal::FromShortestDouble(5e-324).exponent, -324);
  // The result is an integer in units of 10^-25, so 1 comes out as 1 followed by 25 zeros.
  EXPECT_EQ(decimal::ExpTo25Places(0.0).get_str(), "10000000000000000000000000");
  EXPECT_EQ(decimal::ExpTo25Places(-1.0).get_str(), "3678794411714423215955238");  // e^-1 to 25 places
  EXPECT_EQ(decimal::ExpTo25Places(-58.3).get_str(), "1");  // 4.8e-26: half away from zero
  EXPECT_EQ(decimal::ExpTo25Places(-59.0).get_str(), "0");
  // The thousandth of the score decides: -60 rounds to 0 at 25 places, while -58 still leaves one
  // unit.
  EXPECT_TRUE(decimal::Exponential(-60000.0).IsZero());
  EXPECT_FALSE(decimal::Exponential(-58000.0).IsZero());
  // When all inputs are zero there is no sum to divide by, and the empty result tells the caller
  // so.
  EXPECT_TRUE(decimal::Normalize({decimal::Decimal{0, 0}}).empty());
}

}  // namespace
}  // namespace lexota
