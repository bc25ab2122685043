/*
 * Checks geo indexes by computing the expected content straight from the test documents and
 * comparing it with what segments return. Expect builds the reference, BuildGeo and PersistAndOpen
 * produce segments, and ExpectGeo compares the two; the merge tests apply the same comparison to
 * the surviving documents. Further tests feed altered record bytes to LoadGeoRecord, cancel a
 * section merge, and run with a payload processor. The random tests use fixed seeds, so a failure
 * can be repeated.
 */
#include "drux/v17/geo_section.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/geo_cache.h"
#include "drux/v17/geo_test_docs.h"
#include "drux/v17/inverted.h"
#include "drux/v17/merge.h"
#include "drux/v17/segment.h"

namespace drux::v17 {
namespace {

using testing::GeoTestDoc;
using testing::GeoValue;
using CellPair = std::pair<std::uint64_t, std::uint32_t>;

// What a field's geo index must hold, computed from the documents.
struct ExpectedGeo {
  std::vector<std::uint32_t> doc_nums;
  // Cell and geo doc id, sorted by cell and then by id. The index leaves the id order among equal
  // cells open, so both sides are brought into this order before they are compared.
  std::vector<CellPair> inner;
  std::vector<CellPair> cross;
  std::vector<std::string> boxes;
  std::vector<std::string> shapes;
  std::vector<std::uint64_t> scores_inner;
  std::vector<std::uint64_t> scores_cross;
};

// Numbers geo docs across all documents in order, one per value of `field`. A merge renumbers
// survivors in input order, so passing the surviving documents gives the ids expected after a
// merge too.
ExpectedGeo Expect(const std::vector<GeoTestDoc*>& docs, std::string_view field) {
  ExpectedGeo e;
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    for (const auto& f : docs[d]->geo()) {
      if (f->Name() != field) continue;
      const auto g = static_cast<std::uint32_t>(e.doc_nums.size());
      e.doc_nums.push_back(d);
      for (auto c : f->value().inner) e.inner.emplace_back(c, g);
      for (auto c : f->value().cross) e.cross.emplace_back(c, g);
      e.boxes.push_back(f->value().box);
      e.shapes.push_back(f->value().shape);
      e.scores_inner.push_back(f->value().score_inner);
      e.scores_cross.push_back(f->value().score_cross);
    }
  }
  std::sort(e.inner.begin(), e.inner.end());
  std::sort(e.cross.begin(), e.cross.end());
  return e;
}

// Checks that the cells are ascending as stored, before sorting the pairs; the sort only settles
// the order of ids under equal cells and would otherwise hide a wrong cell order.
std::vector<CellPair> Pairs(std::span<const std::uint64_t> cells, std::span<const std::uint32_t> ids) {
  EXPECT_EQ(cells.size(), ids.size());
  EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
  std::vector<CellPair> out;
  for (std::size_t i = 0; i < cells.size() && i < ids.size(); ++i) out.emplace_back(cells[i], ids[i]);
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
std::vector<T> Vec(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

// The ASSERT on the count stops the comparison early, since the loop below asks the index for
// every expected geo doc.
void ExpectGeo(segment::GeoShapeV2Data& d, const ExpectedGeo& e) {
  ASSERT_EQ(d.NumDocs(), e.doc_nums.size());
  EXPECT_EQ(Vec(d.DocNums()), e.doc_nums);
  EXPECT_EQ(Pairs(d.InnerCells(), d.InnerDocIDs()), e.inner);
  EXPECT_EQ(Pairs(d.CrossCells(), d.CrossDocIDs()), e.cross);
  EXPECT_EQ(Vec(d.DocScores().first), e.scores_inner);
  EXPECT_EQ(Vec(d.DocScores().second), e.scores_cross);
  for (std::uint32_t g = 0; g < e.doc_nums.size(); ++g) {
    auto box = d.BoundingBox(g);
    // An empty box is stored like any other, but reading it gives an error that names the geo doc,
    // so the test expects the error text and not an empty value. Shapes behave the same way.
    if (e.boxes[g].empty()) {
      ASSERT_FALSE(box);
      EXPECT_EQ(box.error().text(), "no bounding box for geo docID " + std::to_string(g));
    } else {
      ASSERT_TRUE(box) << box.error().text();
      EXPECT_EQ(*box, e.boxes[g]);
    }
    auto shape = d.Shape(g);
    if (e.shapes[g].empty()) {
      ASSERT_FALSE(shape);
      EXPECT_EQ(shape.error().text(), "no shape for geo docID " + std::to_string(g));
    } else {
      ASSERT_TRUE(shape) << shape.error().text();
      EXPECT_EQ(*shape, e.shapes[g]);
    }
  }
}

// Reports a failed build as a test failure and returns null, which callers must check before using
// the segment.
std::unique_ptr<SegmentBase> BuildGeo(const std::vector<GeoTestDoc*>& docs) {
  std::vector<korvi::Document*> in(docs.begin(), docs.end());
  auto r = New(in);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(r->first) : nullptr;
}

std::unique_ptr<Segment> PersistAndOpen(SegmentBase& sb, const std::filesystem::path& path) {
  EXPECT_TRUE(sb.Persist(path));
  auto s = Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Whether `p` points into `mem` at an offset that is a multiple of `align`.
bool InPlace(const void* p, std::string_view mem, std::size_t align) {
  const auto* c = static_cast<const char*>(p);
  return c >= mem.data() && c < mem.data() + mem.size() && (c - mem.data()) % align == 0;
}

GeoValue Val(std::vector<std::uint64_t> inner, std::vector<std::uint64_t> cross, std::string box, std::string shape,
             std::uint64_t si = 0, std::uint64_t sc = 0) {
  return GeoValue{std::move(inner), std::move(cross), std::move(box), std::move(shape), si, sc};
}

// The "geo" field gets three geo docs: ids 0 and 1 from document 0 and id 2 from document 2.
// Document 1 has only text and must leave a gap in the document numbers.
TEST(GeoSectionTest, RoundTripBuildPersistOpen) {
  GeoTestDoc a("a"), b("b"), c("c");
  a.Geo("geo", Val({900, 5}, {77}, "boxA1", "shapeA1", 1, 2)).Geo("geo", Val({5}, {3, 1000}, "boxA2", "shapeA2", 3, 4));
  b.Text("body", {"plain"});
  // No inner cells: only cross cells, its per-document entries still exist.
  c.Geo("geo", Val({}, {6}, "", "shapeC", 5, 6)).Geo("other", Val({1}, {}, "boxO", "shapeO"));
  std::vector<GeoTestDoc*> docs = {&a, &b, &c};
  auto sb = BuildGeo(docs);
  ASSERT_TRUE(sb);
  vesko::testing::TempDir dir;
  auto seg = PersistAndOpen(*sb, dir / "s.dru");
  ASSERT_TRUE(seg);

  // The built segment and the one reopened from disk must answer alike, so both run through the
  // same checks.
  for (SegmentBase* s : {static_cast<SegmentBase*>(sb.get()), static_cast<SegmentBase*>(seg.get())}) {
    SCOPED_TRACE(s == sb.get() ? "in memory" : "opened");
    auto d = s->GeoShapeV2Data("geo", nullptr);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE(*d);
    ExpectGeo(**d, Expect(docs, "geo"));
    EXPECT_EQ(Vec((*d)->DocNums()), (std::vector<std::uint32_t>{0, 0, 2}));
    // Cell 5 appears in both shapes of document 0 and is kept twice, once per geo doc; 900 was
    // given first and must have been sorted to the end.
    EXPECT_EQ(Vec((*d)->InnerCells()), (std::vector<std::uint64_t>{5, 5, 900}));
    // Arrays are the segment bytes themselves, at aligned offsets.
    EXPECT_TRUE(InPlace((*d)->InnerCells().data(), s->Mem(), 8));
    EXPECT_TRUE(InPlace((*d)->CrossCells().data(), s->Mem(), 8));
    EXPECT_TRUE(InPlace((*d)->DocScores().first.data(), s->Mem(), 8));
    EXPECT_TRUE(InPlace((*d)->DocNums().data(), s->Mem(), 4));
    EXPECT_TRUE(InPlace((*d)->InnerDocIDs().data(), s->Mem(), 4));
    // Ids run from 0 to 2 here, so 3 is the first one out of range.
    auto out = (*d)->BoundingBox(3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "geo docID out of range");
    EXPECT_FALSE((*d)->Shape(3));
    EXPECT_TRUE((*d)->Excluded().isEmpty());
    (*d)->Close();

    auto other = s->GeoShapeV2Data("other", nullptr);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(Vec((*other)->DocNums()), (std::vector<std::uint32_t>{2}));
    // A text field and a missing field have no geo index.
    for (const char* f : {"body", "missing"}) {
      // A field without a geo index is a successful call with a null handle, not an error.
      auto none = s->GeoShapeV2Data(f, nullptr);
      ASSERT_TRUE(none);
      EXPECT_EQ(*none, nullptr) << f;
    }
    // Geo fields give no terms.
    auto dict = s->Dictionary("geo");
    ASSERT_TRUE(dict);
    EXPECT_EQ((*dict)->AutomatonIterator(nullptr, nullptr, nullptr)->Next().value_or(nullptr), nullptr);
  }

  // Closing the segment clears the cache: no handle, no error.
  ASSERT_TRUE(sb->Close());
  auto after = sb->GeoShapeV2Data("geo", nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);
}

// Address 0 is what the section reports for a field without a record, so each field of a text-only
// batch must show it.
TEST(GeoSectionTest, BatchWithoutGeoFieldsHasNoGeoAddresses) {
  GeoTestDoc a("a");
  a.Text("body", {"x", "y"});
  auto sb = BuildGeo({&a});
  ASSERT_TRUE(sb);
  for (std::size_t f = 0; f < sb->FieldsInv().size(); ++f) {
    EXPECT_EQ(sb->FieldSections(static_cast<std::uint16_t>(f))[kSectionGeoShapeIndex], 0u) << f;
  }
}

// Gives each document 0 to 3 shapes with 0 to 3 cells per list, so documents without shapes and
// shapes without cells both occur. With empty_boxes no shape has a box, which makes the record's
// whole box data block empty.
std::vector<std::unique_ptr<GeoTestDoc>> RandomDocs(std::mt19937& rng, const std::string& prefix, int n,
                                                    bool empty_boxes = false) {
  std::vector<std::unique_ptr<GeoTestDoc>> docs;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<GeoTestDoc>(prefix + std::to_string(i));
    const int shapes = static_cast<int>(rng() % 4);
    for (int k = 0; k < shapes; ++k) {
      GeoValue v;
      // The small range makes cells collide often. About half of the inner cells also get the top
      // bit, which would sort them first if they were ever compared as signed numbers.
      for (unsigned j = rng() % 4; j > 0; --j) v.inner.push_back(rng() % 20 + (std::uint64_t{1} << 63) * (rng() % 2));
      for (unsigned j = rng() % 4; j > 0; --j) v.cross.push_back(rng() % 20);
      // Box and shape text carry the document id and the shape's index, so an entry attached to
      // the wrong geo doc shows up in the comparison.
      if (!empty_boxes && rng() % 5 != 0) v.box = "box" + std::string(d->ID()) + "." + std::to_string(k);
      v.shape = "shape" + std::string(d->ID()) + "." + std::to_string(k);
      v.score_inner = rng();
      v.score_cross = rng();
      d->Geo("geo", std::move(v));
    }
    if (rng() % 3 == 0) d->Text("body", {"t"});
    docs.push_back(std::move(d));
  }
  return docs;
}

std::vector<GeoTestDoc*> Ptrs(const std::vector<std::unique_ptr<GeoTestDoc>>& docs) {
  std::vector<GeoTestDoc*> out;
  for (auto& d : docs) out.push_back(d.get());
  return out;
}

// About a third of the documents are dropped at random from each of three segments, and the merged
// index must equal one computed from the survivors alone. The last round leaves every box empty.
TEST(GeoSectionTest, MergeOfThreeSegmentsWithRandomDeletions) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(1234 + round);
    vesko::testing::TempDir dir;
    std::vector<std::vector<std::unique_ptr<GeoTestDoc>>> inputs;
    std::vector<std::unique_ptr<Segment>> segs;
    std::vector<segment::Bitmap> drops(3);
    std::vector<GeoTestDoc*> survivors;
    for (int s = 0; s < 3; ++s) {
      inputs.push_back(RandomDocs(rng, "s" + std::to_string(s) + "d", 5 + static_cast<int>(rng() % 20), round == 3));
      auto sb = BuildGeo(Ptrs(inputs.back()));
      ASSERT_TRUE(sb);
      segs.push_back(PersistAndOpen(*sb, dir / ("in" + std::to_string(s) + ".dru")));
      ASSERT_TRUE(segs.back());
      for (std::uint32_t d = 0; d < inputs.back().size(); ++d) {
        if (rng() % 3 == 0) {
          drops[s].add(d);
        } else {
          // Survivors are collected in segment order and then document order, the order in which
          // the merge numbers them.
          survivors.push_back(inputs.back()[d].get());
        }
      }
    }
    std::vector<segment::Segment*> in = {segs[0].get(), segs[1].get(), segs[2].get()};
    std::vector<const segment::Bitmap*> dp = {&drops[0], &drops[1], &drops[2]};
    vesko::CancelSource never;
    auto r = Merge(in, dp, dir / "merged.dru", never.token(), nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto m = Open(dir / "merged.dru");
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ((*m)->Count(), survivors.size());
    for (std::uint64_t d = 0; d < survivors.size(); ++d) EXPECT_EQ(*(*m)->DocID(d), survivors[d]->ID());
    const ExpectedGeo e = Expect(survivors, "geo");
    auto g = (*m)->GeoShapeV2Data("geo", nullptr);
    ASSERT_TRUE(g) << g.error().text();
    // If the survivors have no shapes at all, the merge writes no record and the handle must be
    // null.
    if (e.doc_nums.empty()) {
      EXPECT_EQ(*g, nullptr);
      continue;
    }
    ASSERT_TRUE(*g);
    ExpectGeo(**g, e);
  }
}

// Two separate reasons lead to no record: "gone" loses its only document, and "unindexed" is
// skipped by the merge because of its options even when its document survives.
TEST(GeoSectionTest, MergeWritesNoRecordForDeletedOrUnindexedFields) {
  GeoTestDoc a("a"), b("b");
  a.Geo("gone", Val({1}, {2}, "b", "s")).Geo("unindexed", Val({1}, {}, "b", "s"), 0).Text("body", {"x"});
  b.Text("body", {"y"});
  vesko::testing::TempDir dir;
  auto s1 = BuildGeo({&a});
  auto s2 = BuildGeo({&b});
  ASSERT_TRUE(s1 && s2);
  // The unindexed field still has its record in the built segment.
  EXPECT_NE(s1->FieldSections(static_cast<std::uint16_t>(s1->FieldID("unindexed") - 1))[kSectionGeoShapeIndex], 0u);
  // Drops document 0 of the first segment, the only one with geo values; the second segment holds
  // only text.
  segment::Bitmap first;
  first.add(0);
  std::vector<segment::Segment*> in = {s1.get(), s2.get()};
  std::vector<const segment::Bitmap*> dp = {&first, nullptr};
  vesko::CancelSource never;
  ASSERT_TRUE(Merge(in, dp, dir / "m1.dru", never.token(), nullptr));
  auto m1 = Open(dir / "m1.dru");
  ASSERT_TRUE(m1);
  for (const char* f : {"gone", "unindexed"}) {
    const std::uint16_t fid = (*m1)->FieldID(f);
    // The merged segment may lack the field altogether, which is fine; if the field is still
    // there, its geo address must be 0.
    if (fid != 0) {
      EXPECT_EQ((*m1)->FieldSections(static_cast<std::uint16_t>(fid - 1))[kSectionGeoShapeIndex], 0u) << f;
    }
    EXPECT_EQ(*(*m1)->GeoShapeV2Data(f, nullptr), nullptr) << f;
  }
  // The same merge without deletions brings "gone" back, which shows that the deletion was what
  // removed its record, while "unindexed" stays without one.
  std::vector<const segment::Bitmap*> none = {nullptr, nullptr};
  ASSERT_TRUE(Merge(in, none, dir / "m2.dru", never.token(), nullptr));
  auto m2 = Open(dir / "m2.dru");
  ASSERT_TRUE(m2);
  EXPECT_NE(*(*m2)->GeoShapeV2Data("gone", nullptr), nullptr);
  EXPECT_EQ(*(*m2)->GeoShapeV2Data("unindexed", nullptr), nullptr);
}

// Calls the section directly with hand-built arguments, so that the error can only come from the
// section's own check and not from an earlier step of a full merge.
TEST(GeoSectionTest, ClosedSignalStopsTheSectionMerge) {
  GeoTestDoc a("a");
  a.Geo("geo", Val({1}, {2}, "b", "s"));
  auto s1 = BuildGeo({&a});
  ASSERT_TRUE(s1);
  std::vector<std::string> fields_inv = s1->FieldsInv();
  FieldsMap fields_map;
  FieldsOptionsMap options;
  for (std::size_t i = 0; i < fields_inv.size(); ++i) {
    // The map holds field ids counted from 1, while FieldOptions takes the position counted from
    // 0.
    fields_map[fields_inv[i]] = static_cast<std::uint16_t>(i + 1);
    options[fields_inv[i]] = s1->FieldOptions(static_cast<std::uint16_t>(i));
  }
  std::vector<std::vector<std::uint64_t>> new_doc_nums = {{0}};
  SegmentBase* segs[] = {s1.get()};
  const segment::Bitmap* drops[] = {nullptr};
  std::string out;
  StringSink sink(&out);
  CountHashWriter c(&sink);
  FileWriter w(&c);
  vesko::CancelSource closing;
  // Cancelled before the merge starts, so the check ahead of the first segment already fails.
  closing.Cancel();
  vesko::CancelToken token = closing.token();
  SectionMergeArgs args;
  args.segments = segs;
  args.drops = drops;
  args.fields_inv = &fields_inv;
  args.fields_map = &fields_map;
  args.fields_options = &options;
  args.new_doc_nums = &new_doc_nums;
  args.num_docs = 1;
  args.w = &w;
  args.close = &token;
  GeoShapeSection section;
  SectionStates states;
  SectionWriteState init;
  init.fields_options = &options;
  // The merge finds its state in this slot. InitOpaque gives it the field options; without options
  // the merge would end before it looked at the close signal.
  states[kSectionGeoShapeIndex] = section.InitOpaque(init);
  auto st = section.Merge(states, args);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(segment::ErrIndexClosed));
  EXPECT_EQ(st.error().text(), "index closed");
  // The failure comes before the markers are written, so the sink must have received nothing.
  EXPECT_TRUE(out.empty());
}

// The bytes of a record as a build writes them (after the markers), with the
// offsets of its parts, for damaging.
std::string RecordBytes(const GeoIndexContent& c) {
  std::string out;
  StringSink sink(&out);
  CountHashWriter counter(&sink);
  FileWriter w(&counter);
  EXPECT_TRUE(WriteGeoIndexContent(w, c));
  return out;
}

// A small valid record of three geo docs, where document 1 owns two of them. Its highest document
// number is 1, so it loads only for a segment of at least 2 documents. The strings are literals,
// so the stored views stay valid after the return.
GeoIndexContent SmallContent() {
  GeoIndexContent c;
  c.doc_nums = {0, 1, 1};
  c.scores_inner = {1, 2, 3};
  c.scores_cross = {4, 5, 6};
  c.inner_cells = {10, 11};
  c.inner_ids = {0, 2};
  c.cross_cells = {12};
  c.cross_ids = {1};
  c.boxes = {"b0", "b1", "b2"};
  c.shapes = {"s0", "s1", "s2"};
  return c;
}

TEST(GeoSectionTest, DamagedRecordsAreRefused) {
  const FileReader reader = *FileReader::New("", "");
  {
    const std::string good = RecordBytes(SmallContent());
    auto ok = LoadGeoRecord(reader, good, 2);
    ASSERT_TRUE(ok) << ok.error().text();
    // Every cut fails, never reading past it.
    for (std::size_t n = 0; n < good.size(); ++n) {
      EXPECT_FALSE(LoadGeoRecord(reader, std::string_view(good).substr(0, n), 2)) << n;
    }
    // Document numbers at or beyond the segment's documents.
    EXPECT_FALSE(LoadGeoRecord(reader, good, 1));
  }
  // Each case breaks one rule of a valid content before it is written. The bytes stay well-formed,
  // so the refusal has to come from the checks that compare the arrays with each other.
  struct Case {
    const char* name;
    void (*damage)(GeoIndexContent&);
  };
  const Case cases[] = {
      {"inner id beyond the geo docs", [](GeoIndexContent& c) { c.inner_ids[1] = 3; }},
      {"cross id beyond the geo docs", [](GeoIndexContent& c) { c.cross_ids[0] = 7; }},
      {"decreasing document numbers", [](GeoIndexContent& c) { c.doc_nums = {1, 0, 1}; }},
      {"short score list", [](GeoIndexContent& c) { c.scores_cross.pop_back(); }},
      {"ids and cells differ in length", [](GeoIndexContent& c) { c.inner_ids.push_back(0); }},
      {"short shape list", [](GeoIndexContent& c) { c.shapes.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Starts afresh for every case, so that damage from one case cannot cause the refusal seen in
    // the next.
    GeoIndexContent content = SmallContent();
    c.damage(content);
    EXPECT_FALSE(LoadGeoRecord(reader, RecordBytes(content), 2)) << c.name;
  }
  // A single zero byte decodes as a count of 0 geo docs. The length is passed explicitly because a
  // string built from the literal alone would stop at the zero and be empty.
  const std::string zero("\x00", 1);
  auto none = LoadGeoRecord(reader, zero, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no geo docs found");

  // Random damage gives an error or a record that passed every check.
  const std::string good = RecordBytes(SmallContent());
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = good;
    // The XOR value lies between 1 and 255, so every step changes the byte it hits, though two
    // steps on the same position can cancel out.
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    auto r = LoadGeoRecord(reader, bad, 2);
    // Many changes are refused, but some still leave a well-formed record, for instance one in
    // which only a score differs. In those the ids must still be below the record's own, possibly
    // changed, number of geo docs.
    if (!r) continue;
    for (std::uint32_t id : r->inner_ids.values()) EXPECT_LT(id, r->num_docs);
    for (std::uint32_t id : r->cross_ids.values()) EXPECT_LT(id, r->num_docs);
  }
}

TEST(GeoSectionTest, MergeCellsInOneAscendingRun) {
  // Equal cells across inputs come out once per surviving document.
  GeoTestDoc a("a"), b("b"), c("c");
  a.Geo("geo", Val({7, 3}, {}, "ba", "sa"));
  b.Geo("geo", Val({3, 7, 9}, {}, "bb", "sb"));
  c.Geo("geo", Val({7}, {}, "bc", "sc"));
  vesko::testing::TempDir dir;
  auto s1 = BuildGeo({&a, &b});
  auto s2 = BuildGeo({&c});
  ASSERT_TRUE(s1 && s2);
  segment::Bitmap drop_a;
  // Drops document "a". In the first segment geo doc 0 is gone and "b" becomes geo doc 0; "c" from
  // the second segment follows as geo doc 1.
  drop_a.add(0);
  std::vector<segment::Segment*> in = {s1.get(), s2.get()};
  std::vector<const segment::Bitmap*> dp = {&drop_a, nullptr};
  vesko::CancelSource never;
  ASSERT_TRUE(Merge(in, dp, dir / "m.dru", never.token(), nullptr));
  auto m = Open(dir / "m.dru");
  ASSERT_TRUE(m);
  auto g = (*m)->GeoShapeV2Data("geo", nullptr);
  ASSERT_TRUE(g && *g);
  // The first input contributes 3, 7, 9 and the second 7. The entries of "a" for 3 and 7 are
  // skipped while the cursor moves on, so 7 appears twice and 3 once.
  EXPECT_EQ(Vec((*g)->InnerCells()), (std::vector<std::uint64_t>{3, 7, 7, 9}));
  EXPECT_EQ(Pairs((*g)->InnerCells(), (*g)->InnerDocIDs()), (std::vector<CellPair>{{3, 0}, {7, 0}, {7, 1}, {9, 0}}));
  EXPECT_EQ(Vec((*g)->DocNums()), (std::vector<std::uint32_t>{0, 1}));
  // Shows that the shapes were renumbered together with the cells: geo doc 1 must be the value of
  // "c".
  EXPECT_EQ(*(*g)->Shape(1), "sc");
}

// With a payload processor the arrays, boxes and shapes are stored
// transformed; reading turns them back (the arrays into copies), and a
// second merge reads the processed segment.
TEST(GeoSectionTest, PayloadProcessorRoundTrip) {
  // XOR with a constant is its own inverse, so one function serves as both the writing and the
  // reading transformation.
  auto flip = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c ^ 0x5a);
    return out;
  };
  SetWriterHook([&](std::string_view) -> vesko::Result<WriterHookResult> { return WriterHookResult{"flip", flip}; });
  SetReaderHook([&](std::string_view id, std::string_view) -> vesko::Result<ReaderProcessor> {
    // With no writer id the test hands back an empty processor, so data written without the hook
    // would be read unchanged.
    if (id.empty()) return ReaderProcessor();
    if (id != "flip") return vesko::Fail("unknown writer id");
    return ReaderProcessor([&](std::string_view s) -> vesko::Result<std::string> { return flip(s); });
  });
  // The hooks are global and hold references to locals of this test. The destructor removes them
  // on every way out, including the early return of a failed ASSERT, so that later tests do not
  // run with them.
  struct Unhook {
    ~Unhook() {
      SetWriterHook(nullptr);
      SetReaderHook(nullptr);
    }
  } unhook;
  std::mt19937 rng(42);
  auto d1 = RandomDocs(rng, "p", 12);
  auto d2 = RandomDocs(rng, "q", 9);
  auto s1 = BuildGeo(Ptrs(d1));
  auto s2 = BuildGeo(Ptrs(d2));
  ASSERT_TRUE(s1 && s2);
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  std::vector<segment::Segment*> in = {s1.get(), s2.get()};
  std::vector<const segment::Bitmap*> none = {nullptr, nullptr};
  ASSERT_TRUE(Merge(in, none, dir / "m1.dru", never.token(), nullptr));
  auto m1 = Open(dir / "m1.dru");
  ASSERT_TRUE(m1) << m1.error().text();
  // No document is dropped, so the expected index covers the first batch followed by the second.
  std::vector<GeoTestDoc*> all = Ptrs(d1);
  for (auto* d : Ptrs(d2)) all.push_back(d);
  const ExpectedGeo e = Expect(all, "geo");
  ASSERT_FALSE(e.doc_nums.empty());
  {
    auto g = (*m1)->GeoShapeV2Data("geo", nullptr);
    ASSERT_TRUE(g && *g);
    ExpectGeo(**g, e);
    // An alignment of 1 reduces the check to whether the pointer lies inside the segment. It must
    // not, as transformed arrays have to be turned back into memory of their own.
    EXPECT_FALSE(InPlace((*g)->InnerCells().data(), (*m1)->Mem(), 1));
  }
  // Merging a single processed segment makes the merge decode the boxes and shapes through the
  // reader and transform them again on writing. A missing or doubled step would leave flipped
  // bytes in the result.
  std::vector<segment::Segment*> again = {m1->get()};
  std::vector<const segment::Bitmap*> one = {nullptr};
  ASSERT_TRUE(Merge(again, one, dir / "m2.dru", never.token(), nullptr));
  auto m2 = Open(dir / "m2.dru");
  ASSERT_TRUE(m2) << m2.error().text();
  auto g = (*m2)->GeoShapeV2Data("geo", nullptr);
  ASSERT_TRUE(g && *g);
  ExpectGeo(**g, e);
}

}  // namespace
}  // namespace drux::v17
