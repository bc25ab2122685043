/*
 * Cuts an HTML page into tokens in one forward pass, with pos_ as the cursor into in_ and token_
 * refilled for every token. Next notes where it starts and calls ReadToken, which picks a reader
 * by what stands at the cursor. State left by one call steers the next: a start tag such as script
 * or title sets raw_tag_, and plaintext sets plaintext_, so the following call reads content
 * instead of markup. Character data passes through AppendText, which normalizes line ends and NUL
 * and, when asked, has DecodeReference resolve character references.
 */
#include "platform/html/tokenizer.h"

#include <cstdint>

#include "base/utf8.h"
#include "platform/html/bound.h"
#include "platform/html/entities.h"

namespace vesko::platform::html {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDecimalDigit(c); }
bool IsHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// The length of the maximal prefix of an ill-formed sequence at s[i] that
// could start a well-formed one; at least 1. Each such prefix reads as one
// U+FFFD, as the Encoding Standard's UTF-8 decoder does.
std::size_t InvalidRunLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // Bounds for the next continuation byte. The lead bytes E0 and F0 raise the lower bound to shut
  // out overlong forms, ED lowers the upper one to shut out surrogates, and F4 to shut out values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) break;
    // The narrowed range holds for the second byte alone. With E2 82 followed by "z", 82 is
    // accepted, "z" stops the loop, and the result is 2.
    lo = 0x80, hi = 0xBF;
    ++n;
  }
  return n;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUTF8(s, i, &cp);
    if (n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      AppendUTF8(out, 0xFFFD);
      i += InvalidRunLength(s, i);
    }
  }
  return out;
}

// Code points 0x80 to 0x9F in numeric references stand for the characters
// of Windows-1252 at those bytes.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::size_t kLongestLegacyName = 6;  // "frac34", "middot", ...
constexpr std::size_t kLongestName = 32;

// Decodes the character reference at raw[i] == '&'. Appends its value and
// returns the number of bytes consumed, or 0 when there is no reference.
std::size_t DecodeReference(std::string_view raw, std::size_t i, bool in_attribute, std::string& out) {
  std::size_t p = i + 1;
  if (p < raw.size() && raw[p] == '#') {
    ++p;
    bool hex = false;
    if (p < raw.size() && (raw[p] == 'x' || raw[p] == 'X')) {
      hex = true;
      ++p;
    }
    const std::size_t digits = p;
    std::uint32_t v = 0;
    bool overflow = false;
    while (p < raw.size() && (hex ? IsHexDigit(raw[p]) : IsDecimalDigit(raw[p]))) {
      const char c = raw[p];
      const std::uint32_t d = IsDecimalDigit(c) ? c - '0' : Lower(c) - 'a' + 10;
      // Digits past the overflow are still consumed, so the whole number turns into one U+FFFD.
      // Stopping the arithmetic at the first value above 0x10FFFF keeps v within 32 bits however
      // many digits follow.
      if (!overflow) {
        v = v * (hex ? 16 : 10) + d;
        if (v > 0x10FFFF) overflow = true;
      }
      ++p;
    }
    // "&#;" and "&#x" without digits are no reference; the caller then writes the "&" and reads on
    // from the "#".
    if (p == digits) return 0;
    if (p < raw.size() && raw[p] == ';') ++p;
    char32_t cp = overflow ? 0xFFFD : v;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      cp = kWindows1252[cp - 0x80];
    }
    AppendUTF8(out, cp);
    return p - i;
  }
  std::size_t end = p;
  while (end < raw.size() && end - p < kLongestName && IsAlnum(raw[end])) ++end;
  if (end == p) return 0;
  if (end < raw.size() && raw[end] == ';') {
    if (const auto* r = internal::FindNamedReference(raw.substr(p, end + 1 - p))) {
      out.append(r->value);
      return end + 1 - i;
    }
  }
  // The legacy names without ";" match as the longest prefix.
  for (std::size_t n = std::min(end - p, kLongestLegacyName); n >= 2; --n) {
    // For "&notit;" in text, "notit" and "noti" find nothing and "not" matches, so 4 bytes are
    // consumed and "it;" is left to be read as text.
    const auto* r = internal::FindNamedReference(raw.substr(p, n));
    if (r == nullptr) continue;
    const std::size_t after = p + n;
    // In attribute values "&amp=" and "&ampx" stay as written (query strings).
    if (in_attribute && after < raw.size() && (raw[after] == '=' || IsAlnum(raw[after]))) return 0;
    out.append(r->value);
    return after - i;
  }
  return 0;
}

// How the content after a start tag is read: kRawText as written, kRCData with references decoded,
// kPlaintext as written up to the end of the input, with no end tag recognized.
enum class RawKind { kNone, kRawText, kRCData, kPlaintext };

RawKind RawKindOf(std::string_view tag) {
  if (tag == "script" || tag == "style" || tag == "xmp" || tag == "iframe" || tag == "noembed" ||
      tag == "noframes" || tag == "noscript") {
    return RawKind::kRawText;
  }
  if (tag == "title" || tag == "textarea") return RawKind::kRCData;
  if (tag == "plaintext") return RawKind::kPlaintext;
  return RawKind::kNone;
}

}  // namespace

// Searches the first attr_count entries, since those beyond are leftovers from earlier tags. The
// pointer leads into the token, so the next call to Next can change what it points to.
const std::string* Token::Attr(std::string_view name) const {
  for (std::size_t i = 0; i < attr_count; ++i) {
    if (attrs[i].name == name) return &attrs[i].value;
  }
  return nullptr;
}

Tokenizer::Tokenizer(std::string_view input, bool decode_references) : in_(input), decode_(decode_references) {
  if (!ValidUTF8(input)) {
    // From here on in_ views owned_, so a token's raw bytes are those of the replaced text, not of
    // the caller's input.
    owned_ = ReplaceInvalidUTF8(input);
    in_ = owned_;
  }
}

// Copies raw in runs: the bytes from start to i need no change and are written together when a CR,
// a NUL or an "&" to decode comes up. With decode false "&" is an ordinary byte.
void Tokenizer::AppendText(std::string& out, std::string_view raw, bool decode, bool in_attribute) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c != '\r' && c != '\0' && !(decode && c == '&')) {
      ++i;
      continue;
    }
    out.append(raw.data() + start, i - start);
    if (c == '\r') {
      out += '\n';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\0') {
      AppendUTF8(out, 0xFFFD);
      ++i;
    } else {
      const std::size_t n = DecodeReference(raw, i, in_attribute, out);
      if (n == 0) {
        out += '&';
        ++i;
      } else {
        i += n;
      }
    }
    start = i;
  }
  out.append(raw.data() + start, raw.size() - start);
}

// Entries are reused so that their strings can keep their capacity, hence the clearing. The
// returned reference holds until the next call, which may grow the vector.
TokenAttribute& Tokenizer::NewAttribute() {
  if (token_.attr_count == token_.attrs.size()) token_.attrs.emplace_back();
  TokenAttribute& a = token_.attrs[token_.attr_count++];
  a.name.clear();
  a.value.clear();
  return a;
}

bool Tokenizer::Next() {
  // Taken before ReadToken, so that a "</>" skipped on the way counts towards the raw bytes of the
  // token after it.
  const std::size_t start = pos_;
  if (!ReadToken()) {
    token_.raw = {};
    return false;
  }
  token_.raw = in_.substr(start, pos_ - start);
  return true;
}

bool Tokenizer::ReadToken() {
  token_.data.clear();
  token_.attr_count = 0;
  if (plaintext_) {
    if (pos_ >= in_.size()) return false;
    token_.kind = TokenKind::kText;
    AppendText(token_.data, in_.substr(pos_), false, false);
    pos_ = in_.size();
    return true;
  }
  // ReadRawText returns false for empty content, as in "<textarea></textarea>"; the loop below
  // then reads the end tag, and no empty text token is returned.
  if (!raw_tag_.empty() && ReadRawText()) return true;
  for (;;) {
    if (pos_ >= in_.size()) return false;
    // Text up to the next '<' that opens markup.
    std::size_t p = pos_;
    for (;;) {
      p = in_.find('<', p);
      if (p == std::string_view::npos || p + 1 >= in_.size()) {
        p = in_.size();
        break;
      }
      const char c = in_[p + 1];
      if (IsAlpha(c) || c == '/' || c == '!' || c == '?') {
        // "</" at the very end, or "</" before something other than a
        // letter or '>', opens a bogus comment; only a bare "</" at the end
        // is text.
        if (c == '/' && p + 2 >= in_.size()) {
          p = in_.size();
          break;
        }
        break;
      }
      ++p;
    }
    if (p > pos_) {
      token_.kind = TokenKind::kText;
      AppendText(token_.data, in_.substr(pos_, p - pos_), decode_, false);
      pos_ = p;
      return true;
    }
    // Markup at pos_.
    const char c = in_[pos_ + 1];
    if (IsAlpha(c)) {
      pos_ += 1;
      return ReadTag(false);
    }
    if (c == '/') {
      // In range, because the scan above has turned a "</" at the very end into text, so a byte
      // follows the slash here.
      const char d = in_[pos_ + 2];
      if (IsAlpha(d)) {
        pos_ += 2;
        return ReadTag(true);
      }
      if (d == '>') {
        pos_ += 3;  // "</>" is dropped
        continue;
      }
      ReadBogusComment(pos_ + 2);
      return true;
    }
    if (c == '!') {
      ReadMarkupDeclaration();
      return true;
    }
    ReadBogusComment(pos_ + 1);  // "<?"
    return true;
  }
}

// The data starts at `from`, so "</ x>" gives " x", while "<?xml?>" keeps its first "?". Without a
// '>' the comment takes the rest of the input.
void Tokenizer::ReadBogusComment(std::size_t from) {
  token_.kind = TokenKind::kComment;
  const std::size_t end = in_.find('>', from);
  const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
  AppendText(token_.data, in_.substr(from, stop - from), false, false);
  pos_ = end == std::string_view::npos ? in_.size() : end + 1;
}

void Tokenizer::ReadMarkupDeclaration() {
  const std::size_t start = pos_ + 2;  // after "<!"
  if (in_.substr(start, 2) == "--") {
    token_.kind = TokenKind::kComment;
    std::size_t p = start + 2;
    // "<!-->" and "<!--->" are complete, empty comments.
    if (in_.substr(p, 1) == ">") {
      pos_ = p + 1;
      return;
    }
    if (in_.substr(p, 2) == "->") {
      pos_ = p + 2;
      return;
    }
    // The first "-->" or "--!>" ends the comment. In "<!--a--->" the match starts at the second of
    // the three dashes, so the data is "a-".
    for (std::size_t q = p; q < in_.size(); ++q) {
      if (in_[q] != '-') continue;
      if (in_.substr(q, 3) == "-->") {
        AppendText(token_.data, in_.substr(p, q - p), false, false);
        pos_ = q + 3;
        return;
      }
      if (in_.substr(q, 4) == "--!>") {
        AppendText(token_.data, in_.substr(p, q - p), false, false);
        pos_ = q + 4;
        return;
      }
    }
    AppendText(token_.data, in_.substr(p), false, false);
    pos_ = in_.size();
    return;
  }
  if (EqualFoldASCII(in_.substr(start, 7), "doctype")) {
    token_.kind = TokenKind::kDoctype;
    const std::size_t end = in_.find('>', start + 7);
    const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
    std::string_view body = in_.substr(start + 7, stop - start - 7);
    while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);
    AppendText(token_.data, body, false, false);
    pos_ = end == std::string_view::npos ? in_.size() : end + 1;
    return;
  }
  ReadBogusComment(start);
}

// Entered with pos_ at the first letter of the name and token_.data empty. The scan uses a local
// p, and pos_ moves once the tag's end is known; false means that the input ended first.
bool Tokenizer::ReadTag(bool end_tag) {
  const std::size_t n = in_.size();
  std::size_t p = pos_;
  std::string& name = token_.data;
  while (p < n && !IsSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') {
    const char c = in_[p++];
    if (c == '\0') {
      AppendUTF8(name, 0xFFFD);
    } else {
      name += Lower(c);
    }
  }
  bool self_closing = false;
  std::size_t seen = 0;  // attributes read, repeated ones included
  for (;;) {
    while (p < n && IsSpace(in_[p])) ++p;
    if (p >= n) break;
    if (in_[p] == '>') {
      ++p;
      goto done;
    }
    if (in_[p] == '/') {
      ++p;
      if (p < n && in_[p] == '>') {
        self_closing = true;
        ++p;
        goto done;
      }
      // A slash not directly followed by '>' is skipped like white space, so "<br/ >" is a plain
      // start tag.
      continue;
    }
    // An attribute; a leading '=' belongs to its name.
    std::size_t name_start = p++;
    while (p < n && !IsSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
    const std::string_view attr_name = in_.substr(name_start, p - name_start);
    while (p < n && IsSpace(in_[p])) ++p;
    std::string_view raw_value;
    bool has_value = false;
    if (p < n && in_[p] == '=') {
      ++p;
      while (p < n && IsSpace(in_[p])) ++p;
      if (p >= n) break;
      const char q = in_[p];
      if (q == '"' || q == '\'') {
        const std::size_t close = in_.find(q, p + 1);
        // Without the closing quote the tag has no end, so it is dropped together with the rest of
        // the input.
        if (close == std::string_view::npos) break;
        raw_value = in_.substr(p + 1, close - p - 1);
        p = close + 1;
      } else {
        // Slashes don't end an unquoted value: "<a href=x/>" has the value "x/" and is not
        // self-closing. An '=' directly before '>' gives an empty value.
        const std::size_t vs = p;
        while (p < n && !IsSpace(in_[p]) && in_[p] != '>') ++p;
        raw_value = in_.substr(vs, p - vs);
      }
      has_value = true;
    }
    // The attributes of an end tag are parsed all the same, because a '>' inside a quoted value
    // must not end the tag.
    if (end_tag) continue;
    // Past the limit attributes are read over and left out, as the parser
    // does: each new one is compared with those before it.
    if (++seen > internal::kMaxAttributes) continue;
    // A repeated attribute keeps its first value.
    std::string lowered;
    lowered.reserve(attr_name.size());
    for (char c : attr_name) lowered += Lower(c);
    if (token_.Attr(lowered) != nullptr) continue;
    TokenAttribute& a = NewAttribute();
    a.name = std::move(lowered);
    if (has_value) AppendText(a.value, raw_value, true, true);
  }
  // The input ended inside the tag: the tag is dropped.
  pos_ = n;
  token_.data.clear();
  token_.attr_count = 0;
  return false;

done:
  pos_ = p;
  if (end_tag) {
    token_.kind = TokenKind::kEndTag;
    token_.attr_count = 0;
    return true;
  }
  token_.kind = self_closing ? TokenKind::kSelfClosingTag : TokenKind::kStartTag;
  // A self-closing slash changes nothing here: after "<script/>" the content is still read as raw
  // text.
  switch (RawKindOf(name)) {
    case RawKind::kNone:
      break;
    case RawKind::kRawText:
      raw_tag_ = name;
      raw_decode_ = false;
      break;
    case RawKind::kRCData:
      raw_tag_ = name;
      raw_decode_ = true;
      break;
    case RawKind::kPlaintext:
      plaintext_ = true;
      break;
  }
  return true;
}

// Stops before the end tag, which the next call reads as an ordinary tag. An element that is not
// closed takes the rest of the input as its text.
bool Tokenizer::ReadRawText() {
  // The content runs to the first "</" + the element's name followed by
  // white space, '/' or '>'.
  std::size_t p = pos_;
  std::size_t end = in_.size();
  while ((p = in_.find("</", p)) != std::string_view::npos) {
    const std::size_t after = p + 2 + raw_tag_.size();
    if (after < in_.size() && EqualFoldASCII(in_.substr(p + 2, raw_tag_.size()), raw_tag_) &&
        (IsSpace(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
      end = p;
      break;
    }
    p += 2;
  }
  // Cleared on both ways out, or the next call would look for raw text again instead of reading
  // the end tag.
  raw_tag_.clear();
  if (end == pos_) return false;
  token_.kind = TokenKind::kText;
  // Two conditions meet here: the element must allow references (title, textarea), and the caller
  // must not have turned decoding off.
  AppendText(token_.data, in_.substr(pos_, end - pos_), raw_decode_ && decode_, false);
  pos_ = end;
  return true;
}

}  // namespace vesko::platform::html
