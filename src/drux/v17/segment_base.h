// The version-17 segment plugin: building an immutable in-memory segment from
// a batch of analysed documents, and writing a segment to a file.
#ifndef DRUX_V17_SEGMENT_BASE_H_
#define DRUX_V17_SEGMENT_BASE_H_

#include <array>
#include <atomic>
#include <shared_mutex>
#include <unordered_map>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/postings.h"
#include "drux/v17/rank_cursor.h"
#include "drux/v17/reader.h"
#include "drux/v17/section.h"
#include "drux/v17/thesaurus_cache.h"
#include "drux/v17/writer.h"
#include "tormel/fst.h"
#include "korvi_index_api/document.h"

namespace drux::v17 {

inline constexpr std::uint32_t kVersion = 17;
inline constexpr std::string_view kType = "dru";
// Fixed part of the footer: id length, counts, offsets, chunk mode, version
// and checksum.
inline constexpr std::size_t kFooterSize = 40;

class Dictionary;
class GeoIndexCache;
class NestedIndexCache;
struct DictCacheEntry;
struct VisitDocumentCtx;

inline constexpr std::uint64_t kNoValue = ~std::uint64_t{0};

// An immutable segment over one byte sequence laid out as a segment file
// without its footer: in memory after building, or a view of a mapped file
// (see Segment in drux/v17/segment.h). Safe for concurrent reading.
class SegmentBase : public segment::Segment,
                    public segment::UnpersistedSegment,
                    public segment::UpdatableSegment,
                    public segment::NestedSegment,
                    public segment::ThesaurusSegment,
                    public segment::SegmentWithCallbacks,
                    public segment::DocValueVisitable,
                    public segment::DocIDPrefetcher,
                    public segment::GeoShapeV2Segment,
                    public korvi::TermVectorDecoder {
 public:
  // What the shared postings read (drux/common/postings.h).
  using RankCursor = v17::RankCursor;

  SegmentBase();
  ~SegmentBase() override;
  SegmentBase(const SegmentBase&) = delete;
  SegmentBase& operator=(const SegmentBase&) = delete;

  // segment::Segment. An in-memory segment is not reference-counted.
  void AddRef() override {}
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return bytes_written_; }
  vesko::Status Close() override;
  std::uint64_t Count() const override { return num_docs_; }
  vesko::Status DecRef() override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<segment::TermDictionary>> Dictionary(std::string_view field) override;
  vesko::Result<std::string_view> DocID(std::uint64_t local_number) override;
  // segment::DocIDPrefetcher: the stored index entry, then the record's
  // head, where the id's length and bytes lie.
  void PrefetchDocID(std::uint64_t local_number, int stage) const override;
  vesko::Result<segment::Bitmap> DocNumbers(std::span<const std::string> ids) override;
  std::vector<std::string> Fields() const override { return fields_inv_; }
  void ResetBytesRead(std::uint64_t) override {}
  std::size_t Size() const override { return size_; }
  vesko::Status VisitStoredFields(std::uint64_t local_number, const segment::StoredFieldValueVisitor& visitor) override;

  // Capabilities.
  std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> GetUpdatedFields() const override;
  void SetUpdatedFields(std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> fields) override;
  segment::Bitmap AddNestedDocuments(segment::Bitmap docs) override;
  std::vector<segment::AncestorID> Ancestors(std::uint64_t local_number,
                                             std::vector<segment::AncestorID> prealloc) override;
  std::uint64_t CountRoot(const segment::Bitmap* deleted) override;
  std::string CallbackId() const override { return file_reader_.id(); }
  vesko::Result<std::unique_ptr<segment::DocVisitState>> VisitDocValues(
      std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
      std::unique_ptr<segment::DocVisitState> state) override;
  vesko::Result<std::vector<std::string>> VisitableDocValueFields() override { return dv_field_names_; }

  // segment::GeoShapeV2Segment: the field's geo index from the segment's
  // geo cache; null without error when the field has none or the segment is
  // closed.
  vesko::Result<std::shared_ptr<segment::GeoShapeV2Data>> GeoShapeV2Data(std::string_view field,
                                                                         const segment::Bitmap* excluded) override;
  const GeoIndexCache& geo_cache() const { return *geo_cache_; }

  // korvi::TermVectorDecoder: the location bytes of one of this segment's
  // postings (see segment::Posting::PendingLocations).
  vesko::Status DecodeVectors(std::string_view bytes, std::vector<korvi::TermFieldVector>& out) const override;
  Adjacency FindFollowing(std::string_view first, std::string_view second) const override;

  // The field names in field-id order, without a copy.
  const std::vector<std::string>& FieldsInv() const { return fields_inv_; }
  std::string_view Mem() const { return mem_; }
  std::uint32_t MemCRC() const { return mem_crc_; }
  std::uint32_t ChunkMode() const { return chunk_mode_; }
  std::uint64_t StoredIndexOffset() const { return stored_index_offset_; }
  std::uint64_t SectionsIndexOffset() const { return sections_index_offset_; }
  // Field id plus one; 0 when the segment has no such field.
  std::uint16_t FieldID(std::string_view name) const;
  korvi::FieldIndexingOptions FieldOptions(std::uint16_t field_id) const { return fields_options_[field_id]; }
  // Section addresses of a field by section type 0 to 3.
  const std::array<std::uint64_t, 4>& FieldSections(std::uint16_t field_id) const {
    return fields_sections_map_[field_id];
  }
  const std::shared_ptr<segment::Stats>& stats() const { return stats_; }
  const FileReader& file_reader() const { return file_reader_; }

  // The third uvarint at the field's section address of type 0, 1 or 2.
  vesko::Result<std::uint64_t> DictAddr(std::string_view field) const;
  vesko::Result<std::uint64_t> VectorAddr(std::string_view field) const;
  vesko::Result<std::uint64_t> ThesaurusAddr(std::string_view name) const;
  // segment::ThesaurusSegment: the thesaurus of a synonym field, loaded
  // through the thesaurus cache on first use; an empty one for a field
  // without.
  vesko::Result<std::unique_ptr<segment::Thesaurus>> Thesaurus(std::string_view name) override;
  std::uint64_t ThesaurusDecodesForTesting() const { return syn_cache_.DecodesForTesting(); }
  // Offset of the nested-document edge list; 0 when there is none.
  std::uint64_t EdgeListAddr() const;

  // The field's transducer from the per-segment cache, loaded on first use,
  // and the bytes that loading read (0 when it was cached).
  vesko::Result<std::pair<const tormel::FST*, std::uint64_t>> LoadDictionary(std::uint16_t field_id);

  // Where a document's stored record stands: (index entry offset, record
  // offset, bytes of the two length uvarints, metadata length, data length).
  struct StoredOffsets {
    std::uint64_t index_entry = 0;
    std::uint64_t record = 0;
    std::uint64_t header_len = 0;
    std::uint64_t meta_len = 0;
    std::uint64_t data_len = 0;
  };
  vesko::Result<StoredOffsets> GetDocStoredOffsets(std::uint64_t doc_num) const;
  // The record's metadata and data after the payload processor; the views
  // may point into `scratch` when a processor is in force.
  // With a `record_buf`, a form that copies stored records (ReadsStoredByCopy)
  // reads the record into it instead of looking at it in place.
  vesko::Result<std::pair<std::string_view, std::string_view>> GetDocStoredMetaAndCompressed(
      std::uint64_t doc_num, std::string* meta_scratch, std::string* data_scratch,
      std::string* record_buf = nullptr) const;
  // `by_copy`: as for GetDocStoredMetaAndCompressed; a pass over every
  // record (a merge) reads them in place.
  vesko::Status VisitStoredFieldsWith(VisitDocumentCtx& ctx, std::uint64_t doc_num,
                                      const segment::StoredFieldValueVisitor& visitor, bool by_copy = false);
  // Whether stored records are read by copying them out of the file rather
  // than in place, and the copy itself: `len` bytes at `offset` into `buf`
  // (fewer only at the end of the file).
  virtual bool ReadsStoredByCopy() const { return false; }
  virtual vesko::Status CopyStoredBytes(std::uint64_t offset, std::size_t len, std::string& buf) const;
  // The record of a document copied into `buf`: the StoredOffsets with
  // `record` counted from the start of `buf`.
  vesko::Result<StoredOffsets> CopyDocStoredRecord(std::uint64_t doc_num, std::string& buf) const;

  // The doc-value reader template of a field in a section, or null.
  const DocValueReader* DocValueTemplate(std::uint16_t section, std::uint16_t field_id) const;
  // What the shared doc-value visit reads (drux/common/docvalues.h): the
  // field numbers + 1 and the inverted text section's templates.
  std::size_t NumFields() const { return fields_inv_.size(); }
  std::uint16_t DocValueFieldNumber(std::string_view name) const { return FieldID(name); }
  const DocValueReader* DocValueTemplate(std::uint16_t field_id) const;
  const NestedIndexCache* nested() const { return nested_.get(); }

  // Writes the segment to a new file at `path` (mode 0600), created
  // exclusively, made durable with fsync; on failure the file is removed.
  // The caller syncs the directory before anything names the file.
  vesko::Status Persist(const std::string& path) override;
  // Writes the segment and its footer; "invalid writer found" for null.
  vesko::Result<std::uint64_t> WriteTo(Sink* w);

  std::uint64_t bytes_written_ = 0;

 protected:
  friend class Segment;
  friend vesko::Result<std::unique_ptr<SegmentBase>> InitSegmentBase(
      PageBytes mem, std::uint32_t mem_crc, std::uint32_t chunk_mode, std::uint64_t num_docs,
      std::uint64_t stored_index_offset, std::uint64_t sections_index_offset, std::shared_ptr<segment::Stats> stats);
  vesko::Status LoadFieldsIndex();
  vesko::Status LoadField(std::uint64_t id, std::uint64_t record_offset);
  vesko::Status LoadDvReaders();
  vesko::Status LoadNested();
  // The three reading steps every segment runs once, before it is shared.
  vesko::Status LoadAll();
  void ClearCaches();
  void UpdateSize();
  void AddBytesRead(std::uint64_t n) { bytes_read_.fetch_add(n, std::memory_order_relaxed); }
  vesko::Result<std::uint64_t> SectionIndexAddr(std::uint16_t field_id, int type) const;

  PageBytes owned_mem_;
  std::string_view mem_;
  std::uint32_t mem_crc_ = 0;
  std::uint32_t chunk_mode_ = 0;
  FieldsMap fields_map_;
  std::vector<korvi::FieldIndexingOptions> fields_options_;
  FieldsOptionsMap fields_options_map_;
  std::vector<std::string> fields_inv_;
  std::vector<std::array<std::uint64_t, 4>> fields_sections_map_;
  std::uint64_t num_docs_ = 0;
  std::uint64_t stored_index_offset_ = 0;
  std::uint64_t sections_index_offset_ = 0;
  FileReader file_reader_;
  std::shared_ptr<segment::Stats> stats_;
  std::atomic<std::uint64_t> bytes_read_{0};
  std::size_t size_ = 0;

  mutable std::shared_mutex dict_mu_;
  std::unordered_map<std::uint16_t, std::unique_ptr<DictCacheEntry>> dict_cache_;
  // Doc-value reader templates by section type, then field id.
  std::array<std::vector<std::unique_ptr<DocValueReader>>, 4> dv_readers_;
  std::vector<std::string> dv_field_names_;
  std::unique_ptr<NestedIndexCache> nested_;
  SynonymIndexCache syn_cache_;
  std::unique_ptr<GeoIndexCache> geo_cache_;
  std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> updated_fields_;
};

vesko::Result<std::unique_ptr<SegmentBase>> InitSegmentBase(PageBytes mem, std::uint32_t mem_crc,
                                                            std::uint32_t chunk_mode, std::uint64_t num_docs,
                                                            std::uint64_t stored_index_offset,
                                                            std::uint64_t sections_index_offset,
                                                            std::shared_ptr<segment::Stats> stats);

// Builds an in-memory segment from `documents` with chunk mode 1026. The
// counts go to `stats`, or to a record of the segment's own when it is null.
// Returns the segment and its size in bytes.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewUsing(
    std::span<korvi::Document* const> documents, std::shared_ptr<segment::Stats> stats);
inline vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(
    std::span<korvi::Document* const> documents) {
  return NewUsing(documents, nullptr);
}

// Number of documents in a document's nested tree, itself included.
std::uint64_t CountNestedDocuments(korvi::Document& doc);
// Depth first, parent before children; `edges` gets child -> parent. Returns
// false (and leaves `out` untouched) when there are no nested documents.
bool FlattenNestedDocuments(std::span<korvi::Document* const> documents, std::vector<korvi::Document*>& out,
                            std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges);

vesko::Status PersistFooter(std::uint64_t num_docs, std::uint64_t stored_index_offset,
                            std::uint64_t sections_index_offset, std::uint32_t chunk_mode, std::uint32_t crc_before,
                            Sink& w, std::string_view writer_id);

vesko::Result<std::uint64_t> PersistFieldsSection(const std::vector<std::string>& fields_inv,
                                                  const FieldsOptionsMap& fields_options, FileWriter& w,
                                                  SectionStates& states);

// Low-level file calls used by Persist, replaceable by tests to inject
// failures.
struct PersistFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t n)> write;
  std::function<int(int fd)> fsync;
};
void SetPersistFileOpsForTesting(PersistFileOps ops);
// Whether a batch of many documents writes its stored records beside the
// sections' pass (on by default); tests compare the two ways.
void SetParallelSegmentBuildForTesting(bool on);

}  // namespace drux::v17

#endif  // DRUX_V17_SEGMENT_BASE_H_
