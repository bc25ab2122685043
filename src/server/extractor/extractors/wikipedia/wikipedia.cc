/*
 * Decides whether a URL is an article, finds the parts of a parsed page, and turns the page into
 * title, text and metadata. Extract reads the title, description, categories and infobox lines
 * from the untouched page, then strips a copy of the article body and appends its text. The
 * document is written to only after the last point at which extraction can fall back. The compiled
 * selectors live in one shared table, which the text and preview passes also use.
 */
#include "server/extractor/extractors/wikipedia/wikipedia.h"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/extractors/wikipedia/internal.h"

namespace vesko::server::extractor::wikipedia {

namespace html = platform::html;

namespace {

// Page-name prefixes of the namespaces that hold no articles.
constexpr std::array<std::string_view, 16> kExcludedNamespacePrefixes = {
    "Special:",  "Talk:",      "User:",   "User_talk:", "File:",           "MediaWiki:",
    "Template:", "Help:",      "Category:", "Portal:",  "Draft:",          "Module:",
    "Wikipedia_talk:", "Template_talk:", "Help_talk:", "Category_talk:",
};

// Removed before both the text and the preview are made.
constexpr std::string_view kNoiseSelectors =
    ".navbox, .navbar, .toc, .mw-editsection, .noprint, style, script, .mw-empty-elt, .portal-bar, "
    ".sistersitebox, .authority-control, .shortdescription";
// Removed further for the text only.
constexpr std::string_view kTextNoiseSelectors =
    ".mw-references-wrap, ol.references, .reflist, .sidebar, .external.text, #catlinks, .hatnote, "
    "sup.reference, .reference-text";
// Removed further for the preview only.
constexpr std::string_view kPreviewNoiseSelectors =
    "table.ombox, table.tmbox, table.ambox, table.cmbox, table.fmbox, table.imbox";

// Unwraps the parse result without a check, so it is meant only for selector text fixed in the
// code.
html::Selector wikiMust(std::string_view text) { return html::Selector::Parse(text).value(); }

}  // namespace

namespace internal {

// Compiled together on the first call and kept for the life of the program. The two noise
// selectors are each a common list joined with their own additions, so a new entry in the common
// list affects both text and preview.
const Selectors& selectors() {
  static const Selectors s{
      .contentInText = wikiMust("#mw-content-text .mw-parser-output"),
      .content = wikiMust(".mw-parser-output"),
      .titleMain = wikiMust("#firstHeading .mw-page-title-main"),
      .firstHeading = wikiMust("#firstHeading"),
      .shortDesc = wikiMust(".shortdescription"),
      .categoryLinks = wikiMust("#catlinks .mw-normal-catlinks li a"),
      .textNoise = wikiMust(std::string(kNoiseSelectors) + ", " + std::string(kTextNoiseSelectors)),
      .previewNoise = wikiMust(std::string(kNoiseSelectors) + ", " + std::string(kPreviewNoiseSelectors)),
      .infobox = wikiMust("table.infobox"),
      .dataTable = wikiMust("table.wikitable, table.sortable"),
      .row = wikiMust("tr"),
      .header = wikiMust("th"),
      .data = wikiMust("td"),
      .cell = wikiMust("th, td"),
      .caption = wikiMust("caption"),
      .video = wikiMust("video"),
      .quote = wikiMust("table.cquote, table.pullquote"),
      .cite = wikiMust("cite"),
      .img = wikiMust("img"),
      .figure = wikiMust("figure"),
      .figureOrThumb = wikiMust("figure, .thumb"),
      .gallery = wikiMust("ul.gallery"),
      .galleryBox = wikiMust("li.gallerybox"),
      .legend = wikiMust(".legend-color"),
      .pie = wikiMust(".smooth-pie"),
      .pieBorder = wikiMust(".smooth-pie-border"),
      .pieLegend = wikiMust(".smooth-pie-legend"),
  };
  return s;
}

// Visits the tree in document order without recursion, so deep nesting costs no stack. It starts
// at the first child, which means `root` itself is never removed even if it matches.
void removeMatching(html::Node* root, const html::Selector& sel) {
  html::Node* n = root->first_child();
  while (n != nullptr) {
    if (n->IsElement() && sel.Matches(*n)) {
      // Found before the detach, which cuts the links needed to get from `n` to its successor. The
      // children are skipped because they leave the tree with their parent.
      html::Node* next = nextSkippingChildren(n, root);
      n->Detach();
      n = next;
      continue;
    }
    n = n->first_child() != nullptr ? n->first_child() : nextSkippingChildren(n, root);
  }
}

}  // namespace internal

std::string_view trimSpace(std::string_view s) { return textutil::TrimUnicodeSpace(s); }

std::string WikipediaExtractor::Description() const {
  return "Extracts article content, infoboxes, tables, and metadata from Wikipedia pages.";
}

bool WikipediaExtractor::Match(const document::Document& doc) const { return isWikipediaURL(doc.URL); }

bool isWikipediaURL(std::string_view url) {
  // Needs an absolute URL: "en.wikipedia.org/wiki/X" has no scheme and is refused. The host read
  // below comes without the port, so ":443" does not matter.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  std::string host(u.encoded_host());
  for (char& c : host) c = LowerASCII(c);
  // The character before the domain must be a dot, which keeps "notwikipedia.org" out. For
  // "en.wikipedia.org" the sizes are 16 and 13, so index 2 is checked; the size comparison before
  // it keeps that index from wrapping below zero.
  if (host != kDomain && !(host.size() > kDomain.size() && host.ends_with(kDomain) &&
                           host[host.size() - kDomain.size() - 1] == '.')) {
    return false;
  }
  constexpr std::string_view kWiki = "/wiki/";
  const std::string_view path = u.encoded_path();
  if (!path.starts_with(kWiki)) return false;
  // The page name as written, with any query and fragment.
  std::string rest(path.substr(kWiki.size()));
  // A query or fragment counts as part of the rest, so "/wiki/" alone is refused while
  // "/wiki/?a=b" is accepted.
  if (u.has_query()) {
    rest += '?';
    rest += u.encoded_query();
  }
  if (u.has_fragment()) {
    rest += '#';
    rest += u.encoded_fragment();
  }
  if (rest.empty()) return false;
  // Compared as written: "talk:X" and "Talk%3AX" pass. So does "Wikipedia:About", since that
  // prefix is not listed.
  for (std::string_view prefix : kExcludedNamespacePrefixes) {
    if (rest.starts_with(prefix)) return false;
  }
  return true;
}

html::Node* articleContent(const html::Document& page) {
  const internal::Selectors& sel = internal::selectors();
  if (html::Node* n = page.Find(sel.contentInText); n != nullptr) return n;
  return page.Find(sel.content);
}

std::string articleTitle(const html::Document& page) {
  const internal::Selectors& sel = internal::selectors();
  if (const html::Node* main = page.Find(sel.titleMain); main != nullptr) {
    const std::string text = main->TextContent();
    if (!text.empty()) return std::string(trimSpace(text));
  }
  const html::Node* heading = page.Find(sel.firstHeading);
  return heading == nullptr ? std::string() : std::string(trimSpace(heading->TextContent()));
}

// Call it before removeNoise touches the same tree, since the element it looks for is among those
// removed.
std::string shortDescription(const html::Node* body) {
  const html::Node* n = body->Find(internal::selectors().shortDesc);
  return n == nullptr ? std::string() : std::string(trimSpace(n->TextContent()));
}

std::vector<std::string> categories(const html::Document& page) {
  std::vector<std::string> out;
  for (const html::Node* a : page.FindAll(internal::selectors().categoryLinks)) {
    // Kept in a variable of its own because `name` is only a view into it.
    const std::string text = a->TextContent();
    const std::string_view name = trimSpace(text);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

void removeNoise(html::Node* root) { internal::removeMatching(root, internal::selectors().textNoise); }

void removePreviewNoise(html::Node* root) { internal::removeMatching(root, internal::selectors().previewNoise); }

// Both fallbacks return before the first assignment to `doc`, so a caller that gets one can go on
// with the document as it was.
sdk::ExtractResult WikipediaExtractor::Extract(document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  std::string title = articleTitle(*page);
  html::Node* body = articleContent(*page);
  if (body == nullptr) return sdk::ExtractFallback(Error("no mw-parser-output found"));
  const std::string description = shortDescription(body);
  const std::vector<std::string> names = categories(*page);

  std::string text;
  if (!title.empty()) {
    text += title;
    text += '\n';
  }
  // The infobox is read before the removals: its reference markers and the
  // like stay part of its lines.
  writeInfoboxText(text, body);
  // The removals act on a copy, so that the page itself keeps every element.
  html::Node* copy = body->Clone();
  // Needed before the article text is written: reference lists and hatnotes contain list items and
  // other text that would otherwise become lines.
  removeNoise(copy);
  writeArticleText(text, copy);
  // A view into `text`, which therefore must not change until the copy into the document is made.
  const std::string_view trimmed = trimSpace(text);
  // An infobox without text still adds an empty line, so it is the trimmed text that is tested. A
  // page with a title but an empty body counts as a success.
  if (trimmed.empty() && title.empty()) return sdk::ExtractFallback(Error("no content found"));

  doc.Title = std::move(title);
  doc.Text = std::string(trimmed);
  doc.AddMetadata("type", "Article");
  // Missing values leave the key out instead of storing an empty string.
  if (!description.empty()) doc.AddMetadata("description", std::string_view(description));
  if (!names.empty()) {
    std::string joined;
    for (const std::string& name : names) {
      // Works as a test for the first name because categories() returns no empty ones. "Towns" and
      // "Valley places" give "Towns, Valley places".
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    doc.AddMetadata("categories", std::string_view(joined));
  }
  return sdk::Extracted();
}

}  // namespace vesko::server::extractor::wikipedia
