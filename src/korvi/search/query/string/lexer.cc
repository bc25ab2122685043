/*
 * Produces query-string tokens on demand, one per call to Lex. Lex runs state functions over the
 * current character until one of them leaves a token pending or the machine stops. The states
 * share buf_, which gathers the token's text, and the escape and dot flags; Complete hands the
 * text over and clears all three for the next token. A failure stops the machine for good, with
 * its message kept in error_.
 */
#include "korvi/search/query/string/lexer.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace korvi::search::query::querystring {

namespace {

// The characters that an escape takes alone, without its backslash.
bool IsSpecial(char32_t c) {
  switch (c) {
    case '+': case '-': case '=': case '&': case '|': case '>': case '<': case '!':
    case '(': case ')': case '{': case '}': case '[': case ']': case '^': case '"':
    case '~': case '*': case '?': case ':': case '\\': case '/': case ' ':
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Digits of other scripts count too, so a tNUMBER text is not necessarily ASCII.
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsWhiteSpace(char32_t c) {
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// A word or number ends at a plain space, or before ':', '^' and '~'.
bool EndsWord(char32_t c) { return c == ' ' || c == ':' || c == '^' || c == '~'; }

}  // namespace

std::string_view TokenKindName(int kind) {
  switch (kind) {
    case kEndOfInput: return "end";
    case tSTRING: return "tSTRING";
    case tPHRASE: return "tPHRASE";
    case tPLUS: return "tPLUS";
    case tMINUS: return "tMINUS";
    case tCOLON: return "tCOLON";
    case tBOOST: return "tBOOST";
    case tNUMBER: return "tNUMBER";
    case tGREATER: return "tGREATER";
    case tLESS: return "tLESS";
    case tEQUAL: return "tEQUAL";
    case tTILDE: return "tTILDE";
    default: return "unknown";
  }
}

QueryStringLex::QueryStringLex(std::string_view text) : in_(text) {}

int QueryStringLex::Lex(std::string& text) {
  for (;;) {
    if (next_token_type_ != 0) {
      const int kind = next_token_type_;
      // The swap brings the caller's old text into next_token_, so it has to be cleared
      // afterwards.
      text.swap(next_token_);
      next_token_.clear();
      next_token_type_ = 0;
      return kind;
    }
    // Makes the end sticky: once the machine has stopped, later calls return here without reading.
    if (curr_state_ == State::kNone) return kEndOfInput;
    // An unconsumed character is still in next_rune_; reading here regardless would lose it.
    if (curr_consumed_) ReadRune();
    const Step step = Run(curr_state_);
    curr_state_ = step.next;
    curr_consumed_ = step.consumed;
    if (curr_state_ == State::kNone && next_token_type_ == 0) return kEndOfInput;
  }
}

void QueryStringLex::ReadRune() {
  if (pos_ >= in_.size()) {
    // A NUL character in the text also reads as 0, so states must test at_eof_, not the value, to
    // find the end.
    next_rune_ = 0;
    at_eof_ = true;
    return;
  }
  char32_t c;
  const std::size_t n = vesko::DecodeUTF8(in_, pos_, &c);
  if (n == 0) {
    // Bytes that are not UTF-8 are read one at a time as U+FFFD.
    next_rune_ = 0xFFFD;
    pos_ += 1;
    return;
  }
  next_rune_ = c;
  pos_ += n;
}

QueryStringLex::Step QueryStringLex::Run(State s) {
  switch (s) {
    case State::kStart: return StartState();
    case State::kSingleCharOp: return SingleCharOpState();
    case State::kPhrase: return PhraseState();
    case State::kBoost: return BoostOrTildeState(tBOOST);
    case State::kTilde: return BoostOrTildeState(tTILDE);
    case State::kNumOrStr: return NumOrStrState();
    case State::kStr: return StrState();
    case State::kNone: break;
  }
  return {State::kNone, true};
}

void QueryStringLex::AppendRune(char32_t c) {
  if (c < 0x80) {
    buf_.push_back(static_cast<char>(c));
  } else {
    vesko::AppendUTF8(buf_, c);
  }
}

void QueryStringLex::Escape(char32_t c) {
  // "\*" gives "*", while "\o" keeps its backslash and gives "\o".
  if (!IsSpecial(c)) buf_.push_back('\\');
  AppendRune(c);
  in_escape_ = false;
}

void QueryStringLex::Reset() {
  buf_.clear();
  in_escape_ = false;
  seen_dot_ = false;
}

QueryStringLex::Step QueryStringLex::Complete(int kind, std::string_view text, bool consumed) {
  next_token_type_ = kind;
  // `text` may be a view of buf_, so it must be copied before Reset clears that buffer.
  next_token_.assign(text);
  Reset();
  return {State::kStart, consumed};
}

QueryStringLex::Step QueryStringLex::Fail(std::string message) {
  // failed() tests for a non-empty message, so an empty one would pass for a normal end.
  error_ = std::move(message);
  next_token_type_ = 0;
  return {State::kNone, true};
}

QueryStringLex::Step QueryStringLex::StartState() {
  const char32_t c = next_rune_;
  if (at_eof_) return {State::kNone, true};
  if (in_escape_) {
    // Going straight to kStr makes an escaped first character part of a word, whatever it is:
    // "\+foo" is the string "+foo", not an operator and a word.
    Escape(c);
    return {State::kStr, true};
  }
  switch (c) {
    case '"':
      return {State::kPhrase, true};
    case '+': case '-': case ':': case '<': case '=': case '>':
      // The operator is kept in buf_ because SingleCharOpState runs only after the next character
      // has been read.
      AppendRune(c);
      return {State::kSingleCharOp, true};
    case '^':
      return {State::kBoost, true};
    case '~':
      return {State::kTilde, true};
    case '\\':
      in_escape_ = true;
      return {State::kStart, true};
    default:
      break;
  }
  if (IsDecimalDigit(c)) {
    AppendRune(c);
    return {State::kNumOrStr, true};
  }
  // Runs only between tokens, so a tab is skipped here but is kept inside a word.
  if (IsWhiteSpace(c)) {
    Reset();
    return {State::kStart, true};
  }
  AppendRune(c);
  return {State::kStr, true};
}

QueryStringLex::Step QueryStringLex::SingleCharOpState() {
  int kind = 0;
  switch (buf_.empty() ? '\0' : buf_[0]) {
    case '+': kind = tPLUS; break;
    case '-': kind = tMINUS; break;
    case ':': kind = tCOLON; break;
    case '<': kind = tLESS; break;
    case '=': kind = tEQUAL; break;
    case '>': kind = tGREATER; break;
    default: return Fail("unexpected operator state");
  }
  // The current character is the one after the operator. In "+foo" it is 'f', which must be
  // offered again to start the word.
  return Complete(kind, {}, false);
}

QueryStringLex::Step QueryStringLex::PhraseState() {
  const char32_t c = next_rune_;
  if (at_eof_) return Fail("unterminated quote");
  if (in_escape_) {
    Escape(c);
    return {State::kPhrase, true};
  }
  // The quote itself ends the phrase, with no space needed: "a b"c in the input gives a phrase and
  // then the word c. An empty phrase is a token too.
  if (c == '"') return Complete(tPHRASE, buf_, true);
  if (c == '\\') {
    in_escape_ = true;
    return {State::kPhrase, true};
  }
  AppendRune(c);
  return {State::kPhrase, true};
}

QueryStringLex::Step QueryStringLex::BoostOrTildeState(int kind) {
  const char32_t c = next_rune_;
  const State self = kind == tBOOST ? State::kBoost : State::kTilde;
  // Only an unescaped space or the end stops this token, so "foo^2~1" has the boost text "2~1";
  // the number is checked later by the parser.
  if (at_eof_ || (c == ' ' && !in_escape_)) {
    return Complete(kind, buf_.empty() ? std::string_view("1") : std::string_view(buf_), true);
  }
  if (in_escape_) {
    Escape(c);
    return {self, true};
  }
  if (c == '\\') {
    in_escape_ = true;
    return {self, true};
  }
  AppendRune(c);
  return {self, true};
}

QueryStringLex::Step QueryStringLex::NumOrStrState() {
  const char32_t c = next_rune_;
  if (at_eof_ || (!in_escape_ && EndsWord(c))) {
    // A space is swallowed, but ':', '^' and '~' are offered again because each starts a token of
    // its own.
    return Complete(tNUMBER, buf_, at_eof_ || c == ' ');
  }
  if (in_escape_) {
    Escape(c);
    // An escape turns the number into a word: "5\:x" is the string "5:x".
    return {State::kStr, true};
  }
  if (c == '\\') {
    in_escape_ = true;
    return {State::kNumOrStr, true};
  }
  // One dot is allowed: "3.14" stays a number, while the second dot of "1.2.3" falls through and
  // makes it a string.
  if (c == '.' && !seen_dot_) {
    seen_dot_ = true;
    buf_.push_back('.');
    return {State::kNumOrStr, true};
  }
  AppendRune(c);
  // The digits gathered so far stay in buf_, so "12ab" becomes one string, not two tokens.
  return {IsDecimalDigit(c) ? State::kNumOrStr : State::kStr, true};
}

QueryStringLex::Step QueryStringLex::StrState() {
  const char32_t c = next_rune_;
  if (at_eof_ || (!in_escape_ && EndsWord(c))) {
    return Complete(tSTRING, buf_, at_eof_ || c == ' ');
  }
  if (in_escape_) {
    Escape(c);
    return {State::kStr, true};
  }
  if (c == '\\') {
    in_escape_ = true;
    return {State::kStr, true};
  }
  AppendRune(c);
  return {State::kStr, true};
}

}  // namespace korvi::search::query::querystring
