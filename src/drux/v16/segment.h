// The "dru" segment format version 16: the per-field data of a segment
// lies in sections (type 0 the inverted text of every field: postings,
// dictionary, doc values; type 2 the thesauri), found through a fields
// section and a 52-byte footer. Postings, norms, stored documents and doc
// values are coded as in version 15 (drux/common). The reader also opens
// version 15 files, so an index of that version can move on to this one.
#ifndef DRUX_V16_SEGMENT_H_
#define DRUX_V16_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"
#include "drux/v16/thesaurus.h"

namespace drux::v16 {

using Traits = common::V16Traits;
inline constexpr std::uint32_t kVersion = Traits::kVersion;
inline constexpr std::string_view kType = common::kDruType;
inline constexpr std::size_t kFooterLen = 52;
inline constexpr std::uint16_t kInvertedTextSection = 0;
inline constexpr std::uint16_t kSynonymSection = 2;

using Dictionary = common::Dictionary<Traits>;
using PostingsList = common::PostingsList<Traits>;
using PostingsIterator = common::PostingsIterator<Traits>;
using Posting = common::Posting<Traits>;
using UpdatedFields = std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>>;

// ---- Sections ----

// What a build or a merge wrote, by section type: per field number the
// offset of that section's header for the field, 0 for none.
using SectionAddrs = std::map<std::uint16_t, std::vector<std::uint64_t>>;

// One kind of per-field index with bytes of its own in the file.
class Section {
 public:
  virtual ~Section() = default;
  // The offset of this section's header for `field` in the segment being
  // written; 0 when the section wrote nothing for it.
  virtual std::uint64_t AddrForField(const SectionAddrs& written, std::size_t field) const = 0;
};

// Registers `section` under `type`, replacing an earlier one; start-up only.
void RegisterSegmentSection(std::uint16_t type, std::shared_ptr<const Section> section);
// Registers the sections of this build: the inverted text section (0) and
// the synonym section (2). Called once at start-up; later calls do nothing.
void RegisterSegmentSections();
// The registry, walked in ascending type; read without locks after
// start-up.
const std::map<std::uint16_t, std::shared_ptr<const Section>>& SegmentSections();

// Appends the fields section to `out`, whose first byte lies at file
// offset `base`: one record per field (uvarint name length, name, uvarint
// section count, per registered section a 16-bit type and a 64-bit
// address, big-endian), then the sections index (uvarint field count and
// the 64-bit record offsets). Returns the sections index offset.
std::uint64_t AppendFieldsSection(std::string& out, std::uint64_t base, std::span<const std::string> fields,
                                  const SectionAddrs& written);

// ---- Segments ----

// A version 16 segment whose bytes are in memory: a built buffer, or (as
// the base of FileSegment) a mapped file without its footer.
class SegmentBase : public common::SegmentBase<Traits>,
                    public segment::UpdatableSegment,
                    public segment::ThesaurusSegment {
 public:
  // A built segment over `mem`, which ends with its fields section.
  static vesko::Result<std::unique_ptr<SegmentBase>> FromBuilt(std::string mem, std::uint32_t chunk_mode,
                                                              std::uint64_t num_docs,
                                                              std::uint64_t stored_index_offset,
                                                              std::uint64_t sections_index_offset,
                                                              std::uint64_t bytes_written);

  UpdatedFields GetUpdatedFields() const override;
  // Replaces the table; merges that run meanwhile keep reading the one
  // they took.
  void SetUpdatedFields(UpdatedFields fields) override;

  std::uint64_t SectionsIndexOffset() const { return sections_index_offset_; }
  // Per field number: section type -> the address its record lists.
  const std::vector<std::map<std::uint16_t, std::uint64_t>>& FieldsSections() const { return fields_sections_; }

  // segment::ThesaurusSegment: the thesaurus of a synonym field, parsed on
  // first use and cached until the segment closes; the empty thesaurus for
  // any other name, and in a file of version 15.
  vesko::Result<std::unique_ptr<segment::Thesaurus>> Thesaurus(std::string_view name) override;
  // The transducer offset of the thesaurus of `name`; "no such thesaurus
  // '%s'" when the segment has none under that name.
  vesko::Result<std::uint64_t> ThesaurusAddr(std::string_view name) const;
  std::uint64_t ThesaurusDecodesForTesting() const { return syn_cache_.DecodesForTesting(); }
  std::size_t ThesaurusCacheSizeForTesting() const { return syn_cache_.SizeForTesting(); }
  std::string_view Mem() const { return mem_; }

 protected:
  SegmentBase() = default;
  // The field records of the fields section (or, in a file of version 15,
  // of the pre-section fields index) and the doc-value readers.
  vesko::Status LoadAll(bool from_file);
  std::string Footer16(std::uint32_t crc) const;
  vesko::Status WriteAll(int fd) const override;
  void AppendAll(std::string& out) const override;

  std::uint64_t sections_index_offset_ = 0;
  std::vector<std::map<std::uint16_t, std::uint64_t>> fields_sections_;
  SynonymIndexCache syn_cache_;

 private:
  // The field number and the field header address of the thesaurus of
  // `name`; a header address of 0 when there is none.
  std::pair<std::uint16_t, std::uint64_t> ThesaurusHeader(std::string_view name) const;
  vesko::Status LoadSectionFields();
  vesko::Status LoadSectionDvReaders(bool from_file);

  std::atomic<std::shared_ptr<const UpdatedFields>> updated_;
};

// A segment opened from a file of version 16 or 15, mapped read-only.
class FileSegment final : public SegmentBase, public segment::PersistedSegment {
 public:
  static vesko::Result<std::unique_ptr<FileSegment>> Open(const std::string& path);
  ~FileSegment() override;

  void AddRef() override;
  vesko::Status DecRef() override;
  vesko::Status Close() override { return DecRef(); }
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return this->bytes_read_.load(); }
  void ResetBytesRead(std::uint64_t v) override { this->bytes_read_.store(v); }
  std::uint64_t BytesWritten() const override { return 0; }
  std::string Path() const override { return path_; }
  vesko::Status Verify() const override;
  std::uint32_t StoredChecksum() const override { return crc_; }
  std::uint64_t FileSize() const override { return map_.size(); }
  // The version its footer names: 16, or 15 for an older file.
  std::uint32_t Version() const { return version_; }
  // "no such field '%s'".
  vesko::Result<std::uint64_t> DictAddr(std::string_view field) const;

 private:
  FileSegment() = default;
  vesko::Status LoadFooter();
  void Unmap();
  vesko::Status WriteAll(int fd) const override;
  void AppendAll(std::string& out) const override;

  std::string_view map_;
  std::string path_;
  std::uint32_t version_ = 0;
  std::uint32_t crc_ = 0;
  std::mutex refs_m_;
  std::int64_t refs_ = 1;
};

// The bytes to reserve for a build of `num_docs` documents after one of
// `last_docs` documents and `last_size` bytes: that build's average bytes
// per document times (num_docs + 100); 0 without an earlier build.
std::uint64_t BufferEstimate(std::uint64_t last_size, std::uint64_t last_docs, std::uint64_t num_docs);

// An in-memory segment of `docs` and the byte length of its data (without
// the footer), with chunk mode 1026.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs);
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkMode(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_mode);
vesko::Result<std::unique_ptr<FileSegment>> Open(const std::string& path);

// Merges segments of this version (version 15 files opened by it
// included) into a new version 16 file at `path`, dropping the documents
// of `drops` (one entry per segment, null: none) and applying the
// segments' updated fields.
vesko::Result<common::PreSectionMergeResult> Merge(std::span<SegmentBase* const> segments,
                                                   std::span<const segment::Bitmap* const> drops,
                                                   const std::string& path, const vesko::CancelToken& close,
                                                   segment::StatsReporter* reporter);

}  // namespace drux::v16

#endif  // DRUX_V16_SEGMENT_H_
