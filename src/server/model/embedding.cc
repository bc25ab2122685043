/*
 * Keeps the embedding work queue in one table with one row per document. A job is enqueued as
 * pending, claimed as in progress, and then completed, retried, failed or released. Enqueueing a
 * document during its run only sets the dirty flag, and whoever ends the run turns that flag into
 * a new pending job. Every change of state repeats the expected status in its WHERE clause, so a
 * call that comes too late changes nothing.
 */
#include "server/model/embedding.h"

#include "server/model/db.h"

namespace vesko::server::model {

namespace {

using sql::Row;

constexpr const char* kEmbeddingJobColumns =
    "SELECT doc_id, status, dirty, attempts, available_at, last_error, created_at, updated_at FROM embedding_jobs ";

// Reads by position: the RETURNING list in ClaimNextEmbeddingJob must keep this column order.
Result<EmbeddingJob> ReadEmbeddingJob(const Row& r) {
  EmbeddingJob j;
  j.doc_id = r.Text(0);
  j.status = r.Text(1);
  j.dirty = r.Bool(2);
  j.attempts = r.Uint(3);
  VESKO_ASSIGN_OR_RETURN(j.available_at, r.Time(4));
  j.last_error = r.Text(5);
  VESKO_ASSIGN_OR_RETURN(j.created_at, r.Time(6));
  VESKO_ASSIGN_OR_RETURN(j.updated_at, r.Time(7));
  return j;
}

// A dirty in-progress job goes back to pending with a fresh count.
Result<bool> Requeue(sql::Database& db, std::string_view doc_id) {
  const TimePoint now = StoreNow();
  VESKO_ASSIGN_OR_RETURN(auto n, db.Exec("UPDATE embedding_jobs SET status = ?, dirty = ?, attempts = 0, "
                                         "available_at = ?, last_error = '', updated_at = ? "
                                         "WHERE doc_id = ? AND status = ? AND dirty = ?",
                                         {kEmbeddingPending, false, now, now, doc_id, kEmbeddingInProgress, true}));
  // doc_id is unique, so n is 0 or 1. Zero means that the job is gone, not in progress or not
  // dirty.
  return n == 1;
}

}  // namespace

// A new document gets a pending job, available at once. A pending or failed job starts afresh:
// attempts 0, no error, available now. A job in progress keeps its status, attempts and error and
// is only marked dirty, so its worker is not disturbed and the newer text is not forgotten.
Status EnqueueEmbeddingJob(std::string_view doc_id) {
  if (doc_id.empty()) return Fail("embedding job document ID must not be empty");
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  // Every CASE sees the row as it was before the update, so the new status does not affect the
  // tests after it. The parameters follow the question marks strictly; a changed clause needs its
  // value moved too.
  VESKO_RETURN_IF_ERROR(db->Exec(
      "INSERT INTO embedding_jobs (doc_id, status, dirty, attempts, available_at, last_error, created_at, updated_at) "
      "VALUES (?, ?, ?, 0, ?, '', ?, ?) ON CONFLICT (doc_id) DO UPDATE SET "
      "status = CASE WHEN embedding_jobs.status = ? THEN embedding_jobs.status ELSE ? END, "
      "dirty = CASE WHEN embedding_jobs.status = ? THEN ? ELSE embedding_jobs.dirty END, "
      "attempts = CASE WHEN embedding_jobs.status = ? THEN embedding_jobs.attempts ELSE 0 END, "
      "available_at = CASE WHEN embedding_jobs.status = ? THEN embedding_jobs.available_at ELSE ? END, "
      "last_error = CASE WHEN embedding_jobs.status = ? THEN embedding_jobs.last_error ELSE '' END, "
      "updated_at = ?",
      {doc_id, kEmbeddingPending, false, now, now, now, kEmbeddingInProgress, kEmbeddingPending, kEmbeddingInProgress,
       true, kEmbeddingInProgress, kEmbeddingInProgress, now, kEmbeddingInProgress, now}));
  return Ok();
}

// Takes the job that has been available longest; equal times are settled by created_at, then
// doc_id. Attempts are counted at the claim, so the first run already sees 1. Dirty is cleared
// because this run covers everything enqueued before it.
Result<std::optional<EmbeddingJob>> ClaimNextEmbeddingJob() {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // SQLite would pick the status index and sort every pending job; walking
  // the availability index in order finds the first one at once. The unary
  // plus only keeps SQLite's planner off the status index.
  const char* pending = db->dialect() == sql::Dialect::kSQLite ? "+status = ?" : "status = ?";
  // Finding the next job and taking it is one statement, so claimers do not
  // all read the same job and then race for it; the status test still
  // decides between claimers that picked the same row (PostgreSQL re-checks
  // it on the row it waited for), and the loser looks again.
  const std::string claim =
      std::string(
          "UPDATE embedding_jobs SET status = ?, dirty = ?, attempts = attempts + 1, updated_at = ? "
          "WHERE doc_id = (SELECT doc_id FROM embedding_jobs WHERE ") +
      pending +
      " AND available_at <= ? ORDER BY available_at, created_at, doc_id LIMIT 1) AND status = ? "
      "RETURNING doc_id, status, dirty, attempts, available_at, last_error, created_at, updated_at";
  for (;;) {
    // Taken anew in each round, so a job that becomes available meanwhile can be picked. The count
    // below uses the same instant as the claim and thus judges the same set of jobs.
    const TimePoint now = StoreNow();
    VESKO_ASSIGN_OR_RETURN(
        auto row, db->QueryRow(claim, {kEmbeddingInProgress, false, now, kEmbeddingPending, now, kEmbeddingPending}));
    if (row) {
      VESKO_ASSIGN_OR_RETURN(auto job, ReadEmbeddingJob(*row));
      return std::optional<EmbeddingJob>(std::move(job));
    }
    // Nothing taken: either no job is available, or another claimer won the
    // one we picked.
    VESKO_ASSIGN_OR_RETURN(auto left, db->QueryRow(std::string("SELECT count(*) FROM embedding_jobs WHERE ") + pending +
                                                       " AND available_at <= ?",
                                                   {kEmbeddingPending, now}));
    // Zero ends the search with an empty optional. Anything more means that a claimable job
    // remains, so another round is worth it.
    if (!left || left->Int(0) == 0) return std::optional<EmbeddingJob>();
  }
}

// Deletes the job only if it is clean. The dirty test is part of the DELETE, so an enqueue
// arriving just before cannot be lost: the delete then matches nothing and Requeue makes the job
// pending. False also comes back when no such job is in progress.
Result<bool> CompleteEmbeddingJob(std::string_view doc_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto n, db->Exec("DELETE FROM embedding_jobs WHERE doc_id = ? AND status = ? AND dirty = ?",
                                          {doc_id, kEmbeddingInProgress, false}));
  if (n == 1) return false;
  return Requeue(*db, doc_id);
}

// A clean job keeps its attempts, waits until next_attempt and records the message. A dirty one
// has new text, so the old failure no longer counts: with attempts at 3 it goes back to 0, is
// available now, and both arguments are ignored.
Status RetryEmbeddingJob(std::string_view doc_id, TimePoint next_attempt, std::string_view message) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  // The CASE tests read the old dirty value although the same statement clears it. next_attempt is
  // cut to microseconds, the finest step a PostgreSQL timestamp holds.
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE embedding_jobs SET status = ?, dirty = ?, updated_at = ?, "
               "attempts = CASE WHEN dirty = ? THEN 0 ELSE attempts END, "
               "available_at = CASE WHEN dirty = ? THEN ? ELSE ? END, "
               "last_error = CASE WHEN dirty = ? THEN '' ELSE ? END "
               "WHERE doc_id = ? AND status = ?",
               {kEmbeddingPending, false, now, true, true, now,
                TimePoint(std::chrono::floor<std::chrono::microseconds>(next_attempt)), true, message, doc_id,
                kEmbeddingInProgress}));
  return Ok();
}

// A clean job stays in the table as failed with its message; claims look only for pending jobs, so
// it rests until it is enqueued again. A dirty job is requeued instead, and the message is
// dropped.
Result<bool> FailEmbeddingJob(std::string_view doc_id, std::string_view message) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto n,
                         db->Exec("UPDATE embedding_jobs SET status = ?, last_error = ?, updated_at = ? "
                                  "WHERE doc_id = ? AND status = ? AND dirty = ?",
                                  {kEmbeddingFailed, message, StoreNow(), doc_id, kEmbeddingInProgress, false}));
  if (n == 1) return false;
  return Requeue(*db, doc_id);
}

// Hands a job back without charging for the try: a claim raised attempts from 0 to 1, and this
// takes it to 0 again. The CASE keeps the count from going below zero. Dirty can be cleared since
// the job will run again anyway.
Status ReleaseEmbeddingJob(std::string_view doc_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE embedding_jobs SET status = ?, dirty = ?, "
               "attempts = CASE WHEN attempts > 0 THEN attempts - 1 ELSE 0 END, "
               "available_at = ?, updated_at = ? WHERE doc_id = ? AND status = ?",
               {kEmbeddingPending, false, now, now, doc_id, kEmbeddingInProgress}));
  return Ok();
}

Result<bool> EmbeddingJobInProgressExists(std::string_view doc_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto row, db->QueryRow("SELECT count(*) FROM embedding_jobs WHERE doc_id = ? AND status = ?",
                                                {doc_id, kEmbeddingInProgress}));
  return row && row->Int(0) == 1;
}

// Removes the job whatever its status, and succeeds when there is none. A worker still busy with
// it then gets false from CompleteEmbeddingJob.
Status DeleteEmbeddingJob(std::string_view doc_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(db->Exec("DELETE FROM embedding_jobs WHERE doc_id = ?", {doc_id}));
  return Ok();
}

// Returns every job in progress to pending, whoever holds it, so call it while no worker is
// running; otherwise a job can be claimed a second time. Unlike ReleaseEmbeddingJob it leaves
// attempts alone, so an interrupted run still counts as a try.
Status ResetInProgressEmbeddingJobs() {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE embedding_jobs SET status = ?, dirty = ?, available_at = ?, updated_at = ? "
               "WHERE status = ?",
               {kEmbeddingPending, false, now, now, kEmbeddingInProgress}));
  return Ok();
}

}  // namespace vesko::server::model
