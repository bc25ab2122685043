/*
 * Checks the geo routines against fixed values, reference results from other tools, and properties
 * that must hold over many points. Most tests walk a table of inputs and wanted results, streaming
 * the input into the message so that a failing row can be found. Exact comparison is used where a
 * result is a stored constant or an exact bit pattern, and a tolerance where rounding enters. The
 * box tests also share two helpers: one walks along a great circle on the sphere the boxes use,
 * the other tests a box that may cross the meridian.
 */
#include "korvi/geo/geo.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace korvi::geo {
namespace {

// Besides being an input, NaN marks the rows of the ParseDistance table that must fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MortonHashTest, Goldens) {
  // Zero degrees scales to 2147483647.5 on both axes and is cut to 0x7FFFFFFF. The top bit of both
  // cell numbers is therefore clear, which leaves the top two bits of the hash at 0 and the other
  // 62 at 1.
  EXPECT_EQ(MortonHash(0, 0), 0x3FFFFFFFFFFFFFFFULL);
  EXPECT_EQ(MortonHash(-180, -90), 0ULL);
  // Both maxima reach the last cell, 2^32 - 1, so all 64 bits are set. Unhashing divides by the
  // same scale and must land on 180 and 90 exactly.
  EXPECT_EQ(MortonHash(180, 90), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(MortonUnhashLon(0xFFFFFFFFFFFFFFFFULL), 180.0);
  EXPECT_EQ(MortonUnhashLat(0xFFFFFFFFFFFFFFFFULL), 90.0);
  EXPECT_EQ(MortonUnhashLon(0), -180.0);
  EXPECT_EQ(MortonUnhashLat(0), -90.0);
  // The longitude lives on the even bits, the latitude on the odd ones.
  EXPECT_EQ(MortonHash(180, -90), 0x5555555555555555ULL);
  // 0xA is 1010 in binary: the odd bits are set and the longitude's even bits stay clear.
  EXPECT_EQ(MortonHash(-180, 90), 0xAAAAAAAAAAAAAAAAULL);

  // A cell is about 8.4e-8 degrees wide and 4.2e-8 high, and unhashing gives its south-west
  // corner. So 2.2945 comes back about 6e-8 lower. The margin of 5e-9 is half a unit in the eighth
  // decimal of the wanted values.
  const std::uint64_t eiffel = MortonHash(2.2945, 48.8584);
  EXPECT_NEAR(MortonUnhashLon(eiffel), 2.29449994, 5e-9);
  EXPECT_NEAR(MortonUnhashLat(eiffel), 48.85839999, 5e-9);
}

TEST(MortonHashTest, UnhashIsWithinOneCellBelow) {
  // There are 2^32 - 1 steps across the range, not 2^32, because both ends are cells of their own.
  // These must stay in line with the scales MortonHash uses.
  const double lon_step = 360.0 / 4294967295.0;
  const double lat_step = 180.0 / 4294967295.0;
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lons(-180, 180), lats(-90, 90);
  for (int i = 0; i < 2000; ++i) {
    const double lon = lons(rng);
    const double lat = lats(rng);
    const std::uint64_t h = MortonHash(lon, lat);
    const double back_lon = MortonUnhashLon(h);
    const double back_lat = MortonUnhashLat(h);
    // Hashing cuts the fraction off, so the way back can only go down, by less than one step. The
    // 1e-12 leaves room for rounding when the cell number is scaled back to degrees.
    ASSERT_LE(back_lon, lon + 1e-12) << lon;
    ASSERT_GT(back_lon, lon - lon_step) << lon;
    ASSERT_LE(back_lat, lat + 1e-12) << lat;
    ASSERT_GT(back_lat, lat - lat_step) << lat;
  }
}

TEST(MortonHashTest, OutOfRangeAndNaNClamp) {
  struct Case {
    double lon, lat;
    std::uint64_t want;
  };
  // NaN goes to cell 0 like a value below the range. In the last row, longitude 0 gives cell
  // 0x7FFFFFFF on the even bits and the NaN latitude gives 0, so the hash is 0x5555555555555555
  // without its top longitude bit: 0x1555555555555555.
  const Case cases[] = {
      {-181, -91, 0},
      {kNaN, kNaN, 0},
      {-kInf, -kInf, 0},
      {181, 91, 0xFFFFFFFFFFFFFFFFULL},
      {kInf, 1e300, 0xFFFFFFFFFFFFFFFFULL},
      // One coordinate out of range leaves the other's bits alone.
      {kNaN, 90, 0xAAAAAAAAAAAAAAAAULL},
      {540, -1e300, 0x5555555555555555ULL},
      {0, kNaN, 0x1555555555555555ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MortonHash(c.lon, c.lat), c.want) << c.lon << " " << c.lat;
  }
}

TEST(ValidationTest, BoundsAndMessages) {
  // The limits themselves are valid, and no tolerance is applied beyond them, unlike in
  // BoundingBoxContains.
  EXPECT_TRUE(CheckLatitude(90).has_value());
  EXPECT_TRUE(CheckLatitude(-90).has_value());
  EXPECT_TRUE(CheckLongitude(-180).has_value());
  EXPECT_TRUE(CheckLongitude(180).has_value());
  struct Case {
    bool latitude;
    double v;
    const char* error;
  };
  // Messages print six decimals, so 90.0000001 is refused although its text reads 90.000000. NaN
  // and infinities have spellings of their own, with a plus sign on positive infinity.
  const Case cases[] = {
      {true, 90.0000001, "invalid latitude 90.000000; must be between -90.000000 and 90.000000"},
      {true, -91.5, "invalid latitude -91.500000; must be between -90.000000 and 90.000000"},
      {true, kNaN, "invalid latitude NaN; must be between -90.000000 and 90.000000"},
      {true, -kInf, "invalid latitude -Inf; must be between -90.000000 and 90.000000"},
      {false, 180.25, "invalid longitude 180.250000; must be between -180.000000 and 180.000000"},
      {false, kNaN, "invalid longitude NaN; must be between -180.000000 and 180.000000"},
      {false, kInf, "invalid longitude +Inf; must be between -180.000000 and 180.000000"},
  };
  for (const auto& c : cases) {
    auto s = c.latitude ? CheckLatitude(c.v) : CheckLongitude(c.v);
    ASSERT_FALSE(s.has_value()) << c.v;
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// The margin is 1e-6 degrees on each side. A point 5e-7 outside counts as lying on the edge, one
// 2e-6 outside does not. A NaN coordinate fails because its difference from an edge is NaN, and no
// comparison with that is true.
TEST(BoundingBoxContainsTest, Tolerance) {
  struct Case {
    double lon, lat;
    bool want;
  };
  // The box 10..20 × -5..5.
  const Case cases[] = {
      {15, 0, true},           {10, -5, true},           {20, 5, true},
      {10 - 5e-7, 0, true},    {20 + 5e-7, 0, true},     {15, -5 - 5e-7, true},  {15, 5 + 5e-7, true},
      {10 - 2e-6, 0, false},   {20 + 2e-6, 0, false},    {15, -5 - 2e-6, false}, {15, 5 + 2e-6, false},
      {kNaN, 0, false},        {15, kNaN, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoundingBoxContains(c.lon, c.lat, 10, -5, 20, 5), c.want) << c.lon << " " << c.lat;
  }
  // A box given across the meridian contains nothing until it is split.
  EXPECT_FALSE(BoundingBoxContains(179.5, 0, 179, -1, -179, 1));
  // This point fails at the minimum, since -179.5 - 179 is -358.5. The one above passes the
  // minimum and fails at the maximum, 358.5 degrees too far east.
  EXPECT_FALSE(BoundingBoxContains(-179.5, 0, 179, -1, -179, 1));
}

TEST(RectFromPointDistanceTest, Cases) {
  struct Case {
    double lon, lat, dist;
    Rect want;
  };
  // The tiny box: 0.07 m is 6.2952e-7 degrees on the 6371008.7714 m sphere.
  const double tiny = 6.295242574331646e-07;
  // Take 50000 m: with the added 0.07 m it spans 0.44966 degrees. From latitude 89.9 that passes
  // 90, so the box is cut at the pole and takes all longitudes. From longitude 179.9 the east edge
  // would be 180.34966 and wraps to -179.65034. At latitude 48.85 the box is about 1.52 times
  // wider than high in degrees, which is 1 / cos(48.85°).
  const Case cases[] = {
      {0, 0, 0, {-tiny, tiny, tiny, -tiny}},
      // Over the north pole: every longitude, up to 90.
      {0, 89.9, 50000, {-180, 90, 180, 89.45033918659492}},
      {0, -89.9, 50000, {-180, -89.45033918659492, 180, -90}},
      // Across the meridian: top-left longitude above bottom-right.
      {179.9, 0, 50000, {179.45033918659493, 0.44966081340508923, -179.65033918659492, -0.44966081340508923}},
      {-179.9, 0, 50000, {179.65033918659492, 0.44966081340508923, -179.45033918659493, -0.44966081340508923}},
      {2.35, 48.85, 1000, {2.3363322376396343, 48.85899383320188, 2.363667762360366, 48.841006166798124}},
  };
  // Expected corners are compared within 1e-9 degrees, about a tenth of a millimetre on the
  // ground.
  for (const auto& c : cases) {
    auto r = RectFromPointDistance(c.lon, c.lat, c.dist);
    ASSERT_TRUE(r.has_value()) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->TopLeftLon, c.want.TopLeftLon, 1e-9) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->TopLeftLat, c.want.TopLeftLat, 1e-9) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->BottomRightLon, c.want.BottomRightLon, 1e-9) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->BottomRightLat, c.want.BottomRightLat, 1e-9) << c.lon << " " << c.lat;
  }
  // Both coordinates are invalid, but the longitude is checked first and its message is the one
  // returned.
  auto bad = RectFromPointDistance(200, 95, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid longitude 200.000000; must be between -180.000000 and 180.000000");
  bad = RectFromPointDistance(0, kNaN, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid latitude NaN; must be between -90.000000 and 90.000000");
}

// Whether a box (split when it crosses the meridian) contains the point.
bool RectContains(const Rect& r, double lon, double lat) {
  // A west edge greater than the east edge marks a crossing. A box from 179.45 to -179.65 is
  // tested as 179.45 to 180 and as -180 to -179.65, and a hit in either part is enough.
  if (r.TopLeftLon > r.BottomRightLon) {
    return BoundingBoxContains(lon, lat, r.TopLeftLon, r.BottomRightLat, 180, r.TopLeftLat) ||
           BoundingBoxContains(lon, lat, -180, r.BottomRightLat, r.BottomRightLon, r.TopLeftLat);
  }
  // Rect names its corners top-left and bottom-right, while BoundingBoxContains wants the minimum
  // latitude before the maximum. The bottom-right latitude therefore goes first; swapped, an
  // ordinary box would contain nothing.
  return BoundingBoxContains(lon, lat, r.TopLeftLon, r.BottomRightLat, r.BottomRightLon, r.TopLeftLat);
}

// The point `dist` metres from (lon, lat) on a bearing, on the sphere the
// boxes are computed for.
Point Destination(double lon, double lat, double bearing_deg, double dist) {
  // The distance as an angle at the centre of the sphere. It must use the radius of
  // RectFromPointDistance, or the circles would not match the boxes.
  const double d = dist / kEarthRadius;
  const double phi = lat * kDegreesToRadians;
  const double theta = bearing_deg * kDegreesToRadians;
  const double phi2 = std::asin(std::sin(phi) * std::cos(d) + std::cos(phi) * std::sin(d) * std::cos(theta));
  // atan2 keeps the quadrant, which matters for paths over a pole. Going 1000 km due south from
  // (-27.6673, -82.4439) makes the second argument negative, and the longitude turns by 180
  // degrees to 152.3327.
  double lambda = lon * kDegreesToRadians + std::atan2(std::sin(theta) * std::sin(d) * std::cos(phi),
                                                       std::cos(d) - std::sin(phi) * std::sin(phi2));
  // Brings the longitude back to -180..180, the range the boxes are given in. An unwrapped 180.35
  // would miss a box whose east part ends at -179.65.
  lambda = std::remainder(lambda, 2 * std::numbers::pi);
  return {lambda * kRadiansToDegrees, phi2 * kRadiansToDegrees};
}

// Degrees for the position and metres for the radius. The centre at index i owns the eight
// reference points from index 8 * i on, in order of bearing.
struct Centre {
  double lon, lat, dist;
};

// Random centres (Python's random.Random(21105), latitudes within ±85) and
// distances, and the points on bearings 0, 45, ... 315 from each, computed
// with `GeodSolve -e 6371008.7714 0 -p 9` (the direct problem on the sphere
// of the boxes' radius).
const Centre kCentres[] = {
    {-160.7223, -44.2499, 10},
    {-24.5843, -57.3272, 10},
    {-102.691, 0.6256, 1000},
    {-123.7876, 27.0674, 1000},
    {-119.7853, 82.65, 100000},
    {-151.2118, -0.5746, 100000},
    {-27.6673, -82.4439, 1000000},
    {-100.5067, -64.2813, 1000000},
    {-124.399, -40.2369, 5000000},
    {-32.3376, 38.84, 5000000},
    {-121.0721, -12.422, 9000000},
    {-89.9739, 49.341, 9000000},
};
const Point kDestinations[] = {
    {-160.722300000, -44.249810068},
    {-160.722211223, -44.249836408},
    {-160.722174450, -44.249900000},
    {-160.722211222, -44.249963592},
    {-160.722300000, -44.249989932},
    {-160.722388778, -44.249963592},
    {-160.722425550, -44.249900000},
    {-160.722388777, -44.249836408},
    {-24.584300000, -57.327110068},
    {-24.584182203, -57.327136408},
    {-24.584133410, -57.327200000},
    {-24.584182203, -57.327263591},
    {-24.584300000, -57.327289932},
    {-24.584417797, -57.327263591},
    {-24.584466590, -57.327200000},
    {-24.584417797, -57.327136408},
    {-102.691000000, 0.634593204},
    {-102.684640458, 0.631959151},
    {-102.682006260, 0.625599992},
    {-102.684640473, 0.619240841},
    {-102.691000000, 0.616606796},
    {-102.697359527, 0.619240841},
    {-102.699993740, 0.625599992},
    {-102.697359542, 0.631959151},
    {-123.787600000, 27.076393204},
    {-123.780458263, 27.073758975},
    {-123.777500631, 27.067399639},
    {-123.780459073, 27.061040664},
    {-123.787600000, 27.058406796},
    {-123.794740927, 27.061040664},
    {-123.797699369, 27.067399639},
    {-123.794741737, 27.073758975},
    {-119.785300000, 83.549320368},
    {-114.362286787, 83.256032402},
    {-112.789913785, 82.595485451},
    {-115.217673897, 81.988944272},
    {-119.785300000, 81.750679632},
    {-124.352926103, 81.988944272},
    {-126.780686215, 82.595485451},
    {-125.208313213, 83.256032402},
    {-151.211800000, 0.324720368},
    {-150.575897161, 0.061337865},
    {-150.312434414, -0.574529218},
    {-150.575755581, -1.210467076},
    {-151.211800000, -1.473920368},
    {-151.847844419, -1.210467076},
    {-152.111165586, -0.574529218},
    {-151.847702839, 0.061337865},
    {-27.667300000, -73.450696322},
    {-2.889007117, -74.708264759},
    {22.610304315, -78.273868072},
    {51.922396547, -83.547298687},
    {152.332700000, -88.562896322},
    {-107.256996547, -83.547298687},
    {-77.944904315, -78.273868072},
    {-52.445592883, -74.708264759},
    {-100.506700000, -55.288096322},
    {-88.687373672, -57.340663273},
    {-80.469771650, -62.855677199},
    {-81.937929382, -69.689657531},
    {-100.506700000, -73.274503678},
    {-119.075470618, -69.689657531},
    {-120.543628350, -62.855677199},
    {-112.326026328, -57.340663273},
    {-124.399000000, 4.729118388},
    {-94.323809210, -4.333537984},
    {-71.789181268, -27.195370431},
    {-57.903920033, -56.980978137},
    {-124.399000000, -85.202918388},
    {169.105920033, -56.980978137},
    {-177.008818732, -27.195370431},
    {-154.474190790, -4.333537984},
    {-32.337600000, 83.806018388},
    {32.222385016, 56.402197763},
    {19.714411168, 26.341688187},
    {-2.308004981, 3.124411169},
    {-32.337600000, -6.126018388},
    {-62.367195019, 3.124411169},
    {-84.389611168, 26.341688187},
    {-96.897585016, 56.402197763},
    {-121.072100000, 68.516833099},
    {-54.598856416, 40.395358051},
    {-39.924541726, -1.941407316},
    {-31.367005173, -45.709878120},
    {58.927900000, -86.639166901},
    {149.222805173, -45.709878120},
    {157.780341726, -1.941407316},
    {172.454656416, 40.395358051},
    {90.026100000, 49.720166901},
    {31.478167443, 35.060506606},
    {-5.906182662, 6.861580552},
    {-42.136342990, -19.602880357},
    {-89.973900000, -31.597833099},
    {-137.811457010, -19.602880357},
    {-174.041617338, 6.861580552},
    {148.574032557, 35.060506606},
};

TEST(RectFromPointDistanceTest, CirclesLieInTheirBoxes) {
  // Twelve centres need 96 points. Adding a row to one table alone stops the build instead of
  // letting the index below run past the end or pair points with the wrong centre.
  static_assert(std::size(kDestinations) == 8 * std::size(kCentres));
  for (std::size_t i = 0; i < std::size(kCentres); ++i) {
    const Centre& c = kCentres[i];
    auto box = RectFromPointDistance(c.lon, c.lat, c.dist);
    ASSERT_TRUE(box.has_value());
    const std::string where = std::to_string(c.lon) + " " + std::to_string(c.lat) + " " + std::to_string(c.dist);
    for (int k = 0; k < 8; ++k) {
      // Index i * 8 + k is bearing k * 45 of centre i. For i = 2 and k = 4 that is entry 20, the
      // point due south of (-102.691, 0.6256).
      const Point& want = kDestinations[i * 8 + k];
      EXPECT_TRUE(RectContains(*box, want.Lon, want.Lat)) << where << " bearing " << k * 45;
      // The generator below agrees with the reference points.
      const Point p = Destination(c.lon, c.lat, k * 45, c.dist);
      EXPECT_NEAR(p.Lat, want.Lat, 1e-8) << where << " bearing " << k * 45;
      // Longitudes are compared modulo 360, so that 180 and -180 count as the same place.
      EXPECT_NEAR(std::remainder(p.Lon - want.Lon, 360), 0, 1e-8) << where << " bearing " << k * 45;
    }
    // Eight bearings can miss the widest part of a circle, which away from the equator does not
    // lie due east or west. Around latitude 82.65 with 100 km, bearing 90 reaches about 7.00
    // degrees east while the box extends to about 7.05.
    for (int bearing = 0; bearing < 360; ++bearing) {
      const Point p = Destination(c.lon, c.lat, bearing, c.dist);
      EXPECT_TRUE(RectContains(*box, p.Lon, p.Lat)) << where << " bearing " << bearing;
    }
    // Short of a pole the box is tight: its north and south edges are the
    // circle's, 0.07 m (6.3e-7 degrees) out.
    if (box->TopLeftLat < 90 && box->BottomRightLat > -90) {
      // The first point of a group is due north and the fifth, offset 4, is due south. Those
      // bearings touch the latitude edges as long as no pole is reached.
      EXPECT_NEAR(box->TopLeftLat, kDestinations[i * 8].Lat, 1e-6) << where;
      EXPECT_NEAR(box->BottomRightLat, kDestinations[i * 8 + 4].Lat, 1e-6) << where;
    }
  }
}

TEST(BoundingRectangleForPolygonTest, BoxAndValidation) {
  const Point triangle[] = {{-10, 5}, {170, -20}, {30, 60}};
  auto r = BoundingRectangleForPolygon(triangle);
  ASSERT_TRUE(r.has_value());
  // Rect lists west, north, east, south. The box takes -10 and 170 from the first two points, -20
  // from the second and 60 from the third. The comparison can be exact because coordinates are
  // copied, not computed.
  EXPECT_EQ(*r, (Rect{-10, 60, 170, -20}));

  // Two points are bad: the second by latitude, the third by longitude. Points are checked in
  // order, so the latitude of the second is reported.
  const Point bad[] = {{0, 0}, {10, 91}, {190, 0}};
  r = BoundingRectangleForPolygon(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid latitude 91.000000; must be between -90.000000 and 90.000000");
  // An empty list has no first point to start the box from, so it is an error and not an empty
  // box.
  EXPECT_FALSE(BoundingRectangleForPolygon({}).has_value());
}

// The first suffix that matches is cut off and the rest must be a whole number text; a failure
// there is final. "250mm" has to match "mm" before "m", or "250m" would be left over. Suffixes are
// case-sensitive, so "5Km" matches just "m" and the error quotes "5K". When no suffix matches, as
// in "5parsecs", the error quotes the whole text.
TEST(ParseDistanceTest, UnitsAndNumbers) {
  struct Case {
    const char* text;
    double metres;  // NaN: fails
    // Set in the failing rows alone; the success branch below never reads it.
    const char* error = nullptr;
  };
  // Metres computed with GNU units, e.g. `units -t '3 mile' m`.
  const Case cases[] = {
      {"5km", 5000},
      {"5kilometers", 5000},
      {"3mi", 4828.032},
      {"0.25miles", 402.336},
      {"2nm", 3704},
      {"3.5nauticalmiles", 6482},
      {"1in", 0.0254},
      {"1inch", 0.0254},
      {"4yd", 3.6576},
      {"4yards", 3.6576},
      {"7ft", 2.1336},
      {"10feet", 3.048},
      {"250mm", 0.25},
      {"250millimeters", 0.25},
      {"12cm", 0.12},
      {"12centimeters", 0.12},
      {"5m", 5},
      {"5meters", 5},
      {"12", 12},
      {"1.5e3m", 1500},
      {"+2km", 2000},
      {"-2km", -2000},
      {".5km", 500},
      {"5 km", kNaN, "parsing \"5 \": invalid syntax"},
      {" 5km", kNaN, "parsing \" 5\": invalid syntax"},
      {"km", kNaN, "parsing \"\": invalid syntax"},
      {"5Km", kNaN, "parsing \"5K\": invalid syntax"},
      {"5parsecs", kNaN, "parsing \"5parsecs\": invalid syntax"},
      {"", kNaN, "parsing \"\": invalid syntax"},
      // Not a number, whatever the parser makes of it.
      {"nan", kNaN, "parsing \"nan\": invalid syntax"},
      {"inf", kNaN, "parsing \"inf\": invalid syntax"},
      {"infm", kNaN, "parsing \"inf\": invalid syntax"},
      {"-infinitym", kNaN, "parsing \"-infinity\": invalid syntax"},
      {"NaNkm", kNaN, "parsing \"NaN\": invalid syntax"},
      {"1e999km", kNaN, "parsing \"1e999\": value out of range"},
      {"1,5km", kNaN, "parsing \"1,5\": invalid syntax"},
      {"0x10m", kNaN, "parsing \"0x10\": invalid syntax"},
      {"+-5m", kNaN, "parsing \"+-5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto d = ParseDistance(c.text);
    // NaN has to be recognised with isnan, since comparing it with kNaN would be false.
    if (std::isnan(c.metres)) {
      ASSERT_FALSE(d.has_value()) << c.text << " gave " << *d;
      EXPECT_EQ(d.error().text(), c.error) << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, which is what makes
      // reading error() valid here; the same goes for *d above.
      ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
      // A few units in the last place are allowed because the number is multiplied by the unit, as
      // in 3 × 1609.344.
      EXPECT_DOUBLE_EQ(*d, c.metres) << c.text;
    }
  }
}

TEST(ParseDistanceUnitTest, ExactNames) {
  struct Case {
    const char* name;
    double metres;
  };
  // Metres per unit from GNU units (`units -t nauticalmile m`, ...).
  const Case cases[] = {
      {"in", 0.0254},  {"inch", 0.0254},       {"yd", 0.9144},   {"yards", 0.9144},
      {"ft", 0.3048},  {"feet", 0.3048},       {"km", 1000},     {"kilometers", 1000},
      {"nm", 1852},    {"nauticalmiles", 1852}, {"mm", 0.001},   {"millimeters", 0.001},
      {"cm", 0.01},    {"centimeters", 0.01},  {"mi", 1609.344}, {"miles", 1609.344},
      {"m", 1},        {"meters", 1},
  };
  for (const auto& c : cases) {
    auto m = ParseDistanceUnit(c.name);
    ASSERT_TRUE(m.has_value()) << c.name;
    // Exact, because the table's factor is returned without arithmetic.
    EXPECT_EQ(*m, c.metres) << c.name;
  }
  // The whole name must equal a suffix: no number, blank, other case or singular "mile" is
  // accepted.
  for (const char* name : {"Km", "", "mile", "5km", " km", "parsec"}) {
    auto m = ParseDistanceUnit(name);
    ASSERT_FALSE(m.has_value()) << name;
    // The name stands unquoted in this message, unlike the texts ParseFloat reports, so for an
    // empty name it ends in a blank.
    EXPECT_EQ(m.error().text(), std::string("unknown distance unit: ") + name);
  }
}

TEST(HaversinTest, Goldens) {
  // One degree on the equator is diameter × π / 360, and 12756.274 × π / 360 is 111.3195 km.
  EXPECT_NEAR(Haversin(0, 0, 1, 0), 111.3195, 5e-5);
  // The two longitudes are the same meridian. The cosine of a 360 degree difference is 1, so no
  // wrapping is needed beforehand.
  EXPECT_EQ(Haversin(-180, 0, 180, 0), 0);
  // The mean latitude of the two poles is 0, so the equator's diameter applies: 12756.274 × π / 2
  // is 20037.5083 km.
  EXPECT_NEAR(Haversin(0, 90, 0, -90), 20037.5083, 5e-5);
  EXPECT_EQ(Haversin(13.4, 52.5, 13.4, 52.5), 0);
  // Symmetric in its two points.
  EXPECT_EQ(Haversin(2.3522, 48.8566, -0.1278, 51.5074), Haversin(-0.1278, 51.5074, 2.3522, 48.8566));
  EXPECT_TRUE(std::isnan(Haversin(kNaN, 0, 0, 0)));
  // EarthDiameter gives 0 for the NaN mean latitude, but 0 times the NaN arc is still NaN, so a
  // bad coordinate is not mistaken for distance 0.
  EXPECT_TRUE(std::isnan(Haversin(0, kNaN, 0, 0)));
}

TEST(HaversinTest, EarthDiameterTable) {
  // One table step in radians as the lookup counts them, so n * step selects entry n.
  const double step = std::numbers::pi / 2048;
  // The two end entries are stored literals and are compared exactly. Inner entries are computed
  // with cos, sin and pow, hence the margin of half a unit in the seventh decimal.
  EXPECT_EQ(EarthDiameter(0), 12756.274);
  EXPECT_NEAR(EarthDiameter(1 * step), 12756.2739003, 5e-8);
  EXPECT_NEAR(EarthDiameter(512 * step), 12734.9954812, 5e-8);
  EXPECT_NEAR(EarthDiameter(1023 * step), 12713.5048565, 5e-8);
  EXPECT_EQ(EarthDiameter(std::numbers::pi / 2), 12713.5046284);
  // The lookup takes the absolute latitude, so both hemispheres share one table.
  EXPECT_EQ(EarthDiameter(-std::numbers::pi / 2), 12713.5046284);
  EXPECT_EQ(EarthDiameter(-512 * step), EarthDiameter(512 * step));
  // Half a step rounds to the next entry.
  EXPECT_EQ(EarthDiameter(511.6 * step), EarthDiameter(512 * step));
  EXPECT_EQ(EarthDiameter(kNaN), 0);
  // The remainder of an infinity is NaN, so it takes the same way out as NaN, before the index is
  // converted to an integer.
  EXPECT_EQ(EarthDiameter(kInf), 0);
  // Beyond a pole the index wraps round the table instead of leaving it.
  EXPECT_EQ(EarthDiameter(1025 * step), 12756.274);
}

TEST(HaversinTest, WorldCitiesAgainstTheEllipsoid) {
  struct Case {
    const char* name;
    double lon1, lat1, lon2, lat2;
    // The reference is an ellipsoid distance, so it measures how good the approximation is and is
    // not a value to match digit for digit.
    double km;
  };
  // Geodesic distances on the WGS84 ellipsoid from `GeodSolve -i` (lat1 lon1
  // lat2 lon2 in, metres out). The great-circle formula with the table's
  // diameters stays within 0.5% of them for these; north-south legs near
  // the equator and east-west legs far north go up to about 0.65%.
  const Case cases[] = {
      {"Paris-London", 2.3522, 48.8566, -0.1278, 51.5074, 343.923},
      {"Paris-Berlin", 2.3522, 48.8566, 13.4050, 52.5200, 879.699},
      {"London-NewYork", -0.1278, 51.5074, -74.0060, 40.7128, 5585.234},
      {"Madrid-Rome", -3.7038, 40.4168, 12.4964, 41.9028, 1367.607},
      {"Berlin-Moscow", 13.4050, 52.5200, 37.6173, 55.7558, 1613.998},
      {"Istanbul-Cairo", 28.9784, 41.0082, 31.2357, 30.0444, 1233.425},
      {"Lagos-Johannesburg", 3.3792, 6.5244, 28.0473, -26.2041, 4495.692},
      {"Johannesburg-CapeTown", 28.0473, -26.2041, 18.4241, -33.9249, 1261.119},
      {"Dubai-Mumbai", 55.2708, 25.2048, 72.8777, 19.0760, 1936.805},
      {"Mumbai-Delhi", 72.8777, 19.0760, 77.1025, 28.7041, 1149.608},
      {"Delhi-Beijing", 77.1025, 28.7041, 116.4074, 39.9042, 3790.322},
      {"Singapore-Sydney", 103.8198, 1.3521, 151.2093, -33.8688, 6300.859},
      {"Beijing-Shanghai", 116.4074, 39.9042, 121.4737, 31.2304, 1065.846},
      {"Shanghai-Tokyo", 121.4737, 31.2304, 139.6503, 35.6762, 1757.368},
      {"Tokyo-Seoul", 139.6503, 35.6762, 126.9780, 37.5665, 1151.851},
      {"Tokyo-SanFrancisco", 139.6503, 35.6762, -122.4194, 37.7749, 8293.443},
      {"Sydney-Melbourne", 151.2093, -33.8688, 144.9631, -37.8136, 713.858},
      {"Sydney-Auckland", 151.2093, -33.8688, 174.7633, -36.8485, 2160.509},
      {"Auckland-Santiago", 174.7633, -36.8485, -70.6693, -33.4489, 9690.746},
      {"Honolulu-LosAngeles", -157.8583, 21.3069, -118.2437, 34.0522, 4124.979},
      {"Anchorage-Vancouver", -149.9003, 61.2181, -123.1207, 49.2827, 2134.126},
      {"Vancouver-SanFrancisco", -123.1207, 49.2827, -122.4194, 37.7749, 1279.795},
      {"SanFrancisco-NewYork", -122.4194, 37.7749, -74.0060, 40.7128, 4139.145},
      {"LosAngeles-MexicoCity", -118.2437, 34.0522, -99.1332, 19.4326, 2489.329},
      {"Chicago-NewYork", -87.6298, 41.8781, -74.0060, 40.7128, 1147.191},
      {"MexicoCity-Bogota", -99.1332, 19.4326, -74.0721, 4.7110, 3169.419},
      {"Lima-SaoPaulo", -77.0428, -12.0464, -46.6333, -23.5505, 3456.465},
      {"SaoPaulo-BuenosAires", -46.6333, -23.5505, -58.3816, -34.6037, 1673.466},
      {"BuenosAires-Santiago", -58.3816, -34.6037, -70.6693, -33.4489, 1141.329},
      {"Santiago-Ushuaia", -70.6693, -33.4489, -68.3030, -54.8019, 2379.852},
      {"Helsinki-Moscow", 24.9384, 60.1699, 37.6173, 55.7558, 894.934},
      {"London-Sydney", -0.1278, 51.5074, 151.2093, -33.8688, 16989.296},
      {"Paris-Tokyo", 2.3522, 48.8566, 139.6503, 35.6762, 9735.309},
      {"NewYork-Singapore", -74.0060, 40.7128, 103.8198, 1.3521, 15340.583},
      {"Moscow-Beijing", 37.6173, 55.7558, 116.4074, 39.9042, 5809.151},
      {"CapeTown-BuenosAires", 18.4241, -33.9249, -58.3816, -34.6037, 6884.648},
      {"Suva-Apia", 178.4501, -18.1248, -171.7514, -13.8507, 1150.185},
      {"Suva-Auckland", 178.4501, -18.1248, 174.7633, -36.8485, 2106.136},
      {"Longyearbyen-Oslo", 15.6267, 78.2232, 10.7522, 59.9139, 2049.801},
      {"McMurdo-Auckland", 166.6863, -77.8419, 174.7633, -36.8485, 4580.782},
      {"Reykjavik-NewYork", -21.9426, 64.1466, -74.0060, 40.7128, 4212.047},
      {"Dubai-Singapore", 55.2708, 25.2048, 103.8198, 1.3521, 5837.400},
      {"Honolulu-Tokyo", -157.8583, 21.3069, 139.6503, 35.6762, 6218.965},
      {"Lagos-London", 3.3792, 6.5244, -0.1278, 51.5074, 4997.573},
      {"Cairo-Dubai", 31.2357, 30.0444, 55.2708, 25.2048, 2427.187},
      {"Bangkok-Tokyo", 100.5018, 13.7563, 139.6503, 35.6762, 4599.792},
      {"Bogota-NewYork", -74.0721, 4.7110, -74.0060, 40.7128, 3987.758},
      {"Reykjavik-London", -21.9426, 64.1466, -0.1278, 51.5074, 1894.369},
      {"Oslo-Berlin", 10.7522, 59.9139, 13.4050, 52.5200, 839.391},
      {"Anchorage-Tokyo", -149.9003, 61.2181, 139.6503, 35.6762, 5578.043},
      {"Ushuaia-CapeTown", -68.3030, -54.8019, 18.4241, -33.9249, 6809.057},
      {"Rome-Istanbul", 12.4964, 41.9028, 28.9784, 41.0082, 1378.574},
      {"Madrid-London", -3.7038, 40.4168, -0.1278, 51.5074, 1263.101},
      {"Seoul-Beijing", 126.9780, 37.5665, 116.4074, 39.9042, 954.356},
  };
  for (const auto& c : cases) {
    const double km = Haversin(c.lon1, c.lat1, c.lon2, c.lat2);
    // The margin is relative: 0.5% allows about 1.7 km for Paris-London and about 85 km for
    // London-Sydney. Pairs across the meridian need no special care. Suva and Apia differ by 350.2
    // degrees in longitude, which has the same cosine as 9.8.
    EXPECT_NEAR(km, c.km, c.km * 0.005) << c.name;
  }
}

// A character gives five bits, highest first, which halve longitude and latitude in turn, starting
// with longitude. "v" is 27, or 11011: longitude takes 1, 0, 1 and narrows to 45..90, latitude
// takes 1, 1 and also narrows to 45..90, so both centres are 67.5.
TEST(DecodeGeoHashTest, Cells) {
  struct Case {
    const char* hash;
    // Latitude comes first here, the reverse of the order in Point, so the fields are compared by
    // name below.
    double lat, lon;
  };
  // Random geohashes (Python's random.Random(136)) and their cells' centres
  // from libgeo-hash-perl: the midpoints of Geo::Hash->decode_to_interval.
  const Case cases[] = {
      {"", 0, 0},
      {"v", 67.5, 67.5},
      {"3v", -14.0625, -95.625},
      {"zdv", 61.171875, 165.234375},
      {"8bz2", 4.306640625, -135.87890625},
      {"b33dd", 52.49267578125, -166.53076171875},
      {"jqtz1", -52.18505859375, 64.40185546875},
      {"4h12cn", -67.33245849609375, -88.1927490234375},
      {"mehhv6h", -27.278366088867188, 73.361892700195312},
      {"t41fgp9", 11.775283813476562, 47.594833374023438},
      {"0yx58qfv", -52.784242630004883, -136.39131546020508},
      {"duxxgvzm", 26.707334518432617, -45.528202056884766},
      {"d8pttz9gy", 1.0086607933044434, -56.697757244110107},
      {"3wzqs4pr1n", -5.8764490485191345, -102.11890161037445},
      {"ydh55z3wcu3", 56.818351373076439, 118.29193197190762},
      {"usj7fv6rvd2x", 68.189362501725554, 30.006988886743784},
      {"516dr5ywrfsd", -82.551556108519435, -41.167492624372244},
  };
  for (const auto& c : cases) {
    const Point p = DecodeGeoHash(c.hash);
    // The longer centres are rounded decimals, so a few units in the last place are allowed.
    EXPECT_DOUBLE_EQ(p.Lat, c.lat) << c.hash;
    EXPECT_DOUBLE_EQ(p.Lon, c.lon) << c.hash;
  }
  // Bytes outside the alphabet count as all five bits set, like "z".
  EXPECT_EQ(DecodeGeoHash("u4pruyD"), DecodeGeoHash("u4pruyz"));
  EXPECT_EQ(DecodeGeoHash("U"), DecodeGeoHash("z"));
  // "a" and "!" are not in the alphabet. "\xff" is negative where char is signed, so this also
  // covers the conversion to an unsigned table index.
  EXPECT_EQ(DecodeGeoHash("a!\xff"), DecodeGeoHash("zzz"));
  // The counterpart to the equalities above: "d" is in the alphabet, so the last character does
  // change the cell.
  EXPECT_NE(DecodeGeoHash("u4pruyd"), DecodeGeoHash("u4pruyz"));
}

TEST(ParseFloatTest, CLocaleNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // A single leading plus is skipped before parsing, since from_chars accepts none, while "++1"
  // stays an error. In "1e" the parser stops after the 1, and the unread "e" makes the text
  // invalid. "1e400" has valid syntax but exceeds the range of a double.
  const Case cases[] = {
      {"48.85", true, 48.85}, {"-0.5", true, -0.5}, {"+2", true, 2},     {"1e2", true, 100},
      {"1E-2", true, 0.01},   {"5.", true, 5},      {".5", true, 0.5},   {"0", true, 0},
      {"", false, 0},         {"+", false, 0},      {"-", false, 0},     {"1,5", false, 0},
      {" 1", false, 0},       {"1 ", false, 0},     {"nan", false, 0},   {"-inf", false, 0},
      {"Infinity", false, 0}, {"1e400", false, 0},  {"++1", false, 0},   {"1e", false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseFloat(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not end the test, so the result is checked again before it is dereferenced.
    // For rows that must fail, the wanted number is ignored.
    if (c.ok && v) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvi::geo
