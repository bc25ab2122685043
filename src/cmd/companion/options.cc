// The companion's options: validation before anything is connected.
#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "cmd/companion/internal.h"

namespace vesko::cmd::companion {

Options DefaultOptions() { return Options{}; }

Result<boost::urls::url> ParseHTTPURL(std::string_view kind, std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(fmt::format("invalid {} URL: {}", kind, parsed.error().message()));
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return Fail(fmt::format("invalid {} URL: must use HTTP or HTTPS", kind));
  if (u.host_address().empty() || u.has_userinfo()) {
    return Fail(fmt::format("invalid {} URL: must have a host and no user information", kind));
  }
  u.set_scheme(scheme);
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // 127.x.x.x written as ::ffff:127.x.x.x.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<NormalizedOptions> NormalizeOptions(const Options& o) {
  NormalizedOptions n;
  VESKO_ASSIGN_OR_RETURN(n.devToolsURL, ParseHTTPURL("DevTools", o.devToolsURL));
  if (!IsLoopbackHost(n.devToolsURL.host_address())) {
    return Fail("the DevTools endpoint must use localhost or a loopback IP address");
  }
  VESKO_ASSIGN_OR_RETURN(n.veskoURL, ParseHTTPURL("Vesko", o.veskoURL));
  {
    // Built as text: the URL type rewrites a bare "/" set as a path.
    std::string path(n.veskoURL.encoded_path());
    if (!path.ends_with('/')) path += '/';
    const std::string text =
        std::string(n.veskoURL.scheme()) + "://" + std::string(n.veskoURL.encoded_authority()) + path;
    VESKO_ASSIGN_OR_RETURN(n.veskoURL, ParseHTTPURL("Vesko", text));
  }
  if (o.initialDelay < nanoseconds(0)) return Fail("initial delay cannot be negative");
  if (o.debounce < nanoseconds(0)) return Fail("debounce cannot be negative");
  if (o.maxWait < nanoseconds(0)) return Fail("maximum wait cannot be negative");
  if (o.retryDelay < nanoseconds(0)) return Fail("retry delay cannot be negative");
  if (o.reconnectDelay <= nanoseconds(0)) return Fail("reconnect delay must be positive");
  if (o.commandTimeout <= nanoseconds(0)) return Fail("command timeout must be positive");
  if (o.requestTimeout <= nanoseconds(0)) return Fail("request timeout must be positive");
  if (o.maxFaviconBytes <= 0) return Fail("maximum favicon size must be positive");
  n.label = o.label;
  n.initialDelay = o.initialDelay;
  n.debounce = o.debounce;
  n.maxWait = o.maxWait;
  n.retryDelay = o.retryDelay;
  n.reconnectDelay = o.reconnectDelay;
  n.commandTimeout = o.commandTimeout;
  n.requestTimeout = o.requestTimeout;
  n.maxFaviconBytes = o.maxFaviconBytes;
  n.userAgent = o.userAgent;
  return n;
}

Status Run(const CancelToken& ctx, DocumentSubmitter* submitter, const Options& options) {
  if (submitter == nullptr) return Fail("document submitter is required");
  VESKO_ASSIGN_OR_RETURN(NormalizedOptions n, NormalizeOptions(options));
  Companion c(std::move(n), submitter);
  return c.RunLoop(ctx);
}

}  // namespace vesko::cmd::companion
