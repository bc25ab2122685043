// A bounded term -> stem memo for one stemming algorithm, or one chain of
// term-wise token filters, on one thread.
//
// Words in text follow a Zipf distribution: a few thousand distinct words
// make up most tokens, so remembering their stems saves nearly every call
// into the stemmer. A filter chain may also drop a term (a stop word), which
// is remembered as such. The cache owns no lock; each thread keeps its own.
#ifndef KORVI_ANALYSIS_STEM_CACHE_H_
#define KORVI_ANALYSIS_STEM_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/prefetch.h"
#include "korvi_index_api/token_frequencies.h"

namespace korvi::analysis {

class StemCache {
 public:
  // Longer terms are rare, so they are not worth the space.
  static constexpr std::size_t kMaxTermBytes = 32;
  static constexpr std::size_t kMaxStemBytes = 255;

  // Holds at most `max_entries` terms and `max_bytes` bytes of terms plus
  // stems. When either would be exceeded the cache keeps only the terms
  // looked up since they were added or last kept (the frequent words, by
  // and large) and forgets the rest; when those alone fill more than half
  // of it, it forgets everything and starts over.
  explicit StemCache(std::size_t max_entries = 16384, std::size_t max_bytes = 512 * 1024);

  // What is remembered of a term: nothing, a stem (with its HashTerm, which
  // saves term tables hashing it again), or that it yields no token. The
  // view stays valid as long as generation() is unchanged.
  enum class Kind : std::uint8_t { kAbsent, kStem, kDropped };
  struct Entry {
    Kind kind = Kind::kAbsent;
    std::string_view stem;
    std::uint64_t stem_hash = 0;
    // A stem's mark: 8 bytes that a caller may use to note, under a stamp
    // of NextStamp, what it made of the term (see CountThroughMemo). Valid
    // as long as the stem view is.
    char* mark = nullptr;
  };
  Entry Lookup(std::string_view term) const { return LookupHashed(term, Hash(term)); }
  // The same, for a caller that has HashOf(term) at hand.
  Entry LookupHashed(std::string_view term, std::uint32_t hash) const {
    if (entries_ == 0 || term.empty() || term.size() > kMaxTermBytes) return {};
    const Slot& s = slots_[Probe(term, hash)];
    if (s.term_len == 0) return {};
    s.used = true;
    if (s.dropped) return {Kind::kDropped, {}, 0};
    // The marks are the caller's notes, not part of what is remembered, so
    // a lookup hands them out writable (the cache itself is never const).
    char* stem = const_cast<char*>(arena_.data()) + s.offset + s.term_len;
    std::uint64_t stem_hash;
    std::memcpy(&stem_hash, stem + s.stem_len, sizeof stem_hash);
    return {Kind::kStem, std::string_view(stem, s.stem_len), stem_hash, stem + s.stem_len + sizeof stem_hash};
  }

  // A full cache is far larger than the first-level caches, so a lookup
  // waits for its slot and then for the term's bytes the slot points to.
  // Callers that know the terms ahead ask for both early: the slot a few
  // terms ahead, and its term once the slot has had time to arrive.
  static std::uint32_t HashOf(std::string_view term) { return Hash(term); }
  void PrefetchSlot(std::uint32_t hash) const {
    if (!slots_.empty()) vesko::Prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void PrefetchTerm(std::uint32_t hash) const {
    if (slots_.empty()) return;
    const Slot& s = slots_[hash & (slots_.size() - 1)];
    if (s.term_len != 0) vesko::Prefetch(arena_.data() + s.offset);
  }

  // The remembered stem of `term`, if one is.
  std::optional<std::string_view> Find(std::string_view term) const {
    const Entry e = Lookup(term);
    if (e.kind != Kind::kStem) return std::nullopt;
    return e.stem;
  }

  // Remembers `stem` for `term`. Empty terms and terms or stems longer than
  // the limits above are ignored, as is a term already present.
  void Insert(std::string_view term, std::string_view stem) { Put(term, stem, false); }
  // Remembers that `term` yields no token, under the same limits.
  void InsertDropped(std::string_view term) { Put(term, {}, true); }

  void Clear();
  // Forgets everything, as Clear, and gives the memory back: the cache
  // starts again from nothing at its next Insert.
  void Release();
  // A stamp no mark carries yet (never 0, which new marks hold).
  std::uint32_t NextStamp() {
    if (++stamp_ == 0) {
      Clear();
      stamp_ = 1;
    }
    return stamp_;
  }
  // Changes whenever the views that Lookup returned may have gone stale.
  std::size_t generation() const { return generation_; }
  std::size_t size() const { return entries_; }
  // How many times the cache made room because it was full.
  std::size_t evictions() const { return evictions_; }

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t offset;      // of the term in arena_; the stem, its hash and its mark follow it
    std::uint8_t term_len;     // 0 marks an empty slot
    std::uint8_t stem_len;
    bool dropped;
    // Looked up since it was added or last kept; a mark, not part of the
    // value, so a lookup may set it.
    mutable bool used;
  };

  static std::uint32_t Hash(std::string_view term) { return static_cast<std::uint32_t>(korvi::HashTerm(term) >> 32); }
  void Put(std::string_view term, std::string_view stem, bool dropped);
  // The slot holding `term`, or the empty slot where it would go.
  std::size_t Probe(std::string_view term, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (true) {
      const Slot& s = slots_[i];
      if (s.term_len == 0) return i;
      if (s.hash == hash && s.term_len == term.size() &&
          korvi::SameTermBytes(arena_.data() + s.offset, term.data(), term.size())) {
        return i;
      }
      i = (i + 1) & mask;
    }
  }
  void Grow();
  // Makes room when the cache is full: see the constructor.
  void Evict();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t max_slots_;
  std::size_t entries_ = 0;
  std::size_t evictions_ = 0;
  std::size_t generation_ = 0;
  std::uint32_t stamp_ = 0;
  std::size_t text_bytes_ = 0;  // of the terms and stems held
  std::vector<Slot> slots_;  // open addressing, linear probing, at most half full
  std::vector<char> arena_;
};

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_STEM_CACHE_H_
