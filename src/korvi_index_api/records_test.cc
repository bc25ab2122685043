/*
 * Pins down the contract values and behaviours that index types rely on: option bits and their
 * text, id ordering and byte form, record reuse, size estimates, scoring names and range bounds.
 * Each test builds its own values and shares no state with the others. The range tests go through
 * a local helper that filters a term list with the bound from RangeEndBound.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi_index_api/index.h"
#include "korvi_index_api/internal_id.h"
#include "korvi_index_api/options.h"
#include "korvi_index_api/records.h"

namespace korvi {
namespace {

TEST(FieldIndexingOptionsTest, String) {
  struct Case {
    std::uint32_t bits;
    const char* want;
  };
  // The three skip bits read inverted: FN, DV_COMPRESSION and DV_CHUNKING are printed while their
  // bit is clear. So 0 prints all three, and 16 | 32 | 64 prints nothing.
  const Case cases[] = {
      {0, "FN, DV_COMPRESSION, DV_CHUNKING"},
      {255, "INDEXED, STORE, TV, DV, GPU"},
      {3, "INDEXED, STORE, FN, DV_COMPRESSION, DV_CHUNKING"},
      {16 | 32 | 64, ""},
      {8 | 128, "DV, FN, DV_COMPRESSION, DV_CHUNKING, GPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldIndexingOptions(c.bits).String(), c.want) << c.bits;
}

TEST(FieldIndexingOptionsTest, BitValues) {
  EXPECT_EQ(FieldIndexingOptions::kIndexField, 1u);
  EXPECT_EQ(FieldIndexingOptions::kStoreField, 2u);
  EXPECT_EQ(FieldIndexingOptions::kIncludeTermVectors, 4u);
  EXPECT_EQ(FieldIndexingOptions::kDocValues, 8u);
  EXPECT_EQ(FieldIndexingOptions::kSkipFreqNorm, 16u);
  EXPECT_EQ(FieldIndexingOptions::kSkipDVCompression, 32u);
  EXPECT_EQ(FieldIndexingOptions::kSkipDVChunking, 64u);
  EXPECT_EQ(FieldIndexingOptions::kUseGPU, 128u);
  // Sets every other bit, so each accessor must answer differently from its neighbours and one
  // that tests an adjacent bit is caught.
  const FieldIndexingOptions o(1 | 4 | 16 | 64);
  EXPECT_TRUE(o.IsIndexed());
  EXPECT_FALSE(o.IsStored());
  EXPECT_TRUE(o.IncludeTermVectors());
  EXPECT_FALSE(o.IncludeDocValues());
  EXPECT_TRUE(o.SkipFreqNorm());
  EXPECT_FALSE(o.SkipDVCompression());
  EXPECT_TRUE(o.SkipDVChunking());
  EXPECT_FALSE(o.UseGPU());
}

TEST(IndexInternalIDTest, OrderEqualsByteOrder) {
  // 1 and 256 differ in order between byte layouts: with the low byte first, 256 would sort before
  // 1. Only a layout with the high byte first passes the ToBytes comparison below.
  const IndexInternalID a(1), b(256), empty;
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(IndexInternalID(1)), 0);
  EXPECT_TRUE(a.Equals(IndexInternalID(1)));
  // The empty id has no bytes, so it sorts before every id.
  EXPECT_EQ(empty.Compare(IndexInternalID(0)), -1);
  EXPECT_TRUE(empty.empty());
  EXPECT_LT(a.ToBytes(), b.ToBytes());

  IndexInternalID id;
  id.SetValue(0x0102030405060708ULL);
  const auto bytes = id.ToBytes();
  EXPECT_EQ(std::string(bytes.data(), 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(IndexInternalID::FromBytes(std::string_view(bytes.data(), 8)).value(), id);
  // No bytes decode to the empty id, while three bytes are rejected with no value.
  EXPECT_TRUE(IndexInternalID::FromBytes("").value().empty());
  EXPECT_FALSE(IndexInternalID::FromBytes("abc").has_value());
}

TEST(AncestorIDTest, CompareAddConvert) {
  const AncestorID five(5);
  EXPECT_EQ(five.Compare(AncestorID(7)), -1);
  EXPECT_EQ(five.Compare(AncestorID(5)), 0);
  EXPECT_EQ(AncestorID(7).Compare(five), 1);
  EXPECT_TRUE(five.Equals(AncestorID(5)));
  EXPECT_EQ(five.Add(3), AncestorID(8));
  EXPECT_EQ(five.ToIndexInternalID(), IndexInternalID(5));
}

TEST(TermFieldDocTest, ResetKeepsStorage) {
  TermFieldDoc doc;
  // Long enough to need heap storage, so the capacity check below covers a real allocation.
  doc.Term = "a term longer than the inline size of a string";
  doc.ID = IndexInternalID(9);
  doc.Freq = 3;
  doc.Norm = 0.5;
  doc.Vectors.resize(3);
  const std::size_t vec_cap = doc.Vectors.capacity();
  const std::size_t term_cap = doc.Term.capacity();
  doc.Reset();
  EXPECT_TRUE(doc.Term.empty());
  EXPECT_TRUE(doc.ID.empty());
  EXPECT_EQ(doc.Freq, 0u);
  EXPECT_EQ(doc.Norm, 0.0);
  EXPECT_TRUE(doc.Vectors.empty());
  EXPECT_EQ(doc.Vectors.capacity(), vec_cap);
  EXPECT_EQ(doc.Term.capacity(), term_cap);
}

TEST(SizeTest, CountsTextsAndPositions) {
  TermFieldVector v;
  const std::size_t base = v.Size();
  v.Field = "body";
  v.ArrayPositions = {1, 2};
  // 4 bytes of "body" plus two positions of 8 bytes each.
  EXPECT_EQ(v.Size(), base + 4 + 16);
  TermFieldDoc doc;
  const std::size_t doc_base = doc.Size();
  doc.Term = "abc";
  doc.Vectors.push_back(v);
  EXPECT_EQ(doc.Size(), doc_base + 3 + sizeof(void*) + v.Size());
  EXPECT_GT(GeoShapeV2FieldDoc().Size(), 0u);
}

TEST(ScoringModelTest, Names) {
  EXPECT_TRUE(IsSupportedScoringModel("bm25"));
  EXPECT_TRUE(IsSupportedScoringModel("tf-idf"));
  // Matching is case-sensitive, and the empty name is not accepted as a default.
  EXPECT_FALSE(IsSupportedScoringModel("BM25"));
  EXPECT_FALSE(IsSupportedScoringModel(""));
}

// The range bound applied to a sorted term list, as an index type does.
std::vector<std::string> Range(const std::vector<std::string>& terms, std::string_view start, std::string_view end) {
  // The bound is exclusive, and an empty one leaves the range open at the top.
  const std::string bound = RangeEndBound(end);
  std::vector<std::string> out;
  for (const auto& t : terms) {
    if (!start.empty() && t < start) continue;
    if (!bound.empty() && t >= bound) continue;
    out.push_back(t);
  }
  return out;
}

TEST(RangeEndBoundTest, IncludesEndAndItsExtensions) {
  const std::vector<std::string> terms = {"a", "b", "bz", "c", "ca", "d"};
  EXPECT_EQ(Range(terms, "b", "c"), (std::vector<std::string>{"b", "bz", "c", "ca"}));
  EXPECT_EQ(Range(terms, "", "a"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Range(terms, "ca", ""), (std::vector<std::string>{"ca", "d"}));
  // The explicit length 3 keeps the trailing zero byte, which a plain literal conversion would
  // drop.
  EXPECT_EQ(RangeEndBound("a\xff"), std::string("a\xff\0", 3));
  EXPECT_EQ(RangeEndBound(""), "");
}

}  // namespace
}  // namespace korvi
