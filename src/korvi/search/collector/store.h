// The two stores of the top-N collector: a sorted list for small pages and a
// three-way heap for large ones. Both keep the best hits under the
// collector's order; ties are broken by arrival (HitNumber), so both give
// exactly the same page.
#ifndef KORVI_SEARCH_COLLECTOR_STORE_H_
#define KORVI_SEARCH_COLLECTOR_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi/search/document_match.h"
#include "korvi/search/sort/sort.h"

namespace korvi::search::collector {

// The value of an id key for a hit: a hit's id is read only when an order
// first needs it, and until then the hit's value of the key is left empty.
class HitIDSource {
 public:
  virtual std::string_view KeyID(const DocumentMatch& hit, std::size_t key) const = 0;

 protected:
  ~HitIDSource() = default;
};

// The collector's order: -1 when `a` sorts before `b`, 0 when equal, 1
// after. Either the plain "-_score" comparison or the full sort order.
class HitCompare {
 public:
  HitCompare() = default;
  // The "-_score" order.
  static HitCompare ScoreDescending() { return HitCompare(); }
  // The full order; the arguments must outlive the comparison. With `ids`,
  // the keys marked in `id_keys` take their values from it.
  HitCompare(const SortOrder* order, const std::vector<bool>* scoring, const std::vector<bool>* desc,
             const std::vector<bool>* id_keys = nullptr, const HitIDSource* ids = nullptr);

  int operator()(const DocumentMatch& a, const DocumentMatch& b) const {
    if (order_ == nullptr) return CompareScoreDescending(a, b);
    if (ids_ == nullptr) return order_->Compare(*scoring_, *desc_, a, b);
    return CompareWithIDs(a, b);
  }

 private:
  int CompareWithIDs(const DocumentMatch& a, const DocumentMatch& b) const;

  const SortOrder* order_ = nullptr;
  const std::vector<bool>* scoring_ = nullptr;
  const std::vector<bool>* desc_ = nullptr;
  const std::vector<bool>* id_keys_ = nullptr;
  const HitIDSource* ids_ = nullptr;
  // With ids and at most kPackedKeys keys, each key's kind and direction in
  // one byte: a tie that reaches the id passes every key, for most hits of
  // a large result with equal scores and dates.
  static constexpr std::size_t kPackedKeys = 8;
  static constexpr std::uint8_t kPackedScore = 1;
  static constexpr std::uint8_t kPackedID = 2;
  static constexpr std::uint8_t kPackedDesc = 4;
  std::uint8_t packed_[kPackedKeys] = {};
  std::uint8_t packed_count_ = 0;
  bool packed_ok_ = false;
};

// Applied to every returned hit, in order; an error stops Final.
using CollectorFixup = vesko::FunctionRef<vesko::Status(DocumentMatch* hit)>;

class CollectorStore {
 public:
  virtual ~CollectorStore() = default;
  // Adds the hit; when more than `size` hits are then held, the worst one
  // is taken out and returned.
  virtual DocumentMatch* AddNotExceedingSize(DocumentMatch* hit, std::size_t size) = 0;
  // The held hits best first, from position `skip` on, each given to
  // `fixup`.
  virtual vesko::Result<DocumentMatchCollection> Final(std::size_t skip, CollectorFixup fixup) = 0;
  // The held hits in the store's own arrangement.
  virtual const DocumentMatchCollection& Internal() const = 0;
};

// A list kept sorted, best first: sorted insertion, for pages of up to ten.
class CollectStoreSlice final : public CollectorStore {
 public:
  CollectStoreSlice(std::size_t capacity, HitCompare compare);
  DocumentMatch* AddNotExceedingSize(DocumentMatch* hit, std::size_t size) override;
  vesko::Result<DocumentMatchCollection> Final(std::size_t skip, CollectorFixup fixup) override;
  const DocumentMatchCollection& Internal() const override { return slice_; }

 private:
  DocumentMatchCollection slice_;
  HitCompare compare_;
};

// A three-way heap with the worst hit at the top (children of i are
// 3i+1..3i+3).
class CollectStoreHeap final : public CollectorStore {
 public:
  CollectStoreHeap(std::size_t capacity, HitCompare compare);
  DocumentMatch* AddNotExceedingSize(DocumentMatch* hit, std::size_t size) override;
  vesko::Result<DocumentMatchCollection> Final(std::size_t skip, CollectorFixup fixup) override;
  const DocumentMatchCollection& Internal() const override { return heap_; }

 private:
  void SiftUp(std::size_t i);
  void SiftDown(std::size_t i);
  bool Greater(std::size_t i, std::size_t j) const { return compare_(*heap_[i], *heap_[j]) > 0; }

  DocumentMatchCollection heap_;
  HitCompare compare_;
};

}  // namespace korvi::search::collector

#endif  // KORVI_SEARCH_COLLECTOR_STORE_H_
