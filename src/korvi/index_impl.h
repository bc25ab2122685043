// One full-text index kept in a directory (or only in memory): its metadata
// file, a back end chosen by index type through the index-type registry, and
// the mapping that turns caller values into engine documents.
#ifndef KORVI_INDEX_IMPL_H_
#define KORVI_INDEX_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/index.h"
#include "korvi/index_meta.h"
#include "korvi/index_stats.h"
#include "korvi/mapping/mapping.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/records.h"

namespace korvi {

class SynonymDefinition;

// A reader-writer lock whose read side may be released by another thread
// than the one that took it (a dictionary cursor holds it until closed,
// wherever it is closed). A waiting writer holds back new readers.
class RWLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// Holds the read side of an RWLock for a scope, or hands it on.
class ReadLock {
 public:
  explicit ReadLock(RWLock& lock) : lock_(&lock) { lock_->lock_shared(); }
  ~ReadLock() {
    if (lock_ != nullptr) lock_->unlock_shared();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  RWLock* Release() { return std::exchange(lock_, nullptr); }

 private:
  RWLock* lock_;
};

// Runtime option: a new mapping to open the index with.
inline constexpr std::string_view kUpdatedMappingKey = "updated_mapping";
// The internal key the mapping is stored under.
inline constexpr std::string_view kMappingInternalKey = "_mapping";

class IndexImpl final : public IndexHandle {
 public:
  ~IndexImpl() override;

  // Creates an index at `path` (empty: in memory only). `options` is shared
  // with the metadata and the back end and changed in place; null means
  // none.
  static vesko::Result<std::unique_ptr<IndexImpl>> NewIndexUsing(std::string_view path,
                                                                 std::shared_ptr<mapping::IndexMappingImpl> mapping,
                                                                 std::string_view index_type,
                                                                 std::string_view store_name,
                                                                 std::shared_ptr<nlohmann::json> options);
  // Opens the index at `path`; `runtime` (an object, or null) overrides the
  // stored options.
  static vesko::Result<std::unique_ptr<IndexImpl>> OpenIndexUsing(std::string_view path,
                                                                  const nlohmann::json& runtime);

  // --- IndexHandle ---
  vesko::Result<korvi::Index*> Advanced() override { return backend_.get(); }
  vesko::Status Batch(WriteBatch& batch) override;
  vesko::Status Close() override;
  vesko::Status Delete(std::string_view id) override;
  vesko::Status DeleteInternal(std::string_view key) override;
  vesko::Result<std::uint64_t> DocCount() override;
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override;
  vesko::Result<std::vector<std::string>> Fields() override;
  vesko::Result<std::string> GetInternal(std::string_view key) override;
  vesko::Status Index(std::string_view id, const mapping::Value& data) override;
  std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const override { return mapping_; }
  std::string Name() const override;
  std::unique_ptr<WriteBatch> NewBatch() override;
  vesko::Result<SearchResult> Search(SearchRequest& request) override;
  vesko::Result<SearchResult> SearchInContext(const korvi::SearchContext& context, SearchRequest& request) override;
  vesko::Status SetInternal(std::string_view key, std::string_view value) override;
  void SetName(std::string name) override;
  IndexStat* Stats() override { return stats_.get(); }
  nlohmann::json StatsMap() override;

  // --- beyond the handle ---
  vesko::Status IndexSynonym(std::string_view id, std::string_view collection, const SynonymDefinition& definition);
  // Indexes a ready engine document as it is (no mapping, no index event).
  vesko::Status IndexAdvanced(std::shared_ptr<korvi::Document> document);
  vesko::Status Train(WriteBatch& batch);
  void FireIndexEvent();
  vesko::Result<std::set<std::string>> FileWriterIDsInUse();
  vesko::Status DropFileWriterIDs(const std::set<std::string>& ids);
  vesko::Status CopyTo(Directory& dir);
  vesko::Status CopyFile(std::string_view file, IndexDirectory& dir);
  vesko::Status SetPathInSkorn(std::string_view key, std::string_view value);
  vesko::Result<std::vector<TermFreq>> TermFrequencies(std::string_view field, int limit, bool descending);
  vesko::Result<std::vector<CentroidCardinality>> CentroidCardinalities(std::string_view field, int limit,
                                                                        bool descending);

  const std::string& Path() const { return path_; }
  const IndexMeta& Meta() const { return *meta_; }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // The back end's statistics (null without a back end).
  nlohmann::json BackendStatsMap();
  const std::shared_ptr<IndexStat>& StatsPtr() const { return stats_; }

 private:
  explicit IndexImpl(std::string path);

  // Runs `read` on a fresh reader of the back end and closes the reader; a
  // close failure is returned when nothing else failed.
  template <class T, class F>
  vesko::Result<T> WithReader(F&& read);
  template <class Open>
  vesko::Result<std::unique_ptr<korvi::FieldDict>> OpenFieldDict(Open&& open);

  // The statistics pass of a fan-out search: synonyms and BM25 statistics.
  vesko::Result<SearchResult> PreSearch(korvi::SearchContext& ctx, const SearchRequest& req, IndexReader& reader);

  // Marks the index open and registers it (under the write lock).
  void Publish();

  std::string path_;
  mutable std::mutex name_mu_;
  std::string name_;
  std::unique_ptr<IndexMeta> meta_;
  std::unique_ptr<korvi::Index> backend_;
  std::shared_ptr<mapping::IndexMappingImpl> mapping_;
  RWLock mutex_;
  std::atomic<bool> open_{false};
  bool closed_backend_ = false;
  std::shared_ptr<IndexStat> stats_;

  friend class IndexImplFieldDict;
};

// Short names for the two entry points.
inline vesko::Result<std::unique_ptr<IndexImpl>> NewIndexUsing(std::string_view path,
                                                               std::shared_ptr<mapping::IndexMappingImpl> mapping,
                                                               std::string_view index_type,
                                                               std::string_view store_name,
                                                               std::shared_ptr<nlohmann::json> options) {
  return IndexImpl::NewIndexUsing(path, std::move(mapping), index_type, store_name, std::move(options));
}
inline vesko::Result<std::unique_ptr<IndexImpl>> OpenIndexUsing(std::string_view path,
                                                                const nlohmann::json& runtime) {
  return IndexImpl::OpenIndexUsing(path, runtime);
}

}  // namespace korvi

#endif  // KORVI_INDEX_IMPL_H_
