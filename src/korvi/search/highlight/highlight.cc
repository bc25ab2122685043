/*
 * Turns a hit's location map into one flat, ordered list of term locations and merges entries
 * whose byte ranges overlap. Ranges are half open, so two that only touch do not overlap. Merging
 * marks entries as removed instead of erasing them, so readers of the list have to check Removed.
 */
#include "korvi/search/highlight/highlight.h"

#include <algorithm>
#include <utility>

namespace korvi::search::highlight {

bool SameArrayPositions(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  // The size check has to come first: this form of std::equal reads as many elements from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool Fragment::Overlaps(const Fragment& other) const {
  return (other.Start >= Start && other.Start < End) || (Start >= other.Start && Start < other.End);
}

bool TermLocation::Overlaps(const TermLocation& other) const {
  if (!SameArrayPositions(ArrayPositions, other.ArrayPositions)) return false;
  return (other.Start >= Start && other.Start < End) || (Start >= other.Start && Start < other.End);
}

TermLocations OrderTermLocations(const TermLocationMap& tlm) {
  TermLocations out;
  std::size_t n = 0;
  for (const auto& [term, locations] : tlm) n += locations.size();
  out.reserve(n);
  for (const auto& [term, locations] : tlm) {
    for (const Location* loc : locations) {
      if (loc == nullptr) continue;
      out.push_back(TermLocation{term, loc->ArrayPositions, loc->Pos, loc->Start, loc->End});
    }
  }
  std::sort(out.begin(), out.end(), [](const TermLocation& a, const TermLocation& b) {
    const std::size_t n = std::min(a.ArrayPositions.size(), b.ArrayPositions.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a.ArrayPositions[i] != b.ArrayPositions[i]) return a.ArrayPositions[i] < b.ArrayPositions[i];
    }
    if (a.ArrayPositions.size() != b.ArrayPositions.size()) return a.ArrayPositions.size() < b.ArrayPositions.size();
    return a.Start < b.Start;
  });
  return out;
}

void MergeOverlapping(TermLocations& locations) {
  TermLocation* reference = nullptr;
  for (auto& loc : locations) {
    if (loc.Removed) continue;
    if (reference == nullptr) {
      reference = &loc;
      continue;
    }
    if (reference->Overlaps(loc)) {
      // The grown end counts for the entries that follow: 0..5 and 3..8 become 0..8, which then
      // also takes in 7..9.
      reference->End = std::max(reference->End, loc.End);
      loc.Removed = true;
    }
  }
}

}  // namespace korvi::search::highlight
