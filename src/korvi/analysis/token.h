// Tokens and token streams: the vocabulary every analysis component shares.
#ifndef KORVI_ANALYSIS_TOKEN_H_
#define KORVI_ANALYSIS_TOKEN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvi::analysis {

// The kind of a token. 4 is produced by no component.
enum class TokenType : int {
  AlphaNumeric = 0,
  Ideographic = 1,
  Numeric = 2,
  DateTime = 3,
  Unigram = 5,
  Bigram = 6,
  Boolean = 7,
  IP = 8,
};

// One term produced by a tokenizer and passed through the filters. The term
// is a std::string so that the usual short terms live inline and a stream of
// tokens costs one allocation, not one per token.
struct Token {
  std::int64_t Start = 0;  // byte offset of the first byte in the analysed text
  std::int64_t End = 0;    // byte offset just past the last byte
  std::string Term;        // UTF-8
  std::int64_t Position = 0;  // from 1
  TokenType Type = TokenType::AlphaNumeric;
  // The term must be left unchanged by stemming.
  bool KeyWord = false;

  // "Start: %d  End: %d  Position: %d  Token: %s  Type: %d"
  std::string String() const;

  friend bool operator==(const Token&, const Token&) = default;
};

// Where a tokenizer's token lies in its input: its term is the input's bytes
// from Start to End. For callers that want no copy of the term.
struct TokenSpan {
  std::size_t Start = 0;
  std::size_t End = 0;
  TokenType Type = TokenType::AlphaNumeric;
};

// JSON form: "start", "end", "term", "position", "type", "keyword".
void to_json(nlohmann::json& j, const Token& token);

// An ordered list of tokens. Filters change tokens in place, drop them or
// build a new list; the list a filter returns replaces its input.
using TokenStream = std::vector<Token>;

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKEN_H_
