// `import file`: local files brought into a server that may not see them.
// An export (or a 7z archive holding one) is read back, a saved page with a
// source URL is submitted as that page, and every other file is extracted
// here into a remote file snapshot, remote-file://SOURCE/PATH.
#ifndef VESKO_CMD_IMPORT_FILE_H_
#define VESKO_CMD_IMPORT_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/common.h"
#include "config/config.h"
#include "platform/cli/command.h"

namespace vesko::client {
class Client;
}
namespace vesko::files::extract {
class Extractor;
}
namespace vesko::server::document {
class Document;
}

namespace vesko::cmd {

// One input file: its absolute path and the label of the watched directory
// whose rules it passes, or empty.
struct ImportFileInput {
  std::string Path;
  std::string Label;
  bool operator==(const ImportFileInput&) const = default;
};

// The source name lower-cased, runs of characters other than a-z, 0-9, "-"
// and "." as one "-", "." and "-" trimmed; an empty result is an error.
Result<std::string> NormalizeRemoteFileSource(std::string_view source);
// remote-file://SOURCE/PATH for the file's absolute path, "\" as "/", the
// path percent-encoded.
Result<std::string> RemoteFileURL(std::string_view source, std::string_view path);
// The path made absolute and cleaned, without a trailing slash.
Result<std::string> ImportAbsolutePath(std::string_view path);

// The extension from the last "." of the last path element, lower case;
// empty when there is none.
std::string ImportExtension(std::string_view path);

// The size limit of indexer.max_file_size_mb; 1 MiB when not positive.
std::int64_t ImportSizeLimit(const config::Config& cfg);

// A file's bytes, at most `limit` of them, and its information from the
// open handle; anything but a regular file is refused.
struct ImportFileContent {
  std::string bytes;
  struct stat info {};
};
Result<ImportFileContent> ReadImportFile(const std::string& path, std::int64_t limit);

// The files of the inputs: files as given (labelled by the configured
// directory whose rules they pass), directories walked with the rules of
// the configured directory that holds them; without inputs, the configured
// directories, sorted by path. Each path once.
Result<std::vector<ImportFileInput>> ExpandImportInputs(const std::vector<std::string>& args,
                                                        const std::vector<config::Directory>& dirs);
// The files under `root` that `rules` take, in lexical order.
std::vector<ImportFileInput> WalkImportDirectory(const std::string& root, const config::Directory& rules);

struct FileImportOptions {
  std::string source;
  std::int64_t size_limit = 1 << 20;
  bool skip_existing = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t batch_size = 10;
  DocumentLabelOverride label;
};

// What every per-file operation uses.
class FileImporter {
 public:
  FileImporter(const client::Client& c, const files::extract::Extractor& extractor)
      : client_(c), extractor_(extractor) {}

  // One input by its extension; failures are logged and counted.
  ImportCounts ImportFile(const CancelToken& ctx, const ImportFileInput& input, const FileImportOptions& o) const;
  ImportCounts ImportHTMLFile(const CancelToken& ctx, const ImportFileInput& input, const FileImportOptions& o) const;
  ImportCounts ImportRemoteFilePath(const CancelToken& ctx, const ImportFileInput& input,
                                    const FileImportOptions& o) const;
  ImportCounts ImportRemoteFile(const CancelToken& ctx, const ImportFileInput& input, const ImportFileContent& content,
                                const FileImportOptions& o) const;
  // Whether the server already indexes this very file itself: it holds a
  // local file document under the file's file:// URL whose recorded
  // content digest is that of `bytes` (a client on another computer may
  // have a file of the same path). The request's failure is the error.
  Result<bool> ServerHoldsFile(const CancelToken& ctx, const std::string& path, std::string_view bytes) const;
  // The snapshot document of a file already read.
  Result<server::document::Document> PrepareRemoteFile(const CancelToken& ctx, const ImportFileInput& input,
                                                       const ImportFileContent& content,
                                                       const FileImportOptions& o) const;

  const client::Client& client() const { return client_; }

 private:
  const client::Client& client_;
  const files::extract::Extractor& extractor_;
};

platform::cli::Hook RunImportFile();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_FILE_H_
