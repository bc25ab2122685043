// The Host check in front of the routes.
//
// A server that listens on a loopback address is reachable only from this
// machine, but a web page whose host name its owner re-resolves to
// 127.0.0.1 ("DNS rebinding") makes the browser send that page's requests
// here as if they came from the page's own origin: they pass the origin
// checks and, without authentication, reach the whole index. Such requests
// still carry the page's host name in Host, which is what this check reads.
#ifndef VESKO_SERVER_WEBSERVER_HOST_CHECK_H_
#define VESKO_SERVER_WEBSERVER_HOST_CHECK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/httpd/httpd.h"

namespace vesko::server::webserver {

// The host names a server accepts in Host, worked out once per generation.
class HostPolicy {
 public:
  // No check (`cfg` listens on a Unix socket or on an address that other
  // machines reach, whose names this server cannot know), or the names of a
  // loopback-bound server: loopback names and addresses, the listen host and
  // the host of the base URL.
  static HostPolicy For(const config::Config& cfg);

  // Whether a request with this Host header (name and optional port) may be
  // served. An absent header passes: browsers always send one.
  bool Allows(std::string_view host_header) const;

  bool checks() const { return checks_; }

 private:
  bool checks_ = false;
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
};

// Whether a host name (IPv6 without brackets) always means this machine:
// "localhost" and names under it, 127.0.0.0/8, ::1 and its IPv4-mapped
// 127.x forms.
bool isLoopbackHostName(std::string_view name);

// Answers 421 "misdirected request" for a Host that `policy` refuses, and
// logs each refused host name once; other requests go on to `next`.
platform::httpd::Handler withHostCheck(HostPolicy policy, platform::httpd::Handler next);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_HOST_CHECK_H_
