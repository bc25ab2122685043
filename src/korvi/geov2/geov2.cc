/*
 * Answers shape relations by comparing areas of S2 cells first and decoding shapes only where the
 * areas leave a doubt. A factory builds a query, which takes its cells and box from the shape
 * once. Evaluate scans the index lists with RangeScan, reads the summed weights as match,
 * candidate or miss, and hands the candidates to Confirm. Weights are integers, so totals can be
 * compared with ==. The score maps are borrowed for the scan and go back before any shape is
 * decoded. Disjoint runs intersects and inverts its result.
 */
#include "korvi/geov2/geov2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "platform/geojson/geojson.h"

namespace korvi::geov2 {

// Each level above the leaves adds two trailing zero bits to an id, so 28 of them mean 30 - 14 =
// 16. Zero has 64 trailing zeros and would give -2; it counts as level 30 instead, which weighs
// nothing.
int CellLevel(std::uint64_t cell) { return cell == 0 ? 30 : 30 - std::countr_zero(cell) / 2; }

// A cell covers four cells of the next level, hence two bits of shift per level: 16 gives 1, 14
// gives 16, 0 gives 2^32. Finer levels return early because a negative shift count is undefined.
std::uint64_t LevelWeight(int level) {
  if (level > kMaxWeightedLevel) return 0;
  return std::uint64_t{1} << (2 * (kMaxWeightedLevel - level));
}

void RangeScan(std::span<const std::uint64_t> query_cells, std::span<const std::uint64_t> index_cells,
               std::span<const std::uint32_t> index_docs, ScoreMap& scores) {
  const auto begin = index_cells.begin();
  const auto end = index_cells.end();
  for (const std::uint64_t q : query_cells) {
    if (q == 0) continue;  // not a cell
    const int level_q = CellLevel(q);
    const std::uint64_t weight_q = LevelWeight(level_q);
    // The lowest set bit fixes the id range of a cell and everything under it. For q = 20 (binary
    // 10100) lsb is 4 and the range is 17 to 23: the leaf children 17, 19, 21 and 23 around q
    // itself.
    const std::uint64_t lsb = q & (~q + 1);
    const std::uint64_t range_min = q - lsb + 1;
    const std::uint64_t range_max = q + lsb - 1;
    // q itself and its descendants.
    auto lo = std::lower_bound(begin, end, range_min);
    auto hi = std::upper_bound(lo, end, range_max);
    for (auto it = lo; it != hi; ++it) {
      // Two nested cells overlap in the smaller one, which has the higher level. Beyond level 16
      // this adds 0 but still creates a map entry, so readers must test the score and not just the
      // presence of a key.
      const int finer = std::max(level_q, CellLevel(*it));
      scores[index_docs[static_cast<std::size_t>(it - begin)]] += LevelWeight(finer);
    }
    // Its ancestors: each covers all of q.
    for (int j = level_q - 1; j >= 0; --j) {
      // b is the lowest set bit of an id at level j. The mask clears the bits under it and the OR
      // sets it: from the leaf q = 17, j = 29 gives b = 4 and the ancestor 16 | 4 = 20.
      const std::uint64_t b = std::uint64_t{1} << (2 * (30 - j));
      const std::uint64_t ancestor = (q & (~b + 1)) | b;
      // A cell may be listed once for each document that owns it, so the whole run of equal ids is
      // walked.
      for (auto it = std::lower_bound(begin, end, ancestor); it != end && *it == ancestor; ++it) {
        scores[index_docs[static_cast<std::size_t>(it - begin)]] += weight_q;
      }
    }
  }
}

namespace {

namespace gj = vesko::platform::geojson;

std::uint64_t WeightSum(std::span<const std::uint64_t> cells) {
  std::uint64_t sum = 0;
  for (std::uint64_t c : cells) sum += LevelWeight(CellLevel(c));
  return sum;
}

// Candidate positions of one evaluation: in place up to four words (fewer
// than 256 positions), on the heap beyond.
class CandidateSet {
 public:
  // 255 positions need 3 + 1 = 4 words and stay in place; 256 need 5 and go to the heap. An empty
  // segment still gets one word.
  explicit CandidateSet(std::size_t num_bits) : words_(num_bits / 64 + 1) {
    if (words_ > inline_.size()) heap_.assign(words_, 0);
  }
  // There is no bounds check: callers test the position against NumDocs first.
  void Add(std::uint64_t i) { data()[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool Contains(std::uint64_t i) const { return (data()[i >> 6] >> (i & 63)) & 1; }
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    const std::uint64_t* d = data();
    for (std::size_t w = 0; w < words_; ++w) {
      // word & (word - 1) drops the lowest set bit, so positions come out in ascending order.
      for (std::uint64_t word = d[w]; word != 0; word &= word - 1) {
        visit(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
  }

 private:
  std::uint64_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const std::uint64_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

  std::size_t words_;
  std::array<std::uint64_t, 4> inline_{};
  std::vector<std::uint64_t> heap_;
};

// The two score maps of one evaluation, borrowed from the cell index and
// given back on every way out.
class BorrowedScores {
 public:
  explicit BorrowedScores(segment::GeoShapeV2Data& data)
      : data_(data), inside_(data.GetScoreMap()), edge_(data.GetScoreMap()) {}
  ~BorrowedScores() {
    data_.PutScoreMap(inside_);
    data_.PutScoreMap(edge_);
  }
  // A copy would give the same two maps back twice.
  BorrowedScores(const BorrowedScores&) = delete;
  BorrowedScores& operator=(const BorrowedScores&) = delete;
  ScoreMap& inside() { return *inside_; }
  ScoreMap& edge() { return *edge_; }
  void Clear() {
    inside_->clear();
    edge_->clear();
  }

 private:
  segment::GeoShapeV2Data& data_;
  ScoreMap* inside_;
  ScoreMap* edge_;
};

std::uint64_t ScoreOf(const ScoreMap& m, std::uint32_t pos) {
  auto it = m.find(pos);
  return it == m.end() ? 0 : it->second;
}

enum class Relation { kIntersects, kContains, kWithin };

// Whether the relation holds between a document's shape (or box) and the
// query's.
vesko::Result<bool> Relate(Relation r, const korvi::GeoJSON& doc, const korvi::GeoJSON& query) {
  // The side that is asked matters: for contains the document is asked about the query, for within
  // the query about the document.
  switch (r) {
    case Relation::kIntersects: return query.Intersects(doc);
    case Relation::kContains: return doc.Contains(query);
    case Relation::kWithin: return query.Contains(doc);
  }
  return false;
}

// The query cells and the index's cell lists for one evaluation.
struct QueryEvaluator {
  // NewQueryEvaluator fills these fields by position, and several share a type, so a changed order
  // would still compile. The spans own nothing; the query and the segment data must outlive them.
  std::span<const std::uint64_t> queryInnerCells, queryCrossCells;
  std::span<const std::uint64_t> innerCells;
  std::span<const std::uint32_t> innerDocIDs;
  std::span<const std::uint64_t> crossCells;
  std::span<const std::uint32_t> crossDocIDs;

  // `inside` collects overlap with the documents' interior cells, `edge` with their boundary
  // cells. RangeScan only adds, so running both methods on the same maps gives totals for the
  // whole query.
  void RangeScanInner(ScoreMap& inside, ScoreMap& edge) const {
    RangeScan(queryInnerCells, innerCells, innerDocIDs, inside);
    RangeScan(queryInnerCells, crossCells, crossDocIDs, edge);
  }
  void RangeScanCross(ScoreMap& inside, ScoreMap& edge) const {
    RangeScan(queryCrossCells, innerCells, innerDocIDs, inside);
    RangeScan(queryCrossCells, crossCells, crossDocIDs, edge);
  }
};

class QueryBase : public Query {
 public:
  // The shape must not be null. The box may be, and Confirm then goes straight to the shapes.
  explicit QueryBase(std::shared_ptr<const korvi::GeoJSON> shape) : shape_(std::move(shape)) {
    auto [inner, cross] = shape_->QueryCells();
    inner_ = std::move(inner);
    cross_ = std::move(cross);
    box_ = shape_->BoundingBox();
  }
  std::span<const std::uint64_t> CrossCells() const override { return cross_; }
  std::span<const std::uint64_t> InnerCells() const override { return inner_; }

 protected:
  QueryEvaluator NewQueryEvaluator(segment::GeoShapeV2Data& data) const {
    return {inner_, cross_, data.InnerCells(), data.InnerDocIDs(), data.CrossCells(), data.CrossDocIDs()};
  }

  static util::Bitset NewResult(segment::GeoShapeV2Data& data) {
    const segment::Bitmap& excluded = data.Excluded();
    std::shared_ptr<const ::Roaring> view;
    // Aliasing an empty shared_ptr gives a pointer without ownership, so the result never frees
    // the bitmap, which has to outlive it.
    if (!excluded.isEmpty()) view = std::shared_ptr<const ::Roaring>(std::shared_ptr<const ::Roaring>(), &excluded);
    return util::NewBitset(static_cast<std::size_t>(data.NumDocs()), std::move(view));
  }

  // The exact checks, in position order: a box that answers false drops the
  // candidate (a missing or unreadable box keeps it); a shape that answers
  // true adds it. Boxes and shapes are decoded where the cell index keeps
  // them, without copies.
  void Confirm(segment::GeoShapeV2Data& data, const CandidateSet& candidates, Relation relation,
               util::Bitset& result) const {
    const std::uint64_t n = data.NumDocs();
    const segment::Bitmap& excluded = data.Excluded();
    candidates.ForEach([&](std::uint64_t pos) {
      if (pos >= n || excluded.contains(static_cast<std::uint32_t>(pos))) return;
      const auto p = static_cast<std::uint32_t>(pos);
      // A box can only rule out. Where shapes intersect or one contains the other, their boxes do
      // too, so false is final, while true or an error leaves the question to the shapes.
      if (box_ != nullptr) {
        if (auto bytes = data.BoundingBox(p); bytes && !bytes->empty()) {
          if (auto doc_box = Decode(*bytes)) {
            vesko::Result<bool> r = Relate(relation, **doc_box, *box_);
            if (r && !*r) return;
          }
        }
      }
      auto bytes = data.Shape(p);
      if (!bytes) return;
      auto doc_shape = Decode(*bytes);
      if (!doc_shape) return;
      vesko::Result<bool> r = Relate(relation, **doc_shape, *shape_);
      if (r && *r) result.Add(pos);
    });
  }

  static vesko::Result<std::shared_ptr<const gj::Shape>> Decode(std::string_view bytes) { return gj::Decode(bytes); }

  std::shared_ptr<const korvi::GeoJSON> shape_;
  std::shared_ptr<const korvi::GeoJSON> box_;
  std::vector<std::uint64_t> inner_, cross_;
};

class IntersectsQuery final : public QueryBase {
 public:
  using QueryBase::QueryBase;
  util::Bitset Evaluate(segment::GeoShapeV2Data& data) const override {
    util::Bitset result = NewResult(data);
    CandidateSet candidates(static_cast<std::size_t>(data.NumDocs()));
    Scan(data, result, candidates);
    Confirm(data, candidates, Relation::kIntersects, result);
    return result;
  }

  // Steps shared with disjoint: the positions the scores settle go to
  // `result`, the ones they leave open to `candidates`. Only an inner cell
  // of the query meeting an inner cell of a document proves an overlap:
  // boundary cells are covering cells less the interior, pieces of which
  // may miss the shape they came from, so their overlaps only make
  // candidates.
  void Scan(segment::GeoShapeV2Data& data, util::Bitset& result, CandidateSet& candidates) const {
    const std::uint64_t n = data.NumDocs();
    const QueryEvaluator ev = NewQueryEvaluator(data);
    BorrowedScores scores(data);
    ScoreMap& inside = scores.inside();
    ScoreMap& edge = scores.edge();
    ev.RangeScanInner(inside, edge);
    // Settled positions are recorded before candidates are gathered, because the lambda below
    // skips what `result` holds; otherwise their shapes would be decoded for nothing.
    for (const auto& [pos, s] : inside) {
      if (pos < n && s > 0) result.Add(pos);
    }
    auto candidate = [&](std::uint32_t pos, std::uint64_t score) {
      if (pos < n && score > 0 && !result.Contains(pos)) candidates.Add(pos);
    };
    for (const auto& [pos, c] : edge) candidate(pos, c);
    scores.Clear();
    ev.RangeScanCross(inside, edge);
    for (const auto& [pos, s] : inside) candidate(pos, s);
    for (const auto& [pos, c] : edge) candidate(pos, c);
  }
};

class ContainsQuery final : public QueryBase {
 public:
  // The base is built first, so its cells are ready for the sum. One level-12 and one level-14
  // cell give 256 + 16 = 272.
  explicit ContainsQuery(std::shared_ptr<const korvi::GeoJSON> shape)
      : QueryBase(std::move(shape)), score_(WeightSum(inner_) + WeightSum(cross_)) {}

  util::Bitset Evaluate(segment::GeoShapeV2Data& data) const override {
    // A zero total has to return before the scan: fine cells leave entries of 0, and 0 == 0 would
    // pass below for full coverage.
    util::Bitset result = NewResult(data);
    // Every query cell finer than level 16: nothing to compare areas with.
    if (score_ == 0) return result;
    const std::uint64_t n = data.NumDocs();
    CandidateSet candidates(static_cast<std::size_t>(n));
    {
      const QueryEvaluator ev = NewQueryEvaluator(data);
      BorrowedScores scores(data);
      ScoreMap& inside = scores.inside();
      ScoreMap& edge = scores.edge();
      ev.RangeScanInner(inside, edge);
      ev.RangeScanCross(inside, edge);
      for (const auto& [pos, s] : inside) {
        if (pos >= n) continue;
        // With a total of 272, a score of 272 from interior cells settles the document. 256 there
        // plus 16 from boundary cells needs the exact test; a smaller sum leaves part of the query
        // uncovered, and the document drops out.
        if (s == score_) {
          result.Add(pos);
        } else if (s + ScoreOf(edge, pos) == score_) {
          candidates.Add(pos);
        }
      }
      // Documents met only through boundary cells have no entry in `inside`, so the loop above
      // never sees them.
      for (const auto& [pos, c] : edge) {
        if (pos < n && !inside.contains(pos) && c == score_) candidates.Add(pos);
      }
    }
    Confirm(data, candidates, Relation::kContains, result);
    return result;
  }

 private:
  std::uint64_t score_;
};

class WithinQuery final : public QueryBase {
 public:
  using QueryBase::QueryBase;
  util::Bitset Evaluate(segment::GeoShapeV2Data& data) const override {
    util::Bitset result = NewResult(data);
    const std::uint64_t n = data.NumDocs();
    CandidateSet candidates(static_cast<std::size_t>(n));
    {
      const auto [doc_inner, doc_cross] = data.DocScores();
      auto doc_scores = [&](std::uint32_t pos) -> std::pair<std::uint64_t, std::uint64_t> {
        return {pos < doc_inner.size() ? doc_inner[pos] : 0, pos < doc_cross.size() ? doc_cross[pos] : 0};
      };
      const QueryEvaluator ev = NewQueryEvaluator(data);
      BorrowedScores scores(data);
      ScoreMap& inside = scores.inside();
      ScoreMap& edge = scores.edge();
      ev.RangeScanInner(inside, edge);
      for (const auto& [pos, s] : inside) {
        if (pos >= n) continue;
        const auto [i, x] = doc_scores(pos);
        const std::uint64_t sum = s + ScoreOf(edge, pos);
        // Only the query's interior cells are scanned so far, so reaching the document's full
        // total puts all its weighted cells inside the query: totals of 64 and 16 need a sum of
        // 80. The positive test stops 0 == 0 for documents with only fine cells.
        if (sum == i + x && sum > 0) result.Add(pos);
      }
      for (const auto& [pos, c] : edge) {
        if (pos >= n || inside.contains(pos)) continue;
        const auto [i, x] = doc_scores(pos);
        if (c == i + x && c > 0) result.Add(pos);
      }
      // The maps are not cleared: boundary overlap is added on top, and the sums below are against
      // the whole query. Settling has to come first, since a full total no longer proves
      // containment after this.
      ev.RangeScanCross(inside, edge);
      for (const auto& [pos, s] : inside) {
        if (pos >= n || result.Contains(pos)) continue;
        const std::uint64_t sum = s + ScoreOf(edge, pos);
        // Boundary cells may reach outside the document's shape, so the interior total alone is
        // the bar: with totals of 64 and 16, a sum of 70 is still a candidate.
        if (sum >= doc_scores(pos).first && sum > 0) candidates.Add(pos);
      }
      for (const auto& [pos, c] : edge) {
        if (pos >= n || inside.contains(pos) || result.Contains(pos)) continue;
        if (c >= doc_scores(pos).first && c > 0) candidates.Add(pos);
      }
    }
    Confirm(data, candidates, Relation::kWithin, result);
    return result;
  }
};

// The positions an intersects query over the same shape leaves out.
class DisjointQuery final : public Query {
 public:
  explicit DisjointQuery(std::shared_ptr<const korvi::GeoJSON> shape) : intersects_(std::move(shape)) {}
  std::span<const std::uint64_t> CrossCells() const override { return intersects_.CrossCells(); }
  std::span<const std::uint64_t> InnerCells() const override { return intersects_.InnerCells(); }
  util::Bitset Evaluate(segment::GeoShapeV2Data& data) const override {
    // A candidate whose shape cannot be decoded is not in the intersects set, so it appears in
    // this one.
    util::Bitset result = intersects_.Evaluate(data);
    result.Invert();
    return result;
  }

 private:
  IntersectsQuery intersects_;
};

}  // namespace

// The four factories dereference the shape during construction, so it must not be null; NewQuery
// checks that before calling them.
std::unique_ptr<Query> NewIntersectsQuery(std::shared_ptr<const korvi::GeoJSON> shape) {
  return std::make_unique<IntersectsQuery>(std::move(shape));
}
std::unique_ptr<Query> NewContainsQuery(std::shared_ptr<const korvi::GeoJSON> shape) {
  return std::make_unique<ContainsQuery>(std::move(shape));
}
std::unique_ptr<Query> NewWithinQuery(std::shared_ptr<const korvi::GeoJSON> shape) {
  return std::make_unique<WithinQuery>(std::move(shape));
}
std::unique_ptr<Query> NewDisjointQuery(std::shared_ptr<const korvi::GeoJSON> shape) {
  return std::make_unique<DisjointQuery>(std::move(shape));
}

vesko::Status ValidateRelation(std::string_view relation) {
  // The match is exact and case-sensitive, and these names have to agree with the branches of
  // NewQuery.
  if (relation == "intersects" || relation == "contains" || relation == "within" || relation == "disjoint") {
    return vesko::Ok();
  }
  return vesko::Fail(fmt::format(
      "invalid relation: {} for geoshape_v2 query, valid relations are: intersects, contains, within, disjoint",
      vesko::Quote(relation)));
}

std::unique_ptr<Query> NewQuery(std::shared_ptr<const korvi::GeoJSON> shape, std::string_view relation) {
  // Null is returned for a null shape and for an unknown relation alike; ValidateRelation tells
  // the second case apart.
  if (shape == nullptr) return nullptr;
  if (relation == "intersects") return NewIntersectsQuery(std::move(shape));
  if (relation == "contains") return NewContainsQuery(std::move(shape));
  if (relation == "within") return NewWithinQuery(std::move(shape));
  if (relation == "disjoint") return NewDisjointQuery(std::move(shape));
  return nullptr;
}

}  // namespace korvi::geov2
