/*
 * Imports a Readwise Reader library by walking the cursor-linked pages of its document list and
 * turning each item into a document for the destination server. ReadwiseClient fetches and decodes
 * the pages, and WalkDocuments hands each item to the callback of ImportReadwise. The callback
 * leaves out child records, converts the rest through ReadwiseDocument and adds them to an import
 * buffer that sends them in batches. A problem with one item is counted and the walk goes on,
 * while a failed page or a cancel ends it. The buffer must be flushed before its counts are read.
 */
#include "cmd/import/service/readwise.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

// Strips spaces and the control characters from tab to carriage return at both ends, independent
// of the locale. Text of nothing else becomes empty, which the callers treat as absent.
std::string ReadwiseTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// Stops at the first field that cannot be read. Its error fails the whole page, so no half-filled
// item gets into the results.
Status ReadwiseDecodeItem(const json& j, ReadwiseItem& item) {
  if (!j.is_object()) return Fail("results: expected objects");
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &item.id},
      {"url", &item.url},
      {"source_url", &item.source_url},
      {"title", &item.title},
      {"author", &item.author},
      {"source", &item.source},
      {"category", &item.category},
      {"location", &item.location},
      {"site_name", &item.site_name},
      {"created_at", &item.created_at},
      {"updated_at", &item.updated_at},
      {"published_date", &item.published_date},
      {"summary", &item.summary},
      {"notes", &item.notes},
      {"image_url", &item.image_url},
      {"parent_id", &item.parent_id},
      {"html_content", &item.html_content},
  };
  for (const auto& [key, out] : texts) VESKO_RETURN_IF_ERROR(ServiceJSONField(j, key, *out));
  // A missing or null "tags" leaves the map empty; another type than an object is an error.
  if (const auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("tags: expected an object");
    for (const auto& [key, tag] : it->items()) {
      // A null tag keeps its key with an empty name. ReadwiseMetadata later uses the key in its
      // place.
      std::string name;
      if (!tag.is_null()) {
        if (!tag.is_object()) return Fail("tags: expected objects");
        VESKO_RETURN_IF_ERROR(ServiceJSONField(tag, "name", name));
      }
      item.tags[key] = std::move(name);
    }
  }
  return Ok();
}

// The page; `valid` tells whether "results" was a list.
Status ReadwiseDecodePage(const json& j, ReadwiseDocumentsPage& page, bool& valid) {
  if (!j.is_object()) return Fail("expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "nextPageCursor", page.nextPageCursor));
  const auto it = j.find("results");
  // Leaves `valid` false without an error of its own; Documents then reports an invalid list. An
  // empty list passes this point and is valid.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail("results: expected a list");
  valid = true;
  page.results.reserve(it->size());
  for (const json& e : *it) {
    ReadwiseItem item;
    VESKO_RETURN_IF_ERROR(ReadwiseDecodeItem(e, item));
    page.results.push_back(std::move(item));
  }
  return Ok();
}

bool ReadwiseWebURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const bool web = EqualFoldASCII(u->scheme(), "http") || EqualFoldASCII(u->scheme(), "https");
  return web && !u->encoded_host().empty() && !u->has_userinfo();
}

}  // namespace

Result<ReadwiseClient> ReadwiseClient::New(std::string token, std::optional<platform::http::Client> http) {
  std::string base(kReadwiseBaseURL);
  // An override that is set but empty counts as unset, so the fixed address stays in force.
  if (const char* v = std::getenv(kReadwiseBaseURLOverride); v != nullptr && *v != '\0') base = v;
  VESKO_ASSIGN_OR_RETURN(
      ServiceAPIClient api,
      ServiceAPIClient::NewWithAuthorization(
          "readwise", base, "Token", [token = std::move(token)] { return token; },
          "VESKO_IMPORT_READWISE_TOKEN or --api-token", std::move(http)));
  return ReadwiseClient(std::move(api));
}

Result<ReadwiseDocumentsPage> ReadwiseClient::Documents(const CancelToken& cancel, const std::string& cursor) const {
  ServiceQuery query = {{"withHtmlContent", "true"}};
  // The first page is asked for without a cursor parameter, not with an empty one.
  if (!cursor.empty()) query.emplace_back("pageCursor", cursor);
  ReadwiseDocumentsPage page;
  bool valid = false;
  VESKO_RETURN_IF_ERROR(api_.GetJSONWithRetry(
      cancel, "/api/v3/list/", &query,
      [&](const json& j) {
        // Each call of the decoder starts afresh: results are appended and `valid` is only ever
        // set to true, so leftovers of an earlier answer would otherwise mix with this one.
        page = ReadwiseDocumentsPage();
        valid = false;
        return ReadwiseDecodePage(j, page, valid);
      },
      wait));
  if (!valid) return Fail("readwise returned an invalid document list");
  return page;
}

Status ReadwiseClient::WalkDocuments(const CancelToken& cancel,
                                     const std::function<void(const ReadwiseItem&)>& fn) const {
  // Both sets live for the whole walk, so a document that turns up again on a later page is still
  // recognised.
  std::set<std::string> seen_ids;
  std::set<std::string> seen_cursors;
  std::string cursor;
  for (;;) {
    if (auto err = cancel.Err()) return Fail(std::move(*err));
    VESKO_ASSIGN_OR_RETURN(ReadwiseDocumentsPage page, Documents(cancel, cursor));
    for (const ReadwiseItem& item : page.results) {
      if (auto err = cancel.Err()) return Fail(std::move(*err));
      // Items without an ID cannot be compared, so each of them is passed on, even when several
      // are alike.
      if (!item.id.empty() && !seen_ids.insert(item.id).second) continue;
      fn(item);
    }
    if (page.nextPageCursor.empty()) {
      // A cancel that arrives during the last item, or on an empty last page, must not end as a
      // complete walk.
      if (auto err = cancel.Err()) return Fail(std::move(*err));
      return Ok();
    }
    // Guards against a list that loops. With the cursors n2, n3, n2 the walk fails at the third,
    // after the items of that page have been passed to `fn`.
    if (!seen_cursors.insert(page.nextPageCursor).second) {
      return Fail("readwise returned a repeated pagination cursor");
    }
    cursor = std::move(page.nextPageCursor);
  }
}

// The source and the ID are always set, even when the ID is empty. The other keys appear only if
// their trimmed value is not empty, so a reader must expect them to be missing.
document::MetadataMap ReadwiseMetadata(const ReadwiseItem& item) {
  document::MetadataMap m;
  m["source"] = "readwise";
  m["readwise_id"] = item.id;
  const std::pair<const char*, const std::string*> optional[] = {
      {"readwise_url", &item.url},
      {"readwise_source_url", &item.source_url},
      {"readwise_author", &item.author},
      {"readwise_category", &item.category},
      {"readwise_location", &item.location},
      {"readwise_site_name", &item.site_name},
      {"readwise_source", &item.source},
      {"readwise_published_date", &item.published_date},
      {"readwise_image_url", &item.image_url},
      {"description", &item.summary},
      {"readwise_notes", &item.notes},
  };
  for (const auto& [key, value] : optional) {
    std::string v = ReadwiseTrim(*value);
    if (!v.empty()) m[key] = std::move(v);
  }
  std::vector<std::string> tags;
  for (const auto& [key, name] : item.tags) {
    // The trimmed name is preferred and the key stands in for a blank one. With a="Z", b="" and
    // c=" Z " the list becomes Z, b, as the last one repeats Z.
    std::string tag = ReadwiseTrim(name);
    if (tag.empty()) tag = ReadwiseTrim(key);
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  // The map runs in key order, which says nothing about the names. Sorting is by byte, so capitals
  // come before small letters.
  std::sort(tags.begin(), tags.end());
  if (!tags.empty()) m["readwise_tags"] = std::move(tags);
  return m;
}

Result<std::pair<document::Document, std::optional<ServiceContentRequest>>> ReadwiseDocument(
    const document::LanguageDetector* detector, const ReadwiseItem& item) {
  const std::string source_url = ReadwiseTrim(item.source_url);
  // The original page is preferred as the document's URL, and the Reader address serves only when
  // there is none. The separate `source_url` is kept because it later decides whether a download
  // is allowed.
  std::string url = source_url;
  if (url.empty()) url = ReadwiseTrim(item.url);
  if (url.empty()) return Fail(ErrReadwiseNoURL);
  if (!ReadwiseWebURL(url)) {
    return Fail("readwise document URL must be an http or https URL with a host and no embedded credentials");
  }
  const std::string title = ReadwiseTrim(item.title);
  std::string text = CombineImportText({item.summary, item.notes});

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Text = text;
  doc.Added = ParseServiceTime(item.created_at);
  doc.Metadata = ReadwiseMetadata(item);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  doc.Updated = doc.Added;
  // Zero stands for no usable time, in which case the creation time set above remains.
  if (const std::int64_t updated = ParseServiceTime(item.updated_at); updated != 0) doc.Updated = updated;
  // Only the document falls back to its URL as title. The local `title` stays empty and goes into
  // the content request like that.
  if (doc.Title.empty()) doc.Title = doc.URL;

  std::optional<ServiceContentRequest> req;
  // An item with neither stored HTML nor a source URL gets no request and is imported with its
  // summary and notes alone.
  if (!ReadwiseTrim(item.html_content).empty() || !source_url.empty()) {
    req.emplace();
    // `url` and `text` are given away here, which is possible because the document already holds
    // its own copies.
    req->URL = std::move(url);
    req->HTML = ServiceArticleDocument(title, item.html_content);
    req->PrefixText = std::move(text);
    req->SourceTitle = title;
    // An uploaded document is never downloaded from its Reader URL.
    req->StoredOnly = source_url.empty();
  }
  return std::pair{std::move(doc), std::move(req)};
}

ServiceImportResult ImportReadwise(const CancelToken& cancel, ReadwiseClient& c, const client::Client& target,
                                   const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options) {
  ServiceImportResult out;
  // Without a buffer nothing can be imported, so this returns before any page is requested, with
  // all counts at zero.
  auto buffer = ServiceImportBuffer::New("readwise", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  Status walk = c.WalkDocuments(cancel, [&](const ReadwiseItem& item) {
    // Child records (highlights, notes) belong to another document.
    if (!ReadwiseTrim(item.parent_id).empty() || item.category == "highlight" || item.category == "note") {
      ++buf.stats().skipped;
      return;
    }
    auto converted = ReadwiseDocument(detector, item);
    if (!converted) {
      // A missing URL is an ordinary case and counts as skipped without a log line. Other
      // conversion failures are logged with the ID and counted as errors.
      if (converted.error().Is(ErrReadwiseNoURL)) {
        ++buf.stats().skipped;
      } else {
        logging::Warn().Err(converted.error()).Str("readwise_id", item.id).Msg(
            "Failed to convert Readwise document, skipping");
        ++buf.stats().errors;
      }
      return;
    }
    // The request pointer refers to `converted`, which lives only until this callback returns.
    buf.Add(cancel, std::move(converted->first), converted->second ? &*converted->second : nullptr);
  });
  // Runs even if the walk failed, so documents gathered before a broken page still go in. It has
  // to come before the counts are copied, as the remaining batch changes them.
  buf.Flush();
  out.counts = buf.stats();
  out.err = std::move(walk);
  return out;
}

cli::Hook RunImportReadwise() {
  ServiceCommand<ReadwiseClient> service;
  service.variable = "VESKO_IMPORT_READWISE_TOKEN";
  service.display_name = "Readwise";
  service.credential_word = "API token";
  // The first argument is ignored because the service has a fixed address; only the token is
  // passed on.
  service.new_client = [](std::string_view, std::string token) { return ReadwiseClient::New(std::move(token)); };
  service.import = ImportReadwise;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
