/*
 * Stores browser sessions as rows keyed by the hash of their token and reads them back. Each
 * function fetches the database handle first and passes on its error. GetWebSession applies the
 * expiry, while FindWebSession returns a row whatever its age. Expired rows stay in the table
 * until one of the delete functions removes them.
 */
#include "server/model/web_session.h"

#include "server/model/db.h"

namespace vesko::server::model {

const Error ErrWebSessionNotFound = Error::Sentinel("web session not found");

Status CreateWebSession(const WebSession& session) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Read once, so created_at and updated_at of a new row are equal.
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO web_sessions (token_hash, data, created_at, updated_at, expires_at) VALUES (?, ?, ?, ?, ?)",
               {sql::Value(session.token_hash).Secret(), sql::Value::Bytes(session.data).Secret(), now, now,
                session.expires_at}));
  return Ok();
}

namespace {

// Columns are read by position. Both SELECT lists below must keep the same order, or fields would
// be swapped. A time that cannot be read fails the whole row.
Result<WebSession> WebSessionFromRow(const sql::Row& row) {
  WebSession s;
  s.id = row.Uint(0);
  s.token_hash = row.Text(1);
  s.data = row.Text(2);
  VESKO_ASSIGN_OR_RETURN(s.created_at, row.Time(3));
  VESKO_ASSIGN_OR_RETURN(s.updated_at, row.Time(4));
  VESKO_ASSIGN_OR_RETURN(s.expires_at, row.Time(5));
  return s;
}

}  // namespace

Result<WebSession> GetWebSession(std::string_view token_hash) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // An expired session that was not cleaned up yet must not sign anyone in.
  VESKO_ASSIGN_OR_RETURN(auto row, db->QueryRow("SELECT id, token_hash, data, created_at, updated_at, expires_at "
                                                "FROM web_sessions WHERE token_hash = ? AND expires_at > ? "
                                                "ORDER BY id LIMIT 1",
                                                {sql::Value(token_hash).Secret(), StoreNow()}));
  if (!row) return Fail(ErrWebSessionNotFound);
  return WebSessionFromRow(*row);
}

Result<WebSession> FindWebSession(std::string_view token_hash) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto row, db->QueryRow("SELECT id, token_hash, data, created_at, updated_at, expires_at "
                                                "FROM web_sessions WHERE token_hash = ? ORDER BY id LIMIT 1",
                                                {sql::Value(token_hash).Secret()}));
  if (!row) return Fail(ErrWebSessionNotFound);
  return WebSessionFromRow(*row);
}

Status UpdateWebSession(std::string_view token_hash, std::string_view data, TimePoint expires_at) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Matches on the hash alone, so the expiry can be moved whatever its present value. No matching
  // row is reported as not found.
  VESKO_ASSIGN_OR_RETURN(
      auto n, db->Exec("UPDATE web_sessions SET data = ?, expires_at = ?, updated_at = ? "
                       "WHERE token_hash = ?",
                       {sql::Value::Bytes(data).Secret(), expires_at, StoreNow(), sql::Value(token_hash).Secret()}));
  if (n == 0) return Fail(ErrWebSessionNotFound);
  return Ok();
}

Status DeleteWebSession(std::string_view token_hash) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // The row count is ignored: deleting a session that is already gone succeeds.
  VESKO_RETURN_IF_ERROR(db->Exec("DELETE FROM web_sessions WHERE token_hash = ?", {sql::Value(token_hash).Secret()}));
  return Ok();
}

Status DeleteExpiredWebSessions(TimePoint now) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // The exact complement of the test in GetWebSession: a session expiring at 12:00:00 is already
  // refused at 12:00:00 and removed by a cleanup with that time.
  VESKO_RETURN_IF_ERROR(db->Exec("DELETE FROM web_sessions WHERE expires_at <= ?", {now}));
  return Ok();
}

}  // namespace vesko::server::model
