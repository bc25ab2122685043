// The documents whose version-2 geo shape in one field stands in a relation
// to a query shape, found segment by segment from the segments' cell indexes
// and read back in index-wide document order.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_GEO_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_GEO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "base/error.h"
#include "korvi_index_api/geo.h"

namespace brenix {

class IndexSnapshot;

class SnapshotGeoShapeV2Reader final : public korvi::GeoShapeV2FieldReader {
 public:
  // The snapshot must outlive the reader.
  SnapshotGeoShapeV2Reader(const IndexSnapshot& snapshot, std::string field)
      : field_(std::move(field)), snapshot_(&snapshot) {}

  // Evaluates the relation on every segment in order; after all of them,
  // the first segment error, with the other segments' results kept. A
  // relation other than the four known ones is refused before any segment.
  vesko::Status Search(const korvi::GeoJSON& shape, std::string_view relation) override;
  vesko::Result<korvi::GeoShapeV2FieldDoc*> Next(korvi::GeoShapeV2FieldDoc* record) override;
  vesko::Result<korvi::GeoShapeV2FieldDoc*> Advance(korvi::IndexInternalID id,
                                                    korvi::GeoShapeV2FieldDoc* record) override;
  std::uint64_t Count() const override;
  std::size_t Size() const override;
  vesko::Status Close() override { return vesko::Ok(); }

 private:
  // Kept in place: the iterator points into the bitmap.
  struct SegmentHits {
    explicit SegmentHits(::Roaring p) : postings(std::move(p)), it(postings.begin()) {}
    ::Roaring postings;
    ::Roaring::const_iterator it;
  };

  std::string field_;
  const IndexSnapshot* snapshot_;
  // Per segment; empty where the segment found nothing.
  std::vector<std::unique_ptr<SegmentHits>> hits_;
  std::size_t segment_offset_ = 0;
  korvi::GeoShapeV2FieldDoc own_;  // the record when the caller gives none
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_GEO_H_
