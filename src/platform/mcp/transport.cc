// The Streamable HTTP transport, stateless, answering in JSON.
#include <algorithm>

#include "base/ascii.h"
#include "base/json.h"
#include "platform/mcp/mcp.h"

namespace vesko::platform::mcp {

namespace {

// Strips blanks and tabs at both ends without copying, so the result lives as long as the text it
// was cut from.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type or Accept element, without parameters.
std::string_view mediaType(std::string_view value) { return trimSpace(value.substr(0, value.find(';'))); }

// Whether the Accept header values name `type` itself.
bool acceptNames(const std::vector<std::string_view>& values, std::string_view type) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      const std::size_t comma = v.find(',');
      if (EqualFoldASCII(mediaType(v.substr(0, comma)), type)) return true;
      // Has to leave before the next line: npos + 1 wraps to 0, so nothing would be removed and
      // the loop would not end.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The host name of a Host header: without port, brackets kept off.
std::string_view hostName(std::string_view host) {
  // An IPv6 address holds colons itself, so the bracket is handled first: "[::1]:8080" gives
  // "::1", where a cut at the first colon would give "[". Without a closing bracket the text is
  // returned whole.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  // "localhost:8080" gives "localhost"; with no colon, find returns npos and the whole name is
  // kept. Entries of allowed_hosts must therefore be written without a port.
  return host.substr(0, host.find(':'));
}

void writeJSON(httpd::ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // WriteHeader has already run, so an exception here could no longer change the status; the
  // replace handler keeps dump from throwing on invalid UTF-8.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  body.push_back('\n');
  (void)w.Write(body);
}

// The id is null because these refusals come before a message has been decoded.
void refuse(httpd::ResponseWriter& w, int status, int code, std::string message) {
  writeJSON(w, status, ErrorResponse(nullptr, RPCError{code, std::move(message)}));
}

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(ServerFn get_server, HTTPOptions options)
    : getServer_(std::move(get_server)), options_(std::move(options)) {}

// Checks run from cheap to costly: the headers are judged before the server is looked up, and the
// body is read last. The first failed check answers and returns, so a request with several faults
// reports just the first.
void StreamableHTTPHandler::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) const {
  // An empty list turns the host check off. Otherwise the name must equal an entry, ignoring ASCII
  // case.
  if (!options_.allowed_hosts.empty()) {
    const std::string_view host = hostName(r.headers.Get("Host"));
    const bool allowed = std::any_of(options_.allowed_hosts.begin(), options_.allowed_hosts.end(),
                                     [&](const std::string& h) { return EqualFoldASCII(h, host); });
    if (!allowed) {
      refuse(w, 403, kTransportError, "forbidden: host not allowed");
      return;
    }
  }
  if (r.method != "POST") {
    // No server-initiated streams and no sessions to end: only POST.
    w.Header().Set("Allow", "POST");
    refuse(w, 405, kTransportError, "method not allowed: use POST");
    return;
  }
  if (!EqualFoldASCII(mediaType(r.headers.Get("Content-Type")), "application/json")) {
    refuse(w, 415, kTransportError, "unsupported media type: Content-Type must be application/json");
    return;
  }
  const auto accept = r.headers.Values("Accept");
  if (!acceptNames(accept, "application/json") || !acceptNames(accept, "text/event-stream")) {
    refuse(w, 406, kTransportError, "not acceptable: Accept must name application/json and text/event-stream");
    return;
  }
  // The callback runs only for requests that passed the header checks above. Its pointer is not
  // owned here and must stay valid until Handle has returned at the end of this method.
  Server* server = getServer_ ? getServer_(r) : nullptr;
  if (server == nullptr) {
    refuse(w, 500, kInternalError, "no server for this request");
    return;
  }
  // The header is optional: a request without it goes on, but one that sends it must match a
  // supported version exactly.
  if (r.headers.Has("MCP-Protocol-Version")) {
    const std::string_view version = r.headers.Get("MCP-Protocol-Version");
    const auto& versions = server->protocol_versions();
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      std::string supported;
      for (const std::string& v : versions) {
        if (!supported.empty()) supported += ", ";
        supported += v;
      }
      refuse(w, 400, kTransportError,
             "bad request: unsupported MCP-Protocol-Version \"" + std::string(version) + "\" (supported: " + supported + ")");
      return;
    }
  }

  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.body->Read(buf, sizeof(buf));
    if (!n) {
      refuse(w, 400, kTransportError, "bad request: failed to read body: " + n.error().text());
      return;
    }
    // Zero bytes read means the end. An empty body gets this far and is then refused as a parse
    // error.
    if (*n == 0) break;
    body.append(buf, *n);
    // Tested after each read, so memory use exceeds the limit by at most one 16 KiB buffer. With a
    // limit of 10, a body of 10 bytes passes and one of 11 does not; zero or less means no limit.
    if (options_.max_body_bytes > 0 && static_cast<std::int64_t>(body.size()) > options_.max_body_bytes) {
      refuse(w, 413, kTransportError, "request body too large");
      return;
    }
  }

  // Measured on the raw text before a tree is built, because later work on nested values, such as
  // dump, recurses once per level.
  if (!JsonDepthWithin(body)) {
    refuse(w, 400, kParseError, "parse error: " + std::string(kJsonTooDeep));
    return;
  }
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    refuse(w, 400, kParseError, "parse error: the body is not JSON");
    return;
  }
  auto message = DecodeMessageValue(value);
  if (!message) {
    // The id is echoed only if it is a string or an integer: {"jsonrpc":"1.0","id":9} is answered
    // with 9, whereas an id of 1.5 or a batch array gets null.
    Json id = nullptr;
    if (value.is_object()) {
      if (auto it = value.find("id"); it != value.end() && (it->is_string() || it->is_number_integer())) id = *it;
    }
    writeJSON(w, 400, ErrorResponse(id, RPCError{kInvalidRequest, "invalid request: " + message.error().text()}));
    return;
  }
  std::optional<Json> response = server->Handle(*message);
  if (!response) {
    // Notifications and responses are accepted without an answer.
    w.WriteHeader(202);
    return;
  }
  // Errors from Handle, such as an unknown method, also go out with 200, since the HTTP exchange
  // itself succeeded.
  writeJSON(w, 200, *response);
}

}  // namespace vesko::platform::mcp
