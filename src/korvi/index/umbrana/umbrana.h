// The legacy row index "umbra_nix": every document kept as rows of one
// ordered key/value store (term-frequency, stored and back-index rows, beside
// field rows, dictionary counts and internal values), and its read snapshot.
//
// Writes are serialised by one mutex and each write is one store batch, so a
// reader sees all rows of a write or none. Documents are analysed outside that
// mutex on the engine's shared analysis workers.
//
// Internal ids: the rows key documents by their external ids, ordered
// byte-wise. A reader numbers the documents of its snapshot in that order (an
// id's rank among the snapshot's back-index rows), so internal ids keep the
// order of the postings and convert both ways with a binary search.
#ifndef KORVI_INDEX_UMBRANA_UMBRANA_H_
#define KORVI_INDEX_UMBRANA_UMBRANA_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "korvi/index/umbrana/rows.h"
#include "korvi/index/umbrana/store/kv.h"
#include "korvi/registry/cache.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/batch.h"
#include "korvi_index_api/index.h"

namespace korvi::umbrana {

inline constexpr std::string_view kIndexTypeName = "umbra_nix";
inline constexpr std::uint8_t kRowFormatVersion = 7;
// The readers' mark for a field the index does not know; never handed out.
inline constexpr std::uint16_t kUnknownField = 65535;

extern const vesko::Error ErrUnknownStorageType;  // "unknown storage type"
extern const vesko::Error ErrNotOpen;              // "index is not open"
extern const vesko::Error ErrAlreadyOpen;          // "index is already open"
extern const vesko::Error ErrTooManyFields;        // "too many fields: at most 65535 field names"

// Field names and their 16-bit indexes, handed out 0, 1, 2, ... in order of
// first use and never reused. A name is "committed" once a store batch that
// carried its field row succeeded; until then every write that uses it
// carries the field row again, so a failed write never leaves rows of a field
// without its field row.
class FieldCache {
 public:
  // Records a name whose field row is in the store.
  void AddExisting(std::string_view name, std::uint16_t index);
  // (index, known); an unknown name without `create` gives (0, false).
  // Creating past index 65534 fails with ErrTooManyFields.
  vesko::Result<std::pair<std::uint16_t, bool>> FieldNamed(std::string_view name, bool create);
  // The name of an index, or the empty text beyond the list.
  std::string FieldIndexed(std::uint16_t index) const;
  // The index of `name` and, while its field row is not committed, that row.
  vesko::Result<std::pair<std::uint16_t, std::optional<FieldRow>>> FieldIndexOrNewRow(std::string_view name);
  // Marks the names of written field rows committed.
  void Commit(std::span<const std::uint16_t> indexes);

 private:
  void AddLocked(std::string_view name, std::uint16_t index, bool committed);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::uint16_t> fieldIndexes_;
  std::vector<std::string> indexFields_;
  std::vector<bool> committed_;
  int lastFieldIndex_ = -1;
};

// Everything one document writes. The rows' views point into `arena` or
// into the analysed document, which the caller keeps alive until written.
struct AnalysisResult {
  std::string_view DocID;
  std::vector<std::unique_ptr<IndexRow>> Rows;
  std::deque<std::string> arena;
  // The field indexes whose field rows Rows carries.
  std::vector<std::uint16_t> fieldRows;
};

// The counters of one index object.
struct IndexStat {
  std::atomic<std::uint64_t> updates{0}, deletes{0}, batches{0}, errors{0}, analysisTime{0}, indexTime{0},
      termSearchersStarted{0}, termSearchersFinished{0}, numPlainTextBytesIndexed{0};
};

class UmbranaIndexReader;
struct IdTable;

class UmbranaIndex final : public korvi::Index {
 public:
  // NewUmbranaIndex: opens nothing and never fails.
  UmbranaIndex(std::string storeName, registry::Config storeConfig, AnalysisQueue* queue);
  ~UmbranaIndex() override;

  vesko::Status Batch(korvi::Batch& batch) override;
  vesko::Status Close() override;
  vesko::Status Delete(std::string_view id) override;
  vesko::Status DeleteInternal(std::string_view key) override;
  vesko::Status Open() override;
  vesko::Result<std::unique_ptr<korvi::IndexReader>> Reader() override;
  vesko::Status SetInternal(std::string_view key, std::string_view value) override;
  nlohmann::json StatsMap() override;
  vesko::Status Update(std::shared_ptr<korvi::Document> document) override;

  // The rows of one document; new field names get their indexes here.
  vesko::Result<AnalysisResult> Analyze(korvi::Document& document);
  // The write half of Update against the document's old back-index row
  // (none for a new document); takes no lock.
  vesko::Status UpdateWithAnalysis(korvi::Document& document, AnalysisResult& result,
                                   const std::optional<BackIndexRow>& backIndexRow);
  registry::KVStore* Advanced() { return store_.get(); }
  FieldCache& Fields() { return fieldCache_; }
  // One write's rows by kind, with storage for rows made while sorting.
  struct RowLists;
  IndexStat& Stats() { return stats_; }

 private:
  friend class UmbranaIndexReader;
  friend class UmbranaTermFieldReader;

  vesko::Status RequireOpen() const;
  vesko::Status LoadSchema(registry::KVReader& reader);
  vesko::Status BatchRows(registry::KVWriter& writer, const RowLists& rows);
  vesko::Status WriteRows(const RowLists& rows);
  // Brackets a write that may change the set of documents (see Reader()).
  void BeginWrite();
  void EndWrite();

  const std::uint8_t version_ = kRowFormatVersion;
  const std::string storeName_;
  const registry::Config storeConfig_;
  AnalysisQueue* analysisQueue_;
  std::unique_ptr<registry::KVStore> store_;
  bool opened_ = false;  // guarded by writeMutex_
  std::atomic<bool> usable_{false};
  FieldCache fieldCache_;
  IndexStat stats_;
  mutable std::shared_mutex m_;
  std::uint64_t docCount_ = 0;  // guarded by m_
  std::mutex writeMutex_;

  // Even while no write runs; raised once before and once after each store
  // batch. A reader whose snapshot was taken between two equal even values
  // may share the document-number table made for that value.
  std::atomic<std::uint64_t> writeGeneration_{0};
  std::mutex idTableMu_;
  std::uint64_t idTableGeneration_ = 1;  // odd: none
  std::shared_ptr<const IdTable> idTable_;
};

// The document ids of one snapshot, ascending; an internal id is a position.
struct IdTable {
  std::vector<std::string> ids;
  // The position of `id`, or none.
  std::optional<std::uint64_t> Find(std::string_view id) const;
  // The first position whose id is at or after `id`.
  std::uint64_t LowerBound(std::string_view id) const;
};

// A pull iterator over parsed rows; Next gives null at the end.
class RowDump {
 public:
  virtual ~RowDump() = default;
  virtual vesko::Result<std::unique_ptr<IndexRow>> Next() = 0;
};

class UmbranaIndexReader final : public korvi::IndexReader {
 public:
  UmbranaIndexReader(UmbranaIndex* index, std::unique_ptr<registry::KVReader> reader, std::uint64_t docCount,
                     std::uint64_t generation);
  ~UmbranaIndexReader() override;

  vesko::Status Close() override;
  vesko::Result<std::uint64_t> DocCount() override { return docCount_; }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override;
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override;
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> fields) override;
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override;
  vesko::Result<std::string> ExternalID(IndexInternalID id) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override;
  vesko::Result<std::vector<std::string>> Fields() override;
  vesko::Result<std::string> GetInternal(std::string_view key) override;
  vesko::Result<IndexInternalID> InternalID(std::string_view id) override;
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const SearchContext* context,
                                                                         std::string_view term,
                                                                         std::string_view field, bool includeFreq,
                                                                         bool includeNorm,
                                                                         bool includeTermVectors) override;

  // Raw rows: the whole store in key order; the field rows; a document's
  // stored rows, then its term-frequency rows in key order.
  std::unique_ptr<RowDump> DumpAll();
  std::unique_ptr<RowDump> DumpFields();
  std::unique_ptr<RowDump> DumpDoc(std::string_view id);

  // Calls visit(field, term) for every term of the named fields the document
  // was indexed with.
  vesko::Status DocumentVisitFieldTerms(std::string_view id, std::span<const std::string> fields,
                                        DocValueVisitor visit);

  // The snapshot's document numbering, made on first use.
  vesko::Result<const IdTable*> Ids();
  registry::KVReader& KV() { return *kv_; }
  UmbranaIndex& Index() { return *index_; }

 private:
  UmbranaIndex* index_;
  std::unique_ptr<registry::KVReader> kv_;
  std::uint64_t docCount_;
  std::uint64_t generation_;  // odd when the snapshot may not match a table
  std::shared_ptr<const IdTable> ids_;
};

// The back-index row of a document, or none.
vesko::Result<std::optional<BackIndexRow>> BackIndexRowForDoc(registry::KVReader& reader, std::string_view id);

// A copy of `b` with its last byte raised by one, carrying toward the front.
std::string IncrementBytes(std::string_view b);

// Registers the stores "lindel" and "skorndb" and the index type.
vesko::Status RegisterUmbranaIndexType();

}  // namespace korvi::umbrana

#endif  // KORVI_INDEX_UMBRANA_UMBRANA_H_
