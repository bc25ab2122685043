// For tests: a term-frequency map written out row by row, so that two maps
// compare with a plain equality and differ readably.
#ifndef KORVI_ANALYSIS_FREQ_TESTING_H_
#define KORVI_ANALYSIS_FREQ_TESTING_H_

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvi_index_api/token_frequencies.h"

namespace korvi::analysis {

// One row per entry, in the map's order: the term, its frequency and each
// location (field, array positions, offsets, position).
inline std::vector<std::string> FrequencyRows(const TokenFrequencies& tfs) {
  std::vector<std::string> rows;
  for (const TokenFreq& tf : tfs) {
    std::string row = fmt::format("{} x{}", tf.Term, tf.Frequency());
    for (const TokenLocation* loc : tf.Locations) {
      row += fmt::format(" [{} {} {}-{} @{}]", loc->Field, fmt::join(loc->ArrayPositions, "."), loc->Start, loc->End,
                         loc->Position);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_FREQ_TESTING_H_
