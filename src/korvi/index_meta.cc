/*
 * Keeps the small record that names an index's storage, type and configuration, and moves it
 * between memory and one file in the index directory. New builds a record with a matching writer
 * and reader, Save writes it for the first time, and Open reads it back. UpdateWriter replaces the
 * file through a temporary one, and Open finishes or discards a replacement that was cut short.
 * Encode and Decode are the two halves of one byte format and have to change together. A record
 * from Open has no writer until UpdateWriter gives it one, so Save refuses it.
 */
#include "korvi/index_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "korvi/errors.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates `path` and its parents with `mode`; an existing directory is
// fine, an existing entry of another kind gives EEXIST.
vesko::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return vesko::Ok();
    return vesko::Fail(vesko::ErrnoError("mkdir " + path, EEXIST));
  }
  const fs::path p(path);
  // Parents come first, and the comparison with p ends the recursion at the root, whose parent is
  // itself. For the relative path "a/b" it handles "a", which has no parent, and then "a/b".
  if (p.has_parent_path() && p.parent_path() != p && !p.parent_path().empty()) {
    VESKO_RETURN_IF_ERROR(MkdirAll(p.parent_path().string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below can overwrite errno. EEXIST is accepted if a directory is there
    // now: another process may have made it, or the path ends in a slash, as "a/b/" does, and the
    // recursion has just created "a/b".
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return vesko::Ok();
    return vesko::Fail(vesko::ErrnoError("mkdir " + path, err));
  }
  return vesko::Ok();
}

struct Decoded {
  std::string storage;
  std::string index_type;
  std::shared_ptr<nlohmann::json> config;
  std::unique_ptr<util::FileReader> reader;
};

// Reads the JSON record; false when the text is not one.
bool ParseRecord(std::string_view text, Decoded& out) {
  // With exceptions off, bad input yields a discarded value. Decode relies on this, since it tries
  // every file as plain JSON first.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Collected in locals and moved to `out` after the last check, so a rejected record leaves `out`
  // as it was. A missing or null key keeps its empty default, while a value of the wrong type
  // rejects the whole record.
  std::string storage, index_type;
  auto config = std::make_shared<nlohmann::json>(nlohmann::json::object());
  if (auto it = j.find("storage"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    storage = it->get<std::string>();
  }
  if (auto it = j.find("index_type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    index_type = it->get<std::string>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    *config = std::move(*it);
  }
  out.storage = std::move(storage);
  out.index_type = std::move(index_type);
  out.config = std::move(config);
  return true;
}

// The record held by a file's bytes: plain JSON, or a processed body with
// the writer identity's trailer.
vesko::Result<Decoded> Decode(std::string_view bytes, std::string_view context) {
  Decoded out;
  if (ParseRecord(bytes, out)) {
    VESKO_ASSIGN_OR_RETURN(out.reader, util::NewFileReader("", context));
    return out;
  }
  if (bytes.size() < 4) return vesko::Fail(ErrIndexMetaCorrupt);
  // Read as unsigned bytes: a plain char of 0x80 or more could be negative and would spoil the
  // length when widened.
  const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  const std::uint32_t id_len = (std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) |
                               (std::uint32_t{tail[2]} << 8) | std::uint32_t{tail[3]};
  // The subtraction cannot wrap, as at least 4 bytes are present, and this check keeps the next
  // one from wrapping. With 16 bytes and a length of 2, the id is bytes 10 and 11 and the body is
  // the first 10 bytes.
  if (bytes.size() - 4 < id_len) return vesko::Fail(ErrIndexMetaCorrupt);
  const std::size_t body_len = bytes.size() - 4 - id_len;
  const std::string_view id = bytes.substr(body_len, id_len);
  VESKO_ASSIGN_OR_RETURN(out.reader, util::NewFileReader(id, context));
  VESKO_ASSIGN_OR_RETURN(const std::string body, out.reader->Process(bytes.substr(0, body_len)));
  auto reader = std::move(out.reader);
  if (!ParseRecord(body, out)) return vesko::Fail(ErrIndexMetaCorrupt);
  out.reader = std::move(reader);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing. A failure of
  // another kind, such as a denied lookup, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of `data` to `fd`.
vesko::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered: if 60 of 100 are accepted, the next round offers the
  // other 40. An interrupted call is simply repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(vesko::ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return vesko::Ok();
}

// With an empty index path the metadata path is a bare file name, so the directory to sync is the
// current one.
std::string DirOf(std::string_view index_path) { return index_path.empty() ? "." : std::string(index_path); }

}  // namespace

std::string IndexMetaPath(std::string_view index_path) {
  return (fs::path(std::string(index_path)) / std::string(kIndexMetaFilename)).string();
}

std::string IndexMetaTempPath(std::string_view index_path) {
  // Staying in the same directory keeps both names on one file system, which rename needs to
  // replace the file in one step.
  return IndexMetaPath(index_path) + std::string(kIndexMetaTempSuffix);
}

IndexMeta::~IndexMeta() = default;

const std::string& IndexMeta::ReaderID() const {
  // Gives the returned reference something lasting to refer to when there is no reader, as after
  // UpdateWriter fails to make one.
  static const std::string empty;
  return reader_ ? reader_->Id() : empty;
}

vesko::Result<std::unique_ptr<IndexMeta>> IndexMeta::New(std::string_view index_type, std::string_view storage,
                                                         std::shared_ptr<nlohmann::json> config,
                                                         std::string_view index_path) {
  const std::string context = IndexMetaPath(index_path);
  auto writer = util::NewFileWriter(context);
  if (!writer) return vesko::FailWrap("failed to create file writer for index meta", std::move(writer).error());
  // Made from the writer's own id, so the reader matches what Save will write.
  auto reader = util::NewFileReader((*writer)->Id(), context);
  if (!reader) return vesko::FailWrap("failed to create file reader for index meta", std::move(reader).error());
  std::unique_ptr<IndexMeta> m(new IndexMeta());
  m->index_type_ = std::string(index_type);
  m->storage_ = std::string(storage);
  // A given object is shared, not copied: keys the caller adds later show up in the next ToJSON,
  // and so in the file UpdateWriter writes.
  m->config_ = config ? std::move(config) : std::make_shared<nlohmann::json>(nlohmann::json::object());
  m->writer_ = std::move(*writer);
  m->reader_ = std::move(*reader);
  return m;
}

// Put together by hand to fix the key order as storage, index_type, config; a default nlohmann
// object would sort config first. An empty config is left out, and ParseRecord turns its absence
// back into an empty object. dump throws on text that is not valid UTF-8, which becomes an error
// here.
vesko::Result<std::string> IndexMeta::ToJSON() const {
  try {
    std::string out = "{\"storage\":";
    out += nlohmann::json(storage_).dump();
    out += ",\"index_type\":";
    out += nlohmann::json(index_type_).dump();
    if (config_ && config_->is_object() && !config_->empty()) {
      out += ",\"config\":";
      out += config_->dump();
    }
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return vesko::Fail(fmt::format("encode index metadata: {}", e.what()));
  }
}

// Appends the writer's id and then its length as four bytes, high byte first: the id "ab" adds
// "ab" and 00 00 00 02. The length goes last so that Decode can find it from the end of the file.
// Without an id there is no trailer.
std::string IndexMeta::Encode(const util::FileWriter& writer, std::string_view json) {
  std::string out = writer.Process(json);
  const std::string& id = writer.Id();
  if (!id.empty()) {
    out += id;
    const auto n = static_cast<std::uint32_t>(id.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    out.append(len, 4);
  }
  return out;
}

vesko::Status IndexMeta::Save(std::string_view index_path) {
  if (auto st = MkdirAll(std::string(index_path), kDirMode); !st) {
    if (st.error().Is(vesko::ErrFileExists)) return vesko::Fail(ErrIndexPathExists);
    return st;
  }
  VESKO_ASSIGN_OR_RETURN(const std::string json, ToJSON());
  // True for a record that came from Open, or after UpdateWriter failed to create a writer.
  if (!writer_) return vesko::Fail("index metadata has no file writer");
  const std::string path = IndexMetaPath(index_path);
  // The complete, synced file appears under its name at once or not at all,
  // and never over an existing one.
  if (auto st = vesko::WriteFileExclusive(path, Encode(*writer_, json), kFileMode); !st) {
    if (st.error().Is(vesko::ErrFileExists)) return vesko::Fail(ErrIndexPathExists);
    return st;
  }
  return vesko::Ok();
}

vesko::Status IndexMeta::UpdateWriter(std::string_view index_path) {
  // Encoded before anything is replaced, so a failure here leaves the writer, the reader and the
  // file as they were.
  VESKO_ASSIGN_OR_RETURN(const std::string json, ToJSON());
  const std::string path = IndexMetaPath(index_path);
  auto writer = util::NewFileWriter(path);
  if (!writer) {
    writer_.reset();
    return vesko::Fail(std::move(writer).error());
  }
  writer_ = std::move(*writer);
  const std::string body = Encode(*writer_, json);

  const std::string temp = IndexMetaTempPath(index_path);
  // O_EXCL refuses a temporary file that is already there. That path returns without unlinking,
  // because the file was not made by this call and Open decides what becomes of it.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return vesko::Fail(ErrIndexPathExists);
    return vesko::Fail(vesko::ErrnoError("create " + temp, err));
  }
  // From here on a failure removes the temporary file: the next open takes a
  // readable temporary file for the newer copy.
  auto fail = [&](vesko::Error e, bool close_fd) -> vesko::Status {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return vesko::Fail(std::move(e));
  };
  if (auto st = WriteAll(fd, body, temp); !st) return fail(std::move(st).error(), true);
  // Must come before the rename, or a crash could leave the final name on a file whose content had
  // not reached the disk. The error is built from errno before `fail` makes further system calls.
  if (::fsync(fd) != 0) return fail(vesko::ErrnoError("sync " + temp, errno), true);
  // Passes false because the descriptor must not be closed a second time, even when close reports
  // an error; its number may already belong to another file.
  if (::close(fd) != 0) return fail(vesko::ErrnoError("close " + temp, errno), false);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(vesko::ErrnoError("rename " + temp + " " + path, errno), false);
  }
  // Makes the rename itself durable. If this fails, the new file is already in place and the
  // temporary one is gone, while the reader is still the old one.
  VESKO_RETURN_IF_ERROR(vesko::SyncDirectory(DirOf(index_path)));

  auto reader = util::NewFileReader(writer_->Id(), path);
  if (!reader) {
    // The old reader belongs to the replaced file, so it is dropped rather than kept.
    reader_.reset();
    return vesko::Fail(std::move(reader).error());
  }
  reader_ = std::move(*reader);
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<IndexMeta>> IndexMeta::Open(std::string_view index_path) {
  const std::string dir(index_path);
  if (!Exists(dir)) return vesko::Fail(ErrIndexPathDoesNotExist);
  const std::string path = IndexMetaPath(index_path);
  auto bytes = vesko::ReadFile(path);
  // Reached for every read failure, and before the temporary file is looked at: a temporary file
  // alone does not make an index openable.
  if (!bytes) return vesko::Fail(ErrIndexMetaMissing);

  std::optional<Decoded> decoded;
  const std::string temp = IndexMetaTempPath(index_path);
  if (Exists(temp)) {
    // Left by a rewrite that did not finish. A complete one is the newer
    // copy; a torn one is dropped and the file kept.
    auto temp_bytes = vesko::ReadFile(temp);
    std::optional<Decoded> from_temp;
    if (temp_bytes) {
      // Decoded with the final path as context, the same one UpdateWriter gave its writer. A
      // failure of any kind here counts as a torn file.
      if (auto d = Decode(*temp_bytes, path)) from_temp = std::move(*d);
    }
    if (from_temp) {
      // Completes the interrupted rewrite, so later opens find one file. The bytes read earlier
      // from the old file are then left unused.
      if (::rename(temp.c_str(), path.c_str()) != 0) {
        return vesko::Fail(vesko::ErrnoError("rename " + temp + " " + path, errno));
      }
      VESKO_RETURN_IF_ERROR(vesko::SyncDirectory(DirOf(index_path)));
      decoded = std::move(from_temp);
    } else {
      // Best effort: a temporary file that cannot be removed must not make
      // the index unopenable; the intact file is used either way.
      (void)::unlink(temp.c_str());
    }
  }
  if (!decoded) {
    VESKO_ASSIGN_OR_RETURN(auto d, Decode(*bytes, path));
    decoded = std::move(d);
  }

  std::unique_ptr<IndexMeta> m(new IndexMeta());
  m->storage_ = std::move(decoded->storage);
  // A missing, null or empty type in the file all arrive here as an empty string and get the
  // legacy type.
  m->index_type_ = decoded->index_type.empty() ? std::string(kLegacyIndexType) : std::move(decoded->index_type);
  m->config_ = std::move(decoded->config);
  m->reader_ = std::move(decoded->reader);
  return m;
}

vesko::Status IndexMeta::CopyTo(std::string_view index_path, Directory& dir) const {
  // Copies the stored bytes as they are, trailer included, so changes made to the live config
  // since the last write are not in the copy.
  VESKO_ASSIGN_OR_RETURN(const std::string bytes, vesko::ReadFile(IndexMetaPath(index_path)));
  auto w = dir.GetWriter(kIndexMetaFilename);
  if (!w || !*w) {
    return vesko::Fail(fmt::format("invalid writer for file: {}, err: {}", kIndexMetaFilename,
                                   w ? std::string("no writer") : w.error().text()));
  }
  auto written = (*w)->Write(bytes);
  // Closed even when the write failed, so the writer is finished either way; the write error is
  // then reported first.
  auto closed = (*w)->Close();
  if (!written) return written;
  // A copy whose close failed may be incomplete.
  if (!closed) return vesko::FailWrap(fmt::format("close copy of {}", kIndexMetaFilename), std::move(closed).error());
  return vesko::Ok();
}

}  // namespace korvi
