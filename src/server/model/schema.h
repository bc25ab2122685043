// The tables of the store and the automatic schema update.
#ifndef VESKO_SERVER_MODEL_SCHEMA_H_
#define VESKO_SERVER_MODEL_SCHEMA_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/sql/sql.h"

namespace vesko::server::model::internal {

enum class ColumnType { kAutoKey, kTextKey, kInt, kBool, kText, kVarchar64, kTime, kBytes };

struct ColumnDef {
  const char* name;
  ColumnType type;
  bool not_null = false;
  const char* default_sql = nullptr;  // the same literal on both dialects
};

struct IndexDef {
  const char* name;
  std::vector<const char*> columns;
  bool unique = false;
  const char* where = nullptr;  // partial index condition
};

struct ForeignKeyDef {
  const char* name;
  const char* column;
  const char* ref_table;
  const char* ref_column;
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;
};

// The tables in the order the schema update processes them (a table that
// another refers to comes first).
const std::vector<TableDef>& Tables();

// Creates missing tables, and adds missing columns and indexes to existing
// ones. Nothing is dropped.
Status AutoMigrate(platform::sql::Executor& db);

Result<bool> TableExists(platform::sql::Executor& db, const std::string& table);
Result<bool> ColumnExists(platform::sql::Executor& db, const std::string& table, const std::string& column);

}  // namespace vesko::server::model::internal

#endif  // VESKO_SERVER_MODEL_SCHEMA_H_
