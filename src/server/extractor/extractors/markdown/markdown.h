// Preview of local Markdown files: indexing stored the file rendered as
// HTML, and the preview shows that HTML sanitised.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_MARKDOWN_MARKDOWN_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_MARKDOWN_MARKDOWN_H_

#include <string>

#include "server/extractor/sdk/sdk.h"

namespace vesko::server::extractor::markdown {

class MarkdownExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Preview = true}; }
  std::string Description() const override;
  sdk::ExtractResult Extract(document::Document&) const override { return sdk::ExtractFallback(); }
  // A "file://" URL (scheme in lower case) whose name ends in ".md" or
  // ".markdown" in any letter case; nothing may follow the name.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Markdown"; }
  // The stored HTML sanitised; passes on when there is none.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

}  // namespace vesko::server::extractor::markdown

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_MARKDOWN_MARKDOWN_H_
