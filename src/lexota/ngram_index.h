// One table per n-gram length that answers, with a single probe, every
// loaded language's probability of an n-gram.
//
// The per-language tables of model.h are what the model files hold; the
// detector scores a text against many languages at once, and probing one
// table per language and n-gram costs a cache miss each. An NgramIndex joins
// the tables of one length: one slot per distinct n-gram, pointing at a run
// of (language, natural logarithm of the probability) entries. It is built
// from loaded tables and never changed; a store keeps the current index of
// each length and replaces it by a larger one when a detection needs a
// language it does not cover yet (see ModelStore::Index).
#ifndef VESKO_LEXOTA_NGRAM_INDEX_H_
#define VESKO_LEXOTA_NGRAM_INDEX_H_

#include <bitset>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lexota/language.h"
#include "lexota/ngram.h"

namespace lexota {

class LanguageModel;

// A set of languages by number, Unknown included.
using LanguageSet = std::bitset<kLanguageCount + 1>;

class NgramIndex {
 public:
  // Packed to nine bytes: the runs of entries are what a detection waits
  // for, and sixteen bytes an entry would make most runs take twice the
  // cache lines.
  struct __attribute__((packed)) Entry {
    // std::log of the stored probability, taken once here so that sums made
    // from the index equal those made from the tables bit for bit.
    double log_probability;
    std::uint8_t language;
  };
  static_assert(kLanguageCount < 256);

  // Joins `models` (tables of one length, at most one per language).
  // `covered`: the languages whose table was asked for, found or not;
  // `registry_version`: the registry's version when they were asked for.
  // N-grams whose probability is not above 0 are left out: they count as
  // absent.
  NgramIndex(const std::vector<std::pair<Language, const LanguageModel*>>& models, const LanguageSet& covered,
             std::uint64_t registry_version);

  // The entries of an n-gram, in ascending language order; empty when no
  // language has it.
  std::span<const Entry> Find(const NgramKey& key) const { return FindHashed(key, HashNgramKey(key)); }
  // The same, for a caller that has HashNgramKey(key) at hand.
  std::span<const Entry> FindHashed(const NgramKey& key, std::uint64_t h) const {
    if (slots_.empty()) return {};
    std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
    const std::size_t n = slots_.size();
    for (;;) {
      const Slot& s = slots_[i];
      if (s.lo == 0) return {};
      if (s.lo == key.lo && s.hi == key.hi) return {entries_.data() + s.first, s.count};
      if (++i == n) i = 0;
    }
  }

  // Asks the processor to fetch the slot where a search for the n-gram
  // starts, ahead of Find.
  void PrefetchSlot(const NgramKey& key) const { PrefetchSlotHashed(HashNgramKey(key)); }
  void PrefetchSlotHashed(std::uint64_t h) const {
    if (slots_.empty()) return;
    __builtin_prefetch(&slots_[static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64)]);
  }

  // Languages whose table was asked for when the index was built.
  const LanguageSet& covered() const { return covered_; }
  // Languages with at least one entry.
  const LanguageSet& present() const { return present_; }
  std::uint64_t registry_version() const { return registry_version_; }
  std::size_t size() const { return size_; }
  std::size_t MemoryUsage() const {
    return slots_.capacity() * sizeof(Slot) + entries_.capacity() * sizeof(Entry);
  }

 private:
  struct Slot {
    std::uint64_t lo;  // NgramKey::lo, 0 for an empty slot
    std::uint64_t hi;
    std::uint32_t first;  // index of the first entry
    std::uint32_t count;
  };

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::size_t size_ = 0;  // distinct n-grams
  LanguageSet covered_;
  LanguageSet present_;
  std::uint64_t registry_version_ = 0;
};

}  // namespace lexota

#endif  // VESKO_LEXOTA_NGRAM_INDEX_H_
