/*
 * Splits query text into tokens, decoding it to code points first so that offsets count
 * characters, not bytes. Tokenize calls NextToken until the input ends, and NextToken picks a
 * reader for quotes, addresses or words from the next character and the pending field. Two pieces
 * of state outlive a call: the field just read, which decides how its value is scanned, and the
 * count of open parentheses, which decides whether a closing one may end an address. Tokens must
 * therefore be read in order from one Lexer.
 */
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "server/indexer/querybuilder/internal.h"
#include "server/indexer/searchschema/searchschema.h"

namespace vesko::server::indexer::querybuilder {
bool isSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string encodeText(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AppendUTF8(out, c);
  return out;
}

std::u32string decodeText(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(text, i, &cp);
    // One undecodable byte yields one replacement character and advances one byte, so the loop
    // ends on malformed input too.
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string QueryError::Text() const { return fmt::format("invalid query at character {}: {}", Position, Message); }

bool QueryError::Is(const Error& sentinel) const { return ToError().Is(sentinel); }

Error QueryError::ToError() const { return Error::WithSentinel(Text(), ErrInvalidQuery, cause_); }

QueryError diagnostic(const Token& tok, std::string message, std::optional<Error> cause) {
  // Copies the message before the next line moves it. That line also turns the zero-based offset
  // into a position counted from one.
  Error c = cause ? *std::move(cause) : Error(message);
  return QueryError(tok.start + 1, std::move(message), std::move(c));
}

bool isQueryField(std::string_view name) {
  constexpr std::string_view kMetadata = "metadata.";
  // The bare prefix fails the length test and goes to the schema lookup, while metadata.x passes
  // without one.
  if (name.size() > kMetadata.size() && name.starts_with(kMetadata)) return true;
  return searchschema::FieldByName(name) != nullptr;
}

Lexer::Lexer(std::string_view text) : input(decodeText(text)) {}

QueryResult<Token> Lexer::NextToken() {
  const int n = static_cast<int>(input.size());
  while (pos < n && isSpace(input[pos])) ++pos;
  if (pos >= n) return Token{TokenEOF, "", n, n};
  // Taken and cleared together, so a field governs one value unless the minus branch puts it back.
  std::string field = std::move(pendingField);
  pendingField.clear();
  const int start = pos;
  const char32_t c = input[pos];
  Token tok;
  if (c == U'"') {
    auto q = readQuoted(field == "url_re");
    if (!q) return std::unexpected(std::move(q).error());
    tok = *std::move(q);
  } else if (field == "url_re") {
    // Tested ahead of the operators, so a leading minus, parenthesis or bar reaches the
    // expression.
    tok = readRawValue(true);
  } else if (c == U'-' && pos + 1 < n && !isSpace(input[pos + 1]) && input[pos + 1] != U')' &&
             input[pos + 1] != U'|') {
    ++pos;
    // In url:-x the x must still be read as an address.
    pendingField = std::move(field);
    return Token{TokenNot, "-", start, pos};
  } else if (c == U'(') {
    // The field is not put back, so OR inside url:(a OR b) is an operator.
    ++pos;
    ++depth;
    return Token{TokenLParen, "(", start, pos};
  } else if (c == U')') {
    ++pos;
    --depth;
    return Token{TokenRParen, ")", start, pos};
  } else if (c == U'|') {
    ++pos;
    return Token{TokenOr, "|", start, pos};
  } else if (field == "url") {
    tok = readRawValue(false);
  } else {
    tok = readWord(!field.empty());
  }
  tok.start = start;
  tok.end = pos;
  return tok;
}

QueryResult<Token> Lexer::readQuoted(bool url_regexp) {
  const int open = pos;
  ++pos;
  std::string value;
  const int n = static_cast<int>(input.size());
  for (;;) {
    if (pos >= n) {
      return std::unexpected(diagnostic(Token{TokenQuoted, "", open, open}, "unclosed quote; add a closing double quote"));
    }
    const char32_t c = input[pos++];
    if (c == U'"') break;
    if (c == U'\\' && pos < n) {
      const char32_t e = input[pos++];
      if (e == U'"') {
        value.push_back('"');
      } else if (e == U'\\') {
        value.push_back('\\');
        // Both backslashes stay, so the expression still matches one literal backslash.
        if (url_regexp) value.push_back('\\');
      } else {
        value.push_back('\\');
        AppendUTF8(value, e);
      }
      continue;
    }
    AppendUTF8(value, c);
  }
  return Token{TokenQuoted, std::move(value), open, pos};
}

Token Lexer::readRawValue(bool url_regexp) {
  const int n = static_cast<int>(input.size());
  int balance = 0;
  bool in_class = false;
  std::string value;
  while (pos < n && !isSpace(input[pos])) {
    const char32_t c = input[pos];
    if (c == U'\\' && pos + 1 < n) {
      if (url_regexp) value.push_back('\\');
      AppendUTF8(value, input[pos + 1]);
      pos += 2;
      continue;
    }
    if (url_regexp && c == U'[') {
      in_class = true;
    } else if (url_regexp && c == U']') {
      in_class = false;
    } else if (!in_class) {
      if (c == U'(') {
        ++balance;
      } else if (c == U')') {
        // In (url:a/b_(c)) the first closing parenthesis brings the balance from 1 to 0 and stays
        // in the value; the second finds 0 and ends it, closing the group.
        if (balance == 0 && depth > 0) break;
        --balance;
      } else if (c == U'|' && balance == 0 && !url_regexp) {
        break;
      }
    }
    AppendUTF8(value, c);
    ++pos;
  }
  return Token{TokenWord, std::move(value), 0, 0};
}

Token Lexer::readWord(bool value_mode) {
  const int n = static_cast<int>(input.size());
  std::string value;
  bool escaped = false;
  while (pos < n) {
    const char32_t c = input[pos];
    if (isSpace(c) || c == U'(' || c == U')' || c == U'|' || c == U'"') break;
    if (c == U'\\' && pos + 1 < n) {
      AppendUTF8(value, input[pos + 1]);
      escaped = true;
      pos += 2;
      continue;
    }
    // Checked at each colon against the text so far, so an unknown name such as foo:bar remains
    // one word.
    if (c == U':' && !value_mode && !escaped && isQueryField(value)) {
      ++pos;
      pendingField = value;
      return Token{TokenField, std::move(value), 0, 0};
    }
    AppendUTF8(value, c);
    ++pos;
  }
  // An escape or a preceding field makes these plain words: \OR searches for OR.
  if (!escaped && !value_mode) {
    if (value == "OR") return Token{TokenOr, std::move(value), 0, 0};
    if (value == "AND") return Token{TokenAnd, std::move(value), 0, 0};
    if (value == "NOT") return Token{TokenNot, std::move(value), 0, 0};
  }
  return Token{TokenWord, std::move(value), 0, 0};
}

QueryResult<std::vector<Token>> Tokenize(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> tokens;
  for (;;) {
    auto tok = lexer.NextToken();
    if (!tok) return std::unexpected(std::move(tok).error());
    // The end token is dropped, so blank text gives an empty list.
    if (tok->Type == TokenEOF) return tokens;
    tokens.push_back(*std::move(tok));
  }
}

}  // namespace vesko::server::indexer::querybuilder
