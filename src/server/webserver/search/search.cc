#include "server/webserver/search/search.h"

#include <charconv>
#include <exception>
#include <optional>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/work_pool.h"
#include "server/model/history.h"

namespace vesko::server::webserver {

const config::Rules* rulesInForce(const WebContext& ctx) {
  if (ctx.Config == nullptr) return nullptr;
  if (ctx.Config->app.user_handling && ctx.userRules.has_value()) return &*ctx.userRules;
  return ctx.Config->rules ? &*ctx.Config->rules : nullptr;
}

bool historyAllowed(const WebContext& ctx) {
  if (ctx.Config == nullptr) return ctx.Authenticated;
  return !ctx.Config->app.public_ || ctx.Authenticated;
}

Result<indexer::Results> searchIndex(indexer::Indexer& idx, indexer::Query& query, const config::Rules* rules,
                                     std::uint64_t user) {
  if (rules != nullptr) query.Text = rules->ResolveAliases(query.Text);
  query.ScopeToUser(user);
  if (rules != nullptr && rules->Priority) query.PriorityPatterns = rules->Priority->ReStrs;
  // No client makes the collector hold more than this many hits.
  if (query.Limit > kMaxSearchLimit) query.Limit = kMaxSearchLimit;
  return idx.Search(query);
}

namespace {

// Copies what the index knows of a document onto an opened link.
void searchFillHistoryEntry(model::URLCount& entry, const document::Document& doc) {
  entry.doc_id = doc.DocumentID;
  entry.domain = doc.Domain;
  entry.added = doc.Added;
  entry.updated = doc.Updated;
  entry.add_count = static_cast<std::int64_t>(doc.AddCount);
}

// Moves the results that are among the caller's opened links into the
// history entries; links without a result are looked up.
void searchMergeHistory(indexer::Indexer& idx, indexer::Results& res, std::uint64_t user,
                        std::vector<model::URLCount> links) {
  if (links.empty()) return;
  res.History = std::move(links);

  std::unordered_map<std::string_view, std::size_t> byURL;
  byURL.reserve(res.History.size());
  for (std::size_t i = 0; i < res.History.size(); ++i) byURL.emplace(res.History[i].url, i);

  std::size_t kept = 0;
  for (std::size_t i = 0; i < res.Documents.size(); ++i) {
    document::Document& doc = res.Documents[i];
    auto it = byURL.find(doc.URL);
    if (it == byURL.end()) {
      if (kept != i) res.Documents[kept] = std::move(doc);
      ++kept;
      continue;
    }
    model::URLCount& entry = res.History[it->second];
    if (entry.text.empty()) entry.text = std::move(doc.Text);
    searchFillHistoryEntry(entry, doc);
  }
  res.Documents.resize(kept);

  for (model::URLCount& entry : res.History) {
    if (!entry.doc_id.empty()) continue;
    // The stored copy's identity and times only: its text stays out, it
    // was not what the search matched.
    std::optional<document::Document> doc;
    if (user != 0) doc = idx.getByDocID(fmt::format("{}:{}", user, entry.url), 0);
    if (!doc) doc = idx.getByDocID(entry.url, 0);
    if (doc) searchFillHistoryEntry(entry, *doc);
  }
}

}  // namespace

Result<indexer::Results> doSearch(indexer::Indexer& idx, indexer::Query& query, const config::Rules* rules,
                                  std::uint64_t user, bool history) {
  const auto start = std::chrono::steady_clock::now();
  // History and suggestions belong to what the caller typed, not to what
  // the aliases made of it.
  std::string typed = query.Text;
  if (!history) {
    auto res = searchIndex(idx, query, rules, user);
    if (!res) return res;
    res->SearchDuration = formatSearchDuration(std::chrono::steady_clock::now() - start);
    return res;
  }
  // The history depends only on what was typed: it is read from the
  // database while the indexes search, not after them.
  std::optional<Result<indexer::Results>> found;
  std::optional<Result<model::SearchHistory>> past;
  std::exception_ptr failed;
  indexer::ForEachParallel(2, [&](std::size_t i) {
    try {
      if (i == 0) {
        found.emplace(searchIndex(idx, query, rules, user));
      } else {
        past.emplace(model::GetSearchHistory(user, typed));
      }
    } catch (...) {
      // A failed history lookup leaves the answer without history; a
      // failed search is the caller's, on its own thread.
      if (i == 0) failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  Result<indexer::Results> res = std::move(*found);
  if (!res) return res;
  // A failed lookup leaves the answer without history, silently.
  if (past && *past) {
    searchMergeHistory(idx, *res, user, std::move((*past)->links));
    res->QuerySuggestion = std::move((*past)->suggestion);
  }
  res->SearchDuration = formatSearchDuration(std::chrono::steady_clock::now() - start);
  return res;
}

void WarmSearch(indexer::Indexer& idx) {
  const auto start = std::chrono::steady_clock::now();
  // One letter, as the terminal sends it: the default search over every
  // field, the address fields as case-insensitive substrings, and the
  // terminal's snippets, scoped as an anonymous caller's search is.
  indexer::Query q;
  q.Text = "e";
  q.Highlight = "tui";
  q.Limit = 21;
  q.ScopeToUser(0);
  auto res = idx.Search(q);
  logging::Debug()
      .Bool("ok", res.has_value())
      .Str("took", formatSearchDuration(std::chrono::steady_clock::now() - start))
      .Msg("search warmed");
}

std::string formatSearchDuration(std::chrono::nanoseconds d) {
  constexpr std::int64_t kStep = 10'000'000;  // 10 ms in nanoseconds
  const std::int64_t ns = d.count();
  const std::int64_t magnitude = ns < 0 ? -ns : ns;
  std::int64_t steps = (magnitude + kStep / 2) / kStep;
  if (ns < 0) steps = -steps;
  const double seconds = static_cast<double>(steps) / 100.0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0");
  out += " seconds";
  return out;
}

}  // namespace vesko::server::webserver
