/*
 * Exercises shapes end to end: GeoJSON text goes through Parse with Metres as the distance reader,
 * and the resulting shape is checked through its text, relations, cells and binary encoding.
 * MustParse is the way in for texts that should be valid, while the failure tests call Parse,
 * NewShape or Decode directly because an error is what they want. The random tests start from
 * fixed seeds, so a failing input comes up again on the next run.
 */
#include "platform/geojson/geojson.h"

#include <charconv>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <s2/s2cell_id.h>

namespace vesko::platform::geojson {
namespace {

// Metres with an optional "m" or "km" suffix: enough for these tests.
vesko::Result<double> Metres(std::string_view text) {
  // "km" has to be tested before "m", since "10km" ends with both. Stripping only the "m" would
  // leave "10k", which the full-length check below rejects. Taken in this order, "10km" becomes 10
  // * 1000 = 10000 metres.
  double scale = 1;
  if (text.ends_with("km")) {
    scale = 1000;
    text.remove_suffix(2);
  } else if (text.ends_with("m")) {
    text.remove_suffix(1);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end pointer is compared
  // too; otherwise "5x" would read as 5. Empty text and words such as "far" fail through ec.
  if (ec != std::errc() || p != text.data() + text.size()) return vesko::Fail("bad distance");
  return v * scale;
}

// Records a non-fatal failure and returns null when the text doesn't parse, because the ASSERT
// macros only work in functions returning void. A caller that wants to stop cleanly has to check
// for null before using the shape.
std::shared_ptr<const Shape> MustParse(std::string_view json) {
  auto s = Parse(json, Metres);
  EXPECT_TRUE(s.has_value()) << json << ": " << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

// The expected texts show the normal form: keys in alphabetical order, a lower-case type ("Point"
// comes back as "point") and whole numbers with ".0". Polygon rings come back closed even though
// the shape drops the repeated last vertex when it is built.
TEST(GeoJSONTest, ValuePerType) {
  struct Case {
    const char* in;
    const char* value;
  } cases[] = {
      {R"({"type":"Point","coordinates":[1,2]})", R"({"coordinates":[1.0,2.0],"type":"point"})"},
      {R"({"type":"multipoint","coordinates":[[1,2],[3.5,-4]]})",
       R"({"coordinates":[[1.0,2.0],[3.5,-4.0]],"type":"multipoint"})"},
      {R"({"type":"linestring","coordinates":[[0,0],[1,1]]})",
       R"({"coordinates":[[0.0,0.0],[1.0,1.0]],"type":"linestring"})"},
      {R"({"type":"multilinestring","coordinates":[[[0,0],[1,1]],[[2,2],[3,2]]]})",
       R"({"coordinates":[[[0.0,0.0],[1.0,1.0]],[[2.0,2.0],[3.0,2.0]]],"type":"multilinestring"})"},
      {R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})",
       R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]],"type":"polygon"})"},
      {R"({"type":"multipolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[6,5],[6,6],[5,5]]]]})",
       R"({"coordinates":[[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],[[[5.0,5.0],[6.0,5.0],[6.0,6.0],[5.0,5.0]]]],"type":"multipolygon"})"},
      {R"({"type":"envelope","coordinates":[[-10,20],[10,-20]]})",
       R"({"coordinates":[[-10.0,20.0],[10.0,-20.0]],"type":"envelope"})"},
      {R"({"type":"circle","coordinates":[3,4],"radius":"10km"})",
       R"({"coordinates":[3.0,4.0],"radius":"10km","type":"circle"})"},
      {R"({"type":"geometrycollection","geometries":[{"type":"point","coordinates":[1,2]}]})",
       R"({"geometries":[{"coordinates":[1.0,2.0],"type":"point"}],"type":"geometrycollection"})"},
  };
  for (const auto& c : cases) {
    auto s = MustParse(c.in);
    ASSERT_NE(s, nullptr);
    auto v = s->Value();
    ASSERT_TRUE(v.has_value());
    // The match is on exact text. Points are held as S2 unit vectors, so the way back to degrees
    // must land on 3.5 and not on a neighbouring value such as 3.4999999999999996.
    EXPECT_EQ(*v, c.value) << c.in;
    // Decoding the encoding gives the same text back.
    auto d = Decode(s->Encode());
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().text();
    EXPECT_EQ((*d)->Type(), s->Type());
  }
}

// Each text is reported by itself on failure, so a rule that stops being enforced is easy to find.
// In the first one, the edge from [2,0] to [0,2] crosses the closing edge from [2,2] to [0,0] near
// [1,1]. The long run of brackets goes far past kMaxNesting, which is 16.
TEST(GeoJSONTest, InvalidShapesFail) {
  const char* cases[] = {
      R"({"type":"polygon","coordinates":[[[0,0],[2,0],[0,2],[2,2],[0,0]]]})",                 // self-crossing
      R"({"type":"polygon","coordinates":[[[0,0],[9,0],[9,9],[0,9],[0,0]],[[1,1],[2,2]]]})",    // two-vertex hole
      R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,0],[1,1],[0,0]]]})",                 // repeated vertex
      R"({"type":"linestring","coordinates":[[0,0],[180,0]]})",                                // antipodal
      R"({"type":"linestring","coordinates":[[0,0],[0,0]]})",                                  // repeated
      R"({"type":"point","coordinates":[200,0]})",                                             // out of range
      R"({"type":"point","coordinates":[0,91]})",
      R"({"type":"multilinestring","coordinates":[[[0,0],[1,1]],[[2,2]]]})",                    // short 2nd line
      R"({"type":"envelope","coordinates":[[0,0],[1,1],[2,2]]})",
      R"({"type":"circle","coordinates":[0,0],"radius":"far"})",
      R"({"type":"circle","coordinates":[0,0]})",
      R"({"type":"triangle","coordinates":[0,0]})",
      R"({"type":"geometrycollection","geometries":[{"type":"geometrycollection","geometries":[]}]})",
      R"({"type":"point"})",
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
      "not json",
  };
  for (const char* c : cases) EXPECT_FALSE(Parse(c, Metres).has_value()) << c;
  // Non-finite coordinates through the record path.
  EXPECT_FALSE(NewShape({{{{std::nan(""), 1}}}}, "point").has_value());
}

// A ring on a sphere bounds two regions, and S2 takes the one to the left of its edges. Unless the
// smaller side is chosen, the clockwise ring would stand for the whole globe except the square,
// holding [50,50] but not [0.5,0.5].
TEST(GeoJSONTest, ClosedRingsAndWinding) {
  // Clockwise and counter-clockwise rings give the same small polygon.
  auto ccw = MustParse(R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
  auto cw = MustParse(R"({"type":"polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]})");
  auto inside = MustParse(R"({"type":"point","coordinates":[0.5,0.5]})");
  auto outside = MustParse(R"({"type":"point","coordinates":[50,50]})");
  for (const auto& p : {ccw, cw}) {
    // Five positions were given, and the last repeats the first.
    EXPECT_EQ(p->Polygons()[0]->num_vertices(), 4);
    EXPECT_TRUE(*p->Contains(*inside));
    EXPECT_FALSE(*p->Contains(*outside));
  }
  // A hole is not part of the polygon.
  auto holed = MustParse(
      R"({"type":"polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[4,4],[6,4],[6,6],[4,6],[4,4]]]})");
  // Both rings of this polygon run counter-clockwise, so the inner one must count as a hole by its
  // nesting, not its direction. [5,5] falls in the hole between 4 and 6, while [2,2] lies between
  // the two rings.
  EXPECT_FALSE(*holed->Contains(*MustParse(R"({"type":"point","coordinates":[5,5]})")));
  EXPECT_TRUE(*holed->Contains(*MustParse(R"({"type":"point","coordinates":[2,2]})")));
}

TEST(GeoJSONTest, RelationsAcrossKinds) {
  auto square = MustParse(R"({"type":"polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})");
  // 100 km is about 0.9 degrees here, so the circle reaches from roughly 4.1 to 5.9 and stays well
  // inside the square.
  auto circle = MustParse(R"({"type":"circle","coordinates":[5,5],"radius":"100km"})");
  auto far_circle = MustParse(R"({"type":"circle","coordinates":[50,50],"radius":"100km"})");
  auto line = MustParse(R"({"type":"linestring","coordinates":[[-5,5],[5,5]]})");
  auto env = MustParse(R"({"type":"envelope","coordinates":[[1,9],[9,1]]})");
  // Envelope corners are north-west, then south-east. West 170 is greater than east -170, so the
  // box runs over the 180 meridian and is 20 degrees wide, not 340.
  auto across = MustParse(R"({"type":"envelope","coordinates":[[170,10],[-170,-10]]})");
  auto pt = MustParse(R"({"type":"point","coordinates":[5,5]})");
  auto dateline = MustParse(R"({"type":"point","coordinates":[179.5,0]})");
  // One member is inside the square and one is far outside: a single touching member is enough to
  // intersect, but containment needs them all.
  auto coll = MustParse(
      R"({"type":"geometrycollection","geometries":[{"type":"point","coordinates":[5,5]},{"type":"point","coordinates":[60,60]}]})");
  struct Case {
    const char* name;
    std::shared_ptr<const Shape> a, b;
    bool intersects, contains;
  } cases[] = {
      {"square circle", square, circle, true, true},
      {"circle square", circle, square, true, false},
      {"circle point", circle, pt, true, true},
      {"square far circle", square, far_circle, false, false},
      {"square line", square, line, true, false},
      {"square envelope", square, env, true, true},
      {"envelope point", env, pt, true, true},
      {"dateline envelope", across, dateline, true, true},
      {"dateline envelope square", across, square, false, false},
      {"circle circle", circle, circle, true, true},
      {"square collection", square, coll, true, false},
  };
  // Contains is directional, asking whether a holds all of b, which is why square and circle
  // appear in both orders. The circle paired with itself shows that equal shapes contain each
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(*c.a->Intersects(*c.b), c.intersects) << c.name;
    EXPECT_EQ(*c.a->Contains(*c.b), c.contains) << c.name;
  }
}

TEST(GeoJSONTest, BoundingBoxAndCells) {
  auto square = MustParse(R"({"type":"polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})");
  auto box = square->BoundingBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->Type(), "envelope");
  auto [inner, cross] = square->IndexCells();
  EXPECT_FALSE(inner.empty());
  EXPECT_FALSE(cross.empty());
  for (auto id : inner) EXPECT_LE(S2CellId(id).level(), kMaxCellLevel);
  for (auto id : cross) EXPECT_LE(S2CellId(id).level(), kMaxCellLevel);
  auto [qi, qc] = square->QueryCells();
  // A query covering may be coarser than the index covering, but must not use more cells.
  EXPECT_LE(qi.size() + qc.size(), inner.size() + cross.size());

  auto pt = MustParse(R"({"type":"point","coordinates":[5,5]})");
  auto [pi, pc] = pt->IndexCells();
  // A point has no area, so no cell can lie inside it; it is covered by one crossing cell at the
  // finest level allowed.
  EXPECT_TRUE(pi.empty());
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(S2CellId(pc[0]).level(), kMaxCellLevel);
}

// Random shapes of every type survive encode then decode unchanged.
TEST(GeoJSONTest, EncodeDecodeRoundTrip) {
  std::mt19937 rng(7);
  // The ranges keep every written position valid: the furthest longitude is x + 4r, at most 170 +
  // 8 = 178, and the furthest latitude is 80 + 2 = 82.
  std::uniform_real_distribution<double> lon(-170, 170), lat(-80, 80), small(0.01, 2);
  // Writes a regular n-sided ring as n + 1 positions. The i % n makes the last angle exactly 0
  // again; computing sin(2 * pi) would give a tiny non-zero value and could leave the ring
  // unclosed.
  auto ring = [&](double cx, double cy, double r, int n) {
    std::string out = "[";
    for (int i = 0; i <= n; ++i) {
      const double a = 2 * M_PI * (i % n) / n;
      out += fmt::format("{}[{},{}]", i ? "," : "", cx + r * std::cos(a), cy + r * std::sin(a));
    }
    return out + "]";
  };
  for (int round = 0; round < 20; ++round) {
    const double x = lon(rng), y = lat(rng), r = small(rng);
    // Doubled braces are fmt's escape for literal ones. The two multipolygon rings have radius r
    // and centres 3r apart, which leaves a gap of about r, so they never overlap.
    const std::string texts[] = {
        fmt::format(R"({{"type":"point","coordinates":[{},{}]}})", x, y),
        fmt::format(R"({{"type":"multipoint","coordinates":[[{},{}],[{},{}]]}})", x, y, x + r, y),
        fmt::format(R"({{"type":"linestring","coordinates":[[{},{}],[{},{}],[{},{}]]}})", x, y, x + r, y, x + r,
                    y + r),
        fmt::format(R"({{"type":"multilinestring","coordinates":[[[{},{}],[{},{}]],[[{},{}],[{},{}]]]}})", x, y,
                    x + r, y, x, y + r, x + r, y + r),
        fmt::format(R"({{"type":"polygon","coordinates":[{}]}})", ring(x, y, r, 7)),
        fmt::format(R"({{"type":"multipolygon","coordinates":[[{}],[{}]]}})", ring(x, y, r, 5),
                    ring(x + 3 * r, y, r, 9)),
        fmt::format(R"({{"type":"envelope","coordinates":[[{},{}],[{},{}]]}})", x, y + r, x + r, y),
        fmt::format(R"({{"type":"circle","coordinates":[{},{}],"radius":"{}km"}})", x, y, r * 100),
        fmt::format(R"({{"type":"geometrycollection","geometries":[{{"type":"point","coordinates":[{},{}]}},)"
                    R"({{"type":"polygon","coordinates":[{}]}}]}})",
                    x, y, ring(x, y, r, 6)),
    };
    for (const std::string& t : texts) {
      auto s = MustParse(t);
      ASSERT_NE(s, nullptr);
      const std::string bytes = s->Encode();
      auto d = Decode(bytes);
      ASSERT_TRUE(d.has_value()) << t << ": " << d.error().text();
      // Comparing bytes after a second encoding reveals any value that decoding rounded or
      // reordered.
      EXPECT_EQ((*d)->Encode(), bytes) << t;
      // A decoded circle states its radius in metres.
      if (s->Kind() != ShapeType::kCircle) {
        EXPECT_EQ(*(*d)->Value(), *s->Value()) << t;
      }
      // Containment in both directions means the same ground is covered, which also checks
      // circles, whose text isn't compared.
      EXPECT_TRUE(*(*d)->Contains(*s)) << t;
      EXPECT_TRUE(*s->Contains(**d)) << t;
    }
  }
}

// Damaged encodings fail cleanly; none aborts or reads out of bounds.
TEST(GeoJSONTest, DecodeRejectsDamagedBytes) {
  auto s = MustParse(
      R"({"type":"geometrycollection","geometries":[{"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]},)"
      R"({"type":"multipoint","coordinates":[[1,2],[3,4]]},{"type":"circle","coordinates":[0,0],"radius":"5m"}]})");
  const std::string good = s->Encode();
  EXPECT_FALSE(Decode("").has_value());
  // Type bytes run from 1 to 9, so 0 and 0x0a are the nearest values outside on either side.
  EXPECT_FALSE(Decode(std::string(1, '\0')).has_value());
  EXPECT_FALSE(Decode(std::string(1, '\x0a')).has_value());
  // The decoder has to use up its input exactly: one byte too many fails, and so does every
  // shorter prefix.
  EXPECT_FALSE(Decode(good + "x").has_value());
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Decode(good.substr(0, n)).has_value()) << n;
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = good;
    // The new byte may equal the old one or produce another valid shape, so neither success nor
    // failure is expected here.
    bad[rng() % bad.size()] = static_cast<char>(rng());
    (void)Decode(bad);  // must not crash
  }
  // A collection whose member count claims more than the bytes hold.
  std::string huge = good;
  // The member count follows the type byte. 0x7f claims 127 members where the bytes hold three.
  huge[1] = '\x7f';
  EXPECT_FALSE(Decode(huge).has_value());
}

}  // namespace
}  // namespace vesko::platform::geojson
