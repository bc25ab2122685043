#include "server/types/types.h"

#include <fmt/format.h>

namespace vesko::server::types {

using nlohmann::json;

namespace {

template <class T>
Status Get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    return Fail(fmt::format("field {} has the wrong type", key));
  }
  return Ok();
}

template <class T>
Status GetOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  T v{};
  VESKO_RETURN_IF_ERROR(Get(j, key, v));
  out = std::move(v);
  return Ok();
}

Status GetMap(const json& j, const char* key, JSONMap& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(fmt::format("field {} has the wrong type", key));
  for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e.value();
  return Ok();
}

Status RequireObject(const json& j) {
  if (!j.is_object()) return Fail("expected a JSON object");
  return Ok();
}

json MapJSON(const JSONMap& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

json ToJSON(const DocumentChanges& v) {
  json j = json::object();
  if (v.UserID) j["user_id"] = *v.UserID;
  if (v.Label) j["label"] = *v.Label;
  if (v.Title) j["title"] = *v.Title;
  if (v.Language) j["language"] = *v.Language;
  return j;
}

json ToJSON(const UpdateDocumentsRequest& v) {
  json j = {{"query", v.Query}, {"changes", ToJSON(v.Changes)}};
  if (v.DryRun) j["dry_run"] = true;
  return j;
}

json ToJSON(const UpdateDocumentsResult& v) {
  return {{"matched", v.Matched}, {"updated", v.Updated}, {"unchanged", v.Unchanged}, {"conflicts", v.Conflicts}};
}

Status PurgeRequest::Validate() const {
  if (!Versions && !History && !CrawlJobs) return Fail("select versions, history, or crawl_jobs to purge");
  if (IsZeroTime(Before) || Before > Now()) return Fail("before must be a nonzero timestamp in the past");
  return Ok();
}

json ToJSON(const PurgeRequest& v) {
  json j = {{"before", FormatRFC3339Nano(v.Before)}};
  if (v.Versions) j["versions"] = true;
  if (v.History) j["history"] = true;
  if (v.CrawlJobs) j["crawl_jobs"] = true;
  if (v.DryRun) j["dry_run"] = true;
  return j;
}

json ToJSON(const PurgeResult& v) {
  return {{"dry_run", v.DryRun},
          {"versions", v.Versions},
          {"history_entries", v.HistoryEntries},
          {"history_queries", v.HistoryQueries},
          {"history_urls", v.HistoryURLs},
          {"crawl_jobs", v.CrawlJobs},
          {"crawl_urls", v.CrawlURLs}};
}

json ToJSON(const DiagnosticCheck& v) {
  return {{"name", v.Name}, {"status", v.Status}, {"message", v.Message}};
}

json ToJSON(const PreviewDocumentDetails& v) {
  return {{"type", v.Type},     {"language", v.Language}, {"label", v.Label},
          {"visits", v.Visits}, {"user_id", v.UserID},    {"metadata", MapJSON(v.Metadata)}};
}

json ToJSON(const DocumentPreviewResponse& v) {
  json j = {{"title", v.Title},     {"content", v.Content}, {"template", v.Template},
            {"added", v.Added},     {"updated", v.Updated}, {"details", ToJSON(v.Details)}};
  if (!v.Meta.empty()) j["meta"] = MapJSON(v.Meta);
  if (v.VersionID != 0) j["version_id"] = v.VersionID;
  if (v.VersionCreatedAt) j["version_created_at"] = FormatRFC3339Nano(*v.VersionCreatedAt);
  if (v.VersionCount != 0) j["version_count"] = v.VersionCount;
  return j;
}

Result<DocumentChanges> DocumentChangesFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  DocumentChanges v;
  VESKO_RETURN_IF_ERROR(GetOptional(j, "user_id", v.UserID));
  VESKO_RETURN_IF_ERROR(GetOptional(j, "label", v.Label));
  VESKO_RETURN_IF_ERROR(GetOptional(j, "title", v.Title));
  VESKO_RETURN_IF_ERROR(GetOptional(j, "language", v.Language));
  return v;
}

Result<UpdateDocumentsRequest> UpdateDocumentsRequestFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  UpdateDocumentsRequest v;
  VESKO_RETURN_IF_ERROR(Get(j, "query", v.Query));
  if (auto it = j.find("changes"); it != j.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(v.Changes, DocumentChangesFromJSON(*it));
  }
  VESKO_RETURN_IF_ERROR(Get(j, "dry_run", v.DryRun));
  return v;
}

Result<UpdateDocumentsResult> UpdateDocumentsResultFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  UpdateDocumentsResult v;
  VESKO_RETURN_IF_ERROR(Get(j, "matched", v.Matched));
  VESKO_RETURN_IF_ERROR(Get(j, "updated", v.Updated));
  VESKO_RETURN_IF_ERROR(Get(j, "unchanged", v.Unchanged));
  VESKO_RETURN_IF_ERROR(Get(j, "conflicts", v.Conflicts));
  return v;
}

Result<PurgeRequest> PurgeRequestFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  PurgeRequest v;
  if (auto it = j.find("before"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("field before has the wrong type");
    VESKO_ASSIGN_OR_RETURN(ZonedTime t, ParseRFC3339(it->get<std::string>()));
    v.Before = t.time;
  }
  VESKO_RETURN_IF_ERROR(Get(j, "versions", v.Versions));
  VESKO_RETURN_IF_ERROR(Get(j, "history", v.History));
  VESKO_RETURN_IF_ERROR(Get(j, "crawl_jobs", v.CrawlJobs));
  VESKO_RETURN_IF_ERROR(Get(j, "dry_run", v.DryRun));
  return v;
}

Result<PurgeResult> PurgeResultFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  PurgeResult v;
  VESKO_RETURN_IF_ERROR(Get(j, "dry_run", v.DryRun));
  VESKO_RETURN_IF_ERROR(Get(j, "versions", v.Versions));
  VESKO_RETURN_IF_ERROR(Get(j, "history_entries", v.HistoryEntries));
  VESKO_RETURN_IF_ERROR(Get(j, "history_queries", v.HistoryQueries));
  VESKO_RETURN_IF_ERROR(Get(j, "history_urls", v.HistoryURLs));
  VESKO_RETURN_IF_ERROR(Get(j, "crawl_jobs", v.CrawlJobs));
  VESKO_RETURN_IF_ERROR(Get(j, "crawl_urls", v.CrawlURLs));
  return v;
}

Result<DiagnosticCheck> DiagnosticCheckFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  DiagnosticCheck v;
  VESKO_RETURN_IF_ERROR(Get(j, "name", v.Name));
  VESKO_RETURN_IF_ERROR(Get(j, "status", v.Status));
  VESKO_RETURN_IF_ERROR(Get(j, "message", v.Message));
  return v;
}

Result<DocumentPreviewResponse> DocumentPreviewResponseFromJSON(const json& j) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  DocumentPreviewResponse v;
  VESKO_RETURN_IF_ERROR(Get(j, "title", v.Title));
  VESKO_RETURN_IF_ERROR(Get(j, "content", v.Content));
  VESKO_RETURN_IF_ERROR(Get(j, "template", v.Template));
  VESKO_RETURN_IF_ERROR(Get(j, "added", v.Added));
  VESKO_RETURN_IF_ERROR(Get(j, "updated", v.Updated));
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    VESKO_RETURN_IF_ERROR(RequireObject(*it));
    VESKO_RETURN_IF_ERROR(Get(*it, "type", v.Details.Type));
    VESKO_RETURN_IF_ERROR(Get(*it, "language", v.Details.Language));
    VESKO_RETURN_IF_ERROR(Get(*it, "label", v.Details.Label));
    VESKO_RETURN_IF_ERROR(Get(*it, "visits", v.Details.Visits));
    VESKO_RETURN_IF_ERROR(Get(*it, "user_id", v.Details.UserID));
    VESKO_RETURN_IF_ERROR(GetMap(*it, "metadata", v.Details.Metadata));
  }
  VESKO_RETURN_IF_ERROR(GetMap(j, "meta", v.Meta));
  VESKO_RETURN_IF_ERROR(Get(j, "version_id", v.VersionID));
  if (auto it = j.find("version_created_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("field version_created_at has the wrong type");
    VESKO_ASSIGN_OR_RETURN(ZonedTime t, ParseRFC3339(it->get<std::string>()));
    v.VersionCreatedAt = t.time;
  }
  VESKO_RETURN_IF_ERROR(Get(j, "version_count", v.VersionCount));
  return v;
}

}  // namespace vesko::server::types
