// Every term of one field of one segment in one block of text, for
// patterns that no dictionary walk can narrow: a term containing a given
// text anywhere (".*text.*", what a wildcard on both sides becomes). The
// dictionary's automaton walk visits every arc of the field for those; a
// scan of the block for the text is far cheaper, and a segment never
// changes, so the block is made once and shared by every search.
#ifndef KORVI_INDEX_BRENIX_TERM_TABLE_H_
#define KORVI_INDEX_BRENIX_TERM_TABLE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/records.h"

namespace brenix {

// A pattern that matches exactly the terms containing `text`: ".*text.*",
// with "(?i)" in front when letters match in either case (`fold`). Only
// texts of plain ASCII characters other than a line break qualify.
struct SubstringPattern {
  std::string text;  // lower-cased when fold
  bool fold = false;
};
std::optional<SubstringPattern> ParseSubstringPattern(std::string_view pattern);

// Whether `term` holds the pattern's text as the pattern means it, without
// the pattern's automaton (which for a long text is as large as the text):
// a term with a line break never matches ("." stops at one), and when the
// pattern folds case an ASCII letter also matches the other characters of
// its case orbit (the long s and the Kelvin sign are such). Nothing for a
// term that is not valid UTF-8: what "." makes of its bytes is the
// automaton's to say. `scratch` is reused between calls.
std::optional<bool> SubstringMatches(const SubstringPattern& p, std::string_view term, std::string& scratch);

class SegmentTermTable {
 public:
  // Reads every term of `dict` in order.
  static vesko::Result<std::shared_ptr<const SegmentTermTable>> Build(segment::TermDictionary& dict);

  std::size_t TermCount() const { return ends_.size(); }
  std::string_view Term(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1] + 1;
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  std::size_t Bytes() const;

  // Whether the segment's dictionary holds `term`, without walking it.
  bool Contains(std::string_view term) const;
  // A key no term of the dictionary begins with (so that a lookup of it
  // ends at the dictionary's first step), when there is one.
  const std::optional<std::string>& AbsentKey() const { return absent_key_; }

  // The terms a substring pattern matches, in order. Terms that are not
  // plain ASCII without line breaks (where case folding or "." could mean
  // more than bytes) are decided by `matches` instead, the pattern's own
  // automaton.
  template <typename Matches>
  std::vector<std::uint32_t> Find(const SubstringPattern& p, const Matches& matches) const;

 private:
  // The term holding byte `at` of the block.
  std::size_t TermAt(std::size_t at) const;

  std::string text_;    // the terms in order, each followed by '\n'
  std::string folded_;  // text_ with ASCII letters lower-cased; empty when it has none
  std::vector<std::uint64_t> ends_;     // where each term's '\n' is
  std::vector<std::uint32_t> special_;  // terms not plain ASCII, in order
  std::array<std::uint64_t, 256> bytes_{};  // how often each byte occurs, letters of either case together
  // Open addressing by hash of the term: term index + 1, 0 for empty.
  std::vector<std::uint32_t> slots_;
  std::optional<std::string> absent_key_;
};

// Yields the terms of a table at the given indices, without their document
// counts (as the automaton walks do).
class TermTableIterator final : public segment::DictionaryIterator {
 public:
  TermTableIterator(std::shared_ptr<const SegmentTermTable> table, std::vector<std::uint32_t> found)
      : table_(std::move(table)), found_(std::move(found)) {}
  vesko::Result<const korvi::DictEntry*> Next() override;

 private:
  std::shared_ptr<const SegmentTermTable> table_;
  std::vector<std::uint32_t> found_;
  std::size_t pos_ = 0;
  korvi::DictEntry entry_;
};

// From this many bytes on a substring text is found with memmem.
inline constexpr std::size_t kLinearFindFrom = 32;

template <typename Matches>
std::vector<std::uint32_t> SegmentTermTable::Find(const SubstringPattern& p, const Matches& matches) const {
  std::vector<std::uint32_t> out;
  const std::string& hay = p.fold && !folded_.empty() ? folded_ : text_;
  auto special = special_.begin();
  // Special terms are decided one by one, merged in at their place.
  auto add_special_before = [&](std::size_t limit) {
    for (; special != special_.end() && *special < limit; ++special) {
      if (matches(Term(*special))) out.push_back(*special);
    }
  };
  // The text is found by its byte that is rarest in the table, which stops
  // the scan least often.
  const std::string& needle = p.text;
  if (needle.size() >= kLinearFindFrom) {
    // A long text whose rare byte is common in the table would be compared
    // at length at each occurrence; memmem stays linear.
    for (std::size_t from = 0; from < hay.size();) {
      const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
      if (hit == nullptr) break;
      const std::size_t term = TermAt(static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()));
      add_special_before(term);
      if (special == special_.end() || *special != term) out.push_back(static_cast<std::uint32_t>(term));
      from = ends_[term] + 1;
    }
    add_special_before(TermCount());
    return out;
  }
  std::size_t rare = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    if (bytes_[static_cast<unsigned char>(needle[i])] < bytes_[static_cast<unsigned char>(needle[rare])]) rare = i;
  }
  std::size_t from = 0;
  while (from < hay.size()) {
    std::size_t at = std::string_view::npos;
    for (std::size_t scan = from + rare; scan < hay.size();) {
      const void* hit = std::memchr(hay.data() + scan, needle[rare], hay.size() - scan);
      if (hit == nullptr) break;
      const auto h = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
      if (h - rare + needle.size() <= hay.size() &&
          std::memcmp(hay.data() + h - rare, needle.data(), needle.size()) == 0) {
        at = h - rare;
        break;
      }
      scan = h + 1;
    }
    if (at == std::string_view::npos) break;
    const std::size_t term = TermAt(at);
    add_special_before(term);
    // A special term's own decision stands (it was made above or is made
    // when the walk passes it).
    if (special == special_.end() || *special != term) out.push_back(static_cast<std::uint32_t>(term));
    from = ends_[term] + 1;
  }
  add_special_before(TermCount());
  return out;
}

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_TERM_TABLE_H_
