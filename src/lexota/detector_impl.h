// The detector's implementation, shared by the builder, the benchmarks and
// the tests.
#ifndef VESKO_LEXOTA_DETECTOR_IMPL_H_
#define VESKO_LEXOTA_DETECTOR_IMPL_H_

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lexota/detector.h"
#include "lexota/language.h"
#include "lexota/model.h"
#include "lexota/ngram.h"
#include "lexota/ngram_index.h"

namespace lexota {

// The lower-cased words of a text: each Han, Hangul, Hiragana or Katakana
// character at which a word starts is a word of its own; any other letter
// starts a word that takes the longest run of letters.
Words SplitTextIntoWords(std::string_view text);
// The same into `words`, whose buffers are reused; true when every
// character of the words is ASCII.
bool SplitTextIntoWords(std::string_view text, Words* words);

// Byte spans (start, end) of the same words in the text as it stands.
std::vector<std::pair<std::size_t, std::size_t>> FindWordSpans(std::string_view text);

// A text of more letters than this is scored in sections of about
// kSectionLetters letters, weighed by their letters; shorter texts are
// scored as one piece.
inline constexpr std::size_t kWholeTextLetters = 5000;
inline constexpr std::size_t kSectionLetters = 2000;
// The most sections of a long text that are scored, spread evenly over it.
inline constexpr std::size_t kMaxScoredSections = 64;

// Byte spans of the tokens of multi-language detection: leading white
// space, one Han, Hangul, Hiragana or Katakana character or a run of
// letters, apostrophes and hyphens, then digits and punctuation, then white
// space.
std::vector<std::pair<std::size_t, std::size_t>> FindTokenSpans(std::string_view text);

// The distinct n-grams of `length` (1 to 5) characters of the words as
// scoring finds them, with the thread's reused table, in the order of their
// first occurrence, and the HashNgramKey of each.
struct ScoredNgrams {
  std::vector<NgramKey> keys;
  std::vector<std::uint64_t> hashes;
};
ScoredNgrams ScoredNgramKeys(const Words& words, int length);

// How often the calling thread's kept rows (rows of n-grams kept between
// texts) were made anew: for a scoring of other languages, lengths or
// indexes, and when full and no longer answering most of a text's n-grams.
struct KeptRowsResets {
  std::uint64_t for_other_scoring = 0;
  std::uint64_t when_stale = 0;
};
KeptRowsResets ThreadKeptRowsResets();
// For tests, so that the kept rows fill within a few texts: the most rows
// a thread keeps when it makes them anew from now on, below the usual
// bound (0: the usual bound). Returns the limit before.
std::size_t LimitKeptRows(std::size_t rows);

// Scoring adds each distinct n-gram's row of back-off values, one lane per
// scored language, to the sums, in n-gram order: four lanes to a register
// where the processor has 256-bit registers, else two. With `on`, every
// thread uses the two-lane adds from now on (for tests that compare both);
// returns whether the processor has the four-lane ones.
bool UseNarrowRowAddsOnly(bool on);
// Adds the first `lanes` values of each of `count` rows to `sums`, as
// scoring does.
void AddScoredRows(double* sums, const double* const* rows, std::size_t count, std::size_t lanes);

class Detector final : public LanguageDetector {
 public:
  // `languages`: the candidates (at least two distinct, checked by the
  // builder). With `preload`, every model of the candidates is loaded before
  // the constructor returns.
  Detector(std::vector<Language> languages, bool preload, bool low_accuracy, double minimum_relative_distance,
           ModelStore* store = &DefaultModelStore());

  double ComputeLanguageConfidence(std::string_view text, Language language) const override;
  std::vector<ConfidenceValue> ComputeLanguageConfidenceValues(std::string_view text) const override;
  std::pair<Language, bool> DetectLanguageOf(std::string_view text) const override;
  std::vector<DetectionResult> DetectMultipleLanguagesOf(std::string_view text) const override;

  const std::vector<Language>& languages() const { return languages_; }
  double minimum_relative_distance() const { return minimum_relative_distance_; }
  bool is_low_accuracy_mode_enabled() const { return low_accuracy_; }
  const std::vector<Language>& languages_with_unique_characters() const { return languages_with_unique_characters_; }
  std::map<Alphabet, Language> one_language_alphabets() const;

  // The stages, over the lower-cased words.
  Language DetectLanguageWithRules(const Words& words) const;
  std::vector<Language> FilterLanguagesByRules(const Words& words) const;
  void PreloadLanguageModels() const;

  // The values of the text scored as one piece, whatever its length.
  std::vector<ConfidenceValue> ComputeWholeTextConfidenceValues(std::string_view text) const;

  // A copy with the same settings and derived tables and other candidates.
  Detector WithCandidates(std::vector<Language> languages) const;

 private:
  using ProbabilityTable = std::vector<std::pair<Language, double>>;
  using UnigramCounts = std::vector<std::pair<Language, std::uint32_t>>;
  // The joined index of each length, by length (entry 0 unused).
  using IndexesByLength = std::array<std::shared_ptr<const NgramIndex>, kMaxNgramLength + 1>;

  bool IsCandidate(Language language) const {
    const int i = static_cast<int>(language);
    return i >= 0 && i <= kLanguageCount && candidate_[static_cast<std::size_t>(i)];
  }
  const LanguageModel* Model(Language language, int length) const;
  // `keys`: the distinct n-grams of `length` characters, in text order,
  // scored for the languages given lanes by the detection's back-off rows;
  // with `keep_rows`, the n-grams' rows are kept for the next length.
  ProbabilityTable LookUpLanguageModels(std::span<const NgramKey> keys, int length,
                                        const std::vector<Language>& languages, const IndexesByLength& indexes,
                                        bool keep_rows) const;
  UnigramCounts CountUnigrams(std::span<const NgramKey> unigrams, const ProbabilityTable& table,
                              const std::vector<Language>& languages, const NgramIndex& index) const;
  // The stages' answer for words of ASCII letters only, which are Latin and
  // none of the letters the rules look for: no rule decides, and the filter
  // keeps the candidates written in Latin (latin_candidates_).
  void DeriveAsciiShortcut();

  std::vector<Language> languages_;
  std::bitset<kLanguageCount + 1> candidate_;
  double minimum_relative_distance_;
  bool low_accuracy_;
  std::vector<Language> languages_with_unique_characters_;
  // Each unique letter of those languages with its language, by letter, so
  // that the rule stage finds a letter's languages without scanning them all.
  std::vector<std::pair<char32_t, Language>> unique_letter_languages_;
  // Alphabet to the one candidate written in it, Unknown for none.
  std::array<Language, kAlphabetCount> one_language_alphabets_;
  // Whether DeriveAsciiShortcut's answer holds for these tables; the
  // candidates written in Latin, in candidate order.
  bool ascii_shortcut_ = false;
  std::vector<Language> latin_candidates_;
  ModelStore* store_;
};

}  // namespace lexota

#endif  // VESKO_LEXOTA_DETECTOR_IMPL_H_
