// Lobsters story pages: the story header, its own text and the whole
// nested comment tree, as indented plain text and as nested lists.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_LOBSTERS_LOBSTERS_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_LOBSTERS_LOBSTERS_H_

#include <string>
#include <string_view>

#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::lobsters {

// The site's host.
inline constexpr std::string_view kHost = "lobste.rs";

class LobstersExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title and text of the story; the document is changed only on success.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // "https://lobste.rs/s/" followed by at least one character.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Lobsters"; }
  // Heading, byline, story body and comment tree, sanitised.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The preview's HTML before sanitising: heading, byline, story body and
// comment tree.
std::string previewHTML(const platform::html::Document& page);
// The author of a comment: the text of its first user-page link in the
// byline that has text (an avatar link without text is passed over).
std::string commentAuthor(const platform::html::Node* comment);
// The story title, "submitted by" line and "tags: " line; `story` may be
// null.
void writeStoryText(std::string& text, const platform::html::Node* story);
// The comment of `subtree` and all its replies, each indented by two blanks
// per reply level below `depth`. A subtree whose comment does not count
// (no "data-shortid") writes only its replies, one level deeper.
void writeCommentText(std::string& text, const platform::html::Node* subtree, int depth);
// The comment of `subtree` as a list item holding its replies in an ordered
// list; nothing, replies included, when the comment does not count.
void writeCommentHTML(std::string& html, const platform::html::Node* subtree);

}  // namespace vesko::server::extractor::lobsters

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_LOBSTERS_LOBSTERS_H_
