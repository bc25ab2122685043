// Reading a geo point out of a dynamically typed value: document values met
// by the mapping walk, and the point members of requests (sort and query
// locations) in decoded JSON.
#ifndef KORVI_GEO_EXTRACT_H_
#define KORVI_GEO_EXTRACT_H_

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "korvi/geo/geo.h"
#include "korvi/mapping/value/value.h"

namespace korvi::geo {

// Coordinate accessors that callers' own point types may offer. Each gives
// the coordinate, or nothing when the type has no such accessor; a type
// offers Lon() or Lng() for the longitude (Lon() wins when it has both).
class GeoPointLike {
 public:
  virtual ~GeoPointLike() = default;
  virtual std::optional<double> Lon() const { return std::nullopt; }
  virtual std::optional<double> Lng() const { return std::nullopt; }
  virtual std::optional<double> Lat() const { return std::nullopt; }
};

// The point a value describes, or nothing. The value passes through these
// stages in order, a later one overwriting coordinates an earlier one set;
// the point is found only when both coordinates were:
//   1. a list of exactly two numbers: [lon, lat];
//   2. a text with a comma: "lat, lon" (exactly two parts, each trimmed and
//      read in the C locale; NaN and infinities are not coordinates); a text
//      without a comma of at most 12 bytes: a geohash (the empty text is
//      (0, 0)); longer texts give nothing;
//   3. a map with text keys: "lon" (else "lng") and "lat", compared exactly;
//   4. a record: its visible members in declared order whose lower-cased
//      names begin with "lon" or "lng" (longitude) or "lat" (latitude);
//   5. `accessors`, the value's own coordinate accessors when its type has
//      any: whatever they give counts as found.
// Numbers are read with util::ExtractNumericValFloat64: anything but a
// number leaves its coordinate unset. A null value gives nothing at once.
// Ranges are not checked here but where points are used.
std::optional<Point> ExtractGeoPoint(const mapping::Value& value, const GeoPointLike* accessors = nullptr);

// The same rules for decoded JSON: arrays, strings and objects.
std::optional<Point> ExtractGeoPoint(const nlohmann::json& value);

}  // namespace korvi::geo

#endif  // KORVI_GEO_EXTRACT_H_
