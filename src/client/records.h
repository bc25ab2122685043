// The records the API client sends to and reads from a Vesko server. They
// are the client's own view of the server's JSON: unknown keys are ignored
// when reading, and only the keys below are written, in this order.
#ifndef VESKO_CLIENT_RECORDS_H_
#define VESKO_CLIENT_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vesko::client {

using JSONMap = std::map<std::string, nlohmann::json>;

// The kind of a document; written and read as the number.
enum class DocType : int { Web = 0, Local = 1, Remote = 2 };
// "web", "local", "remote", or "unknown".
std::string_view String(DocType t);

struct Document {
  std::string ID;  // left out when empty
  std::string URL;
  std::string Domain;
  std::string HTML;
  std::string HTMLKey;
  std::string Title;
  std::string Text;
  std::string Favicon;
  std::string FaviconKey;
  double Score = 0;
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  DocType Type = DocType::Web;
  std::string Language;
  std::string LanguageOverride;  // left out when empty
  std::uint64_t UserID = 0;
  std::string Label;
  std::uint64_t AddCount = 0;
  // Absent is written as null; a submission flag creates it.
  std::optional<JSONMap> Metadata;
  bool SkipSensitiveCheck = false;
  bool Processed = false;

  // The document key: the URL for a global document, else "<owner>:<URL>".
  std::string Key() const;
};

struct SearchQuery {
  std::string Text;
  std::string Highlight;
  std::int64_t Limit = 0;
  std::string Sort;
  std::int64_t DateFrom = 0;
  std::int64_t DateTo = 0;
  std::uint64_t UserID = 0;
  bool SemanticEnabled = false;
  double SemanticThreshold = 0;
  double SemanticWeight = 0;
  std::string PageKey;
  bool IncludeHTML = false;
  bool IncludeText = false;
  bool Facets = false;                        // left out when false
  std::map<std::string, std::int64_t> FacetSizes;  // left out when empty
  bool FacetsOnly = false;                    // left out when false
  bool MatchAll = false;                      // left out when false
  std::vector<std::string> PriorityPatterns;  // left out when empty
};

struct SearchHistoryItem {
  std::string URL;
  std::string Title;
  std::string Text;
  std::uint64_t Count = 0;
  bool Pinned = false;
  std::string ID;
  std::string Domain;
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  std::uint64_t AddCount = 0;
};

struct SemanticHit {
  std::string DocID;
  double Similarity = 0;
  std::string MatchedChunk;
  std::optional<Document> Doc;
};

struct TermCount {
  std::string Term;
  std::int64_t Count = 0;
  std::string Label;
};

struct TermFacet {
  std::vector<TermCount> Terms;
  std::int64_t Other = 0;
};

struct RangeCount {
  std::string Name;
  std::int64_t Count = 0;
};

struct FacetsResult {
  std::map<std::string, TermFacet> Terms;
  std::vector<RangeCount> DateHistogram;
};

struct SearchResults {
  std::string Error;
  std::uint64_t Total = 0;
  SearchQuery Query;
  std::vector<Document> Documents;
  std::vector<SearchHistoryItem> History;
  std::string SearchDuration;
  std::string QuerySuggestion;
  std::string PageKey;
  std::vector<SemanticHit> SemanticHits;
  bool SemanticEnabled = false;
  std::optional<FacetsResult> Facets;
};

struct ServerConfig {
  std::string AuthMode;
  bool Authenticated = false;
  bool DiagnosticsAvailable = false;
  bool SemanticEnabled = false;
  double SemanticWeight = 0;
  double SimilarityThreshold = 0;
};

struct UserInfo {
  std::uint64_t ID = 0;
  std::string Username;
  bool IsAdmin = false;
  std::string CreatedAt;  // RFC 3339 text as the server wrote it
  std::string UpdatedAt;
  std::uint64_t Revision = 0;
};

// A change to an account; an absent field is left alone.
struct UserUpdate {
  std::uint64_t Revision = 0;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<bool> IsAdmin;
  bool RegenerateToken = false;
};

struct UserUpdateResult : UserInfo {
  std::string Token;
};

struct DeleteUserResult {
  std::uint64_t ID = 0;
  std::string Username;
  std::int64_t DeletedDocuments = -1;
};

struct CleanupResult {
  std::int64_t LocalDocumentsChecked = 0;
  std::int64_t LocalDocumentsSkipped = 0;
  std::int64_t LocalDocumentsRemoved = 0;
  std::int64_t HTMLRemoved = 0;
  std::int64_t FaviconRemoved = 0;
};

struct PreviewResponse {
  std::string Title;
  std::string Content;
  std::string Template;
  std::int64_t Added = 0;
  std::int64_t VersionCount = 0;
  JSONMap Meta;
};

struct HistoryItem {
  std::string Query;
  std::string Title;
  std::string URL;
  std::string UpdatedAt;
};

struct RulesResponse {
  std::vector<std::string> Allow;
  std::vector<std::string> Skip;
  std::vector<std::string> Priority;
  std::vector<std::string> Versioning;
  std::map<std::string, std::string> Aliases;
};

// The outcome of one submitted document.
struct AddDocumentResult {
  int Status = 0;
  std::string Error;  // left out when empty
};

nlohmann::ordered_json ToJSON(const Document& v);
// Adds the keys of `v` to the object `j` after those it holds.
void AppendFields(nlohmann::ordered_json& j, const Document& v);
nlohmann::ordered_json ToJSON(const SearchQuery& v);
nlohmann::ordered_json ToJSON(const UserUpdate& v);

// Decoders: a null or absent key leaves the field as it is; a value of the
// wrong type fails with the key's name.
Status FromJSON(const nlohmann::json& j, Document& out);
Status FromJSON(const nlohmann::json& j, SearchQuery& out);
Status FromJSON(const nlohmann::json& j, SearchResults& out);
Status FromJSON(const nlohmann::json& j, SearchHistoryItem& out);
Status FromJSON(const nlohmann::json& j, SemanticHit& out);
Status FromJSON(const nlohmann::json& j, FacetsResult& out);
Status FromJSON(const nlohmann::json& j, TermFacet& out);
Status FromJSON(const nlohmann::json& j, TermCount& out);
Status FromJSON(const nlohmann::json& j, RangeCount& out);
Status FromJSON(const nlohmann::json& j, ServerConfig& out);
Status FromJSON(const nlohmann::json& j, UserInfo& out);
Status FromJSON(const nlohmann::json& j, UserUpdateResult& out);
Status FromJSON(const nlohmann::json& j, DeleteUserResult& out);
Status FromJSON(const nlohmann::json& j, CleanupResult& out);
Status FromJSON(const nlohmann::json& j, PreviewResponse& out);
Status FromJSON(const nlohmann::json& j, HistoryItem& out);
Status FromJSON(const nlohmann::json& j, RulesResponse& out);
Status FromJSON(const nlohmann::json& j, AddDocumentResult& out);

}  // namespace vesko::client

#endif  // VESKO_CLIENT_RECORDS_H_
