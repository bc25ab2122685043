// GeoJSON shapes over S2 geometry: the nine shape types built from a generic
// coordinate record or from GeoJSON text, their GeoJSON text and binary
// encoding, exact relations between any two shapes, bounding boxes, and the
// S2 cells and terms that index and query them.
//
// Every shape is validated when it is built or decoded: S2 itself is run
// with its debug checks off (an invalid loop would otherwise abort the
// process), so nothing invalid may reach it unchecked.
//
// Shapes are immutable once built and may be shared across threads.
#ifndef PLATFORM_GEOJSON_GEOJSON_H_
#define PLATFORM_GEOJSON_GEOJSON_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <s2/s2cap.h>
#include <s2/s2latlng_rect.h>
#include <s2/s2point.h>
#include <s2/s2polygon.h>
#include <s2/s2polyline.h>
#include <s2/s2region_term_indexer.h>

#include "base/error.h"
#include "korvi_index_api/geo.h"

namespace vesko::platform::geojson {

// Positions are [lon, lat]; every shape's coordinates are nested four deep
// (a point is [[[[lon, lat]]]], a polygon [rings], a multipolygon as is).
using CoordinateList = std::vector<std::vector<std::vector<std::vector<double>>>>;

// The generic shape record the shape parsers fill.
struct ShapeRecord {
  std::string Type;  // lower-case type name
  CoordinateList Coordinates;
  std::string Radius;          // circles: a distance text
  std::vector<double> Center;  // circles: [lon, lat]
};

enum class ShapeType : std::uint8_t {
  kPoint = 1,
  kMultiPoint = 2,
  kLineString = 3,
  kMultiLineString = 4,
  kPolygon = 5,
  kMultiPolygon = 6,
  kGeometryCollection = 7,
  kCircle = 8,
  kEnvelope = 9,
};

// Turns a distance text (a number with an optional unit) into metres.
using DistanceParser = vesko::Result<double> (*)(std::string_view text);

// Earth radius in metres for circle radii.
inline constexpr double kEarthRadiusMetres = 6371008.7714;
// Coverings never go finer than this level.
inline constexpr int kMaxCellLevel = 16;
// Nesting allowed in GeoJSON text and in encoded shapes.
inline constexpr int kMaxNesting = 16;

class Shape final : public korvi::GeoJSON {
 public:
  ShapeType Kind() const { return kind_; }
  // The lower-case GeoJSON type name.
  std::string Type() const override;
  // {"type": ..., "coordinates": ...} (plus "radius" for circles; a
  // collection has "geometries").
  vesko::Result<std::string> Value() const override;
  // The envelope around the shape, or none for an empty collection.
  std::shared_ptr<const korvi::GeoJSON> BoundingBox() const override;
  vesko::Result<bool> Intersects(const korvi::GeoJSON& other) const override;
  // Whether this shape contains all of `other`.
  vesko::Result<bool> Contains(const korvi::GeoJSON& other) const override;
  // (cells wholly inside the shape, cells crossing its boundary); no cell
  // is finer than level 16.
  std::pair<korvi::CellList, korvi::CellList> IndexCells() const override;
  std::pair<korvi::CellList, korvi::CellList> QueryCells() const override;

  // The S2 index and query terms of the shape (all members for multi-shapes
  // and collections), in order, with repetitions.
  std::vector<std::string> IndexTokens(const S2RegionTermIndexer::Options& options) const;
  std::vector<std::string> QueryTokens(const S2RegionTermIndexer::Options& options) const;

  // The binary encoding: one type byte, then the geometry.
  std::string Encode() const;

  // Members of a geometry collection; empty for other kinds.
  const std::vector<std::shared_ptr<const Shape>>& Members() const { return members_; }
  const std::vector<S2Point>& Points() const { return points_; }
  const std::vector<std::unique_ptr<S2Polyline>>& Polylines() const { return polylines_; }
  const std::vector<std::unique_ptr<S2Polygon>>& Polygons() const { return polygons_; }
  const S2Cap& Cap() const { return cap_; }
  const S2LatLngRect& Rect() const { return rect_; }

  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  ~Shape() override;

 private:
  friend struct Builder;
  friend struct Decoding;
  explicit Shape(ShapeType kind) : kind_(kind) {}

  std::pair<korvi::CellList, korvi::CellList> Cells(int max_cells) const;
  void EncodeTo(std::string& out) const;

  ShapeType kind_;
  std::vector<S2Point> points_;
  std::vector<std::unique_ptr<S2Polyline>> polylines_;
  std::vector<std::unique_ptr<S2Polygon>> polygons_;
  S2Cap cap_;
  S2LatLngRect rect_;
  std::string radius_;  // circles: the radius as given
  std::vector<std::shared_ptr<const Shape>> members_;
};

// Builds a shape of any type but "circle" and "geometrycollection" from its
// coordinates. Closed rings drop their repeated last vertex; each ring's
// interior is the smaller side; holes nest inside their outer ring.
vesko::Result<std::shared_ptr<const Shape>> NewShape(const CoordinateList& coordinates, std::string_view type);
// A circle of `radius` (read by `parse_distance`) about [lon, lat].
vesko::Result<std::shared_ptr<const Shape>> NewCircle(std::span<const double> center, std::string_view radius,
                                                      DistanceParser parse_distance);
// A record of any type but "geometrycollection".
vesko::Result<std::shared_ptr<const Shape>> FromRecord(const ShapeRecord& record, DistanceParser parse_distance);
// A geometry collection of the records (none may be a collection).
vesko::Result<std::shared_ptr<const Shape>> NewGeometryCollection(std::span<const ShapeRecord> records,
                                                                  DistanceParser parse_distance);
// An envelope from an S2 rectangle.
std::shared_ptr<const Shape> NewEnvelope(const S2LatLngRect& rect);

// Parses GeoJSON text: an object with "type" (any case) and "coordinates",
// a circle's "coordinates" [lon, lat] and "radius", a collection's
// "geometries". Fails on anything else.
vesko::Result<std::shared_ptr<const Shape>> Parse(std::string_view json, DistanceParser parse_distance);

// Reads a binary encoding back; every count, length and S2 geometry is
// checked, so any bytes are safe.
vesko::Result<std::shared_ptr<const Shape>> Decode(std::string_view bytes);

// Turns S2's debug checks off for the process; done at start by this
// library itself, exposed for programs that reset the flag.
void DisableS2DebugChecks();

}  // namespace vesko::platform::geojson

#endif  // PLATFORM_GEOJSON_GEOJSON_H_
