// A bounded term -> stem memo for one stemming algorithm on one thread.
//
// Words in text follow a Zipf distribution: a few thousand distinct words
// make up most tokens, so remembering their stems saves nearly every call
// into the stemmer. The cache owns no lock; each thread keeps its own.
#ifndef KORVI_ANALYSIS_TOKEN_STEM_CACHE_H_
#define KORVI_ANALYSIS_TOKEN_STEM_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvi::analysis {

class StemCache {
 public:
  // Longer terms are rare, so they are not worth the space.
  static constexpr std::size_t kMaxTermBytes = 32;
  static constexpr std::size_t kMaxStemBytes = 255;

  // Holds at most `max_entries` terms and `max_bytes` bytes of terms plus
  // stems; when either would be exceeded the cache forgets everything and
  // starts over, which keeps the frequent words (they come straight back)
  // without any per-entry bookkeeping.
  explicit StemCache(std::size_t max_entries = 16384, std::size_t max_bytes = 512 * 1024);

  // The remembered stem of `term`; the view stays valid until the next
  // Insert or Clear.
  std::optional<std::string_view> Find(std::string_view term) const;

  // Remembers `stem` for `term`. Empty terms and terms or stems longer than
  // the limits above are ignored, as is a term already present.
  void Insert(std::string_view term, std::string_view stem);

  void Clear();
  std::size_t size() const { return entries_; }
  // How many times the cache was emptied because it was full.
  std::size_t evictions() const { return evictions_; }

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t offset;      // of the term in arena_; the stem follows it
    std::uint8_t term_len;     // 0 marks an empty slot
    std::uint8_t stem_len;
  };

  static std::uint32_t Hash(std::string_view term);
  // The slot holding `term`, or the empty slot where it would go.
  std::size_t Probe(std::string_view term, std::uint32_t hash) const;
  void Grow();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t max_slots_;
  std::size_t entries_ = 0;
  std::size_t evictions_ = 0;
  std::vector<Slot> slots_;  // open addressing, linear probing, at most half full
  std::vector<char> arena_;
};

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKEN_STEM_CACHE_H_
