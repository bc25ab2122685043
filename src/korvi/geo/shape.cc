/*
 * Turns document values into shape records, and shapes and points into S2 terms for indexing and
 * querying. A value is split into type and coordinates, these are nested to the four list levels
 * of a ShapeRecord, and the geojson library builds the shape. Terms come from a plugin in a locked
 * registry: the s2 plugin hands its options to a Shape, or itself to an S2TokenizableEx. Points
 * and point queries share one set of options so that their cell levels agree.
 */
#include "korvi/geo/shape.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <s2/s2cap.h>
#include <s2/s2latlng.h>
#include <s2/s2latlng_rect_bounder.h>
#include <s2/s2loop.h>
#include <s2/s2polygon.h>

#include "korvi/geo/extract.h"
#include "korvi/util/extract.h"

namespace korvi::geo {
namespace {

using mapping::Value;
using Kind = Value::Kind;

bool IsList(const Value* v) { return v != nullptr && (v->kind() == Kind::List || v->kind() == Kind::Array); }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Depth 1: exactly two numbers, kept in the given order.
std::optional<std::vector<double>> Depth1(const Value* v) {
  if (!IsList(v) || v->items().size() != 2) return std::nullopt;
  auto [x, okx] = util::ExtractNumericValFloat64(v->items()[0]);
  auto [y, oky] = util::ExtractNumericValFloat64(v->items()[1]);
  if (!okx || !oky) return std::nullopt;
  return std::vector<double>{x, y};
}

// Depth 2: the elements that are positions; others are skipped.
std::vector<std::vector<double>> Depth2(const Value* v) {
  std::vector<std::vector<double>> out;
  if (!IsList(v)) return out;
  for (const Value& e : v->items()) {
    // [[1,2],[3],[4,5]] gives (1,2) and (4,5): a bad element shortens the list instead of failing
    // it, so callers check the size afterwards.
    if (auto p = Depth1(&e)) out.push_back(std::move(*p));
  }
  return out;
}

// Depth 3: the elements that hold at least one position.
std::vector<std::vector<std::vector<double>>> Depth3(const Value* v) {
  std::vector<std::vector<std::vector<double>>> out;
  if (!IsList(v)) return out;
  for (const Value& e : v->items()) {
    auto ps = Depth2(&e);
    if (!ps.empty()) out.push_back(std::move(ps));
  }
  return out;
}

// Depth 4: every element's depth-3 result, even an empty one.
vesko::platform::geojson::CoordinateList Depth4(const Value* v) {
  vesko::platform::geojson::CoordinateList out;
  if (!IsList(v)) return out;
  for (const Value& e : v->items()) out.push_back(Depth3(&e));
  return out;
}

const Value* Member(const Value& map, std::string_view key) {
  if (map.kind() != Kind::Map || !map.text_keys()) return nullptr;
  for (std::size_t i = 0; i < map.keys().size(); ++i) {
    if (map.keys()[i] == key) return &map.items()[i];
  }
  return nullptr;
}

// Only the query shapes' own covering markers are stripped; the plugin's
// de-duplication folds the terms that become equal.
std::vector<std::string> StripMarkers(std::vector<std::string> terms, const S2RegionTermIndexer::Options& o) {
  const char marker = o.marker_character();
  for (auto& t : terms) {
    t.erase(std::remove(t.begin(), t.end(), marker), t.end());
  }
  return terms;
}

// S2 takes latitude first, so the arguments swap. Normalized clamps latitude and wraps longitude:
// latitude 95 becomes 90, longitude 190 becomes -170.
S2Point ToPoint(double lon, double lat) { return S2LatLng::FromDegrees(lat, lon).Normalized().ToPoint(); }

}  // namespace

// The result points into value and must not outlive it. With equal keys the last one wins.
ShapeField ParseGeoShapeField(const Value& value) {
  ShapeField out;
  if (value.kind() != Kind::Map || !value.text_keys()) return out;
  for (std::size_t i = 0; i < value.keys().size(); ++i) {
    const Value& v = value.items()[i];
    if (value.keys()[i] == "type") {
      // A type that is not a text names no shape.
      out.type = v.kind() == Kind::Text ? Lower(v.text()) : std::string("\x01");
    } else if (value.keys()[i] == "coordinates") {
      out.coordinates = &v;
    }
  }
  if (out.type == "\x01") out.type.clear();
  return out;
}

// The type must already be lower-case, as ParseGeoShapeField leaves it. Results are wrapped in the
// outer levels they lack, so a point [10,20] lands at Coordinates[0][0][0] and a polygon's first
// ring at Coordinates[0][0].
std::optional<ShapeRecord> ExtractGeoShapeCoordinates(const Value* coordinates, std::string_view type) {
  ShapeRecord r;
  r.Type = std::string(type);
  if (type == "point") {
    auto p = Depth1(coordinates);
    if (!p) return std::nullopt;
    r.Coordinates = {{{std::move(*p)}}};
  } else if (type == "multipoint" || type == "linestring" || type == "envelope") {
    auto ps = Depth2(coordinates);
    // Sizes count only the positions Depth2 kept: [[1,2],[3]] is refused as a linestring but
    // passes as a multipoint.
    if (ps.empty() || (type == "linestring" && ps.size() < 2) || (type == "envelope" && ps.size() != 2)) {
      return std::nullopt;
    }
    r.Coordinates = {{std::move(ps)}};
  } else if (type == "polygon" || type == "multilinestring") {
    auto rings = Depth3(coordinates);
    if (rings.empty() || rings[0].size() < (type == "polygon" ? 3u : 2u)) return std::nullopt;
    r.Coordinates = {std::move(rings)};
  } else if (type == "multipolygon") {
    auto polygons = Depth4(coordinates);
    // Depth4 keeps empty polygons, so polygons[0] must be tested before polygons[0][0] is read.
    if (polygons.empty() || polygons[0].empty() || polygons[0][0].size() < 3) return std::nullopt;
    r.Coordinates = std::move(polygons);
  } else {
    return std::nullopt;
  }
  return r;
}

// A radius that is not a text or a centre that is no point gives nothing, but a missing key, or a
// non-null value that is not a map, still gives a record with those parts unset.
std::optional<ShapeRecord> ExtractCircle(const Value& value) {
  if (value.kind() == Kind::Null) return std::nullopt;
  ShapeRecord r;
  r.Type = "circle";
  if (value.kind() != Kind::Map || !value.text_keys()) return r;
  for (std::size_t i = 0; i < value.keys().size(); ++i) {
    const Value& v = value.items()[i];
    if (value.keys()[i] == "radius") {
      if (v.kind() != Kind::Text) return std::nullopt;
      r.Radius = v.text();
    } else if (value.keys()[i] == "coordinates") {
      auto p = ExtractGeoPoint(v);
      if (!p) return std::nullopt;
      r.Center = {p->Lon, p->Lat};
    }
  }
  return r;
}

std::optional<std::vector<ShapeRecord>> ExtractGeometryCollection(const Value& value) {
  std::vector<ShapeRecord> out;
  const Value* geometries = Member(value, "geometries");
  if (IsList(geometries)) {
    for (const Value& g : geometries->items()) {
      ShapeField f = ParseGeoShapeField(g);
      if (f.type == "geometrycollection") continue;
      // A circle needs the whole member, because its radius sits beside the coordinates.
      auto r = f.type == "circle" ? ExtractCircle(g) : ExtractGeoShapeCoordinates(f.coordinates, f.type);
      if (r) out.push_back(std::move(*r));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

vesko::Result<std::shared_ptr<const Shape>> ShapeFromRecord(const ShapeRecord& record) {
  return vesko::platform::geojson::FromRecord(record, ParseDistance);
}

vesko::Result<std::shared_ptr<const Shape>> CollectionFromRecords(const std::vector<ShapeRecord>& records) {
  return vesko::platform::geojson::NewGeometryCollection(records, ParseDistance);
}

vesko::Result<std::shared_ptr<const Shape>> ParseShape(std::string_view json) {
  return vesko::platform::geojson::Parse(json, ParseDistance);
}

// An S2 cell id ends in a set bit followed by 2 * (30 - level) zeros. With 40 zeros the level is
// 30 - 20 = 10 and the weight 1 << 12 = 4096. Zero has no set bit and would work out as level -2,
// so it is taken as level 30 and weighs 0. Levels past 16 return early because their shift count
// would be negative.
std::uint64_t CellWeight(std::uint64_t cell) {
  const int level = cell == 0 ? 30 : 30 - std::countr_zero(cell) / 2;
  if (level > 16) return 0;
  return std::uint64_t{1} << (2 * (16 - level));
}

// ---- plugins ----

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const SpatialAnalyzerPlugin>, std::less<>> plugins;
};

Registry& Plugins() {
  // Built once on first use, with s2 in place before a caller sees the map. Never deleted, so
  // lookups during static destruction still work.
  static Registry* r = [] {
    auto* reg = new Registry;
    auto s2 = std::make_shared<const S2SpatialAnalyzerPlugin>();
    reg->plugins.emplace(s2->Type(), s2);
    return reg;
  }();
  return *r;
}

// Levels run from min_level to 16 in steps of level_mod. The top level matches the unit of
// CellWeight.
S2RegionTermIndexer::Options Options(int max_cells, int min_level, int level_mod, bool points_only) {
  S2RegionTermIndexer::Options o;
  o.set_max_cells(max_cells);
  o.set_min_level(min_level);
  o.set_max_level(16);
  o.set_level_mod(level_mod);
  o.set_index_contains_points_only(points_only);
  return o;
}

// Splits a collection into its direct members, asks for the terms of each part, and keeps the
// first of equal terms in the order met.
template <class Fn>
std::vector<std::string> Collect(const GeoJSON& shape, Fn&& tokens) {
  std::vector<const GeoJSON*> parts;
  const auto* s = dynamic_cast<const Shape*>(&shape);
  if (s != nullptr && s->Kind() == vesko::platform::geojson::ShapeType::kGeometryCollection) {
    for (const auto& m : s->Members()) parts.push_back(m.get());
  } else {
    parts.push_back(&shape);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const GeoJSON* part : parts) {
    for (std::string& t : tokens(*part)) {
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

void RegisterSpatialAnalyzerPlugin(std::shared_ptr<const SpatialAnalyzerPlugin> plugin) {
  Registry& r = Plugins();
  std::unique_lock lock(r.mu);
  // Replaces a plugin of the same name, s2 included. plugin must not be null; std::move only
  // casts, so Type() is read before the pointer is emptied.
  r.plugins[plugin->Type()] = std::move(plugin);
}

// Gives null for an unknown name. The shared_ptr is copied under the lock, so a later replacement
// cannot destroy a plugin in use.
std::shared_ptr<const SpatialAnalyzerPlugin> GetSpatialAnalyzerPlugin(std::string_view name) {
  Registry& r = Plugins();
  std::shared_lock lock(r.mu);
  auto it = r.plugins.find(name);
  return it == r.plugins.end() ? nullptr : it->second;
}

// Shape indexing and querying differ only in the cell budget, 20 against 8; their levels must stay
// equal for terms to meet. Points use levels 4, 6, up to 16, seven terms for each point.
S2SpatialAnalyzerPlugin::S2SpatialAnalyzerPlugin()
    : indexer_(Options(20, 2, 1, false)), searcher_(Options(8, 2, 1, false)), points_(Options(8, 4, 2, true)) {}

std::vector<std::string> S2SpatialAnalyzerPlugin::GetIndexTokens(const GeoJSON& shape) const {
  return Collect(shape, [&](const GeoJSON& part) -> std::vector<std::string> {
    if (const auto* s = dynamic_cast<const Shape*>(&part)) return s->IndexTokens(indexer_);
    if (const auto* ex = dynamic_cast<const S2TokenizableEx*>(&part)) return ex->IndexTokens(*this);
    return {};
  });
}

std::vector<std::string> S2SpatialAnalyzerPlugin::GetQueryTokens(const GeoJSON& shape) const {
  return Collect(shape, [&](const GeoJSON& part) -> std::vector<std::string> {
    if (const auto* s = dynamic_cast<const Shape*>(&part)) return s->QueryTokens(searcher_);
    if (const auto* ex = dynamic_cast<const S2TokenizableEx*>(&part)) return ex->QueryTokens(*this);
    return {};
  });
}

vesko::Result<std::string> GeoPoint::Value() const { return fmt::format(R"({{"lon":{},"lat":{}}})", lon_, lat_); }

std::vector<std::string> GeoPoint::IndexTokens(const S2SpatialAnalyzerPlugin& plugin) const {
  // S2's indexer changes its own state while making terms, and the plugin is shared and const, so
  // each call builds a fresh one.
  S2RegionTermIndexer indexer(plugin.PointsIndexer());
  return indexer.GetIndexTerms(ToPoint(lon_, lat_), "");
}

std::vector<std::string> BoundedRectangle::QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const {
  // Longitudes form a circular interval, so 170 to -170 spans the 20 degrees across the
  // antimeridian. Latitudes do not wrap: a minimum above the maximum makes the rectangle invalid
  // and gives no terms.
  const S2LatLngRect rect(R1Interval(S1Angle::Degrees(min_lat_).radians(), S1Angle::Degrees(max_lat_).radians()),
                          S1Interval(S1Angle::Degrees(min_lon_).radians(), S1Angle::Degrees(max_lon_).radians()));
  if (!rect.is_valid()) return {};
  S2RegionTermIndexer indexer(plugin.PointsIndexer());
  return StripMarkers(indexer.GetQueryTerms(rect, ""), plugin.PointsIndexer());
}

std::vector<std::string> BoundedPolygon::QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const {
  if (points_.empty()) return {};
  // The bound of the ring's edges; a ring that S2 cannot take as a loop
  // still has those.
  S2LatLngRectBounder bounder;
  for (const Point& p : points_) bounder.AddPoint(ToPoint(p.Lon, p.Lat));
  // The first point again closes the ring, so the edge back to it counts.
  bounder.AddPoint(ToPoint(points_[0].Lon, points_[0].Lat));
  S2LatLngRect rect = bounder.GetBound();
  if (points_.size() >= 3) {
    std::vector<S2Point> v;
    for (const Point& p : points_) v.push_back(ToPoint(p.Lon, p.Lat));
    // Debug checks are off because S2 would abort on a bad ring before FindValidationError could
    // report it. A valid loop's bound also covers its interior, such as an enclosed pole;
    // otherwise the edge bound stands.
    S2Loop loop(v, S2Debug::DISABLE);
    S2Error error;
    if (!loop.FindValidationError(&error)) rect = S2Polygon(std::make_unique<S2Loop>(v, S2Debug::DISABLE)).GetRectBound();
  }
  S2RegionTermIndexer indexer(plugin.PointsIndexer());
  return StripMarkers(indexer.GetQueryTerms(rect.GetCapBound(), ""), plugin.PointsIndexer());
}

std::vector<std::string> PointDistance::QueryTokens(const S2SpatialAnalyzerPlugin& plugin) const {
  // Metres over the earth's radius give radians, about 0.000157 for 1000 m. A negative distance
  // counts as 0 and leaves just the centre, where a negative angle would make the cap empty.
  const S2Cap cap(ToPoint(center_lon_, center_lat_),
                  S1Angle::Radians(std::max(0.0, dist_) / vesko::platform::geojson::kEarthRadiusMetres));
  S2RegionTermIndexer indexer(plugin.PointsIndexer());
  return StripMarkers(indexer.GetQueryTerms(cap, ""), plugin.PointsIndexer());
}

}  // namespace korvi::geo
