/*
 * Turns the blocks of a rendered Notion page into plain text for the index and into simple HTML
 * for the preview. Both paths parse the stored HTML, find the content element, pick a title and
 * walk the same list of outermost blocks, so they agree on what counts as a block. A block's kind
 * comes from its class and decides the text prefix or the HTML tag. A page without the content
 * element aborts, while one that has it but yields nothing falls back with an error.
 */
#include "server/extractor/extractors/notion/notion.h"

#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::notion {

namespace html = platform::html;

namespace {

// Must takes the parsed value directly, as the texts are literals. All are parsed together on the
// first call of notionSel.
struct notionSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector content = Must(".notion-page-content");
  html::Selector contentInner = Must(".notion-page-content-inner");
  // Matches on parts of the class attribute, so kinds missing from the table in notionKindOf are
  // found too. "notion-page-content" lacks "-block" and is not a block itself.
  html::Selector block = Must("[class*='notion-'][class*='-block']");
  html::Selector pageBlockH1 = Must(".notion-page-block h1");
  html::Selector h1 = Must("h1");
  html::Selector img = Must("img");
};

const notionSelectors& notionSel() {
  static const notionSelectors s;
  return s;
}

enum class notionKind { kHeader, kSubHeader, kSubSubHeader, kBullet, kNumbered, kQuote, kCode, kDivider, kImage,
                        kParagraph };

// The first table entry whose class is present wins, so a block with both the header and the quote
// class is a header. To-do items count as bullets, and an unlisted kind such as
// "notion-toggle-block" is a paragraph.
notionKind notionKindOf(const html::Node& block) {
  static constexpr std::pair<std::string_view, notionKind> kKinds[] = {
      {"notion-header-block", notionKind::kHeader},
      {"notion-sub_header-block", notionKind::kSubHeader},
      {"notion-sub_sub_header-block", notionKind::kSubSubHeader},
      {"notion-bulleted_list-block", notionKind::kBullet},
      {"notion-to_do-block", notionKind::kBullet},
      {"notion-numbered_list-block", notionKind::kNumbered},
      {"notion-quote-block", notionKind::kQuote},
      {"notion-code-block", notionKind::kCode},
      {"notion-divider-block", notionKind::kDivider},
      {"notion-image-block", notionKind::kImage},
  };
  for (const auto& [name, kind] : kKinds) {
    if (hasBlockClass(block, name)) return kind;
  }
  return notionKind::kParagraph;
}

// The blocks to render: nested blocks are part of their outermost block.
std::vector<const html::Node*> notionTopBlocks(const html::Node& content) {
  const html::Selector& sel = notionSel().block;
  std::vector<const html::Node*> out;
  for (const html::Node* b : content.FindAll(sel)) {
    // The page block is no content of its own. Since it matches the selector too, blocks inside it
    // are dropped below as nested.
    if (hasBlockClass(*b, "notion-page-block")) continue;
    bool nested = false;
    // Looks at every ancestor, not just the parent, as plain elements may lie between two blocks.
    // A toggle holding the texts "one" and "two" is kept as a single block with the text "onetwo".
    for (const html::Node* a = b->parent_element(); a != nullptr; a = a->parent_element()) {
      if (a->Matches(sel)) {
        nested = true;
        break;
      }
    }
    if (!nested) out.push_back(b);
  }
  return out;
}

// The copy is made in the same expression because the trimmed view points into the text returned
// by TextContent.
std::string notionTrimmedText(const html::Node& n) {
  return std::string(textutil::TrimUnicodeSpace(n.TextContent()));
}

}  // namespace

bool hasBlockClass(const html::Node& element, std::string_view name) { return element.HasClass(name); }

// The node belongs to the page and is valid only as long as the page is. It is not const, which
// lets Preview rewrite URLs beneath it.
html::Node* pageContent(const html::Document& page) {
  if (html::Node* n = page.Find(notionSel().content)) return n;
  return page.Find(notionSel().contentInner);
}

// Tries the heading of the page block, then one inside the content, then any on the page. A blank
// heading is passed over like a missing one; the result is empty when all fail.
std::string pageTitle(const html::Document& page, const html::Node& content) {
  const notionSelectors& sel = notionSel();
  for (const html::Node* n : {page.Find(sel.pageBlockH1), content.Find(sel.h1), page.Find(sel.h1)}) {
    if (n == nullptr) continue;
    std::string t = notionTrimmedText(*n);
    if (!t.empty()) return t;
  }
  return {};
}

// The tag is written as it is, without escaping, so callers must pass a fixed name.
void writeTag(std::string& out, std::string_view tag, const html::Node& element) {
  const std::string text = notionTrimmedText(element);
  if (text.empty()) return;
  out += '<';
  out += tag;
  out += '>';
  textutil::AppendEscapedHTML(out, text);
  out += "</";
  out += tag;
  out += '>';
}

// Each block brings its own leading line breaks, so the result starts with some; Extract trims
// them off. The output is plain text and is not escaped.
void writeBlocksText(std::string& out, const html::Node& content) {
  for (const html::Node* b : notionTopBlocks(content)) {
    const std::string text = notionTrimmedText(*b);
    // Leaves out dividers and images without text, which have no form of their own here.
    if (text.empty()) continue;
    switch (notionKindOf(*b)) {
      case notionKind::kHeader:
      case notionKind::kSubHeader:
      case notionKind::kSubSubHeader:
        out += "\n\n" + text + "\n";
        break;
      case notionKind::kBullet:
        out += "\n* " + text;
        break;
      case notionKind::kNumbered:
        out += "\n- " + text;
        break;
      case notionKind::kQuote:
        out += "\n\n> " + text;
        break;
      // Code, paragraphs and any image or divider that does hold text.
      default:
        out += "\n\n" + text;
    }
  }
}

// Has no common check for empty text, since dividers and images must appear without any. Headings,
// quotes and paragraphs still vanish when blank, through writeTag, but a blank bullet gives
// "<ul><li></li></ul>".
void writeBlocksHTML(std::string& out, const html::Node& content) {
  for (const html::Node* b : notionTopBlocks(content)) {
    switch (notionKindOf(*b)) {
      case notionKind::kHeader:
        writeTag(out, "h2", *b);
        break;
      case notionKind::kSubHeader:
        writeTag(out, "h3", *b);
        break;
      case notionKind::kSubSubHeader:
        writeTag(out, "h4", *b);
        break;
      case notionKind::kBullet:
        out += "<ul><li>";
        textutil::AppendEscapedHTML(out, notionTrimmedText(*b));
        out += "</li></ul>";
        break;
      case notionKind::kNumbered:
        out += "<ol><li>";
        textutil::AppendEscapedHTML(out, notionTrimmedText(*b));
        out += "</li></ol>";
        break;
      case notionKind::kQuote:
        writeTag(out, "blockquote", *b);
        break;
      case notionKind::kCode:
        out += "<pre><code>";
        // Not trimmed, unlike the other kinds, so the indentation of the first line survives.
        textutil::AppendEscapedHTML(out, b->TextContent());
        out += "</code></pre>";
        break;
      case notionKind::kDivider:
        out += "<hr>";
        break;
      case notionKind::kImage:
        if (const html::Node* img = b->Find(notionSel().img); img != nullptr && img->HasAttr("src")) {
          out += "<p><img src=\"";
          // The attribute value is decoded in the tree and has to be escaped again:
          // "/i.png?a=1&b=2" is written with "&amp;".
          textutil::AppendEscapedHTML(out, img->AttrOr("src"));
          out += "\" alt=\"\"></p>";
        }
        break;
      case notionKind::kParagraph:
        writeTag(out, "p", *b);
        break;
    }
  }
}

std::string NotionExtractor::Description() const {
  return "Extracts the title and block content of Notion pages on notion.so and *.notion.site. Requires a "
         "JavaScript-rendering crawler backend (chromedp or bidi) because Notion renders content client-side.";
}

bool NotionExtractor::Match(const document::Document& doc) const {
  auto u = boost::urls::parse_uri_reference(doc.URL);
  if (!u || !u->has_authority()) return false;
  std::string host(u->encoded_host());
  for (char& c : host) c = LowerASCII(c);
  // A published host needs at least one character and a dot before the domain. The size test rules
  // out "notion.site" itself and keeps the index below in range. For "evilnotion.site" the
  // character at 15 - 11 - 1 = 3 is "l", not a dot, so it fails.
  const bool on_host = host == kHost || host == "www." + std::string(kHost) ||
                       (host.size() > kPublishedDomain.size() + 1 && host.ends_with(kPublishedDomain) &&
                        host[host.size() - kPublishedDomain.size() - 1] == '.');
  if (!on_host) return false;
  std::string_view path = u->encoded_path();
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return !path.empty();
}

sdk::ExtractResult NotionExtractor::Extract(document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const html::Node* content = pageContent(*page);
  if (content == nullptr) return sdk::AbortExtraction(Error("notion page content not rendered"));
  // Title and text stay in locals until it is known that one of them has content.
  std::string title = pageTitle(*page, *content);
  std::string text;
  writeBlocksText(text, *content);
  text = std::string(textutil::TrimUnicodeSpace(text));
  // Nothing found leaves the document as it came for the next extractor.
  if (title.empty() && text.empty()) return sdk::ExtractFallback(Error("no content found"));
  // An empty title replaces the old one too when only text was found.
  doc.Title = std::move(title);
  doc.Text = std::move(text);
  return sdk::Extracted();
}

sdk::PreviewResult NotionExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  html::Node* content = pageContent(*page);
  if (content == nullptr) return sdk::AbortPreview(Error("notion page content not rendered"));
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) return sdk::PreviewFallback(Error(parsed.error().message()));
  const boost::urls::url_view base = *parsed;
  html::Node* const one[] = {content};
  urlutil::RewriteURLs(one, &base);
  std::string out;
  if (const std::string title = pageTitle(*page, *content); !title.empty()) {
    out += "<h1>";
    textutil::AppendEscapedHTML(out, title);
    out += "</h1>\n";
  }
  writeBlocksHTML(out, *content);
  // Reached without output only if there is no title and no block wrote anything.
  if (out.empty()) return sdk::PreviewFallback(Error("no preview content"));
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::notion
