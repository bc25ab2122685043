// The JSON-LD enricher: stores the schema.org data that pages embed in
// application/ld+json script elements, cleaned of markup, with the type and
// headline of the page's main node.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_JSONLD_JSONLD_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_JSONLD_JSONLD_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Tokenizer;
}

namespace vesko::server::extractor::jsonld {

class JSONLDExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = true}; }
  std::string Description() const override;
  // Writes "jsonld", "type" and "headline"; passes when the page has no
  // JSON-LD object. Never reports an error.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // The HTML mentions "application/ld+json" (in this letter case).
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "JSONLD"; }
  sdk::PreviewResult Preview(const document::Document&) const override { return sdk::PreviewFallback(); }
};

// The trimmed, non-empty contents of the page's JSON-LD script elements in
// document order; an unfinished one at the end is dropped.
std::vector<std::string> findJSONLDBlobs(std::string_view html);
// Whether the tokenizer's current script start tag declares JSON-LD: its
// first "type" attribute is "application/ld+json" in any letter case, with
// surrounding white space allowed.
bool isJSONLDScript(const platform::html::Tokenizer& tok);
// The objects of a JSON value: "@graph" members replace their object,
// arrays are concatenated; nesting deeper than 256 levels is not followed.
std::vector<nlohmann::json> flatten(const nlohmann::json& value);
// The first of `keys` whose value is text that is not blank, trimmed.
std::string firstString(const nlohmann::json& node, std::initializer_list<std::string_view> keys);
// Removes markup from every text value of the object in place, except the
// values of members whose names begin with "@". Containers nested deeper
// than 256 levels become null.
void sanitizeMap(nlohmann::json& node);
void sanitizeValue(nlohmann::json& value);

}  // namespace vesko::server::extractor::jsonld

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_JSONLD_JSONLD_H_
