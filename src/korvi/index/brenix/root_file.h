// The root file "root.skorn": the durable record of which segment files,
// with which deleted documents and field statistics, make up the index at
// each persisted epoch, together with the index's internal values.
//
// Layout inside the store: top-level bucket "s"; in it one bucket per
// snapshot keyed by the ascending encoding of its epoch; in a snapshot the
// meta bucket "m" ("type", "version", "fileWriterID", "timeStamp"), the
// internal bucket "i" and one bucket per segment keyed by the ascending
// encoding of its id ("p" file name, "file" identity of that file, "d"
// deleted bitmap, "deletedBy" the batches of its deletions, "purged" what
// its batches deleted that no file holds any more, "stats", "fields").
#ifndef KORVI_INDEX_BRENIX_ROOT_FILE_H_
#define KORVI_INDEX_BRENIX_ROOT_FILE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/skorn/skorn.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi_index_api/index.h"

namespace brenix {

inline constexpr std::string_view kRootFileName = "root.skorn";

// One snapshot record as retention sees it.
struct SnapshotMetaData {
  std::uint64_t epoch = 0;
  vesko::TimePoint timeStamp{};
};

// "%012x.dru": the segment id in lower-case hexadecimal, zero-padded to
// twelve digits.
std::string SegmentFileName(std::uint64_t id);

// The stored form of a segment's field updates ("fields"): a JSON object
// from field name to {"Deleted", "Store", "Index", "DocValues"}.
std::string EncodeUpdatedFields(const UpdatedFields& fields);
vesko::Result<std::shared_ptr<UpdatedFields>> DecodeUpdatedFields(std::string_view text);

// The current time as the root file writes it: RFC 3339 in the local zone
// with nanoseconds (trailing zeros dropped).
std::string RootFileTimeStamp();

// What a record knows of a segment file it names, kept under the
// segment's key "file" beside the name: the checksum the file stores for
// itself, its size and its number of documents (20 bytes: u32, u64, u64,
// big-endian). The segment's id is the key the entry sits under, so the
// entry ties that id to one file: a file renamed, swapped with another or
// replaced no longer matches. Records written before the entry existed
// lack it and are not checked.
struct SegmentFileIdentity {
  std::uint32_t checksum = 0;
  std::uint64_t size = 0;
  std::uint64_t docs = 0;
  bool operator==(const SegmentFileIdentity&) const = default;
  auto operator<=>(const SegmentFileIdentity&) const = default;
};
inline constexpr std::string_view kSegmentFileIdentityKey = "file";
std::string EncodeSegmentFileIdentity(const SegmentFileIdentity& id);
std::optional<SegmentFileIdentity> DecodeSegmentFileIdentity(std::string_view bytes);
// The identity of an opened segment file; none for a segment in memory.
std::optional<SegmentFileIdentity> IdentityOf(const segment::Segment& segment);

// The entry of a segment's record that tells, for its deleted documents,
// which batch deleted them (DeletionOrigins): written beside every deleted
// bitmap, empty when no batch that brought documents deleted any. A
// record without it (written before the entry existed) does not know.
inline constexpr std::string_view kDeletionOriginsKey = "deletedBy";
vesko::Result<std::string> EncodeDeletionOrigins(const DeletionOrigins& origins);
vesko::Result<DeletionOrigins> DecodeDeletionOrigins(std::string_view bytes);

// The entry of a segment's record that tells what of its batches'
// deletions no file holds any more (PurgedDeletions): a count, then each
// kept id. Written for every segment whose count is known; a record
// without it (written before the entry existed, or by an older build,
// which ignores it) does not know.
inline constexpr std::string_view kPurgedDeletionsKey = "purged";
std::string EncodePurgedDeletions(const PurgedDeletions& purged);
vesko::Result<PurgedDeletions> DecodePurgedDeletions(std::string_view bytes);

struct PreparedSnapshot {
  std::vector<std::string> file_names;  // base names of every segment file
  std::map<std::uint64_t, std::string> new_files;  // id -> full path written now
  // When set (by the caller, before), each file written into the index
  // directory is opened once with this configuration and kept in `opened`
  // for the caller, who owns and closes them; otherwise it is opened for
  // its identity and closed again.
  const SegmentConfig* keep_open = nullptr;
  std::map<std::uint64_t, SegmentPtr> opened;
};

// Writes one snapshot record into `tx` and the files of the segments that
// live only in memory. `dir` is the index directory; `engine_stats` is null
// for a snapshot without an engine (no "TotBytesWritten" then). `target`,
// when set, receives copies of the segment files. The caller commits or
// rolls back. `out` is filled as the work goes, so that after a failure it
// still names the files written.
vesko::Status PrepareSkornSnapshot(const IndexSnapshot& snapshot, SkornTxImpl& tx, const std::string& dir,
                                   SegmentPlugin& plugin, korvi::Directory* target, const Stats* engine_stats,
                                   PreparedSnapshot& out);

// Writes an in-memory segment to `path`, or into `target` under
// "store/<base name>" when a target is given (through `plugin`; the local
// file written then, if it is one, goes to `written_path`).
vesko::Status PersistToDirectory(segment::Segment& segment, korvi::Directory* target, const std::string& path,
                                 SegmentPlugin* plugin = nullptr, std::string* written_path = nullptr);
// Copies a segment file into `target` under "store/<base name>"; nothing
// without a target.
vesko::Result<std::uint64_t> CopyToDirectory(const std::string& path, korvi::Directory* target);

// The snapshot records with readable time stamps, newest first.
vesko::Result<std::vector<SnapshotMetaData>> RootSkornSnapshotMetaData(RootSkornImpl& store);
// The same as `tx` sees them, its own writes included.
std::vector<SnapshotMetaData> SnapshotMetaDataIn(SkornTxImpl& tx);
// Every epoch key that decodes, newest first.
vesko::Result<std::vector<std::uint64_t>> RootSkornSnapshotEpochs(RootSkornImpl& store);
// The largest segment id among the ".dru" files of `dir`; 0 with none. A
// ".dru" name that is not hexadecimal fails.
vesko::Result<std::uint64_t> MaxSegmentIDOnDisk(const std::string& dir);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_ROOT_FILE_H_
