// The built-in extractors: Readability and Basic, the two fallbacks that
// accept every page, and the places of the site extractors.
#ifndef VESKO_SERVER_EXTRACTOR_BUILTIN_H_
#define VESKO_SERVER_EXTRACTOR_BUILTIN_H_

#include <string>

#include "server/extractor/sdk/sdk.h"

namespace vesko::server::extractor {

// Keeps the main article of a page and records the page's descriptive
// metadata ("author", "description", "site_name", "image", "language",
// "published", "modified"); passes when the page has no article.
class readabilityExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document&) const override { return true; }
  std::string Name() const override { return "Readability"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// Keeps all visible text of the page body, read token by token.
class basicExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document&) const override { return true; }
  std::string Name() const override { return "Basic"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The place of a site extractor in the chain, with its name and
// capabilities, until its own implementation takes it: it matches no page.
class siteExtractorPlace final : public sdk::ConfiguredExtractor {
 public:
  siteExtractorPlace(std::string name, std::string description, sdk::Capabilities caps, bool enabled_by_default);
  sdk::Capabilities Capabilities() const override { return caps_; }
  std::string Description() const override { return description_; }
  sdk::ExtractResult Extract(document::Document&) const override { return sdk::ExtractFallback(); }
  bool Match(const document::Document&) const override { return false; }
  std::string Name() const override { return name_; }
  sdk::PreviewResult Preview(const document::Document&) const override { return sdk::PreviewFallback(); }

 private:
  std::string name_;
  std::string description_;
  sdk::Capabilities caps_;
};

// "&", "'", "<", ">" and '"' as "&amp;", "&#39;", "&lt;", "&gt;", "&#34;".
std::string EscapeHTML(std::string_view text);

}  // namespace vesko::server::extractor

#endif  // VESKO_SERVER_EXTRACTOR_BUILTIN_H_
