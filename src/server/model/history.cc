/*
 * Keeps each user's search history in three tables: a row per user and query, a row per URL shared
 * by all users, and a pair row that joins them with a count and a pin. Recording or pinning first
 * finds or creates the two outer rows and then upserts the pair in one statement. Deletions remove
 * pair rows and leave the others. The reads join the tables and filter by user through the query
 * row. Concurrent callers are kept apart by the database's unique constraints, not by locks here.
 * Functions returning an optional or a plain string turn database errors into an empty result; the
 * others pass them on.
 */
#include "server/model/history.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "server/model/db.h"
#include "server/model/records.h"

namespace vesko::server::model {

namespace {

using sql::Params;
using sql::Row;

// Left open on purpose: the caller appends a WHERE clause and the closing parenthesis, and the
// trailing space keeps the two apart. The joins sit in a subquery so that the outer UPDATE or
// DELETE names a single table.
constexpr const char* kPairSubquery =
    "SELECT history_links.id FROM history_links "
    "LEFT JOIN histories ON history_links.history_id = histories.id "
    "LEFT JOIN links ON history_links.link_id = links.id ";

// Expects id, created_at, updated_at and deleted_at in columns 0 to 3 and the link's own columns
// from 4 on. A SELECT that feeds it must keep this order.
Result<Link> ReadLink(const Row& r) {
  Link l;
  VESKO_ASSIGN_OR_RETURN(l.common, internal::ReadCommon(r, 0));
  l.url = r.Text(4);
  l.title = r.Text(5);
  return l;
}

// Has the same layout as ReadLink: the common columns first, then user_id at 4 and query at 5.
Result<History> ReadHistory(const Row& r) {
  History h;
  VESKO_ASSIGN_OR_RETURN(h.common, internal::ReadCommon(r, 0));
  h.user_id = r.Uint(4);
  h.query = r.Text(5);
  return h;
}

// No match, a database error and an unreadable row all give nullopt, so callers cannot tell them
// apart.
std::optional<Link> FindLink(sql::Database& db, std::string_view url) {
  auto row = db.QueryRow(
      "SELECT id, created_at, updated_at, deleted_at, url, title FROM links WHERE url = ? ORDER BY id LIMIT 1", {url});
  if (!row || !*row) return std::nullopt;
  auto l = ReadLink(**row);
  if (!l) return std::nullopt;
  return *l;
}

// Compares the query as it is, without trimming or lower-casing. Errors look like a missing row,
// as in FindLink.
std::optional<History> FindHistory(sql::Database& db, std::uint64_t user_id, std::string_view query) {
  auto row = db.QueryRow(
      "SELECT id, created_at, updated_at, deleted_at, user_id, query FROM histories "
      "WHERE user_id = ? AND query = ? ORDER BY id LIMIT 1",
      {user_id, query});
  if (!row || !*row) return std::nullopt;
  auto h = ReadHistory(**row);
  if (!h) return std::nullopt;
  return *h;
}

// Escapes LIKE wildcards with "!" as the escape character.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    // The escape character must itself be escaped, or a typed "!" would swallow the character
    // after it. For example, "100%!" becomes "100!%!!".
    if (c == '!' || c == '%' || c == '_') out.push_back('!');
    out.push_back(c);
  }
  return out;
}

// The FROM and WHERE of the filtered history, with its parameters.
void FilteredHistory(std::uint64_t user_id, std::string_view text, std::int64_t from, std::int64_t to, std::string* sql,
                     Params* params) {
  *sql +=
      " FROM history_links LEFT JOIN links ON history_links.link_id = links.id "
      "LEFT JOIN histories ON history_links.history_id = histories.id WHERE histories.user_id = ?";
  // Values are bound by position, so each one must be appended in the same order as its "?" in the
  // text. Callers add their own conditions and values after this function returns.
  params->emplace_back(user_id);
  // Text made up of spaces alone counts as no filter.
  const std::string_view trimmed = TrimASCIISpace(text);
  if (!trimmed.empty()) {
    // Both sides are lower-cased by the database, so they agree on case.
    const std::string pattern = "%" + EscapeLike(trimmed) + "%";
    *sql += " AND (lower(links.title) LIKE lower(?) ESCAPE '!' OR lower(links.url) LIKE lower(?) ESCAPE '!')";
    // Bound twice, once for the title and once for the URL. The text " 100% " arrives here as
    // "%100!%%": the outer signs are wildcards and the escaped one is literal.
    params->emplace_back(pattern);
    params->emplace_back(pattern);
  }
  if (from != 0) {
    *sql += " AND history_links.updated_at >= ?";
    // The lower bound is included and the upper one is not, so adjoining ranges such as [10, 20)
    // and [20, 30) do not share an item.
    params->emplace_back(TimePoint(std::chrono::seconds(from)));
  }
  if (to != 0) {
    *sql += " AND history_links.updated_at < ?";
    params->emplace_back(TimePoint(std::chrono::seconds(to)));
  }
}

}  // namespace

// Looks the URL up first and inserts a row if there is none. An empty title leaves an existing
// link's title alone but is stored as given for a new link.
std::optional<Link> GetOrCreateLink(std::string_view url, std::string_view title) {
  auto db = DB();
  if (!db) return std::nullopt;
  if (auto l = FindLink(*db, url)) {
    // The row is shared, so a new title shows up in the history of every user who has this URL.
    if (!title.empty() && l->title != title) {
      const TimePoint now = StoreNow();
      // A failed rename keeps the old title; the opening still counts.
      if (db->Exec("UPDATE links SET title = ?, updated_at = ? WHERE id = ?", {title, now, l->common.id})) {
        l->title = title;
        l->common.updated_at = now;
      }
    }
    return l;
  }
  const TimePoint now = StoreNow();
  auto r =
      db->Exec("INSERT INTO links (created_at, updated_at, url, title) VALUES (?, ?, ?, ?)", {now, now, url, title});
  if (!r) {
    // Another caller may have inserted the same URL meanwhile.
    if (sql::IsUniqueViolation(r.error())) return FindLink(*db, url);
    return std::nullopt;
  }
  // The row is read back to get the ID that the database assigned.
  return FindLink(*db, url);
}

// Finds the row or inserts it. Two callers may both miss it and both insert; the loser gets a
// unique violation, which counts as success because the final lookup then finds the winner's row.
std::optional<History> GetOrCreateHistory(std::uint64_t user_id, std::string_view query) {
  auto db = DB();
  if (!db) return std::nullopt;
  if (auto h = FindHistory(*db, user_id, query)) return h;
  const TimePoint now = StoreNow();
  auto r = db->Exec("INSERT INTO histories (created_at, updated_at, user_id, query) VALUES (?, ?, ?, ?)",
                    {now, now, user_id, query});
  if (!r && !sql::IsUniqueViolation(r.error())) return std::nullopt;
  return FindHistory(*db, user_id, query);
}

// Needs the link and query rows first, since the pair refers to their IDs. These are separate
// statements: if the last one fails, the first two rows stay and are found again by the next call.
Status UpdateHistory(std::uint64_t user_id, std::string_view query, std::string_view url, std::string_view title) {
  // The title is required here, whereas SetHistoryPinned accepts an empty one.
  if (query.empty() || url.empty() || title.empty()) return Fail("missing data");
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  auto link = GetOrCreateLink(url, title);
  auto history = GetOrCreateHistory(user_id, query);
  if (!link || !history) return Fail("failed to get link or query");
  // Bound three times: as both times of a new pair and, last, as the updated_at of an existing
  // one. The first opening stores count 1; a second one hits the conflict on (history_id, link_id)
  // and makes it 2.
  const TimePoint now = StoreNow();
  // One statement, so that simultaneous openings all count.
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO history_links (created_at, updated_at, history_id, link_id, count, pinned) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (history_id, link_id) DO UPDATE SET "
               "count = history_links.count + 1, updated_at = ?",
               {now, now, history->common.id, link->common.id, 1, false, now}));
  return Ok();
}

Status SetHistoryPinned(std::uint64_t user_id, std::string_view query, std::string_view url, std::string_view title,
                        bool pinned) {
  if (query.empty() || url.empty()) return Fail("missing data");
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Unpinning changes a pair that exists and creates nothing. If none matches, the call still
  // succeeds. updated_at is left alone, so the item keeps its place in the newest-first list.
  if (!pinned) {
    VESKO_RETURN_IF_ERROR(db->Exec(std::string("UPDATE history_links SET pinned = ? WHERE id IN (") + kPairSubquery +
                                       "WHERE histories.user_id = ? AND histories.query = ? AND links.url = ?)",
                                   {false, user_id, query, url}));
    return Ok();
  }
  auto link = GetOrCreateLink(url, title);
  auto history = GetOrCreateHistory(user_id, query);
  if (!link || !history) return Fail("failed to get link or query");
  // Pinning a result that was never opened creates the pair with count 1. An existing pair keeps
  // its count but gets a new updated_at, which moves it to the top of the newest-first list.
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO history_links (created_at, updated_at, history_id, link_id, count, pinned) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (history_id, link_id) DO UPDATE SET pinned = ?, updated_at = ?",
               {now, now, history->common.id, link->common.id, 1, true, true, now}));
  return Ok();
}

// Removes the pair and keeps the query and link rows, which other pairs may use. Success does not
// mean that something was deleted.
Status DeleteHistoryItem(std::uint64_t user_id, std::string_view query, std::string_view url) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(db->Exec(std::string("DELETE FROM history_links WHERE id IN (") + kPairSubquery +
                                     "WHERE histories.user_id = ? AND histories.query = ? AND links.url = ?)",
                                 {user_id, query, url}));
  return Ok();
}

// Like DeleteHistoryItem but without the condition on the query, so the URL goes from all queries
// of this user. Other users keep theirs.
Status DeleteHistoryURL(std::uint64_t user_id, std::string_view url) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(db->Exec(std::string("DELETE FROM history_links WHERE id IN (") + kPairSubquery +
                                     "WHERE histories.user_id = ? AND links.url = ?)",
                                 {user_id, url}));
  return Ok();
}

// The query must match exactly, including case. An unknown query gives an empty list, not an
// error.
Result<std::vector<URLCount>> GetURLsByQuery(std::uint64_t user_id, std::string_view query) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  std::vector<URLCount> out;
  VESKO_RETURN_IF_ERROR(db->Query(
      "SELECT links.url AS url, links.title AS title, history_links.count AS count, history_links.pinned AS pinned "
      "FROM history_links LEFT JOIN links ON history_links.link_id = links.id "
      "LEFT JOIN histories ON history_links.history_id = histories.id "
      "WHERE histories.user_id = ? AND histories.query = ? "
      "ORDER BY history_links.pinned DESC, history_links.count DESC, history_links.updated_at DESC LIMIT 20",
      {user_id, query}, [&](const Row& r) -> Status {
        // The indexes follow the SELECT list. Fields that are not selected, such as doc_id and
        // domain, keep their defaults.
        URLCount c;
        c.url = r.Text(0);
        c.title = r.Text(1);
        c.count = r.Uint(2);
        c.pinned = r.Bool(3);
        out.push_back(std::move(c));
        return Ok();
      }));
  return out;
}

Result<std::vector<HistoryItem>> GetLatestHistoryItems(std::uint64_t user_id, int limit, std::uint64_t before_id) {
  // The zero time, the empty text and the zero bounds each switch off their condition, which
  // leaves before_id as the cursor.
  return GetLatestHistoryItemsFilteredByDate(user_id, limit, before_id, kZeroTime, "", 0, 0);
}

Result<std::vector<HistoryItem>> GetLatestHistoryItemsFilteredByDate(std::uint64_t user_id, int limit,
                                                                     std::uint64_t before_id, TimePoint before_time,
                                                                     std::string_view text, std::int64_t from,
                                                                     std::int64_t to) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // The statement is built in order: columns, the shared FROM and WHERE, the cursor, the sorting,
  // the limit. The values in params must follow the same order.
  std::string q =
      "SELECT history_links.id AS id, links.url AS url, links.title AS title, histories.query AS query, "
      "history_links.updated_at AS updated_at";
  Params params;
  FilteredHistory(user_id, text, from, to, &q, &params);
  // The ID breaks ties between equal times. Say rows 3, 2 and 1 all have time t and a page ends at
  // row 2: the next page takes times before t, or time t with an ID below 2, and so finds row 1.
  // Comparing times alone would skip it.
  if (!IsZeroTime(before_time)) {
    q += " AND (history_links.updated_at < ? OR (history_links.updated_at = ? AND history_links.id < ?))";
    params.emplace_back(before_time);
    params.emplace_back(before_time);
    params.emplace_back(before_id);
  } else if (before_id != 0) {
    q += " AND history_links.id < ?";
    params.emplace_back(before_id);
  }
  // Must match the cursor above: the same two columns, both descending.
  q += " ORDER BY history_links.updated_at DESC, history_links.id DESC";
  // A negative limit returns all rows; 0 returns none.
  if (limit >= 0) {
    q += " LIMIT ?";
    params.emplace_back(limit);
  }
  std::vector<HistoryItem> out;
  VESKO_RETURN_IF_ERROR(db->Query(q, params, [&](const Row& r) -> Status {
    HistoryItem it;
    it.id = r.Uint(0);
    it.url = r.Text(1);
    it.title = r.Text(2);
    it.query = r.Text(3);
    VESKO_ASSIGN_OR_RETURN(it.updated_at, r.Time(4));
    out.push_back(std::move(it));
    return Ok();
  }));
  return out;
}

// Applies the same filter as the item list, but without a cursor, a limit or an ORDER BY, so
// callers cannot rely on the order of the times.
Result<std::vector<TimePoint>> GetHistoryItemTimestampsFilteredByDate(std::uint64_t user_id, std::string_view text,
                                                                      std::int64_t from, std::int64_t to) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  std::string q = "SELECT history_links.updated_at";
  Params params;
  FilteredHistory(user_id, text, from, to, &q, &params);
  std::vector<TimePoint> out;
  VESKO_RETURN_IF_ERROR(db->Query(q, params, [&](const Row& r) -> Status {
    VESKO_ASSIGN_OR_RETURN(TimePoint t, r.Time(0));
    out.push_back(t);
    return Ok();
  }));
  return out;
}

Result<SearchHistory> GetSearchHistory(std::uint64_t user_id, std::string_view typed) {
  // Both lookups in one statement: one parse and one round trip to the
  // database per search instead of two. `kind` tells the rows apart; the
  // suggestion row (kind 1) carries the query text in `url`.
  static constexpr std::string_view kOpened =
      "SELECT kind, url, title, count, pinned, updated_at FROM ("
      "SELECT 0 AS kind, links.url AS url, links.title AS title, history_links.count AS count, "
      "history_links.pinned AS pinned, history_links.updated_at AS updated_at "
      "FROM history_links LEFT JOIN links ON history_links.link_id = links.id "
      "LEFT JOIN histories ON history_links.history_id = histories.id "
      "WHERE histories.user_id = ? AND histories.query = ? "
      "ORDER BY history_links.pinned DESC, history_links.count DESC, history_links.updated_at DESC LIMIT 20"
      ") AS opened";
  // Has to yield the same six columns as the part above for UNION ALL, hence the empty title. Each
  // part is wrapped in its own SELECT so that its ORDER BY and LIMIT apply to that part and not to
  // the union.
  static constexpr std::string_view kSuggested =
      " UNION ALL "
      "SELECT kind, url, title, count, pinned, updated_at FROM ("
      "SELECT 1 AS kind, histories.query AS url, '' AS title, history_links.count AS count, "
      "history_links.pinned AS pinned, history_links.updated_at AS updated_at "
      "FROM history_links LEFT JOIN histories ON history_links.history_id = histories.id "
      "WHERE histories.user_id = ? AND lower(histories.query) LIKE lower(?) ESCAPE '!' "
      "ORDER BY history_links.count DESC LIMIT 1"
      ") AS suggested";
  // A union guarantees no order, so the ranking of the links is repeated on the outside. Sorting
  // by kind first puts the suggestion after them.
  static constexpr std::string_view kOrder = " ORDER BY kind, pinned DESC, count DESC, updated_at DESC";
  // Built once, on the first call; C++ makes the initialization of local statics thread-safe.
  static const std::string kBoth = std::string(kOpened) + std::string(kSuggested) + std::string(kOrder);
  static const std::string kLinksOnly = std::string(kOpened) + std::string(kOrder);

  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  SearchHistory out;
  // Both parts read only the user's own queries. A user who has none (most
  // searches of a server nobody opens results on) is told by one indexed
  // lookup, without the sorts and the temporary tables of the statement
  // below.
  VESKO_ASSIGN_OR_RETURN(auto any, db->QueryRow("SELECT 1 FROM histories WHERE user_id = ? LIMIT 1", {user_id}));
  if (!any) return out;
  // The links part takes the first two values and the suggestion part the next two. Their number
  // must fit the statement chosen below: two for kLinksOnly, four for kBoth.
  Params params{user_id, typed};
  // With empty text the pattern would be "%" and match every query, so the suggestion part is left
  // out.
  if (!typed.empty()) {
    params.emplace_back(user_id);
    // What the user typed is matched literally, "%" and "_" included.
    params.emplace_back(EscapeLike(typed) + "%");
  }
  VESKO_RETURN_IF_ERROR(db->Query(typed.empty() ? kLinksOnly : kBoth, params, [&](const Row& r) -> Status {
    if (r.Int(0) != 0) {
      out.suggestion = r.Text(1);
      return Ok();
    }
    URLCount c;
    c.url = r.Text(1);
    c.title = r.Text(2);
    c.count = r.Uint(3);
    c.pinned = r.Bool(4);
    out.links.push_back(std::move(c));
    return Ok();
  }));
  return out;
}

// Appends "%" to the escaped text to match beginnings, with both sides lower-cased. Queries are
// ranked by the count of a single opened URL, not by a sum: one URL opened 4 times beats two URLs
// opened 3 times each. Empty text matches all the user's queries. A missing database, an error and
// no match all give "".
std::string GetQuerySuggestion(std::uint64_t user_id, std::string_view typed) {
  auto db = DB();
  if (!db) return "";
  auto row = db->QueryRow(
      "SELECT histories.query FROM history_links "
      "LEFT JOIN histories ON history_links.history_id = histories.id "
      "WHERE histories.user_id = ? AND lower(histories.query) LIKE lower(?) ESCAPE '!' "
      "ORDER BY history_links.count DESC LIMIT 1",
      {user_id, EscapeLike(typed) + "%"});
  if (!row || !*row) return "";
  return std::string((*row)->Text(0));
}

}  // namespace vesko::server::model
