#include "server/webserver/reloader.h"

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

std::optional<config::Rules> cloneRules(const std::optional<config::Rules>& rules) {
  // A copied Rule carries fresh pattern texts and shares the compiled,
  // immutable expression; the alias table is copied too.
  return rules;
}

bool locksLiveConfig(std::string_view method, std::string_view path) {
  return method == "POST" &&
         (path == "/api/rules" || path == "/api/reload" || path == "/api/add_alias" || path == "/api/delete_alias");
}

void ConfigLease::Release() {
  if (released_.exchange(true)) return;
  if (lock_.owns_lock()) lock_.unlock();
}

ConfigReloader::ConfigReloader(config::Config current, std::vector<config::Override> overrides)
    : current_(std::move(current)), overrides_(std::move(overrides)), revision_(randomText()) {}

std::unique_ptr<ConfigLease> ConfigReloader::beginRequest(std::string_view method, std::string_view path) {
  std::unique_ptr<ConfigLease> lease(new ConfigLease());
  std::unique_lock lock(mu_);
  if (locksLiveConfig(method, path)) {
    lease->cfg_ = &current_;
    lease->lock_ = std::move(lock);
    return lease;
  }
  lease->copy_.emplace(current_);
  lease->copy_->rules = cloneRules(current_.rules);
  lock.unlock();
  lease->cfg_ = &*lease->copy_;
  lease->released_ = true;
  return lease;
}

config::Config ConfigReloader::snapshot() {
  std::lock_guard lock(mu_);
  config::Config copy = current_;
  copy.rules = cloneRules(current_.rules);
  return copy;
}

}  // namespace vesko::server::webserver
