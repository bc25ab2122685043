// An index alias: one index handle that stands for an ordered list of
// member handles (single indexes or other aliases). A search runs on every
// member at once and the answers are merged into one result with one page
// of hits; operations on single documents and on index internals pass
// through only when the alias stands for exactly one member.
#ifndef KORVI_ALIAS_ALIAS_H_
#define KORVI_ALIAS_ALIAS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/index.h"
#include "korvi/index_impl.h"
#include "korvi_index_api/records.h"

namespace korvi {

struct SynonymDefinition;

using IndexHandlePtr = std::shared_ptr<IndexHandle>;

// Optional capabilities of a member handle, tested at call time. A single
// index (IndexImpl) answers them too.
class SynonymIndexHandle {
 public:
  virtual ~SynonymIndexHandle() = default;
  virtual vesko::Status IndexSynonym(std::string_view id, std::string_view collection,
                                     const SynonymDefinition& definition) = 0;
};

class TrainableIndexHandle {
 public:
  virtual ~TrainableIndexHandle() = default;
  virtual vesko::Status Train(WriteBatch& batch) = 0;
};

class InsightsIndexHandle {
 public:
  virtual ~InsightsIndexHandle() = default;
  virtual vesko::Result<std::vector<TermFreq>> TermFrequencies(std::string_view field, int limit,
                                                               bool descending) = 0;
  virtual vesko::Result<std::vector<CentroidCardinality>> CentroidCardinalities(std::string_view field, int limit,
                                                                                bool descending) = 0;
};

// An index handle that stands for a changeable list of members.
class IndexAlias : public IndexHandle {
 public:
  // Appends the handles in order (duplicates allowed).
  virtual void Add(const std::vector<IndexHandlePtr>& indexes) = 0;
  // Removes the first occurrence of each handle; unknown handles are ignored.
  virtual void Remove(const std::vector<IndexHandlePtr>& indexes) = 0;
  // Adds `in`, then removes `out`, as one change.
  virtual void Swap(const std::vector<IndexHandlePtr>& in, const std::vector<IndexHandlePtr>& out) = 0;
};

class IndexAliasImpl final : public IndexAlias,
                             public SynonymIndexHandle,
                             public TrainableIndexHandle,
                             public InsightsIndexHandle {
 public:
  explicit IndexAliasImpl(std::vector<IndexHandlePtr> indexes);

  // --- IndexHandle ---
  vesko::Result<korvi::Index*> Advanced() override;
  vesko::Status Batch(WriteBatch& batch) override;
  // Marks the alias closed; the members stay open.
  vesko::Status Close() override;
  vesko::Status Delete(std::string_view id) override;
  vesko::Status DeleteInternal(std::string_view key) override;
  // The sum over the members; a member whose count fails adds nothing.
  vesko::Result<std::uint64_t> DocCount() override;
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override;
  // The single member's cursor. The alias's lock is not held while the
  // cursor is open, so an open cursor never holds back Add or a search.
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override;
  vesko::Result<std::vector<std::string>> Fields() override;
  vesko::Result<std::string> GetInternal(std::string_view key) override;
  vesko::Status Index(std::string_view id, const mapping::Value& data) override;
  // The alias's own mapping, else the single member's, else none.
  std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const override;
  std::string Name() const override;
  // A batch of the single member, else none.
  std::unique_ptr<WriteBatch> NewBatch() override;
  vesko::Result<SearchResult> Search(SearchRequest& request) override;
  vesko::Result<SearchResult> SearchInContext(const korvi::SearchContext& context, SearchRequest& request) override;
  vesko::Status SetInternal(std::string_view key, std::string_view value) override;
  void SetName(std::string name) override;
  IndexStat* Stats() override;
  nlohmann::json StatsMap() override;

  // --- IndexAlias ---
  void Add(const std::vector<IndexHandlePtr>& indexes) override;
  void Remove(const std::vector<IndexHandlePtr>& indexes) override;
  void Swap(const std::vector<IndexHandlePtr>& in, const std::vector<IndexHandlePtr>& out) override;

  // --- beyond the handle ---
  vesko::Status SetIndexMapping(std::shared_ptr<const mapping::IndexMappingImpl> mapping);
  vesko::Status IndexSynonym(std::string_view id, std::string_view collection,
                             const SynonymDefinition& definition) override;
  vesko::Status Train(WriteBatch& batch) override;
  // Summed over the members (each asked for limit x 5 terms), ordered by
  // frequency then term, cut to `limit`. Member errors are dropped.
  vesko::Result<std::vector<TermFreq>> TermFrequencies(std::string_view field, int limit, bool descending) override;
  // The members' lists concatenated, ordered by cardinality, cut to `limit`.
  vesko::Result<std::vector<CentroidCardinality>> CentroidCardinalities(std::string_view field, int limit,
                                                                        bool descending) override;
  // Calls `visitor` with each member in order, under the read lock.
  void VisitIndexes(const std::function<void(const IndexHandlePtr&)>& visitor);
  bool IsOpen() const;

 private:
  // The single member, or code 4 (closed), 6 (empty) or 5 (several).
  // Call with the lock held.
  vesko::Result<IndexHandle*> Single() const;
  void RemoveLocked(const std::vector<IndexHandlePtr>& indexes);
  template <class Open>
  vesko::Result<std::unique_ptr<korvi::FieldDict>> OpenFieldDict(Open&& open);

  mutable std::mutex name_mu_;
  std::string name_;
  std::vector<IndexHandlePtr> indexes_;
  mutable RWLock mutex_;
  bool open_ = true;
  std::shared_ptr<const mapping::IndexMappingImpl> mapping_;
};

// An open alias named "alias" over `indexes`, without a mapping of its own.
std::shared_ptr<IndexAliasImpl> NewIndexAlias(std::vector<IndexHandlePtr> indexes = {});

}  // namespace korvi

#endif  // KORVI_ALIAS_ALIAS_H_
