/*
 * Embeds documents in the background: a dispatcher thread claims job rows and passes them through
 * a one-slot hand-off to worker threads, which load the document, embed it and store its vectors.
 * A claimed job is completed, released, rescheduled or quarantined through the model calls, and
 * the dispatcher is woken where another row may be claimable. The hand-off slot, the wake-up flag
 * and the map of running embeddings each have their own mutex. Stopping cancels one token that
 * reaches the waits and the running jobs, then joins the threads. The Indexer methods at the end
 * use the queue if there is one and the job table directly otherwise.
 */
#include "server/indexer/embedding_queue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/field_queries.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/search.h"
#include "server/model/db.h"

namespace vesko::server::indexer {

namespace {

// The quarantine comes with the failure of this attempt.
constexpr std::uint64_t kMaxEmbeddingAttempts = 5;

// A passed deadline counts as a cancellation too, so process releases such a job instead of
// sending it to retry.
bool isCancellation(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

// The stored document of `key` with its full text. Unlike the plain lookup,
// a failed search is an error here: a passing index failure must not drop a
// job as "document missing".
Result<std::optional<document::Document>> embeddingDocument(Indexer& idx, std::string_view key) {
  korvi::SearchRequest req;
  req.Query = korvi::search::query::NewDocIDQuery({std::string(key)});
  req.Size = 10;
  req.Fields = {"*"};
  VESKO_ASSIGN_OR_RETURN(korvi::SearchResult result, idx.searchIndexes(req));
  if (result.Hits.empty()) return std::optional<document::Document>();
  return std::optional<document::Document>(idx.resFromHit(*result.Hits.front(), kLoadText));
}

// The pointer leads into the document's own metadata and is valid only while that stays unchanged.
// Null stands for no metadata, an absent key or a value of another type, such as the number 3.
const std::string* metadataString(const document::Document& doc, const char* key) {
  if (!doc.Metadata) return nullptr;
  auto it = doc.Metadata->find(key);
  if (it == doc.Metadata->end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

}  // namespace

std::int64_t normalizeEmbeddingWorkerCount(std::int64_t workers) { return workers <= 0 ? 2 : workers; }

std::chrono::seconds embeddingRetryDelay(std::uint64_t attempts) {
  // Taken first because attempts is unsigned: with 0, the subtraction below would wrap around.
  if (attempts <= 1) return std::chrono::seconds(1);
  // Settled before the shift, which would be undefined for large counts. Six attempts still give 1
  // << 5 = 32 seconds; seven would give 64 and get 60.
  if (attempts - 1 >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min<std::int64_t>(60, std::int64_t{1} << (attempts - 1)));
}

vectorstore::DocumentContext documentEmbeddingContext(const document::Document& doc) {
  vectorstore::DocumentContext c;
  c.Title = doc.Title;
  c.URL = doc.URL;
  if (const auto* v = metadataString(doc, "type")) c.Type = *v;
  c.Language = doc.Language;
  if (const auto* v = metadataString(doc, "author")) c.Author = *v;
  if (const auto* v = metadataString(doc, "description")) c.Description = *v;
  // The order of this list, not of the metadata, decides the order of the keywords: topics "t" and
  // tags "a, b" become "t, a, b". Empty values are skipped so that no stray separator appears.
  for (const char* key : {"topics", "tags", "categories", "languages"}) {
    const auto* v = metadataString(doc, key);
    if (v == nullptr || v->empty()) continue;
    if (!c.Keywords.empty()) c.Keywords += ", ";
    c.Keywords += *v;
  }
  return c;
}

Status embedDocumentChunks(const CancelToken& ctx, Indexer& idx, const document::Document& doc, bool tolerant) {
  const auto start = std::chrono::steady_clock::now();
  auto* embedder = idx.embedder();
  auto* store = idx.vectorStore();
  if (embedder == nullptr || store == nullptr) return Ok();
  const vectorstore::DocumentContext context = documentEmbeddingContext(doc);
  auto chunks = embedder->ChunkAndEmbed(ctx, doc.Text, context);
  if (!chunks) {
    Error err = std::move(chunks).error();
    // Once the token is done its own error is returned, whatever the embedder reported, so the
    // caller sees why the work was stopped.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (isCancellation(err)) {
      logging::Debug().Str("url", doc.URL).Msg("chunk embedding canceled");
      return Fail(std::move(err));
    }
    if (tolerant && !vectorstore::FindDimensionMismatch(err)) {
      logging::Warn()
          .Err(err)
          .Str("url", doc.URL)
          .Msg("chunk embedding failed, keeping keyword entry and skipping vectors");
      return Ok();
    }
    logging::Warn().Err(err).Str("url", doc.URL).Msg("chunk embedding failed");
    return Fail(std::move(err));
  }
  if (chunks->empty()) return Ok();
  // Tolerance covers the embedding call alone; a failed write to the store is returned in either
  // mode.
  if (auto st = store->PutChunks(doc.ID(), doc.UserID, *chunks); !st) {
    logging::Warn().Err(st.error()).Str("url", doc.URL).Msg("vector store write failed");
    return Fail(std::move(st).error());
  }
  logging::Debug()
      .Str("url", doc.URL)
      .Int("chunks", static_cast<std::int64_t>(chunks->size()))
      .Str("duration", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()))
      .Msg("embedded document chunks");
  return Ok();
}

// ---------------------------------------------------------------------------
// The queue

embeddingQueue::embeddingQueue(Indexer* idx) : idx_(idx), ctx_(idx->embedCtx()) {}

Result<std::shared_ptr<embeddingQueue>> embeddingQueue::New(Indexer* idx, std::int64_t workers) {
  // Must come before the dispatcher starts, or the reset could also hit a job that this queue has
  // just claimed.
  VESKO_RETURN_IF_ERROR(model::ResetInProgressEmbeddingJobs());
  std::shared_ptr<embeddingQueue> q(new embeddingQueue(idx));
  // Stopping must reach every wait of the dispatcher and the workers.
  q->onStop_ = q->ctx_.token().OnCancel([raw = q.get()] {
    {
      // The empty locked section is needed: a thread that has checked its condition but is not yet
      // asleep still holds the mutex, so the notification cannot fall into that gap and be lost.
      std::lock_guard lock(raw->wakeMu_);
    }
    raw->wakeCv_.notify_all();
    {
      std::lock_guard lock(raw->jobsMu_);
    }
    raw->jobsCv_.notify_all();
  });
  // The threads hold a plain pointer, so they do not keep the queue alive; the destructor joins
  // them through Close before the members go.
  q->threads_.emplace_back([raw = q.get()] { raw->dispatch(); });
  for (std::int64_t i = 0; i < workers; ++i) q->threads_.emplace_back([raw = q.get()] { raw->work(); });
  q->notify();
  return q;
}

embeddingQueue::~embeddingQueue() { Close(); }

void embeddingQueue::Close() {
  // A second caller arriving during the first Close waits until the joins are over. Close must not
  // run on one of the queue's own threads, which would then join itself.
  std::call_once(closeOnce_, [this] {
    ctx_.Cancel();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

void embeddingQueue::notify() {
  {
    std::lock_guard lock(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

bool embeddingQueue::waitForWork(std::chrono::milliseconds d) {
  const CancelToken stop = ctx_.token();
  std::unique_lock lock(wakeMu_);
  wakeCv_.wait_for(lock, d, [&] { return wake_ || stop.Done(); });
  // Cleared under the lock after a timeout as well. A notify that comes later sets the flag again,
  // and the next wait returns at once.
  wake_ = false;
  return !stop.Done();
}

Status embeddingQueue::Enqueue(std::string_view key) {
  // The row is written before the wake-up. In the reverse order the dispatcher could look, find
  // nothing and sleep for a whole poll interval.
  VESKO_RETURN_IF_ERROR(model::EnqueueEmbeddingJob(key));
  notify();
  return Ok();
}

Status embeddingQueue::Cancel(std::string_view key) {
  // The row goes before active_ is searched, while process registers itself before it checks the
  // row. So either the run is found here or the worker finds its row gone. A failed delete does
  // not keep the run from being cancelled.
  Status deleted = model::DeleteEmbeddingJob(key);
  std::shared_ptr<activeEmbedding> running;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = active_.find(key); it != active_.end()) running = it->second;
  }
  if (running) {
    running->cancel.Cancel();
    std::unique_lock lock(running->mu);
    // The shared pointer keeps the entry alive after the worker has taken it out of the map.
    // Calling this from the worker that runs the same key would wait for ever.
    running->cv.wait(lock, [&] { return running->done; });
  }
  return deleted;
}

bool embeddingQueue::handOff(model::EmbeddingJob job) {
  const CancelToken stop = ctx_.token();
  std::unique_lock lock(jobsMu_);
  offered_ = std::move(job);
  // Workers and dispatcher wait on the same condition variable, so waking just one thread could
  // wake the wrong one.
  jobsCv_.notify_all();
  jobsCv_.wait(lock, [&] { return !offered_ || stop.Done(); });
  // The slot is looked at before the stop: a job that a worker has taken is that worker's to
  // finish, even while the queue is stopping.
  if (!offered_) return true;
  // Stopped with the job still on offer: it is the dispatcher's again.
  job = std::move(*offered_);
  // Emptied under the lock so that no worker can still pick up the job that is released below.
  offered_.reset();
  lock.unlock();
  if (auto st = model::ReleaseEmbeddingJob(job.doc_id); !st) {
    logging::Warn().Err(st.error()).Str("id", job.doc_id).Msg("failed to release embedding job");
  }
  return false;
}

void embeddingQueue::dispatch() {
  for (;;) {
    auto claimed = model::ClaimNextEmbeddingJob();
    if (!claimed) {
      logging::Error().Err(claimed.error()).Msg("failed to claim embedding job");
      if (!waitForWork(std::chrono::milliseconds(1000))) break;
      continue;
    }
    if (!*claimed) {
      if (!waitForWork(idx_->embeddingPollInterval())) break;
      continue;
    }
    if (!handOff(std::move(**claimed))) break;
  }
  {
    std::lock_guard lock(jobsMu_);
    // Set by the dispatcher alone, after its last offer. Workers leave on this flag and not on the
    // stop token, so a job still in the slot is never left behind.
    jobsClosed_ = true;
  }
  jobsCv_.notify_all();
}

void embeddingQueue::work() {
  for (;;) {
    model::EmbeddingJob job;
    {
      std::unique_lock lock(jobsMu_);
      jobsCv_.wait(lock, [&] { return offered_.has_value() || jobsClosed_; });
      if (!offered_) return;  // closed and drained
      job = std::move(*offered_);
      offered_.reset();
    }
    // Tells the dispatcher, which waits in handOff, that the slot is empty.
    jobsCv_.notify_all();
    process(job);
  }
}

void embeddingQueue::process(const model::EmbeddingJob& job) {
  const std::string& key = job.doc_id;
  auto entry = std::make_shared<activeEmbedding>(ctx_.token());
  {
    std::lock_guard lock(activeMu_);
    // Registered before the row is checked below; Cancel relies on this order.
    active_[key] = entry;
  }
  // Runs on every return path and is what Cancel waits for. The entry leaves the map before done
  // is set, and only if the map still holds this very entry.
  struct finisher {
    embeddingQueue* q;
    const std::string& key;
    std::shared_ptr<activeEmbedding> entry;
    ~finisher() {
      entry->cancel.Cancel();
      {
        std::lock_guard lock(q->activeMu_);
        if (auto it = q->active_.find(key); it != q->active_.end() && it->second == entry) q->active_.erase(it);
      }
      {
        std::lock_guard lock(entry->mu);
        entry->done = true;
      }
      entry->cv.notify_all();
    }
  } finish{this, key, entry};
  const CancelToken jobCtx = entry->cancel.token();

  auto still = model::EmbeddingJobInProgressExists(key);
  if (!still) {
    logging::Warn().Err(still.error()).Str("id", key).Msg("failed to verify embedding job");
    retry(job, still.error());
    return;
  }
  if (!*still) return;  // cancelled meanwhile

  auto doc = embeddingDocument(*idx_, key);
  if (!doc) {
    retry(job, Error::Wrap("look up document", doc.error()));
    return;
  }
  if (!*doc) {
    auto done = model::CompleteEmbeddingJob(key);
    if (!done) {
      logging::Warn().Err(done.error()).Str("id", key).Msg("failed to discard missing embedding document");
    } else if (*done) {
      notify();
    }
    return;
  }

  if (auto st = embedDocumentChunks(jobCtx, *idx_, **doc, false); !st) {
    // Both tests are needed: a cancelled job may fail with some other error, and a cancellation
    // error may come while the token is still live. Releasing instead of retrying means that a
    // stop brings neither a delay nor quarantine.
    if (jobCtx.Done() || isCancellation(st.error())) {
      if (auto rel = model::ReleaseEmbeddingJob(key); !rel) {
        logging::Warn().Err(rel.error()).Str("id", key).Msg("failed to release canceled embedding job");
      }
      notify();
      return;
    }
    retry(job, st.error());
    return;
  }
  auto done = model::CompleteEmbeddingJob(key);
  if (!done) {
    logging::Warn().Err(done.error()).Str("id", key).Msg("failed to complete embedding job");
    // The vectors are already written here, but the job counts as failed; a later attempt embeds
    // the document again.
    retry(job, done.error());
    return;
  }
  if (*done) notify();
}

void embeddingQueue::retry(const model::EmbeddingJob& job, const Error& err) {
  const std::string& key = job.doc_id;
  // The count includes the attempt that just failed: with 4 the job waits 8 seconds, with 5 it is
  // quarantined.
  if (job.attempts >= kMaxEmbeddingAttempts) {
    auto failed = model::FailEmbeddingJob(key, err.text());
    if (!failed) {
      logging::Warn().Err(failed.error()).Str("id", key).Msg("failed to quarantine embedding job");
    } else if (*failed) {
      notify();
    } else {
      logging::Error()
          .Err(err)
          .Str("id", key)
          .Uint("attempts", job.attempts)
          .Msg("embedding job quarantined");
    }
    return;
  }
  // The store's clock is used, not the system's, so that the due time follows a clock set for
  // tests.
  const auto next = model::StoreNow() + embeddingRetryDelay(job.attempts);
  if (auto st = model::RetryEmbeddingJob(key, next, err.text()); !st) {
    logging::Warn().Err(st.error()).Str("id", key).Msg("failed to retry embedding job");
    return;
  }
  notify();
}

// ---------------------------------------------------------------------------
// The indexer's side

std::shared_ptr<embeddingQueue> Indexer::currentEmbeddingQueue() {
  std::lock_guard lock(embeddingQueueMu_);
  return embeddingQueue_;
}

Status Indexer::startEmbeddingQueue(std::int64_t workers) {
  std::lock_guard lock(embeddingQueueMu_);
  // A queue that is already running keeps its worker count; the new number is ignored. The lock is
  // held through New, so two callers cannot start two queues.
  if (embeddingQueue_) return Ok();
  workers = normalizeEmbeddingWorkerCount(workers);
  VESKO_ASSIGN_OR_RETURN(embeddingQueue_, embeddingQueue::New(this, workers));
  embeddingWorkers_.store(workers);
  return Ok();
}

void Indexer::stopEmbeddingQueue() {
  std::shared_ptr<embeddingQueue> q;
  {
    std::lock_guard lock(embeddingQueueMu_);
    // Moved out under the lock and closed outside it, so other callers need not wait for the
    // joins. A second stop finds a null pointer and does nothing.
    q = std::move(embeddingQueue_);
  }
  if (q) q->Close();
}

Status Indexer::enqueueEmbedding(std::string_view key) {
  if (auto q = currentEmbeddingQueue()) return q->Enqueue(key);
  // Without a queue only the row is written; it waits in the table for a queue to be started.
  return model::EnqueueEmbeddingJob(key);
}

Status Indexer::cancelEmbedding(std::string_view key) {
  if (auto q = currentEmbeddingQueue()) return q->Cancel(key);
  if (model::DB() == nullptr) return Ok();
  return model::DeleteEmbeddingJob(key);
}

Status Indexer::deleteVectors(std::string_view key) {
  if (vectorStore_ == nullptr) return Ok();
  return vectorStore_->Delete(key);
}

void Indexer::setSemanticSearch(std::unique_ptr<vectorstore::Embedder> embedder,
                                std::unique_ptr<vectorstore::VectorStore> store,
                                const config::SemanticSearch& settings) {
  // No lock is taken here, so this belongs before startEmbeddingQueue, whose workers use both
  // objects.
  embedder_ = std::move(embedder);
  vectorStore_ = std::move(store);
  semanticConfig_ = settings;
}

}  // namespace vesko::server::indexer
