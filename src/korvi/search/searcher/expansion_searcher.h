// Searchers that expand a pattern into the dictionary terms of one field it
// matches and then search for any of them: prefix, term range, regular
// expression and fuzzy (edit distance).
//
// Each uses the reader's automaton capability when it has one and otherwise
// walks the dictionary, testing every term itself. User-typed patterns are
// bounded: the walk honours the search's cancellation, and an expansion
// beyond MaxExpansionTerms is answered by one constant-score searcher over
// the union of the terms' postings instead of one scored member per term.
#ifndef KORVI_SEARCH_SEARCHER_EXPANSION_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_EXPANSION_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace re2 {
class RE2;
}

namespace korvi::search::searcher {

// The largest edit distance a fuzzy search accepts.
inline constexpr int kMaxFuzziness = 2;

// The most terms an expansion searches one by one (scored, with locations).
// Beyond it the expansion is searched as a whole with a constant score
// (unless term locations are requested). 0 means no cap.
inline std::size_t MaxExpansionTerms = 4096;

// The most terms a pattern whose only text is one character expands to: a
// prefix of one letter ("e*"), or one letter anywhere in a term (".*e.*",
// what a typed letter becomes on the address fields). While a word is
// typed, its first letter would otherwise expand to a large part of the
// dictionary (every address holds an "e") and cost more than every later
// keystroke. The terms held by the most documents are kept, in dictionary
// order among equals; 0 means no bound.
inline std::size_t MaxOneCharacterExpansionTerms = 256;

// Whether `pattern` (a regular expression as the wildcard and address
// queries write them, with or without a leading "(?i)") has one character as
// its only text: "e.*", ".*e.*", "\\..*".
bool IsOneCharacterPattern(std::string_view pattern);

// From this many terms on, an expansion within that cap whose documents
// each hold one of the terms (keyword fields) is searched from the postings
// read term by term, with the very scores, order and locations of one
// scored member per term, instead of opening a cursor per term. A pattern
// whose postings are kept with the snapshot for later searches uses it
// from the heap-form size of a disjunction on. 0 switches it off.
inline std::size_t MinScoredUnionTerms = 64;

// The compiled pattern the regexp searcher tests dictionary terms with.
class Regexp {
 public:
  virtual ~Regexp() = default;
  // Byte offsets [start, end) of the first (leftmost-first) match.
  virtual std::optional<std::pair<std::size_t, std::size_t>> FindStringIndex(std::string_view text) const = 0;
  // The text every match begins with, and whether it is the whole pattern.
  virtual std::pair<std::string, bool> LiteralPrefix() const = 0;
  virtual std::string String() const = 0;
};

// RE2 syntax (linear time, bounded memory), leftmost-first matching. The
// compile error is RE2's message.
vesko::Result<std::unique_ptr<Regexp>> CompileRegexp(std::string_view pattern);

vesko::Result<std::unique_ptr<Searcher>> NewTermPrefixSearcher(const korvi::SearchContext* context,
                                                               korvi::IndexReader& reader, std::string_view prefix,
                                                               std::string_view field, double boost,
                                                               const SearcherOptions& options);

// Absent min: from the first term; absent max: no upper bound. Absent
// min_inclusive means inclusive, absent max_inclusive exclusive.
vesko::Result<std::unique_ptr<Searcher>> NewTermRangeSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::optional<std::string_view> min,
    std::optional<std::string_view> max, std::optional<bool> min_inclusive, std::optional<bool> max_inclusive,
    std::string_view field, double boost, const SearcherOptions& options);

// Terms the pattern matches as a whole.
vesko::Result<std::unique_ptr<Searcher>> NewRegexpStringSearcher(const korvi::SearchContext* context,
                                                                 korvi::IndexReader& reader, std::string_view pattern,
                                                                 std::string_view field, double boost,
                                                                 const SearcherOptions& options);
vesko::Result<std::unique_ptr<Searcher>> NewRegexpSearcher(const korvi::SearchContext* context,
                                                           korvi::IndexReader& reader, const Regexp& pattern,
                                                           std::string_view field, double boost,
                                                           const SearcherOptions& options);

// Terms within `fuzziness` edits (0 to kMaxFuzziness) of `term` that share
// its first `prefix_length` bytes (rounded up to a whole UTF-8 character).
vesko::Result<std::unique_ptr<Searcher>> NewFuzzySearcher(const korvi::SearchContext* context,
                                                          korvi::IndexReader& reader, std::string_view term,
                                                          int prefix_length, int fuzziness, std::string_view field,
                                                          double boost, const SearcherOptions& options);
vesko::Result<std::unique_ptr<Searcher>> NewAutoFuzzySearcher(const korvi::SearchContext* context,
                                                              korvi::IndexReader& reader, std::string_view term,
                                                              int prefix_length, std::string_view field,
                                                              double boost, const SearcherOptions& options);

// By the term's length in bytes: more than 5 → 2, more than 2 → 1, else 0.
int GetAutoFuzziness(std::string_view term);

// The leading part of `term` of at least `prefix_length` bytes, ending on a
// UTF-8 character boundary.
std::string_view FuzzyPrefix(std::string_view term, int prefix_length);

// The dictionary terms a pattern expands to, for tests and diagnostics.
struct RegexpCandidates {
  std::vector<std::string> candidates;
  std::uint64_t bytes_read = 0;
};
struct FuzzyCandidates {
  std::vector<std::string> candidates;
  std::vector<std::uint8_t> edit_distances;
  std::uint64_t bytes_read = 0;
};
vesko::Result<RegexpCandidates> FindRegexpCandidateTerms(const korvi::SearchContext* context,
                                                         korvi::IndexReader& reader, const Regexp& pattern,
                                                         std::string_view field, std::string_view prefix);
vesko::Result<FuzzyCandidates> FindFuzzyCandidateTerms(const korvi::SearchContext* context,
                                                       korvi::IndexReader& reader, std::string_view term,
                                                       int fuzziness, std::string_view field,
                                                       std::string_view prefix);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_EXPANSION_SEARCHER_H_
