// Reading an export back: recognising one, reading its lines in exactly the
// layout the export writes, and submitting its documents in batches. An
// export may also be the first JSON entry of a 7z archive, read as a stream.
#ifndef VESKO_CMD_IMPORT_JSON_H_
#define VESKO_CMD_IMPORT_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "cmd/import/common.h"

namespace vesko::client {
class Client;
struct Document;
}  // namespace vesko::client

namespace vesko::cmd {

// The longest export line, line end included.
inline constexpr std::size_t kExportMaxLineBytes = 64 << 20;

// Reads the document lines of an export one at a time.
class JSONExportReader {
 public:
  explicit JSONExportReader(ReadFn read) : read_(std::move(read)) {}

  // The next document line (valid until the next call), nullopt at the
  // normal end, or the layout or read error.
  Result<std::optional<std::string_view>> NextLine();
  // The 1-based number of the line last read.
  std::int64_t line_number() const { return line_number_; }

 private:
  enum class State { kExpectArray, kExpectFirst, kExpectDocument, kExpectSeparator, kLineDocuments, kArrayClosed };
  // The next raw line without its line end; nullopt at the end of input.
  Result<std::optional<std::string_view>> ReadLine();

  ReadFn read_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  std::int64_t line_number_ = 0;
  State state_ = State::kExpectArray;
};

// Whether the stream begins like an export: a JSON array that is empty or
// whose first element is an object with a non-empty string "url" and the
// members "type" and "processed". Reads at most 64 MiB + 2 bytes and stops
// after the first element; any failure answers false.
bool IsVeskoJSONExportReader(const ReadFn& read);
bool IsVeskoJSONExportBytes(std::string_view bytes);
// The same for a file; an open failure is the error.
Result<bool> IsVeskoJSONExport(const std::string& path);

// Decodes one document line: keys matched in any letter case, the last of
// repeated keys wins, unknown keys ignored.
Status DecodeExportDocument(std::string_view line, client::Document& doc);

struct JSONImportOptions {
  bool skip_existing = false;
  std::int64_t start = 0;  // Unix seconds, 0: no bound
  std::int64_t end = 0;
  std::int64_t batch_size = 10;
  DocumentLabelOverride label;
};

// Imports one export file, or the first ".json" entry of a ".7z" archive.
// Every failure is logged and counted.
ImportCounts ImportJSONFile(const client::Client& c, const std::string& path, const JSONImportOptions& options);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_JSON_H_
