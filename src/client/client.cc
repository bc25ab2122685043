/*
 * Sends HTTP requests to one server and turns the outcome into results or errors. Options fill a
 * Client in New; the request methods are const and read that state. requestJSON, postForm and
 * Reload prepare a body and a reply handler, and requestWithClient joins the URL, adds headers,
 * runs the exchange under a deadline and passes the reply to the handler. CheckStatus and
 * MakeHTTPError turn a bad status into an error that FindHTTPError can read back. A failed
 * exchange goes through transportError, which redacts the URL and picks the code that Unreachable
 * tests.
 */
#include "client/client.h"

#include <algorithm>
#include <istream>
#include <mutex>
#include <streambuf>

#include <fmt/format.h>

#include "base/ascii.h"

namespace vesko::client {

namespace http = platform::http;
using nlohmann::json;

namespace {

// Error bodies are read up to this size: enough for any message a server
// means to show, and a hostile one cannot exhaust memory.
constexpr std::int64_t kMaxErrorBody = 1 << 20;

// AsError attaches this one object and FindHTTPError tests for it with Is(), so both must come
// through here. The local static is built on first use, exactly once even when several threads
// arrive together.
const Error& HTTPErrorMarker() {
  static const Error marker = Error::Sentinel("http error");
  return marker;
}

// The result is a view into `s`, so MakeHTTPError copies it into Detail. The set of blanks is
// fixed ASCII and does not depend on the locale.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns "" for a status without an entry, which MakeHTTPError takes as the sign to show the
// number alone. The 3xx entries have a use because a redirect status that reaches CheckStatus is
// an error too.
std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// Parts are kept as written; SameOrigin folds letter case and fills in the port. An empty scheme
// tells it that the text is not an absolute URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// Scheme, host and port of an absolute URL; the port is empty when none is
// written.
Origin ParseOrigin(std::string_view url) {
  Origin o;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return o;
  o.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return o;
  rest.remove_prefix(2);
  // The authority ends at the first of "/?#", so an '@' later in the path is not taken for the end
  // of a user name. Inside it the last '@' counts: "u:p@h" leaves "h".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so the port is looked for after ']': "[::1]:80"
  // gives host "[::1]" and port "80". For a bare "[::1]" the rfind branch would cut at the last
  // inner colon.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      if (authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  o.host = std::string(host);
  o.port = std::string(port);
  return o;
}

// A written port wins and is returned as text. A scheme other than http or https without a port
// gives "", which equals only another missing port.
std::string DefaultPort(std::string_view scheme, std::string_view port) {
  if (!port.empty()) return std::string(port);
  if (EqualFoldASCII(scheme, "http")) return "80";
  if (EqualFoldASCII(scheme, "https")) return "443";
  return {};
}

// An istream over bytes that it does not copy.
class MemoryBuf : public std::streambuf {
 public:
  // setg takes non-const pointers, hence the cast. The whole range is the get area, and with no
  // underflow override the base class reports end of file after it. The bytes must outlive the
  // buffer.
  MemoryBuf(const char* b, std::size_t n) {
    char* p = const_cast<char*>(b);
    setg(p, p, p + n);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// HTTPError

Error HTTPError::AsError() const {
  // Packs the record into two links: an outer error with Message and the marker, and a cause with
  // Detail as text and the status as code. A 404 with body "gone" becomes "resource not found
  // (404): gone", caused by "gone" with code "404". FindHTTPError depends on this shape.
  return Error::WithSentinel(Message, HTTPErrorMarker(), Error(Detail, std::to_string(StatusCode)));
}

std::optional<HTTPError> FindHTTPError(const Error& err) {
  // The wanted link is the one whose cause ends the chain. In "wrapped" -> message -> detail,
  // "wrapped" is passed over because its cause has a cause of its own, so wrapping does not hide
  // the record.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* detail = e->cause();
    if (detail == nullptr || detail->cause() != nullptr || !e->Is(HTTPErrorMarker()) || detail->code().empty()) {
      continue;
    }
    HTTPError h;
    h.StatusCode = std::atoi(detail->code().c_str());
    h.Detail = detail->text();
    h.Message = e->text();
    return h;
  }
  return std::nullopt;
}

HTTPError MakeHTTPError(int status, std::string_view body) {
  HTTPError h;
  h.StatusCode = status;
  h.Detail = std::string(TrimSpace(body));
  const std::string& d = h.Detail;
  auto paren = [&](std::string_view first) {
    return d.empty() ? std::string(first) : fmt::format("{} ({})", first, d);
  };
  switch (status) {
    case 401:
      h.Message = paren("authentication required: the server requires an access token") +
                  "\nProvide one with --token / -t or set access_token in your config file";
      break;
    case 403:
      h.Message = paren("access denied: the token is invalid or does not have permission for this operation") +
                  "\nCheck the token with --token / -t or verify the user's permissions on the server";
      break;
    case 404:
      h.Message = d.empty() ? std::string("resource not found (404)") : fmt::format("resource not found (404): {}", d);
      break;
    case 406:
      h.Message = paren("page skipped: this URL was rejected by the server (usually due to allow or skip rules)");
      break;
    case 500:
    case 502:
    case 503:
    case 504:
      h.Message = (d.empty() ? fmt::format("server error ({})", status)
                             : fmt::format("server error ({}): {}", status, d)) +
                  "\nCheck the server logs for details";
      break;
    default: {
      // An empty body is replaced by the status line: 501 gives Detail "501 Not Implemented", and
      // a status unknown to StatusText, such as 599, gives "599". `d` refers to Detail, so it has
      // to be tested before the assignment.
      if (d.empty()) {
        const std::string_view reason = StatusText(status);
        h.Detail = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
      }
      h.Message = fmt::format("unexpected response ({}): {}", status, h.Detail);
      break;
    }
  }
  return h;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const Origin x = ParseOrigin(a);
  const Origin y = ParseOrigin(b);
  // Without this test two texts that have no scheme would compare equal, empty against empty.
  if (x.scheme.empty() || y.scheme.empty()) return false;
  return EqualFoldASCII(x.scheme, y.scheme) && EqualFoldASCII(x.host, y.host) &&
         DefaultPort(x.scheme, x.port) == DefaultPort(y.scheme, y.port);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, and a byte of 0x80 or more could then be negative and index before kHex.
    // With the cast the UTF-8 bytes of "é" become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values) {
  // The sort is stable, so values that share a key keep the order the caller gave them.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // After one pair `out` holds at least "=", even when key and value are empty, so emptiness
    // marks the first round.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// ---------------------------------------------------------------------------
// Construction and options

Client::Client() : batch_(std::make_unique<BatchLimit>()) {}

Client Client::New(std::string_view base_url, const std::vector<Option>& options) {
  Client c;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // The request paths begin with "/", so a base that kept its own would double it.
  c.baseURL_ = std::string(base_url);
  http::ClientOptions o;
  o.timeout = kDefaultTimeout;
  auto h = http::Client::New(o);
  if (h) {
    c.httpClient_ = std::move(*h);
  } else {
    // From here on either httpClient_ or setupError_ is set. requestWithClient relies on that and
    // tests the error before it uses the transport.
    c.setupError_ = h.error();
  }
  c.timeout_ = kDefaultTimeout;
  for (const Option& opt : options) {
    // Calling an empty std::function throws, so a null Option is passed over.
    if (opt) opt(c);
  }
  return c;
}

// Order matters: this overwrites timeout_, so WithTimeout has to stand later in the list to take
// effect. Clearing setupError_ lets requests through even when New could not build its own
// transport.
Option WithHTTPClient(http::Client client) {
  return [client = std::move(client)](Client& c) {
    c.timeout_ = client.options().timeout;
    c.httpClient_ = client;
    c.setupError_.reset();
  };
}

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Client& c) { c.timeout_ = timeout; };
}

Option WithUserAgent(std::string agent) {
  return [agent = std::move(agent)](Client& c) { c.userAgent_ = agent; };
}

Option WithAccessToken(std::string token) {
  return [token = std::move(token)](Client& c) { c.accessToken_ = token; };
}

// Held as an optional because 0 is a real value: WithTargetUserID(0) sends the headers with "0",
// while a client without the option sends neither.
Option WithTargetUserID(std::uint64_t user_id) {
  return [user_id](Client& c) { c.targetUserID_ = user_id; };
}

Option WithIgnoreRules() {
  return [](Client& c) { c.ignoreRules_ = true; };
}

Option WithAllowSensitive() {
  return [](Client& c) { c.allowSensitive_ = true; };
}

Option WithStop(CancelToken stop) {
  return [stop = std::move(stop)](Client& c) { c.stop_ = stop; };
}

// ---------------------------------------------------------------------------
// Sending

Error Client::transportError(std::string_view method, std::string_view url, const Error& err) const {
  // The transport's own text names the method and URL; keep only its cause.
  std::string_view cause = err.text();
  // The text is swapped only when it opens with the method and a quote and there is a cause to use
  // instead; otherwise it is shown whole. `cause` is a view into `err` or its cause and must not
  // outlive them.
  if (err.cause() != nullptr && err.text().starts_with(fmt::format("{} \"", method))) cause = err.cause()->text();
  std::string_view code = kCodeNoReply;
  // The deadline is tested first, so an error that matches both is told as a passed deadline.
  if (err.Is(ErrDeadlineExceeded)) {
    code = kCodeDeadlinePassed;
  } else if (err.Is(ErrCanceled)) {
    code = kCodeCancelled;
  }
  std::string text = fmt::format("{} {}: {}", method, RedactURL(url), cause);
  // The sentinel is added only while the code is still kCodeNoReply, so a deadline or a
  // cancellation takes precedence over a failed connect.
  if (code == kCodeNoReply && err.Is(platform::http::ErrCouldNotConnect)) {
    return Error::WithSentinel(std::move(text), ErrConnectionRefused, Error(std::string(cause)));
  }
  return Error(std::move(text), std::string(code));
}

Error Client::Unreachable(const Error& err) const {
  if (err.code() != kCodeNoReply) return err;
  // The transport failure reads "<method> <URL>: <cause>"; the URL is
  // percent-encoded and holds no blank.
  std::string_view cause = err.text();
  if (const std::size_t blank = cause.find(' '); blank != std::string_view::npos) {
    if (const std::size_t colon = cause.find(": ", blank); colon != std::string_view::npos) {
      cause.remove_prefix(colon + 2);
    }
  }
  return Error(fmt::format("cannot reach the server at {}: {}", RedactURL(baseURL_), cause),
               std::string(kCodeNoReply));
}

Status Client::requestWithClient(const CancelToken& ctx, bool guard, std::string_view method, std::string_view path,
                                 const ReplyHandler& handler, std::string body,
                                 std::string_view content_type) const {
  // Has to come first: after a failed setup httpClient_ is empty, and the call through it below
  // needs a value.
  if (setupError_) return Fail(*setupError_);
  http::Request r;
  r.method = std::string(method);
  r.url.reserve(baseURL_.size() + path.size());
  r.url.append(baseURL_);
  r.url.append(path);
  // Six is the most that can be added below: Origin, User-Agent, the token, the target user twice
  // and Content-Type.
  r.headers.reserve(6);
  r.headers.emplace_back("Origin", "marvik://");
  if (!userAgent_.empty()) r.headers.emplace_back("User-Agent", userAgent_);
  if (!accessToken_.empty()) r.headers.emplace_back("X-Access-Token", accessToken_);
  if (targetUserID_) {
    r.headers.emplace_back("X-Vesko-Target-User-ID", std::to_string(*targetUserID_));
    r.headers.emplace_back("X-Marvik-Target-User-ID", std::to_string(*targetUserID_));
  }
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  r.max_error_body = kMaxErrorBody;
  r.timeout = std::chrono::milliseconds(0);  // the time-out below is the cancellation deadline
  if (guard || !accessToken_.empty()) {
    // `first` is a copy of the starting URL, so a later hop is compared with the origin of the
    // first request and not with the hop before it.
    r.check_url = [first = r.url](std::string_view next) -> Status {
      if (!SameOrigin(first, next)) return Fail("refusing to send credentials to a different origin");
      return Ok();
    };
  }
  // A stop that was given earlier is answered here, ahead of Do, so no request leaves.
  if (auto stopped = stop_.Err()) return Fail(transportError(method, r.url, *stopped));
  // `limited` ends with ctx or at the deadline, and a time-out of zero sets no deadline. It is
  // declared before `stopping`, whose callback refers to it, so the registration is destroyed
  // first.
  CancelSource limited = timeout_.count() > 0 ? CancelSource(ctx, std::chrono::steady_clock::now() + timeout_)
                                              : CancelSource(ctx);
  // The client's stop aborts the exchange; the registration ends with it.
  const CancelRegistration stopping = stop_.OnCancel([&limited] { limited.Cancel(); });
  auto resp = httpClient_->Do(limited.token(), r);
  if (!resp) {
    Error e = transportError(method, r.url, resp.error());
    // A token that ran out of time ends the exchange with its own error.
    if (e.code() == kCodeNoReply && limited.token().Done()) {
      // Reached when the transport's error named neither a deadline nor a cancellation. ctx then
      // decides: cancelled by its owner it gives kCodeCancelled, otherwise the code is
      // kCodeDeadlinePassed. The text stays as it was.
      e = Error(e.text(), std::string(ctx.Done() && !ctx.Err()->Is(ErrDeadlineExceeded) ? kCodeCancelled
                                                                                          : kCodeDeadlinePassed));
    }
    return Fail(std::move(e));
  }
  // The status is not judged here, so a handler that cares about it has to call CheckStatus
  // itself.
  return handler(*resp);
}

namespace {

Status CheckStatus(const http::Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return Ok();
  return Fail(MakeHTTPError(resp.status, resp.body).AsError());
}

// Decodes the first JSON value of `body`; what follows it is not examined.
Result<json> DecodeFirst(const std::string& body) {
  // Stream extraction stops after one value, where json::parse would reject trailing text:
  // `{"a":1} {"b":2}` yields the first object. An empty body throws and ends as a "decoding
  // response" error.
  MemoryBuf buf(body.data(), body.size());
  std::istream in(&buf);
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return Fail(fmt::format("decoding response: {}", e.what()));
  }
  return j;
}

}  // namespace

Status Client::requestJSON(const CancelToken& ctx, std::string_view method, std::string_view path,
                           const nlohmann::ordered_json* body,
                           const std::function<Status(const json&)>& decode, bool guard) const {
  std::string encoded;
  std::string_view content_type;
  if (body != nullptr) {
    try {
      // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw, and a
      // text with one stray byte could not be sent. The -1 keeps the output compact.
      encoded = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const json::exception& e) {
      return Fail(fmt::format("encoding request: {}", e.what()));
    }
    content_type = "application/json";
  }
  return requestWithClient(
      ctx, guard, method, path,
      [&](const http::Response& resp) -> Status {
        VESKO_RETURN_IF_ERROR(CheckStatus(resp));
        // Without a decoder the body is not parsed, so an empty 204 reply succeeds.
        if (!decode) return Ok();
        VESKO_ASSIGN_OR_RETURN(json j, DecodeFirst(resp.body));
        return decode(j);
      },
      std::move(encoded), content_type);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string UnescapeHeaderText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%'. "a%2Fb" gives "a/b", while "100%" and "%zz" are copied
    // as they stand. Decoded output is not scanned again, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

Status Client::Reload(const CancelToken& ctx, ReloadOutcome* outcome) const {
  return requestWithClient(
      ctx, false, "POST", "/api/reload",
      [outcome](const http::Response& resp) -> Status {
        VESKO_RETURN_IF_ERROR(CheckStatus(resp));
        if (outcome == nullptr) return Ok();
        // Fields are written only for headers that are present. A reply without them leaves a
        // fresh outcome at reported = false and changed = true.
        for (const auto& [name, value] : resp.headers) {
          if (EqualFoldASCII(name, server::types::kReloadFileHeader)) {
            outcome->reported = true;
            outcome->file = UnescapeHeaderText(value);
          } else if (EqualFoldASCII(name, server::types::kReloadChangedHeader)) {
            // Any value but the exact text "false" counts as changed.
            outcome->changed = value != "false";
          }
        }
        return Ok();
      },
      std::string(), {});
}

Status Client::postForm(std::string_view path, std::vector<std::pair<std::string, std::string>> values) const {
  // CheckStatus itself is the handler, so the body of a successful reply is ignored.
  return requestWithClient({}, false, "POST", path, CheckStatus, EncodeForm(std::move(values)),
                           "application/x-www-form-urlencoded");
}

}  // namespace vesko::client
