// What every import command shares: the label an imported document gets,
// the submission of documents in bulk with per-document accounting, and the
// closing summary whose error count decides the exit status.
#ifndef VESKO_CMD_IMPORT_COMMON_H_
#define VESKO_CMD_IMPORT_COMMON_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cli/command.h"

namespace vesko::client {
class Client;
struct Document;
}  // namespace vesko::client

namespace vesko::cmd {

// Documents per bulk request at most (--batch-size).
inline constexpr std::int64_t kMaxImportBatchSize = 100;
// The label of imported documents that bring none and get none.
inline constexpr std::string_view kImportLabel = "import";

// What one import counted.
struct ImportCounts {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t errors = 0;
  // Of the skipped: documents of local files that the server refused
  // because none of its watched directories holds them.
  std::int64_t unwatched = 0;
  // Of the skipped: files that the server indexes itself, from a directory
  // it watches, with the same content.
  std::int64_t held = 0;
  // The failure that ended the import early: the server took no
  // connection. Set by the first such failure; the import stops there.
  std::optional<Error> fatal = std::nullopt;

  ImportCounts& operator+=(const ImportCounts& o) {
    imported += o.imported;
    skipped += o.skipped;
    errors += o.errors;
    unwatched += o.unwatched;
    held += o.held;
    if (!fatal && o.fatal) fatal = o.fatal;
    return *this;
  }
  bool operator==(const ImportCounts& o) const {
    return imported == o.imported && skipped == o.skipped && errors == o.errors && unwatched == o.unwatched &&
           held == o.held && fatal.has_value() == o.fatal.has_value();
  }
};

// The --label of an import: given (even empty) it replaces every label.
struct DocumentLabelOverride {
  std::string value;
  bool set = false;

  // `value` when set, else `current` when not empty, else `fallback`.
  std::string resolve(std::string_view current, std::string_view fallback) const {
    if (set) return value;
    if (!current.empty()) return std::string(current);
    return std::string(fallback);
  }
};
DocumentLabelOverride NewDocumentLabelOverride(const platform::cli::Command& cmd);

// Submits `docs` in one AddDocumentsJSON call: a 2xx status counts as
// imported, a local file the server does not watch as unwatched (not
// logged one by one: FinishImport says once what to do about them), any
// other status as failed (logged with the document's URL), and the
// documents without a result as failed too. Never fails; a server that
// took no connection is `fatal` (naming its address), for the caller to
// stop at.
struct BatchCounts {
  std::int64_t imported = 0;
  std::int64_t failed = 0;
  std::int64_t unwatched = 0;
  std::optional<Error> fatal = std::nullopt;
};
BatchCounts AddDocumentBatch(const client::Client& c, std::vector<client::Document>& docs);

// The error an import stops at for `err` of a request to `c`: a server that
// took no connection, told with its address ("cannot reach the server at
// <URL>: <cause>"). Nullopt for any other failure, which costs only the
// documents it concerns.
std::optional<Error> ImportStopError(const client::Client& c, const Error& err);

// The summary of `counts` in `format`: text "✓ Imported N document(s)"
// with " (S skipped)" and " (E errors)" when there are any, or one record
// with the columns imported, skipped and errors.
Status WriteImportSummary(std::ostream& out, std::string_view format, const ImportCounts& counts, bool styled,
                          bool finished = true);
// Prints the summary on the command's output, then returns `err` when
// given, else the counts' fatal error, else a partial failure when anything
// failed, else success. The summary's success mark is left out when the
// import did not finish: the counts stand. Unwatched local files and files
// the server holds itself are each named in one warning before the summary.
Status FinishImport(const platform::cli::Command& cmd, const ImportCounts& counts, Status err = Ok());

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_COMMON_H_
