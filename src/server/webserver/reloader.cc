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
  if (lock_.owns_lock()) {
    {
      std::lock_guard published(holder_->mu_);
      holder_->publishLocked();
    }
    lock_.unlock();
  }
}

ConfigReloader::ConfigReloader(config::Config current, std::vector<config::Override> overrides)
    : current_(std::move(current)), overrides_(std::move(overrides)), revision_(randomText()) {
  std::lock_guard edit(edit_mu_);
  std::lock_guard lock(mu_);
  publishLocked();
}

void ConfigReloader::publishLocked() {
  auto copy = std::make_shared<config::Config>(current_);
  copy->rules = cloneRules(current_.rules);
  // Requests on many threads match against the shared rules at once: they
  // must not compile lazily on first use.
  if (copy->rules) {
    for (auto* rule : {&copy->rules->Allow, &copy->rules->Skip, &copy->rules->Priority, &copy->rules->Versioning}) {
      if (*rule && !(*rule)->compiled()) (void)(*rule)->Compile();
    }
  }
  published_ = std::move(copy);
}

std::unique_ptr<ConfigLease> ConfigReloader::beginRequest(std::string_view method, std::string_view path) {
  std::unique_ptr<ConfigLease> lease(new ConfigLease());
  if (locksLiveConfig(method, path)) {
    lease->cfg_ = &current_;
    lease->live_ = &current_;
    lease->holder_ = this;
    lease->lock_ = std::unique_lock(edit_mu_);
    return lease;
  }
  std::unique_lock lock(mu_);
  lease->published_ = published_;
  lock.unlock();
  lease->cfg_ = lease->published_.get();
  lease->released_ = true;
  return lease;
}

std::shared_ptr<const config::Config> ConfigReloader::snapshot() {
  std::lock_guard lock(mu_);
  return published_;
}

}  // namespace vesko::server::webserver
