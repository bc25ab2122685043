#include "korvi/index/brenix/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/quote.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/copy.h"
#include "korvi/util/file_hooks.h"

namespace brenix {
namespace {

constexpr std::string_view kSnapshotsBucket = "s";
constexpr std::string_view kMetaBucket = "m";
constexpr std::string_view kInternalBucket = "i";
// Segment files up to this size are checked against their checksum when an
// index is loaded from its root file.
constexpr std::uintmax_t kVerifySegmentOnLoadMaxBytes = 4 << 20;
// A segment file that is intact but not the one its record names.
const vesko::Error ErrWrongSegmentFile = vesko::Error::Sentinel("segment file does not belong to its segment");

std::string EncodeKey(std::uint64_t v) {
  std::string out;
  EncodeUvarintAscending(out, v);
  return out;
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

std::string StatsJSON(const FieldStats& stats) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [stat, fields] : stats.Fetch()) {
    nlohmann::json f = nlohmann::json::object();
    for (const auto& [field, v] : fields) f[field] = v;
    j[stat] = std::move(f);
  }
  return j.dump();
}

std::string UpdatedFieldsJSON(const UpdatedFields& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, info] : fields) {
    if (!info) continue;
    j[name] = {{"Deleted", info->Deleted}, {"Store", info->Store}, {"Index", info->Index}, {"DocValues", info->DocValues}};
  }
  return j.dump();
}

vesko::Result<std::shared_ptr<FieldStats>> ParseStats(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return vesko::Fail("field statistics are not a JSON object");
    auto stats = std::make_shared<FieldStats>();
    for (const auto& [stat, fields] : j.items()) {
      if (!fields.is_object()) return vesko::Fail(fmt::format("statistic {} is not a JSON object", stat));
      for (const auto& [field, v] : fields.items()) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
          return vesko::Fail(fmt::format("statistic {} of field {} is not an unsigned integer", stat, field));
        }
        stats->Store(stat, field, v.get<std::uint64_t>());
      }
    }
    return stats;
  } catch (const nlohmann::json::exception& e) {
    return vesko::Fail(e.what());
  }
}

vesko::Result<std::shared_ptr<UpdatedFields>> ParseUpdatedFields(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return vesko::Fail("field updates are not a JSON object");
    auto out = std::make_shared<UpdatedFields>();
    for (const auto& [name, v] : j.items()) {
      if (!v.is_object()) return vesko::Fail(fmt::format("field update of {} is not a JSON object", name));
      auto info = std::make_shared<korvi::UpdateFieldInfo>();
      auto flag = [&](const char* key, bool& dst) {
        // Member names match regardless of case, as the records were
        // always read.
        for (const auto& [k, b] : v.items()) {
          if (b.is_boolean() && vesko::EqualFoldASCII(k, key)) {
            dst = b.get<bool>();
          }
        }
      };
      flag("Deleted", info->Deleted);
      flag("Store", info->Store);
      flag("Index", info->Index);
      flag("DocValues", info->DocValues);
      (*out)[name] = std::move(info);
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return vesko::Fail(e.what());
  }
}

vesko::Result<std::string> SerializeBitmap(const segment::Bitmap& bm) {
  std::string out(bm.getSizeInBytes(true), '\0');
  const std::size_t n = bm.write(out.data(), true);
  if (n != out.size()) return vesko::Fail("roaring serialization size mismatch");
  return out;
}

vesko::Result<segment::Bitmap> DeserializeBitmap(std::string_view bytes) {
  try {
    return segment::Bitmap::readSafe(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    return vesko::Fail(e.what());
  }
}

}  // namespace

std::string EncodeUpdatedFields(const UpdatedFields& fields) { return UpdatedFieldsJSON(fields); }

vesko::Result<std::shared_ptr<UpdatedFields>> DecodeUpdatedFields(std::string_view text) {
  return ParseUpdatedFields(text);
}

std::string SegmentFileName(std::uint64_t id) { return fmt::format("{:012x}.dru", id); }

std::string EncodeSegmentFileIdentity(const SegmentFileIdentity& id) {
  std::string out(20, '\0');
  auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xFF);
  };
  put(0, id.checksum, 4);
  put(4, id.size, 8);
  put(12, id.docs, 8);
  return out;
}

std::optional<SegmentFileIdentity> DecodeSegmentFileIdentity(std::string_view bytes) {
  if (bytes.size() != 20) return std::nullopt;
  auto get = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return SegmentFileIdentity{static_cast<std::uint32_t>(get(0, 4)), get(4, 8), get(12, 8)};
}

std::optional<SegmentFileIdentity> IdentityOf(const segment::Segment& seg) {
  const auto* file = dynamic_cast<const segment::PersistedSegment*>(&seg);
  if (file == nullptr) return std::nullopt;
  return SegmentFileIdentity{file->StoredChecksum(), file->FileSize(), seg.Count()};
}

vesko::Result<std::string> EncodeDeletionOrigins(const DeletionOrigins& origins) {
  std::string out;
  for (const auto& [origin, bits] : origins) {
    if (!bits || bits->isEmpty()) continue;
    VESKO_ASSIGN_OR_RETURN(std::string bytes, SerializeBitmap(*bits));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((origin >> (8 * i)) & 0xFF));
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += bytes;
  }
  return out;
}

vesko::Result<DeletionOrigins> DecodeDeletionOrigins(std::string_view bytes) {
  DeletionOrigins out;
  auto take = [&](int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    return v;
  };
  while (!bytes.empty()) {
    if (bytes.size() < 12) return vesko::Fail("deletion origins are cut short");
    const std::uint64_t origin = take(8);
    const std::uint64_t n = take(4);
    if (bytes.size() < n) return vesko::Fail("deletion origins are cut short");
    auto bm = DeserializeBitmap(bytes.substr(0, n));
    if (!bm) return vesko::Fail(bm.error());
    bytes.remove_prefix(n);
    out[origin] = std::make_shared<const segment::Bitmap>(std::move(*bm));
  }
  return out;
}

std::string EncodePurgedDeletions(const PurgedDeletions& purged) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((purged.count >> (8 * i)) & 0xFF));
  for (const auto& id : purged.ids) {
    const std::size_t n = std::min<std::size_t>(id.size(), 0xFFFF);
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(id, 0, n);
  }
  return out;
}

vesko::Result<PurgedDeletions> DecodePurgedDeletions(std::string_view bytes) {
  if (bytes.size() < 8) return vesko::Fail("purged deletions are cut short");
  PurgedDeletions out;
  for (int i = 0; i < 8; ++i) out.count = (out.count << 8) | static_cast<unsigned char>(bytes[i]);
  bytes.remove_prefix(8);
  while (!bytes.empty()) {
    if (bytes.size() < 2) return vesko::Fail("purged deletions are cut short");
    const std::size_t n = (std::size_t{static_cast<unsigned char>(bytes[0])} << 8) | static_cast<unsigned char>(bytes[1]);
    bytes.remove_prefix(2);
    if (bytes.size() < n) return vesko::Fail("purged deletions are cut short");
    out.ids.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

std::string RootFileTimeStamp() {
  const vesko::TimePoint now = vesko::Now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  int offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = static_cast<int>(local.tm_gmtoff);
  return vesko::FormatRFC3339Nano(now, offset);
}

vesko::Status PersistToDirectory(segment::Segment& seg, korvi::Directory* target, const std::string& path,
                                 SegmentPlugin* plugin, std::string* written_path) {
  if (target == nullptr) {
    auto* unpersisted = dynamic_cast<segment::UnpersistedSegment*>(&seg);
    if (unpersisted == nullptr) return vesko::Fail("segment cannot be written to a file");
    return unpersisted->Persist(path);
  }
  // A copy takes the segment as it is in memory, into the copy only: the
  // live index persists it in its own time.
  if (plugin == nullptr) return vesko::Fail("no stream-writing segment implementation found");
  const std::string name = "store/" + std::filesystem::path(path).filename().string();
  auto writer = target->GetWriter(name);
  if (!writer) return vesko::Fail(fmt::format("GetWriter err: {}", writer.error().text()));
  if (!*writer) return vesko::Fail(fmt::format("GetWriter err: no writer for {}", name));
  auto written = plugin->WriteSegmentTo(seg, **writer);
  // A copy whose file did not reach the disk whole must not pass.
  auto closed = (*writer)->Close();
  if (!written) return written;
  if (!closed) return closed;
  if (written_path != nullptr) {
    if (auto* file = dynamic_cast<LocalFileWriter*>(writer->get())) *written_path = file->Path();
  }
  return vesko::Ok();
}

vesko::Result<std::uint64_t> CopyToDirectory(const std::string& path, korvi::Directory* target) {
  if (target == nullptr) return std::uint64_t{0};
  const std::string name = "store/" + std::filesystem::path(path).filename().string();
  auto writer = target->GetWriter(name);
  if (!writer) return vesko::Fail(fmt::format("GetWriter err: {}", writer.error().text()));
  // A file left out would make a copy that looks whole.
  if (!*writer) return vesko::Fail(fmt::format("GetWriter err: no writer for {}", name));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return vesko::Fail(vesko::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return vesko::Fail(fmt::format("{} is not a regular file", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError("open " + path, errno));
  std::uint64_t copied = 0;
  vesko::Status result = vesko::Ok();
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = vesko::Fail(vesko::ErrnoError("read " + path, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = (*writer)->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      result = w;
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  auto closed = (*writer)->Close();
  ::close(fd);
  if (!result) return vesko::Fail(result.error());
  if (!closed) return vesko::Fail(closed.error());
  return copied;
}

vesko::Status PrepareSkornSnapshot(const IndexSnapshot& snapshot, SkornTxImpl& tx, const std::string& dir,
                                   SegmentPlugin& plugin, korvi::Directory* target, const Stats* engine_stats,
                                   PreparedSnapshot& out) {
  VESKO_ASSIGN_OR_RETURN(auto snapshots, tx.CreateBucketIfNotExists(kSnapshotsBucket));
  const std::string epoch_key = EncodeKey(snapshot.Epoch());
  // A record left under this epoch by an earlier life of the index (an
  // epoch number reused after a newer record failed to load) must not lend
  // its segment entries to this one.
  if (snapshots->GetBucket(epoch_key)) VESKO_RETURN_IF_ERROR(snapshots->DeleteBucket(epoch_key));
  VESKO_ASSIGN_OR_RETURN(auto snap_bucket, snapshots->CreateBucketIfNotExists(epoch_key));
  VESKO_ASSIGN_OR_RETURN(auto meta, snap_bucket->CreateBucketIfNotExists(kMetaBucket));
  VESKO_RETURN_IF_ERROR(meta->Put("type", plugin.Type(), nullptr));
  std::string version(5, '\0');
  const std::uint32_t v = plugin.Version();
  version[0] = static_cast<char>((v >> 24) & 0xFF);
  version[1] = static_cast<char>((v >> 16) & 0xFF);
  version[2] = static_cast<char>((v >> 8) & 0xFF);
  version[3] = static_cast<char>(v & 0xFF);
  VESKO_RETURN_IF_ERROR(meta->Put("version", version, nullptr));

  const std::string root_path = dir + "/" + std::string(kRootFileName);
  VESKO_ASSIGN_OR_RETURN(auto writer, korvi::util::NewFileWriter(root_path));
  VESKO_RETURN_IF_ERROR(meta->Put("fileWriterID", writer->Id(), nullptr));
  VESKO_RETURN_IF_ERROR(meta->Put("timeStamp", RootFileTimeStamp(), nullptr));

  VESKO_ASSIGN_OR_RETURN(auto internal, snap_bucket->CreateBucketIfNotExists(kInternalBucket));
  for (const auto& [k, val] : snapshot.Internal()) VESKO_RETURN_IF_ERROR(internal->Put(k, val, writer.get()));
  if (engine_stats != nullptr) {
    std::string total(8, '\0');
    const std::uint64_t written = Get(engine_stats->TotBytesWrittenAtIndexTime);
    for (int i = 0; i < 8; ++i) total[i] = static_cast<char>((written >> (8 * i)) & 0xFF);
    VESKO_RETURN_IF_ERROR(internal->Put("TotBytesWritten", total, writer.get()));
  }

  for (const auto& ss : snapshot.Segments()) {
    VESKO_ASSIGN_OR_RETURN(auto seg_bucket, snap_bucket->CreateBucketIfNotExists(EncodeKey(ss->Id())));
    std::string name;
    std::optional<SegmentFileIdentity> identity;
    if (auto* persisted = dynamic_cast<segment::PersistedSegment*>(ss->Segment().get())) {
      identity = IdentityOf(*ss->Segment());
      const std::string path = persisted->Path();
      if (target != nullptr) {
        if (auto c = CopyToDirectory(path, target); !c) {
          return vesko::Fail(fmt::format("segment: {} copy err: {}", path, c.error().text()));
        }
      }
      name = std::filesystem::path(path).filename().string();
    } else if (dynamic_cast<segment::UnpersistedSegment*>(ss->Segment().get()) != nullptr) {
      name = SegmentFileName(ss->Id());
      const std::string path = dir + "/" + name;
      std::string written_path = target == nullptr ? path : std::string();
      if (auto p = PersistToDirectory(*ss->Segment(), target, path, &plugin, &written_path); !p) {
        return vesko::Fail(fmt::format("segment: {} persist err: {}", path, p.error().text()));
      }
      if (target == nullptr) out.new_files.emplace(ss->Id(), path);
      // The identity is the written file's own: its stored checksum and
      // size are known only once it is on disk (a copy written anywhere
      // but a local file goes without one).
      if (!written_path.empty()) {
        const bool keep = out.keep_open != nullptr && target == nullptr;
        auto written = plugin.OpenUsing(written_path, keep ? *out.keep_open : SegmentConfig{});
        if (!written) {
          return vesko::Fail(fmt::format("segment: {} reopen err: {}", written_path, written.error().text()));
        }
        identity = IdentityOf(**written);
        if (keep) {
          out.opened.emplace(ss->Id(), std::move(*written));
        } else {
          (void)(*written)->Close();
        }
      }
    } else {
      return vesko::Fail(fmt::format("unknown segment type: {}", typeid(*ss->Segment()).name()));
    }
    VESKO_RETURN_IF_ERROR(seg_bucket->Put("p", name, nullptr));
    if (identity) {
      VESKO_RETURN_IF_ERROR(seg_bucket->Put(kSegmentFileIdentityKey, EncodeSegmentFileIdentity(*identity), nullptr));
    }
    out.file_names.push_back(std::move(name));
    if (ss->Deleted() != nullptr) {
      auto bytes = SerializeBitmap(*ss->Deleted());
      if (!bytes) return vesko::Fail(fmt::format("error persisting roaring bytes: {}", bytes.error().text()));
      VESKO_RETURN_IF_ERROR(seg_bucket->Put("d", *bytes, writer.get()));
      if (ss->Origins()) {
        VESKO_ASSIGN_OR_RETURN(std::string origins, EncodeDeletionOrigins(*ss->Origins()));
        VESKO_RETURN_IF_ERROR(seg_bucket->Put(kDeletionOriginsKey, origins, nullptr));
      }
    }
    if (ss->Purged()) {
      VESKO_RETURN_IF_ERROR(seg_bucket->Put(kPurgedDeletionsKey, EncodePurgedDeletions(*ss->Purged()), nullptr));
    }
    if (ss->FieldStatistics()) VESKO_RETURN_IF_ERROR(seg_bucket->Put("stats", StatsJSON(*ss->FieldStatistics()), writer.get()));
    if (ss->GetUpdatedFields()) {
      VESKO_RETURN_IF_ERROR(seg_bucket->Put("fields", UpdatedFieldsJSON(*ss->GetUpdatedFields()), writer.get()));
    }
  }
  return vesko::Ok();
}

std::vector<SnapshotMetaData> SnapshotMetaDataIn(SkornTxImpl& tx) {
  std::vector<SnapshotMetaData> out;
  auto snapshots = tx.Bucket(kSnapshotsBucket);
  if (!snapshots) return out;
  auto c = snapshots->Cursor();
  for (auto e = c.Last(); e; e = c.Prev()) {
    auto epoch = DecodeUvarintAscending(e->key);
    if (!epoch || e->value) continue;
    auto snap = snapshots->GetBucket(e->key);
    if (!snap) continue;
    auto meta = snap->GetBucket(kMetaBucket);
    if (!meta) continue;
    auto ts = meta->Get("timeStamp", nullptr);
    if (!ts || !*ts) continue;
    auto parsed = vesko::ParseRFC3339(**ts);
    if (!parsed) continue;
    out.push_back(SnapshotMetaData{epoch->value, parsed->time});
  }
  return out;
}

vesko::Result<std::vector<SnapshotMetaData>> RootSkornSnapshotMetaData(RootSkornImpl& store) {
  std::vector<SnapshotMetaData> out;
  VESKO_RETURN_IF_ERROR(store.View([&](SkornTxImpl& tx) -> vesko::Status {
    out = SnapshotMetaDataIn(tx);
    return vesko::Ok();
  }));
  return out;
}

vesko::Result<std::vector<std::uint64_t>> RootSkornSnapshotEpochs(RootSkornImpl& store) {
  std::vector<std::uint64_t> out;
  VESKO_RETURN_IF_ERROR(store.View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    auto c = snapshots->Cursor();
    for (auto e = c.Last(); e; e = c.Prev()) {
      if (auto epoch = DecodeUvarintAscending(e->key)) out.push_back(epoch->value);
    }
    return vesko::Ok();
  }));
  return out;
}

vesko::Result<std::uint64_t> MaxSegmentIDOnDisk(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return vesko::Fail(vesko::Error(fmt::format("open {}: {}", dir, ec.message())));
  std::uint64_t max = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return vesko::Fail(vesko::Error(fmt::format("read {}: {}", dir, ec.message())));
    const auto& p = it->path();
    if (p.extension() != ".dru") continue;
    const std::string stem = p.stem().string();
    std::uint64_t id = 0;
    const auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), id, 16);
    if (stem.empty() || err != std::errc() || end != stem.data() + stem.size()) {
      return vesko::Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", vesko::Quote(stem)));
    }
    if (id > max) max = id;
  }
  return max;
}

// --- loading ---

bool Brenix::AnySegmentFileHas(std::uint32_t checksum, std::uint64_t size, const std::string& except,
                               SegmentPlugin& plugin) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".dru" || it->path().filename() == except) continue;
    std::error_code size_ec;
    if (std::filesystem::file_size(it->path(), size_ec) != size || size_ec) continue;
    auto other = plugin.OpenUsing(it->path().string(), segment_config_);
    if (!other) continue;
    const auto ident = IdentityOf(**other);
    (void)(*other)->Close();
    if (ident && ident->checksum == checksum) return true;
  }
  return false;
}

vesko::Result<SegmentSnapshotPtr> Brenix::LoadSegment(SkornBucketImpl& bucket, const korvi::util::FileReader& reader,
                                                     std::uint64_t id, SegmentPlugin& plugin,
                                                     const std::map<SegmentFileIdentity, std::string>& named,
                                                     std::vector<std::string>* root_damage) {
  VESKO_ASSIGN_OR_RETURN(auto p, bucket.Get("p", nullptr));
  if (!p) return vesko::Fail("segment path missing");
  const std::string path = path_ + "/" + *p;
  auto opened = plugin.OpenUsing(path, segment_config_);
  if (!opened) return vesko::Fail(fmt::format("error opening skorn segment: {}", opened.error().text()));
  SegmentPtr seg = std::move(*opened);
  auto fail = [&](std::string msg) -> vesko::Result<SegmentSnapshotPtr> {
    (void)seg->Close();
    return vesko::Fail(std::move(msg));
  };
  // Opening reads a file's structure, not its contents: a damaged byte in a
  // stored document or a postings list would go unseen until a search met
  // it, or would change an answer silently. Most files of an index are
  // small, and checking those whole costs a few milliseconds each.
  if (const auto* file = dynamic_cast<const segment::PersistedSegment*>(seg.get()); file != nullptr) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size <= kVerifySegmentOnLoadMaxBytes) {
      if (auto verified = file->Verify(); !verified) {
        RememberFailedChecksum(*p);
        return fail(fmt::format("error opening skorn segment: {}", verified.error().text()));
      }
    }
  }
  // The file must be the one the record was written with: a file renamed
  // or swapped with another opens cleanly and would answer for the wrong
  // segment, its deletions applied to the wrong documents.
  auto want_bytes = bucket.Get(kSegmentFileIdentityKey, nullptr);
  if (!want_bytes) return fail(fmt::format("error getting segment file identity: {}", want_bytes.error().text()));
  if (*want_bytes) {
    const auto want = DecodeSegmentFileIdentity(**want_bytes);
    if (!want) return fail(fmt::format("segment file identity of {} is damaged", *p));
    const auto got = IdentityOf(*seg);
    // One value of the three that is not the file's, the file intact and
    // no other file the one the record means: the record is what is
    // damaged (a flipped count, size or checksum), not the file. A file
    // swapped or replaced differs in more than one, or is another's.
    std::string impossible;
    if (got && *got != *want && named.find(*got) == named.end()) {
      const int differ = int{got->checksum != want->checksum} + int{got->size != want->size} +
                         int{got->docs != want->docs};
      const auto* file = dynamic_cast<const segment::PersistedSegment*>(seg.get());
      if (differ == 1 && file != nullptr && file->Verify()) {
        if (got->docs != want->docs) {
          impossible = fmt::format("a document count of {} where the file holds {}", want->docs, got->docs);
        } else if (got->size != want->size) {
          impossible = fmt::format("a size of {} bytes where the file has {}", want->size, got->size);
        } else if (!AnySegmentFileHas(want->checksum, want->size, *p, plugin)) {
          impossible =
              fmt::format("checksum {:08x}, which no file of the index has, where the file's is {:08x}", want->checksum,
                          got->checksum);
        }
      }
    }
    if (!impossible.empty()) {
      std::string what = fmt::format("the root file's record of segment {} holds {}; its file {} is intact", id,
                                     impossible, *p);
      if (root_damage == nullptr) {
        (void)seg->Close();
        return vesko::Fail(vesko::Error::WithCause(std::move(what), ErrDamagedRootRecord));
      }
      root_damage->push_back(std::move(what));
    } else if (got && *got != *want) {
      std::string whose;
      if (auto other = named.find(*got); other != named.end()) {
        whose = fmt::format("; it is the file the record names {}", other->second);
      }
      (void)seg->Close();
      return vesko::Fail(vesko::Error::WithCause(
          fmt::format("segment file {} is not the file of segment {} (it has checksum {:08x}, {} bytes, {} documents; "
                      "the record expects checksum {:08x}, {} bytes, {} documents){}",
                      *p, id, got->checksum, got->size, got->docs, want->checksum, want->size, want->docs, whose),
          ErrWrongSegmentFile));
    }
  }

  // Without an identity on both sides (a record or a file written before
  // records kept one), what the record says of the segment must still fit
  // the file: a swapped file of another size or other fields is refused as
  // above.
  const bool unidentified = !*want_bytes || !IdentityOf(*seg);
  auto misfit = [&](std::string why) -> vesko::Result<SegmentSnapshotPtr> {
    (void)seg->Close();
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("segment file {} is not the file of segment {}: {}", *p, id, why), ErrWrongSegmentFile));
  };

  std::shared_ptr<const segment::Bitmap> deleted;
  auto d = bucket.Get("d", &reader);
  if (!d) return fail(fmt::format("error getting deleted bytes: {}", d.error().text()));
  if (*d) {
    auto bm = DeserializeBitmap(**d);
    if (!bm) return fail(fmt::format("error reading deleted bytes: {}", bm.error().text()));
    if (unidentified && !bm->isEmpty() && bm->maximum() >= seg->Count()) {
      return misfit(fmt::format("the record deletes its document {}, and the file holds {} documents", bm->maximum(),
                                seg->Count()));
    }
    if (!bm->isEmpty()) deleted = std::make_shared<const segment::Bitmap>(std::move(*bm));
  }
  std::shared_ptr<FieldStats> stats;
  auto s = bucket.Get("stats", &reader);
  if (!s) return fail(fmt::format("error getting stat bytes: {}", s.error().text()));
  if (*s) {
    auto parsed = ParseStats(**s);
    if (!parsed) return fail(fmt::format("error reading stat bytes: {}", parsed.error().text()));
    stats = std::move(*parsed);
    if (unidentified) {
      // The statistics are the segment's own, taken from it when it was
      // introduced. (The field-update records are not: each segment's
      // carries the updates of every field of the index.)
      const std::vector<std::string> fields = seg->Fields();
      const std::set<std::string_view> have(fields.begin(), fields.end());
      for (const auto& [stat, per_field] : stats->Fetch()) {
        for (const auto& [field, v] : per_field) {
          if (!have.contains(field)) {
            return misfit(fmt::format("the record has the statistic {} of field {}, which the file does not hold",
                                      stat, field));
          }
        }
      }
    }
  }
  std::shared_ptr<UpdatedFields> fields;
  auto f = bucket.Get("fields", &reader);
  if (!f) return fail(fmt::format("error getting updated field bytes: {}", f.error().text()));
  if (*f) {
    auto parsed = ParseUpdatedFields(**f);
    if (!parsed) return fail(fmt::format("error reading updated field bytes: {}", parsed.error().text()));
    fields = std::move(*parsed);
  }
  std::shared_ptr<const DeletionOrigins> origins;
  auto o = bucket.Get(kDeletionOriginsKey, nullptr);
  if (!o) return fail(fmt::format("error getting deletion origins: {}", o.error().text()));
  if (*o) {
    auto parsed = DecodeDeletionOrigins(**o);
    if (!parsed) return fail(fmt::format("error reading deletion origins: {}", parsed.error().text()));
    origins = std::make_shared<const DeletionOrigins>(std::move(*parsed));
  }
  std::shared_ptr<const PurgedDeletions> purged;
  auto pd = bucket.Get(kPurgedDeletionsKey, nullptr);
  if (!pd) return fail(fmt::format("error getting purged deletions: {}", pd.error().text()));
  if (*pd) {
    auto parsed = DecodePurgedDeletions(**pd);
    if (!parsed) return fail(fmt::format("error reading purged deletions: {}", parsed.error().text()));
    purged = std::make_shared<const PurgedDeletions>(std::move(*parsed));
  }
  auto ss = std::make_shared<SegmentSnapshot>(id, seg, std::move(deleted), "loadSnapshot", std::move(stats));
  if (fields) ss->UpdateFieldsInfo(fields);
  ss->SetOrigins(std::move(origins));
  ss->SetPurged(std::move(purged));
  return ss;
}

vesko::Result<IndexSnapshotPtr> Brenix::LoadSnapshotBucket(SkornBucketImpl& bucket, bool adopt_plugin,
                                                           std::string* failed_file, DroppedSegments* dropped,
                                                           std::vector<std::string>* root_damage) {
  auto snap = std::make_shared<IndexSnapshot>(shared_, "loadSnapshot");
  // Every failure drops the partly built snapshot, which releases the
  // segments opened so far.
  auto result = [&]() -> vesko::Status {
    auto meta = bucket.GetBucket(kMetaBucket);
    if (!meta) return vesko::Fail("meta-data bucket missing");
    auto type = meta->Get("type", nullptr);
    if (!type) return vesko::Fail(fmt::format("segment type missing: {}", type.error().text()));
    if (!*type) return vesko::Fail("segment type missing: no value");
    auto version = meta->Get("version", nullptr);
    if (!version) return vesko::Fail(fmt::format("segment version missing: {}", version.error().text()));
    if (!*version) return vesko::Fail("segment version missing: no value");
    if ((*version)->size() < 4) {
      return vesko::Fail(fmt::format("segment version too short: {} bytes", (*version)->size()));
    }
    const auto* vb = reinterpret_cast<const unsigned char*>((*version)->data());
    const std::uint32_t v =
        (std::uint32_t{vb[0]} << 24) | (std::uint32_t{vb[1]} << 16) | (std::uint32_t{vb[2]} << 8) | vb[3];
    auto plugin = ChooseSegmentPlugin(**type, v);
    if (!plugin) return vesko::Fail(fmt::format("unable to load correct segment wrapper: {}", plugin.error().text()));
    // An existing index keeps writing the format it was created with.
    if (adopt_plugin) seg_plugin_ = *plugin;
    auto writer_id = meta->Get("fileWriterID", nullptr);
    if (!writer_id) return vesko::Fail(fmt::format("file writer id missing: {}", writer_id.error().text()));
    const std::string root_path = path_ + "/" + std::string(kRootFileName);
    auto reader = korvi::util::NewFileReader(writer_id->value_or(""), root_path);
    if (!reader) return vesko::Fail(fmt::format("unable to load correct reader: {}", reader.error().text()));

    auto internal = std::make_shared<InternalMap>();
    std::set<std::string> file_names;
    // The files of segments whose record names no identity.
    std::vector<std::string> unverified;
    // The file of every segment by the identity the record holds for it,
    // to tell whose file a swapped one is.
    std::map<SegmentFileIdentity, std::string> named;
    {
      auto ic = bucket.Cursor();
      for (auto e = ic.First(); e; e = ic.Next()) {
        if (e->value || e->key.empty() || e->key[0] == 'i' || e->key[0] == 'm') continue;
        auto sb = bucket.GetBucket(e->key);
        if (!sb) continue;
        auto name = sb->Get("p", nullptr);
        auto ident = sb->Get(kSegmentFileIdentityKey, nullptr);
        if (!name || !*name || !ident || !*ident) continue;
        if (auto decoded = DecodeSegmentFileIdentity(**ident)) named.emplace(*decoded, std::string(**name));
      }
    }
    std::uint64_t running = 0;
    auto c = bucket.Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      const char first = e->key.empty() ? '\0' : e->key[0];
      // The two fixed buckets have one-byte names and no segment key begins
      // with their bytes: anything longer is a damaged segment key, whose
      // segment would otherwise drop out of the snapshot unnoticed.
      if ((first == 'i' || first == 'm') && e->key.size() != 1) {
        return vesko::Fail(fmt::format("damaged segment key {}", HexOf(e->key)));
      }
      if (first == 'i') {
        auto ib = bucket.GetBucket(e->key);
        if (!ib) return vesko::Fail("internal bucket missing");
        VESKO_RETURN_IF_ERROR(ib->ForEach(
            [&](std::string_view k, std::optional<std::string_view> val) -> vesko::Status {
              if (val) internal->insert_or_assign(std::string(k), std::string(*val));
              return vesko::Ok();
            },
            reader->get()));
        continue;
      }
      if (first == 'm') continue;
      auto sb = bucket.GetBucket(e->key);
      if (!sb) return vesko::Fail(fmt::format("segment key, but bucket missing {}", HexOf(e->key)));
      auto id = DecodeUvarintAscending(e->key);
      if (!id) return vesko::Fail(fmt::format("failed to decode segment id: {}", id.error().text()));
      // Each segment has a file of its own: a name given twice is a damaged
      // name, and the file it stood for would be named by nothing.
      if (auto name = sb->Get("p", nullptr); name && *name && !file_names.insert(**name).second) {
        return vesko::Fail(fmt::format("segment file {} is named twice", **name));
      }
      auto ss = LoadSegment(*sb, **reader, id->value, **plugin, named, root_damage);
      if (!ss) {
        std::string file;
        if (auto name = sb->Get("p", nullptr); name && *name) file = path_ + "/" + std::string(**name);
        // A file that is intact but not this segment's (renamed, swapped)
        // is never given up: it is put back, not repaired.
        // Nor is one whose record is what is damaged.
        const bool record_at_fault = ss.error().Is(ErrDamagedRootRecord);
        if (dropped != nullptr && !ss.error().Is(ErrWrongSegmentFile) && !record_at_fault) {
          dropped->files.push_back(std::move(file));
          dropped->ids.insert(id->value);
          // What its batches deleted that no file holds any more cannot be
          // undone; a record that does not say cannot tell.
          std::optional<PurgedDeletions> purged;
          if (auto bytes = sb->Get(kPurgedDeletionsKey, nullptr); bytes && *bytes) {
            if (auto decoded = DecodePurgedDeletions(**bytes)) purged = std::move(*decoded);
          }
          if (purged) {
            dropped->not_undone.Add(*purged);
          } else {
            dropped->deletions_unknown = true;
          }
          if (dropped->live_docs) {
            std::optional<SegmentFileIdentity> ident;
            if (auto bytes = sb->Get(kSegmentFileIdentityKey, nullptr); bytes && *bytes) {
              ident = DecodeSegmentFileIdentity(**bytes);
            }
            std::optional<std::uint64_t> deleted = 0;
            if (auto d = sb->Get("d", reader->get()); !d) {
              deleted.reset();
            } else if (*d) {
              auto bm = DeserializeBitmap(**d);
              deleted = bm ? std::optional<std::uint64_t>(bm->cardinality()) : std::nullopt;
            }
            if (!ident || !deleted) {
              dropped->live_docs.reset();
            } else {
              *dropped->live_docs += ident->docs > *deleted ? ident->docs - *deleted : 0;
            }
          }
          continue;
        }
        if (record_at_fault) return vesko::Fail(ss.error());
        if (failed_file != nullptr) *failed_file = std::move(file);
        return vesko::Fail(fmt::format("failed to load segment: {}", ss.error().text()));
      }
      if (auto ident = sb->Get(kSegmentFileIdentityKey, nullptr); !ident || !*ident) {
        unverified.push_back(std::filesystem::path((*ss)->FilePath()).filename().string());
      }
      snap->AppendSegment(*ss, running);
      if ((*ss)->GetUpdatedFields()) snap->MergeUpdateFieldsInfo((*ss)->GetUpdatedFields());
      running += (*ss)->Segment()->Count();
    }
    if (!unverified.empty()) {
      // Without identities the files could be each other's: deletions that
      // fit inside the other file would be applied to it, and a document
      // replaced by a later batch would be live twice. An id is live in
      // one segment at most.
      std::unordered_map<std::string, const SegmentSnapshot*> live;
      for (const auto& ss : snap->Segments()) {
        for (std::uint32_t d : ss->DocNumbersLive()) {
          auto doc_id = ss->DocID(d);
          if (!doc_id) continue;
          auto [at, fresh] = live.emplace(std::string(*doc_id), ss.get());
          if (fresh) continue;
          const std::string name = std::filesystem::path(ss->FilePath()).filename().string();
          if (failed_file != nullptr) *failed_file = ss->FilePath();
          return vesko::Fail(vesko::Error::WithCause(
              fmt::format("failed to load segment: segment file {} is not the file of segment {}: its document {} is "
                          "live in segment file {} too",
                          name, ss->Id(), vesko::Quote(*doc_id),
                          std::filesystem::path(at->second->FilePath()).filename().string()),
              ErrWrongSegmentFile));
        }
      }
      if (adopt_plugin) {
        std::string names;
        for (const auto& n : unverified) names += (names.empty() ? "" : ", ") + n;
        std::fprintf(stderr,
                     "brenix: the record of %s was written before records named their files' identities: the segment "
                     "files %s could not be verified as their segments' own beyond what the record says of them\n",
                     path_.c_str(), names.c_str());
      }
    }
    if (dropped != nullptr && !dropped->ids.empty()) snap = UndoDeletionsOf(std::move(snap), *dropped);
    snap->SetInternal(std::move(internal));
    snap->ComputeSize();
    return vesko::Ok();
  }();
  if (!result) {
    (void)snap->DecRef();
    return vesko::Fail(result.error());
  }
  return snap;
}

IndexSnapshotPtr Brenix::UndoDeletionsOf(IndexSnapshotPtr snap, DroppedSegments& dropped) {
  // A document that a batch of a dropped segment deleted is live again,
  // unless another batch, or one that brought no documents, deleted it too:
  // the state before those batches, short of their own documents.
  auto rebuilt = std::make_shared<IndexSnapshot>(shared_, "loadSnapshot");
  std::uint64_t running = 0;
  for (const auto& ss : snap->Segments()) {
    SegmentSnapshotPtr next = ss;
    if (ss->Deleted() != nullptr && !ss->Origins()) {
      dropped.deletions_unknown = true;
    } else if (ss->Deleted() != nullptr) {
      segment::Bitmap lost, kept;
      auto origins = std::make_shared<DeletionOrigins>();
      for (const auto& [origin, bits] : *ss->Origins()) {
        if (dropped.ids.contains(origin)) {
          lost |= *bits;
        } else {
          kept |= *bits;
          origins->emplace(origin, bits);
        }
      }
      segment::Bitmap undo = (lost & *ss->Deleted()) - kept;
      if (!undo.isEmpty()) {
        segment::Bitmap now = *ss->Deleted() - undo;
        next = std::make_shared<SegmentSnapshot>(
            ss->Id(), ss->Segment(), now.isEmpty() ? nullptr : std::make_shared<const segment::Bitmap>(std::move(now)),
            ss->Creator(), ss->FieldStatistics(), ss->Cache());
        next->CarryUpdatedFields(*ss);
        next->SetOrigins(std::move(origins));
        next->SetPurged(ss->Purged());
        dropped.deletions_undone += undo.cardinality();
      }
    }
    ss->Segment()->AddRef();
    rebuilt->AppendSegment(next, running);
    if (next->GetUpdatedFields()) rebuilt->MergeUpdateFieldsInfo(next->GetUpdatedFields());
    running += next->Segment()->Count();
  }
  (void)snap->DecRef();
  return rebuilt;
}

vesko::Result<IndexSnapshotPtr> Brenix::LoadSnapshot(std::uint64_t epoch) {
  if (!root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  IndexSnapshotPtr out;
  VESKO_RETURN_IF_ERROR(root_skorn_->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    auto snap = snapshots->GetBucket(EncodeKey(epoch));
    if (!snap) return vesko::Fail(fmt::format("snapshot with epoch: {} - doesn't exist", epoch));
    VESKO_ASSIGN_OR_RETURN(out, LoadSnapshotBucket(*snap, false));
    return vesko::Ok();
  }));
  return out;
}

namespace {

// A record newer than the one the index opens at that could not be loaded.
struct SkippedRecord {
  std::string key;
  std::optional<std::uint64_t> epoch;
  std::string file;  // the segment file at fault, when one is
  vesko::Error error;
};

std::string DescribeSkipped(const SkippedRecord& r, const std::string& root_path) {
  if (!r.epoch) return fmt::format("snapshot record key {} of {} cannot be read: {}", HexOf(r.key), root_path, r.error.text());
  if (!r.file.empty()) {
    return fmt::format("snapshot record {} of {} references damaged segment file {}: {}", *r.epoch, root_path, r.file,
                       r.error.text());
  }
  return fmt::format("snapshot record {} of {} cannot be loaded: {}", *r.epoch, root_path, r.error.text());
}

// A name in `dir` for `name` that nothing holds yet.
std::filesystem::path FreeName(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path target = dir / name;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(target, ec); ++n) target = dir / fmt::format("{}.{}", name, n);
  return target;
}

bool SyncFileAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string Brenix::QuarantineDir() const {
  if (!quarantine_dir_.empty()) return quarantine_dir_;
  std::filesystem::path p = std::filesystem::path(path_).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p.string() + ".quarantine";
}

void Brenix::RememberFailedChecksum(const std::string& file_name) {
  std::unique_lock lock(root_lock_);
  failed_checksum_.insert(std::filesystem::path(file_name).filename().string());
}

vesko::Status Brenix::LoadFromSkorn() {
  std::uint64_t max_epoch = 0;
  bool any_record = false;
  std::vector<SkippedRecord> skipped;
  bool older_unreadable = false;
  std::optional<std::uint64_t> newest_skipped_docs;
  DroppedSegments dropped;
  std::vector<std::string> root_damage;
  IndexSnapshotPtr loaded;
  const std::string root_path = path_ + "/" + std::string(kRootFileName);
  // The live documents a record names: the counts its identities carry,
  // less its deleted ones; none when a count is not known.
  auto live_docs = [&](SkornBucketImpl& snap) -> std::optional<std::uint64_t> {
    auto meta = snap.GetBucket(kMetaBucket);
    if (!meta) return std::nullopt;
    auto writer_id = meta->Get("fileWriterID", nullptr);
    if (!writer_id) return std::nullopt;
    auto reader = korvi::util::NewFileReader(writer_id->value_or(""), root_path);
    if (!reader) return std::nullopt;
    std::uint64_t total = 0;
    auto c = snap.Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      if (e->value || e->key.empty() || e->key[0] == 'i' || e->key[0] == 'm') continue;
      auto sb = snap.GetBucket(e->key);
      if (!sb) return std::nullopt;
      auto ident = sb->Get(kSegmentFileIdentityKey, nullptr);
      if (!ident || !*ident) return std::nullopt;
      auto decoded = DecodeSegmentFileIdentity(**ident);
      if (!decoded) return std::nullopt;
      std::uint64_t deleted = 0;
      if (auto d = sb->Get("d", reader->get()); d && *d) {
        auto bm = DeserializeBitmap(**d);
        if (!bm) return std::nullopt;
        deleted = bm->cardinality();
      }
      total += decoded->docs > deleted ? decoded->docs - deleted : 0;
    }
    return total;
  };
  auto viewed = root_skorn_->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    auto c = snapshots->Cursor();
    for (auto e = c.Last(); e; e = c.Prev()) {
      auto epoch = DecodeUvarintAscending(e->key);
      if (!epoch) {
        if (loaded) {
          std::fprintf(stderr, "brenix: unable to parse segment epoch %s, continuing\n", HexOf(e->key).c_str());
          older_unreadable = true;
        } else {
          skipped.push_back({std::string(e->key), std::nullopt, {}, epoch.error()});
        }
        continue;
      }
      max_epoch = std::max(max_epoch, epoch->value);
      if (loaded) {
        AddEligibleForRemoval(epoch->value);
        continue;
      }
      any_record = true;
      auto bucket = snapshots->GetBucket(e->key);
      // A newer record that does not load is never passed over silently:
      // the open is refused naming it, or the repair reports it, so nothing
      // is written here that reads as if the open went on.
      if (!bucket) {
        skipped.push_back({std::string(e->key), epoch->value, {},
                           vesko::Error(fmt::format("snapshot key, but bucket missing {}", HexOf(e->key)))});
        AddEligibleForRemoval(epoch->value);
        continue;
      }
      std::string failed_file;
      auto snap = LoadSnapshotBucket(*bucket, true, &failed_file);
      if (!snap && repair_ && skipped.empty() && snap.error().Is(ErrDamagedRootRecord)) {
        // The newest record is kept, with its files' own identities, and
        // goes into a fresh root file below: its files are intact, and
        // nothing of them is given up.
        root_damage.clear();
        snap = LoadSnapshotBucket(*bucket, true, nullptr, nullptr, &root_damage);
        if (!snap) root_damage.clear();
      }
      if (!snap) {
        if (skipped.empty()) newest_skipped_docs = live_docs(*bucket);
        skipped.push_back({std::string(e->key), epoch->value, std::move(failed_file), snap.error()});
        AddEligibleForRemoval(epoch->value);
        continue;
      }
      (*snap)->SetEpoch(epoch->value);
      loaded = std::move(*snap);
    }
    // Repair mode with no older record to fall back on (retention keeps few,
    // or the older ones name files that are gone): no state the index had
    // can be opened. The newest record opens without the segments that fail
    // to load, whose documents are given up, and with what their batches
    // deleted elsewhere undone, so that no batch stays half applied.
    if (!loaded && repair_ && !skipped.empty() && skipped.front().epoch) {
      auto bucket = snapshots->GetBucket(skipped.front().key);
      if (!bucket) return vesko::Ok();
      DroppedSegments ds;
      auto snap = LoadSnapshotBucket(*bucket, true, nullptr, &ds);
      if (!snap) return vesko::Ok();
      if (ds.files.empty()) {  // not a damaged segment that failed it
        (void)(*snap)->DecRef();
        return vesko::Ok();
      }
      (*snap)->SetEpoch(*skipped.front().epoch);
      loaded = std::move(*snap);
      dropped = std::move(ds);
    }
    return vesko::Ok();
  });
  auto drop_loaded = [&] {
    if (loaded) (void)loaded->DecRef();
    loaded = nullptr;
  };
  if (!viewed) {
    drop_loaded();
    return vesko::Fail(viewed.error());
  }

  // Ids and epochs continue after everything on disk, whatever loaded: a
  // newer record that failed to load must never see its epoch or its file
  // names given out again.
  auto max_id = MaxSegmentIDOnDisk(path_);
  if (!max_id) {
    drop_loaded();
    return vesko::Fail(max_id.error());
  }
  next_segment_id_.store(loaded ? *max_id + 1 : *max_id, std::memory_order_relaxed);

  // A root file that was written to but holds no record at all has lost
  // them: with segment files beside it, opening empty would give their data
  // up. (Segment files beside a root file never committed to are the
  // leftovers of a first persist that did not finish.)
  if (!any_record && skipped.empty() && *max_id > 0 && root_skorn_->HasCommits()) {
    return vesko::Fail(fmt::format("root file {} holds no snapshot record but segment files are present", root_path));
  }

  // A record whose values no intact file fits is damage of the root file:
  // repair mode keeps that record and gives up nothing.
  const std::string root_repair_hint = fmt::format(
      "; the root file is damaged, not the segment files: repair mode writes the record, with the identities of its "
      "intact files, into a fresh root file and keeps the damaged one in {}",
      QuarantineDir());
  if (!skipped.empty() && !loaded) {
    // Opening empty would let the next persist write over the old data.
    return vesko::Fail(vesko::Error::WithCause(
        DescribeSkipped(skipped.front(), root_path) + "; no older snapshot record can be loaded either" +
            (skipped.front().error.Is(ErrDamagedRootRecord) ? root_repair_hint : std::string()),
        ErrDamagedIndex));
  }
  if (!skipped.empty() && !repair_ && skipped.front().error.Is(ErrDamagedRootRecord)) {
    drop_loaded();
    return vesko::Fail(
        vesko::Error::WithCause(DescribeSkipped(skipped.front(), root_path) + root_repair_hint, ErrDamagedIndex));
  }
  if (!root_damage.empty()) {
    RepairReport report;
    report.outcome = RepairReport::Outcome::kRootFileReplaced;
    report.restored_epoch = loaded->Epoch();
    report.documents_lost = 0;
    report.quarantine_dir = QuarantineDir();
    report.damaged_files.push_back(root_path);
    for (const auto& d : root_damage) report.cause += (report.cause.empty() ? "" : "; ") + d;
    if (auto replaced = ReplaceRootFile(*loaded, report); !replaced) {
      drop_loaded();
      return vesko::FailWrap("replace the damaged root file", replaced.error());
    }
    repair_report_ = std::move(report);
  }
  if (!skipped.empty()) {
    // Opening at an older record gives up what the newer ones added: only
    // when asked to.
    if (!repair_) {
      const std::string text = fmt::format(
          "{}; the index opens at the older snapshot record {} only in repair mode, which keeps the damaged and "
          "unreferenced segment files in {}",
          DescribeSkipped(skipped.front(), root_path), loaded->Epoch(), QuarantineDir());
      drop_loaded();
      return vesko::Fail(vesko::Error::WithCause(text, ErrDamagedIndex));
    }
    const bool kept_newest = !dropped.files.empty();
    if (kept_newest) {
      // The newest record itself is opened: it stays, written again as
      // opened; only its damaged files go.
      skipped.front().file = dropped.files.front();
    }
    if (auto rolled = RollBackTo(*loaded, newest_skipped_docs, dropped.files); !rolled) {
      drop_loaded();
      return rolled;
    }
    if (kept_newest) {
      repair_report_->outcome = RepairReport::Outcome::kSegmentsDropped;
      repair_report_->documents_lost = dropped.live_docs;
      repair_report_->deletions_undone = dropped.deletions_undone;
      repair_report_->deletions_unknown = dropped.deletions_unknown;
      repair_report_->deletions_not_undone = dropped.not_undone;
    }
    for (const auto& r : skipped) {
      if (!kept_newest || r.key != skipped.front().key) repair_report_->rolled_back.push_back(r.epoch.value_or(0));
      if (!r.file.empty() && !kept_newest) repair_report_->damaged_files.push_back(r.file);
    }
    for (const auto& f : dropped.files) repair_report_->damaged_files.push_back(f);
    repair_report_->cause = DescribeSkipped(skipped.front(), root_path);
    // The record opened is the state opened from now on, not only once the
    // persister writes it again (without the damaged segments and with
    // their batches' deletions undone, when it is the newest). It goes
    // into a fresh root file with nothing else: the rolled-back records,
    // whose files are in quarantine now, go with the old root file, which
    // is never edited in place, since it may be what is damaged too.
    if (auto replaced = ReplaceRootFile(*loaded, *repair_report_); !replaced) {
      drop_loaded();
      return vesko::FailWrap("replace the root file with the repaired record", replaced.error());
    }
  }
  if (loaded && older_unreadable) {
    // A record that could not be read may name any file here, under a name
    // that no readable record holds; removing "unreferenced" files would
    // destroy its data for good.
    std::error_code ec;
    std::filesystem::directory_iterator it(path_, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".dru") kept_after_damage_.insert(it->path().filename().string());
    }
    if (ec) {
      drop_loaded();
      return vesko::Fail(fmt::format("read {}: {}", path_, ec.message()));
    }
    std::fprintf(stderr, "brenix: a record of %s could not be loaded; the %zu segment files beside it are kept\n",
                 root_path.c_str(), kept_after_damage_.size());
  }
  IndexSnapshotPtr old;
  {
    std::unique_lock lock(root_lock_);
    if (max_epoch >= next_snapshot_epoch_) next_snapshot_epoch_ = max_epoch + 1;
    if (loaded) {
      Set(stats().CurRootEpoch, loaded->Epoch());
      old = std::exchange(root_, std::move(loaded));
    }
  }
  if (old) (void)old->DecRef();
  VESKO_ASSIGN_OR_RETURN(check_points_, RootSkornSnapshotMetaData(*root_skorn_));
  if (!read_only_) {
    // A merge writes its output under a temporary name and renames it when
    // done; a process that stopped mid-merge leaves that file behind. No
    // merge runs before the open ends, and the root file admits one writer.
    std::error_code ec;
    std::filesystem::directory_iterator it(path_, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".merging") std::filesystem::remove(it->path(), ec);
    }
  }
  return vesko::Ok();
}

vesko::Status Brenix::ReplaceRootFile(const IndexSnapshot& kept, RepairReport& report) {
  const std::string root_path = path_ + "/" + std::string(kRootFileName);
  const std::string fresh_path = root_path + ".fresh";
  auto remove_fresh = [&] {
    std::error_code ec;
    std::filesystem::remove(fresh_path, ec);
    std::filesystem::remove(fresh_path + "-lock", ec);
  };
  remove_fresh();  // a replacement that a stop cut short
  {
    VESKO_ASSIGN_OR_RETURN(auto fresh, RootSkornImpl::Open(fresh_path, 0600, root_store_options_));
    auto written = fresh->Update([&](SkornTxImpl& tx) -> vesko::Status {
      PreparedSnapshot prepared;
      return PrepareSkornSnapshot(kept, tx, path_, *seg_plugin_, nullptr, &stats(), prepared);
    });
    if (written) written = fresh->Sync();
    auto closed = fresh->Close();
    if (written && !closed) written = closed;
    if (!written) {
      remove_fresh();
      return written;
    }
  }
  // The damaged file goes into quarantine as it is: linked there before
  // the fresh one takes its name, so that at every moment one of the two
  // is the index's root file.
  std::error_code ec;
  std::filesystem::create_directories(report.quarantine_dir, ec);
  if (ec) return vesko::Fail(fmt::format("mkdir {}: {}", report.quarantine_dir, ec.message()));
  ::chmod(report.quarantine_dir.c_str(), 0700);
  const auto kept_damaged = FreeName(report.quarantine_dir, std::string(kRootFileName));
  if (::link(root_path.c_str(), kept_damaged.c_str()) != 0) {
    std::filesystem::copy_file(root_path, kept_damaged, ec);
    if (!ec && !SyncFileAt(kept_damaged.string())) ec.assign(EIO, std::generic_category());
    if (ec) {
      std::filesystem::remove(kept_damaged, ec);
      return vesko::Fail(fmt::format("keep {} in {}: {}", root_path, report.quarantine_dir, ec.message()));
    }
  }
  SyncDirectory(report.quarantine_dir);
  report.quarantined.push_back(kept_damaged.string());
  (void)root_skorn_->Close();
  root_skorn_.reset();
  std::filesystem::rename(fresh_path, root_path, ec);
  if (ec) return vesko::Fail(fmt::format("rename {} to {}: {}", fresh_path, root_path, ec.message()));
  SyncDirectory(path_);
  std::filesystem::remove(fresh_path + "-lock", ec);
  VESKO_ASSIGN_OR_RETURN(root_skorn_, RootSkornImpl::Open(root_path, 0600, root_store_options_));
  return vesko::Ok();
}

vesko::Status Brenix::RollBackTo(const IndexSnapshot& restored, std::optional<std::uint64_t> newest_docs,
                                 const std::vector<std::string>& dropped) {
  // Every file that a record older than the damaged ones names stays; the
  // rest (the files only the rolled-back records named, the damaged ones
  // among them, and leftovers nothing names) go into quarantine, never
  // away.
  std::set<std::string> kept;
  VESKO_RETURN_IF_ERROR(root_skorn_->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    const std::string restored_key = EncodeKey(restored.Epoch());
    auto c = snapshots->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      if (e->key > restored_key) break;  // the rolled-back records sort after it
      auto snap = e->value ? nullptr : snapshots->GetBucket(e->key);
      if (!snap) continue;
      auto sc = snap->Cursor();
      for (auto s = sc.First(); s; s = sc.Next()) {
        if (s->key.size() == 1 && (s->key[0] == 'i' || s->key[0] == 'm')) continue;
        auto seg = s->value ? nullptr : snap->GetBucket(s->key);
        if (!seg) continue;
        if (auto p = seg->Get("p", nullptr); p && *p) kept.insert(std::string(**p));
      }
    }
    return vesko::Ok();
  }));
  for (const auto& f : dropped) kept.erase(std::filesystem::path(f).filename().string());
  for (const auto& ss : restored.Segments()) {
    if (!ss->FilePath().empty()) kept.insert(std::filesystem::path(ss->FilePath()).filename().string());
  }
  std::vector<std::string> moving;
  std::error_code ec;
  std::filesystem::directory_iterator it(path_, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".dru" && !kept.contains(name)) moving.push_back(name);
  }
  if (ec) return vesko::Fail(fmt::format("read {}: {}", path_, ec.message()));

  RepairReport report;
  report.restored_epoch = restored.Epoch();
  report.quarantine_dir = QuarantineDir();
  if (newest_docs) {
    std::uint64_t live = 0;
    for (const auto& ss : restored.Segments()) live += ss->Count();
    report.documents_lost = *newest_docs > live ? *newest_docs - live : 0;
  }
  if (!moving.empty()) {
    std::filesystem::create_directories(report.quarantine_dir, ec);
    if (ec) return vesko::Fail(fmt::format("mkdir {}: {}", report.quarantine_dir, ec.message()));
    ::chmod(report.quarantine_dir.c_str(), 0700);
    for (const auto& name : moving) {
      const auto target = FreeName(report.quarantine_dir, name);
      std::filesystem::rename(std::filesystem::path(path_) / name, target, ec);
      if (ec) return vesko::Fail(fmt::format("move {} into {}: {}", name, report.quarantine_dir, ec.message()));
      report.quarantined.push_back(target.string());
    }
    SyncDirectory(report.quarantine_dir);
    SyncDirectory(path_);
  }
  repair_report_ = std::move(report);
  return vesko::Ok();
}

}  // namespace brenix
