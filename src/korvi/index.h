// The engine's index handle as the indexer and the alias see it: documents
// indexed and deleted one by one or in write batches, internal values, term
// dictionaries, document counts, searches and statistics.
//
// The back-end contract of the same subsystem is korvi::Index
// (korvi_index_api/index.h); this handle sits above it, owns one back end
// and maps caller values into engine documents through the index mapping.
#ifndef KORVI_INDEX_H_
#define KORVI_INDEX_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/index.h"

namespace korvi {

class IndexStat;
class WriteBatch;

class IndexHandle {
 public:
  virtual ~IndexHandle() = default;

  // The back end; for use by engine code only.
  virtual vesko::Result<korvi::Index*> Advanced() = 0;
  // Applies every operation of `batch` as one unit.
  virtual vesko::Status Batch(WriteBatch& batch) = 0;
  virtual vesko::Status Close() = 0;
  virtual vesko::Status Delete(std::string_view id) = 0;
  virtual vesko::Status DeleteInternal(std::string_view key) = 0;
  virtual vesko::Result<std::uint64_t> DocCount() = 0;
  // The stored document; what a missing one gives is the back end's answer.
  virtual vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) = 0;
  // Term cursors. A cursor keeps the index open (Close waits) until the
  // cursor itself is closed.
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                           std::string_view prefix) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field,
                                                                          std::string_view start,
                                                                          std::string_view end) = 0;
  virtual vesko::Result<std::vector<std::string>> Fields() = 0;
  virtual vesko::Result<std::string> GetInternal(std::string_view key) = 0;
  // Maps `data` through the index mapping and indexes it under `id`.
  virtual vesko::Status Index(std::string_view id, const mapping::Value& data) = 0;
  virtual std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const = 0;
  virtual std::string Name() const = 0;
  virtual std::unique_ptr<WriteBatch> NewBatch() = 0;
  // A search that is never cancelled.
  virtual vesko::Result<SearchResult> Search(SearchRequest& request) = 0;
  // `context` carries cancellation and the per-search values.
  virtual vesko::Result<SearchResult> SearchInContext(const korvi::SearchContext& context,
                                                      SearchRequest& request) = 0;
  virtual vesko::Status SetInternal(std::string_view key, std::string_view value) = 0;
  virtual void SetName(std::string name) = 0;
  virtual IndexStat* Stats() = 0;
  virtual nlohmann::json StatsMap() = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_H_
