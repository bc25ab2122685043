// `vesko import karakeep INSTANCE_URL`: the bookmarks of a Karakeep instance.
// Links come with the page HTML Karakeep stored (downloaded when there is
// none); texts and uploaded assets are imported with their own text.
#ifndef VESKO_CMD_IMPORT_SERVICE_KARAKEEP_H_
#define VESKO_CMD_IMPORT_SERVICE_KARAKEEP_H_

#include <cstdint>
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

inline constexpr std::string_view kKarakeepLongHelp =
    "Import bookmarks and their searchable content from a Karakeep instance.\n\n"
    "Karakeep was previously named Hoarder. Set its API token with\n"
    "VESKO_IMPORT_KARAKEEP_TOKEN or --api-token.\n\n"
    "Stored HTML is used when available. When a link bookmark has no stored HTML,\n"
    "Vesko downloads it using the configured crawler backend. Override the backend\n"
    "with --backend and --backend-option.\n\n"
    "The legacy MARVIK_IMPORT_KARAKEEP_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

struct KarakeepTag {
  std::string id;
  std::string name;
  std::string attachedBy;
};

struct KarakeepAsset {
  std::string id;
  std::string assetType;
  std::string fileName;
};

// What a bookmark holds: a link, a text or an asset.
struct KarakeepContent {
  std::string type;
  std::string url;
  std::string title;
  std::string description;
  std::string imageUrl;
  std::string imageAssetId;
  std::string screenshotAssetId;
  std::string pdfAssetId;
  std::string fullPageArchiveAssetId;
  std::string precrawledArchiveAssetId;
  std::string videoAssetId;
  std::string favicon;
  std::string htmlContent;
  std::string contentAssetId;
  std::string crawledAt;
  std::string crawlStatus;
  std::string author;
  std::string publisher;
  std::string datePublished;
  std::string dateModified;
  std::string text;
  std::string sourceUrl;
  std::string assetType;
  std::string assetId;
  std::string fileName;
  std::int64_t size = 0;
  std::string content;  // the text extracted from an asset
};

struct KarakeepBookmark {
  std::string id;
  std::string createdAt;
  std::string modifiedAt;
  std::string title;
  bool archived = false;
  bool favourited = false;
  std::string taggingStatus;
  std::string summarizationStatus;
  std::string note;
  std::string summary;
  std::string source;
  std::string userId;
  std::vector<KarakeepTag> tags;
  KarakeepContent content;
  std::vector<KarakeepAsset> assets;
};

// One listing answer; `nextCursor` is absent on the last page.
struct KarakeepBookmarksPage {
  std::vector<KarakeepBookmark> bookmarks;
  std::optional<std::string> nextCursor;
};

// The conversion of a bookmark without any URL; such bookmarks are skipped.
inline const Error ErrKarakeepNoURL = Error::Sentinel("karakeep bookmark has no URL");

class KarakeepClient {
 public:
  // The API client (scheme word "Bearer") for the instance.
  static Result<KarakeepClient> New(std::string_view instance_url, std::string token,
                                    std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Bookmarks after the UTC day of this Unix time only; 0 reads all.
  std::int64_t updatedAfter = 0;

  // One page of 100, oldest first, from `cursor` (the first page without).
  Result<KarakeepBookmarksPage> Bookmarks(const CancelToken& cancel, const std::optional<std::string>& cursor) const;

 private:
  explicit KarakeepClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The processed document of a bookmark, and for links where its page is
// found (texts and assets carry their own text and have none).
Result<std::pair<server::document::Document, std::optional<ServiceContentRequest>>> KarakeepDocument(
    const server::document::LanguageDetector* detector, const KarakeepBookmark& b);
server::document::MetadataMap KarakeepMetadata(const KarakeepBookmark& b);

// The importer of the Karakeep row.
ServiceImportResult ImportKarakeep(const CancelToken& cancel, KarakeepClient& c, const client::Client& target,
                                   const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options);

// The run function of `import karakeep`.
platform::cli::Hook RunImportKarakeep();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_KARAKEEP_H_
