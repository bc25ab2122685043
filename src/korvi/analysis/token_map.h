// TokenMap: a set of words (stop words, articles) loaded from a
// line-oriented text where "#" or "|" starts a comment and words are
// separated by white space.
#ifndef KORVI_ANALYSIS_TOKEN_MAP_H_
#define KORVI_ANALYSIS_TOKEN_MAP_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace korvi::analysis {

class TokenMap {
 public:
  TokenMap() = default;

  void AddToken(std::string_view word) { words_.emplace(word); }
  // Cuts the line at its first "#" or "|" and adds every white-space
  // separated word of the rest.
  void LoadLine(std::string_view line);
  // Every line (ending at a line feed) and the text after the last one.
  vesko::Status LoadBytes(std::string_view data);
  // Reads the whole file, then loads it; on a read error nothing is loaded.
  vesko::Status LoadFile(const std::filesystem::path& path);

  bool Contains(std::string_view word) const { return words_.find(word) != words_.end(); }
  std::size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  auto begin() const { return words_.begin(); }
  auto end() const { return words_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> words_;
};

inline TokenMap NewTokenMap() { return TokenMap(); }

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKEN_MAP_H_
