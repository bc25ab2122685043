/*
 * Keeps decoded geo indexes per field, hands them out as handles, and lets a background thread
 * throw idle ones away. An open goes from SegmentBase::GeoShapeV2Data, which finds the record's
 * bytes, to LoadOrCreate, which reuses or decodes an entry and wraps it in a GeoData. Handles and
 * opens update two counters in the entry; on each tick Run calls Cleanup on the watched caches,
 * which reads those counters to choose what to erase. Locks nest in the order tick_mu_, m_,
 * watch_mu_, so nothing may wait for a pass while holding m_.
 */
#include "drux/v17/geo_cache.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "drux/v17/inverted.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {

// Weight of the newest tick in an entry's moving average. One minus this, 0.6, is also the highest
// average at which an entry without open handles is evicted.
constexpr double kGeoAlpha = 0.4;
constexpr std::size_t kGeoScoreMapRoom = 100;
// Score maps kept per entry for reuse; more are let go.
constexpr std::size_t kGeoPoolMax = 64;

using ScoreMap = std::unordered_map<std::uint32_t, std::uint64_t>;

// A query's handle on a cache entry. Closing it (or dropping it unclosed)
// gives its reference back once.
class GeoData final : public segment::GeoShapeV2Data {
 public:
  // Does not raise refs: the code that builds a handle has already counted it, and Close gives
  // that count back.
  GeoData(std::shared_ptr<GeoCacheEntry> entry, segment::Bitmap except)
      : entry_(std::move(entry)), except_(std::move(except)) {}
  ~GeoData() override { Close(); }

  vesko::Result<std::string_view> BoundingBox(std::uint32_t geo_doc_id) override {
    return Element(entry_->record.boxes, geo_doc_id, "no bounding box for geo docID {}");
  }
  void Close() override {
    // The exchange lets only the first call lower refs, whether it comes from a caller or the
    // destructor. A second decrement would make an entry that another handle still holds look
    // idle. The record stays readable after Close, since entry_ still shares ownership.
    if (!closed_.exchange(true)) entry_->refs.fetch_sub(1, std::memory_order_acq_rel);
  }
  std::span<const std::uint64_t> CrossCells() const override { return entry_->record.cross_cells.values(); }
  std::span<const std::uint32_t> CrossDocIDs() const override { return entry_->record.cross_ids.values(); }
  std::span<const std::uint32_t> DocNums() const override { return entry_->record.doc_nums.values(); }
  std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> DocScores() const override {
    return {entry_->record.scores_inner.values(), entry_->record.scores_cross.values()};
  }
  const segment::Bitmap& Excluded() const override { return except_; }
  // The caller owns the returned map until it passes it to PutScoreMap. A pooled map is already
  // empty, because it was cleared on its way in.
  ScoreMap* GetScoreMap() override {
    {
      std::lock_guard lock(entry_->pool_mu);
      if (!entry_->pool.empty()) {
        ScoreMap* m = entry_->pool.back().release();
        entry_->pool.pop_back();
        return m;
      }
    }
    auto* m = new ScoreMap;
    m->reserve(std::min<std::uint64_t>(entry_->record.num_docs, kGeoScoreMapRoom));
    return m;
  }
  std::span<const std::uint64_t> InnerCells() const override { return entry_->record.inner_cells.values(); }
  std::span<const std::uint32_t> InnerDocIDs() const override { return entry_->record.inner_ids.values(); }
  std::uint64_t NumDocs() const override { return entry_->record.num_docs; }
  void PutScoreMap(ScoreMap* map) override {
    if (map == nullptr) return;
    // Takes ownership at once, so a map that finds the pool full is freed on return. It is
    // declared before the lock, so that happens after the mutex is released.
    std::unique_ptr<ScoreMap> owned(map);
    owned->clear();
    std::lock_guard lock(entry_->pool_mu);
    if (entry_->pool.size() < kGeoPoolMax) entry_->pool.push_back(std::move(owned));
  }
  vesko::Result<std::string_view> Shape(std::uint32_t geo_doc_id) override {
    return Element(entry_->record.shapes, geo_doc_id, "no shape for geo docID {}");
  }

 private:
  // The element as the reader's processor gives it back; with a processor
  // the view is valid until the next call on this handle.
  vesko::Result<std::string_view> Element(const OffsetsArray& a, std::uint32_t id, std::string_view empty_fmt) {
    if (id >= entry_->record.num_docs) return vesko::Fail("geo docID out of range");
    const std::string_view e = OffsetsElement(a, id);
    // A stored but empty element is reported as an error, so callers never receive an empty view
    // from an unprocessed record.
    if (e.empty()) return vesko::Fail(fmt::format(fmt::runtime(empty_fmt), id));
    if (!entry_->reader->has_processor()) return e;
    VESKO_ASSIGN_OR_RETURN(scratch_, entry_->reader->Process(e));
    return std::string_view(scratch_);
  }

  std::shared_ptr<GeoCacheEntry> entry_;
  // Geo doc ids, not document numbers; GeoExcludedIDs has already translated them.
  segment::Bitmap except_;
  std::atomic<bool> closed_{false};
  std::string scratch_;
};

}  // namespace

bool GeoSecondClock::WaitTick(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The predicate is always false, so a spurious wakeup cannot pass for a tick; only the timeout
  // or a stop request ends the wait.
  cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  return !stop.stop_requested();
}

bool GeoFakeClock::WaitTick(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Coming back here means the pass for the last taken tick is over, which is what Advance waits
  // for. For a first Advance, requested_ becomes 1, taken_ follows, the pass runs, and the next
  // call sets done_ to 1.
  done_ = taken_;
  cv_.notify_all();
  if (!cv_.wait(lock, stop, [&] { return requested_ > taken_; })) return false;
  ++taken_;
  return true;
}

void GeoFakeClock::Advance() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = ++requested_;
  cv_.notify_all();
  // Needs a running timer thread to make progress, so some cache must have been watched before.
  cv_.wait(lock, [&] { return done_ >= target; });
}

GeoEvictionTimer::GeoEvictionTimer(std::unique_ptr<GeoTickClock> clock) : clock_(std::move(clock)) {}

GeoEvictionTimer::~GeoEvictionTimer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

GeoEvictionTimer& GeoEvictionTimer::Default() {
  // Never destroyed: segments may be closed during the process's exit.
  static auto* timer = new GeoEvictionTimer(std::make_unique<GeoSecondClock>());
  return *timer;
}

void GeoEvictionTimer::Watch(GeoIndexCache* cache) {
  std::lock_guard lock(watch_mu_);
  watched_.push_back(cache);
  // The thread keeps running when the last cache leaves, so later watches only add to the list.
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void GeoEvictionTimer::Unwatch(GeoIndexCache* cache) {
  std::lock_guard lock(watch_mu_);
  std::erase(watched_, cache);
}

// Taking the lock and dropping it is the whole wait. Must not be called from inside a pass, whose
// thread already holds tick_mu_.
void GeoEvictionTimer::Quiesce() { std::lock_guard lock(tick_mu_); }

void GeoEvictionTimer::Run(std::stop_token stop) {
  std::vector<GeoIndexCache*> batch;
  while (clock_->WaitTick(stop)) {
    // A cache leaving the timer waits for this lock, so every cache of the
    // batch lives until the pass is over.
    std::lock_guard tick(tick_mu_);
    {
      // Works on a copy because Cleanup may call Unwatch, which takes watch_mu_ itself and would
      // deadlock if it were still held.
      std::lock_guard lock(watch_mu_);
      batch = watched_;
    }
    for (GeoIndexCache* c : batch) c->Cleanup();
  }
}

// Walks both ascending sequences together, so doc_nums must be sorted. With doc_nums {0,0,1,1,2,2}
// and except {1,9}, the walk starts at 1, finds position 2, adds ids 2 and 3, and stops at 9
// because it exceeds the last number, 2.
segment::Bitmap GeoExcludedIDs(const segment::Bitmap* except, std::span<const std::uint32_t> doc_nums) {
  segment::Bitmap out;
  if (except == nullptr || except->isEmpty() || doc_nums.empty()) return out;
  const std::uint32_t first = doc_nums.front();
  const std::uint32_t last = doc_nums.back();
  if (except->maximum() < first || last < except->minimum()) return out;
  auto it = except->begin();
  it.equalorlarger(first);
  std::size_t i = 0;
  for (; it != except->end() && i < doc_nums.size(); ++it) {
    const std::uint32_t d = *it;
    if (d > last) break;
    // Searches from where the previous match ended; excluded numbers ascend, so earlier positions
    // cannot match again.
    i = static_cast<std::size_t>(std::lower_bound(doc_nums.begin() + static_cast<std::ptrdiff_t>(i), doc_nums.end(), d) -
                                 doc_nums.begin());
    while (i < doc_nums.size() && doc_nums[i] == d) out.add(static_cast<std::uint32_t>(i++));
  }
  return out;
}

std::shared_ptr<segment::GeoShapeV2Data> GeoIndexCache::Load(const std::shared_ptr<GeoCacheEntry>& entry,
                                                            const segment::Bitmap* except) {
  entry->sample.fetch_add(1, std::memory_order_relaxed);
  entry->refs.fetch_add(1, std::memory_order_acq_rel);
  return std::make_shared<GeoData>(entry, GeoExcludedIDs(except, entry->record.doc_nums.values()));
}

vesko::Result<std::shared_ptr<segment::GeoShapeV2Data>> GeoIndexCache::LoadOrCreate(
    std::uint16_t field_id, std::string_view bytes, const segment::Bitmap* except, const FileReader& reader,
    std::uint64_t segment_docs) {
  {
    std::shared_lock lock(m_);
    if (closed_) return nullptr;
    if (auto it = cache_.find(field_id); it != cache_.end()) {
      // This copy keeps the entry alive after the unlock, even if a pass erases it from the map
      // meanwhile.
      std::shared_ptr<GeoCacheEntry> entry = it->second;
      lock.unlock();
      return Load(entry, except);
    }
  }
  std::unique_lock lock(m_);
  if (closed_) return nullptr;
  // Another thread may have added the field between the two locks, so look again before decoding.
  if (auto it = cache_.find(field_id); it != cache_.end()) return Load(it->second, except);
  // Decoding under the exclusive lock keeps simultaneous first opens from decoding twice. A
  // failure returns before anything is stored or watched.
  VESKO_ASSIGN_OR_RETURN(GeoRecord record, LoadGeoRecord(reader, bytes, segment_docs));
  decodes_.fetch_add(1, std::memory_order_relaxed);
  auto entry = std::make_shared<GeoCacheEntry>();
  entry->record = std::move(record);
  entry->reader = &reader;
  // Counts the handle built below. Load is not used here because sample already starts at 1 for
  // this opening and would be raised twice.
  entry->refs.store(1, std::memory_order_relaxed);
  // A cache is on the timer's list just while it has entries; Cleanup and Clear undo this under
  // the same lock.
  if (cache_.empty() && !watched_) {
    watched_ = true;
    timer_->Watch(this);
  }
  cache_.emplace(field_id, entry);
  // Computed before the return statement, which moves entry away.
  segment::Bitmap excluded = GeoExcludedIDs(except, entry->record.doc_nums.values());
  return std::shared_ptr<segment::GeoShapeV2Data>(std::make_shared<GeoData>(std::move(entry), std::move(excluded)));
}

bool GeoIndexCache::Cleanup() {
  std::unique_lock lock(m_);
  ticks_.fetch_add(1, std::memory_order_relaxed);
  for (auto it = cache_.begin(); it != cache_.end();) {
    GeoCacheEntry& e = *it->second;
    const auto s = static_cast<double>(e.sample.exchange(0, std::memory_order_acq_rel));
    // An average of zero takes the new count as it is. One opening gives 1 at the first tick and
    // 0.6 at the second, which meets the limit; two openings give 2, 1.2, 0.72 and 0.432, so that
    // entry goes at the fourth.
    e.avg = e.avg == 0 ? s : kGeoAlpha * s + (1 - kGeoAlpha) * e.avg;
    if (e.refs.load(std::memory_order_acquire) <= 0 && e.avg <= 1 - kGeoAlpha) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  if (!cache_.empty()) return false;
  if (watched_) {
    watched_ = false;
    timer_->Unwatch(this);
  }
  return true;
}

void GeoIndexCache::Clear() {
  {
    // Released before Quiesce: a running pass holds tick_mu_ and may be waiting for m_ in Cleanup,
    // so keeping it would deadlock.
    std::unique_lock lock(m_);
    if (closed_) return;
    closed_ = true;
    cache_.clear();
    if (watched_) {
      watched_ = false;
      timer_->Unwatch(this);
    }
  }
  // A tick that picked this cache before it left the timer may still be
  // about to visit it; wait for that pass to end. A cache that has left the
  // timer on its own did so inside a pass, under the same lock.
  timer_->Quiesce();
}

std::size_t GeoIndexCache::Entries() const {
  std::shared_lock lock(m_);
  return cache_.size();
}

bool GeoIndexCache::Watched() const {
  std::shared_lock lock(m_);
  return watched_;
}

vesko::Result<std::shared_ptr<segment::GeoShapeV2Data>> SegmentBase::GeoShapeV2Data(std::string_view field,
                                                                                    const segment::Bitmap* excluded) {
  const std::uint16_t fid = FieldID(field);
  // Field ids from FieldID are one-based, with 0 for an unknown field; the section map and the
  // cache key use the id minus one. An unknown field or one without a geo section yields neither
  // handle nor error.
  if (fid == 0) return nullptr;
  const std::uint64_t addr = fields_sections_map_[fid - 1][kSectionGeoShapeIndex];
  if (addr == 0) return nullptr;
  VESKO_ASSIGN_OR_RETURN(std::string_view bytes, GeoRecordBytes(mem_, addr));
  return geo_cache_->LoadOrCreate(static_cast<std::uint16_t>(fid - 1), bytes, excluded, file_reader_, num_docs_);
}

}  // namespace drux::v17
