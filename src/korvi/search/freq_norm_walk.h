// A capability of a term's postings reader: the frequency and norm of each
// remaining posting, handed out without filling a posting record for it.
#ifndef KORVI_SEARCH_FREQ_NORM_WALK_H_
#define KORVI_SEARCH_FREQ_NORM_WALK_H_

#include <cstdint>

#include "base/error.h"
#include "base/function_ref.h"

namespace korvi::search {

class FreqNormWalk {
 public:
  virtual ~FreqNormWalk() = default;
  // Calls `fn` with the frequency and the norm of every posting that Next
  // would give from here on, in the same order and with the same values (0
  // for what the reader was opened without), and leaves the reader where
  // those calls of Next would: at its end. The first error ends the walk.
  virtual vesko::Status WalkFreqNorm(vesko::FunctionRef<void(std::uint64_t freq, double norm)> fn) = 0;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_FREQ_NORM_WALK_H_
