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
