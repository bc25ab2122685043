/*
 * Reads Raindrop bookmarks from the API or a CSV export and turns them into documents for the
 * import buffer. Both inputs are brought into the same neutral bookmark, which RaindropDocument
 * checks and converts, together with a request for the linked page. The API route lists
 * everything, removes repeats and sorts by update time before it adds the first document; the CSV
 * route handles one record at a time in file order. A bookmark that cannot be converted is counted
 * and passed over, while a failed listing or an unreadable CSV ends the run. The command hook at
 * the end picks the route and hands counts and error to FinishImport.
 */
#include "cmd/import/service/raindrop.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/percent.h"
#include "client/client.h"
#include "cmd/import/service/json.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;
using nlohmann::json;

namespace {

std::string RaindropTrim(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// Addresses as people saved them may hold blanks or non-ASCII letters;
// they are percent-encoded so that the strict URI grammar reads them as a
// browser would.
std::string RaindropURIText(std::string_view raw) {
  std::string out;
  AppendPercentEncoded(out, raw, [](unsigned char c) {
    // True keeps the character. The percent sign is not in the list, so an address that is already
    // escaped is not escaped twice: "a b%20c" becomes "a%20b%20c". Square brackets also pass,
    // since IPv6 hosts need them.
    return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
  return out;
}

// The "$id" of a reference object.
Status RaindropReference(const json& obj, const char* key, std::int64_t& out) {
  // An absent or null reference leaves out as it was. Callers pass a field that starts at 0, so a
  // collection without a parent keeps parent 0, which ends the walk in RaindropFolder.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(fmt::format("{}: expected an object", key));
  return ServiceJSONField(*it, "$id", out);
}

// Stops at the first field that does not decode and leaves the item half filled. Bookmarks then
// fails as a whole, so one malformed bookmark ends the API import, unlike a well-formed one that
// merely cannot be converted.
Status RaindropDecodeItem(const json& j, RaindropItem& it) {
  if (!j.is_object()) return Fail("bookmark: expected an object");
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "_id", it.id));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "link", it.link));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "title", it.title));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "excerpt", it.excerpt));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "note", it.note));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "created", it.created));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "lastUpdate", it.lastUpdate));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "cover", it.cover));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "type", it.type));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "important", it.important));
  VESKO_RETURN_IF_ERROR(ServiceJSONField(j, "broken", it.broken));
  VESKO_RETURN_IF_ERROR(RaindropReference(j, "collection", it.collection));
  // Null means no tags, but another type, or a list holding anything but strings, is an error. The
  // highlights below follow the same pattern with objects.
  if (const auto t = j.find("tags"); t != j.end() && !t->is_null()) {
    if (!t->is_array()) return Fail("tags: expected a list");
    for (const json& v : *t) {
      if (!v.is_string()) return Fail("tags: expected strings");
      it.tags.push_back(v.get<std::string>());
    }
  }
  if (const auto h = j.find("highlights"); h != j.end() && !h->is_null()) {
    if (!h->is_array()) return Fail("highlights: expected a list");
    for (const json& v : *h) {
      if (!v.is_object()) return Fail("highlights: expected objects");
      RaindropHighlight hl;
      VESKO_RETURN_IF_ERROR(ServiceJSONField(v, "_id", hl.id));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(v, "text", hl.text));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(v, "note", hl.note));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(v, "color", hl.color));
      VESKO_RETURN_IF_ERROR(ServiceJSONField(v, "created", hl.created));
      it.highlights.push_back(std::move(hl));
    }
  }
  return Ok();
}

// The "items" of an answer with "result" true; false when the answer is not
// one.
Result<bool> RaindropItems(const json& j, const std::function<Status(const json&)>& item) {
  // There are three outcomes: false for an answer that does not report success or has no items, an
  // error for items of the wrong shape, and true once each element went through the callback. An
  // empty list is true, so callers can tell "nothing there" from "refused". If the callback fails
  // midway, the elements before it have already been delivered.
  if (!j.is_object()) return false;
  const auto result = j.find("result");
  const auto items = j.find("items");
  // Only a JSON boolean counts; a "result" of 1 is treated as no success.
  if (result == j.end() || !result->is_boolean() || !result->get<bool>()) return false;
  if (items == j.end() || items->is_null()) return false;
  if (!items->is_array()) return Fail("items: expected a list");
  for (const json& e : *items) VESKO_RETURN_IF_ERROR(item(e));
  return true;
}

}  // namespace

// ImportRaindrop orders bookmarks by this value. One with neither date readable gets 0 and so
// comes before those dated after 1970.
std::int64_t RaindropItem::UpdatedTime() const {
  if (const std::int64_t t = ParseServiceTime(lastUpdate); t != 0) return t;
  return ParseServiceTime(created);
}

std::string RaindropFolder(std::int64_t collection, const RaindropCollections& collections) {
  if (collection == -1) return "Unsorted";
  std::vector<std::string> titles;
  // Guards against parents that form a loop: an id seen before ends the walk, so two collections
  // naming each other give each title once.
  std::set<std::int64_t> visited;
  // Climbs from the bookmark's collection to the outermost one and gathers titles inside out. With
  // 7 "Go" under 3 "Code", titles is {Go, Code} and the reversed join gives "Code/Go". Ids of 0 or
  // below end the walk.
  for (std::int64_t id = collection; id > 0 && visited.insert(id).second;) {
    const auto it = collections.find(id);
    // An unknown parent cuts the path short but keeps the titles found so far.
    if (it == collections.end()) break;
    // Blank titles are left out so that the path gets no empty segment such as "a//b".
    if (std::string t = RaindropTrim(it->second.title); !t.empty()) titles.push_back(std::move(t));
    id = it->second.parent;
  }
  std::string out;
  for (auto t = titles.rbegin(); t != titles.rend(); ++t) {
    if (!out.empty()) out += '/';
    out += *t;
  }
  return out;
}

RaindropBookmark RaindropItemBookmark(const RaindropItem& item, const RaindropCollections& collections) {
  RaindropBookmark b;
  // Set on this route only; RaindropCSVBookmark leaves it out, so the key tells the two inputs
  // apart.
  b.Metadata["raindrop_import"] = "api";
  b.Metadata["raindrop_id"] = item.id;
  b.Metadata["raindrop_collection_id"] = item.collection;
  b.Metadata["raindrop_favorite"] = item.important;
  b.Metadata["raindrop_broken"] = item.broken;
  b.Metadata["raindrop_type"] = item.type;
  // Highlights are kept twice: as structured entries in the metadata, with id, color and date, and
  // as plain text that RaindropDocument puts into the searchable text.
  if (!item.highlights.empty()) {
    json details = json::array();
    // These views point into item's highlights, so they must be used up before item goes away;
    // CombineImportText does so within this block.
    std::vector<std::string_view> parts;
    for (const RaindropHighlight& h : item.highlights) {
      details.push_back(
          {{"_id", h.id}, {"text", h.text}, {"note", h.note}, {"color", h.color}, {"created", h.created}});
      parts.push_back(h.text);
      parts.push_back(h.note);
    }
    b.Metadata["raindrop_highlight_details"] = std::move(details);
    b.Highlights = CombineImportText(parts);
  }
  b.Folder = RaindropFolder(item.collection, collections);
  b.URL = item.link;
  b.Title = item.title;
  b.Created = item.created;
  b.Updated = item.lastUpdate;
  b.Excerpt = item.excerpt;
  b.Note = item.note;
  b.Cover = item.cover;
  b.Tags = item.tags;
  return b;
}

RaindropBookmark RaindropCSVBookmark(const std::map<std::string, std::string>& record) {
  // Column names arrive in lower case from RaindropCSVReader. A column the export lacks reads as
  // empty, so apart from url each column is optional.
  const auto get = [&](const char* key) -> std::string {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
  };
  RaindropBookmark b;
  b.URL = get("url");
  b.Title = get("title");
  b.Created = get("created");
  b.Excerpt = get("excerpt");
  b.Note = get("note");
  b.Highlights = get("highlights");
  b.Folder = get("folder");
  b.Cover = get("cover");
  const std::string tags = get("tags");
  // Splitting an empty string would give one empty tag, hence the check. Otherwise "a,,b" gives
  // "a", "" and "b"; RaindropDocument later removes blanks and repeats.
  if (!tags.empty()) {
    for (std::size_t at = 0;;) {
      const std::size_t comma = tags.find(',', at);
      b.Tags.push_back(tags.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // Id and favorite stay text here, whereas the API route stores a number and a boolean under the
  // same keys. Empty values set no key.
  if (std::string id = get("id"); !id.empty()) b.Metadata["raindrop_id"] = std::move(id);
  if (std::string fav = get("favorite"); !fav.empty()) b.Metadata["raindrop_favorite"] = std::move(fav);
  return b;
}

// The shared last step of both routes. It refuses a bookmark with an unusable URL or creation
// date, and leaves it to the caller to count that and go on. The document gets the bookmark's own
// text; the returned request carries the same text and title for the page download.
Result<std::pair<document::Document, ServiceContentRequest>> RaindropDocument(
    const document::LanguageDetector* detector, RaindropBookmark b) {
  const std::string url = RaindropTrim(b.URL);
  {
    // The parsed result refers to this string, so it must outlive u. The encoded form serves the
    // check only; the document and the request keep the trimmed address as it was saved.
    const std::string uri_text = RaindropURIText(url);
    auto u = boost::urls::parse_uri(uri_text);
    std::string scheme = u ? std::string(u->scheme()) : std::string();
    for (char& c : scheme) c = LowerASCII(c);
    if (!u || (scheme != "http" && scheme != "https") || u->encoded_host().empty()) {
      return Fail("bookmark URL must be an http or https URL with a host");
    }
  }
  std::int64_t added = ParseServiceTime(b.Created);
  // A date that ParseServiceTime does not read gets a second chance as a whole number of seconds.
  // The entire text must be digits with at most a leading minus: "1714521600" is accepted,
  // "1714521600x" is refused because parsing stops before the x. A blank date is no error and
  // leaves added at 0.
  if (const std::string created = RaindropTrim(b.Created); !created.empty() && added == 0) {
    const auto [end, ec] = std::from_chars(created.data(), created.data() + created.size(), added);
    if (ec != std::errc() || end != created.data() + created.size()) {
      return Fail(fmt::format("invalid bookmark creation date {:?}: expected an ISO 8601 date or Unix timestamp",
                              b.Created));
    }
  }
  document::MetadataMap meta = std::move(b.Metadata);
  // Written after the bookmark's own metadata is taken over, so an entry of the same name cannot
  // replace the source.
  meta["source"] = "raindrop";
  // Blank values set no key, so a key written here has content.
  const auto put = [&](const char* key, std::string_view value) {
    if (std::string v = RaindropTrim(value); !v.empty()) meta[key] = std::move(v);
  };
  put("raindrop_folder", b.Folder);
  put("raindrop_note", b.Note);
  put("raindrop_highlights", b.Highlights);
  put("raindrop_cover", b.Cover);
  put("description", b.Excerpt);
  std::vector<std::string> tags;
  // Keeps the first of equal tags in their order. The comparison is exact after trimming: " red ",
  // "Red", "red" and "" leave "red" and "Red".
  for (const std::string& t : b.Tags) {
    std::string tag = RaindropTrim(t);
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  if (!tags.empty()) meta["raindrop_tags"] = std::move(tags);
  const std::string title = RaindropTrim(b.Title);
  std::string text = CombineImportText({b.Excerpt, b.Note, b.Highlights});

  document::Document doc;
  doc.URL = url;
  doc.Title = title;
  // Copied, not moved, because the request below needs the same text for PrefixText.
  doc.Text = text;
  doc.Added = added;
  doc.Metadata = std::move(meta);
  VESKO_RETURN_IF_ERROR(doc.ProcessWithSensitivePattern(detector, nullptr, nullptr));
  // Taken after processing, so that Updated starts from the value Added holds by then.
  doc.Updated = doc.Added;
  // An unreadable update date is ignored, whereas an unreadable creation date fails the bookmark.
  // CSV bookmarks carry no update date and keep the Added value.
  if (const std::int64_t updated = ParseServiceTime(b.Updated); updated != 0) doc.Updated = updated;
  // Only the document falls back to its URL. SourceTitle below gets the bookmark's own title and
  // stays empty without one, so the request does not pass an address off as a title.
  if (doc.Title.empty()) doc.Title = doc.URL;

  ServiceContentRequest req;
  req.URL = url;
  req.PrefixText = std::move(text);
  req.SourceTitle = title;
  return std::pair{std::move(doc), std::move(req)};
}

Result<RaindropClient> RaindropClient::New(std::string token, std::optional<platform::http::Client> http) {
  std::string base(kRaindropAPIBase);
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv(kRaindropAPIBaseOverride); v != nullptr && *v != '\0') base = v;
  VESKO_ASSIGN_OR_RETURN(ServiceAPIClient api,
                         ServiceAPIClient::New("raindrop", base, std::move(token),
                                               "VESKO_IMPORT_RAINDROP_TOKEN or --api-token", std::move(http)));
  return RaindropClient(std::move(api));
}

// Merges both lists into one map, because a folder path may need parents from either. If an id
// occurs twice, the later entry wins.
Result<RaindropCollections> RaindropClient::Collections(const CancelToken& cancel) const {
  RaindropCollections out;
  for (const std::string_view path : {"/collections", "/collections/childrens"}) {
    // Starts over for each list, so that success of the first cannot stand in for the second.
    bool valid = false;
    VESKO_RETURN_IF_ERROR(api_.GetJSONWithRetry(
        cancel, path, nullptr,
        [&](const json& j) -> Status {
          VESKO_ASSIGN_OR_RETURN(valid, RaindropItems(j, [&](const json& e) -> Status {
                                   if (!e.is_object()) return Fail("collection: expected an object");
                                   RaindropCollection c;
                                   VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "_id", c.id));
                                   VESKO_RETURN_IF_ERROR(ServiceJSONField(e, "title", c.title));
                                   VESKO_RETURN_IF_ERROR(RaindropReference(e, "parent", c.parent));
                                   out[c.id] = std::move(c);
                                   return Ok();
                                 }));
          return Ok();
        },
        wait));
    // An answer without success ends the import; treated as an empty list, it would silently cost
    // bookmarks their folders.
    if (!valid) return Fail("raindrop returned an unsuccessful or invalid collections response");
  }
  return out;
}

Result<std::vector<RaindropItem>> RaindropClient::Bookmarks(const CancelToken& cancel, std::int64_t page) const {
  // ImportRaindrop compares the number of items returned with the same pageSize to find the last
  // page, so the two must agree.
  const ServiceQuery query = {
      {"page", std::to_string(page)}, {"perpage", std::to_string(pageSize)}, {"sort", "created"}};
  std::vector<RaindropItem> out;
  bool valid = false;
  VESKO_RETURN_IF_ERROR(api_.GetJSONWithRetry(
      cancel, "/raindrops/0", &query,
      [&](const json& j) -> Status {
        VESKO_ASSIGN_OR_RETURN(valid, RaindropItems(j, [&](const json& e) -> Status {
                                 RaindropItem it;
                                 VESKO_RETURN_IF_ERROR(RaindropDecodeItem(e, it));
                                 out.push_back(std::move(it));
                                 return Ok();
                               }));
        return Ok();
      },
      wait));
  // An empty page normally means the end of the listing. A refused request must fail here so that
  // it is not taken for that end.
  if (!valid) return Fail("raindrop returned an unsuccessful or invalid bookmarks response");
  return out;
}

// Nothing is added to the buffer until the listing is complete, so an error while listing returns
// with no documents added and zero counts.
ServiceImportResult ImportRaindrop(const CancelToken& cancel, const RaindropClient& c, const client::Client& target,
                                   const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                   const ServiceImportOptions& options) {
  ServiceImportResult out;
  auto buffer = ServiceImportBuffer::New("raindrop", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  auto collections = c.Collections(cancel);
  if (!collections) {
    out.err = Fail(std::move(collections).error());
    return out;
  }
  // The end test below relies on this. With a size of 0, no page would ever be shorter than the
  // size; a negative one would turn into a huge unsigned number and end the listing after the
  // first page.
  if (c.pageSize <= 0) {
    out.err = Fail("raindrop page size must be positive");
    return out;
  }
  struct Pending {
    RaindropItem item;
    std::int64_t updated = 0;
  };
  std::vector<Pending> pending;
  // The listing can shift while it is read: a bookmark inserted earlier pushes another onto the
  // next page, where it shows up again. The ids seen so far drop such repeats.
  std::set<std::int64_t> seen;
  for (std::int64_t page = 0;; ++page) {
    auto items = c.Bookmarks(cancel, page);
    if (!items) {
      out.err = Fail(std::move(items).error());
      return out;
    }
    bool advanced = false;
    for (RaindropItem& it : *items) {
      // An item without an id would keep the default 0, and a second one would then be dropped as
      // a repeat, so the run stops instead.
      if (it.id < 1) {
        out.err = Fail("raindrop returned a bookmark without a valid ID");
        return out;
      }
      if (!seen.insert(it.id).second) continue;
      advanced = true;
      // Must be read before the item is moved into pending on the next line.
      const std::int64_t updated = it.UpdatedTime();
      pending.push_back({std::move(it), updated});
    }
    // A full page of known ids means that the server keeps giving the same answer, and the loop
    // would not end. An empty page is no error and is handled by the size test below.
    if (!items->empty() && !advanced) {
      out.err = Fail(fmt::format("raindrop pagination did not advance on page {}", page));
      return out;
    }
    // Counts items as delivered, repeats included. With 50 to a page, 120 bookmarks end on the
    // third page with 20, and exactly 100 take a third, empty page.
    if (items->size() < static_cast<std::size_t>(c.pageSize)) break;
  }
  // Oldest update first; bookmarks with equal times keep the order of the listing.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.updated < b.updated; });
  for (const Pending& p : pending) {
    // A cancelled run still flushes what is buffered, and takes the counts afterwards so that they
    // include what the flush records.
    if (auto err = cancel.Err()) {
      buf.Flush();
      out.counts = buf.stats();
      out.err = Fail(*err);
      return out;
    }
    // Tested before conversion, since RaindropDocument would refuse the empty URL and the bookmark
    // would count as an error, not as skipped.
    if (TrimASCIISpace(p.item.link).empty()) {
      ++buf.stats().skipped;
      continue;
    }
    auto converted = RaindropDocument(detector, RaindropItemBookmark(p.item, *collections));
    if (!converted) {
      logging::Warn().Err(converted.error()).Int("raindrop_id", p.item.id).Msg(
          "Failed to convert Raindrop bookmark, skipping");
      ++buf.stats().errors;
      continue;
    }
    // The request is passed by address and lives in converted, which is gone after this round.
    buf.Add(cancel, std::move(converted->first), &converted->second);
  }
  buf.Flush();
  out.counts = buf.stats();
  // Catches a cancel during the last Add, which the check at the top of the loop no longer sees.
  if (auto err = cancel.Err()) out.err = Fail(*err);
  return out;
}

RaindropCSVReader::RaindropCSVReader(std::istream& in) : csv_(std::make_unique<platform::record::CSVReader>(in)) {}
RaindropCSVReader::RaindropCSVReader(RaindropCSVReader&&) noexcept = default;
RaindropCSVReader::~RaindropCSVReader() = default;

// Names are trimmed and lowered, so a header " URL " satisfies the required url column.
Result<RaindropCSVReader> RaindropCSVReader::New(std::istream& in) {
  RaindropCSVReader r(in);
  auto header = r.csv_->Next();
  if (!header) return FailWrap("read CSV header", std::move(header).error());
  if (!*header) return Fail("raindrop CSV is empty; a header with a url column is required");
  std::set<std::string> names;
  for (const std::string& raw : **header) {
    std::string name = RaindropTrim(raw);
    for (char& c : name) c = LowerASCII(c);
    // Read stores values by name, so one of two equal columns would overwrite the other. Blank
    // names are exempt and may repeat.
    if (!name.empty() && !names.insert(name).second) return Fail(fmt::format("duplicate CSV column {:?}", name));
    // Blank names are kept too, because Read matches columns to fields by position.
    r.columns_.push_back(std::move(name));
  }
  if (names.count("url") == 0) return Fail("raindrop CSV is missing the required url column");
  return r;
}

Result<std::optional<std::map<std::string, std::string>>> RaindropCSVReader::Read() {
  using Out = std::optional<std::map<std::string, std::string>>;
  // Taken before Next moves the reader on, since a quoted field can span several lines and the
  // message should name where the record begins.
  const std::int64_t line = csv_->line() + 1;
  VESKO_ASSIGN_OR_RETURN(auto fields, csv_->Next());
  if (!fields) return Out();
  if (fields->size() != columns_.size()) {
    // The record is already consumed at this point, so the caller can go on with the next one.
    // Wrapping the sentinel is what lets ImportRaindropCSV tell this error from a broken input.
    return FailWrap(fmt::format("record on line {} has {} fields, the header {}", line, fields->size(),
                                columns_.size()),
                    ErrRaindropCSVFieldCount);
  }
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < columns_.size(); ++i) out[columns_[i]] = RaindropTrim((*fields)[i]);
  return Out(std::move(out));
}

// Unlike ImportRaindrop, this neither sorts nor removes repeated bookmarks; records go to the
// buffer as they are read.
ServiceImportResult ImportRaindropCSV(const CancelToken& cancel, std::istream& in, const client::Client& target,
                                      const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                      const ServiceImportOptions& options) {
  ServiceImportResult out;
  if (auto err = cancel.Err()) {
    out.err = Fail(*err);
    return out;
  }
  auto reader = RaindropCSVReader::New(in);
  if (!reader) {
    out.err = Fail(std::move(reader).error());
    return out;
  }
  auto buffer = ServiceImportBuffer::New("raindrop", target, detector, fetcher, options);
  if (!buffer) {
    out.err = Fail(std::move(buffer).error());
    return out;
  }
  ServiceImportBuffer& buf = **buffer;
  Status stop = Ok();
  // The header is record 1, so data starts at 2. The number counts records, not lines, and passes
  // over none: rejected records advance it as well.
  for (std::int64_t number = 2;; ++number) {
    // Also covers a cancel during the last Add, because the end of input is only found in the
    // following round.
    if (auto err = cancel.Err()) {
      stop = Fail(*err);
      break;
    }
    auto record = reader->Read();
    if (!record) {
      // Only a wrong field count is survivable. Other read errors leave the loop, but what was
      // buffered before them is still flushed.
      if (record.error().Is(ErrRaindropCSVFieldCount)) {
        logging::Warn().Err(record.error()).Int("record", number).Msg(
            "Skipping Raindrop CSV record with an incorrect number of fields");
        ++buf.stats().errors;
        continue;
      }
      stop = FailWrap(fmt::format("read CSV record {}", number), std::move(record).error());
      break;
    }
    if (!*record) break;
    const auto url = (*record)->find("url");
    // Read has trimmed the values, so a URL of blanks is empty here as well.
    if (url == (*record)->end() || url->second.empty()) {
      logging::Debug().Int("record", number).Msg("Skipping Raindrop bookmark without a URL");
      ++buf.stats().skipped;
      continue;
    }
    auto converted = RaindropDocument(detector, RaindropCSVBookmark(**record));
    if (!converted) {
      logging::Warn().Err(converted.error()).Int("record", number).Msg("Failed to convert Raindrop bookmark, skipping");
      ++buf.stats().errors;
      continue;
    }
    buf.Add(cancel, std::move(converted->first), &converted->second);
  }
  // Reached from each way out of the loop, so records read before an error or a cancel are still
  // sent and counted.
  buf.Flush();
  out.counts = buf.stats();
  out.err = std::move(stop);
  return out;
}

cli::Hook RunImportRaindrop() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    cmd.set_usage_off(true);
    const cli::Flag* input_flag = cmd.LookupFlag("input");
    // Asks whether the flag was given, not whether it has a value. An empty --input is thus
    // refused below and does not silently fall back to the API.
    const bool has_input = input_flag != nullptr && input_flag->changed();
    const std::string input = has_input ? std::string(input_flag->text()) : std::string();
    if (has_input && TrimASCIISpace(input).empty()) return Fail("--input requires a CSV file path or - for stdin");
    std::string token = ServiceAPIToken(cmd, "VESKO_IMPORT_RAINDROP_TOKEN");
    // The token is demanded only for the API route; a CSV import runs without one.
    if (!has_input && token.empty()) {
      return Fail(fmt::format("missing Raindrop API token; set {} or use --api-token", "VESKO_IMPORT_RAINDROP_TOKEN"));
    }
    VESKO_ASSIGN_OR_RETURN(ServiceImportRuntime rt, NewServiceImportRuntime(cmd));
    // Closes the runtime on each return after this point, including the early one for a file that
    // does not open. It is declared after rt and is therefore destroyed first, while rt is still
    // alive. A failed close is only logged and does not change the result of the command.
    struct Closer {
      ServiceImportRuntime& rt;
      ~Closer() {
        if (Status st = rt.Close(); !st) logging::Warn().Err(st.error()).Msg("Raindrop content crawler close error");
      }
    } closer{rt};

    ServiceImportResult result;
    Status err = Ok();
    if (has_input) {
      std::ifstream file;
      // Standard input is the default, so "-" needs no branch of its own; a path redirects the
      // pointer to the opened file.
      std::istream* in = &std::cin;
      if (input != "-") {
        file.open(input, std::ios::binary);
        if (!file.is_open()) {
          const Error open = FailWrap("open Raindrop CSV", ErrnoError("open " + input, errno)).error();
          return FinishImport(cmd, result.counts, FailWrap("import from Raindrop CSV failed", open));
        }
        in = &file;
      }
      result = ImportRaindropCSV(CancelToken(), *in, *rt.target, rt.languageDetector.get(), rt.contentFetcher.get(),
                                 rt.options);
      // True only for a file opened here; standard input is left open. The records have been read
      // by now, so a problem here is a warning and not a failed import.
      if (file.is_open()) {
        file.close();
        if (file.fail()) logging::Warn().Msg("Raindrop CSV close error");
      }
      if (!result.err) err = FailWrap("import from Raindrop CSV failed", std::move(result.err).error());
    } else {
      auto client = RaindropClient::New(std::move(token));
      if (!client) {
        err = FailWrap("import from Raindrop failed", std::move(client).error());
      } else {
        result = ImportRaindrop(CancelToken(), *client, *rt.target, rt.languageDetector.get(),
                                rt.contentFetcher.get(), rt.options);
        if (!result.err) err = FailWrap("import from Raindrop failed", std::move(result.err).error());
      }
    }
    // Counts are passed on even with an error, so a run that stopped halfway hands over what it
    // did. If no client could be made, they are still at their initial values.
    return FinishImport(cmd, result.counts, std::move(err));
  };
}

}  // namespace vesko::cmd
