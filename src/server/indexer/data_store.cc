/*
 * Keeps content in gzip files named by digest and counts in memory which writes still need them. A
 * write hashes the content, locks the key's shard, creates the file if it is absent and registers
 * the reference before unlocking. Both removal paths take the same lock and look at the pending
 * references, then at the stored documents, before they unlink, so no file can vanish between
 * being stored and being held. A write must therefore keep its references until the document
 * naming the key is visible to the counter.
 */
#include "server/indexer/data_store.h"

#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "logging/log.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;

const Error ErrInvalidDataKey = Error::Sentinel("invalid data key");

namespace {

constexpr std::string_view kGzExt = ".gz";
// The suffix the atomic file writer gives its temporary files.
constexpr std::string_view kTempMarker = ".gz.tmp-";
// A SHA-256 digest has 32 bytes, written as two digits each.
constexpr std::size_t kKeyLength = 64;

// Upper-case digits give -1 like any other foreign character, so a digest has just one accepted
// spelling and one file.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One gzip stream of `content` at the default level.
Result<std::string> Compress(std::string_view content) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::Wrap("write compressed data", Error("cannot start the compressor")));
  }
  std::string out;
  // deflateBound is the worst-case compressed size, which lets a single deflate call with Z_FINISH
  // end the stream without a loop. The unused tail is cut off once the real length is known.
  out.resize(deflateBound(&zs, static_cast<uLong>(content.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  // Z_OK is a failure here too: it would mean that the output space ran out before the stream was
  // finished.
  if (rc != Z_STREAM_END) {
    return Fail(Error::Wrap("flush compressed data", Error(fmt::format("zlib error {}", rc))));
  }
  out.resize(written);
  return out;
}

Result<std::string> Decompress(std::string_view data) {
  // A gzip stream has at least a 10-byte header and an 8-byte trailer, and starts with the bytes
  // 1f 8b. Empty files and files of another format are turned away here, before zlib is set up.
  if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return Fail(Error::Wrap("create gzip reader", Error("gzip: invalid header")));
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return Fail(Error::Wrap("create gzip reader", Error("cannot start the decompressor")));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // Each round unpacks up to 64 KiB and appends what was produced. When the input is cut short,
  // inflate uses up the rest and then reports Z_BUF_ERROR because it can make no more progress,
  // which ends the loop. Decoding stops at the end of the first gzip stream, and Compress writes
  // exactly one.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const char* msg = zs.msg;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    // Running out of input is reported as "unexpected EOF". For damaged data zlib's own message is
    // used if there is one, otherwise the error number.
    std::string text = rc == Z_BUF_ERROR || rc == Z_OK ? "unexpected EOF" : (msg ? msg : fmt::format("zlib error {}", rc));
    return Fail(Error::Wrap("decompress data", Error(std::move(text))));
  }
  return out;
}

}  // namespace

// As only hexadecimal digits pass, a key cannot bring separators or dots into the paths built from
// it.
bool validDataKey(std::string_view key) {
  return key.size() == kKeyLength && std::all_of(key.begin(), key.end(), [](char c) { return HexValue(c) >= 0; });
}

std::string dataKey(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // The high half of the byte comes first, so 0xba becomes "ba". shardIndex reads the two digits
    // back in that order.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

Result<std::string> dataFilePath(std::string_view root, std::string_view area, std::string_view key) {
  // The check has to come before the slicing below, since substr throws when its start lies beyond
  // the end of a short key.
  if (!validDataKey(key)) return Fail(ErrInvalidDataKey);
  fs::path p(root);
  p /= area;
  p /= key.substr(0, 2);
  p /= key.substr(2, 2);
  p /= key.substr(4, 2);
  std::string name(key.substr(6));
  name += kGzExt;
  p /= name;
  return p.string();
}

std::vector<std::string> splitPath(std::string_view path) {
  // Normalizing first removes "." parts and doubled separators: "./ab//cd/" becomes "ab/cd/". The
  // loop then takes names from the end, "cd" before "ab", which is why the list is reversed
  // afterwards.
  fs::path rest = fs::path(path).lexically_normal();
  std::vector<std::string> parts;
  while (!rest.empty() && rest != ".") {
    std::string name = rest.filename().string();
    if (name.empty()) {  // a trailing separator
      rest = rest.parent_path();
      continue;
    }
    parts.push_back(std::move(name));
    const fs::path parent = rest.parent_path();
    if (parent == rest) break;
    rest = parent;
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::size_t dataStore::shardIndex(std::string_view key) {
  if (key.size() < 2) return 0;
  const int hi = HexValue(key[0]);
  const int lo = HexValue(key[1]);
  // For a key starting with "ba" this is 11 * 16 + 10 = 186. A bad digit counts as 0 on its own,
  // so "z5" gives 5, and the result stays within the 256 shards for any input.
  return static_cast<std::size_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
}

dataWrite& dataWrite::operator=(dataWrite&& other) noexcept {
  if (this != &other) {
    // The references held so far belong to the old store_, so they must be given up before it is
    // replaced. Clearing the other object's store_ turns its later release into a no-op.
    release();
    store_ = std::exchange(other.store_, nullptr);
    references_ = std::move(other.references_);
  }
  return *this;
}

// Requires the exclusive lock of the key's shard, because it changes the pending map. A reference
// this write already has is not counted again, so the map counts writes rather than calls, and
// release can subtract exactly one for each entry.
void dataWrite::hold(std::string_view area, std::string_view key) {
  dataReference ref{std::string(area), std::string(key)};
  if (references_.contains(ref)) return;
  ++store_->shard(key).pending[ref];
  references_.insert(std::move(ref));
}

Result<std::string> dataWrite::write(std::string_view area, std::string_view content) {
  if (content.empty()) return std::string();
  std::string key = dataKey(content);
  auto& shard = store_->shard(key);
  // The lock spans both the file write and the hold. If it were dropped in between, a removal
  // could find the new file without any reference and delete it. When the file cannot be written,
  // nothing is held.
  std::unique_lock lock(shard.mu);
  VESKO_RETURN_IF_ERROR(store_->writeFileLocked(area, key, content));
  hold(area, key);
  return key;
}

Status dataWrite::retain(std::string_view area, std::string_view key) {
  if (key.empty()) return Ok();
  if (!validDataKey(key)) return Fail(ErrInvalidDataKey);
  // No file is touched or looked for here, but the pending map changes, so a shared lock would not
  // do.
  std::unique_lock lock(store_->shard(key).mu);
  hold(area, key);
  return Ok();
}

// Locks one shard at a time, so two writes releasing together cannot block each other by lock
// order. Entries that reach zero are erased, because the removal code tests only whether an entry
// is present.
void dataWrite::release() {
  if (store_ == nullptr) return;
  for (const auto& ref : references_) {
    auto& shard = store_->shard(ref.second);
    std::unique_lock lock(shard.mu);
    auto it = shard.pending.find(ref);
    if (it != shard.pending.end() && --it->second <= 0) shard.pending.erase(it);
  }
  references_.clear();
}

// The file goes to a temporary name and is renamed into place once it is
// complete and synced, so a key never names a partial file, even after a
// crash in the middle of the write.
Status dataStore::writeFileLocked(std::string_view area, std::string_view key, std::string_view content) {
  VESKO_ASSIGN_OR_RETURN(const std::string path, dataFilePath(dir_, area, key));
  std::error_code ec;
  // The name is the digest of the content, so a file already there stands for the same bytes and
  // is not written again.
  if (fs::exists(path, ec)) return Ok();
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) {
    return Fail(Error::Wrap("create data directory",
                            ErrnoError("mkdir " + fs::path(path).parent_path().string(), ec.value())));
  }
  VESKO_ASSIGN_OR_RETURN(const std::string compressed, Compress(content));
  auto written = WriteFileAtomic(path, compressed, 0644);
  if (!written) return Fail(Error::Wrap("create data file", std::move(written).error()));
  return Ok();
}

Result<std::string> dataStore::readFileLocked(std::string_view area, std::string_view key) {
  VESKO_ASSIGN_OR_RETURN(const std::string path, dataFilePath(dir_, area, key));
  auto data = ReadFile(path);
  if (!data) return Fail(Error::Wrap("open data file", std::move(data).error()));
  return Decompress(*data);
}

Result<std::string> dataStore::read(std::string_view area, std::string_view key) {
  if (!validDataKey(key)) return Fail(ErrInvalidDataKey);
  // Readers of a shard may run side by side, while writes and removals wait until they are done.
  std::shared_lock lock(shard(key).mu);
  return readFileLocked(area, key);
}

int dataStore::pendingCount(std::string_view area, std::string_view key) {
  auto& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.pending.find(dataReference{std::string(area), std::string(key)});
  return it == s.pending.end() ? 0 : it->second;
}

void dataStore::deleteIfOrphaned(std::string_view field, std::string_view area, std::string_view key,
                                 const ReferenceCounter& count) {
  // Building the path also checks the key, so a malformed reference is logged and neither the
  // counter nor the file system is reached.
  auto path = dataFilePath(dir_, area, key);
  if (!path) {
    logging::Warn().Err(path.error()).Str("key", key).Str("subdir", area).Msg("ignored invalid stored data reference");
    return;
  }
  auto& s = shard(key);
  std::unique_lock lock(s.mu);
  // The in-memory check comes first because it can spare the counter's search. Both checks and the
  // unlink stay under one lock, so no write can take hold of the key in between.
  if (s.pending.contains(dataReference{std::string(area), std::string(key)})) return;
  if (count(field, key) != 0) return;
  if (::unlink(path->c_str()) != 0) {
    if (errno != ENOENT) {
      logging::Warn()
          .Err(ErrnoError("remove " + *path, errno))
          .Str("key", key)
          .Str("subdir", area)
          .Msg("failed to remove orphaned data file");
    }
    return;
  }
  logging::Debug().Str("key", key).Str("subdir", area).Msg("removed orphaned data file on document update");
}

Result<std::uint64_t> dataStore::cleanup(std::string_view field, std::string_view area, const ReferenceCounter& count) {
  const fs::path base = fs::path(dir_) / area;
  std::error_code ec;
  // An area that nothing was ever written to has no directory, which counts as nothing to remove.
  if (!fs::exists(base, ec)) return std::uint64_t{0};
  // Gather the entries first, in lexical order, so that removals do not
  // disturb the walk.
  std::vector<fs::path> files;
  std::optional<Error> walk_error;
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  if (ec) return Fail(ErrnoError("walk " + base.string(), ec.value()));
  for (auto end = fs::recursive_directory_iterator(); it != end;) {
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    if (type_ec) {
      logging::Warn().Str("path", it->path().string()).Msg("error accessing data file during cleanup");
    } else if (!is_dir) {
      files.push_back(it->path());
    }
    // An entry whose type cannot be read is merely skipped, but a failed step ends the walk. The
    // files gathered up to then are still cleaned, and the error is returned at the end.
    it.increment(ec);
    if (ec) {
      logging::Warn().Str("path", base.string()).Msg("error accessing data file during cleanup");
      if (!walk_error) walk_error = ErrnoError("walk " + base.string(), ec.value());
      break;
    }
  }
  std::sort(files.begin(), files.end());

  std::uint64_t removed = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const std::vector<std::string> parts = splitPath(file.lexically_relative(base).string());
    // Content lies exactly three directories deep, so its path has four parts, such as "ba", "78",
    // "16" and the file name.
    if (parts.size() != 4) continue;
    const std::size_t temp_at = name.find(kTempMarker);
    const bool temporary = temp_at != std::string::npos;
    if (!temporary && file.extension() != kGzExt) continue;
    // Temporary files are hidden: "." + the final name + the marker.
    const std::size_t from = temporary && name.starts_with('.') ? 1 : 0;
    // With a stem of 58 digits, a hidden temporary name has the marker at position 59, so the 58
    // characters from position 1 are taken. The three directory names add the other 6 digits of
    // the key.
    const std::string stem = temporary ? name.substr(from, temp_at - from) : name.substr(0, name.size() - kGzExt.size());
    const std::string key = parts[0] + parts[1] + parts[2] + stem;
    if (!validDataKey(key)) continue;
    auto& s = shard(key);
    // The lock is taken per file, so writes can go on between removals. The list may be out of
    // date by now, which is why references are looked up only under the lock.
    std::unique_lock lock(s.mu);
    if (temporary) {
      // Writes of this process hold the shard lock for their whole length,
      // so a temporary file seen under it was left by a write that died.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        logging::Warn().Str("path", file.string()).Msg("failed to remove orphaned data file");
      }
      continue;
    }
    if (s.pending.contains(dataReference{std::string(area), key})) continue;
    if (count(field, key) != 0) continue;
    // A file that disappeared since the walk ends up here as well, so the result counts only files
    // this call unlinked.
    if (::unlink(file.c_str()) != 0) {
      logging::Warn().Str("path", file.string()).Msg("failed to remove orphaned data file");
      continue;
    }
    ++removed;
    logging::Debug().Str("key", key).Str("subdir", area).Msg("removed orphaned data file");
  }
  if (walk_error) return Fail(*std::move(walk_error));
  return removed;
}

}  // namespace vesko::server::indexer
