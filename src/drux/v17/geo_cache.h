// The per-segment cache of opened geo indexes: one entry per field, decoded
// once while in use and shared by the handles that queries hold. Idle
// entries are evicted by one process-wide timer thread that ticks every
// cache holding entries once a second; each entry keeps a moving average of
// how often it is opened, and an entry that nobody holds and that is opened
// rarely enough leaves the cache.
#ifndef DRUX_V17_GEO_CACHE_H_
#define DRUX_V17_GEO_CACHE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/geo_section.h"
#include "drux/v17/writer.h"

namespace drux::v17 {

class GeoIndexCache;

// What paces the eviction timer.
class GeoTickClock {
 public:
  virtual ~GeoTickClock() = default;
  // Blocks until the next tick; false when `stop` was requested first.
  virtual bool WaitTick(std::stop_token stop) = 0;
};

// Ticks once a second of real time.
class GeoSecondClock final : public GeoTickClock {
 public:
  bool WaitTick(std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A clock for tests: a tick happens when Advance is called, and Advance
// returns once the timer has finished that tick.
class GeoFakeClock final : public GeoTickClock {
 public:
  bool WaitTick(std::stop_token stop) override;
  void Advance();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t requested_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t done_ = 0;
};

// The thread that ticks every watched cache. Started on the first watch.
class GeoEvictionTimer {
 public:
  explicit GeoEvictionTimer(std::unique_ptr<GeoTickClock> clock);
  // Waits for a tick in progress and stops the thread.
  ~GeoEvictionTimer();
  GeoEvictionTimer(const GeoEvictionTimer&) = delete;
  GeoEvictionTimer& operator=(const GeoEvictionTimer&) = delete;

  // The process-wide timer on the real clock.
  static GeoEvictionTimer& Default();
  GeoTickClock& clock() { return *clock_; }

 private:
  friend class GeoIndexCache;
  void Watch(GeoIndexCache* cache);
  void Unwatch(GeoIndexCache* cache);
  // Returns once no tick is visiting a cache that is no longer watched.
  void Quiesce();
  void Run(std::stop_token stop);

  std::unique_ptr<GeoTickClock> clock_;
  std::mutex watch_mu_;  // guards watched_ and the thread's start
  std::vector<GeoIndexCache*> watched_;
  std::mutex tick_mu_;  // held for a whole tick
  std::jthread thread_;
};

// Shared by a cache and the handles on it.
struct GeoCacheEntry {
  GeoRecord record;
  const FileReader* reader = nullptr;
  double avg = 0;                       // guarded by the cache's lock
  std::atomic<std::uint64_t> sample{1};  // openings since the last tick
  std::atomic<std::int64_t> refs{0};     // open handles

  std::mutex pool_mu;
  std::vector<std::unique_ptr<std::unordered_map<std::uint32_t, std::uint64_t>>> pool;
};

class GeoIndexCache {
 public:
  explicit GeoIndexCache(GeoEvictionTimer* timer = &GeoEvictionTimer::Default()) : timer_(timer) {}
  ~GeoIndexCache() { Clear(); }
  GeoIndexCache(const GeoIndexCache&) = delete;
  GeoIndexCache& operator=(const GeoIndexCache&) = delete;

  // A handle on the field's geo index; `bytes` start just after the record's
  // two markers and stay mapped while any handle lives. No handle and no
  // error once the cache is closed. `except` (null = none) holds deleted
  // document numbers; `segment_docs` bounds the record's document numbers.
  vesko::Result<std::shared_ptr<segment::GeoShapeV2Data>> LoadOrCreate(std::uint16_t field_id, std::string_view bytes,
                                                                       const segment::Bitmap* except,
                                                                       const FileReader& reader,
                                                                       std::uint64_t segment_docs);
  // Closes the cache: drops every entry and leaves the timer. Handles keep
  // answering.
  void Clear();

  // One eviction pass; true when the cache is empty afterwards.
  bool Cleanup();

  // For tests and statistics.
  std::size_t Entries() const;
  std::uint64_t Decodes() const { return decodes_.load(std::memory_order_relaxed); }
  std::uint64_t TicksSeen() const { return ticks_.load(std::memory_order_relaxed); }
  bool Watched() const;

 private:
  std::shared_ptr<segment::GeoShapeV2Data> Load(const std::shared_ptr<GeoCacheEntry>& entry,
                                                const segment::Bitmap* except);

  GeoEvictionTimer* timer_;
  mutable std::shared_mutex m_;
  std::unordered_map<std::uint16_t, std::shared_ptr<GeoCacheEntry>> cache_;
  bool closed_ = false;
  bool watched_ = false;  // guarded by m_
  std::atomic<std::uint64_t> decodes_{0};
  std::atomic<std::uint64_t> ticks_{0};
};

// The geo doc ids whose document numbers are in `except`: every geo doc id
// of an excluded document. Empty when nothing is excluded.
segment::Bitmap GeoExcludedIDs(const segment::Bitmap* except, std::span<const std::uint32_t> doc_nums);

}  // namespace drux::v17

#endif  // DRUX_V17_GEO_CACHE_H_
