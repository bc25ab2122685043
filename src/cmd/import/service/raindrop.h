// `vesko import raindrop`: the bookmarks of a Raindrop.io account with their
// notes, highlights, tags, folders and covers, read from the Raindrop.io API
// or from a CSV export (a file or standard input), each completed with its
// downloaded page. Every run reads everything; there is no incremental start.
#ifndef VESKO_CMD_IMPORT_SERVICE_RAINDROP_H_
#define VESKO_CMD_IMPORT_SERVICE_RAINDROP_H_

#include <cstdint>
#include <istream>
#include <map>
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
#include "platform/record/csv_reader.h"
#include "server/document/document.h"

namespace vesko::cmd {

inline constexpr std::string_view kRaindropLongHelp =
    "Import bookmarks, notes, highlights, and searchable page content from a\n"
    "Raindrop.io account through its API.\n\n"
    "Set the Raindrop API token with VESKO_IMPORT_RAINDROP_TOKEN or --api-token.\n"
    "Each run reads all bookmarks. Use --skip-existing to keep documents already\n"
    "in the destination Vesko index.\n\n"
    "To import a CSV export instead, use --input FILE.csv, or --input - for stdin.\n"
    "CSV input requires a url column and does not need a Raindrop API token.\n\n"
    "Vesko downloads linked pages using the configured crawler backend. Override\n"
    "the backend with --backend and --backend-option. If a page cannot be downloaded,\n"
    "its bookmark details are still imported and the failure is reported.\n\n"
    "The legacy MARVIK_IMPORT_RAINDROP_TOKEN variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

// The REST API the client talks to.
inline constexpr std::string_view kRaindropAPIBase = "https://api.raindrop.io/rest/v1";
// An environment variable that replaces kRaindropAPIBase for
// RaindropClient::New while set (tests only; undocumented).
inline constexpr const char* kRaindropAPIBaseOverride = "VESKO_TESTING_RAINDROP_URL";

struct RaindropHighlight {
  std::string id;  // "_id"
  std::string text;
  std::string note;
  std::string color;
  std::string created;
};

// One bookmark as the API lists it.
struct RaindropItem {
  std::int64_t id = 0;  // "_id"
  std::string link;
  std::string title;
  std::string excerpt;
  std::string note;
  std::string created;
  std::string lastUpdate;
  std::vector<std::string> tags;
  std::string cover;
  std::string type;
  bool important = false;
  bool broken = false;
  std::int64_t collection = 0;  // "collection" "$id"
  std::vector<RaindropHighlight> highlights;

  // lastUpdate, else created, as Unix seconds; 0 when neither reads.
  std::int64_t UpdatedTime() const;
};

struct RaindropCollection {
  std::int64_t id = 0;  // "_id"
  std::string title;
  std::int64_t parent = 0;  // "parent" "$id"
};
using RaindropCollections = std::map<std::int64_t, RaindropCollection>;

// A bookmark of either input, before conversion.
struct RaindropBookmark {
  std::string URL, Title, Created, Updated, Excerpt, Note, Highlights, Folder, Cover;
  std::vector<std::string> Tags;
  server::document::MetadataMap Metadata;
};

// The folder path of a collection: "Unsorted" for -1, the titles from the
// outermost folder in, joined by "/"; empty for unknown collections.
std::string RaindropFolder(std::int64_t collection, const RaindropCollections& collections);
// The neutral record of an API bookmark.
RaindropBookmark RaindropItemBookmark(const RaindropItem& item, const RaindropCollections& collections);
// The neutral record of a CSV record.
RaindropBookmark RaindropCSVBookmark(const std::map<std::string, std::string>& record);
// The processed document of a bookmark and where its page is found.
Result<std::pair<server::document::Document, ServiceContentRequest>> RaindropDocument(
    const server::document::LanguageDetector* detector, RaindropBookmark b);

class RaindropClient {
 public:
  static Result<RaindropClient> New(std::string token, std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  int pageSize = 50;
  // The pause before asking again after a rate limit.
  ServiceWaitFn wait = WaitForServiceImport;

  // Both collection lists, by id.
  Result<RaindropCollections> Collections(const CancelToken& cancel) const;
  // One page of bookmarks, from 0.
  Result<std::vector<RaindropItem>> Bookmarks(const CancelToken& cancel, std::int64_t page) const;

 private:
  explicit RaindropClient(ServiceAPIClient api) : api_(std::move(api)) {}
  ServiceAPIClient api_;
};

// Reads a CSV export (platform::record::CSVReader). The first record is
// the header.
class RaindropCSVReader {
 public:
  // Reads and checks the header.
  static Result<RaindropCSVReader> New(std::istream& in);
  RaindropCSVReader(RaindropCSVReader&&) noexcept;
  RaindropCSVReader& operator=(RaindropCSVReader&&) = delete;
  ~RaindropCSVReader();

  // The next record by column name, values trimmed; none at the end of
  // input. A record whose field count differs from the header's fails with
  // an error that FieldCountError() recognises; the next call goes on
  // after it.
  Result<std::optional<std::map<std::string, std::string>>> Read();
  const std::vector<std::string>& columns() const { return columns_; }

 private:
  explicit RaindropCSVReader(std::istream& in);

  std::unique_ptr<platform::record::CSVReader> csv_;
  std::vector<std::string> columns_;
};

// The error of a record with the wrong number of fields.
inline const Error ErrRaindropCSVFieldCount = Error::Sentinel("wrong number of fields");

// The importers of either mode.
ServiceImportResult ImportRaindrop(const CancelToken& cancel, const RaindropClient& c, const client::Client& target,
                                   const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options);
ServiceImportResult ImportRaindropCSV(const CancelToken& cancel, std::istream& in, const client::Client& target,
                                      const server::document::LanguageDetector* detector,
                                      ServiceContentFetcher* fetcher, const ServiceImportOptions& options);

// The run function of `import raindrop`.
platform::cli::Hook RunImportRaindrop();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_RAINDROP_H_
