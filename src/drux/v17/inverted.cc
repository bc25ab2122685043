#include "drux/v17/inverted.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/v17/page_bytes.h"
#include "base/type_cast.h"
#include "korvi_index_api/token_frequencies.h"

namespace drux::v17 {
namespace {


// How many terms ahead the passes over a document's terms start loading
// what a later term will need from the batch's tables, which are far larger
// than the caches: a miss takes about as long as this many terms' work.
constexpr std::size_t kAhead = 8;
// How many location records ahead a term's records are asked for: they lie
// scattered over the document's block.
constexpr std::size_t kAheadLocations = 8;

}  // namespace

ScratchBytes::ScratchBytes(std::size_t bytes) {
  if (bytes < kHugePage) {
    data_ = ::operator new(std::max<std::size_t>(bytes, 1));
    return;
  }
  mapped_ = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  data_ = MapHugePages(mapped_);
}

ScratchBytes& ScratchBytes::operator=(ScratchBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void ScratchBytes::Release() {
  if (data_ == nullptr) return;
  if (mapped_ > 0) {
    ::munmap(data_, mapped_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  mapped_ = 0;
}

void InvertedIndexOpaque::Set(const SectionWriteState& state) {
  results_ = state.results;
  num_docs_ = state.num_docs;
  chunk_mode_ = state.chunk_mode;
  fields_inv_ = state.fields_inv;
  fields_map_ = state.fields_map;
  fields_same_ = state.fields_same;
  fields_options_ = state.fields_options;
}

void TermTable::Clear() {
  if (used_ == 0) return;
  for (Slot& slot : slots_) slot.id = kNone;
  used_ = 0;
}

void TermTable::ClearReleasingAbove(std::size_t slots) {
  if (slots_.size() <= slots) {
    Clear();
    return;
  }
  std::vector<Slot>().swap(slots_);
  used_ = 0;
}

std::uint32_t TermTable::Find(std::uint16_t field, std::string_view term) const {
  if (slots_.empty()) return kNone;
  const std::uint64_t h = Hash(field, korvi::HashTerm(term));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == kNone) return kNone;
    if (slot.hash == static_cast<std::uint32_t>(h >> 32) && slot.field == field && slot.size == term.size() &&
        korvi::SameTermBytes(slot.data, term.data(), term.size())) {
      return slot.id;
    }
  }
}

std::pair<std::uint32_t, bool> TermTable::FindOrInsertHashed(std::uint16_t field, std::string_view term,
                                                             std::uint64_t term_hash, std::uint32_t next) {
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t h = Hash(field, term_hash);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.id == kNone) {
      slot = Slot{term.data(), static_cast<std::uint32_t>(term.size()), next, tag, field};
      ++used_;
      return {next, true};
    }
    if (slot.hash == tag && slot.field == field && slot.size == term.size() &&
        korvi::SameTermBytes(slot.data, term.data(), term.size())) {
      return {slot.id, false};
    }
  }
}

void TermTable::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{nullptr, 0, kNone, 0, 0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id == kNone) continue;
    std::size_t i = Hash(slot.field, korvi::HashTerm(std::string_view(slot.data, slot.size))) & mask;
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

vesko::Status InvertedIndexOpaque::Reset() {
  // A pooled state keeps its buffers for the next batch, unless one huge
  // document (tens of MiB of distinct words) made them far larger than
  // batches usually need: that room goes back rather than stay with the
  // pool for good.
  constexpr std::size_t kKeptTerms = std::size_t{1} << 18;
  const bool release = slices_.capacity() > kKeptTerms || term_lists_.capacity() > 4 * kKeptTerms;
  slices_.clear();
  terms_.ClearReleasingAbove(2 * kKeptTerms);
  for (auto& k : dict_keys_) k.clear();
  term_lists_.clear();
  if (release) {
    std::vector<ListSlice>().swap(slices_);
    for (auto& k : dict_keys_) std::vector<std::pair<std::string_view, std::uint32_t>>().swap(k);
    std::vector<std::uint32_t>().swap(term_lists_);
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(sort_prefixes_);
    std::vector<std::pair<std::string_view, std::uint32_t>>().swap(sort_scratch_);
    freq_norms_backing_.ReleaseAbove(4 * kKeptTerms);
    locs_backing_.ReleaseAbove(16 * kKeptTerms);
  }
  visits_.clear();
  doc_visits_.clear();
  visit_cursor_ = 0;
  last_loc_field_ = {};
  loc_fields_used_ = 0;
  include_doc_values_.clear();
  extra_doc_values_.clear();
  for (auto& t : reusable_field_tfs_) t.clear();
  std::fill(reusable_field_lens_.begin(), reusable_field_lens_.end(), 0);
  touched_fields_.clear();
  results_ = nullptr;
  fields_map_ = nullptr;
  fields_inv_ = nullptr;
  fields_options_ = nullptr;
  bytes_written_ = 0;
  chunk_mode_ = 0;
  init_ = false;
  fields_same_ = false;
  num_docs_ = 0;
  field_addrs_.clear();
  builder_buf_.clear();
  if (builder_) return builder_->Reset(builder_out_.get());
  return vesko::Ok();
}

std::uint16_t InvertedIndexOpaque::GetOrDefineField(std::string_view name) {
  std::uint16_t id;
  if (auto it = fields_map_->find(name); it != fields_map_->end()) {
    id = static_cast<std::uint16_t>(it->second - 1);
  } else {
    // The conversion numbers every field name before the sections see the
    // batch, so a name appears here only from a location of a composite
    // field, and those name numbered fields as well.
    id = static_cast<std::uint16_t>(fields_inv_->size());
    fields_inv_->emplace_back(name);
    fields_map_->emplace(std::string(name), static_cast<std::uint16_t>(id + 1));
  }
  const std::size_t need = std::size_t{id} + 1;
  if (dict_keys_.size() < need) dict_keys_.resize(need);
  if (include_doc_values_.size() < need) include_doc_values_.resize(need, 0);
  if (reusable_field_lens_.size() < need) reusable_field_lens_.resize(need, 0);
  if (reusable_field_tfs_.size() < need) reusable_field_tfs_.resize(need);
  return id;
}

std::uint16_t InvertedIndexOpaque::LocationFieldByName(std::string_view name) {
  const std::size_t used = std::min(loc_fields_used_, kLocationFieldMemo);
  std::size_t i = 0;
  while (i < used && loc_fields_[i].first != name) ++i;
  if (i == used) {
    i = loc_fields_used_++ % kLocationFieldMemo;
    loc_fields_[i] = {std::string(name), GetOrDefineField(name)};
  }
  last_loc_field_ = name;
  last_loc_field_id_ = loc_fields_[i].second;
  return last_loc_field_id_;
}

void InvertedIndexOpaque::Realloc() {
  std::uint32_t num_postings = 0;
  const std::size_t nf = fields_inv_->size();
  dict_keys_.resize(std::max(dict_keys_.size(), nf));
  terms_.Clear();
  for (auto& k : dict_keys_) k.clear();
  include_doc_values_.assign(std::max(include_doc_values_.size(), nf), 0);
  slices_.clear();
  location_overflow_ = false;
  term_lists_.clear();
  visits_.clear();
  doc_visits_.clear();
  visit_cursor_ = 0;
  last_loc_field_ = {};
  loc_fields_used_ = 0;

  std::uint32_t doc_num = 0;
  FieldNumbersByPlace numbers(*fields_inv_);
  auto look_up = [this](std::string_view name) { return GetOrDefineField(name); };
  for (korvi::Document* doc : *results_) {
    doc_visits_.push_back(visits_.size());
    numbers.StartDocument();
    // The room an occurrence of this document may take once encoded: its
    // array positions are those of the field it comes from, a composite's
    // those of one of the document's fields.
    std::size_t max_arrayposs = 0;
    doc->VisitFields([&](korvi::Field& f) { max_arrayposs = std::max(max_arrayposs, f.ArrayPositions().size()); });
    const std::size_t location_bound = LocationBytesBound(max_arrayposs);
    auto visit = [&](korvi::Field& field) {
      const std::uint16_t fid = numbers.Next(field.Name(), look_up);
      if (korvi::TokenFrequencies* tfs = field.AnalyzedTokenFrequencies(); tfs != nullptr) {
        const std::size_t first = term_lists_.size();
        visits_.push_back(Visit{tfs, first});
        auto& keys = dict_keys_[fid];
        const auto entries = tfs->begin();
        const std::size_t n = tfs->size();
        // The lookups first, with the slots (and then their terms) asked
        // for ahead; then the counts, with the lists' slices asked for ahead.
        for (std::size_t i = 0; i < std::min(n, kAhead); ++i) terms_.PrefetchSlot(fid, entries[i].TermHash());
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kAhead < n) terms_.PrefetchSlot(fid, entries[i + kAhead].TermHash());
          if (i + kAhead / 2 < n) terms_.PrefetchKey(fid, entries[i + kAhead / 2].TermHash());
          const korvi::TokenFreq& tf = entries[i];
          auto [list, inserted] = terms_.FindOrInsertHashed(fid, tf.Term, tf.TermHash(), num_postings);
          if (inserted) {
            ++num_postings;
            keys.emplace_back(tf.Term, list);
            slices_.push_back(ListSlice{0, 0, 0, 0, 0, 0});
          }
          term_lists_.push_back(list);
        }
        const std::uint32_t* lists = term_lists_.data() + first;
        ListSlice* const slices = slices_.data();
        for (std::size_t i = 0; i < std::min(n, kAhead); ++i) vesko::Prefetch(&slices[lists[i]]);
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kAhead < n) vesko::Prefetch(&slices[lists[i + kAhead]]);
          ListSlice& slice = slices[lists[i]];
          slice.fn_count += 1;
          // The locations, and their length before them.
          const std::size_t room = entries[i].Locations.size() * location_bound;
          if (room > 0) slice.loc_cap += room + vesko::UvarintSize(room);
        }
      }
      if (field.Options().IncludeDocValues()) include_doc_values_[fid] = 1;
      if (auto* geo = vesko::CastIfKind<korvi::GeoShapeField>(&field); geo != nullptr) {
        extra_doc_values_[{doc_num, fid}].emplace_back(geo->EncodedShape());
      }
    };
    doc->VisitComposite([&](korvi::CompositeField& f) { visit(f); });
    doc->VisitFields([&](korvi::Field& f) { visit(f); });
    ++doc_num;
  }
  doc_visits_.push_back(visits_.size());

  std::uint64_t term_entries = 0;
  std::uint64_t location_bytes = 0;
  for (std::uint32_t i = 0; i < num_postings; ++i) {
    ListSlice& slice = slices_[i];
    slice.fn_start = term_entries;
    term_entries += slice.fn_count;
    slice.loc_start = location_bytes;
    location_bytes += slice.loc_cap;
  }
  freq_norms_backing_.Reserve(term_entries);
  locs_backing_.Reserve(location_bytes);
  for (auto& keys : dict_keys_) SortTermKeys(keys, sort_prefixes_, sort_scratch_);
}

const std::uint32_t* InvertedIndexOpaque::FirstPassLists(std::uint32_t doc_num,
                                                         const korvi::TokenFrequencies* tfs) {
  // The conversion hands the fields over in the order the first pass visited
  // them, so the search starts where the last one ended.
  if (std::size_t{doc_num} + 1 >= doc_visits_.size()) return nullptr;
  const std::size_t end = doc_visits_[doc_num + 1];
  for (std::size_t v = std::max<std::size_t>(visit_cursor_, doc_visits_[doc_num]); v < end; ++v) {
    if (visits_[v].tfs == tfs) {
      visit_cursor_ = v + 1;
      return term_lists_.data() + visits_[v].first;
    }
  }
  return nullptr;
}

void InvertedIndexOpaque::Process(std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) {
  if (!init_ && results_ != nullptr && !results_->empty()) {
    Realloc();
    init_ = true;
  }
  if (field_id == kEndOfDocument) {
    EndDocument(doc_num);
    return;
  }
  if (field == nullptr) return;
  // The conversion hands over the number it gave the field's name; one
  // that is not is looked up.
  const std::string_view name = field->Name();
  const std::uint16_t fid = field_id < fields_inv_->size() && (*fields_inv_)[field_id] == name &&
                                    field_id < reusable_field_lens_.size() && field_id < reusable_field_tfs_.size()
                                ? field_id
                                : GetOrDefineField(name);
  if (reusable_field_lens_[fid] == 0 && reusable_field_tfs_[fid].empty()) touched_fields_.push_back(fid);
  reusable_field_lens_[fid] += static_cast<std::uint64_t>(field->AnalyzedLength());
  if (korvi::TokenFrequencies* tfs = field->AnalyzedTokenFrequencies(); tfs != nullptr) {
    reusable_field_tfs_[fid].push_back(FieldInstance{tfs, FirstPassLists(doc_num, tfs)});
  }
}

void InvertedIndexOpaque::EndDocument(std::uint32_t doc_num) {
  InterimFreqNorm* const fn_backing = freq_norms_backing_.data();
  std::uint8_t* const loc_backing = locs_backing_.data();
  for (std::uint16_t f : touched_fields_) {
    auto& instances = reusable_field_tfs_[f];
    if (instances.empty()) continue;
    const auto norm = static_cast<std::uint32_t>(reusable_field_lens_[f]);
    auto add_posting = [&](std::uint32_t list, std::string_view term, std::int64_t freq, auto&& each_location) {
      if (list == TermTable::kNone) list = terms_.Find(f, term);
      if (list == TermTable::kNone) return;
      ListSlice& slice = slices_[list];
      if (slice.fn_len >= slice.fn_count) return;  // not seen by the first pass
      InterimFreqNorm& fn = fn_backing[slice.fn_start + slice.fn_len++];
      std::uint32_t stored = 0;
      // The posting's locations go out preceded by their length: a byte is
      // kept for it, and the locations move up in the rarer case that the
      // length takes more.
      const std::uint64_t first_byte = slice.loc_len;
      slice.loc_len += 1;
      each_location([&](const korvi::TokenLocation& loc) {
        if (slice.loc_len + LocationBytesBound(loc.ArrayPositions.size()) > slice.loc_cap) {
          // More than the first pass made room for: the build fails rather
          // than drop the occurrence.
          location_overflow_ = true;
          return;
        }
        const std::uint16_t lf = loc.Field.empty() ? f : LocationField(loc.Field);
        slice.loc_len += EncodeLocation(loc_backing + slice.loc_start + slice.loc_len, lf,
                                        static_cast<std::uint64_t>(loc.Position), static_cast<std::uint64_t>(loc.Start),
                                        static_cast<std::uint64_t>(loc.End), loc.ArrayPositions);
        ++stored;
      });
      std::uint64_t bytes = 0;
      if (stored == 0) {
        slice.loc_len = first_byte;
      } else {
        bytes = slice.loc_len - first_byte - 1;
        std::uint8_t* const at = loc_backing + slice.loc_start + first_byte;
        const std::size_t prefix = vesko::UvarintSize(bytes);
        if (prefix > 1) {
          if (slice.loc_len + prefix - 1 > slice.loc_cap) {
            location_overflow_ = true;
          } else {
            std::memmove(at + prefix, at + 1, bytes);
            slice.loc_len += prefix - 1;
          }
        }
        // Most postings' locations take less than 128 bytes.
        if (bytes < 0x80) {
          *at = static_cast<std::uint8_t>(bytes);
        } else {
          vesko::EncodeUvarint(at, bytes);
        }
      }
      fn = InterimFreqNorm{static_cast<std::uint64_t>(freq), norm, stored, doc_num, static_cast<std::uint32_t>(bytes)};
    };
    if (instances.size() == 1) {
      const std::uint32_t* lists = instances[0].lists;
      const auto entries = instances[0].tfs->begin();
      const std::size_t n = instances[0].tfs->size();
      // Each term writes into its list's slice of the batch's buffers and
      // reads its location records, which the analysis of the whole batch
      // has long pushed out of the caches: the slice is asked for ahead,
      // then, once it has arrived, the places it points to and the term's
      // first location records; a term's later records are asked for while
      // its earlier ones are written. A record may straddle two cache lines.
      auto prefetch_location = [](const korvi::TokenLocation* loc) {
        vesko::Prefetch(loc);
        vesko::Prefetch(reinterpret_cast<const char*>(loc + 1) - 1);
      };
      auto prefetch_slice = [&](std::size_t i) {
        if (lists != nullptr) vesko::Prefetch(&slices_[lists[i]]);
      };
      auto prefetch_targets = [&](std::size_t i) {
        const korvi::TokenFreq& tf = entries[i];
        korvi::TokenLocation* const* locs = tf.Locations.begin();
        const std::size_t first = std::min<std::size_t>(tf.Locations.size(), kAheadLocations);
        for (std::size_t l = 0; l < first; ++l) prefetch_location(locs[l]);
        if (lists == nullptr) return;
        const ListSlice& slice = slices_[lists[i]];
        vesko::Prefetch(fn_backing + slice.fn_start + slice.fn_len);
        if (slice.loc_cap > 0) vesko::Prefetch(loc_backing + slice.loc_start + slice.loc_len);
      };
      for (std::size_t i = 0; i < std::min(n, kAhead); ++i) prefetch_slice(i);
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch_slice(i + kAhead);
        if (i + kAhead / 2 < n) prefetch_targets(i + kAhead / 2);
        const korvi::TokenFreq& tf = entries[i];
        add_posting(lists != nullptr ? lists[i] : TermTable::kNone, tf.Term, tf.Frequency(), [&](auto&& fn) {
          korvi::TokenLocation* const* locs = tf.Locations.begin();
          const std::size_t count = tf.Locations.size();
          const std::size_t ahead = count > kAheadLocations ? count - kAheadLocations : 0;
          std::size_t l = 0;
          for (; l < ahead; ++l) {
            prefetch_location(locs[l + kAheadLocations]);
            fn(*locs[l]);
          }
          for (; l < count; ++l) fn(*locs[l]);
        });
      }
    } else {
      // The field occurs several times in the document: one posting per
      // term, frequencies added, locations in order of occurrence.
      struct Merged {
        std::string_view term;
        std::uint32_t list = TermTable::kNone;
        std::int64_t freq = 0;
        std::vector<const korvi::TokenLocation*> locs;
      };
      std::vector<Merged> merged;
      std::unordered_map<std::string_view, std::size_t> index;
      for (const FieldInstance& inst : instances) {
        std::size_t i = 0;
        for (const korvi::TokenFreq& tf : *inst.tfs) {
          auto [it, inserted] = index.try_emplace(tf.Term, merged.size());
          if (inserted) merged.push_back(Merged{tf.Term, TermTable::kNone, 0, {}});
          Merged& m = merged[it->second];
          if (m.list == TermTable::kNone && inst.lists != nullptr) m.list = inst.lists[i];
          m.freq += tf.Frequency();
          for (const korvi::TokenLocation* loc : tf.Locations) m.locs.push_back(loc);
          ++i;
        }
      }
      for (const Merged& m : merged) {
        add_posting(m.list, m.term, m.freq, [&](auto&& fn) {
          for (const korvi::TokenLocation* loc : m.locs) fn(*loc);
        });
      }
    }
    instances.clear();
  }
  for (std::uint16_t f : touched_fields_) {
    reusable_field_lens_[f] = 0;
    reusable_field_tfs_[f].clear();
  }
  touched_fields_.clear();
}

namespace {
// Below this many terms a comparison sort is as quick as sorting by digits.
constexpr std::size_t kRadixSortAtLeast = 256;
}  // namespace

void SortTermKeys(std::vector<std::pair<std::string_view, std::uint32_t>>& keys,
                  std::vector<std::pair<std::uint64_t, std::uint32_t>>& prefixes,
                  std::vector<std::pair<std::string_view, std::uint32_t>>& scratch) {
  if (keys.size() < 2) return;
  // The first eight bytes, big-endian, zero-padded: a shorter prefix of a
  // term compares below it, and equal prefixes leave the order to the rest.
  auto prefix_of = [](std::string_view t) {
    std::uint64_t v = 0;
    std::memcpy(&v, t.data(), std::min<std::size_t>(t.size(), 8));
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  };
  const std::size_t n = keys.size();
  auto by_term = [&keys](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return keys[a.second] < keys[b.second];
  };
  if (n < kRadixSortAtLeast) {
    prefixes.resize(n);
    for (std::size_t i = 0; i < n; ++i) prefixes[i] = {prefix_of(keys[i].first), static_cast<std::uint32_t>(i)};
    std::sort(prefixes.begin(), prefixes.end(), by_term);
  } else {
    // A batch's field holds tens of thousands of terms: their prefixes are
    // sorted by digits (stable, least significant first, skipping digits
    // that all share), which costs a few passes over them instead of the
    // many hard-to-predict comparisons of a comparison sort. Terms that
    // share all eight bytes are then put in order among themselves.
    prefixes.resize(2 * n);
    constexpr int kBits = 11;
    constexpr int kPasses = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t v = prefix_of(keys[i].first);
      prefixes[i] = {v, static_cast<std::uint32_t>(i)};
      for (int p = 0; p < kPasses; ++p) ++counts[p][(v >> (p * kBits)) & (kBuckets - 1)];
    }
    auto* from = prefixes.data();
    auto* to = prefixes.data() + n;
    for (int p = 0; p < kPasses; ++p) {
      auto& c = counts[p];
      if (c[(from[0].first >> (p * kBits)) & (kBuckets - 1)] == n) continue;
      std::uint32_t sum = 0;
      for (auto& x : c) {
        const std::uint32_t k = x;
        x = sum;
        sum += k;
      }
      for (std::size_t i = 0; i < n; ++i) to[c[(from[i].first >> (p * kBits)) & (kBuckets - 1)]++] = from[i];
      std::swap(from, to);
    }
    if (from != prefixes.data()) std::copy(from, from + n, prefixes.data());
    prefixes.resize(n);
    for (std::size_t i = 0; i + 1 < n;) {
      std::size_t j = i + 1;
      while (j < n && prefixes[j].first == prefixes[i].first) ++j;
      if (j - i > 1) {
        std::sort(prefixes.begin() + static_cast<std::ptrdiff_t>(i), prefixes.begin() + static_cast<std::ptrdiff_t>(j),
                  by_term);
      }
      i = j;
    }
  }
  scratch.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) scratch[i] = keys[prefixes[i].second];
  keys.swap(scratch);
}

namespace {

// Appends `term` and the 0xFF separator. Terms are a few bytes long and this
// runs once per posting, so the bytes are copied here rather than through a
// call to the library's copy.
void AppendDocTerm(std::string& out, std::string_view term) {
  const std::size_t old = out.size();
  const std::size_t n = term.size() + 1;
  if (out.capacity() - old < n) out.reserve(std::max(out.capacity() * 2, old + n));
  out.resize_and_overwrite(old + n, [&](char* p, std::size_t) {
    char* d = p + old;
    for (char c : term) *d++ = c;
    *d = '\xff';
    return old + n;
  });
}

}  // namespace

void AppendSortedDocsBitmap(std::span<const std::uint32_t> docs, std::string& out) {
  // The layout without run containers: the cookie and the container count;
  // per container its key (the high 16 bits) and its cardinality less one;
  // per container the offset of its data from the start; then the data: up
  // to 4096 values as sorted 16-bit numbers, more as a 65536-bit set. All
  // numbers are little-endian.
  constexpr std::uint32_t kCookieNoRuns = 12346;
  constexpr std::size_t kMaxArray = 4096;
  auto put16 = [](char* p, std::uint16_t v) { std::memcpy(p, &v, 2); };
  auto put32 = [](char* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
  static_assert(std::endian::native == std::endian::little, "the layout is written in the host's byte order");
  // Segments rarely pass 65536 documents, so most lists are one container.
  auto container_end = [&](std::size_t i) {
    const std::uint32_t key = docs[i] >> 16;
    if ((docs.back() >> 16) == key) return docs.size();
    std::size_t j = i + 1;
    while ((docs[j] >> 16) == key) ++j;
    return j;
  };
  std::size_t containers = 0;
  std::size_t data_bytes = 0;
  for (std::size_t i = 0; i < docs.size();) {
    const std::size_t j = container_end(i);
    ++containers;
    data_bytes += j - i > kMaxArray ? 8192 : 2 * (j - i);
    i = j;
  }
  const std::size_t header = 8 + 8 * containers;
  const std::size_t base = out.size();
  out.resize(base + header + data_bytes);
  char* const start = out.data() + base;
  put32(start, kCookieNoRuns);
  put32(start + 4, static_cast<std::uint32_t>(containers));
  char* desc = start + 8;
  char* offsets = desc + 4 * containers;
  char* data = start + header;
  for (std::size_t i = 0; i < docs.size();) {
    const std::uint32_t key = docs[i] >> 16;
    const std::size_t j = container_end(i);
    const std::size_t card = j - i;
    put16(desc, static_cast<std::uint16_t>(key));
    put16(desc + 2, static_cast<std::uint16_t>(card - 1));
    desc += 4;
    put32(offsets, static_cast<std::uint32_t>(data - start));
    offsets += 4;
    if (card > kMaxArray) {
      std::uint64_t words[1024] = {};
      for (std::size_t k = i; k < j; ++k) {
        const std::uint32_t low = docs[k] & 0xFFFF;
        words[low >> 6] |= std::uint64_t{1} << (low & 63);
      }
      std::memcpy(data, words, sizeof words);
      data += sizeof words;
    } else {
      for (std::size_t k = i; k < j; ++k) {
        put16(data, static_cast<std::uint16_t>(docs[k] & 0xFFFF));
        data += 2;
      }
    }
    i = j;
  }
}

vesko::Result<std::uint64_t> InvertedIndexOpaque::WritePostings(const segment::Bitmap& bitmap, ChunkedIntCoder& tfc,
                                                                ChunkedIntCoder& locc, FileWriter& w) {
  if (bitmap.isEmpty()) return std::uint64_t{0};
  roaring_buf_.resize(bitmap.getSizeInBytes(true));
  roaring_buf_.resize(bitmap.write(roaring_buf_.data(), true));
  return WritePostingsBytes(roaring_buf_, tfc, locc, w);
}

vesko::Result<std::uint64_t> InvertedIndexOpaque::WritePostingsBytes(std::string_view bitmap, ChunkedIntCoder& tfc,
                                                                     ChunkedIntCoder& locc, FileWriter& w) {
  VESKO_ASSIGN_OR_RETURN(auto tf, tfc.WriteAt(w));
  VESKO_ASSIGN_OR_RETURN(auto loc, locc.WriteAt(w));
  const auto offset = static_cast<std::uint64_t>(w.Count());
  const std::string_view bm = w.Process(bitmap);
  // The record and, for the many short lists, the bitmap in one write.
  constexpr std::size_t kJoinedBitmap = 256;
  const bool joined = bm.size() <= kJoinedBitmap;
  record_.resize_and_overwrite(3 * vesko::kMaxVarintLen64 + (joined ? bm.size() : 0), [&](char* buf, std::size_t) {
    auto* p = reinterpret_cast<std::uint8_t*>(buf);
    p += vesko::EncodeUvarint(p, tf.first);
    p += vesko::EncodeUvarint(p, loc.first);
    p += vesko::EncodeUvarint(p, bm.size());
    if (joined && !bm.empty()) {
      std::memcpy(p, bm.data(), bm.size());
      p += bm.size();
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(p) - buf);
  });
  VESKO_RETURN_IF_ERROR(w.Write(record_));
  if (!joined) VESKO_RETURN_IF_ERROR(w.Write(bm));
  return offset;
}

namespace {
std::atomic<bool> g_straight_lists{true};
}  // namespace

void SetStraightListsForTesting(bool on) { g_straight_lists.store(on, std::memory_order_relaxed); }

namespace {
// The uvarints of the straight lists, inline in their loops: most numbers
// there take a byte, and a list's chunk ends are mostly one number again
// and again (a list of one posting has two runs: zeros, then its end).
[[gnu::always_inline]] inline std::uint8_t* PutUvarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
// As AppendSortedDocsBitmap lays out the bitmap of `docs` when they share
// their high 16 bits and are at most 4096: the cookie, one container, its
// key and cardinality less one, its data's offset, the numbers' low 16
// bits. Returns the end.
[[gnu::always_inline]] inline std::uint8_t* PutOneContainerBitmap(std::uint8_t* p, const std::uint32_t* docs,
                                                                  std::size_t count) {
  static_assert(std::endian::native == std::endian::little, "the layout is written in the host's byte order");
  const std::uint32_t head[2] = {12346, 1};
  const std::uint16_t desc[2] = {static_cast<std::uint16_t>(docs[0] >> 16), static_cast<std::uint16_t>(count - 1)};
  const std::uint32_t data_at = 16;
  std::memcpy(p, head, 8);
  std::memcpy(p + 8, desc, 4);
  std::memcpy(p + 12, &data_at, 4);
  p += 16;
  for (std::size_t k = 0; k < count; ++k) {
    const auto low = static_cast<std::uint16_t>(docs[k] & 0xFFFF);
    std::memcpy(p, &low, 2);
    p += 2;
  }
  return p;
}
// `count` times the uvarint of `v`.
[[gnu::always_inline]] inline std::uint8_t* PutRepeatedUvarint(std::uint8_t* p, std::uint64_t v, std::uint64_t count) {
  if (v < 0x80) {
    std::memset(p, static_cast<int>(v), count);
    return p + count;
  }
  for (; count > 0; --count) p = PutUvarint(p, v);
  return p;
}
}  // namespace

// Kept out of the loop of WriteDicts, whose calls for every posting of the
// lists the coders write are inlined there and cost far more when not.
[[gnu::noinline]] vesko::Result<bool> InvertedIndexOpaque::WriteStraightList(FileWriter& w, std::string_view term,
                                                                            const ListSlice& slice,
                                                                            std::uint64_t num_docs, bool include_dv,
                                                                            std::uint64_t& offset) {
  // The bytes the coders, the bitmap and the record would write: each
  // stream is its chunk count, the chunks' cumulative ends and the body;
  // the record names both streams and carries the bitmap. Most lists of a
  // batch hold a posting or a few, and setting up, filling and clearing two
  // coders for each cost several times the bytes themselves.
  const InterimFreqNorm* const fns = freq_norms_backing_.data() + slice.fn_start;
  const std::size_t count = slice.fn_len;
  const std::string_view locs(reinterpret_cast<const char*>(locs_backing_.data()) + slice.loc_start, slice.loc_len);
  if (count == 1) {
    if (single_chunk_size_ == 0) {
      VESKO_ASSIGN_OR_RETURN(single_chunk_size_, GetChunkSize(chunk_mode_, 1, num_docs));
    }
    return WriteSinglePosting(w, term, fns[0], locs, num_docs, include_dv, offset);
  }
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t chunk_size, GetChunkSize(chunk_mode_, count, num_docs));
  const std::uint64_t num_chunks = (num_docs - 1) / chunk_size + 1;
  tf_ends_.assign(num_chunks, 0);
  loc_ends_.assign(num_chunks, 0);
  docs_scratch_.resize(count);
  std::uint64_t loc_total = 0;
  tf_body_.resize_and_overwrite(count * 2 * vesko::kMaxVarintLen64, [&](char* buf, std::size_t) {
    auto* const base = reinterpret_cast<std::uint8_t*>(buf);
    std::uint8_t* p = base;
    // Documents ascend, many to a chunk: the chunk is found by division
    // only when a document leaves the last one.
    std::uint64_t chunk = 0;
    std::uint64_t chunk_first = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const InterimFreqNorm& fn = fns[i];
      docs_scratch_[i] = fn.doc;
      if (fn.doc - chunk_first >= chunk_size) {
        chunk = fn.doc / chunk_size;
        chunk_first = chunk * chunk_size;
      }
      const std::uint64_t has_locs = fn.num_locs > 0 ? 1 : 0;
      if (fn.freq > 0) {
        p = PutUvarint(p, fn.freq * 2 + has_locs);
        p = PutUvarint(p, fn.norm);
      } else {
        p = PutUvarint(p, has_locs);
      }
      tf_ends_[chunk] = static_cast<std::uint64_t>(p - base);
      if (fn.num_locs > 0) {
        loc_total += vesko::UvarintSize(fn.loc_bytes) + fn.loc_bytes;
        loc_ends_[chunk] = loc_total;
      }
    }
    return static_cast<std::size_t>(p - base);
  });
  // Otherwise the coders decide, and their errors are reported.
  if (loc_total > 0 && loc_total != locs.size()) return false;
  if (include_dv) {
    for (std::size_t i = 0; i < count; ++i) AppendDocTerm(doc_terms_[fns[i].doc], term);
  }
  // A chunk without postings ends where the one before it does.
  for (std::uint64_t c = 1; c < num_chunks; ++c) {
    tf_ends_[c] = std::max(tf_ends_[c], tf_ends_[c - 1]);
    loc_ends_[c] = std::max(loc_ends_[c], loc_ends_[c - 1]);
  }
  bytes_written_ += tf_body_.size() + loc_total;
  // The bitmap of one container, nearly every list's, is written in place
  // after the record: its size is the header and two bytes a document.
  constexpr std::size_t kMaxArray = 4096;
  const bool one_container = count <= kMaxArray && (docs_scratch_.front() >> 16) == (docs_scratch_.back() >> 16);
  std::size_t bitmap_size = 16 + 2 * count;
  if (!one_container) {
    roaring_buf_.clear();
    AppendSortedDocsBitmap(docs_scratch_, roaring_buf_);
    bitmap_size = roaring_buf_.size();
  }

  const std::uint64_t written = static_cast<std::uint64_t>(w.Count());
  const std::size_t start = pending_.size();
  const std::size_t room = 2 * (num_chunks + 1) * vesko::kMaxVarintLen64 + tf_body_.size() + loc_total +
                           3 * vesko::kMaxVarintLen64 + bitmap_size;
  pending_.resize_and_overwrite(start + room, [&](char* buf, std::size_t) {
    auto* const base = reinterpret_cast<std::uint8_t*>(buf);
    std::uint8_t* p = base + start;
    auto stream = [&](const std::vector<std::uint64_t>& ends, std::string_view body) {
      p = PutUvarint(p, num_chunks);
      for (std::size_t c = 0; c < ends.size();) {
        std::size_t run = c + 1;
        while (run < ends.size() && ends[run] == ends[c]) ++run;
        p = PutRepeatedUvarint(p, ends[c], run - c);
        c = run;
      }
      std::memcpy(p, body.data(), body.size());
      p += body.size();
    };
    const std::uint64_t tf_at = written + static_cast<std::uint64_t>(p - base);
    stream(tf_ends_, tf_body_);
    std::uint64_t loc_at = 0;
    if (loc_total > 0) {
      loc_at = written + static_cast<std::uint64_t>(p - base);
      stream(loc_ends_, locs);
    }
    offset = written + static_cast<std::uint64_t>(p - base);
    p = PutUvarint(p, tf_at);
    p = PutUvarint(p, loc_at);
    p = PutUvarint(p, bitmap_size);
    if (one_container) {
      p = PutOneContainerBitmap(p, docs_scratch_.data(), count);
    } else {
      std::memcpy(p, roaring_buf_.data(), bitmap_size);
      p += bitmap_size;
    }
    return static_cast<std::size_t>(p - base);
  });
  if (pending_.size() >= kPendingFlush) VESKO_RETURN_IF_ERROR(FlushPending(w));
  return true;
}

// The same bytes as WriteStraightList writes for a list of one posting, a
// batch's commonest list: its one chunk of postings is known, every chunk
// before it ends at 0 and every one from it on at the posting's end, and
// its bitmap is one container of one number.
vesko::Result<bool> InvertedIndexOpaque::WriteSinglePosting(FileWriter& w, std::string_view term,
                                                            const InterimFreqNorm& fn, std::string_view locs,
                                                            std::uint64_t num_docs, bool include_dv,
                                                            std::uint64_t& offset) {
  const std::uint64_t chunk_size = single_chunk_size_;
  const std::uint64_t num_chunks = (num_docs - 1) / chunk_size + 1;
  const std::uint64_t chunk = fn.doc / chunk_size;
  const std::uint64_t has_locs = fn.num_locs > 0 ? 1 : 0;
  std::uint8_t tf[2 * vesko::kMaxVarintLen64];
  std::uint8_t* tf_end = tf;
  if (fn.freq > 0) {
    tf_end = PutUvarint(tf_end, fn.freq * 2 + has_locs);
    tf_end = PutUvarint(tf_end, fn.norm);
  } else {
    tf_end = PutUvarint(tf_end, has_locs);
  }
  const auto tf_len = static_cast<std::size_t>(tf_end - tf);
  const std::uint64_t loc_total = has_locs ? vesko::UvarintSize(fn.loc_bytes) + fn.loc_bytes : 0;
  // Otherwise the coders decide, and their errors are reported.
  if (loc_total > 0 && loc_total != locs.size()) return false;
  if (include_dv) AppendDocTerm(doc_terms_[fn.doc], term);
  bytes_written_ += tf_len + loc_total;

  constexpr std::size_t kBitmapSize = 16 + 2;
  const std::uint64_t written = static_cast<std::uint64_t>(w.Count());
  const std::size_t start = pending_.size();
  const std::size_t room =
      2 * (num_chunks + 1) * vesko::kMaxVarintLen64 + tf_len + loc_total + 3 * vesko::kMaxVarintLen64 + kBitmapSize;
  pending_.resize_and_overwrite(start + room, [&](char* buf, std::size_t) {
    auto* const base = reinterpret_cast<std::uint8_t*>(buf);
    std::uint8_t* p = base + start;
    auto stream = [&](std::uint64_t end, const void* body, std::size_t size) {
      p = PutUvarint(p, num_chunks);
      p = PutRepeatedUvarint(p, 0, chunk);
      p = PutRepeatedUvarint(p, end, num_chunks - chunk);
      std::memcpy(p, body, size);
      p += size;
    };
    const std::uint64_t tf_at = written + static_cast<std::uint64_t>(p - base);
    stream(tf_len, tf, tf_len);
    std::uint64_t loc_at = 0;
    if (loc_total > 0) {
      loc_at = written + static_cast<std::uint64_t>(p - base);
      stream(loc_total, locs.data(), locs.size());
    }
    offset = written + static_cast<std::uint64_t>(p - base);
    p = PutUvarint(p, tf_at);
    p = PutUvarint(p, loc_at);
    p = PutUvarint(p, kBitmapSize);
    p = PutOneContainerBitmap(p, &fn.doc, 1);
    return static_cast<std::size_t>(p - base);
  });
  if (pending_.size() >= kPendingFlush) VESKO_RETURN_IF_ERROR(FlushPending(w));
  return true;
}

vesko::Status InvertedIndexOpaque::FlushPending(FileWriter& w) {
  if (pending_.empty()) return vesko::Ok();
  VESKO_RETURN_IF_ERROR(w.Write(pending_));
  pending_.clear();
  return vesko::Ok();
}

vesko::Result<std::uint64_t> InvertedIndexOpaque::WriteCodedList(FileWriter& w, std::string_view term,
                                                                 const ListSlice& slice, std::uint64_t n,
                                                                 bool include_dv, ChunkedIntCoder& tfc,
                                                                 ChunkedIntCoder& locc) {
  const InterimFreqNorm* fns = freq_norms_backing_.data() + slice.fn_start;
  const std::size_t count = slice.fn_len;
  docs_scratch_.resize(count);
  for (std::size_t i = 0; i < count; ++i) docs_scratch_[i] = fns[i].doc;
  VESKO_ASSIGN_OR_RETURN(std::uint64_t chunk_size, GetChunkSize(chunk_mode_, count, n));
  tfc.SetChunkSize(chunk_size, n - 1);
  locc.SetChunkSize(chunk_size, n - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t doc = fns[i].doc;
    const InterimFreqNorm& fn = fns[i];
    const std::uint64_t has_locs = fn.num_locs > 0 ? 1 : 0;
    if (fn.freq > 0) {
      tfc.Add(doc, {fn.freq * 2 + has_locs, std::uint64_t{fn.norm}});
    } else {
      tfc.Add(doc, {has_locs});
    }
    if (fn.num_locs > 0) {
      // The locations of the document, preceded by their length, lie
      // in the list's run as they are to be written.
      locc.AddPlaced(doc, vesko::UvarintSize(fn.loc_bytes) + fn.loc_bytes);
    }
    if (include_dv) AppendDocTerm(doc_terms_[doc], term);
  }
  locc.PlaceBody(std::string_view(reinterpret_cast<const char*>(locs_backing_.data()) + slice.loc_start,
                                  slice.loc_len));
  tfc.Close();
  locc.Close();
  bytes_written_ += tfc.BytesWritten() + locc.BytesWritten();
  std::uint64_t offset = 0;
  if (count > 0) {
    roaring_buf_.clear();
    AppendSortedDocsBitmap(docs_scratch_, roaring_buf_);
    VESKO_ASSIGN_OR_RETURN(offset, WritePostingsBytes(roaring_buf_, tfc, locc, w));
  }
  tfc.Reset();
  locc.Reset();
  return offset;
}

vesko::Status InvertedIndexOpaque::WriteDicts(FileWriter& w) {
  const std::uint64_t n = results_ == nullptr ? 0 : results_->size();
  if (n == 0) return vesko::Ok();
  if (location_overflow_) return vesko::Fail("a term occurrence did not fit the room made for its postings list");
  ChunkedIntCoder tfc(1024, n - 1);
  ChunkedIntCoder locc(1024, n - 1);
  VESKO_RETURN_IF_ERROR(EnsureBuilder());
  single_chunk_size_ = 0;
  pending_.clear();
  const bool straight = !w.has_processor() && g_straight_lists.load(std::memory_order_relaxed);
  doc_terms_.resize(n);
  const std::size_t nf = fields_inv_->size();
  field_addrs_.assign(nf, 0);
  for (std::size_t k = 0; k < nf; ++k) {
    if (k < include_doc_values_.size() && include_doc_values_[k]) {
      for (std::uint64_t m = 0; m < n; ++m) doc_terms_[m].clear();
    }
    const std::string& name = (*fields_inv_)[k];
    const bool include_dv = k < include_doc_values_.size() && include_doc_values_[k];
    if (k < dict_keys_.size()) {
      const auto& keys = dict_keys_[k];
      // Terms come in sorted order, their lists in the order the batch met
      // them: the slice of a term ahead is asked for, then its entries. The
      // terms' bytes, which lie in the documents' analyses and which the
      // sort seldom read, are asked for with the slice.
      for (std::size_t j = 0; j < std::min(keys.size(), kAhead); ++j) vesko::Prefetch(&slices_[keys[j].second]);
      for (std::size_t j = 0; j < keys.size(); ++j) {
        if (j + kAhead < keys.size()) {
          vesko::Prefetch(&slices_[keys[j + kAhead].second]);
          vesko::Prefetch(keys[j + kAhead].first.data());
        }
        if (j + kAhead / 2 < keys.size()) {
          const ListSlice& ahead = slices_[keys[j + kAhead / 2].second];
          vesko::Prefetch(freq_norms_backing_.data() + ahead.fn_start);
          if (ahead.loc_cap > 0) vesko::Prefetch(locs_backing_.data() + ahead.loc_start);
        }
        const auto& [term, p] = keys[j];
        const std::size_t count = slices_[p].fn_len;
        if (count > 0 && straight) {
          std::uint64_t offset = 0;
          VESKO_ASSIGN_OR_RETURN(bool done, WriteStraightList(w, term, slices_[p], n, include_dv, offset));
          if (done) {
            VESKO_RETURN_IF_ERROR(builder_->Insert(term, offset));
            continue;
          }
        }
        if (!pending_.empty()) VESKO_RETURN_IF_ERROR(FlushPending(w));
        VESKO_ASSIGN_OR_RETURN(std::uint64_t offset, WriteCodedList(w, term, slices_[p], n, include_dv, tfc, locc));
        if (offset > 0) VESKO_RETURN_IF_ERROR(builder_->Insert(term, offset));
      }
    }
    if (!pending_.empty()) VESKO_RETURN_IF_ERROR(FlushPending(w));
    VESKO_RETURN_IF_ERROR(builder_->Close());
    const auto dict_offset = static_cast<std::uint64_t>(w.Count());
    const std::string_view fst = w.Process(builder_buf_);
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(fst.size()));
    VESKO_RETURN_IF_ERROR(w.Write(fst));
    bytes_written_ += fst.size();
    builder_buf_.clear();
    VESKO_RETURN_IF_ERROR(builder_->Reset(builder_out_.get()));

    std::uint64_t dv_start = kAllOnes;
    std::uint64_t dv_end = kAllOnes;
    if (include_dv) {
      korvi::FieldIndexingOptions opts;
      if (auto it = fields_options_->find(name); it != fields_options_->end()) opts = it->second;
      ChunkedContentCoder& dvc = dv_coder_;
      dvc.Restart(opts.SkipDVChunking() ? 1 : 1024, n - 1, &w, false, opts.SkipDVCompression());
      for (std::uint64_t m = 0; m < n; ++m) {
        std::string& bytes = doc_terms_[m];
        if (!extra_doc_values_.empty()) {
          if (auto it = extra_doc_values_.find({static_cast<std::uint32_t>(m), static_cast<std::uint16_t>(k)});
              it != extra_doc_values_.end()) {
            for (const std::string& extra : it->second) {
              bytes.append(extra);
              bytes.push_back('\xff');
            }
          }
        }
        if (!bytes.empty()) VESKO_RETURN_IF_ERROR(dvc.Add(m, bytes));
      }
      VESKO_RETURN_IF_ERROR(dvc.Close());
      bytes_written_ += dvc.BytesWritten();
      dv_start = static_cast<std::uint64_t>(w.Count());
      if (auto r = dvc.Write(); !r) return vesko::Fail(r.error());
      dv_end = static_cast<std::uint64_t>(w.Count());
    }
    field_addrs_[k] = static_cast<std::uint64_t>(w.Count());
    record_.clear();
    vesko::AppendUvarint(record_, dv_start);
    vesko::AppendUvarint(record_, dv_end);
    vesko::AppendUvarint(record_, dict_offset);
    VESKO_RETURN_IF_ERROR(w.Write(record_));
  }
  // The buffers of a long list are not kept for the next batch.
  if (tf_body_.capacity() > kPendingFlush) tf_body_ = std::string();
  if (pending_.capacity() > 2 * kPendingFlush) pending_ = std::string();
  return vesko::Ok();
}

vesko::Status InvertedIndexOpaque::EnsureBuilder() {
  if (!builder_) {
    builder_out_ = std::make_unique<tormel::StringOutput>(&builder_buf_);
    VESKO_ASSIGN_OR_RETURN(builder_, tormel::Builder::New(builder_out_.get(), tormel::BuilderOpts{1, 0, 1}));
  }
  return vesko::Ok();
}

vesko::Status InvertedTextSection::Merge(SectionStates& states, const SectionMergeArgs& args) {
  return Opaque(states).Merge(args);
}

InvertedIndexOpaque& InvertedTextSection::Opaque(SectionStates& states) {
  auto& slot = states[kSectionInvertedTextIndex];
  if (!slot) slot = std::make_unique<InvertedIndexOpaque>();
  return static_cast<InvertedIndexOpaque&>(*slot);
}

std::unique_ptr<Resetable> InvertedTextSection::InitOpaque(const SectionWriteState& state) {
  auto o = std::make_unique<InvertedIndexOpaque>();
  o->Set(state);
  return o;
}

std::uint64_t InvertedTextSection::AddrForField(SectionStates& states, int field_id) {
  return Opaque(states).AddrForField(field_id);
}

vesko::Status InvertedTextSection::Persist(SectionStates& states, FileWriter& w) { return Opaque(states).WriteDicts(w); }

void InvertedTextSection::Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field,
                                  std::uint16_t field_id) {
  if (field != nullptr) {
    for (const auto& claim : FieldClaims()) {
      if (claim(*field)) return;
    }
  }
  Opaque(states).Process(doc_num, field, field_id);
}

}  // namespace drux::v17
