/*
 * Groups tokens by term, counting occurrences and, when term vectors are wanted, recording where
 * each one stood. The three public functions differ only in their input: a token stream, spans
 * over one text, or whole terms. Each wraps its input in a callback that gives a TokenView by
 * index, and the shared Count does the rest.
 */
#include "korvi/analysis/freq.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace korvi::analysis {

namespace {

// The counting of TokenFrequency over `count` tokens; `token(i)` gives the
// i-th token's term, start, end and position.
template <class TokenAt>
TokenFrequencies Count(std::size_t count, TokenAt token, std::span<const std::uint64_t> arrayPositions,
                       FieldIndexingOptions options) {
  TokenFrequencies result(count);
  // With a step of 0 the terms are still inserted, but their frequency is not raised.
  const std::int64_t step = options.SkipFreqNorm() ? 0 : 1;
  if (!options.IncludeTermVectors() || count == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      TokenFreq* tf = result.Insert(token(i).term).first;
      tf->SetFrequency(tf->Frequency() + step);
    }
    return result;
  }
  // One block serves all tokens of the call, with one place per token index, however the tokens
  // are spread over terms.
  std::shared_ptr<TokenLocationBlock> block = TokenLocationBlock::MakeUnplaced(count, arrayPositions);
  for (std::size_t i = 0; i < count; ++i) {
    const auto t = token(i);
    TokenFreq* tf = result.Insert(t.term).first;
    tf->Locations.push_back(block->Place(i, t.start, t.end, t.position));
    tf->SetFrequency(tf->Frequency() + step);
  }
  // The block is moved away here, so this has to follow the last Place call.
  result.AdoptLocations(std::move(block));
  return result;
}

// term only points into the caller's text, which must stay alive while Count runs.
struct TokenView {
  std::string_view term;
  std::int64_t start;
  std::int64_t end;
  std::int64_t position;
};

}  // namespace

TokenFrequencies TokenFrequency(const TokenStream& tokens, std::span<const std::uint64_t> arrayPositions,
                                FieldIndexingOptions options) {
  return Count(
      tokens.size(),
      [&](std::size_t i) {
        const Token& t = tokens[i];
        return TokenView{t.Term, t.Start, t.End, t.Position};
      },
      arrayPositions, options);
}

TokenFrequencies SpanFrequency(std::string_view input, std::span<const TokenSpan> spans, std::size_t max_term_bytes,
                               std::span<const std::uint64_t> arrayPositions, FieldIndexingOptions options,
                               std::int64_t* count) {
  // End is exclusive: a span from 2 to 5 is three bytes long.
  auto term_of = [&](const TokenSpan& s) { return input.substr(s.Start, s.End - s.Start); };
  auto view_of = [&](std::size_t i) {
    return TokenView{term_of(spans[i]), static_cast<std::int64_t>(spans[i].Start),
                     static_cast<std::int64_t>(spans[i].End), static_cast<std::int64_t>(i + 1)};
  };
  const bool all_kept = std::all_of(spans.begin(), spans.end(),
                                    [&](const TokenSpan& s) { return s.End - s.Start <= max_term_bytes; });
  if (all_kept) {
    *count = static_cast<std::int64_t>(spans.size());
    return Count(spans.size(), view_of, arrayPositions, options);
  }
  // The tokens left out keep their places out of the others' positions.
  std::vector<std::size_t> kept;
  // Indexes of the original spans are kept, and view_of derives the position from them. If the
  // second of three spans is too long, the others get positions 1 and 3, and count is 2.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].End - spans[i].Start <= max_term_bytes) kept.push_back(i);
  }
  *count = static_cast<std::int64_t>(kept.size());
  return Count(kept.size(), [&](std::size_t i) { return view_of(kept[i]); }, arrayPositions, options);
}

TokenFrequencies WholeTermFrequency(std::span<const std::string_view> terms,
                                    std::span<const std::uint64_t> arrayPositions, FieldIndexingOptions options) {
  // Every term is treated as a complete text of its own: it starts at 0, ends at its byte length
  // and has position 1.
  return Count(
      terms.size(),
      [&](std::size_t i) { return TokenView{terms[i], 0, static_cast<std::int64_t>(terms[i].size()), 1}; },
      arrayPositions, options);
}

}  // namespace korvi::analysis
