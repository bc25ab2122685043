/*
 * Answers the requests for a user's histories: a page of entries as JSON or RSS, the counts on a
 * timeline, and the recording, pinning and deletion of opened results. Each handler first turns
 * away anonymous callers of a public server, then checks its parameters, and reaches the database
 * or the index only once they pass, so a refused request changes nothing. The query value
 * opened=true selects the opened results in the database; any other value selects the search
 * index. Input the caller can mend is answered with 400 and a reason, while a failing store or
 * index is logged and answered with 500.
 */
#include "server/webserver/history/history.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "config/text_util.h"
#include "logging/log.h"
#include "server/document/url_errors.h"
#include "server/indexer/indexer.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/search.h"
#include "server/model/history.h"
#include "server/timeline/timeline.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver {

namespace {

// A page of either history holds at most this many entries.
constexpr std::int64_t kHistoryPageSize = 100;
// The longest range the daily drill-down counts: 32 days.
constexpr std::int64_t kHistoryMaxDailyRange = 32 * 24 * 60 * 60;

// Rounds down, also before 1970: half a second before the epoch becomes -1, where truncation would
// give 0. The listings and the timeline share it, so an entry shows and counts under the same
// second.
std::int64_t historyUnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t historyNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers an empty 404 to an anonymous caller of a public server; the
// histories are personal and are not shown to anyone else.
bool historyHiddenFromCaller(const WebContext& ctx) {
  // Only decides; the callers write the answer, 404 for the two reads and 204 for a save. On a
  // server that is not public the result is false even for a caller who is not authenticated.
  return ctx.Config->app.public_ && !ctx.Authenticated;
}

// Element text: the five markup characters and the line breaks as
// references, and what XML cannot carry as U+FFFD.
void appendXMLText(std::string& out, std::string_view s) {
  // ASCII is handled byte by byte, anything longer by its decoded length, so `i` stands at the
  // start of a character on each turn. "a&b" comes out as "a&amp;b".
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (c < 0x20) {
            // XML 1.0 forbids these control characters even as references, so a single one would
            // make the whole feed unreadable.
            out += "\xEF\xBF\xBD";
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = DecodeUTF8(s, i, &cp);
    // `n` is tested first: a length of 0 means the bytes did not decode, and `cp` is then not
    // looked at. Surrogates, U+FFFE and U+FFFF are outside the characters XML allows.
    const bool xml_char = n != 0 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (xml_char) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A character that decoded but is not allowed is skipped whole, with one replacement. An
      // undecodable byte is skipped alone; without the 1 the loop would never move on.
      i += n != 0 ? n : 1;
    }
  }
}

// Only `text` is escaped. `name` is written as given, so it must already be a valid element name;
// the callers here pass literals.
void appendXMLElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  appendXMLText(out, text);
  out += "</";
  out += name;
  out += '>';
}

// The opened-history page, as JSON or RSS.
void serveOpenedHistory(WebContext& ctx, std::string_view raw_query, const std::string& filter,
                        const HistoryDateRange& range, bool rss) {
  std::uint64_t last_id = 0;
  {
    const std::string text = historyQueryValue(raw_query, "last_id");
    std::uint64_t v = 0;
    // Parsed into `v` rather than straight into `last_id`, because "12x" stores 12 before the
    // leftover "x" is noticed. Such an id leaves `last_id` at 0, and the listing starts from the
    // first page.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) last_id = v;
  }
  TimePoint last_updated = kZeroTime;
  if (const std::string text = historyQueryValue(raw_query, "last_updated_at"); !text.empty()) {
    // Unlike the id, a time that cannot be read is refused, so the caller is told that its cursor
    // is wrong.
    auto parsed = ParseRFC3339(text);
    if (!parsed) {
      writePlainText(*ctx.Response, 400, "invalid last_updated_at");
      return;
    }
    last_updated = parsed->time;
  }
  auto items = model::GetLatestHistoryItemsFilteredByDate(ctx.UserID, kHistoryPageSize, last_id, last_updated,
                                                          filter, range.from, range.to);
  if (!items) {
    logging::Error().Err(items.error()).Msg("failed to list opened history");
    serve500(ctx);
    return;
  }
  if (rss) {
    std::vector<RSSItem> feed;
    feed.reserve(items->size());
    for (model::HistoryItem& item : *items) {
      RSSItem& out = feed.emplace_back();
      // The title must be settled before the next line moves the URL away: an untitled entry
      // copies the URL as its title.
      out.title = item.title.empty() ? item.url : std::move(item.title);
      out.link = std::move(item.url);
      out.published = historyUnixSeconds(item.updated_at);
    }
    serveRSS(ctx, "Vesko - visited pages", ctx.Config->BaseURL("/"), feed);
    return;
  }
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  // A page often holds one URL under several queries: each is looked up
  // in the index once.
  std::unordered_map<std::string_view, std::uint64_t> add_counts;
  add_counts.reserve(items->size());
  // The map's keys are views into the URLs of `items`, so the entries must stay unchanged while it
  // is in use. Three entries of one URL cost one index lookup. Without an index the count is 0.
  auto addCount = [&](const std::string& url) -> std::uint64_t {
    if (ctx.Indexer == nullptr) return 0;
    auto [it, inserted] = add_counts.try_emplace(url, 0);
    if (inserted) it->second = ctx.Indexer->GetAddCountByURLAndUser(url, ctx.UserID);
    return it->second;
  };
  for (const model::HistoryItem& item : *items) {
    nlohmann::ordered_json d;
    d["id"] = item.id;
    d["url"] = item.url;
    d["title"] = item.title;
    d["query"] = item.query;
    d["added"] = historyUnixSeconds(item.updated_at);
    d["add_count"] = addCount(item.url);
    docs.push_back(std::move(d));
  }
  nlohmann::ordered_json body;
  body["documents"] = std::move(docs);
  // The last entry's id and time are the cursor for the next page. The time is sent with its
  // fraction, which "added" has lost, so that the next request can name the exact instant. An
  // empty page has id 0 and no time.
  body["last_id"] = items->empty() ? 0 : items->back().id;
  if (!items->empty()) body["last_updated_at"] = FormatRFC3339Nano(items->back().updated_at);
  ctx.JSONStatus(200, body);
}

// A filter the index cannot search (too long, or a pattern too large to
// match) is the caller's to change: 400 with the reason, as for a search.
bool historyFilterRefused(WebContext& ctx, const Error& err) {
  // True means the answer has been written and the caller must return at once. False means nothing
  // was written, and the caller still has to log the error and answer.
  if (!err.Is(indexer::querybuilder::ErrInvalidQuery)) return false;
  writePlainText(*ctx.Response, 400, err.text());
  return true;
}

// The indexed-history page.
void serveIndexedHistory(WebContext& ctx, std::string_view raw_query, const std::string& filter,
                         const HistoryDateRange& range, bool rss) {
  // Stays empty when the server runs without an index; the feed then has no items and the JSON
  // answer is null.
  std::optional<indexer::Results> page;
  if (ctx.Indexer != nullptr) {
    auto found = ctx.Indexer->FindLatestDocumentsFilteredByDate(
        kHistoryPageSize, historyQueryValue(raw_query, "last"), ctx.UserID, filter, range.from, range.to);
    if (!found) {
      // Asked before logging, so that a filter the caller got wrong is neither recorded as a
      // server error nor answered with 500.
      if (historyFilterRefused(ctx, found.error())) return;
      logging::Error().Err(found.error()).Msg("failed to list indexed history");
      serve500(ctx);
      return;
    }
    page = std::move(*found);
  }
  if (rss) {
    std::vector<RSSItem> feed;
    if (page) {
      feed.reserve(page->Documents.size());
      for (document::Document& doc : page->Documents) {
        RSSItem& out = feed.emplace_back();
        // As in the opened history, the title is taken before the URL is moved out, since an
        // untitled document copies it.
        out.title = doc.Title.empty() ? doc.URL : std::move(doc.Title);
        out.link = std::move(doc.URL);
        out.published = doc.Updated;
      }
    }
    serveRSS(ctx, "Vesko - indexed pages", ctx.Config->BaseURL("/"), feed);
    return;
  }
  std::string body = page ? page->ToJSON() : std::string("null");
  // The server's JSON never carries raw "<", ">" or "&", so an answer can
  // never close an HTML context; outside strings JSON has none of them.
  std::string safe;
  // Reserves for a text without escapes. Each escape turns one byte into six, so the string may
  // still grow.
  safe.reserve(body.size() + 2);
  for (char c : body) {
    switch (c) {
      case '<': safe += "\\u003c"; break;
      case '>': safe += "\\u003e"; break;
      case '&': safe += "\\u0026"; break;
      default: safe.push_back(c);
    }
  }
  safe.push_back('\n');
  ctx.Response->Header().Set("Content-Type", "application/json");
  ctx.Response->WriteHeader(200);
  if (Status st = ctx.Response->Write(safe); !st) {
    // The status has already gone out, so a failed write can only be logged.
    logging::Warn().Err(st.error()).Msg("failed to write history");
  }
}

// Takes the text by value, so a freshly built one can be moved in and the closing newline added in
// place.
void writeTimelineJSON(WebContext& ctx, std::string body) {
  body.push_back('\n');
  ctx.Response->Header().Set("Content-Type", "application/json");
  ctx.Response->WriteHeader(200);
  if (Status st = ctx.Response->Write(body); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write history timeline");
  }
}

// A boolean member of a decoded request, or none when absent or null;
// `bad` is set for any other kind of value.
std::optional<bool> historyBool(const nlohmann::json* v, bool& bad) {
  // `bad` is only ever set, never cleared, so one flag can gather the outcome of several members
  // and be tested once at the end.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    bad = true;
    return std::nullopt;
  }
  return v->get<bool>();
}

// Absent and null both give the empty text, which serveSaveHistory later treats as missing data; a
// number, list or object sets `bad`.
std::string historyText(const nlohmann::json* v, bool& bad) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    bad = true;
    return {};
  }
  return v->get<std::string>();
}

// The member of `obj` whose key equals `name` regardless of case, an exact
// match first.
const nlohmann::json* historyMember(const nlohmann::json& obj, std::string_view name) {
  // The pointer leads into `obj` and holds only while that object lives unchanged.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    // The sizes must match first, because std::equal reads as many characters from `name` as the
    // key has. Only the key is folded to lower case, so `name` has to be given in lower case:
    // "URL" finds "url", but asking for "URL" could only match exactly.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

// Parses the whole query string on each call and returns a copy, so the result does not depend on
// the temporary QueryValues.
std::string historyQueryValue(std::string_view raw_query, std::string_view name) {
  return std::string(QueryValues(raw_query).First(name));
}

Result<HistoryDateRange> parseHistoryDateRange(std::string_view raw_query) {
  HistoryDateRange range;
  // date_from is read first, so when both bounds are unreadable the error names date_from.
  for (auto [name, target] : {std::pair{std::string_view("date_from"), &range.from},
                              std::pair{std::string_view("date_to"), &range.to}}) {
    const std::string text = historyQueryValue(raw_query, name);
    if (text.empty()) continue;
    std::int64_t v = 0;
    const char* begin = text.data();
    // A leading "+" is a sign as well.
    if (*begin == '+' && text.size() > 1 && text[1] != '-') ++begin;
    // from_chars accepts a minus but no plus, hence the step over it above. "+-0" is left whole
    // and fails instead of passing as 0. Leftover characters and values beyond 64 bits fail too.
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
      return Fail("invalid " + std::string(name));
    }
    *target = v;
  }
  // Compared only when both bounds are set; equal bounds are refused because the end is exclusive
  // and the range would be empty.
  if (range.from != 0 && range.to != 0 && range.from >= range.to) {
    return Fail("date_from must be earlier than date_to");
  }
  return range;
}

void addTimelineTimestamps(timeline::Result& tl, std::span<const TimePoint> times) {
  for (TimePoint t : times) tl.AddTimestamp(historyUnixSeconds(t));
}

void addTimelineTimestamps(timeline::DailyResult& tl, std::span<const TimePoint> times) {
  for (TimePoint t : times) tl.AddTimestamp(historyUnixSeconds(t));
}

std::string formatRSSDate(std::int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // Rounding down keeps the time of day non-negative before 1970: -1 gives 31 December 1969,
  // 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  const weekday wd(day);
  // Weekdays count from Sunday as 0, months from 1, hence the subtraction. The fixed English names
  // keep the date independent of the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

void serveRSS(WebContext& ctx, std::string_view title, std::string_view link, const std::vector<RSSItem>& items) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "application/rss+xml; charset=utf-8");
  w.WriteHeader(200);
  if (Status st = w.Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write RSS header");
    return;
  }
  std::string out;
  // A rough guess at the size, not a limit.
  out.reserve(160 + items.size() * 200);
  out += "<rss version=\"2.0\"><channel>";
  appendXMLElement(out, "title", title);
  appendXMLElement(out, "link", link);
  appendXMLElement(out, "description", title);
  for (const RSSItem& item : items) {
    out += "<item>";
    appendXMLElement(out, "title", item.title);
    appendXMLElement(out, "link", item.link);
    // Written by hand because the element carries an attribute, which appendXMLElement has no
    // means for; the link is still escaped.
    out += "<guid isPermaLink=\"true\">";
    appendXMLText(out, item.link);
    out += "</guid>";
    appendXMLElement(out, "pubDate", formatRSSDate(item.published));
    out += "</item>";
  }
  out += "</channel></rss>";
  if (Status st = w.Write(out); !st) {
    logging::Warn().Err(st.error()).Msg("failed to encode RSS feed");
  }
}

namespace {

// The filter parameter, trimmed; a filter that is not UTF-8 (which no
// address or title can match) is the caller's to mend: 400 with the reason.
std::optional<std::string> historyFilterOrAnswer(WebContext& ctx, std::string_view raw_query) {
  // Trimmed before the check, so a filter of spaces becomes the empty filter. No value returned
  // means the 400 has been written.
  std::string filter(config::TrimSpace(historyQueryValue(raw_query, "filter")));
  if (!ValidUTF8(filter)) {
    writePlainText(*ctx.Response, 400, "filter is not valid UTF-8");
    return std::nullopt;
  }
  return filter;
}

}  // namespace

void serveHistory(WebContext& ctx) {
  if (historyHiddenFromCaller(ctx)) {
    ctx.Response->WriteHeader(404);
    return;
  }
  const std::string_view raw_query = ctx.Request->raw_query;
  const bool rss = historyQueryValue(raw_query, "format") == "rss";
  const std::optional<std::string> checked = historyFilterOrAnswer(ctx, raw_query);
  if (!checked) return;
  // Refers into `checked`, which lives until the handler returns.
  const std::string& filter = *checked;
  auto range = parseHistoryDateRange(raw_query);
  if (!range) {
    writePlainText(*ctx.Response, 400, range.error().text());
    return;
  }
  if (historyQueryValue(raw_query, "opened") == "true") {
    serveOpenedHistory(ctx, raw_query, filter, *range, rss);
  } else {
    serveIndexedHistory(ctx, raw_query, filter, *range, rss);
  }
}

void serveHistoryTimeline(WebContext& ctx) {
  if (historyHiddenFromCaller(ctx)) {
    ctx.Response->WriteHeader(404);
    return;
  }
  const std::string_view raw_query = ctx.Request->raw_query;
  timeline::Zone zone = timeline::Zone::Local();
  if (const std::string name = historyQueryValue(raw_query, "timezone"); !name.empty()) {
    auto named = timeline::Zone::Named(name);
    if (!named) {
      writePlainText(*ctx.Response, 400, "invalid timezone");
      return;
    }
    zone = std::move(*named);
  }
  const std::optional<std::string> checked = historyFilterOrAnswer(ctx, raw_query);
  if (!checked) return;
  const std::string& filter = *checked;
  auto range = parseHistoryDateRange(raw_query);
  if (!range) {
    writePlainText(*ctx.Response, 400, range.error().text());
    return;
  }
  const bool ranged = range->from != 0 && range->to != 0;
  // A bound of 0 counts as missing, so date_from=0 with date_to=100 is refused here although the
  // listing accepts it.
  if ((range->from != 0) != (range->to != 0)) {
    writePlainText(*ctx.Response, 400, "date_from and date_to must be provided together");
    return;
  }
  // The parser has ensured that `to` is the later bound and neither is negative, so the difference
  // is positive and cannot overflow. 2764800 seconds pass, 2764801 do not.
  if (ranged && range->to - range->from > kHistoryMaxDailyRange) {
    writePlainText(*ctx.Response, 400, "daily drilldown range cannot exceed 32 days");
    return;
  }

  if (historyQueryValue(raw_query, "opened") == "true") {
    auto times = model::GetHistoryItemTimestampsFilteredByDate(ctx.UserID, filter, range->from, range->to);
    if (!times) {
      logging::Error().Err(times.error()).Msg("failed to read the opened-history timeline");
      serve500(ctx);
      return;
    }
    if (ranged) {
      timeline::DailyResult tl = timeline::NewDays(range->from, range->to, zone);
      addTimelineTimestamps(tl, *times);
      writeTimelineJSON(ctx, tl.ToJSON());
      return;
    }
    std::int64_t earliest = 0;
    // The minimum is searched for, so nothing here depends on the order of the times. Without
    // entries `earliest` stays 0.
    if (!times->empty()) earliest = historyUnixSeconds(*std::min_element(times->begin(), times->end()));
    timeline::Result tl = timeline::New(historyNow(), zone, earliest);
    addTimelineTimestamps(tl, *times);
    writeTimelineJSON(ctx, tl.ToJSON());
    return;
  }

  // Without an index there are no counts to give, so this is an error, while the listing answers
  // null.
  if (ctx.Indexer == nullptr) {
    serve500(ctx);
    return;
  }
  if (ranged) {
    auto tl = ctx.Indexer->GetHistoryTimelineDays(ctx.UserID, filter, zone, range->from, range->to);
    if (!tl) {
      if (historyFilterRefused(ctx, tl.error())) return;
      logging::Error().Err(tl.error()).Msg("failed to read the indexed-history timeline");
      serve500(ctx);
      return;
    }
    writeTimelineJSON(ctx, tl->ToJSON());
    return;
  }
  auto tl = ctx.Indexer->GetHistoryTimeline(ctx.UserID, filter, zone);
  if (!tl) {
    if (historyFilterRefused(ctx, tl.error())) return;
    logging::Error().Err(tl.error()).Msg("failed to read the indexed-history timeline");
    serve500(ctx);
    return;
  }
  writeTimelineJSON(ctx, tl->ToJSON());
}

void serveSaveHistory(WebContext& ctx) {
  if (historyHiddenFromCaller(ctx)) {
    // Answered before the body is read, so nothing an anonymous caller sends is parsed or stored.
    ctx.Response->WriteHeader(204);
    return;
  }
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  // A null body passes and leaves each field empty, so it ends in "missing data" further down.
  if (!body.is_object() && !body.is_null()) {
    writePlainText(*ctx.Response, 400,
                   std::string("invalid JSON: cannot unmarshal ") + body.type_name() + " into a history entry");
    return;
  }
  bool bad = false;
  std::string url, title, query;
  bool remove = false;
  // Three states matter: true pins, false unpins, and no value means an ordinary opening is
  // recorded.
  std::optional<bool> pin;
  if (body.is_object()) {
    url = historyText(historyMember(body, "url"), bad);
    title = historyText(historyMember(body, "title"), bad);
    query = historyText(historyMember(body, "query"), bad);
    remove = historyBool(historyMember(body, "delete"), bad).value_or(false);
    pin = historyBool(historyMember(body, "pin"), bad);
  }
  if (bad) {
    writePlainText(*ctx.Response, 400, "invalid JSON: a history entry has text url, title and query, and boolean "
                                       "delete and pin");
    return;
  }

  // Deletion comes first: it wins over "pin" and skips the trimming and the address check, so an
  // entry can be removed whatever its texts are.
  if (remove) {
    // Exactly the texts sent: a padded query names another entry.
    if (Status st = model::DeleteHistoryItem(ctx.UserID, query, url); !st) {
      logging::Error().Err(st.error()).Msg("failed to delete history item");
      serve500(ctx);
      return;
    }
    ctx.Response->WriteHeader(200);
    return;
  }
  const std::string_view q = config::TrimSpace(query);
  const std::string_view u = config::TrimSpace(url);
  const std::string_view t = config::TrimSpace(title);
  // What the history keeps is shown as a link (the pages, the feeds): only
  // an address a page could be indexed under.
  if (!u.empty()) {
    // An empty address skips this check, so that it is answered with "missing data" below.
    if (Status st = document::CheckLinkURL(u); !st) {
      writePlainText(*ctx.Response, 400, st.error().text());
      return;
    }
  }
  if (pin) {
    // A pin does without a title; recording an opening, further down, requires one.
    if (q.empty() || u.empty()) {
      writePlainText(*ctx.Response, 400, "missing data");
      return;
    }
    if (Status st = model::SetHistoryPinned(ctx.UserID, q, u, t, *pin); !st) {
      logging::Error().Err(st.error()).Msg("failed to update pin state");
      serve500(ctx);
      return;
    }
    ctx.Response->WriteHeader(200);
    return;
  }
  if (q.empty() || u.empty() || t.empty()) {
    writePlainText(*ctx.Response, 400, "missing data");
    return;
  }
  if (Status st = model::UpdateHistory(ctx.UserID, q, u, t); !st) {
    logging::Error().Err(st.error()).Msg("failed to update history");
    serve500(ctx);
    return;
  }
  ctx.Response->WriteHeader(200);
}

void InstallHistoryEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/history", serveHistory);
  SetHandler(table, "GET", "/api/history/timeline", serveHistoryTimeline);
  SetHandler(table, "POST", "/api/history", serveSaveHistory);
}

}  // namespace vesko::server::webserver
