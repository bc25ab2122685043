// The get_preview and get_history tools.
#include <algorithm>

#include "base/rfc3339.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"
#include "server/mcp/tools.h"

namespace vesko::server::mcp {

namespace {

// Serves two tools: get_preview returns one indexed document's text, rendered HTML and metadata,
// and get_history lists opened or indexed pages. Each handler decodes and checks its arguments,
// fetches the data, then hands it to a builder that fills an mcpStructuredResult. Page-derived
// text passes through mcpNormalizeUntrusted into UntrustedContent, while counts and paging
// positions go into Trusted. No paging state is kept here between calls: the answer carries an
// offset, an id with a time, or a page key, which the caller sends back to continue.
RPCError previewInvalidParams(std::string message) {
  return RPCError{platform::mcp::kInvalidParams, std::move(message)};
}

// The byte offset of code point `index` of `s` (its size past the end).
std::size_t previewByteOffset(std::string_view s, std::size_t from_byte, std::size_t count) {
  // Walks `count` characters on from `from_byte`, which must itself be the start of a character.
  // The walk ends early when the text runs out.
  std::size_t pos = from_byte;
  for (std::size_t i = 0; i < count && pos < s.size(); ++i) {
    char32_t cp;
    pos += DecodeUTF8Lossy(s, pos, &cp);
  }
  return pos;
}

// Counts characters, the unit of all preview offsets and limits. "aéb" is the four bytes 61 C3 A9
// 62; A9 is a continuation byte and is skipped, giving 3.
std::size_t previewCodePoints(std::string_view s) {
  std::size_t n = 0;
  // Normalised text is valid UTF-8: every byte that is no continuation byte
  // starts one character.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A missing list wants every field, whereas a list that is present but empty wants none and leaves
// only title, url and times.
bool previewFieldWanted(const std::optional<std::vector<std::string>>& fields, std::string_view name) {
  return !fields || std::find(fields->begin(), fields->end(), name) != fields->end();
}

// The document's preview metadata, as far as it is handed over.
std::optional<Json> mcpPreviewMetadata(const std::optional<document::MetadataMap>& meta) {
  if (!meta) return std::nullopt;
  Json out = Json::object();
  // Only these keys are copied, and only when they hold a non-empty string; other metadata never
  // reaches the answer except through the two cases below.
  for (const char* key : {"author", "published", "modified", "description", "site_name", "type", "language", "image"}) {
    auto it = meta->find(key);
    if (it == meta->end() || !it->second.is_string()) continue;
    const auto& text = it->second.get_ref<const std::string&>();
    if (!text.empty()) out[key] = mcpNormalizeUntrusted(text);
  }
  if (auto it = meta->find("jsonld"); it != meta->end() && it->second.is_array() && !it->second.empty()) {
    try {
      // dump() throws on invalid UTF-8. The right side of the assignment is evaluated first, so a
      // throw leaves no empty "jsonld_json" key behind.
      out["jsonld_json"] = mcpNormalizeUntrusted(it->second.dump());
    } catch (const std::exception&) {
      // Text that cannot be written back as JSON is left out.
    }
  }
  if (auto it = meta->find("videos"); it != meta->end() && it->second.is_array() && !it->second.empty()) {
    Json videos = Json::array();
    for (const auto& entry : it->second) {
      if (!entry.is_object()) continue;
      Json v = Json::object();
      // Both keys are set for every object entry; a missing or null value becomes empty text.
      // Other non-strings are written as JSON, so the number 5 becomes "5". The replace handler
      // matters because no try block surrounds this dump.
      for (const char* key : {"url", "type"}) {
        auto value = entry.find(key);
        std::string text;
        if (value != entry.end() && !value->is_null()) {
          text = value->is_string() ? value->get<std::string>()
                                    : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        v[key] = mcpNormalizeUntrusted(text);
      }
      videos.push_back(std::move(v));
    }
    // Entries that are not objects were skipped, so the list can be empty even though the source
    // array was not.
    if (!videos.empty()) out["videos"] = std::move(videos);
  }
  return out;
}

// Decides whether the extractor is run at all. A web document without stored HTML qualifies only
// when its metadata type is "pdf".
bool previewAvailable(const document::Document& doc) {
  if (!doc.HTML.empty() || doc.Type == document::DocType::Local || doc.Type == document::DocType::Remote) return true;
  if (!doc.Metadata) return false;
  auto it = doc.Metadata->find("type");
  return it != doc.Metadata->end() && it->second.is_string() && it->second.get_ref<const std::string&>() == "pdf";
}

// MaxChars limits text and HTML separately, each counted from its own offset; 0 means no limit.
// Extractor is passed on to the registry as given.
struct mcpGetPreviewArgs {
  std::string URL;
  std::string Extractor;
  std::optional<std::vector<std::string>> Fields;
  std::int64_t MaxChars = 0;
  std::int64_t TextOffset = 0;
  std::int64_t HTMLOffset = 0;
};

// Builds the single record of the answer. An empty `html` means there is none to show, and the
// html fields are then left out. mcpPreviewContent also writes the paging values into `out`, so
// `out` must outlive those calls and be returned afterwards.
mcpStructuredResult mcpBuildPreviewResult(const document::Document& doc, std::string_view html,
                                          const mcpGetPreviewArgs& args) {
  mcpStructuredResult out;
  out.Tool = "get_preview";
  out.Request["trust"] = "caller_supplied";
  out.Request["url"] = mcpNormalizeUntrusted(args.URL);
  mcpUntrustedRecord rec;
  rec.SourceType = "indexed_document";
  rec.Fields["title"] = mcpNormalizeUntrusted(doc.Title);
  rec.Fields["url"] = mcpNormalizeUntrusted(doc.URL);
  rec.Fields["added_unix"] = doc.Added;
  rec.Fields["updated_unix"] = doc.Updated;
  if (previewFieldWanted(args.Fields, "text")) {
    rec.Fields["text_format"] = "plain_text";
    rec.Fields["text"] = mcpPreviewContent(out, "text", doc.Text, args.TextOffset, args.MaxChars);
  }
  if (previewFieldWanted(args.Fields, "html") && !html.empty()) {
    rec.Fields["html_format"] = "rendered_html_fragment";
    rec.Fields["html"] = mcpPreviewContent(out, "html", html, args.HTMLOffset, args.MaxChars);
  }
  if (previewFieldWanted(args.Fields, "metadata")) {
    if (auto meta = mcpPreviewMetadata(doc.GetPreviewMeta()); meta && !meta->empty()) {
      rec.Fields["metadata"] = std::move(*meta);
    }
  }
  out.UntrustedContent.push_back(std::move(rec));
  out.Trusted["result_count"] = 1;
  return out;
}

}  // namespace

// Cuts one page out of a long field and notes in `result` how to get the next. Offsets count
// characters of the normalised text, not of the raw input, so normalising has to come before any
// counting.
std::string mcpPreviewContent(mcpStructuredResult& result, std::string_view field, std::string_view text,
                              std::int64_t offset, std::int64_t max_chars) {
  const std::string normalised = mcpNormalizeUntrusted(text);
  const std::size_t total = previewCodePoints(normalised);
  // The clamp to 0 must precede the cast, since a negative offset would turn into a huge unsigned
  // number. An offset past the end yields an empty page.
  const std::size_t start = std::min(static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)), total);
  // Comparing with what remains, rather than adding first, keeps the sum from overflowing. With
  // total 10, offset 4 and max_chars 3, start is 4 and end is 7, so the next offset is 7.
  const std::size_t end = max_chars <= 0 ? total : start + std::min(total - start, static_cast<std::size_t>(max_chars));
  const std::string f(field);
  result.Trusted[f + "_total_chars"] = total;
  result.Trusted[f + "_truncated"] = end < total;
  if (end < total) result.Trusted["next_" + f + "_offset"] = end;
  const std::size_t from = previewByteOffset(normalised, 0, start);
  // Continues from `from` instead of the beginning, so the text before the page is walked only
  // once.
  const std::size_t to = previewByteOffset(normalised, from, end - start);
  return normalised.substr(from, to - from);
}

// All argument checks come before the lookup, and HTML is rendered only when it is wanted, because
// the extractor run would otherwise be wasted.
mcpToolOutcome mcpToolGetPreview(WebContext& ctx, std::string_view arguments) {
  mcpGetPreviewArgs args;
  {
    auto decoded = mcpDecodeArguments(arguments);
    // The first failure sticks: later reads are skipped, and `decoded` is dereferenced only while
    // the status is good.
    Status st = decoded ? Status(Ok()) : Status(std::unexpected(decoded.error()));
    if (st) st = mcpReadString(*decoded, "url", args.URL);
    if (st) st = mcpReadString(*decoded, "extractor", args.Extractor);
    if (st) st = mcpReadStrings(*decoded, "fields", args.Fields);
    if (st) st = mcpReadInt(*decoded, "max_chars", args.MaxChars);
    if (st) st = mcpReadInt(*decoded, "text_offset", args.TextOffset);
    if (st) st = mcpReadInt(*decoded, "html_offset", args.HTMLOffset);
    if (!st) return std::unexpected(previewInvalidParams("invalid get_preview arguments: " + st.error().text()));
  }
  if (args.URL.empty()) return std::unexpected(previewInvalidParams("url is required"));
  if (args.MaxChars < 0 || args.TextOffset < 0 || args.HTMLOffset < 0) {
    return std::unexpected(previewInvalidParams("max_chars, text_offset, and html_offset must not be negative"));
  }
  if (args.Fields) {
    for (const std::string& f : *args.Fields) {
      if (f != "text" && f != "html" && f != "metadata") {
        return std::unexpected(previewInvalidParams("unsupported preview field " + mcpQuote(f)));
      }
    }
  }
  std::optional<document::Document> doc;
  // Without an indexer `doc` stays empty, and the caller gets the same answer as for an unknown
  // URL. The lookup is tied to the calling user.
  if (ctx.Indexer != nullptr) doc = ctx.Indexer->GetByURLAndUser(args.URL, ctx.UserID);
  if (!doc) return std::unexpected(RPCError{platform::mcp::kMethodNotFound, "document not found: " + args.URL});

  std::string html;
  if (previewAvailable(*doc) && previewFieldWanted(args.Fields, "html")) {
    auto preview = extractor::DefaultRegistry().PreviewContext(ctx.Request->context, *doc, args.Extractor,
                                                               extractor::DefaultFileExtractor());
    if (!preview) {
      // A failing extractor costs only the html field; text and metadata are still returned.
      logging::Warn().Str("url", args.URL).Err(preview.error()).Msg("MCP get_preview extractor failed");
    } else if (preview->Template != "code") {
      html = std::move(preview->Content);
    }
  }
  return mcpBuildPreviewResult(*doc, html, args);
}

// --- history ---

namespace {

// A history item joined with the indexer's count for its URL, so that the builder needs no lookups
// of its own.
struct mcpHistoryOpenedItem {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string Query;
  std::int64_t Added = 0;
  std::uint64_t AddCount = 0;
};

mcpStructuredResult mcpBuildOpenedHistoryResult(const std::vector<mcpHistoryOpenedItem>& items, std::uint64_t next_id,
                                                std::string_view next_time) {
  mcpStructuredResult out;
  out.Tool = "get_history";
  out.Trusted["mode"] = "opened";
  out.Trusted["result_count"] = items.size();
  // An id of 0 stands for no further page. Id and time are handed out together because both go
  // back into the next lookup.
  if (next_id != 0) {
    out.Trusted["next_last_id"] = next_id;
    out.Trusted["next_last_updated_at"] = next_time;
  }
  out.UntrustedContent.reserve(items.size());
  for (const mcpHistoryOpenedItem& item : items) {
    mcpUntrustedRecord rec;
    rec.SourceType = "opened_history";
    rec.Fields["id"] = item.ID;
    rec.Fields["title"] = mcpNormalizeUntrusted(item.Title.empty() ? item.URL : item.Title);
    rec.Fields["url"] = mcpNormalizeUntrusted(item.URL);
    rec.Fields["query"] = mcpNormalizeUntrusted(item.Query);
    rec.Fields["opened_unix"] = item.Added;
    rec.Fields["indexed_versions"] = item.AddCount;
    out.UntrustedContent.push_back(std::move(rec));
  }
  return out;
}

// No result at all is still a valid answer with a result_count of 0, not an error.
mcpStructuredResult mcpBuildIndexedHistoryResult(const std::optional<indexer::Results>& res) {
  mcpStructuredResult out;
  out.Tool = "get_history";
  out.Trusted["mode"] = "indexed";
  out.Trusted["result_count"] = 0;
  if (!res) return out;
  if (!res->PageKey.empty()) out.Trusted["next_page_key"] = res->PageKey;
  out.UntrustedContent.reserve(res->Documents.size());
  for (const document::Document& d : res->Documents) {
    mcpUntrustedRecord rec;
    rec.SourceType = "indexed_history";
    rec.Fields["title"] = mcpNormalizeUntrusted(d.Title.empty() ? d.URL : d.Title);
    rec.Fields["url"] = mcpNormalizeUntrusted(d.URL);
    rec.Fields["updated_unix"] = d.Updated;
    rec.Fields["indexed_versions"] = d.AddCount;
    out.UntrustedContent.push_back(std::move(rec));
  }
  out.Trusted["result_count"] = out.UntrustedContent.size();
  return out;
}

}  // namespace

mcpToolOutcome mcpToolGetHistory(WebContext& ctx, std::string_view arguments) {
  std::string mode, filter, date_from, date_to, last_updated_at, page_key;
  std::int64_t limit = 0;
  std::uint64_t last_id = 0;
  {
    auto decoded = mcpDecodeArguments(arguments);
    Status st = decoded ? Status(Ok()) : Status(std::unexpected(decoded.error()));
    if (st) st = mcpReadString(*decoded, "mode", mode);
    if (st) st = mcpReadString(*decoded, "filter", filter);
    if (st) st = mcpReadString(*decoded, "date_from", date_from);
    if (st) st = mcpReadString(*decoded, "date_to", date_to);
    if (st) st = mcpReadInt(*decoded, "limit", limit);
    if (st) st = mcpReadUint(*decoded, "last_id", last_id);
    if (st) st = mcpReadString(*decoded, "last_updated_at", last_updated_at);
    if (st) st = mcpReadString(*decoded, "page_key", page_key);
    if (!st) return std::unexpected(previewInvalidParams("invalid get_history arguments: " + st.error().text()));
  }
  // On a public instance history is open to authenticated callers only. The check precedes every
  // lookup.
  if (ctx.Config->app.public_ && !ctx.Authenticated) {
    return std::unexpected(RPCError{platform::mcp::kMethodNotFound, "history is disabled"});
  }
  if (mode.empty()) mode = "indexed";
  // Values out of range fall back to the default and are not clamped: 500 gives 20, not 100.
  if (limit < 1 || limit > 100) limit = 20;
  indexer::Query bounds;
  if (Status st = mcpSetQueryDates(bounds, date_from, date_to); !st) {
    return std::unexpected(previewInvalidParams(st.error().text()));
  }
  // Compared only when both dates were given. The same day twice passes, because DateTo is the
  // last second of its day.
  if (!date_from.empty() && !date_to.empty() && bounds.DateTo < bounds.DateFrom) {
    return std::unexpected(previewInvalidParams("date_from must be on or before date_to"));
  }
  // For 1970-01-02 as both dates, DateFrom is 86400 and DateTo 172799, so `to` becomes 172800. A
  // `to` of 0 means no date_to was given.
  const std::int64_t from = bounds.DateFrom;
  // From here on the upper bound is the following midnight, not included.
  const std::int64_t to = date_to.empty() ? 0 : bounds.DateTo + 1;

  if (mode == "opened") {
    TimePoint before = kZeroTime;
    if (!last_updated_at.empty()) {
      auto parsed = ParseRFC3339(last_updated_at);
      if (!parsed) {
        return std::unexpected(
            previewInvalidParams("invalid last_updated_at (expected RFC 3339): " + parsed.error().text()));
      }
      before = parsed->time;
    }
    auto items = model::GetLatestHistoryItemsFilteredByDate(ctx.UserID, static_cast<int>(limit), last_id, before,
                                                            filter, from, to);
    if (!items) {
      logging::Error().Err(items.error()).Msg("MCP get_history opened mode failed");
      return std::unexpected(RPCError{platform::mcp::kInternalError, "history lookup failed"});
    }
    std::vector<mcpHistoryOpenedItem> opened;
    opened.reserve(items->size());
    for (const model::HistoryItem& item : *items) {
      mcpHistoryOpenedItem o;
      o.ID = item.id;
      o.URL = item.url;
      o.Title = item.title;
      o.Query = item.query;
      // Rounds down to whole seconds; the full precision is kept separately for the paging time
      // below.
      o.Added = std::chrono::floor<std::chrono::seconds>(item.updated_at).time_since_epoch().count();
      // One indexer lookup per item, bounded by the limit of at most 100.
      o.AddCount = ctx.Indexer != nullptr ? ctx.Indexer->GetAddCountByURLAndUser(item.url, ctx.UserID) : 0;
      opened.push_back(std::move(o));
    }
    std::uint64_t next_id = 0;
    std::string next_time;
    // A full page is taken as a hint that more may follow. With 40 matches and a limit of 20 the
    // second page is full too, so a third, empty one ends the listing.
    if (!items->empty() && static_cast<std::int64_t>(items->size()) == limit) {
      next_id = items->back().id;
      next_time = FormatRFC3339Nano(items->back().updated_at);
    }
    return mcpBuildOpenedHistoryResult(opened, next_id, next_time);
  }
  if (mode == "indexed") {
    std::optional<indexer::Results> res;
    // Without an indexer `res` stays empty and the builder answers with an empty list.
    if (ctx.Indexer != nullptr) {
      res = ctx.Indexer->GetLatestDocumentsFilteredByDate(limit, page_key, ctx.UserID, filter, from, to);
    }
    return mcpBuildIndexedHistoryResult(res);
  }
  return std::unexpected(previewInvalidParams("mode must be \"opened\" or \"indexed\""));
}

}  // namespace vesko::server::mcp
