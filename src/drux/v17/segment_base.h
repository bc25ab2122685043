// The version-17 segment plugin: building an immutable in-memory segment from
// a batch of analysed documents, and writing a segment to a file.
#ifndef DRUX_V17_SEGMENT_BASE_H_
#define DRUX_V17_SEGMENT_BASE_H_

#include <array>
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
#include "drux/v17/section.h"
#include "drux/v17/writer.h"
#include "korvi_index_api/document.h"

namespace drux::v17 {

inline constexpr std::uint32_t kVersion = 17;
inline constexpr std::string_view kType = "dru";
// Fixed part of the footer: id length, counts, offsets, chunk mode, version
// and checksum.
inline constexpr std::size_t kFooterSize = 40;

// An immutable segment over one byte sequence laid out as a segment file
// without its footer.
class SegmentBase {
 public:
  std::uint64_t Count() const { return num_docs_; }
  std::uint64_t BytesWritten() const { return bytes_written_; }
  std::uint64_t BytesRead() const { return 0; }
  const std::vector<std::string>& Fields() const { return fields_inv_; }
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
  std::string CallbackId() const { return file_reader_.id(); }

  // Writes the segment to a new file at `path` (mode 0600), created
  // exclusively, made durable with fsync; on failure the file is removed.
  // The caller syncs the directory before anything names the file.
  vesko::Status Persist(const std::string& path);
  // Writes the segment and its footer; "invalid writer found" for null.
  vesko::Result<std::uint64_t> WriteTo(Sink* w);

  std::uint64_t bytes_written_ = 0;

 private:
  friend vesko::Result<std::unique_ptr<SegmentBase>> InitSegmentBase(
      std::string mem, std::uint32_t mem_crc, std::uint32_t chunk_mode, std::uint64_t num_docs,
      std::uint64_t stored_index_offset, std::uint64_t sections_index_offset, const ConfigMap* config,
      std::shared_ptr<segment::Stats> stats);
  vesko::Status LoadFieldsIndex();

  std::string mem_;
  std::uint32_t mem_crc_ = 0;
  std::uint32_t chunk_mode_ = 0;
  FieldsMap fields_map_;
  std::vector<korvi::FieldIndexingOptions> fields_options_;
  std::vector<std::string> fields_inv_;
  std::vector<std::array<std::uint64_t, 4>> fields_sections_map_;
  std::uint64_t num_docs_ = 0;
  std::uint64_t stored_index_offset_ = 0;
  std::uint64_t sections_index_offset_ = 0;
  FileReader file_reader_;
  ConfigMap config_;
  std::shared_ptr<segment::Stats> stats_;
};

vesko::Result<std::unique_ptr<SegmentBase>> InitSegmentBase(std::string mem, std::uint32_t mem_crc,
                                                            std::uint32_t chunk_mode, std::uint64_t num_docs,
                                                            std::uint64_t stored_index_offset,
                                                            std::uint64_t sections_index_offset,
                                                            const ConfigMap* config,
                                                            std::shared_ptr<segment::Stats> stats);

// Builds an in-memory segment from `documents` with chunk mode 1026. The
// configuration's "dru_stats" entry (std::shared_ptr<segment::Stats>), when
// present, receives the counts. Returns the segment and its size in bytes.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewUsing(
    std::span<korvi::Document* const> documents, const ConfigMap* config);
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

}  // namespace drux::v17

#endif  // DRUX_V17_SEGMENT_BASE_H_
