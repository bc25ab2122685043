// The pre-section segment layout of format versions 14 and 15: one
// implementation of building, persisting, opening and reading, templated on
// the version's traits (codec.h). The version packages (drux/v14, drux/v15)
// name their instantiation and add the plugin-facing functions.
//
// Layout, from byte 0: stored records and the stored index; per field in
// field-number order the postings of each term, the term dictionary and the
// doc values; the doc-value index; the field records and the fields index;
// a 44-byte footer (document count, stored index offset, fields index
// offset, doc-value offset, chunk mode, version, CRC-32 of all bytes before
// it). Every offset or length read from a file is checked before use.
#ifndef DRUX_COMMON_PRESECTION_H_
#define DRUX_COMMON_PRESECTION_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <roaring/roaring.h>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/chunked.h"
#include "drux/common/codec.h"
#include "drux/common/docvalues.h"
#include "drux/common/postings.h"
#include "korvi_index_api/document.h"
#include "tormel/fst.h"

namespace drux::common {

inline constexpr std::uint32_t kChunkModeForNewSegments = 1026;
inline constexpr std::size_t kPreSectionFooterLen = 44;
inline constexpr std::string_view kDruType = "dru";

template <class T>
class SegmentBase;

template <class T>
class Dictionary final : public segment::TermDictionary, public segment::DiskStatsReporter {
 public:
  // `fst` null: the empty dictionary.
  Dictionary(const SegmentBase<T>* sb, std::string field, const tormel::FST* fst, std::uint64_t bytes_read)
      : sb_(sb), field_(std::move(field)), fst_(fst), bytes_read_(bytes_read) {
    if (fst_ != nullptr) reader_.emplace(fst_->GetReader());
  }
  std::unique_ptr<segment::DictionaryIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                 const std::string* start_key_inclusive,
                                                                 const std::string* end_key_exclusive) override;
  int Cardinality() const override { return fst_ == nullptr ? 0 : static_cast<int>(fst_->Len()); }
  vesko::Result<bool> Contains(std::string_view term) override;
  vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) override;
  // The same with this format's list type.
  vesko::Result<std::unique_ptr<common::PostingsList<T>>> PostingsListImpl(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<common::PostingsList<T>> prealloc);
  std::uint64_t BytesRead() const override { return T::kCountsBytes ? bytes_read_ : 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override {
    if constexpr (T::kCountsBytes) bytes_read_ = v;
  }
  const segment::DiskStatsReporter* DiskStats() const override { return T::kCountsBytes ? this : nullptr; }
  const tormel::FST* fst() const { return fst_; }

 private:
  const SegmentBase<T>* sb_;
  std::string field_;
  const tormel::FST* fst_;
  std::optional<tormel::Reader> reader_;
  std::uint64_t bytes_read_ = 0;
};

// What a build or an open hands to a segment.
struct PreSectionParts {
  std::uint32_t chunk_mode = kChunkModeForNewSegments;
  std::vector<std::string> fields_inv;
  std::vector<std::uint64_t> dict_locs;
  std::uint64_t num_docs = 0;
  std::uint64_t stored_index_offset = 0;
  std::uint64_t fields_index_offset = 0;
  std::uint64_t doc_value_offset = 0;
  // Versions with sections (16): per field number, the offset of the
  // field's header of the inverted text data (doc-value start and end,
  // dictionary location); 0 when nothing was written for it. Their build
  // writes neither the doc-value index nor the fields index.
  std::vector<std::uint64_t> field_addrs;
};

// A segment whose bytes are in memory: a built buffer, or (as the base of
// FileSegment) a mapped file without its footer.
template <class T>
class SegmentBase : public segment::Segment, public segment::UnpersistedSegment, public segment::DocValueVisitable {
 public:
  // A built segment: takes the buffer, the field tables and the offsets,
  // loads the doc-value readers.
  static vesko::Result<std::unique_ptr<SegmentBase>> FromBuilt(std::string mem, PreSectionParts parts,
                                                              std::uint64_t bytes_written);

  void AddRef() override {}
  vesko::Status DecRef() override { return vesko::Ok(); }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return T::kCountsBytes ? bytes_written_.load() : 0; }
  void ResetBytesRead(std::uint64_t) override {}
  std::uint64_t Count() const override { return num_docs_; }
  std::size_t Size() const override { return size_; }
  std::vector<std::string> Fields() const override { return fields_inv_; }
  vesko::Result<std::unique_ptr<segment::TermDictionary>> Dictionary(std::string_view field) override;
  // The field's dictionary; null (no error) for an unknown field.
  vesko::Result<std::unique_ptr<common::Dictionary<T>>> DictionaryImpl(std::string_view field) const;
  vesko::Result<std::string_view> DocID(std::uint64_t local_number) override;
  vesko::Result<segment::Bitmap> DocNumbers(std::span<const std::string> ids) override;
  vesko::Status VisitStoredFields(std::uint64_t local_number, const segment::StoredFieldValueVisitor& visitor) override;
  vesko::Result<std::unique_ptr<segment::DocVisitState>> VisitDocValues(
      std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
      std::unique_ptr<segment::DocVisitState> state) override;
  vesko::Result<std::vector<std::string>> VisitableDocValueFields() override { return dv_names_; }
  // Creates `path` (which must not exist) with the segment and its footer,
  // synced; on failure removes what it created.
  vesko::Status Persist(const std::string& path) override;
  // The bytes Persist writes; returns their count.
  vesko::Result<std::uint64_t> WriteTo(std::string* out) const;

  // What the shared postings read (postings.h).
  using RankCursor = PlainRankCursor;
  std::string_view mem() const { return mem_; }
  std::string_view Mem() const { return mem_; }
  const std::vector<std::string>& FieldsInv() const { return fields_inv_; }
  std::uint32_t ChunkMode() const { return chunk_mode_; }
  // Version 11 names its chunk word a chunk factor.
  std::uint32_t ChunkFactor() const
    requires kUsesChunkFactor<T>
  {
    return chunk_mode_;
  }
  // Documents per doc-value chunk: 1024, or version 11's chunk factor.
  std::uint64_t DvChunkSize() const {
    if constexpr (kUsesChunkFactor<T>) {
      return chunk_mode_;
    } else {
      return kChunkModeForDocValues;
    }
  }
  std::uint64_t NumDocs() const { return num_docs_; }
  std::uint64_t StoredIndexOffset() const { return stored_index_offset_; }
  std::uint64_t FieldsIndexOffset() const { return fields_index_offset_; }
  std::uint64_t DocValueOffset() const { return doc_value_offset_; }
  const std::vector<std::string>& fields_inv() const { return fields_inv_; }
  // Field number of `name`, or -1.
  int FieldID(std::string_view name) const;
  // The doc-value reader of field number `field`; null when it has none.
  const DocValueReader<T>* DvReader(std::size_t field) const {
    return field < dv_readers_.size() ? dv_readers_[field].get() : nullptr;
  }
  // What the shared doc-value visit reads (docvalues.h).
  std::size_t NumFields() const { return fields_inv_.size(); }
  std::uint16_t DocValueFieldNumber(std::string_view name) const {
    return static_cast<std::uint16_t>(FieldID(name) + 1);
  }
  const DocValueReader<T>* DocValueTemplate(std::uint16_t field) const { return DvReader(field); }

 protected:
  SegmentBase() = default;
  // Reads the field records, the fields index and the doc-value index.
  vesko::Status LoadFields();
  vesko::Status LoadDvReaders();
  void AddBytesRead(std::uint64_t n) const {
    if constexpr (T::kCountsBytes) bytes_read_.fetch_add(n, std::memory_order_relaxed);
  }
  // The footer for `mem`, its CRC continuing from `crc`.
  std::string Footer(std::uint32_t crc) const;
  virtual vesko::Status WriteAll(int fd) const;
  // Appends what WriteAll writes.
  virtual void AppendAll(std::string& out) const;

  std::string owned_;
  std::string_view mem_;
  std::uint32_t mem_crc_ = 0;
  std::uint32_t chunk_mode_ = kChunkModeForNewSegments;
  std::unordered_map<std::string, std::uint16_t> fields_map_;  // number + 1
  std::vector<std::string> fields_inv_;
  std::uint64_t num_docs_ = 0;
  std::uint64_t stored_index_offset_ = 0;
  std::uint64_t fields_index_offset_ = 0;
  std::uint64_t doc_value_offset_ = 0;
  std::vector<std::uint64_t> dict_locs_;
  std::vector<std::unique_ptr<DocValueReader<T>>> dv_readers_;  // by field number
  std::vector<std::string> dv_names_;
  std::size_t size_ = 0;
  mutable std::atomic<std::uint64_t> bytes_read_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  mutable std::mutex m_;
  mutable std::map<std::uint16_t, std::unique_ptr<tormel::FST>> fsts_;
};

// A segment opened from a file, mapped read-only.
template <class T>
class FileSegment final : public SegmentBase<T>, public segment::PersistedSegment {
 public:
  static vesko::Result<std::unique_ptr<FileSegment>> Open(const std::string& path);
  ~FileSegment() override;

  void AddRef() override;
  vesko::Status DecRef() override;
  vesko::Status Close() override { return DecRef(); }
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return T::kCountsBytes ? this->bytes_read_.load() : 0; }
  void ResetBytesRead(std::uint64_t v) override {
    if constexpr (T::kCountsBytes) this->bytes_read_.store(v);
  }
  std::uint64_t BytesWritten() const override { return 0; }
  std::string Path() const override { return path_; }
  vesko::Status Verify() const override;
  std::uint32_t StoredChecksum() const override { return crc_; }
  std::uint64_t FileSize() const override { return map_.size(); }
  std::string_view Data() const { return map_; }
  std::uint32_t CRC() const { return crc_; }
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

// Low-level file calls of Persist, replaceable by tests to inject failures;
// empty members mean the system's calls.
struct PreSectionFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t n)> write;
  std::function<int(int fd)> fsync;
};
void SetPreSectionFileOpsForTesting(PreSectionFileOps ops);

// One field record of the fields index: uvarint dictionary offset, uvarint
// name length, the name.
void AppendFieldRecord(std::string& out, std::uint64_t dict_loc, std::string_view name);

// Builds an in-memory segment of `docs` (at least "_id" in each).
template <class T>
vesko::Result<std::unique_ptr<SegmentBase<T>>> Build(std::span<korvi::Document* const> docs,
                                                     std::uint32_t chunk_mode = kChunkModeForNewSegments);

// The bytes of a new segment of `docs` appended to `out` and what they
// hold, for a version that makes its own segment object of them.
template <class T>
vesko::Result<PreSectionParts> BuildBytes(std::span<korvi::Document* const> docs, std::uint32_t chunk_mode,
                                          std::string& out, std::uint64_t* bytes_written);

#define DRUX_COMMON_POSTINGS_EXTERN(V)     \
  extern template class Posting<V>;        \
  extern template class PostingsList<V>;   \
  extern template class PostingsIterator<V>;
DRUX_COMMON_POSTINGS_EXTERN(V11Traits)
DRUX_COMMON_POSTINGS_EXTERN(V12Traits)
DRUX_COMMON_POSTINGS_EXTERN(V13Traits)
DRUX_COMMON_POSTINGS_EXTERN(V14Traits)
DRUX_COMMON_POSTINGS_EXTERN(V15Traits)
DRUX_COMMON_POSTINGS_EXTERN(V16Traits)
#undef DRUX_COMMON_POSTINGS_EXTERN

extern template class SegmentBase<V16Traits>;
extern template class SegmentBase<V14Traits>;
extern template class SegmentBase<V15Traits>;
extern template class FileSegment<V14Traits>;
extern template class FileSegment<V15Traits>;
extern template class SegmentBase<V11Traits>;
extern template class SegmentBase<V12Traits>;
extern template class SegmentBase<V13Traits>;
extern template class FileSegment<V11Traits>;
extern template class FileSegment<V12Traits>;
extern template class FileSegment<V13Traits>;

}  // namespace drux::common

#endif  // DRUX_COMMON_PRESECTION_H_
