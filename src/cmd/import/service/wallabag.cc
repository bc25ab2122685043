/*
 * Imports entries from a wallabag service by reading its entries endpoint page by page and passing
 * converted documents to a shared import buffer. ImportWallabag drives the loop: Entries fetches
 * and checks a page, the decoders fill WallabagEntry values, and WallabagDocument turns each entry
 * into a document plus a content request. A fault in the response ends the walk, while an entry
 * that cannot be converted is counted and passed over. Whatever was buffered before a fault is
 * still flushed.
 */
#include "cmd/import/service/wallabag.h"

#include <limits>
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

// Strips the space character and the range from tab to carriage return, which also covers newline,
// vertical tab and form feed. It works on bytes, so a non-breaking space stays.
std::string WallabagTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// A missing key leaves out unchanged, whereas an explicit null goes through WallabagBool and sets
// it to false.
Status WallabagLooseBool(const json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  VESKO_ASSIGN_OR_RETURN(out, WallabagBool(*it));
  return Ok();
}

// Stops at the first field that fails, so e may be half filled on error. The caller then discards
// it.
Status WallabagDecodeEntry(const json& j, WallabagEntry& e) {
  if (!j.is_object()) return Fail("items: expected objects");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", e.id));
  // Pairs each JSON key with the member it fills, so a new text field needs only a row here.
  const std::pair<const char*, std::string*> texts[] = {
      {"url", &e.url},
      {"given_url", &e.given_url},
      {"origin_url", &e.origin_url},
      {"title", &e.title},
      {"content", &e.content},
      {"created_at", &e.created_at},
      {"updated_at", &e.updated_at},
      {"published_at", &e.published_at},
      {"domain_name", &e.domain_name},
      {"mimetype", &e.mimetype},
      {"language", &e.language},
      {"preview_picture", &e.preview_picture},
      {"uid", &e.uid},
      {"http_status", &e.http_status},
  };
  for (const auto& [key, out] : texts) VESKO_RETURN_IF_ERROR(ServiceJSONField(j, key, *out));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "reading_time", e.reading_time));
  VESKO_RETURN_IF_ERROR(WallabagLooseBool(j, "is_archived", e.is_archived));
  VESKO_RETURN_IF_ERROR(WallabagLooseBool(j, "is_starred", e.is_starred));
  VESKO_RETURN_IF_ERROR(WallabagLooseBool(j, "is_public", e.is_public));
  // A null list needs no check here because WallabagTags turns it into an empty one.
  if (const auto it = j.find("tags"); it != j.end()) {
    VESKO_ASSIGN_OR_RETURN(e.tags, WallabagTags(*it));
  }
  // Null is accepted both for the list and for its elements, but any other type fails the entry.
  // Names are stored untrimmed; WallabagMetadata trims them later.
  if (const auto it = j.find("published_by"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("published_by: expected a list");
    for (const json& a : *it) {
      if (a.is_null()) continue;
      if (!a.is_string()) return Fail("published_by: expected strings");
      e.published_by.push_back(a.get<std::string>());
    }
  }
  return Ok();
}

// The page; `embedded` tells whether "_embedded" was there.
Status WallabagDecodePage(const json& j, WallabagEntriesPage& page, bool& embedded) {
  if (!j.is_object()) return Fail("expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "page", page.page));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "pages", page.pages));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "limit", page.limit));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "total", page.total));
  const auto it = j.find("_embedded");
  // A null "_embedded" is treated like a missing one: embedded stays false, and Entries then
  // rejects the response.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail("_embedded: expected an object");
  // Set before the items are looked at, so an object without "items" is a valid empty page rather
  // than a malformed response.
  embedded = true;
  const auto items = it->find("items");
  if (items == it->end() || items->is_null()) return Ok();
  if (!items->is_array()) return Fail("items: expected a list");
  page.items.reserve(items->size());
  for (const json& e : *items) {
    WallabagEntry entry;
    // A malformed entry fails the whole page, unlike one that decodes but cannot be converted,
    // which the import loop passes over.
    VESKO_RETURN_IF_ERROR(WallabagDecodeEntry(e, entry));
    page.items.push_back(std::move(entry));
  }
  return Ok();
}

bool WallabagFileScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon != std::string_view::npos && EqualFoldASCII(url.substr(0, colon), "file");
}

}  // namespace

// Compares the serialized JSON, so numbers, strings and literals go through one test: the number 1
// reads as 1 and the string as "1" with its quotes. Lowering the case lets the string "TRUE" pass.
// The list is closed: 2, 1.0, or a string with spaces inside its quotes is an error.
Result<bool> WallabagBool(const json& raw) {
  const std::string text = raw.dump();
  std::string v = WallabagTrim(text);
  for (char& c : v) c = LowerASCII(c);
  if (v == "0" || v == "\"\"" || v == "\"0\"" || v == "null" || v == "false" || v == "\"false\"") return false;
  if (v == "1" || v == "\"1\"" || v == "true" || v == "\"true\"") return true;
  // Quotes the text as it was before its case was lowered.
  return Fail(fmt::format("invalid wallabag boolean {}", Quote(text)));
}

// Accepts plain strings and objects with a label or name, even mixed in one list. For example, ["
// a ", null, {"label": " ", "name": "b"}] gives a and b. Order and duplicates are kept.
Result<std::vector<std::string>> WallabagTags(const json& raw) {
  std::vector<std::string> out;
  if (raw.is_null()) return out;
  if (!raw.is_array()) return Fail("tags: expected a list");
  for (const json& t : raw) {
    std::string value;
    if (t.is_string()) {
      value = t.get<std::string>();
    } else if (t.is_null()) {
      // Nothing to read: an empty tag, dropped below.
    } else {
      const Error as_text(fmt::format("expected a string, got {}", t.type_name()));
      if (!t.is_object()) return FailWrap("decode wallabag tag", as_text);
      // The label comes first and the name fills in when it is blank. The loop goes on after a
      // usable label, so a name of the wrong type still fails the list.
      for (const char* key : {"label", "name"}) {
        const auto it = t.find(key);
        if (it == t.end() || it->is_null()) continue;
        if (!it->is_string()) return FailWrap("decode wallabag tag", as_text);
        if (value.empty() && !WallabagTrim(it->get_ref<const std::string&>()).empty()) value = it->get<std::string>();
      }
    }
    if (std::string v = WallabagTrim(value); !v.empty()) out.push_back(std::move(v));
  }
  return out;
}

Result<WallabagClient> WallabagClient::New(std::string_view instance_url, std::string token,
                                           std::optional<platform::http::Client> http) {
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::New("wallabag", instance_url, std::move(token),
                                               "VESKO_IMPORT_WALLABAG_TOKEN or --api-token", std::move(http)));
  return WallabagClient(std::move(api));
}

// Fetches one page, counted from 1, and returns it only when its numbers fit the request, since
// the import loop relies on them to know when to stop.
Result<WallabagEntriesPage> WallabagClient::Entries(const CancelToken& cancel, std::int64_t page) const {
  if (pageSize <= 0) return Fail("wallabag page size must be positive");
  if (page <= 0) return Fail("wallabag page must be positive");
  ServiceQuery query = {{"detail", "full"},
                        {"order", "asc"},
                        {"page", std::to_string(page)},
                        {"perPage", std::to_string(pageSize)},
                        {"sort", "updated"}};
  // A start time of 0 means no lower bound, so the parameter is left out.
  if (updatedAfter != 0) query.emplace_back("since", std::to_string(updatedAfter));
  WallabagEntriesPage out;
  bool embedded = false;
  // The callback writes into out and embedded by reference, so both are declared before the call
  // and read after it.
  VESKO_RETURN_IF_ERROR(api_.GetJSON(cancel, "/api/entries.json", &query,
                                     [&](const json& j) { return WallabagDecodePage(j, out, embedded); }));
  if (!embedded) return Fail("wallabag response is missing _embedded");
  // A page number of 0 is taken as not given and replaced by the requested one.
  if (out.page == 0) out.page = page;
  // A service that kept answering with the same page would otherwise have its entries imported
  // again on every round.
  if (out.page != page) {
    return Fail(fmt::format("wallabag returned page {} while page {} was requested", out.page, page));
  }
  // A page count of 0 means unknown and passes. A count of 2 on page 3 contradicts itself and
  // fails.
  if (out.pages > 0 && out.pages < out.page) {
    return Fail(fmt::format("wallabag returned invalid page count {} for page {}", out.pages, out.page));
  }
  return out;
}

// The id, flags and reading time are stored even when false or 0, while text fields and lists
// appear only when something is left in them.
document::MetadataMap WallabagMetadata(const WallabagEntry& e) {
  document::MetadataMap m;
  m["source"] = "wallabag";
  m["wallabag_id"] = e.id;
  m["wallabag_archived"] = e.is_archived;
  m["wallabag_starred"] = e.is_starred;
  m["wallabag_public"] = e.is_public;
  m["wallabag_reading_time"] = e.reading_time;
  const std::pair<const char*, const std::string*> optional[] = {
      {"wallabag_domain_name", &e.domain_name},   {"wallabag_given_url", &e.given_url},
      {"wallabag_http_status", &e.http_status},   {"wallabag_language", &e.language},
      {"wallabag_mimetype", &e.mimetype},         {"wallabag_origin_url", &e.origin_url},
      {"wallabag_preview_picture", &e.preview_picture}, {"wallabag_published_at", &e.published_at},
      {"wallabag_uid", &e.uid},
  };
  for (const auto& [key, value] : optional) {
    std::string v = WallabagTrim(*value);
    if (!v.empty()) m[key] = std::move(v);
  }
  if (!e.tags.empty()) m["wallabag_tags"] = e.tags;
  // Authors are trimmed here because decoding kept them raw; the tags above were already trimmed
  // by WallabagTags.
  std::vector<std::string> authors;
  for (const std::string& a : e.published_by) {
    if (std::string v = WallabagTrim(a); !v.empty()) authors.push_back(std::move(v));
  }
  if (!authors.empty()) m["wallabag_authors"] = std::move(authors);
  return m;
}

// Returns the document together with the request that lets the buffer obtain its content. Nothing
// is fetched here.
Result<std::pair<document::Document, ServiceContentRequest>> WallabagDocument(
    const document::LanguageDetector* detector, const WallabagEntry& e) {
  std::string url = WallabagTrim(e.url);
  // This error is told apart by ImportWallabag, which counts it as a skip instead of a failure.
  if (url.empty()) return Fail(ErrWallabagNoURL);
  // Checked before a content request exists, so the fetcher is not handed a local path from this
  // entry.
  if (WallabagFileScheme(url)) return Fail("wallabag entry URL has the file scheme; local files are not imported");
  const std::int64_t added = ParseServiceTime(e.created_at);
  std::int64_t updated = ParseServiceTime(e.updated_at);
  // An update time of 0 falls back to the creation time. If that is 0 too, both stay 0.
  if (updated == 0) updated = added;
  std::string title = WallabagTrim(e.title);

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = WallabagMetadata(e);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // The URL stands in only on the document. SourceTitle below keeps the trimmed title from the
  // service, even if empty, so the two cases can still be told apart.
  if (doc.Title.empty()) doc.Title = doc.URL;
  // Puts the service's time back, whatever processing left in the field. With no known time, the
  // processed value stands.
  if (updated != 0) doc.Updated = updated;

  ServiceContentRequest req;
  // The URL and title can be moved now because the document took copies above.
  req.URL = std::move(url);
  req.HTML = e.content;
  req.SourceTitle = std::move(title);
  return std::pair{std::move(doc), std::move(req)};
}

// Reports in two ways: err holds what stopped the run, and counts covers the entries handled up to
// then, so both can be filled at once.
ServiceImportResult ImportWallabag(const CancelToken& cancel, WallabagClient& c, const client::Client& target,
                                   const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("wallabag", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  for (std::int64_t number = 1;; ++number) {
    auto page = c.Entries(cancel, number);
    if (!page) {
      // Leaves the loop rather than the function, so entries from earlier pages are still flushed
      // and counted.
      out.err = Fail(std::move(page).error());
      break;
    }
    for (const WallabagEntry& e : page->items) {
      auto converted = WallabagDocument(detector, e);
      if (!converted) {
        if (converted.error().Is(ErrWallabagNoURL)) {
          logging::Debug().Int("wallabag_id", e.id).Msg("Skipping wallabag entry without a URL");
          ++buf.stats().skipped;
        } else {
          logging::Warn().Err(converted.error()).Int("wallabag_id", e.id).Msg(
              "Failed to convert wallabag entry, skipping");
          ++buf.stats().errors;
        }
        continue;
      }
      // The request is passed by address and lives only until the end of this round, along with
      // converted.
      buf.Add(cancel, std::move(converted->first), &converted->second);
    }
    // A known page count decides alone, so a short page in the middle does not end the walk.
    // Without one, a page below the page size is the last: with a size of 30, 12 entries end it,
    // while 30 lead to one more request, which may come back empty.
    const bool last = page->pages > 0 ? page->page >= page->pages
                                      : static_cast<std::int64_t>(page->items.size()) < c.pageSize;
    if (last) break;
    // Tested before the loop increments number, because overflowing a signed integer is undefined
    // behaviour.
    if (number == std::numeric_limits<std::int64_t>::max()) {
      out.err = Fail("wallabag pagination did not advance");
      break;
    }
  }
  // Flushing comes before the counts are copied, so that the last partial batch is included in
  // them.
  buf.Flush();
  out.counts = buf.stats();
  return out;
}

cli::Hook RunImportWallabag() {
  ServiceCommand<WallabagClient> service;
  service.variable = "VESKO_IMPORT_WALLABAG_TOKEN";
  service.display_name = "wallabag";
  service.credential_word = "API access token";
  service.new_client = [](std::string_view instance_url, std::string token) {
    return WallabagClient::New(instance_url, std::move(token));
  };
  // The start time ends up in updatedAfter, which Entries sends as "since" with each page request.
  service.set_start = [](WallabagClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportWallabag;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
