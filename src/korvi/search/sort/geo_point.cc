/*
 * Reads points from JSON values, packs coordinates into 64-bit Morton hashes and back, and
 * measures distances between points. The functions keep no state; they share only the constants
 * below. A text goes through ExtractGeoPoint either whole to DecodeGeohash or, split at its first
 * comma, to ParseFloat, and `out` is written only once the whole value has been read. GeoPoint
 * holds longitude first, while the comma form gives latitude first.
 */
#include "korvi/search/sort/geo_point.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/util/extract.h"

namespace korvi::search {

namespace {

constexpr int kGeoBits = 32;
constexpr double kLonScale = static_cast<double>((1ULL << kGeoBits) - 1) / 360.0;
constexpr double kLatScale = static_cast<double>((1ULL << kGeoBits) - 1) / 180.0;
// Mean radius of the earth in kilometres.
constexpr double kEarthRadiusKm = 6371.0088;
constexpr double kPi = 3.14159265358979323846;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ParseFloat(std::string_view s, double& out) {
  // from_chars accepts neither leading spaces nor a plus sign, so both go first. The text must
  // then be used up: " 12.5 " gives 12.5, "12.5x" fails.
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

double ToRadians(double deg) { return deg * kPi / 180.0; }

}  // namespace

bool DecodeGeohash(std::string_view hash, GeoPoint& out) {
  static constexpr std::string_view kAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  if (hash.empty()) return false;
  double lat_lo = -90, lat_hi = 90, lon_lo = -180, lon_hi = 180;
  bool even = true;  // the first bit refines the longitude
  for (char c : hash) {
    const auto idx = kAlphabet.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (idx == std::string_view::npos) return false;
    // Five bits per character, high bit first, each halving one range. `even` runs on across
    // characters, as five is odd and the next character starts with the other axis. "s" has index
    // 24, bits 11000: both ranges shrink to 0..45, centre 22.5, 22.5.
    for (int bit = 4; bit >= 0; --bit) {
      const bool set = (idx >> bit) & 1;
      double& lo = even ? lon_lo : lat_lo;
      double& hi = even ? lon_hi : lat_hi;
      const double mid = (lo + hi) / 2;
      (set ? lo : hi) = mid;
      even = !even;
    }
  }
  out.lon = (lon_lo + lon_hi) / 2;
  out.lat = (lat_lo + lat_hi) / 2;
  return true;
}

bool ExtractGeoPoint(const nlohmann::json& value, GeoPoint& out) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto comma = text.find(',');
    if (comma == std::string::npos) return DecodeGeohash(text, out);
    double lat = 0, lon = 0;
    if (!ParseFloat(std::string_view(text).substr(0, comma), lat) ||
        !ParseFloat(std::string_view(text).substr(comma + 1), lon)) {
      return false;
    }
    out = {lon, lat};
    return true;
  }
  if (value.is_object()) {
    bool found_lon = false, found_lat = false;
    GeoPoint p;
    // A member without a number is passed over. If several names match, such as lon and lng, the
    // last number visited wins.
    for (const auto& [key, member] : value.items()) {
      if (vesko::EqualFoldASCII(key, "lat")) {
        auto [v, ok] = util::ExtractNumericValFloat64(member);
        if (ok) {
          p.lat = v;
          found_lat = true;
        }
      } else if (vesko::EqualFoldASCII(key, "lon") || vesko::EqualFoldASCII(key, "lng")) {
        auto [v, ok] = util::ExtractNumericValFloat64(member);
        if (ok) {
          p.lon = v;
          found_lon = true;
        }
      }
    }
    if (found_lon && found_lat) {
      out = p;
      return true;
    }
  }
  return false;
}

vesko::Result<double> ParseDistanceUnit(std::string_view name) {
  struct Unit {
    std::string_view short_name, long_name;
    double metres;
  };
  static constexpr Unit kUnits[] = {
      {"mm", "millimeters", 0.001},  {"cm", "centimeters", 0.01}, {"in", "inch", 0.0254},
      {"ft", "feet", 0.3048},        {"yd", "yards", 0.9144},     {"m", "meters", 1},
      {"km", "kilometers", 1000},    {"mi", "miles", 1609.344},   {"nm", "nauticalmiles", 1852},
  };
  // Names must match exactly, case included: "km" gives 1000, "KM" fails.
  for (const auto& u : kUnits) {
    if (name == u.short_name || name == u.long_name) return u.metres;
  }
  return vesko::Fail(fmt::format("unknown distance unit: {}", name));
}

std::uint64_t MortonHash(double lon, double lat) {
  // The cast drops the fraction: longitude 0 becomes 2147483647 and reads back as about
  // -0.00000004. Coordinates must lie within ±180 and ±90, or the grid number leaves its 32 bits.
  const auto x = static_cast<std::uint64_t>((lon + 180.0) * kLonScale);
  const auto y = static_cast<std::uint64_t>((lat + 90.0) * kLatScale);
  return numeric::Interleave(x, y);
}

double MortonUnhashLon(std::uint64_t hash) {
  return static_cast<double>(numeric::Deinterleave(hash)) / kLonScale - 180.0;
}

double MortonUnhashLat(std::uint64_t hash) {
  return static_cast<double>(numeric::Deinterleave(hash >> 1)) / kLatScale - 90.0;
}

double Haversin(double lon1, double lat1, double lon2, double lat2) {
  const double dlat = ToRadians(lat2 - lat1);
  const double dlon = ToRadians(lon2 - lon1);
  const double s1 = std::sin(dlat / 2);
  const double s2 = std::sin(dlon / 2);
  double h = s1 * s1 + std::cos(ToRadians(lat1)) * std::cos(ToRadians(lat2)) * s2 * s2;
  // Rounding can lift h just above 1 for opposite points, where asin would give NaN.
  if (h > 1) h = 1;
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(h));
}

}  // namespace korvi::search
