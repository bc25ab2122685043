/*
 * Turns the crawler's configuration into an HTTP client and sends requests through it.
 * NewHTTPClient checks the proxy with parseProxyURL, rewrites it with transportWithProxy, and
 * gives it to the platform client together with the time limit and cookies. User agent and header
 * fields stay in HTTPClient, and Do puts them in front of the request's own fields each time; Get
 * is a plain request passed to Do.
 */
#include "server/crawler/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace vesko::server::crawler {

namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 5;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  // Text of nothing but white space must return here, as substr would throw for a start of npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string URLParseErrorText(std::string_view text, const boost::system::error_code& ec) {
  return fmt::format("parse {}: {}", Quote(text), ec.message());
}

}  // namespace

// Raises the first letter and each letter after a hyphen and lowers the rest, so "x-API-key"
// becomes "X-Api-Key". A space anywhere returns the untouched input, not the half-changed copy.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left as given
    c = upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

Result<std::optional<ProxyURL>> parseProxyURL(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::optional<ProxyURL>();
  // A reference may lack a scheme, so such text gets the clearer scheme error below.
  // "proxy.example:3128" also parses, with "proxy.example" as its scheme, and is refused with that
  // name in the message.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return FailWrap("invalid proxy URL", Error(URLParseErrorText(text, parsed.error())));
  // Only a view into the caller's text, so the parts that are kept are copied into strings.
  const boost::urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = LowerASCII(c);
  if (scheme != "http" && scheme != "socks5") {
    return Fail(fmt::format("proxy URL must use http:// or socks5://, got {}", Quote(scheme)));
  }
  if (u.encoded_host_address().empty()) return Fail("proxy URL must include a host");
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return Fail("proxy URL must not include a path");
  if (u.has_query() || u.has_fragment()) return Fail("proxy URL must not include a query or fragment");
  if (u.has_userinfo()) return Fail("proxy URL credentials are not supported");
  ProxyURL out;
  out.scheme = std::move(scheme);
  out.hostPort = std::string(u.encoded_host_and_port());
  return std::optional<ProxyURL>(std::move(out));
}

std::string transportWithProxy(const std::optional<ProxyURL>& proxy) {
  if (!proxy) return {};
  // socks5h: the proxy resolves host names, as a SOCKS5 client should.
  return (proxy->scheme == "socks5" ? "socks5h://" : "http://") + proxy->hostPort;
}

Result<HTTPClient> NewHTTPClient(const config::CrawlerConfig& cfg) {
  VESKO_ASSIGN_OR_RETURN(std::optional<ProxyURL> proxy, parseProxyURL(cfg.proxy));
  platform::http::ClientOptions o;
  o.timeout = std::chrono::seconds(cfg.timeout == 0 ? kDefaultTimeoutSeconds : cfg.timeout);
  o.proxy = transportWithProxy(proxy);
  o.cookie_jar = true;
  for (const config::CrawlerCookie& c : cfg.cookies) {
    // The https origin exists only to test whether the domain parses as a host; the cookie keeps
    // the domain as configured.
    const std::string origin = "https://" + c.domain;
    auto parsed = boost::urls::parse_uri(origin);
    if (!parsed) {
      return Fail(fmt::format("invalid cookie domain {}: {}", Quote(c.domain), URLParseErrorText(origin, parsed.error())));
    }
    o.cookies.push_back({c.name, c.value, c.domain, c.path.empty() ? "/" : c.path});
  }
  VESKO_ASSIGN_OR_RETURN(platform::http::Client client, platform::http::Client::New(o));
  platform::http::Headers headers;
  for (const auto& [k, v] : cfg.headers) headers.emplace_back(CanonicalHeaderName(k), v);
  return HTTPClient(std::move(client), cfg.user_agent, std::move(headers));
}

Result<platform::http::Response> HTTPClient::Do(const CancelToken& cancel, platform::http::Request request) const {
  platform::http::Headers headers;
  headers.reserve(headers_.size() + request.headers.size() + 1);
  // Nothing is merged here: a configured "User-Agent" field is listed after this one, and the
  // request's own fields come last.
  if (!userAgent_.empty()) headers.emplace_back("User-Agent", userAgent_);
  headers.insert(headers.end(), headers_.begin(), headers_.end());
  headers.insert(headers.end(), std::make_move_iterator(request.headers.begin()),
                 std::make_move_iterator(request.headers.end()));
  request.headers = std::move(headers);
  return client_.Do(cancel, request);
}

Result<platform::http::Response> HTTPClient::Get(const CancelToken& cancel, std::string_view url) const {
  platform::http::Request r;
  r.url = std::string(url);
  return Do(cancel, std::move(r));
}

}  // namespace vesko::server::crawler
