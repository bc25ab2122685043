/*
 * Stores and reads the diffs recorded each time a page copy is replaced, keyed by URL and owner.
 * Each function takes the open database from Handle() and passes its error on when there is none.
 * The two listing functions share one column list and one row reader and differ only in filter and
 * order.
 */
#include "server/model/document_version.h"

#include "server/model/db.h"

namespace vesko::server::model {

namespace {

// ReadVersions reads these columns by position, so change both together. The trailing space
// separates the list from the WHERE that callers append.
constexpr const char* kColumns = "SELECT id, created_at, url, user_id, html_diff, text_diff FROM document_versions ";

// Collects all rows in query order. A created_at that cannot be read makes the callback return an
// error before the version is added.
Result<std::vector<DocumentVersion>> ReadVersions(sql::Database& db, const std::string& q, const sql::Params& p) {
  std::vector<DocumentVersion> out;
  VESKO_RETURN_IF_ERROR(db.Query(q, p, [&](const sql::Row& r) -> Status {
    DocumentVersion v;
    v.id = r.Uint(0);
    VESKO_ASSIGN_OR_RETURN(v.created_at, r.Time(1));
    v.url = r.Text(2);
    v.user_id = r.Uint(3);
    v.html_diff = r.Text(4);
    v.text_diff = r.Text(5);
    out.push_back(std::move(v));
    return Ok();
  }));
  return out;
}

}  // namespace

Status CreateDocumentVersion(std::string_view url, std::uint64_t user_id, std::string_view html_diff,
                             std::string_view text_diff) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO document_versions (created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?)",
               {StoreNow(), url, user_id, html_diff, text_diff}));
  return Ok();
}

Status MoveDocumentVersions(std::string_view url, std::uint64_t from, std::uint64_t to) {
  // Tested before Handle(), so a move to the same owner succeeds even with no database open.
  if (from == to) return Ok();
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Ids and creation times stay, so moved versions mix with those the new owner already has.
  VESKO_RETURN_IF_ERROR(
      db->Exec("UPDATE document_versions SET user_id = ? WHERE url = ? AND user_id = ?", {to, url, from}));
  return Ok();
}

Result<std::int64_t> CountDocumentVersions(std::string_view url, std::uint64_t user_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(
      auto row, db->QueryRow("SELECT count(*) FROM document_versions WHERE url = ? AND user_id = ?", {url, user_id}));
  return row ? row->Int(0) : 0;
}

Result<std::vector<DocumentVersion>> GetDocumentVersions(std::string_view url, std::uint64_t user_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  return ReadVersions(*db, std::string(kColumns) + "WHERE url = ? AND user_id = ? ORDER BY created_at DESC",
                      {url, user_id});
}

// version_id is an inclusive lower bound and need not exist. The order is by id, not by created_at
// as in GetDocumentVersions, because patches must be undone in the reverse of the order they were
// recorded in.
Result<std::vector<DocumentVersion>> GetDocumentVersionsUntil(std::string_view url, std::uint64_t user_id,
                                                              std::uint64_t version_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  return ReadVersions(*db, std::string(kColumns) + "WHERE url = ? AND user_id = ? AND id >= ? ORDER BY id DESC",
                      {url, user_id, version_id});
}

}  // namespace vesko::server::model
