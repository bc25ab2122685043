// `vesko import linkwarden INSTANCE_URL`: the links of a Linkwarden instance
// through its search listing. A link whose text Linkwarden extracted goes in
// with that text; a web link without one is completed with its downloaded
// page.
#ifndef VESKO_CMD_IMPORT_SERVICE_LINKWARDEN_H_
#define VESKO_CMD_IMPORT_SERVICE_LINKWARDEN_H_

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

inline constexpr std::string_view kLinkwardenLongHelp =
    "Import bookmarks and their searchable content from a Linkwarden instance.\n\n"
    "Set the Linkwarden API token with VESKO_IMPORT_LINKWARDEN_TOKEN or --api-token.\n\n"
    "When a URL record has no extracted text, Vesko downloads it using the configured\n"
    "crawler backend. Override the backend with --backend and --backend-option.\n\n"
    "The legacy MARVIK_IMPORT_LINKWARDEN_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

struct LinkwardenTag {
  std::int64_t id = 0;
  std::string name;
};

struct LinkwardenCollection {
  std::int64_t id = 0;
  std::string name;
};

struct LinkwardenLink {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::string description;
  std::string url;
  std::string textContent;
  std::string importDate;
  std::string createdAt;
  std::string updatedAt;
  std::vector<LinkwardenTag> tags;
  std::optional<LinkwardenCollection> collection;
};

// One listing answer; `nextCursor` is absent on the last page.
struct LinkwardenSearchData {
  std::optional<std::int64_t> nextCursor;
  std::vector<LinkwardenLink> links;
};

// The conversion of a link without URL; such links are skipped.
inline const Error ErrLinkwardenNoURL = Error::Sentinel("linkwarden record has no URL");

class LinkwardenClient {
 public:
  // The API client (scheme word "Bearer") for the instance.
  static Result<LinkwardenClient> New(std::string_view instance_url, std::string token,
                                      std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Links after the UTC day of this Unix time only; 0 reads all.
  std::int64_t updatedAfter = 0;

  // One page of the search listing from `cursor` (the first without).
  Result<LinkwardenSearchData> Search(const CancelToken& cancel, std::optional<std::int64_t> cursor) const;

 private:
  explicit LinkwardenClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The processed document of a link, with its metadata.
Result<server::document::Document> LinkwardenDocument(const server::document::LanguageDetector* detector,
                                                      const LinkwardenLink& link);
// Whether the link's page is downloaded: it has no extracted text and is a
// web link ("url" in any letter case, or no type).
bool LinkwardenNeedsContentDownload(const LinkwardenLink& link);

// The importer of the Linkwarden row.
ServiceImportResult ImportLinkwarden(const CancelToken& cancel, LinkwardenClient& c, const client::Client& target,
                                     const server::document::LanguageDetector* detector,
                                     ServiceContentFetcher* fetcher, const ServiceImportOptions& options);

// The run function of `import linkwarden`.
platform::cli::Hook RunImportLinkwarden();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_LINKWARDEN_H_
