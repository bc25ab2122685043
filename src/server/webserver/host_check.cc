#include "server/webserver/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/ascii.h"
#include "logging/log.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {
namespace {

// The host name of "name", "name:port", "[v6]" or "[v6]:port": lower case,
// without brackets and without one trailing dot. None when the text is
// malformed.
std::optional<std::string> hostNameOf(std::string_view authority) {
  std::string_view name;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    name = authority.substr(1, close - 1);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // a bare IPv6 literal is no Host value
    }
    name = authority.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return LowerASCII(c); });
  return out;
}

// The host of a listen address ("host:port", "[v6]:port"); empty for all
// interfaces.
std::string listenHost(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  return hostNameOf(address.substr(0, colon)).value_or(std::string());
}

}  // namespace

bool isLoopbackHostName(std::string_view name) {
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const std::string text(name);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6, v6 + 16, kLoopback) || (std::equal(v6, v6 + 12, kMapped) && v6[12] == 127);
}

HostPolicy HostPolicy::For(const config::Config& cfg) {
  HostPolicy p;
  auto endpoint = cfg.server.ListenEndpoint();
  // A Unix socket is reached by local programs (a reverse proxy), never by a
  // browser directly.
  if (!endpoint || endpoint->network != "tcp") return p;
  const std::string host = listenHost(endpoint->address);
  // All interfaces, a LAN address or a host name: the server is meant to
  // be reached from elsewhere under names it cannot list, and a page that
  // rebinds its name to such an address gains nothing the network does not
  // already offer.
  if (host.empty() || !isLoopbackHostName(host)) return p;
  p.checks_ = true;
  p.names_.push_back(host);
  if (auto base = cfg.baseURLParsed()) {
    if (auto name = hostNameOf(base->host.find(':') != std::string::npos ? "[" + base->host + "]" : base->host)) {
      p.names_.push_back(std::move(*name));
    }
  }
  return p;
}

bool HostPolicy::Allows(std::string_view host_header) const {
  if (!checks_ || host_header.empty()) return true;
  const std::optional<std::string> name = hostNameOf(host_header);
  if (!name) return false;
  if (isLoopbackHostName(*name)) return true;
  return std::find(names_.begin(), names_.end(), *name) != names_.end();
}

platform::httpd::Handler withHostCheck(HostPolicy policy, platform::httpd::Handler next) {
  if (!policy.checks()) return next;
  return [policy = std::move(policy), next = std::move(next)](platform::httpd::ResponseWriter& w,
                                                               platform::httpd::Request& r) {
    const std::string_view host = r.headers.Get("Host");
    // Two Host headers name no one host.
    if (policy.Allows(host) && r.headers.Values("Host").size() <= 1) {
      next(w, r);
      return;
    }
    // Each foreign name is logged once; the set is bounded so that a
    // stream of made-up names cannot grow it without end.
    static std::mutex mu;
    static std::unordered_set<std::string> logged;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (logged.size() < 1024) first = logged.emplace(host).second;
    }
    if (first) {
      logging::Warn()
          .Str("Host", host)
          .Msg("refused a request for a host name that does not name this server; a name the server is reached "
               "under belongs in server.base_url");
    }
    writePlainText(w, 421, "misdirected request");
  };
}

}  // namespace vesko::server::webserver
