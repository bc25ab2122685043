// The router of the endpoint table: patterns of a method and a path, where
// a "{name}" segment stands for one path segment and a path ending in "/"
// covers its whole subtree. A GET pattern also serves HEAD; a pattern
// without a method serves every method. The most specific pattern wins: an
// exact path before one with wildcard segments before a subtree (the longer
// subtree first). A path known only under other methods is answered 405
// with an Allow header naming the methods of its most specific patterns.
#ifndef VESKO_SERVER_WEBSERVER_ROUTER_H_
#define VESKO_SERVER_WEBSERVER_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/httpd/httpd.h"

namespace vesko::server::webserver {

class Router {
 public:
  using PathValues = std::vector<std::pair<std::string, std::string>>;

  // `pattern`: "GET /api/users/{id}", "/health" or "GET /static/".
  void Handle(std::string_view pattern, platform::httpd::Handler handler);
  // Routes one request; the path values are attached to the request (see
  // PathValuesOf).
  void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) const;

  struct Match {
    const platform::httpd::Handler* handler = nullptr;  // null: no route
    PathValues values;
    std::string allow;  // for 405: the methods of the path
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::vector<std::string> segments;
    bool subtree = false;
    bool wildcard = false;
    std::string prefix;  // subtree: the path up to and including "/"
    platform::httpd::Handler handler;
  };
  static bool methodMatches(const Route& route, std::string_view method);
  static bool segmentsMatch(const Route& route, std::string_view path, PathValues* values);

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Route>, PathHash, std::equal_to<>> exact_;
  std::vector<Route> wildcard_;
  std::vector<Route> subtree_;  // longest prefix first
};

// The path values the router attached to `r`, or null.
const Router::PathValues* PathValuesOf(const platform::httpd::Request& r);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_ROUTER_H_
