#include "korvi/analysis/tokenizer/tokenizer.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "korvi/analysis/tokenizer/word_break.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {

TokenStream UnicodeTokenizer::Tokenize(std::string_view input) const {
  TokenStream tokens;
  if (input.empty()) return tokens;
  // A guess of one token per eight bytes, capped so that a huge input does
  // not reserve far more than it needs before the first token is seen.
  tokens.reserve(std::min<std::size_t>(input.size() / 8 + 1, 4096));
  WordSegmenter seg(input);
  std::int64_t position = 1;
  while (true) {
    seg.SkipAsciiBlanks();
    if (!seg.Next()) break;
    TokenType type;
    switch (seg.segment_class()) {
      case SegmentClass::None: continue;
      case SegmentClass::Number: type = TokenType::Numeric; break;
      case SegmentClass::Letter: type = TokenType::AlphaNumeric; break;
      case SegmentClass::Kana:
      case SegmentClass::Ideographic: type = TokenType::Ideographic; break;
      default: continue;
    }
    Token& t = tokens.emplace_back();
    t.Start = static_cast<std::int64_t>(seg.start());
    t.End = static_cast<std::int64_t>(seg.end());
    t.Term.assign(input.data() + seg.start(), seg.end() - seg.start());
    t.Position = position++;
    t.Type = type;
  }
  return tokens;
}

TokenStream SingleTokenTokenizer::Tokenize(std::string_view input) const {
  TokenStream tokens(1);
  Token& t = tokens.front();
  t.Term.assign(input);
  t.Start = 0;
  t.End = static_cast<std::int64_t>(input.size());
  t.Position = 1;
  t.Type = TokenType::AlphaNumeric;
  return tokens;
}

vesko::Status RegisterTokenizers() {
  static std::once_flag once;
  static vesko::Status status;
  std::call_once(once, [] {
    status = [] () -> vesko::Status {
      auto unicode = std::make_shared<const UnicodeTokenizer>();
      auto single = std::make_shared<const SingleTokenTokenizer>();
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenizer(
          "unicode", [unicode](const registry::Config&, registry::Cache&)
                         -> vesko::Result<std::shared_ptr<const Tokenizer>> { return unicode; }));
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenizer(
          "single", [single](const registry::Config&, registry::Cache&)
                        -> vesko::Result<std::shared_ptr<const Tokenizer>> { return single; }));
      return vesko::Ok();
    }();
  });
  return status;
}

}  // namespace korvi::analysis
