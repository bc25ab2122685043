// The settings catalog: every setting the web settings editor can show, with
// its grouping, help text, editor schema, default, effect, read-only reason
// and confirmation policy; and the table of settings that extractors declare.
#ifndef VESKO_CONFIG_CATALOG_H_
#define VESKO_CONFIG_CATALOG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/setting.h"

namespace vesko::config {

// "access": the change can alter who can reach or sign in to the instance;
// "acknowledge": the user must acknowledge a warning.
struct ConfirmationPolicy {
  std::string mode;
  // The consequence text of changing from `old_config` to `new_config`, or
  // empty when this change needs no confirmation.
  std::function<std::string(const Config& old_config, const Config& new_config)> describe;
};

struct FieldMetadata {
  std::string path;
  std::string category;  // path up to its first "."
  std::string group;
  std::string label;
  std::string description;
  SettingSchema schema;
  SettingValue default_value;  // only for sensitivity "none"; absent otherwise
  std::string effect;          // runtime, reindex, reembed; unknown for placeholders
  std::string read_only_reason;
  std::optional<ConfirmationPolicy> confirmation;
  bool requires_confirmation = false;

  FieldMetadata Clone() const;
};

// The catalog, built afresh: the fixed entries, then four entries for each
// provider of ProviderNames.
std::vector<FieldMetadata> FieldCatalog();
// The catalog with the entries of the given login providers.
std::vector<FieldMetadata> FieldCatalogWithProviders(const std::vector<std::string>& providers);
// One catalog built on first use and shared; for the checks that only read it.
const std::vector<FieldMetadata>& SharedFieldCatalog();

// Registers extractor-declared settings (once, at process start). Entries
// with a read-only reason are skipped. Errors: "invalid extractor setting
// path", "duplicate extractor setting", "incomplete or inconsistent setting
// schema"; nothing is registered on an error.
Status RegisterExtractorSettings(const std::vector<FieldMetadata>& entries);
// The registered extractor setting at `path`, or null.
const FieldMetadata* ExtractorSetting(std::string_view path);
// Every registered extractor setting by path.
const std::map<std::string, FieldMetadata, std::less<>>& ExtractorSettings();

// The entry's JSON object ("group", "default" and "read_only_reason" left
// out when empty; the confirmation policy itself is not written).
std::string ToJSON(const FieldMetadata& field);

// The composite schemas of crawler back-end options, crawler cookies and
// watched directories.
SettingSchema crawlerBackendSchema();
SettingSchema crawlerCookieSchema();
SettingSchema directorySchema();

}  // namespace vesko::config

#endif  // VESKO_CONFIG_CATALOG_H_
