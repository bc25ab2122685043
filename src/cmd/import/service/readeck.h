// `vesko import readeck INSTANCE_URL`: the bookmarks of a Readeck instance
// with the articles Readeck stored for them, through its synchronisation
// API: one list of what changed, then the changed bookmarks in batches as
// multipart/mixed answers (a JSON part and an HTML part per bookmark). Pages
// are downloaded only for bookmarks without a usable stored article.
#ifndef VESKO_CMD_IMPORT_SERVICE_READECK_H_
#define VESKO_CMD_IMPORT_SERVICE_READECK_H_

#include <cstdint>
#include <map>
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
#include "platform/mime/mime.h"
#include "server/document/document.h"

namespace vesko::cmd {

inline constexpr std::string_view kReadeckLongHelp =
    "Import bookmarks and their stored article content from a Readeck instance.\n\n"
    "Set the Readeck API token with VESKO_IMPORT_READECK_TOKEN or --api-token.\n\n"
    "Vesko uses the article HTML stored by Readeck. If a bookmark has no usable\n"
    "stored article, Vesko downloads it using the configured crawler backend.\n\n"
    "The legacy MARVIK_IMPORT_READECK_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

// The largest JSON or HTML part of one bookmark.
inline constexpr std::int64_t kReadeckPartLimitMiB = 64;

struct ReadeckSyncChange {
  std::string id;
  std::string time;
  std::string type;
};

struct ReadeckResource {
  std::string src;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The JSON part of one bookmark.
struct ReadeckBookmark {
  std::string id;
  std::string href;
  std::string created;
  std::string updated;
  std::int64_t state = 0;
  bool loaded = false;
  std::string url;
  std::string title;
  std::string site_name;
  std::string site;
  std::string published;
  std::vector<std::string> authors;
  std::string lang;
  std::string text_direction;
  std::string document_type;
  std::string type;
  bool has_article = false;
  std::string description;
  bool is_deleted = false;
  bool is_marked = false;
  bool is_archived = false;
  std::vector<std::string> labels;
  std::int64_t read_progress = 0;
  std::string read_anchor;
  std::map<std::string, ReadeckResource> resources;
  std::string embed;
  std::string embed_domain;
  std::vector<std::string> errors;
  std::int64_t word_count = 0;
  std::int64_t reading_time = 0;
};

// One bookmark of a batch answer and which of its parts arrived.
struct ReadeckSyncedBookmark {
  ReadeckBookmark Bookmark;
  std::string HTML;
  bool hasJSON = false;
  bool hasHTML = false;
};

// The conversion of a bookmark without URL; such bookmarks are skipped.
inline const Error ErrReadeckNoURL = Error::Sentinel("readeck bookmark has no URL");

// `values` trimmed, blank ones and repeats dropped, order kept.
std::vector<std::string> CleanImportStrings(const std::vector<std::string>& values);

class ReadeckClient {
 public:
  static Result<ReadeckClient> New(std::string_view instance_url, std::string token,
                                   std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Changes since this Unix time only; 0 lists everything.
  std::int64_t updatedAfter = 0;

  Result<std::vector<ReadeckSyncChange>> Changes(const CancelToken& cancel) const;
  // The distinct ids of the updated bookmarks, in the order first reported.
  Result<std::vector<std::string>> ChangedBookmarkIDs(const CancelToken& cancel) const;
  // One batch: the bookmarks that came with a JSON part, in the order of
  // `ids`, and how many of `ids` came without one.
  Result<std::pair<std::vector<ReadeckSyncedBookmark>, std::int64_t>> SyncBookmarks(
      const CancelToken& cancel, const std::vector<std::string>& ids) const;

  // The processed document of a bookmark and where its page is found.
  Result<std::pair<server::document::Document, ServiceContentRequest>> Document(
      const server::document::LanguageDetector* detector, const ReadeckSyncedBookmark& b) const;
  server::document::MetadataMap Metadata(const ReadeckBookmark& b) const;
  // An instance-relative URL made absolute below the instance.
  std::string AbsoluteURL(std::string_view value) const;

 private:
  explicit ReadeckClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The importer of the Readeck row.
ServiceImportResult ImportReadeck(const CancelToken& cancel, ReadeckClient& c, const client::Client& target,
                                  const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                  const ServiceImportOptions& options);

// The run function of `import readeck`.
platform::cli::Hook RunImportReadeck();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_READECK_H_
