// The table of the languages the system knows: which of them the language
// detector recognises, which analyzer of the search engine indexes each, and
// under which key its search index is stored. Every conversion of a language
// name or tag into a decision goes through here.
//
// The tables are constant after static initialisation; every function may
// run on any thread.
#ifndef VESKO_LANGUAGES_LANGUAGES_H_
#define VESKO_LANGUAGES_LANGUAGES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesko::languages {

// What a language tag resolves to.
struct Resolution {
  std::string Tag;           // canonical tag, legacy base replaced ("nb-NO")
  std::string Base;          // base language code of Tag
  std::string DetectorCode;  // Base when the detector knows it, else empty
  std::string AnalyzerName;  // analyzer name, or "default"
  std::string IndexKey;      // key of the language's own index; empty: default index

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The outcome of one language detection with its evidence.
struct Detection {
  std::string Language;  // the accepted candidate's code, else "unknown"
  std::string Candidate;  // best-scoring code; empty when nothing was scored
  double Confidence = 0;
  std::string RunnerUp;
  double RunnerUpConfidence = 0;
  double Margin = 0;  // Confidence - RunnerUpConfidence
  std::int64_t Letters = 0;
  std::string Reason;
};

// Resolves a language name or BCP 47 tag. "unknown" and "und" (any case) give
// the "unknown" resolution; every refusal is "invalid language tag %q".
Result<Resolution> Resolve(std::string_view text);

struct Candidates {
  std::set<std::string> codes;        // detector codes, duplicates collapsed
  std::vector<std::string> rejected;  // texts as given, in order
};
// Resolves each text; those that are refused or not detectable are rejected.
Candidates NormalizeCandidates(const std::vector<std::string>& texts);

// Codes of every detector language in ascending order.
std::vector<std::string> DetectorCodes();

// Detector code to the language's English name, detector languages only.
std::map<std::string, std::string> DetectorNames();

// The tag followed by its spelling with the legacy code of its base, if the
// base has one ("nb" -> "nb", "no").
std::vector<std::string> StoredTags(std::string_view tag);

}  // namespace vesko::languages

#endif  // VESKO_LANGUAGES_LANGUAGES_H_
