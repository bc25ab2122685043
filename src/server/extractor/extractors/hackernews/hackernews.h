// Hacker News item pages: the submission header, its own text and the
// whole comment tree, as indented plain text and as nested lists.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_HACKERNEWS_HACKERNEWS_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_HACKERNEWS_HACKERNEWS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::hackernews {

// The site's host; "www." in front of it is accepted too.
inline constexpr std::string_view kHost = "news.ycombinator.com";
// Reply levels deeper than this count as this deep, so that a crafted row
// cannot make the indentation or the nested lists unbounded.
inline constexpr int kMaxDepth = 256;

class HackerNewsExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title and text of the item; the document is changed only on success.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // Any scheme; host kHost or "www." kHost in any case, with any port; path
  // "/item" with at most one final slash; a non-empty first "id" value.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "HackerNews"; }
  // Heading, byline, submission text and comment tree, links made
  // absolute, sanitised.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The submission as the page shows it; every text trimmed.
struct story {
  std::string title;
  std::string link;
  std::string site;
  std::string score;
  std::string author;
  std::string age;
  platform::html::Node* topText = nullptr;  // the submission's own text
};

// One comment row: its reply level (0 for top level), author, the title of
// its age, its text and its markup.
struct comment {
  int depth = 0;
  std::string author;
  std::string age;
  std::string body;
  std::string bodyHTML;
};

story parseStory(const platform::html::Document& page);
// The comment rows in page order; rows without author and text (deleted
// comments) are left out.
std::vector<comment> commentRows(const platform::html::Document& page);
// The reply level of an "indent" value: 0 when it is not a non-negative
// decimal integer, kMaxDepth when it is larger.
int parseIndent(std::string_view value);
// Appends the flat list as nested "ul" lists, a reply inside the item of the
// comment before it; a jump of several levels opens several lists at once.
void writeCommentTree(std::string& html, std::span<const comment> comments);

}  // namespace vesko::server::extractor::hackernews

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_HACKERNEWS_HACKERNEWS_H_
