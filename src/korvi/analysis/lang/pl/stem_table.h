// Stemming tables of tries: a table maps the end of a word to a short edit
// command, and applying the command to the word gives its stem.
#ifndef KORVI_ANALYSIS_LANG_PL_STEM_TABLE_H_
#define KORVI_ANALYSIS_LANG_PL_STEM_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace korvi::analysis::pl {

// A word as a list of characters; a command as a list of 16-bit code units.
using Command = std::u16string;

// A loaded table.
class Trie {
 public:
  virtual ~Trie() = default;
  // The command for `key`; empty when there is none.
  virtual Command GetLastOnPath(std::u32string_view key) const = 0;
  virtual std::string String() const = 0;
};

struct cell {
  std::int32_t ref = -1;  // the next row; negative for none
  std::int32_t cmd = -1;  // the command valid when the walk ends here; negative for none
  std::string String() const;
};

struct row {
  std::unordered_map<std::uint32_t, cell> cells;
  std::string String() const;
};

class trie final : public Trie {
 public:
  Command GetLastOnPath(std::u32string_view key) const override;
  std::string String() const override;

  std::vector<row> rows;
  std::vector<Command> cmds;
  std::int32_t root = 0;
  bool forward = false;
};

class multiTrie final : public Trie {
 public:
  Command GetLastOnPath(std::u32string_view key) const override;
  std::string String() const override;

  std::vector<trie> tries;
  std::int32_t by = 0;  // kept from the table, not used for stemming
  bool forward = false;
};

// The length of a command: how many characters of the key it consumes.
std::size_t CommandLength(std::u16string_view cmd);

// `word` with `cmd` applied; a step that falls outside the word ends the
// application with the changes made so far.
std::u32string Diff(std::u32string_view word, std::u16string_view cmd);

// Reads a table in the stemming-table format. Every count is bounded by the
// bytes that remain and every index is checked after loading, so a damaged
// table is an error.
vesko::Result<std::unique_ptr<Trie>> buildTrieFromReader(std::string_view data);

}  // namespace korvi::analysis::pl

#endif  // KORVI_ANALYSIS_LANG_PL_STEM_TABLE_H_
