// Wikipedia articles: the title, a plain text that keeps the article's
// structure (infobox facts as "Key: Value" lines, paragraphs, headings,
// data tables as tab-separated rows), the short description and categories
// as metadata, and a self-contained styled preview of the article body.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_WIKIPEDIA_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_WIKIPEDIA_H_

#include <string>
#include <string_view>
#include <vector>

#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::wikipedia {

// The encyclopaedia's domain; every language and mobile subdomain of it is
// accepted.
inline constexpr std::string_view kDomain = "wikipedia.org";

class WikipediaExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title, text and the metadata "type", "description" and "categories";
  // the document is changed only on success.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "Wikipedia"; }
  // The article body without navigation and maintenance boxes, videos as
  // poster images, links absolute, laid out with inline styles.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The host is kDomain or ends with "." kDomain, the path begins with
// "/wiki/", and the rest of the URL after that (as written, not decoded)
// is not empty and does not begin with the name of a talk, user, special
// or other non-article namespace (compared case-sensitively).
bool isWikipediaURL(std::string_view url);

// The article body: the first ".mw-parser-output" inside
// "#mw-content-text", else the first anywhere; null when there is none.
platform::html::Node* articleContent(const platform::html::Document& page);
// The page title from the first heading's main-title span, else from the
// first heading itself; trimmed.
std::string articleTitle(const platform::html::Document& page);
std::string shortDescription(const platform::html::Node* body);
// The names of the page's normal categories, empty ones left out.
std::vector<std::string> categories(const platform::html::Document& page);

// Removes the navigation, edit links, styles, scripts and other furniture
// below `root`, and, for the text, the references, sidebars, hatnotes and
// category links as well.
void removeNoise(platform::html::Node* root);
// Removes what the preview never shows: the furniture and message boxes.
void removePreviewNoise(platform::html::Node* root);

// key + ": " + value; either one alone when the other is empty.
std::string joinKeyValue(std::string_view key, std::string_view value);
// One line per infobox row with text, each infobox followed by an empty
// line.
void writeInfoboxText(std::string& text, const platform::html::Node* body);
// Headings (after an empty line), paragraphs, list items, definitions and
// data tables in document order; text inside a data table is written only
// as part of its rows.
void writeArticleText(std::string& text, const platform::html::Node* body);
// The caption, then one line per row with the cells joined by tabs, then an
// empty line.
void writeTableText(std::string& text, const platform::html::Node* table);

// Replaces every video by an image of its poster, or removes it when it has
// none.
void replaceVideos(platform::html::Document& page, platform::html::Node* body);
// Gives the infoboxes, data tables, quotations, figures, galleries, chart
// legends and free-standing images below `body` their inline styles.
void styleContent(platform::html::Node* body);

// The text with leading and trailing white space (Unicode's) removed.
std::string_view trimSpace(std::string_view s);

}  // namespace vesko::server::extractor::wikipedia

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_WIKIPEDIA_H_
