/*
 * Turns a Lobsters story page into plain text for Extract and into sanitised HTML for Preview.
 * Both parse the page afresh, look up the story header with the shared selectors from lobSel, and
 * walk the comment tree down from its top-level subtrees. The walks keep an explicit stack, with
 * countedComment deciding which comments are written and replies supplying the next level. A
 * missing element travels as a null node and ends up as an empty string, so a page without a story
 * header can still deliver its comments.
 */
#include "server/extractor/extractors/lobsters/lobsters.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::lobsters {

namespace html = platform::html;

namespace {

constexpr std::string_view kPrefix = "https://lobste.rs/s/";

// The selectors of the story page, compiled once.
struct lobSelectors {
  html::Selector story = Must("li.story");
  html::Selector titleLink = Must(".link .u-url");
  html::Selector author = Must(".byline .u-author");
  html::Selector time = Must(".byline time");
  html::Selector tag = Must(".tags .tag");
  html::Selector body = Must(".story_content");
  // The child combinators take only the outermost subtrees. Nested ones are reached through
  // replies(), and a looser selector would write them a second time.
  html::Selector topComments = Must("#story_comments > ol.comments > li.comments_subtree");
  html::Selector comment = Must("div.comment");
  html::Selector userLink = Must(".byline a[href^='/~']");
  html::Selector score = Must(".voters .upvoter");
  html::Selector commentText = Must(".comment_text");
  html::Selector replyList = Must("ol.comments");
  html::Selector subtree = Must("li.comments_subtree");

  // The patterns are constants in this table, so a failed parse means a mistake here and not bad
  // page input.
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }
};

// A function-local static is built on first use, and only once even when several threads arrive
// together.
const lobSelectors& lobSel() {
  static const lobSelectors s;
  return s;
}

std::string lobTrim(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }

// A missing node and one with blank text both give "", so callers need only test for an empty
// string.
std::string lobText(const html::Node* n) { return n == nullptr ? std::string() : lobTrim(n->TextContent()); }
std::string lobAttr(const html::Node* n, std::string_view name) {
  return n == nullptr ? std::string() : lobTrim(n->AttrOr(name));
}
const html::Node* lobFindIn(const html::Node* scope, const html::Selector& sel) {
  return scope == nullptr ? nullptr : scope->Find(sel);
}

// The comment of a subtree when it counts: its first "div.comment" child
// carrying a non-empty "data-shortid"; null otherwise.
const html::Node* countedComment(const html::Node* subtree) {
  for (const html::Node* c = subtree->first_element_child(); c != nullptr; c = c->next_element_sibling()) {
    // The first match decides: if it has no id the answer is null, even when a later sibling has
    // one.
    if (lobSel().comment.Matches(*c)) return c->AttrOr("data-shortid").empty() ? nullptr : c;
  }
  return nullptr;
}

// The reply subtrees of a subtree, in order.
std::vector<const html::Node*> replies(const html::Node* subtree) {
  const lobSelectors& sel = lobSel();
  std::vector<const html::Node*> out;
  for (const html::Node* list = subtree->first_element_child(); list != nullptr; list = list->next_element_sibling()) {
    if (!sel.replyList.Matches(*list)) continue;
    for (const html::Node* r = list->first_element_child(); r != nullptr; r = r->next_element_sibling()) {
      if (sel.subtree.Matches(*r)) out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> storyTags(const html::Node* story) {
  std::vector<std::string> tags;
  if (story == nullptr) return tags;
  // Tags without text are kept, so the joined list can read "programming, , c".
  for (const html::Node* t : story->FindAll(lobSel().tag)) tags.push_back(lobText(t));
  return tags;
}

void joinTags(std::string& out, const std::vector<std::string>& tags, bool escape) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    if (escape) {
      textutil::AppendEscapedHTML(out, tags[i]);
    } else {
      out += tags[i];
    }
  }
}

}  // namespace

std::string LobstersExtractor::Description() const {
  return "Extracts the submission metadata, story body and full nested comment tree from " + std::string(kHost) +
         " story pages.";
}

// The size test excludes the bare prefix, which starts_with alone would accept.
bool LobstersExtractor::Match(const document::Document& doc) const {
  return doc.URL.size() > kPrefix.size() && std::string_view(doc.URL).starts_with(kPrefix);
}

// `comment` must not be null. When no link has text the result is empty, and the writers then
// start the header with the score.
std::string commentAuthor(const html::Node* comment) {
  for (const html::Node* a : comment->FindAll(lobSel().userLink)) {
    std::string name = lobText(a);
    if (!name.empty()) return name;
  }
  return "";
}

void writeStoryText(std::string& text, const html::Node* story) {
  const lobSelectors& sel = lobSel();
  // The lines after it bring their own leading newline, so a missing title leaves a blank start,
  // which Extract trims off.
  text += lobText(lobFindIn(story, sel.titleLink));
  const std::string submitter = lobText(lobFindIn(story, sel.author));
  if (!submitter.empty()) {
    text += "\nsubmitted by ";
    text += submitter;
  }
  const std::vector<std::string> tags = storyTags(story);
  if (!tags.empty()) {
    text += "\ntags: ";
    joinTags(text, tags, false);
  }
}

void writeCommentText(std::string& text, const html::Node* subtree, int depth) {
  const lobSelectors& sel = lobSel();
  // Without recursion: a page can nest replies as deep as the parser allows.
  std::vector<std::pair<const html::Node*, int>> stack{{subtree, depth}};
  std::string indent;
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (const html::Node* c = countedComment(node); c != nullptr) {
      indent.assign(static_cast<std::size_t>(level) * 2, ' ');
      text += "\n\n";
      text += indent;
      text += commentAuthor(c);
      // The search covers the comment's own div; replies sit in lists beside it, so their scores
      // are not picked up by mistake.
      const std::string score = lobText(c->Find(sel.score));
      if (!score.empty()) {
        text += " [";
        text += score;
        text += ']';
      }
      const std::string body = lobText(c->Find(sel.commentText));
      if (!body.empty()) {
        std::string_view rest = body;
        // Each line of the body gets the indent, empty lines too: "one\n\ntwo" at level 1 becomes
        // "  one", "  " and "  two". On the last line `nl` is npos, and substr then takes all that
        // remains.
        for (;;) {
          const std::size_t nl = rest.find('\n');
          text += '\n';
          text += indent;
          text += rest.substr(0, nl);
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
    const std::vector<const html::Node*> children = replies(node);
    // Pushed in reverse so that the first reply is popped first. That keeps page order, with a
    // reply's own replies written before its next sibling. The level grows even when this node
    // wrote no comment.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, level + 1);
  }
}

void writeCommentHTML(std::string& out, const html::Node* subtree) {
  const lobSelectors& sel = lobSel();
  // Without recursion; a null node on the stack closes the item (and its
  // reply list, when `closeList`) opened before it.
  struct Step {
    const html::Node* node;
    bool closeList;
  };
  // For a comment A with one reply B, A opens its item and list, B opens its item, B's closing
  // step writes "</li>", and A's writes "</ol></li>".
  std::vector<Step> stack{{subtree, false}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.node == nullptr) {
      if (step.closeList) out += "</ol>";
      out += "</li>";
      continue;
    }
    const html::Node* c = countedComment(step.node);
    // Nothing has been opened yet, so no closing step is needed; the replies are dropped because
    // they are never pushed.
    if (c == nullptr) continue;
    out += "<li><p>";
    const std::string author = commentAuthor(c);
    if (!author.empty()) {
      out += "<strong>";
      textutil::AppendEscapedHTML(out, author);
      out += "</strong>";
    }
    const std::string score = lobText(c->Find(sel.score));
    if (!score.empty()) {
      out += " [";
      textutil::AppendEscapedHTML(out, score);
      out += ']';
    }
    const std::string time = lobAttr(c->Find(sel.time), "title");
    if (!time.empty()) {
      out += " &middot; ";
      textutil::AppendEscapedHTML(out, time);
    }
    out += "</p>";
    // Copied as markup, unlike the escaped values above, so the result still has to go through the
    // sanitiser, as it does in Preview.
    if (const html::Node* body = c->Find(sel.commentText); body != nullptr) body->AppendInnerHTML(out);
    const std::vector<const html::Node*> children = replies(step.node);
    if (!children.empty()) out += "<ol class=\"comments\">";
    // The closing step goes on the stack before the replies, so it is popped only after all of
    // them are written. Its flag must follow the same test that opened the list above, or the tags
    // would not balance.
    stack.push_back({nullptr, !children.empty()});
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
}

sdk::ExtractResult LobstersExtractor::Extract(document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const lobSelectors& sel = lobSel();
  const html::Node* story = page->Find(sel.story);
  std::string title = lobText(lobFindIn(story, sel.titleLink));
  std::string text;
  writeStoryText(text, story);
  std::string body;
  for (const html::Node* n : page->FindAll(sel.body)) n->AppendTextContent(body);
  const std::string trimmed_body = lobTrim(body);
  if (!trimmed_body.empty()) {
    text += "\n\n";
    text += trimmed_body;
  }
  for (const html::Node* subtree : page->FindAll(sel.topComments)) writeCommentText(text, subtree, 0);
  std::string trimmed = lobTrim(text);
  // Comments alone are enough for success, with an empty title. This check has to come before the
  // assignments below, so that a refused page leaves the document as it was.
  if (trimmed.empty() && title.empty()) return sdk::ExtractFallback(Error("no content found"));
  doc.Title = std::move(title);
  doc.Text = std::move(trimmed);
  return sdk::Extracted();
}

sdk::PreviewResult LobstersExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  // A page with no story and no comments still counts as previewed; only a parse error leads to
  // the fallback.
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(previewHTML(*page)), "");
}

std::string previewHTML(const html::Document& page) {
  const lobSelectors& sel = lobSel();
  const html::Node* story = page.Find(sel.story);
  const html::Node* link = lobFindIn(story, sel.titleLink);
  const std::string title = lobText(link);
  const std::string href = lobAttr(link, "href");
  std::string out;
  if (!title.empty() || !href.empty()) {
    out += "<h2>";
    if (!href.empty()) {
      out += "<a href=\"";
      textutil::AppendEscapedHTML(out, href);
      out += "\">";
      textutil::AppendEscapedHTML(out, title);
      out += "</a>";
    } else {
      textutil::AppendEscapedHTML(out, title);
    }
    out += "</h2>";
  }
  // The parts are collected first, already escaped, so that a missing one leaves no stray
  // separator: without a time, the submitter and the tags are joined by a single dot.
  std::vector<std::string> parts;
  if (const std::string submitter = lobText(lobFindIn(story, sel.author)); !submitter.empty()) {
    std::string p = "submitted by <strong>";
    textutil::AppendEscapedHTML(p, submitter);
    p += "</strong>";
    parts.push_back(std::move(p));
  }
  if (const std::string time = lobAttr(lobFindIn(story, sel.time), "title"); !time.empty()) {
    std::string p = "on ";
    textutil::AppendEscapedHTML(p, time);
    parts.push_back(std::move(p));
  }
  if (const std::vector<std::string> tags = storyTags(story); !tags.empty()) {
    std::string p = "tags: ";
    joinTags(p, tags, true);
    parts.push_back(std::move(p));
  }
  if (!parts.empty()) {
    out += "<p>";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += " &middot; ";
      out += parts[i];
    }
    out += "</p>";
  }
  if (const html::Node* body = page.Find(sel.body); body != nullptr) {
    const std::string inner = body->InnerHTML();
    if (!IsBlankASCII(inner)) out += inner;
  }
  const std::vector<html::Node*> top = page.FindAll(sel.topComments);
  // The test is on subtrees, not on comments that count, so the heading can stand over an empty
  // list.
  if (!top.empty()) {
    out += "<h2>Comments</h2><ol class=\"comments\">";
    for (const html::Node* subtree : top) writeCommentHTML(out, subtree);
    out += "</ol>";
  }
  return out;
}

}  // namespace vesko::server::extractor::lobsters
