// `vesko import wallabag INSTANCE_URL`: the saved entries of a wallabag
// instance, each with the article wallabag stored (the page downloaded when
// that yields nothing). wallabag is loose about types: booleans come as
// numbers or strings, tags as strings or objects.
#ifndef VESKO_CMD_IMPORT_SERVICE_WALLABAG_H_
#define VESKO_CMD_IMPORT_SERVICE_WALLABAG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/service/service.h"
#include "cmd/import/service/buffer.h"
#include "cmd/import/service/client.h"
#include "platform/cli/command.h"
#include "server/document/document.h"

namespace vesko::cmd {

inline constexpr std::string_view kWallabagLongHelp =
    "Import saved entries and their searchable content from a wallabag instance.\n\n"
    "Set the wallabag API access token with VESKO_IMPORT_WALLABAG_TOKEN or\n"
    "--api-token.\n\n"
    "Vesko extracts the content stored by wallabag. If an entry has no usable\n"
    "stored content, Vesko downloads it using the configured crawler backend.\n\n"
    "The legacy MARVIK_IMPORT_WALLABAG_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

// A boolean of a wallabag answer: 1, "1", true and "true" (any case) are
// true; 0, "0", "", null, false and "false" false; anything else fails with
// "invalid wallabag boolean %q".
Result<bool> WallabagBool(const nlohmann::json& raw);
// The tags of an entry: a list of strings, or of objects whose "label" (else
// "name") is the text; trimmed, empty ones dropped. null is no tags.
Result<std::vector<std::string>> WallabagTags(const nlohmann::json& raw);

struct WallabagEntry {
  std::int64_t id = 0;
  std::string url;
  std::string given_url;
  std::string origin_url;
  std::string title;
  std::string content;
  std::string created_at;
  std::string updated_at;
  std::string published_at;
  std::string domain_name;
  std::string mimetype;
  std::string language;
  std::string preview_picture;
  std::string uid;
  std::string http_status;
  std::int64_t reading_time = 0;
  bool is_archived = false;
  bool is_starred = false;
  bool is_public = false;
  std::vector<std::string> tags;
  std::vector<std::string> published_by;
};

struct WallabagEntriesPage {
  std::int64_t page = 0;
  std::int64_t pages = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::vector<WallabagEntry> items;
};

// The conversion of an entry without URL; such entries are skipped.
inline const Error ErrWallabagNoURL = Error::Sentinel("wallabag entry has no URL");

class WallabagClient {
 public:
  // The API client (scheme word "Bearer") for the instance.
  static Result<WallabagClient> New(std::string_view instance_url, std::string token,
                                    std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Entries changed since this Unix time only; 0 reads all.
  std::int64_t updatedAfter = 0;
  int pageSize = 100;

  // Page `page` (from 1) of the entries, oldest change first; its "page"
  // always holds the page asked for.
  Result<WallabagEntriesPage> Entries(const CancelToken& cancel, std::int64_t page) const;

 private:
  explicit WallabagClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The processed document of an entry (no text of its own) and its stored
// article.
Result<std::pair<server::document::Document, ServiceContentRequest>> WallabagDocument(
    const server::document::LanguageDetector* detector, const WallabagEntry& e);
server::document::MetadataMap WallabagMetadata(const WallabagEntry& e);

// The importer of the wallabag row.
ServiceImportResult ImportWallabag(const CancelToken& cancel, WallabagClient& c, const client::Client& target,
                                   const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options);

// The run function of `import wallabag`.
platform::cli::Hook RunImportWallabag();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_WALLABAG_H_
