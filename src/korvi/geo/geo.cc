#include "korvi/geo/geo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::geo {

namespace {

// Hash steps per degree: 2^32 - 1 steps over the whole range, so that both
// ends of the range are cells of their own.
constexpr double kMaxCell = static_cast<double>((std::uint64_t{1} << 32) - 1);
constexpr double kLonScale = kMaxCell / 360;
constexpr double kLatScale = kMaxCell / 180;

constexpr double kMinLonRad = kMinLon * kDegreesToRadians;
constexpr double kMaxLonRad = kMaxLon * kDegreesToRadians;
constexpr double kMinLatRad = kMinLat * kDegreesToRadians;
constexpr double kMaxLatRad = kMaxLat * kDegreesToRadians;

// Diameters in kilometres from the equator (entry 0) to a pole (entry 1024).
// The inner entries are taken at i × π/2049 while EarthDiameter looks them up
// in steps of π/2048; distances, and with them filter results and sort
// values, depend on exactly these numbers.
using DiameterTable = std::array<double, 1025>;

DiameterTable BuildDiameters() {
  constexpr double a = 6378137;
  constexpr double b = 6356752.3142;
  constexpr double a2 = 40680631590769;
  constexpr double b2 = 40408299984087.055;
  DiameterTable t{};
  t[0] = 12756.274;
  t[1024] = 12713.5046284;
  for (int i = 1; i < 1024; ++i) {
    const double phi = i * std::numbers::pi / 2049;
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    // Squares through pow, as the table has always been computed.
    const double num = std::pow(a2 * c, 2) + std::pow(b2 * s, 2);
    const double den = std::pow(a * c, 2) + std::pow(b * s, 2);
    t[i] = 2 * std::sqrt(num / den) / 1000;
  }
  return t;
}

// Built on first use, so that static initialisers elsewhere may already
// measure distances; the constant below makes that first use program start.
const DiameterTable& Diameters() {
  static const DiameterTable table = BuildDiameters();
  return table;
}
[[maybe_unused]] const bool kDiametersBuilt = (Diameters(), true);

// 2048/π: radians to table steps.
constexpr double kDiameterSteps = 651.8986469044033;

// The geohash alphabet's values by byte; 0xFF outside it.
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable BuildGeoHashDecode() {
  constexpr std::string_view kAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  DecodeTable t{};
  t.fill(0xFF);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr DecodeTable kGeoHashDecode = BuildGeoHashDecode();

struct Unit {
  std::string_view abbreviation;
  std::string_view name;
  double metres;
};

// Suffixes are matched in this order: "km", "nm", "mm" and "cm" before "m",
// "mi" before "m".
constexpr Unit kUnits[] = {
    {"in", "inch", 0.0254},          {"yd", "yards", 0.9144},       {"ft", "feet", 0.3048},
    {"km", "kilometers", 1000},      {"nm", "nauticalmiles", 1852}, {"mm", "millimeters", 0.001},
    {"cm", "centimeters", 0.01},     {"mi", "miles", 1609.344},     {"m", "meters", 1},
};

// A scaled coordinate as a 32-bit cell number; out-of-range values go to the
// nearest end and NaN to 0 (a float-to-integer conversion of either would be
// undefined).
std::uint64_t Cell(double scaled) {
  if (!(scaled > 0)) return 0;
  if (scaled >= kMaxCell) return 0xFFFFFFFF;
  return static_cast<std::uint64_t>(scaled);
}

// %f as the validation messages show it, with NaN and infinities spelled
// out instead of the C library's lower-case forms.
std::string FixedText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

vesko::Status CheckRange(std::string_view what, double v, double min, double max) {
  if (std::isnan(v) || v < min || v > max) {
    return vesko::Fail(
        fmt::format("invalid {} {}; must be between {} and {}", what, FixedText(v), FixedText(min), FixedText(max)));
  }
  return vesko::Ok();
}

// 0 within the tolerance, else a - b (NaN for a NaN, which passes no test).
double CompareWithTolerance(double a, double b) {
  const double diff = a - b;
  return std::abs(diff) <= kTolerance ? 0 : diff;
}

}  // namespace

std::uint64_t MortonHash(double lon, double lat) {
  return numeric::Interleave(Cell((lon - kMinLon) * kLonScale), Cell((lat - kMinLat) * kLatScale));
}

double MortonUnhashLon(std::uint64_t hash) {
  return static_cast<double>(numeric::Deinterleave(hash)) / kLonScale + kMinLon;
}

double MortonUnhashLat(std::uint64_t hash) {
  return static_cast<double>(numeric::Deinterleave(hash >> 1)) / kLatScale + kMinLat;
}

vesko::Status CheckLongitude(double lon) { return CheckRange("longitude", lon, kMinLon, kMaxLon); }

vesko::Status CheckLatitude(double lat) { return CheckRange("latitude", lat, kMinLat, kMaxLat); }

bool BoundingBoxContains(double lon, double lat, double min_lon, double min_lat, double max_lon, double max_lat) {
  return CompareWithTolerance(lon, min_lon) >= 0 && CompareWithTolerance(lon, max_lon) <= 0 &&
         CompareWithTolerance(lat, min_lat) >= 0 && CompareWithTolerance(lat, max_lat) <= 0;
}

vesko::Result<Rect> RectFromPointDistance(double lon, double lat, double dist) {
  if (auto s = CheckLongitude(lon); !s) return std::unexpected(std::move(s.error()));
  if (auto s = CheckLatitude(lat); !s) return std::unexpected(std::move(s.error()));
  const double rad_dist = (dist + 0.07) / kEarthRadius;
  const double rad_lat = lat * kDegreesToRadians;
  const double rad_lon = lon * kDegreesToRadians;
  double min_lat = rad_lat - rad_dist;
  double max_lat = rad_lat + rad_dist;
  double min_lon;
  double max_lon;
  if (min_lat > kMinLatRad && max_lat < kMaxLatRad) {
    const double delta_lon = std::asin(std::sin(rad_dist) / std::cos(rad_lat));
    min_lon = rad_lon - delta_lon;
    if (min_lon < kMinLonRad) min_lon += 2 * std::numbers::pi;
    max_lon = rad_lon + delta_lon;
    if (max_lon > kMaxLonRad) max_lon -= 2 * std::numbers::pi;
  } else {
    // A pole lies within the distance: every longitude is in reach.
    min_lat = std::max(min_lat, kMinLatRad);
    max_lat = std::min(max_lat, kMaxLatRad);
    min_lon = kMinLonRad;
    max_lon = kMaxLonRad;
  }
  return Rect{min_lon * kRadiansToDegrees, max_lat * kRadiansToDegrees, max_lon * kRadiansToDegrees,
              min_lat * kRadiansToDegrees};
}

vesko::Result<Rect> BoundingRectangleForPolygon(std::span<const Point> points) {
  if (points.empty()) return vesko::Fail("polygon has no points");
  Rect r{points[0].Lon, points[0].Lat, points[0].Lon, points[0].Lat};
  for (const Point& p : points) {
    if (auto s = CheckLongitude(p.Lon); !s) return std::unexpected(std::move(s.error()));
    if (auto s = CheckLatitude(p.Lat); !s) return std::unexpected(std::move(s.error()));
    r.TopLeftLon = std::min(r.TopLeftLon, p.Lon);
    r.BottomRightLon = std::max(r.BottomRightLon, p.Lon);
    r.TopLeftLat = std::max(r.TopLeftLat, p.Lat);
    r.BottomRightLat = std::min(r.BottomRightLat, p.Lat);
  }
  return r;
}

vesko::Result<double> ParseFloat(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no plus sign; a second sign after it stays an error.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-' && begin[1] != '+') ++begin;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
  if (begin == end || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (ec == std::errc() && !std::isfinite(v))) {
    return vesko::Fail(fmt::format("parsing {}: invalid syntax", vesko::Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return vesko::Fail(fmt::format("parsing {}: value out of range", vesko::Quote(text)));
  }
  return v;
}

vesko::Result<double> ParseDistance(std::string_view text) {
  for (const Unit& u : kUnits) {
    for (std::string_view suffix : {u.abbreviation, u.name}) {
      if (text.ends_with(suffix)) {
        auto number = ParseFloat(text.substr(0, text.size() - suffix.size()));
        if (!number) return number;
        return *number * u.metres;
      }
    }
  }
  return ParseFloat(text);
}

vesko::Result<double> ParseDistanceUnit(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (name == u.abbreviation || name == u.name) return u.metres;
  }
  return vesko::Fail(fmt::format("unknown distance unit: {}", name));
}

double EarthDiameter(double lat_rad) {
  const double index = std::trunc(std::fmod(std::abs(lat_rad) * kDiameterSteps + 0.5, 1025));
  if (std::isnan(index)) return 0;
  return Diameters()[static_cast<std::size_t>(index)];
}

double Haversin(double lon1, double lat1, double lon2, double lat2) {
  const double x1 = lat1 * kDegreesToRadians;
  const double x2 = lat2 * kDegreesToRadians;
  const double h1 = 1 - std::cos(x1 - x2);
  const double h2 = 1 - std::cos((lon1 - lon2) * kDegreesToRadians);
  const double h = 0.5 * (h1 + std::cos(x1) * std::cos(x2) * h2);
  // Rounding can take h a hair above 1; a NaN stays NaN.
  const double s = std::sqrt(h);
  return EarthDiameter((x1 + x2) * 0.5) * std::asin(s > 1 ? 1 : s);
}

Point DecodeGeoHash(std::string_view hash) {
  double lon_min = kMinLon, lon_max = kMaxLon;
  double lat_min = kMinLat, lat_max = kMaxLat;
  bool refine_lon = true;
  for (char c : hash) {
    const unsigned bits = kGeoHashDecode[static_cast<unsigned char>(c)];
    for (unsigned mask = 16; mask != 0; mask >>= 1) {
      double& lo = refine_lon ? lon_min : lat_min;
      double& hi = refine_lon ? lon_max : lat_max;
      const double mid = (lo + hi) / 2;
      if (bits & mask) {
        lo = mid;
      } else {
        hi = mid;
      }
      refine_lon = !refine_lon;
    }
  }
  return Point{(lon_min + lon_max) / 2, (lat_min + lat_max) / 2};
}

}  // namespace korvi::geo
