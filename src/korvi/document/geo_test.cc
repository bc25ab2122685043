/*
 * Checks the three geo fields from construction through Analyze to their accessors, using one
 * point and small squares. Expected terms and scores are partly recomputed with the same plugin
 * and CellWeight calls the fields use, so those checks cover the wiring rather than the cell
 * mathematics. Stored forms are rebuilt from Value() to compare options and decoded content.
 */
#include "korvi/document/geo.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <s2/s2cell_id.h>

namespace korvi::document {
namespace {

geo::ShapeRecord Square(double x, double y, double d) {
  geo::ShapeRecord r;
  r.Type = "polygon";
  // One closed ring, so the first corner is repeated at the end: Square(0, 0, 1) gives (0,0),
  // (1,0), (1,1), (0,1), (0,0).
  r.Coordinates = {{{{x, y}, {x + d, y}, {x + d, y + d}, {x, y + d}, {x, y}}}};
  return r;
}

std::vector<std::size_t> TermLengths(TokenFrequencies& f) {
  std::vector<std::size_t> out;
  for (const auto& t : f) out.push_back(t.Term.size());
  // Sorting through reverse iterators leaves the longest first, so the result does not depend on
  // the iteration order of the frequencies.
  std::sort(out.rbegin(), out.rend());
  return out;
}

TEST(GeoPointFieldTest, HashTermsWithoutPlugin) {
  GeoPointField f("loc", {}, 0x01 | 0x02, 2.29, 48.85);
  EXPECT_EQ(f.EncodedFieldType(), 'g');
  EXPECT_EQ(f.Value().size(), 11u);
  EXPECT_EQ(f.NumPlainTextBytes(), 8u);
  EXPECT_EQ(f.Options().bits() & 0x68u, 0x68u);
  f.Analyze();
  EXPECT_EQ(f.AnalyzedLength(), 8);
  // The lengths fit one leading byte plus one byte per 7 bits left after the shift. Shift 0 leaves
  // 64 bits, 10 + 1 = 11; shift 9 leaves 55, 8 + 1 = 9; shift 63 leaves 1, 1 + 1 = 2.
  EXPECT_EQ(TermLengths(*f.AnalyzedTokenFrequencies()), (std::vector<std::size_t>{11, 9, 8, 7, 5, 4, 3, 2}));
  EXPECT_NEAR(*f.Lon(), 2.29, 1e-6);
  EXPECT_NEAR(*f.Lat(), 48.85, 1e-6);
  auto stored = GeoPointField::FromStored("loc", {}, std::string(f.Value()));
  EXPECT_EQ(stored->Options().bits(), 0x0Bu);
  EXPECT_NEAR(*stored->Lon(), 2.29, 1e-6);
  // Any string is accepted at construction; the failure appears once a coordinate is asked for.
  EXPECT_FALSE(GeoPointField::FromStored("loc", {}, "x")->Lat().has_value());
}

TEST(GeoPointFieldTest, PluginTermsFollowTheValue) {
  GeoPointField f("loc", {}, 0x01, 2.29, 48.85);
  auto plugin = geo::GetSpatialAnalyzerPlugin("s2");
  f.SetSpatialAnalyzerPlugin(plugin);
  f.Analyze();
  // Built from the decoded coordinates, as Analyze does. The literals 2.29 and 48.85 differ
  // slightly from them and could fall in another cell.
  const auto expected = plugin->GetIndexTokens(geo::GeoPoint(*f.Lon(), *f.Lat()));
  EXPECT_EQ(expected.size(), 7u);  // levels 4, 6, ..., 16
  EXPECT_EQ(f.AnalyzedLength(), 1 + static_cast<std::int64_t>(expected.size()));
  for (const auto& t : expected) EXPECT_NE(f.AnalyzedTokenFrequencies()->Find(t), nullptr);
  EXPECT_NE(f.AnalyzedTokenFrequencies()->Find(f.Value()), nullptr);
}

TEST(GeoShapeFieldTest, EncodedAndStoredForms) {
  auto f = GeoShapeField::New("area", {}, Square(0, 0, 1), 0x01 | 0x02);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->EncodedFieldType(), 's');
  EXPECT_TRUE(f->EncodedShape().starts_with("##"));
  EXPECT_TRUE(f->EncodedShape().ends_with("##"));
  EXPECT_EQ(f->Value(), R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]],"type":"polygon"})");
  EXPECT_EQ(f->NumPlainTextBytes(), f->Value().size());
  f->Analyze();
  EXPECT_GT(f->AnalyzedLength(), 0);
  // Equality holds only if no token occurs twice, since the length counts terms and the size
  // counts distinct ones.
  EXPECT_EQ(static_cast<std::size_t>(f->AnalyzedLength()), f->AnalyzedTokenFrequencies()->size());

  auto stored = GeoShapeField::FromStored("area", {}, std::string(f->Value()));
  EXPECT_EQ(stored->Options().bits(), 0x09u);
  auto shape = stored->GeoShape();
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ((*shape)->Type(), "polygon");

  // Shapes the library refuses give no field.
  geo::ShapeRecord bad = Square(0, 0, 1);
  bad.Coordinates[0][0][2] = {0, 1};  // crosses itself
  EXPECT_EQ(GeoShapeField::New("area", {}, bad, 1), nullptr);
  bad.Coordinates[0][0][2] = {std::nan(""), 1};
  EXPECT_EQ(GeoShapeField::New("area", {}, bad, 1), nullptr);
  EXPECT_EQ(GeoShapeV2Field::New("area", bad, 1), nullptr);
}

TEST(GeoShapeV2FieldTest, CellsAndScores) {
  auto f = GeoShapeV2Field::New("area", Square(10, 10, 2), 0x01);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->EncodedFieldType(), 'o');
  EXPECT_TRUE(f->Value().empty());
  EXPECT_EQ(f->AnalyzedTokenFrequencies(), nullptr);
  f->Analyze();
  EXPECT_FALSE(f->InnerCells().empty());
  EXPECT_FALSE(f->CrossCells().empty());
  std::uint64_t inner = 0, cross = 0;
  for (auto c : f->InnerCells()) inner += geo::CellWeight(c);
  for (auto c : f->CrossCells()) cross += geo::CellWeight(c);
  // The pair is ordered inner first, then cross.
  EXPECT_EQ(f->Scores(), std::make_pair(inner, cross));
  EXPECT_FALSE(f->EncodedBoundingBox().empty());
  EXPECT_EQ(f->EncodedBoundingBox()[0], 9);  // an envelope
  EXPECT_EQ(f->EncodedShape()[0], 5);        // a polygon
  auto decoded = vesko::platform::geojson::Decode(f->EncodedShape());
  ASSERT_TRUE(decoded.has_value());
}

}  // namespace
}  // namespace korvi::document
