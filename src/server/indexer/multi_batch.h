// The multi-index batch: document adds and deletes for all indexes of the
// indexer, written with one engine batch per touched index instead of one
// engine write per document. Adds go through the write road up to the point
// where a single add would write; from there the batch stages the write, and
// the content clean-up, the embedding work and the metrics of every staged
// document happen at Save.
//
// A batch belongs to one task at a time and has no lock of its own. While it
// stages, the content references of its adds keep their HTML and favicons
// safe from other tasks' orphan checks until Save or Discard releases them.
// Nothing reaches the indexes before Save: documents staged in a batch are
// not seen by the stored-state lookups of later adds in the same batch.
#ifndef VESKO_SERVER_INDEXER_MULTI_BATCH_H_
#define VESKO_SERVER_INDEXER_MULTI_BATCH_H_

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "korvi/batch.h"
#include "server/indexer/data_store.h"
#include "server/indexer/indexer.h"

namespace korvi {
class IndexHandle;
}  // namespace korvi

namespace vesko::server::indexer {

// The mapped size of documents after which an index's engine batch is
// closed and the next documents go into a new slice (see indexBatch).
inline constexpr std::uint64_t kBatchSliceBytes = std::uint64_t{4} << 20;

class MultiBatch {
 public:
  // An empty batch that raises add counts and does not allow missing
  // vectors; Indexer::NewMultiBatch makes one.
  explicit MultiBatch(Indexer* indexer) : indexer_(indexer) {}
  ~MultiBatch();
  MultiBatch(MultiBatch&&) noexcept;
  MultiBatch& operator=(MultiBatch&&) = delete;
  MultiBatch(const MultiBatch&) = delete;
  MultiBatch& operator=(const MultiBatch&) = delete;

  // Processes and stages one document (and its extra documents).
  Status Add(document::Document& doc) { return AddContext(CancelToken(), doc, {}); }
  Status AddContext(const CancelToken& ctx, document::Document& doc, const std::vector<AddOption>& options);
  // Processes side by side, on the shared work pool, the documents that
  // AddContext would process next: extraction and language detection of a
  // whole batch then use all cores instead of the caller's thread alone.
  // Documents that AddContext would refuse before processing (a file URL
  // outside the directories, a URL the rules skip) or that are processed
  // already are left alone. Returns each document's status, in order: a
  // failed one is that document's outcome, to be reported instead of
  // adding it; the others are staged afterwards with AddContext, in the
  // batch's order, which does not process them again and takes their
  // stored copies from one lookup made here for all of them. Nothing is
  // staged here.
  std::vector<Status> ProcessContext(const CancelToken& ctx, std::span<document::Document* const> docs,
                                     const std::vector<AddOption>& options);
  // AddContext of each document in turn, with the work of each add up to
  // its staging (the stored-state merge, the content store, the mapping
  // into its index's document) done side by side on the shared work pool;
  // the adds are then staged in the order of `docs`, so the batch holds
  // what AddContext one after the other would have staged. Returns each
  // document's status, in order. Made for a run of adds processed by
  // ProcessContext: the adds of one run must not depend on each other
  // beyond what the batch's order settles (they never do, since staged
  // documents are not seen by later lookups).
  std::vector<Status> AddEachContext(const CancelToken& ctx, std::span<document::Document* const> docs,
                                     const std::vector<AddOption>& options);
  // Like AddContext, without the check of a submitted file URL: for the
  // documents of files the indexer read itself from its directories.
  Status AddDocumentContext(const CancelToken& ctx, document::Document& doc);
  // Stages the removal of `key` from every index.
  void Delete(std::string_view key);
  // Applies the staged writes; the batch is empty afterwards whatever
  // happened.
  Status Save();
  // Drops everything staged and releases the content references.
  void Discard();

  // Whether adds raise the stored add count (a visit); on by default. Bulk
  // rewrites of stored documents turn it off.
  void setIncrementAddCount(bool on) { incrementAddCount_ = on; }
  bool incrementAddCount() const { return incrementAddCount_; }
  // Passed to the immediate embedding of a document (an indexer that never
  // started embedding workers embeds at staging time).
  void setAllowMissingVectors(bool on) { allowMissingVectors_ = on; }
  bool allowMissingVectors() const { return allowMissingVectors_; }

  // Stages a prepared write (the apply step of the write road).
  Status applyDocumentWrite(document::Document& doc, documentWritePlan& plan);
  // The engine batch of the index named `name`, made on first use.
  korvi::WriteBatch& getOrCreateBatch(const std::string& name, std::shared_ptr<korvi::IndexHandle> index);

  // What the batch holds now.
  const std::set<std::string>& embeddingIDs() const { return embeddingIDs_; }
  const std::set<std::string>& deletedIDs() const { return deletedIDs_; }
  std::size_t pendingWrites() const { return pendingData_.size(); }

 private:
  // The engine batches of one index, applied in order: the one being
  // filled, and before it the slices already full. A slice takes documents
  // until their mapped size reaches kBatchSliceBytes, so that a batch of
  // large pages is analysed and built into segments a slice at a time
  // rather than all at once; a key's later operation, in a later slice,
  // still wins.
  struct indexBatch {
    std::shared_ptr<korvi::IndexHandle> index;
    std::vector<std::unique_ptr<korvi::WriteBatch>> full;
    std::unique_ptr<korvi::WriteBatch> batch;
    bool holdsAdds = false;  // applied before the batches that only delete
  };
  struct indexingMetric {
    std::string typeName;
    std::chrono::steady_clock::time_point start;
  };

  // An add prepared and mapped, waiting to be staged in its turn; its plan
  // without the locks, which end with the staging as they do for any add.
  struct mappedAdd {
    std::string key;
    std::shared_ptr<korvi::Document> mapped;
    documentWritePlan plan;
    bool embedded;  // embedded at staging (no embedding workers)
  };

  indexBatch& batchEntry(const std::string& name, std::shared_ptr<korvi::IndexHandle> index);
  // Stages an add that prepareMappedAdd made.
  void stageMapped(mappedAdd& add);
  // The steps of an add's staging that change no batch state (the
  // immediate embedding and the mapping), safe to run for several adds at
  // once; the add goes to `out`.
  Status prepareMappedAdd(document::Document& doc, documentWritePlan& plan, std::vector<mappedAdd>& out) const;
  // Applies the slices of one index in order, letting each go once written.
  static Status applyEntry(indexBatch& entry);
  Status applyBatches();

  Indexer* indexer_;
  std::vector<dataWrite> pendingData_;
  std::map<std::string, indexBatch, std::less<>> batches_;
  std::vector<std::string> orphanedHTMLKeys_, orphanedFaviconKeys_;
  std::set<std::string> embeddingIDs_;
  std::set<std::string> deletedIDs_;
  std::vector<std::string> writtenKeys_;  // the keys of the staged adds
  bool incrementAddCount_ = true;
  bool allowMissingVectors_ = false;
  std::vector<indexingMetric> stagedMetrics_;
  // The stored states ProcessContext looked up for the adds to come.
  storedStateMap knownStates_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_MULTI_BATCH_H_
