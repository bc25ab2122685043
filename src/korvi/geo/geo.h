// Geo points and the numeric routines around them. A point is a longitude
// and a latitude in degrees; it is indexed as a 64-bit Morton hash (the
// longitude's 32-bit cell number on the even bits, the latitude's on the odd
// bits), measured with a great-circle distance whose earth diameter depends
// on the latitude, and boxed for searches with a small tolerance.
//
// Lists and arguments put the longitude first; texts put the latitude first.
// Distances are metres everywhere except Haversin, which gives kilometres.
//
// Everything here is free of state; the few tables read are built once at
// program start, so all functions may run on any number of threads at once.
#ifndef KORVI_GEO_GEO_H_
#define KORVI_GEO_GEO_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace korvi::geo {

struct Point {
  double Lon = 0;
  double Lat = 0;
  bool operator==(const Point&) const = default;
};

// A box by its corners: top-left is (minimum longitude, maximum latitude),
// bottom-right (maximum longitude, minimum latitude). A top-left longitude
// greater than the bottom-right one means the box crosses the ±180° meridian.
struct Rect {
  double TopLeftLon = 0;
  double TopLeftLat = 0;
  double BottomRightLon = 0;
  double BottomRightLat = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr double kMinLon = -180;
inline constexpr double kMaxLon = 180;
inline constexpr double kMinLat = -90;
inline constexpr double kMaxLat = 90;
// Degrees; the equality margin of BoundingBoxContains.
inline constexpr double kTolerance = 1e-6;
// Metres; the radius RectFromPointDistance works with.
inline constexpr double kEarthRadius = 6371008.7714;
inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kRadiansToDegrees = 57.29577951308232;
// Longer texts without a comma are not read as geohashes.
inline constexpr std::size_t kGeoHashMaxLength = 12;

// The Morton hash of a point. Coordinates are not validated: each scaled
// coordinate is clamped to its 32-bit range and NaN counts as the minimum,
// so points outside the valid ranges hash onto the border cells.
std::uint64_t MortonHash(double lon, double lat);
// The south-west corner of the hash's cell: within one cell of the hashed
// point and never above it.
double MortonUnhashLon(std::uint64_t hash);
double MortonUnhashLat(std::uint64_t hash);

// Fail for NaN or a value outside [-180, 180] / [-90, 90] with
// "invalid longitude %f; must be between %f and %f" (latitude alike).
vesko::Status CheckLongitude(double lon);
vesko::Status CheckLatitude(double lat);

// True when the point lies in the box, each side widened by the tolerance.
// A box with min_lon > max_lon contains nothing: split boxes that cross the
// meridian before testing.
bool BoundingBoxContains(double lon, double lat, double min_lon, double min_lat, double max_lon, double max_lat);

// The box around the circle of `dist` metres about the point (0.07 m are
// added to every distance). It spans all longitudes when a pole lies within
// the distance and may cross the meridian. Fails for invalid coordinates.
vesko::Result<Rect> RectFromPointDistance(double lon, double lat, double dist);

// The box around the points; fails for the first invalid coordinate (each
// point's longitude, then its latitude) and for an empty list. Never crosses
// the meridian.
vesko::Result<Rect> BoundingRectangleForPolygon(std::span<const Point> points);

// A distance text: a number followed by one of the unit suffixes ("5km",
// "3mi", "2nm", "10yards"), or a bare number of metres. No blanks are
// trimmed; NaN and infinities are refused like any unparsable number.
vesko::Result<double> ParseDistance(std::string_view text);
// Metres in one unit named exactly by a suffix; "unknown distance unit: %s".
vesko::Result<double> ParseDistanceUnit(std::string_view name);

// The great-circle distance in kilometres between two points in degrees,
// with the earth's diameter taken at their mean latitude.
double Haversin(double lon1, double lat1, double lon2, double lat2);
// The earth's diameter in kilometres at a latitude in radians, from a table
// of 1025 entries between the equator and a pole; 0 for NaN.
double EarthDiameter(double lat_rad);

// The centre of a geohash cell. Never fails: the empty text is (0, 0), and a
// byte outside the alphabet (upper-case letters too) counts as "z".
Point DecodeGeoHash(std::string_view hash);

// A number text read in the C locale, whatever the process locale: an
// optional sign, digits with an optional point and exponent, nothing around
// them. NaN and infinities are refused ("parsing %q: invalid syntax"), as are
// numbers beyond the 64-bit float range ("parsing %q: value out of range").
vesko::Result<double> ParseFloat(std::string_view text);

}  // namespace korvi::geo

#endif  // KORVI_GEO_GEO_H_
