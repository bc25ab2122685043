// The client of a running Vesko server's HTTP API, used by the command line,
// the importers, the browser companion and the terminal interface.
//
// Every request carries the program's headers; the access token goes only to
// the base URL's origin (a redirect elsewhere is refused before anything is
// sent); a reply outside 200..299 becomes an HTTPError with a message for the
// user; transport failures carry the code kCodeNoReply, kCodeCancelled or
// kCodeDeadlinePassed. A Client may be shared by concurrent threads.
#ifndef VESKO_CLIENT_CLIENT_H_
#define VESKO_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "client/records.h"
#include "platform/http/client.h"
#include "server/types/types.h"

namespace vesko::client {

// Codes of transport failures (Error::code()).
inline constexpr std::string_view kCodeNoReply = "no reply";
inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeDeadlinePassed = "deadline passed";
// A request to a server that took no connection (none listens at its
// address): a failure with the code kCodeNoReply that Is() this.
inline const Error ErrConnectionRefused = Error::Sentinel("connection refused", std::string(kCodeNoReply));

// The failure of a reply whose status is outside 200..299.
struct HTTPError {
  int StatusCode = 0;
  // The reply body without surrounding white space (at most 1 MiB of it);
  // for a status without a message of its own and an empty body, the
  // status line.
  std::string Detail;
  // What the user is shown.
  std::string Message;

  int HTTPStatusCode() const { return StatusCode; }
  // An error whose text is Message; FindHTTPError recovers the record
  // through any wrapping.
  Error AsError() const;
};

// The HTTPError for a reply of `status` with `body`.
HTTPError MakeHTTPError(int status, std::string_view body);
// The first HTTPError in the chain of `err`, if any.
std::optional<HTTPError> FindHTTPError(const Error& err);

// Same scheme and host (any letter case) and the same port, where a missing
// port is the scheme's default (80 for http, 443 for https).
bool SameOrigin(std::string_view a, std::string_view b);

// The default overall time-out of one request.
inline constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(10)};
// The batch body limit used when the server names none.
inline constexpr std::int64_t kDefaultBatchBodyBytes = 5 * 1024 * 1024;
// Operations per batch request.
inline constexpr std::size_t kMaxBatchDocuments = 100;

class Client;
using Option = std::function<void(Client&)>;

// Replaces the HTTP client; its own time-out becomes the current one.
Option WithHTTPClient(platform::http::Client http);
// Sets the overall time-out of each request; zero: none.
Option WithTimeout(std::chrono::milliseconds timeout);
Option WithUserAgent(std::string agent);
Option WithAccessToken(std::string token);
// Submits on behalf of `user_id` (0 is the global owner).
Option WithTargetUserID(std::uint64_t user_id);
Option WithIgnoreRules();
Option WithAllowSensitive();
// Every request of the client also ends when `stop` is cancelled: one in
// flight is aborted, and none is sent once it has been.
Option WithStop(CancelToken stop);

class Client {
 public:
  // A client for the server at `base_url` (trailing "/" removed); options
  // apply in order. Never fails: a transport that cannot be set up fails
  // each request instead.
  static Client New(std::string_view base_url, const std::vector<Option>& options = {});

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  const std::string& BaseURL() const { return baseURL_; }
  // A request that got no reply (kCodeNoReply) told as the user needs it
  // when the request itself says nothing to them (a search's encoded
  // query): "cannot reach the server at <base URL>: <cause>". Any other
  // error comes back unchanged.
  Error Unreachable(const Error& err) const;

  // Configuration and diagnostics.
  Result<ServerConfig> FetchConfig() const { return FetchConfigContext({}); }
  Result<ServerConfig> FetchConfigContext(const CancelToken& ctx) const;
  Result<std::vector<server::types::DiagnosticCheck>> FetchDiagnostics(const CancelToken& ctx) const;

  // Users.
  Result<UserInfo> GetUser(const CancelToken& ctx, std::string_view username) const;
  Result<UserInfo> CreateUser(const CancelToken& ctx, std::string_view username, std::string_view password,
                              bool is_admin) const;
  Result<UserUpdateResult> UpdateUser(const CancelToken& ctx, std::uint64_t user_id, const UserUpdate& update) const;
  Result<std::string> GetUserToken(const CancelToken& ctx, std::uint64_t user_id) const;
  Result<DeleteUserResult> DeleteUser(const CancelToken& ctx, std::uint64_t user_id, bool purge) const;

  // Documents. The submission flags of this client are applied to `doc`.
  Status AddDocumentJSON(Document& doc) const { return AddDocumentJSONContext({}, doc); }
  Status AddDocumentJSONContext(const CancelToken& ctx, Document& doc) const;
  Status AddPage(std::string_view url, std::string_view title, std::string_view text) const;
  Result<bool> DocumentExists(std::string_view url) const { return DocumentExistsContext({}, url); }
  Result<bool> DocumentExistsContext(const CancelToken& ctx, std::string_view url) const;
  // The stored document of exactly this URL, or nullopt when the server
  // holds none.
  Result<std::optional<Document>> GetDocumentContext(const CancelToken& ctx, std::string_view url) const;
  // Deletes the document of exactly this URL.
  Status DeleteDocument(std::string_view url) const;
  Status DeleteDocuments(std::string_view query) const;
  Result<std::uint64_t> CountDocumentsForDeletion(std::string_view query) const;
  Result<server::types::UpdateDocumentsResult> UpdateDocuments(std::string_view query,
                                                               const server::types::DocumentChanges& changes,
                                                               bool dry_run) const;
  Status UpdateLabel(std::string_view url, std::string_view label) const;
  Result<PreviewResponse> FetchPreview(std::string_view url) const;

  // Maintenance.
  Status Reindex(bool skip_sensitive, bool detect_languages) const;
  // The counts as far as decoded come back in `out` also on failure.
  Status Cleanup(CleanupResult& out) const;
  Result<server::types::PurgeResult> Purge(const CancelToken& ctx, TimePoint before, bool versions, bool history,
                                           bool crawl_jobs, bool dry_run) const;
  // Asks the server to load its configuration again. A server that tells
  // which file is now in force fills `outcome`.
  struct ReloadOutcome {
    bool reported = false;  // the server told the two things below
    std::string file;       // the configuration file in force, empty for none
    bool changed = true;    // the sources differed from the replaced ones
  };
  Status Reload(const CancelToken& ctx, ReloadOutcome* outcome = nullptr) const;

  // History, rules and aliases. FetchHistory and FetchRules leave what was
  // decoded in `out` also on failure.
  Status FetchHistory(std::vector<HistoryItem>& out) const;
  Status PostHistory(std::string_view query, std::string_view url, std::string_view title) const;
  Status DeleteHistoryEntry(std::string_view query, std::string_view url) const;
  Status FetchRules(RulesResponse& out) const;
  Status SaveRules(std::string_view skip, std::string_view priority,
                   std::optional<std::string_view> versioning = std::nullopt,
                   std::optional<std::string_view> allow = std::nullopt) const;
  Status AddAlias(std::string_view keyword, std::string_view value) const;
  Status DeleteAlias(std::string_view keyword) const;

  Result<SearchResults> Search(const SearchQuery& query) const;

  // Batched submission: one outcome per document in input order, or on
  // failure the outcomes of the documents before the failed request.
  // The submission flags are applied to every document.
  struct BatchOutcome {
    std::vector<AddDocumentResult> results;
    std::optional<Error> error;
  };
  BatchOutcome AddDocumentsJSON(std::vector<Document>& docs) const;
  // The server's batch body limit, asked for once per client.
  std::int64_t MaxBatchBodyBytes() const;

  // Building blocks, public for the commands that need raw access.
  using ReplyHandler = std::function<Status(const platform::http::Response&)>;
  // Sends one request through the client's transport; `guard` forces the
  // same-origin check on redirects even without an access token.
  Status requestWithClient(const CancelToken& ctx, bool guard, std::string_view method, std::string_view path,
                           const ReplyHandler& handler, std::string body = {},
                           std::string_view content_type = {}) const;
  // A request with an optional JSON body whose reply is checked and, with a
  // decoder, decoded as its first JSON value.
  Status requestJSON(const CancelToken& ctx, std::string_view method, std::string_view path,
                     const nlohmann::ordered_json* body,
                     const std::function<Status(const nlohmann::json&)>& decode, bool guard = false) const;
  // A POST of form values (encoded with keys in ascending order).
  Status postForm(std::string_view path, std::vector<std::pair<std::string, std::string>> values) const;

  // The batch body of already encoded operations, in one buffer of its
  // exact size.
  static std::string encodeBatch(std::span<const std::string> ops);

 private:
  Client();
  friend Option WithHTTPClient(platform::http::Client);
  friend Option WithTimeout(std::chrono::milliseconds);
  friend Option WithUserAgent(std::string);
  friend Option WithAccessToken(std::string);
  friend Option WithTargetUserID(std::uint64_t);
  friend Option WithIgnoreRules();
  friend Option WithAllowSensitive();
  friend Option WithStop(CancelToken);

  void applySubmissionFlags(Document& doc) const;
  Error transportError(std::string_view method, std::string_view url, const Error& err) const;
  Status submitAddDocumentBatch(std::span<const std::string> ops, std::vector<AddDocumentResult>& out) const;
  Status sendAddDocumentBatch(std::string body, std::size_t n, std::vector<AddDocumentResult>& out) const;

  struct BatchLimit {
    std::once_flag once;
    std::int64_t bytes = kDefaultBatchBodyBytes;
  };

  std::string baseURL_;
  std::optional<platform::http::Client> httpClient_;
  std::optional<Error> setupError_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::string userAgent_;
  std::string accessToken_;
  std::optional<std::uint64_t> targetUserID_;
  bool allowSensitive_ = false;
  bool ignoreRules_ = false;
  CancelToken stop_;
  std::unique_ptr<BatchLimit> batch_;
};

// The form encoding of `values`, keys in ascending order; a blank becomes
// "+".
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values);
// `s` escaped as a URL query component (a blank becomes "+").
std::string QueryEscape(std::string_view s);
// `url` with any user name and password replaced by "***".
std::string RedactURL(std::string_view url);

}  // namespace vesko::client

#endif  // VESKO_CLIENT_CLIENT_H_
