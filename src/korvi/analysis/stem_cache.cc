/*
 * Stores terms with their stems in one byte arena, indexed by an open-addressing table of slots
 * that hold hashes and arena offsets. Put is the single way in: it rejects what does not fit,
 * makes room through Evict or Clear, lets Grow enlarge the table, and only then appends the bytes.
 * Whatever moves or drops arena bytes also raises generation_, which tells callers that their
 * views are stale.
 */
#include "korvi/analysis/stem_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvi_index_api/token_frequencies.h"

namespace korvi::analysis {

namespace {

// Must be a power of two, as probing wraps with size - 1 as a mask and Grow only doubles.
constexpr std::size_t kInitialSlots = 1024;
// After a stem: its hash and its mark.
constexpr std::size_t kStemExtraBytes = 2 * sizeof(std::uint64_t);

}  // namespace

StemCache::StemCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(std::max<std::size_t>(max_entries, 1)),
      max_bytes_(max_bytes),
      // Room for twice the entries keeps probe chains short.
      max_slots_(std::bit_ceil(2 * max_entries_)) {}

void StemCache::Put(std::string_view term, std::string_view stem, bool dropped) {
  if (term.empty() || term.size() > kMaxTermBytes || stem.size() > kMaxStemBytes) return;
  const std::size_t bytes = term.size() + stem.size();
  if (bytes > max_bytes_) return;
  const std::uint32_t hash = Hash(term);
  // The table has no slots before the first Grow, so Probe may run only once something is stored.
  if (entries_ > 0 && slots_[Probe(term, hash)].term_len != 0) return;
  if (entries_ >= max_entries_ || text_bytes_ + bytes > max_bytes_) {
    Evict();
    // Evict leaves at most half of max_bytes_ in use, which may still be too little: with a limit
    // of 100, 50 bytes kept and 60 new ones make 110.
    if (text_bytes_ + bytes > max_bytes_) Clear();
    ++evictions_;
  }
  // Keeps the table at most half full, so Probe always meets an empty slot: 1024 slots take 512
  // entries, and the 513th doubles them.
  if (2 * (entries_ + 1) > slots_.size()) Grow();
  // The arena is sized for its limit at once, so that it never moves and
  // the views handed out stay valid until it is emptied.
  const std::size_t arena_limit = max_bytes_ + max_entries_ * kStemExtraBytes;
  if (arena_.capacity() < arena_limit) {
    if (!arena_.empty()) ++generation_;
    arena_.reserve(arena_limit);
  }
  // Probed again because Evict, Clear or Grow may have rearranged the slots since the first probe.
  Slot& s = slots_[Probe(term, hash)];
  s.hash = hash;
  s.offset = static_cast<std::uint32_t>(arena_.size());
  s.term_len = static_cast<std::uint8_t>(term.size());
  s.stem_len = static_cast<std::uint8_t>(stem.size());
  s.dropped = dropped;
  s.used = false;
  arena_.insert(arena_.end(), term.begin(), term.end());
  arena_.insert(arena_.end(), stem.begin(), stem.end());
  // A dropped term has no hash or mark; LookupHashed returns before reading them, and Evict leaves
  // them out of the length it copies.
  if (!dropped) {
    // The stem's hash, then its mark, blank.
    const std::uint64_t stem_hash = korvi::HashTerm(stem);
    char raw[kStemExtraBytes] = {};
    std::memcpy(raw, &stem_hash, sizeof stem_hash);
    arena_.insert(arena_.end(), raw, raw + sizeof raw);
  }
  text_bytes_ += bytes;
  ++entries_;
}

void StemCache::Clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  arena_.clear();
  text_bytes_ = 0;
  entries_ = 0;
  ++generation_;
}

void StemCache::Release() {
  std::vector<Slot>().swap(slots_);
  std::vector<char>().swap(arena_);
  text_bytes_ = 0;
  entries_ = 0;
  ++generation_;
}

void StemCache::Evict() {
  std::size_t kept = 0;
  std::size_t kept_bytes = 0;
  for (const Slot& s : slots_) {
    if (s.term_len != 0 && s.used) {
      ++kept;
      kept_bytes += s.term_len + s.stem_len;
    }
  }
  // Survivors are worth copying only if they leave half of both limits free: of 100 entries, 50
  // are kept, but 51 clear the cache.
  if (kept == 0 || 2 * kept > max_entries_ || 2 * kept_bytes > max_bytes_) {
    Clear();
    return;
  }
  std::vector<char> arena;
  arena.reserve(arena_.capacity());
  std::vector<Slot> slots(slots_.size(), Slot{});
  const std::size_t mask = slots.size() - 1;
  for (const Slot& s : slots_) {
    if (s.term_len == 0 || !s.used) continue;
    Slot moved = s;
    // A survivor must be looked up again to outlast the next eviction.
    moved.used = false;
    moved.offset = static_cast<std::uint32_t>(arena.size());
    const std::size_t len = std::size_t{s.term_len} + s.stem_len + (s.dropped ? 0 : kStemExtraBytes);
    arena.insert(arena.end(), arena_.data() + s.offset, arena_.data() + s.offset + len);
    std::size_t i = s.hash & mask;
    while (slots[i].term_len != 0) i = (i + 1) & mask;
    slots[i] = moved;
  }
  arena_.swap(arena);
  slots_.swap(slots);
  entries_ = kept;
  text_bytes_ = kept_bytes;
  ++generation_;
}

// Slots are placed again by their stored hashes; the arena is untouched, so offsets and views stay
// valid and generation_ does not change.
void StemCache::Grow() {
  const std::size_t n = slots_.empty() ? std::min(kInitialSlots, max_slots_) : 2 * slots_.size();
  std::vector<Slot> old(n, Slot{});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.term_len == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].term_len != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace korvi::analysis
