/*
 * Walks the postings of a term across the segments of a snapshot as one stream, turning
 * segment-local document numbers into global ids by adding the segment's offset. A reader is
 * opened once, stepped with Next or Advance, and closed. All stepping shares one segment index and
 * one set of values that the last step filled, so what is asked about the current posting must be
 * asked before the next step. Close hands the dictionaries, lists and iterators to the snapshot's
 * pool, from which a later Open for the same field takes them. A separate function visits many
 * terms segment by segment without a reader. Both tally the bytes read for the search's callbacks.
 */
#include "korvi/index/brenix/snapshot_tfr.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/term_cache.h"
#include "korvi/index/brenix/term_table.h"

namespace brenix {

namespace {

// Null counts as zero, so slots that hold no list or iterator yet can be measured like filled
// ones.
std::uint64_t BytesOf(const segment::DiskStatsReporter* r) { return r ? r->BytesRead() : 0; }

void CountStarted(const IndexSnapshot& s) {
  if (s.Parent()) Add(s.Parent()->stats.TotTermSearchersStarted, 1);
}

// Only a non-null entry with Index or Deleted set hides the field; a field that is absent, or
// updated in some other way, stays readable.
bool HidesIndex(const IndexSnapshot& s, const std::string& field) {
  const auto& u = s.GetUpdatedFields();
  if (!u) return false;
  auto it = u->find(field);
  return it != u->end() && it->second && (it->second->Index || it->second->Deleted);
}

// The bytes of a segment freshly opened from its file, counted by the first
// reader over it; 0 for every later one.
std::uint64_t ClaimMmapedBytes(SegmentSnapshot& ss) {
  std::uint32_t one = 1;
  // The plain load spares later readers the costlier exchange once the flag is 0. Of several
  // threads that still see 1, the exchange lets exactly one win, so the bytes are not counted
  // twice.
  if (ss.Mmaped().load(std::memory_order_relaxed) == 1 && ss.Mmaped().compare_exchange_strong(one, 0)) {
    return ss.Segment()->BytesRead();
  }
  return 0;
}

// Hands the bytes a read took to the search's callbacks.
void ReportBytes(const korvi::SearchContext* ctx, std::uint64_t bytes) {
  if (ctx == nullptr) return;
  if (ctx->search_io_stats) ctx->search_io_stats(bytes);
  if (ctx->search_incremental_cost) {
    // A search that names no query type is reported as kGeneric.
    ctx->search_incremental_cost(korvi::SearchIncrementalCostCallbackMsg::kAdd,
                                 ctx->query_type.value_or(korvi::SearchQueryType::kGeneric), bytes);
  }
}

}  // namespace

vesko::Status SnapshotVisitTermsPostings(
    const IndexSnapshot& snapshot, const korvi::SearchContext* context, std::span<const std::string> terms,
    std::string_view field, bool include_freq, bool include_norm, bool include_term_vectors,
    std::span<std::uint64_t> counts, vesko::FunctionRef<vesko::Status(std::size_t, const korvi::TermFieldDoc&)> fn) {
  if (counts.size() != terms.size()) return vesko::Fail("term counts and terms differ in length");
  // The counts are summed over segments, so they must start at zero: a term with 3 postings in one
  // segment and 2 in another ends at 5.
  std::fill(counts.begin(), counts.end(), 0);
  const std::string field_name(field);
  const bool hidden = HidesIndex(snapshot, field_name);
  // A field whose indexing was removed in place reads as the empty field.
  const std::string_view dict_field = hidden ? std::string_view() : field;
  const auto& segs = snapshot.Segments();
  const auto& offsets = snapshot.Offsets();
  std::uint64_t bytes = 0;
  std::unique_ptr<segment::PostingsList> list;
  std::unique_ptr<segment::PostingsIterator> it;
  korvi::TermFieldDoc record;
  vesko::Status status = vesko::Ok();
  for (std::size_t s = 0; s < segs.size() && status; ++s) {
    bytes += ClaimMmapedBytes(*segs[s]);
    auto dict = segs[s]->Segment()->Dictionary(dict_field);
    if (!dict) {
      status = std::unexpected(std::move(dict).error());
      break;
    }
    // The dictionary's figure is a running total, so it is taken before and after the terms and
    // only the growth is added.
    const std::uint64_t dict_before = BytesOf((*dict)->DiskStats());
    // The table is looked up under the real field name, while a hidden field is read through a
    // different dictionary, so its answers would not fit there.
    CachedDocs::TermTablePtr table = hidden ? nullptr : segs[s]->Cache()->FindTermTable(field_name);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      // Cancellation is checked at terms 0, 256, 512 and so on, hence at least once per segment
      // when there are terms. The break leaves only this loop; the failed status then ends the
      // loop over segments.
      if (i % 256 == 0 && !(status = korvi::CheckCancel(context))) break;
      if (table != nullptr && !table->Contains(terms[i])) continue;
      // The previous list is handed back for reuse, as is the iterator below, so one of each can
      // serve all terms and segments.
      auto opened = (*dict)->PostingsList(terms[i], segs[s]->Deleted(), std::move(list));
      if (!opened) {
        status = std::unexpected(std::move(opened).error());
        break;
      }
      list = std::move(*opened);
      // Added before the walk, so if the callback stops early the count still covers the whole
      // list of this segment.
      counts[i] += list->Count();
      it = list->Iterator(include_freq, include_norm, include_term_vectors, std::move(it));
      for (;;) {
        auto next = it->Next();
        if (!next) {
          status = std::unexpected(std::move(next).error());
          break;
        }
        const segment::Posting* p = *next;
        if (p == nullptr) break;
        // One record serves all calls, so it is cleared for each posting and the callback must
        // copy whatever it wants to keep.
        record.Reset();
        record.ID.SetValue(offsets[s] + p->Number());
        if (include_freq) record.Freq = p->Frequency();
        if (include_norm) record.Norm = p->Norm();
        if (include_term_vectors) p->CopyLocations(record.Vectors);
        // A failing callback ends the walk through the status, in the same way as a read error.
        if (!(status = fn(i, record))) break;
      }
      bytes += BytesOf(list.get()) + BytesOf(it.get());
      if (!status) break;
    }
    const std::uint64_t dict_after = BytesOf((*dict)->DiskStats());
    // The comparison keeps the unsigned subtraction from wrapping should the total have shrunk.
    if (dict_after > dict_before) bytes += dict_after - dict_before;
  }
  // Reached on failure too, so bytes read before an error or a cancellation are still reported.
  if (bytes > 0) ReportBytes(context, bytes);
  return status;
}

// Does not call Close: a reader dropped without it counts no finished searcher and gives nothing
// back to the pool.
SnapshotTermFieldReader::~SnapshotTermFieldReader() = default;

vesko::Result<std::unique_ptr<SnapshotTermFieldReader>> SnapshotTermFieldReader::Open(
    std::shared_ptr<IndexSnapshot> snapshot, const korvi::SearchContext* context, std::string_view term,
    std::string_view field, bool include_freq, bool include_norm, bool include_term_vectors) {
  // The constructor is private, which rules out std::make_unique here.
  auto r = std::unique_ptr<SnapshotTermFieldReader>(new SnapshotTermFieldReader());
  r->snapshot_ = std::move(snapshot);
  r->ctx_ = context;
  r->term_.assign(term);
  r->field_.assign(field);
  r->include_freq_ = include_freq;
  r->include_norm_ = include_norm;
  r->include_term_vectors_ = include_term_vectors;
  r->recycle_ = true;
  // A pooled reader of the same field brings its dictionaries and its
  // postings-list and iterator objects.
  if (auto pooled = r->snapshot_->TakePooledTermFieldReader(field)) {
    // With the dictionaries filled in, OpenPostings skips opening them and only looks up the new
    // term.
    r->dicts_ = std::move(pooled->dicts);
    r->postings_ = std::move(pooled->postings);
    r->iterators_ = std::move(pooled->iterators);
  }
  // Needs the field, term and flags set above. On failure the reader is dropped before it is
  // counted as started.
  VESKO_RETURN_IF_ERROR(r->OpenPostings());
  // Bytes read while stepping are tallied only if the caller asked for something beyond document
  // numbers.
  r->update_bytes_read_ = include_freq || include_norm || include_term_vectors;
  CountStarted(*r->snapshot_);
  return r;
}

// The iterator at index i must belong to segment i, since the same index picks the offset. The
// include flags stay false, the postings lists empty and recycle_ false, so Count gives 0 and
// Close returns nothing to the pool.
std::unique_ptr<SnapshotTermFieldReader> SnapshotTermFieldReader::Combined(
    std::shared_ptr<IndexSnapshot> snapshot, std::string_view term,
    std::vector<std::unique_ptr<segment::PostingsIterator>> iterators) {
  auto r = std::unique_ptr<SnapshotTermFieldReader>(new SnapshotTermFieldReader());
  r->snapshot_ = std::move(snapshot);
  r->term_.assign(term);
  r->field_.assign(1, '*');
  r->iterators_ = std::move(iterators);
  r->unadorned_ = true;
  return r;
}

vesko::Status SnapshotTermFieldReader::OpenPostings() {
  const auto& segs = snapshot_->Segments();
  const std::size_t n = segs.size();
  // Dictionaries survive a restart by Advance and a trip through the pool, so they are opened only
  // if there are none. A failure part way leaves fewer than there are segments, which Close checks
  // for.
  if (dicts_.empty()) {
    dicts_.reserve(n);
    // A field whose indexing was removed in place reads as the empty field.
    const std::string_view dict_field = HidesIndex(*snapshot_, field_) ? std::string_view() : field_;
    for (const auto& ss : segs) {
      bytes_read_ += ClaimMmapedBytes(*ss);
      VESKO_ASSIGN_OR_RETURN(auto d, ss->Segment()->Dictionary(dict_field));
      bytes_read_ += BytesOf(d->DiskStats());
      dicts_.push_back(std::move(d));
    }
  }
  // Keeps reused objects in their slots and fills new slots with null.
  postings_.resize(n);
  iterators_.resize(n);
  const bool tables = !HidesIndex(*snapshot_, field_);
  for (std::size_t i = 0; i < n; ++i) {
    // A reused list carries the bytes of its earlier use. One that stood at 400 and stands at 460
    // afterwards adds 60, not 460.
    const std::uint64_t old_pl = BytesOf(postings_[i].get());
    // Many terms read one after the other (an expanded pattern's) are
    // mostly held by one segment each. Where a term table of the field
    // tells that this segment lacks the term, its empty postings are
    // those of a key the dictionary rules out at its first step, instead
    // of a walk down a long shared beginning (addresses of one site).
    std::string_view key = term_;
    if (tables) {
      if (auto table = segs[i]->Cache()->FindTermTable(field_);
          table != nullptr && table->AbsentKey() && !table->Contains(term_)) {
        key = *table->AbsentKey();
      }
    }
    VESKO_ASSIGN_OR_RETURN(postings_[i], dicts_[i]->PostingsList(key, segs[i]->Deleted(), std::move(postings_[i])));
    const std::uint64_t old_it = BytesOf(iterators_[i].get());
    iterators_[i] = postings_[i]->Iterator(include_freq_, include_norm_, include_term_vectors_, std::move(iterators_[i]));
    // Set each time, because a pooled iterator may still carry the choice of its former reader,
    // and a restart must keep this reader's choice.
    iterators_[i]->DeferLocations(defer_vectors_);
    const std::uint64_t new_pl = BytesOf(postings_[i].get());
    const std::uint64_t new_it = BytesOf(iterators_[i].get());
    if (new_pl > old_pl) bytes_read_ += new_pl - old_pl;
    if (new_it > old_it) bytes_read_ += new_it - old_it;
  }
  // Puts the reader before its first posting; the empty id tells Advance that there is no position
  // to go back from.
  segment_offset_ = 0;
  curr_posting_ = nullptr;
  curr_id_.Reset();
  return vesko::Ok();
}

// Copies the values the last step left in values_, so it must run right after that step. Fields
// that were not asked for are left as the caller passed them, except Pending, which is always set
// so that no pointer from an earlier posting remains.
void SnapshotTermFieldReader::Fill(korvi::TermFieldDoc& record, const segment::Posting& posting) const {
  if (include_freq_) record.Freq = values_.freq;
  if (include_norm_) record.Norm = values_.norm;
  if (include_term_vectors_ && !defer_vectors_) posting.CopyLocations(record.Vectors);
  // What PendingVectors answers, handed out with the posting (pointed to,
  // not copied: the step has only just written it).
  record.Pending = include_term_vectors_ && defer_vectors_ && values_.has_pending ? &values_.pending : nullptr;
}

// Returns false if there are no vectors to defer. The choice is applied to the open iterators at
// once and kept in defer_vectors_ for those opened by a restart.
bool SnapshotTermFieldReader::DeferVectors(bool on) {
  if (unadorned_ || !include_term_vectors_) return false;
  defer_vectors_ = on;
  for (auto& it : iterators_) {
    if (it) it->DeferLocations(on);
  }
  return true;
}

vesko::Status SnapshotTermFieldReader::FillVectors(korvi::TermFieldDoc* record) {
  // Without deferral Fill has already copied the vectors, so there is nothing left to do and that
  // is no error.
  if (!include_term_vectors_ || !defer_vectors_ || curr_posting_ == nullptr || record == nullptr) {
    return vesko::Ok();
  }
  return curr_posting_->DecodeLocationsInto(record->Vectors);
}

vesko::Result<bool> SnapshotTermFieldReader::FillPositions(std::vector<korvi::TermPosition>& out,
                                                           std::string_view* field) {
  if (!include_term_vectors_ || !defer_vectors_ || curr_posting_ == nullptr) return false;
  return curr_posting_->PlainPositionsInto(out, field);
}

bool SnapshotTermFieldReader::PendingVectors(korvi::PendingTermVectors* out) {
  // These answers belong to the current posting, so the call must come before the next step.
  if (!include_term_vectors_ || !defer_vectors_ || curr_posting_ == nullptr || !values_.has_pending) return false;
  *out = values_.pending;
  return true;
}

vesko::Result<korvi::TermFieldDoc*> SnapshotTermFieldReader::NextFrom(korvi::TermFieldDoc* record) {
  const auto& offsets = snapshot_->Offsets();
  while (segment_offset_ < iterators_.size()) {
    // A null posting means this segment is used up, and the loop goes on with the next one. At the
    // very end curr_id_ keeps the last match, so a later Advance to that id or an earlier one
    // still restarts.
    VESKO_ASSIGN_OR_RETURN(segment::Posting * p, iterators_[segment_offset_]->NextValues(&values_));
    if (p == nullptr) {
      ++segment_offset_;
      continue;
    }
    record->ID.SetValue(offsets[segment_offset_] + values_.number);
    Fill(*record, *p);
    curr_id_ = record->ID;
    curr_posting_ = p;
    if (update_bytes_read_ && values_.bytes_after > values_.bytes_before) {
      bytes_read_ += values_.bytes_after - values_.bytes_before;
    }
    return record;
  }
  return nullptr;
}

vesko::Status SnapshotTermFieldReader::WalkFreqNorm(vesko::FunctionRef<void(std::uint64_t freq, double norm)> fn) {
  // NextFrom without the record: no id to write per posting, nothing else
  // of the posting copied. The reader ends where those steps would leave it.
  const auto& offsets = snapshot_->Offsets();
  // The id is written once at the end rather than per posting; these two remember whether there
  // was a posting and where the last one lay.
  bool stepped = false;
  std::uint64_t last = 0;
  while (segment_offset_ < iterators_.size()) {
    auto step = iterators_[segment_offset_]->NextValues(&values_);
    if (!step) {
      // The failure is handled by hand because the id of the last good posting must be stored
      // before leaving.
      if (stepped) curr_id_.SetValue(last);
      return vesko::Fail(std::move(step).error());
    }
    segment::Posting* p = *step;
    if (p == nullptr) {
      ++segment_offset_;
      continue;
    }
    curr_posting_ = p;
    stepped = true;
    last = offsets[segment_offset_] + values_.number;
    if (update_bytes_read_ && values_.bytes_after > values_.bytes_before) {
      bytes_read_ += values_.bytes_after - values_.bytes_before;
    }
    // A value that was not asked for is passed as 0.
    fn(include_freq_ ? values_.freq : 0, include_norm_ ? values_.norm : 0);
  }
  if (stepped) curr_id_.SetValue(last);
  return vesko::Ok();
}

vesko::Result<korvi::TermFieldDoc*> SnapshotTermFieldReader::Next(korvi::TermFieldDoc* record) {
  if (record == nullptr) {
    // The reader's own record is made on first need and reused, so a result from a null argument
    // is overwritten by the next such call.
    if (!own_record_) own_record_ = std::make_unique<korvi::TermFieldDoc>();
    record = own_record_.get();
  }
  return NextFrom(record);
}

vesko::Result<korvi::TermFieldDoc*> SnapshotTermFieldReader::Advance(korvi::IndexInternalID id,
                                                                     korvi::TermFieldDoc* record) {
  if (record == nullptr) {
    if (!own_record_) own_record_ = std::make_unique<korvi::TermFieldDoc>();
    record = own_record_.get();
  }
  // Iterators only move forward. Standing at 120, a target of 120 or 90 forces a restart, while
  // 121 does not.
  if (!curr_id_.empty() && curr_id_.Compare(id) >= 0) {
    // The target lies at or before the current position: start again.
    if (unadorned_) {
      for (auto& it : iterators_) {
        if (auto* r = dynamic_cast<ResetablePostingsIterator*>(it.get())) r->ResetIterator();
      }
      segment_offset_ = 0;
      curr_posting_ = nullptr;
      curr_id_.Reset();
    } else {
      // The restart counts as a searcher of its own; from here on nothing is
      // reported to the search's callbacks.
      ReportAndCountFinished();
      ctx_ = nullptr;
      bytes_read_ = 0;
      VESKO_RETURN_IF_ERROR(OpenPostings());
      // Balances the finish just counted, so that the later Close has a start to match.
      CountStarted(*snapshot_);
    }
  }
  // Most targets lie in the segment the reader is in: its bounds are
  // checked before searching the segment table.
  const auto& offsets = snapshot_->Offsets();
  const std::uint64_t target = id.Value();
  std::size_t seg;
  std::uint64_t local;
  // With offsets 0, 100, 250 and the reader in segment 1, target 180 passes and becomes local
  // number 80. The last segment has no upper bound to check.
  if (segment_offset_ < offsets.size() && offsets[segment_offset_] <= target &&
      (segment_offset_ + 1 == offsets.size() || target < offsets[segment_offset_ + 1])) {
    seg = segment_offset_;
    local = target - offsets[seg];
  } else {
    std::tie(seg, local) = snapshot_->SegmentIndexAndLocalDocNumFromGlobal(target);
  }
  if (seg >= iterators_.size()) {
    return vesko::Fail(fmt::format("computed segment index {} out of bounds {}", seg, iterators_.size()));
  }
  // Segments between the old position and the target's are skipped without being stepped.
  segment_offset_ = seg;
  VESKO_ASSIGN_OR_RETURN(segment::Posting * p, iterators_[seg]->AdvanceValues(local, &values_));
  // Nothing at or after the target is left in this segment, so the answer is the first posting of
  // a later one.
  if (p == nullptr) {
    ++segment_offset_;
    return NextFrom(record);
  }
  record->ID.SetValue(offsets[seg] + values_.number);
  Fill(*record, *p);
  curr_id_ = record->ID;
  curr_posting_ = p;
  return record;
}

std::uint64_t SnapshotTermFieldReader::Count() const {
  std::uint64_t n = 0;
  // Sums whole lists, so the result does not depend on how far the reader has moved.
  for (const auto& p : postings_) {
    if (p) n += p->Count();
  }
  return n;
}

void SnapshotTermFieldReader::ReportAndCountFinished() {
  ReportBytes(ctx_, bytes_read_);
  if (snapshot_ && snapshot_->Parent()) Add(snapshot_->Parent()->stats.TotTermSearchersFinished, 1);
}

vesko::Status SnapshotTermFieldReader::Close() {
  // A second call must not report the bytes or count the finish again.
  if (closed_) return vesko::Ok();
  closed_ = true;
  ReportAndCountFinished();
  // A later Open takes any non-empty set of dictionaries as complete, so only a full set, one per
  // segment, may enter the pool.
  if (recycle_ && snapshot_ && dicts_.size() == snapshot_->Segments().size()) {
    // The posting came from an iterator that is about to leave this reader.
    curr_posting_ = nullptr;
    PooledTermFieldReader state{std::move(dicts_), std::move(postings_), std::move(iterators_)};
    // A moved-from vector has no promised content; clearing makes Count and Size see empty ones.
    dicts_.clear();
    postings_.clear();
    iterators_.clear();
    snapshot_->RecycleTermFieldReader(field_, std::move(state));
  }
  return vesko::Ok();
}

// An estimate: the object, its strings, 8 bytes for a set id, and what the lists, iterators and
// current posting report.
std::size_t SnapshotTermFieldReader::Size() const {
  std::size_t n = sizeof(*this) + sizeof(void*) + term_.size() + field_.size() + (curr_id_.empty() ? 0 : 8);
  for (const auto& p : postings_) {
    if (p) n += p->Size();
  }
  for (const auto& it : iterators_) {
    if (it) n += it->Size();
  }
  if (curr_posting_ != nullptr) n += curr_posting_->Size();
  return n;
}

}  // namespace brenix
