// Counting a field's tokens by term.
#ifndef KORVI_ANALYSIS_FREQ_H_
#define KORVI_ANALYSIS_FREQ_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "korvi/analysis/token.h"
#include "korvi_index_api/options.h"
#include "korvi_index_api/token_frequencies.h"

namespace korvi::analysis {

// Counts `tokens` by term. With term vectors in `options`, one location per
// token (all in one block, in stream order, sharing one copy of
// `arrayPositions` and an empty field name) is attached to its term. Every token adds one to its
// term's frequency unless `options` skips frequencies and norms.
TokenFrequencies TokenFrequency(const TokenStream& tokens, std::span<const std::uint64_t> arrayPositions,
                                FieldIndexingOptions options);

// TokenFrequency of one token per term of `terms`, in order, each spanning
// its whole term (from 0 to the term's length) at position 1: the analysis
// of a value indexed as its own terms, such as a number at its precisions,
// without making the tokens.
TokenFrequencies WholeTermFrequency(std::span<const std::string_view> terms,
                                    std::span<const std::uint64_t> arrayPositions, FieldIndexingOptions options);

// TokenFrequency of the tokens a tokenizer cut at `spans` of `input` (each
// one's term the bytes it spans, its position one more than its index), less
// those whose term is longer than `max_term_bytes`, without making the
// tokens. `*count` gets the number of tokens counted.
TokenFrequencies SpanFrequency(std::string_view input, std::span<const TokenSpan> spans, std::size_t max_term_bytes,
                               std::span<const std::uint64_t> arrayPositions, FieldIndexingOptions options,
                               std::int64_t* count);

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_FREQ_H_
