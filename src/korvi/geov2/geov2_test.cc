/*
 * Checks the cell scoring against brute force and the four relations against exact shape tests.
 * FakeData acts as the segment: it sorts its documents' cells into the parallel lists RangeScan
 * needs and counts reads, so a test can tell whether scores alone settled a document. FakeShape
 * supplies chosen cells and a fixed answer, which separates the steps of Evaluate from real
 * geometry. The last test takes random real shapes through indexing, encoding and evaluation and
 * compares each result with the relation computed directly.
 */
#include "korvi/geov2/geov2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "korvi/geo/shape.h"
#include "platform/geojson/geojson.h"

namespace korvi::geov2 {
namespace {

namespace gj = vesko::platform::geojson;

// A cell index held in memory, counting what the exact checks read.
class FakeData final : public segment::GeoShapeV2Data {
 public:
  // The scores are taken as given and not derived from the cells, so a test of within has to fill
  // them. An empty box stands for a missing one.
  struct Doc {
    std::vector<std::uint64_t> inner, cross;
    std::string box, shape;
    std::uint64_t score_inner = 0, score_cross = 0;
  };
  explicit FakeData(std::vector<Doc> docs, segment::Bitmap excluded = {})
      : docs_(std::move(docs)), excluded_(std::move(excluded)) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> in, cr;
    for (std::uint32_t p = 0; p < docs_.size(); ++p) {
      for (auto c : docs_[p].inner) in.emplace_back(c, p);
      for (auto c : docs_[p].cross) cr.emplace_back(c, p);
      scores_inner_.push_back(docs_[p].score_inner);
      scores_cross_.push_back(docs_[p].score_cross);
      nums_.push_back(p);
    }
    // Sorting pairs orders them by cell id, as the binary searches require, and keeps each owner
    // beside its cell when the pairs are split into two lists.
    std::sort(in.begin(), in.end());
    std::sort(cr.begin(), cr.end());
    for (auto [c, p] : in) inner_.push_back(c), inner_ids_.push_back(p);
    for (auto [c, p] : cr) cross_.push_back(c), cross_ids_.push_back(p);
  }
  // Runs whenever a test's FakeData goes out of scope, so a map kept on any path through Evaluate
  // fails that test.
  ~FakeData() override { EXPECT_EQ(borrowed, 0) << "score maps not given back"; }

  vesko::Result<std::string_view> BoundingBox(std::uint32_t p) override {
    // Counted before the range check, so a failed read counts too. The returned view points into
    // docs_ and is valid while this object lives.
    ++box_reads;
    if (p >= docs_.size()) return vesko::Fail("no box");
    return std::string_view(docs_[p].box);
  }
  void Close() override {}
  std::span<const std::uint64_t> CrossCells() const override { return cross_; }
  std::span<const std::uint32_t> CrossDocIDs() const override { return cross_ids_; }
  std::span<const std::uint32_t> DocNums() const override { return nums_; }
  std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> DocScores() const override {
    return {scores_inner_, scores_cross_};
  }
  const segment::Bitmap& Excluded() const override { return excluded_; }
  ScoreMap* GetScoreMap() override {
    // Each call hands out a new empty map that PutScoreMap deletes, so the counter is above zero
    // while an evaluation holds one.
    ++borrowed;
    return new ScoreMap;
  }
  std::span<const std::uint64_t> InnerCells() const override { return inner_; }
  std::span<const std::uint32_t> InnerDocIDs() const override { return inner_ids_; }
  std::uint64_t NumDocs() const override { return docs_.size(); }
  void PutScoreMap(ScoreMap* m) override {
    --borrowed;
    delete m;
  }
  vesko::Result<std::string_view> Shape(std::uint32_t p) override {
    ++shape_reads;
    if (p >= docs_.size()) return vesko::Fail("no shape");
    return std::string_view(docs_[p].shape);
  }

  int box_reads = 0, shape_reads = 0, borrowed = 0;

 private:
  std::vector<Doc> docs_;
  segment::Bitmap excluded_;
  std::vector<std::uint64_t> inner_, cross_, scores_inner_, scores_cross_;
  std::vector<std::uint32_t> inner_ids_, cross_ids_, nums_;
};

// A query shape with cells given directly; relations answer `answer`.
class FakeShape final : public korvi::GeoJSON {
 public:
  // The fixed answer matters only where the query is the side asked, in intersects and within. For
  // contains the decoded document is asked, so `answer` has no effect. Without a box, Confirm
  // skips the box test.
  FakeShape(CellList inner, CellList cross, bool answer = true, std::shared_ptr<const GeoJSON> box = nullptr)
      : inner_(std::move(inner)), cross_(std::move(cross)), answer_(answer), box_(std::move(box)) {}
  std::shared_ptr<const GeoJSON> BoundingBox() const override { return box_; }
  vesko::Result<bool> Contains(const GeoJSON&) const override { return answer_; }
  std::pair<CellList, CellList> IndexCells() const override { return {inner_, cross_}; }
  vesko::Result<bool> Intersects(const GeoJSON&) const override { return answer_; }
  std::pair<CellList, CellList> QueryCells() const override { return {inner_, cross_}; }
  std::string Type() const override { return "fake"; }
  vesko::Result<std::string> Value() const override { return std::string("{}"); }

 private:
  CellList inner_, cross_;
  bool answer_;
  std::shared_ptr<const GeoJSON> box_;
};

// A cell of `level` below the level-3 cell `root`, chosen by `bits`.
std::uint64_t CellUnder(std::uint64_t root, int level, std::uint64_t bits) {
  const int root_level = CellLevel(root);
  const std::uint64_t root_lsb = root & (~root + 1);
  // At or above the root's level the only choice is the root or its ancestor, and `bits` is
  // ignored.
  if (level <= root_level) {
    const std::uint64_t b = std::uint64_t{1} << (2 * (30 - level));
    return (root & (~b + 1)) | b;
  }
  const std::uint64_t lsb = std::uint64_t{1} << (2 * (30 - level));
  const std::uint64_t span = root_lsb << 1;              // width of root's range
  const std::uint64_t start = root - root_lsb;           // first id under root (exclusive side)
  // Cells of one level lie lsb << 1 apart, and the modulo keeps the choice under the root. From
  // level 3 to level 10 the span is 2^55 and the step 2^41, so there are 2^14 cells to choose
  // from, and bits = 3 picks the fourth.
  const std::uint64_t offset = (bits % (span / (lsb << 1))) * (lsb << 1);
  return start + offset + lsb;
}

std::vector<std::uint64_t> RandomCells(std::mt19937_64& rng, std::uint64_t root, int n) {
  // Around a level-3 root these levels yield its ancestors, the root itself, nested cells below
  // it, and cells finer than 16 that weigh nothing.
  std::uniform_int_distribution<int> level(1, 22);
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(CellUnder(root, level(rng), rng()));
  return out;
}

bool IsDescendantOrSelf(std::uint64_t c, std::uint64_t q) {
  // The same id range as in RangeScan: for q = 20 it accepts 17 to 23.
  const std::uint64_t lsb = q & (~q + 1);
  return c >= q - lsb + 1 && c <= q + lsb - 1;
}

TEST(GeoV2RangeScanTest, EqualsBruteForceOnRandomCells) {
  std::mt19937_64 rng(7);
  // Bit 54 is the lowest one set, so the level is 30 - 54 / 2 = 3.
  const std::uint64_t root = (std::uint64_t{2} << 61) | (std::uint64_t{0x15} << 55) | (std::uint64_t{1} << 54);
  ASSERT_EQ(CellLevel(root), 3);
  for (int round = 0; round < 40; ++round) {
    const auto query = RandomCells(rng, root, 12);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> index;
    for (auto c : RandomCells(rng, root, 300)) index.emplace_back(c, static_cast<std::uint32_t>(rng() % 40));
    // Repeat some cells for other owners.
    for (int i = 0; i < 30; ++i) index.emplace_back(index[i].first, static_cast<std::uint32_t>(rng() % 40));
    std::sort(index.begin(), index.end());
    std::vector<std::uint64_t> cells;
    std::vector<std::uint32_t> docs;
    for (auto [c, d] : index) cells.push_back(c), docs.push_back(d);

    ScoreMap got;
    RangeScan(query, cells, docs, got);
    std::map<std::uint32_t, std::uint64_t> want;
    for (auto q : query) {
      for (auto [c, d] : index) {
        // Equal cells take this branch, so an exact match counts once and the other branch sees
        // only proper ancestors of q.
        if (IsDescendantOrSelf(c, q)) {
          want[d] += LevelWeight(std::max(CellLevel(q), CellLevel(c)));
        } else if (IsDescendantOrSelf(q, c)) {
          want[d] += LevelWeight(CellLevel(q));
        }
      }
    }
    std::map<std::uint32_t, std::uint64_t> got_sorted;
    // Overlaps finer than level 16 leave entries of 0 in both maps. They carry no meaning, so they
    // are removed from each side before the comparison.
    for (auto [d, s] : got) {
      if (s != 0) got_sorted[d] = s;
    }
    std::erase_if(want, [](const auto& e) { return e.second == 0; });
    ASSERT_EQ(got_sorted, want) << "round " << round;
  }
}

TEST(GeoV2RangeScanTest, WeightsByLevel) {
  EXPECT_EQ(LevelWeight(16), 1u);
  EXPECT_EQ(LevelWeight(15), 4u);
  // 2^32 does not fit in 32 bits, so this also checks that the shift is done in 64.
  EXPECT_EQ(LevelWeight(0), std::uint64_t{1} << 32);
  EXPECT_EQ(LevelWeight(17), 0u);
}

std::vector<std::uint64_t> Positions(const util::Bitset& b) {
  std::vector<std::uint64_t> out;
  // The expected lists in the tests are ascending, so the comparisons depend on the order of the
  // visits as well as on the members.
  b.Iterate([&](std::uint64_t p) { out.push_back(p); });
  return out;
}

const std::uint64_t kRoot = (std::uint64_t{1} << 61) | (std::uint64_t{1} << 54);  // a level-3 cell

TEST(GeoV2EvaluateTest, ContainsWithOnlyFineQueryCellsMatchesNothing) {
  // Levels 20 and 18 weigh nothing, so the query's total is 0. Both cells lie under the documents'
  // level-10 cell, and a scan would leave scores of 0 equal to that total; the early return in
  // Evaluate is what keeps these documents out.
  auto shape = std::make_shared<FakeShape>(CellList{CellUnder(kRoot, 20, 5)}, CellList{CellUnder(kRoot, 18, 9)});
  FakeData::Doc doc;
  doc.inner = {CellUnder(kRoot, 10, 0)};
  FakeData data({doc, doc});
  auto q = NewQuery(shape, "contains");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(Positions(q->Evaluate(data)).empty());
  EXPECT_EQ(data.box_reads + data.shape_reads, 0);
}

TEST(GeoV2EvaluateTest, ContainsSettledByInnerCellsReadsNothing) {
  const std::uint64_t big = CellUnder(kRoot, 8, 3);
  // Query cells all under `big`, at level 12 and 14.
  const std::uint64_t a = CellUnder(big, 12, 1), b = CellUnder(big, 14, 77);
  // The query totals 256 + 16 = 272. `big` lies above both cells, so the second document scores
  // 272 from interior cells and is settled at once. The other document's level-8 cell is number
  // 1000 of 1024 where `big` is number 3, so it scores nothing.
  auto shape = std::make_shared<FakeShape>(CellList{a}, CellList{b}, /*answer=*/false);
  FakeData::Doc covering;  // inner cell above every query cell
  covering.inner = {big};
  FakeData::Doc elsewhere;
  elsewhere.inner = {CellUnder(kRoot, 8, 1000)};
  FakeData data({elsewhere, covering});
  EXPECT_EQ(Positions(NewQuery(shape, "contains")->Evaluate(data)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(data.box_reads, 0);
  EXPECT_EQ(data.shape_reads, 0);
}

TEST(GeoV2EvaluateTest, DisjointLeavesOutExcludedAndOutOfRangePositions) {
  const std::uint64_t c = CellUnder(kRoot, 10, 3);
  auto shape = std::make_shared<FakeShape>(CellList{c}, CellList{});
  std::vector<FakeData::Doc> docs(70);
  // Only position 1 meets the query. The others have no cells, so they belong to the result unless
  // excluded.
  docs[1].inner = {c};
  // Sizes just under, at and over 64 put the end of the set at a word boundary, where inverting
  // whole words could turn up positions past the last document.
  for (int n : {63, 64, 65, 70}) {
    std::vector<FakeData::Doc> d(docs.begin(), docs.begin() + n);
    // The first argument of bitmapOf is the number of values that follow. 62 is the last position
    // when n is 63.
    FakeData data(std::move(d), segment::Bitmap::bitmapOf(3, 2u, 5u, 62u));
    const auto got = Positions(NewQuery(shape, "disjoint")->Evaluate(data));
    std::vector<std::uint64_t> want;
    for (int p = 0; p < n; ++p) {
      if (p != 1 && p != 2 && p != 5 && p != 62) want.push_back(p);
    }
    EXPECT_EQ(got, want) << n;
  }
}

TEST(GeoV2EvaluateTest, UnreadableBoxKeepsCandidateUnreadableShapeDropsIt) {
  // A cross cell of the query over a cross cell of each document leaves
  // every document a candidate of intersects.
  const std::uint64_t c = CellUnder(kRoot, 10, 3);
  auto real = gj::Parse(R"({"type":"point","coordinates":[1,1]})", nullptr);
  ASSERT_TRUE(real.has_value());
  const std::string shape_bytes = (*real)->Encode();
  // The query's box lies far from the document's, so a box read correctly
  // would drop every candidate.
  auto far = gj::NewShape({{{{50, 50}, {51, 49}}}}, "envelope");
  ASSERT_TRUE(far.has_value());
  auto point_box = (*real)->BoundingBox();
  // With a fixed answer of true every shape that decodes matches, so a position can be missing
  // only because of its box or an unusable shape.
  auto query = std::make_shared<FakeShape>(CellList{}, CellList{c}, /*answer=*/true, *far);
  std::vector<FakeData::Doc> docs(5);
  for (auto& d : docs) d.cross = {c}, d.shape = shape_bytes;
  docs[0].box = "";           // missing box: kept
  docs[1].box = "\x09junk";   // undecodable box: kept
  docs[2].shape = "\x05zz";   // undecodable shape: dropped
  docs[3].box = "\x09junk", docs[3].shape = "";  // no shape: dropped
  docs[4].box = dynamic_cast<const gj::Shape&>(*point_box).Encode();  // box apart: dropped unread
  FakeData data(std::move(docs));
  EXPECT_EQ(Positions(NewQuery(query, "intersects")->Evaluate(data)), (std::vector<std::uint64_t>{0, 1}));
  // All five candidates have their box read, empty ones included. The last is ruled out by its
  // box, so only four shapes are read.
  EXPECT_EQ(data.box_reads, 5);
  EXPECT_EQ(data.shape_reads, 4);
}

TEST(GeoV2EvaluateTest, UnknownRelationGivesNoQuery) {
  auto shape = std::make_shared<FakeShape>(CellList{}, CellList{});
  EXPECT_EQ(NewQuery(shape, "overlaps"), nullptr);
  // Relation names are case-sensitive.
  EXPECT_EQ(NewQuery(shape, "Intersects"), nullptr);
  EXPECT_NE(NewQuery(shape, "within"), nullptr);
  EXPECT_TRUE(ValidateRelation("disjoint").has_value());
  auto bad = ValidateRelation("over\"laps");
  ASSERT_FALSE(bad.has_value());
  // The relation is quoted in the message, so the quote inside it comes out escaped.
  EXPECT_EQ(bad.error().text(),
            "invalid relation: \"over\\\"laps\" for geoshape_v2 query, valid relations are: intersects, contains, "
            "within, disjoint");
}

// ---- random shapes through the GeoJSON layer ----

std::shared_ptr<const gj::Shape> RandomShape(std::mt19937_64& rng, double cx, double cy, double size) {
  std::uniform_real_distribution<double> u(0, 1);
  // Kinds 2 and 3 both fall through to the polygon, so about half of the draws are polygons. A
  // null result means NewShape refused the input, and the caller draws again.
  const int kind = static_cast<int>(rng() % 4);
  if (kind == 0) {  // a point
    auto s = gj::NewShape({{{{cx + (u(rng) - 0.5) * size, cy + (u(rng) - 0.5) * size}}}}, "point");
    return s ? *s : nullptr;
  }
  if (kind == 1) {  // an envelope
    const double w = size * (0.1 + u(rng)), h = size * (0.1 + u(rng));
    // The corners are the top left, then the bottom right.
    auto s = gj::NewShape({{{{cx - w / 2, cy + h / 2}, {cx + w / 2, cy - h / 2}}}}, "envelope");
    return s ? *s : nullptr;
  }
  // A convex-ish polygon around the centre.
  const int n = 3 + static_cast<int>(rng() % 6);
  std::vector<double> angles;
  for (int i = 0; i < n; ++i) angles.push_back(u(rng) * 2 * M_PI);
  // Sorted angles take the vertices round the centre in one direction; repeating the first one
  // below closes the ring.
  std::sort(angles.begin(), angles.end());
  std::vector<std::vector<double>> ring;
  for (double a : angles) {
    const double r = size * (0.2 + 0.8 * u(rng));
    ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  ring.push_back(ring.front());
  auto s = gj::NewShape({{ring}}, "polygon");
  return s ? *s : nullptr;
}

FakeData::Doc IndexDoc(const gj::Shape& s) {
  FakeData::Doc d;
  auto [inner, cross] = s.IndexCells();
  d.inner = inner;
  d.cross = cross;
  // These totals use the weights RangeScan adds up, without which the equality test in within
  // could not hold.
  for (auto c : inner) d.score_inner += LevelWeight(CellLevel(c));
  for (auto c : cross) d.score_cross += LevelWeight(CellLevel(c));
  // A shape without a box leaves the string empty, which Confirm treats as missing. BoundingBox
  // returns the GeoJSON base, hence the cast to reach Encode.
  if (auto box = s.BoundingBox()) d.box = dynamic_cast<const gj::Shape&>(*box).Encode();
  d.shape = s.Encode();
  return d;
}

TEST(GeoV2EvaluateTest, RandomShapesEqualTheExactRelation) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  int nonempty[4] = {0, 0, 0, 0};
  for (int round = 0; round < 12; ++round) {
    const double cx = -170 + 340 * u(rng), cy = -60 + 120 * u(rng);
    std::vector<std::shared_ptr<const gj::Shape>> shapes;
    std::vector<FakeData::Doc> docs;
    while (shapes.size() < 60) {
      // Centres stay within one degree of a shared point and sizes below 0.85, so shapes often
      // overlap or nest instead of all being disjoint.
      auto s = RandomShape(rng, cx + (u(rng) - 0.5) * 2, cy + (u(rng) - 0.5) * 2, 0.05 + u(rng) * 0.8);
      if (s == nullptr) continue;
      docs.push_back(IndexDoc(*s));
      shapes.push_back(std::move(s));
    }
    segment::Bitmap excluded = segment::Bitmap::bitmapOf(2, 3u, 17u);
    // One index serves all 24 evaluations of a round, so nothing from one query may leak into the
    // next.
    FakeData data(docs, excluded);
    for (int qi = 0; qi < 6; ++qi) {
      std::shared_ptr<const gj::Shape> qs;
      while (qs == nullptr) qs = RandomShape(rng, cx + (u(rng) - 0.5) * 2, cy + (u(rng) - 0.5) * 2, 0.1 + u(rng));
      const char* relations[] = {"intersects", "contains", "within", "disjoint"};
      for (int r = 0; r < 4; ++r) {
        std::vector<std::uint64_t> want;
        for (std::uint32_t p = 0; p < shapes.size(); ++p) {
          // Excluded positions are left out for every relation, disjoint included.
          if (excluded.contains(p)) continue;
          bool holds = false;
          switch (r) {
            // Intersects is asked of the document here but of the query in Relate, so agreement
            // also relies on the test being symmetric. Contains and within ask the same side as
            // Relate.
            case 0: holds = *shapes[p]->Intersects(*qs); break;
            case 1: holds = *shapes[p]->Contains(*qs); break;
            case 2: holds = *qs->Contains(*shapes[p]); break;
            case 3: holds = !*shapes[p]->Intersects(*qs); break;
          }
          if (holds) want.push_back(p);
        }
        // Counts the cases with at least one match, since comparing empty lists alone would prove
        // little.
        if (!want.empty()) ++nonempty[r];
        auto q = NewQuery(qs, relations[r]);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(Positions(q->Evaluate(data)), want) << relations[r] << " round " << round << " query " << qi;
      }
    }
  }
  // The draw is meant to exercise every relation with some matches.
  for (int r = 0; r < 4; ++r) EXPECT_GT(nonempty[r], 0) << r;
}

}  // namespace
}  // namespace korvi::geov2
