// Connections of the pool; private to the package.
#ifndef VESKO_PLATFORM_SQL_CONN_H_
#define VESKO_PLATFORM_SQL_CONN_H_

#include <memory>
#include <mutex>
#include <vector>

#include "platform/sql/sql.h"

namespace vesko::platform::sql::internal {

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; the result is the number of rows changed.
  virtual Result<std::int64_t> Exec(std::string_view sql, const Params& params) = 0;
  // Runs a query; `rows` receives the number of rows visited.
  virtual Status Query(std::string_view sql, const Params& params, const RowFn& fn, std::int64_t* rows) = 0;
  // Interrupts the statement that runs now; callable from any thread.
  virtual void Interrupt() = 0;
  // False once the connection is known to be unusable.
  virtual bool Healthy() const = 0;
};

Result<std::unique_ptr<Conn>> OpenSQLite(const OpenOptions& options);
Result<std::unique_ptr<Conn>> OpenPostgres(const OpenOptions& options);

struct Pool {
  OpenOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
};

// Splits `sql` at the "?" placeholders that stand outside quoted text
// ('...' and "..."); calls `text` for each literal piece and `param` for
// each placeholder (numbered from 0).
template <class TextFn, class ParamFn>
void ForEachPlaceholder(std::string_view sql, TextFn&& text, ParamFn&& param) {
  std::size_t start = 0;
  int n = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      text(sql.substr(start, i - start));
      param(n++);
      start = i + 1;
    }
  }
  text(sql.substr(start));
}

}  // namespace vesko::platform::sql::internal

#endif  // VESKO_PLATFORM_SQL_CONN_H_
