/*
 * Imports bookmarks from a Karakeep instance: it reads the listing page by page, turns each
 * bookmark into a document and hands it to the shared import buffer. Decoding is strict about
 * types, so a wrongly typed field fails its page and ends the run, while a bookmark that cannot be
 * converted is only counted and passed over. Link bookmarks also carry a content request for the
 * buffer. The cursor of one page asks for the next, and whatever ends the loop, the buffer is
 * flushed before its counts are read. The command hook at the end wires these parts into the
 * common service command.
 */
#include "cmd/import/service/karakeep.h"

#include <chrono>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/quote.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

// Trims ASCII white space without consulting the locale: the range from '\t' to '\r' covers tab,
// line feed, vertical tab, form feed and carriage return. Bytes of UTF-8 characters are left
// alone.
std::string KarakeepTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// The objects of a list field, each decoded by `fn`.
template <class T, class Fn>
Status KarakeepList(const json& obj, const char* key, std::vector<T>& out, Fn fn) {
  // A missing or null list counts as empty and leaves `out` as it was.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(fmt::format("{}: expected a list", key));
  out.reserve(it->size());
  for (const json& e : *it) {
    if (!e.is_object()) return Fail(fmt::format("{}: expected objects", key));
    // A fresh record per element, so a key missing in one object keeps its default instead of the
    // previous object's value.
    T v;
    // The first element that fails ends the list with its error; elements decoded before it stay
    // in `out`, so callers must drop the result on failure.
    VESKO_RETURN_IF_ERROR(fn(e, v));
    out.push_back(std::move(v));
  }
  return Ok();
}

// Fills one record for all kinds of content; keys that a kind does not send simply keep their
// defaults. The table pairs a JSON key with a pointer into `c`, so a new text field needs a member
// and a row here. `size` stands apart because it is read as an integer.
Status KarakeepDecodeContent(const json& j, KarakeepContent& c) {
  const std::pair<const char*, std::string*> texts[] = {
      {"type", &c.type},
      {"url", &c.url},
      {"title", &c.title},
      {"description", &c.description},
      {"imageUrl", &c.imageUrl},
      {"imageAssetId", &c.imageAssetId},
      {"screenshotAssetId", &c.screenshotAssetId},
      {"pdfAssetId", &c.pdfAssetId},
      {"fullPageArchiveAssetId", &c.fullPageArchiveAssetId},
      {"precrawledArchiveAssetId", &c.precrawledArchiveAssetId},
      {"videoAssetId", &c.videoAssetId},
      {"favicon", &c.favicon},
      {"htmlContent", &c.htmlContent},
      {"contentAssetId", &c.contentAssetId},
      {"crawledAt", &c.crawledAt},
      {"crawlStatus", &c.crawlStatus},
      {"author", &c.author},
      {"publisher", &c.publisher},
      {"datePublished", &c.datePublished},
      {"dateModified", &c.dateModified},
      {"text", &c.text},
      {"sourceUrl", &c.sourceUrl},
      {"assetType", &c.assetType},
      {"assetId", &c.assetId},
      {"fileName", &c.fileName},
      {"content", &c.content},
  };
  for (const auto& [key, out] : texts) VESKO_RETURN_IF_ERROR(ServiceJSONField(j, key, *out));
  return ServiceJSONField(j, "size", c.size);
}

// Works like the content decoder for the plain texts, then reads flags, tags, assets and the
// nested content. An error from any of them is returned at once, with `b` partly filled.
Status KarakeepDecodeBookmark(const json& j, KarakeepBookmark& b) {
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &b.id},
      {"createdAt", &b.createdAt},
      {"modifiedAt", &b.modifiedAt},
      {"title", &b.title},
      {"taggingStatus", &b.taggingStatus},
      {"summarizationStatus", &b.summarizationStatus},
      {"note", &b.note},
      {"summary", &b.summary},
      {"source", &b.source},
      {"userId", &b.userId},
  };
  for (const auto& [key, out] : texts) VESKO_RETURN_IF_ERROR(ServiceJSONField(j, key, *out));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "archived", b.archived));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "favourited", b.favourited));
  VESKO_RETURN_IF_ERROR(KarakeepList(j, "tags", b.tags, [](const json& e, KarakeepTag& t) -> Status {
    VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "id", t.id));
    VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "name", t.name));
    return ServiceJSONField(e, "attachedBy", t.attachedBy);
  }));
  VESKO_RETURN_IF_ERROR(KarakeepList(j, "assets", b.assets, [](const json& e, KarakeepAsset& a) -> Status {
    VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "id", a.id));
    VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "assetType", a.assetType));
    return ServiceJSONField(e, "fileName", a.fileName);
  }));
  // A bookmark without content is accepted and keeps an empty record; it may then fail to convert
  // for want of a URL, which costs only that bookmark.
  if (const auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("content: expected an object");
    VESKO_RETURN_IF_ERROR(KarakeepDecodeContent(*it, b.content));
  }
  return Ok();
}

Status KarakeepDecodePage(const json& j, KarakeepBookmarksPage& page) {
  if (!j.is_object()) return Fail("expected an object");
  if (const auto it = j.find("nextCursor"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("nextCursor: expected a string");
    // An empty cursor cannot be asked for: the listing ends there.
    if (!it->get_ref<const std::string&>().empty()) page.nextCursor = it->get<std::string>();
  }
  // An error in a single bookmark travels up from here through GetJSON and Bookmarks, so the whole
  // page is lost and the import stops there.
  return KarakeepList(j, "bookmarks", page.bookmarks, KarakeepDecodeBookmark);
}

// "YYYY-MM-DD" of the UTC day of a Unix time.
std::string KarakeepUTCDay(std::int64_t unix_seconds) {
  // floor rounds towards the past, so a time before 1970 also lands on its own day: -1 gives
  // "1969-12-31", where truncation would give 1970-01-01. As a usual case, 1714550400 (08:00 UTC)
  // gives "2024-05-01".
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

bool KarakeepFileScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon != std::string_view::npos && EqualFoldASCII(url.substr(0, colon), "file");
}

}  // namespace

Result<KarakeepClient> KarakeepClient::New(std::string_view instance_url, std::string token,
                                           std::optional<platform::http::Client> http) {
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::New("karakeep", instance_url, std::move(token),
                                               "VESKO_IMPORT_KARAKEEP_TOKEN or --api-token", std::move(http)));
  return KarakeepClient(std::move(api));
}

// Fetches one page and keeps no position between calls: the caller passes the `nextCursor` of the
// previous page, or nothing for the first.
Result<KarakeepBookmarksPage> KarakeepClient::Bookmarks(const CancelToken& cancel,
                                                        const std::optional<std::string>& cursor) const {
  ServiceQuery query = {{"includeContent", "true"}, {"limit", "100"}, {"sortOrder", "asc"}};
  std::string path = "/api/v1/bookmarks";
  // Zero means no start time and reads the plain listing; any other value switches to the search
  // path. The search term holds only the UTC day, so the time of day in `updatedAfter` is dropped,
  // and nothing here filters the answer by the exact second.
  if (updatedAfter != 0) {
    path += "/search";
    query.emplace_back("q", "after:" + KarakeepUTCDay(updatedAfter));
  }
  if (cursor) query.emplace_back("cursor", *cursor);
  KarakeepBookmarksPage page;
  // The lambda fills `page` by reference. On an error the half-filled page is discarded and only
  // the error goes back.
  VESKO_RETURN_IF_ERROR(
      api_.GetJSON(cancel, path, &query, [&](const json& j) { return KarakeepDecodePage(j, page); }));
  return page;
}

// The entries set directly below are present even when their value is empty or false, so a reader
// of the metadata can count on those keys. The rest is added only when there is something to say.
document::MetadataMap KarakeepMetadata(const KarakeepBookmark& b) {
  const KarakeepContent& c = b.content;
  document::MetadataMap m;
  m["source"] = "karakeep";
  m["karakeep_id"] = b.id;
  m["karakeep_type"] = c.type;
  m["karakeep_archived"] = b.archived;
  m["karakeep_favourited"] = b.favourited;
  m["karakeep_source"] = b.source;
  m["karakeep_crawl_status"] = c.crawlStatus;
  // Values are trimmed before they are stored, and a blank one leaves its key out altogether.
  const std::pair<const char*, const std::string*> optional[] = {
      {"description", &c.description},
      {"karakeep_author", &c.author},
      {"karakeep_publisher", &c.publisher},
      {"karakeep_date_published", &c.datePublished},
      {"karakeep_date_modified", &c.dateModified},
      {"karakeep_asset_type", &c.assetType},
      {"karakeep_asset_id", &c.assetId},
      {"karakeep_image_asset_id", &c.imageAssetId},
      {"karakeep_screenshot_asset_id", &c.screenshotAssetId},
      {"karakeep_pdf_asset_id", &c.pdfAssetId},
      {"karakeep_full_page_archive_asset_id", &c.fullPageArchiveAssetId},
      {"karakeep_precrawled_archive_asset_id", &c.precrawledArchiveAssetId},
      {"karakeep_video_asset_id", &c.videoAssetId},
      {"karakeep_content_asset_id", &c.contentAssetId},
  };
  for (const auto& [key, value] : optional) {
    std::string v = KarakeepTrim(*value);
    if (!v.empty()) m[key] = std::move(v);
  }
  // Zero stands for an absent size as well, because that is what decoding leaves for a missing
  // key.
  if (c.size > 0) m["karakeep_asset_size"] = c.size;
  // Tag names keep the order of the service and are not made unique; blank ones are dropped, and
  // without a remaining name the key is omitted.
  std::vector<std::string> tags;
  for (const KarakeepTag& t : b.tags) {
    if (std::string name = KarakeepTrim(t.name); !name.empty()) tags.push_back(std::move(name));
  }
  if (!tags.empty()) m["karakeep_tags"] = std::move(tags);
  std::vector<std::string> types;
  for (const KarakeepAsset& a : b.assets) {
    if (std::string type = KarakeepTrim(a.assetType); !type.empty()) types.push_back(std::move(type));
  }
  if (!types.empty()) m["karakeep_asset_types"] = std::move(types);
  return m;
}

// Builds the document and, for links, the request for the page's content. The URL is settled
// first, since without a usable one the other fields are of no use.
Result<std::pair<document::Document, std::optional<ServiceContentRequest>>> KarakeepDocument(
    const document::LanguageDetector* detector, const KarakeepBookmark& b) {
  const KarakeepContent& c = b.content;
  std::string kind = KarakeepTrim(c.type);
  // Lower case lets "Link" and "link" take the same branch below; the metadata keeps the type as
  // the service wrote it.
  for (char& ch : kind) ch = LowerASCII(ch);
  std::string url = KarakeepTrim(c.url);
  if (url.empty()) url = KarakeepTrim(c.sourceUrl);
  // This error has its own identity so that the import loop can count the bookmark as skipped;
  // other failures count as errors.
  if (url.empty()) return Fail(ErrKarakeepNoURL);
  // Refused before a document or content request exists, so a file URL from the service never gets
  // as far as the fetcher.
  if (KarakeepFileScheme(url)) return Fail("karakeep bookmark URL has the file scheme; local files are not imported");

  std::string title = KarakeepTrim(b.title);
  if (title.empty()) title = KarakeepTrim(c.title);
  if (title.empty()) title = KarakeepTrim(c.fileName);
  // The user's note comes first, then the summary and the description. Text and asset bookmarks
  // add their own content after it; for other kinds this is the entire text.
  std::string base = CombineImportText({b.note, b.summary, c.description});
  std::string text;
  if (kind == "text") {
    text = CombineImportText({base, c.text});
  } else if (kind == "asset") {
    text = CombineImportText({base, c.content});
  } else {
    text = base;
  }
  const std::int64_t added = ParseServiceTime(b.createdAt);
  std::int64_t updated = ParseServiceTime(b.modifiedAt);
  // Zero is taken as no known time, so a bookmark without a modification time uses its creation
  // time.
  if (updated == 0) updated = added;

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Text = std::move(text);
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = KarakeepMetadata(b);
  SetServiceFavicon(doc, c.favicon);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // The URL stands in only if the title is still empty after processing. The local `title` stays
  // empty, so the content request below does not present a URL as the title from the service.
  if (doc.Title.empty()) doc.Title = doc.URL;
  // Set a second time so that the service's time holds whatever the processing step has put there.
  if (updated != 0) doc.Updated = updated;

  std::optional<ServiceContentRequest> req;
  if (kind == "link") {
    req.emplace();
    // `url`, `base` and `title` can be moved from now because the document received copies of
    // them.
    req->URL = std::move(url);
    req->HTML = c.htmlContent;
    req->PrefixText = std::move(base);
    req->SourceTitle = std::move(title);
  }
  return std::pair{std::move(doc), std::move(req)};
}

// Runs the loop of fetching, converting and adding until a page has no next cursor. A failure in
// between is kept in `out.err` next to the counts, so the caller learns both what was done and why
// it ended.
ServiceImportResult ImportKarakeep(const CancelToken& cancel, KarakeepClient& c, const client::Client& target,
                                   const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("karakeep", target, detector, fetcher, options);
  if (!buffer) {
    // Without a buffer nothing has been imported, so the counts keep their initial values.
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  // Cursors already received. They guard against a service that leads the listing in a circle,
  // which would otherwise never end.
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = c.Bookmarks(cancel, cursor);
    if (!page) {
      out.err = Fail(std::move(page).error());
      break;
    }
    for (const KarakeepBookmark& b : page->bookmarks) {
      auto converted = KarakeepDocument(detector, b);
      if (!converted) {
        if (converted.error().Is(ErrKarakeepNoURL)) {
          logging::Debug()
              .Str("karakeep_id", b.id)
              .Str("type", b.content.type)
              .Msg("Skipping Karakeep bookmark without a URL");
          ++buf.stats().skipped;
        } else {
          logging::Warn().Err(converted.error()).Str("karakeep_id", b.id).Msg(
              "Failed to convert Karakeep bookmark, skipping");
          ++buf.stats().errors;
        }
        continue;
      }
      // The pointer leads into `converted`, which ends with this iteration; null means that the
      // bookmark has no page content to get.
      buf.Add(cancel, std::move(converted->first), converted->second ? &*converted->second : nullptr);
    }
    if (!page->nextCursor) break;
    // insert reports false for a known cursor. With the cursors A, B, A the run stops after the
    // third page, whose bookmarks have already been added.
    if (!seen.insert(*page->nextCursor).second) {
      out.err = Fail(fmt::format("karakeep returned the repeated pagination cursor {}", Quote(*page->nextCursor)));
      break;
    }
    cursor = std::move(page->nextCursor);
  }
  // The three ways out of the loop all lead here, so bookmarks buffered before an error are still
  // written. The counts are read afterwards to include what the flush adds to them.
  buf.Flush();
  out.counts = buf.stats();
  return out;
}

cli::Hook RunImportKarakeep() {
  ServiceCommand<KarakeepClient> service;
  service.variable = "VESKO_IMPORT_KARAKEEP_TOKEN";
  service.display_name = "Karakeep";
  service.credential_word = "API token";
  // No HTTP client is passed, so the service client makes its own, with the time limit and the
  // redirect rule.
  service.new_client = [](std::string_view instance_url, std::string token) {
    return KarakeepClient::New(instance_url, std::move(token));
  };
  // The start time has to be set before the first page is asked for, because Bookmarks chooses its
  // path by it.
  service.set_start = [](KarakeepClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportKarakeep;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
