// The query-string lexer: a hand-written state machine that turns the
// compact query text (words, "phrases", field:value, +/-, ^boost, ~fuzziness
// and >, >=, <, <= ranges) into tokens for the grammar.
//
// Each state looks at the current character and says which state runs next
// and whether the character was consumed; a character that was not consumed
// is offered again to the next state. The lexer reads straight from the text
// it is given (no copy, no read buffer), so it is cheap to make per parse.
#ifndef KORVI_SEARCH_QUERY_STRING_LEXER_H_
#define KORVI_SEARCH_QUERY_STRING_LEXER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi::search::query::querystring {

// Token kinds; 0 is the end of the input.
enum TokenKind : int {
  kEndOfInput = 0,
  tSTRING,
  tPHRASE,
  tPLUS,
  tMINUS,
  tCOLON,
  tBOOST,
  tNUMBER,
  tGREATER,
  tLESS,
  tEQUAL,
  tTILDE,
};

// A short name of the kind, for tests and debugging.
std::string_view TokenKindName(int kind);

class QueryStringLex {
 public:
  explicit QueryStringLex(std::string_view text);

  // Returns the kind of the next token and stores its text in `text`
  // (operator tokens carry an empty text). Returns kEndOfInput at the end,
  // and also after a failure, whose message failed() / error() then give.
  int Lex(std::string& text);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  enum class State { kNone, kStart, kSingleCharOp, kPhrase, kBoost, kTilde, kNumOrStr, kStr };

  struct Step {
    State next;
    bool consumed;
  };

  void ReadRune();
  Step Run(State s);
  Step StartState();
  Step SingleCharOpState();
  Step PhraseState();
  Step BoostOrTildeState(int kind);
  Step NumOrStrState();
  Step StrState();

  // Stores the token built so far as pending and starts a new one.
  Step Complete(int kind, std::string_view text, bool consumed);
  void AppendRune(char32_t c);
  void Escape(char32_t c);
  void Reset();
  Step Fail(std::string message);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string buf_;
  State curr_state_ = State::kStart;
  bool curr_consumed_ = true;
  bool in_escape_ = false;
  bool seen_dot_ = false;
  int next_token_type_ = 0;
  std::string next_token_;
  char32_t next_rune_ = 0;
  bool at_eof_ = false;
  std::string error_;
};

}  // namespace korvi::search::query::querystring

#endif  // KORVI_SEARCH_QUERY_STRING_LEXER_H_
