// Bitmap shortcuts for conjunctions and disjunctions of term field readers:
// per segment, the readers' bitmaps of document numbers are intersected or
// joined instead of merging their postings one document at a time.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_OPTIMIZE_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_OPTIMIZE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brenix_segment_api/segment.h"
#include "korvi/index/brenix/snapshot_tfr.h"

namespace brenix {

// Process-wide switches, set before any search: with one off, Optimize of
// that kind gives no context.
extern bool OptimizeConjunction;
extern bool OptimizeConjunctionUnadorned;
extern bool OptimizeDisjunctionUnadorned;

// The unadorned kinds produce a reader whose postings carry numbers alone, so they suit only
// callers that need no frequencies, norms or locations.
inline constexpr std::string_view kOptimizeConjunction = "conjunction";
inline constexpr std::string_view kOptimizeConjunctionUnadorned = "conjunction:unadorned";
inline constexpr std::string_view kOptimizeDisjunctionUnadorned = "disjunction:unadorned";

// A posting that carries only its number.
class UnadornedPosting final : public segment::Posting {
 public:
  // Fixed values whatever the index holds for the document; nothing can be scored from them.
  std::uint64_t Frequency() const override { return 0; }
  std::span<segment::Location* const> Locations() const override { return {}; }
  double Norm() const override { return 0; }
  std::uint64_t Number() const override { return doc_num; }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t doc_num = 0;
};

// Visits the numbers of a bitmap.
class UnadornedPostingsIteratorBitmap final : public segment::PostingsIterator,
                                              public segment::OptimizablePostingsIterator,
                                              public ResetablePostingsIterator {
 public:
  // Views `bitmap` (not owned) or, with `owned`, owns it.
  UnadornedPostingsIteratorBitmap(const segment::Bitmap* bitmap, std::shared_ptr<segment::Bitmap> owned = nullptr);
  // No number is below 0, so Advance(0) skips nothing and returns the current one.
  vesko::Result<segment::Posting*> Next() override { return Advance(0); }
  vesko::Result<segment::Posting*> Advance(std::uint64_t local) override;
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}
  // The whole set, numbers already visited included, so combining does not depend on how far the
  // iterator has been read.
  const segment::Bitmap* ActualBitmap() const override { return bm_; }
  // The flag decides, since 0 is itself a valid document number.
  std::pair<std::uint64_t, bool> DocNum1Hit() const override { return {0, false}; }
  void ReplaceActual(const segment::Bitmap* bitmap) override;
  void ResetIterator() override;

 private:
  // Must stay declared before bm_, whose initializer reads it. It is null while the iterator only
  // views a bitmap, which then has to outlive the iterator.
  std::shared_ptr<segment::Bitmap> owned_;
  const segment::Bitmap* bm_;
  // Empty when there is no bitmap. It points into *bm_, so every change of bm_ needs a
  // ResetIterator.
  std::optional<segment::Bitmap::const_iterator> it_;
  // The posting handed to callers; each successful call overwrites it.
  UnadornedPosting next_;
};

// Visits one number once.
class UnadornedPostingsIterator1Hit final : public segment::PostingsIterator,
                                            public segment::OptimizablePostingsIterator,
                                            public ResetablePostingsIterator {
 public:
  explicit UnadornedPostingsIterator1Hit(std::uint64_t doc_num) : orig_(doc_num), doc_num_(doc_num) {}
  vesko::Result<segment::Posting*> Next() override;
  vesko::Result<segment::Posting*> Advance(std::uint64_t local) override;
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}
  const segment::Bitmap* ActualBitmap() const override { return nullptr; }
  // Reports orig_ rather than doc_num_, so the answer stays the same after the number has been
  // consumed.
  std::pair<std::uint64_t, bool> DocNum1Hit() const override { return {orig_, true}; }
  // No effect: the iterator keeps its one number whatever set is passed.
  void ReplaceActual(const segment::Bitmap*) override {}
  void ResetIterator() override { doc_num_ = orig_; }

 private:
  // Marks doc_num_ as already visited, so this value cannot serve as a document number.
  static constexpr std::uint64_t kConsumed = ~std::uint64_t{0};
  std::uint64_t orig_;
  std::uint64_t doc_num_;
  UnadornedPosting next_;
};

// Visits nothing.
class EmptyPostingsIterator final : public segment::PostingsIterator, public segment::OptimizablePostingsIterator {
 public:
  vesko::Result<segment::Posting*> Next() override { return nullptr; }
  vesko::Result<segment::Posting*> Advance(std::uint64_t) override { return nullptr; }
  std::size_t Size() const override { return 0; }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}
  // No bitmap together with no single hit is how an iterator reports that it matches nothing: a
  // disjunction gains nothing from it, and an unadorned conjunction finds the segment empty.
  const segment::Bitmap* ActualBitmap() const override { return nullptr; }
  std::pair<std::uint64_t, bool> DocNum1Hit() const override { return {0, false}; }
  void ReplaceActual(const segment::Bitmap*) override {}
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_OPTIMIZE_H_
