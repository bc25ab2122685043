/*
 * Stores crawl jobs and their URLs in the tables crawl_jobs and crawl_urls, which together serve
 * as the work queue of a crawl. A job starts as 'running' and its URLs normally as 'pending';
 * NextPendingCrawlURL finds the next one, the status updates move it on, and
 * ResetInProgressCrawlURLs puts back what was left half done. Bulk inserts go through
 * InsertBatches, which skips URLs the job already has. Reads turn rows into structs with ReadJob
 * and ReadURL or stream them to a callback through Walk. Nothing is cached here, so the tables are
 * the only state the calls share.
 */
#include "server/model/crawl.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/quote.h"
#include "server/model/db.h"

namespace vesko::server::model {

namespace {

using sql::Row;

// How many ids "name", "name-2", ... a named job tries before it gives up.
constexpr int kMaxNamedJobAttempts = 10000;

// ReadJob reads these columns by position, so a change to the list or its order must be made in
// both. The trailing space lets callers append WHERE or ORDER BY.
constexpr const char* kJobColumns =
    "SELECT id, start_url, validator_rules, label, status, created_at, updated_at FROM crawl_jobs ";
// Tied by position to ReadURL in the same way.
constexpr const char* kURLColumns =
    "SELECT id, job_id, url, depth, status, error, error_code, created_at, updated_at FROM crawl_urls ";

Result<CrawlJob> ReadJob(const Row& r) {
  CrawlJob j;
  j.id = r.Text(0);
  j.start_url = r.Text(1);
  j.validator_rules = r.Text(2);
  j.label = r.Text(3);
  j.status = r.Text(4);
  // The two times are the only columns whose reading can fail here, and a bad one fails the whole
  // row.
  VESKO_ASSIGN_OR_RETURN(j.created_at, r.Time(5));
  VESKO_ASSIGN_OR_RETURN(j.updated_at, r.Time(6));
  return j;
}

Result<CrawlURL> ReadURL(const Row& r) {
  CrawlURL u;
  u.id = r.Uint(0);
  u.job_id = r.Text(1);
  u.url = r.Text(2);
  u.depth = r.Int(3);
  u.status = r.Text(4);
  u.error = r.Text(5);
  u.error_code = r.Int(6);
  VESKO_ASSIGN_OR_RETURN(u.created_at, r.Time(7));
  VESKO_ASSIGN_OR_RETURN(u.updated_at, r.Time(8));
  return u;
}

// Writes the URLs in multi-row INSERTs of at most kCrawlURLBatch rows; two full batches and one
// more URL make three statements, the last with a single row. It opens no transaction, so when a
// later batch fails the earlier ones stay unless the caller runs it inside one. `statements`
// counts the batches that succeeded and is added to, not reset.
Status InsertBatches(sql::Executor& ex, std::string_view job_id, const std::vector<std::string>& urls,
                     std::int64_t depth, int* statements) {
  // Taken once, so that all rows of the call carry the same times, whatever their batch.
  const TimePoint now = StoreNow();
  for (std::size_t start = 0; start < urls.size(); start += internal::kCrawlURLBatch) {
    const std::size_t end = std::min(urls.size(), start + internal::kCrawlURLBatch);
    std::string q =
        "INSERT INTO crawl_urls (job_id, url, depth, status, error, error_code, created_at, updated_at) VALUES ";
    sql::Params params;
    // Five values are bound per row: job, URL, depth and the time twice. Status, error and code
    // are literals in the SQL.
    params.reserve((end - start) * 5);
    for (std::size_t i = start; i < end; ++i) {
      if (i != start) q += ", ";
      q += "(?, ?, ?, 'pending', '', 0, ?, ?)";
      params.emplace_back(job_id);
      params.emplace_back(urls[i]);
      params.emplace_back(depth);
      params.emplace_back(now);
      params.emplace_back(now);
    }
    // Drops URLs the job already has, as well as repeats within `urls`; the first row stays as it
    // was. The clause relies on a unique key over (job_id, url).
    q += " ON CONFLICT (job_id, url) DO NOTHING";
    VESKO_RETURN_IF_ERROR(ex.Exec(q, params));
    ++*statements;
  }
  return Ok();
}

template <class Fn>
Status Walk(std::string_view sql_text, const sql::Params& params, Fn&& fn) {
  // A failure to get the database is returned before `fn` has seen any row.
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  return db->Query(sql_text, params, fn);
}

}  // namespace

Result<std::string> GenerateCrawlJobID() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof(b)) != 1) return Fail("read random bytes for a crawl job id");
  // Zero padding keeps the id at eight digits: the bytes 0a ff 00 1b give "0aff001b". The id is
  // not compared with existing jobs; a clash shows up when the job is inserted.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// A plain INSERT without a conflict clause, so an id already in use is reported as an error and
// the existing job is left alone.
Status CreateCrawlJob(std::string_view id, std::string_view start_url, std::string_view validator_rules,
                      std::string_view label) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO crawl_jobs (id, start_url, validator_rules, label, status, created_at, "
               "updated_at) VALUES (?, ?, ?, ?, 'running', ?, ?)",
               {id, start_url, validator_rules, label, now, now}));
  return Ok();
}

// Creates the job under the first free id and adds its URLs at depth 0, all in one transaction, so
// that no job is left behind without its URLs when an insert fails. The id really used is returned
// and may differ from `name`.
Result<std::string> CreateNamedCrawlJobWithURLs(std::string_view name, std::string_view start_url,
                                                std::string_view validator_rules, std::string_view label,
                                                const std::vector<std::string>& urls) {
  if (urls.empty()) return Fail("crawl job requires at least one URL");
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Declared outside the transaction because the callback can return only a Status.
  std::string used;
  VESKO_RETURN_IF_ERROR(db->Transaction([&](sql::Tx& tx) -> Status {
    const TimePoint now = StoreNow();
    for (int n = 1; n <= kMaxNamedJobAttempts; ++n) {
      // The first try is the bare name and the suffix starts at 2: with "docs" and "docs-2" taken,
      // the third round tries "docs-3".
      std::string id = n == 1 ? std::string(name) : fmt::format("{}-{}", name, n);
      VESKO_ASSIGN_OR_RETURN(auto inserted,
                             tx.Exec("INSERT INTO crawl_jobs (id, start_url, validator_rules, label, status, "
                                     "created_at, updated_at) VALUES (?, ?, ?, ?, 'running', ?, ?) "
                                     "ON CONFLICT (id) DO NOTHING",
                                     {id, start_url, validator_rules, label, now, now}));
      // A taken id changes no row and raises no error, so the count tells whether this round won.
      // Inserting straight away leaves no gap between a check and the insert in which another
      // writer could take the id.
      if (inserted == 1) {
        used = std::move(id);
        break;
      }
    }
    if (used.empty()) {
      return Fail(fmt::format("no free crawl job id for {} after {} attempts", Quote(name), kMaxNamedJobAttempts));
    }
    // InsertBatches needs somewhere to count; the number is not used here.
    int statements = 0;
    return InsertBatches(tx, used, urls, 0, &statements);
  }));
  return used;
}

Result<std::optional<CrawlJob>> GetCrawlJob(std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto row, db->QueryRow(std::string(kJobColumns) + "WHERE id = ? LIMIT 1", {id}));
  // A missing job is a success with an empty optional, so callers must tell it apart from an
  // error.
  if (!row) return std::optional<CrawlJob>();
  VESKO_ASSIGN_OR_RETURN(auto job, ReadJob(*row));
  return std::optional<CrawlJob>(std::move(job));
}

// The number of changed rows is not looked at, so an unknown id also gives Ok. `status` is written
// as given, with no check against a list.
Status UpdateCrawlJobStatus(std::string_view id, std::string_view status) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE crawl_jobs SET status = ?, updated_at = ? WHERE id = ?", {status, StoreNow(), id}));
  return Ok();
}

Result<std::vector<CrawlJob>> ListCrawlJobs() {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  std::vector<CrawlJob> out;
  VESKO_RETURN_IF_ERROR(
      db->Query(std::string(kJobColumns) + "ORDER BY created_at DESC", {}, [&](const Row& r) -> Status {
        // A row that cannot be read ends the callback with its error, not with a half-filled job
        // in the list.
        VESKO_ASSIGN_OR_RETURN(auto j, ReadJob(r));
        out.push_back(std::move(j));
        return Ok();
      }));
  return out;
}

Status DeleteCrawlJob(std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // The URLs go first: if the second statement fails, the job is still listed and the delete can
  // be repeated, whereas the other order could leave URLs without a job.
  VESKO_RETURN_IF_ERROR(db->Exec("DELETE FROM crawl_urls WHERE job_id = ?", {id}));
  VESKO_RETURN_IF_ERROR(db->Exec("DELETE FROM crawl_jobs WHERE id = ?", {id}));
  return Ok();
}

Result<CrawlJobStats> GetCrawlJobStats(std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  CrawlJobStats s;
  auto st = db->Query("SELECT status, count(*) FROM crawl_urls WHERE job_id = ? GROUP BY status", {id},
                      [&](const Row& r) -> Status {
                        const std::string_view status = r.Text(0);
                        const std::int64_t n = r.Int(1);
                        // GROUP BY yields no row for a status without URLs, so such a counter
                        // keeps its initial value. A status not named here is left out of the
                        // result.
                        if (status == "pending") {
                          s.pending = n;
                        } else if (status == "in_progress") {
                          s.in_progress = n;
                        } else if (status == "done") {
                          s.done = n;
                        } else if (status == "failed") {
                          s.failed = n;
                        } else if (status == "skipped") {
                          s.skipped = n;
                        }
                        return Ok();
                      });
  if (!st) return Fail(st.error());
  return s;
}

// A URL the job already has keeps its status, depth and error, so finding the same link again does
// not put a finished page back in the queue.
Status InsertCrawlURLIfNotExists(std::string_view job_id, std::string_view url, std::int64_t depth) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO crawl_urls (job_id, url, depth, status, error, error_code, created_at, "
               "updated_at) VALUES (?, ?, ?, 'pending', '', 0, ?, ?) "
               "ON CONFLICT (job_id, url) DO NOTHING",
               {job_id, url, depth, now, now}));
  return Ok();
}

namespace internal {

// Returns how many INSERT statements were run, 0 for an empty list. With `tx` set the rows join
// the caller's transaction, and committing them is left to the caller.
Result<int> InsertCrawlURLs(sql::Database& db, sql::Tx* tx, std::string_view job_id,
                            const std::vector<std::string>& urls, std::int64_t depth) {
  int statements = 0;
  if (urls.empty()) return statements;
  if (tx != nullptr) {
    VESKO_RETURN_IF_ERROR(InsertBatches(*tx, job_id, urls, depth, &statements));
    return statements;
  }
  // One batch is one statement, which takes effect as a whole or not at all, so it needs no
  // transaction of its own.
  if (urls.size() <= kCrawlURLBatch) {
    VESKO_RETURN_IF_ERROR(InsertBatches(db, job_id, urls, depth, &statements));
    return statements;
  }
  // Several statements are wrapped so that a failure in a later batch also undoes the earlier
  // ones.
  VESKO_RETURN_IF_ERROR(
      db.Transaction([&](sql::Tx& t) -> Status { return InsertBatches(t, job_id, urls, depth, &statements); }));
  return statements;
}

}  // namespace internal

Status BulkInsertCrawlURLs(std::string_view job_id, const std::vector<std::string>& urls, std::int64_t depth) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(internal::InsertCrawlURLs(*db, nullptr, job_id, urls, depth));
  return Ok();
}

// Returns the pending URL with the lowest id but does not mark it. Until its status is changed, a
// second call returns the same URL, so the caller must update it before asking again.
Result<std::optional<CrawlURL>> NextPendingCrawlURL(std::string_view job_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(
      auto row,
      db->QueryRow(std::string(kURLColumns) + "WHERE job_id = ? AND status = 'pending' ORDER BY id LIMIT 1", {job_id}));
  if (!row) return std::optional<CrawlURL>();
  VESKO_ASSIGN_OR_RETURN(auto u, ReadURL(*row));
  return std::optional<CrawlURL>(std::move(u));
}

Status UpdateCrawlURLStatus(std::uint64_t id, std::string_view status, std::string_view error_text) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE crawl_urls SET status = ?, error = ?, error_code = 0, updated_at = ? WHERE id = ?",
               {status, error_text, StoreNow(), id}));
  return Ok();
}

// Finds the row by job and URL, not by id, and is the one function here that stores an error code.
// A URL the job does not have is not added, and the result is still Ok.
Status MarkCrawlURLFailed(std::string_view job_id, std::string_view url, std::int64_t code, std::string_view message) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE crawl_urls SET status = 'failed', error = ?, error_code = ?, updated_at = ? "
               "WHERE job_id = ? AND url = ?",
               {message, code, StoreNow(), job_id, url}));
  return Ok();
}

// Records a page as done whether or not it was queued. An existing row is updated, losing any
// earlier error but keeping its stored depth; `depth` is used only when a new row has to be
// inserted.
Status InsertCrawlURLDone(std::string_view job_id, std::string_view url, std::int64_t depth) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  VESKO_ASSIGN_OR_RETURN(auto n, db->Exec("UPDATE crawl_urls SET status = 'done', error = '', error_code = 0, "
                                          "updated_at = ? WHERE job_id = ? AND url = ?",
                                          {now, job_id, url}));
  // No changed row means that the job does not have this URL yet.
  if (n > 0) return Ok();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO crawl_urls (job_id, url, depth, status, error, error_code, created_at, "
               "updated_at) VALUES (?, ?, ?, 'done', '', 0, ?, ?)",
               {job_id, url, depth, now, now}));
  return Ok();
}

// NextPendingCrawlURL looks only at 'pending' rows, so URLs left 'in_progress' by an interrupted
// crawl would never be picked up again without this. Call it before work on the job resumes, since
// it also takes back URLs that are being worked on at that moment.
Status ResetInProgressCrawlURLs(std::string_view job_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE crawl_urls SET status = 'pending', updated_at = ? "
               "WHERE job_id = ? AND status = 'in_progress'",
               {StoreNow(), job_id}));
  return Ok();
}

Result<std::int64_t> CountCrawlURLs(std::string_view job_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto row, db->QueryRow("SELECT count(*) FROM crawl_urls WHERE job_id = ?", {job_id}));
  return row ? row->Int(0) : 0;
}

Result<std::int64_t> CountCrawlURLsByStatus(std::string_view job_id, std::string_view status) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(
      auto row, db->QueryRow("SELECT count(*) FROM crawl_urls WHERE job_id = ? AND status = ?", {job_id, status}));
  return row ? row->Int(0) : 0;
}

Status ForEachCrawlURLByStatus(
    std::string_view job_id, std::string_view status,
    const std::function<Status(std::string_view status, std::int64_t depth, std::string_view url)>& fn) {
  // The positions follow the column order of both queries below: status, depth, url.
  auto visit = [&](const Row& r) { return fn(r.Text(0), r.Int(1), r.Text(2)); };
  // An empty status means every URL of the job. It needs a query of its own, since comparing with
  // '' would select only rows whose status is empty.
  if (status.empty()) {
    return Walk("SELECT status, depth, url FROM crawl_urls WHERE job_id = ? ORDER BY id", {job_id}, visit);
  }
  return Walk("SELECT status, depth, url FROM crawl_urls WHERE job_id = ? AND status = ? ORDER BY id", {job_id, status},
              visit);
}

Status ForEachFailedCrawlURLWithMessage(
    std::string_view job_id,
    const std::function<Status(std::int64_t code, std::string_view url, std::string_view message)>& fn) {
  // The callback takes the columns in the order of this SELECT: code, URL, message.
  return Walk("SELECT error_code, url, error FROM crawl_urls WHERE job_id = ? AND status = 'failed' ORDER BY id",
              {job_id}, [&](const Row& r) { return fn(r.Int(0), r.Text(1), r.Text(2)); });
}

Status ForEachFailedCrawlURL(std::string_view job_id,
                             const std::function<Status(std::int64_t code, std::string_view url)>& fn) {
  // Reuses the variant with messages and drops the message, so both visit the same rows in the
  // same order.
  return ForEachFailedCrawlURLWithMessage(
      job_id, [&](std::int64_t code, std::string_view url, std::string_view) { return fn(code, url); });
}

}  // namespace vesko::server::model
