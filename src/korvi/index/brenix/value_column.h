// Value columns: for every document of a segment, the one doc-value of a
// field that a chooser picks (a sort key's value). A search that reads the
// value of most of its hits reads them from the column instead of visiting
// each hit's terms; the column is built once, kept with the segment's term
// cache and shared by every snapshot of the segment.
#ifndef KORVI_INDEX_BRENIX_VALUE_COLUMN_H_
#define KORVI_INDEX_BRENIX_VALUE_COLUMN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/index.h"

namespace brenix {

class IndexSnapshot;

class SegmentValueColumn {
 public:
  // Visits the doc-values of `field` of every document of the segment,
  // deleted ones too (snapshots differ only in which are deleted).
  static vesko::Result<std::shared_ptr<const SegmentValueColumn>> Build(std::uint64_t docs,
                                                                        segment::DocValueVisitable& dvv,
                                                                        const std::string& field,
                                                                        korvi::ValueChooser& chooser);
  bool Value(std::uint64_t local, std::string_view& out) const {
    if (local >= has_.size() || !has_[local]) return false;
    const std::uint32_t start = local == 0 ? 0 : ends_[local - 1];
    out = std::string_view(bytes_).substr(start, ends_[local] - start);
    return true;
  }
  std::uint64_t Bytes() const { return bytes_.size() + ends_.size() * sizeof(std::uint32_t) + has_.size() / 8; }

 private:
  std::vector<std::uint32_t> ends_;  // per document, the end of its value in bytes_
  std::vector<bool> has_;
  std::string bytes_;
};

// The column of `field` over every segment of `snapshot`, the segments'
// parts made where missing; null when some segment keeps no doc-values of
// the field or the field was changed in place.
vesko::Result<std::unique_ptr<korvi::ValueColumn>> SnapshotValueColumn(const IndexSnapshot& snapshot,
                                                                       std::string_view field,
                                                                       std::string_view chooser_key,
                                                                       korvi::ValueChooser& chooser);
// Whether every segment's part of that column was made (or found
// impossible) already, so that SnapshotValueColumn makes nothing.
bool SnapshotValueColumnMade(const IndexSnapshot& snapshot, std::string_view field, std::string_view chooser_key);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_VALUE_COLUMN_H_
