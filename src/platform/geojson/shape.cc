// What a built shape does: its GeoJSON text, relations, bounds, cells and
// terms, and its binary encoding.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <s2/mutable_s2shape_index.h>
#include <s2/s1chord_angle.h>
#include <s2/s2boolean_operation.h>
#include <s2/s2cell_union.h>
#include <s2/s2error.h>
#include <s2/s2latlng.h>
#include <s2/s2loop.h>
#include <s2/s2point_region.h>
#include <s2/s2point_vector_shape.h>
#include <s2/s2pointutil.h>
#include <s2/s2region_coverer.h>
#include <s2/util/coding/coder.h>

#include "platform/geojson/geojson.h"

namespace vesko::platform::geojson {
namespace {

// Circles take part in relations with other kinds as regular polygons of
// this many vertices.
constexpr int kCircleVertices = 128;
// Programs that only decode shapes still run S2 without its aborting checks.
[[maybe_unused]] const bool kS2DebugOffForDecoding = (DisableS2DebugChecks(), true);
// Envelope sides follow parallels; they are densified to geodesic edges of
// at most this many degrees.
constexpr double kEnvelopeStepDegrees = 1.0;

// These names serve both as the result of Type() and as the "type" member of the text from
// Value(), so changing one here changes the output format in both places.
const char* TypeName(ShapeType kind) {
  switch (kind) {
    case ShapeType::kPoint: return "point";
    case ShapeType::kMultiPoint: return "multipoint";
    case ShapeType::kLineString: return "linestring";
    case ShapeType::kMultiLineString: return "multilinestring";
    case ShapeType::kPolygon: return "polygon";
    case ShapeType::kMultiPolygon: return "multipolygon";
    case ShapeType::kGeometryCollection: return "geometrycollection";
    case ShapeType::kCircle: return "circle";
    case ShapeType::kEnvelope: return "envelope";
  }
  // Reached only when the value matches no enumerator. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point here when a kind is added.
  return "";
}

// S2 round trips move a coordinate by a few units in the last place; the
// text form drops that noise (1e-11 degrees is well under a millimetre).
double Clean(double degrees) { return std::round(degrees * 1e11) / 1e11; }

// Longitude comes first, as GeoJSON orders a position, while S2LatLng takes and prints latitude
// first. Swapping the two would still give well-formed text, with the place mirrored.
nlohmann::json Position(const S2Point& p) {
  const S2LatLng ll(p);
  return nlohmann::json::array({Clean(ll.lng().degrees()), Clean(ll.lat().degrees())});
}

nlohmann::json Line(const S2Polyline& line) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < line.num_vertices(); ++i) out.push_back(Position(line.vertex(i)));
  return out;
}

// Loops come out in the order the polygon stores them, one ring for each, with no grouping into
// shells and holes beyond that order.
nlohmann::json Rings(const S2Polygon& polygon) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < polygon.num_loops(); ++i) {
    const S2Loop& loop = *polygon.loop(i);
    nlohmann::json ring = nlohmann::json::array();
    for (int v = 0; v < loop.num_vertices(); ++v) ring.push_back(Position(loop.vertex(v)));
    // S2 loops close implicitly, whereas a GeoJSON ring repeats its first position at the end: a
    // loop of 4 vertices becomes a ring of 5 positions. The test guards the access to vertex 0.
    if (loop.num_vertices() > 0) ring.push_back(Position(loop.vertex(0)));
    out.push_back(std::move(ring));
  }
  return out;
}

// The radius is an angle seen from the sphere's centre, so arc length is angle times radius: a cap
// of 0.001 radians gives a thousandth of kEarthRadiusMetres.
double RadiusMetres(const S2Cap& cap) { return cap.GetRadius().radians() * kEarthRadiusMetres; }

// The boundary of a latitude-longitude rectangle as loops of geodesic edges;
// a rectangle around all longitudes is split in two halves.
std::vector<std::unique_ptr<S2Polygon>> EnvelopePolygons(const S2LatLngRect& rect) {
  std::vector<std::unique_ptr<S2Polygon>> out;
  if (rect.is_empty()) return out;
  // The whole sphere has no boundary to walk, so S2's special full loop stands for it. This must
  // come before the split below, which handles rectangles that go all the way round but stop short
  // of a pole.
  if (rect.lat().lo() <= -M_PI_2 && rect.lat().hi() >= M_PI_2 && rect.lng().is_full()) {
    out.push_back(std::make_unique<S2Polygon>(std::make_unique<S2Loop>(S2Loop::kFull()), S2Debug::DISABLE));
    return out;
  }
  std::vector<S1Interval> parts;
  if (rect.lng().is_full()) {
    parts.push_back(S1Interval(-M_PI, 0));
    parts.push_back(S1Interval(0, M_PI));
  } else {
    parts.push_back(rect.lng());
  }
  const double lat_lo = rect.lat().lo(), lat_hi = rect.lat().hi();
  for (const S1Interval& lng : parts) {
    // GetLength stays positive for an interval across the antimeridian: from 170 to -170 degrees
    // it is 20 degrees, not -340. The code below therefore counts up from lo() by this width and
    // leaves it to Normalized() to wrap longitudes beyond 180 degrees.
    const double width = lng.GetLength();
    const double step = S1Angle::Degrees(kEnvelopeStepDegrees).radians();
    // Rounding up keeps a step at or below the limit: 10.5 degrees of width gives n = 11 and 2.5
    // degrees of height gives m = 3. The lower bound of 1 keeps the divisions by n and m defined
    // when a side has zero length.
    const int n = std::max(1, static_cast<int>(std::ceil(width / step)));
    const int m = std::max(1, static_cast<int>(std::ceil((lat_hi - lat_lo) / step)));
    std::vector<S2Point> v;
    auto add = [&](double lat, double lng_rad) {
      const S2Point p = S2LatLng::FromRadians(lat, lng_rad).Normalized().ToPoint();
      // S2 rejects a loop whose neighbouring vertices are identical, so a point equal to the
      // previous one is dropped. This happens, for example, where a side of zero length starts and
      // ends at the same corner.
      if (v.empty() || v.back() != p) v.push_back(p);
    };
    // The four walks go east along the bottom, north, west along the top and south, which is
    // counterclockwise and keeps the interior on the left. Each walk leaves out its end point
    // because the next one starts there, so n = 11 and m = 3 give 2 * (11 + 3) = 28 vertices.
    for (int i = 0; i < n; ++i) add(lat_lo, lng.lo() + width * i / n);
    for (int i = 0; i < m; ++i) add(lat_lo + (lat_hi - lat_lo) * i / m, lng.lo() + width);
    for (int i = 0; i < n; ++i) add(lat_hi, lng.lo() + width * (n - i) / n);
    for (int i = 0; i < m; ++i) add(lat_hi - (lat_hi - lat_lo) * i / m, lng.lo());
    while (v.size() > 1 && v.front() == v.back()) v.pop_back();
    if (v.size() < 3) continue;  // a degenerate rectangle: a point or a line
    auto loop = std::make_unique<S2Loop>(v, S2Debug::DISABLE);
    S2Error error;
    // A rectangle with no height but some degrees of width can pass the size test above: it walks
    // one parallel out and back, and the repeated vertices fail validation here. When no part
    // survives, the caller gets an empty list and has to choose its own substitute.
    if (loop->FindValidationError(&error)) continue;
    loop->Normalize();
    out.push_back(std::make_unique<S2Polygon>(std::move(loop), S2Debug::DISABLE));
  }
  return out;
}

// Owns the geometry that exists only for one relation test.
struct Indexed {
  MutableS2ShapeIndex index;
  // The index's polygon shapes hold plain pointers, so polygons built for circles and envelopes
  // are parked here to stay alive while the index is queried.
  std::vector<std::unique_ptr<S2Polygon>> owned;
};

// Adds the shape's geometry to the index, a collection member by member into the same one. Stored
// lines and polygons are referenced, not copied, so `s` must outlive any use of `into`; points are
// copied, and generated polygons go to `into.owned`.
void AddTo(const Shape& s, Indexed& into) {
  switch (s.Kind()) {
    case ShapeType::kPoint:
    case ShapeType::kMultiPoint:
      into.index.Add(std::make_unique<S2PointVectorShape>(s.Points()));
      return;
    case ShapeType::kLineString:
    case ShapeType::kMultiLineString:
      for (const auto& l : s.Polylines()) into.index.Add(std::make_unique<S2Polyline::Shape>(l.get()));
      return;
    case ShapeType::kPolygon:
    case ShapeType::kMultiPolygon:
      for (const auto& p : s.Polygons()) into.index.Add(std::make_unique<S2Polygon::Shape>(p.get()));
      return;
    case ShapeType::kCircle: {
      const S2Cap& cap = s.Cap();
      // With no radius the vertices of a regular loop would all coincide, which is no valid loop.
      // The centre as a single point takes its place.
      if (cap.is_empty() || cap.GetRadius().radians() == 0) {
        into.index.Add(std::make_unique<S2PointVectorShape>(std::vector<S2Point>{cap.center()}));
        return;
      }
      // A full cap has no rim on which to put vertices. In the other case the vertices lie on the
      // rim and the edges cut inside it, so the polygon is slightly smaller than the circle.
      std::unique_ptr<S2Loop> loop = cap.is_full() ? std::make_unique<S2Loop>(S2Loop::kFull())
                                                   : S2Loop::MakeRegularLoop(cap.center(), cap.GetRadius(),
                                                                             kCircleVertices);
      auto polygon = std::make_unique<S2Polygon>(std::move(loop), S2Debug::DISABLE);
      into.index.Add(std::make_unique<S2Polygon::Shape>(polygon.get()));
      // Moving the unique_ptr leaves the polygon at the same address, so the pointer handed to the
      // index on the line before remains valid.
      into.owned.push_back(std::move(polygon));
      return;
    }
    case ShapeType::kEnvelope: {
      auto polygons = EnvelopePolygons(s.Rect());
      if (polygons.empty()) {
        // A point or a line of a rectangle: its corners stand for it.
        std::vector<S2Point> corners;
        for (int k = 0; k < 4; ++k) corners.push_back(s.Rect().GetVertex(k).ToPoint());
        into.index.Add(std::make_unique<S2PointVectorShape>(std::move(corners)));
        return;
      }
      for (auto& p : polygons) {
        into.index.Add(std::make_unique<S2Polygon::Shape>(p.get()));
        into.owned.push_back(std::move(p));
      }
      return;
    }
    case ShapeType::kGeometryCollection:
      for (const auto& m : s.Members()) AddTo(*m, into);
      return;
  }
}

// Relations need S2 geometry, which only this module's Shape carries. Another implementation of
// korvi::GeoJSON gives an error naming its type, not a false that would read as "no relation".
vesko::Result<const Shape*> AsShape(const korvi::GeoJSON& other) {
  const auto* s = dynamic_cast<const Shape*>(&other);
  if (s == nullptr) return vesko::Fail(fmt::format("unsupported shape type for relation: {}", other.Type()));
  return s;
}

bool IsPoints(const Shape& s) { return s.Kind() == ShapeType::kPoint || s.Kind() == ShapeType::kMultiPoint; }

// Calls `region` with each S2 region of the shape (points as point regions).
template <class F>
void ForEachRegion(const Shape& s, F&& region) {
  switch (s.Kind()) {
    case ShapeType::kPoint:
    case ShapeType::kMultiPoint:
      // The second argument is non-null for points alone. Callers test it to take an exact path
      // for a point, and must not keep it or the region, a temporary here, after the callback
      // returns.
      for (const S2Point& p : s.Points()) region(S2PointRegion(p), &p);
      return;
    case ShapeType::kLineString:
    case ShapeType::kMultiLineString:
      for (const auto& l : s.Polylines()) region(*l, nullptr);
      return;
    case ShapeType::kPolygon:
    case ShapeType::kMultiPolygon:
      for (const auto& p : s.Polygons()) region(*p, nullptr);
      return;
    case ShapeType::kCircle:
      region(s.Cap(), nullptr);
      return;
    case ShapeType::kEnvelope:
      region(s.Rect(), nullptr);
      return;
    case ShapeType::kGeometryCollection:
      // The same callback object is passed down by reference, so whatever it gathers runs on
      // across the members.
      for (const auto& m : s.Members()) ForEachRegion(*m, region);
      return;
  }
}

// Writes four bytes, most significant first, whatever the machine: 258 becomes 0, 0, 1, 2.
// Cursor::Count is the reader and has to change together with this.
void PutCount(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutPoint(std::string& out, const S2Point& p);

// Polylines and polygons are written as plain vertex lists: S2's own
// decoders compute bounds before any check and abort on damaged vertices.
void PutLine(std::string& out, const S2Polyline& line) {
  PutCount(out, static_cast<std::size_t>(line.num_vertices()));
  for (int i = 0; i < line.num_vertices(); ++i) PutPoint(out, line.vertex(i));
}

// Layout: the loop count, then for each loop its vertex count and vertices. Loop depth is not
// written; the decoder works out the nesting again from the loops themselves.
void PutPolygon(std::string& out, const S2Polygon& polygon) {
  PutCount(out, static_cast<std::size_t>(polygon.num_loops()));
  for (int i = 0; i < polygon.num_loops(); ++i) {
    const S2Loop& loop = *polygon.loop(i);
    PutCount(out, static_cast<std::size_t>(loop.num_vertices()));
    for (int v = 0; v < loop.num_vertices(); ++v) PutPoint(out, loop.vertex(v));
  }
}

template <class T>
void PutS2(std::string& out, const T& geometry) {
  Encoder e;
  geometry.Encode(&e);
  out.append(e.base(), e.length());
}

// Copies the bits of the three coordinates, 24 bytes in all, so a point comes back exactly. The
// bytes are in the machine's own order, unlike counts, and the size is what the decoder divides by
// when it checks vertex counts.
void PutPoint(std::string& out, const S2Point& p) {
  for (int i = 0; i < 3; ++i) {
    char b[8];
    const double d = p[i];
    std::memcpy(b, &d, 8);
    out.append(b, 8);
  }
}

}  // namespace

Shape::~Shape() = default;

std::string Shape::Type() const { return TypeName(kind_); }

// The single kinds read element 0 with at(), which throws if the geometry is absent, so a shape
// must hold at least one element of its kind before this is called.
vesko::Result<std::string> Shape::Value() const {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = TypeName(kind_);
  switch (kind_) {
    case ShapeType::kPoint:
      j["coordinates"] = Position(points_.at(0));
      break;
    case ShapeType::kMultiPoint: {
      nlohmann::json ps = nlohmann::json::array();
      for (const auto& p : points_) ps.push_back(Position(p));
      j["coordinates"] = std::move(ps);
      break;
    }
    case ShapeType::kLineString:
      j["coordinates"] = Line(*polylines_.at(0));
      break;
    case ShapeType::kMultiLineString: {
      nlohmann::json ls = nlohmann::json::array();
      for (const auto& l : polylines_) ls.push_back(Line(*l));
      j["coordinates"] = std::move(ls);
      break;
    }
    case ShapeType::kPolygon:
      j["coordinates"] = Rings(*polygons_.at(0));
      break;
    case ShapeType::kMultiPolygon: {
      nlohmann::json ps = nlohmann::json::array();
      for (const auto& p : polygons_) ps.push_back(Rings(*p));
      j["coordinates"] = std::move(ps);
      break;
    }
    case ShapeType::kCircle:
      j["coordinates"] = Position(cap_.center());
      // A radius text kept with the shape is returned unchanged. Without one, as after decoding,
      // which fills only the cap, the text is computed in metres from the cap's angle.
      j["radius"] = radius_.empty() ? fmt::format("{}m", RadiusMetres(cap_)) : radius_;
      break;
    case ShapeType::kEnvelope:
      // Two corners, top left and then bottom right: longitudes 10 to 20 with latitudes 30 to 40
      // give [[10,40],[20,30]]. For a box across the antimeridian the first longitude is the
      // larger one.
      j["coordinates"] = nlohmann::json::array(
          {nlohmann::json::array({Clean(S1Angle::Radians(rect_.lng().lo()).degrees()),
                                  Clean(S1Angle::Radians(rect_.lat().hi()).degrees())}),
           nlohmann::json::array({Clean(S1Angle::Radians(rect_.lng().hi()).degrees()),
                                  Clean(S1Angle::Radians(rect_.lat().lo()).degrees())})});
      break;
    case ShapeType::kGeometryCollection: {
      nlohmann::json gs = nlohmann::json::array();
      for (const auto& m : members_) {
        VESKO_ASSIGN_OR_RETURN(std::string text, m->Value());
        // A member's Value() is already serialised, so it is parsed back to be nested as an
        // object; inserting the string itself would produce a quoted text inside the array.
        gs.push_back(nlohmann::json::parse(text));
      }
      j["geometries"] = std::move(gs);
      break;
    }
  }
  return j.dump();
}

// Joins the latitude-longitude bounds of all regions, starting from the empty rectangle, which
// leaves any other unchanged in a union. Points at longitudes 170 and -170 give a box 20 degrees
// wide across the antimeridian. The result is null if nothing added any area or point.
std::shared_ptr<const korvi::GeoJSON> Shape::BoundingBox() const {
  S2LatLngRect bound = S2LatLngRect::Empty();
  ForEachRegion(*this, [&](const S2Region& r, const S2Point* p) {
    bound = bound.Union(p ? S2LatLngRect::FromPoint(S2LatLng(*p)) : r.GetRectBound());
  });
  if (bound.is_empty()) return nullptr;
  return NewEnvelope(bound);
}

vesko::Result<bool> Shape::Intersects(const korvi::GeoJSON& other) const {
  VESKO_ASSIGN_OR_RETURN(const Shape* o, AsShape(other));
  if (kind_ == ShapeType::kCircle && o->kind_ == ShapeType::kCircle) return cap_.Intersects(o->cap_);
  if (kind_ == ShapeType::kCircle && IsPoints(*o)) {
    return std::any_of(o->points_.begin(), o->points_.end(), [&](const S2Point& p) { return cap_.Contains(p); });
  }
  // Intersection is symmetric, so the operands can be swapped. The second call has the circle on
  // the left and ends in the branch above, so it cannot recurse again.
  if (o->kind_ == ShapeType::kCircle && IsPoints(*this)) return o->Intersects(*this);
  Indexed a, b;
  AddTo(*this, a);
  AddTo(*o, b);
  return S2BooleanOperation::Intersects(a.index, b.index);
}

// Asks whether this shape contains `other`, so the operands cannot be swapped as in Intersects. A
// circle must contain all points of a multipoint, where one was enough for intersection. Points on
// the left go through the indexes.
vesko::Result<bool> Shape::Contains(const korvi::GeoJSON& other) const {
  VESKO_ASSIGN_OR_RETURN(const Shape* o, AsShape(other));
  if (kind_ == ShapeType::kCircle && o->kind_ == ShapeType::kCircle) return cap_.Contains(o->cap_);
  if (kind_ == ShapeType::kCircle && IsPoints(*o)) {
    return std::all_of(o->points_.begin(), o->points_.end(), [&](const S2Point& p) { return cap_.Contains(p); });
  }
  Indexed a, b;
  AddTo(*this, a);
  AddTo(*o, b);
  return S2BooleanOperation::Contains(a.index, b.index);
}

// Returns two disjoint lists of cell ids: first the cells wholly inside the shape, then those that
// may only partly overlap it. A match on the first kind needs no exact geometry test. `max_cells`
// applies to each region separately, so a multipolygon can yield more in total.
std::pair<korvi::CellList, korvi::CellList> Shape::Cells(int max_cells) const {
  S2RegionCoverer::Options options;
  options.set_max_level(kMaxCellLevel);
  options.set_max_cells(max_cells);
  S2RegionCoverer coverer(options);
  S2CellUnion covering, interior;
  ForEachRegion(*this, [&](const S2Region& r, const S2Point* p) {
    // A point has no inside, so it adds one cell at the finest level in use, and only to the
    // covering. It ends up in the second list unless another member's interior already covers it.
    if (p) {
      covering = covering.Union(S2CellUnion({S2CellId(*p).parent(kMaxCellLevel)}));
      return;
    }
    covering = covering.Union(coverer.GetCovering(r));
    interior = interior.Union(coverer.GetInteriorCovering(r));
  });
  // Subtracting splits cells where needed: if the covering has a cell and the interior has one of
  // its four children, the other three children remain here.
  const S2CellUnion cross = covering.Difference(interior);
  std::pair<korvi::CellList, korvi::CellList> out;
  out.first.reserve(interior.size());
  for (S2CellId id : interior) out.first.push_back(id.id());
  out.second.reserve(cross.size());
  for (S2CellId id : cross) out.second.push_back(id.id());
  return out;
}

// Indexing allows more cells than querying, which follows the outline more closely at the price of
// more entries per shape; fewer cells keep a query's list short.
std::pair<korvi::CellList, korvi::CellList> Shape::IndexCells() const { return Cells(20); }
std::pair<korvi::CellList, korvi::CellList> Shape::QueryCells() const { return Cells(8); }

// Points are indexed with the caller's options as given. The terms of all parts are joined in one
// list without removing repeats, so parts lying close together can contribute the same term twice.
std::vector<std::string> Shape::IndexTokens(const S2RegionTermIndexer::Options& options) const {
  S2RegionTermIndexer points(options);
  // Region terms need an indexer that is not limited to points.
  S2RegionTermIndexer::Options region_options = options;
  region_options.set_index_contains_points_only(false);
  S2RegionTermIndexer regions(region_options);
  std::vector<std::string> out;
  ForEachRegion(*this, [&](const S2Region& r, const S2Point* p) {
    auto terms = p ? points.GetIndexTerms(*p, "") : regions.GetIndexTerms(r, "");
    for (auto& t : terms) out.push_back(std::move(t));
  });
  return out;
}

// Pass the same options as for indexing: levels and marker decide how terms are spelled, and terms
// made with different ones will not meet.
std::vector<std::string> Shape::QueryTokens(const S2RegionTermIndexer::Options& options) const {
  S2RegionTermIndexer indexer(options);
  std::vector<std::string> out;
  ForEachRegion(*this, [&](const S2Region& r, const S2Point* p) {
    auto terms = p ? indexer.GetQueryTerms(*p, "") : indexer.GetQueryTerms(r, "");
    for (auto& t : terms) out.push_back(std::move(t));
  });
  return out;
}

std::string Shape::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

// Appends one byte for the kind and then a body that depends on it. The byte is the enumerator's
// numeric value, which Decoding::Run accepts from 1 to 9, so renumbering ShapeType would make
// stored encodings unreadable.
void Shape::EncodeTo(std::string& out) const {
  out.push_back(static_cast<char>(kind_));
  switch (kind_) {
    case ShapeType::kPoint:
      PutPoint(out, points_.at(0));
      return;
    case ShapeType::kMultiPoint:
      PutCount(out, points_.size());
      for (const auto& p : points_) PutPoint(out, p);
      return;
    case ShapeType::kLineString:
      PutLine(out, *polylines_.at(0));
      return;
    case ShapeType::kMultiLineString:
      PutCount(out, polylines_.size());
      for (const auto& l : polylines_) PutLine(out, *l);
      return;
    case ShapeType::kPolygon:
      PutPolygon(out, *polygons_.at(0));
      return;
    case ShapeType::kMultiPolygon:
      PutCount(out, polygons_.size());
      for (const auto& p : polygons_) PutPolygon(out, *p);
      return;
    case ShapeType::kGeometryCollection: {
      PutCount(out, members_.size());
      std::vector<std::string> parts;
      parts.reserve(members_.size());
      // Members are encoded first because their lengths precede the bodies. Two points of 1 + 24 =
      // 25 bytes each give 1 (kind) + 4 (count) + 8 (lengths) + 50 (bodies) = 63 bytes.
      for (const auto& m : members_) parts.push_back(m->Encode());
      for (const auto& p : parts) PutCount(out, p.size());
      for (const auto& p : parts) out += p;
      return;
    }
    case ShapeType::kCircle:
      PutS2(out, cap_);
      return;
    case ShapeType::kEnvelope:
      PutS2(out, rect_);
      return;
  }
}

// ---- decoding ----

struct Decoding {
  // Decodes one shape that must take up all of `bytes`. `depth` is 0 for the outermost shape and
  // grows by one for each collection entered.
  static vesko::Result<std::shared_ptr<const Shape>> Run(std::string_view bytes, int depth);
};

namespace {

vesko::Error Corrupt(std::string_view what) { return vesko::Error(fmt::format("corrupt shape encoding: {}", what)); }

// A read position over borrowed bytes: each successful read removes what it used from the front of
// `rest`. After an error the position means nothing and decoding has to stop. The bytes must
// outlive the cursor.
struct Cursor {
  std::string_view rest;

  // The bytes are taken as unsigned before shifting; a plain char of 0x80 or more could be
  // negative and would spoil the higher bits.
  vesko::Result<std::uint32_t> Count() {
    if (rest.size() < 4) return std::unexpected(Corrupt("count past the end"));
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    rest.remove_prefix(4);
    if (v > 0x7fffffff) return std::unexpected(Corrupt("negative count"));
    return v;
  }

  // Checks the length before touching the data and copies with memcpy because the doubles may sit
  // at any alignment. NaN and infinity are refused here, and a vector off the unit sphere after
  // that, since S2 geometry assumes unit vectors.
  vesko::Result<S2Point> Point() {
    if (rest.size() < 24) return std::unexpected(Corrupt("point past the end"));
    S2Point p;
    for (int i = 0; i < 3; ++i) {
      double d;
      std::memcpy(&d, rest.data() + 8 * i, 8);
      if (!std::isfinite(d)) return std::unexpected(Corrupt("point is not finite"));
      p[i] = d;
    }
    rest.remove_prefix(24);
    if (!S2::IsUnitLength(p)) return std::unexpected(Corrupt("point is not unit length"));
    return p;
  }

  // For types that S2 decodes itself. Their size is not written in front, so it is found from what
  // the decoder leaves over: 40 bytes before and 7 after means 33 were used.
  template <class T>
  vesko::Status S2(T& geometry) {
    Decoder d(rest.data(), rest.size());
    if (!geometry.Decode(&d)) return std::unexpected(Corrupt("bad geometry"));
    const std::size_t used = rest.size() - d.avail();
    rest.remove_prefix(used);
    return vesko::Ok();
  }
};

// FindValidationError returns true when there is a problem. Decoding builds its geometry with S2's
// debug checks disabled so that damaged input reaches this test and becomes an error result, not
// an abort.
template <class T>
vesko::Status Check(const T& geometry) {
  S2Error error;
  if (geometry.FindValidationError(&error)) return std::unexpected(Corrupt(error.text()));
  return vesko::Ok();
}

}  // namespace

vesko::Result<std::shared_ptr<const Shape>> Decoding::Run(std::string_view bytes, int depth) {
  // The ban on nested collections further down is applied only after a member has been decoded, so
  // this limit is what bounds the recursion on deeply nested input.
  if (depth > kMaxNesting) return std::unexpected(Corrupt("nested too deeply"));
  if (bytes.empty()) return std::unexpected(Corrupt("empty"));
  const auto type = static_cast<unsigned char>(bytes[0]);
  if (type < 1 || type > 9) return std::unexpected(Corrupt(fmt::format("unknown type {}", type)));
  Cursor c{bytes.substr(1)};
  std::shared_ptr<Shape> s(new Shape(static_cast<ShapeType>(type)));
  auto vertices = [&](std::size_t min) -> vesko::Result<std::vector<S2Point>> {
    VESKO_ASSIGN_OR_RETURN(std::uint32_t n, c.Count());
    // A vertex takes 24 bytes, so 100 remaining bytes allow at most 4. Testing this before
    // reserve() keeps a damaged count from requesting a huge allocation.
    if (n < min || n > c.rest.size() / 24) return std::unexpected(Corrupt("bad vertex count"));
    std::vector<S2Point> v;
    v.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      VESKO_ASSIGN_OR_RETURN(S2Point p, c.Point());
      v.push_back(p);
    }
    return v;
  };
  auto polyline = [&]() -> vesko::Status {
    VESKO_ASSIGN_OR_RETURN(std::vector<S2Point> v, vertices(2));
    auto l = std::make_unique<S2Polyline>(v, S2Debug::DISABLE);
    VESKO_RETURN_IF_ERROR(Check(*l));
    s->polylines_.push_back(std::move(l));
    return vesko::Ok();
  };
  auto polygon = [&]() -> vesko::Status {
    VESKO_ASSIGN_OR_RETURN(std::uint32_t loops_n, c.Count());
    // Every loop needs at least its 4-byte vertex count, which bounds the loop count before any
    // loop is read.
    if (loops_n == 0 || loops_n > c.rest.size() / 4) return std::unexpected(Corrupt("bad loop count"));
    std::vector<std::unique_ptr<S2Loop>> loops;
    for (std::uint32_t i = 0; i < loops_n; ++i) {
      VESKO_ASSIGN_OR_RETURN(std::vector<S2Point> v, vertices(3));
      auto loop = std::make_unique<S2Loop>(v, S2Debug::DISABLE);
      // Each loop is validated on its own before the polygon works out how they nest; the check on
      // the polygon afterwards covers how the loops relate, such as crossings between them.
      VESKO_RETURN_IF_ERROR(Check(*loop));
      loops.push_back(std::move(loop));
    }
    auto p = std::make_unique<S2Polygon>();
    p->set_s2debug_override(S2Debug::DISABLE);
    // The loops were written as the polygon keeps them: interior on the left.
    p->InitOriented(std::move(loops));
    VESKO_RETURN_IF_ERROR(Check(*p));
    s->polygons_.push_back(std::move(p));
    return vesko::Ok();
  };
  switch (static_cast<ShapeType>(type)) {
    case ShapeType::kPoint: {
      VESKO_ASSIGN_OR_RETURN(S2Point p, c.Point());
      s->points_.push_back(p);
      break;
    }
    case ShapeType::kMultiPoint: {
      VESKO_ASSIGN_OR_RETURN(std::uint32_t n, c.Count());
      if (n == 0 || n > c.rest.size() / 24) return std::unexpected(Corrupt("bad point count"));
      for (std::uint32_t i = 0; i < n; ++i) {
        VESKO_ASSIGN_OR_RETURN(S2Point p, c.Point());
        s->points_.push_back(p);
      }
      break;
    }
    case ShapeType::kLineString:
      VESKO_RETURN_IF_ERROR(polyline());
      break;
    case ShapeType::kMultiLineString: {
      VESKO_ASSIGN_OR_RETURN(std::uint32_t n, c.Count());
      // A loose bound, since a line takes far more than one byte. A count that passes but is too
      // high fails in polyline() once the bytes run out.
      if (n == 0 || n > c.rest.size()) return std::unexpected(Corrupt("bad line count"));
      for (std::uint32_t i = 0; i < n; ++i) VESKO_RETURN_IF_ERROR(polyline());
      break;
    }
    case ShapeType::kPolygon:
      VESKO_RETURN_IF_ERROR(polygon());
      break;
    case ShapeType::kMultiPolygon: {
      VESKO_ASSIGN_OR_RETURN(std::uint32_t n, c.Count());
      if (n == 0 || n > c.rest.size()) return std::unexpected(Corrupt("bad polygon count"));
      for (std::uint32_t i = 0; i < n; ++i) VESKO_RETURN_IF_ERROR(polygon());
      break;
    }
    case ShapeType::kGeometryCollection: {
      VESKO_ASSIGN_OR_RETURN(std::uint32_t n, c.Count());
      // A member takes at least 5 bytes, 4 for its length and 1 for its kind. In the 63-byte
      // example of two points, 58 bytes remain here, so up to 11 members would pass.
      if (n == 0 || n > c.rest.size() / 5) return std::unexpected(Corrupt("bad member count"));
      std::vector<std::uint32_t> lengths(n);
      std::size_t total = 0;
      for (auto& len : lengths) {
        VESKO_ASSIGN_OR_RETURN(len, c.Count());
        if (len == 0) return std::unexpected(Corrupt("empty member"));
        total += len;
      }
      // All lengths are summed and compared before any body is decoded, so the substr and
      // remove_prefix calls below stay within the bytes: 25 + 25 must equal the 50 left.
      if (total != c.rest.size()) return std::unexpected(Corrupt("member lengths disagree with the bytes"));
      for (std::uint32_t len : lengths) {
        // The member sees only its own slice, and the test for trailing bytes in the nested call
        // makes it use that slice completely. A wrong length cannot shift the following members
        // unnoticed.
        VESKO_ASSIGN_OR_RETURN(auto m, Run(c.rest.substr(0, len), depth + 1));
        if (m->Kind() == ShapeType::kGeometryCollection) return std::unexpected(Corrupt("nested collection"));
        c.rest.remove_prefix(len);
        s->members_.push_back(std::move(m));
      }
      break;
    }
    case ShapeType::kCircle:
      VESKO_RETURN_IF_ERROR(c.S2(s->cap_));
      if (!s->cap_.is_valid()) return std::unexpected(Corrupt("bad circle"));
      break;
    case ShapeType::kEnvelope:
      VESKO_RETURN_IF_ERROR(c.S2(s->rect_));
      if (!s->rect_.is_valid()) return std::unexpected(Corrupt("bad envelope"));
      break;
  }
  // Applies to all kinds: leftover bytes mean the encoding is longer than its contents explain, so
  // it is refused rather than partly accepted.
  if (!c.rest.empty()) return std::unexpected(Corrupt("trailing bytes"));
  // The shape is filled through a non-const pointer and becomes const on return. On an earlier
  // error the half-filled shape is released with `s` and never reaches the caller.
  return std::shared_ptr<const Shape>(std::move(s));
}

vesko::Result<std::shared_ptr<const Shape>> Decode(std::string_view bytes) { return Decoding::Run(bytes, 0); }

}  // namespace vesko::platform::geojson
