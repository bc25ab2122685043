// Documents of the files in the configured local directories: reading a
// file safely (never outside its directory, never beyond the size limit),
// turning it into a document through the file-format extractor, keeping it
// current and removing it again; and the submitted PDF, DOCX, Markdown and
// Org files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "files/extract/extract.h"
#include "files/files.h"
#include "files/local_open.h"
#include "korvi/search/query/term_query.h"
#include "logging/log.h"
#include "server/extractor/registry.h"
#include "server/indexer/file_queue.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/model/user.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;
namespace kq = korvi::search::query;
using document::Document;

const Error ErrEmptyFile = Error::Sentinel("empty file");

namespace {

Result<std::uint64_t> localFilesUserLookup(std::string_view username) {
  VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(username));
  return user.common.id;
}

Result<std::string> localFilesAbsolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return Fail(ErrnoError(fmt::format("absolute path of {}", path), ec.value()));
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The URL a file had before file URLs were percent-encoded: only "%" was
// written as "%25".
std::string legacyFileURL(std::string_view path) {
  std::string out = "file://";
  if (!path.starts_with('/')) out += '/';
  for (const char c : path) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Size checks made before anything is read.
Status localFilesCheckSize(std::int64_t size, std::int64_t max) {
  if (size == 0) return Fail(ErrEmptyFile);
  if (size > max) return Fail(Error::WithCause(fmt::format("{}: {} bytes", ErrFileTooLarge.text(), size), ErrFileTooLarge));
  return Ok();
}

Result<std::string> localFilesRead(const files::LocalFile& file, std::int64_t max) {
  VESKO_RETURN_IF_ERROR(localFilesCheckSize(file.size(), max));
  auto content = ReadAllBoundedFd(file.fd(), max);
  if (!content) {
    if (content.error().Is(ErrFileTooLarge)) return Fail(std::move(content).error());
    return Fail(document::ReadFileError(content.error().text()));
  }
  return content;
}

// A file read for the index: its size and times when it was read, the
// clock just before they were taken, and the digest of the bytes read.
struct localFileState {
  std::int64_t size = -1;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::int64_t statNs = 0;
  std::string sha256;
};

std::string formatFileState(const files::LocalFile& file, std::string_view content) {
  return fmt::format("size={} mtime_ns={} ctime_ns={} stat_ns={} sha256={}", file.size(), file.mtimeNs(),
                     file.ctimeNs(), file.statNs(), dataKey(content));
}

std::optional<localFileState> parseFileState(const Document& doc) {
  if (!doc.Metadata) return std::nullopt;
  auto it = doc.Metadata->find(std::string(kFileStateKey));
  if (it == doc.Metadata->end() || !it->second.is_string()) return std::nullopt;
  const std::string& text = it->second.get_ref<const std::string&>();
  localFileState state;
  bool size = false, mtime = false, ctime = false, stat = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view item = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    const auto number = [&](std::int64_t& out, bool& seen) {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      seen = ec == std::errc() && p == value.data() + value.size();
    };
    if (key == "size") number(state.size, size);
    if (key == "mtime_ns") number(state.mtimeNs, mtime);
    if (key == "ctime_ns") number(state.ctimeNs, ctime);
    if (key == "stat_ns") number(state.statNs, stat);
    if (key == "sha256") state.sha256 = std::string(value);
  }
  if (!size || !mtime || !ctime || !stat || !validDataKey(state.sha256)) return std::nullopt;
  return state;
}

// A write that lands soon after the times a state recorded may stamp the
// file with those very times again: file systems stamp with a clock that
// moves in ticks (a few milliseconds), or in whole seconds (two for some).
// A state taken that soon after the file's last change is confirmed by the
// file's bytes, not by its times. The directory watcher reports a change
// only after a longer quiet spell than the fine window, so the files it
// queues are not read again on the next scan.
constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kFineStampWindowNs = 100 * 1000000;
constexpr std::int64_t kCoarseStampWindowNs = 3 * kNsPerSecond;

bool racyFileState(const localFileState& s) {
  const bool whole_seconds = s.mtimeNs % kNsPerSecond == 0 && s.ctimeNs % kNsPerSecond == 0;
  const std::int64_t window = whole_seconds ? kCoarseStampWindowNs : kFineStampWindowNs;
  return s.statNs - std::max(s.mtimeNs, s.ctimeNs) < window;
}

enum class fileStateMatch { differs, same, verify };

// How far the file as it is now can be told from the state recorded for
// the copy indexed without reading it.
fileStateMatch compareFileState(const std::optional<localFileState>& stored, const files::LocalFile& file) {
  // A copy without a state (written before states were kept) may hold an
  // older version of the file: it is read again.
  if (!stored) return fileStateMatch::differs;
  if (stored->size != file.size() || stored->mtimeNs != file.mtimeNs()) return fileStateMatch::differs;
  if (stored->ctimeNs != file.ctimeNs()) return fileStateMatch::verify;
  if (racyFileState(*stored)) return fileStateMatch::verify;
  return fileStateMatch::same;
}

}  // namespace

const files::extract::Extractor& Indexer::fileExtractor() {
  if (fileExtractor_) return *fileExtractor_;
  return extractor::DefaultFileExtractor();
}

std::unique_ptr<FileIndexQueue> Indexer::NewFileIndexQueue() { return std::make_unique<FileIndexQueue>(this); }

// ---------------------------------------------------------------------------
// Reading

Result<files::LocalFile> Indexer::openLocalFile(std::string_view path) {
  return files::OpenLocalFile(directories_, path);
}

Status Indexer::prepareLocalFile(const CancelToken& ctx, std::string_view path, const files::LocalFile& file,
                                 Document& doc, std::optional<std::string> content) {
  if (!content) {
    VESKO_ASSIGN_OR_RETURN(std::string read, localFilesRead(file, maxFileSize_));
    content = std::move(read);
  }
  doc.Updated = file.mtime();
  doc.SetTrustedLocalFile();
  VESKO_RETURN_IF_ERROR(extractor::ExtractFile(ctx, fileExtractor(), path, doc, *content));
  // The state of the bytes extracted: the size and times were taken before
  // the read, so a write during it leaves the file with other times than
  // these, and the file is read again when it is next queued.
  doc.AddMetadata(std::string(kFileStateKey), nlohmann::json(formatFileState(file, *content)));
  return Ok();
}

std::string Indexer::configuredFileLabel(const std::vector<config::Directory>& directories, std::string_view path) {
  const config::Directory* dir = files::FindMatchingDir(directories, path);
  return dir == nullptr ? std::string() : dir->label;
}

Result<Document> Indexer::reloadLocalFile(const CancelToken& ctx, std::string_view path, const Document& stored) {
  VESKO_ASSIGN_OR_RETURN(files::LocalFile file, openLocalFile(path));
  Document doc;
  doc.URL = stored.URL;
  doc.LanguageOverride = stored.LanguageOverride;
  doc.Added = stored.Added;
  doc.UserID = stored.UserID;
  doc.Label = stored.Label;
  doc.AddCount = stored.AddCount;
  doc.Type = document::DocType::Local;
  if (stored.IgnoreSkipRules()) doc.SetIgnoreSkipRules(true);
  VESKO_RETURN_IF_ERROR(prepareLocalFile(ctx, file.path(), file, doc));
  return doc;
}

// ---------------------------------------------------------------------------
// Indexing and deleting one file

Result<std::optional<Document>> Indexer::prepareFile(std::string_view path, std::uint64_t owner,
                                                     const CancelToken& ctx) {
  VESKO_ASSIGN_OR_RETURN(files::LocalFile file, openLocalFile(path));
  VESKO_RETURN_IF_ERROR(localFilesCheckSize(file.size(), maxFileSize_));
  const std::string url = PathToFileURL(file.path());
  const std::string label = configuredFileLabel(directories_, file.path());

  // The check reads only the stored record's type, state and label: an
  // unchanged file (every file of a re-scan) costs no load of its text and
  // preview, and, unless its state was recorded moments after a change,
  // no read of the file either.
  std::optional<std::string> content;  // read for the check
  if (auto record = getFileRecord(url, owner); record && record->Type == document::DocType::Local) {
    const std::optional<localFileState> state = parseFileState(*record);
    fileStateMatch match = compareFileState(state, file);
    if (match == fileStateMatch::verify) {
      VESKO_ASSIGN_OR_RETURN(std::string read, localFilesRead(file, maxFileSize_));
      match = dataKey(read) == state->sha256 ? fileStateMatch::same : fileStateMatch::differs;
      content = std::move(read);
    }
    if (match == fileStateMatch::same) {
      if (label.empty() || label == record->Label) return std::optional<Document>();
      // A new label is saved on the whole stored document (a copy that
      // changed meanwhile is indexed again below).
      if (auto stored = GetByURLAndUser(url, owner); stored && stored->Type == document::DocType::Local) {
        if (const auto now = parseFileState(*stored); now && now->sha256 == state->sha256 &&
                                                          now->mtimeNs == state->mtimeNs && now->size == state->size) {
          stored->Label = label;
          VESKO_RETURN_IF_ERROR(save(*stored));
          return std::optional<Document>();
        }
      }
    }
  }

  Document doc;
  doc.URL = url;
  doc.UserID = owner;
  doc.Label = label;
  doc.Type = document::DocType::Local;
  VESKO_RETURN_IF_ERROR(prepareLocalFile(ctx, file.path(), file, doc, std::move(content)));
  // Processing (the extractor chain over HTML, the language) is the costly
  // part: it runs here, in the caller's thread, not in the write.
  VESKO_RETURN_IF_ERROR(processDocument(ctx, doc));
  return std::optional<Document>(std::move(doc));
}

Status Indexer::IndexFile(std::string_view path, std::uint64_t owner, const CancelToken& ctx) {
  VESKO_ASSIGN_OR_RETURN(std::optional<Document> doc, prepareFile(path, owner, ctx));
  if (!doc) return Ok();
  VESKO_RETURN_IF_ERROR(AddDocumentContext(ctx, *doc, {}));
  return DropLegacyFileDocument(path);
}

namespace {

// Deletes every document whose `url` is exactly `url`: one exact term,
// so nothing in a file name is read as query syntax.
korvi::search::query::QueryPtr localFilesURLQuery(const std::string& url) {
  auto query = kq::NewTermQuery(url);
  query->SetField("url");
  return query;
}

}  // namespace

Status Indexer::DeleteFile(std::string_view path) {
  auto abs = localFilesAbsolute(path);
  if (!abs) return Fail(Error::Wrap("failed to resolve path", abs.error()));
  DeleteByQueryResult result = deleteByQuery(localFilesURLQuery(PathToFileURL(*abs)), nullptr);
  VESKO_RETURN_IF_ERROR(result.status);
  return DropLegacyFileDocument(*abs);
}

Status Indexer::DropLegacyFileDocument(std::string_view path) {
  auto abs = localFilesAbsolute(path);
  if (!abs) return Fail(Error::Wrap("failed to resolve path", abs.error()));
  const std::string legacy = legacyFileURL(*abs);
  if (legacy == PathToFileURL(*abs)) return Ok();
  return deleteByQuery(localFilesURLQuery(legacy), nullptr).status;
}

void Indexer::logFileIndexError(const Error& err, std::string_view path) {
  if (err.Is(document::ErrSensitiveData)) {
    logging::Warn().Str("path", path).Msg("File indexing skipped: sensitive content detected");
    return;
  }
  // At a level the user sees: the scan's count of failed files alone does
  // not say which files to look at, nor why.
  logging::Warn().Err(err).Str("path", path).Msg("Failed to index file");
}

// ---------------------------------------------------------------------------
// Directories

Result<std::uint64_t> Indexer::directoryUserID(const config::Directory& directory) {
  if (directory.user.empty()) return std::uint64_t{0};
  const auto& lookup = userLookup_ ? userLookup_ : localFilesUserLookup;
  return lookup(directory.user);
}

Result<std::pair<std::uint64_t, std::uint64_t>> Indexer::walkDirectoryFiles(
    std::string_view root, const config::Directory& directory,
    const std::function<bool(const std::string& path, std::uint64_t owner)>& visit, const CancelToken& stop) {
  auto owner = directoryUserID(directory);
  if (!owner) {
    return Fail(Error::Wrap(fmt::format("user {} not found for directory {}", Quote(directory.user), root),
                            owner.error()));
  }
  struct stat st {};
  const std::string root_path(root);
  if (::stat(root_path.c_str(), &st) != 0) {
    return Fail(Error::Wrap("cannot access directory", ErrnoError("stat " + root_path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("not a directory: {}", root));

  std::uint64_t accepted = 0, rejected = 0;
  // Depth first in name order; links are not followed into directories.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    if (stop.Done()) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      logging::Warn().Err(ErrnoError("read directory " + dir, ec.value())).Str("path", dir).Msg("Error accessing path");
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      std::error_code type_ec;
      const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
      entries.emplace_back(it->path().filename().string(), is_dir);
    }
    if (ec) {
      logging::Warn().Err(ErrnoError("read directory " + dir, ec.value())).Str("path", dir).Msg("Error accessing path");
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      if (stop.Done()) return;
      const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
      if (is_dir) {
        if (files::ShouldSkipDir(name, directory.excludes, directory.include_hidden)) continue;
        walk(path);
        continue;
      }
      // Compressed files hold no text the extraction reads: they are no
      // files of the index, not failures of the scan.
      if (!directory.IsMatching(path) || files::IsCompressedFile(path)) continue;
      if (visit(path, *owner)) {
        ++accepted;
      } else {
        ++rejected;
      }
    }
  };
  std::string start = root_path;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  walk(start);
  if (auto err = stop.Err()) return Fail(*err);
  return std::make_pair(accepted, rejected);
}

void Indexer::indexDirectory(const config::Directory& directory) {
  const std::string root = ExpandHome(directory.path);
  logging::Info().Str("directory", root).Msg("Indexing directory");
  auto counts = walkDirectoryFiles(root, directory, [this](const std::string& path, std::uint64_t owner) {
    if (auto st = IndexFile(path, owner); !st) {
      logFileIndexError(st.error(), path);
      return false;
    }
    return true;
  });
  if (!counts) {
    logging::Error().Err(counts.error()).Str("directory", root).Msg("Failed to index directory");
    return;
  }
  logging::Info()
      .Str("directory", root)
      .Uint("indexed", counts->first)
      .Uint("skipped", counts->second)
      .Msg("Directory indexing complete");
}

void Indexer::IndexAll(const std::vector<config::Directory>& directories) {
  for (const config::Directory& d : directories) indexDirectory(d);
}

// ---------------------------------------------------------------------------
// Submitted files

Status Indexer::addSubmittedFile(const CancelToken& ctx, std::string_view name, Document& doc,
                                 std::string_view bytes, const std::vector<AddOption>& options) {
  VESKO_RETURN_IF_ERROR(extractor::ExtractFile(ctx, fileExtractor(), name, doc, bytes));
  // The file extraction made the title, text and HTML already; the page
  // extractor chain of the write road would read that HTML as a captured web
  // page and replace the text with what it finds there (nothing for a
  // fragment without <body>). Processing runs here without the chain.
  if (!doc.Processed) {
    VESKO_RETURN_IF_ERROR(normalizeDocumentLanguageOverride(doc));
    VESKO_RETURN_IF_ERROR(
        doc.ProcessWithSensitivePatternContext(ctx, langDetector_.get(), nullptr, sensitivePattern_.get()));
  }
  return AddContext(ctx, doc, options);
}

Status Indexer::AddPDFContext(const CancelToken& ctx, Document& doc, std::string_view bytes,
                              const std::vector<AddOption>& options) {
  return addSubmittedFile(ctx, "document.pdf", doc, bytes, options);
}

Status Indexer::AddPDF(Document& doc, std::string_view bytes, const std::vector<AddOption>& options) {
  return addSubmittedFile(CancelToken(), "document.pdf", doc, bytes, options);
}

Status Indexer::AddDocx(Document& doc, std::string_view bytes) {
  return addSubmittedFile(CancelToken(), "document.docx", doc, bytes, {});
}

Status Indexer::AddMarkdown(Document& doc, std::string_view bytes) {
  return addSubmittedFile(CancelToken(), "document.md", doc, bytes, {});
}

Status Indexer::AddOrg(Document& doc, std::string_view bytes) {
  return addSubmittedFile(CancelToken(), "document.org", doc, bytes, {});
}

}  // namespace vesko::server::indexer
