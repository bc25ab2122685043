// Building shapes from coordinates and from GeoJSON text, with the checks
// that keep invalid geometry away from S2.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <s2/s2debug.h>
#include <s2/s2error.h>
#include <s2/s2latlng.h>
#include <s2/s2loop.h>
#include <s2/s2pointutil.h>

#include "platform/geojson/geojson.h"

namespace vesko::platform::geojson {

// Clears a process-wide S2 flag, so it affects other S2 users in the same process too. kS2DebugOff
// below calls it during static initialization.
void DisableS2DebugChecks() { FLAGS_s2debug = false; }

namespace {

// S2 is built with its debug checks on; they abort on invalid input instead
// of reporting it, and every shape here is validated by this library.
[[maybe_unused]] const bool kS2DebugOff = (DisableS2DebugChecks(), true);

// Accepts exactly [lon, lat] with the limits included. The size test comes first because the
// others read p[0] and p[1]; NaN and infinity fail the finite tests.
bool ValidPosition(const std::vector<double>& p) {
  return p.size() == 2 && std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] >= -180 && p[0] <= 180 &&
         p[1] >= -90 && p[1] <= 90;
}

// Positions carry longitude first, S2LatLng takes latitude first; the swap happens here.
S2Point ToPoint(double lon, double lat) { return S2LatLng::FromDegrees(lat, lon).Normalized().ToPoint(); }

vesko::Result<S2Point> PointOf(const std::vector<double>& p) {
  if (!ValidPosition(p)) return vesko::Fail("invalid position: coordinates must be finite [lon, lat] in range");
  return ToPoint(p[0], p[1]);
}

vesko::Result<std::vector<S2Point>> PointsOf(const std::vector<std::vector<double>>& positions) {
  std::vector<S2Point> out;
  out.reserve(positions.size());
  for (const auto& p : positions) {
    // The first bad position ends the conversion with its error, and no partial list is returned.
    VESKO_ASSIGN_OR_RETURN(S2Point point, PointOf(p));
    out.push_back(point);
  }
  return out;
}

// S2 leaves the edge between antipodal vertices undefined.
vesko::Status NoAntipodalEdges(const std::vector<S2Point>& v, bool closed) {
  // A closed ring has an extra edge from the last vertex to the first: 4 vertices make 4 edges
  // closed and 3 open. The open case needs at least one vertex, or the unsigned subtraction wraps;
  // PolylineOf checks for two beforehand.
  const std::size_t edges = closed ? v.size() : v.size() - 1;
  for (std::size_t i = 0; i < edges; ++i) {
    // The small tolerance also catches pairs that rounding leaves just short of opposite. [0, 0]
    // and [180, 0] are half a circle apart and fail.
    if (v[i].Angle(v[(i + 1) % v.size()]) > M_PI - 1e-12) return vesko::Fail("antipodal vertices on one edge");
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<S2Polyline>> PolylineOf(const std::vector<std::vector<double>>& positions) {
  if (positions.size() < 2) return vesko::Fail("linestring needs at least 2 positions");
  VESKO_ASSIGN_OR_RETURN(std::vector<S2Point> points, PointsOf(positions));
  VESKO_RETURN_IF_ERROR(NoAntipodalEdges(points, false));
  // With checking disabled, construction doesn't abort on bad input, and the explicit validation
  // below can return the problem as an error. Two equal positions in a row are one such case.
  auto line = std::make_unique<S2Polyline>(points, S2Debug::DISABLE);
  S2Error error;
  if (line->FindValidationError(&error)) return vesko::Fail(fmt::format("invalid linestring: {}", error.text()));
  return line;
}

vesko::Result<std::unique_ptr<S2Polygon>> PolygonOf(const std::vector<std::vector<std::vector<double>>>& rings) {
  if (rings.empty()) return vesko::Fail("polygon needs at least one ring");
  std::vector<std::unique_ptr<S2Loop>> loops;
  loops.reserve(rings.size());
  for (const auto& ring : rings) {
    VESKO_ASSIGN_OR_RETURN(std::vector<S2Point> points, PointsOf(ring));
    // A closed ring repeats its first vertex; S2 loops are implicitly closed.
    if (points.size() > 1 && points.front() == points.back()) points.pop_back();
    // Counted after the closing vertex is dropped: a closed triangle has 4 positions and leaves 3.
    // A ring given without its closing position is accepted as well.
    if (points.size() < 3) return vesko::Fail("polygon ring needs at least 3 distinct positions");
    VESKO_RETURN_IF_ERROR(NoAntipodalEdges(points, true));
    auto loop = std::make_unique<S2Loop>(points, S2Debug::DISABLE);
    S2Error error;
    // Finds faults within a single ring, such as edges that cross or a repeated vertex.
    if (loop->FindValidationError(&error)) return vesko::Fail(fmt::format("invalid polygon ring: {}", error.text()));
    // GeoJSON producers disagree on winding; the smaller side is the
    // interior a person drawing the ring means.
    loop->Normalize();
    loops.push_back(std::move(loop));
  }
  auto polygon = std::make_unique<S2Polygon>();
  // Must precede InitNested, which would otherwise run its own debug check on the loops.
  polygon->set_s2debug_override(S2Debug::DISABLE);
  // Nesting is worked out from the loops themselves, so a ring inside another becomes a hole
  // whatever its place in the list. This relies on the loops having been normalized above.
  polygon->InitNested(std::move(loops));
  S2Error error;
  // The rings passed one by one; this checks them against each other, for example for crossings.
  if (polygon->FindValidationError(&error)) return vesko::Fail(fmt::format("invalid polygon: {}", error.text()));
  return polygon;
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Creates the Shape objects for the functions below and fills in their fields. Callers get
// pointers to const, so a shape is filled in before it is handed out.
struct Builder {
  static std::shared_ptr<Shape> Make(ShapeType kind) { return std::shared_ptr<Shape>(new Shape(kind)); }

  // The coordinates are nested as polygons, rings or lines, positions, numbers, and simpler types
  // use the first element of the outer levels. The point [5, 50] is {{{{5, 50}}}}. The type name
  // is matched without regard to case.
  static vesko::Result<std::shared_ptr<const Shape>> FromCoordinates(const CoordinateList& c, std::string_view type) {
    const std::string t = Lower(type);
    // Points into `c`, without a copy; null when the outer levels are empty. The list it points to
    // may itself be empty, so callers check its size.
    auto first_positions = [&]() -> const std::vector<std::vector<double>>* {
      if (c.empty() || c[0].empty()) return nullptr;
      return &c[0][0];
    };
    if (t == "point") {
      const auto* ps = first_positions();
      if (!ps || ps->size() != 1) return vesko::Fail("point needs one position");
      auto s = Make(ShapeType::kPoint);
      VESKO_ASSIGN_OR_RETURN(S2Point p, PointOf((*ps)[0]));
      s->points_.push_back(p);
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "multipoint") {
      const auto* ps = first_positions();
      if (!ps || ps->empty()) return vesko::Fail("multipoint needs at least one position");
      auto s = Make(ShapeType::kMultiPoint);
      VESKO_ASSIGN_OR_RETURN(s->points_, PointsOf(*ps));
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "linestring") {
      const auto* ps = first_positions();
      // Covers just the missing list; a list with one position gets the same message from
      // PolylineOf.
      if (!ps) return vesko::Fail("linestring needs at least 2 positions");
      auto s = Make(ShapeType::kLineString);
      VESKO_ASSIGN_OR_RETURN(auto line, PolylineOf(*ps));
      s->polylines_.push_back(std::move(line));
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "multilinestring") {
      if (c.empty() || c[0].empty()) return vesko::Fail("multilinestring needs at least one line");
      auto s = Make(ShapeType::kMultiLineString);
      // The lines sit side by side in c[0], where a polygon has its rings. One bad line fails the
      // whole shape.
      for (const auto& line : c[0]) {
        VESKO_ASSIGN_OR_RETURN(auto l, PolylineOf(line));
        s->polylines_.push_back(std::move(l));
      }
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "polygon") {
      if (c.empty()) return vesko::Fail("polygon needs at least one ring");
      auto s = Make(ShapeType::kPolygon);
      // An empty ring list is rejected by PolygonOf.
      VESKO_ASSIGN_OR_RETURN(auto p, PolygonOf(c[0]));
      s->polygons_.push_back(std::move(p));
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "multipolygon") {
      if (c.empty()) return vesko::Fail("multipolygon needs at least one polygon");
      auto s = Make(ShapeType::kMultiPolygon);
      // Each outer element is one polygon with its own rings, validated separately from the
      // others.
      for (const auto& rings : c) {
        VESKO_ASSIGN_OR_RETURN(auto p, PolygonOf(rings));
        s->polygons_.push_back(std::move(p));
      }
      return std::shared_ptr<const Shape>(std::move(s));
    }
    if (t == "envelope") {
      const auto* ps = first_positions();
      if (!ps || ps->size() != 2) return vesko::Fail("envelope needs 2 positions");
      // Checked here because the corners go straight into intervals and don't pass through
      // PointOf.
      for (const auto& p : *ps) {
        if (!ValidPosition(p)) return vesko::Fail("invalid position: coordinates must be finite [lon, lat] in range");
      }
      // [[left, top], [right, bottom]]; a left edge east of the right one
      // crosses the 180° meridian.
      const double left = (*ps)[0][0], top = (*ps)[0][1], right = (*ps)[1][0], bottom = (*ps)[1][1];
      // Ordering the two latitudes accepts corners given bottom first.
      const R1Interval lat(S1Angle::Degrees(std::min(top, bottom)).radians(),
                           S1Angle::Degrees(std::max(top, bottom)).radians());
      // -180 to 180 is spelled out as the full circle. Otherwise the order of the edges matters:
      // 170 to -170 is the 20 degrees across the meridian, while -170 to 170 is the other 340.
      S1Interval lng = left == -180 && right == 180 ? S1Interval::Full()
                                                    : S1Interval(S1Angle::Degrees(left).radians(),
                                                                 S1Angle::Degrees(right).radians());
      S2LatLngRect rect(lat, lng);
      if (!rect.is_valid()) return vesko::Fail("invalid envelope");
      return std::shared_ptr<const Shape>(NewEnvelope(rect));
    }
    // A circle needs a radius and a collection needs members, neither of which fits in a
    // coordinate list.
    if (t == "circle" || t == "geometrycollection") {
      return vesko::Fail(fmt::format("shape type {} needs its own constructor", t));
    }
    return vesko::Fail(fmt::format("unknown shape type: {}", t));
  }

  // Builds a circle from [lon, lat] and a radius text that `parse_distance` turns into metres. A
  // parse error is passed on inside this function's own message.
  static vesko::Result<std::shared_ptr<const Shape>> Circle(std::span<const double> center, std::string_view radius,
                                                            DistanceParser parse_distance) {
    if (center.size() != 2) return vesko::Fail("circle needs a center");
    if (radius.empty()) return vesko::Fail("circle needs a radius");
    VESKO_ASSIGN_OR_RETURN(S2Point c, PointOf(std::vector<double>(center.begin(), center.end())));
    auto metres = parse_distance(radius);
    if (!metres) return vesko::Fail(fmt::format("invalid circle radius: {}", metres.error().text()));
    // Zero is allowed and gives a circle of just its center; NaN, infinity and negative values are
    // not.
    if (!std::isfinite(*metres) || *metres < 0) return vesko::Fail("invalid circle radius");
    auto s = Make(ShapeType::kCircle);
    // Distance over the earth's radius is the angle in radians, so a radius of kEarthRadiusMetres
    // gives 1. The cap at pi, the whole sphere, keeps larger distances meaningful.
    s->cap_ = S2Cap(c, S1ChordAngle(S1Angle::Radians(std::min(*metres / kEarthRadiusMetres, M_PI))));
    // The text is kept as given, since the cap holds an angle and not the unit the caller wrote.
    s->radius_ = std::string(radius);
    return std::shared_ptr<const Shape>(std::move(s));
  }

  static vesko::Result<std::shared_ptr<const Shape>> Collection(std::vector<std::shared_ptr<const Shape>> members) {
    // Both ways to a collection, records and GeoJSON, end here, so this is where an empty one is
    // refused.
    if (members.empty()) return vesko::Fail("geometry collection needs at least one member");
    auto s = Make(ShapeType::kGeometryCollection);
    s->members_ = std::move(members);
    return std::shared_ptr<const Shape>(std::move(s));
  }

  // Does not check the rectangle. FromCoordinates tests is_valid() before it calls; other callers
  // must bring a valid one.
  static std::shared_ptr<const Shape> Envelope(const S2LatLngRect& rect) {
    auto s = Make(ShapeType::kEnvelope);
    s->rect_ = rect;
    return s;
  }
};

vesko::Result<std::shared_ptr<const Shape>> NewShape(const CoordinateList& coordinates, std::string_view type) {
  return Builder::FromCoordinates(coordinates, type);
}

vesko::Result<std::shared_ptr<const Shape>> NewCircle(std::span<const double> center, std::string_view radius,
                                                      DistanceParser parse_distance) {
  return Builder::Circle(center, radius, parse_distance);
}

// A circle takes its center and radius from the record; other types use the coordinates. A record
// that names a geometry collection fails in NewShape, so collections can't be nested this way.
vesko::Result<std::shared_ptr<const Shape>> FromRecord(const ShapeRecord& record, DistanceParser parse_distance) {
  if (Lower(record.Type) == "circle") return NewCircle(record.Center, record.Radius, parse_distance);
  return NewShape(record.Coordinates, record.Type);
}

vesko::Result<std::shared_ptr<const Shape>> NewGeometryCollection(std::span<const ShapeRecord> records,
                                                                  DistanceParser parse_distance) {
  std::vector<std::shared_ptr<const Shape>> members;
  members.reserve(records.size());
  for (const ShapeRecord& r : records) {
    // The first record that fails ends the build with its error; members built so far are
    // released.
    VESKO_ASSIGN_OR_RETURN(auto m, FromRecord(r, parse_distance));
    members.push_back(std::move(m));
  }
  return Builder::Collection(std::move(members));
}

std::shared_ptr<const Shape> NewEnvelope(const S2LatLngRect& rect) { return Builder::Envelope(rect); }

// ---- GeoJSON text ----

namespace {

// Checks the form only; finiteness and range are left to ValidPosition when the shape is built. A
// third number, such as an altitude, is rejected.
vesko::Result<std::vector<double>> ReadPosition(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number()) {
    return vesko::Fail("invalid position: want [lon, lat]");
  }
  return std::vector<double>{j[0].get<double>(), j[1].get<double>()};
}

vesko::Result<std::vector<std::vector<double>>> ReadPositions(const nlohmann::json& j) {
  if (!j.is_array()) return vesko::Fail("invalid coordinates: want a list of positions");
  std::vector<std::vector<double>> out;
  out.reserve(j.size());
  for (const auto& p : j) {
    VESKO_ASSIGN_OR_RETURN(auto pos, ReadPosition(p));
    out.push_back(std::move(pos));
  }
  return out;
}

// Reads one level more than ReadPositions: the rings of a polygon or the lines of a
// multilinestring.
vesko::Result<std::vector<std::vector<std::vector<double>>>> ReadLines(const nlohmann::json& j) {
  if (!j.is_array()) return vesko::Fail("invalid coordinates: want a list of lists of positions");
  std::vector<std::vector<std::vector<double>>> out;
  for (const auto& l : j) {
    VESKO_ASSIGN_OR_RETURN(auto line, ReadPositions(l));
    out.push_back(std::move(line));
  }
  return out;
}

// Reads the coordinates at the depth the type calls for, wraps them to the full nesting and leaves
// geometry checks to the builders. `member` is true for objects inside a collection.
vesko::Result<std::shared_ptr<const Shape>> FromJSON(const nlohmann::json& j, DistanceParser parse_distance,
                                                     bool member) {
  if (!j.is_object()) return vesko::Fail("invalid geojson: want an object");
  auto type_it = j.find("type");
  if (type_it == j.end() || !type_it->is_string()) return vesko::Fail("invalid geojson: missing type");
  const std::string type = Lower(type_it->get<std::string>());
  if (type == "geometrycollection") {
    // Members may not be collections, which limits this function's recursion to one level.
    if (member) return vesko::Fail("invalid geojson: nested geometry collection");
    auto g = j.find("geometries");
    if (g == j.end() || !g->is_array()) return vesko::Fail("invalid geojson: missing geometries");
    std::vector<std::shared_ptr<const Shape>> members;
    for (const auto& m : *g) {
      VESKO_ASSIGN_OR_RETURN(auto s, FromJSON(m, parse_distance, true));
      members.push_back(std::move(s));
    }
    return Builder::Collection(std::move(members));
  }
  auto c = j.find("coordinates");
  if (c == j.end()) return vesko::Fail("invalid geojson: missing coordinates");
  if (type == "circle") {
    auto r = j.find("radius");
    // The radius must be text, as it goes to `parse_distance`; a bare JSON number is refused.
    if (r == j.end() || !r->is_string()) return vesko::Fail("invalid geojson: circle needs a radius text");
    VESKO_ASSIGN_OR_RETURN(auto center, ReadPosition(*c));
    return NewCircle(center, r->get<std::string>(), parse_distance);
  }
  CoordinateList coords;
  if (type == "point") {
    VESKO_ASSIGN_OR_RETURN(auto p, ReadPosition(*c));
    // Three levels are added around a single position, two around a list of positions and one
    // around a list of lines, so that NewShape sees the same depth for each type.
    coords = {{{std::move(p)}}};
  } else if (type == "multipoint" || type == "linestring" || type == "envelope") {
    VESKO_ASSIGN_OR_RETURN(auto ps, ReadPositions(*c));
    coords = {{std::move(ps)}};
  } else if (type == "polygon" || type == "multilinestring") {
    VESKO_ASSIGN_OR_RETURN(auto ls, ReadLines(*c));
    coords = {std::move(ls)};
  } else if (type == "multipolygon") {
    if (!c->is_array()) return vesko::Fail("invalid coordinates: want a list of polygons");
    // The polygons already form the outermost level, so they are appended without wrapping. An
    // empty list passes here and is refused by NewShape.
    for (const auto& p : *c) {
      VESKO_ASSIGN_OR_RETURN(auto ls, ReadLines(p));
      coords.push_back(std::move(ls));
    }
  } else {
    return vesko::Fail(fmt::format("unknown shape type: {}", type));
  }
  return NewShape(coords, type);
}

// Deeply nested text would make the JSON reader recurse without bound.
bool TooDeep(std::string_view json) {
  // Counts open brackets in one pass without recursion. Brackets inside strings don't nest and are
  // skipped, so the text "[[[" as a string value adds no depth.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char ch = json[i];
    if (in_string) {
      // Skips the character after a backslash, so that an escaped quote doesn't end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') {
      // Depth equal to kMaxNesting is still allowed; the first bracket beyond it ends the scan.
      if (++depth > kMaxNesting) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

vesko::Result<std::shared_ptr<const Shape>> Parse(std::string_view json, DistanceParser parse_distance) {
  // Has to run before the parser, since the parser is what the depth limit protects.
  if (TooDeep(json)) return vesko::Fail("invalid geojson: nested too deeply");
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return vesko::Fail("invalid geojson: not json");
  return FromJSON(j, parse_distance, false);
}

}  // namespace vesko::platform::geojson
