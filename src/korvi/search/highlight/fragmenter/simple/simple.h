// The "simple" fragmenter: a window of a fixed number of characters (code
// points) around each term location, shifted so that the terms sit nearer
// its middle.
#ifndef KORVI_SEARCH_HIGHLIGHT_FRAGMENTER_SIMPLE_SIMPLE_H_
#define KORVI_SEARCH_HIGHLIGHT_FRAGMENTER_SIMPLE_SIMPLE_H_

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/highlight/highlight.h"

namespace korvi::search::highlight::fragmenter::simple {

inline constexpr std::string_view kName = "simple";
inline constexpr int kDefaultFragmentSize = 200;

class Fragmenter final : public highlight::Fragmenter {
 public:
  explicit Fragmenter(int fragment_size) : fragment_size_(fragment_size) {}

  // One fragment per usable location, in order; a location whose window
  // meets invalid UTF-8 (or U+FFFD) is abandoned. Without locations, one
  // fragment from the start of the text.
  std::vector<highlight::Fragment> Fragment(std::string_view orig, const TermLocations& locations) const override;

  int FragmentSize() const { return fragment_size_; }

 private:
  int fragment_size_;
};

std::shared_ptr<Fragmenter> NewFragmenter(int fragment_size);

// Registers the fragmenter "simple" ("size": a number, truncated; default
// 200). Safe to call more than once.
vesko::Status RegisterSimpleFragmenter();

}  // namespace korvi::search::highlight::fragmenter::simple

#endif  // KORVI_SEARCH_HIGHLIGHT_FRAGMENTER_SIMPLE_SIMPLE_H_
