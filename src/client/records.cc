/*
 * Turns server JSON into the client's records and turns documents, queries and account changes
 * back into JSON. A FromJSON decoder first makes sure it has an object, then hands keys to the
 * typed helpers Get, GetMap and GetList, which write straight into the caller's record. Larger
 * records decode their nested ones through the same overload set, so a search result reaches
 * documents, hits and facets by way of GetList or direct calls. Decoding stops at the first
 * failure, and fields read before it stay written. The ToJSON side builds ordered objects, so the
 * order of the assignments is the order of the keys on output.
 */
#include "client/records.h"

#include <fmt/format.h>

namespace vesko::client {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Names just the innermost key, with no path: a text value for the count of a term deep inside the
// facets reports "field count".
Status WrongType(const char* key) { return Fail(fmt::format("decoding response: field {} has the wrong type", key)); }

// Needed because find on a JSON array, string or number gives end(), which Get takes for an absent
// key. Without this check such a reply would decode as a success with no field filled in.
Status RequireObject(const json& j) {
  if (!j.is_object()) return Fail("decoding response: expected a JSON object");
  return Ok();
}

// Reads one scalar, choosing the accepted JSON kind from the type of the target at compile time.
// The branch order matters: bool also counts as an unsigned integral type in C++, and unsigned
// types are integral too, so the narrower tests must come first. The target is assigned after the
// checks, so a refused value leaves it as it was.
template <class T>
Status Get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return WrongType(key);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return WrongType(key);
    } else if constexpr (std::is_floating_point_v<T>) {
      // Whole numbers pass as well, so a score sent as 1 is read as 1.0.
      if (!it->is_number()) return WrongType(key);
    } else if constexpr (std::is_unsigned_v<T>) {
      // The parser stores a non-negative whole number as unsigned, so 5 passes while -5 and 5.0
      // are refused. A json value built in C++ from a signed int counts as signed even when
      // positive, and would be refused here.
      if (!it->is_number_unsigned()) return WrongType(key);
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return WrongType(key);
      // is_number_integer is also true for unsigned values. One such as 9223372036854775808, one
      // above INT64_MAX, would come out negative in an int64_t, so it is refused.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return WrongType(key);
      }
    }
    out = it->get<T>();
  } catch (const json::exception&) {
    return WrongType(key);
  }
  return Ok();
}

// Merges into the map: keys already in it are overwritten or kept, not cleared. Values are stored
// as raw JSON of whatever kind, nulls included.
Status GetMap(const json& j, const char* key, JSONMap& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return WrongType(key);
  for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e.value();
  return Ok();
}

// A list of records; each element is decoded by FromJSON.
template <class T>
Status GetList(const json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return WrongType(key);
  // A list that is present replaces the old one, so an empty array empties it, whereas null or an
  // absent key keeps it. The clear comes after the array check, so a value of the wrong kind
  // leaves the old list alone.
  out.clear();
  out.reserve(it->size());
  for (const json& e : *it) {
    // A fresh value for each element, so keys missing from one record can't pick up values from
    // the record before it.
    T v{};
    if constexpr (std::is_same_v<T, std::string>) {
      // A null is refused in a list of strings, unlike in a list of records.
      if (!e.is_string()) return WrongType(key);
      v = e.get<std::string>();
    } else {
      // A null record becomes a default one, which keeps length and positions: [null, {...}] gives
      // two entries, the second still at index 1.
      if (e.is_null()) {
        out.push_back(std::move(v));
        continue;
      }
      // The overload is chosen by T and is declared in the header, so the order of the decoders
      // below doesn't matter.
      VESKO_RETURN_IF_ERROR(FromJSON(e, v));
    }
    out.push_back(std::move(v));
  }
  return Ok();
}

}  // namespace

Status FromJSON(const json& j, TermCount& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "term", out.Term));
  VESKO_RETURN_IF_ERROR(Get(j, "count", out.Count));
  return Get(j, "label", out.Label);
}

Status FromJSON(const json& j, TermFacet& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(GetList(j, "terms", out.Terms));
  return Get(j, "other", out.Other);
}

Status FromJSON(const json& j, RangeCount& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "name", out.Name));
  return Get(j, "count", out.Count);
}

Status FromJSON(const json& j, FacetsResult& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  if (auto it = j.find("terms"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("terms");
    for (auto e = it->begin(); e != it->end(); ++e) {
      TermFacet f;
      // A facet sent as null still gets its entry, with no terms and a zero rest.
      if (!e.value().is_null()) VESKO_RETURN_IF_ERROR(FromJSON(e.value(), f));
      out.Terms[e.key()] = std::move(f);
    }
  }
  return GetList(j, "date_histogram", out.DateHistogram);
}

Status FromJSON(const json& j, SearchHistoryItem& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "url", out.URL));
  VESKO_RETURN_IF_ERROR(Get(j, "title", out.Title));
  VESKO_RETURN_IF_ERROR(Get(j, "text", out.Text));
  VESKO_RETURN_IF_ERROR(Get(j, "count", out.Count));
  VESKO_RETURN_IF_ERROR(Get(j, "pinned", out.Pinned));
  VESKO_RETURN_IF_ERROR(Get(j, "id", out.ID));
  VESKO_RETURN_IF_ERROR(Get(j, "domain", out.Domain));
  VESKO_RETURN_IF_ERROR(Get(j, "added", out.Added));
  VESKO_RETURN_IF_ERROR(Get(j, "updated", out.Updated));
  return Get(j, "add_count", out.AddCount);
}

Status FromJSON(const json& j, SemanticHit& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "doc_id", out.DocID));
  VESKO_RETURN_IF_ERROR(Get(j, "similarity", out.Similarity));
  VESKO_RETURN_IF_ERROR(Get(j, "matched_chunk", out.MatchedChunk));
  if (auto it = j.find("document"); it != j.end() && !it->is_null()) {
    // Decoded into a local first, so a failure inside the document leaves Doc untouched. A
    // document that is present replaces the earlier one whole instead of merging with it.
    Document d;
    VESKO_RETURN_IF_ERROR(FromJSON(*it, d));
    out.Doc = std::move(d);
  }
  return Ok();
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view String(DocType t) {
  switch (t) {
    case DocType::Web:
      return "web";
    case DocType::Local:
      return "local";
    case DocType::Remote:
      return "remote";
  }
  // Reached for numbers outside the enum, which the Document decoder lets through; type 7 ends up
  // here.
  return "unknown";
}

std::string Document::Key() const {
  // Zero means no owner. Owner 7 with the URL abc gives "7:abc".
  if (UserID == 0) return URL;
  return fmt::format("{}:{}", UserID, URL);
}

ordered_json ToJSON(const Document& v) {
  ordered_json j = ordered_json::object();
  AppendFields(j, v);
  return j;
}

// Kept apart from ToJSON so that a caller can put its own keys ahead of these in the same object.
// A key that `j` already holds keeps its place but takes the document's value.
void AppendFields(ordered_json& j, const Document& v) {
  if (!v.ID.empty()) j["id"] = v.ID;
  j["url"] = v.URL;
  j["domain"] = v.Domain;
  j["html"] = v.HTML;
  j["html_key"] = v.HTMLKey;
  j["title"] = v.Title;
  j["text"] = v.Text;
  j["favicon"] = v.Favicon;
  j["favicon_key"] = v.FaviconKey;
  j["score"] = v.Score;
  j["added"] = v.Added;
  j["updated"] = v.Updated;
  j["type"] = static_cast<int>(v.Type);
  j["language"] = v.Language;
  if (!v.LanguageOverride.empty()) j["language_override"] = v.LanguageOverride;
  j["user_id"] = v.UserID;
  j["label"] = v.Label;
  j["add_count"] = v.AddCount;
  // An empty map is written as {} and an absent one as null. The decoder skips null, so the
  // difference survives a round trip.
  if (v.Metadata) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, val] : *v.Metadata) m[k] = ordered_json(val);
    j["metadata"] = std::move(m);
  } else {
    j["metadata"] = nullptr;
  }
  j["skip_sensitive_check"] = v.SkipSensitiveCheck;
  j["processed"] = v.Processed;
}

ordered_json ToJSON(const SearchQuery& v) {
  ordered_json j = ordered_json::object();
  // The keys from here to include_text are written even when zero, empty or false; the later ones
  // appear just when set.
  j["text"] = v.Text;
  j["highlight"] = v.Highlight;
  j["limit"] = v.Limit;
  j["sort"] = v.Sort;
  j["date_from"] = v.DateFrom;
  j["date_to"] = v.DateTo;
  j["user_id"] = v.UserID;
  j["semantic_enabled"] = v.SemanticEnabled;
  j["semantic_threshold"] = v.SemanticThreshold;
  j["semantic_weight"] = v.SemanticWeight;
  j["page_key"] = v.PageKey;
  j["include_html"] = v.IncludeHTML;
  j["include_text"] = v.IncludeText;
  // A missing flag reads back as false in a fresh SearchQuery, so leaving it out loses nothing.
  if (v.Facets) j["facets"] = true;
  if (!v.FacetSizes.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, n] : v.FacetSizes) m[k] = n;
    j["facet_sizes"] = std::move(m);
  }
  if (v.FacetsOnly) j["facets_only"] = true;
  if (v.MatchAll) j["match_all"] = true;
  if (!v.PriorityPatterns.empty()) j["priority_patterns"] = v.PriorityPatterns;
  return j;
}

ordered_json ToJSON(const UserUpdate& v) {
  ordered_json j = ordered_json::object();
  j["revision"] = v.Revision;
  // These tests ask whether the optional holds a value, not what the value is. An IsAdmin holding
  // false is written as false, which is how admin rights are taken away, and a Username holding an
  // empty string is written too.
  if (v.Username) j["username"] = *v.Username;
  if (v.Password) j["password"] = *v.Password;
  if (v.IsAdmin) j["is_admin"] = *v.IsAdmin;
  if (v.RegenerateToken) j["regenerate_token"] = true;
  return j;
}

Status FromJSON(const json& j, Document& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "id", out.ID));
  VESKO_RETURN_IF_ERROR(Get(j, "url", out.URL));
  VESKO_RETURN_IF_ERROR(Get(j, "domain", out.Domain));
  VESKO_RETURN_IF_ERROR(Get(j, "html", out.HTML));
  VESKO_RETURN_IF_ERROR(Get(j, "html_key", out.HTMLKey));
  VESKO_RETURN_IF_ERROR(Get(j, "title", out.Title));
  VESKO_RETURN_IF_ERROR(Get(j, "text", out.Text));
  VESKO_RETURN_IF_ERROR(Get(j, "favicon", out.Favicon));
  VESKO_RETURN_IF_ERROR(Get(j, "favicon_key", out.FaviconKey));
  VESKO_RETURN_IF_ERROR(Get(j, "score", out.Score));
  VESKO_RETURN_IF_ERROR(Get(j, "added", out.Added));
  VESKO_RETURN_IF_ERROR(Get(j, "updated", out.Updated));
  // Starts from the current type so that an absent or null key keeps it. The detour through an int
  // is needed because Get handles plain scalars and strings, not enums.
  int type = static_cast<int>(out.Type);
  VESKO_RETURN_IF_ERROR(Get(j, "type", type));
  // Numbers without an enumerator are kept as they are, so a type of 7 is written back as 7.
  out.Type = static_cast<DocType>(type);
  VESKO_RETURN_IF_ERROR(Get(j, "language", out.Language));
  VESKO_RETURN_IF_ERROR(Get(j, "language_override", out.LanguageOverride));
  VESKO_RETURN_IF_ERROR(Get(j, "user_id", out.UserID));
  VESKO_RETURN_IF_ERROR(Get(j, "label", out.Label));
  VESKO_RETURN_IF_ERROR(Get(j, "add_count", out.AddCount));
  // The presence test is made here as well as in GetMap so that Metadata stays unset for null or
  // an absent key, instead of becoming an empty map.
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!out.Metadata) out.Metadata.emplace();
    VESKO_RETURN_IF_ERROR(GetMap(j, "metadata", *out.Metadata));
  }
  VESKO_RETURN_IF_ERROR(Get(j, "skip_sensitive_check", out.SkipSensitiveCheck));
  return Get(j, "processed", out.Processed);
}

Status FromJSON(const json& j, SearchQuery& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "text", out.Text));
  VESKO_RETURN_IF_ERROR(Get(j, "highlight", out.Highlight));
  VESKO_RETURN_IF_ERROR(Get(j, "limit", out.Limit));
  VESKO_RETURN_IF_ERROR(Get(j, "sort", out.Sort));
  VESKO_RETURN_IF_ERROR(Get(j, "date_from", out.DateFrom));
  VESKO_RETURN_IF_ERROR(Get(j, "date_to", out.DateTo));
  VESKO_RETURN_IF_ERROR(Get(j, "user_id", out.UserID));
  VESKO_RETURN_IF_ERROR(Get(j, "semantic_enabled", out.SemanticEnabled));
  VESKO_RETURN_IF_ERROR(Get(j, "semantic_threshold", out.SemanticThreshold));
  VESKO_RETURN_IF_ERROR(Get(j, "semantic_weight", out.SemanticWeight));
  VESKO_RETURN_IF_ERROR(Get(j, "page_key", out.PageKey));
  VESKO_RETURN_IF_ERROR(Get(j, "include_html", out.IncludeHTML));
  VESKO_RETURN_IF_ERROR(Get(j, "include_text", out.IncludeText));
  VESKO_RETURN_IF_ERROR(Get(j, "facets", out.Facets));
  // Read by hand because GetMap fills raw JSON values, while these must be integers; a null or 5.0
  // as a size fails the whole decode. Sizes merge into the map by key.
  if (auto it = j.find("facet_sizes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("facet_sizes");
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_number_integer()) return WrongType("facet_sizes");
      out.FacetSizes[e.key()] = e.value().get<std::int64_t>();
    }
  }
  VESKO_RETURN_IF_ERROR(Get(j, "facets_only", out.FacetsOnly));
  VESKO_RETURN_IF_ERROR(Get(j, "match_all", out.MatchAll));
  return GetList(j, "priority_patterns", out.PriorityPatterns);
}

Status FromJSON(const json& j, SearchResults& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  // An error reported by the server is only stored. An Ok status means the JSON could be decoded,
  // so callers must look at Error themselves.
  VESKO_RETURN_IF_ERROR(Get(j, "error", out.Error));
  VESKO_RETURN_IF_ERROR(Get(j, "total", out.Total));
  // Decoded in place, so keys missing from the echoed query leave what out.Query already held.
  if (auto it = j.find("query"); it != j.end() && !it->is_null()) VESKO_RETURN_IF_ERROR(FromJSON(*it, out.Query));
  VESKO_RETURN_IF_ERROR(GetList(j, "documents", out.Documents));
  VESKO_RETURN_IF_ERROR(GetList(j, "history", out.History));
  VESKO_RETURN_IF_ERROR(Get(j, "search_duration", out.SearchDuration));
  VESKO_RETURN_IF_ERROR(Get(j, "query_suggestion", out.QuerySuggestion));
  VESKO_RETURN_IF_ERROR(Get(j, "page_key", out.PageKey));
  VESKO_RETURN_IF_ERROR(GetList(j, "semantic_hits", out.SemanticHits));
  VESKO_RETURN_IF_ERROR(Get(j, "semantic_enabled", out.SemanticEnabled));
  if (auto it = j.find("facets"); it != j.end() && !it->is_null()) {
    // Built apart and moved in at the end, so Facets is set only from a fully decoded object and
    // stays unset when the key is absent in a fresh record.
    FacetsResult f;
    VESKO_RETURN_IF_ERROR(FromJSON(*it, f));
    out.Facets = std::move(f);
  }
  return Ok();
}

Status FromJSON(const json& j, ServerConfig& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  // The keys of this record are in camel case, unlike the snake case of the search and user
  // records. Lookup is exact, and a misspelt key would go unnoticed because absent keys are not
  // errors.
  VESKO_RETURN_IF_ERROR(Get(j, "authMode", out.AuthMode));
  VESKO_RETURN_IF_ERROR(Get(j, "authenticated", out.Authenticated));
  VESKO_RETURN_IF_ERROR(Get(j, "diagnosticsAvailable", out.DiagnosticsAvailable));
  VESKO_RETURN_IF_ERROR(Get(j, "semanticEnabled", out.SemanticEnabled));
  VESKO_RETURN_IF_ERROR(Get(j, "semanticWeight", out.SemanticWeight));
  return Get(j, "similarityThreshold", out.SimilarityThreshold);
}

Status FromJSON(const json& j, UserInfo& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "id", out.ID));
  VESKO_RETURN_IF_ERROR(Get(j, "username", out.Username));
  VESKO_RETURN_IF_ERROR(Get(j, "is_admin", out.IsAdmin));
  // Timestamps are text here, while those of a Document are integers; a number in this key fails.
  VESKO_RETURN_IF_ERROR(Get(j, "created_at", out.CreatedAt));
  VESKO_RETURN_IF_ERROR(Get(j, "updated_at", out.UpdatedAt));
  return Get(j, "revision", out.Revision);
}

Status FromJSON(const json& j, UserUpdateResult& out) {
  // The cast selects the UserInfo overload; without it the call would pick this same function and
  // recurse without end. That call also checks for an object, so Get can follow directly.
  VESKO_RETURN_IF_ERROR(FromJSON(j, static_cast<UserInfo&>(out)));
  return Get(j, "token", out.Token);
}

Status FromJSON(const json& j, DeleteUserResult& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "id", out.ID));
  VESKO_RETURN_IF_ERROR(Get(j, "username", out.Username));
  // The field starts at -1, so in a fresh record a reply without this key can be told apart from
  // one that reports 0 deleted documents.
  return Get(j, "deleted_documents", out.DeletedDocuments);
}

Status FromJSON(const json& j, CleanupResult& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "localDocumentsChecked", out.LocalDocumentsChecked));
  VESKO_RETURN_IF_ERROR(Get(j, "localDocumentsSkipped", out.LocalDocumentsSkipped));
  VESKO_RETURN_IF_ERROR(Get(j, "localDocumentsRemoved", out.LocalDocumentsRemoved));
  VESKO_RETURN_IF_ERROR(Get(j, "htmlRemoved", out.HTMLRemoved));
  return Get(j, "faviconRemoved", out.FaviconRemoved);
}

Status FromJSON(const json& j, PreviewResponse& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "title", out.Title));
  VESKO_RETURN_IF_ERROR(Get(j, "content", out.Content));
  VESKO_RETURN_IF_ERROR(Get(j, "template", out.Template));
  VESKO_RETURN_IF_ERROR(Get(j, "added", out.Added));
  VESKO_RETURN_IF_ERROR(Get(j, "version_count", out.VersionCount));
  // Meta is a plain map, so in a fresh record null, an absent key and {} all give the same empty
  // map.
  return GetMap(j, "meta", out.Meta);
}

Status FromJSON(const json& j, HistoryItem& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  VESKO_RETURN_IF_ERROR(Get(j, "query", out.Query));
  VESKO_RETURN_IF_ERROR(Get(j, "title", out.Title));
  VESKO_RETURN_IF_ERROR(Get(j, "url", out.URL));
  return Get(j, "updated_at", out.UpdatedAt);
}

Status FromJSON(const json& j, RulesResponse& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  // The four lists are replaced when present, while the aliases below are added to those already
  // held.
  VESKO_RETURN_IF_ERROR(GetList(j, "allow", out.Allow));
  VESKO_RETURN_IF_ERROR(GetList(j, "skip", out.Skip));
  VESKO_RETURN_IF_ERROR(GetList(j, "priority", out.Priority));
  VESKO_RETURN_IF_ERROR(GetList(j, "versioning", out.Versioning));
  if (auto it = j.find("aliases"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("aliases");
    for (auto e = it->begin(); e != it->end(); ++e) {
      // Stricter than a top-level string field: a null alias is an error, not a skipped entry.
      if (!e.value().is_string()) return WrongType("aliases");
      out.Aliases[e.key()] = e.value().get<std::string>();
    }
  }
  return Ok();
}

Status FromJSON(const json& j, AddDocumentResult& out) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  // This is the status number from the JSON, apart from the Status returned here. A rejected
  // document still decodes as Ok, with the reason in Error.
  VESKO_RETURN_IF_ERROR(Get(j, "status", out.Status));
  return Get(j, "error", out.Error);
}

}  // namespace vesko::client
