// The crawler's HTTP client and the one check of the configured proxy that
// every part of the crawler shares.
#ifndef VESKO_SERVER_CRAWLER_HTTP_CLIENT_H_
#define VESKO_SERVER_CRAWLER_HTTP_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/http/client.h"

namespace vesko::server::crawler {

// A checked proxy address.
struct ProxyURL {
  std::string scheme;    // "http" or "socks5"
  std::string hostPort;  // host as written (IPv6 in brackets) with ":port" when given
};

// Checks the configured proxy text: trimmed, empty means no proxy. Errors,
// in this order: "invalid proxy URL: <why>", `proxy URL must use http:// or
// socks5://, got "<scheme>"`, "proxy URL must include a host", "proxy URL must
// not include a path", "proxy URL must not include a query or fragment",
// "proxy URL credentials are not supported".
Result<std::optional<ProxyURL>> parseProxyURL(std::string_view text);

// The proxy setting of the HTTP layer for `proxy`: "http://host:port" or
// "socks5h://host:port" (names resolved by the proxy); empty without a proxy,
// so that the usual proxy environment variables apply.
std::string transportWithProxy(const std::optional<ProxyURL>& proxy);

// The crawler's client: the platform client (its other operations are used
// through client()) plus the configured user agent and header fields.
class HTTPClient {
 public:
  // One GET request with the user agent and then the configured header
  // fields (a configured "User-Agent" field replaces the user agent).
  Result<platform::http::Response> Get(const CancelToken& cancel, std::string_view url) const;
  // As Get, for a request with its own limits and checks.
  Result<platform::http::Response> Do(const CancelToken& cancel, platform::http::Request request) const;

  const platform::http::Client& client() const { return client_; }

 private:
  friend Result<HTTPClient> NewHTTPClient(const config::CrawlerConfig& cfg);
  HTTPClient(platform::http::Client client, std::string userAgent, platform::http::Headers headers)
      : client_(std::move(client)), userAgent_(std::move(userAgent)), headers_(std::move(headers)) {}

  platform::http::Client client_;
  std::string userAgent_;
  platform::http::Headers headers_;  // canonical names
};

// The client of `cfg`: time-out `cfg.timeout` seconds (5 when 0), a cookie
// jar holding the configured cookies, the configured proxy. Errors: those of
// parseProxyURL, `invalid cookie domain "<domain>": <why>`.
Result<HTTPClient> NewHTTPClient(const config::CrawlerConfig& cfg);

// "user-agent" -> "User-Agent".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_HTTP_CLIENT_H_
