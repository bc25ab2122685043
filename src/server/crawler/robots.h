// The robots.txt cache: each origin's robots.txt is downloaded once and
// kept for the cache's life; URLs are tested against it for one user agent.
#ifndef VESKO_SERVER_CRAWLER_ROBOTS_H_
#define VESKO_SERVER_CRAWLER_ROBOTS_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http/client.h"
#include "platform/robots/robots.h"

namespace vesko::server::crawler {

// The largest robots.txt kept; a larger one refuses the whole origin.
inline constexpr std::int64_t kRobotsLimit = 8 * 1024 * 1024;

class RobotsCache {
 public:
  // Whether `url` may be fetched. Every failure (unparsable URL, unreachable
  // site, 404, read failure) allows; an oversized robots.txt refuses all.
  bool Allowed(const CancelToken& cancel, std::string_view url);

 private:
  friend Result<std::shared_ptr<RobotsCache>> NewRobotsCacheWithProxy(std::string_view userAgent,
                                                                      std::string_view proxy);
  RobotsCache(std::string userAgent, platform::http::Client client)
      : userAgent_(std::move(userAgent)), client_(std::move(client)) {}
  std::optional<platform::robots::Rules> fetch(const CancelToken& cancel, const std::string& origin);

  std::mutex mu_;  // guards cache_; held while an origin is downloaded
  std::map<std::string, std::optional<platform::robots::Rules>, std::less<>> cache_;
  const std::string userAgent_;
  const platform::http::Client client_;
};

// A cache for `userAgent` (empty: the rules for "*" apply and requests carry
// the client's default agent) over `proxy` (checked by parseProxyURL; empty:
// none).
Result<std::shared_ptr<RobotsCache>> NewRobotsCacheWithProxy(std::string_view userAgent, std::string_view proxy);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_ROBOTS_H_
