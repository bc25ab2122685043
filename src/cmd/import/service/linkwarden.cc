/*
 * Walks the search listing of a Linkwarden instance page by page, turns each link into a document
 * and hands it to a ServiceImportBuffer, with a download request when a web link has no text of
 * its own. A link that cannot be converted is counted and passed over, while a failed page ends
 * the walk. The buffer is flushed in both cases, so links read before a failure still go out.
 * RunImportLinkwarden plugs these steps into the common service command.
 */
#include "cmd/import/service/linkwarden.h"

#include <chrono>
#include <set>
#include <type_traits>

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

// Strips space and the ASCII range from tab to carriage return, independent of locale; other
// bytes, such as those of UTF-8 letters, stay. The result is a copy and may outlive the view.
std::string LinkwardenTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

Status LinkwardenDecodeNamed(const json& j, std::int64_t& id, std::string& name) {
  if (!j.is_object()) return Fail("expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", id));
  return ServiceJSONField(j, "name", name);
}

Status LinkwardenDecodeLink(const json& j, LinkwardenLink& l) {
  if (!j.is_object()) return Fail("links: expected objects");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", l.id));
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &l.name},           {"type", &l.type},           {"description", &l.description},
      {"url", &l.url},             {"textContent", &l.textContent}, {"importDate", &l.importDate},
      {"createdAt", &l.createdAt}, {"updatedAt", &l.updatedAt},
  };
  for (const auto& [key, out] : texts) VESKO_RETURN_IF_ERROR(ServiceJSONField(j, key, *out));
  // Absent or null tags leave the list empty, but one malformed tag fails the link and, through
  // LinkwardenDecodeResponse, the whole page.
  if (const auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("tags: expected a list");
    for (const json& t : *it) {
      LinkwardenTag tag;
      if (Status st = LinkwardenDecodeNamed(t, tag.id, tag.name); !st) return FailWrap("tags", std::move(st).error());
      l.tags.push_back(std::move(tag));
    }
  }
  if (const auto it = j.find("collection"); it != j.end() && !it->is_null()) {
    LinkwardenCollection col;
    if (Status st = LinkwardenDecodeNamed(*it, col.id, col.name); !st) {
      return FailWrap("collection", std::move(st).error());
    }
    l.collection = std::move(col);
  }
  return Ok();
}

// The "data" of an answer, none when it is absent or null.
Status LinkwardenDecodeResponse(const json& j, std::optional<LinkwardenSearchData>& out) {
  if (!j.is_object()) return Fail("expected an object");
  const auto data = j.find("data");
  // Leaving out unset lets Search tell {"data": null}, which it reports as missing data, from
  // {"data": {}}, an empty last page.
  if (data == j.end() || data->is_null()) return Ok();
  if (!data->is_object()) return Fail("data: expected an object");
  LinkwardenSearchData d;
  if (const auto it = data->find("nextCursor"); it != data->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("nextCursor: expected an integer");
    d.nextCursor = it->get<std::int64_t>();
  }
  if (const auto it = data->find("links"); it != data->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("links: expected a list");
    d.links.reserve(it->size());
    for (const json& e : *it) {
      LinkwardenLink l;
      VESKO_RETURN_IF_ERROR(LinkwardenDecodeLink(e, l));
      d.links.push_back(std::move(l));
    }
  }
  out = std::move(d);
  return Ok();
}

std::string LinkwardenUTCDay(std::int64_t unix_seconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
  // floor rounds towards the earlier day also before 1970: -1 gives 1969-12-31, where a plain
  // duration cast would give 1970-01-01. 1714550400, at 08:00 UTC, gives 2024-05-01.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

bool LinkwardenFileScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon != std::string_view::npos && EqualFoldASCII(url.substr(0, colon), "file");
}

}  // namespace

Result<LinkwardenClient> LinkwardenClient::New(std::string_view instance_url, std::string token,
                                               std::optional<platform::http::Client> http) {
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::New("linkwarden", instance_url, std::move(token),
                                               "VESKO_IMPORT_LINKWARDEN_TOKEN or --api-token", std::move(http)));
  return LinkwardenClient(std::move(api));
}

Result<LinkwardenSearchData> LinkwardenClient::Search(const CancelToken& cancel,
                                                      std::optional<std::int64_t> cursor) const {
  ServiceQuery query;
  // The filter has day precision and goes out with every page, not only the first. The cursor
  // below is tested for presence, not value, so a cursor of 0 is still sent.
  if (updatedAfter != 0) query.emplace_back("searchQueryString", "after:" + LinkwardenUTCDay(updatedAfter));
  if (cursor) query.emplace_back("cursor", std::to_string(*cursor));
  std::optional<LinkwardenSearchData> data;
  VESKO_RETURN_IF_ERROR(api_.GetJSON(cancel, "/api/v1/search", query.empty() ? nullptr : &query,
                                     [&](const json& j) { return LinkwardenDecodeResponse(j, data); }));
  if (!data) return Fail("linkwarden response is missing data");
  return std::move(*data);
}

bool LinkwardenNeedsContentDownload(const LinkwardenLink& link) {
  // Text of blanks only counts as none. Without text, type URL or an empty type leads to a
  // download, while pdf does not.
  if (!LinkwardenTrim(link.textContent).empty()) return false;
  return link.type.empty() || EqualFoldASCII(link.type, "url");
}

Result<document::Document> LinkwardenDocument(const document::LanguageDetector* detector,
                                              const LinkwardenLink& link) {
  const std::string url = LinkwardenTrim(link.url);
  // This sentinel makes ImportLinkwarden count the link as skipped; the other failures here count
  // as errors.
  if (url.empty()) return Fail(ErrLinkwardenNoURL);
  if (LinkwardenFileScheme(url)) {
    return Fail("linkwarden record URL has the file scheme; local files are not imported");
  }
  document::MetadataMap m;
  m["source"] = "linkwarden";
  m["linkwarden_id"] = link.id;
  m["linkwarden_type"] = link.type;
  if (std::string d = LinkwardenTrim(link.description); !d.empty()) m["description"] = std::move(d);
  if (link.collection) {
    m["linkwarden_collection"] = link.collection->name;
    m["linkwarden_collection_id"] = link.collection->id;
  }
  std::vector<std::string> tags;
  for (const LinkwardenTag& t : link.tags) {
    // Tags that are blank after trimming are dropped, duplicates stay, and with none left the key
    // is absent.
    if (std::string name = LinkwardenTrim(t.name); !name.empty()) tags.push_back(std::move(name));
  }
  if (!tags.empty()) m["linkwarden_tags"] = std::move(tags);

  std::int64_t added = ParseServiceTime(link.importDate);
  // 0 stands for no usable date, so the creation date counts only when the import date gives none.
  if (added == 0) added = ParseServiceTime(link.createdAt);
  const std::int64_t updated = ParseServiceTime(link.updatedAt);

  document::Document doc;
  doc.URL = url;
  doc.Title = LinkwardenTrim(link.name);
  doc.Text = CombineImportText({link.description, link.textContent});
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = std::move(m);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  if (doc.Title.empty()) doc.Title = doc.URL;
  // Set again after processing so that the service's own date holds; without one, whatever
  // processing left in the field stays.
  if (updated != 0) doc.Updated = updated;
  return doc;
}

ServiceImportResult ImportLinkwarden(const CancelToken& cancel, LinkwardenClient& c, const client::Client& target,
                                     const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                     const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("linkwarden", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  // Cursors already handed out. If the pages name 5, 9 and then 5 again, the third insert fails
  // and the loop ends with an error instead of running on; the links of that third page have been
  // added by then.
  std::set<std::int64_t> seen;
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = c.Search(cancel, cursor);
    if (!page) {
      out.err = Fail(std::move(page).error());
      break;
    }
    for (const LinkwardenLink& link : page->links) {
      auto converted = LinkwardenDocument(detector, link);
      if (!converted) {
        if (converted.error().Is(ErrLinkwardenNoURL)) {
          logging::Debug().Int("linkwarden_id", link.id).Msg("Skipping Linkwarden record without a URL");
          ++buf.stats().skipped;
        } else {
          logging::Warn().Err(converted.error()).Int("linkwarden_id", link.id).Msg(
              "Failed to convert Linkwarden record, skipping");
          ++buf.stats().errors;
        }
        continue;
      }
      if (LinkwardenNeedsContentDownload(link)) {
        ServiceContentRequest req;
        req.URL = LinkwardenTrim(link.url);
        req.PrefixText = link.description;
        // Taken from the link and not from the converted document, whose title may already be the
        // URL.
        req.SourceTitle = LinkwardenTrim(link.name);
        buf.Add(cancel, std::move(*converted), &req);
      } else {
        buf.Add(cancel, std::move(*converted), nullptr);
      }
    }
    if (!page->nextCursor) break;
    if (!seen.insert(*page->nextCursor).second) {
      out.err = Fail(fmt::format("linkwarden returned the repeated pagination cursor {}", *page->nextCursor));
      break;
    }
    cursor = page->nextCursor;
  }
  // Reached after a complete walk and after a listing error alike. The counts are read after the
  // flush so that they include what it adds to them.
  buf.Flush();
  out.counts = buf.stats();
  return out;
}

cli::Hook RunImportLinkwarden() {
  ServiceCommand<LinkwardenClient> service;
  service.variable = "VESKO_IMPORT_LINKWARDEN_TOKEN";
  service.display_name = "Linkwarden";
  service.credential_word = "API token";
  // A lambda is needed because New has a third, defaulted parameter, and defaults do not apply
  // when a function is called through a pointer.
  service.new_client = [](std::string_view instance_url, std::string token) {
    return LinkwardenClient::New(instance_url, std::move(token));
  };
  service.set_start = [](LinkwardenClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportLinkwarden;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
