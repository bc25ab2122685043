// Geospatial interfaces that the geospatial code implements and the index
// types and fields use.
#ifndef KORVI_INDEX_API_GEO_H_
#define KORVI_INDEX_API_GEO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi_index_api/internal_id.h"
#include "korvi_index_api/records.h"

namespace korvi {

struct SearchContext;

using CellList = std::vector<std::uint64_t>;

class GeoJSON {
 public:
  virtual ~GeoJSON() = default;
  virtual std::shared_ptr<const GeoJSON> BoundingBox() const = 0;
  virtual vesko::Result<bool> Contains(const GeoJSON& other) const = 0;
  virtual std::pair<CellList, CellList> IndexCells() const = 0;
  virtual vesko::Result<bool> Intersects(const GeoJSON& other) const = 0;
  virtual std::pair<CellList, CellList> QueryCells() const = 0;
  virtual std::string Type() const = 0;
  virtual vesko::Result<std::string> Value() const = 0;
};

class SpatialAnalyzerPlugin {
 public:
  virtual ~SpatialAnalyzerPlugin() = default;
  virtual std::vector<std::string> GetIndexTokens(const GeoJSON& shape) const = 0;
  virtual std::vector<std::string> GetQueryTokens(const GeoJSON& shape) const = 0;
  virtual std::string Type() const = 0;
};

// Byte buffers for the geometry work of one search, one per size class:
// the minimum size, twice that, four times, … up to the maximum. A searcher
// borrows the buffer of the smallest class that fits for one piece of work
// at a time (a search runs its searchers on one thread), so one buffer per
// class serves them all.
class GeoBufferPool {
 public:
  GeoBufferPool(std::size_t max_size, std::size_t min_size);
  // The emptied buffer for `size` bytes, with at least that much room: the
  // smallest class that fits, or a buffer of its own beyond the largest.
  std::string& Get(std::size_t size);
  std::size_t max_size() const { return max_size_; }
  std::size_t min_size() const { return min_size_; }
  std::size_t slots() const { return buffers_.size(); }

 private:
  std::vector<std::string> buffers_;
  std::string oversize_;
  std::size_t max_size_;
  std::size_t min_size_;
};

// With 24576 and 24: eleven classes from 24 to 24576 bytes.
inline GeoBufferPool NewGeoBufferPool(std::size_t max_size, std::size_t min_size) {
  return GeoBufferPool(max_size, min_size);
}

// Hits of a version-2 geo-shape field; the end and record-reuse rules are
// those of TermFieldReader.
class GeoShapeV2FieldReader {
 public:
  virtual ~GeoShapeV2FieldReader() = default;
  virtual vesko::Result<GeoShapeV2FieldDoc*> Advance(IndexInternalID id, GeoShapeV2FieldDoc* record) = 0;
  virtual vesko::Status Close() = 0;
  virtual std::uint64_t Count() const = 0;
  virtual vesko::Result<GeoShapeV2FieldDoc*> Next(GeoShapeV2FieldDoc* record) = 0;
  virtual vesko::Status Search(const GeoJSON& shape, std::string_view relation) = 0;
  virtual std::size_t Size() const = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_GEO_H_
