// JSON records that the server, the indexer, the command line and the API
// client exchange: bulk document updates, purges of retained data,
// diagnostic checks and document previews.
//
// Each record's fields are declared once (types.cc, through json_binding.h)
// for both directions; ToJSON writes the keys in the order the record
// declares them. The JSON library is only forward-declared here: code that
// builds or reads the values includes <nlohmann/json.hpp> itself, and
// parses request text with ParseJson (base/json.h).
#ifndef VESKO_SERVER_TYPES_TYPES_H_
#define VESKO_SERVER_TYPES_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::types {

using JSONMap = std::map<std::string, nlohmann::json>;

// Header fields of a successful POST /api/reload: the configuration file now
// in force (empty for none; bytes outside printable ASCII, and "%", as
// percent escapes), and whether the sources differed from those of the
// replaced configuration ("true" or "false").
inline constexpr std::string_view kReloadFileHeader = "Vesko-Config-File";
inline constexpr std::string_view kReloadChangedHeader = "Vesko-Config-Changed";

// The changes applied to every document a bulk update matches; an absent
// field is left alone, a present empty or zero value is a change.
struct DocumentChanges {
  std::optional<std::uint64_t> UserID;
  std::optional<std::string> Label;
  std::optional<std::string> Title;
  std::optional<std::string> Language;

  bool Empty() const { return !UserID && !Label && !Title && !Language; }
};

struct UpdateDocumentsRequest {
  std::string Query;
  DocumentChanges Changes;
  bool DryRun = false;
};

// One document a bulk update gave to another owner; in memory only.
struct DocumentOwnershipChange {
  std::string URL;
  std::uint64_t FromUserID = 0;
  std::uint64_t ToUserID = 0;
};

struct UpdateDocumentsResult {
  std::int64_t Matched = 0;
  std::int64_t Updated = 0;
  std::int64_t Unchanged = 0;
  std::int64_t Conflicts = 0;
  std::vector<DocumentOwnershipChange> OwnershipChanges;  // not serialised
};

// What a purge deletes: only data older than Before.
struct PurgeRequest {
  TimePoint Before = kZeroTime;
  bool Versions = false;
  bool History = false;
  bool CrawlJobs = false;
  bool DryRun = false;

  // "select versions, history, or crawl_jobs to purge", or "before must be
  // a nonzero timestamp in the past".
  Status Validate() const;
};

// Rows removed, or in a dry run the rows that would be removed.
struct PurgeResult {
  bool DryRun = false;
  std::int64_t Versions = 0;
  std::int64_t HistoryEntries = 0;
  std::int64_t HistoryQueries = 0;
  std::int64_t HistoryURLs = 0;
  std::int64_t CrawlJobs = 0;
  std::int64_t CrawlURLs = 0;
};

// The outcome of one diagnostic check; Status is "ok", "warning" or "error".
struct DiagnosticCheck {
  std::string Name;
  std::string Status;
  std::string Message;
};

struct PreviewDocumentDetails {
  std::string Type;
  std::string Language;
  std::string Label;
  std::uint64_t Visits = 0;
  std::uint64_t UserID = 0;
  JSONMap Metadata;
};

struct DocumentPreviewResponse {
  std::string Title;
  std::string Content;
  std::string Template;
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  PreviewDocumentDetails Details;
  JSONMap Meta;  // left out of JSON when empty
  std::uint64_t VersionID = 0;
  std::optional<TimePoint> VersionCreatedAt;
  std::int64_t VersionCount = 0;
};

nlohmann::ordered_json ToJSON(const DocumentChanges& v);
nlohmann::ordered_json ToJSON(const UpdateDocumentsRequest& v);
nlohmann::ordered_json ToJSON(const UpdateDocumentsResult& v);
nlohmann::ordered_json ToJSON(const PurgeRequest& v);
nlohmann::ordered_json ToJSON(const PurgeResult& v);
nlohmann::ordered_json ToJSON(const DiagnosticCheck& v);
nlohmann::ordered_json ToJSON(const PreviewDocumentDetails& v);
nlohmann::ordered_json ToJSON(const DocumentPreviewResponse& v);

Result<DocumentChanges> DocumentChangesFromJSON(const nlohmann::json& j);
Result<UpdateDocumentsRequest> UpdateDocumentsRequestFromJSON(const nlohmann::json& j);
Result<UpdateDocumentsResult> UpdateDocumentsResultFromJSON(const nlohmann::json& j);
Result<PurgeRequest> PurgeRequestFromJSON(const nlohmann::json& j);
Result<PurgeResult> PurgeResultFromJSON(const nlohmann::json& j);
Result<DiagnosticCheck> DiagnosticCheckFromJSON(const nlohmann::json& j);
Result<DocumentPreviewResponse> DocumentPreviewResponseFromJSON(const nlohmann::json& j);

}  // namespace vesko::server::types

#endif  // VESKO_SERVER_TYPES_TYPES_H_
