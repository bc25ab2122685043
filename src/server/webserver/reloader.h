// The configuration holder of one server generation. The live record is
// published as an immutable shared copy; every request reads the copy in
// force when it started (taking it is a reference-count increment, not a
// copy). The four requests that edit the configuration hold the holder's
// lock for their whole duration and work on the live record; their release
// publishes the edited record.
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
  // The configuration the request reads: the published copy, or the live
  // record for an editing request.
  const config::Config* get() const { return cfg_; }
  // The live record of an editing request (null for any other request);
  // valid until Release.
  config::Config* live() { return live_; }
  // Ends the hold: an editing request publishes the live record and gives
  // the lock back; later calls do nothing.
  void Release();

 private:
  friend class ConfigReloader;
  ConfigLease() = default;
  std::shared_ptr<const config::Config> published_;
  const config::Config* cfg_ = nullptr;
  config::Config* live_ = nullptr;
  ConfigReloader* holder_ = nullptr;
  std::unique_lock<std::mutex> lock_;  // the holder's edit_mu_
  std::atomic<bool> released_{false};
};

class ConfigReloader {
 public:
  ConfigReloader(config::Config current, std::vector<config::Override> overrides);

  // The configuration for a request to `path` (base path removed).
  std::unique_ptr<ConfigLease> beginRequest(std::string_view method, std::string_view path);
  // The published configuration: shared and never changed (an edit
  // publishes a new one when it ends). An editing request in progress
  // keeps no one waiting: until it ends the previous one is handed out.
  std::shared_ptr<const config::Config> snapshot();

  const std::vector<config::Override>& overrides() const { return overrides_; }
  // Random text made with the holder; changes with every generation.
  const std::string& revision() const { return revision_; }

 private:
  friend class ConfigLease;
  // Publishes a copy of current_; edit_mu_ and mu_ are held.
  void publishLocked();

  // Editing requests one at a time, each for its whole run: what it
  // compiles and writes (rule lists of tens of thousands of patterns) holds
  // up no other request, which reads the published copy.
  std::mutex edit_mu_;  // guards current_
  std::mutex mu_;       // guards published_
  config::Config current_;
  std::shared_ptr<const config::Config> published_;
  const std::vector<config::Override> overrides_;
  const std::string revision_;
};

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_RELOADER_H_
