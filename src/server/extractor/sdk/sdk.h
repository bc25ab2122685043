// The contract between the extractor framework and every content extractor.
//
// An extractor takes a captured page (a Document whose HTML is filled in)
// and either enriches it with metadata, replaces its title, text and HTML
// with a cleaner extraction, or renders a preview of it. The framework owns
// the ordered chain of extractors and decides from the Decision each one
// returns whether the chain stops, goes on, or fails. Nothing here fetches
// anything.
#ifndef VESKO_SERVER_EXTRACTOR_SDK_SDK_H_
#define VESKO_SERVER_EXTRACTOR_SDK_SDK_H_

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "config/setting.h"
#include "server/document/document.h"

namespace vesko::server::extractor::sdk {

// The outcome of one extractor step. Any value other than the three named
// ones (0 included) is an invalid result that the chain reports.
enum Decision : int {
  // The step is finished: the extract and preview passes stop with success;
  // in the enrich pass only this enricher's step ends.
  DecisionDone = 1,
  // This extractor passes and the chain tries the next one; an error
  // carried with it is only logged.
  DecisionContinue = 2,
  // The chain stops and returns the error.
  DecisionAbort = 3,
};

// What an extractor takes part in. An extractor returns the same value on
// every call; one with all three false is refused at registration.
struct Capabilities {
  bool Enrich = false;
  bool Extract = false;
  bool Preview = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
// {"enrich":..,"extract":..,"preview":..}
std::string ToJSON(const Capabilities& caps);

// "extractor aborted without an error": stands in an aborting result whose
// extractor gave no error.
extern const Error ErrAbortedWithoutError;

// The result of one extraction. Build it with the constructors below; a
// default-constructed result carries the invalid decision 0.
class ExtractResult {
 public:
  ExtractResult() = default;

  sdk::Decision Decision() const { return decision_; }
  const std::optional<Error>& Err() const { return err_; }
  std::pair<sdk::Decision, std::optional<Error>> Unpack() const { return {decision_, err_}; }

 private:
  friend ExtractResult Extracted();
  friend ExtractResult ExtractFallback(std::optional<Error> err);
  friend ExtractResult AbortExtraction(std::optional<Error> err);
  ExtractResult(sdk::Decision d, std::optional<Error> err) : decision_(d), err_(std::move(err)) {}

  sdk::Decision decision_ = static_cast<sdk::Decision>(0);
  std::optional<Error> err_;
};

// The payload of a preview: `Content` is sanitised HTML, or JSON text when
// `Template` names a client-side template that renders data; an empty
// template means HTML shown unchanged.
struct PreviewResponse {
  std::string Content;
  std::string Template;

  friend bool operator==(const PreviewResponse&, const PreviewResponse&) = default;
};

class PreviewResult {
 public:
  PreviewResult() = default;

  sdk::Decision Decision() const { return decision_; }
  const PreviewResponse& Response() const { return response_; }
  const std::optional<Error>& Err() const { return err_; }
  std::tuple<PreviewResponse, sdk::Decision, std::optional<Error>> Unpack() const {
    return {response_, decision_, err_};
  }

 private:
  friend PreviewResult Previewed(std::string content, std::string template_name);
  friend PreviewResult PreviewFallback(std::optional<Error> err);
  friend PreviewResult AbortPreview(std::optional<Error> err);
  PreviewResult(sdk::Decision d, PreviewResponse r, std::optional<Error> err)
      : decision_(d), response_(std::move(r)), err_(std::move(err)) {}

  sdk::Decision decision_ = static_cast<sdk::Decision>(0);
  PreviewResponse response_;
  std::optional<Error> err_;
};

// DecisionDone, no error.
ExtractResult Extracted();
// DecisionContinue with `err` (may be none).
ExtractResult ExtractFallback(std::optional<Error> err = std::nullopt);
// DecisionAbort with `err`, or ErrAbortedWithoutError when none is given.
ExtractResult AbortExtraction(std::optional<Error> err = std::nullopt);
PreviewResult Previewed(std::string content, std::string template_name);
PreviewResult PreviewFallback(std::optional<Error> err = std::nullopt);
PreviewResult AbortPreview(std::optional<Error> err = std::nullopt);

// The settings record of one extractor; shared so that the record handed to
// SetConfig is the very record GetConfig returns afterwards.
using ConfigPtr = std::shared_ptr<config::Extractor>;

// The configuration holder that extractors embed to implement GetConfig and
// SetConfig. Not synchronised: SetConfig runs while a registry is being set
// up, before any chain reads it.
class ConfigSupport {
 public:
  // The empty holder: enabled, no options accepted.
  ConfigSupport() = default;
  // A holder with defaults and the option keys SetConfig accepts.
  ConfigSupport(config::Extractor defaults, std::set<std::string> allowed_options)
      : defaults_(std::move(defaults)), allowedOptions_(std::move(allowed_options)), hasDefaults_(true) {}

  // The record last accepted by SetConfig (itself, not a copy); without
  // one, a new record: enabled with no options, or a deep copy of the
  // defaults.
  ConfigPtr GetConfig() const;
  // Refuses an option key outside the allowed set with "unknown option %q";
  // otherwise keeps `cfg` itself.
  Status SetConfig(ConfigPtr cfg);

 private:
  ConfigPtr config_;
  config::Extractor defaults_;
  std::set<std::string> allowedOptions_;
  bool hasDefaults_ = false;
};

// The description of one configurable option of an extractor. Its setting
// path is "extractors." + lower-case extractor name + ".options." + Key.
struct OptionMetadata {
  std::string Key;
  std::string Label;
  std::string Description;
  config::SettingSchema Schema;
  config::SettingValue Default;  // absent: no default
  std::string Effect;            // "reembed", "reindex" or "runtime"
  std::string ReadOnlyReason;

  // The first problem: "option metadata requires a key, label, and
  // description", "option metadata requires an explicit runtime or index
  // effect", the schema's own definition error, or "option metadata has an
  // invalid default".
  Status Validate() const;
};

// One issue body or comment of the issue preview.
struct IssueComment {
  std::string Author;
  std::string AuthorURL;
  std::string CreatedAt;
  std::string URL;
  std::string BodyHTML;
};

// The JSON document the issue preview template renders.
struct IssuePreview {
  std::string Title;
  std::string Number;
  std::string Repository;
  std::string URL;
  std::string State;
  std::vector<std::string> Labels;
  IssueComment Body;
  std::vector<IssueComment> Comments;
};
// JSON text; empty optional members are left out.
std::string ToJSON(const IssuePreview& preview);

// The interface every extractor implements. Extract, Preview and Match may
// run on several threads at once and keep no per-call state.
class Extractor {
 public:
  virtual ~Extractor() = default;

  virtual sdk::Capabilities Capabilities() const = 0;
  // One sentence for the settings editor and the extractor list.
  virtual std::string Description() const = 0;
  // Fills or replaces the document's title, text, HTML and metadata; called
  // only when Match accepted the document.
  virtual ExtractResult Extract(document::Document& doc) const = 0;
  // The current configuration; never null.
  virtual ConfigPtr GetConfig() const = 0;
  // Whether the extractor applies to the document; must not change it.
  virtual bool Match(const document::Document& doc) const = 0;
  // Display name; its lower-case form is the configuration key.
  virtual std::string Name() const = 0;
  // Renders the stored document for the preview pane; must not change it.
  virtual PreviewResult Preview(const document::Document& doc) const = 0;
  virtual Status SetConfig(ConfigPtr cfg) = 0;
};

// Optional companions; the framework prefers them when present.
class ContextExtractor {
 public:
  virtual ~ContextExtractor() = default;
  virtual ExtractResult ExtractContext(const CancelToken& cancel, document::Document& doc) const = 0;
};
class ContextPreviewer {
 public:
  virtual ~ContextPreviewer() = default;
  virtual PreviewResult PreviewContext(const CancelToken& cancel, const document::Document& doc) const = 0;
};
class OptionDescriber {
 public:
  virtual ~OptionDescriber() = default;
  virtual std::vector<sdk::OptionMetadata> OptionMetadata() const = 0;
};

// An extractor whose configuration is the holder's: forwards GetConfig and
// SetConfig to it.
class ConfiguredExtractor : public Extractor {
 public:
  ConfigPtr GetConfig() const override { return config_.GetConfig(); }
  Status SetConfig(ConfigPtr cfg) override { return config_.SetConfig(std::move(cfg)); }

 protected:
  ConfigSupport config_;
};

}  // namespace vesko::server::extractor::sdk

#endif  // VESKO_SERVER_EXTRACTOR_SDK_SDK_H_
