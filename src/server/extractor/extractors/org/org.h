// Preview of local Org files: indexing stored the file rendered as
// HTML, and the preview shows that HTML sanitised.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_ORG_ORG_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_ORG_ORG_H_

#include <string>

#include "server/extractor/sdk/sdk.h"

namespace vesko::server::extractor::org {

class OrgModeExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Preview = true}; }
  std::string Description() const override;
  sdk::ExtractResult Extract(document::Document&) const override { return sdk::ExtractFallback(); }
  // A "file://" URL (scheme in lower case) whose name ends in ".org" in
  // any letter case; nothing may follow the name.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "OrgMode"; }
  // The stored HTML sanitised; passes on when there is none.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

}  // namespace vesko::server::extractor::org

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_ORG_ORG_H_
