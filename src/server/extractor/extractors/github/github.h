// GitHub pages: repository front pages, issue lists and pull requests become
// text and metadata, and repository front pages get a preview. The page kind
// is told by the URL alone; the content comes from the captured HTML.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_GITHUB_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_GITHUB_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
}

namespace vesko::server::extractor::github {

// The service's web origin: every page URL begins with it.
inline constexpr std::string_view kOrigin = "https://github.com/";

class GitHubExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Runs the reader of the page kind that the URL names.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // A repository, issue, issue-list or pull-request URL whose owner is no
  // site-wide page ("settings", "orgs", ...).
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "GitHub"; }
  // Repository front pages only; other kinds pass the page on.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// What a repository front page shows.
struct repoInfo {
  std::string description;  // never empty
  std::string stars;        // as shown ("1,234"), or empty
  std::vector<std::string> topics;
  std::vector<std::string> languages;  // without "Other"
  std::string readmeHTML;              // root-relative links made absolute
};

// The path segments of a URL below the origin; at least one (maybe empty).
std::vector<std::string> urlParts(std::string_view url);
// "owner/repository" of a URL below the origin, or "<url> is not a valid
// github url".
Result<std::string> getRepo(std::string_view url);
// None when the page has no repository description.
std::optional<repoInfo> parseRepoPage(const platform::html::Document& page);
// The rendered README from the page's JSON data, or "".
std::string extractReadmeHTML(const platform::html::Document& page);
// The first "richText" of an "overviewFiles" list, members searched in
// document order.
std::string findRichText(const nlohmann::ordered_json& value);
// The repository preview's HTML.
std::string repoPreviewHTML(const repoInfo& info);

}  // namespace vesko::server::extractor::github

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_GITHUB_GITHUB_H_
