// `vesko import linkding INSTANCE_URL`: the ordinary and the archived
// bookmarks of a Linkding instance, each completed with its downloaded page
// behind the bookmark's description and notes.
#ifndef VESKO_CMD_IMPORT_SERVICE_LINKDING_H_
#define VESKO_CMD_IMPORT_SERVICE_LINKDING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/service/service.h"
#include "cmd/import/service/buffer.h"
#include "cmd/import/service/client.h"
#include "platform/cli/command.h"
#include "server/document/document.h"

namespace vesko::cmd {

inline constexpr std::string_view kLinkdingLongHelp =
    "Import bookmarks, notes, and searchable page content from a Linkding instance.\n\n"
    "Set the Linkding API token with VESKO_IMPORT_LINKDING_TOKEN or --api-token.\n\n"
    "Linkding stores bookmark metadata rather than complete page content. Vesko\n"
    "downloads linked pages using the configured crawler backend. Override the\n"
    "backend with --backend and --backend-option.\n\n"
    "The legacy MARVIK_IMPORT_LINKDING_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

// One bookmark as Linkding lists it.
struct LinkdingBookmark {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string description;
  std::string notes;
  std::string web_archive_snapshot_url;
  std::string favicon_url;
  std::string preview_image_url;
  bool is_archived = false;
  bool unread = false;
  bool shared = false;
  std::vector<std::string> tag_names;
  std::string date_added;
  std::string date_modified;
};

// One listing answer; `next` is absent on the last page.
struct LinkdingBookmarksPage {
  std::int64_t count = 0;
  std::optional<std::string> next;
  std::optional<std::string> previous;
  std::vector<LinkdingBookmark> results;
};

// The conversion of a bookmark without URL; such bookmarks are skipped.
inline const Error ErrLinkdingNoURL = Error::Sentinel("linkding bookmark has no URL");

class LinkdingClient {
 public:
  // The API client (scheme word "Token") for the instance.
  static Result<LinkdingClient> New(std::string_view instance_url, std::string token,
                                    std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Bookmarks changed since this Unix time only; 0 reads all.
  std::int64_t updatedAfter = 0;
  int pageSize = 100;

  // One listing page of `path` from `offset`.
  Result<LinkdingBookmarksPage> Bookmarks(const CancelToken& cancel, std::string_view path, std::int64_t offset) const;
  // Calls `fn` once per distinct bookmark of the ordinary, then the archived
  // list (those of the archived list marked archived).
  Status WalkBookmarks(const CancelToken& cancel, const std::function<void(LinkdingBookmark&)>& fn) const;
  // The processed document of a bookmark and where its page is found.
  Result<std::pair<server::document::Document, ServiceContentRequest>> BookmarkDocument(
      const server::document::LanguageDetector* detector, const LinkdingBookmark& b) const;
  server::document::MetadataMap Metadata(const LinkdingBookmark& b) const;
  // An instance-relative URL made absolute below the instance.
  std::string AbsoluteURL(std::string_view value) const;

 private:
  explicit LinkdingClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The offset of the page after `current` from its "next" URL; none at the
// end of the list.
Result<std::optional<std::int64_t>> LinkdingNextOffset(const std::optional<std::string>& next, std::int64_t current);

// The importer of the Linkding row.
ServiceImportResult ImportLinkding(const CancelToken& cancel, LinkdingClient& c, const client::Client& target,
                                   const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options);

// The run function of `import linkding`.
platform::cli::Hook RunImportLinkding();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_LINKDING_H_
