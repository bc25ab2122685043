// Bluesky profiles, feeds, threads and single posts: one document per post,
// read from the page's JSON-LD, its rendered post containers or, failing
// both, its meta tags. The page itself is not indexed.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_BLUESKY_BLUESKY_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_BLUESKY_BLUESKY_H_

#include <optional>
#include <string>
#include <string_view>

#include "server/extractor/sdk/sdk.h"

namespace boost::urls {
class url_view;
}

namespace vesko::server::extractor::bluesky {

// The web application's host, which is also the host of every post URL we
// write, its www form and the embed host.
inline constexpr std::string_view kCanonicalHost = "bsky.app";
inline constexpr std::string_view kWWWHost = "www.bsky.app";
inline constexpr std::string_view kEmbedHost = "embed.bsky.app";
// JSON-LD nested deeper than this is not searched for posts.
inline constexpr int kMaxSchemaDepth = 20;
// Nested image lists and "url"/"@id" objects are followed this deep.
inline constexpr int kMaxValueDepth = 64;
// How far up from a post link a container is looked for.
inline constexpr int kMaxContainerClimb = 14;

class BlueskyExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Appends one document per post to ExtraDocuments and marks the page
  // itself as not to be indexed; a post document is left as it is.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Bluesky"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

struct postLocation {
  std::string url;  // https://<canonical host>/profile/<actor>/post/<rkey>
  std::string actor;
  std::string rkey;
};
// The canonical form of a post URL, `text` resolved against `base` when one
// is given; none for anything that is not a post on one of the hosts.
std::optional<postLocation> canonicalPostURL(std::string_view text, const boost::urls::url_view* base);
bool validHandle(std::string_view handle);
bool validActor(std::string_view actor);
// "Name (@handle)", "Name", "@handle" or empty.
std::string formatAuthor(std::string_view name, std::string_view handle);
// Escaped text in a paragraph, line feeds as <br>.
std::string paragraphHTML(std::string_view text);

}  // namespace vesko::server::extractor::bluesky

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_BLUESKY_BLUESKY_H_
