/*
 * Implements reading, accounting and release for index snapshots. A SnapshotReader holds one
 * counted reference and passes each request to its IndexSnapshot, which turns global document
 * numbers into a segment and a local number and asks that SegmentSnapshot; deletions are
 * subtracted there, not in the segment. When the last reference goes, DecRef drops the search
 * cache, releases the segments and reports the epoch to EngineShared. Search caches of all
 * snapshots draw on one process-wide byte counter, so whatever adds or removes an entry must keep
 * that counter and the snapshot's own total in step. Where m_ and m4_ are held together, m_ is
 * taken first.
 */
#include "korvi/index/brenix/snapshot.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "korvi/index/brenix/snapshot_dict.h"
#include "korvi/index/brenix/snapshot_docvalues.h"
#include "korvi/index/brenix/snapshot_tfr.h"
#include "korvi/index/brenix/value_column.h"

namespace brenix {

void EngineShared::ReportReleased(std::uint64_t epoch) {
  std::lock_guard lock(released_mu_);
  released_.push_back(epoch);
}

// The exchange leaves an empty list behind under the same lock, so an epoch is handed out once for
// each time it was reported.
std::vector<std::uint64_t> EngineShared::TakeReleased() {
  std::lock_guard lock(released_mu_);
  return std::exchange(released_, {});
}

// The check runs with the lock held shared: several callers may ask at once, but SetRootCheck
// waits for them. With no check set the answer is false.
bool EngineShared::IsRoot(const IndexSnapshot* s) {
  std::shared_lock lock(root_check_mu_);
  return root_check_ && root_check_(s);
}

// Once this returns, no call of the previous check is still running, so what that check refers to
// may then be destroyed. The check itself must not call this, or it would wait for its own shared
// lock.
void EngineShared::SetRootCheck(std::function<bool(const IndexSnapshot*)> check) {
  std::unique_lock lock(root_check_mu_);
  root_check_ = std::move(check);
}

// Records are changed in place, so a merge is seen by every map that shares the record. The
// function takes no lock; callers must keep others away from both maps.
void MergeUpdatedFields(std::shared_ptr<UpdatedFields>& target, const std::shared_ptr<UpdatedFields>& incoming) {
  if (!incoming) return;
  if (!target) {
    target = incoming;
    return;
  }
  // Both may be the same map after an earlier call took `incoming` over; inserting while iterating
  // over it could then invalidate the loop.
  if (target == incoming) return;
  for (const auto& [field, info] : *incoming) {
    if (!info) continue;
    auto it = target->find(field);
    if (it == target->end() || !it->second) {
      // Shares the incoming record instead of copying it, so flags added later through either map
      // show in both. A null record already in the target is replaced too.
      target->insert_or_assign(field, info);
      continue;
    }
    korvi::UpdateFieldInfo& mine = *it->second;
    mine.Deleted = mine.Deleted || info->Deleted;
    mine.Store = mine.Store || info->Store;
    mine.Index = mine.Index || info->Index;
    mine.DocValues = mine.DocValues || info->DocValues;
  }
}

// --- SegmentSnapshot ---

void SegmentSnapshot::UpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields) {
  MergeUpdatedFields(updated_fields_, fields);
  // The segment gets the whole merged map, not just the new fields, and gets it again even when
  // this call added nothing.
  if (auto* u = dynamic_cast<segment::UpdatableSegment*>(segment_.get()); u != nullptr && updated_fields_) {
    u->SetUpdatedFields(*updated_fields_);
  }
}

// Reads go to the segment until CountIDRead says that keeping the ids pays off; that call then
// reads them all once and later calls are served from memory. Deletions are not looked at, so a
// deleted document's id is found as well.
vesko::Result<std::string_view> SegmentSnapshot::DocID(std::uint64_t local) const {
  if (const SegmentIDs* ids = cached_docs_->IDs(); ids != nullptr && local < ids->Count()) return ids->Get(local);
  if (cached_docs_->CountIDRead(segment_->Count())) {
    // Every document's id, deleted ones included, as the segment gives it.
    auto ids = std::make_unique<SegmentIDs>();
    bool ok = true;
    for (std::uint64_t n = 0; n < segment_->Count() && ok; ++n) {
      auto id = segment_->DocID(n);
      if (id) {
        ids->Add(*id);
      } else {
        ok = false;
      }
    }
    // Ids are looked up by position, so a list with a failed read in it must not be kept. The
    // failure is not reported here; the read below answers for the one document asked for.
    if (ok) cached_docs_->SetIDs(std::move(ids));
  }
  return segment_->DocID(local);
}

std::uint64_t SegmentSnapshot::Count() const {
  std::uint64_t n = segment_->Count();
  if (deleted_) {
    const std::uint64_t d = deleted_->cardinality();
    // The counts are unsigned: without this test, more deletions than documents would wrap to a
    // huge number instead of giving 0.
    n = d >= n ? 0 : n - d;
  }
  return n;
}

std::uint64_t SegmentSnapshot::CountRoot() const {
  // Searches may ask from several threads; call_once makes the others wait for the first result.
  // Keeping it is right because the segment and its deleted set stay the same for the life of this
  // record.
  std::call_once(root_count_once_, [this] {
    if (auto* nested = dynamic_cast<segment::NestedSegment*>(segment_.get())) {
      root_count_ = nested->CountRoot(deleted_.get());
    } else {
      root_count_ = Count();
    }
  });
  return root_count_;
}

std::string SegmentSnapshot::FilePath() const {
  if (auto* p = dynamic_cast<segment::PersistedSegment*>(segment_.get())) return p->Path();
  return {};
}

// Copies the map and replaces one bitmap, leaving `origins` and its bitmaps untouched, since older
// snapshots may still share them. The other bitmaps are shared, not copied.
std::shared_ptr<const DeletionOrigins> AddDeletionOrigin(const std::shared_ptr<const DeletionOrigins>& origins,
                                                         std::uint64_t origin, segment::Bitmap bits) {
  auto out = origins ? std::make_shared<DeletionOrigins>(*origins) : std::make_shared<DeletionOrigins>();
  auto& slot = (*out)[origin];
  if (slot) bits |= *slot;
  slot = std::make_shared<const segment::Bitmap>(std::move(bits));
  return out;
}

std::shared_ptr<const DeletionOrigins> RenameDeletionOrigins(const std::shared_ptr<const DeletionOrigins>& origins,
                                                             const std::map<std::uint64_t, std::uint64_t>& renamed) {
  if (!origins || renamed.empty()) return origins;
  bool any = false;
  // Looking first avoids a new map when nothing changes, and lets the caller go on sharing the old
  // one.
  for (const auto& [origin, bits] : *origins) any = any || renamed.contains(origin);
  if (!any) return origins;
  auto out = std::make_shared<DeletionOrigins>();
  for (const auto& [origin, bits] : *origins) {
    const auto it = renamed.find(origin);
    // Two old ids may lead to the same new one. With 3 and 5 both renamed to 9, the first bitmap
    // is shared as it is and the second is joined with it into a new one.
    auto& slot = (*out)[it == renamed.end() ? origin : it->second];
    slot = slot ? std::make_shared<const segment::Bitmap>(*slot | *bits) : bits;
  }
  return out;
}

void PurgedDeletions::Add(const PurgedDeletions& more) {
  count += more.count;
  for (const auto& id : more.ids) {
    // `count` has already taken the full number, so it may exceed the number of ids: 8 ids kept
    // and 5 more give 10 ids, while the count still grows by all that `more` counted.
    if (ids.size() >= kIdsKept) break;
    ids.push_back(id);
  }
}

// A document deleted by several batches is counted under each of them, so the counts in `out` may
// add up to more than the size of `deleted`. Without known origins nothing is counted.
void CountPurged(const SegmentSnapshot& ss, const segment::Bitmap& deleted,
                 const std::map<std::uint64_t, std::uint64_t>& renamed, std::uint64_t self, PurgedByBatch& out) {
  if (!ss.Origins() || deleted.isEmpty()) return;
  for (const auto& [origin, bits] : *ss.Origins()) {
    const auto to = renamed.find(origin);
    const std::uint64_t batch = to == renamed.end() ? origin : to->second;
    // The batch is compared after renaming, so that one merged into `self` is recognised by its
    // new id. Deletions a batch made in the segment that holds it are left out too, as both would
    // be lost together.
    if (batch == self || batch == ss.Id()) continue;
    const segment::Bitmap gone = *bits & deleted;
    if (gone.isEmpty()) continue;
    // The entry is made only after the empty test above, so batches with nothing purged do not
    // appear in `out`.
    PurgedDeletions& p = out[batch];
    p.count += gone.cardinality();
    for (std::uint32_t d : gone) {
      if (p.ids.size() >= PurgedDeletions::kIdsKept) break;
      // An id that cannot be read is left out of the examples; its document is already in the
      // count.
      if (auto id = ss.DocID(d); id) p.ids.emplace_back(*id);
    }
  }
}

// The term cache is passed on, so ids and terms already gathered stay in use. The top-level count
// is not carried over; the new record works it out again when asked.
std::shared_ptr<SegmentSnapshot> SegmentSnapshot::WithPurged(const PurgedDeletions& more) const {
  auto next = std::make_shared<SegmentSnapshot>(id_, segment_, deleted_, creator_, stats_, cached_docs_);
  next->CarryUpdatedFields(*this);
  next->SetOrigins(origins_);
  next->Mmaped().store(mmaped_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Without a known earlier count the sum would look complete while it is not, so `more` is
  // dropped and the new record stays unknown.
  if (purged_) {
    auto sum = std::make_shared<PurgedDeletions>(*purged_);
    sum->Add(more);
    next->SetPurged(std::move(sum));
  }
  return next;
}

std::int64_t SegmentSnapshot::FileSize() const {
  const std::string path = FilePath();
  if (path.empty()) return 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t SegmentSnapshot::LiveFileSize() const {
  const auto full = static_cast<double>(FullSize());
  const auto live = static_cast<double>(LiveSize());
  const auto file = static_cast<double>(FileSize());
  // Guards the division and gives 0 for a segment in memory, whose FileSize is 0. Otherwise 1000
  // bytes with 75 of 100 documents live give 1000 * 0.75 = 750.
  if (full <= 0 || live <= 0 || file <= 0) return 0;
  return static_cast<std::int64_t>(file * (live / full));
}

bool SegmentSnapshot::HasVector() const {
  if (!stats_) return false;
  auto all = stats_->Fetch();
  auto it = all.find("num_vectors");
  // An entry that is present but holds nothing counts as no vectors.
  return it != all.end() && !it->second.empty();
}

vesko::Result<segment::Bitmap> SegmentSnapshot::DocNumbers(std::span<const std::string> ids) const {
  VESKO_ASSIGN_OR_RETURN(segment::Bitmap found, segment_->DocNumbers(ids));
  // The segment still knows the ids of deleted documents, so an id whose document here was deleted
  // would otherwise be found under its old number.
  if (deleted_) found -= *deleted_;
  return found;
}

segment::Bitmap SegmentSnapshot::DocNumbersLive() const {
  segment::Bitmap live;
  const std::uint64_t n = segment_->Count();
  // The range leaves out its end: 5 documents give the local numbers 0 to 4.
  if (n > 0) live.addRange(0, n);
  if (deleted_) live -= *deleted_;
  return live;
}

std::size_t SegmentSnapshot::Size() const {
  std::size_t n = segment_->Size();
  if (deleted_) n += deleted_->getSizeInBytes();
  // The cache is shared by the snapshots of this segment, so adding up the sizes of several
  // snapshots counts it more than once.
  n += cached_docs_->Size();
  return n;
}

// --- IndexSnapshot ---

const InternalMap& IndexSnapshot::Internal() const {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const InternalMap* empty = new InternalMap();
  return internal_ ? *internal_ : *empty;
}

void IndexSnapshot::ComputeSize() {
  // Uses capacity, not size, because the vectors own the spare room as well. The result is a fixed
  // figure: segments appended or caches grown later do not change it.
  std::uint64_t n = sizeof(IndexSnapshot) + segments_.capacity() * sizeof(SegmentSnapshotPtr) +
                    offsets_.capacity() * sizeof(std::uint64_t);
  for (const auto& ss : segments_) n += sizeof(SegmentSnapshot) + ss->Size();
  size_ = n;
}

void IndexSnapshot::AddRef() {
  std::lock_guard lock(m_);
  ++refs_;
}

void IndexSnapshot::UpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields) {
  {
    std::lock_guard lock(m_);
    MergeUpdatedFields(updated_fields_, fields);
    // A segment without a map of its own takes the snapshot's map itself. On a later call both
    // sides are then the same map, and the merge for that segment ends at once.
    for (const auto& ss : segments_) ss->UpdateFieldsInfo(updated_fields_);
  }
  // What searches derived may now read differently.
  std::lock_guard lock(m4_);
  DropSearchCacheLocked();
}

void IndexSnapshot::MergeUpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields) {
  MergeUpdatedFields(updated_fields_, fields);
}

std::int64_t IndexSnapshot::RefsForTesting() {
  std::lock_guard lock(m_);
  return refs_;
}

// The reference lock is held to the end, so RefsForTesting or a second release waits until the
// segments have been let go. A new snapshot starts with one reference, which its creator must
// release.
vesko::Status IndexSnapshot::DecRef() {
  std::lock_guard lock(m_);
  if (refs_ <= 0) return vesko::Fail("index snapshot released more often than referenced");
  if (--refs_ > 0) return vesko::Ok();
  {
    // No search reads this snapshot again: its cache is only weight.
    std::lock_guard cache_lock(m4_);
    DropSearchCacheLocked();
  }
  vesko::Status result = vesko::Ok();
  for (const auto& ss : segments_) {
    auto s = ss->Segment()->DecRef();
    // One failure does not stop the loop, or the remaining segments would keep their references.
    // Later failures are dropped in favour of the first.
    if (!s && result) result = std::move(s);
  }
  // Comes after the segments are released, so the epoch is not offered for removal while this
  // snapshot still holds references to them. It is reported even if a release failed.
  if (parent_) parent_->ReportReleased(epoch_);
  return result;
}

vesko::Result<std::int64_t> IndexSnapshot::FieldCardinality(std::string_view field) {
  {
    std::shared_lock lock(m3_);
    if (auto it = field_cardinality_.find(std::string(field)); it != field_cardinality_.end()) return it->second;
  }
  std::unique_lock lock(m3_);
  // Another thread may have stored the count between the two locks. The exclusive lock is then
  // held while the dictionary is opened, so the work for one field is not done twice, but other
  // fields wait as well.
  if (auto it = field_cardinality_.find(std::string(field)); it != field_cardinality_.end()) return it->second;
  VESKO_ASSIGN_OR_RETURN(auto dict, SnapshotFieldDictAll(*this, field));
  const std::int64_t n = dict->Cardinality();
  field_cardinality_.emplace(std::string(field), n);
  return n;
}

std::uint64_t IndexSnapshot::DocCount() const {
  std::uint64_t n = 0;
  for (const auto& ss : segments_) n += ss->CountRoot();
  return n;
}

// Finds the first offset above `global` and steps back one. With offsets 0, 10, 10 and global 10
// that is the end, so the answer is segment 2, local 0: the empty segment 1 is passed over. A
// number past the last document still lands in the last segment, so callers must check the local
// number.
std::pair<std::size_t, std::uint64_t> IndexSnapshot::SegmentIndexAndLocalDocNumFromGlobal(
    std::uint64_t global) const {
  auto it = std::upper_bound(offsets_.begin(), offsets_.end(), global);
  std::size_t i = static_cast<std::size_t>(it - offsets_.begin());
  if (i == 0) return {0, global};  // no segments
  --i;
  return {i, global - offsets_[i]};
}

std::set<std::string> IndexSnapshot::DiskSegmentsPaths() const {
  std::set<std::string> out;
  for (const auto& ss : segments_) {
    std::string p = ss->FilePath();
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

double IndexSnapshot::ReClaimableDocsRatio() const {
  std::uint64_t total = 0;
  std::uint64_t live = 0;
  for (const auto& ss : segments_) {
    // Segments in memory have no file from which a merge could win back space, so their documents
    // stay out of both sums.
    if (dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()) == nullptr) continue;
    total += static_cast<std::uint64_t>(ss->FullSize());
    live += ss->Count();
  }
  if (total == 0) return 0;
  return static_cast<double>(total - live) / static_cast<double>(total);
}

void IndexSnapshot::UpdateIOStats(std::uint64_t bytes) const {
  if (parent_) Add(parent_->stats.TotBytesReadAtQueryTime, bytes);
}

std::optional<PooledTermFieldReader> IndexSnapshot::TakePooledTermFieldReader(std::string_view field) {
  std::lock_guard lock(m2_);
  auto it = field_tfrs_.find(field);
  if (it == field_tfrs_.end() || it->second.empty()) return std::nullopt;
  // Moved out, not shared: the caller is then the sole owner of the dictionaries and iterators,
  // which keep state between reads.
  PooledTermFieldReader r = std::move(it->second.back());
  it->second.pop_back();
  return r;
}

void IndexSnapshot::RecycleTermFieldReader(std::string_view field, PooledTermFieldReader state) {
  if (!parent_) return;
  const std::int64_t threshold = parent_->field_tfr_cache_threshold.load(std::memory_order_relaxed);
  if (threshold <= 0) return;
  // Readers of an older snapshot would never be asked for again. The root
  // is read before m2 is taken; the two locks are never held together.
  if (!parent_->IsRoot(this)) return;
  std::lock_guard lock(m2_);
  auto& list = field_tfrs_[std::string(field)];
  // When the list is full the state is destroyed with the parameter. With a threshold of 2, a
  // third closed reader of the same field is not kept.
  if (static_cast<std::int64_t>(list.size()) < threshold) list.push_back(std::move(state));
}

std::size_t IndexSnapshot::PooledTermFieldReadersForTesting(std::string_view field) {
  std::lock_guard lock(m2_);
  auto it = field_tfrs_.find(field);
  return it == field_tfrs_.end() ? 0 : it->second.size();
}

std::shared_ptr<const void> IndexSnapshot::SearchCached(std::string_view key) {
  std::lock_guard lock(m4_);
  auto it = search_cache_.find(key);
  if (it == search_cache_.end()) return nullptr;
  // Moves the key to the most recently used end. splice relinks the node without copying it, so
  // the iterator stored in the entry stays valid.
  search_cache_order_.splice(search_cache_order_.end(), search_cache_order_, it->second.used);
  return it->second.value;
}

namespace {

// Shared by the snapshots of all engines in the process. The default is 32 * 1,048,576 =
// 33,554,432 bytes.
std::atomic<std::size_t> search_cache_limit{std::size_t{32} << 20};
std::atomic<std::size_t> search_cache_held{0};

// Takes `bytes` of the shared budget when they fit under `limit`.
bool ReserveSearchCacheBytes(std::size_t bytes, std::size_t limit) {
  std::size_t held = search_cache_held.load(std::memory_order_relaxed);
  do {
    // `held` is compared first because the limit may have been lowered below it, and the unsigned
    // difference would then wrap. With limit 100 and 70 held, 30 bytes fit and 31 do not. A failed
    // exchange reloads `held`, so the test is repeated with the current figure.
    if (held > limit || bytes > limit - held) return false;
  } while (!search_cache_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

void SetSearchCacheLimit(std::size_t bytes) { search_cache_limit.store(bytes, std::memory_order_relaxed); }
std::size_t SearchCacheLimit() { return search_cache_limit.load(std::memory_order_relaxed); }
std::size_t SearchCacheBytes() { return search_cache_held.load(std::memory_order_relaxed); }

// Gives back what is still counted. After the last DecRef that is normally 0, but a value stored
// later through a pointer that remained would otherwise stay in the budget for good.
IndexSnapshot::~IndexSnapshot() { search_cache_held.fetch_sub(search_cache_bytes_, std::memory_order_relaxed); }

// The caller must hold m4_. The total is subtracted before it is reset, so a second call takes
// nothing more from the budget.
void IndexSnapshot::DropSearchCacheLocked() {
  search_cache_held.fetch_sub(search_cache_bytes_, std::memory_order_relaxed);
  search_cache_.clear();
  search_cache_order_.clear();
  search_cache_bytes_ = 0;
}

void IndexSnapshot::SearchCache(std::string_view key, std::shared_ptr<const void> value, std::size_t bytes) {
  const std::size_t limit = SearchCacheLimit();
  // Half of the limit itself is still accepted: under 32 MiB, a value of 16 MiB passes. The test
  // for 0 is needed because a value of 0 bytes would pass the size test.
  if (value == nullptr || limit == 0 || bytes > limit / 2) return;
  std::lock_guard lock(m4_);
  // The first value stored under a key stays and its place in the order does not change;
  // SearchCached is what marks it as used.
  if (search_cache_.contains(key)) return;
  // Needs a non-empty list. The front key is used to find the entry before it is popped, and both
  // byte totals go down by the size recorded when the value was stored.
  const auto drop_oldest = [this] {
    auto it = search_cache_.find(search_cache_order_.front());
    search_cache_bytes_ -= it->second.bytes;
    search_cache_held.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    search_cache_.erase(it);
    search_cache_order_.pop_front();
  };
  // Other snapshots hold so much that dropping all of this one's values
  // would not make room: keep what it has.
  if (search_cache_held.load(std::memory_order_relaxed) - search_cache_bytes_ + bytes > limit) return;
  while (search_cache_order_.size() >= kMaxSearchCacheEntries) drop_oldest();
  // The check above was a single look at a counter that other snapshots change at the same time,
  // so room is claimed here in one atomic step, dropping an old value after each refusal.
  while (!ReserveSearchCacheBytes(bytes, limit)) {
    // Other snapshots hold the rest of the budget: this one keeps nothing more.
    if (search_cache_order_.empty()) return;
    drop_oldest();
  }
  // The key goes into the list first because the entry stores an iterator to its place there. The
  // budget was already charged by the reservation, so just the snapshot's own total is raised
  // below.
  search_cache_order_.emplace_back(key);
  search_cache_.emplace(std::string(key), SearchCacheEntry{std::move(value), bytes, std::prev(search_cache_order_.end())});
  search_cache_bytes_ += bytes;
}

// --- engine fall-back for internal values ---

vesko::Result<std::optional<std::string>> EngineGetInternal(std::string_view key) {
  // This key gives an error instead of an absent value, so a caller cannot take it for one that
  // was never stored.
  if (key == "c") return vesko::Fail("get on SkornTrainCompleteKey is not supported with this build");
  return std::optional<std::string>();
}

// --- SnapshotReader ---

namespace {

// Walks per-segment bitmaps of local numbers in segment order, handing out
// global numbers.
class SnapshotDocIDReader final : public korvi::DocIDReader {
 public:
  SnapshotDocIDReader(IndexSnapshotPtr snapshot, std::vector<segment::Bitmap> bitmaps)
      : snapshot_(std::move(snapshot)), bitmaps_(std::move(bitmaps)) {
    // The iterator points into bitmaps_, which therefore must not change after construction.
    // Without bitmaps it stays unset, and the loop in Next never reaches it.
    if (!bitmaps_.empty()) it_.emplace(bitmaps_[0].begin());
  }

  vesko::Result<korvi::IndexInternalID> Next() override {
    while (segment_ < bitmaps_.size()) {
      if (*it_ != bitmaps_[segment_].end()) {
        const std::uint64_t local = **it_;
        ++*it_;
        // Offsets and bitmaps share the segment index, so there must be one bitmap per segment,
        // empty ones included. With offset 100, local number 7 comes out as 107.
        return korvi::IndexInternalID(snapshot_->Offsets()[segment_] + local);
      }
      ++segment_;
      if (segment_ < bitmaps_.size()) it_.emplace(bitmaps_[segment_].begin());
    }
    // An empty id marks the end, and further calls give it again.
    return korvi::IndexInternalID();
  }

  // Steps through the ids one by one, so the cost grows with the distance. It starts after the
  // last id handed out and never goes back, even for a smaller target.
  vesko::Result<korvi::IndexInternalID> Advance(korvi::IndexInternalID target) override {
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID id, Next());
      if (id.empty() || id.Compare(target) >= 0) return id;
    }
  }

  // Has nothing to release: the bitmaps are its own, and the snapshot is held by plain shared
  // pointer, not by a counted reference.
  vesko::Status Close() override { return vesko::Ok(); }
  std::size_t Size() const override { return sizeof(*this) + sizeof(void*); }

 private:
  IndexSnapshotPtr snapshot_;
  std::vector<segment::Bitmap> bitmaps_;
  std::size_t segment_ = 0;
  std::optional<segment::Bitmap::const_iterator> it_;
};

}  // namespace

vesko::Status SnapshotReader::CheckOpen() const {
  if (!ref_) return vesko::Fail("index reader is closed");
  return vesko::Ok();
}

// Release empties the reference before counting down, so a second Close, or the destructor after
// it, succeeds without releasing again.
vesko::Status SnapshotReader::Close() { return ref_.Release(); }

vesko::Result<std::shared_ptr<const korvi::SpatialAnalyzerPlugin>> SnapshotReader::GetSpatialAnalyzerPlugin(
    std::string_view type) {
  // The requested type serves just for the message. There is no open check, as the plugin belongs
  // to the reader and outlasts Close.
  if (!spatial_plugin_) return vesko::Fail(fmt::format("no spatial plugin type: {} found", type));
  return spatial_plugin_;
}

vesko::Result<std::uint64_t> SnapshotReader::DocCount() {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return ref_->DocCount();
}

vesko::Result<std::unique_ptr<korvi::DocIDReader>> SnapshotReader::DocIDReaderAll() {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  std::vector<segment::Bitmap> bitmaps;
  bitmaps.reserve(ref_->Segments().size());
  // The live sets are worked out here for all segments, so the cost comes when the reader is
  // opened and not while it is read.
  for (const auto& ss : ref_->Segments()) bitmaps.push_back(ss->DocNumbersLive());
  return std::make_unique<SnapshotDocIDReader>(ref_.get(), std::move(bitmaps));
}

vesko::Result<std::unique_ptr<korvi::DocIDReader>> SnapshotReader::DocIDReaderOnly(std::span<const std::string> ids) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  std::vector<segment::Bitmap> bitmaps;
  bitmaps.reserve(ref_->Segments().size());
  for (const auto& ss : ref_->Segments()) {
    // A lookup that fails in one segment fails the whole call. An id that is found nowhere is no
    // error; it adds no number to the bitmaps.
    VESKO_ASSIGN_OR_RETURN(segment::Bitmap b, ss->DocNumbers(ids));
    bitmaps.push_back(std::move(b));
  }
  return std::make_unique<SnapshotDocIDReader>(ref_.get(), std::move(bitmaps));
}

vesko::Result<std::unique_ptr<korvi::DocValueReader>> SnapshotReader::DocValueReader(
    std::span<const std::string> fields) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return std::unique_ptr<korvi::DocValueReader>(std::make_unique<SnapshotDocValueReader>(ref_.get(), fields));
}

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotReader::Document(std::string_view id) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotDocument(ref_.get(), id);
}

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotReader::DocumentFieldsAt(korvi::IndexInternalID internal,
                                                                                 std::string_view id,
                                                                                 FieldFilter keep) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotDocumentAt(ref_.get(), internal, id, keep);
}

vesko::Result<std::optional<std::uint64_t>> SnapshotReader::VisitDocumentFieldsAt(korvi::IndexInternalID internal,
                                                                                  std::string_view id,
                                                                                  FieldFilter keep,
                                                                                  StoredFieldSink sink,
                                                                                  vesko::FunctionRef<void()> restart) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotVisitDocumentAt(ref_.get(), internal, id, keep, sink, restart);
}

vesko::Result<std::string> SnapshotReader::ExternalID(korvi::IndexInternalID id) {
  std::string out;
  VESKO_RETURN_IF_ERROR(ExternalIDInto(id, out));
  return out;
}

// Overwrites `out` on success, so a caller can use one string for many ids. It is left as it was
// on failure.
vesko::Status SnapshotReader::ExternalIDInto(korvi::IndexInternalID id, std::string& out) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  const auto& segs = ref_->Segments();
  auto [i, local] = ref_->SegmentIndexAndLocalDocNumFromGlobal(id.Value());
  // The index can be out of range just when there are no segments. A number beyond the last
  // document is left to the DocID call and the test for an empty id.
  if (i >= segs.size()) return vesko::Fail(fmt::format("document number {} not found", id.Value()));
  VESKO_ASSIGN_OR_RETURN(std::string_view ext, segs[i]->DocID(local));
  if (ext.empty()) return vesko::Fail(fmt::format("document number {} not found", id.Value()));
  out.assign(ext);
  return vesko::Ok();
}

void SnapshotReader::PrefetchExternalIDs(std::span<const korvi::IndexInternalID> ids) {
  // Prefetching is a hint, so a closed reader does nothing here instead of reporting an error.
  if (!ref_) return;
  const auto& segs = ref_->Segments();
  // All the index entries first, then all the records: by the time the
  // second round reads an entry it has had the first round to arrive.
  for (int stage = 0; stage < 2; ++stage) {
    for (const korvi::IndexInternalID& id : ids) {
      if (id.empty()) continue;
      auto [i, local] = ref_->SegmentIndexAndLocalDocNumFromGlobal(id.Value());
      if (i < segs.size()) segs[i]->PrefetchDocID(local, stage);
    }
  }
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotReader::FieldDict(std::string_view field) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictAll(*ref_, field);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotReader::FieldDictPrefix(std::string_view field,
                                                                                 std::string_view prefix) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictPrefix(*ref_, field, prefix);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotReader::FieldDictRange(std::string_view field,
                                                                                std::string_view start,
                                                                                std::string_view end) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictRange(*ref_, field, start, end);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotReader::FieldDictRegexp(std::string_view field,
                                                                                 std::string_view pattern) {
  // Builds the automaton along with the dictionary and lets it go, so both calls share one path
  // and one open check.
  VESKO_ASSIGN_OR_RETURN(auto both, FieldDictRegexpAutomaton(field, pattern));
  return std::move(both.first);
}

vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
SnapshotReader::FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern) {
  // Without a token the search for matching terms cannot be cancelled.
  return FieldDictRegexpAutomaton(field, pattern, nullptr);
}

vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
SnapshotReader::FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern,
                                         const vesko::CancelToken* cancel) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictRegexp(*ref_, field, pattern, cancel);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotReader::FieldDictFuzzy(std::string_view field,
                                                                                std::string_view term, int fuzziness,
                                                                                std::string_view prefix) {
  VESKO_ASSIGN_OR_RETURN(auto both, FieldDictFuzzyAutomaton(field, term, fuzziness, prefix));
  return std::move(both.first);
}

vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::FuzzyAutomaton>>>
SnapshotReader::FieldDictFuzzyAutomaton(std::string_view field, std::string_view term, int fuzziness,
                                        std::string_view prefix) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictFuzzy(*ref_, field, term, fuzziness, prefix);
}

vesko::Result<std::unique_ptr<korvi::FieldDictContains>> SnapshotReader::FieldDictContains(std::string_view field) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotFieldDictContains(*ref_, field);
}

vesko::Result<std::int64_t> SnapshotReader::FieldCardinality(std::string_view field) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return ref_->FieldCardinality(field);
}

std::shared_ptr<const void> SnapshotReader::SnapshotCached(std::string_view key) {
  // A closed reader answers as if the key were not cached, and SnapshotCache drops the value, so
  // callers need no error path.
  return ref_ ? ref_->SearchCached(key) : nullptr;
}

void SnapshotReader::SnapshotCache(std::string_view key, std::shared_ptr<const void> value, std::size_t bytes) {
  if (ref_) ref_->SearchCache(key, std::move(value), bytes);
}

vesko::Result<std::unique_ptr<korvi::ValueColumn>> SnapshotReader::Column(std::string_view field,
                                                                          std::string_view chooser_key,
                                                                          korvi::ValueChooser& chooser) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotValueColumn(*ref_, field, chooser_key, chooser);
}

bool SnapshotReader::ColumnMade(std::string_view field, std::string_view chooser_key) {
  if (!CheckOpen()) return false;
  return SnapshotValueColumnMade(*ref_, field, chooser_key);
}

vesko::Result<std::vector<std::string>> SnapshotReader::Fields() {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& ss : ref_->Segments()) {
    for (auto& f : ss->Fields()) {
      // The set copies the name before it is moved into the result, so the move does no harm.
      // Names come out in the order in which the segments first give them, not sorted.
      if (seen.insert(f).second) out.push_back(std::move(f));
    }
  }
  return out;
}

vesko::Result<std::string> SnapshotReader::GetInternal(std::string_view key) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  const InternalMap& m = ref_->Internal();
  // The snapshot's own map comes first; the engine is asked just for keys missing from it.
  if (auto it = m.find(key); it != m.end()) return it->second;
  VESKO_ASSIGN_OR_RETURN(auto v, EngineGetInternal(key));
  // A key stored nowhere reads as an empty string, which the caller cannot tell from a stored
  // empty value.
  return v.value_or(std::string());
}

vesko::Result<korvi::IndexInternalID> SnapshotReader::InternalID(std::string_view id) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  const std::string ids[1] = {std::string(id)};
  const auto& segs = ref_->Segments();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    VESKO_ASSIGN_OR_RETURN(segment::Bitmap b, segs[i]->DocNumbers(ids));
    // Stops at the first segment with a live match. With offset 50 and lowest local number 3 the
    // id is 53; if no segment has one, the empty id below means not found, not an error.
    if (!b.isEmpty()) return korvi::IndexInternalID(ref_->Offsets()[i] + b.minimum());
  }
  return korvi::IndexInternalID();
}

vesko::Status SnapshotReader::VisitTermsPostings(
    const korvi::SearchContext* context, std::span<const std::string> terms, std::string_view field,
    bool include_freq, bool include_norm, bool include_term_vectors, std::span<std::uint64_t> counts,
    vesko::FunctionRef<vesko::Status(std::size_t, const korvi::TermFieldDoc&)> fn) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotVisitTermsPostings(*ref_.get(), context, terms, field, include_freq, include_norm,
                                    include_term_vectors, counts, fn);
}

vesko::Result<std::unique_ptr<korvi::TermFieldReader>> SnapshotReader::TermFieldReader(
    const korvi::SearchContext* context, std::string_view term, std::string_view field, bool includeFreq,
    bool includeNorm, bool includeTermVectors) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  VESKO_ASSIGN_OR_RETURN(auto r, SnapshotTermFieldReader::Open(ref_.get(), context, term, field, includeFreq,
                                                               includeNorm, includeTermVectors));
  // Names the interface type, because Open gives a pointer to the concrete reader.
  return std::unique_ptr<korvi::TermFieldReader>(std::move(r));
}

}  // namespace brenix
