/*
 * Resolves the terms of a field to their postings. A Dictionary looks a term up in its transducer
 * and passes the value found to PostingsList::Read, which fills a new or reused list. DictIterator
 * walks the same transducer under an automaton and key bounds, and reads postings only when counts
 * are wanted. Errors travel back as results, while a term that is absent is an ordinary empty
 * answer.
 */
#include "drux/v17/postings.h"

#include "drux/common/key_walk.h"
#include "drux/common/postings_impl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {

vesko::Error Wrapf(std::string_view what, const vesko::Error& cause) {
  return vesko::Error::Wrap(std::string(what), cause);
}

// Walks a segment automaton as a transducer automaton.
class DictIterator final : public segment::DictionaryIterator {
 public:
  DictIterator(const SegmentBase* sb, const tormel::FST* fst, const segment::Automaton* automaton,
               const std::string* start, const std::string* end, bool omit_count)
      : sb_(sb), omit_count_(omit_count), walk_(fst, automaton, start, end) {}

  // Returns null once the walk is past its last key. The entry returned is a member that the next
  // call overwrites, so a caller that keeps one must copy it.
  vesko::Result<const korvi::DictEntry*> Next() override {
    if (walk_.error()) return vesko::Fail(*walk_.error());
    if (!walk_.AtKey()) return nullptr;
    auto [key, value] = walk_.Current();
    entry_.EditDistance = walk_.EditDistance();
    entry_.Term.assign(key);
    entry_.Count = 0;
    if (!omit_count_) {
      // One scratch list serves all terms of the walk, made when the first count is needed. It is
      // read with no excluded documents, so Count ignores any deletions the caller knows of.
      if (!tmp_) tmp_ = std::make_unique<PostingsList>();
      if (auto st = tmp_->Read(sb_, value, nullptr); !st) {
        // The walk is handed the error too, as its error() is what each later call checks first.
        walk_.Stop(st.error());
        return vesko::Fail(st.error());
      }
      entry_.Count = tmp_->Count();
    }
    // Moves on only after the entry is filled. An error met while advancing is reported by the
    // next call, and this entry is still delivered.
    walk_.Advance();
    return &entry_;
  }

 private:
  const SegmentBase* sb_;
  bool omit_count_;
  common::KeyWalk walk_;
  std::unique_ptr<PostingsList> tmp_;
  korvi::DictEntry entry_;
};

}  // namespace

// On success `out` has exactly the n entries that DecodeInto reports. On an error the resize is
// skipped, so its contents should not be used.
vesko::Status SegmentBase::DecodeVectors(std::string_view bytes, std::vector<korvi::TermFieldVector>& out) const {
  std::size_t n = 0;
  VESKO_RETURN_IF_ERROR(PostingsIterator::DecodeInto(this, bytes, out, &n));
  out.resize(n);
  return vesko::Ok();
}

korvi::TermVectorDecoder::Adjacency SegmentBase::FindFollowing(std::string_view first,
                                                               std::string_view second) const {
  return PostingsIterator::FindFollowing(first, second);
}

Dictionary::Dictionary(const SegmentBase* sb, std::string field, std::uint16_t field_id, const tormel::FST* fst)
    : sb_(sb), field_(std::move(field)), field_id_(field_id), fst_(fst) {
  // The reader exists only with a transducer, which is why lookups test fst_ before they
  // dereference it.
  if (fst_ != nullptr) fst_reader_.emplace(fst_->GetReader());
}

int Dictionary::Cardinality() const { return fst_ == nullptr ? 0 : static_cast<int>(fst_->Len()); }

// The lookup has two layers: the outer result tells whether it failed, the inner optional whether
// the term exists.
vesko::Result<bool> Dictionary::Contains(std::string_view term) {
  if (fst_ == nullptr) return false;
  auto v = fst_reader_->Get(term);
  if (!v) return vesko::Fail(Wrapf("tormel err", v.error()));
  return v->has_value();
}

vesko::Result<std::unique_ptr<v17::PostingsList>> Dictionary::PostingsListFromOffset(
    std::uint64_t value, const segment::Bitmap* except, std::unique_ptr<v17::PostingsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::PostingsList>();
  VESKO_RETURN_IF_ERROR(list->Read(sb_, value, except));
  // Counted only after a successful read; a failed one returns above and leaves the total as it
  // was.
  bytes_read_ += list->BytesRead();
  return list;
}

vesko::Result<std::unique_ptr<v17::PostingsList>> Dictionary::PostingsListImpl(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<v17::PostingsList> prealloc) {
  if (fst_ != nullptr) {
    auto v = fst_reader_->Get(term);
    if (!v) return vesko::Fail(Wrapf("tormel err", v.error()));
    if (v->has_value()) return PostingsListFromOffset(**v, except, std::move(prealloc));
  }
  // Reached for a missing term and for the empty dictionary alike: the caller gets an empty list,
  // never null.
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::PostingsList>();
  list->ResetEmpty(sb_, except);
  return list;
}

vesko::Result<std::unique_ptr<segment::PostingsList>> Dictionary::PostingsList(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) {
  std::unique_ptr<v17::PostingsList> reuse;
  // Ownership moves only if the list is of this version's type. One of another type, or null,
  // leaves `reuse` empty; `prealloc` then frees what it holds on return, and a new list is made.
  if (auto* p = dynamic_cast<v17::PostingsList*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    reuse.reset(p);
  }
  VESKO_ASSIGN_OR_RETURN(auto list, PostingsListImpl(term, except, std::move(reuse)));
  return std::unique_ptr<segment::PostingsList>(std::move(list));
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::MakeIterator(const segment::Automaton* automaton,
                                                                      const std::string* start,
                                                                      const std::string* end, bool omit_count) {
  return std::make_unique<DictIterator>(sb_, fst_, automaton, start, end, omit_count);
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::AutomatonIterator(const segment::Automaton* automaton,
                                                                           const std::string* start_key_inclusive,
                                                                           const std::string* end_key_exclusive) {
  return MakeIterator(automaton, start_key_inclusive, end_key_exclusive, false);
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::AutomatonIteratorOmitCount(
    const segment::Automaton* automaton, const std::string* start_key_inclusive,
    const std::string* end_key_exclusive) {
  return MakeIterator(automaton, start_key_inclusive, end_key_exclusive, true);
}

}  // namespace drux::v17

namespace drux::common {

// The member definitions come from postings_impl.h, and these lines emit them here for this
// version. They stand in drux::common because an explicit instantiation must be in a namespace
// that encloses its template.
template class Posting<V17Traits, v17::SegmentBase>;
template class PostingsList<V17Traits, v17::SegmentBase>;
template class PostingsIterator<V17Traits, v17::SegmentBase>;

}  // namespace drux::common
