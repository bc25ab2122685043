#include "korvi_index_api/token_frequencies.h"

#include <algorithm>
#include <bit>
#include <new>
#include <type_traits>

#include "base/size.h"

namespace korvi {

std::size_t TokenLocation::Size() const {
  return sizeof(TokenLocation) + Field.size() + ArrayPositions.size() * vesko::size::SizeOfUint64;
}

std::shared_ptr<TokenLocationBlock> TokenLocationBlock::MakeUnplaced(std::size_t count,
                                                                     std::span<const std::uint64_t> arrayPositions,
                                                                     bool refs) {
  std::shared_ptr<TokenLocationBlock> block(new TokenLocationBlock());
  block->array_positions_.assign(arrayPositions.begin(), arrayPositions.end());
  static_assert(std::is_trivially_destructible_v<TokenLocation>);
  static_assert(alignof(TokenLocation) >= alignof(TokenLocation*));
  const std::size_t location_bytes = count * sizeof(TokenLocation);
  // Every reference is written before it is read.
  const std::size_t bytes = location_bytes + (refs ? count * sizeof(TokenLocation*) : 0);
  block->storage_.reset(::operator new(std::max<std::size_t>(bytes, 1)));
  auto* const base = static_cast<char*>(block->storage_.get());
  block->locations_ = reinterpret_cast<TokenLocation*>(base);
  if (refs) block->refs_ = reinterpret_cast<TokenLocation**>(base + location_bytes);
  block->count_ = count;
  return block;
}

std::shared_ptr<TokenLocationBlock> TokenLocationBlock::Make(std::size_t count,
                                                             std::span<const std::uint64_t> arrayPositions,
                                                             bool refs) {
  std::shared_ptr<TokenLocationBlock> block = MakeUnplaced(count, arrayPositions, refs);
  for (std::size_t i = 0; i < count; ++i) block->Place(i, 0, 0, 0);
  return block;
}

void TokenLocationBlock::SetField(std::string_view field) {
  if (field.data() != field_.data()) field_.assign(field);
  for (TokenLocation& loc : locations()) loc.Field = field_;
}

void LocationList::Grow(std::size_t need) {
  std::size_t cap = capacity() * 2;
  if (cap < need) cap = need;
  auto** fresh = new TokenLocation*[cap];
  TokenLocation** old = data();
  for (std::uint32_t i = 0; i < size_; ++i) fresh[i] = old[i];
  if (heap() && !borrowed()) delete[] heap_;
  heap_ = fresh;
  cap_ = static_cast<std::uint32_t>(cap);
}

std::size_t TokenFreq::Size() const {
  std::size_t n = sizeof(TokenFreq) + Term.size();
  if (Locations.OfOneBlock() && !Locations.empty()) {
    // The records share their field and array positions, so they are all
    // the first one's size: no need to visit each.
    return n + Locations.size() * (vesko::size::SizeOfPtr + Locations[0]->Size());
  }
  for (const TokenLocation* loc : Locations) n += vesko::size::SizeOfPtr + loc->Size();
  return n;
}

void TokenFrequencies::Reserve(std::size_t expected) {
  entries_.reserve(expected);
  // Keep the load factor at or below 3/4.
  const std::size_t want = std::bit_ceil(expected + expected / 3 + 1);
  if (want > slots_.size()) Rehash(want);
}

std::size_t TokenFrequencies::FindSlot(std::string_view term, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (true) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return i;
    const TokenFreq& e = entries_[s - 1];
    if (e.hash_ == hash && e.Term.size() == term.size() && SameTermBytes(e.Term.data(), term.data(), term.size())) {
      return i;
    }
    i = (i + 1) & mask;
  }
}

void TokenFrequencies::Rehash(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  const std::size_t mask = slot_count - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t i = static_cast<std::size_t>(entries_[e].hash_) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(e + 1);
  }
}

TokenFreq* TokenFrequencies::Find(std::string_view term) {
  if (entries_.empty()) return nullptr;
  const std::uint32_t s = slots_[FindSlot(term, HashTerm(term))];
  return s == 0 ? nullptr : &entries_[s - 1];
}

const TokenFreq* TokenFrequencies::Find(std::string_view term) const {
  if (entries_.empty()) return nullptr;
  const std::uint32_t s = slots_[FindSlot(term, HashTerm(term))];
  return s == 0 ? nullptr : &entries_[s - 1];
}

TokenFreq* TokenFrequencies::FindHashed(std::string_view term, std::uint64_t hash) {
  if (entries_.empty()) return nullptr;
  const std::uint32_t s = slots_[FindSlot(term, hash)];
  return s == 0 ? nullptr : &entries_[s - 1];
}

std::pair<TokenFreq*, bool> TokenFrequencies::Insert(std::string_view term) {
  return InsertHashed(term, HashTerm(term));
}

std::pair<TokenFreq*, bool> TokenFrequencies::InsertHashed(std::string_view term, std::uint64_t hash) {
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) {
    Rehash(slots_.empty() ? 16 : slots_.size() * 2);
  }
  const std::size_t slot = FindSlot(term, hash);
  if (slots_[slot] != 0) return {&entries_[slots_[slot] - 1], false};
  TokenFreq& e = entries_.emplace_back(term);
  e.hash_ = hash;
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
  return {&e, true};
}

void TokenFrequencies::MergeAll(std::string_view field, TokenFrequencies& other) {
  if (&other == this) return;
  // Every location of `other` lives in one of its blocks, so relabelling the
  // blocks relabels every location once, however many terms share a block.
  for (const auto& block : other.blocks_) block->SetField(field);
  if (entries_.size() * 4 <= other.entries_.size()) {
    // Taking in a field much larger than what is here (the text after the
    // title): start from a copy of its entries, for which its table stays
    // valid as it is, and fold in the few terms that were here, whose
    // locations come first.
    TokenFrequencies merged;
    const std::size_t need = entries_.size() + other.entries_.size();
    merged.entries_.reserve(need + need / 2);
    merged.entries_.insert(merged.entries_.end(), other.entries_.begin(), other.entries_.end());
    merged.slots_ = other.slots_;
    for (TokenFreq& tf : entries_) {
      auto [mine, added] = merged.InsertHashed(tf.Term, tf.hash_);
      if (added) {
        mine->Locations = std::move(tf.Locations);
        mine->frequency_ = tf.frequency_;
      } else {
        LocationList locations = std::move(tf.Locations);
        locations.append(mine->Locations);
        mine->Locations = std::move(locations);
        mine->frequency_ += tf.frequency_;
      }
    }
    merged.blocks_ = std::move(blocks_);
    merged.blocks_.insert(merged.blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    *this = std::move(merged);
    return;
  }
  // Room for every term of `other` at once, so the entries are not moved
  // and the table not rebuilt while they are added, and some to spare for
  // the smaller fields a composite usually takes in after a large one.
  if (const std::size_t need = entries_.size() + other.entries_.size(); need > entries_.capacity()) {
    Reserve(need + need / 2);
  }
  for (TokenFreq& tf : other.entries_) {
    // Both maps hash alike, so the other map's hash is reused.
    auto [mine, added] = InsertHashed(tf.Term, tf.hash_);
    if (added) {
      mine->Locations = tf.Locations;
      mine->frequency_ = tf.frequency_;
    } else {
      mine->Locations.append(tf.Locations);
      mine->frequency_ += tf.frequency_;
    }
  }
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
}

std::size_t TokenFrequencies::Size() const {
  std::size_t n = vesko::size::SizeOfMap;
  for (const TokenFreq& tf : entries_) n += vesko::size::SizeOfString + vesko::size::SizeOfPtr + tf.Term.size() + tf.Size();
  return n;
}

}  // namespace korvi
