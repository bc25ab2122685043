/*
 * Turns a captured issue page into plain text with metadata, or into preview JSON. Both
 * extractIssue and previewIssue parse the HTML and go through parseIssue, which checks the URL,
 * finds title, body and comments by selector and hands each post to parseIssueComment. Addresses
 * are resolved against one canonical issue URL built there. The text is derived from the sanitised
 * body HTML, so it draws on the same content as the preview. Steps that remove or rewrite elements
 * work on clones, which leaves the parsed page as it was.
 */
#include "server/extractor/extractors/github/issue.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <re2/re2.h>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/readability/readability.h"
#include "server/extractor/extractors/github/github.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::github {

namespace html = platform::html;

namespace {

struct issueSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector title = Must("[data-testid=\"issue-title\"]");
  html::Selector pageTitle = Must("title");
  html::Selector bodyViewer = Must("#issue-body-viewer, [data-testid=\"issue-body-viewer\"]");
  html::Selector issueBody = Must("[data-testid=\"issue-body\"]");
  html::Selector markdownBody = Must("[data-testid=\"markdown-body\"], .markdown-body");
  html::Selector commentsContainer = Must("[data-testid=\"issue-viewer-comments-container\"]");
  // The test id is matched by prefix, so boxes whose id continues after "comment-viewer-outer-box"
  // count too.
  html::Selector commentBox = Must("[data-testid^=\"comment-viewer-outer-box\"], .timeline-comment");
  html::Selector commentHeader = Must("[data-testid=\"comment-header\"], .timeline-comment-header");
  html::Selector state = Must("[data-testid=\"header-state\"]");
  html::Selector labels = Must("[data-testid=\"issue-labels\"] a");
  html::Selector labelNoise = Must(".sr-only, [role=\"tooltip\"]");
  html::Selector author =
      Must("[data-testid=\"issue-body-header-author\"], [data-testid=\"avatar-link\"], .author");
  html::Selector time = Must("relative-time, time");
  html::Selector link = Must("[data-testid=\"issue-body-header-link\"], a[href*=\"#issuecomment-\"]");
  html::Selector anchor = Must("a");
  html::Selector dropped = Must("script, style, button, form");
  html::Selector checkbox = Must("input[type=\"checkbox\"]");
  html::Selector linked = Must("[href], [src]");
  html::Selector srcset = Must("[srcset]");
};

// The selectors are parsed on the first call and then only read; C++ runs a local static's
// initialisation once even when several threads arrive together.
const issueSelectors& issueSel() {
  static const issueSelectors s;
  return s;
}

std::string issueTrimmed(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }
// Null gives an empty string, so callers can pass the result of Find straight in.
std::string issueText(const html::Node* n) {
  return n == nullptr ? std::string() : issueTrimmed(n->TextContent());
}

void issueRemoveAll(html::Node* root, const html::Selector& sel) {
  for (html::Node* n : root->FindAll(sel)) n->Detach();
}

}  // namespace

std::string issueLink(std::string_view address, const boost::urls::url_view& base) {
  const std::string_view trimmed = textutil::TrimUnicodeSpace(address);
  // An empty reference would resolve to the base itself, turning a missing href into a link to the
  // issue.
  if (trimmed.empty()) return {};
  auto ref = boost::urls::parse_uri_reference(trimmed);
  if (!ref) return {};
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return {};
  const std::string scheme(out.scheme());
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return {};
  if (out.encoded_host().empty() || out.has_userinfo()) return {};
  return std::string(out.buffer());
}

std::string issueBodyHTML(const html::Node* body, const boost::urls::url_view& base) {
  if (body == nullptr) return {};
  const issueSelectors& sel = issueSel();
  html::Node* copy = body->Clone();
  issueRemoveAll(copy, sel.dropped);
  // An input has no text content, so the task state would be lost in issuePlainText. A character
  // in a span carries it into both the preview and the text.
  for (html::Node* box : copy->FindAll(sel.checkbox)) {
    const bool checked = box->HasAttr("checked") || box->AttrOr("aria-checked") == "true";
    (void)box->ReplaceWithHTML(checked ? "<span title=\"Completed task\">\u2611</span> "
                                       : "<span title=\"Incomplete task\">\u2610</span> ");
  }
  for (html::Node* n : copy->FindAll(sel.linked)) {
    for (std::string_view attr : {std::string_view("href"), std::string_view("src")}) {
      const std::optional<std::string_view> value = n->Attr(attr);
      if (!value) continue;
      const std::string trimmed = issueTrimmed(*value);
      // A value that does not parse, such as "%zz", stays as it is and is left to the sanitiser
      // below.
      if (!boost::urls::parse_uri_reference(trimmed)) continue;
      (void)n->SetAttr(attr, urlutil::ResolveURL(base, trimmed));
    }
  }
  (void)copy->RemoveAttr("srcset");
  for (html::Node* n : copy->FindAll(sel.srcset)) n->RemoveAttr("srcset");
  // Sanitising comes last, so it also covers the marks and the rewritten addresses. InnerHTML
  // leaves out the body's own wrapper element.
  return issueTrimmed(platform::sanitizer::SanitizeHTML(copy->InnerHTML()));
}

std::string issuePlainText(std::string_view body_html) {
  auto page = html::Document::Parse(body_html);
  if (!page) return {};
  return issueTrimmed(platform::readability::InnerText(page->root()));
}

// The header supplies author, time and link, the body only BodyHTML. A field whose element is not
// found stays empty, and the JSON tests expect such a field to be left out.
sdk::IssueComment parseIssueComment(const html::Node* header, const html::Node* body,
                                    const boost::urls::url_view& issue_url) {
  const issueSelectors& sel = issueSel();
  sdk::IssueComment c;
  if (header != nullptr) {
    const html::Node* author = header->Find(sel.author);
    const html::Node* time = header->Find(sel.time);
    if (time != nullptr) {
      // The machine-readable attribute wins; without it the visible wording, for example
      // "yesterday", becomes the date.
      c.CreatedAt = issueTrimmed(time->AttrOr("datetime"));
      if (c.CreatedAt.empty()) c.CreatedAt = issueText(time);
    }
    const html::Node* link = header->Find(sel.link);
    // Without a recognised permalink, the anchor around the time element serves as the post's
    // link.
    if (link == nullptr && time != nullptr) link = time->Closest(sel.anchor);
    if (author != nullptr) {
      c.Author = issueText(author);
      c.AuthorURL = issueLink(author->AttrOr("href"), issue_url);
    }
    if (link != nullptr) c.URL = issueLink(link->AttrOr("href"), issue_url);
  }
  c.BodyHTML = issueBodyHTML(body, issue_url);
  return c;
}

std::optional<sdk::IssuePreview> parseIssue(const html::Document& page, std::string_view page_url) {
  std::string owner, repo, number;
  if (!RE2::FullMatch(page_url, issuePagePattern(), &owner, &repo, &number)) return std::nullopt;
  const issueSelectors& sel = issueSel();
  std::string title = issueText(page.Find(sel.title));
  const html::Node* viewer = page.Find(sel.bodyViewer);
  // Either one is enough: a page with a title but no viewer still yields an issue, with an empty
  // body.
  if (title.empty() && viewer == nullptr) return std::nullopt;

  boost::urls::url canonical;
  canonical.set_scheme("https");
  canonical.set_host_name(std::string_view(kOrigin).substr(8, kOrigin.size() - 9));
  canonical.set_path("/" + owner + "/" + repo + "/issues/" + number);
  // The view points into canonical's buffer, so canonical must not change or go away while base is
  // in use. Built from the captures, it carries no query or fragment of the visited URL.
  const boost::urls::url_view base = canonical;

  sdk::IssuePreview issue;
  issue.State = issueText(page.Find(sel.state));
  issue.Number = number;
  issue.Repository = owner + "/" + repo;
  issue.URL = std::string(canonical.buffer());
  issue.Title = std::move(title);

  const html::Node* header = nullptr;
  if (const html::Node* first = page.Find(sel.issueBody)) {
    html::Node* copy = first->Clone();
    // The post's own text may contain links, times or author mentions. Removing the viewer from
    // the clone keeps them from being taken for the header's.
    issueRemoveAll(copy, sel.bodyViewer);
    header = copy;
  }
  const html::Node* body = nullptr;
  if (viewer != nullptr) {
    body = viewer->Find(sel.markdownBody);
    // Without a markdown element inside, the whole viewer is the body.
    if (body == nullptr) body = viewer;
  }
  issue.Body = parseIssueComment(header, body, base);

  std::unordered_set<const html::Node*> seen;
  for (const html::Node* container : page.FindAll(sel.commentsContainer)) {
    for (const html::Node* rendered : container->FindAll(sel.markdownBody)) {
      // If one comments container lies inside another, both searches return the same element; the
      // set lets it through once.
      if (!seen.insert(rendered).second) continue;
      const html::Node* parent = rendered->parent_element();
      // A rendered body inside another is already part of the outer comment's HTML. The search
      // starts at the parent so that an element cannot count as its own enclosure.
      if (parent != nullptr && parent->Closest(sel.markdownBody) != nullptr) continue;
      const html::Node* comment_header = nullptr;
      if (const html::Node* box = rendered->Closest(sel.commentBox)) comment_header = box->Find(sel.commentHeader);
      issue.Comments.push_back(parseIssueComment(comment_header, rendered, base));
    }
  }

  for (const html::Node* label : page.FindAll(sel.labels)) {
    html::Node* copy = label->Clone();
    // Hidden and tooltip text would otherwise run into the label's name.
    issueRemoveAll(copy, sel.labelNoise);
    std::string text = issueText(copy);
    if (!text.empty()) issue.Labels.push_back(std::move(text));
  }
  return issue;
}

sdk::ExtractResult extractIssue(document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  std::optional<sdk::IssuePreview> issue = parseIssue(*page, doc.URL);
  // Both early returns come before the first write to doc, so a page that is passed on keeps its
  // title, text and metadata.
  if (!issue) return sdk::ExtractFallback();

  doc.Title = issueText(page->Find(issueSel().pageTitle));
  if (doc.Title.empty()) doc.Title = issue->Title;
  doc.AddMetadata("type", "Issue");
  doc.AddMetadata("repo", std::string_view(issue->Repository));
  doc.AddMetadata("title", std::string_view(issue->Title));
  if (!issue->Body.CreatedAt.empty()) doc.AddMetadata("date", std::string_view(issue->Body.CreatedAt));
  if (!issue->Body.Author.empty()) doc.AddMetadata("author", std::string_view(issue->Body.Author));
  if (!issue->State.empty()) doc.AddMetadata("state", std::string_view(issue->State));

  std::string text;
  if (!issue->Title.empty()) text += "title: " + issue->Title + "\n\n";
  if (!issue->Body.BodyHTML.empty()) {
    const std::string body = issuePlainText(issue->Body.BodyHTML);
    if (!body.empty()) text += "body: " + body + "\n\n";
  }
  bool first = true;
  for (const sdk::IssueComment& c : issue->Comments) {
    const std::string comment = issuePlainText(c.BodyHTML);
    // Skipped before the separator is chosen: the comments "a", blank and "b" give "comments: a,
    // b".
    if (comment.empty()) continue;
    text += first ? "comments: " : ", ";
    text += comment;
    first = false;
  }
  if (!first) text += '\n';
  // Also cuts the blank line left after the last section, as in "title: T" with no body or
  // comments.
  doc.Text = issueTrimmed(text);
  return sdk::Extracted();
}

sdk::PreviewResult previewIssue(const document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  std::optional<sdk::IssuePreview> issue = parseIssue(*page, doc.URL);
  if (!issue) return sdk::PreviewFallback();
  return sdk::Previewed(sdk::ToJSON(*issue), "issue");
}

}  // namespace vesko::server::extractor::github
