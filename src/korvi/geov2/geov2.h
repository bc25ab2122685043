// Shape relations over the cell index of a version-2 geo-shape field.
//
// A segment keeps, per version-2 geo-shape field, the S2 cells inside each
// document's shape and those crossing its boundary, sorted, with the owning
// document's position beside each. A query scores the overlap between its own
// cells and the documents' cells; the scores settle most documents at once and
// leave a few candidates, which a bounding-box test and then the exact shape
// test decide.
//
// Queries are immutable once made and may be evaluated on several segments at
// once; every evaluation keeps its mutable state to itself.
#ifndef KORVI_GEOV2_GEOV2_H_
#define KORVI_GEOV2_GEOV2_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brenix_segment_api/segment.h"
#include "korvi/util/bitset.h"
#include "korvi_index_api/geo.h"

namespace korvi::geov2 {

// Document position -> overlap area in level-16 cells.
using ScoreMap = std::unordered_map<std::uint32_t, std::uint64_t>;

// Cells finer than this weigh nothing.
inline constexpr int kMaxWeightedLevel = 16;

// The level of an S2 cell id (0 for a face, 30 for a leaf).
int CellLevel(std::uint64_t cell);
// The number of level-16 cells a cell of `level` covers, 0 beyond level 16.
std::uint64_t LevelWeight(int level);

// Adds to `scores` the overlap of every query cell with the index cells:
// to the owner of each index cell at or below a query cell, the weight of the
// finer of the two; to the owner of each index cell above it, the query
// cell's weight. `index_cells` is sorted; `index_docs` runs beside it.
void RangeScan(std::span<const std::uint64_t> query_cells, std::span<const std::uint64_t> index_cells,
               std::span<const std::uint32_t> index_docs, ScoreMap& scores);

// A relation query over one field's cell index.
class Query {
 public:
  virtual ~Query() = default;
  virtual std::span<const std::uint64_t> CrossCells() const = 0;
  // The positions of `data`'s documents that stand in the relation. The set
  // never holds an excluded position and refers to `data`'s exclusion set,
  // so it is read while `data` is open.
  virtual util::Bitset Evaluate(segment::GeoShapeV2Data& data) const = 0;
  virtual std::span<const std::uint64_t> InnerCells() const = 0;
};

// The query for "intersects", "contains" (the document's shape contains the
// query shape), "within" (the document's shape lies within the query shape)
// or "disjoint"; null for any other text.
std::unique_ptr<Query> NewQuery(std::shared_ptr<const korvi::GeoJSON> shape, std::string_view relation);
// Ok for the four relations NewQuery knows, else "invalid relation: %q for
// geoshape_v2 query, valid relations are: intersects, contains, within,
// disjoint".
vesko::Status ValidateRelation(std::string_view relation);
std::unique_ptr<Query> NewIntersectsQuery(std::shared_ptr<const korvi::GeoJSON> shape);
std::unique_ptr<Query> NewContainsQuery(std::shared_ptr<const korvi::GeoJSON> shape);
std::unique_ptr<Query> NewWithinQuery(std::shared_ptr<const korvi::GeoJSON> shape);
std::unique_ptr<Query> NewDisjointQuery(std::shared_ptr<const korvi::GeoJSON> shape);

}  // namespace korvi::geov2

#endif  // KORVI_GEOV2_GEOV2_H_
