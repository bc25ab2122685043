// Single GitHub issue pages: the issue's title, state, labels, opening post
// and comments, read from the captured page. The GitHub extractor hands
// issue pages here; they become a text with metadata and the JSON preview
// that the web application's "issue" template renders.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_ISSUE_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_ISSUE_H_

#include <optional>
#include <string>
#include <string_view>

#include "server/extractor/sdk/sdk.h"

namespace boost::urls {
class url_view;
}
namespace re2 {
class RE2;
}
namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::github {

// The whole URL of one issue: owner, repository and number captured, then
// an optional "/", query and fragment. Compiled once; only read.
const re2::RE2& issuePagePattern();

// Fills title, text and metadata ("type" "Issue", "repo", "title", "date",
// "author", "state"); a page that is no readable issue passes on without
// error.
sdk::ExtractResult extractIssue(document::Document& doc);
// The issue as JSON for the "issue" template.
sdk::PreviewResult previewIssue(const document::Document& doc);

// None when the URL is no issue page or the page shows neither the issue
// title nor its body.
std::optional<sdk::IssuePreview> parseIssue(const platform::html::Document& page, std::string_view page_url);
// One post; a null header or body leaves its fields empty.
sdk::IssueComment parseIssueComment(const platform::html::Node* header, const platform::html::Node* body,
                                    const boost::urls::url_view& issue_url);
// `address` made absolute against `base`; empty unless it is http or https
// with a host and without user information.
std::string issueLink(std::string_view address, const boost::urls::url_view& base);
// The post's rendered body, sanitised, links absolute, task boxes as marks;
// the page is not changed.
std::string issueBodyHTML(const platform::html::Node* body, const boost::urls::url_view& base);
// Readable text of a post's HTML.
std::string issuePlainText(std::string_view html);

}  // namespace vesko::server::extractor::github

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_ISSUE_H_
