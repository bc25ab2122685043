/*
 * Picks the user and assistant turns out of a rendered conversation page and gives them back as
 * labelled plain text or as preview HTML. Extract and Preview both check the address, parse the
 * HTML and call findConversationTurns, which filters candidates through gptAncestry, clones the
 * survivors and cleans the clones, so the parsed page stays as it was. Text then flows through
 * conversationTextWriter, which marks line breaks roughly, and normalizeConversationText, which
 * settles the white space. Roles pass through normalizeRole, so an empty role means "not a turn"
 * throughout. The selectors are shared by all calls and built once.
 */
#include "server/extractor/extractors/chatgpt/chatgpt.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::chatgpt {

namespace html = platform::html;

namespace {

// The crawler back ends that render pages in a real browser, by the
// values that select them in the configuration.
constexpr std::string_view kBrowserBackends = "(chromedp or bidi)";
constexpr std::string_view kNotConversation = "not a ChatGPT conversation URL";
constexpr std::string_view kMessageRole = "data-message-author-role";

// The selectors are parsed from fixed text, and Must unwraps the result without a check, so a
// mistyped selector shows up at the first use of gptSel and not at compile time.
struct gptSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  // A test id counts as a turn mark just when the same element also has data-turn; the other three
  // attributes are enough alone. A match is a candidate and may still turn out to have no usable
  // role.
  html::Selector turn = Must(
      "[data-message-author-role], [data-testid^=\"conversation-turn-\"][data-turn], "
      "[data-chatgpt-search-unit-key], [data-content-search-unit-key]");
  html::Selector message = Must("[data-message-author-role]");
  html::Selector srOnly = Must(".sr-only");
  html::Selector chrome = Must("[data-markdown-copy=\"exclude\"], .turn-action-controls");
  html::Selector excluded = Must(
      "script, style, noscript, template, button, svg, img, picture, video, audio, iframe, embed, object, canvas, "
      "source, form, input, textarea, select, option");
  // Matches aria-hidden with any value, "false" included, so what it finds still has to pass
  // isHiddenElement before it is dropped.
  html::Selector hidden = Must("[hidden], [aria-hidden]");
  html::Selector title = Must("title");
};

const gptSelectors& gptSel() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together.
  static const gptSelectors s;
  return s;
}

constexpr std::array<std::string_view, 20> kGptBlockTags = {
    "address", "article", "blockquote", "dd", "div", "dl", "dt", "figcaption", "figure", "footer",
    "h1",      "h2",      "h3",         "h4", "h5",  "h6", "header", "main",     "p",      "section"};
// The same tags as the `excluded` selector above; keep the two in step. The selector cleans
// copies, while this list keeps the text writer out of such elements when it is given one that was
// not cleaned.
constexpr std::array<std::string_view, 20> kGptExcludedTags = {
    "script", "style",  "noscript", "template", "button", "svg",    "img",    "picture", "video",  "audio",
    "iframe", "embed",  "object",   "canvas",   "source", "form",   "input",  "textarea", "select", "option"};

// Compares exactly, so the tag must already be lower case. The parameter fixes the array size at
// 20; a list that grows needs this signature changed with it.
bool gptIn(const std::array<std::string_view, 20>& set, std::string_view tag) {
  return std::find(set.begin(), set.end(), tag) != set.end();
}

std::string_view gptTrim(std::string_view s) { return textutil::TrimUnicodeSpace(s); }

// Trims and folds case before comparing, so " USER " gives "user". Other values, such as "system",
// give an empty string, which callers read as no role.
std::string normalizeRole(std::string_view value) {
  std::string v(gptTrim(value));
  for (char& c : v) c = LowerASCII(c);
  if (v == "user" || v == "assistant") return v;
  return {};
}

bool hasHiddenMarker(const html::Node* el) {
  // The presence of `hidden` is enough, whatever its value, while aria-hidden has to say "true"
  // once trimmed and case-folded.
  if (el->HasAttr("hidden")) return true;
  return EqualFoldASCII(gptTrim(el->AttrOr("aria-hidden")), "true");
}

// Hidden by itself or by an ancestor; a detached copy is judged within
// itself.
bool isHiddenElement(const html::Node* el) {
  for (; el != nullptr; el = el->parent_element()) {
    if (hasHiddenMarker(el)) return true;
  }
  return false;
}

// Per-page answers about ancestors, so that deeply nested or flattened
// pages cost time linear in their size.
class gptAncestry {
 public:
  explicit gptAncestry(const html::Document& page) {
    for (const html::Node* m : page.FindAll(gptSel().message)) {
      // A failed insert means an earlier walk already went through this ancestor and recorded
      // those above it, so the climb can stop. The set receives ancestors of messages; a message
      // itself enters it just when it contains another message.
      for (const html::Node* a = m->parent_element(); a != nullptr && holdsMessage_.insert(a).second;
           a = a->parent_element()) {
      }
    }
  }

  bool HoldsMessage(const html::Node* el) const { return holdsMessage_.contains(el); }

  // Whether an ancestor turn owns this element. Only wrappers (a role from
  // "data-turn" or a search-unit key, with message elements of their own
  // inside) are passed over.
  bool InsideTurn(const html::Node* el) { return Memo(el->parent_element(), owning_, [this](const html::Node* a) {
      if (!a->Matches(gptSel().turn)) return false;
      // Three kinds of ancestor own what is inside them: a message element, a turn whose role is
      // unusable, and a turn without messages. The second is why a user message under
      // data-turn="system" is left out, and not lifted out of its system turn.
      return a->HasAttr(kMessageRole) || conversationRole(a).empty() || !HoldsMessage(a);
    });
  }
  bool Hidden(const html::Node* el) { return Memo(el, hidden_, hasHiddenMarker); }

 private:
  // Whether `el` or one of its ancestors satisfies `test`, remembered for
  // every node on the way.
  template <typename Test>
  static bool Memo(const html::Node* el, std::unordered_map<const html::Node*, bool>& memo, Test test) {
    // Collects the nodes that failed the test themselves; their answer depends on what is found
    // higher up. Each test needs a map of its own, and the tree must not change while the maps are
    // in use, because the answers are never recomputed.
    std::vector<const html::Node*> chain;
    bool result = false;
    for (; el != nullptr; el = el->parent_element()) {
      if (auto it = memo.find(el); it != memo.end()) {
        result = it->second;
        break;
      }
      if (test(el)) {
        result = true;
        memo.emplace(el, true);
        break;
      }
      chain.push_back(el);
    }
    // The whole chain shares one answer: true if the climb ended at a match or at a remembered
    // true, false if it ran out of parents. A later climb from a sibling then stops at their
    // common parent.
    for (const html::Node* n : chain) memo.emplace(n, result);
    return result;
  }

  std::unordered_set<const html::Node*> holdsMessage_;
  std::unordered_map<const html::Node*, bool> owning_;
  std::unordered_map<const html::Node*, bool> hidden_;
};

void gptDetachAll(const std::vector<html::Node*>& nodes) {
  for (html::Node* n : nodes) n->Detach();
}

// Strips a cloned turn in place. It edits the tree it is given, so it must be handed a copy and
// not a node of the page. Matches are gathered into a list before any is detached, so the search
// never runs over a changing tree.
void cleanConversationContent(html::Node* copy, std::string_view role) {
  const gptSelectors& sel = gptSel();
  std::vector<html::Node*> drop;
  for (html::Node* n : copy->FindAll(sel.turn)) {
    // A nested turn with the same role stays as part of this one, because findConversationTurns
    // does not list it separately. One with another role, or with none, goes.
    if (conversationRole(n) != role) drop.push_back(n);
  }
  gptDetachAll(drop);
  // In a turn without the message attribute, direct children marked sr-only are labels such as
  // "You said:". Inside a message element they are left alone.
  if (!copy->HasAttr(kMessageRole)) gptDetachAll(copy->ChildrenMatching(sel.srOnly));
  gptDetachAll(copy->FindAll(sel.chrome));
  gptDetachAll(copy->FindAll(sel.excluded));
  drop.clear();
  for (html::Node* n : copy->FindAll(sel.hidden)) {
    // The climb starts at the node itself, so an aria-hidden="false" element inside a hidden one
    // is dropped too.
    if (isHiddenElement(n)) drop.push_back(n);
  }
  gptDetachAll(drop);
}

// Walks a tree and gathers raw text with line breaks around block elements. The output still has
// runs of spaces and stray blank lines, and is meant to go through normalizeConversationText.
class conversationTextWriter {
 public:
  void WriteNode(const html::Node* node, int depth) {
    // Bounds the recursion; text nested deeper than kMaxTextDepth is left out without an error.
    if (depth > kMaxTextDepth) return;
    if (node->IsText()) {
      buf_ += node->data();
      return;
    }
    if (!node->IsElement()) {
      WriteChildren(node, depth);
      return;
    }
    std::string lowered;
    std::string_view tag = node->tag();
    // Copies the name just when it has capitals. `lowered` is declared outside the branch because
    // `tag` points into it afterwards.
    if (std::any_of(tag.begin(), tag.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered.assign(tag);
      for (char& c : lowered) c = LowerASCII(c);
      tag = lowered;
    }
    if (gptIn(kGptExcludedTags, tag)) return;
    if (tag == "br") {
      Break();
    } else if (tag == "li") {
      Break();
      // Items of ordered lists get the same dash, so their numbers do not appear in the text.
      buf_ += "- ";
      WriteChildren(node, depth);
      Break();
    } else if (tag == "ul" || tag == "ol" || tag == "pre" || tag == "table") {
      Break();
      WriteChildren(node, depth);
      Break();
    } else if (tag == "tr") {
      Break();
      // A stack with one cell count per open row, so a table nested in a cell counts its own cells
      // and the outer row carries on where it was.
      cells_.push_back(0);
      WriteChildren(node, depth);
      cells_.pop_back();
      Break();
    } else if (tag == "td" || tag == "th") {
      // The separator goes before the second and later cells: for two cells the count is 0, then
      // 1, giving "a | b". A cell outside any row gets none.
      if (!cells_.empty()) {
        if (cells_.back() > 0) buf_ += " | ";
        ++cells_.back();
      }
      WriteChildren(node, depth);
    } else if (gptIn(kGptBlockTags, tag)) {
      Break();
      WriteChildren(node, depth);
      Break();
    } else {
      WriteChildren(node, depth);
    }
  }

  std::string Take() { return std::move(buf_); }

 private:
  void WriteChildren(const html::Node* node, int depth) {
    for (const html::Node* c = node->first_child(); c != nullptr; c = c->next_sibling()) WriteNode(c, depth + 1);
  }
  // Never makes a blank line.
  void Break() {
    // Adds nothing at the start or after an existing newline, so neighbouring blocks such as a
    // list item and its list share one break. Blank lines can come just from newlines in the
    // page's own text.
    if (!buf_.empty() && buf_.back() != '\n') buf_ += '\n';
  }

  std::string buf_;
  std::vector<int> cells_;
};

// One line with its white-space runs made single spaces, trimmed.
void gptAppendCollapsedLine(std::string& out, std::string_view line) {
  // A space is held back until a visible character follows, which drops trailing space; the size
  // check against `start` drops leading space. Thus "  code   here" becomes "code here".
  bool pending_space = false;
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp;
    const std::size_t n = DecodeUTF8Lossy(line, i, &cp);
    if (textutil::IsUnicodeSpace(cp)) {
      pending_space = true;
    } else {
      if (pending_space && out.size() > start) out += ' ';
      pending_space = false;
      // Copies the source bytes and not the decoded character, so bytes that do not decode pass
      // through unchanged.
      out.append(line.substr(i, n));
    }
    i += n;
  }
}

// The document's own title wins if anything is left of it after sanitizing; the page's title
// element is the second choice. The result is plain text, possibly empty, and must be escaped
// before it goes into HTML.
std::string documentTitle(const document::Document& doc, const html::Document& page) {
  std::string t = platform::sanitizer::SanitizeText(doc.Title);
  if (!t.empty()) return t;
  const html::Node* title = page.Find(gptSel().title);
  return title == nullptr ? std::string() : platform::sanitizer::SanitizeText(title->TextContent());
}

void gptEscape(std::string& out, std::string_view s) { textutil::AppendEscapedHTML(out, s); }

}  // namespace

std::string noTurnsMessage() {
  return "no visible user or assistant turns found; capture the loaded conversation with the browser extension or "
         "a browser crawler " +
         std::string(kBrowserBackends) + "; private conversations require a signed in browser";
}

bool validConversationPathSegment(std::string_view segment) {
  if (segment.empty()) return false;
  auto pct = boost::urls::make_pct_string_view(segment);
  if (!pct) return false;
  // The checks run on the decoded text, so "a%2Fb" and "a%20b" fail just as a bare slash or space
  // would. Broken escapes such as "%zz" have already failed above.
  const std::string decoded = pct->decode();
  if (decoded == "." || decoded == "..") return false;
  std::size_t i = 0;
  while (i < decoded.size()) {
    char32_t cp;
    const std::size_t n = DecodeUTF8Lossy(decoded, i, &cp);
    if (cp == '/' || textutil::IsUnicodeSpace(cp) || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += n;
  }
  return true;
}

bool conversationURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !EqualFoldASCII(u->scheme(), "https") || u->has_userinfo()) return false;
  std::string host(u->encoded_host());
  if (host.ends_with('.')) host.pop_back();
  for (char& c : host) c = LowerASCII(c);
  if (host != kWebHost && host != kWWWHost) return false;
  std::string_view path = u->encoded_path();
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  // Removes one trailing slash. For "/c//" that leaves "c/", whose second segment is empty and is
  // refused below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segs;
  for (;;) {
    const std::size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    // Stops at a fifth segment, since five already rules out both accepted shapes and the rest of
    // a long path need not be split.
    if (slash == std::string_view::npos || segs.size() > 4) break;
    path.remove_prefix(slash + 1);
  }
  if (segs.size() == 2) return (segs[0] == "c" || segs[0] == "share") && validConversationPathSegment(segs[1]);
  if (segs.size() == 4) {
    return segs[0] == "g" && segs[2] == "c" && validConversationPathSegment(segs[1]) &&
           validConversationPathSegment(segs[3]);
  }
  return false;
}

// The first attribute present decides, even if its value is unusable; later ones are not tried. A
// first key of "assistant", with no colon, therefore gives no role although the second key says
// "k:user".
std::string conversationRole(const html::Node* element) {
  if (auto v = element->Attr(kMessageRole)) return normalizeRole(*v);
  if (auto v = element->Attr("data-turn")) return normalizeRole(*v);
  for (std::string_view key : {std::string_view("data-chatgpt-search-unit-key"),
                               std::string_view("data-content-search-unit-key")}) {
    auto v = element->Attr(key);
    if (!v) continue;
    // The role is what follows the last colon, so "x:y:assistant" gives "assistant". A key that
    // starts with its last colon, such as ":user", is refused.
    const std::size_t colon = v->rfind(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    return normalizeRole(v->substr(colon + 1));
  }
  return {};
}

std::string conversationSelectionText(const html::Node* element) {
  conversationTextWriter w;
  if (element != nullptr) w.WriteNode(element, 0);
  return normalizeConversationText(w.Take());
}

// Works in two passes: the first unifies no-break spaces and line endings, the second collapses
// each line and each run of blank lines. CR has to become LF first because the second pass splits
// at LF alone.
std::string normalizeConversationText(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      unified += ' ';
      ++i;
    } else if (c == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += c;
    }
  }
  std::string out;
  out.reserve(unified.size());
  bool pending_blank = false;
  std::string_view rest = unified;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    std::string collapsed;
    gptAppendCollapsedLine(collapsed, line);
    if (collapsed.empty()) {
      // A blank line is just noted here and written before the next line that has text. Leading
      // and trailing blanks therefore vanish, and "one\n\n\n\ntwo" becomes "one\n\ntwo".
      if (!out.empty()) pending_blank = true;
    } else {
      if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
      pending_blank = false;
      out += collapsed;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<conversationTurn> findConversationTurns(const html::Document& page) {
  const gptSelectors& sel = gptSel();
  std::vector<conversationTurn> turns;
  gptAncestry ancestry(page);
  for (html::Node* candidate : page.FindAll(sel.turn)) {
    std::string role = conversationRole(candidate);
    if (role.empty() || ancestry.InsideTurn(candidate) || ancestry.Hidden(candidate)) continue;
    // A wrapper around message elements is passed over because those messages are candidates
    // themselves; taking both would repeat their text.
    if (!candidate->HasAttr(kMessageRole) && ancestry.HoldsMessage(candidate)) continue;
    html::Node* copy = candidate->Clone();
    cleanConversationContent(copy, role);
    // Tested after cleaning, so a turn that held nothing but buttons is not reported. An empty
    // result thus means that the page has no turn with visible text.
    if (conversationSelectionText(copy).empty()) continue;
    turns.push_back({.role = std::move(role), .content = copy});
  }
  return turns;
}

std::string conversationText(const std::vector<conversationTurn>& turns) {
  std::string out;
  for (const conversationTurn& t : turns) {
    const std::string text = conversationSelectionText(t.content);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t.role == "assistant" ? "Assistant" : "User";
    out += ":\n";
    out += text;
  }
  return std::string(gptTrim(out));
}

std::string ChatGPTExtractor::Description() const {
  return "Extracts the visible user and assistant turns from rendered ChatGPT conversations as one searchable "
         "document. Requires HTML captured by the browser extension or a browser crawler " +
         std::string(kBrowserBackends) + ".";
}

bool ChatGPTExtractor::Match(const document::Document& doc) const { return conversationURL(doc.URL); }

// An unsuitable address or a failed parse falls back, while a conversation page without turns
// aborts. The document is written to after all these checks, so a refused one keeps its title,
// text and metadata.
sdk::ExtractResult ChatGPTExtractor::Extract(document::Document& doc) const {
  if (!conversationURL(doc.URL)) return sdk::ExtractFallback(Error(std::string(kNotConversation)));
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const std::vector<conversationTurn> turns = findConversationTurns(*page);
  if (turns.empty()) return sdk::AbortExtraction(Error(noTurnsMessage()));
  if (std::string title = documentTitle(doc, *page); !title.empty()) doc.Title = std::move(title);
  doc.Text = conversationText(turns);
  doc.AddMetadata("type", "chatgpt");
  return sdk::Extracted();
}

sdk::PreviewResult ChatGPTExtractor::Preview(const document::Document& doc) const {
  if (!conversationURL(doc.URL)) return sdk::PreviewFallback(Error(std::string(kNotConversation)));
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  auto base = boost::urls::parse_uri(doc.URL);
  if (!base) return sdk::PreviewFallback(Error(base.error().message()));
  const boost::urls::url_view base_view = *base;
  const std::vector<conversationTurn> turns = findConversationTurns(*page);
  // Unlike Extract, a page without turns is a fallback here and not an abort.
  if (turns.empty()) return sdk::PreviewFallback(Error(noTurnsMessage()));
  std::string out;
  if (const std::string title = documentTitle(doc, *page); !title.empty()) {
    out += "<h1>";
    gptEscape(out, title);
    out += "</h1>";
  }
  for (const conversationTurn& t : turns) {
    out += "<div><h2>";
    out += t.role == "assistant" ? "Assistant" : "User";
    out += "</h2>";
    // Links are rewritten on a further clone, so the content held in `turns` keeps its original
    // addresses.
    html::Node* copy = t.content->Clone();
    cleanConversationContent(copy, t.role);
    html::Node* const one[] = {copy};
    urlutil::RewriteURLs(one, &base_view);
    // Appends what is inside the turn's element, leaving out the element itself with its role
    // attributes.
    copy->AppendInnerHTML(out);
    out += "</div>";
  }
  // Runs last, over the assembled markup, so headings and page content alike go through the
  // sanitizer.
  std::string content = platform::sanitizer::SanitizeHTML(out);
  if (gptTrim(content).empty()) return sdk::PreviewFallback(Error("no preview content"));
  return sdk::Previewed(std::move(content), "");
}

}  // namespace vesko::server::extractor::chatgpt
