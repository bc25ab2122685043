#include "korvi/analysis/analysis.h"

namespace korvi::analysis {

const vesko::Error ErrNoMatchingLayout = vesko::Error::Sentinel("unable to parse datetime with any of the layouts");
const vesko::Error ErrBadTimestampText = vesko::Error::Sentinel("unable to parse timestamp string");
const vesko::Error ErrTimestampOutOfRange = vesko::Error::Sentinel("timestamp out of range");

TokenStream DefaultAnalyzer::Analyze(std::string_view input) const {
  TokenStream tokens;
  if (CharFilters.empty()) {
    tokens = Tokenizer->Tokenize(input);
  } else {
    std::string filtered(input);
    for (const auto& cf : CharFilters) filtered = cf->Filter(std::move(filtered));
    tokens = Tokenizer->Tokenize(filtered);
  }
  for (const auto& tf : TokenFilters) tokens = tf->Filter(std::move(tokens));
  return tokens;
}

}  // namespace korvi::analysis
