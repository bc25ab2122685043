// libFuzzer target: a cell index read from damaged bytes (cells in any
// order, owners past the document count, scores that do not add up, box and
// shape bytes of any kind) must evaluate every relation without crashing;
// no result names an excluded position or one at or beyond the count, and
// every borrowed score map is given back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "korvi/geov2/geov2.h"
#include "platform/geojson/geojson.h"

namespace {

namespace gj = vesko::platform::geojson;

// Turns the fuzzer's bytes into numbers and strings without ever running out: past the end it
// yields zeros and empty strings, so an input of any length describes a complete index. It doesn't
// own the bytes.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  // The first byte is the lowest: 01 02 at the end of the input gives 0x0201, or 513.
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && p_ < n_; ++i) v |= std::uint64_t{d_[p_++]} << (8 * i);
    return v;
  }
  std::uint8_t U8() { return p_ < n_ ? d_[p_++] : 0; }
  std::string Bytes() {
    const std::size_t want = U8();
    // The length comes from one byte, so at most 255, and is cut to what is left. As p_ does not
    // pass n_, the subtraction can't wrap.
    const std::size_t len = std::min<std::size_t>(want, n_ - p_);
    std::string s(reinterpret_cast<const char*>(d_ + p_), len);
    p_ += len;
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t p_ = 0;
};

// An index held in memory, whose accessors return spans and views into its own vectors, so it has
// to outlive every use of them. The order in which the constructor reads is the input format;
// changing it gives saved inputs another meaning.
class Data final : public segment::GeoShapeV2Data {
 public:
  explicit Data(Reader& r) {
    // Gives 0 to 79 documents, while owner ids go up to 255, so many owners lie past the count.
    num_docs_ = r.U8() % 80;
    const int inner = r.U8() % 64, cross = r.U8() % 64;
    // The comma fixes the order: the cell is read before its owner. Both vectors grow together, so
    // they have equal length.
    for (int i = 0; i < inner; ++i) inner_.push_back(Cell(r)), inner_ids_.push_back(r.U8());
    for (int i = 0; i < cross; ++i) cross_.push_back(Cell(r)), cross_ids_.push_back(r.U8());
    if (r.U8() & 1) {  // mostly sorted, as a segment writes them
      // Sorts the cells without moving their owners; the pairs change, but the owners are
      // arbitrary bytes anyway.
      std::sort(inner_.begin(), inner_.end());
      std::sort(cross_.begin(), cross_.end());
    }
    for (std::uint64_t i = 0; i < num_docs_; ++i) {
      scores_inner_.push_back(r.U8());
      scores_cross_.push_back(r.U8());
      doc_nums_.push_back(static_cast<std::uint32_t>(i));
      // Bit 0 gives raw box bytes, bit 1 raw shape bytes instead of a valid shape, and bit 2
      // excludes the document. With 6 there is no box, the shape is raw and the document is
      // excluded.
      const std::uint8_t what = r.U8();
      boxes_.push_back(what & 1 ? r.Bytes() : std::string());
      shapes_.push_back(what & 2 ? r.Bytes() : Valid(r));
      if (what & 4) excluded_.add(static_cast<std::uint32_t>(i));
    }
  }
  // Runs at the end of each input, when all queries are finished; a count other than zero means a
  // map was kept or given back too often.
  ~Data() override {
    if (borrowed_ != 0) std::abort();
  }

  vesko::Result<std::string_view> BoundingBox(std::uint32_t p) override {
    if (p >= boxes_.size()) std::abort();  // positions come from the count
    // An empty box is reported as an error, so evaluation also meets documents whose box can't be
    // read.
    if (boxes_[p].empty()) return vesko::Fail("no box");
    return std::string_view(boxes_[p]);
  }
  void Close() override {}
  std::span<const std::uint64_t> CrossCells() const override { return cross_; }
  std::span<const std::uint32_t> CrossDocIDs() const override { return cross_ids_; }
  std::span<const std::uint32_t> DocNums() const override { return doc_nums_; }
  std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> DocScores() const override {
    return {scores_inner_, scores_cross_};
  }
  const segment::Bitmap& Excluded() const override { return excluded_; }
  korvi::geov2::ScoreMap* GetScoreMap() override {
    ++borrowed_;
    return new korvi::geov2::ScoreMap;
  }
  std::span<const std::uint64_t> InnerCells() const override { return inner_; }
  std::span<const std::uint32_t> InnerDocIDs() const override { return inner_ids_; }
  std::uint64_t NumDocs() const override { return num_docs_; }
  void PutScoreMap(korvi::geov2::ScoreMap* m) override {
    --borrowed_;
    delete m;
  }
  vesko::Result<std::string_view> Shape(std::uint32_t p) override {
    if (p >= shapes_.size()) std::abort();
    return std::string_view(shapes_[p]);
  }

 private:
  // Cells near one another, so that they overlap often.
  static std::uint64_t Cell(Reader& r) {
    // Levels 0 to 30, the full range of S2 cells.
    const int level = r.U8() % 31;
    const std::uint64_t lsb = std::uint64_t{1} << (2 * (30 - level));
    // The top three bits hold the face, here 2 for every cell; the other 61 come from the input.
    std::uint64_t id = (std::uint64_t{2} << 61) | (r.U64() & ((std::uint64_t{1} << 61) - 1));
    // Clears the marker bit and all below it, then sets the marker, which gives a well-formed id
    // for the level. At level 29 the marker is 4: the low three bits are cleared and bit 2 is set.
    return (id & ~(lsb | (lsb - 1))) | lsb;
  }
  static std::string Valid(Reader& r) {
    // Corners run from 0 to 3.9 in steps of 0.1. With sides of 0.5, squares can fall inside,
    // across or outside the query's square from 1 to 3.
    const double lon = (r.U8() % 40) / 10.0, lat = (r.U8() % 40) / 10.0;
    auto s = gj::NewShape({{{{lon, lat}, {lon + 0.5, lat}, {lon + 0.5, lat + 0.5}, {lon, lat + 0.5}, {lon, lat}}}},
                          "polygon");
    return s ? (*s)->Encode() : std::string();
  }

  std::uint64_t num_docs_ = 0;
  std::vector<std::uint64_t> inner_, cross_, scores_inner_, scores_cross_;
  std::vector<std::uint32_t> inner_ids_, cross_ids_, doc_nums_;
  std::vector<std::string> boxes_, shapes_;
  segment::Bitmap excluded_;
  int borrowed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader r(bytes, size);
  auto query_shape = gj::NewShape({{{{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}}}}, "polygon");
  if (!query_shape) std::abort();
  Data data(r);
  // All four relations run on the same data, so a score map that one keeps is still counted when
  // the data is destroyed.
  for (const char* relation : {"intersects", "contains", "within", "disjoint"}) {
    auto q = korvi::geov2::NewQuery(*query_shape, relation);
    if (q == nullptr) std::abort();
    const korvi::util::Bitset found = q->Evaluate(data);
    found.Iterate([&](std::uint64_t p) {
      // Holds for disjoint as well: an excluded document must not be reported merely because it
      // doesn't meet the query.
      if (p >= data.NumDocs() || data.Excluded().contains(static_cast<std::uint32_t>(p))) std::abort();
    });
  }
  return 0;
}
