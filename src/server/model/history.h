// Search history: which results a user opened for which query.
#ifndef VESKO_SERVER_MODEL_HISTORY_H_
#define VESKO_SERVER_MODEL_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::model {

// The leading columns of histories, links, history_links and users.
struct CommonFields {
  std::uint64_t id = 0;
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
  std::optional<TimePoint> deleted_at;
};

// One opened URL, shared by all users and queries.
struct Link {
  CommonFields common;
  std::string url;
  std::string title;
};

// One search query of one user.
struct History {
  CommonFields common;
  std::uint64_t user_id = 0;
  std::string query;
  std::vector<Link> links;  // not a column: the links opened for the query
};

// The join of one query and one URL.
struct HistoryLink {
  CommonFields common;
  std::uint64_t history_id = 0;
  std::uint64_t link_id = 0;
  std::uint64_t count = 0;
  bool pinned = false;
};

// One opened URL of a query, as shown with search results. The fields after
// `pinned` are filled by the server from the index.
struct URLCount {
  std::string url;
  std::string title;
  std::string text;
  std::uint64_t count = 0;
  bool pinned = false;
  std::string doc_id;
  std::string domain;
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::int64_t add_count = 0;
};

// One opening in the history list.
struct HistoryItem {
  std::uint64_t id = 0;  // the history_links row id
  std::string query;
  std::string title;
  std::string url;
  TimePoint updated_at = kZeroTime;
};

std::optional<Link> GetOrCreateLink(std::string_view url, std::string_view title);
std::optional<History> GetOrCreateHistory(std::uint64_t user_id, std::string_view query);

// Records one opening of `url` for `query`.
Status UpdateHistory(std::uint64_t user_id, std::string_view query, std::string_view url, std::string_view title);
Status SetHistoryPinned(std::uint64_t user_id, std::string_view query, std::string_view url, std::string_view title,
                        bool pinned);
Status DeleteHistoryItem(std::uint64_t user_id, std::string_view query, std::string_view url);
Status DeleteHistoryURL(std::uint64_t user_id, std::string_view url);

// The opened URLs of a query: pinned first, then most opened, then latest;
// at most 20.
Result<std::vector<URLCount>> GetURLsByQuery(std::uint64_t user_id, std::string_view query);

// Newest first, keyset-paged by (updated_at, id).
Result<std::vector<HistoryItem>> GetLatestHistoryItems(std::uint64_t user_id, int limit, std::uint64_t before_id);
// As above with a text filter and bounds in Unix seconds (0: none); when
// `before_time` is not the zero time it and `before_id` form the cursor.
Result<std::vector<HistoryItem>> GetLatestHistoryItemsFilteredByDate(std::uint64_t user_id, int limit,
                                                                     std::uint64_t before_id, TimePoint before_time,
                                                                     std::string_view text, std::int64_t from,
                                                                     std::int64_t to);
Result<std::vector<TimePoint>> GetHistoryItemTimestampsFilteredByDate(std::uint64_t user_id, std::string_view text,
                                                                      std::int64_t from, std::int64_t to);

// The user's most opened earlier query that begins with `typed` (any case),
// or "".
std::string GetQuerySuggestion(std::uint64_t user_id, std::string_view typed);

// What a search shows of the user's history for the typed text: the opened
// URLs of exactly that query (as GetURLsByQuery) and, for a non-empty text,
// the suggestion (as GetQuerySuggestion), read with one statement.
struct SearchHistory {
  std::vector<URLCount> links;
  std::string suggestion;
};
Result<SearchHistory> GetSearchHistory(std::uint64_t user_id, std::string_view typed);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_HISTORY_H_
