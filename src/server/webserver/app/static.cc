// The stored application files: "/static/" (a small static-file server over
// the embedded tree with range and conditional requests), "/favicon.ico"
// and the media types of the application's file names.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "server/webserver/app/app.h"
#include "server/webserver/extension.h"

namespace vesko::server::webserver {

namespace {

struct StaticMediaType {
  std::string_view extension;  // lower case, with the dot
  std::string_view type;
};

// Searched from the top for an equal extension, so the order of rows has no effect. The array size
// must follow the rows: too many do not compile, too few leave empty entries.
constexpr std::array<StaticMediaType, 22> kStaticMediaTypes = {{
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
}};

// Folds only `ext`, and only ASCII letters: ".PNG" equals ".png", but a table entry with an
// upper-case letter would never match.
bool staticExtensionEquals(std::string_view ext, std::string_view lower) {
  if (ext.size() != lower.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A strong validator of the bytes (FNV-1a, 64 bits): the embedded files have
// no modification time to offer instead.
std::string staticETag(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    // Where char is signed, a byte of 0x80 or more would otherwise be sign-extended into the upper
    // bits, and the tag would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // The quotes are part of the tag, since header items are compared with theirs still on.
  return fmt::format("\"{:016x}\"", h);
}

std::string_view staticTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a list of entity tags (If-None-Match, If-Match) names `etag`;
// "*" names every one. `weak`: W/ prefixes are ignored.
bool staticETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Splitting at every comma is enough because the tags made here hold only hex digits between the
  // quotes. For `W/"a", "b"` and the tag `"b"`, the first item fails and the second matches.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = staticTrim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) {
      // In a strong comparison a weak tag never matches, even when its quoted part is equal.
      if (!weak) continue;
      item.remove_prefix(2);
    }
    if (item == etag) return true;
  }
  return false;
}

// Accepts plain decimal digits only. Empty text, a sign, trailing characters ("12x") and values
// beyond 64 bits all give nullopt, so callers never see a partly read number.
std::optional<std::uint64_t> staticNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct StaticRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
// `kIgnore` sends the whole file, `kOne` the part described by the StaticRange, `kUnsatisfiable` a
// 416. The range is filled in for `kOne` only.
enum class StaticRangeKind { kIgnore, kOne, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes. Headers that are not one
// well-formed byte range are ignored (the whole file is sent), as HTTP
// allows.
StaticRangeKind staticParseRange(std::string_view header, std::uint64_t size, StaticRange& out) {
  header = staticTrim(header);
  if (!header.starts_with("bytes=")) return StaticRangeKind::kIgnore;
  const std::string_view range = staticTrim(header.substr(6));
  if (range.find(',') != std::string_view::npos) return StaticRangeKind::kIgnore;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return StaticRangeKind::kIgnore;
  const std::string_view a = staticTrim(range.substr(0, dash)), b = staticTrim(range.substr(dash + 1));
  if (a.empty()) {  // the last n bytes
    const auto n = staticNumber(b);
    if (!n) return StaticRangeKind::kIgnore;
    // An empty file must leave here, or `size - 1` below would wrap around.
    if (*n == 0 || size == 0) return StaticRangeKind::kUnsatisfiable;
    // Of 1000 bytes, "-200" gives 800 to 999; "-5000" asks for more than there is and gives 0 to
    // 999.
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return StaticRangeKind::kOne;
  }
  const auto first = staticNumber(a);
  if (!first) return StaticRangeKind::kIgnore;
  // The end used for an open range: "500-" of 1000 bytes gives 500 to 999. The 0 for an empty file
  // only avoids the wrap; the check on `first` below refuses it.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = staticNumber(b);
    // Compared before clamping, so "9-5" is malformed and ignored, while "2000-3000" of 1000 bytes
    // stays well-formed and is refused below as unsatisfiable.
    if (!l || *l < *first) return StaticRangeKind::kIgnore;
    last = std::min(*l, last);
  }
  if (*first >= size) return StaticRangeKind::kUnsatisfiable;
  out.first = *first;
  out.last = last;
  return StaticRangeKind::kOne;
}

// Serves `bytes` as the file `name`: media type, validator, conditional
// requests (If-Match, If-None-Match, If-Range) and one byte range.
void staticServeContent(WebContext& ctx, std::string_view name, std::string_view bytes) {
  httpd::ResponseWriter& w = *ctx.Response;
  const httpd::Request& r = *ctx.Request;
  const std::string etag = staticETag(bytes);
  // Set ahead of every exit, so the 412, 304 and 416 answers carry the tag too.
  w.Header().Set("ETag", etag);
  w.Header().Set("Accept-Ranges", "bytes");
  const std::string_view if_match = r.headers.Get("If-Match");
  // If-Match goes first, as HTTP orders the preconditions: when it fails, If-None-Match and the
  // range are not looked at.
  if (!if_match.empty() && !staticETagListMatches(if_match, etag, false)) {
    w.WriteHeader(412);
    return;
  }
  const std::string_view if_none_match = r.headers.Get("If-None-Match");
  if (!if_none_match.empty() && staticETagListMatches(if_none_match, etag, true)) {
    w.Header().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", appContentType(name));
  const std::string_view range_header = r.headers.Get("Range");
  // Only the exact strong tag keeps the range. A date or a W/ tag in If-Range differs from `etag`,
  // so the whole file is sent.
  const std::string_view if_range = staticTrim(r.headers.Get("If-Range"));
  // A range is only for the representation the client already holds.
  if (!range_header.empty() && (if_range.empty() || if_range == etag)) {
    StaticRange range;
    switch (staticParseRange(range_header, bytes.size(), range)) {
      case StaticRangeKind::kUnsatisfiable:
        w.Header().Set("Content-Range", fmt::format("bytes */{}", bytes.size()));
        writePlainText(w, 416, "invalid range: failed to overlap");
        return;
      case StaticRangeKind::kOne:
        w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, bytes.size()));
        w.WriteHeader(206);
        // The parser keeps `first` and `last` inside the file, so substr cannot throw. The +1 is
        // for the inclusive end: 0 to 99 is 100 bytes.
        bytes = bytes.substr(range.first, range.last - range.first + 1);
        break;
      case StaticRangeKind::kIgnore:
        break;
    }
  }
  if (Status st = w.Write(bytes); !st) logging::Warn().Err(st.error()).Msg("failed to write static file response");
}

}  // namespace

// Takes the extension from the last dot, provided it lies in the last path segment:
// "js/app.min.JS" is looked up as ".JS", while "v1.2/readme" has none and gets the general binary
// type.
std::string_view appContentType(std::string_view path) {
  const std::size_t base = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (base != std::string_view::npos && dot < base)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const StaticMediaType& t : kStaticMediaTypes) {
    if (staticExtensionEquals(ext, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

void serveStatic(WebContext& ctx) {
  std::string_view rest = ctx.Request->path;
  if (rest.starts_with("/static/")) rest.remove_prefix(8);
  // Starts as a failure so that a bare "/static/", which skips the read, ends in the same 404 as
  // an unknown file.
  Result<std::string> bytes = Fail("no file");
  if (!rest.empty()) {
    std::string stored_path = "app/";
    stored_path += rest;
    bytes = embeddedApp().Read(stored_path);
  }
  if (!bytes) {
    writePlainText(*ctx.Response, 404, "404 page not found");
    return;
  }
  // Set only once the file is found, so the 404 above goes out without this caching rule.
  ctx.Response->Header().Set("Cache-Control", webUICacheControl(rest));
  staticServeContent(ctx, rest, *bytes);
}

// Sends the icon whole, with no tag, conditions or ranges. An icon that cannot be read is answered
// as a server error, not as a 404.
void serveFavicon(WebContext& ctx) {
  auto bytes = embeddedApp().Read("app/favicon.ico");
  if (!bytes) {
    serve500(ctx);
    return;
  }
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "image/vnd.microsoft.icon");
  w.Header().Set("Cache-Control", webUICacheControl("favicon.ico"));
  w.WriteHeader(200);
  if (Status st = w.Write(*bytes); !st) logging::Warn().Err(st.error()).Msg("failed to write favicon response");
}

}  // namespace vesko::server::webserver
