/*
 * Re-encodes the stored values of a root store's snapshot records inside a transaction that the
 * caller owns. For each record, the stored writer id selects the reader that decodes the old
 * bytes, a writer made for the root path encodes them again, and the record then carries that
 * writer's id. The optional hooks in the rewrite argument choose records by writer id and edit
 * field updates and internal values while they are decoded. Nothing is committed here, and an
 * error can leave earlier records already rewritten in the transaction, so a failed run must not
 * be committed.
 */
#include "korvi/index/brenix/root_rewrite.h"

#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvi/util/file_hooks.h"

namespace brenix {
namespace {

constexpr std::string_view kRewriteSnapshots = "s";
// This name and the next also serve as first-byte tests on the keys of a record.
constexpr std::string_view kRewriteMeta = "m";
constexpr std::string_view kRewriteInternal = "i";
constexpr std::string_view kRewriteWriterID = "fileWriterID";

// Two digits per byte, so the bytes 0a ff give "0aff"; unsigned char keeps bytes from 80 up from
// turning negative.
std::string RewriteHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

vesko::Status RewriteInternal(SkornBucketImpl& bucket, std::uint64_t epoch, const korvi::util::FileReader& reader,
                              const korvi::util::FileWriter& writer, const SkornRecordRewrite& rewrite) {
  // Read whole before writing: every value is written back under a key the
  // walk would otherwise meet again.
  InternalMap values;
  VESKO_RETURN_IF_ERROR(bucket.ForEach(
      [&](std::string_view key, std::optional<std::string_view> value) -> vesko::Status {
        // An entry without a value is a nested bucket and is left out.
        if (value) values.emplace(std::string(key), std::string(*value));
        return vesko::Ok();
      },
      &reader));
  if (rewrite.internal) rewrite.internal(epoch, values);
  for (const auto& [key, value] : values) VESKO_RETURN_IF_ERROR(bucket.Put(key, value, &writer));
  return vesko::Ok();
}

// Reads `key` through the reader and writes it back through the writer
// when present.
vesko::Status Reencode(SkornBucketImpl& bucket, std::string_view key, std::string_view failure,
                       const korvi::util::FileReader& reader, const korvi::util::FileWriter& writer) {
  auto value = bucket.Get(key, &reader);
  if (!value) {
    return vesko::Fail(vesko::Error::WithCause(fmt::format("{}: {}", failure, value.error().text()), value.error()));
  }
  // An absent key stays absent, while a value that is present but empty is still written.
  if (*value) VESKO_RETURN_IF_ERROR(bucket.Put(key, **value, &writer));
  return vesko::Ok();
}

// Only "fields", "d" and "stats" pass through reader and writer; the segment's other entries keep
// their bytes.
vesko::Status RewriteSegment(SkornBucketImpl& bucket, const korvi::util::FileReader& reader,
                             const korvi::util::FileWriter& writer, const SkornRecordRewrite& rewrite) {
  auto fields = bucket.Get("fields", &reader);
  if (!fields) {
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("error getting updated field bytes: {}", fields.error().text()), fields.error()));
  }
  // The hook also runs when the segment has no "fields" entry, so it can add one; returning
  // nothing removes the entry.
  std::optional<std::string> next = std::move(*fields);
  if (rewrite.fields) {
    VESKO_ASSIGN_OR_RETURN(next, rewrite.fields(next));
  }
  if (next) {
    VESKO_RETURN_IF_ERROR(bucket.Put("fields", *next, &writer));
  } else {
    VESKO_RETURN_IF_ERROR(bucket.Delete("fields"));
  }
  VESKO_RETURN_IF_ERROR(Reencode(bucket, "d", "error getting deleted bytes", reader, writer));
  return Reencode(bucket, "stats", "error getting stats bytes", reader, writer);
}

vesko::Status RewriteRecord(SkornBucketImpl& record, std::uint64_t epoch, const std::string& root_path,
                            const SkornRecordRewrite& rewrite) {
  // With a select hook, a record without meta data is passed over; without one it is an error.
  auto meta = record.GetBucket(kRewriteMeta);
  if (!meta) return rewrite.select ? vesko::Ok() : vesko::Fail("meta-data bucket missing");
  auto writer = korvi::util::NewFileWriter(root_path);
  if (!writer) return vesko::Fail(fmt::format("unable to load correct writer: {}", writer.error().text()));
  auto id = meta->Get(kRewriteWriterID, nullptr);
  if (!id) return vesko::Fail(fmt::format("unable to get file writer id: {}", id.error().text()));
  // A missing id reaches the hook as an empty string, but without a hook it fails the run.
  if (rewrite.select) {
    if (!rewrite.select(id->value_or(""))) return vesko::Ok();
  } else if (!*id) {
    return vesko::Fail("file writer id missing in meta data");
  }
  // The reader must come from the old id, because the values below are still in that encoding.
  auto reader = korvi::util::NewFileReader(id->value_or(""), root_path);
  if (!reader) return vesko::Fail(fmt::format("unable to load correct reader: {}", reader.error().text()));
  // The id is read and written with no reader or writer, since it has to be known before a reader
  // can be chosen.
  VESKO_RETURN_IF_ERROR(meta->Put(kRewriteWriterID, (*writer)->Id(), nullptr));

  // Keys first: the walk writes into the buckets it visits.
  std::vector<SkornEntry> entries;
  auto c = record.Cursor();
  for (auto e = c.First(); e; e = c.Next()) entries.push_back(std::move(*e));
  for (const SkornEntry& e : entries) {
    if (!e.key.empty() && e.key[0] == kRewriteMeta[0]) continue;
    // A plain value where a segment or internal bucket belongs stops the run.
    auto bucket = e.value ? nullptr : record.GetBucket(e.key);
    if (!bucket) return vesko::Fail(fmt::format("segment key, but bucket missing {}", RewriteHex(e.key)));
    if (!e.key.empty() && e.key[0] == kRewriteInternal[0]) {
      VESKO_RETURN_IF_ERROR(RewriteInternal(*bucket, epoch, **reader, **writer, rewrite));
    } else {
      VESKO_RETURN_IF_ERROR(RewriteSegment(*bucket, **reader, **writer, rewrite));
    }
  }
  return vesko::Ok();
}

}  // namespace

vesko::Status RewriteSkornRecords(SkornTxImpl& tx, const std::string& root_path, const SkornRecordRewrite& rewrite) {
  auto snapshots = tx.Bucket(kRewriteSnapshots);
  if (!snapshots) return vesko::Ok();
  auto c = snapshots->Cursor();
  // Keys ascend with the epoch, so walking back from the last handles the newest snapshot first.
  for (auto e = c.Last(); e; e = c.Prev()) {
    auto epoch = DecodeUvarintAscending(e->key);
    if (!epoch) {
      // On standard output and without a line end. Only the engine's field
      // updates and writer-id retirement walk here; no command of the
      // program reaches them, so nothing mixes this into a command's data.
      std::fprintf(stdout, "unable to parse segment epoch %s, continuing", RewriteHex(e->key).c_str());
      std::fflush(stdout);
      continue;
    }
    // A plain value under an epoch key is no record; loading skips it too.
    auto record = e->value ? nullptr : snapshots->GetBucket(e->key);
    if (!record) continue;
    VESKO_RETURN_IF_ERROR(RewriteRecord(*record, epoch->value, root_path, rewrite));
  }
  // The cursor loops see only that no entry is left, so a failed read is asked for here.
  return tx.ReadFailure();
}

}  // namespace brenix
