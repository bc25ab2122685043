// For tests: a term-frequency map written out row by row, so that two maps
// compare with a plain equality and differ readably, and real texts of the
// system to analyse.
#ifndef KORVI_ANALYSIS_FREQ_TESTING_H_
#define KORVI_ANALYSIS_FREQ_TESTING_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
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

// The licences and the packages' copyright files of the system, whole, the
// first `max` of them by path.
inline std::vector<std::string> SystemTexts(std::size_t max) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const char* dir : {"/usr/share/common-licenses", "/usr/share/doc"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const auto path = e.is_directory() ? e.path() / "copyright" : e.path();
      if (std::filesystem::is_regular_file(path)) files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > max) files.resize(max);
  std::vector<std::string> texts;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_FREQ_TESTING_H_
