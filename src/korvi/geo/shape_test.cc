/*
 * Checks how GeoJSON-like values become shapes and how shapes become index and query terms. Small
 * builders make nested values, which pass through a field parser and then an extractor, giving a
 * record or nothing. Some records go on to the shape library, which is stricter than the
 * extractors, so both stages are tested apart. The remaining tests cover the weight of S2 cells by
 * level and the terms the "s2" plugin gives for points, polygons, collections and query-side
 * shapes.
 */
#include "korvi/geo/shape.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <s2/s2cell_id.h>
#include <s2/s2latlng.h>

namespace korvi::geo {
namespace {

using mapping::Value;

Value Pos(double x, double y) { return Value::List({Value::Float(x), Value::Float(y)}); }
// Does not close the ring: a caller that wants a closed one repeats the first position itself.
// Linestrings and envelopes use it too, since they are also plain lists of positions.
Value Ring(std::initializer_list<std::pair<double, double>> ps) {
  std::vector<Value> out;
  for (auto [x, y] : ps) out.push_back(Pos(x, y));
  return Value::List(std::move(out));
}
Value Shaped(std::string type, Value coordinates) {
  return Value::Map({{"type", Value::Text(std::move(type))}, {"coordinates", std::move(coordinates)}});
}

// Follows the two parsing steps: the field parser finds type and coordinates, then the type picks
// the extractor. A circle goes back to the whole value because its radius lies outside the
// coordinates.
std::optional<ShapeRecord> Read(const Value& v) {
  ShapeField f = ParseGeoShapeField(v);
  if (f.type == "circle") return ExtractCircle(v);
  return ExtractGeoShapeCoordinates(f.coordinates, f.type);
}

TEST(ShapeParseTest, DepthAndFirstRingRules) {
  // Four positions with the last equal to the first, so a closed triangle.
  const Value tri = Ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
  // Two positions are enough for a linestring but too few for a polygon's ring, which lets the
  // same value serve both passing and failing cases.
  const Value two = Ring({{0, 0}, {1, 1}});
  struct Case {
    const char* name;
    Value value;
    bool ok;
  } cases[] = {
      {"capital Point", Shaped("Point", Pos(1, 2)), true},
      {"point of three numbers", Shaped("point", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)})), false},
      {"point with a text", Shaped("point", Value::List({Value::Text("1"), Value::Int(2)})), false},
      {"multipoint skips non-positions", Shaped("multipoint", Value::List({Pos(1, 2), Value::Int(3)})), true},
      {"empty multipoint", Shaped("multipoint", Value::List({})), false},
      {"linestring of one", Shaped("linestring", Ring({{0, 0}})), false},
      {"linestring of two", Shaped("linestring", two), true},
      {"envelope of three", Shaped("envelope", Ring({{0, 0}, {1, 1}, {2, 2}})), false},
      {"envelope of two", Shaped("envelope", Ring({{0, 1}, {1, 0}})), true},
      {"polygon first ring of two", Shaped("polygon", Value::List({two})), false},
      {"polygon second ring of two passes", Shaped("polygon", Value::List({tri, two})), true},
      {"multilinestring", Shaped("multilinestring", Value::List({two, Ring({{5, 5}})})), true},
      {"multipolygon", Shaped("multipolygon", Value::List({Value::List({tri})})), true},
      {"multipolygon without ring", Shaped("multipolygon", Value::List({Value::List({})})), false},
      {"unknown type", Shaped("triangle", Pos(1, 2)), false},
      {"type not a text", Value::Map({{"type", Value::Int(1)}, {"coordinates", Pos(1, 2)}}), false},
      {"not a map", Value::Text("point"), false},
      {"circle without coordinates", Value::Map({{"type", Value::Text("circle")}, {"radius", Value::Text("1km")}}),
       true},
      {"circle with numeric radius", Value::Map({{"type", Value::Text("circle")}, {"radius", Value::Int(3)}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.value).has_value(), c.ok) << c.name;

  auto p = Read(Shaped("Point", Pos(1, 2)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type, "point");
  // A point is wrapped to the four levels a multipolygon needs (polygons, rings, positions,
  // numbers), so all types share one coordinate type.
  EXPECT_EQ(p->Coordinates, (vesko::platform::geojson::CoordinateList{{{{1, 2}}}}));
  auto circle = Read(Value::Map({{"type", Value::Text("circle")}, {"radius", Value::Text("1km")}}));
  // Missing coordinates leave the centre empty instead of failing the extraction.
  EXPECT_TRUE(circle->Center.empty());
  // ... and the shape library refuses it.
  EXPECT_FALSE(ShapeFromRecord(*circle).has_value());
  // A polygon whose second ring is too short passes the parser but gives no shape.
  auto holed = Read(Shaped("polygon", Value::List({tri, two})));
  EXPECT_FALSE(ShapeFromRecord(*holed).has_value());
}

TEST(ShapeParseTest, GeometryCollection) {
  const Value good = Shaped("point", Pos(1, 2));
  const Value bad = Shaped("linestring", Ring({{0, 0}}));
  const Value nested = Value::Map({{"type", Value::Text("geometrycollection")}, {"geometries", Value::List({good})}});
  auto coll = [](std::vector<Value> members) {
    return Value::Map(
        {{"type", Value::Text("geometrycollection")}, {"geometries", Value::List(std::move(members))}});
  };
  // Of the three members the short linestring and the nested collection are dropped without
  // failing the whole, so one record is left. With no member left, as in the next check, there is
  // no result at all.
  auto one = ExtractGeometryCollection(coll({good, bad, nested}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_FALSE(ExtractGeometryCollection(coll({bad, nested})));
  EXPECT_FALSE(ExtractGeometryCollection(Value::Map({{"geometries", Value::Text("x")}})));
  auto shape = CollectionFromRecords(*one);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ((*shape)->Type(), "geometrycollection");
}

// Level 16 weighs 1 and each coarser level four times as much, as a cell has four children; finer
// levels and the id 0 weigh nothing.
TEST(CellWeightTest, Levels) {
  const S2CellId leaf = S2CellId(S2LatLng::FromDegrees(10, 20));
  EXPECT_EQ(CellWeight(leaf.parent(16).id()), 1u);
  EXPECT_EQ(CellWeight(leaf.parent(17).id()), 0u);
  EXPECT_EQ(CellWeight(leaf.parent(15).id()), 4u);
  // A face is level 0, so its weight is 4 to the power 16, or 2 to the power 32, one more than a
  // 32-bit integer can hold.
  EXPECT_EQ(CellWeight(S2CellId::FromFace(3).id()), 4294967296u);
  EXPECT_EQ(CellWeight(0), 0u);
}

TEST(SpatialPluginTest, RegistryAndTokens) {
  auto s2 = GetSpatialAnalyzerPlugin("s2");
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->Type(), "s2");
  EXPECT_EQ(GetSpatialAnalyzerPlugin("h3"), nullptr);

  // Point terms: levels 4 to 16 in steps of 2, no repetitions.
  auto terms = s2->GetIndexTokens(GeoPoint(2.29, 48.85));
  // Levels 4, 6, 8, 10, 12, 14 and 16 make seven; the set comparison below then rules out
  // duplicates.
  EXPECT_EQ(terms.size(), 7u);
  EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()).size(), terms.size());
  EXPECT_TRUE(s2->GetQueryTokens(GeoPoint(2.29, 48.85)).empty());

  // A collection of a shape twice gives its terms once, in first-seen order.
  auto poly = ParseShape(R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
  ASSERT_TRUE(poly.has_value());
  auto single = s2->GetIndexTokens(**poly);
  auto twice = ParseShape(
      R"({"type":"geometrycollection","geometries":[{"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]},)"
      R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}]})");
  ASSERT_TRUE(twice.has_value());
  // Compares the terms in order, so a change that merely reorders them fails here too.
  EXPECT_EQ(s2->GetIndexTokens(**twice), single);
  EXPECT_FALSE(s2->GetQueryTokens(**poly).empty());

  // Query-side shapes: query terms only, markers stripped.
  for (const auto* q : std::initializer_list<const GeoJSON*>{
           new BoundedRectangle(48, 49, 2, 3), new PointDistance(1000, 48.85, 2.29),
           new BoundedPolygon({{2, 48}, {3, 48}, {3, 49}})}) {
    // These shapes are the reverse of the point above: they give query terms and no index terms,
    // and their JSON value is an empty object.
    auto qt = s2->GetQueryTokens(*q);
    EXPECT_FALSE(qt.empty()) << q->Type();
    for (const auto& t : qt) EXPECT_EQ(t.find('$'), std::string::npos);
    EXPECT_TRUE(s2->GetIndexTokens(*q).empty());
    EXPECT_EQ(*q->Value(), "{}");
    // The list holds raw pointers made with new, so the loop frees each one after its checks.
    delete q;
  }
  // The constructor takes longitude first, and a whole number is written without a decimal point.
  EXPECT_EQ(*GeoPoint(1.5, 2).Value(), R"({"lon":1.5,"lat":2})");
}

}  // namespace
}  // namespace korvi::geo
