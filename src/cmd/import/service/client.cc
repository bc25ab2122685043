/*
 * Talks to a service's HTTP API with an authorization token and turns the answers into JSON or
 * readable errors. The two New functions check the instance URL and build the client; each call
 * then goes through DoRequest, which adds the headers, limits the sizes and sorts answers by
 * status. GetJSON parses and decodes a successful body, and GetJSONWithRetry repeats it after a
 * 429, waiting as long as the response headers ask. The ServiceAPIError filled by DoRequest
 * carries the status and headers up to that retry loop.
 */
#include "cmd/import/service/client.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/root.h"
#include "logging/log.h"
#include "platform/http/date.h"

namespace vesko::cmd {

namespace http = ::vesko::platform::http;

namespace {

bool ServiceIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view ServiceTrim(std::string_view s) {
  while (!s.empty() && ServiceIsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ServiceIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Scheme and host with port (the scheme's default when none is written),
// lower-cased; empty when the URL does not parse.
std::string ServiceOriginOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string scheme(u->scheme());
  for (char& c : scheme) c = LowerASCII(c);
  std::string host(u->encoded_host());
  for (char& c : host) c = LowerASCII(c);
  std::string port(u->port());
  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  return scheme + "://" + host + ":" + port;
}

// The whole text must be a number that fits: "12s", "+5" and a value beyond 64 bits all give
// nothing.
std::optional<std::int64_t> ServiceDecimal(std::string_view s, bool allow_negative) {
  if (s.empty() || (!allow_negative && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names are compared without regard to case and the first match wins. The view points into
// `headers`; a missing header and an empty one look the same.
std::string_view ServiceHeader(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::chrono::seconds ServiceClampDelay(std::int64_t s, std::int64_t low) {
  return std::chrono::seconds(std::clamp<std::int64_t>(s, low, kServiceMaxRetryDelay.count()));
}

}  // namespace

// Two URLs that do not parse both give an empty origin, so the first must be non-empty or they
// would count as equal.
bool ServiceSameOrigin(std::string_view first, std::string_view next) {
  const std::string a = ServiceOriginOf(first);
  return !a.empty() && a == ServiceOriginOf(next);
}

// Makes one line of any text: each run of spaces and control characters becomes one space, and
// none is left at either end. "\n a\t\tb " gives "a b".
std::string ServiceDisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  const auto put_blank = [&] {
    // Only notes that a space is due. It is written before the next visible character, so trailing
    // blanks never reach the output, and leading ones are not even noted.
    if (!out.empty()) blank = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') {
      put_blank();
      continue;
    }
    // U+0080..U+009F, the C1 controls, as UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // Steps over the second byte of the pair, which would otherwise be copied alone as broken
      // UTF-8.
      ++i;
      put_blank();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

// Retry-After comes first, as seconds and then as a date; a value that is neither falls through to
// X-RateLimit-Reset, and without a usable header the delay is a minute.
std::chrono::seconds ServiceImportRetryDelay(const http::Headers& headers, std::int64_t now_unix) {
  const std::string_view retry = ServiceTrim(ServiceHeader(headers, "Retry-After"));
  if (!retry.empty()) {
    if (auto secs = ServiceDecimal(retry, false)) return ServiceClampDelay(*secs, 0);
    // A date already past gives a negative difference, which the clamp turns into no wait.
    if (auto at = http::ParseHTTPDate(retry, now_unix)) return ServiceClampDelay(*at - now_unix, 0);
  }
  if (auto reset = ServiceDecimal(ServiceTrim(ServiceHeader(headers, "X-RateLimit-Reset")), true)) {
    // Far-off values are clamped before the arithmetic could overflow.
    const std::int64_t ahead = std::clamp<std::int64_t>(*reset, now_unix - 1, now_unix + kServiceMaxRetryDelay.count());
    // The extra second lets the reset moment pass. With the clock at 1000, a reset at 1030 gives
    // 31 seconds; a reset at 0 is first raised to 999 and gives the minimum of 1.
    return ServiceClampDelay(ahead - now_unix + 1, 1);
  }
  return std::chrono::seconds(60);
}

Status WaitForServiceImport(const CancelToken& cancel, std::chrono::seconds delay) {
  // Checked before the delay, so a cancelled import stops even when there is nothing to wait for.
  if (auto err = cancel.Err()) return Fail(*err);
  if (delay.count() <= 0) return Ok();
  if (cancel.WaitFor(delay)) return Fail(cancel.Err().value_or(ErrCanceled));
  return Ok();
}

Result<ServiceAPIClient> ServiceAPIClient::New(std::string name, std::string_view instance_url, std::string token,
                                               std::string token_hint, std::optional<http::Client> http) {
  // A fixed token becomes a provider that returns the same text for every request.
  return NewWithAuthorization(
      std::move(name), instance_url, "Bearer", [token = std::move(token)] { return token; }, std::move(token_hint),
      std::move(http));
}

Result<ServiceAPIClient> ServiceAPIClient::NewWithAuthorization(std::string name, std::string_view instance_url,
                                                                std::string scheme, ServiceTokenProvider token,
                                                                std::string token_hint,
                                                                std::optional<http::Client> http) {
  // Built while `name` still holds its text; it is moved into the client further down.
  const std::string invalid = fmt::format("invalid {} instance URL", name);
  const std::string_view trimmed = ServiceTrim(instance_url);
  // "host:port" or a bare host reads as a scheme or a path, which the
  // messages below would not explain.
  const std::size_t colon = trimmed.find(':');
  // Catches "localhost:8080", with a digit after the colon, and "example.org", with no colon.
  // Something like "mailto:x" goes on to the scheme check.
  const bool bare_host = colon == std::string_view::npos ||
                         (colon + 1 < trimmed.size() && trimmed[colon + 1] >= '0' && trimmed[colon + 1] <= '9');
  if (!trimmed.empty() && trimmed.find("://") == std::string_view::npos && bare_host) {
    return Fail(fmt::format("{}: the scheme is missing; write it as http://{} or https://{}", invalid, trimmed,
                            trimmed));
  }
  // Parsed as a reference so that an empty text gets through to the message about a missing http
  // or https URL.
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return FailWrap(invalid, Error(parsed.error().message()));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_authority() || u.encoded_host().empty()) {
    return Fail(invalid + ": an http or https URL with a host is required");
  }
  if (u.has_userinfo()) return Fail(invalid + ": embedded credentials are not supported");
  // Request paths are appended to this URL as text, so after a query they would become part of the
  // query.
  if (u.has_query() || u.has_fragment()) return Fail(invalid + ": query parameters and fragments are not supported");
  const std::string_view word = ServiceTrim(scheme);
  if (word.empty() || word.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(fmt::format("invalid {} authorization scheme", name));
  }
  if (!token) return Fail(fmt::format("missing {} token provider", name));

  ServiceAPIClient c;
  // Must be read before `http` is filled in below, after which the two cases look alike.
  c.ownHTTP_ = !http.has_value();
  if (!http) {
    http::ClientOptions o;
    o.timeout = kServiceRequestTimeout;
    o.user_agent = UserAgent();
    // The origin rule counts the requests itself and stops first.
    o.max_redirects = kServiceMaxRequests;
    auto made = http::Client::New(o);
    if (!made) return FailWrap(fmt::format("create {} HTTP client", name), std::move(made).error());
    http = std::move(*made);
  }
  std::string base(u.buffer());
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.name_ = std::move(name);
  c.baseURL_ = std::move(base);
  c.scheme_ = std::string(word);
  c.token_ = std::move(token);
  c.tokenHint_ = std::move(token_hint);
  c.http_ = std::move(http);
  return c;
}

// `path` must begin with a slash, because the base URL ends without one. `api_error` is filled
// only when the service answered with a status outside 200 to 299; on other failures it is left
// alone.
Result<http::Response> ServiceAPIClient::DoRequest(const CancelToken& cancel, std::string_view method,
                                                   std::string_view path, const ServiceQuery* query,
                                                   std::string_view accept, std::string_view content_type,
                                                   std::string body, ServiceAPIError* api_error) const {
  const std::string raw = baseURL_ + std::string(path);
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return FailWrap(fmt::format("build {} request URL", name_), Error(parsed.error().message()));
  boost::urls::url u(*parsed);
  // A given query replaces one written in `path`; a null query leaves that one in place.
  if (query != nullptr) u.set_encoded_query(client::EncodeForm(*query));

  http::Request r;
  r.method = std::string(method);
  r.url = std::string(u.buffer());
  if (!accept.empty()) r.headers.emplace_back("Accept", std::string(accept));
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  // The provider is asked for each request, so a token that changes during a long import is picked
  // up.
  r.headers.emplace_back("Authorization", scheme_ + " " + token_());
  r.headers.emplace_back("User-Agent", UserAgent());
  r.body = std::move(body);
  // One byte above the limit, so a body of exactly the limit is accepted and a longer one can be
  // recognised.
  r.max_body = kServiceResponseLimit + 1;
  r.max_error_body = kServiceErrorBodyLimit;
  int requests = 0;
  std::string first;
  if (ownHTTP_) {
    // Set only for a client made by this class. The lambda refers to locals of this call, which
    // live until Do returns.
    r.check_url = [&](std::string_view url) -> Status {
      if (requests == 0) {
        first = std::string(url);
      } else {
        if (requests >= kServiceMaxRequests) return Fail(fmt::format("stopped after {} redirects", kServiceMaxRequests));
        // Each later URL is compared with the first one and not with the hop before it. A change
        // from https to http on the same host counts as another origin.
        if (!ServiceSameOrigin(first, url)) {
          return Fail(fmt::format("refusing to send the {} token to a different origin", name_));
        }
      }
      ++requests;
      return Ok();
    };
  }
  auto resp = http_->Do(cancel, r);
  if (!resp) return FailWrap(fmt::format("request {} data", name_), std::move(resp).error());
  if (resp->status >= 200 && resp->status <= 299) {
    if (resp->body_too_large || static_cast<std::int64_t>(resp->body.size()) > kServiceResponseLimit) {
      return Fail(fmt::format("{} response exceeds the {} MiB limit", name_, kServiceResponseLimitMiB));
    }
    return std::move(*resp);
  }
  ServiceAPIError e;
  e.StatusCode = resp->status;
  e.Header = std::move(resp->headers);
  // The body may hold line breaks or control characters, and it ends up inside a one-line message.
  const std::string detail = ServiceDisplayText(resp->body);
  if (resp->status == 401 || resp->status == 403) {
    // The service's own text is left out here in favour of the hint on which token to check.
    e.message = fmt::format("{} authentication failed with status {}; check {}", name_, resp->status, tokenHint_);
  } else if (!detail.empty()) {
    e.message = fmt::format("{} returned status {}: {}", name_, resp->status, detail);
  } else {
    e.message = fmt::format("{} returned status {}", name_, resp->status);
  }
  // Made from `e` before the next line moves it away.
  Error err(e.message, std::to_string(e.StatusCode));
  if (api_error != nullptr) *api_error = std::move(e);
  return Fail(std::move(err));
}

Status ServiceAPIClient::GetJSON(const CancelToken& cancel, std::string_view path, const ServiceQuery* query,
                                 const ServiceJSONDecoder& decode, ServiceAPIError* api_error) const {
  VESKO_ASSIGN_OR_RETURN(http::Response resp,
                         DoRequest(cancel, "GET", path, query, "application/json", {}, {}, api_error));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(fmt::format("decode {} response", name_), Error(e.what()));
  }
  // The decoder runs outside the try block, so it should report bad data through its Status; an
  // exception thrown in it would pass on to the caller.
  if (Status st = decode(doc); !st) return FailWrap(fmt::format("decode {} response", name_), std::move(st).error());
  return Ok();
}

Status ServiceAPIClient::GetJSONWithRetry(const CancelToken& cancel, std::string_view path, const ServiceQuery* query,
                                          const ServiceJSONDecoder& decode, const ServiceWaitFn& wait) const {
  for (int waits = 0;; ++waits) {
    // Made anew in each round, so a 429 from an earlier round cannot be mistaken for the result of
    // a later request that got no answer.
    ServiceAPIError api;
    Status st = GetJSON(cancel, path, query, decode, &api);
    // Allows kServiceRateLimitWaits waits and so one request more than that; a 429 after the last
    // wait is returned as the error.
    if (st || api.StatusCode != 429 || waits >= kServiceRateLimitWaits) return st;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    const std::chrono::seconds delay = ServiceImportRetryDelay(api.Header, now);
    logging::Info()
        .Str("source", name_)
        .Str("delay", fmt::format("{}s", delay.count()))
        .Msg("Service API rate limit reached, waiting before retrying");
    // A wait that fails, as on cancellation, ends the loop with its own error in place of the 429.
    if (Status w = wait(cancel, delay); !w) {
      return FailWrap(fmt::format("wait for {} API rate limit", name_), std::move(w).error());
    }
  }
}

}  // namespace vesko::cmd
