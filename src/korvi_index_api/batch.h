// The unit of change handed to an index type: documents to index or delete
// and internal values to set or delete, keyed so that the last change to a
// key wins.
#ifndef KORVI_INDEX_API_BATCH_H_
#define KORVI_INDEX_API_BATCH_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "korvi_index_api/document.h"

namespace korvi {

// The error of a batch that was applied, so that readers see it, but could
// not be made durable yet (the disk is full, say). The index keeps trying;
// the batch is lost only if the process ends first. The chain holds the
// cause.
extern const vesko::Error ErrBatchNotDurable;  // "batch applied; not yet durable"

// Called once with the outcome of a batch after it is persisted.
using BatchCallback = std::function<void(const vesko::Status& outcome)>;

// A batch is filled by one task and only read by the index type it is handed
// to; it has no lock.
class Batch {
 public:
  // External id -> document to index or replace; null means delete the id.
  std::unordered_map<std::string, std::shared_ptr<Document>> IndexOps;
  // Internal key -> value to set (an empty one included); no value means
  // delete the key.
  std::unordered_map<std::string, std::optional<std::string>> InternalOps;

  // Indexes `document` under its id (a null document changes nothing).
  void Update(std::shared_ptr<Document> document);
  void Delete(std::string_view id);
  void SetInternal(std::string_view key, std::string_view value);
  void DeleteInternal(std::string_view key);

  void SetPersistedCallback(BatchCallback callback) { persisted_callback_ = std::move(callback); }
  const BatchCallback& PersistedCallback() const { return persisted_callback_; }

  // Empties both maps and clears the callback.
  void Reset();
  // Writes every entry of `other` over this batch's (other's wins, be it a
  // change or a delete); other's callback is not taken over.
  void Merge(const Batch& other);
  // Per IndexOps entry: the id's length, plus for a document its Size() and
  // a text header.
  std::size_t TotalDocSize() const;
  // "Batch (%d ops, %d internal ops)\n", then one line per entry.
  std::string String() const;

 private:
  BatchCallback persisted_callback_;
};

inline std::unique_ptr<Batch> NewBatch() { return std::make_unique<Batch>(); }

}  // namespace korvi

#endif  // KORVI_INDEX_API_BATCH_H_
