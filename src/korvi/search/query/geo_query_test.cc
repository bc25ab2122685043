/*
 * Tests the geo searchers by running queries over generated indexes and comparing the matching ids
 * with answers worked out another way: a scan over all points, shapely for polygons, or direct
 * shape relations. The point tests run twice, with and without a spatial plugin on the reader, to
 * cover both ways of finding candidates. Forwarding readers wrapped around the index count visits
 * and probes, inject failures or stand in for shape storage. Random data comes from fixed seeds,
 * and document numbers match positions in the points or shapes vectors, which is how expected ids
 * are formed.
 */
#include "korvi/search/searcher/geo_searcher.h"

#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvi/geo/geo.h"
#include "korvi/geo/shape.h"
#include "korvi/numeric/prefix_coded.h"
#include "platform/geojson/geojson.h"
#include <map>
#include "korvi/search/query/geo_query.h"
#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/testing/forwarding_reader.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testsupport::Drain;

// points[i] belongs to document "p<i>". The brute-force helpers build their expected ids from the
// position alone, so documents and points must be added in step.
struct Indexed {
  korvi::testing::ReferenceIndex index;
  std::vector<geo::Point> points;  // as the doc values give them back
};

// Documents "p<i>" with one point in "loc", indexed as the point field does
// (hash terms at shifts 0, 9, … 63) and also under the "s2" plugin's tokens;
// the full-precision hash is the doc value.
Indexed PointIndex(std::size_t n, std::uint32_t seed) {
  Indexed out;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  auto plugin = geo::GetSpatialAnalyzerPlugin("s2");
  for (std::size_t i = 0; i < n; ++i) {
    const double x = lon(rng), y = lat(rng);
    // The prefix coder takes a signed value and the decoder an unsigned one, hence this cast and
    // the one back below; the bits stay the same.
    const auto hash = static_cast<std::int64_t>(geo::MortonHash(x, y));
    auto d = out.index.AddDocument(fmt::format("p{}", i));
    // Gives eight terms per point, from the full hash at shift 0 to the coarsest cell at shift 63.
    // A range search can then cover a large area with a few coarse terms.
    for (unsigned shift = 0; shift < 64; shift += 9) {
      d.AddTermFreq("loc", numeric::MustNewPrefixCodedInt64(hash, shift).bytes(), 1);
    }
    for (const std::string& t : plugin->GetIndexTokens(geo::GeoPoint(x, y))) d.AddTermFreq("loc", t, 1);
    d.AddDocValue("loc", numeric::MustNewPrefixCodedInt64(hash, 0).bytes());
    const auto h = static_cast<std::uint64_t>(hash);
    // Hashing rounds the coordinates, so the decoded point is kept and not the drawn one. The
    // searchers confirm candidates from the same hash, and comparing with the raw numbers could
    // differ for a point close to an edge.
    out.points.push_back({geo::MortonUnhashLon(h), geo::MortonUnhashLat(h)});
  }
  return out;
}

// The large indexes are built once and shared by both candidate paths of a
// test: the searches only read them.
Indexed& SharedPointIndex(std::size_t n, std::uint32_t seed) {
  // Keyed by size and seed, so tests that use different pairs get separate indexes. An Indexed
  // stays at its address when further entries are added, which keeps the references handed out
  // earlier valid.
  static std::map<std::pair<std::size_t, std::uint32_t>, std::unique_ptr<Indexed>> built;
  auto& slot = built[{n, seed}];
  if (!slot) slot = std::make_unique<Indexed>(PointIndex(n, seed));
  return *slot;
}

// Counts doc-value visits and dictionary probes; offers the spatial plugin
// when asked to.
class CountingReader : public korvi::testing::ForwardingIndexReader, public korvi::SpatialIndexPlugin {
 public:
  // The inner reader is held by the base class and has to outlive this one. With plugin false, the
  // lookup below fails and the searcher has to work from the prefix-coded hash terms instead of
  // the "s2" tokens.
  CountingReader(korvi::IndexReader& inner, bool plugin) : ForwardingIndexReader(inner), plugin_(plugin) {}

  vesko::Result<std::shared_ptr<const korvi::SpatialAnalyzerPlugin>> GetSpatialAnalyzerPlugin(
      std::string_view) override {
    if (!plugin_) return vesko::Fail("no spatial plugin");
    return geo::GetSpatialAnalyzerPlugin("s2");
  }
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> f) override {
    VESKO_ASSIGN_OR_RETURN(auto inner, ForwardingIndexReader::DocValueReader(f));
    // The wrapper gets a reference to visits, so a CountingReader must live longer than any
    // searcher built on it.
    return std::unique_ptr<korvi::DocValueReader>(new Counting(std::move(inner), visits));
  }
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* c,
                                                                         std::string_view term,
                                                                         std::string_view field, bool freq,
                                                                         bool norm, bool vectors) override {
    // Counted before forwarding, so an opening that fails counts too, and a total of 0 proves that
    // no term reader was even asked for.
    ++probes;
    return ForwardingIndexReader::TermFieldReader(c, term, field, freq, norm, vectors);
  }

  std::uint64_t visits = 0;
  std::uint64_t probes = 0;

 private:
  class Counting : public korvi::DocValueReader {
   public:
    Counting(std::unique_ptr<korvi::DocValueReader> inner, std::uint64_t& n) : inner_(std::move(inner)), n_(n) {}
    std::uint64_t BytesRead() const override { return inner_->BytesRead(); }
    vesko::Status VisitDocValues(korvi::IndexInternalID id, korvi::DocValueVisitor v) override {
      // Counts calls, one per document looked at, however many values the visitor is then given.
      ++n_;
      return inner_->VisitDocValues(id, v);
    }

   private:
    std::unique_ptr<korvi::DocValueReader> inner_;
    std::uint64_t& n_;
  };
  bool plugin_;
};

// Collects the ids a searcher yields and reports any id that comes twice, as could happen if a
// document were matched through several cells or by both halves of a split box. EXPECT is used
// because a gtest ASSERT needs a function that returns void.
std::set<std::string> Found(Searcher& s, korvi::IndexReader& reader) {
  std::set<std::string> rv;
  for (const auto& h : Drain(s, reader)) {
    EXPECT_TRUE(rv.insert(h.id).second) << "twice: " << h.id;
  }
  return rv;
}

// Takes the corners as top left, then bottom right, while NewGeoBoundingBoxSearcher takes the
// minimum corner first. Calls that compare the two have to swap the latitudes.
std::set<std::string> BruteForceBox(const Indexed& ix, double tl_lon, double tl_lat, double br_lon, double br_lat) {
  std::set<std::string> rv;
  for (std::size_t i = 0; i < ix.points.size(); ++i) {
    const auto& p = ix.points[i];
    // Splits at the meridian as the query does. For the box {170, 10, -170, -10}, a point at
    // longitude 175 misses the part from -180 to -170 and is found in the part from 170 to 180.
    const bool in = br_lon < tl_lon
                        ? geo::BoundingBoxContains(p.Lon, p.Lat, -180, br_lat, br_lon, tl_lat) ||
                              geo::BoundingBoxContains(p.Lon, p.Lat, tl_lon, br_lat, 180, tl_lat)
                        : geo::BoundingBoxContains(p.Lon, p.Lat, tl_lon, br_lat, br_lon, tl_lat);
    if (in) rv.insert(fmt::format("p{}", i));
  }
  return rv;
}

// Member order matters, since the boxes below are written as bare lists: left, top, right, bottom.
struct Box {
  double tl_lon, tl_lat, br_lon, br_lat;
};

// Mixes hand-picked edge cases with random boxes. The zero-width one is built on the first point's
// decoded longitude, so the index must hold at least one point.
std::vector<Box> TestBoxes(const Indexed& ix) {
  std::vector<Box> boxes = {
      {170, 10, -170, -10},                                       // crosses the meridian
      {ix.points[0].Lon, 60, ix.points[0].Lon, -60},              // zero width through a point
      {-30, 90, 40, 70},                                          // touches the north pole
      {-180, -80, 180, -90},                                      // the south cap, all longitudes
      {-180, 90, 180, -90},                                       // everything
      {10, 10, 10.5, 9.5},                                        // small
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  for (int i = 0; i < 6; ++i) {
    double a = lat(rng), b = lat(rng);
    // The latitudes are sorted so that Validate accepts the box, while the longitudes are left as
    // drawn, which lets a box cross the meridian. A braced list is evaluated left to right, so the
    // two longitude draws come in a fixed order.
    boxes.push_back({lon(rng), std::max(a, b), lon(rng), std::min(a, b)});
  }
  return boxes;
}

// The parameter says whether the reader offers the spatial plugin.
class BoxPaths : public ::testing::TestWithParam<bool> {};

TEST_P(BoxPaths, EqualsBruteForce) {
  Indexed& ix = SharedPointIndex(100000, 11);
  auto snapshot = ix.index.Reader();
  CountingReader reader(*snapshot, GetParam());
  for (const Box& b : TestBoxes(ix)) {
    query::GeoBoundingBoxQuery q;
    q.TopLeft = {b.tl_lon, b.tl_lat};
    q.BottomRight = {b.br_lon, b.br_lat};
    q.FieldVal = "loc";
    ASSERT_TRUE(q.Validate().has_value());
    // A real context is passed, so the searcher comes back wrapped with its tagged copy and is
    // drained through the wrapper; the tests that pass null drain the bare searcher.
    korvi::SearchContext ctx;
    auto s = q.Searcher(&ctx, reader, nullptr, SearcherOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(Found(**s, reader), BruteForceBox(ix, b.tl_lon, b.tl_lat, b.br_lon, b.br_lat))
        << b.tl_lon << "," << b.tl_lat << " " << b.br_lon << "," << b.br_lat;
  }
}

INSTANTIATE_TEST_SUITE_P(HashTermsAndPlugin, BoxPaths, ::testing::Bool());

TEST(GeoBoundingBoxSearcherTest, InnerCellsReadNoDocValues) {
  Indexed ix = PointIndex(500, 3);
  auto snapshot = ix.index.Reader();
  CountingReader reader(*snapshot, false);
  // The whole hash space is one inside cell of the top shift.
  auto s = NewGeoBoundingBoxSearcher(nullptr, reader, -180, -90, 180, 90, "loc", 1, SearcherOptions{}, true);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(Found(**s, reader).size(), 500u);
  // Points in a cell that lies wholly inside the box are accepted on their term alone, so covering
  // the whole world must not cost a single doc-value visit.
  EXPECT_EQ(reader.visits, 0u);
  // A box smaller than the finest cell is all boundary: its candidate is
  // confirmed against the doc values.
  const geo::Point p = ix.points[0];
  auto small = NewGeoBoundingBoxSearcher(nullptr, reader, p.Lon - 1e-3, p.Lat - 1e-3, p.Lon + 1e-3, p.Lat + 1e-3,
                                         "loc", 1, SearcherOptions{}, true);
  ASSERT_TRUE(small.has_value());
  // The same box as above with the latitudes swapped, because the brute-force helper wants the top
  // edge before the bottom one.
  EXPECT_EQ(Found(**small, reader), BruteForceBox(ix, p.Lon - 1e-3, p.Lat + 1e-3, p.Lon + 1e-3, p.Lat - 1e-3));
  EXPECT_GT(reader.visits, 0u);
}

TEST(GeoBoundingBoxSearcherTest, InvalidCornersRefusedBeforeAnyProbe) {
  Indexed ix = PointIndex(10, 5);
  auto snapshot = ix.index.Reader();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case has one bad coordinate, covering NaN in the minimum corner and values past 180 and
  // 90 in the maximum corner. The wanted text shows that the right axis was blamed.
  struct Case {
    double min_lon, min_lat, max_lon, max_lat;
    const char* want;
  } cases[] = {
      {nan, 0, 10, 10, "invalid longitude"},
      {0, nan, 10, 10, "invalid latitude"},
      {0, 0, 181, 10, "invalid longitude"},
      {0, 0, 10, 90.5, "invalid latitude"},
  };
  for (const Case& c : cases) {
    // A new reader for each case starts the probe count at 0, so the check below speaks for that
    // case alone.
    CountingReader reader(*snapshot, false);
    auto s = NewGeoBoundingBoxSearcher(nullptr, reader, c.min_lon, c.min_lat, c.max_lon, c.max_lat, "loc", 1,
                                       SearcherOptions{}, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    EXPECT_EQ(reader.probes, 0u);
  }
}

TEST(GeoBoundingBoxQueryTest, Validate) {
  query::GeoBoundingBoxQuery q;
  // Corners are [lon, lat], so the latitudes compared are 10 at the top and 20 at the bottom,
  // which is upside down.
  q.TopLeft = {0, 10};
  q.BottomRight = {10, 20};
  EXPECT_EQ(q.Validate().error().text(), "geo bounding box top left should be higher than bottom right");
  q.BottomRight = {10, 10};  // equal latitudes pass
  EXPECT_TRUE(q.Validate().has_value());
}

TEST(ComputeGeoRangeTest, WithoutReaderEveryCellCountsAndOrderAscends) {
  // With a null reader there is no dictionary to rule out cells without documents, so the terms
  // depend on the box alone. Shifts 0 to 63 and a box of one degree give cells on its edge as well
  // as inside.
  auto terms = ComputeGeoRange(nullptr, 0, 63, 10, 10, 11, 11, true, nullptr, "loc");
  ASSERT_TRUE(terms.has_value());
  EXPECT_FALSE(terms->boundary.empty());
  // Boundary cells stop at shift 36, which is 4 times 9 and so one of the shifts at which
  // PointIndex writes terms. A shift that is not a multiple of 9 would find nothing in the index.
  for (const auto& t : terms->boundary) EXPECT_EQ(*numeric::PrefixCodedShift(t), 36u);
  auto off = ComputeGeoRange(nullptr, 0, 63, 10, 10, 11, 11, false, nullptr, "loc");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->boundary.empty());
  // With the boundary check off, edge cells are no longer kept apart but go to the inner list, so
  // the total number of cells has to stay the same.
  EXPECT_EQ(off->inner.size(), terms->inner.size() + terms->boundary.size());
}

TEST(ComputeGeoRangeTest, StopsWhenCancelled) {
  korvi::SearchContext ctx;
  vesko::CancelSource src;
  ctx.cancel = src.token();
  // Cancelled before either call, so the two results differ only by how many cells each walk
  // visits.
  src.Cancel();
  auto terms = ComputeGeoRange(&ctx, 0, 63, -180, -90, 180, 90, true, nullptr, "loc");
  // The whole space is a few cells: cancellation is looked at only every so
  // many cells, so use a box that walks many.
  auto wide = ComputeGeoRange(&ctx, 0, 63, -170.123, -80.456, 170.789, 80.321, true, nullptr, "loc");
  EXPECT_TRUE(terms.has_value());
  EXPECT_FALSE(wide.has_value());
}

std::set<std::string> BruteForceDistance(const Indexed& ix, double lon, double lat, double metres) {
  std::set<std::string> rv;
  for (std::size_t i = 0; i < ix.points.size(); ++i) {
    // Haversin gives kilometres, hence the division by 1000. A point exactly on the rim counts as
    // inside.
    if (geo::Haversin(ix.points[i].Lon, ix.points[i].Lat, lon, lat) <= metres / 1000) {
      rv.insert(fmt::format("p{}", i));
    }
  }
  return rv;
}

class DistancePaths : public ::testing::TestWithParam<bool> {};

TEST_P(DistancePaths, EqualsBruteForce) {
  // The points added below stay in the shared index. The second parameter run starts with the
  // three from the first and adds three more under the next free numbers, so ids stay unique and
  // the brute-force scan sees all of them.
  Indexed& ix = SharedPointIndex(20000, 21);
  // Points the filter accepts at the rim of a circle far from the equator,
  // where the filter's earth is smaller than the candidates' box assumes.
  const std::size_t rim = ix.points.size();
  for (double km : {99.6, 99.8, 99.95}) {
    auto d = ix.index.AddDocument(fmt::format("p{}", ix.points.size()));
    // Moves north from the query centre (10, 60) at 111 km per degree. For 99.6 km that is 99.6 /
    // 111, about 0.897 degrees, so latitude 60.897, just within the 100 km circle.
    const double lat = 60 + km / 111.0;
    const auto hash = static_cast<std::int64_t>(geo::MortonHash(10, lat));
    for (unsigned shift = 0; shift < 64; shift += 9) {
      d.AddTermFreq("loc", numeric::MustNewPrefixCodedInt64(hash, shift).bytes(), 1);
    }
    const auto h = static_cast<std::uint64_t>(hash);
    // The tokens are made from the decoded position, so they describe the same point that the doc
    // value gives back to the filter.
    for (const std::string& t :
         geo::GetSpatialAnalyzerPlugin("s2")->GetIndexTokens(geo::GeoPoint(geo::MortonUnhashLon(h),
                                                                           geo::MortonUnhashLat(h)))) {
      d.AddTermFreq("loc", t, 1);
    }
    d.AddDocValue("loc", numeric::MustNewPrefixCodedInt64(hash, 0).bytes());
    ix.points.push_back({geo::MortonUnhashLon(h), geo::MortonUnhashLat(h)});
  }
  auto snapshot = ix.index.Reader();
  CountingReader reader(*snapshot, GetParam());
  // The radius is given twice, as query text and in metres, so that unit parsing is checked as
  // well: "2000mi" has to behave like 2000 * 1609.344 = 3218688 metres.
  struct Case {
    double lon, lat;
    const char* dist;
    double metres;
  } cases[] = {
      {10, 60, "100km", 100000},
      {179.5, 5, "800km", 800000},     // crosses the meridian
      {-20, 88, "700km", 700000},      // reaches over the north pole
      {30, -30, "1500000", 1500000},   // metres without a unit
      {-100, 40, "2000mi", 2000 * 1609.344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dist);
    query::GeoDistanceQuery q;
    q.Location = {c.lon, c.lat};
    q.Distance = c.dist;
    q.FieldVal = "loc";
    korvi::SearchContext ctx;
    auto s = q.Searcher(&ctx, reader, nullptr, SearcherOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    const auto want = BruteForceDistance(ix, c.lon, c.lat, c.metres);
    EXPECT_EQ(Found(**s, reader), want);
    // Just the first case is centred on latitude 60. This makes sure the added points really are
    // in the expected set; if they fell outside the circle, the comparison above would pass
    // without testing the rim.
    if (c.lat == 60) {
      for (std::size_t i = rim; i < ix.points.size(); ++i) EXPECT_TRUE(want.contains(fmt::format("p{}", i))) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HashTermsAndPlugin, DistancePaths, ::testing::Bool());

TEST(GeoDistanceQueryTest, DistanceTextErrorsWhenSearcherIsBuilt) {
  Indexed ix = PointIndex(10, 1);
  auto reader = ix.index.Reader();
  // A space before the unit, a unit without a number, an empty text and an unknown unit. All of
  // them pass Validate and are refused when Searcher parses the distance.
  for (const char* text : {"10 km", "km", "", "10parsecs"}) {
    query::GeoDistanceQuery q;
    q.Location = {0, 0};
    q.Distance = text;
    q.FieldVal = "loc";
    EXPECT_TRUE(q.Validate().has_value());
    EXPECT_FALSE(q.Searcher(nullptr, *reader, nullptr, SearcherOptions{}).has_value()) << text;
  }
  // Here the distance is readable and the centre is not: latitude 95 is past the pole, and the
  // error comes from the searcher builder after parsing has succeeded.
  query::GeoDistanceQuery bad;
  bad.Location = {0, 95};
  bad.Distance = "1km";
  bad.FieldVal = "loc";
  auto s = bad.Searcher(nullptr, *reader, nullptr, SearcherOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("invalid latitude"), std::string::npos) << s.error().text();
}

// A random simple polygon: a star-shaped ring of `n` points around a
// centre, angles ascending.
std::vector<geo::Point> StarPolygon(std::mt19937& rng, int n) {
  // The ranges keep vertices on the map without wrapping: the centre is at most 150 from the
  // middle in longitude and 60 in latitude, and a radius of up to 30 reaches 180 and 90 at the
  // furthest.
  std::uniform_real_distribution<double> cx(-150, 150), cy(-60, 60), rad(5, 30), ang(0, 2 * M_PI);
  const double x = cx(rng), y = cy(rng);
  std::vector<double> angles(n);
  for (double& a : angles) a = ang(rng);
  // Sorting by angle is what keeps the ring from crossing itself. In the order drawn, edges could
  // cut across each other and containment would be ambiguous.
  std::sort(angles.begin(), angles.end());
  std::vector<geo::Point> rv;
  for (double a : angles) {
    const double r = rad(rng);
    // The first vertex is not repeated at the end; shapely closes a ring by itself, and the
    // searcher gets the same open ring.
    rv.push_back({x + r * std::cos(a), y + r * std::sin(a)});
  }
  return rv;
}

// Planar containment as shapely computes it (boundary points left out):
// one line of 0/1 per point, per polygon.
std::vector<std::vector<bool>> ShapelyContains(const std::vector<std::vector<geo::Point>>& polygons,
                                               const std::vector<geo::Point>& points) {
  // The process id keeps test processes running side by side out of each other's files. Runs
  // within one process can reuse the name, as the directory is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("geoq-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    // The inner block matters: the stream is flushed and closed at its end, before the script is
    // started. The layout is the number of polygons, one line of "lon lat" pairs for each polygon,
    // then one line per point.
    std::ofstream in(dir / "in.txt");
    // 17 significant digits are enough for a double to survive the trip through text unchanged, so
    // shapely judges exactly the points the searcher sees.
    in.precision(17);
    in << polygons.size() << "\n";
    for (const auto& poly : polygons) {
      for (const auto& p : poly) in << p.Lon << " " << p.Lat << " ";
      in << "\n";
    }
    for (const auto& p : points) in << p.Lon << " " << p.Lat << "\n";
  }
  const std::string script =
      "import sys\n"
      "from shapely.geometry import Polygon, Point\n"
      "lines = open(sys.argv[1]).read().split('\\n')\n"
      "n = int(lines[0])\n"
      "polys = []\n"
      "for l in lines[1:1+n]:\n"
      "  v = list(map(float, l.split()))\n"
      "  polys.append(Polygon(list(zip(v[0::2], v[1::2]))))\n"
      "pts = [Point(*map(float, l.split())) for l in lines[1+n:] if l.strip()]\n"
      "out = open(sys.argv[2], 'w')\n"
      "for poly in polys:\n"
      "  out.write(''.join('1' if poly.contains(p) else '0' for p in pts) + '\\n')\n";
  {
    // Scoped for the same reason as the input: Python must find a finished script.
    std::ofstream py(dir / "c.py");
    py << script;
  }
  const std::string cmd = fmt::format("/usr/bin/python3 {} {} {}", (dir / "c.py").string(), (dir / "in.txt").string(),
                                      (dir / "out.txt").string());
  // A failed run is reported but does not stop the function, which returns a value and so cannot
  // use ASSERT. Without output the result is empty, and the caller stops at its size check.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3-shapely is needed (scripts/install-deps)";
  std::vector<std::vector<bool>> rv;
  std::ifstream out(dir / "out.txt");
  std::string line;
  while (std::getline(out, line)) {
    std::vector<bool> row;
    // The script writes characters in input order, so column i of a row answers for points[i].
    for (char c : line) row.push_back(c == '1');
    rv.push_back(std::move(row));
  }
  std::filesystem::remove_all(dir);
  return rv;
}

class PolygonPaths : public ::testing::TestWithParam<bool> {};

TEST_P(PolygonPaths, EqualsShapelyContains) {
  Indexed& ix = SharedPointIndex(20000, 31);
  auto snapshot = ix.index.Reader();
  CountingReader reader(*snapshot, GetParam());
  std::mt19937 rng(99);
  std::vector<std::vector<geo::Point>> polygons;
  // Eight polygons with 3, 6, 9 and so on up to 24 vertices.
  for (int i = 0; i < 8; ++i) polygons.push_back(StarPolygon(rng, 3 + i * 3));
  // All polygons go into one call, so Python starts once per parameter run and not once per
  // polygon.
  const auto want = ShapelyContains(polygons, ix.points);
  // Must stop the test on a mismatch, because want[k] is indexed below without a further check.
  ASSERT_EQ(want.size(), polygons.size());
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    query::GeoBoundingPolygonQuery q;
    q.Points = polygons[k];
    q.FieldVal = "loc";
    auto s = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    std::set<std::string> expected;
    for (std::size_t i = 0; i < ix.points.size(); ++i) {
      if (want[k][i]) expected.insert(fmt::format("p{}", i));
    }
    EXPECT_EQ(Found(**s, reader), expected) << "polygon " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(HashTermsAndPlugin, PolygonPaths, ::testing::Bool());

TEST(GeoPolygonTest, EdgeCases) {
  // An open unit square. The third case sits 5e-7 to the right of the edge at longitude 1 and
  // still counts as inside, while points half a unit away do not.
  const std::vector<geo::Point> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  struct Case {
    geo::Point p;
    bool in;
  } cases[] = {
      {{0.5, 0.5}, true},
      {{1.5, 0.5}, false},
      {{1 + 5e-7, 1 - 5e-7}, true},  // on a vertex, within the tolerance
      {{-0.5, 0.5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PolygonContainsPoint(square, c.p), c.in) << c.p.Lon << "," << c.p.Lat;
  // Two points enclose no area, so the answer is false even for a point that equals one of them.
  EXPECT_FALSE(PolygonContainsPoint(std::vector<geo::Point>{{0, 0}, {1, 1}}, {0, 0}));

  Indexed ix = PointIndex(10, 1);
  auto reader = ix.index.Reader();
  auto two = NewGeoBoundedPolygonSearcher(nullptr, *reader, {{0, 0}, {1, 1}}, "loc", 1, SearcherOptions{});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "Too few points specified for the polygon boundary");
  // Three vertices are enough for a ring, so what gets refused is latitude 91 and not the count.
  auto bad = NewGeoBoundedPolygonSearcher(nullptr, *reader, {{0, 0}, {1, 91}, {2, 0}}, "loc", 1, SearcherOptions{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("invalid latitude"), std::string::npos);
}

TEST(ShapePiecesTest, ReassemblesEncodings) {
  // The stored form is "##", the encoding and "##", split at 0xFF bytes. Feeding "##ab" and "##"
  // must put the lost byte back and give "ab" plus 0xFF. Where "b" follows the byte, the literal
  // is cut in two, because a hex escape would otherwise swallow the "b" as another digit.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{"##ab##"}, {"ab"}},
      {{"tok1", "tok2", "##ab##"}, {"ab"}},                        // field terms come first
      {{"##ab", "##"}, {std::string("ab\xFF", 3)}},                // the encoding ends in 0xFF
      {{"##a##", "b##"}, {std::string("a##\xFF" "b", 5)}},         // "##" before a 0xFF
      {{"##x##", "##y##"}, {"x", "y"}},                            // two shapes
      {{"##a", "##b##"}, {std::string("a\xFF##b", 5)}},            // a piece that starts with "##"
      {{"##cut"}, {}},                                             // no closing glue
  };
  for (const Case& c : cases) {
    ShapePieces pieces;
    std::vector<std::string> got;
    auto done = [&](std::string_view e) { got.emplace_back(e); };
    // A piece that looks closed cannot be reported at once. After "##a##", a next piece "b##"
    // shows that the shape goes on, giving "a##", 0xFF and "b", whereas "##y##" starts a new
    // shape.
    for (const auto& p : c.pieces) pieces.Feed(p, done);
    // Flushes the last piece held back, since no further one comes to settle it. An encoding
    // without its closing "##", such as "##cut", is dropped.
    pieces.End(done);
    EXPECT_EQ(got, c.want) << c.pieces.front();
  }
}

// Shapes indexed as the geo-shape field does: the plugin's index tokens as
// terms, and "##" + encoding + "##" as a doc value that comes back split at
// every 0xFF byte, in order.
struct ShapeIndex {
  korvi::testing::ReferenceIndex index;
  // shapes[i] is document "s<i>", the rule by which expected ids are formed.
  std::vector<std::shared_ptr<const geo::Shape>> shapes;
  // Keyed by the numeric internal id, which is what the doc-value reader is asked for.
  std::map<std::uint64_t, std::vector<std::string>> pieces;
};

// Replaces the index's doc values with the recorded pieces and forwards everything else. A shape
// can be put together again only if its pieces arrive in stored order. The requested fields are
// ignored, and every piece is reported under "geom".
class OrderedDocValues : public korvi::testing::ForwardingIndexReader {
 public:
  OrderedDocValues(korvi::IndexReader& inner, const ShapeIndex& ix) : ForwardingIndexReader(inner), ix_(ix) {}
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string>) override {
    return std::unique_ptr<korvi::DocValueReader>(new Reader(ix_));
  }

 private:
  class Reader : public korvi::DocValueReader {
   public:
    explicit Reader(const ShapeIndex& ix) : ix_(ix) {}
    std::uint64_t BytesRead() const override { return 0; }
    vesko::Status VisitDocValues(korvi::IndexInternalID id, korvi::DocValueVisitor v) override {
      auto it = ix_.pieces.find(id.Value());
      // A document without pieces is no error; the visitor is simply not called.
      if (it == ix_.pieces.end()) return vesko::Ok();
      for (const auto& p : it->second) v("geom", p);
      return vesko::Ok();
    }

   private:
    const ShapeIndex& ix_;
  };
  const ShapeIndex& ix_;
};

void AddShape(ShapeIndex& ix, std::shared_ptr<const geo::Shape> shape) {
  // The id uses the number of shapes before this one is added, so the push at the end of the
  // function has to stay after it.
  const std::string id = fmt::format("s{}", ix.shapes.size());
  auto d = ix.index.AddDocument(id);
  for (const auto& t : geo::GetSpatialAnalyzerPlugin("s2")->GetIndexTokens(*shape)) d.AddTermFreq("geom", t, 1);
  const std::string stored = "##" + shape->Encode() + "##";
  std::vector<std::string> split;
  std::size_t from = 0;
  // Runs one step past the last byte so that the end closes the final piece. A stored "##ab",
  // 0xFF, "##" gives "##ab" and "##"; the 0xFF itself is in neither.
  for (std::size_t i = 0; i <= stored.size(); ++i) {
    if (i == stored.size() || stored[i] == '\xFF') {
      split.push_back(stored.substr(from, i - from));
      from = i + 1;
    }
  }
  ix.pieces[ix.index.InternalIDOf(id).Value()] = std::move(split);
  ix.shapes.push_back(std::move(shape));
}

std::string RandomShapeJSON(std::mt19937& rng) {
  // The limits leave room for the size: at most 160 + 12 = 172 in longitude and 60 + 12 = 72 in
  // latitude, so no shape leaves the map or crosses the meridian.
  std::uniform_real_distribution<double> lon(-170, 160), lat(-70, 60), size(0.5, 12);
  const double x = lon(rng), y = lat(rng), w = size(rng), h = size(rng);
  switch (rng() % 3) {
    case 0:
      return fmt::format(R"({{"type":"point","coordinates":[{},{}]}})", x, y);
    case 1:
      return fmt::format(R"({{"type":"linestring","coordinates":[[{},{}],[{},{}]]}})", x, y, x + w, y + h);
    default:
      // Numbered arguments let four values fill five corners. The ring runs counterclockwise and
      // repeats its first corner at the end, as GeoJSON asks of a polygon. Doubled braces are how
      // fmt writes a literal one.
      return fmt::format(R"({{"type":"polygon","coordinates":[[[{0},{1}],[{2},{1}],[{2},{3}],[{0},{3}],[{0},{1}]]]}})",
                         x, y, x + w, y + h);
  }
}

TEST(GeoShapeSearcherTest, RelationsEqualAllDocuments) {
  ShapeIndex ix;
  // A fixed square comes first, because random shapes might not contain any of the queries. It
  // surrounds the small query polygon around (5, 5), so "contains" has at least one match.
  AddShape(ix, *geo::ParseShape(R"({"type":"polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})"));
  std::mt19937 rng(17);
  for (int i = 0; i < 150; ++i) {
    auto shape = geo::ParseShape(RandomShapeJSON(rng));
    ASSERT_TRUE(shape.has_value()) << shape.error().text();
    AddShape(ix, *shape);
  }
  auto snapshot = ix.index.Reader();
  OrderedDocValues reader(*snapshot, ix);
  std::vector<std::string> queries = {
      R"({"type":"polygon","coordinates":[[[-20,-20],[30,-20],[30,25],[-20,25],[-20,-20]]]})",
      R"({"type":"polygon","coordinates":[[[100,10],[140,10],[140,50],[100,50],[100,10]]]})",
      R"({"type":"point","coordinates":[0,0]})",
  };
  // A small query polygon inside a known document polygon, for "contains".
  queries.push_back(R"({"type":"polygon","coordinates":[[[4.9,4.9],[5.1,4.9],[5.1,5.1],[4.9,5.1],[4.9,4.9]]]})");
  std::map<std::string, std::size_t> total;
  for (const std::string& qtext : queries) {
    auto qshape = geo::ParseShape(qtext);
    ASSERT_TRUE(qshape.has_value());
    for (const char* relation : {"intersects", "contains", "within"}) {
      SCOPED_TRACE(qtext + " " + relation);
      std::set<std::string> want;
      for (std::size_t i = 0; i < ix.shapes.size(); ++i) {
        const auto& d = *ix.shapes[i];
        const auto& q = **qshape;
        // The relation is read from the document's side: "contains" asks whether the document's
        // shape holds the query's, and "within" swaps the two. A relation that cannot be computed
        // is an error in the result and counts as no match.
        vesko::Result<bool> r = std::string_view(relation) == "intersects" ? q.Intersects(d)
                                : std::string_view(relation) == "contains" ? d.Contains(q)
                                                                           : q.Contains(d);
        if (r && *r) want.insert(fmt::format("s{}", i));
      }
      total[relation] += want.size();
      query::GeoShapeQuery gq;
      gq.Geometry = {*qshape, relation};
      gq.FieldVal = "geom";
      auto s = gq.Searcher(nullptr, reader, nullptr, SearcherOptions{});
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(Found(**s, reader), want);
    }
  }
  // Every relation was met by some document, so the comparisons above are
  // not between empty sets.
  for (const char* relation : {"intersects", "contains", "within"}) EXPECT_GT(total[relation], 0u) << relation;
  // An unknown relation matches nothing and raises no error.
  query::GeoShapeQuery overlaps;
  // GeoShapeQuery accepts any relation text in Validate, so an unknown one gets as far as the
  // searcher, which then has to come up empty.
  overlaps.Geometry = {*geo::ParseShape(queries[0]), "overlaps"};
  overlaps.FieldVal = "geom";
  auto s = overlaps.Searcher(nullptr, reader, nullptr, SearcherOptions{});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(Found(**s, reader).empty());
}

// Counts term readers opened and closed; fails the doc-value reader from
// its `fail_from`-th opening on.
class FailingReader : public korvi::testing::ForwardingIndexReader {
 public:
  FailingReader(korvi::IndexReader& inner, int fail_from) : ForwardingIndexReader(inner), fail_from_(fail_from) {}
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> f) override {
    // The count goes up before the comparison, so openings are numbered from 1: with fail_from 2
    // the first one works and the second fails.
    if (++dv_opened_ >= fail_from_) return vesko::Fail("doc values unreadable");
    return ForwardingIndexReader::DocValueReader(f);
  }
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* c,
                                                                         std::string_view term,
                                                                         std::string_view field, bool freq,
                                                                         bool norm, bool vectors) override {
    VESKO_ASSIGN_OR_RETURN(auto inner, ForwardingIndexReader::TermFieldReader(c, term, field, freq, norm, vectors));
    // Counted after the inner opening has succeeded. A failed opening hands out nothing to close
    // and would upset the comparison of the two totals.
    ++opened;
    return std::unique_ptr<korvi::TermFieldReader>(new Counted(std::move(inner), closed));
  }
  int opened = 0;
  int closed = 0;

 private:
  class Counted : public korvi::TermFieldReader {
   public:
    Counted(std::unique_ptr<korvi::TermFieldReader> inner, int& closed) : inner_(std::move(inner)), closed_(closed) {}
    vesko::Result<korvi::TermFieldDoc*> Advance(korvi::IndexInternalID id, korvi::TermFieldDoc* r) override {
      return inner_->Advance(id, r);
    }
    vesko::Status Close() override {
      // Counts every call, so closing a reader twice shows up as a mismatch just as forgetting one
      // does.
      ++closed_;
      return inner_->Close();
    }
    std::uint64_t Count() const override { return inner_->Count(); }
    vesko::Result<korvi::TermFieldDoc*> Next(korvi::TermFieldDoc* r) override { return inner_->Next(r); }
    std::size_t Size() const override { return inner_->Size(); }

   private:
    std::unique_ptr<korvi::TermFieldReader> inner_;
    int& closed_;
  };
  int fail_from_;
  int dv_opened_ = 0;
};

TEST(GeoSearcherFailureTest, BuiltSearchersAreClosed) {
  Indexed ix = PointIndex(2000, 8);
  // Points in boundary cells of both halves, so that each half reads doc
  // values.
  for (double lon : {-170.0001, 170.0001}) {
    // Each longitude lies 0.0001 degrees inside the inner edge of one half, -170 or 170, at a
    // latitude well within the box. No "s2" tokens are written, since FailingReader does not offer
    // a plugin.
    const auto hash = static_cast<std::int64_t>(geo::MortonHash(lon, 0.5));
    auto d = ix.index.AddDocument(fmt::format("edge{}", lon));
    for (unsigned shift = 0; shift < 64; shift += 9) {
      d.AddTermFreq("loc", numeric::MustNewPrefixCodedInt64(hash, shift).bytes(), 1);
    }
    d.AddDocValue("loc", numeric::MustNewPrefixCodedInt64(hash, 0).bytes());
  }
  auto snapshot = ix.index.Reader();
  // The box crosses the meridian: the western half is built, the eastern
  // half fails on its doc values (2nd opening), and everything opened is
  // closed again. From the 1st opening on, the first half fails alone.
  for (int fail_from : {1, 2}) {
    // Declared before the searcher and so destroyed after it; the wrapped term readers refer to
    // its closed counter.
    FailingReader reader(*snapshot, fail_from);
    query::GeoBoundingBoxQuery q;
    q.TopLeft = {170, 10};
    q.BottomRight = {-170, -10};
    q.FieldVal = "loc";
    auto s = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "doc values unreadable");
    // Guards the next check, which would also hold if nothing had been opened at all.
    EXPECT_GT(reader.opened, 0);
    EXPECT_EQ(reader.closed, reader.opened) << fail_from;
  }
}

}  // namespace
}  // namespace korvi::search::searcher

namespace korvi::search::searcher {
namespace {

// Offers version-2 shapes: its field reader hands out the given documents
// after a Search with the expected relation, and records what it was asked.
class ShapeV2Reader : public korvi::testing::ForwardingIndexReader, public korvi::GeoShapeV2IndexReader {
 public:
  // The hits must be in ascending id order, because Advance below stops at the first one that is
  // not smaller than its target.
  ShapeV2Reader(korvi::IndexReader& inner, std::vector<korvi::IndexInternalID> hits)
      : ForwardingIndexReader(inner), hits_(std::move(hits)) {}

  vesko::Result<std::unique_ptr<korvi::GeoShapeV2FieldReader>> GeoShapeV2FieldReader(const korvi::SearchContext*,
                                                                                    std::string_view field) override {
    asked_field = std::string(field);
    return std::unique_ptr<korvi::GeoShapeV2FieldReader>(new Hits(*this));
  }
  std::string asked_field, asked_relation;
  int closed = 0;

 private:
  class Hits : public korvi::GeoShapeV2FieldReader {
   public:
    explicit Hits(ShapeV2Reader& r) : r_(r) {}
    vesko::Result<korvi::GeoShapeV2FieldDoc*> Advance(korvi::IndexInternalID id, korvi::GeoShapeV2FieldDoc* d) override {
      while (i_ < r_.hits_.size() && r_.hits_[i_] < id) ++i_;
      // Once the smaller ids are skipped, Next hands out the hit and moves on. The position only
      // grows, so advancing to an id already passed gives the next remaining hit.
      return Next(d);
    }
    vesko::Status Close() override {
      // Counted on the outer reader, which is still there to be asked after the searcher has
      // destroyed this object.
      ++r_.closed;
      return vesko::Ok();
    }
    std::uint64_t Count() const override { return r_.hits_.size(); }
    vesko::Result<korvi::GeoShapeV2FieldDoc*> Next(korvi::GeoShapeV2FieldDoc* d) override {
      // A null document with no error marks the end of the hits.
      if (i_ >= r_.hits_.size()) return nullptr;
      d->ID = r_.hits_[i_++];
      return d;
    }
    vesko::Status Search(const korvi::GeoJSON&, std::string_view relation) override {
      r_.asked_relation = std::string(relation);
      // "fail" is a switch for the test and works because the query's Validate is not called,
      // which lets any relation text reach this point.
      if (relation == "fail") return vesko::Fail("segment unreadable");
      return vesko::Ok();
    }
    std::size_t Size() const override { return 0; }

   private:
    ShapeV2Reader& r_;
    std::size_t i_ = 0;
  };
  std::vector<korvi::IndexInternalID> hits_;
};

TEST(GeoShapeV2SearcherTest, ConstantScoresAndRefusals) {
  korvi::testing::ReferenceIndex index;
  // The term is there just to give the documents some content; matches come from the hit list, not
  // from the index.
  for (int i = 0; i < 5; ++i) index.AddDocument(fmt::format("d{}", i)).AddTermFreq("x", "y", 1);
  auto snapshot = index.Reader();
  std::vector<korvi::IndexInternalID> hits;
  for (const char* id : {"d1", "d3"}) hits.push_back(*snapshot->InternalID(id));
  ShapeV2Reader reader(*snapshot, hits);
  auto shape = geo::ParseShape(R"({"type":"point","coordinates":[1,2]})");
  ASSERT_TRUE(shape.has_value());

  query::GeoShapeV2Query q;
  q.GeometryV2 = {*shape, "within"};
  q.FieldVal = "area";
  q.SetBoost(3);
  auto s = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(reader.asked_field, "area");
  EXPECT_EQ(reader.asked_relation, "within");
  EXPECT_EQ((*s)->Count(), 2u);
  // The weight is the boost squared, 3 * 3 = 9. With the query norm set to 1 below, every match
  // then scores the plain boost of 3.
  EXPECT_EQ((*s)->Weight(), 9);
  (*s)->SetQueryNorm(1);
  auto found = Drain(**s, reader);
  ASSERT_EQ(testsupport::Ids(found), (std::vector<std::string>{"d1", "d3"}));
  for (const auto& h : found) EXPECT_EQ(h.score, 3);

  // Score mode "none": the same matches, no score.
  SearcherOptions none;
  none.Score = "none";
  auto unscored = q.Searcher(nullptr, reader, nullptr, none);
  ASSERT_TRUE(unscored.has_value());
  for (const auto& h : Drain(**unscored, reader)) EXPECT_EQ(h.score, 0);

  // Advance goes through the field reader.
  auto adv = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
  ASSERT_TRUE(adv.has_value());
  // Advance is called directly here instead of through Drain, so the test has to supply the pool
  // from which matches are taken.
  DocumentMatchPool pool(4, 0);
  SearchContext ctx;
  ctx.DocumentMatchPool = &pool;
  // Aims at the hit with the larger id, so the reader has to pass over the first one before it
  // answers.
  auto m = (*adv)->Advance(ctx, hits[0] < hits[1] ? hits[1] : hits[0]);
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(*m, nullptr);
  EXPECT_EQ(*snapshot->ExternalID((*m)->IndexInternalID), "d3");
  ASSERT_TRUE((*adv)->Close().has_value());

  // A failing Search is returned, and the field reader closed.
  const int closed = reader.closed;
  q.GeometryV2.Relation = "fail";
  auto failed = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "segment unreadable");
  EXPECT_EQ(reader.closed, closed + 1);

  // A reader without version-2 shapes.
  q.GeometryV2.Relation = "within";
  // The relation is valid again and the plain snapshot is passed without the wrapper, so the
  // missing support for version-2 shapes is the sole cause of the refusal.
  auto plain = q.Searcher(nullptr, *snapshot, nullptr, SearcherOptions{});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "indexReader does not support geoshape_v2 queries");
}

}  // namespace
}  // namespace korvi::search::searcher
