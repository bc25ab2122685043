// A search fanned out over several indexes runs one collector per index and
// merges their pages. A hit that one collector leaves out of its full page
// has a page of that collector's hits before it, so a hit of any collector
// that sorts after it cannot reach the merged page either. The collectors
// of one fan-out share the earliest such hit, so that each leaves out what
// the others have already outdone.
#ifndef KORVI_SEARCH_SHARED_BOUNDARY_H_
#define KORVI_SEARCH_SHARED_BOUNDARY_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/function_ref.h"
#include "korvi/search/document_match.h"

namespace korvi::search {

class SharedBoundary {
 public:
  // Changes each time a new boundary is kept; 0 while there is none.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Offers a hit left out of a full page: its score, its complete sort
  // values and its external id (internal ids mean nothing to another
  // index). Kept when none is yet, or when `before(hit, kept)`: it sorts
  // before the one kept.
  void Offer(const DocumentMatch& hit,
             vesko::FunctionRef<bool(const DocumentMatch& offered, const DocumentMatch& kept)> before) {
    std::lock_guard lock(mu_);
    if (version_.load(std::memory_order_relaxed) != 0 && !before(hit, kept_)) return;
    kept_.Score = hit.Score;
    kept_.Sort = hit.Sort;
    kept_.ID = hit.ID;
    version_.fetch_add(1, std::memory_order_release);
  }

  // Copies the boundary kept into `out` (score, sort values, id; no
  // internal id) and gives its version.
  std::uint64_t Copy(DocumentMatch& out) const {
    std::lock_guard lock(mu_);
    out.Score = kept_.Score;
    out.Sort = kept_.Sort;
    out.ID = kept_.ID;
    out.IndexInternalID.Reset();
    return version_.load(std::memory_order_relaxed);
  }

 private:
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> version_{0};
  DocumentMatch kept_;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_SHARED_BOUNDARY_H_
