/*
 * Imports links from a Shaarli instance over its REST API, with a freshly signed token per
 * request. ImportShaarli walks the links, turns each into a document plus an optional page
 * download, and hands both to a shared buffer that sends them on. The walk has two forms, chosen
 * by updatedAfter: zero lists all links page by page, any other value reads the change history and
 * fetches only the links named there. Notes, which live on the instance itself, are told apart
 * from bookmarks, because only bookmarks have a page of their own to download.
 */
#include "cmd/import/service/shaarli.h"

#include <openssl/evp.h>

#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/percent.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

std::string ShaarliTrim(std::string_view s) { return std::string(TrimASCIISpace(s)); }

std::string_view ShaarliTrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string ShaarliLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Link addresses as people paste them may hold blanks or non-ASCII
// letters; they are percent-encoded so that the strict URI grammar reads
// them as a browser would.
std::string ShaarliURIText(std::string_view raw) {
  std::string out;
  // The predicate names the bytes that stay as they are. "a b" becomes "a%20b", and bytes from
  // 0x7f up are encoded one by one. The percent sign is kept, so an address that is already
  // encoded isn't encoded twice.
  AppendPercentEncoded(out, raw, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
  return out;
}

// Fills l and stops at the first field that doesn't fit. Missing or null tags leave the list
// empty, but one tag that is not a string fails the whole link.
Status ShaarliDecodeLink(const json& j, ShaarliLink& l) {
  if (!j.is_object()) return Fail("link: expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "id", l.id));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "url", l.url));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "shorturl", l.shorturl));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "title", l.title));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "description", l.description));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "private", l.is_private));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "created", l.created));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "updated", l.updated));
  if (const auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("tags: expected a list");
    for (const json& t : *it) {
      if (!t.is_string()) return Fail("tags: expected strings");
      l.tags.push_back(t.get<std::string>());
    }
  }
  return Ok();
}

// Hands the elements to item in order and stops at the first failure. Null is taken as an empty
// list; any other type that isn't an array is an error labelled with what.
Status ShaarliDecodeList(const json& j, const char* what, const std::function<Status(const json&)>& item) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(fmt::format("{}: expected a list", what));
  for (const json& e : j) VESKO_RETURN_IF_ERROR(item(e));
  return Ok();
}

std::int64_t ShaarliNow() {
  return std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
}

}  // namespace

// Builds the three dot-separated parts of a JWT: header, payload with the issue time, and an
// HMAC-SHA512 over the first two, each in base64url. The secret itself only serves as the key and
// isn't part of the token.
std::string GenerateShaarliJWT(std::string_view secret, std::int64_t issued_at) {
  std::string token = EncodeBase64URL(R"({"typ":"JWT","alg":"HS512"})");
  token += '.';
  // Doubled braces are literal ones for fmt: an issue time of 100 gives {"iat":100}.
  token += EncodeBase64URL(fmt::format(R"({{"iat":{}}})", issued_at));
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  // An empty string_view may have a null data pointer, so an empty secret is passed as a valid
  // pointer with length zero.
  const unsigned char no_key = 0;
  // The signed text is the header, a dot and the payload. The second dot may be appended only
  // after this call, or the signature would cover it.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr,
                secret.empty() ? &no_key : reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, sizeof mac,
                &mac_len) == nullptr) {
    // Without a signature the service refuses the request with its own
    // message; an unsigned token is never sent as a signed one.
    logging::Error().Msg("Failed to sign the Shaarli API token");
    mac_len = 0;
  }
  token += '.';
  token += EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  return token;
}

bool ShaarliURLIsPermalink(std::string_view base_url, std::string_view url, std::string_view shorturl) {
  const std::string_view shortid = TrimASCIISpace(shorturl);
  if (shortid.empty()) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const std::string base_text = std::string(ShaarliTrimSlashes(base_url)) + "/";
  auto base = boost::urls::parse_uri(base_text);
  // Scheme and host are compared without regard to case; path and short URL have to match exactly.
  if (!base || ShaarliLower(base->scheme()) != ShaarliLower(u->scheme()) ||
      ShaarliLower(base->encoded_host_and_port()) != ShaarliLower(u->encoded_host_and_port())) {
    return false;
  }
  // Trailing slashes are dropped on both sides, so "/s/" and "/s" count as the same path, and an
  // instance at the root has an empty one.
  const std::string_view base_path = ShaarliTrimSlashes(base->encoded_path());
  const std::string_view path = ShaarliTrimSlashes(u->encoded_path());
  // The permalink "?<short URL>" of the instance, or "/shaare/<short URL>"
  // as current Shaarli releases write the address of a note.
  if (u->has_query()) return u->encoded_query() == shortid && path == base_path;
  return path == std::string(base_path) + "/shaare/" + std::string(shortid);
}

// Source, id, private flag and note flag are set in all cases; short URL, description and tags
// only when something is left after trimming. The value "shaarli" has to equal the lower-case
// display name, because the next run searches for it to find the newest import.
document::MetadataMap ShaarliMetadata(bool note, const ShaarliLink& link) {
  document::MetadataMap m;
  m["source"] = "shaarli";
  m["shaarli_id"] = link.id;
  m["shaarli_private"] = link.is_private;
  m["shaarli_note"] = note;
  if (std::string s = ShaarliTrim(link.shorturl); !s.empty()) m["shaarli_shorturl"] = std::move(s);
  if (std::string d = ShaarliTrim(link.description); !d.empty()) m["description"] = std::move(d);
  std::vector<std::string> tags;
  for (const std::string& t : link.tags) {
    if (std::string tag = ShaarliTrim(t); !tag.empty()) tags.push_back(std::move(tag));
  }
  if (!tags.empty()) m["shaarli_tags"] = std::move(tags);
  return m;
}

Result<ShaarliClient> ShaarliClient::New(std::string_view instance_url, std::string secret,
                                         std::optional<platform::http::Client> http) {
  // The client and the token provider share this one clock object. It lives on the heap, so the
  // provider's reference to it stays valid when the client is moved.
  auto clock = std::make_shared<Clock>(ShaarliNow);
  // The provider signs a new token for every request; only the token is
  // sent.
  ServiceTokenProvider provider = [clock, secret = std::move(secret)] {
    return GenerateShaarliJWT(secret, (*clock)());
  };
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::NewWithAuthorization("shaarli", instance_url, "Bearer", std::move(provider),
                                                                "VESKO_IMPORT_SHAARLI_SECRET or --api-token",
                                                                std::move(http)));
  return ShaarliClient(std::move(api), std::move(clock));
}

Result<std::vector<ShaarliLink>> ShaarliClient::Links(const CancelToken& cancel, std::int64_t offset) const {
  // Visibility "all" asks for private links as well as public ones.
  const ServiceQuery query = {
      {"limit", std::to_string(pageSize)}, {"offset", std::to_string(offset)}, {"visibility", "all"}};
  std::vector<ShaarliLink> out;
  VESKO_RETURN_IF_ERROR(api_.GetJSON(cancel, "/api/v1/links", &query, [&](const json& j) {
    return ShaarliDecodeList(j, "links", [&](const json& e) -> Status {
      ShaarliLink l;
      VESKO_RETURN_IF_ERROR(ShaarliDecodeLink(e, l));
      out.push_back(std::move(l));
      return Ok();
    });
  }));
  return out;
}

Result<std::vector<ShaarliHistoryEvent>> ShaarliClient::History(const CancelToken& cancel,
                                                                std::int64_t offset) const {
  const ServiceQuery query = {{"limit", std::to_string(pageSize)},
                              {"offset", std::to_string(offset)},
                              {"since", FormatRFC3339(TimePoint(std::chrono::seconds(updatedAfter)))}};
  std::vector<ShaarliHistoryEvent> out;
  VESKO_RETURN_IF_ERROR(api_.GetJSON(cancel, "/api/v1/history", &query, [&](const json& j) {
    return ShaarliDecodeList(j, "history", [&](const json& e) -> Status {
      if (!e.is_object()) return Fail("history event: expected an object");
      ShaarliHistoryEvent ev;
      VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "event", ev.event));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "datetime", ev.datetime));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "id", ev.id));
      const auto id = e.find("id");
      // 0 is a valid link id, so a missing or null id can't be told from the number alone; the
      // flag records the difference.
      ev.has_id = id != e.end() && !id->is_null();
      out.push_back(std::move(ev));
      return Ok();
    });
  }));
  return out;
}

Result<ShaarliLink> ShaarliClient::Link(const CancelToken& cancel, std::int64_t id) const {
  ShaarliLink out;
  VESKO_RETURN_IF_ERROR(api_.GetJSON(cancel, "/api/v1/links/" + std::to_string(id), nullptr,
                                     [&](const json& j) { return ShaarliDecodeLink(j, out); }));
  return out;
}

Status ShaarliClient::WalkLinks(const CancelToken& cancel, const std::function<void(const ShaarliLink&)>& fn) const {
  // With a page size of 0 an empty page would not count as short, since 0 < 0 is false, and the
  // loop below would not end.
  if (pageSize <= 0) return Fail("shaarli page size must be positive");
  if (updatedAfter != 0) return WalkChangedLinks(cancel, fn);
  for (std::int64_t offset = 0;;) {
    VESKO_ASSIGN_OR_RETURN(std::vector<ShaarliLink> page, Links(cancel, offset));
    for (const ShaarliLink& l : page) fn(l);
    // A page that isn't full is the last one. With 200 links and a page size of 100, a third
    // request returns an empty page and ends the walk.
    if (page.size() < static_cast<std::size_t>(pageSize)) return Ok();
    offset += static_cast<std::int64_t>(page.size());
  }
}

// Works in two passes: first it reads the whole history and notes per id the latest change and
// deletion, then it fetches each link that still exists by that record. The history has to be
// complete before the first fetch, because a deletion may stand on a later page than the change it
// cancels.
Status ShaarliClient::WalkChangedLinks(const CancelToken& cancel,
                                       const std::function<void(const ShaarliLink&)>& fn) const {
  if (pageSize <= 0) return Fail("shaarli page size must be positive");
  // Per id the latest times of its changes and deletions. Shaarli numbers
  // links from 0 and gives the id of a deleted link to the next new one, so
  // a deletion only hides changes that are not later than it.
  struct Seen {
    // The smallest value means "no change seen", which keeps it distinct from an event whose time
    // is 0.
    std::int64_t changed = std::numeric_limits<std::int64_t>::min();
    std::int64_t deleted = std::numeric_limits<std::int64_t>::min();
    bool was_deleted = false;
  };
  // Ids in the order their first change was met; the map serves for lookup, this list sets the
  // order of the fetches.
  std::vector<std::int64_t> changed;
  std::map<std::int64_t, Seen> seen;
  for (std::int64_t offset = 0;;) {
    VESKO_ASSIGN_OR_RETURN(std::vector<ShaarliHistoryEvent> page, History(cancel, offset));
    for (const ShaarliHistoryEvent& e : page) {
      if (!e.has_id) continue;
      std::string kind = ShaarliTrim(e.event);
      for (char& c : kind) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      const std::int64_t at = ParseServiceTime(e.datetime);
      if (kind == "CREATED" || kind == "UPDATED") {
        const auto [it, added] = seen.try_emplace(e.id);
        // An id may already be in the map because of a deletion alone, so a new map entry isn't
        // the only sign of a first change. The two tests together put an id in the list once,
        // however often it was changed.
        if (added || it->second.changed == std::numeric_limits<std::int64_t>::min()) changed.push_back(e.id);
        it->second.changed = std::max(it->second.changed, at);
      } else if (kind == "DELETED") {
        Seen& s = seen[e.id];
        s.was_deleted = true;
        s.deleted = std::max(s.deleted, at);
      }
    }
    if (page.size() < static_cast<std::size_t>(pageSize)) break;
    offset += static_cast<std::int64_t>(page.size());
  }
  for (const std::int64_t id : changed) {
    const Seen& s = seen[id];
    // Changed at 100 and deleted at 200: skipped. If a new link took the id at 300, the latest
    // change is later than the deletion and the link is fetched. Equal times count as deleted.
    if (s.was_deleted && s.changed <= s.deleted) continue;
    auto link = Link(cancel, id);
    // A failed fetch ends the walk with an error. The run is then not a clean one, no mark is
    // written, and the link isn't passed over next time.
    if (!link) return FailWrap(fmt::format("fetch changed shaarli link {}", id), std::move(link).error());
    fn(*link);
  }
  return Ok();
}

// Returns the absolute address of a link and whether it is a note. A link without an address gets
// its permalink on the instance; if the short URL is missing too, the result is ErrShaarliNoURL,
// which the importer counts as skipped.
Result<std::pair<std::string, bool>> ShaarliClient::DocumentURL(const ShaarliLink& link) const {
  std::string raw = ShaarliTrim(link.url);
  // An address that is empty or only a query, such as "?abc", points at the instance itself and so
  // marks a note.
  bool note = raw.empty() || raw.front() == '?';
  if (raw.empty()) {
    const std::string shortid = ShaarliTrim(link.shorturl);
    if (shortid.empty()) return Fail(ErrShaarliNoURL);
    raw = "?" + client::QueryEscape(shortid);
  }
  const std::string uri_text = ShaarliURIText(raw);
  auto ref = boost::urls::parse_uri_reference(uri_text);
  if (!ref) return FailWrap("parse shaarli URL", Error(ref.error().message()));
  boost::urls::url resolved(*ref);
  if (!ref->has_scheme()) {
    const std::string base_text = std::string(ShaarliTrimSlashes(baseURL())) + "/";
    auto base = boost::urls::parse_uri(base_text);
    if (!base) return FailWrap("parse shaarli instance URL", Error(base.error().message()));
    if (auto r = boost::urls::resolve(*base, *ref, resolved); !r) {
      return FailWrap("parse shaarli URL", Error(r.error().message()));
    }
  }
  std::string text(resolved.buffer());
  // A note may also be stored with its full address, which the first test can't see.
  if (!note) note = ShaarliURLIsPermalink(baseURL(), text, link.shorturl);
  return std::pair{std::move(text), note};
}

// Converts one link into the document to store and, for bookmarks, the request to download its
// page. The address is settled first, since a link without a usable one yields no document.
Result<std::pair<document::Document, std::optional<ServiceContentRequest>>> ShaarliClient::Document(
    const document::LanguageDetector* detector, const ShaarliLink& link) const {
  VESKO_ASSIGN_OR_RETURN(auto located, DocumentURL(link));
  auto& [url, note] = located;
  // Tested on the resolved address and without regard to case, so "FILE:" is refused too. The
  // colon test keeps a text without any scheme from matching.
  if (ShaarliLower(url.substr(0, url.find(':'))) == "file" && url.find(':') != std::string::npos) {
    return Fail("shaarli link URL has the file scheme; local files are not imported");
  }
  const std::int64_t added = ParseServiceTime(link.created);
  std::int64_t updated = ParseServiceTime(link.updated);
  // A link that was never edited has no update time; its creation time stands in, so later runs
  // can still find the newest import by date.
  if (updated == 0) updated = added;
  const std::string title = ShaarliTrim(link.title);
  const std::string text = ShaarliTrim(link.description);

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  doc.Text = text;
  doc.Added = added;
  doc.Updated = updated;
  doc.Metadata = ShaarliMetadata(note, link);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // Comes after processing, so a title found there takes precedence over the bare address.
  if (doc.Title.empty()) doc.Title = doc.URL;
  // Set again after processing so that the service's time is the one stored. When the service gave
  // none, whatever processing left in place is kept.
  if (updated != 0) doc.Updated = updated;

  std::optional<ServiceContentRequest> req;
  // A note's text is its description, already in the document. A bookmark carries the same text as
  // a prefix to the downloaded page.
  if (!note) {
    req.emplace();
    req->URL = url;
    req->PrefixText = text;
    req->SourceTitle = title;
  }
  return std::pair{std::move(doc), std::move(req)};
}

ServiceImportResult ImportShaarli(const CancelToken& cancel, ShaarliClient& c, const client::Client& target,
                                  const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                  const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("shaarli", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  // A link that can't be converted is counted and passed over, and the walk goes on; only a
  // failure of the walk itself ends up in out.err.
  Status walk = c.WalkLinks(cancel, [&](const ShaarliLink& link) {
    auto converted = c.Document(detector, link);
    if (!converted) {
      if (converted.error().Is(ErrShaarliNoURL)) {
        logging::Debug().Int("shaarli_id", link.id).Msg("Skipping Shaarli record without a URL or short URL");
        // Skipped records leave the run clean. The error count below does not: one such record
        // keeps RunServiceImport from writing a mark, so the next run tries it again.
        ++buf.stats().skipped;
      } else {
        logging::Warn().Err(converted.error()).Int("shaarli_id", link.id).Msg(
            "Failed to convert Shaarli record, skipping");
        ++buf.stats().errors;
      }
      return;
    }
    // The request pointer refers into converted, which ends with this callback; null means there
    // is no page to download.
    buf.Add(cancel, std::move(converted->first), converted->second ? &*converted->second : nullptr);
  });
  // Has to come before the counts are read, and runs after a failed walk as well, so documents
  // already collected are still sent.
  buf.Flush();
  out.counts = buf.stats();
  out.err = std::move(walk);
  return out;
}

cli::Hook RunImportShaarli() {
  ServiceCommand<ShaarliClient> service;
  service.variable = "VESKO_IMPORT_SHAARLI_SECRET";
  service.display_name = "Shaarli";
  service.credential_word = "API secret";
  service.new_client = [](std::string_view instance_url, std::string secret) {
    return ShaarliClient::New(instance_url, std::move(secret));
  };
  // A start of 0 leaves the client in full listing mode; any other value switches WalkLinks to the
  // history.
  service.set_start = [](ShaarliClient& c, std::int64_t start) { c.updatedAfter = start; };
  service.import = ImportShaarli;
  return ServiceImportRunE(std::move(service));
}

}  // namespace vesko::cmd
