/*
 * Parses media type values and splits multipart bodies by moving through string views from left to
 * right. ParseMediaType takes tokens off the front and copies what it keeps, so its result owns
 * its strings. MultipartReader holds a cursor into the body: the first Next passes the preamble,
 * and later calls start right after the delimiter line that ended the previous part. Header fields
 * are copied but part bodies stay views, so the buffer must outlive them. In both searches
 * delimiterLine decides whether a boundary match is a real delimiter.
 */
#include "platform/mime/mime.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"

namespace vesko::platform::mime {

namespace {

std::string trim(std::string_view s) { return std::string(TrimASCIISpace(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// RFC 2045 token characters: printable ASCII without blanks and tspecials.
bool tokenChar(char c) {
  // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not char is signed, so they
  // fail the upper bound.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Returns an empty view and leaves s alone when the first character is no token character; callers
// treat that as an error.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// After the boundary of a delimiter at `at` (the position of "--boundary"):
// whether the line is a delimiter, where the line ends (after its line
// break) and whether it is the closing one.
bool delimiterLine(std::string_view body, std::size_t at, std::size_t dash_len, std::size_t& line_end,
                            bool& close) {
  // Text after the boundary rules a match out: with boundary "abc", the line "--abcd" stops at "d"
  // and returns false. The outputs count only on true, as close may be set for a line that is then
  // rejected.
  std::size_t p = at + dash_len;
  close = false;
  if (body.substr(p, 2) == "--") {
    close = true;
    p += 2;
  }
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
  // At the end of the body only the closing delimiter may lack a line break; a plain one there
  // would have no part after it.
  if (p == body.size()) {
    line_end = p;
    return close;
  }
  if (body[p] == '\n') {
    line_end = p + 1;
    return true;
  }
  if (body[p] == '\r' && p + 1 < body.size() && body[p + 1] == '\n') {
    line_end = p + 2;
    return true;
  }
  return false;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  std::string_view s = text;
  skipSpace(s);
  const std::string_view type = takeToken(s);
  if (type.empty()) return Fail("no media type");
  if (s.empty() || s.front() != '/') return Fail("expected a slash after the media type");
  s.remove_prefix(1);
  const std::string_view subtype = takeToken(s);
  if (subtype.empty()) return Fail("expected a token after the slash");
  MediaType out;
  out.type = lower(type) + "/" + lower(subtype);
  // Each round reads one ";name=value" and either reaches the end or fails, so leftover text is
  // never silently dropped.
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return Fail(fmt::format("unexpected text after the media type: {}", std::string(s)));
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is common and harmless
    const std::string_view name = takeToken(s);
    skipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return Fail("invalid media type parameter");
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    // A quoted value may be empty or hold separators, and a backslash keeps the next character as
    // it is: "a\"b" gives a"b. An unquoted value must be a token of at least one character.
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves closed false, so the value is reported as
          // unterminated.
          if (s.empty()) break;
          value += s.front();
          s.remove_prefix(1);
          continue;
        }
        value += c;
      }
      if (!closed) return Fail("unterminated quoted media type parameter");
    } else {
      const std::string_view token = takeToken(s);
      if (token.empty()) return Fail("invalid media type parameter");
      value = std::string(token);
    }
    // Names are lowered before the insert, so "Charset" and "charset" count as a repeat and fail
    // instead of one replacing the other.
    if (!out.params.emplace(lower(name), std::move(value)).second) {
      return Fail(fmt::format("duplicate media type parameter {}", lower(name)));
    }
  }
  return out;
}

std::string_view MultipartPart::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dash_boundary_("--" + std::move(boundary)) {}

// An error is not rolled back: pos_ may already be past some header lines, so the same part cannot
// be read again by another call.
Result<std::optional<MultipartPart>> MultipartReader::Next() {
  if (done_) return std::optional<MultipartPart>();
  std::size_t line_end = 0;
  bool close = false;
  // Zero marks the first call, since passing the first delimiter always moves pos_ forward.
  if (pos_ == 0) {
    // The first delimiter, after any preamble.
    std::size_t at = 0;
    // A delimiter may stand at the very start or after a line feed. A match that delimiterLine
    // rejects is skipped by searching on from it, which finds a later line feed, so the loop moves
    // ahead.
    for (;;) {
      if (body_.substr(at, dash_boundary_.size()) == dash_boundary_ &&
          delimiterLine(body_, at, dash_boundary_.size(), line_end, close)) {
        break;
      }
      const std::size_t nl = body_.find("\n" + dash_boundary_, at);
      if (nl == std::string_view::npos) return Fail("multipart body has no delimiter");
      at = nl + 1;
    }
    pos_ = line_end;
    // A body whose first delimiter is already the closing one has no parts; that is an empty
    // result, not an error.
    if (close) {
      done_ = true;
      return std::optional<MultipartPart>();
    }
  }

  MultipartPart part;
  // Header fields up to the empty line.
  for (;;) {
    const std::size_t nl = body_.find('\n', pos_);
    if (nl == std::string_view::npos) return Fail("multipart part header ends early");
    std::string_view line = body_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // A line starting with a blank continues the field before it, joined by one space. With no
    // field yet it is parsed as an ordinary header line.
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      part.headers.back().second += " " + trim(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(fmt::format("malformed multipart header line {:?}", std::string(line)));
    }
    part.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // The body up to the line break before the next delimiter (the line
  // break that ends the empty line counts for an empty body).
  const std::string delimiter = "\n" + dash_boundary_;
  // Starts one byte back, on the line feed of the empty line, so a delimiter right after the
  // headers is found as well. pos_ is at least 1 here because a header line has been read.
  for (std::size_t from = pos_ - 1;;) {
    const std::size_t nl = body_.find(delimiter, from);
    if (nl == std::string_view::npos) return Fail("multipart body ends without its closing delimiter");
    if (delimiterLine(body_, nl + 1, dash_boundary_.size(), line_end, close)) {
      // For an empty body nl is pos_ - 1, and max lifts it so the length is 0, not negative. For
      // "hi\r\n--b" starting at 20, nl is 23 and the carriage return is dropped, so end is 22 and
      // the body is "hi".
      std::size_t end = std::max(nl, pos_);
      if (end > pos_ && body_[end - 1] == '\r') --end;
      part.body = body_.substr(pos_, end - pos_);
      pos_ = line_end;
      done_ = close;
      return std::optional<MultipartPart>(std::move(part));
    }
    // The boundary text was part of the content, as in "--abcd" for "abc", so the search goes on
    // behind that line feed and the text stays in the body.
    from = nl + 1;
  }
}

}  // namespace vesko::platform::mime
