#include "korvi/analysis/freq.h"

#include <memory>

namespace korvi::analysis {

TokenFrequencies TokenFrequency(const TokenStream& tokens, std::span<const std::uint64_t> arrayPositions,
                                FieldIndexingOptions options) {
  TokenFrequencies result(tokens.size());
  const std::int64_t step = options.SkipFreqNorm() ? 0 : 1;

  if (!options.IncludeTermVectors() || tokens.empty()) {
    for (const Token& token : tokens) {
      TokenFreq* tf = result.Insert(token.Term).first;
      tf->SetFrequency(tf->Frequency() + step);
    }
    return result;
  }

  std::shared_ptr<TokenLocationBlock> block = TokenLocationBlock::Make(tokens.size(), arrayPositions);
  const std::span<TokenLocation> locations = block->locations();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    TokenLocation& loc = locations[i];
    loc.Start = token.Start;
    loc.End = token.End;
    loc.Position = token.Position;
    TokenFreq* tf = result.Insert(token.Term).first;
    tf->Locations.push_back(&loc);
    tf->SetFrequency(tf->Frequency() + step);
  }
  result.AdoptLocations(std::move(block));
  return result;
}

}  // namespace korvi::analysis
