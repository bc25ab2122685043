// Reading geo shapes out of document values and GeoJSON text, and the
// spatial analyzer plugins that turn points and shapes into index and query
// terms.
#ifndef KORVI_GEO_SHAPE_H_
#define KORVI_GEO_SHAPE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/geo/geo.h"
#include "korvi/mapping/value/value.h"
#include "korvi_index_api/geo.h"
#include "platform/geojson/geojson.h"

namespace korvi::geo {

using ShapeRecord = vesko::platform::geojson::ShapeRecord;
using Shape = vesko::platform::geojson::Shape;

// The "coordinates" member (null when absent) and the lower-cased "type" of
// a shape value; a value that is not a map gives neither.
struct ShapeField {
  const mapping::Value* coordinates = nullptr;
  std::string type;
};
ShapeField ParseGeoShapeField(const mapping::Value& value);

// The shape record of the coordinates for a type, or nothing when the
// coordinates do not have the type's minimum size (only the first ring,
// line or polygon is measured here; the shape library checks the rest).
std::optional<ShapeRecord> ExtractGeoShapeCoordinates(const mapping::Value* coordinates, std::string_view type);
// A circle record: "radius" (a text) and "coordinates" (any point form).
std::optional<ShapeRecord> ExtractCircle(const mapping::Value& value);
// The members of a collection that read as shapes; nested collections are
// skipped. Nothing when no member reads.
std::optional<std::vector<ShapeRecord>> ExtractGeometryCollection(const mapping::Value& value);

// Shapes built with distance texts read by ParseDistance.
vesko::Result<std::shared_ptr<const Shape>> ShapeFromRecord(const ShapeRecord& record);
vesko::Result<std::shared_ptr<const Shape>> CollectionFromRecords(const std::vector<ShapeRecord>& records);
// A query shape from GeoJSON text.
vesko::Result<std::shared_ptr<const Shape>> ParseShape(std::string_view json);

// The weight of an S2 cell: the number of level-16 cells it covers, 0 for
// finer cells.
std::uint64_t CellWeight(std::uint64_t cell);

// The process-wide plugin registry; "s2" is registered from the start.
void RegisterSpatialAnalyzerPlugin(std::shared_ptr<const SpatialAnalyzerPlugin> plugin);
std::shared_ptr<const SpatialAnalyzerPlugin> GetSpatialAnalyzerPlugin(std::string_view name);

// Shapes that want their own tokenisation by the S2 plugin.
class S2SpatialAnalyzerPlugin;
class S2TokenizableEx {
 public:
  virtual ~S2TokenizableEx() = default;
  virtual std::vector<std::string> IndexTokens(const S2SpatialAnalyzerPlugin& plugin) const = 0;
  virtual std::vector<std::string> QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const = 0;
};

class S2SpatialAnalyzerPlugin final : public SpatialAnalyzerPlugin {
 public:
  S2SpatialAnalyzerPlugin();
  std::vector<std::string> GetIndexTokens(const GeoJSON& shape) const override;
  std::vector<std::string> GetQueryTokens(const GeoJSON& shape) const override;
  std::string Type() const override { return "s2"; }

  const S2RegionTermIndexer::Options& Indexer() const { return indexer_; }
  const S2RegionTermIndexer::Options& Searcher() const { return searcher_; }
  const S2RegionTermIndexer::Options& PointsIndexer() const { return points_; }

 private:
  S2RegionTermIndexer::Options indexer_;
  S2RegionTermIndexer::Options searcher_;
  S2RegionTermIndexer::Options points_;
};

// Query-side shapes of the point searchers. None relates to other shapes or
// has cells; only GeoPoint has index tokens.
class QueryShape : public GeoJSON, public S2TokenizableEx {
 public:
  std::shared_ptr<const GeoJSON> BoundingBox() const override { return nullptr; }
  vesko::Result<bool> Contains(const GeoJSON&) const override { return false; }
  vesko::Result<bool> Intersects(const GeoJSON&) const override { return false; }
  std::pair<CellList, CellList> IndexCells() const override { return {}; }
  std::pair<CellList, CellList> QueryCells() const override { return {}; }
  vesko::Result<std::string> Value() const override { return std::string("{}"); }
  std::vector<std::string> IndexTokens(const S2SpatialAnalyzerPlugin&) const override { return {}; }
  std::vector<std::string> QueryTokens(const S2SpatialAnalyzerPlugin&) const override { return {}; }
};

class GeoPoint final : public QueryShape {
 public:
  GeoPoint(double lon, double lat) : lon_(lon), lat_(lat) {}
  std::string Type() const override { return "point"; }
  vesko::Result<std::string> Value() const override;
  std::vector<std::string> IndexTokens(const S2SpatialAnalyzerPlugin& plugin) const override;

 private:
  double lon_, lat_;
};

class BoundedRectangle final : public QueryShape {
 public:
  BoundedRectangle(double min_lat, double max_lat, double min_lon, double max_lon)
      : min_lat_(min_lat), max_lat_(max_lat), min_lon_(min_lon), max_lon_(max_lon) {}
  std::string Type() const override { return "boundedRectangle"; }
  std::vector<std::string> QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const override;

 private:
  double min_lat_, max_lat_, min_lon_, max_lon_;
};

class BoundedPolygon final : public QueryShape {
 public:
  explicit BoundedPolygon(std::vector<Point> points) : points_(std::move(points)) {}
  std::string Type() const override { return "boundedPolygon"; }
  std::vector<std::string> QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const override;

 private:
  std::vector<Point> points_;
};

class PointDistance final : public QueryShape {
 public:
  PointDistance(double dist, double center_lat, double center_lon)
      : dist_(dist), center_lat_(center_lat), center_lon_(center_lon) {}
  std::string Type() const override { return "pointDistance"; }
  std::vector<std::string> QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const override;

 private:
  double dist_, center_lat_, center_lon_;
};

}  // namespace korvi::geo

#endif  // KORVI_GEO_SHAPE_H_
