/*
 * Derives the exclusive end of a term range: "ab" gives "ac", so "abz" still falls inside.
 */
#include "korvi_index_api/index.h"

namespace korvi {

std::string RangeEndBound(std::string_view end) {
  std::string bound(end);
  if (bound.empty()) return bound;
  if (static_cast<unsigned char>(bound.back()) == 0xFF) {
    bound.push_back('\0');
  } else {
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  }
  return bound;
}

}  // namespace korvi
