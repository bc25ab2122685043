/*
 * Holds the table definitions and brings a database up to them, on SQLite or PostgreSQL.
 * AutoMigrate walks Tables() in order, looks up what the database already has, and issues CREATE
 * TABLE, ADD COLUMN and CREATE INDEX statements built by the helpers here. Changes only ever add:
 * an existing column, constraint or index isn't compared with its definition. Names and default
 * literals go into the SQL text as they are, so they must come from these constant definitions.
 */
#include "server/model/schema.h"

#include <set>

namespace vesko::server::model::internal {

namespace {

using platform::sql::Dialect;
using platform::sql::Executor;
using platform::sql::Row;

std::vector<ColumnDef> Common() {
  return {{"id", ColumnType::kAutoKey},
          {"created_at", ColumnType::kTime},
          {"updated_at", ColumnType::kTime},
          {"deleted_at", ColumnType::kTime}};
}

// Takes head by value, so the tail is appended to the caller's temporary or a copy. The shared
// columns come first in the new table.
std::vector<ColumnDef> With(std::vector<ColumnDef> head, std::initializer_list<ColumnDef> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string TypeSQL(Dialect d, ColumnType t) {
  const bool pg = d == Dialect::kPostgres;
  switch (t) {
    case ColumnType::kAutoKey:
      // SQLite accepts AUTOINCREMENT only directly after an inline INTEGER PRIMARY KEY, so the key
      // is part of the type there. On PostgreSQL, bigserial only supplies the numbers and
      // CreateTableSQL adds the key.
      return pg ? "bigserial" : "integer PRIMARY KEY AUTOINCREMENT";
    case ColumnType::kTextKey:
      return "text";
    case ColumnType::kInt:
      return pg ? "bigint" : "integer";
    case ColumnType::kBool:
      return pg ? "boolean" : "numeric";
    case ColumnType::kText:
      return "text";
    case ColumnType::kVarchar64:
      // SQLite doesn't enforce a declared length, so the limit of 64 takes effect on PostgreSQL
      // only.
      return pg ? "varchar(64)" : "text";
    case ColumnType::kTime:
      return pg ? "timestamptz" : "datetime";
    case ColumnType::kBytes:
      return pg ? "bytea" : "blob";
  }
  return "text";
}

// Builds one column clause for CREATE TABLE or, with adding set, for ALTER TABLE. For
// crawl_urls.url, creation gives "url" text NOT NULL, while adding gives "url" text NOT NULL
// DEFAULT ''.
std::string ColumnSQL(Dialect d, const ColumnDef& c, bool adding) {
  std::string out = std::string("\"") + c.name + "\" " + TypeSQL(d, c.type);
  const char* def = c.default_sql;
  // A default from the definition wins; the fallbacks below apply only when there is none. At
  // creation no rows exist, so the column is left without a default and an insert must supply the
  // value.
  if (adding && c.not_null && def == nullptr) {
    // A NOT NULL column added to a table that may hold rows needs a value
    // for them.
    switch (c.type) {
      case ColumnType::kInt:
        def = "0";
        break;
      case ColumnType::kBool:
        def = "false";
        break;
      case ColumnType::kTime:
        def = "'0001-01-01 00:00:00+00:00'";
        break;
      case ColumnType::kBytes:
        // The two dialects write an empty byte string differently, which is why this fallback
        // can't be a single literal.
        def = d == Dialect::kPostgres ? "''::bytea" : "x''";
        break;
      default:
        def = "''";
        break;
    }
  }
  if (c.not_null) out += " NOT NULL";
  if (def != nullptr) out += std::string(" DEFAULT ") + def;
  return out;
}

// For "databases", SQLite gets the columns "id" integer PRIMARY KEY AUTOINCREMENT and "version"
// integer. PostgreSQL gets "id" bigserial and "version" bigint, followed by PRIMARY KEY ("id").
std::string CreateTableSQL(Dialect d, const TableDef& t) {
  std::string out = std::string("CREATE TABLE IF NOT EXISTS \"") + t.name + "\" (";
  std::string pk;
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) out += ", ";
    first = false;
    out += ColumnSQL(d, c, false);
    // An auto key on SQLite is left out because it already carries its key inline, and a second
    // PRIMARY KEY would be rejected. Only one column name is kept, so a table can't get a
    // composite key this way.
    if (c.type == ColumnType::kTextKey || (c.type == ColumnType::kAutoKey && d == Dialect::kPostgres)) pk = c.name;
  }
  if (!pk.empty()) out += ", PRIMARY KEY (\"" + pk + "\")";
  // Foreign keys are written only when a table is created. One added to the definition later
  // doesn't reach a database that already has the table.
  for (const auto& fk : t.foreign_keys) {
    out += std::string(", CONSTRAINT \"") + fk.name + "\" FOREIGN KEY (\"" + fk.column + "\") REFERENCES \"" +
           fk.ref_table + "\"(\"" + fk.ref_column + "\")";
  }
  out += ")";
  return out;
}

// IF NOT EXISTS looks at the name alone: changing the columns, uniqueness or condition of an index
// under its old name has no effect on existing databases. Creating a new unique index fails if the
// table already holds duplicates.
std::string CreateIndexSQL(const TableDef& t, const IndexDef& ix) {
  std::string out = ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS \"" : "CREATE INDEX IF NOT EXISTS \"";
  out += std::string(ix.name) + "\" ON \"" + t.name + "\" (";
  bool first = true;
  for (const char* c : ix.columns) {
    if (!first) out += ", ";
    first = false;
    out += std::string("\"") + c + "\"";
  }
  out += ")";
  if (ix.where != nullptr) out += std::string(" WHERE ") + ix.where;
  return out;
}

// Returns the column names as the database spells them. A table that doesn't exist yields no rows
// and so an empty set, not an error.
Result<std::set<std::string>> Columns(Executor& db, const std::string& table) {
  std::set<std::string> cols;
  // Limiting the lookup to current_schema() keeps a table of the same name in another PostgreSQL
  // schema from being mistaken for this one.
  const char* q = db.dialect() == Dialect::kPostgres ? "SELECT column_name FROM information_schema.columns "
                                                       "WHERE table_schema = current_schema() AND table_name = ?"
                                                     : "SELECT name FROM pragma_table_info(?)";
  VESKO_RETURN_IF_ERROR(db.Query(q, {table}, [&](const Row& r) -> Status {
    cols.insert(std::string(r.Text(0)));
    return Ok();
  }));
  return cols;
}

}  // namespace

const std::vector<TableDef>& Tables() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference. A new table must follow those its foreign keys name: history_links comes after
  // histories and links, since PostgreSQL refuses a reference to a missing table.
  static const std::vector<TableDef> tables = {
      {"databases", {{"id", ColumnType::kAutoKey}, {"version", ColumnType::kInt}}, {}, {}},
      {"histories",
       With(Common(), {{"user_id", ColumnType::kInt, false, "0"}, {"query", ColumnType::kText}}),
       {{"useridqueryidx", {"user_id", "query"}, true}},
       {}},
      {"links",
       With(Common(), {{"url", ColumnType::kText}, {"title", ColumnType::kText}}),
       {{"idx_links_url", {"url"}, true}},
       {}},
      {"history_links",
       With(Common(), {{"history_id", ColumnType::kInt},
                       {"link_id", ColumnType::kInt},
                       {"count", ColumnType::kInt},
                       {"pinned", ColumnType::kBool, false, "false"}}),
       {{"historylinkuidx", {"history_id", "link_id"}, true}},
       {{"fk_history_links_history", "history_id", "histories", "id"},
        {"fk_history_links_link", "link_id", "links", "id"}}},
      {"users",
       With(Common(), {{"username", ColumnType::kText},
                       {"password", ColumnType::kText},
                       {"token", ColumnType::kText},
                       {"is_admin", ColumnType::kBool},
                       {"rules_json", ColumnType::kText, false, "'{}'"},
                       {"o_auth_id", ColumnType::kText},
                       {"session_version", ColumnType::kInt, true, "0"},
                       {"revision", ColumnType::kInt, true, "1"}}),
       {{"idx_users_username", {"username"}, true},
        {"idx_users_o_auth_id", {"o_auth_id"}},
        // API tokens are looked up on every request: one unique index, empty
        // tokens (accounts without one) left out.
        {"idx_users_token", {"token"}, true, "token <> ''"}},
       {}},
      {"crawl_jobs",
       {{"id", ColumnType::kTextKey},
        {"start_url", ColumnType::kText},
        {"validator_rules", ColumnType::kText},
        {"label", ColumnType::kText},
        {"status", ColumnType::kText},
        {"created_at", ColumnType::kTime},
        {"updated_at", ColumnType::kTime}},
       {},
       {}},
      {"crawl_urls",
       {{"id", ColumnType::kAutoKey},
        {"job_id", ColumnType::kText, true},
        {"url", ColumnType::kText, true},
        {"depth", ColumnType::kInt},
        {"status", ColumnType::kText, true, "'pending'"},
        {"error", ColumnType::kText},
        {"error_code", ColumnType::kInt},
        {"created_at", ColumnType::kTime},
        {"updated_at", ColumnType::kTime}},
       {{"idx_crawl_job_url", {"job_id", "url"}, true}},
       {}},
      {"document_versions",
       {{"id", ColumnType::kAutoKey},
        {"created_at", ColumnType::kTime},
        {"url", ColumnType::kText},
        {"user_id", ColumnType::kInt},
        {"html_diff", ColumnType::kText},
        {"text_diff", ColumnType::kText}},
       {{"idx_version_url_user", {"created_at", "url", "user_id"}}},
       {}},
      {"embedding_jobs",
       {{"doc_id", ColumnType::kTextKey},
        {"status", ColumnType::kText, true},
        {"dirty", ColumnType::kBool, true, "false"},
        {"attempts", ColumnType::kInt, true, "0"},
        {"available_at", ColumnType::kTime, true},
        {"last_error", ColumnType::kText},
        {"created_at", ColumnType::kTime},
        {"updated_at", ColumnType::kTime}},
       {{"idx_embedding_jobs_status", {"status"}}, {"idx_embedding_jobs_available_at", {"available_at"}}},
       {}},
      {"web_sessions",
       {{"id", ColumnType::kAutoKey},
        {"token_hash", ColumnType::kVarchar64, true},
        {"data", ColumnType::kBytes, true},
        {"created_at", ColumnType::kTime},
        {"updated_at", ColumnType::kTime},
        {"expires_at", ColumnType::kTime, true}},
       {{"idx_web_sessions_token_hash", {"token_hash"}, true}, {"idx_web_sessions_expires_at", {"expires_at"}}},
       {}},
  };
  return tables;
}

Result<bool> TableExists(Executor& db, const std::string& table) {
  const char* q = db.dialect() == Dialect::kPostgres
                      ? "SELECT count(*) FROM information_schema.tables "
                        "WHERE table_schema = current_schema() AND table_name = ?"
                      : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
  VESKO_ASSIGN_OR_RETURN(auto row, db.QueryRow(q, {table}));
  // The check on row comes first, so an empty answer counts as "doesn't exist" instead of being
  // read.
  return row && row->Int(0) > 0;
}

// Also gives false when the table itself is missing. The name must match exactly, including case.
Result<bool> ColumnExists(Executor& db, const std::string& table, const std::string& column) {
  VESKO_ASSIGN_OR_RETURN(auto cols, Columns(db, table));
  return cols.contains(column);
}

// Can be repeated at will: on an up-to-date database it adds nothing. It stops at the first error
// and opens no transaction itself, so undoing earlier steps is up to the executor's owner.
Status AutoMigrate(Executor& db) {
  const Dialect d = db.dialect();
  for (const TableDef& t : Tables()) {
    VESKO_ASSIGN_OR_RETURN(bool exists, TableExists(db, t.name));
    if (!exists) {
      VESKO_RETURN_IF_ERROR(db.Exec(CreateTableSQL(d, t)));
    } else {
      VESKO_ASSIGN_OR_RETURN(auto cols, Columns(db, t.name));
      for (const ColumnDef& c : t.columns) {
        // An existing column is skipped by name only, so a changed type, default or NOT NULL in
        // the definition isn't applied to it.
        if (cols.contains(c.name)) continue;
        VESKO_RETURN_IF_ERROR(
            db.Exec(std::string("ALTER TABLE \"") + t.name + "\" ADD COLUMN " + ColumnSQL(d, c, true)));
      }
    }
    // Runs for new and existing tables alike, and after the columns, because an index may cover a
    // column that was added just above.
    for (const IndexDef& ix : t.indexes) {
      VESKO_RETURN_IF_ERROR(db.Exec(CreateIndexSQL(t, ix)));
    }
  }
  return Ok();
}

}  // namespace vesko::server::model::internal
