/*
 * Counts or deletes stored rows older than a cutoff, in up to three groups: document versions,
 * history and finished crawl jobs. Purge validates the request, opens one transaction and hands it
 * to PurgeBody, which runs the chosen groups in a fixed order and fills the counters. A dry run
 * issues only counting queries with the same row conditions as the deletions, so both modes should
 * agree on unchanged data. When anything fails, the partly filled result is thrown away.
 */
#include "server/model/purge.h"

#include "server/model/db.h"

namespace vesko::server::model {

namespace {

using sql::Params;
using sql::Tx;

// Caps the placeholders in each crawl DELETE at 200. A purge of 450 jobs takes passes of 200, 200
// and 50, and a fourth that finds nothing and ends the loop.
constexpr int kCrawlJobBatch = 200;

// Counts (dry run) or deletes the rows of `table` that `where` selects.
Status PurgeRows(Tx& tx, const char* table, const std::string& where, const Params& params, bool dry_run,
                 std::int64_t* counter) {
  if (dry_run) {
    VESKO_ASSIGN_OR_RETURN(auto row,
                           tx.QueryRow(std::string("SELECT count(*) FROM ") + table + " WHERE " + where, params));
    *counter = row ? row->Int(0) : 0;
    return Ok();
  }
  // Exec yields the number of deleted rows, which takes the place of the dry run's count(*).
  VESKO_ASSIGN_OR_RETURN(*counter, tx.Exec(std::string("DELETE FROM ") + table + " WHERE " + where, params));
  return Ok();
}

// The crawl jobs a purge removes: completed, old, and with no URL left to
// crawl.
constexpr const char* kRemovableJobs =
    "status = 'completed' AND updated_at < ? AND NOT EXISTS (SELECT 1 FROM crawl_urls "
    "WHERE crawl_urls.job_id = crawl_jobs.id AND crawl_urls.status IN ('pending', 'in_progress'))";

Status PurgeBody(Tx& tx, const PurgeRequest& req, TimePoint cutoff, PurgeResult& res) {
  const bool dry = req.DryRun;
  if (req.Versions) {
    VESKO_RETURN_IF_ERROR(PurgeRows(tx, "document_versions", "created_at < ?", {cutoff}, dry, &res.Versions));
  }
  if (req.History) {
    // A pinned entry stays at any age, because false is bound to the second placeholder. The
    // comparison is strict, so a row stamped exactly at the cutoff stays too.
    const std::string entries = "updated_at < ? AND pinned = ?";
    // The pairs that stay: every history_links row outside the entries.
    const std::string staying =
        "SELECT {col} FROM history_links WHERE {col} IS NOT NULL AND id NOT IN "
        "(SELECT id FROM history_links WHERE updated_at < ? AND pinned = ?)";
    // The NULL filter in the text filled in here matters: a single NULL inside a NOT IN list would
    // keep the condition from ever being true, and no query or link would be selected.
    auto with = [&](const char* col) {
      std::string s = staying;
      for (std::size_t p; (p = s.find("{col}")) != std::string::npos;) s.replace(p, 5, col);
      return s;
    };
    // Entries go first because history_links has foreign keys to both other tables. In a dry run
    // they are still present, so the staying subquery leaves them out itself; after a real
    // deletion its inner SELECT finds nothing more to exclude.
    VESKO_RETURN_IF_ERROR(PurgeRows(tx, "history_links", entries, {cutoff, false}, dry, &res.HistoryEntries));
    // Parameters follow the placeholders from left to right: the first cutoff is for the row's own
    // age, the second cutoff and false are for the subquery.
    VESKO_RETURN_IF_ERROR(PurgeRows(tx, "histories", "updated_at < ? AND id NOT IN (" + with("history_id") + ")",
                                    {cutoff, cutoff, false}, dry, &res.HistoryQueries));
    VESKO_RETURN_IF_ERROR(PurgeRows(tx, "links", "updated_at < ? AND id NOT IN (" + with("link_id") + ")",
                                    {cutoff, cutoff, false}, dry, &res.HistoryURLs));
  }
  if (req.CrawlJobs) {
    if (dry) {
      VESKO_ASSIGN_OR_RETURN(
          auto jobs, tx.QueryRow(std::string("SELECT count(*) FROM crawl_jobs WHERE ") + kRemovableJobs, {cutoff}));
      res.CrawlJobs = jobs ? jobs->Int(0) : 0;
      VESKO_ASSIGN_OR_RETURN(auto urls, tx.QueryRow(std::string("SELECT count(*) FROM crawl_urls WHERE job_id IN "
                                                                "(SELECT id FROM crawl_jobs WHERE ") +
                                                        kRemovableJobs + ")",
                                                    {cutoff}));
      res.CrawlURLs = urls ? urls->Int(0) : 0;
      // The dry run ends here, so a group added after this block would be skipped by it.
      return Ok();
    }
    // On PostgreSQL the selected job rows stay locked until the transaction ends, so their status
    // can't change between the SELECT and the deletes. SQLite has no FOR UPDATE clause.
    const std::string select = std::string("SELECT id FROM crawl_jobs WHERE ") + kRemovableJobs +
                               " ORDER BY id LIMIT " + std::to_string(kCrawlJobBatch) +
                               (tx.dialect() == sql::Dialect::kPostgres ? " FOR UPDATE" : "");
    // Each pass deletes the jobs it selected, so the same SELECT moves on to the next ones without
    // an offset.
    for (;;) {
      std::vector<std::string> ids;
      VESKO_RETURN_IF_ERROR(tx.Query(select, {cutoff}, [&](const sql::Row& r) -> Status {
        ids.emplace_back(r.Text(0));
        return Ok();
      }));
      if (ids.empty()) break;
      std::string in = "(";
      Params params;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        in += i == 0 ? "?" : ", ?";
        params.emplace_back(ids[i]);
      }
      in += ")";
      VESKO_ASSIGN_OR_RETURN(auto urls, tx.Exec("DELETE FROM crawl_urls WHERE job_id IN " + in, params));
      VESKO_ASSIGN_OR_RETURN(auto jobs, tx.Exec("DELETE FROM crawl_jobs WHERE id IN " + in, params));
      res.CrawlURLs += urls;
      res.CrawlJobs += jobs;
    }
  }
  return Ok();
}

}  // namespace


PurgeOutcome Purge(const CancelToken& cancel, const PurgeRequest& request) {
  PurgeOutcome out;
  out.result.DryRun = request.DryRun;
  if (auto st = request.Validate(); !st) {
    out.status = st;
    return out;
  }
  // Resets the whole result, DryRun included, so counters from groups that had already run don't
  // escape with an error.
  auto fail = [&](Error e) {
    out.result = PurgeResult{};
    out.status = Fail(std::move(e));
    return out;
  };
  auto db = Handle();
  if (!db) return fail(db.error());
  // An already cancelled token ends the call before a transaction is begun.
  if (auto e = cancel.Err()) return fail(*e);
  auto tx = (*db)->Begin();
  if (!tx) return fail(tx.error());
  tx->BindCancel(cancel);
  if (auto st = PurgeBody(*tx, request, request.Before, out.result); !st) {
    (void)tx->Rollback();
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return out;
}

}  // namespace vesko::server::model
