/*
 * Turns a captured item page into indented plain text or into sanitised HTML. Extract and Preview
 * each parse the page themselves and then read it through parseStory and commentRows, so both show
 * the same submission and the same comments. Comments travel as a flat list with a depth, which
 * Extract turns into leading spaces and writeCommentTree into nested lists. Preview makes links
 * absolute in its parsed tree before reading it, and sanitises once, at the very end.
 */
#include "server/extractor/extractors/hackernews/hackernews.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::hackernews {

namespace html = platform::html;

namespace {

// The selectors of the item page, compiled once.
struct hnSelectors {
  html::Selector titleLink = Must(".titleline > a");
  html::Selector site = Must(".titleline .sitestr");
  html::Selector subline = Must(".subline");
  html::Selector score = Must(".score");
  html::Selector user = Must(".hnuser");
  html::Selector age = Must(".age");
  html::Selector topText = Must(".fatitem .toptext");
  html::Selector row = Must("tr.athing.comtr");
  html::Selector indent = Must("td.ind");
  html::Selector commentUser = Must(".comhead .hnuser");
  html::Selector commentAge = Must(".comhead .age");
  html::Selector commentText = Must(".commtext");

  // Takes the parse result without checking it, so it suits fixed selector literals and not text
  // from a page.
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }
};

// The static is built on the first call, once even when several threads arrive together, and is
// read-only afterwards.
const hnSelectors& hnSel() {
  static const hnSelectors s;
  return s;
}

// `s` without leading and trailing white space (Unicode's).
std::string hnTrim(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }

// A missing element reads as an empty string, so callers test for empty fields and never for null
// nodes.
std::string hnText(const html::Node* n) { return n == nullptr ? std::string() : hnTrim(n->TextContent()); }
std::string hnAttr(const html::Node* n, std::string_view name) {
  return n == nullptr ? std::string() : hnTrim(n->AttrOr(name));
}

// A null scope gives a null result, so lookups can be chained without checks in between.
const html::Node* hnFindIn(const html::Node* scope, const html::Selector& sel) {
  return scope == nullptr ? nullptr : scope->Find(sel);
}

// Parts joined with " &middot; ", inside `open` and `close`; nothing when
// there are none.
void hnWriteJoined(std::string& out, const std::vector<std::string>& parts, std::string_view open,
                   std::string_view close) {
  if (parts.empty()) return;
  out += open;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " &middot; ";
    // Parts are appended as markup; callers must have escaped the values in them.
    out += parts[i];
  }
  out += close;
}

}  // namespace

std::string HackerNewsExtractor::Description() const {
  return "Extracts the submission metadata, self text and full comment tree from Hacker News item pages.";
}

bool HackerNewsExtractor::Match(const document::Document& doc) const {
  auto parsed = boost::urls::parse_uri(doc.URL);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  std::string host(u.encoded_host());
  for (char& c : host) c = LowerASCII(c);
  if (host != kHost && !(host.size() == kHost.size() + 4 && host.starts_with("www.") && host.ends_with(kHost))) {
    return false;
  }
  std::string_view path = u.encoded_path();
  // One slash is removed and no more: "/item//" becomes "/item/" and fails the comparison below.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path != "/item") return false;
  for (const auto& param : u.params()) {
    // Returns at the first "id" whatever it holds, so "?id=&id=2" is refused while "?id=5&id=" is
    // accepted.
    if (param.key == "id") return param.has_value && !param.value.empty();
  }
  return false;
}

story parseStory(const html::Document& page) {
  const hnSelectors& sel = hnSel();
  story s;
  const html::Node* title = page.Find(sel.titleLink);
  s.title = hnText(title);
  s.link = hnAttr(title, "href");
  s.site = hnText(page.Find(sel.site));
  // Score, author and age are searched inside the subline, because comment rows carry the same
  // user and age classes. Without a subline they stay empty instead of picking up the first
  // commenter.
  const html::Node* subline = page.Find(sel.subline);
  s.score = hnText(hnFindIn(subline, sel.score));
  s.author = hnText(hnFindIn(subline, sel.user));
  s.age = hnAttr(hnFindIn(subline, sel.age), "title");
  // Points into `page`, so the story must not be used after the document is gone.
  s.topText = page.Find(sel.topText);
  return s;
}

int parseIndent(std::string_view value) {
  std::size_t i = 0;
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    i = 1;
  }
  // Nothing left to read: the value was empty or a lone sign.
  if (i == value.size()) return 0;
  int n = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    // One foreign character voids the whole value, even after the cap is reached, so "1x" gives 0
    // and not 1.
    if (c < '0' || c > '9') return 0;
    // The last growing step starts from at most 255, so n never exceeds 255 * 10 + 9 = 2559.
    if (n < kMaxDepth) n = n * 10 + (c - '0');  // stops growing past the cap, so it cannot overflow
  }
  if (negative) return 0;
  return n > kMaxDepth ? kMaxDepth : n;
}

std::vector<comment> commentRows(const html::Document& page) {
  const hnSelectors& sel = hnSel();
  std::vector<comment> out;
  for (const html::Node* row : page.FindAll(sel.row)) {
    comment c;
    // A row without an indent cell keeps depth 0 and counts as top level.
    if (const html::Node* ind = row->Find(sel.indent); ind != nullptr) c.depth = parseIndent(ind->AttrOr("indent"));
    html::Node* text = row->Find(sel.commentText);
    if (text != nullptr) c.body = textutil::SelectionText(std::span<html::Node* const>(&text, 1));
    c.author = hnText(row->Find(sel.commentUser));
    // An age alone does not keep a row. Replies to a dropped row keep their own depth, so the list
    // can jump by more than one level.
    if (c.body.empty() && c.author.empty()) continue;
    // Markup as the page had it, not yet sanitised; whoever outputs it has to do that.
    if (text != nullptr) c.bodyHTML = text->InnerHTML();
    c.age = hnAttr(row->Find(sel.commentAge), "title");
    out.push_back(std::move(c));
  }
  return out;
}

sdk::ExtractResult HackerNewsExtractor::Extract(document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const story s = parseStory(*page);
  std::string text;
  text += s.title;
  if (!s.site.empty()) {
    text += '\n';
    text += s.site;
  }
  std::string byline;
  // An empty value takes its prefix with it: without an author the line reads "12 points on
  // 2024-05-01T10:00:00", with no stray "by".
  auto add = [&byline](std::string_view prefix, const std::string& value) {
    if (value.empty()) return;
    if (!byline.empty()) byline += ' ';
    byline += prefix;
    byline += value;
  };
  add("", s.score);
  add("by ", s.author);
  add("on ", s.age);
  if (!byline.empty()) {
    text += '\n';
    text += byline;
  }
  if (s.topText != nullptr) {
    const std::string top_text = textutil::SelectionText(std::span<html::Node* const>(&s.topText, 1));
    if (!top_text.empty()) {
      text += "\n\n";
      text += top_text;
    }
  }
  std::string indent;
  for (const comment& c : commentRows(*page)) {
    // Two spaces per level, so depth 3 gives six; the cap on depth limits this to 512.
    indent.assign(static_cast<std::size_t>(c.depth) * 2, ' ');
    text += "\n\n";
    text += indent;
    text += c.author;
    if (!c.age.empty()) {
      text += " [";
      text += c.age;
      text += ']';
    }
    std::string_view body = c.body;
    // Splits the body at newlines so that each non-empty line gets the indentation; empty lines
    // stay free of trailing spaces. An empty body still passes once and adds one newline.
    for (;;) {
      const std::size_t nl = body.find('\n');
      const std::string_view piece = body.substr(0, nl);
      text += '\n';
      if (!piece.empty()) {
        text += indent;
        text += piece;
      }
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
  }
  // Also removes the newlines left in front when there is no title, and with them the indentation
  // of whatever line then comes first.
  std::string trimmed = hnTrim(text);
  if (trimmed.empty() && s.title.empty()) return sdk::ExtractFallback(Error("no content found"));
  // The document is written from here on, after the last way to fail, so a fallback leaves it as
  // it was.
  doc.Title = s.title;
  doc.Text = std::move(trimmed);
  return sdk::Extracted();
}

void writeCommentTree(std::string& out, std::span<const comment> comments) {
  // Depth of the innermost open list: level + 1 lists are open, and -1 means none.
  int level = -1;
  std::vector<std::string> parts;
  for (const comment& c : comments) {
    // Clamped again because the function accepts lists that did not come from commentRows.
    const int depth = c.depth < 0 ? 0 : (c.depth > kMaxDepth ? kMaxDepth : c.depth);
    while (depth < level) {
      out += "</li></ul>";
      --level;
    }
    // Each pass leaves its item open. A deeper comment therefore opens its list inside that item,
    // while one at the same or a lower level closes the item first. For depths 0, 1, 0 the third
    // comment closes the inner list, then the first item, and starts a sibling.
    if (level < depth) {
      while (level < depth) {
        out += "<ul>";
        ++level;
      }
    } else {
      out += "</li>";
    }
    out += "<li>";
    parts.clear();
    if (!c.author.empty()) {
      std::string p = "<strong>";
      textutil::AppendEscapedHTML(p, c.author);
      p += "</strong>";
      parts.push_back(std::move(p));
    }
    if (!c.age.empty()) {
      std::string p;
      textutil::AppendEscapedHTML(p, c.age);
      parts.push_back(std::move(p));
    }
    hnWriteJoined(out, parts, "<p>", "</p>");
    // The page's own markup is preferred and goes in unescaped; the plain body is the substitute
    // and is escaped.
    if (!c.bodyHTML.empty()) {
      out += c.bodyHTML;
    } else if (!c.body.empty()) {
      out += "<p>";
      textutil::AppendEscapedHTML(out, c.body);
      out += "</p>";
    }
  }
  for (; level >= 0; --level) out += "</li></ul>";
}

sdk::PreviewResult HackerNewsExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  auto base = boost::urls::parse_uri(doc.URL);
  html::Node* root = page->root();
  // Must run before parseStory, which copies the link out as a string, and before commentRows
  // copies the markup. It changes the parsed tree, while doc.HTML stays as it was.
  urlutil::RewriteURLs(std::span<html::Node* const>(&root, 1), base ? &*base : nullptr);
  const story s = parseStory(*page);
  std::string out;
  if (!s.title.empty() || !s.link.empty()) {
    out += "<h2>";
    if (!s.link.empty()) {
      out += "<a href=\"";
      textutil::AppendEscapedHTML(out, s.link);
      out += "\">";
      textutil::AppendEscapedHTML(out, s.title);
      out += "</a>";
    } else {
      textutil::AppendEscapedHTML(out, s.title);
    }
    out += "</h2>";
  }
  std::vector<std::string> parts;
  // Prefix and suffix are markup and go in as they are; only the value from the page is escaped.
  auto add = [&parts](std::string_view prefix, const std::string& value, std::string_view suffix) {
    if (value.empty()) return;
    std::string p(prefix);
    textutil::AppendEscapedHTML(p, value);
    p += suffix;
    parts.push_back(std::move(p));
  };
  add("", s.score, "");
  add("submitted by <strong>", s.author, "</strong>");
  add("on ", s.age, "");
  add("", s.site, "");
  hnWriteJoined(out, parts, "<p>", "</p>");
  if (s.topText != nullptr) {
    const std::string top = s.topText->InnerHTML();
    if (!IsBlankASCII(top)) out += top;
  }
  const std::vector<comment> comments = commentRows(*page);
  if (!comments.empty()) {
    out += "<h2>Comments</h2>";
    writeCommentTree(out, comments);
  }
  // Runs over the assembled whole, because the submission text and comment bodies above were
  // copied in as raw page markup.
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::hackernews
