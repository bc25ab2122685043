// What the settings API and the confirmation of access changes share inside
// the runtime: the strict decoder of request objects, the checks of a draft
// and the review of sensitive changes.
#ifndef VESKO_SERVER_RUNTIME_SETTINGS_H_
#define VESKO_SERVER_RUNTIME_SETTINGS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/drafts.h"
#include "config/managed.h"
#include "logging/log.h"
#include "server/runtime/runtime.h"

namespace vesko::server::runtime {

// Decodes exactly one JSON object whose members are among `names`, each at
// most once, into member name -> the member's value as compact JSON text
// (numbers as written). Errors: "expected an object", "unknown or duplicate
// field", "expected one object", or the parser's message.
Result<std::map<std::string, std::string>> decodeSettingsObject(std::string_view text,
                                                                std::initializer_list<std::string_view> names);
// The elements of one JSON array as compact JSON texts.
Result<std::vector<std::string>> decodeSettingsArray(std::string_view text);
// The text of a JSON string value, or an error for any other value.
Result<std::string> decodeSettingsString(std::string_view json);

// The catalog with the extractors' settings in place of "extractors".
std::vector<config::FieldMetadata> configurationCatalog(const config::Config& cfg);
// The states of the settings for `revision` (secrets as references bound to
// it), the extractors' states after the configuration layer's.
std::vector<config::FieldState> configurationStates(const config::Config& cfg, std::string_view revision);
// The candidate of a draft with the configuration layer's and the server's
// field errors.
config::Draft prepareConfigurationDraft(const config::Config& cfg, const std::vector<config::SettingEdit>& edits,
                                        std::string_view revision);
// Whether some edit names a setting with a confirmation policy.
bool configurationNeedsReview(const std::vector<config::SettingEdit>& edits);

struct ConfigurationConfirmation {
  std::string mode;  // "acknowledge", "access" or empty
  std::vector<std::string> consequences;
};
ConfigurationConfirmation configurationConfirmation(const config::Config& current, const config::Config& candidate,
                                                    const std::vector<config::SettingEdit>& edits);
// The review JSON object: mode, acknowledgment, changes, consequences and
// destination_url.
std::string describeConfigurationReview(const config::Config& current, const config::Config& candidate,
                                        const std::vector<config::SettingEdit>& edits,
                                        const ConfigurationConfirmation& confirmation,
                                        const std::string& acknowledgment);
// SHA-256 over the edits as received, a zero byte and the candidate's
// web-managed selections as the settings file holds them.
Result<std::array<std::uint8_t, 32>> configurationReviewDigest(const config::Config& candidate,
                                                               const std::vector<config::SettingEdit>& edits);

// The OAuth providers of `candidate` that are new or differ from `current`'s,
// in ascending order.
std::vector<std::string> changedConfigurationProviders(const config::Config& current, const config::Config& candidate);
// The fresh authentication that confirming the change from `previous` to
// `candidate` requires, and the provider of an "oauth" requirement.
std::pair<std::string, std::string> configurationAccessVerification(const config::Config& previous,
                                                                    const config::Config& candidate);

// Whether `host` (a Host header) names the same authority as `url`; a
// missing port counts as the scheme's default.
bool sameConfigurationAuthority(std::string_view host, const config::ParsedURL& url);

// The candidate as it reads once its staged settings file is committed: the
// generation serving it then matches its sources.
Result<config::Config> committedConfiguration(const config::Config& candidate);

// {"code": code, "error": message} as compact JSON.
std::string settingsErrorJSON(std::string_view code, std::string_view message);
// {"code": code, "errors": [...]} as compact JSON.
std::string settingsFieldErrorsJSON(std::string_view code, const std::vector<config::FieldError>& errors);

// The access change on trial: at most one per runtime, only touched under
// its reloadMu_.
class PendingAccessChange {
 public:
  PendingAccessStatus status;
  config::Config previous;
  std::shared_ptr<RuntimeGeneration> generation;
  // The candidate the staged write was made from; the write refers to it.
  std::unique_ptr<config::Config> candidate;
  std::unique_ptr<config::ManagedWrite> write;
  std::array<std::uint8_t, 32> confirmationHash{};
  std::chrono::steady_clock::time_point deadline;
  // Stops the confirmation window's timer; an expiry already handed on
  // finds the trial gone.
  std::function<void()> stopTimer;

  // Stops the timer and discards the staged write.
  void close() {
    if (stopTimer) {
      stopTimer();
      stopTimer = nullptr;
    }
    if (write) {
      if (Status st = write->Close(); !st) {
        logging::Warn().Err(st.error()).Msg("Cannot remove configuration staging files");
      }
      write.reset();
    }
  }
};

}  // namespace vesko::server::runtime

#endif  // VESKO_SERVER_RUNTIME_SETTINGS_H_
