/*
 * Reads bookmarks from a Linkding instance over its JSON API and turns them into documents for the
 * import buffer. WalkBookmarks requests one page at a time, lets LinkdingNextOffset work out the
 * following offset, and passes distinct bookmarks to a callback. ImportLinkding supplies that
 * callback: it converts a bookmark with BookmarkDocument, counts the ones it can't convert, and
 * queues the rest together with a request for the linked page. The buffer must be flushed before
 * its counts are read. A listing error ends the walk, but bookmarks already queued are still
 * delivered.
 */
#include "cmd/import/service/linkding.h"

#include <charconv>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "cmd/resources.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

// The order matters: WalkBookmarks takes index 1 as the archived list, and the first list wins
// when an id is in both.
constexpr std::string_view kLinkdingLists[] = {"/api/bookmarks/", "/api/bookmarks/archived/"};

// Strips spaces and the control characters from tab to carriage return at both ends, whatever the
// locale. Text made only of these becomes empty, which callers then treat as absent.
std::string LinkdingTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// A missing key and an explicit null both leave `out` as it was, so the caller must pass an empty
// optional for them to read as none.
Status LinkdingOptionalString(const json& obj, const char* key, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("{}: expected a string", key));
  out = it->get<std::string>();
  return Ok();
}

// Stops at the first field that fails, leaving `b` partly filled, so its content counts only on
// success.
Status LinkdingDecodeBookmark(const json& j, LinkdingBookmark& b) {
  if (!j.is_object()) return Fail("bookmark: expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", b.id));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "url", b.url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "title", b.title));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "description", b.description));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "notes", b.notes));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "web_archive_snapshot_url", b.web_archive_snapshot_url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "favicon_url", b.favicon_url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "preview_image_url", b.preview_image_url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "is_archived", b.is_archived));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "unread", b.unread));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "shared", b.shared));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "date_added", b.date_added));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "date_modified", b.date_modified));
  if (const auto it = j.find("tag_names"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("tag_names: expected a list");
    for (const json& t : *it) {
      // One tag that isn't a string fails the bookmark, and through LinkdingDecodePage the whole
      // page.
      if (!t.is_string()) return Fail("tag_names: expected strings");
      b.tag_names.push_back(t.get<std::string>());
    }
  }
  return Ok();
}

// Results are appended, so `page` must start out empty. A missing or null "results" gives a page
// without bookmarks, not an error.
Status LinkdingDecodePage(const json& j, LinkdingBookmarksPage& page) {
  if (!j.is_object()) return Fail("expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "count", page.count));
  VESKO_RETURN_IF_ERROR(LinkdingOptionalString(j, "next", page.next));
  VESKO_RETURN_IF_ERROR(LinkdingOptionalString(j, "previous", page.previous));
  if (const auto it = j.find("results"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("results: expected a list");
    page.results.reserve(it->size());
    for (const json& r : *it) {
      LinkdingBookmark b;
      VESKO_RETURN_IF_ERROR(LinkdingDecodeBookmark(r, b));
      page.results.push_back(std::move(b));
    }
  }
  return Ok();
}

}  // namespace

Result<LinkdingClient> LinkdingClient::New(std::string_view instance_url, std::string token,
                                           std::optional<platform::http::Client> http) {
  // The lambda owns the token and returns a copy at each call. The text after it is the hint that
  // an authentication error shows the user.
  VESKO_ASSIGN_OR_RETURN(
      ServiceAPIClient api,
      ServiceAPIClient::NewWithAuthorization(
          "linkding", instance_url, "Token", [token = std::move(token)] { return token; },
          "VESKO_IMPORT_LINKDING_TOKEN or --api-token", std::move(http)));
  return LinkdingClient(std::move(api));
}

Result<LinkdingBookmarksPage> LinkdingClient::Bookmarks(const CancelToken& cancel, std::string_view path,
                                                        std::int64_t offset) const {
  // pageSize is a public field that may change between calls, so it is checked at each request.
  if (pageSize <= 0) return Fail("linkding page size must be positive");
  if (offset < 0) return Fail("linkding pagination offset must not be negative");
  ServiceQuery query = {{"limit", std::to_string(pageSize)}, {"offset", std::to_string(offset)}};
  // With updatedAfter at 1714550400 the filter asks for changes since 2024-05-01T08:00:00Z. At 0
  // the parameter is left out altogether.
  if (updatedAfter != 0) {
    query.emplace_back("modified_since", FormatRFC3339(TimePoint(std::chrono::seconds(updatedAfter))));
  }
  LinkdingBookmarksPage page;
  VESKO_RETURN_IF_ERROR(
      api_.GetJSON(cancel, path, &query, [&](const json& j) { return LinkdingDecodePage(j, page); }));
  return page;
}

// Takes only the offset from the URL; its host, path and limit are ignored, and WalkBookmarks
// builds the next request itself. A URL ending in "?limit=100&offset=200" with `current` at 100
// gives 200.
Result<std::optional<std::int64_t>> LinkdingNextOffset(const std::optional<std::string>& next, std::int64_t current) {
  // Only an absent value ends the list. An empty string parses as an empty reference and then
  // fails for lack of an offset.
  if (!next) return std::optional<std::int64_t>();
  const std::string text = LinkdingTrim(*next);
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return FailWrap("parse next page URL", Error(u.error().message()));
  std::string value;
  for (const auto& p : u->params()) {
    // The first "offset" wins, and one without a value fails like a missing one.
    if (p.key == "offset") {
      value = p.has_value ? std::string(p.value) : std::string();
      break;
    }
  }
  if (value.empty()) return Fail("next page URL is missing its offset");
  std::int64_t offset = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), offset);
  // The whole value must be a number: "100x" stops early at the x, and a number too large for 64
  // bits sets `ec`.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return FailWrap("parse next page offset", Error(fmt::format("invalid integer {}", value)));
  }
  // An offset that stays or goes back would make WalkBookmarks read the same pages forever.
  if (offset <= current) return Fail(fmt::format("pagination offset did not advance from {} to {}", current, offset));
  return std::optional<std::int64_t>(offset);
}

// On an error `fn` has already run for the bookmarks of earlier pages; nothing is taken back.
Status LinkdingClient::WalkBookmarks(const CancelToken& cancel,
                                     const std::function<void(LinkdingBookmark&)>& fn) const {
  // Shared by both lists, so it also catches a bookmark that moves to another page or list while
  // the walk is running.
  std::set<std::int64_t> seen;
  for (std::size_t list = 0; list < std::size(kLinkdingLists); ++list) {
    const std::string_view path = kLinkdingLists[list];
    const bool archived = list == 1;
    for (std::int64_t offset = 0;;) {
      VESKO_ASSIGN_OR_RETURN(LinkdingBookmarksPage page, Bookmarks(cancel, path, offset));
      for (LinkdingBookmark& b : page.results) {
        if (archived) b.is_archived = true;
        // An id of 0 means the answer carried none; such bookmarks are all passed on, as they
        // can't be told apart.
        if (b.id != 0 && !seen.insert(b.id).second) continue;
        fn(b);
      }
      auto next = LinkdingNextOffset(page.next, offset);
      if (!next) return FailWrap(fmt::format("linkding {}", path), std::move(next).error());
      if (!*next) break;
      offset = **next;
    }
  }
  return Ok();
}

// Any step that fails returns the trimmed value unchanged, so a malformed URL is kept rather than
// reported.
std::string LinkdingClient::AbsoluteURL(std::string_view value) const {
  const std::string v = LinkdingTrim(value);
  if (v.empty()) return v;
  auto ref = boost::urls::parse_uri_reference(v);
  if (!ref || ref->has_scheme()) return v;
  // The slash keeps the instance's own path. With a base path of "/sub", "static/a.png" resolves
  // to "/sub/static/a.png"; without the slash "sub" would be replaced. A value starting with "/"
  // still resolves from the host's root.
  const std::string base_text = baseURL() + "/";
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return v;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return v;
  return std::string(out.buffer());
}

document::MetadataMap LinkdingClient::Metadata(const LinkdingBookmark& b) const {
  document::MetadataMap m;
  m["source"] = "linkding";
  m["linkding_id"] = b.id;
  m["linkding_archived"] = b.is_archived;
  m["linkding_unread"] = b.unread;
  m["linkding_shared"] = b.shared;
  // Blank values leave their key out, while the id and the flags above are written even when 0 or
  // false.
  const auto put = [&](const char* key, std::string value) {
    if (!value.empty()) m[key] = std::move(value);
  };
  put("description", LinkdingTrim(b.description));
  put("linkding_notes", LinkdingTrim(b.notes));
  put("linkding_web_archive_snapshot_url", AbsoluteURL(b.web_archive_snapshot_url));
  put("linkding_favicon_url", AbsoluteURL(b.favicon_url));
  put("linkding_preview_image_url", AbsoluteURL(b.preview_image_url));
  std::vector<std::string> tags;
  for (const std::string& t : b.tag_names) {
    std::string tag = LinkdingTrim(t);
    // Duplicates are compared after trimming and with case: " go", "go" and "Go" become "go" and
    // "Go", in first-seen order.
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  if (!tags.empty()) m["linkding_tags"] = tags;
  return m;
}

Result<std::pair<document::Document, ServiceContentRequest>> LinkdingClient::BookmarkDocument(
    const document::LanguageDetector* detector, const LinkdingBookmark& b) const {
  const std::string url = LinkdingTrim(b.url);
  // This particular error lets ImportLinkding count the bookmark as skipped instead of failed.
  if (url.empty()) return Fail(ErrLinkdingNoURL);
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = LowerASCII(c);
  // Without a colon the substring above is the whole URL, so the find keeps a plain "file" from
  // being taken for a scheme. "FILE:" is caught because of the lowercasing.
  if (url.find(':') != std::string::npos && scheme == "file") {
    return Fail("linkding bookmark URL has the file scheme; local files are not imported");
  }
  const std::int64_t added = ParseServiceTime(b.date_added);
  std::int64_t updated = ParseServiceTime(b.date_modified);
  // 0 stands for no time, so a bookmark without a modification date counts as updated when it was
  // added.
  if (updated == 0) updated = added;
  const std::string title = LinkdingTrim(b.title);
  std::string text = CombineImportText({b.description, b.notes});

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Text = text;
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = Metadata(b);
  SetServiceFavicon(doc, AbsoluteURL(b.favicon_url));
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // Done after processing, so the URL stands in only if no title came out of it. The request below
  // keeps the bookmark's own title, even when empty.
  if (doc.Title.empty()) doc.Title = doc.URL;
  // Puts Linkding's time back in case processing changed it; without one, the value left by
  // processing stays.
  if (updated != 0) doc.Updated = updated;

  ServiceContentRequest req;
  req.URL = url;
  // The same text is already in the document, which is what gets stored if the page can't be
  // loaded.
  req.PrefixText = std::move(text);
  req.SourceTitle = title;
  return std::pair{std::move(doc), std::move(req)};
}

ServiceImportResult ImportLinkding(const CancelToken& cancel, LinkdingClient& c, const client::Client& target,
                                   const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options) {
  ServiceImportResult out;
  // A buffer that can't be set up ends the import before the first listing request.
  auto buffer = ServiceImportBuffer::New("linkding", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  Status walk = c.WalkBookmarks(cancel, [&](LinkdingBookmark& b) {
    auto converted = c.BookmarkDocument(detector, b);
    // A bookmark that can't be converted is only counted, and the walk goes on with the next one.
    if (!converted) {
      if (converted.error().Is(ErrLinkdingNoURL)) {
        logging::Debug().Int("linkding_id", b.id).Msg("Skipping Linkding bookmark without a URL");
        ++buf.stats().skipped;
      } else {
        logging::Warn().Err(converted.error()).Int("linkding_id", b.id).Msg(
            "Failed to convert Linkding bookmark, skipping");
        ++buf.stats().errors;
      }
      return;
    }
    // `converted` ends with this callback, so the pointer to its request is valid only during the
    // call.
    buf.Add(cancel, std::move(converted->first), &converted->second);
  });
  // Runs even after a failed walk, and before the counts are copied, so that they include the
  // last, partly filled batch.
  buf.Flush();
  out.counts = buf.stats();
  out.err = std::move(walk);
  return out;
}

cli::Hook RunImportLinkding() {
  ServiceCommand<LinkdingClient> service;
  service.variable = "VESKO_IMPORT_LINKDING_TOKEN";
  service.display_name = "Linkding";
  service.credential_word = "API token";
  // The lambda leaves out New's third parameter, so its default of no given HTTP client applies.
  service.new_client = [](std::string_view instance_url, std::string token) {
    return LinkdingClient::New(instance_url, std::move(token));
  };
  service.set_start = [](LinkdingClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportLinkding;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
