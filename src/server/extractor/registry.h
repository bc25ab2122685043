// The extractor registry and the chains that run it.
//
// The Registry holds the extractors in one fixed order: the chain order of
// every extraction and preview, and so the tie-break when several
// extractors match a page (the earlier one wins). It checks each extractor
// when it is registered, applies the user's per-extractor configuration and
// describes that configuration to the settings editor.
//
// Chains work on a snapshot of the list, so a Replace while a chain runs
// does not affect it. One process-wide registry (DefaultRegistry) is built
// on first use from the built-in list.
#ifndef VESKO_SERVER_EXTRACTOR_REGISTRY_H_
#define VESKO_SERVER_EXTRACTOR_REGISTRY_H_

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/drafts.h"
#include "config/field_error.h"
#include "server/document/document.h"
#include "server/extractor/sdk/sdk.h"

namespace vesko::files::extract {
class Extractor;
}

namespace vesko::server::extractor {

using ExtractorPtr = std::shared_ptr<sdk::Extractor>;

// "invalid extractor"
extern const Error ErrInvalidExtractor;
// "duplicate extractor"
extern const Error ErrDuplicateExtractor;
// "no extractor found": a chain ran out of extractors, or a named preview
// extractor is missing, disabled, cannot preview or does not match.
extern const Error ErrNoExtractorFound;
// "extractor aborted": wrapped together with the extractor's own error.
extern const Error ErrExtractorAborted;
// "invalid extractor result": a decision other than 1, 2 or 3.
extern const Error ErrInvalidExtractorResult;

// The `extractors` section to apply: lower-case extractor name to its
// settings, or none.
using Settings = std::map<std::string, std::optional<config::Extractor>, std::less<>>;
// The section as the configuration record holds it.
Settings SettingsFrom(const std::map<std::string, config::Extractor>& section);

// One line of an extractor listing.
struct ExtractorInfo {
  std::string Name;
  std::string Description;
  bool Enabled = false;
  sdk::Capabilities Capabilities;
  config::Value::Map Options;  // left out of the JSON when empty
};
std::string ToJSON(const ExtractorInfo& info);
std::string ToJSON(const std::vector<ExtractorInfo>& infos);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates and appends one extractor; a refused one changes nothing.
  Status Register(ExtractorPtr extractor);
  // Takes over the other registry's list and default enable states.
  void Replace(const Registry& other);
  // A copy of the list (the extractors themselves are shared).
  std::vector<ExtractorPtr> Extractors() const;
  // The enable state an extractor had when it was registered, by lower-case
  // name; false when none is recorded.
  bool EnabledDefault(std::string_view lower_name) const;

  // Applies the configuration to every extractor in chain order. Not
  // all-or-nothing: extractors before a failing one keep their new
  // configuration. Errors: a field error (code "invalid_value") for an
  // option value its schema refuses, or "extractor <Name>: <refusal>".
  Status Init(const Settings& settings);
  // Every setting of every extractor for the settings editor; `settings`
  // (may be null) adds the undeclared options it holds.
  std::vector<config::FieldMetadata> ConfigurationFields(const Settings* settings) const;
  // The current state of every extractor setting.
  std::vector<config::FieldState> ConfigurationStates(const config::Config& cfg,
                                                      std::string_view revision = {}) const;

  // The extraction chain: every eligible enricher, then extractors in chain
  // order until one is done. ErrNoExtractorFound when none takes the page.
  Status ExtractContext(const CancelToken& cancel, document::Document& doc) const;
  // A preview of a stored document: files through `files`, anything else
  // through the first extractor (from `name` on, when given) that previews
  // it.
  Result<sdk::PreviewResponse> PreviewContext(const CancelToken& cancel, const document::Document& doc,
                                              std::string_view name, const files::extract::Extractor& files) const;
  // The bytes of a file into the document's title, text, HTML and format
  // metadata; HTML files also run through the extraction chain. Nothing is
  // changed on an error.
  Status ExtractFile(const CancelToken& cancel, const files::extract::Extractor& files, std::string_view path,
                     document::Document& doc, std::string_view bytes) const;

  std::vector<ExtractorInfo> List() const;
  // As List, with option values that are not safe to show replaced by
  // "[REDACTED]".
  std::vector<ExtractorInfo> ListForDisplay() const;
  // The extractors that can preview the document.
  std::vector<ExtractorInfo> ListMatchingPreview(const document::Document& doc) const;

 private:
  Status validate(const sdk::Extractor* e) const;

  mutable std::shared_mutex mu_;
  std::vector<ExtractorPtr> extractors_;
  std::map<std::string, bool, std::less<>> enabledDefaults_;
};

// A registry of `extractors` registered in order; the first registration
// error and no registry.
Result<std::unique_ptr<Registry>> NewRegistry(std::vector<ExtractorPtr> extractors);
// NewRegistry for lists known to be valid; a failure stops the process.
std::unique_ptr<Registry> mustNewRegistry(std::vector<ExtractorPtr> extractors);
// Fresh instances of the twenty built-in extractors in chain order.
std::vector<ExtractorPtr> DefaultExtractors();
std::unique_ptr<Registry> NewDefaultRegistry();

// Checks an `extractors` section without touching any live extractor: codes
// "invalid_value", "invalid_extractor" and "unknown_extractor".
std::vector<config::FieldError> ValidateConfiguration(const Settings& settings);

// The process-wide registry and the file-format extractor of previews.
Registry& DefaultRegistry();
const files::extract::Extractor& DefaultFileExtractor();

// Hands the process-wide registry's settings to the settings catalog; once
// per process (later calls return the first result).
Status RegisterSettings();

// The package operations on the process-wide objects. ExtractContext has
// the shape of document::ExtractFn.
Status Init(const Settings& settings);
Status ExtractContext(const CancelToken& cancel, document::Document& doc);
Result<sdk::PreviewResponse> PreviewContext(const CancelToken& cancel, const document::Document& doc,
                                            std::string_view name);
Status ExtractFile(const CancelToken& cancel, const files::extract::Extractor& files, std::string_view path,
                   document::Document& doc, std::string_view bytes);
std::vector<ExtractorInfo> ListMatchingPreview(const document::Document& doc);

}  // namespace vesko::server::extractor

#endif  // VESKO_SERVER_EXTRACTOR_REGISTRY_H_
