// What the thesauri of versions 16 and 17 share: the synonym-term map and
// its parsing, the per-segment cache of parsed thesauri, the synonyms lists
// and their iterator, and the lookups of a thesaurus. Each version keeps
// the layout of its thesaurus region (where the map lies, whether blocks
// pass through a processor) and how a list finds its bytes.
#ifndef DRUX_COMMON_THESAURUS_H_
#define DRUX_COMMON_THESAURUS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/bitmap64.h"
#include "drux/common/thesaurus_iterator.h"
#include "tormel/automaton.h"
#include "tormel/fst.h"

namespace drux::common {

// Synonym id to synonym text; the texts view the segment's bytes (or a
// cache entry's processed copy of them).
using SynonymTermMap = std::unordered_map<std::uint32_t, std::string_view>;

// Reads `count` synonym-term map entries (uvarint id, uvarint length, the
// text) from the start of `block` into `map`, which views `block`. Returns
// the bytes the entries took.
vesko::Result<std::uint64_t> ParseSynonymTermMap(std::string_view block, std::uint64_t count, SynonymTermMap* map);

// One segment's parsed thesauri, by field number, kept until the segment
// closes. Lookups share a read lock; a miss parses under the write lock
// after looking again, so a thesaurus is parsed once. A failed parse keeps
// nothing, so a later call tries again.
template <class Entry>
class ThesaurusCache {
 public:
  // The entry and the bytes its parse read.
  using Parsed = std::pair<std::unique_ptr<Entry>, std::uint64_t>;

  // The field's entry, parsed by `parse` on the first call, and the bytes
  // that parse read (0 when the entry was cached).
  vesko::Result<std::pair<const Entry*, std::uint64_t>> LoadOrCreate(
      std::uint16_t field_id, vesko::FunctionRef<vesko::Result<Parsed>()> parse) {
    using R = std::pair<const Entry*, std::uint64_t>;
    {
      std::shared_lock lock(m_);
      if (auto it = cache_.find(field_id); it != cache_.end()) return R(it->second.get(), 0);
    }
    std::unique_lock lock(m_);
    if (auto it = cache_.find(field_id); it != cache_.end()) return R(it->second.get(), 0);
    decodes_.fetch_add(1, std::memory_order_relaxed);
    VESKO_ASSIGN_OR_RETURN(Parsed parsed, parse());
    const Entry* p = parsed.first.get();
    cache_.emplace(field_id, std::move(parsed.first));
    return R(p, parsed.second);
  }
  void Clear() {
    std::unique_lock lock(m_);
    cache_.clear();
  }
  // How many entries were parsed since the segment was made.
  std::uint64_t DecodesForTesting() const { return decodes_.load(std::memory_order_relaxed); }
  std::size_t SizeForTesting() const {
    std::shared_lock lock(m_);
    return cache_.size();
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::uint16_t, std::unique_ptr<Entry>> cache_;
  std::atomic<std::uint64_t> decodes_{0};
};

class Synonym final : public segment::Synonym {
 public:
  std::uint32_t Number() const override { return doc_num_; }
  std::size_t Size() const override { return sizeof(Synonym) + sizeof(void*) + term_.size(); }
  std::string_view Term() const override { return term_; }

 private:
  friend class SynonymsIterator;
  std::string term_;
  std::uint32_t doc_num_ = 0;
};

class SynonymsIterator final : public segment::SynonymsIterator {
 public:
  // The synonym defined by the next document not excluded; null at the end.
  // The object returned is overwritten by the next call.
  vesko::Result<const segment::Synonym*> Next() override;
  std::size_t Size() const override { return sizeof(SynonymsIterator) + sizeof(void*) + next_.Size(); }

 private:
  friend class SynonymsListBase;
  const segment::Bitmap* except_ = nullptr;
  Bitmap64::Iterator actual_;
  const SynonymTermMap* map_ = nullptr;
  Synonym next_;
};

// The synonym values of one term: synonym id in the upper 32 bits, defining
// document in the lower 32. A version's list adds how it reads its bitmap.
class SynonymsListBase : public segment::SynonymsList {
 public:
  std::unique_ptr<segment::SynonymsIterator> Iterator(std::unique_ptr<segment::SynonymsIterator> prealloc) override;
  std::size_t Size() const override;
  const Bitmap64& synonyms() const { return synonyms_; }

 protected:
  // Empties the list (which then yields nothing) and sets what it reads with.
  void Reset(const segment::Bitmap* except, const SynonymTermMap* map);
  // Takes the serialised bitmap `bytes` as the list's values.
  vesko::Status SetBitmap(std::string_view bytes);

 private:
  Bitmap64 synonyms_;
  bool has_bitmap_ = false;
  const segment::Bitmap* except_ = nullptr;
  const SynonymTermMap* map_ = nullptr;
};

// The lookups of one thesaurus over its transducer and synonym-term map.
// `ListT` is the version's synonyms list type; `Derived` provides
// NewEmptyList(reuse, except), which makes or empties a list that yields
// nothing, and SynonymsListFromOffset(offset, except, reuse), which reads
// the list a transducer value names.
template <class Derived, class ListT>
class ThesaurusBase : public segment::Thesaurus {
 public:
  using List = ListT;

  std::unique_ptr<segment::ThesaurusIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                const std::string* start_key_inclusive,
                                                                const std::string* end_key_exclusive) override {
    return NewThesaurusIterator(fst_, automaton, start_key_inclusive, end_key_exclusive);
  }
  vesko::Result<bool> Contains(std::string_view term) override {
    if (!reader_) return false;
    auto v = reader_->Get(term);
    if (!v) return vesko::Fail(vesko::Error::Wrap("tormel err", v.error()));
    return v->has_value();
  }
  vesko::Result<std::unique_ptr<segment::SynonymsList>> SynonymsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::SynonymsList> prealloc) override {
    std::unique_ptr<List> reuse;
    if (auto* p = dynamic_cast<List*>(prealloc.get()); p != nullptr) {
      prealloc.release();
      reuse.reset(p);
    }
    auto& self = static_cast<Derived&>(*this);
    if (reader_) {
      auto v = reader_->Get(term);
      if (!v) return vesko::Fail(vesko::Error::Wrap("tormel err", v.error()));
      if (v->has_value()) {
        VESKO_ASSIGN_OR_RETURN(auto list, self.SynonymsListFromOffset(**v, except, std::move(reuse)));
        return std::unique_ptr<segment::SynonymsList>(std::move(list));
      }
    }
    return std::unique_ptr<segment::SynonymsList>(self.NewEmptyList(std::move(reuse), except));
  }

  const tormel::FST* fst() const { return fst_; }
  const SynonymTermMap* syn_term_map() const { return map_; }
  const std::string& name() const { return name_; }
  std::uint16_t field_id() const { return field_id_; }

 protected:
  // `fst` and `map` null: the empty thesaurus.
  ThesaurusBase(std::string name, std::uint16_t field_id, const tormel::FST* fst, const SynonymTermMap* map)
      : name_(std::move(name)), field_id_(field_id), fst_(fst), map_(map) {
    if (fst_ != nullptr) reader_.emplace(fst_->GetReader());
  }

 private:
  std::string name_;
  std::uint16_t field_id_;
  const tormel::FST* fst_;
  const SynonymTermMap* map_;
  std::optional<tormel::Reader> reader_;
};

// ---- Merging ----

// One input thesaurus of a merged synonym field.
template <class Thes>
struct ThesaurusMergeSource {
  const std::vector<std::uint64_t>* new_doc_nums;
  const segment::Bitmap* drop;
  std::unique_ptr<Thes> thesaurus;
  tormel::FSTIterator<tormel::AlwaysMatch> itr;
  bool done = false;
};

// The inputs of field `name` of `segments` that have a thesaurus with a
// key (an empty thesaurus adds nothing), each with its document number map
// and deletions. `check_closed` runs before each segment is asked.
template <class Thes, class Seg>
vesko::Result<std::vector<ThesaurusMergeSource<Thes>>> ThesaurusMergeSources(
    std::span<Seg* const> segments, std::span<const segment::Bitmap* const> drops,
    const std::vector<std::vector<std::uint64_t>>& new_doc_nums, const std::string& name,
    vesko::FunctionRef<vesko::Status()> check_closed) {
  static const std::vector<std::uint64_t> kNoDocs;
  std::vector<ThesaurusMergeSource<Thes>> sources;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    VESKO_RETURN_IF_ERROR(check_closed());
    VESKO_ASSIGN_OR_RETURN(auto base, segments[k]->Thesaurus(name));
    std::unique_ptr<Thes> thes(static_cast<Thes*>(base.release()));
    if (thes->fst() == nullptr) continue;
    auto itr = thes->fst()->Iterator();
    if (!itr) {
      if (itr.error().Is(tormel::ErrIteratorDone)) continue;
      return vesko::Fail(itr.error());
    }
    const segment::Bitmap* drop = k < drops.size() ? drops[k] : nullptr;
    if (drop != nullptr && drop->isEmpty()) drop = nullptr;
    const auto* map = k < new_doc_nums.size() ? &new_doc_nums[k] : &kNoDocs;
    sources.push_back(ThesaurusMergeSource<Thes>{map, drop, std::move(thes), std::move(*itr)});
  }
  return sources;
}

// Synonym texts of a merged thesaurus by new id, in order of first meeting.
using SynonymIdTexts = std::vector<std::pair<std::uint32_t, std::string>>;
// Hashes synonym texts for lookups by view.
struct SynonymTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Walks the keys of `sources` in ascending order (a key of several inputs
// visits them in input order) and calls `emit` with each key and its
// merged (synonym id << 32 | new document) pairs, which it then clears.
// Documents are renumbered by each input's map, synonyms from 0 in order of
// first meeting; `id_texts` receives the texts of the new ids.
// `check_closed` runs before each key but the first.
template <class Thes>
vesko::Status MergeThesaurusKeys(std::vector<ThesaurusMergeSource<Thes>>& sources,
                                 vesko::FunctionRef<vesko::Status()> check_closed,
                                 vesko::FunctionRef<vesko::Status(const std::string& key, Bitmap64& pairs)> emit,
                                 SynonymIdTexts& id_texts) {
  std::unordered_map<std::string, std::uint32_t, SynonymTextHash, std::equal_to<>> text_ids;
  std::uint32_t next_id = 0;
  id_texts.clear();
  Bitmap64 pairs;
  std::unique_ptr<typename Thes::List> list;
  std::unique_ptr<segment::SynonymsIterator> iter;
  std::string prev;
  bool has_prev = false;
  for (;;) {
    std::string_view low;
    bool any = false;
    for (auto& s : sources) {
      if (s.done) continue;
      const std::string_view k = s.itr.Current().first;
      if (!any || k < low) {
        low = k;
        any = true;
      }
    }
    if (!any) break;
    const std::string key(low);
    if (has_prev && key != prev) {
      VESKO_RETURN_IF_ERROR(check_closed());
      VESKO_RETURN_IF_ERROR(emit(prev, pairs));
      pairs.Clear();
    }
    for (auto& s : sources) {
      if (s.done || s.itr.Current().first != key) continue;
      VESKO_ASSIGN_OR_RETURN(list,
                             s.thesaurus->SynonymsListFromOffset(s.itr.Current().second, s.drop, std::move(list)));
      iter = list->Iterator(std::move(iter));
      for (;;) {
        VESKO_ASSIGN_OR_RETURN(const segment::Synonym* syn, iter->Next());
        if (syn == nullptr) break;
        const std::vector<std::uint64_t>& map = *s.new_doc_nums;
        constexpr std::uint64_t kDropped = ~std::uint64_t{0};
        const std::uint64_t nd = syn->Number() < map.size() ? map[syn->Number()] : kDropped;
        if (nd == kDropped) return vesko::Fail("see hit with dropped docNum");
        std::uint32_t id = 0;
        if (auto it = text_ids.find(syn->Term()); it != text_ids.end()) {
          id = it->second;
        } else {
          id = next_id++;
          text_ids.emplace(std::string(syn->Term()), id);
          id_texts.emplace_back(id, std::string(syn->Term()));
        }
        pairs.Add((std::uint64_t{id} << 32) | static_cast<std::uint32_t>(nd));
      }
      if (auto st = s.itr.Next(); !st) {
        if (!st.error().Is(tormel::ErrIteratorDone)) return vesko::Fail(st.error());
        s.done = true;
      }
    }
    prev = key;
    has_prev = true;
  }
  if (has_prev) {
    VESKO_RETURN_IF_ERROR(emit(prev, pairs));
    pairs.Clear();
  }
  return vesko::Ok();
}

}  // namespace drux::common

#endif  // DRUX_COMMON_THESAURUS_H_
