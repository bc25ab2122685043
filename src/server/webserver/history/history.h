// Opened and indexed history, the calendar timeline and the RSS feeds.
//
// Two histories are listed: the results a user opened from their searches
// (kept per user and query in the database) and the pages indexed most
// recently (read from the search index). Both can be paged as JSON or
// followed as RSS 2.0, and counted per day and month on a timeline.
#ifndef VESKO_SERVER_WEBSERVER_HISTORY_HISTORY_H_
#define VESKO_SERVER_WEBSERVER_HISTORY_HISTORY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "server/webserver/webserver.h"

namespace vesko::server::timeline {
struct Result;
struct DailyResult;
}  // namespace vesko::server::timeline

namespace vesko::server::webserver {

// Puts this package's handlers into the endpoint table.
void InstallHistoryEndpoints(std::vector<Endpoint>& table);

// GET /api/history: one page (at most 100) of opened or indexed history, as
// JSON or RSS.
void serveHistory(WebContext& ctx);
// GET /api/history/timeline: the calendar or daily counts.
void serveHistoryTimeline(WebContext& ctx);
// POST /api/history: record an opening, pin or unpin it, or forget it.
void serveSaveHistory(WebContext& ctx);

// The optional bounds `date_from` (inclusive) and `date_to` (exclusive) in
// Unix seconds; 0 stands for none.
struct HistoryDateRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
// Reads the range from a raw query string. Fails with "invalid date_from",
// "invalid date_to" (not a non-negative 64-bit decimal) or "date_from must
// be earlier than date_to".
Result<HistoryDateRange> parseHistoryDateRange(std::string_view raw_query);

// The first value of `name` in a raw query string; pairs that do not decode
// are passed over. Empty when absent.
std::string historyQueryValue(std::string_view raw_query, std::string_view name);

// Counts each time (Unix seconds) into the timeline record.
void addTimelineTimestamps(timeline::Result& tl, std::span<const TimePoint> times);
void addTimelineTimestamps(timeline::DailyResult& tl, std::span<const TimePoint> times);

// One item of an RSS feed.
struct RSSItem {
  std::string title;
  std::string link;
  std::int64_t published = 0;  // Unix seconds
};
// Writes an RSS 2.0 feed with status 200: the XML declaration line, then the
// channel (`title` also as its description) with the items in order.
void serveRSS(WebContext& ctx, std::string_view title, std::string_view link, const std::vector<RSSItem>& items);
// "Tue, 07 May 2024 09:05:00 +0000": the time in UTC, RFC 1123 with a
// numeric zone.
std::string formatRSSDate(std::int64_t unix_seconds);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_HISTORY_HISTORY_H_
