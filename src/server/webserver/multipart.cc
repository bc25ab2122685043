// multipart/form-data bodies, read whole under the route's body limit.
#include <algorithm>
#include <cctype>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="a"`, by
// lower-cased name; the value before the first ";" goes to `value`.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view header, std::string& value) {
  // For `form-data; name="a;b"; filename=x`, `value` becomes "form-data" and the result is (name,
  // a;b) and (filename, x): a semicolon inside quotes does not end a parameter.
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t semi = header.find(';');
  value = lowerASCII(trimBlanks(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimBlanks(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = lowerASCII(trimBlanks(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = trimBlanks(rest);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken literally, so "a\"b" in quotes
        // yields a"b and the inner quote does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      // Skips the closing quote too. If the quote is missing, i equals the size and i + 1 would
      // run past the end, hence the min.
      rest.remove_prefix(std::min(rest.size(), i + 1));
      const std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const std::size_t next = rest.find(';');
      v = std::string(trimBlanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// A read of 0 bytes marks the end of the body; a read error is returned and the bytes gathered so
// far are dropped.
Result<std::string> readMultipartBody(httpd::Body& body) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::size_t n, body.Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Walks the body from delimiter to delimiter. Whenever the outer loop starts over, `pos` stands
// just behind a delimiter; text before the first one is skipped. A body that ends before the
// closing delimiter is an error, not a partial form.
Result<MultipartForm> parseMultipartBody(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  MultipartForm form;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Fail("multipart: NextPart: EOF");
  pos += delimiter.size();
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return form;  // the closing delimiter
    std::size_t eol = rest.find('\n');
    // Only blanks and carriage returns may stand between the delimiter and its line feed; anything
    // else means the boundary was just the start of a longer text.
    if (eol == std::string_view::npos || trimBlanks(rest.substr(0, eol)).find_first_not_of('\r') != std::string_view::npos) {
      return Fail("multipart: NextPart: EOF");
    }
    pos += eol + 1;
    MultipartPart part;
    // The part's header lines, up to an empty line.
    for (;;) {
      rest = body.substr(pos);
      eol = rest.find('\n');
      if (eol == std::string_view::npos) return Fail("multipart: NextPart: EOF");
      std::string_view line = rest.substr(0, eol);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos += eol + 1;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("malformed MIME header line: " + std::string(line));
      const std::string name = lowerASCII(trimBlanks(line.substr(0, colon)));
      const std::string_view value = trimBlanks(line.substr(colon + 1));
      if (name == "content-disposition") {
        std::string kind;
        for (auto& [k, v] : headerParams(value, kind)) {
          if (k == "name") part.name = v;
          if (k == "filename") part.filename = v;
        }
      } else if (name == "content-type") {
        part.contentType = std::string(value);
      }
    }
    // The line break before a delimiter belongs to the delimiter, not to the data. With boundary
    // "b", data "hi\r\n--b--" ends at offset 2, 5 characters are skipped, and the "--" left over
    // closes the form.
    const std::string next = "\r\n" + delimiter;
    std::size_t end = body.find(next, pos);
    std::size_t skip = next.size();
    if (end == std::string_view::npos) {
      // Bare line feeds are accepted only when no CRLF delimiter follows anywhere in the rest of
      // the body.
      end = body.find("\n" + delimiter, pos);
      skip = delimiter.size() + 1;
    }
    if (end == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    part.data = std::string(body.substr(pos, end - pos));
    // A part without a name could not be looked up, so it is parsed but not kept.
    if (!part.name.empty()) form.parts.push_back(std::move(part));
    pos = end + skip;
  }
}

}  // namespace

// Gives the first matching part that is not a file. The view points into this form, and a missing
// field looks the same as an empty one.
std::string_view MultipartForm::Value(std::string_view name) const {
  for (const MultipartPart& p : parts) {
    if (p.filename.empty() && p.name == name) return p.data;
  }
  return {};
}

// True means ctx.multipart is filled. False with `answered` unset means the request is no
// multipart form and the caller may treat it otherwise; false with `answered` set means an error
// reply has been written and the caller must not write another.
bool parseMultipartForm(WebContext& ctx, bool& answered) {
  answered = false;
  // The body stream is consumed by the first call, so later calls reuse the parsed form.
  if (ctx.multipart) return true;
  std::string media;
  const auto params = headerParams(ctx.Request->headers.Get("Content-Type"), media);
  if (media != "multipart/form-data" || ctx.Request->method == "GET" || ctx.Request->method == "HEAD") return false;
  std::string boundary;
  for (const auto& [k, v] : params) {
    if (k == "boundary") boundary = v;
  }
  if (boundary.empty()) {
    writePlainText(*ctx.Response, 400, "invalid form: no multipart boundary param in Content-Type");
    answered = true;
    return false;
  }
  auto body = readMultipartBody(*ctx.Request->body);
  if (!body) {
    // When requestBodyTooLarge returns true the reply is left to it; writing another here would
    // answer twice.
    if (!requestBodyTooLarge(ctx, body.error())) {
      writePlainText(*ctx.Response, 400, "invalid form: " + body.error().text());
    }
    answered = true;
    return false;
  }
  auto form = parseMultipartBody(*body, boundary);
  if (!form) {
    writePlainText(*ctx.Response, 400, "invalid form: " + form.error().text());
    answered = true;
    return false;
  }
  ctx.multipart = std::move(*form);
  return true;
}

}  // namespace vesko::server::webserver
