/*
 * Routes a request to a handler by method and path. Handle sorts patterns into three stores: exact
 * paths, patterns with {name} segments, and subtrees ending in "/". Find searches them in that
 * order and returns the first route whose method fits as well; failing that, it returns the
 * methods to name in Allow. ServeHTTP turns the result into a handler call, a 405 or a 404, and
 * leaves captured path values on the request for PathValuesOf. A Match points into the router's
 * own routes, so registration has to be finished before serving.
 */
#include "server/webserver/router.h"

#include <algorithm>
#include <set>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// Its address, not its value, is the key for the request's values, so it cannot clash with the
// address of another object.
const char kPathValuesKey = 0;

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  // Skips the leading "/": "/a/{id}" gives "a" and "{id}".
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void addAllowed(std::set<std::string>& methods, std::string_view method) {
  methods.emplace(method);
  if (method == "GET") methods.emplace("HEAD");
}

std::string joinAllowed(const std::set<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, platform::httpd::Handler handler) {
  Route route;
  const std::size_t space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  route.handler = std::move(handler);
  // Tested before the braces, so a pattern ending in "/" is a plain prefix even when it holds "{".
  if (path.ends_with('/')) {
    route.subtree = true;
    route.prefix = std::string(path);
    subtree_.push_back(std::move(route));
    // Longest first, so "/api/" is tried before "/"; equal lengths keep their registration order.
    std::stable_sort(subtree_.begin(), subtree_.end(),
                     [](const Route& a, const Route& b) { return a.prefix.size() > b.prefix.size(); });
    return;
  }
  if (path.find('{') != std::string_view::npos) {
    route.wildcard = true;
    route.segments = splitSegments(path);
    wildcard_.push_back(std::move(route));
    return;
  }
  exact_[std::string(path)].push_back(std::move(route));
}

bool Router::methodMatches(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

bool Router::segmentsMatch(const Route& route, std::string_view path, PathValues* values) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    if (pos > path.size()) return false;
    const std::size_t slash = path.find('/', pos);
    const bool last = i + 1 == route.segments.size();
    // Both sides must end on the same segment, so "/a/{id}" matches "/a/7" but neither "/a" nor
    // "/a/7/b".
    if (last != (slash == std::string_view::npos)) return false;
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(pos, end - pos);
    const std::string& want = route.segments[i];
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      if (seg.empty()) return false;
      if (values != nullptr) values->emplace_back(want.substr(1, want.size() - 2), std::string(seg));
    } else if (seg != want) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  std::set<std::string> allowed;
  bool path_known = false;
  // Exact paths.
  if (auto it = exact_.find(path); it != exact_.end()) {
    for (const Route& r : it->second) {
      if (methodMatches(r, method)) {
        m.handler = &r.handler;
        return m;
      }
    }
    // The search goes on, since a wildcard or subtree route may still take the method: with "POST
    // /x" and "/" registered, GET /x goes to "/".
    for (const Route& r : it->second) addAllowed(allowed, r.method);
    path_known = true;
  }
  // Wildcard segments.
  for (const Route& r : wildcard_) {
    // The first pass collects nothing, because a mismatch at a late segment would leave earlier
    // values in the list.
    if (!segmentsMatch(r, path, nullptr)) continue;
    if (methodMatches(r, method)) {
      segmentsMatch(r, path, &m.values);
      m.handler = &r.handler;
      return m;
    }
    if (!path_known) addAllowed(allowed, r.method);
  }
  // If exact or wildcard routes know the path, subtrees add no methods, so Allow speaks for the
  // most specific kind of route.
  if (!allowed.empty()) path_known = true;
  // Subtrees, the longest first.
  for (const Route& r : subtree_) {
    if (!path.starts_with(r.prefix)) continue;
    if (methodMatches(r, method)) {
      m.handler = &r.handler;
      return m;
    }
    if (!path_known) addAllowed(allowed, r.method);
  }
  m.allow = joinAllowed(allowed);
  return m;
}

void Router::ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) const {
  Match m = Find(r.method, r.path);
  if (m.handler == nullptr) {
    if (!m.allow.empty()) {
      w.Header().Set("Allow", m.allow);
      writePlainText(w, 405, "Method Not Allowed");
      return;
    }
    writePlainText(w, 404, "404 page not found");
    return;
  }
  if (!m.values.empty()) r.SetValue(&kPathValuesKey, std::make_shared<PathValues>(std::move(m.values)));
  (*m.handler)(w, r);
}

const Router::PathValues* PathValuesOf(const platform::httpd::Request& r) {
  auto v = r.Value(&kPathValuesKey);
  return static_cast<const Router::PathValues*>(v.get());
}

}  // namespace vesko::server::webserver
