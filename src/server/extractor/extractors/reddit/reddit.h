// Reddit post pages: the post with every comment the captured page already
// holds, read from whichever layout the page was rendered in (custom
// elements with slots, test-id markers, "data-fullname" things, microdata)
// and completed from the page's JSON-LD, as one text with an indented
// comment tree and as a sanitised preview.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_REDDIT_REDDIT_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_REDDIT_REDDIT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/extractor/sdk/sdk.h"

namespace boost::urls {
class url_view;
}

namespace vesko::platform::html {
class Document;
class Node;
class Selector;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::reddit {

// The site's main web host (its subdomains are accepted too) and its
// short-link host.
inline constexpr std::string_view kMainHost = "reddit.com";
inline constexpr std::string_view kShortHost = "redd.it";
// Where permalinks found in a page are checked.
inline constexpr std::string_view kPermalinkBase = "https://www.reddit.com";
// Deeper reply levels count as this deep, and JSON-LD nested deeper is not
// searched: a crafted page cannot make the text huge or the stack overflow.
inline constexpr int kMaxDepth = 256;

struct redditComment {
  std::string ID;
  std::string Author;
  std::string Score;
  std::string Published;
  std::string Text;
  std::string HTML;
  int Depth = 0;
};

struct redditPost {
  std::string Title;
  std::string Author;
  std::string Subreddit;
  std::string Score;
  std::string Published;
  std::string Flair;
  std::string Link;
  std::string BodyText;
  std::string BodyHTML;
  std::string PostID;
  std::vector<redditComment> Comments;
};

class RedditExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title, text and metadata of the post; the document is changed only on
  // success.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Reddit"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

struct postURL {
  std::string postID;     // lower case
  std::string subreddit;  // as written in the path; empty when absent
};
// A post page URL: /r/<sub>/comments/<id>/... or /comments/<id>/... on the
// main host or a subdomain, or /<id> on the short-link host.
std::optional<postURL> redditPostURL(std::string_view url);
// The ID without its kind prefix (`prefix`, such as "t3_"), lower-cased;
// empty for another kind or anything but ASCII letters and digits.
std::string normalizeThingID(std::string_view value, std::string_view prefix);

Result<redditPost> parseRedditPost(const document::Document& doc);
platform::html::Node* findPost(const platform::html::Document& page, std::string_view post_id);
std::string selectionPostID(const platform::html::Node* element);
// The comments of the page's comment tree in page order, links made
// absolute against `base` (none: left as they are).
std::vector<redditComment> parseComments(const platform::html::Document& page, const boost::urls::url_view* base);
int commentDepth(const platform::html::Node* element, const platform::html::Selector& comment_selector);
std::string commentID(const platform::html::Node* element);
// The comment's own text: its replies, controls and meta slots left out;
// the page is not changed.
std::string fallbackCommentText(const platform::html::Node* element, const platform::html::Selector& comment_selector);

std::optional<redditPost> structuredRedditPost(const platform::html::Document& page);
std::string formatStructuredNumber(const nlohmann::json& value);
bool schemaTypeMatches(const nlohmann::json& value, std::string_view name);
void mergeStructuredPost(redditPost& post, std::optional<redditPost> structured);

std::string paragraphHTML(std::string_view text);
std::string normalizeSubreddit(std::string_view value);
std::string cleanRedditTitle(std::string_view title, std::string_view subreddit);
std::string meaningfulPostLink(std::string_view link, std::string_view page_url, std::string_view post_id);

std::string redditPostText(const redditPost& post);
// The preview before sanitising.
std::string redditPreviewHTML(const redditPost& post, std::string_view url);

}  // namespace vesko::server::extractor::reddit

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_REDDIT_REDDIT_H_
