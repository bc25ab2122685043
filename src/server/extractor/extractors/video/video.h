// The embedded-video enricher: records the players of well-known video
// services and the direct video files that any page embeds, as one
// "videos" metadata entry. It reads the page token by token and builds no
// tree.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_VIDEO_VIDEO_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_VIDEO_VIDEO_H_

#include <string>
#include <string_view>
#include <vector>

#include "server/extractor/sdk/sdk.h"

namespace vesko::server::extractor::video {

// One video of a page: the URL as written (trimmed, not resolved), the kind
// of element it came from ("iframe", "embed", "object" or "video") and the
// element's "type" attribute (empty when missing).
struct videoEntry {
  std::string URL;
  std::string Type;
  std::string Mime;

  friend bool operator==(const videoEntry&, const videoEntry&) = default;
};

class EmbeddedVideoExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = true}; }
  std::string Description() const override;
  // Writes "videos" (a JSON array as text) when the page embeds a video;
  // otherwise passes and leaves the document alone.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // The HTML holds "<iframe", "<video", "<embed" or "<object" in any letter
  // case.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "EmbeddedVideo"; }
  sdk::PreviewResult Preview(const document::Document&) const override { return sdk::PreviewFallback(); }
};

// The page's videos in page order, each URL once (its first occurrence
// wins).
std::vector<videoEntry> extractVideos(std::string_view html);
// The lower-cased URL begins with the player address of a supported video
// service.
bool isVideoEmbedURL(std::string_view url);
// The JSON array of the entries: {"url","type"[,"mime"]} each.
std::string videosJSON(const std::vector<videoEntry>& entries);

}  // namespace vesko::server::extractor::video

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_VIDEO_VIDEO_H_
