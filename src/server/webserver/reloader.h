// The configuration holder of one server generation. Each request works on
// a private copy of the live configuration (with its own copy of the rules),
// except the four requests that edit the configuration, which hold the
// holder's lock for their whole duration and work on the live record.
#ifndef VESKO_SERVER_WEBSERVER_RELOADER_H_
#define VESKO_SERVER_WEBSERVER_RELOADER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vesko::server::webserver {

// A copy of a rules record that can be changed without touching the
// original; compiled expressions are shared read-only. None gives none.
std::optional<config::Rules> cloneRules(const std::optional<config::Rules>& rules);

// True for the POST paths that work on the live record: "/api/rules",
// "/api/reload", "/api/add_alias" and "/api/delete_alias".
bool locksLiveConfig(std::string_view method, std::string_view path);

class ConfigReloader;

// One request's configuration and its hold on the holder.
class ConfigLease {
 public:
  ConfigLease(ConfigLease&&) = delete;
  ~ConfigLease() { Release(); }
  config::Config* get() { return cfg_; }
  // Ends the hold: gives the lock back (live record); later calls do
  // nothing.
  void Release();

 private:
  friend class ConfigReloader;
  ConfigLease() = default;
  std::optional<config::Config> copy_;
  config::Config* cfg_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::atomic<bool> released_{false};
};

class ConfigReloader {
 public:
  ConfigReloader(config::Config current, std::vector<config::Override> overrides);

  // The configuration for a request to `path` (base path removed).
  std::unique_ptr<ConfigLease> beginRequest(std::string_view method, std::string_view path);
  // A fresh private copy of the live configuration.
  config::Config snapshot();

  const std::vector<config::Override>& overrides() const { return overrides_; }
  // Random text made with the holder; changes with every generation.
  const std::string& revision() const { return revision_; }

 private:
  std::mutex mu_;  // guards current_
  config::Config current_;
  const std::vector<config::Override> overrides_;
  const std::string revision_;
};

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_RELOADER_H_
