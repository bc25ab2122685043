// Notion pages on the Notion host and on sites published from Notion. The
// blocks exist only in pages captured by a crawler back end that runs
// scripts; without them the chain is stopped, since no later extractor can
// read such a page either.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_NOTION_NOTION_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_NOTION_NOTION_H_

#include <string>
#include <string_view>

#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::notion {

// The application's host (also with www) and the domain under which
// published sites get their hosts.
inline constexpr std::string_view kHost = "notion.so";
inline constexpr std::string_view kPublishedDomain = "notion.site";

class NotionExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title and block text; aborts the chain for a page whose blocks were not
  // rendered.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // Any page but the root on the hosts.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Notion"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The element that holds the page's blocks, or null.
platform::html::Node* pageContent(const platform::html::Document& page);
std::string pageTitle(const platform::html::Document& page, const platform::html::Node& content);
void writeBlocksText(std::string& out, const platform::html::Node& content);
void writeBlocksHTML(std::string& out, const platform::html::Node& content);
// "<tag>escaped trimmed text</tag>", nothing for an empty text.
void writeTag(std::string& out, std::string_view tag, const platform::html::Node& element);
bool hasBlockClass(const platform::html::Node& element, std::string_view name);

}  // namespace vesko::server::extractor::notion

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_NOTION_NOTION_H_
