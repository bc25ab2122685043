/*
 * Turns captured GitHub pages into a title, text, metadata and preview HTML through one table that
 * pairs a URL pattern with an extract and a preview function. Match, Extract and Preview each look
 * the URL up in that table anew, so no result passes from one call to the next. For a repository
 * front page both readers run parseRepoPage, which collects the visible facts and takes the README
 * from JSON embedded in the page. Patterns and selectors are built once, on first use, and shared
 * from then on.
 */
#include "server/extractor/extractors/github/github.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/extractors/github/issue.h"
#include "server/extractor/textutil/textutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::github {

namespace html = platform::html;
using nlohmann::ordered_json;

namespace {

// First path segments that name a site-wide page rather than an owner.
constexpr std::string_view kReservedFirstSegments[] = {
    "settings", "topics", "sponsors", "features", "notifications", "explore", "marketplace", "login",
    "organizations", "orgs", "copilot", "github-copilot", "new", "issues", "pulls", "gist",
    "about", "contact", "pricing", "security", "enterprise", "apps",
};

// Puts the origin and the owner and repository groups where the pattern has "{}". The whole
// pattern passes through fmt, so a literal brace, as in a repeat count, would have to be doubled.
// QuoteMeta makes the dot of the origin match a dot alone.
std::string ghPattern(std::string_view format) {
  const std::string base =
      fmt::format("{}([a-zA-Z0-9-]+)/([a-zA-Z0-9-._]+)", RE2::QuoteMeta(std::string(kOrigin)));
  return fmt::format(fmt::runtime(format), base);
}

// In the patterns built on the prefix, group 1 is the owner and group 2 the repository; issuePage
// and pullPage add the number as group 3. The query or fragment of repoPage may hold no slash:
// "owner/repo?tab=x" is a front page, "owner/repo?x=a/b" is not.
struct ghPatterns {
  RE2 repoURL{ghPattern("^{}")};
  RE2 repoPage{ghPattern(R"(^{}(?:#[^/]*|\?[^/]*)?/?$)")};
  RE2 issuePage{ghPattern(R"(^{}/issues/(\d+)/?(?:\?[^#]*)?(?:#.*)?$)")};
  RE2 issueList{ghPattern(R"(^{}/issues/?$)")};
  RE2 pullPage{ghPattern(R"(^{}/pull/(\d+)(?:#[^/]+)?/?$)")};
  RE2 stars{R"(^([\d,]+)\s+users?\s+starred\s+this\s+repository$)"};
  // Group 2 takes the slash and one further character that is neither slash nor quote. So "/docs"
  // qualifies, while "//cdn.example.net" keeps its own host. Attributes in single quotes do not
  // match.
  RE2 rootRelativeLink{R"((?i)((?:src|href)=")(\/[^/"]))"};
};

// The static lives until the program ends, which ghPageKinds relies on when it stores pointers to
// these patterns.
const ghPatterns& ghPat() {
  static const ghPatterns p;
  return p;
}

struct ghSelectors {
  html::Selector title = Must("title");
  html::Selector description = Must("p.f4");
  html::Selector ariaLabel = Must("[aria-label]");
  html::Selector topic = Must("a[href^=\"/topics/\"].topic-tag-link");
  html::Selector language = Must("span.color-fg-default.text-bold.mr-1");
  html::Selector jsonScript = Must("script[type=\"application/json\"]");
  html::Selector pinnedIssue = Must("ul[aria-label=\"Drag and drop pinned issues list.\"] li");
  html::Selector regularIssue = Must("ul[data-listview-component=\"items-list\"] li");
  html::Selector pullTitle = Must("h1[data-component=\"PH_Title\"] .markdown-title");
  html::Selector pullDate = Must(".js-command-palette-pull-body relative-time");
  html::Selector comment = Must(".js-comment-container");
  html::Selector status = Must("[data-status]");

  // Unwraps the parse result at once, so a selector text that does not parse shows up on the first
  // call of ghSel rather than as a selector that finds nothing.
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }
};

const ghSelectors& ghSel() {
  static const ghSelectors s;
  return s;
}

std::string ghTrim(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }
std::string ghText(const html::Node* n) { return n == nullptr ? std::string() : ghTrim(n->TextContent()); }

// Appends to what `out` already holds, so callers can write a label first. An empty list adds
// nothing.
void ghJoin(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
}

std::string ghPageTitle(const html::Document& page) { return ghText(page.Find(ghSel().title)); }

void ghSetRepo(document::Document& doc) {
  if (auto repo = getRepo(doc.URL)) doc.AddMetadata("repo", std::string_view(*repo));
}

// The trimmed text of every match, empty ones included, joined with ", ".
std::vector<std::string> ghTexts(const html::Document& page, const html::Selector& sel) {
  // One entry per matched node, even when its text is empty: texts "a", "" and "b" later join to
  // "a, , b".
  std::vector<std::string> out;
  for (const html::Node* n : page.FindAll(sel)) out.push_back(ghText(n));
  return out;
}

// Nothing is written to the document until parseRepoPage has succeeded, so a page without a
// description goes on to the next extractor with its title and metadata untouched, and without an
// error.
sdk::ExtractResult extractRepo(document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  std::optional<repoInfo> info = parseRepoPage(*page);
  if (!info) return sdk::ExtractFallback();
  doc.Title = ghPageTitle(*page);
  doc.AddMetadata("type", "Repository");
  ghSetRepo(doc);
  std::string text = "description: " + info->description + "\n\n";
  doc.AddMetadata("description", std::string_view(info->description));
  if (!info->topics.empty()) {
    std::string topics;
    ghJoin(topics, info->topics, ", ");
    text += "topics: " + topics + "\n";
    doc.AddMetadata("topics", std::string_view(topics));
  }
  if (!info->languages.empty()) {
    std::string languages;
    ghJoin(languages, info->languages, ", ");
    text += "languages: " + languages + "\n";
    doc.AddMetadata("languages", std::string_view(languages));
  }
  if (!info->stars.empty()) text += "stars: " + info->stars + "\n";
  if (!info->readmeHTML.empty()) {
    if (auto readme = html::Document::Parse(info->readmeHTML)) {
      text += '\n';
      text += ghTrim(readme->root()->TextContent());
    }
  }
  // Trimming drops the blank line after the description when nothing follows it, leaving just
  // "description: ...".
  doc.Text = ghTrim(text);
  return sdk::Extracted();
}

// Parses the HTML afresh, so a preview does not depend on an earlier Extract.
sdk::PreviewResult previewRepo(const document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  std::optional<repoInfo> info = parseRepoPage(*page);
  if (!info) return sdk::PreviewFallback();
  return sdk::Previewed(repoPreviewHTML(*info), "");
}

sdk::ExtractResult extractIssues(document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  doc.Title = ghPageTitle(*page);
  doc.AddMetadata("type", "Issues");
  ghSetRepo(doc);
  const ghSelectors& sel = ghSel();
  std::string text;
  const std::pair<const html::Selector*, std::string_view> lists[] = {
      {&sel.pinnedIssue, "pinned issues: "},
      {&sel.regularIssue, "regular issues: "},
  };
  // Pinned issues come before regular ones, and a list without items leaves out its label too.
  for (const auto& [selector, label] : lists) {
    const std::vector<std::string> items = ghTexts(*page, *selector);
    if (items.empty()) continue;
    text += label;
    ghJoin(text, items, ", ");
    text += '\n';
  }
  doc.Text = ghTrim(text);
  // A title alone is enough for success; the error is kept for pages that yield neither title nor
  // text.
  if (doc.Text.empty() && doc.Title.empty()) return sdk::ExtractFallback(Error("no content found"));
  return sdk::Extracted();
}

// Always passes the page on without an error. It exists because Preview calls the table's function
// pointer without a null check.
sdk::PreviewResult previewIssues(const document::Document&) { return sdk::PreviewFallback(); }

sdk::ExtractResult extractPull(document::Document& doc) {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const ghSelectors& sel = ghSel();
  doc.Title = ghPageTitle(*page);
  doc.AddMetadata("type", "PullRequest");
  ghSetRepo(doc);
  std::string text;
  std::string title;
  // Texts of several matches are run together without a separator and trimmed once at the end.
  for (const html::Node* n : page->FindAll(sel.pullTitle)) n->AppendTextContent(title);
  title = ghTrim(title);
  if (!title.empty()) {
    doc.AddMetadata("title", std::string_view(title));
    text += "title: " + title + "\n\n";
  }
  // The date is the machine-readable attribute of the first match, not the text shown to the
  // reader.
  if (const html::Node* t = page->Find(sel.pullDate); t != nullptr) {
    const std::string_view date = t->AttrOr("datetime");
    if (!date.empty()) doc.AddMetadata("date", date);
  }
  const std::vector<std::string> comments = ghTexts(*page, sel.comment);
  if (!comments.empty()) {
    text += "comments: ";
    ghJoin(text, comments, ", ");
    text += '\n';
  }
  // The state is the element's visible text, such as "Open", not the value of its data-status
  // attribute.
  const std::string state = ghText(page->Find(sel.status));
  if (!state.empty()) doc.AddMetadata("state", std::string_view(state));
  doc.Text = ghTrim(text);
  if (doc.Text.empty() && doc.Title.empty()) return sdk::ExtractFallback(Error("no content found"));
  return sdk::Extracted();
}

sdk::PreviewResult previewPull(const document::Document&) { return sdk::PreviewFallback(); }

// One row of the dispatch table. Both function pointers must be set, since Extract and Preview
// call them unchecked.
struct ghPageKind {
  const RE2* pattern;
  sdk::ExtractResult (*extract)(document::Document&);
  sdk::PreviewResult (*preview)(const document::Document&);
};

// The page kinds in the order their patterns are tried.
const std::vector<ghPageKind>& ghPageKinds() {
  static const std::vector<ghPageKind> kinds = [] {
    const ghPatterns& p = ghPat();
    return std::vector<ghPageKind>{
        {&p.repoPage, extractRepo, previewRepo},
        {&p.issuePage, extractIssue, previewIssue},
        {&p.issueList, extractIssues, previewIssues},
        {&p.pullPage, extractPull, previewPull},
    };
  }();
  return kinds;
}

// Each pattern is anchored at both ends, so PartialMatch has to cover the whole URL:
// "owner/repo/pull/7/files" finds no kind and gives null.
const ghPageKind* ghKindOf(std::string_view url) {
  for (const ghPageKind& k : ghPageKinds()) {
    if (RE2::PartialMatch(url, *k.pattern)) return &k;
  }
  return nullptr;
}

}  // namespace

const RE2& issuePagePattern() { return ghPat().issuePage; }

std::string GitHubExtractor::Description() const {
  return "Extracts repository, issue, issue list, and pull request content from GitHub project pages.";
}

// The steps depend on their order: the query and fragment go first, so that a slash inside them is
// not split on and the trailing slash of "owner/repo/?x" is seen. One trailing slash is dropped. A
// URL outside the origin is split whole, giving "https:" as its first segment.
std::vector<std::string> urlParts(std::string_view url) {
  if (url.starts_with(kOrigin)) url.remove_prefix(kOrigin.size());
  if (const std::size_t cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  if (url.ends_with('/')) url.remove_suffix(1);
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t slash = url.find('/');
    // The segment is stored before the end test, so even an empty remainder yields one entry.
    // Match calls front() on the strength of this.
    parts.emplace_back(url.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  return parts;
}

// The pattern is anchored only at the start, so deeper pages work as well: "owner/repo.js/pull/1"
// gives "owner/repo.js".
Result<std::string> getRepo(std::string_view url) {
  std::string owner, repo;
  if (!RE2::PartialMatch(url, ghPat().repoURL, &owner, &repo)) {
    return std::unexpected(Error(std::string(url) + " is not a valid github url"));
  }
  return owner + "/" + repo;
}

// The reserved names need their own test because "settings/repo" has the same shape as an owner
// and repository. Lowercasing the segment makes "ORGS" count as reserved too.
bool GitHubExtractor::Match(const document::Document& doc) const {
  std::string first = urlParts(doc.URL).front();
  for (char& c : first) c = LowerASCII(c);
  for (std::string_view reserved : kReservedFirstSegments) {
    if (first == reserved) return false;
  }
  return ghKindOf(doc.URL) != nullptr;
}

// Checks the page kind again but not the reserved names, which are left to Match.
sdk::ExtractResult GitHubExtractor::Extract(document::Document& doc) const {
  const ghPageKind* kind = ghKindOf(doc.URL);
  if (kind == nullptr) return sdk::ExtractFallback(Error("no extractor matched for " + doc.URL));
  return kind->extract(doc);
}

sdk::PreviewResult GitHubExtractor::Preview(const document::Document& doc) const {
  const ghPageKind* kind = ghKindOf(doc.URL);
  if (kind == nullptr) return sdk::PreviewFallback(Error("no previewer matched for " + doc.URL));
  return kind->preview(doc);
}

// The description decides whether this counts as a repository page; one of whitespace alone is
// trimmed to empty and gives no result. Stars, topics, languages and README are optional.
std::optional<repoInfo> parseRepoPage(const html::Document& page) {
  const ghSelectors& sel = ghSel();
  repoInfo info;
  info.description = ghText(page.Find(sel.description));
  if (info.description.empty()) return std::nullopt;
  for (const html::Node* n : page.FindAll(sel.ariaLabel)) {
    std::string stars;
    // The whole label must fit: "1,234 users starred this repository" gives "1,234", comma kept.
    // If several labels fit, the last one wins.
    if (RE2::PartialMatch(textutil::TrimUnicodeSpace(n->AttrOr("aria-label")), ghPat().stars, &stars)) {
      info.stars = std::move(stars);
    }
  }
  for (const html::Node* n : page.FindAll(sel.topic)) {
    std::string_view name = n->AttrOr("href");
    // The selector admits only links that start with "/topics/", so the prefix is there to remove.
    // A repeated topic is skipped, and page order is kept.
    name.remove_prefix(std::string_view("/topics/").size());
    if (name.empty() || std::find(info.topics.begin(), info.topics.end(), name) != info.topics.end()) continue;
    info.topics.emplace_back(name);
  }
  for (const html::Node* n : page.FindAll(sel.language)) {
    std::string name = ghText(n);
    if (name.empty() || name == "Other") continue;
    if (std::find(info.languages.begin(), info.languages.end(), name) != info.languages.end()) continue;
    info.languages.push_back(std::move(name));
  }
  std::string readme = extractReadmeHTML(page);
  if (!readme.empty()) {
    RE2::GlobalReplace(&readme, ghPat().rootRelativeLink,
                       "\\1" + std::string(kOrigin.substr(0, kOrigin.size() - 1)) + "\\2");
    info.readmeHTML = std::move(readme);
  }
  return info;
}

std::string extractReadmeHTML(const html::Document& page) {
  for (const html::Node* script : page.FindAll(ghSel().jsonScript)) {
    const std::string text = script->TextContent();
    // A plain text search spares the JSON parse for scripts that cannot hold the README. Scripts
    // with broken JSON or no usable text are passed over, and the next one is tried.
    if (text.find("overviewFiles") == std::string::npos) continue;
    const ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) continue;
    std::string found = findRichText(value);
    if (!found.empty()) return found;
  }
  return {};
}

// The stack holds pointers into `root`, which must stay unchanged during the search. The result is
// a copy.
std::string findRichText(const ordered_json& root) {
  // Depth first in document order with an explicit stack, so that no page
  // can nest its data deeply enough to exhaust the call stack.
  std::vector<const ordered_json*> stack{&root};
  while (!stack.empty()) {
    const ordered_json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      // An object's own list is tried before its other members, wherever it stands among them.
      // Entries that are no objects, and texts that are empty or no strings, are skipped; if none
      // fits, the search goes on into the children.
      if (auto files = v->find("overviewFiles"); files != v->end() && files->is_array()) {
        for (const ordered_json& f : *files) {
          if (!f.is_object()) continue;
          auto rich = f.find("richText");
          if (rich != f.end() && rich->is_string() && !rich->get_ref<const std::string&>().empty()) {
            return rich->get<std::string>();
          }
        }
      }
      // Children are pushed last to first, so that the first is popped next. With members "b" then
      // "a", "a" is pushed first and "b" is searched first.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
  return {};
}

// Plain values are escaped, while the README is markup and goes through the sanitizer instead.
// Sections without data leave no empty element behind.
std::string repoPreviewHTML(const repoInfo& info) {
  std::string out = "<div class=\"gh-meta\"><p class=\"gh-description\">";
  textutil::AppendEscapedHTML(out, info.description);
  out += "</p>";
  if (!info.stars.empty() || !info.languages.empty()) {
    out += "<p class=\"gh-stats\">";
    if (!info.stars.empty()) {
      out += "&#9733; ";
      textutil::AppendEscapedHTML(out, info.stars);
      out += " stars";
    }
    if (!info.languages.empty()) {
      // The dot separates stars from languages, so it appears only when both are there.
      if (!info.stars.empty()) out += " &nbsp;&middot;&nbsp; ";
      std::string languages;
      ghJoin(languages, info.languages, " / ");
      textutil::AppendEscapedHTML(out, languages);
    }
    out += "</p>";
  }
  if (!info.topics.empty()) {
    out += "<p class=\"gh-topics\">";
    for (const std::string& t : info.topics) {
      out += "<code>";
      textutil::AppendEscapedHTML(out, t);
      out += "</code> ";
    }
    out += "</p>";
  }
  out += "</div>";
  if (!info.readmeHTML.empty()) {
    out += "<hr>";
    out += platform::sanitizer::SanitizeHTML(info.readmeHTML);
  }
  return out;
}

}  // namespace vesko::server::extractor::github
