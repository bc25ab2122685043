#include "server/indexer/multi_batch.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "korvi/batch.h"
#include "korvi/index.h"
#include "logging/log.h"
#include "server/indexer/embedding_queue.h"
#include "server/indexer/mapping.h"
#include "server/indexer/work_pool.h"

namespace vesko::server::indexer {

using document::Document;

namespace {

// The keys once each, so each is checked against the indexes once.
std::vector<std::string> distinctBatchKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

MultiBatch Indexer::NewMultiBatch() { return MultiBatch(this); }

MultiBatch::~MultiBatch() { Discard(); }
MultiBatch::MultiBatch(MultiBatch&&) noexcept = default;

Status MultiBatch::AddContext(const CancelToken& ctx, Document& doc, const std::vector<AddOption>& options) {
  VESKO_RETURN_IF_ERROR(indexer_->validateFileDocument(doc));
  const AddOptions opts = CollectAddOptions(options);
  return indexer_->addDocument(
      ctx, doc, incrementAddCount_, opts.rules,
      [this](std::string_view type, std::chrono::steady_clock::time_point start) {
        stagedMetrics_.push_back(indexingMetric{std::string(type), start});
      },
      [this](Document& d, documentWritePlan& plan) { return applyDocumentWrite(d, plan); },
      knownStates_.empty() ? nullptr : &knownStates_);
}

std::vector<Status> MultiBatch::ProcessContext(const CancelToken& ctx, std::span<Document* const> docs,
                                              const std::vector<AddOption>& options) {
  const AddOptions opts = CollectAddOptions(options);
  std::vector<Status> out(docs.size(), Ok());
  // The checks AddContext makes before processing are cheap; only what
  // passes them is processed, so every refusal stays AddContext's own.
  std::vector<std::size_t> todo;
  todo.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    Document& doc = *docs[i];
    if (doc.Processed || !indexer_->validateFileDocument(doc)) continue;
    if (!doc.IgnoreSkipRules() && config::IsSkip(opts.rules, doc.URL)) continue;
    todo.push_back(i);
  }
  ForEachParallel(todo.size(), [&](std::size_t k) {
    const std::size_t i = todo[k];
    out[i] = indexer_->processDocument(ctx, *docs[i]);
  });
  // The stored copies of the documents about to be staged, found with one
  // search instead of one each. Staged documents are not seen by later
  // lookups of the batch anyway (nothing is written before Save), so the
  // states read now are the ones each add would read.
  std::vector<std::string> keys;
  keys.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (out[i] && docs[i]->Processed && !docs[i]->SkipIndexing) keys.push_back(docs[i]->ID());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (!keys.empty()) {
    if (auto states = indexer_->getStoredDocumentStates(keys)) {
      knownStates_.merge(*states);
    } else {
      // Each add looks its key up itself then, and meets the failure there.
      logging::Debug().Err(states.error()).Msg("failed to look up the batch's stored documents");
    }
  }
  return out;
}

Status MultiBatch::AddDocumentContext(const CancelToken& ctx, Document& doc) {
  return indexer_->addDocument(
      ctx, doc, incrementAddCount_, nullptr,
      [this](std::string_view type, std::chrono::steady_clock::time_point start) {
        stagedMetrics_.push_back(indexingMetric{std::string(type), start});
      },
      [this](Document& d, documentWritePlan& plan) { return applyDocumentWrite(d, plan); },
      knownStates_.empty() ? nullptr : &knownStates_);
}

MultiBatch::indexBatch& MultiBatch::batchEntry(const std::string& name, std::shared_ptr<korvi::IndexHandle> index) {
  auto it = batches_.find(name);
  if (it == batches_.end()) {
    indexBatch entry;
    entry.batch = index->NewBatch();
    entry.index = std::move(index);
    it = batches_.emplace(name, std::move(entry)).first;
  }
  return it->second;
}

korvi::WriteBatch& MultiBatch::getOrCreateBatch(const std::string& name, std::shared_ptr<korvi::IndexHandle> index) {
  return *batchEntry(name, std::move(index)).batch;
}

Status MultiBatch::applyDocumentWrite(Document& doc, documentWritePlan& plan) {
  std::vector<mappedAdd> one;
  VESKO_RETURN_IF_ERROR(prepareMappedAdd(doc, plan, one));
  stageMapped(one.front());
  return Ok();
}

void MultiBatch::stageMapped(mappedAdd& add) {
  documentWritePlan& plan = add.plan;
  const std::string& key = add.key;
  indexBatch& target = batchEntry(plan.target->Name(), plan.target);
  if (target.batch->TotalDocsSize() >= kBatchSliceBytes) {
    target.full.push_back(std::move(target.batch));
    target.batch = target.index->NewBatch();
  }
  target.batch->StoreMapped(std::move(add.mapped));
  target.holdsAdds = true;
  writtenKeys_.push_back(key);
  deletedIDs_.erase(key);
  if (plan.needsEmbedding && !add.embedded) embeddingIDs_.insert(key);
  if (!key.empty()) {
    for (const auto& stale : plan.staleIndexes) getOrCreateBatch(stale->Name(), stale).Delete(key);
  }
  for (const auto& k : plan.oldHTMLKeys) {
    if (k != plan.newHTMLKey) orphanedHTMLKeys_.push_back(k);
  }
  for (const auto& k : plan.oldFaviconKeys) {
    if (k != plan.newFaviconKey) orphanedFaviconKeys_.push_back(k);
  }
  pendingData_.push_back(std::move(plan.data));
}

Status MultiBatch::prepareMappedAdd(Document& doc, documentWritePlan& plan, std::vector<mappedAdd>& out) const {
  std::string key = doc.ID();
  // An indexer that never started embedding workers (the replacement
  // indexer of a reindex) embeds the document here at once. When that or
  // the mapping fails, nothing of this add is staged, so no stale copy is
  // removed for an add that never happens.
  const bool embedNow = plan.needsEmbedding && indexer_->embeddingWorkers() <= 0;
  if (embedNow) {
    if (auto st = embedDocumentChunks(indexer_->embedCtx(), *indexer_, doc, allowMissingVectors_); !st) {
      plan.data.release();
      return Fail(std::move(st).error());
    }
  }
  // The index the target's batch was made from, as applyDocumentWrite maps
  // with that batch.
  korvi::IndexHandle* index = plan.target.get();
  if (auto it = batches_.find(plan.target->Name()); it != batches_.end()) index = it->second.index.get();
  auto mapped = korvi::WriteBatch::Map(*index, key, LentDocumentValue(doc).value());
  if (!mapped) {
    plan.data.release();
    return Fail(std::move(mapped).error());
  }
  mappedAdd& add = out.emplace_back(mappedAdd{std::move(key), std::move(*mapped), std::move(plan), embedNow});
  add.plan.keyLock = decltype(add.plan.keyLock)();
  add.plan.gateLock = decltype(add.plan.gateLock)();
  return Ok();
}

std::vector<Status> MultiBatch::AddEachContext(const CancelToken& ctx, std::span<Document* const> docs,
                                               const std::vector<AddOption>& options) {
  const AddOptions opts = CollectAddOptions(options);
  // What each add would have staged, kept apart until its turn: its
  // documents (itself and its extra documents) and its metrics, in order.
  struct prepared {
    std::vector<mappedAdd> adds;
    std::vector<indexingMetric> metrics;
  };
  std::vector<prepared> ready(docs.size());
  std::vector<Status> out(docs.size(), Ok());
  const storedStateMap* known = knownStates_.empty() ? nullptr : &knownStates_;
  ForEachParallel(docs.size(), [&](std::size_t i) {
    Document& doc = *docs[i];
    prepared& p = ready[i];
    if (auto st = indexer_->validateFileDocument(doc); !st) {
      out[i] = std::move(st);
      return;
    }
    out[i] = indexer_->addDocument(
        ctx, doc, incrementAddCount_, opts.rules,
        [&p](std::string_view type, std::chrono::steady_clock::time_point start) {
          p.metrics.push_back(indexingMetric{std::string(type), start});
        },
        [this, &p](Document& d, documentWritePlan& plan) { return prepareMappedAdd(d, plan, p.adds); }, known);
  });
  for (prepared& p : ready) {
    for (mappedAdd& add : p.adds) stageMapped(add);
    std::move(p.metrics.begin(), p.metrics.end(), std::back_inserter(stagedMetrics_));
  }
  return out;
}

void MultiBatch::Delete(std::string_view key) {
  if (key.empty()) return;
  const std::string id(key);
  // Without the stored state the deletes still go ahead; only the content
  // clean-up of this key is left to the store's full clean-up.
  auto state = indexer_->getStoredDocumentState(key);
  if (!state) {
    logging::Warn().Err(state.error()).Str("key", key).Msg("failed to read stored document state");
  }
  embeddingIDs_.erase(id);
  deletedIDs_.insert(id);
  for (auto& [name, index] : indexer_->indexes()) getOrCreateBatch(name, index).Delete(key);
  if (state) {
    orphanedHTMLKeys_.insert(orphanedHTMLKeys_.end(), state->htmlKeys.begin(), state->htmlKeys.end());
    orphanedFaviconKeys_.insert(orphanedFaviconKeys_.end(), state->faviconKeys.begin(), state->faviconKeys.end());
  }
}

Status MultiBatch::applyEntry(indexBatch& entry) {
  entry.full.push_back(std::move(entry.batch));
  Status outcome = Ok();
  for (auto& slice : entry.full) {
    Status st = entry.index->Batch(*slice);
    // Its documents, mapped and analysed, are in the index now (or lost).
    slice.reset();
    if (st) continue;
    // Applied, to be made durable later: the next slices go on the same way.
    if (!st.error().Is(korvi::ErrBatchNotDurable)) return st;
    if (outcome) outcome = std::move(st);
  }
  entry.full.clear();
  return outcome;
}

Status MultiBatch::applyBatches() {
  // Batches that add go first: a key moving to another language index is
  // removed from its old index only once its new copy is written.
  std::vector<indexBatch*> group;
  std::vector<Status> results;
  for (const bool adds : {true, false}) {
    group.clear();
    for (auto& [name, entry] : batches_) {
      if (entry.holdsAdds == adds) group.push_back(&entry);
    }
    // The indexes are independent of each other and each write waits for
    // its own segment build and durable save: side by side, a batch that
    // spans several languages waits about as long as its largest index
    // instead of the sum of them all.
    results.assign(group.size(), Ok());
    ForEachParallel(group.size(), [&](std::size_t i) { results[i] = applyEntry(*group[i]); });
    for (auto& st : results) VESKO_RETURN_IF_ERROR(std::move(st));
  }
  return Ok();
}

Status MultiBatch::Save() {
  struct discardOnExit {
    MultiBatch& batch;
    ~discardOnExit() { batch.Discard(); }
  } discard{*this};

  {
    // The keys are noted in the same hold of the gate as the write, so a
    // reindex that copies meanwhile carries them over.
    auto gate = indexer_->liveWriteGate();
    for (const auto& key : writtenKeys_) indexer_->noteLiveWrite(key);
    for (const auto& key : deletedIDs_) indexer_->noteLiveWrite(key);
    VESKO_RETURN_IF_ERROR(applyBatches());
  }
  for (const auto& m : stagedMetrics_) indexer_->recordIndexingMetric(m.typeName, m.start);
  // The batch's own content references are still held here, so content a
  // staged add uses is never removed.
  indexer_->cleanupDataKeys(distinctBatchKeys(std::move(orphanedHTMLKeys_)), {},
                            distinctBatchKeys(std::move(orphanedFaviconKeys_)), {});
  for (const auto& id : deletedIDs_) {
    if (auto st = indexer_->cancelEmbedding(id); !st) {
      logging::Warn().Err(st.error()).Str("id", id).Msg("failed to cancel embedding job");
    }
    if (auto st = indexer_->deleteVectors(id); !st) {
      logging::Warn().Err(st.error()).Str("id", id).Msg("vector store delete failed");
    }
  }
  for (const auto& id : embeddingIDs_) {
    if (auto st = indexer_->enqueueEmbedding(id); !st) {
      return Fail(Error::Wrap(fmt::format("enqueue embedding for {}", id), std::move(st).error()));
    }
  }
  return Ok();
}

void MultiBatch::Discard() {
  for (auto& data : pendingData_) data.release();
  pendingData_.clear();
  batches_.clear();
  orphanedHTMLKeys_.clear();
  orphanedFaviconKeys_.clear();
  embeddingIDs_.clear();
  deletedIDs_.clear();
  writtenKeys_.clear();
  stagedMetrics_.clear();
  knownStates_.clear();
}

}  // namespace vesko::server::indexer
