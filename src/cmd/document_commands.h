// The commands that list and change indexed documents: `list-urls`,
// `list-files`, `delete` and `update`.
#ifndef VESKO_CMD_DOCUMENT_COMMANDS_H_
#define VESKO_CMD_DOCUMENT_COMMANDS_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/cli/command.h"
#include "server/types/types.h"

namespace vesko::cmd {

platform::cli::Hook RunListURLs();
platform::cli::Hook RunListFiles();
platform::cli::Hook RunDelete();
platform::cli::Hook RunUpdate();

// The changes of `update`: each one present exactly when its flag was
// given, whatever its value (an empty --label clears the label).
server::types::DocumentChanges DocumentChangesFromFlags(const platform::cli::Command& cmd);

// "N document(s) matched; M updated" (or "would be updated" for a dry run),
// then the unchanged and conflict parts when they are above 0.
Status PrintDocumentUpdateSummary(std::ostream& out, const server::types::UpdateDocumentsResult& result, bool dry_run);

// Writes the files below each watched directory that its selection takes,
// one per line: the walked path, or with `relative` the path below the
// directory. Symbolic links are listed, never followed; unreadable entries
// are logged and passed over.
Status ListWatchedFiles(std::ostream& out, const std::vector<config::Directory>& dirs, bool relative);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_DOCUMENT_COMMANDS_H_
