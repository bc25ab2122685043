#include "korvi/analysis/freq.h"

#include <memory>

namespace korvi::analysis {

namespace {

// The counting of TokenFrequency over `count` tokens; `token(i)` gives the
// i-th token's term, start, end and position.
template <class TokenAt>
TokenFrequencies Count(std::size_t count, TokenAt token, std::span<const std::uint64_t> arrayPositions,
                       FieldIndexingOptions options) {
  TokenFrequencies result(count);
  const std::int64_t step = options.SkipFreqNorm() ? 0 : 1;
  if (!options.IncludeTermVectors() || count == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      TokenFreq* tf = result.Insert(token(i).term).first;
      tf->SetFrequency(tf->Frequency() + step);
    }
    return result;
  }
  std::shared_ptr<TokenLocationBlock> block = TokenLocationBlock::MakeUnplaced(count, arrayPositions);
  for (std::size_t i = 0; i < count; ++i) {
    const auto t = token(i);
    TokenFreq* tf = result.Insert(t.term).first;
    tf->Locations.push_back(block->Place(i, t.start, t.end, t.position));
    tf->SetFrequency(tf->Frequency() + step);
  }
  result.AdoptLocations(std::move(block));
  return result;
}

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

TokenFrequencies WholeTermFrequency(std::span<const std::string_view> terms,
                                    std::span<const std::uint64_t> arrayPositions, FieldIndexingOptions options) {
  return Count(
      terms.size(),
      [&](std::size_t i) { return TokenView{terms[i], 0, static_cast<std::int64_t>(terms[i].size()), 1}; },
      arrayPositions, options);
}

}  // namespace korvi::analysis
