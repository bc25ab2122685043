// `export`: a running server's documents, all or those a query matches,
// written as one JSON array with one compact document per line, the layout
// that `import file` reads back line by line.
#ifndef VESKO_CMD_EXPORT_COMMAND_H_
#define VESKO_CMD_EXPORT_COMMAND_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/cli/command.h"

namespace vesko::client {
class Client;
struct Document;
struct SearchQuery;
}  // namespace vesko::client

namespace vesko::cmd {

// Bytes written ahead of the destination.
inline constexpr std::size_t kExportBufferBytes = 4096;

// The output path with ".json" appended when its last element has no ".";
// "", "-" and paths ending in a separator stay.
std::string ExportOutputPath(std::string_view path);

// Appends one document as its export line (without the line feed): the
// record's keys in their order, metadata keys sorted. The document's texts
// are moved out.
Status AppendExportDocument(std::string& out, client::Document&& doc);

// Writes the export of the search `query`, page by page, to `write`; the
// number of documents written is in `count` also on failure.
using ExportWriteFn = std::function<Status(std::string_view)>;
Status WriteExport(const ExportWriteFn& write, const client::Client& c, client::SearchQuery query,
                   std::int64_t& count);
// The same into a temporary file beside `path` that replaces it only when
// complete; a destination that is not a regular file is refused.
Status WriteExportFile(const std::string& path, const client::Client& c, const client::SearchQuery& query,
                       std::int64_t& count);

platform::cli::Hook RunExport();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_EXPORT_COMMAND_H_
