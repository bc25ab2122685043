/*
 * Turns a sequential byte source into PDF objects in three layers. reload fills a window of at
 * most 4096 bytes, readToken cuts tokens out of it, and readObject builds objects from tokens,
 * calling itself through readArray and readDict for nested ones. Tokens read too far ahead go to a
 * pushback stack, which readToken empties before it takes more bytes. At an allowed end of data
 * readByte keeps giving a newline, so loops waiting for white space finish, and atEOF_ tells that
 * newline from a real one.
 */
#include "pdf/lex.h"

#include <charconv>
#include <limits>

#include "base/quote.h"
#include "base/utf8.h"
#include "pdf/crypt.h"
#include "pdf/failure.h"
#include "pdf/text.h"

namespace pdf {

// The window starts empty, so the first readByte calls reload. srcOffset_ is the source position
// just past the window, not that of the next byte.
buffer::buffer(std::unique_ptr<ByteSource> src, std::int64_t start)
    : src_(std::move(src)), window_(storage_.data(), 0), srcOffset_(start) {}

// Reads up to the next multiple of 4096, whatever the start: from 5000 the remainder is 904, so at
// most 3192 bytes are asked for, ending at 8192. The old window is overwritten, so unreadByte can
// step back only within the current one.
bool buffer::reload() {
  std::int64_t rem = srcOffset_ % static_cast<std::int64_t>(kWindow);
  if (rem < 0) rem += kWindow;
  std::size_t want = kWindow - static_cast<std::size_t>(rem);
  ReadResult r = src_->Read(std::span<char>(storage_.data(), want));
  if (r.n > 0 || r.status == ReadResult::kOk) {
    srcOffset_ += static_cast<std::int64_t>(r.n);
    window_ = std::span<char>(storage_.data(), r.n);
    pos_ = 0;
    return true;
  }
  window_ = std::span<char>(storage_.data(), 0);
  pos_ = 0;
  if (eofAllowed && r.status == ReadResult::kEof) {
    atEOF_ = true;
    return false;
  }
  Raisef("malformed PDF: reading at offset {}: {}", srcOffset_, r.text());
}

// Loads windows until one ends at or past target, then counts back from its end. For target 9000
// in a 10000-byte source read in full windows, the last covers 8192 to 10000, back is 1000 and
// pos_ becomes 808. A target before the current window raises; if the data ends first, the buffer
// stays at its end.
void buffer::seekForward(std::int64_t target) {
  while (srcOffset_ < target) {
    if (!reload()) return;
  }
  std::int64_t back = srcOffset_ - target;
  if (back > static_cast<std::int64_t>(window_.size())) {
    Raisef("malformed PDF: object stream offset {} lies behind the parser", target);
  }
  pos_ = window_.size() - static_cast<std::size_t>(back);
}

Object buffer::readToken() {
  if (!pushback_.empty()) {
    Object t = std::move(pushback_.back());
    pushback_.pop_back();
    return t;
  }
  unsigned char c = readByte();
  for (;;) {
    if (isSpace(c)) {
      // This test sits in the white-space branch because the end of data shows up as a newline.
      if (atEOF_) return endOfData{};
      c = readByte();
    } else if (c == '%') {
      while (c != '\r' && c != '\n') c = readByte();
    } else {
      break;
    }
  }
  switch (c) {
    case '<':
      if (readByte() == '<') return keyword{"<<"};
      unreadByte();
      return readHexString();
    case '>':
      if (readByte() == '>') return keyword{">>"};
      unreadByte();
      Raise("unexpected delimiter '>'");
    case '(':
      return readLiteralString();
    case '/':
      return readName();
    case '[':
      return keyword{"["};
    case ']':
      return keyword{"]"};
    case '{':
      return keyword{"{"};
    case '}':
      return keyword{"}"};
    case ')':
      Raise("unexpected delimiter ')'");
    default:
      // White space and delimiters are handled above, so readKeyword has at least one byte to
      // consume and cannot return without progress.
      unreadByte();
      return readKeyword();
  }
}

namespace {

// %c of one byte: the byte taken as a code point.
std::string charText(unsigned char c) {
  std::string s;
  vesko::AppendUTF8(s, c);
  return s;
}

}  // namespace

// Takes digits in pairs and skips white space before each. A > in second place counts as a bad
// digit, so <486> raises. At an allowed end of data a lone digit is dropped and the pairs so far
// are returned.
Object buffer::readHexString() {
  scratch_.clear();
  for (;;) {
    unsigned char c = readByte();
    while (isSpace(c)) {
      if (atEOF_) return std::string(scratch_);
      c = readByte();
    }
    if (c == '>') break;
    unsigned char c2 = readByte();
    while (isSpace(c2)) {
      if (atEOF_) return std::string(scratch_);
      c2 = readByte();
    }
    int x = unhex(c);
    int y = unhex(c2);
    if (x < 0 || y < 0) {
      std::string rest(window_.data() + pos_, window_.size() - pos_);
      Raisef("malformed hex string {} {} {}", charText(c), charText(c2), rest);
    }
    scratch_.push_back(static_cast<char>(x << 4 | y));
  }
  return std::string(scratch_);
}

Object buffer::readLiteralString() {
  scratch_.clear();
  int depth = 1;
  while (!atEOF_) {
    unsigned char c = readByte();
    switch (c) {
      case '(':
        ++depth;
        scratch_.push_back(static_cast<char>(c));
        continue;
      case ')':
        if (--depth == 0) return std::string(scratch_);
        scratch_.push_back(static_cast<char>(c));
        continue;
      case '\\': {
        c = readByte();
        switch (c) {
          case 'n': scratch_.push_back('\n'); break;
          case 'r': scratch_.push_back('\r'); break;
          case 't': scratch_.push_back('\t'); break;
          case 'b': scratch_.push_back('\b'); break;
          case 'f': scratch_.push_back('\f'); break;
          case '(':
          case ')':
          case '\\':
            scratch_.push_back(static_cast<char>(c));
            break;
          case '0': case '1': case '2': case '3':
          case '4': case '5': case '6': case '7': {
            int x = c - '0';
            // At most three octal digits count: \0053 is byte 5 followed by the character 3. A
            // byte that is no octal digit is put back, since it belongs to the text behind the
            // escape.
            for (int i = 0; i < 2; ++i) {
              c = readByte();
              if (c < '0' || c > '7') {
                unreadByte();
                break;
              }
              x = x * 8 + (c - '0');
            }
            if (x > 255) Raisef("invalid octal escape \\{:03o}", x);
            scratch_.push_back(static_cast<char>(x));
            break;
          }
          case '\r':
            if (readByte() != '\n') unreadByte();
            break;
          case '\n':
            break;
          default:
            scratch_.push_back('\\');
            scratch_.push_back(static_cast<char>(c));
            break;
        }
        continue;
      }
      default:
        scratch_.push_back(static_cast<char>(c));
    }
  }
  return std::string(scratch_);
}

Object buffer::readName() {
  scratch_.clear();
  for (;;) {
    unsigned char c = readByte();
    // The ending byte goes back because it may open the next token, as in /Type/XRef. Bytes
    // written as #xx skip this test, so /A#20B gives a name with a space in it.
    if (isDelim(c) || isSpace(c)) {
      unreadByte();
      break;
    }
    if (c == '#') {
      int x = unhex(readByte());
      int y = unhex(readByte());
      if (x < 0 || y < 0) Raise("malformed name");
      scratch_.push_back(static_cast<char>(x << 4 | y));
      continue;
    }
    scratch_.push_back(static_cast<char>(c));
  }
  return name{scratch_};
}

namespace {

bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Requires exactly one dot but no digit, so a lone "." passes here and is refused by from_chars in
// readKeyword.
bool isReal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 1;
}

}  // namespace

Object buffer::readKeyword() {
  scratch_.clear();
  for (;;) {
    unsigned char c = readByte();
    if (isDelim(c) || isSpace(c)) {
      unreadByte();
      break;
    }
    scratch_.push_back(static_cast<char>(c));
  }
  std::string_view s = scratch_;
  if (s == "true") return true;
  if (s == "false") return false;
  if (isInteger(s)) {
    // from_chars accepts a leading minus but not a plus.
    std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) Raisef("invalid integer {}", s);
    return v;
  }
  if (isReal(s)) {
    std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    double v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) Raisef("invalid real {}", s);
    return v;
  }
  return keyword{std::string(s)};
}

namespace {

struct DepthGuard {
  explicit DepthGuard(int& d) : d_(d) {
    if (++d_ > buffer::kMaxNesting) {
      // A constructor that throws gets no destructor call, so the count is taken back here.
      --d_;
      Raise("malformed PDF: objects nested too deeply");
    }
  }
  ~DepthGuard() { --d_; }
  int& d_;
};

}  // namespace

Object buffer::readObject() {
  DepthGuard guard(depth_);
  Object tok = readToken();
  if (const keyword* kw = tok.asKeyword()) {
    if (kw->s == "[") return readArray();
    if (kw->s == "<<") return readDict();
    // Closers read as null, so in <</A 1 /B>> /C 3 >> the first >> becomes the value of B and the
    // dictionary goes on to C.
    if (kw->s == "null" || kw->s == "]" || kw->s == ">>") return Object();
    Raisef("unexpected keyword {} parsing object", vesko::Quote(kw->s));
  }
  if (const std::string* s = tok.asString(); s != nullptr && !key.empty() && curObj.id != 0) {
    tok = decryptString(key, useAES, curObj, *s);
  }
  if (!refsAllowed) return tok;

  const std::int64_t* t1 = tok.asInt();
  // The limits keep the casts below from cutting off bits; a number outside them stays a plain
  // integer.
  if (t1 != nullptr && *t1 >= 0 && *t1 <= std::numeric_limits<std::uint32_t>::max()) {
    Object tok2 = readToken();
    const std::int64_t* t2 = tok2.asInt();
    if (t2 != nullptr && *t2 >= 0 && *t2 <= std::numeric_limits<std::uint16_t>::max()) {
      Object tok3 = readToken();
      objptr ptr{static_cast<std::uint32_t>(*t1), static_cast<std::uint16_t>(*t2)};
      if (tok3.isKeyword("R")) return ptr;
      if (tok3.isKeyword("obj")) {
        // Strings and streams inside the definition need its number, for decryption and for the
        // stream's ptr. The outer value is put back afterwards.
        objptr old = curObj;
        curObj = ptr;
        Object obj = readObject();
        // A stream object ends right before its data, so endobj cannot be the next token.
        if (obj.asStream() == nullptr) {
          Object tok4 = readToken();
          if (!tok4.isKeyword("endobj")) Raise("missing endobj after indirect object definition");
        }
        curObj = old;
        return objdef{ptr, std::move(obj)};
      }
      // The pushback is last in, first out: tok3 goes in first so that tok2 comes out first.
      unreadToken(std::move(tok3));
    }
    unreadToken(std::move(tok2));
  }
  return tok;
}

Object buffer::readArray() {
  array x;
  for (;;) {
    Object tok = readToken();
    if (tok.kind() == ObjKind::kEndOfData || tok.isKeyword("]")) break;
    unreadToken(std::move(tok));
    x.push_back(readObject());
  }
  return x;
}

Object buffer::readDict() {
  dict x;
  for (;;) {
    Object tok = readToken();
    if (tok.isKeyword(">>") || tok.kind() == ObjKind::kEndOfData) break;
    const name* n = tok.asName();
    if (n == nullptr) {
      Raisef("unexpected non-name key {}({}) parsing dictionary", kindName(tok), objfmt(tok));
    }
    std::string k = n->s;
    x.insert_or_assign(std::move(k), readObject());
  }
  if (!streamsAllowed) return x;
  Object tok = readToken();
  if (!tok.isKeyword("stream")) {
    unreadToken(std::move(tok));
    return x;
  }
  // The line end must be consumed before readOffset is called below, since the offset marks the
  // first data byte. A lone CR is accepted as well as CR LF and LF.
  switch (readByte()) {
    case '\r':
      if (readByte() != '\n') unreadByte();
      break;
    case '\n':
      break;
    default:
      Raise("stream keyword not followed by newline");
  }
  return stream{std::move(x), curObj, readOffset()};
}

}  // namespace pdf
