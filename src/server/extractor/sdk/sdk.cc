/*
 * Implements the results, configuration holder, option checks and JSON texts that extractors
 * share. The factory functions pair a decision with its payload and error, and make sure that an
 * abort carries an error. ConfigSupport hands out fresh default records until one is accepted,
 * then shares that one. The JSON writers leave out empty optional members.
 */
#include "server/extractor/sdk/sdk.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace vesko::server::extractor::sdk {

const Error ErrAbortedWithoutError = Error::Sentinel("extractor aborted without an error");

std::string ToJSON(const Capabilities& caps) {
  std::string out = "{\"enrich\":";
  out += caps.Enrich ? "true" : "false";
  out += ",\"extract\":";
  out += caps.Extract ? "true" : "false";
  out += ",\"preview\":";
  out += caps.Preview ? "true" : "false";
  out += '}';
  return out;
}

ExtractResult Extracted() { return ExtractResult(DecisionDone, std::nullopt); }
ExtractResult ExtractFallback(std::optional<Error> err) { return ExtractResult(DecisionContinue, std::move(err)); }
ExtractResult AbortExtraction(std::optional<Error> err) {
  // Falls back to the sentinel so that whoever receives an abort can rely on an error being there.
  return ExtractResult(DecisionAbort, err ? std::move(err) : std::optional<Error>(ErrAbortedWithoutError));
}

PreviewResult Previewed(std::string content, std::string template_name) {
  return PreviewResult(DecisionDone, PreviewResponse{std::move(content), std::move(template_name)}, std::nullopt);
}
PreviewResult PreviewFallback(std::optional<Error> err) {
  return PreviewResult(DecisionContinue, {}, std::move(err));
}
PreviewResult AbortPreview(std::optional<Error> err) {
  return PreviewResult(DecisionAbort, {}, err ? std::move(err) : std::optional<Error>(ErrAbortedWithoutError));
}

ConfigPtr ConfigSupport::GetConfig() const {
  // Callers share this record with the holder, so a change made through the pointer is visible to
  // later callers.
  if (config_) return config_;
  auto out = std::make_shared<config::Extractor>();
  if (!hasDefaults_) {
    out->enable = true;
    return out;
  }
  *out = defaults_.Clone();
  return out;
}

Status ConfigSupport::SetConfig(ConfigPtr cfg) {
  // Refusing null keeps a null `config_` meaning that nothing has been set yet.
  if (!cfg) return Fail("extractor configuration is missing");
  // All keys are checked before the assignment, so a refused record leaves the previous one in
  // force. With an empty allowed set, a record holding any option is refused.
  for (const auto& [key, value] : cfg->options) {
    if (!allowedOptions_.contains(key)) return Fail("unknown option " + Quote(key));
  }
  config_ = std::move(cfg);
  return Ok();
}

namespace {

// Accepts "a_1" but not "1a", "_a" or "a-b": a lower-case ASCII letter first, then letters, digits
// or underscores.
bool ValidKey(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Status OptionMetadata::Validate() const {
  if (!ValidKey(Key) || Label.empty() || Description.empty()) {
    return Fail("option metadata requires a key, label, and description");
  }
  if (Effect != "reembed" && Effect != "reindex" && Effect != "runtime") {
    return Fail("option metadata requires an explicit runtime or index effect");
  }
  // Runs before the default is examined, so a value is checked only against a schema that is
  // itself valid.
  VESKO_RETURN_IF_ERROR(Schema.ValidateDefinition());
  if (Default.is_absent()) return Ok();
  if (!Schema.ValidateValue(Default).second.empty()) return Fail("option metadata has an invalid default");
  return Ok();
}

namespace {

// Members in the order of the record, which the preview template shows.
nlohmann::ordered_json CommentJSON(const IssueComment& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.Author.empty()) j["author"] = c.Author;
  if (!c.AuthorURL.empty()) j["authorURL"] = c.AuthorURL;
  if (!c.CreatedAt.empty()) j["createdAt"] = c.CreatedAt;
  if (!c.URL.empty()) j["url"] = c.URL;
  // Written even when empty, unlike the members above.
  j["bodyHTML"] = c.BodyHTML;
  return j;
}

}  // namespace

std::string ToJSON(const IssuePreview& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["title"] = p.Title;
  if (!p.Number.empty()) j["number"] = p.Number;
  if (!p.Repository.empty()) j["repository"] = p.Repository;
  if (!p.URL.empty()) j["url"] = p.URL;
  if (!p.State.empty()) j["state"] = p.State;
  if (!p.Labels.empty()) j["labels"] = p.Labels;
  j["body"] = CommentJSON(p.Body);
  // Starting from an explicit array makes an issue without comments give [] and not null.
  nlohmann::ordered_json comments = nlohmann::ordered_json::array();
  for (const auto& c : p.Comments) comments.push_back(CommentJSON(c));
  j["comments"] = std::move(comments);
  // Writes compact text and replaces invalid UTF-8 with U+FFFD; the library's default handler
  // would throw on such input.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesko::server::extractor::sdk
