// The write batch of one index: documents to index and to delete and
// internal values to set or delete, applied together by the index's Batch.
// Each document is mapped through the index mapping when it is added, so a
// mapping error surfaces at the call that adds it. A batch holds at most one
// operation per document id and per internal key (the later one wins).
//
// A batch has no lock: one task fills it and then hands it to the index.
#ifndef KORVI_BATCH_H_
#define KORVI_BATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/mapping/value.h"
#include "korvi_index_api/batch.h"
#include "korvi_index_api/document.h"

namespace korvi {

class IndexHandle;

// One synonym document: terms that mean the same. With inputs, each input
// maps to the synonyms; without, all synonyms map to each other.
struct SynonymDefinition {
  std::vector<std::string> Input;     // "input", left out when empty
  std::vector<std::string> Synonyms;  // "synonyms"

  // "synonym definition must have at least one synonym" without synonyms.
  vesko::Status Validate() const;
};

class WriteBatch {
 public:
  // `index` made the batch and outlives it.
  explicit WriteBatch(IndexHandle* index) : index_(index), internal_(std::make_unique<korvi::Batch>()) {}

  // Maps `data` and stores the document under `id`, replacing any earlier
  // operation for it. On failure the batch is unchanged.
  vesko::Status Index(std::string_view id, const mapping::Value& data);
  // Index in two steps, for callers that map many documents side by side:
  // Map makes the document of `id` for `index` without any batch (safe to
  // call from several threads at once), and StoreMapped stores one that Map
  // made as Index would have.
  static vesko::Result<std::shared_ptr<korvi::Document>> Map(IndexHandle& index, std::string_view id,
                                                              const mapping::Value& data);
  void StoreMapped(std::shared_ptr<korvi::Document> document);
  vesko::Status IndexSynonym(std::string_view id, std::string_view collection, const SynonymDefinition& definition);
  // Stores a ready document as it is; not counted in the size estimate.
  vesko::Status IndexAdvanced(std::shared_ptr<korvi::Document> document);
  // Marks `id` deleted; an empty id is ignored.
  void Delete(std::string_view id);
  void SetInternal(std::string_view key, std::string_view value);
  void DeleteInternal(std::string_view key);

  // Document operations plus internal-value operations.
  std::size_t Size() const;
  // The estimate of the document added last, and of all added.
  std::uint64_t LastDocSize() const { return last_doc_size_; }
  std::uint64_t TotalDocsSize() const { return total_size_; }
  std::string String() const;

  void Reset();
  // Copies every operation of `other` over this batch's (other's win).
  void Merge(const WriteBatch* other);

  void SetPersistedCallback(korvi::BatchCallback callback);
  const korvi::BatchCallback& PersistedCallback() const;

  // The index-side batch handed to the back end.
  korvi::Batch& Internal() { return *internal_; }
  const korvi::Batch* InternalBatch() const { return internal_.get(); }
  IndexHandle* Owner() const { return index_; }

 private:
  // Stores a mapped document and counts its size.
  void Store(std::shared_ptr<korvi::Document> document);

  IndexHandle* index_;
  std::unique_ptr<korvi::Batch> internal_;
  std::uint64_t last_doc_size_ = 0;
  std::uint64_t total_size_ = 0;
};

}  // namespace korvi

#endif  // KORVI_BATCH_H_
