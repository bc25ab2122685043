// The server's metric set: search and indexing counters and latencies, and
// two gauges refreshed from the indexer every 30 seconds, in a registry of
// its own so that two server generations never share metrics. The data
// directory's size is kept incrementally: a refresh reads again only the
// directories that changed since the last one.
#ifndef VESKO_SERVER_METRICS_METRICS_H_
#define VESKO_SERVER_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "server/metrics/dir_size.h"

namespace vesko::server::metrics {

// A monotonically increasing value per label value.
class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::string label);
  void Inc(std::string_view label_value, double by = 1);
  double Value(std::string_view label_value) const;

 private:
  friend class Registry;
  std::string name_, help_, label_;
  mutable std::mutex mu_;
  std::map<std::string, double, std::less<>> values_;
};

// Observations of one quantity: count and sum; the text forms show the
// single +Inf bucket.
class Histogram {
 public:
  Histogram(std::string name, std::string help);
  void Observe(double value);
  std::uint64_t Count() const;
  double Sum() const;

 private:
  friend class Registry;
  std::string name_, help_;
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

class Gauge {
 public:
  Gauge(std::string name, std::string help);
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  friend class Registry;
  std::string name_, help_;
  std::atomic<double> value_{0};
};

enum class Format { kText, kOpenMetrics };

// A private set of metrics and collectors, exposed together.
class Registry {
 public:
  void Register(const CounterFamily* c) { entries_.push_back({c, nullptr, nullptr}); }
  void Register(const Histogram* h) { entries_.push_back({nullptr, h, nullptr}); }
  void Register(const Gauge* g) { entries_.push_back({nullptr, nullptr, g}); }
  // Adds the process collector (CPU time, memory, open files, start time).
  void RegisterProcessCollector() { process_ = true; }

  std::string Gather(Format format) const;

 private:
  struct Entry {
    const CounterFamily* counter;
    const Histogram* histogram;
    const Gauge* gauge;
  };
  std::vector<Entry> entries_;
  bool process_ = false;
};

// The exposition answer for an Accept header: OpenMetrics when asked for,
// else the text format 0.0.4.
struct Exposition {
  std::string content_type;
  std::string body;
};
Exposition Expose(const Registry& registry, std::string_view accept);

// Where the gauges are read from; the indexer implements it. Both calls
// must be safe while the indexer serves requests.
class GaugeSource {
 public:
  virtual ~GaugeSource() = default;
  // The directory whose total size is reported; empty skips that gauge.
  virtual std::string DataDir() = 0;
  // The number of documents in the search index.
  virtual std::uint64_t Total() = 0;
};

// Total size of every non-directory entry below `dir`, without following
// symbolic links; the first error ends the walk.
Result<std::uint64_t> dirSize(const std::string& dir);

class Metrics {
 public:
  // Creates the set under a context derived from `parent`. The gauges are
  // refreshed once before this returns and then at every scrape, until the
  // set is stopped or the context ends: no thread wakes up to refresh them
  // while nobody asks.
  static std::unique_ptr<Metrics> New(const CancelToken& parent, GaugeSource* source);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  CounterFamily QueriesTotal;
  Histogram SearchDuration;
  CounterFamily DocumentsIndexedTotal;
  Histogram IndexingDuration;
  Gauge DatastoreSizeBytes;
  Gauge IndexDocumentCount;

  const Registry& registry() const { return registry_; }
  // A scrape: the gauges refreshed, then every metric in the format asked for.
  Exposition Handle(std::string_view accept);
  // Ends the refreshes and waits for one under way, so that the gauge source
  // may be closed once this returns; idempotent.
  void Stop();
  // One refresh of the gauges (none after Stop or the end of the context).
  void refreshGauges();

 private:
  Metrics(const CancelToken& parent, GaugeSource* source);

  Registry registry_;
  GaugeSource* gauge_source_;
  // Held through a refresh. The tracker keeps the data directory's size
  // between refreshes, so that only what changed is read again.
  std::mutex size_mu_;
  std::unique_ptr<DirSizeTracker> size_;  // guarded by size_mu_
  bool stopped_ = false;                  // guarded by size_mu_
  CancelSource cancel_;
};

}  // namespace vesko::server::metrics

#endif  // VESKO_SERVER_METRICS_METRICS_H_
