// Highlighting: turning the term locations a search gathered for a hit into
// short fragments of a stored field with the matched terms marked.
//
// Three exchangeable parts, chosen by name through the component registry:
// a Fragmenter cuts candidate fragments around the term locations, a
// FragmentFormatter renders one fragment with its terms marked, and a
// Highlighter scores the candidates, picks the best non-overlapping ones and
// formats them.
//
// Locations come from the index and are checked before any text is cut: a
// location that does not satisfy start <= end <= length of the text is
// skipped.
#ifndef KORVI_SEARCH_HIGHLIGHT_HIGHLIGHT_H_
#define KORVI_SEARCH_HIGHLIGHT_HIGHLIGHT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/search/document_match.h"
#include "korvi_index_api/document.h"

namespace korvi::search::highlight {

// A candidate snippet of one field value.
struct Fragment {
  std::string_view Orig;  // the whole field text; not owned
  std::vector<std::uint64_t> ArrayPositions;
  std::size_t Start = 0;  // byte offsets into Orig, end exclusive
  std::size_t End = 0;
  double Score = 0;
  int Index = -1;  // place in the fragment queue, -1 when not queued

  // Byte-range overlap; array positions are not looked at.
  bool Overlaps(const Fragment& other) const;
};

// One occurrence of a query term in a field. Refers to the hit's location
// map (term text and array positions), so it lives only as long as that.
struct TermLocation {
  std::string_view Term;
  std::span<const std::uint64_t> ArrayPositions;
  std::uint64_t Pos = 0;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  // Set when merging removed the entry.
  bool Removed = false;

  // Equal array positions and overlapping byte ranges.
  bool Overlaps(const TermLocation& other) const;
};

using TermLocations = std::vector<TermLocation>;

bool SameArrayPositions(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// Every location of the map as a TermLocation, sorted by array positions
// (element-wise, a prefix first), then by Start. Entries equal under these
// keys come out in no fixed order.
TermLocations OrderTermLocations(const TermLocationMap& tlm);

// Merges in place: the first entry not removed is the reference for the
// whole walk; every later entry overlapping it is removed and extends the
// reference's end when it ends later (a contained entry never shortens it).
void MergeOverlapping(TermLocations& locations);

// Whether 0 <= start <= end <= length.
inline bool ValidLocation(std::uint64_t start, std::uint64_t end, std::size_t length) {
  return start <= end && end <= length;
}

class Fragmenter {
 public:
  virtual ~Fragmenter() = default;
  // Candidate fragments of `orig` around the ordered locations of one value.
  virtual std::vector<highlight::Fragment> Fragment(std::string_view orig, const TermLocations& locations) const = 0;
};

class FragmentFormatter {
 public:
  virtual ~FragmentFormatter() = default;
  // The fragment's text with the terms among `locations` marked.
  virtual std::string Format(const highlight::Fragment& fragment, const TermLocations& locations) const = 0;
};

class Highlighter {
 public:
  virtual ~Highlighter() = default;
  // The first of BestFragmentsInField with a count of 1, or "".
  virtual std::string BestFragmentInField(DocumentMatch& hit, korvi::Document& document,
                                          std::string_view field) const = 0;
  // Up to `count` best fragments of the field; also recorded in the hit's
  // Fragments (without duplicates).
  virtual std::vector<std::string> BestFragmentsInField(DocumentMatch& hit, korvi::Document& document,
                                                        std::string_view field, int count) const = 0;
  virtual std::shared_ptr<const highlight::FragmentFormatter> FragmentFormatter() const = 0;
  virtual std::shared_ptr<const highlight::Fragmenter> Fragmenter() const = 0;
  virtual std::string_view Separator() const = 0;
  virtual void SetFragmentFormatter(std::shared_ptr<const highlight::FragmentFormatter> formatter) = 0;
  virtual void SetFragmenter(std::shared_ptr<const highlight::Fragmenter> fragmenter) = 0;
  virtual void SetSeparator(std::string separator) = 0;
};

}  // namespace korvi::search::highlight

#endif  // KORVI_SEARCH_HIGHLIGHT_HIGHLIGHT_H_
