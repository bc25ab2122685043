// The few geospatial helpers the geo-distance sort key needs: reading a
// point from a request value, distance units, the Morton hash of a stored
// point, and the great-circle distance.
#ifndef KORVI_SEARCH_SORT_GEO_POINT_H_
#define KORVI_SEARCH_SORT_GEO_POINT_H_

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace korvi::search {

struct GeoPoint {
  double lon = 0;
  double lat = 0;
};

// Reads a point from a decoded JSON value: a text without a comma is a
// geohash (the centre of its cell); a text with a comma is "lat, lon"; an
// object gives its members lat and lon (or lng), names compared without
// regard to case. Anything else, or a malformed value, gives false.
bool ExtractGeoPoint(const nlohmann::json& value, GeoPoint& out);

// The centre of a geohash cell; false for an empty text or a character
// outside the geohash alphabet.
bool DecodeGeohash(std::string_view hash, GeoPoint& out);

// Metres in one unit ("m", "km", "mi", ...); "unknown distance unit: %s".
vesko::Result<double> ParseDistanceUnit(std::string_view name);

// The Morton hash of a point (longitude bits at even positions, latitude
// bits at odd positions, 32 bits each), and back.
std::uint64_t MortonHash(double lon, double lat);
double MortonUnhashLon(std::uint64_t hash);
double MortonUnhashLat(std::uint64_t hash);

// Great-circle distance in kilometres between two points given in degrees.
double Haversin(double lon1, double lat1, double lon2, double lat2);

}  // namespace korvi::search

#endif  // KORVI_SEARCH_SORT_GEO_POINT_H_
