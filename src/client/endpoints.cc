// The operations of the server's API endpoints.
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "client/client.h"

namespace vesko::client {

using nlohmann::json;
using nlohmann::ordered_json;
namespace types = server::types;

namespace {

// Converts a record of the shared types to the ordered form the requests
// are written in.
ordered_json Ordered(const json& j) { return ordered_json(j); }

// A URL query term that matches exactly this URL: the query language's
// quoted form, so that no character of the URL acts as an operator.
std::string URLQuery(std::string_view url) {
  // A URL such as a"b\c becomes url:"a\"b\\c". Without the extra backslashes, a quote inside the
  // URL would end the quoted term early, and the rest would be read as further query syntax.
  // DeleteDocument depends on this, since its result decides what gets deleted.
  std::string q = "url:\"";
  for (char c : url) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

// Builds the response handler for endpoints whose whole body decodes into one value. The handler
// holds a reference to out, not a copy, so out must outlive the request. The callers here meet
// this by passing a local or their own output parameter to a request that finishes before they
// return.
template <class T>
std::function<Status(const json&)> Into(T& out) {
  return [&out](const json& j) { return FromJSON(j, out); };
}

}  // namespace

// Changes the caller's document in place. Flags are only ever switched on: when a client option is
// off, whatever the document already carries is left as it was.
void Client::applySubmissionFlags(Document& doc) const {
  if (allowSensitive_) doc.SkipSensitiveCheck = true;
  if (ignoreRules_) {
    // Metadata may be unset, and it must hold a value before it is dereferenced below. Metadata
    // that is already there keeps its other entries.
    if (!doc.Metadata) doc.Metadata.emplace();
    (*doc.Metadata)["ignore_skip_rules"] = true;
  }
}

Result<ServerConfig> Client::FetchConfigContext(const CancelToken& ctx) const {
  ServerConfig out;
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "GET", "/api/config", nullptr, Into(out)));
  return out;
}

Result<std::vector<types::DiagnosticCheck>> Client::FetchDiagnostics(const CancelToken& ctx) const {
  std::vector<types::DiagnosticCheck> out;
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "GET", "/api/diagnostics", nullptr, [&](const json& j) -> Status {
    // A null body counts as an empty list, while any other value that is not an array is an error.
    // One check that fails to decode fails the whole call, so callers never get a partial list.
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail("decoding response: expected a JSON list");
    out.reserve(j.size());
    for (const json& e : j) {
      VESKO_ASSIGN_OR_RETURN(types::DiagnosticCheck c, types::DiagnosticCheckFromJSON(e));
      out.push_back(std::move(c));
    }
    return Ok();
  }));
  return out;
}

Result<UserInfo> Client::GetUser(const CancelToken& ctx, std::string_view username) const {
  // The trimmed view serves only to reject names that are empty or all whitespace. The request and
  // the later comparison use the username exactly as given, so surrounding spaces are significant.
  std::string_view trimmed = username;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty()) return Fail("username must not be empty");
  // Stays unset when the response has no users field or a null one, which is reported as an
  // invalid response. A list that is present but empty means instead that the user was not found.
  std::optional<std::vector<UserInfo>> users;
  const std::string path = "/api/users?" + EncodeForm({{"limit", "1"}, {"username", std::string(username)}});
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "GET", path, nullptr, [&](const json& j) -> Status {
    if (!j.is_object()) return Fail("decoding response: expected a JSON object");
    auto it = j.find("users");
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail("decoding response: field users has the wrong type");
    users.emplace();
    for (const json& e : *it) {
      UserInfo u;
      if (!e.is_null()) VESKO_RETURN_IF_ERROR(FromJSON(e, u));
      users->push_back(std::move(u));
    }
    return Ok();
  }));
  if (!users) return Fail("invalid user lookup response");
  if (users->empty()) return Fail(fmt::format("user {} not found", Quote(username)));
  // The reply is not taken on faith: it must hold exactly one user, with a nonzero ID and exactly
  // the requested name. A server that matched names loosely, say returning "Bob" for "bob", would
  // be caught here rather than handing back the wrong account.
  if (users->size() != 1 || (*users)[0].ID == 0 || (*users)[0].Username != username) {
    return Fail("invalid user lookup response");
  }
  return std::move((*users)[0]);
}

Result<UserInfo> Client::CreateUser(const CancelToken& ctx, std::string_view username, std::string_view password,
                                    bool is_admin) const {
  ordered_json body = ordered_json::object();
  body["username"] = username;
  body["password"] = password;
  body["is_admin"] = is_admin;
  UserInfo out;
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "POST", "/api/users", &body, Into(out), /*guard=*/true));
  // The created account must echo the requested name and admin flag and carry a nonzero ID. A
  // failure here comes after the request succeeded, so the account may already exist on the
  // server.
  if (out.ID == 0 || out.Username != username || out.IsAdmin != is_admin) {
    return Fail("invalid user creation response");
  }
  return out;
}

// Updates a user on the condition of a known revision: the caller passes the revision it last saw,
// and the reply must show the next one. The arguments are checked before anything is sent.
Result<UserUpdateResult> Client::UpdateUser(const CancelToken& ctx, std::uint64_t user_id,
                                            const UserUpdate& update) const {
  if (user_id == 0) return Fail("user ID must be positive");
  // One below the largest signed 64-bit value, so that the Revision + 1 expected in the reply
  // still fits in that range. The highest accepted revision is 9223372036854775806.
  constexpr std::uint64_t kMaxRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;
  if (update.Revision < 1 || update.Revision > kMaxRevision) {
    return Fail("a valid current user revision is required");
  }
  const ordered_json body = ToJSON(update);
  UserUpdateResult out;
  VESKO_RETURN_IF_ERROR(
      requestJSON(ctx, "PATCH", fmt::format("/api/users/{}", user_id), &body, Into(out), /*guard=*/true));
  // An update sent with revision 7 must come back with revision 8. Name and admin flag are
  // compared only if the update set them. The last condition requires a token exactly when one was
  // asked for: a missing token after a regeneration request fails, and so does an unrequested
  // token.
  const bool ok = out.ID == user_id && !out.Username.empty() && out.Revision == update.Revision + 1 &&
                  (!update.Username || out.Username == *update.Username) &&
                  (!update.IsAdmin || out.IsAdmin == *update.IsAdmin) &&
                  out.Token.empty() != update.RegenerateToken;
  if (!ok) return Fail("invalid user update response");
  return out;
}

Result<std::string> Client::GetUserToken(const CancelToken& ctx, std::uint64_t user_id) const {
  if (user_id == 0) return Fail("user ID must be positive");
  std::string token;
  VESKO_RETURN_IF_ERROR(
      requestJSON(ctx, "GET", fmt::format("/api/users/{}/token", user_id), nullptr, [&](const json& j) -> Status {
        if (!j.is_object()) return Fail("decoding response: expected a JSON object");
        auto it = j.find("token");
        // A missing or null token is let through here and leaves the string empty, so it ends in
        // the same error below as an empty token.
        if (it == j.end() || it->is_null()) return Ok();
        if (!it->is_string()) return Fail("decoding response: field token has the wrong type");
        token = it->get<std::string>();
        return Ok();
      }));
  if (token.empty()) return Fail("invalid user token response");
  return token;
}

Result<DeleteUserResult> Client::DeleteUser(const CancelToken& ctx, std::uint64_t user_id, bool purge) const {
  if (user_id == 0) return Fail("user ID must be positive");
  std::string path = fmt::format("/api/users/{}", user_id);
  if (purge) path += "?purge=true";
  DeleteUserResult out;  // deleted_documents starts at -1 so that its absence shows
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "DELETE", path, nullptr, Into(out)));
  // Without purge, the count must be present and exactly 0, so a reply that reports removed
  // documents is rejected. With purge, any count from 0 up is accepted.
  if (out.ID != user_id || out.Username.empty() || out.DeletedDocuments < 0 ||
      (!purge && out.DeletedDocuments != 0)) {
    return Fail("invalid user deletion response");
  }
  return out;
}

Status Client::AddDocumentJSONContext(const CancelToken& ctx, Document& doc) const {
  // Must run before the document is serialized, or the flags would not reach the request. The
  // caller's document keeps these changes after the call.
  applySubmissionFlags(doc);
  const ordered_json body = ToJSON(doc);
  return requestJSON(ctx, "POST", "/api/add", &body, nullptr);
}

Status Client::AddPage(std::string_view url, std::string_view title, std::string_view text) const {
  return postForm("/api/add", {{"url", std::string(url)}, {"title", std::string(title)}, {"text", std::string(text)}});
}

Result<bool> Client::DocumentExistsContext(const CancelToken& ctx, std::string_view url) const {
  bool exists = false;
  // Works on the raw response because a 404 is an ordinary answer here, meaning false, and not an
  // error. Other statuses outside 200 to 299 fail, and within that range only 200 counts as
  // existing: a 204 gives false.
  VESKO_RETURN_IF_ERROR(requestWithClient(ctx, false, "HEAD", "/api/document?url=" + QueryEscape(url),
                                          [&](const platform::http::Response& resp) -> Status {
                                            if (resp.status == 404) return Ok();
                                            if (resp.status < 200 || resp.status > 299) {
                                              return Fail(MakeHTTPError(resp.status, resp.body).AsError());
                                            }
                                            exists = resp.status == 200;
                                            return Ok();
                                          }));
  return exists;
}

Result<std::optional<Document>> Client::GetDocumentContext(const CancelToken& ctx, std::string_view url) const {
  std::optional<Document> out;
  VESKO_RETURN_IF_ERROR(requestWithClient(ctx, false, "GET", "/api/document?url=" + QueryEscape(url),
                                          [&](const platform::http::Response& resp) -> Status {
                                            // Leaves the optional empty, so callers can tell a
                                            // document that does not exist from a request that
                                            // failed.
                                            if (resp.status == 404) return Ok();
                                            if (resp.status < 200 || resp.status > 299) {
                                              return Fail(MakeHTTPError(resp.status, resp.body).AsError());
                                            }
                                            // With exceptions off, malformed JSON yields a
                                            // discarded value, which is not an object and so fails
                                            // the next check.
                                            json j = json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
                                            if (!j.is_object()) return Fail("decoding response: expected a JSON object");
                                            Document doc;
                                            VESKO_RETURN_IF_ERROR(FromJSON(j, doc));
                                            out = std::move(doc);
                                            return Ok();
                                          }));
  return out;
}

Status Client::DeleteDocument(std::string_view url) const { return DeleteDocuments(URLQuery(url)); }

Status Client::DeleteDocuments(std::string_view query) const {
  ordered_json body = ordered_json::object();
  body["query"] = query;
  return requestJSON({}, "POST", "/api/delete", &body, nullptr);
}

Result<std::uint64_t> Client::CountDocumentsForDeletion(std::string_view query) const {
  ordered_json body = ordered_json::object();
  body["query"] = query;
  // This field is all that separates the preview from the real deletion in DeleteDocuments, which
  // posts to the same path with the same query. Dropping it would turn counting into deleting.
  body["dry_run"] = true;
  std::optional<std::uint64_t> matched;
  VESKO_RETURN_IF_ERROR(requestJSON({}, "POST", "/api/delete", &body, [&](const json& j) -> Status {
    if (!j.is_object()) return Fail("decoding response: expected a JSON object");
    auto it = j.find("matched");
    if (it == j.end() || it->is_null()) return Ok();
    // The parser stores non-negative integers as unsigned, so 12 passes while -1, 12.0 and "12"
    // are refused.
    if (!it->is_number_unsigned()) return Fail("decoding response: field matched has the wrong type");
    matched = it->get<std::uint64_t>();
    return Ok();
  }));
  if (!matched) return Fail("deletion preview response is missing the matched count");
  return *matched;
}

Result<types::UpdateDocumentsResult> Client::UpdateDocuments(std::string_view query,
                                                             const types::DocumentChanges& changes,
                                                             bool dry_run) const {
  types::UpdateDocumentsRequest req;
  req.Query = std::string(query);
  req.Changes = changes;
  req.DryRun = dry_run;
  // The request in its documented key order.
  ordered_json body = ordered_json::object();
  body["query"] = req.Query;
  ordered_json ch = ordered_json::object();
  // The shared json type sorts its keys by name, so the fields are copied one by one into an
  // ordered object. Only keys in this list are sent: a new field in DocumentChanges has to be
  // added here too, or it is silently left out. Keys absent from the shared form are skipped.
  const json shared = types::ToJSON(req.Changes);
  for (const char* key : {"user_id", "label", "title", "language"}) {
    if (auto it = shared.find(key); it != shared.end()) ch[key] = Ordered(*it);
  }
  body["changes"] = std::move(ch);
  if (req.DryRun) body["dry_run"] = true;
  types::UpdateDocumentsResult out;
  VESKO_RETURN_IF_ERROR(requestJSON({}, "POST", "/api/update", &body, [&](const json& j) -> Status {
    VESKO_ASSIGN_OR_RETURN(out, types::UpdateDocumentsResultFromJSON(j));
    return Ok();
  }));
  return out;
}

Status Client::UpdateLabel(std::string_view url, std::string_view label) const {
  ordered_json body = ordered_json::object();
  body["url"] = url;
  body["label"] = label;
  return requestJSON({}, "POST", "/api/label", &body, nullptr);
}

Result<PreviewResponse> Client::FetchPreview(std::string_view url) const {
  PreviewResponse out;
  VESKO_RETURN_IF_ERROR(requestJSON({}, "GET", "/api/preview?url=" + QueryEscape(url), nullptr, Into(out)));
  return out;
}

Status Client::Reindex(bool skip_sensitive, bool detect_languages) const {
  ordered_json body = ordered_json::object();
  body["skipSensitive"] = skip_sensitive;
  body["detectLanguages"] = detect_languages;
  return requestJSON({}, "POST", "/api/reindex", &body, nullptr);
}

Status Client::Cleanup(CleanupResult& out) const { return requestJSON({}, "POST", "/api/cleanup", nullptr, Into(out)); }

Result<types::PurgeResult> Client::Purge(const CancelToken& ctx, TimePoint before, bool versions, bool history,
                                         bool crawl_jobs, bool dry_run) const {
  types::PurgeRequest req;
  req.Before = before;
  req.Versions = versions;
  req.History = history;
  req.CrawlJobs = crawl_jobs;
  req.DryRun = dry_run;
  // Rejects an invalid request before anything is sent to the server.
  VESKO_RETURN_IF_ERROR(req.Validate());
  ordered_json body = ordered_json::object();
  const json shared = types::ToJSON(req);
  // As in UpdateDocuments, this list sets both the order and the selection of what is sent, so a
  // new request field must be added here.
  for (const char* key : {"before", "versions", "history", "crawl_jobs", "dry_run"}) {
    if (auto it = shared.find(key); it != shared.end()) body[key] = Ordered(*it);
  }
  std::optional<types::PurgeResult> out;
  VESKO_RETURN_IF_ERROR(requestJSON(ctx, "POST", "/api/purge", &body, [&](const json& j) -> Status {
    if (!j.is_object()) return Fail("invalid purge response");
    VESKO_ASSIGN_OR_RETURN(out, types::PurgeResultFromJSON(j));
    return Ok();
  }));
  // The reply must confirm the same mode as the request, so that a dry run is never reported as a
  // real purge, nor a real purge as a dry run.
  if (!out || out->DryRun != dry_run) return Fail("invalid purge response");
  for (std::int64_t n : {out->Versions, out->HistoryEntries, out->HistoryQueries, out->HistoryURLs, out->CrawlJobs,
                         out->CrawlURLs}) {
    if (n < 0) return Fail("invalid purge count");
  }
  return *out;
}

// Appends to out without clearing it, so entries already there stay. If an entry fails to decode,
// those added before it remain in out although the call returns an error. A null entry is kept as
// a default item, and a missing or null list adds nothing.
Status Client::FetchHistory(std::vector<HistoryItem>& out) const {
  return requestJSON({}, "GET", "/api/history?opened=true", nullptr, [&](const json& j) -> Status {
    if (!j.is_object()) return Fail("decoding response: expected a JSON object");
    auto it = j.find("documents");
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail("decoding response: field documents has the wrong type");
    for (const json& e : *it) {
      HistoryItem h;
      if (!e.is_null()) VESKO_RETURN_IF_ERROR(FromJSON(e, h));
      out.push_back(std::move(h));
    }
    return Ok();
  });
}

Status Client::PostHistory(std::string_view query, std::string_view url, std::string_view title) const {
  ordered_json body = ordered_json::object();
  body["url"] = url;
  if (!title.empty()) body["title"] = title;
  body["query"] = query;
  return requestJSON({}, "POST", "/api/history", &body, nullptr);
}

Status Client::DeleteHistoryEntry(std::string_view query, std::string_view url) const {
  ordered_json body = ordered_json::object();
  body["url"] = url;
  body["query"] = query;
  // PostHistory uses the same path to record an entry, and this field marks the request as a
  // removal instead.
  body["delete"] = true;
  return requestJSON({}, "POST", "/api/history", &body, nullptr);
}

Status Client::FetchRules(RulesResponse& out) const { return requestJSON({}, "GET", "/api/rules", nullptr, Into(out)); }

// The two optional arguments treat absence differently. An unset versioning is sent as an empty
// field, just like an empty string, while an unset allow is left out of the form, so the server
// can tell it from an allow list that is set but empty.
Status Client::SaveRules(std::string_view skip, std::string_view priority, std::optional<std::string_view> versioning,
                         std::optional<std::string_view> allow) const {
  std::vector<std::pair<std::string, std::string>> form{
      {"skip", std::string(skip)},
      {"priority", std::string(priority)},
      {"versioning", std::string(versioning.value_or(""))},
  };
  if (allow) form.emplace_back("allow", std::string(*allow));
  return postForm("/api/rules", std::move(form));
}

Status Client::AddAlias(std::string_view keyword, std::string_view value) const {
  return postForm("/api/add_alias", {{"alias-keyword", std::string(keyword)}, {"alias-value", std::string(value)}});
}

Status Client::DeleteAlias(std::string_view keyword) const {
  return postForm("/api/delete_alias", {{"alias", std::string(keyword)}});
}

Result<SearchResults> Client::Search(const SearchQuery& query) const {
  // The query travels as compact JSON inside a URL parameter. The replace handler swaps invalid
  // UTF-8 for the replacement character; the default handler would throw from dump, outside the
  // try block below.
  const std::string q = ToJSON(query).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  SearchResults out;
  VESKO_RETURN_IF_ERROR(requestWithClient({}, false, "GET", "/search?query=" + QueryEscape(q),
                                          [&](const platform::http::Response& resp) -> Status {
                                            if (resp.status < 200 || resp.status > 299) {
                                              return Fail(MakeHTTPError(resp.status, resp.body).AsError());
                                            }
                                            json j;
                                            // Parse errors are turned into a failed Status that
                                            // keeps the parser's message, so malformed JSON
                                            // reaches the caller as an ordinary error and not as
                                            // an exception.
                                            try {
                                              j = json::parse(resp.body);  // the whole body: one value only
                                            } catch (const json::exception& e) {
                                              return Fail(fmt::format("decoding response: {}", e.what()));
                                            }
                                            return FromJSON(j, out);
                                          }));
  return out;
}

}  // namespace vesko::client
