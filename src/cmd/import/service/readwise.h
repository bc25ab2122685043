// `vesko import readwise`: the saved documents of a Readwise Reader account,
// read whole on every run. A document comes with the HTML Reader stored;
// one with a source URL is downloaded from there when that HTML yields
// nothing. Highlight, note and other child records stay out.
#ifndef VESKO_CMD_IMPORT_SERVICE_READWISE_H_
#define VESKO_CMD_IMPORT_SERVICE_READWISE_H_

#include <functional>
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
#include "server/document/document.h"

namespace vesko::cmd {

// The service's address, spelled once so that the long help's token page
// follows it.
#define VESKO_READWISE_ADDRESS "https://readwise.io"
inline constexpr std::string_view kReadwiseBaseURL = VESKO_READWISE_ADDRESS;

inline constexpr std::string_view kReadwiseLongHelp =
    "Import saved documents and their searchable content from Readwise Reader.\n\n"
    "Set the Readwise access token with VESKO_IMPORT_READWISE_TOKEN or --api-token.\n"
    "Get a token from " VESKO_READWISE_ADDRESS "/access_token.\n\n"
    "Vesko uses stored HTML when available and downloads missing content from the\n"
    "original source URL with the configured crawler backend. Uploaded documents\n"
    "without a source URL use their Reader URL and stored content.\n\n"
    "Each run scans the library again. Use --skip-existing to keep existing documents.\n"
    "Separate highlight and note records are skipped; document notes are preserved.\n\n"
    "The legacy MARVIK_IMPORT_READWISE_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";
#undef VESKO_READWISE_ADDRESS

// Replaces kReadwiseBaseURL when set: tests point the importer at a local
// stand-in so that no test can reach the service.
inline constexpr const char* kReadwiseBaseURLOverride = "VESKO_TESTING_READWISE_URL";

struct ReadwiseItem {
  std::string id;
  std::string url;
  std::string source_url;
  std::string title;
  std::string author;
  std::string source;
  std::string category;
  std::string location;
  std::string site_name;
  std::string created_at;
  std::string updated_at;
  std::string published_date;
  std::string summary;
  std::string notes;
  std::string image_url;
  std::string parent_id;
  std::string html_content;
  std::map<std::string, std::string> tags;  // tag key -> its "name"
};

struct ReadwiseDocumentsPage {
  std::string nextPageCursor;  // empty on the last page
  std::vector<ReadwiseItem> results;
};

// The conversion of a document without any URL; such documents are skipped.
inline const Error ErrReadwiseNoURL = Error::Sentinel("readwise document has no URL");

class ReadwiseClient {
 public:
  // The API client (scheme word "Token") for the service's fixed address.
  static Result<ReadwiseClient> New(std::string token, std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // The wait between rate-limit retries.
  ServiceWaitFn wait = WaitForServiceImport;

  // One page of the document list with its stored HTML, from `cursor`
  // (the first page when empty); waits out rate limits.
  Result<ReadwiseDocumentsPage> Documents(const CancelToken& cancel, const std::string& cursor) const;
  // Calls `fn` once per distinct document of the whole list.
  Status WalkDocuments(const CancelToken& cancel, const std::function<void(const ReadwiseItem&)>& fn) const;

 private:
  explicit ReadwiseClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// The processed document of an item and where its page is found (none when
// it has neither stored HTML nor a source URL).
Result<std::pair<server::document::Document, std::optional<ServiceContentRequest>>> ReadwiseDocument(
    const server::document::LanguageDetector* detector, const ReadwiseItem& item);
server::document::MetadataMap ReadwiseMetadata(const ReadwiseItem& item);

// The importer of the Readwise row.
ServiceImportResult ImportReadwise(const CancelToken& cancel, ReadwiseClient& c, const client::Client& target,
                                   const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options);

// The run function of `import readwise`.
platform::cli::Hook RunImportReadwise();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_READWISE_H_
