// The query language: what a user types into a search box (words, quoted
// phrases, field:value filters, AND/OR/NOT with | and -, groups and sort:
// directives) becomes one engine query. Every syntax problem is a
// QueryError that points at the character where it happened, counted in
// code points from 1 as typed.
#ifndef VESKO_SERVER_INDEXER_QUERYBUILDER_QUERYBUILDER_H_
#define VESKO_SERVER_INDEXER_QUERYBUILDER_QUERYBUILDER_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/query/query.h"

namespace vesko::server::indexer::querybuilder {

enum TokenType : int {
  TokenWord = 0,    // a bare word, or a raw value after url: or url_re:
  TokenQuoted = 1,  // a double-quoted string, without the quotes
  TokenField = 2,   // a known field name followed by a colon
  TokenAnd = 3,
  TokenOr = 4,      // "OR" or |
  TokenNot = 5,     // "NOT" or a leading -
  TokenLParen = 6,
  TokenRParen = 7,
  TokenEOF = 8,     // end of input; never placed in a token list
};

struct Token {
  TokenType Type = TokenEOF;
  std::string Value;  // unescaped text; for a field token the name without the colon
  int start = 0;      // code-point index of the first character
  int end = 0;        // code-point index just past the last consumed character

  friend bool operator==(const Token&, const Token&) = default;
};

inline const Error ErrInvalidQuery = Error::Sentinel("invalid query");
inline const Error ErrQueryNestingTooDeep = Error::Sentinel("query nesting exceeds 128 levels");
inline const Error ErrInvalidURLRegexp = Error::Sentinel("invalid URL regexp");

// A syntax problem of a query. Converted to an Error it reads
// "invalid query at character <Position>: <Message>", stands for
// ErrInvalidQuery and continues with its cause (which carries the nesting
// and URL-regexp sentinels where they apply).
class QueryError {
 public:
  QueryError(int position, std::string message, Error cause)
      : Position(position), Message(std::move(message)), cause_(std::move(cause)) {}

  int Position;         // 1-based code-point position
  std::string Message;  // the problem in words

  std::string Text() const;
  bool Is(const Error& sentinel) const;
  const Error& Unwrap() const { return cause_; }
  Error ToError() const;
  operator Error() const { return ToError(); }  // NOLINT: lets QueryResult errors flow into Result

 private:
  Error cause_;
};

template <class T>
using QueryResult = std::expected<T, QueryError>;

// Lexes the whole text; stops at the end (the end token is not included)
// or at the first error.
QueryResult<std::vector<Token>> Tokenize(std::string_view text);

// The state of one pass over one input.
class Lexer {
 public:
  explicit Lexer(std::string_view text);
  // The next token; at the end a TokenEOF whose start and end are the input
  // length.
  QueryResult<Token> NextToken();

 private:
  QueryResult<Token> readQuoted(bool url_regexp);
  Token readRawValue(bool url_regexp);
  Token readWord(bool value_mode);

  std::u32string input;
  int pos = 0;
  int depth = 0;
  std::string pendingField;
};

// Whether `name` opens a field filter.
bool isQueryField(std::string_view name);

// Compiles query text into one engine query: tokenize, check url_re:
// values, parse, compile. Every failure is a QueryError.
QueryResult<korvi::search::query::QueryPtr> BuildValidated(std::string_view text);
// The same with a fixed current time for the relative time filters.
QueryResult<korvi::search::query::QueryPtr> BuildValidatedAt(std::string_view text,
                                                            std::chrono::system_clock::time_point now);

struct SearchText {
  std::string Query;    // the text without sort: directives
  std::string Sort;     // the sort value of the last directive; empty for relevance
  bool Found = false;   // whether a directive was found
  std::string Blanked;  // the input with directives blanked out; empty when none was found
  std::vector<int> DirectiveStarts;  // code-point index of each directive, in order
};

// Strips the sort: directives out of a search text. Never fails.
SearchText ParseSearch(std::string_view text);

// The text to embed for a semantic search: the query without standalone
// wildcards, operators spelled plainly; the text itself when it does not
// parse.
std::string RemoveStandaloneWildcards(std::string_view text);

// A range query on the index field of a time row; null when `field` is no
// time row or neither bound is given.
korvi::search::query::QueryPtr BuildTimestampRange(std::string_view field, std::optional<std::int64_t> min,
                                                   std::optional<std::int64_t> max, bool inclusive_min,
                                                   bool inclusive_max);

}  // namespace vesko::server::indexer::querybuilder

#endif  // VESKO_SERVER_INDEXER_QUERYBUILDER_QUERYBUILDER_H_
