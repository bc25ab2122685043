/*
 * Combines the term field readers of one conjunction or disjunction segment by segment on bitmaps.
 * Each reader's Optimize receives the context the previous one returned and adds itself to it, so
 * a TfrContext gathers readers of one kind and one snapshot. Finish then either narrows the
 * readers' own iterators in place, for a plain conjunction, or builds one new reader that yields
 * document numbers only. The context keeps plain pointers to the readers, so they must live until
 * Finish has returned.
 */
#include "korvi/index/brenix/snapshot_optimize.h"

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "korvi/index/brenix/snapshot.h"
#include "korvi/search/capability_cast.h"

namespace brenix {

// Plain variables that Optimize reads without a lock, hence the rule that they are settled before
// searches start.
bool OptimizeConjunction = true;
bool OptimizeConjunctionUnadorned = true;
bool OptimizeDisjunctionUnadorned = true;

// --- iterators ---

UnadornedPostingsIteratorBitmap::UnadornedPostingsIteratorBitmap(const segment::Bitmap* bitmap,
                                                                 std::shared_ptr<segment::Bitmap> owned)
    : owned_(std::move(owned)), bm_(owned_ ? owned_.get() : bitmap) {
  ResetIterator();
}

// Returns the first unvisited number that is at least `local` and steps past it. With {2, 5, 9},
// Advance(4) gives 5 and leaves it_ on 9, so a following Advance(3) gives 9. The result points at
// next_, which the next successful call overwrites.
vesko::Result<segment::Posting*> UnadornedPostingsIteratorBitmap::Advance(std::uint64_t local) {
  // The null test must come first: without a bitmap it_ holds no value to compare.
  if (bm_ == nullptr || *it_ == bm_->end()) return nullptr;
  // The bitmap holds 32-bit numbers, so a larger target lies past all of them. The cast below
  // would wrap it, 0x100000005 to 5, and stop at an earlier document.
  if (local > 0xFFFFFFFFull) {
    *it_ = bm_->end();
    return nullptr;
  }
  if (**it_ < local) {  // forward only
    it_->equalorlarger(static_cast<std::uint32_t>(local));
    if (*it_ == bm_->end()) return nullptr;
  }
  next_.doc_num = **it_;
  ++*it_;
  return &next_;
}

void UnadornedPostingsIteratorBitmap::ReplaceActual(const segment::Bitmap* bitmap) {
  // The copy is complete before the old owned_ is let go, so this iterator's own bitmap may be
  // passed in. Until the next two statements run, bm_ and it_ still refer to the old one. Null
  // counts as an empty set.
  owned_ = std::make_shared<segment::Bitmap>(bitmap != nullptr ? *bitmap : segment::Bitmap());
  bm_ = owned_.get();
  ResetIterator();
}

void UnadornedPostingsIteratorBitmap::ResetIterator() {
  if (bm_ != nullptr) it_.emplace(bm_->begin());
}

vesko::Result<segment::Posting*> UnadornedPostingsIterator1Hit::Next() {
  if (doc_num_ == kConsumed) return nullptr;
  next_.doc_num = doc_num_;
  doc_num_ = kConsumed;
  return &next_;
}

// Uses up the number even when it lies below `local`: with 7, Advance(8) gives nothing, and
// neither does a later Next until ResetIterator.
vesko::Result<segment::Posting*> UnadornedPostingsIterator1Hit::Advance(std::uint64_t local) {
  if (doc_num_ == kConsumed) return nullptr;
  const std::uint64_t n = doc_num_;
  doc_num_ = kConsumed;
  if (n < local) return nullptr;
  next_.doc_num = n;
  return &next_;
}

// --- contexts ---

namespace {

enum class Kind { kConjunction, kConjunctionUnadorned, kDisjunctionUnadorned };

class TfrContext final : public korvi::OptimizableContext {
 public:
  TfrContext(Kind kind, std::shared_ptr<IndexSnapshot> snapshot) : kind_(kind), snapshot_(std::move(snapshot)) {}
  Kind kind() const { return kind_; }
  const std::shared_ptr<IndexSnapshot>& snapshot() const { return snapshot_; }
  void Add(SnapshotTermFieldReader* r) { tfrs_.push_back(r); }

  // An empty result without an error means that the caller goes on with its own readers: fewer
  // than two leave nothing to combine, and a plain conjunction has already narrowed theirs.
  vesko::Result<std::unique_ptr<korvi::Optimized>> Finish() override {
    if (tfrs_.size() < 2) return std::unique_ptr<korvi::Optimized>();
    switch (kind_) {
      case Kind::kConjunction:
        FinishConjunction();
        return std::unique_ptr<korvi::Optimized>();
      case Kind::kConjunctionUnadorned:
        return FinishUnadornedConjunction();
      case Kind::kDisjunctionUnadorned:
        return FinishUnadornedDisjunction();
    }
    return std::unique_ptr<korvi::Optimized>();
  }

 private:
  static segment::OptimizablePostingsIterator* Opt(SnapshotTermFieldReader* r, std::size_t i) {
    auto& its = r->Iterators();
    if (i >= its.size() || !its[i]) return nullptr;
    // Every segment's iterator of every term of an optimized group is
    // asked, mostly of one type: the cast is remembered for it.
    return korvi::search::CapabilityCast<segment::OptimizablePostingsIterator>(its[i].get());
  }
  // The exact type comparison is enough only while no class derives from EmptyPostingsIterator,
  // which the assertion enforces.
  static bool IsEmptyIterator(SnapshotTermFieldReader* r, std::size_t i) {
    auto& its = r->Iterators();
    static_assert(std::is_final_v<EmptyPostingsIterator>);
    return i < its.size() && its[i] != nullptr && typeid(*its[i]) == typeid(EmptyPostingsIterator);
  }

  // Replaces each reader's bitmap in a segment by the intersection: {1, 3, 5}, {3, 5, 7} and {5,
  // 9} all become {5}. The readers are still merged afterwards, but over fewer candidates.
  void FinishConjunction() {
    const std::size_t nseg = snapshot_->Segments().size();
    std::vector<segment::OptimizablePostingsIterator*> opts(tfrs_.size());
    for (std::size_t i = 0; i < nseg; ++i) {
      for (std::size_t j = 0; j < tfrs_.size(); ++j) {
        auto* o = Opt(tfrs_[j], i);
        opts[j] = o != nullptr && o->ActualBitmap() != nullptr ? o : nullptr;
      }
      // Without bitmaps from the first two readers the segment keeps its iterators as they are,
      // and the merge does the whole work there.
      if (opts[0] == nullptr || opts[1] == nullptr) continue;
      // One intersection for all the readers of the segment, shared rather
      // than copied into each.
      auto bm = std::make_shared<segment::Bitmap>(*opts[0]->ActualBitmap() & *opts[1]->ActualBitmap());
      // A later reader without a bitmap is left out, so the result may be wider than the true
      // matches; the merge still consults that reader.
      for (std::size_t j = 2; j < opts.size(); ++j) {
        if (opts[j] != nullptr) *bm &= *opts[j]->ActualBitmap();
      }
      std::shared_ptr<const segment::Bitmap> shared = std::move(bm);
      // The intersection lies within every reader's own set.
      for (auto* o : opts) {
        // Done only once the intersection is finished, because replacing affects the bitmaps it
        // was computed from.
        if (o != nullptr) o->ReplaceActualWithin(shared);
      }
    }
  }

  // Reduces each segment to one number, a bitmap or nothing. Single hits 4 and 4 with the bitmap
  // {1, 4} give 4; single hits 4 and 9 give nothing. It only reads the original iterators, so
  // giving up midway leaves them usable.
  vesko::Result<std::unique_ptr<korvi::Optimized>> FinishUnadornedConjunction() {
    const std::size_t nseg = snapshot_->Segments().size();
    std::vector<std::unique_ptr<segment::PostingsIterator>> its(nseg);
    std::vector<const segment::Bitmap*> bms;
    for (std::size_t i = 0; i < nseg; ++i) {
      bms.clear();
      std::optional<std::uint64_t> one;
      bool empty = false;
      for (auto* r : tfrs_) {
        if (IsEmptyIterator(r, i)) {
          empty = true;
          break;
        }
        auto* o = Opt(r, i);
        if (o == nullptr) return std::unique_ptr<korvi::Optimized>();  // keep the plain readers
        // Asked before the bitmap, since a one-hit iterator has none and would otherwise pass for
        // an empty one below.
        if (auto [n, hit] = o->DocNum1Hit(); hit) {
          if (one && *one != n) {
            empty = true;
            break;
          }
          one = n;
          continue;
        }
        if (o->ActualBitmap() == nullptr) {
          empty = true;
          break;
        }
        bms.push_back(o->ActualBitmap());
      }
      if (empty) {
        its[i] = std::make_unique<EmptyPostingsIterator>();
      } else if (one) {
        // Checked before the cast: once `all` is false, contains is not called with a shortened
        // number.
        bool all = *one <= 0xFFFFFFFFull;
        for (const auto* b : bms) all = all && b->contains(static_cast<std::uint32_t>(*one));
        if (all) {
          its[i] = std::make_unique<UnadornedPostingsIterator1Hit>(*one);
        } else {
          its[i] = std::make_unique<EmptyPostingsIterator>();
        }
      } else if (bms.empty()) {
        its[i] = std::make_unique<EmptyPostingsIterator>();
      } else {
        // Copied: the readers the combined one replaces may be released.
        auto bm = std::make_shared<segment::Bitmap>(bms.size() == 1 ? *bms[0] : (*bms[0] & *bms[1]));
        for (std::size_t j = 2; j < bms.size(); ++j) *bm &= *bms[j];
        its[i] = std::make_unique<UnadornedPostingsIteratorBitmap>(nullptr, std::move(bm));
      }
    }
    auto out = SnapshotTermFieldReader::Combined(snapshot_, "<conjunction:unadorned>", std::move(its));
    if (snapshot_->Parent()) brenix::Add(snapshot_->Parent()->stats.TotTermSearchersStarted, 1);
    return std::unique_ptr<korvi::Optimized>(std::move(out));
  }

  // Joins the sets of each segment: {1, 4}, {4, 6} and the single hit 9 give {1, 4, 6, 9}. An
  // iterator with neither hit nor bitmap adds nothing, while one that cannot be asked gives up the
  // whole shortcut.
  vesko::Result<std::unique_ptr<korvi::Optimized>> FinishUnadornedDisjunction() {
    const std::size_t nseg = snapshot_->Segments().size();
    std::vector<std::unique_ptr<segment::PostingsIterator>> its(nseg);
    std::vector<const segment::Bitmap*> bms;
    std::vector<std::uint32_t> nums;
    for (std::size_t i = 0; i < nseg; ++i) {
      bms.clear();
      nums.clear();
      for (auto* r : tfrs_) {
        auto* o = Opt(r, i);
        if (o == nullptr) return std::unique_ptr<korvi::Optimized>();
        if (auto [n, hit] = o->DocNum1Hit(); hit) {
          nums.push_back(static_cast<std::uint32_t>(n));
        } else if (o->ActualBitmap() != nullptr) {
          bms.push_back(o->ActualBitmap());
        }
      }
      if (bms.empty() && nums.empty()) {
        its[i] = std::make_unique<EmptyPostingsIterator>();
        continue;
      }
      if (bms.empty() && nums.size() == 1) {
        its[i] = std::make_unique<UnadornedPostingsIterator1Hit>(nums[0]);
        continue;
      }
      // Each branch makes a new bitmap, even for a single input, so adding the single hits below
      // does not alter a reader's own set. Two equal single hits also come here and collapse to
      // one number.
      std::shared_ptr<segment::Bitmap> bm;
      if (bms.size() > 2) {
        bm = std::make_shared<segment::Bitmap>(segment::Bitmap::fastunion(bms.size(), bms.data()));
      } else if (bms.size() == 2) {
        bm = std::make_shared<segment::Bitmap>(*bms[0] | *bms[1]);
      } else if (bms.size() == 1) {
        bm = std::make_shared<segment::Bitmap>(*bms[0]);
      } else {
        bm = std::make_shared<segment::Bitmap>();
      }
      if (!nums.empty()) bm->addMany(nums.size(), nums.data());
      its[i] = std::make_unique<UnadornedPostingsIteratorBitmap>(nullptr, std::move(bm));
    }
    auto out = SnapshotTermFieldReader::Combined(snapshot_, "<disjunction:unadorned>", std::move(its));
    if (snapshot_->Parent()) brenix::Add(snapshot_->Parent()->stats.TotTermSearchersStarted, 1);
    return std::unique_ptr<korvi::Optimized>(std::move(out));
  }

  Kind kind_;
  std::shared_ptr<IndexSnapshot> snapshot_;
  // Not owned, in the order the readers joined; FinishConjunction depends on the first two.
  std::vector<SnapshotTermFieldReader*> tfrs_;
};

}  // namespace

// Joins this reader to `context`, or to a new one when it is null. An empty result means the
// shortcut does not apply; an error is kept for readers of different snapshots.
vesko::Result<std::shared_ptr<korvi::OptimizableContext>> SnapshotTermFieldReader::Optimize(
    std::string_view kind, std::shared_ptr<korvi::OptimizableContext> context) {
  Kind k;
  const char* mismatch;
  if (kind == kOptimizeConjunction && OptimizeConjunction) {
    k = Kind::kConjunction;
    mismatch = "tried to optimize conjunction across different snapshots";
  } else if (kind == kOptimizeConjunctionUnadorned && OptimizeConjunctionUnadorned) {
    k = Kind::kConjunctionUnadorned;
    mismatch = "tried to optimize unadorned conjunction across different snapshots";
  } else if (kind == kOptimizeDisjunctionUnadorned && OptimizeDisjunctionUnadorned) {
    k = Kind::kDisjunctionUnadorned;
    mismatch = "tried to optimize unadorned disjunction across different snapshots";
  } else {
    return std::shared_ptr<korvi::OptimizableContext>();
  }
  if (!context) context = std::make_shared<TfrContext>(k, snapshot_);
  auto* c = dynamic_cast<TfrContext*>(context.get());
  if (c == nullptr || c->kind() != k) {
    // A plain conjunction passes a foreign context on untouched.
    if (k == Kind::kConjunction) return context;
    return std::shared_ptr<korvi::OptimizableContext>();
  }
  // Finish pairs the readers' iterators by segment index, which means the same segment only within
  // one snapshot.
  if (c->snapshot() != snapshot_) return vesko::Fail(mismatch);
  c->Add(this);
  return context;
}

}  // namespace brenix
