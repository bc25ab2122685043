// The settings editor's two steps: the state of every editable setting,
// and a draft that turns the user's edits into a validated candidate.
#ifndef VESKO_CONFIG_DRAFTS_H_
#define VESKO_CONFIG_DRAFTS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalog.h"
#include "config/config.h"
#include "config/field_error.h"
#include "config/setting.h"

namespace vesko::config {

struct FieldState {
  std::string path;
  SettingValue value;  // absent when not shown
  ValueSource source;
  bool editable = false;
  std::string reason;
  bool secret_present = false;
};

// JSON form: "value" left out when absent, "reason" when empty.
std::string ToJSON(const FieldState& state);

struct SettingEdit {
  std::string path;
  std::string action;  // "set" or "reset"
  std::string value;   // raw JSON text of the new value
};

// The source shown for one catalog entry; a group of settings merges the
// sources of its members.
ValueSource fieldSource(const Config& config, std::string_view path);

// One state per entry, in order; no entries means the whole catalog.
std::vector<FieldState> FieldStatesForRevision(const Config& config, std::string_view revision,
                                               const std::vector<FieldMetadata>& entries);
inline std::vector<FieldState> FieldStates(const Config& config, const std::vector<FieldMetadata>& entries) {
  return FieldStatesForRevision(config, "", entries);
}

using DraftCheck = std::function<std::vector<FieldError>(const Config& candidate)>;

// Exactly one of the two is set.
struct Draft {
  std::optional<Config> candidate;
  std::vector<FieldError> errors;
};

Draft PrepareDraftForRevision(const Config& config, std::string_view revision, const std::vector<SettingEdit>& edits,
                              const std::vector<DraftCheck>& checks);
inline Draft PrepareDraft(const Config& config, const std::vector<SettingEdit>& edits,
                          const std::vector<DraftCheck>& checks) {
  return PrepareDraftForRevision(config, "", edits, checks);
}

}  // namespace vesko::config

#endif  // VESKO_CONFIG_DRAFTS_H_
