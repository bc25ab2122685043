/*
 * Cuts text into tokens, either at word boundaries or as one token spanning the whole input.
 * ForEachWord drives the segmenter for both Tokenize and TokenSpans of UnicodeTokenizer, so full
 * tokens and bare spans agree. Offsets count bytes, with the end exclusive.
 */
#include "korvi/analysis/tokenizer/tokenizer.h"

#include <algorithm>
#include <memory>

#include "korvi/analysis/tokenizer/word_break.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {

namespace {

// Calls `emit(start, end, type)` for each segment that is a token, in order.
template <class Emit>
inline void ForEachWord(std::string_view input, Emit&& emit) {
  WordSegmenter seg(input);
  while (true) {
    seg.SkipAsciiBlanks();
    if (!seg.Next()) break;
    TokenType type;
    switch (seg.segment_class()) {
      // Here continue applies to the while loop, so a segment without a word class is passed over
      // and emits nothing.
      case SegmentClass::None: continue;
      case SegmentClass::Number: type = TokenType::Numeric; break;
      case SegmentClass::Letter: type = TokenType::AlphaNumeric; break;
      case SegmentClass::Kana:
      case SegmentClass::Ideographic: type = TokenType::Ideographic; break;
      default: continue;
    }
    emit(seg.start(), seg.end(), type);
  }
}

}  // namespace

TokenStream UnicodeTokenizer::Tokenize(std::string_view input) const {
  TokenStream tokens;
  if (input.empty()) return tokens;
  // A guess of one token per eight bytes, capped so that a huge input does
  // not reserve far more than it needs before the first token is seen.
  tokens.reserve(std::min<std::size_t>(input.size() / 8 + 1, 4096));
  // Only emitted tokens are counted, so skipped segments leave no gap: "a, b" gives a at bytes 0-1
  // with position 1 and b at 3-4 with position 2.
  std::int64_t position = 1;
  ForEachWord(input, [&](std::size_t start, std::size_t end, TokenType type) {
    Token& t = tokens.emplace_back();
    t.Start = static_cast<std::int64_t>(start);
    t.End = static_cast<std::int64_t>(end);
    t.Term.assign(input.data() + start, end - start);
    t.Position = position++;
    t.Type = type;
  });
  return tokens;
}

bool UnicodeTokenizer::TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const {
  // Spans are appended; what the caller already has in the vector stays.
  ForEachWord(input, [&](std::size_t start, std::size_t end, TokenType type) { out.push_back({start, end, type}); });
  return true;
}

TokenStream SingleTokenTokenizer::Tokenize(std::string_view input) const {
  // Empty input still yields one token, with an empty term and offsets 0 and 0, whereas
  // UnicodeTokenizer returns none.
  TokenStream tokens(1);
  Token& t = tokens.front();
  t.Term.assign(input);
  t.Start = 0;
  t.End = static_cast<std::int64_t>(input.size());
  t.Position = 1;
  t.Type = TokenType::AlphaNumeric;
  return tokens;
}

bool SingleTokenTokenizer::TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const {
  out.push_back({0, input.size(), TokenType::AlphaNumeric});
  return true;
}

vesko::Status RegisterTokenizers() {
  return registry::RegisterOnce([] { return [] () -> vesko::Status {
      // The factories below capture these pointers by value, so each keeps its tokenizer alive and
      // returns the same instance on every call, whatever the configuration.
      auto unicode = std::make_shared<const UnicodeTokenizer>();
      auto single = std::make_shared<const SingleTokenTokenizer>();
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenizer(
          "unicode", [unicode](const registry::Config&, registry::Cache&)
                         -> vesko::Result<std::shared_ptr<const Tokenizer>> { return unicode; }));
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenizer(
          "single", [single](const registry::Config&, registry::Cache&)
                        -> vesko::Result<std::shared_ptr<const Tokenizer>> { return single; }));
      return vesko::Ok();
    }(); });
}

}  // namespace korvi::analysis
