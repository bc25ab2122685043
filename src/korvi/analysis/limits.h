// How much of one field value indexing analyses.
//
// A value beyond these limits is still stored whole; only its index terms
// stop. AnalyzeFrequencies (the analysis of indexing) applies them; Analyze
// (the analysis of queries) does not.
#ifndef KORVI_ANALYSIS_LIMITS_H_
#define KORVI_ANALYSIS_LIMITS_H_

#include <cstddef>
#include <string_view>

namespace korvi::analysis {

// A term longer than this many bytes is not indexed. No word, number or
// address anyone searches for comes near it (browsers and servers refuse
// URLs of more than a few KiB), while a run of letters of megabytes (a
// pasted data blob, a hostile page) costs far more than its bytes at every
// step from the analysis to the term dictionary's builder, which keeps one
// node per byte of the term being added.
inline constexpr std::size_t kMaxIndexedTermBytes = 8 * 1024;

// Only the first this many bytes of a field value are analysed for the
// index: about 1.4 million English words, more than the longest novels and
// almost any page or file a person keeps. A token costs tens of bytes on
// its way into a segment, so a text of tens of MiB would otherwise need
// gigabytes while it is indexed.
inline constexpr std::size_t kMaxIndexedFieldBytes = 8 * 1024 * 1024;

// Only a field value's first this many distinct terms are indexed; later
// occurrences of those terms still count, new terms beyond them do not.
// Prose has far fewer: a text of a few MiB uses some tens of thousands of
// distinct words. A value of megabytes of words that never repeat (random
// tokens, a hostile page) would otherwise cost hundreds of bytes per word
// on its way into a segment, several times its own size.
inline constexpr std::size_t kMaxIndexedDistinctTerms = 200'000;

// The part of `input` that indexing analyses: all of it up to
// kMaxIndexedFieldBytes; beyond, it is cut after the last white space
// within kMaxIndexedTermBytes of the limit, so that no word is cut, or
// else at the last character boundary before the limit.
std::string_view IndexedPrefix(std::string_view input);

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_LIMITS_H_
