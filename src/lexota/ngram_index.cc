#include "lexota/ngram_index.h"

#include <cmath>

#include "lexota/model.h"

namespace lexota {
namespace {

// Slot position of `lo`/`hi` in an open-addressing table of `n` slots.
inline std::size_t IndexHome(std::uint64_t lo, std::uint64_t hi, std::size_t n) {
  const std::uint64_t h = HashNgramKey(NgramKey{lo, hi});
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * n) >> 64);
}

// Counting table used while building: key to number of entries.
struct IndexKeyCount {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint32_t count = 0;
};

}  // namespace

NgramIndex::NgramIndex(const std::vector<std::pair<Language, const LanguageModel*>>& models,
                       const LanguageSet& covered, std::uint64_t registry_version)
    : covered_(covered), registry_version_(registry_version) {
  std::size_t total = 0;
  for (const auto& [language, model] : models) total += model->size();
  if (total == 0) return;

  // Pass 1: the distinct keys and how many languages hold each.
  std::vector<IndexKeyCount> counting(total * 10 / 7 + 1);
  std::size_t distinct = 0;
  std::size_t entries = 0;
  for (const auto& [language, model] : models) {
    model->ForEachEntry([&](const NgramKey& key, double p) {
      if (!(p > 0.0)) return;
      const std::size_t n = counting.size();
      for (std::size_t i = IndexHome(key.lo, key.hi, n);; i = i + 1 == n ? 0 : i + 1) {
        IndexKeyCount& c = counting[i];
        if (c.lo == 0) {
          c = IndexKeyCount{key.lo, key.hi, 1};
          ++distinct;
          break;
        }
        if (c.lo == key.lo && c.hi == key.hi) {
          ++c.count;
          break;
        }
      }
      ++entries;
    });
  }
  if (distinct == 0) return;

  // The final table, sized for the distinct keys (load factor at most 0.7,
  // which keeps misses, the common case, short), with each key's run of
  // entries laid out in slot order.
  slots_.assign(distinct * 10 / 7 + 1, Slot{0, 0, 0, 0});
  std::uint32_t next = 0;
  for (const IndexKeyCount& c : counting) {
    if (c.lo == 0) continue;
    const std::size_t n = slots_.size();
    for (std::size_t i = IndexHome(c.lo, c.hi, n);; i = i + 1 == n ? 0 : i + 1) {
      if (slots_[i].lo == 0) {
        slots_[i] = Slot{c.lo, c.hi, 0, c.count};
        break;
      }
    }
  }
  counting = {};
  for (Slot& s : slots_) {
    if (s.lo == 0) continue;
    s.first = next;
    next += s.count;
    s.count = 0;  // refilled in pass 2
  }
  size_ = distinct;

  // Pass 2: the entries, languages in the order of `models`.
  entries_.resize(entries);
  for (const auto& [language, model] : models) {
    const auto number = static_cast<std::uint8_t>(language);
    model->ForEachEntry([&](const NgramKey& key, double p) {
      if (!(p > 0.0)) return;
      const std::size_t n = slots_.size();
      for (std::size_t i = IndexHome(key.lo, key.hi, n);; i = i + 1 == n ? 0 : i + 1) {
        Slot& s = slots_[i];
        if (s.lo == key.lo && s.hi == key.hi) {
          entries_[s.first + s.count++] = Entry{std::log(p), number};
          break;
        }
      }
      present_.set(number);
    });
  }
}

std::shared_ptr<const NgramIndex> ModelStore::Index(int length, const LanguageSet& languages) {
  IndexSlot& slot = indexes_[static_cast<std::size_t>(length - 1)];
  // Read before any table is looked for: a registration after this point
  // makes the next call look again.
  const std::uint64_t version = registry_.version();
  auto usable = [&](const std::shared_ptr<const NgramIndex>& index) {
    return index != nullptr && index->registry_version() == version && (languages & ~index->covered()).none();
  };
  std::shared_ptr<const NgramIndex> current = slot.current.load(std::memory_order_acquire);
  if (usable(current)) return current;

  std::lock_guard lock(slot.build_mu);
  current = slot.current.load(std::memory_order_acquire);
  if (usable(current)) return current;
  LanguageSet covered = languages;
  if (current != nullptr) covered |= current->covered();
  std::vector<std::pair<Language, const LanguageModel*>> models;
  for (std::size_t l = 0; l < covered.size(); ++l) {
    if (!covered[l]) continue;
    const auto language = static_cast<Language>(l);
    if (const LanguageModel* model = LoadLanguageModels(cache(length), registry_, language, length)) {
      models.emplace_back(language, model);
    }
  }
  auto built = std::make_shared<const NgramIndex>(models, covered, version);
  slot.current.store(built, std::memory_order_release);
  return built;
}

}  // namespace lexota
