// Mastodon pages of any server: every status ("toot") with a permalink on
// the page's own host becomes a document of its own; the page itself is
// then not indexed. Servers have no fixed host names, so a page is known by
// the marker its HTML carries.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_MASTODON_MASTODON_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_MASTODON_MASTODON_H_

#include <string>
#include <string_view>

#include "server/extractor/sdk/sdk.h"

namespace vesko::server::extractor::mastodon {

// The text every page of the server software carries in its HTML.
inline constexpr std::string_view kMarker = "\"repository\":\"mastodon/mastodon\"";

class MastodonExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Appends one document per status to ExtraDocuments and marks the page as
  // not to be indexed; a page that yields no status passes on unchanged. A
  // toot document is left as it is.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // A page carrying the marker, or a toot document.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Mastodon"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

}  // namespace vesko::server::extractor::mastodon

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_MASTODON_MASTODON_H_
