// Twitter and X pages (feeds, profiles, single tweets): every tweet on the
// page becomes a document of its own under its canonical status address,
// with shortened links expanded; the page itself is then not indexed. A
// tweet's page without tweet markup yields one tweet from its meta tags.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_TWITTER_TWITTER_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_TWITTER_TWITTER_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/extractor/sdk/sdk.h"

namespace boost::urls {
class url_view;
}
namespace vesko::platform::html {
class Document;
class Node;
class Selector;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::twitter {

// The hosts of the site's pages, compared in lower case without port.
inline constexpr std::string_view kHosts[] = {
    "twitter.com", "www.twitter.com", "mobile.twitter.com", "m.twitter.com", "x.com", "www.x.com", "mobile.x.com",
};
// The host of every status URL we write.
inline constexpr std::string_view kCanonicalHost = "x.com";
// The link shortener, bare or with www.
inline constexpr std::string_view kShortLinkHosts[] = {"t.co", "www.t.co"};
// Where tweet photos live; their paths begin with "/media/".
inline constexpr std::string_view kMediaHost = "pbs.twimg.com";

class TwitterExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Appends one document per tweet to ExtraDocuments and marks the page as
  // not to be indexed; a page that yields no tweet passes on unchanged. A
  // tweet document is left as it is.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // A tweet document, or any page on one of the site's hosts.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Twitter"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// A canonical status URL with the handle it names (empty for the
// "/i/status/" form).
struct statusURL {
  std::string url;
  std::string handle;
};

// One expanded short link: the short address (absolute) and the full one.
struct tweetLink {
  std::string shortURL;
  std::string originalURL;
};

// Helpers over Boost.URL for what it does not offer directly.
// The host in lower case without port; empty without an authority.
std::string hostOf(const boost::urls::url_view& u);
// One path segment percent-decoded; none for a malformed escape.
std::optional<std::string> decodeSegment(std::string_view segment);

bool isTwitterHost(std::string_view host);
// Not empty, not "i" or "web" in any case, only ASCII letters, digits and
// "_".
bool validHandle(std::string_view handle);
// The last piece of `text` split at "/" (outer slashes ignored).
std::string statusID(std::string_view text);
// "https://x.com/<handle>/status/<id>", or ".../i/status/<id>" without a
// valid handle.
std::string buildStatusURL(std::string_view handle, std::string_view id);
// `text` (resolved against `base` when given) as a canonical status URL:
// the first "status" path piece with a digit-only id after it.
std::optional<statusURL> canonicalStatusURL(std::string_view text, const boost::urls::url_view* base);
std::optional<statusURL> tweetStatusURL(const platform::html::Node& tweet, const boost::urls::url_view* page_url,
                                        std::string_view author_handle);
// Name and handle of a tweet's author.
std::pair<std::string, std::string> tweetAuthor(const platform::html::Node& tweet);
// The handle of a profile link ("/alice", "https://x.com/alice").
std::optional<std::string> twitterProfileHandle(std::string_view address);
std::pair<std::string, std::string> cleanAuthor(std::string_view name, std::string_view handle);
// "Name (@handle)", "Name", "@handle" or empty.
std::string formatAuthor(std::string_view name, std::string_view handle);
// Name and handle from a title such as "Name (@handle) on X: ...".
std::pair<std::string, std::string> authorFromPageTitle(std::string_view title);
std::string tweetPublished(const platform::html::Node& tweet);
// The trimmed content of the first match only.
std::string firstMetaContent(const platform::html::Node& element, const platform::html::Selector& selector);
// The first non-empty trimmed content of the selectors' first matches.
std::string firstPageMeta(const platform::html::Document& page,
                          std::initializer_list<const platform::html::Selector*> selectors);
// Every link-like word's link replaced by "{url}".
std::string normalizeTweetTextLinks(std::string_view text);
bool isTCOURL(std::string_view text);
// An absolute http or https address with a dotted host that is no short
// link, or empty; `bare_host` puts "https://" before text without a scheme.
std::string parseOriginalTweetLinkURL(std::string_view text, bool bare_host);
std::string originalTweetLinkURL(const platform::html::Node& anchor);
// Expands the short links inside `text_element` in place (an unexpandable
// one loses its href) and lists them.
std::vector<tweetLink> rewriteTweetLinks(platform::html::Node* text_element, const boost::urls::url_view* page_url);
std::string replaceTweetLinkURLs(std::string text, const std::vector<tweetLink>& links);

// The tweet elements of a page in document order.
std::vector<platform::html::Node*> findTweetSelections(const platform::html::Document& page);
// The tweet text and the element it was read from (or none).
std::pair<std::string, platform::html::Node*> tweetText(const platform::html::Node& tweet);
bool relatedTweetText(std::string_view structured, std::string_view candidate);
std::optional<document::Document> tweetDocument(platform::html::Node* tweet, const boost::urls::url_view* page_url,
                                                std::uint64_t user_id);
std::optional<document::Document> tweetDocumentFromPage(const platform::html::Document& page,
                                                        const boost::urls::url_view* page_url,
                                                        std::uint64_t user_id);
std::string tweetContentHTML(const platform::html::Node& tweet, const platform::html::Node* text_element,
                             std::string_view text);
std::string pageTweetHTML(std::string_view description, std::string_view image_url,
                          const boost::urls::url_view* page_url);
// Escaped text in a paragraph, line feeds as <br>.
std::string paragraphHTML(std::string_view text);

}  // namespace vesko::server::extractor::twitter

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_TWITTER_TWITTER_H_
