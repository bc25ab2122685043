/*
 * Imports bookmarks from a Readeck server through its sync endpoint. RunImportReadeck describes
 * the command, and its client's updatedAfter must be set before ImportReadeck runs. ImportReadeck
 * first asks which bookmarks changed, then fetches them in batches as multipart answers, turns
 * each into a document with a content request, and passes both to the shared import buffer. A
 * failed list or batch ends the run, while a bookmark that cannot be converted is only counted.
 */
#include "cmd/import/service/readeck.h"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

std::string ReadeckTrim(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// Changes ASCII letters only, which is enough for the words it is compared with: change types,
// part types and a URL scheme.
std::string ReadeckLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// A missing or null list leaves out as it is. One entry that is not a string fails the whole list,
// and the strings before it have then already been added, so a caller must not use out after an
// error.
Status ReadeckStrings(const json& obj, const char* key, std::vector<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(fmt::format("{}: expected a list", key));
  for (const json& v : *it) {
    if (!v.is_string()) return Fail(fmt::format("{}: expected strings", key));
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

// Stops at the first field that does not decode and leaves the rest of b unset. The caller gives
// up the whole batch in that case, so a half-filled bookmark is not passed on.
Status ReadeckDecodeBookmark(const json& j, ReadeckBookmark& b) {
  if (!j.is_object()) return Fail("expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", b.id));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "href", b.href));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "created", b.created));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "updated", b.updated));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "state", b.state));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "loaded", b.loaded));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "url", b.url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "title", b.title));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "site_name", b.site_name));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "site", b.site));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "published", b.published));
  VESKO_RETURN_IF_ERROR(ReadeckStrings(j, "authors", b.authors));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "lang", b.lang));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "text_direction", b.text_direction));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "document_type", b.document_type));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "type", b.type));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "has_article", b.has_article));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "description", b.description));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "is_deleted", b.is_deleted));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "is_marked", b.is_marked));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "is_archived", b.is_archived));
  VESKO_RETURN_IF_ERROR(ReadeckStrings(j, "labels", b.labels));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "read_progress", b.read_progress));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "read_anchor", b.read_anchor));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "embed", b.embed));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "embed_domain", b.embed_domain));
  VESKO_RETURN_IF_ERROR(ReadeckStrings(j, "errors", b.errors));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "word_count", b.word_count));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "reading_time", b.reading_time));
  // A resource that is null is treated like one that is missing, so a later lookup by name does
  // not find it. Any other value that is not an object is an error.
  if (const auto it = j.find("resources"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("resources: expected an object");
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) continue;
      if (!value.is_object()) return Fail("resources: expected objects");
      // Filled completely before it is stored, so the map holds no resource whose fields failed to
      // decode.
      ReadeckResource r;
      VESKO_RETURN_IF_ERROR(ServiceJSONField(value, "src", r.src));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(value, "width", r.width));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(value, "height", r.height));
      b.resources[name] = std::move(r);
    }
  }
  return Ok();
}

}  // namespace

// Trims each value, then drops empty ones and repeats, keeping the first of each in its place: "
// a", "a", "", "b" becomes "a", "b". The search through out takes time in proportion to its length
// for each value, which suits short lists such as tags or authors.
std::vector<std::string> CleanImportStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string s = ReadeckTrim(v);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

Result<ReadeckClient> ReadeckClient::New(std::string_view instance_url, std::string token,
                                         std::optional<platform::http::Client> http) {
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::New("readeck", instance_url, std::move(token),
                                               "VESKO_IMPORT_READECK_TOKEN or --api-token", std::move(http)));
  return ReadeckClient(std::move(api));
}

Result<std::vector<ReadeckSyncChange>> ReadeckClient::Changes(const CancelToken& cancel) const {
  ServiceQuery query;
  // updatedAfter is in Unix seconds, and 0 stands for no limit: "since" is then left out and no
  // query is passed at all.
  if (updatedAfter != 0) query.emplace_back("since", FormatRFC3339(TimePoint(std::chrono::seconds(updatedAfter))));
  std::vector<ReadeckSyncChange> out;
  VESKO_RETURN_IF_ERROR(
      api_.GetJSON(cancel, "/api/bookmarks/sync", updatedAfter != 0 ? &query : nullptr, [&](const json& j) -> Status {
        // A null answer means no changes, not an error.
        if (j.is_null()) return Ok();
        if (!j.is_array()) return Fail("expected a list of changes");
        for (const json& e : j) {
          if (!e.is_object()) return Fail("change: expected an object");
          ReadeckSyncChange c;
          VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "id", c.id));
          VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "time", c.time));
          VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "type", c.type));
          out.push_back(std::move(c));
        }
        return Ok();
      }));
  return out;
}

// Reduces the changes to the IDs worth fetching, each once and in the order first seen: update a,
// delete b, update a gives only a. A delete skips its own entry and does not remove an ID that an
// update has listed.
Result<std::vector<std::string>> ReadeckClient::ChangedBookmarkIDs(const CancelToken& cancel) const {
  VESKO_ASSIGN_OR_RETURN(std::vector<ReadeckSyncChange> changes, Changes(cancel));
  std::vector<std::string> ids;
  std::set<std::string> listed;
  for (const ReadeckSyncChange& c : changes) {
    std::string id = ReadeckTrim(c.id);
    if (id.empty()) return Fail("readeck sync change has no bookmark ID");
    const std::string kind = ReadeckLower(ReadeckTrim(c.type));
    if (kind == "delete") continue;
    // An unknown type ends the import instead of being passed over, so a change this code does not
    // understand cannot go unnoticed.
    if (kind != "update") return Fail(fmt::format("readeck sync change {:?} has unknown type {:?}", id, c.type));
    // The set takes a copy of the ID, so it can still be moved into the list afterwards.
    if (listed.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

// Returns the bookmarks in the order of ids, together with the number of IDs for which no JSON
// part came back. An error in any part discards the whole batch.
Result<std::pair<std::vector<ReadeckSyncedBookmark>, std::int64_t>> ReadeckClient::SyncBookmarks(
    const CancelToken& cancel, const std::vector<std::string>& ids) const {
  using Out = std::pair<std::vector<ReadeckSyncedBookmark>, std::int64_t>;
  if (ids.empty()) return Out{};
  nlohmann::ordered_json body;
  body["id"] = ids;
  body["with_json"] = true;
  body["with_html"] = true;
  body["resource_prefix"] = "";
  VESKO_ASSIGN_OR_RETURN(platform::http::Response resp,
                         api_.DoRequest(cancel, "POST", "/api/bookmarks/sync", nullptr, "multipart/mixed",
                                        "application/json", body.dump()));
  const std::string content_type(resp.ContentType());
  // The header carries parameters as well, so it is parsed and only the type is compared; the
  // boundary is then taken from the same result.
  auto media = platform::mime::ParseMediaType(content_type);
  if (!media) return FailWrap("parse readeck sync content type", std::move(media).error());
  if (media->type != "multipart/mixed") {
    return Fail(fmt::format("readeck sync returned content type {:?}, want multipart/mixed", content_type));
  }
  const auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || TrimASCIISpace(boundary->second).empty()) {
    return Fail("readeck sync response is missing its multipart boundary");
  }

  // Slot i belongs to ids[i]. JSON and HTML parts can therefore arrive in any order and still meet
  // in the right slot, and the result keeps the order asked for.
  std::vector<ReadeckSyncedBookmark> prepared(ids.size());
  // The keys are views of the strings in ids, which must not change while this map is used. If ids
  // held a repeat, only its first position would be entered and the second slot would end up
  // counted as missing; ChangedBookmarkIDs returns no repeats.
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index.emplace(ids[i], i);
  // Shifting by 20 turns MiB into bytes, so 2 would become 2,097,152. The cast comes first so that
  // the shift is done in size_t.
  constexpr std::size_t kLimit = static_cast<std::size_t>(kReadeckPartLimitMiB) << 20;
  platform::mime::MultipartReader reader(resp.body, boundary->second);
  for (;;) {
    auto next = reader.Next();
    if (!next) return FailWrap("read readeck sync part", std::move(next).error());
    if (!*next) break;
    const platform::mime::MultipartPart& part = **next;
    const std::string id = ReadeckTrim(part.Header("Bookmark-Id"));
    const std::string kind = ReadeckLower(ReadeckTrim(part.Header("Type")));
    const auto at = index.find(id);
    // Checked before the type, so even a part that would be ignored must belong to a bookmark of
    // this batch.
    if (id.empty() || at == index.end()) {
      return Fail(fmt::format("readeck sync returned an unexpected bookmark ID {:?}", id));
    }
    // Other kinds of part are passed over before the size check, so a large one does not fail the
    // import.
    if (kind != "json" && kind != "html") continue;
    // A part of exactly the limit is still accepted.
    if (part.body.size() > kLimit) {
      return Fail(fmt::format("readeck {} part for {:?} exceeds the {} MiB limit", kind, id, kReadeckPartLimitMiB));
    }
    ReadeckSyncedBookmark& b = prepared[at->second];
    if (kind == "html") {
      // The flag is tested and not the text, because an empty HTML part also counts as received.
      if (b.hasHTML) return Fail(fmt::format("readeck sync repeated the HTML part for {:?}", id));
      b.HTML = std::string(part.body);
      b.hasHTML = true;
      continue;
    }
    if (b.hasJSON) return Fail(fmt::format("readeck sync repeated the JSON part for {:?}", id));
    // The parser throws on bad JSON; the lambda turns that into a Status, so both a parse error
    // and a decode error get the bookmark's ID put in front below.
    Status decoded = [&]() -> Status {
      json j;
      try {
        j = json::parse(part.body);
      } catch (const json::exception& e) {
        return Fail(e.what());
      }
      return ReadeckDecodeBookmark(j, b.Bookmark);
    }();
    if (!decoded) return FailWrap(fmt::format("decode readeck bookmark {:?}", id), std::move(decoded).error());
    // JSON without an ID takes over the one from the part's header. Otherwise the two must be
    // equal, and since only the header's value was trimmed, blanks around the ID in the JSON make
    // them differ.
    if (b.Bookmark.id.empty()) {
      b.Bookmark.id = id;
    } else if (b.Bookmark.id != id) {
      return Fail(fmt::format("readeck sync JSON ID {:?} does not match part ID {:?}", b.Bookmark.id, id));
    }
    b.hasJSON = true;
  }
  Out out;
  // HTML alone is not enough, because the address and all other details come from the JSON. With
  // three IDs and JSON for two of them, the result is two bookmarks and a count of 1.
  for (ReadeckSyncedBookmark& b : prepared) {
    if (b.hasJSON) {
      out.first.push_back(std::move(b));
    } else {
      ++out.second;
    }
  }
  return out;
}

// Makes a link from the API usable outside it. Empty text, text that does not parse and links that
// already have a scheme come back unchanged apart from trimming, so this never fails.
std::string ReadeckClient::AbsoluteURL(std::string_view value) const {
  const std::string v = ReadeckTrim(value);
  if (v.empty()) return v;
  auto ref = boost::urls::parse_uri_reference(v);
  if (!ref || ref->has_scheme()) return v;
  // The slash makes the last part of the base path count as a directory. Under a base path of
  // "/readeck", "a/b.png" becomes "/readeck/a/b.png"; without the slash "readeck" would be
  // replaced. A value that starts with a slash replaces the whole path either way.
  const std::string base_text = baseURL() + "/";
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return v;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return v;
  return std::string(out.buffer());
}

// The first ten keys are written for each bookmark, even when the value is false, 0 or empty. The
// others appear only when there is something to store, so their absence means that no value was
// given.
document::MetadataMap ReadeckClient::Metadata(const ReadeckBookmark& b) const {
  document::MetadataMap m;
  m["source"] = "readeck";
  m["readeck_id"] = b.id;
  m["readeck_state"] = b.state;
  m["readeck_loaded"] = b.loaded;
  m["readeck_has_article"] = b.has_article;
  m["readeck_marked"] = b.is_marked;
  m["readeck_archived"] = b.is_archived;
  m["readeck_read_progress"] = b.read_progress;
  m["readeck_word_count"] = b.word_count;
  m["readeck_reading_time"] = b.reading_time;
  const auto put = [&](const char* key, std::string value) {
    if (!value.empty()) m[key] = std::move(value);
  };
  put("description", ReadeckTrim(b.description));
  put("readeck_href", AbsoluteURL(b.href));
  put("readeck_site_name", ReadeckTrim(b.site_name));
  put("readeck_site", ReadeckTrim(b.site));
  put("readeck_published", ReadeckTrim(b.published));
  put("readeck_language", ReadeckTrim(b.lang));
  put("readeck_text_direction", ReadeckTrim(b.text_direction));
  put("readeck_document_type", ReadeckTrim(b.document_type));
  put("readeck_type", ReadeckTrim(b.type));
  put("readeck_read_anchor", ReadeckTrim(b.read_anchor));
  put("readeck_embed", ReadeckTrim(b.embed));
  put("readeck_embed_domain", ReadeckTrim(b.embed_domain));
  // A resource the bookmark lacks gives no key, and so does one whose address is blank, since put
  // drops empty text.
  const auto resource = [&](const char* key, const char* name) {
    if (const auto it = b.resources.find(name); it != b.resources.end()) put(key, AbsoluteURL(it->second.src));
  };
  resource("readeck_image_url", "image");
  resource("readeck_thumbnail_url", "thumbnail");
  resource("readeck_article_source_url", "article");
  // A list that is empty after cleaning is left out altogether.
  const auto list = [&](const char* key, const std::vector<std::string>& values) {
    std::vector<std::string> cleaned = CleanImportStrings(values);
    if (!cleaned.empty()) m[key] = std::move(cleaned);
  };
  list("readeck_authors", b.authors);
  list("readeck_labels", b.labels);
  list("readeck_errors", b.errors);
  return m;
}

// Builds the document to store and the request for its content from one bookmark. A blank address
// returns ErrReadeckNoURL, which ImportReadeck recognizes and counts as skipped; other errors
// count as failures.
Result<std::pair<document::Document, ServiceContentRequest>> ReadeckClient::Document(
    const document::LanguageDetector* detector, const ReadeckSyncedBookmark& synced) const {
  const ReadeckBookmark& b = synced.Bookmark;
  const std::string url = ReadeckTrim(b.url);
  if (url.empty()) return Fail(ErrReadeckNoURL);
  // The scheme is compared in lower case, so "FILE:" is refused as well. An address without a
  // colon passes this test and is left to the processing below.
  if (const std::size_t colon = url.find(':'); colon != std::string::npos && ReadeckLower(url.substr(0, colon)) == "file") {
    return Fail("readeck bookmark URL has the file scheme; local files are not imported");
  }
  const std::int64_t added = ParseServiceTime(b.created);
  std::int64_t updated = ParseServiceTime(b.updated);
  // A time of 0 counts as unknown, so a bookmark without an update time is taken as last changed
  // when it was created.
  if (updated == 0) updated = added;
  const std::string title = ReadeckTrim(b.title);
  std::string authors;
  // Cleaned first, so " Ann ", "Bo", "Ann" is written as "Ann, Bo" and the search text does not
  // repeat a name.
  for (const std::string& a : CleanImportStrings(b.authors)) {
    if (!authors.empty()) authors += ", ";
    authors += a;
  }
  std::string text = CombineImportText({b.description, authors});

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Text = text;
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = Metadata(b);
  if (const auto icon = b.resources.find("icon"); icon != b.resources.end()) {
    SetServiceFavicon(doc, AbsoluteURL(icon->second.src));
  }
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // The title and the update time are set after the processing call, which works on the document
  // itself: a title still empty then falls back to the address, and a known update time is the one
  // that stays.
  if (doc.Title.empty()) doc.Title = doc.URL;
  if (updated != 0) doc.Updated = updated;

  ServiceContentRequest req;
  // Takes the trimmed address from the bookmark, not doc.URL, which may have been through
  // processing.
  req.URL = url;
  req.HTML = ServiceArticleDocument(title, synced.HTML);
  req.PrefixText = std::move(text);
  req.SourceTitle = title;
  return std::pair{std::move(doc), std::move(req)};
}

// Errors reach the caller in out.err, not by a return of their own. The counts are filled in only
// when the list of changes was read, and then also for a run that broke off in the middle.
ServiceImportResult ImportReadeck(const CancelToken& cancel, ReadeckClient& c, const client::Client& target,
                                  const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                  const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("readeck", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  auto ids = c.ChangedBookmarkIDs(cancel);
  if (!ids) {
    out.err = Fail(std::move(ids).error());
    return out;
  }
  // At least 1, because a step of 0 would keep the loop below at the same place forever.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::int64_t>(options.BatchSize, 1));
  Status err = Ok();
  for (std::size_t from = 0; from < ids->size(); from += batch) {
    // The end is capped at the size of the list: five IDs in batches of 2 give slices of 2, 2 and
    // 1.
    const std::vector<std::string> slice(ids->begin() + static_cast<std::ptrdiff_t>(from),
                                         ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), from + batch)));
    auto synced = c.SyncBookmarks(cancel, slice);
    if (!synced) {
      err = Fail(std::move(synced).error());
      // Leaves the loop but not the function, so the documents of earlier batches are still
      // flushed below.
      break;
    }
    // IDs the server returned no JSON for count as skipped, so they still show up in the summary.
    buf.stats().skipped += synced->second;
    for (const ReadeckSyncedBookmark& b : synced->first) {
      // A bookmark can be listed as updated and yet carry the deleted flag, so the flag is checked
      // here as well as the change type.
      if (b.Bookmark.is_deleted) {
        ++buf.stats().skipped;
        continue;
      }
      auto converted = c.Document(detector, b);
      if (!converted) {
        if (converted.error().Is(ErrReadeckNoURL)) {
          logging::Debug().Str("readeck_id", b.Bookmark.id).Msg("Skipping Readeck bookmark without a URL");
          ++buf.stats().skipped;
        } else {
          logging::Warn().Err(converted.error()).Str("readeck_id", b.Bookmark.id).Msg(
              "Failed to convert Readeck bookmark, skipping");
          ++buf.stats().errors;
        }
        continue;
      }
      buf.Add(cancel, std::move(converted->first), &converted->second);
    }
  }
  // Comes before the counts are copied, so that the outcome of the last documents is included.
  buf.Flush();
  out.counts = buf.stats();
  out.err = std::move(err);
  return out;
}

cli::Hook RunImportReadeck() {
  ServiceCommand<ReadeckClient> service;
  service.variable = "VESKO_IMPORT_READECK_TOKEN";
  service.display_name = "Readeck";
  service.credential_word = "API token";
  service.new_client = [](std::string_view instance_url, std::string token) {
    return ReadeckClient::New(instance_url, std::move(token));
  };
  // The start time goes straight into updatedAfter, so it has to be in Unix seconds, and 0 imports
  // without a lower limit.
  service.set_start = [](ReadeckClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportReadeck;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
