// The geo-shape section (type 3): for every field of version-2 geo shapes, a
// geo index of the documents' inner and boundary cells sorted by cell, with
// per geo document its document number, two scores, its encoded bounding box
// and its encoded shape. A geo doc id is the position of one shape value in
// the field's list; a document with several shapes has several.
//
// A field's record: two uvarint markers 2^64-1 (where other sections keep
// their doc-value offsets), the uvarint number of geo docs, the aligned
// arrays docNums (32-bit), inner scores, cross scores, inner cells (64-bit),
// inner geo doc ids (32-bit), cross cells (64-bit), cross geo doc ids
// (32-bit), then bounding boxes and shapes as arrays with offsets.
#ifndef DRUX_V17_GEO_SECTION_H_
#define DRUX_V17_GEO_SECTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drux/v17/aligned.h"
#include "drux/v17/section.h"
#include "drux/v17/writer.h"

namespace drux::v17 {

// A field's geo record as read from segment bytes; the arrays are views of
// those bytes when alignment allows.
struct GeoRecord {
  std::uint64_t num_docs = 0;
  WordArray<std::uint32_t> doc_nums;
  WordArray<std::uint64_t> scores_inner;
  WordArray<std::uint64_t> scores_cross;
  WordArray<std::uint64_t> inner_cells;
  WordArray<std::uint32_t> inner_ids;
  WordArray<std::uint64_t> cross_cells;
  WordArray<std::uint32_t> cross_ids;
  OffsetsArray boxes;
  OffsetsArray shapes;
};

// Reads a geo record from `bytes`, which start just after its two markers.
// Checks what a damaged record could break: every array within `bytes`, the
// per-document lists `num_docs` long, the cell lists as long as their id
// lists, ids below `num_docs`, docNums non-decreasing and below
// `segment_docs`, end offsets non-decreasing and within their data block.
// "no geo docs found" for a record of 0 geo docs.
vesko::Result<GeoRecord> LoadGeoRecord(const FileReader& reader, std::string_view bytes, std::uint64_t segment_docs);

// Where a field's geo record data begin: after the two markers at its
// type-3 address of `mem`.
vesko::Result<std::string_view> GeoRecordBytes(std::string_view mem, std::uint64_t addr);

// One field's geo index while a segment is built or merged.
struct GeoIndexContent {
  std::vector<std::uint64_t> inner_cells;
  std::vector<std::uint32_t> inner_ids;
  std::vector<std::uint64_t> cross_cells;
  std::vector<std::uint32_t> cross_ids;
  std::vector<std::uint32_t> doc_nums;
  std::vector<std::uint64_t> scores_inner;
  std::vector<std::uint64_t> scores_cross;
  // Unprocessed boxes and shapes: views of the batch's fields (which
  // outlive the build) or of the merged segments, or of `owned`.
  std::vector<std::string_view> boxes;
  std::vector<std::string_view> shapes;
  std::vector<std::unique_ptr<std::string>> owned;

  void Clear();
};

// Writes items 3 to 12 of a record (the markers are the caller's).
vesko::Status WriteGeoIndexContent(FileWriter& w, const GeoIndexContent& c);

// Sorts a cell list and its geo doc ids by cell, ascending.
void SortCellPairs(std::vector<std::uint64_t>& cells, std::vector<std::uint32_t>& ids);

// One input of a merge: its record and its old-to-new document numbers.
struct GeoMergeInput {
  const GeoRecord* record;
  const FileReader* reader;
  std::span<const std::uint64_t> new_doc_nums;
};

// Merges the inputs' records into `out`: surviving geo docs renumbered in
// input order, cells merged into one ascending run per list. Returns false
// when no geo doc survives.
vesko::Result<bool> MergeGeoContents(std::span<const GeoMergeInput> inputs, GeoIndexContent* out);

class GeoShapeState final : public Resetable {
 public:
  vesko::Status Reset() override;
  void Set(const SectionWriteState& state) override { fields_options_ = state.fields_options; }

  void Process(std::uint32_t doc_num, korvi::Field& field, std::uint16_t field_id);
  vesko::Status Persist(FileWriter& w);
  vesko::Status Merge(const SectionMergeArgs& args);
  std::uint64_t AddrForField(int field_id) const;

 private:
  // Field id to its content; ordered, so that fields are written in id order.
  std::map<std::uint16_t, GeoIndexContent> index_content_;
  std::map<std::uint16_t, std::uint64_t> field_addrs_;
  const FieldsOptionsMap* fields_options_ = nullptr;
};

class GeoShapeSection final : public Section {
 public:
  std::uint64_t AddrForField(SectionStates& states, int field_id) override;
  std::unique_ptr<Resetable> InitOpaque(const SectionWriteState& state) override;
  vesko::Status Persist(SectionStates& states, FileWriter& w) override;
  void Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) override;
  vesko::Status Merge(SectionStates& states, const SectionMergeArgs& args) override;

 private:
  static GeoShapeState& State(SectionStates& states);
};

}  // namespace drux::v17

#endif  // DRUX_V17_GEO_SECTION_H_
