/*
 * Turns the command's inputs into a list of regular files and brings each one into the server. The
 * handler checks the flags, builds the client and extractor, then either hands over to watch mode
 * or expands the inputs and imports them one by one until a fatal error. FileImporter picks a
 * route by extension: exports go to the JSON importer, saved pages are submitted under their own
 * URL, and everything else becomes a remote file snapshot. A snapshot is built only after the
 * server has been asked whether it already has the file. Per-file failures are logged and counted
 * rather than returned, so one bad file does not end the run.
 */
#include "cmd/import/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/percent.h"
#include "base/quote.h"
#include "client/client.h"
#include "cmd/import/json.h"
#include "cmd/import/watch.h"
#include "cmd/index_command.h"
#include "cmd/listen.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "files/extract/extract.h"
#include "files/files.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/extractor/registry.h"
#include "server/indexer/data_store.h"
#include "server/indexer/indexer.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;

namespace {

// Compared with the result of ImportExtension, so entries must be lower case and start with the
// dot. Only the last extension is looked up: "x.tar.GZ" matches as ".gz". ".7z" is not listed
// because ImportFile sends it to the JSON importer.
constexpr std::string_view kFileImportArchiveExtensions[] = {".gz", ".xz", ".bz2", ".zip", ".zst", ".rar", ".tar", ".tgz"};

// Keeps ErrFileTooLarge as the cause, so callers can still test the error with Is() although the
// text now carries both numbers.
Error FileImportSizeError(std::int64_t size, std::int64_t limit) {
  return Error::WithCause(fmt::format("{}: file is {} bytes, limit from indexer.max_file_size_mb is {} bytes",
                                      ErrFileTooLarge.text(), size, limit),
                          ErrFileTooLarge);
}

// A limit of zero or less turns the size check off. A file of exactly the limit passes: 1048576
// bytes are accepted under a limit of 1048576, one byte more is refused.
Status FileImportCheckRegular(const struct stat& st, std::int64_t limit) {
  if (!S_ISREG(st.st_mode)) return Fail("input is not a regular file");
  if (limit > 0 && st.st_size > limit) return Fail(FileImportSizeError(st.st_size, limit));
  return Ok();
}


// A configured directory with its path expanded and absolute.
Result<config::Directory> FileImportResolvedDirectory(const config::Directory& d) {
  // Works on a copy so the loaded configuration keeps the path as written; the label and the
  // filter rules travel along unchanged.
  config::Directory out = d;
  VESKO_ASSIGN_OR_RETURN(out.path, ImportAbsolutePath(ExpandHome(d.path)));
  return out;
}

// The content hint of an extraction that found no UTF-8 text.
Error FileImportWithContentHint(const std::string& path, Error err) {
  // Only binary content gets a hint; other errors, such as a parser failure, pass through
  // untouched.
  if (!err.Is(files::extract::ErrBinaryFile)) return err;
  const std::string ext = ImportExtension(path);
  const bool archive = std::find(std::begin(kFileImportArchiveExtensions), std::end(kFileImportArchiveExtensions), ext) !=
                       std::end(kFileImportArchiveExtensions);
  const std::string text =
      archive ? err.text() + ": this archive format cannot be imported directly. Extract the archive and import the "
                             "extracted files"
              : err.text() + ": plain text extraction requires valid UTF 8. If this is a text file, convert it to UTF "
                             "8 and retry; otherwise use a supported file format";
  // The original error stays as the cause. FileImportWithSnapshotHint later looks for
  // ErrBinaryFile through it, and would add a second, contradictory hint if it were lost.
  return Error::WithCause(text, err);
}

// Failed snapshots of files that may be misnamed exports say how to rename
// them.
Error FileImportWithSnapshotHint(const std::string& path, Error err) {
  const std::string ext = ImportExtension(path);
  // Renaming cannot help a file that is already ".json", and a binary file has its own advice from
  // FileImportWithContentHint.
  if (ext == ".json" || err.Is(files::extract::ErrBinaryFile)) return err;
  const std::string base = std::filesystem::path(path).filename().string();
  // ImportExtension changes only the case of ASCII letters, so its length equals that of the
  // suffix in the real name. "Backup.TXT" loses four characters and is suggested as "Backup.json";
  // "backup" loses none and becomes "backup.json".
  const std::string stem = base.substr(0, base.size() - ext.size());
  const std::string has = ext.empty() ? std::string("This file has no extension")
                                      : fmt::format("This file has a {} extension", Quote(ext));
  return Error::WithCause(fmt::format("{}. {}, so Vesko treated it as a file snapshot. If this is a Vesko JSON "
                                      "export, rename it to {} and retry the import",
                                      err.text(), has, Quote(stem + ".json")),
                          err);
}

// Walks one directory depth first and appends to `out`. A directory or entry that cannot be read
// is logged and passed over, so the result may be partial and the caller is not told. The starting
// directory's own name is not checked against the skip rules; only the directories below it are.
void FileImportWalkInto(const std::string& dir, const config::Directory& rules, bool root, std::vector<ImportFileInput>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logging::Warn().Err(ErrnoError("open " + dir, errno)).Str("path", dir).Msg("Error accessing path");
    return;
  }
  // The listing is copied and the handle closed before descending, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::pair<std::string, unsigned char>> entries;
  // readdir returns null both at the end and on failure, and at the end it leaves errno alone.
  // Clearing errno first is what lets the check after the loop tell the two apart. After a failure
  // the entries read so far are still processed.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  if (errno != 0) logging::Warn().Err(ErrnoError("read " + dir, errno)).Str("path", dir).Msg("Error accessing path");
  ::closedir(d);
  (void)root;
  // readdir gives no useful order; sorting by name makes the walk repeatable.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    // Joining onto "/" in the usual way would give "//name", which would not compare equal to the
    // cleaned path of the same file.
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    bool is_dir = type == DT_DIR;
    // Some file systems do not report the entry type. lstat is used rather than stat so that a
    // link to a directory is still seen as a link, just as it is when the type is reported.
    if (type == DT_UNKNOWN) {
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) != 0) {
        logging::Warn().Err(ErrnoError("lstat " + path, errno)).Str("path", path).Msg("Error accessing path");
        continue;
      }
      is_dir = S_ISDIR(lst.st_mode);
    }
    // Links to directories do not arrive here as directories, so the recursion cannot be led round
    // a loop of links.
    if (is_dir) {
      if (files::ShouldSkipDir(name, rules.excludes, rules.include_hidden)) continue;
      FileImportWalkInto(path, rules, false, out);
      continue;
    }
    // stat follows links, so a link to a regular file is taken, under the link's own path. A link
    // to a directory fails the S_ISREG test below and is dropped.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      logging::Warn().Err(ErrnoError("stat " + path, errno)).Str("path", path).Msg("Failed to inspect path");
      continue;
    }
    if (S_ISREG(st.st_mode) && rules.IsMatching(path)) out.push_back({path, rules.label});
  }
}

// Validates the flags before creating a client or looking at an input, so a bad flag is reported
// even when the inputs do not exist. Errors returned from here end the command; errors of single
// files only show up in the counts given to FinishImport.
Status FileImportImportFileHandler(cli::Command& cmd, cli::Args args) {
  cmd.set_usage_off(true);
  const bool watch = cmd.FlagBool("watch");
  if (watch && (cmd.FlagChanged("start-date") || cmd.FlagChanged("end-date"))) {
    return Fail("--watch cannot be combined with --start-date or --end-date");
  }
  // Checked early so that a bad name is refused once rather than for each file. RemoteFileURL
  // normalises again, which changes nothing: "my-laptop-work" maps to itself.
  auto source = NormalizeRemoteFileSource(cmd.FlagText("source"));
  if (!source) return Fail("--source must contain at least one ASCII letter or digit");
  const cli::Flag* batch_flag = cmd.LookupFlag("batch-size");
  const std::int64_t batch_size = batch_flag != nullptr ? batch_flag->integer() : 10;
  if (batch_size < 1 || batch_size > kMaxImportBatchSize) {
    return Fail(fmt::format("--batch-size must be between 1 and {}", kMaxImportBatchSize));
  }
  FileImportOptions o;
  o.source = *source;
  o.label = NewDocumentLabelOverride(cmd);
  DateRange dates;
  VESKO_RETURN_IF_ERROR(ParseDateRangeFlags(cmd, dates));
  o.start = dates.start;
  o.end = dates.end;
  o.batch_size = batch_size;
  o.skip_existing = cmd.FlagBool("skip-existing");

  // Watch mode stops on SIGINT and SIGTERM; the watch is set before any
  // thread starts, so that every thread leaves the signals to it.
  std::optional<SignalWatch> signals;
  if (watch) signals.emplace();
  const config::Config& cfg = ProcessConfig();
  std::vector<client::Option> options = {client::WithTimeout(std::chrono::milliseconds(0))};
  for (client::Option& opt : TargetUserIDClientOptions(cmd, cmd.FlagBool("global"))) options.push_back(std::move(opt));
  for (client::Option& opt : DocumentSubmissionClientOptions(cmd)) options.push_back(std::move(opt));
  const client::Client c = NewClientForConfig(cfg, cmd, std::move(options));
  const files::extract::Extractor extractor(cfg.indexer.pdf_parser);
  o.size_limit = ImportSizeLimit(cfg);
  // The importer keeps references to the client and the extractor, so both must be declared before
  // it and outlive it.
  const FileImporter importer(c, extractor);
  const std::vector<std::string> inputs(args.begin(), args.end());

  if (watch) {
    Status watched = Ok();
    // Watch mode delivers its counts and its status separately, so FinishImport can still report
    // what was imported when watching ended in an error.
    const ImportCounts counts = WatchImportFiles(importer, signals->token(), inputs, cfg.indexer.directories, o,
                                                 kFileWatchRetryDelay, watched);
    return FinishImport(cmd, counts, std::move(watched));
  }
  // Every input is resolved before the first file is sent. A mistyped path therefore stops the
  // command with nothing imported.
  VESKO_ASSIGN_OR_RETURN(std::vector<ImportFileInput> files, ExpandImportInputs(inputs, cfg.indexer.directories));
  ImportCounts counts;
  const CancelToken ctx;
  for (const ImportFileInput& f : files) {
    counts += importer.ImportFile(ctx, f, o);
    if (counts.fatal) break;  // no later file would reach the server
  }
  return FinishImport(cmd, counts);
}

}  // namespace

// The path need not exist. "." and ".." are removed in the text alone, without following links:
// with /home as the working directory, "notes/../b/" becomes "/home/b". The loop at the end strips
// trailing slashes but leaves "/" itself.
Result<std::string> ImportAbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> NormalizeRemoteFileSource(std::string_view source) {
  // The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return.
  while (!source.empty() && (source.front() == ' ' || (source.front() >= '\t' && source.front() <= '\r'))) {
    source.remove_prefix(1);
  }
  while (!source.empty() && (source.back() == ' ' || (source.back() >= '\t' && source.back() <= '\r'))) {
    source.remove_suffix(1);
  }
  std::string out;
  // Set while inside a run of replaced characters. The "-" is written only once a kept character
  // follows, so "(Work) " ends as "work" with no dash after it, and nothing is written before the
  // first kept character.
  bool run = false;
  for (char ch : source) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Works on bytes: both UTF-8 bytes of an accented letter fall into the same run and yield a
    // single "-". Dashes already in the name are kept as they are, so "a--b" is not shortened.
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.') {
      if (run && !out.empty()) out += '-';
      run = false;
      out += ch;
    } else {
      run = true;
    }
  }
  // A name made only of dots and dashes gets this far but has nothing left after trimming. Inner
  // dots and dashes survive, so "-.a.b.-" becomes "a.b".
  const std::size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return Fail("remote file source must contain at least one ASCII letter or digit");
  const std::size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

// The result identifies the snapshot on the server: the existence check and PrepareRemoteFile each
// build it from the same source and path and must get the same text.
Result<std::string> RemoteFileURL(std::string_view source, std::string_view path) {
  VESKO_ASSIGN_OR_RETURN(std::string host, NormalizeRemoteFileSource(source));
  auto abs = ImportAbsolutePath(path);
  if (!abs) return FailWrap("resolve file path", std::move(abs).error());
  std::string p = std::move(*abs);
  // Has to come before the encoding, which would otherwise turn a backslash into an escape instead
  // of a path separator.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return "remote-file://" + host + PercentEncodeKeeping(p, "-_.~$&+,/:;=@");
}

// Scans backwards and stops at a separator, so "/a.d/b" has no extension. A name that starts with
// its only dot is all extension: ".7z" gives ".7z".
std::string ImportExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') {
      std::string ext(path.substr(i - 1));
      for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return ext;
    }
  }
  return {};
}

// A setting of 3 gives 3145728 bytes. Zero falls back to 1048576 and so does not reach the checks
// below as "no limit".
std::int64_t ImportSizeLimit(const config::Config& cfg) {
  const std::int64_t mb = cfg.indexer.max_file_size_mb;
  if (mb <= 0 || mb > (std::int64_t{1} << 43)) return 1 << 20;
  return mb * (1 << 20);
}

// Checks the file twice, by path and again on the open handle, and returns the handle's
// information so that size and time belong to the file that was read.
Result<ImportFileContent> ReadImportFile(const std::string& path, std::int64_t limit) {
  ImportFileContent out;
  struct stat st {};
  // Looking before opening keeps a named pipe from being opened, which would block until something
  // writes to it.
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  VESKO_RETURN_IF_ERROR(FileImportCheckRegular(st, limit));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  // Closes the descriptor on every return below, including the early ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path may have been replaced since the first check; the handle can no longer change to
  // another file.
  if (::fstat(fd, &out.info) != 0) return Fail(ErrnoError("stat " + path, errno));
  VESKO_RETURN_IF_ERROR(FileImportCheckRegular(out.info, limit));
  // The file can still grow after the size check, so the read is bounded too. Its error is
  // reworded below to name the limit, with the original kept as the cause.
  auto bytes = ReadAllBoundedFd(fd, limit);
  if (!bytes) {
    if (bytes.error().Is(ErrFileTooLarge)) {
      return Fail(Error::WithCause(
          fmt::format("{}: limit from indexer.max_file_size_mb is {} bytes", bytes.error().text(), limit),
          bytes.error()));
    }
    return Fail(std::move(bytes).error());
  }
  out.bytes = std::move(*bytes);
  return out;
}

std::vector<ImportFileInput> WalkImportDirectory(const std::string& root, const config::Directory& rules) {
  std::vector<ImportFileInput> out;
  FileImportWalkInto(root, rules, true, out);
  return out;
}

Result<std::vector<ImportFileInput>> ExpandImportInputs(const std::vector<std::string>& args,
                                                        const std::vector<config::Directory>& dirs) {
  std::vector<config::Directory> resolved;
  for (const config::Directory& d : dirs) {
    if (d.path.empty()) continue;
    auto r = FileImportResolvedDirectory(d);
    if (!r) {
      // Without inputs the configured directories are the work itself, so one that cannot be
      // resolved is an error. With inputs they only supply rules and labels, and the entry is
      // passed over.
      if (args.empty()) return FailWrap(fmt::format("resolve watched directory {}", d.path), std::move(r).error());
      continue;
    }
    resolved.push_back(std::move(*r));
  }
  std::vector<ImportFileInput> out;
  std::set<std::string> seen;
  const auto add = [&](std::vector<ImportFileInput> found) {
    for (ImportFileInput& f : found) {
      // Compares path text, so a file and a link to it count as two. The first occurrence wins
      // along with its label: with overlapping directories, that is the label of the one
      // configured first.
      if (seen.insert(f.Path).second) out.push_back(std::move(f));
    }
  };
  if (args.empty()) {
    if (resolved.empty()) return Fail("no watched directories are configured");
    for (const config::Directory& d : resolved) add(WalkImportDirectory(d.path, d));
    // The walk's order is not that of whole paths: it yields a/x.md before a.md, while here a.md
    // comes first because '.' sorts before '/'. Sorting also merges the files of several
    // directories into one order.
    std::sort(out.begin(), out.end(), [](const ImportFileInput& a, const ImportFileInput& b) { return a.Path < b.Path; });
    return out;
  }
  // Named inputs keep the order they were given in; only the contents of a directory are ordered
  // by the walk.
  for (const std::string& arg : args) {
    auto abs = ImportAbsolutePath(ExpandHome(arg));
    if (!abs) return FailWrap(fmt::format("resolve input {}", arg), std::move(abs).error());
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) {
      return FailWrap(fmt::format("inspect input {}", arg), ErrnoError("stat " + *abs, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      config::Directory rules;
      // The rules are copied because the path is replaced below. A subfolder of a configured
      // directory is thus walked from the subfolder, with the filters and label of the directory
      // that holds it.
      if (const config::Directory* d = files::FindMatchingDir(resolved, *abs)) rules = *d;
      else rules = config::Directory{};
      rules.path = *abs;
      add(WalkImportDirectory(*abs, rules));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("input is not a regular file: {}", arg));
    const config::Directory* d = files::FindMatchingDir(resolved, *abs);
    // A file named outright is taken even if the directory's rules refuse it; it only goes without
    // the label.
    add({{*abs, d != nullptr && files::DirectoryMatchesPath(d, *abs) ? d->label : std::string()}});
  }
  return out;
}

// The braces returned by these methods fill ImportCounts by position: imported, skipped, failed,
// the batch's unwatched count, files the server already indexes, and last the error that ends the
// run.
ImportCounts FileImporter::ImportFile(const CancelToken& ctx, const ImportFileInput& input,
                                      const FileImportOptions& o) const {
  const std::string ext = ImportExtension(input.Path);
  if (ext == ".htm" || ext == ".html") return ImportHTMLFile(ctx, input, o);
  // The date range and batch size are used by this class only here; pages and snapshots ignore
  // them.
  const JSONImportOptions json_options{o.skip_existing, o.start, o.end, o.batch_size, o.label};
  if (ext == ".json") {
    // A ".json" file may be ordinary data, so its content decides: an export is read back document
    // by document, anything else becomes a snapshot.
    auto is_export = IsVeskoJSONExport(input.Path);
    if (!is_export) {
      logging::Warn().Err(is_export.error()).Str("file", input.Path).Msg("Failed to inspect JSON file");
      return {0, 0, 1};
    }
    if (*is_export) return ImportJSONFile(client_, input.Path, json_options);
    return ImportRemoteFilePath(ctx, input, o);
  }
  if (ext == ".7z") return ImportJSONFile(client_, input.Path, json_options);
  return ImportRemoteFilePath(ctx, input, o);
}

ImportCounts FileImporter::ImportHTMLFile(const CancelToken& ctx, const ImportFileInput& input,
                                          const FileImportOptions& o) const {
  auto content = ReadImportFile(input.Path, o.size_limit);
  if (!content) {
    logging::Warn().Err(content.error()).Str("file", input.Path).Msg("Failed to read HTML file, skipping");
    return {0, 0, 1};
  }
  auto page = document::FromHTMLWithFallbackURL(content->bytes, "");
  if (!page) {
    // A page without a source URL is not a failure. It goes on as a snapshot, with the bytes
    // already in hand so the file is not read twice.
    if (page.error().Is(document::ErrNoURLFound)) return ImportRemoteFile(ctx, input, *content, o);
    logging::Warn().Err(page.error()).Str("file", input.Path).Msg("Failed to import HTML file, skipping");
    return {0, 0, 1};
  }
  if (o.skip_existing) {
    // Asks by the page's own URL rather than the file's, so two saved copies of one page count as
    // the same document.
    auto exists = client_.DocumentExistsContext(CancelToken(), page->URL);
    if (!exists) {
      // Errors that ImportStopError recognises go into the last field, which makes the handler's
      // loop stop. Other errors cost only this file.
      if (auto stop = ImportStopError(client_, exists.error())) return {0, 0, 1, 0, 0, std::move(stop)};
      logging::Warn().Err(exists.error()).Str("url", page->URL).Msg("Failed to check if document exists, skipping");
      return {0, 0, 1};
    }
    if (*exists) {
      logging::Debug().Str("url", page->URL).Msg("Document already exists, skipping");
      return {0, 1, 0};
    }
  }
  page->Label = o.label.resolve("", kImportLabel);
  std::vector<client::Document> docs;
  docs.push_back(IndexClientDocument(*page));
  BatchCounts b = AddDocumentBatch(client_, docs);
  // Documents counted as unwatched appear twice, as skipped in the second field and by themselves
  // in the fourth.
  return {b.imported, b.unwatched, b.failed, b.unwatched, 0, std::move(b.fatal)};
}

ImportCounts FileImporter::ImportRemoteFilePath(const CancelToken& ctx, const ImportFileInput& input,
                                                const FileImportOptions& o) const {
  auto content = ReadImportFile(input.Path, o.size_limit);
  if (!content) {
    logging::Warn().Err(content.error()).Str("file", input.Path).Msg("Failed to read file");
    return {0, 0, 1};
  }
  return ImportRemoteFile(ctx, input, *content, o);
}

// Asks the server first and extracts last, so a file that will be skipped is not extracted.
ImportCounts FileImporter::ImportRemoteFile(const CancelToken& ctx, const ImportFileInput& input,
                                            const ImportFileContent& content, const FileImportOptions& o) const {
  auto url = RemoteFileURL(o.source, input.Path);
  if (!url) {
    logging::Warn().Err(url.error()).Str("file", input.Path).Msg("Failed to create remote file URL");
    return {0, 0, 1};
  }
  if (o.skip_existing) {
    auto exists = client_.DocumentExistsContext(CancelToken(), *url);
    if (!exists) {
      if (auto stop = ImportStopError(client_, exists.error())) return {0, 0, 1, 0, 0, std::move(stop)};
      logging::Warn().Err(exists.error()).Str("url", *url).Msg("Failed to check if remote file exists");
      return {0, 0, 1};
    }
    if (*exists) {
      logging::Debug().Str("url", *url).Msg("Remote file already exists, skipping");
      return {0, 1, 0};
    }
  }
  // Beside a server that watches the file's directory, a snapshot would be
  // a second document of the same file.
  if (auto held = ServerHoldsFile(ctx, input.Path, content.bytes); !held) {
    if (auto stop = ImportStopError(client_, held.error())) return {0, 0, 1, 0, 0, std::move(stop)};
    // A server that cannot be asked gets the snapshot, as before.
    logging::Debug().Err(held.error()).Str("file", input.Path).Msg("Failed to ask whether the server indexes the file");
  } else if (*held) {
    logging::Debug().Str("file", input.Path).Msg("The server indexes this file from a directory it watches, skipping");
    return {0, 1, 0, 0, 1};
  }
  auto doc = PrepareRemoteFile(ctx, input, content, o);
  if (!doc) {
    logging::Warn()
        .Err(FileImportWithSnapshotHint(input.Path, std::move(doc).error()))
        .Str("file", input.Path)
        .Msg("Failed to extract file content");
    return {0, 0, 1};
  }
  client::Document wire = IndexClientDocument(*doc);
  if (Status st = client_.AddDocumentJSONContext(CancelToken(), wire); !st) {
    if (auto stop = ImportStopError(client_, st.error())) return {0, 0, 1, 0, 0, std::move(stop)};
    logging::Warn()
        .Err(FileImportWithSnapshotHint(input.Path, std::move(st).error()))
        .Str("file", input.Path)
        .Str("url", *url)
        .Msg("Failed to import file snapshot");
    return {0, 0, 1};
  }
  return {1, 0, 0};
}

Result<bool> FileImporter::ServerHoldsFile(const CancelToken& ctx, const std::string& path,
                                           std::string_view bytes) const {
  VESKO_ASSIGN_OR_RETURN(std::optional<client::Document> held,
                         client_.GetDocumentContext(ctx, PathToFileURL(path)));
  // Missing or unexpected data counts as "not held", which leads to a snapshot instead of a
  // silently skipped file.
  if (!held || held->Type != client::DocType::Local || !held->Metadata) return false;
  const auto state = held->Metadata->find(std::string(server::indexer::kFileStateKey));
  if (state == held->Metadata->end() || !state->second.is_string()) return false;
  // "size=… mtime_ns=… … sha256=<hex>"
  const std::string& text = state->second.get_ref<const std::string&>();
  // Steps through the items between spaces. For "size=5 sha256=ab" the first item ends at 6, the
  // next starts at 7, and what follows its seven-character prefix is compared. A file edited since
  // the server indexed it has another digest and is not held.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view item = std::string_view(text).substr(at, end - at);
    if (item.starts_with("sha256=")) return item.substr(7) == server::indexer::dataKey(bytes);
    at = end + 1;
  }
  return false;
}

Result<document::Document> FileImporter::PrepareRemoteFile(const CancelToken& ctx, const ImportFileInput& input,
                                                           const ImportFileContent& content,
                                                           const FileImportOptions& o) const {
  const std::int64_t size = content.info.st_size;
  if (size == 0) return Fail(server::indexer::ErrEmptyFile);
  const std::int64_t length = static_cast<std::int64_t>(content.bytes.size());
  // Repeats the limit for callers that did not get the content from ReadImportFile. The two sizes
  // can differ if the file changed while being read, and the larger one is reported.
  if (o.size_limit > 0 && (size > o.size_limit || length > o.size_limit)) {
    return Fail(FileImportSizeError(std::max(size, length), o.size_limit));
  }
  VESKO_ASSIGN_OR_RETURN(std::string url, RemoteFileURL(o.source, input.Path));
  document::Document doc;
  doc.URL = std::move(url);
  doc.Updated = static_cast<std::int64_t>(content.info.st_mtim.tv_sec);
  doc.Type = document::DocType::Remote;
  doc.Label = o.label.resolve(input.Label, kImportLabel);
  // Extraction fills in `doc`, which is why URL, time, type and label are set before it and the
  // text is checked after it.
  if (Status st = server::extractor::ExtractFile(ctx, extractor_, input.Path, doc, content.bytes); !st) {
    return Fail(FileImportWithContentHint(input.Path, std::move(st).error()));
  }
  // Extraction can succeed and still find nothing; such a document would be stored but could not
  // be found by its content.
  if (doc.Text.empty() && doc.HTML.empty()) return Fail("file contains no indexable content");
  return doc;
}

cli::Hook RunImportFile() { return FileImportImportFileHandler; }

}  // namespace vesko::cmd
