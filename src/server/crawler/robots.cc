/*
 * Turns a URL into an origin and a path, finds or downloads that origin's rules, and tests the
 * path against them. Allowed does the lookup and calls fetch on a miss, both under one lock, so
 * two threads asking about the same origin cause one download. A fetch that yields no rules is
 * stored as an empty optional, which later calls read as permission without asking again.
 */
#include "server/crawler/robots.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "logging/log.h"
#include "server/crawler/http_client.h"

namespace vesko::server::crawler {

namespace {

constexpr auto kRobotsTimeout = std::chrono::seconds(10);
// What an oversized robots.txt reads as: every path refused to every agent.
constexpr std::string_view kRefuseAll = "User-agent: *\nDisallow: /\n";

}  // namespace

Result<std::shared_ptr<RobotsCache>> NewRobotsCacheWithProxy(std::string_view userAgent, std::string_view proxy) {
  VESKO_ASSIGN_OR_RETURN(std::optional<ProxyURL> parsed, parseProxyURL(proxy));
  platform::http::ClientOptions o;
  o.timeout = kRobotsTimeout;
  o.proxy = transportWithProxy(parsed);
  VESKO_ASSIGN_OR_RETURN(platform::http::Client client, platform::http::Client::New(o));
  // The constructor is private, so std::make_shared could not reach it; this function is a friend.
  return std::shared_ptr<RobotsCache>(new RobotsCache(std::string(userAgent), std::move(client)));
}

bool RobotsCache::Allowed(const CancelToken& cancel, std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return true;
  const boost::urls::url_view u = *parsed;
  std::string origin;
  origin.reserve(u.scheme().size() + 3 + u.encoded_host_and_port().size());
  origin.append(u.scheme());
  origin += "://";
  origin.append(u.encoded_host_and_port());

  const platform::robots::Rules* rules = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(origin);
    if (it == cache_.end()) it = cache_.emplace(origin, fetch(cancel, origin)).first;
    // The pointer is used after the lock is released; a std::map node stays in place when other
    // origins are added.
    if (it->second) rules = &*it->second;  // entries never change or leave
  }
  if (rules == nullptr) return true;
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  if (u.has_query()) {
    path += '?';
    path.append(u.encoded_query());
  }
  return rules->Allowed(userAgent_.empty() ? std::string_view("*") : std::string_view(userAgent_), path);
}

std::optional<platform::robots::Rules> RobotsCache::fetch(const CancelToken& cancel, const std::string& origin) {
  const std::string url = origin + "/robots.txt";
  platform::http::Request req;
  req.url = url;
  if (!userAgent_.empty()) req.headers.emplace_back("User-Agent", userAgent_);
  req.max_body = kRobotsLimit;
  // A 404 means no rules, so its body is not asked for; other statuses, a 500 too, have their body
  // parsed as robots.txt.
  req.want_body = [](const platform::http::Response& head) { return head.status != 404; };
  auto resp = client_.Do(cancel, req);
  if (!resp) {
    logging::Debug().Err(resp.error()).Str("url", url).Msg("robots: failed to fetch");
    return std::nullopt;
  }
  if (resp->status == 404) return std::nullopt;
  std::string_view text = resp->body;
  if (resp->body_too_large) {
    logging::Warn().Str("url", url).Int("limit_bytes", kRobotsLimit).Msg("robots: response too large, skipping this site");
    text = kRefuseAll;
  }
  platform::robots::Rules rules = platform::robots::Rules::Parse(text);
  logging::Debug().Str("origin", origin).Msg("robots: cached robots.txt");
  return rules;
}

}  // namespace vesko::server::crawler
