// The embedding job queue: documents are embedded in the background, apart
// from the write that indexed them. Jobs are rows of the relational store's
// embedding-job table, so queued work survives restarts. One dispatcher
// thread claims due jobs and hands them, one at a time and only when a
// worker takes it, to a fixed number of worker threads; a worker reads the
// document back from the index, has it chunked and embedded and writes the
// vectors. Failures are retried after 1, 2, 4 and 8 seconds and the fifth
// failure quarantines the job; a document saved again while it is embedded
// is embedded again afterwards; deleting a document cancels its running
// embedding and waits for it, so a later vector delete is never overtaken.
#ifndef VESKO_SERVER_INDEXER_EMBEDDING_QUEUE_H_
#define VESKO_SERVER_INDEXER_EMBEDDING_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "server/document/document.h"
#include "server/model/embedding.h"
#include "server/vectorstore/embedder.h"

namespace vesko::server::indexer {

class Indexer;

class embeddingQueue {
 public:
  // Returns jobs left in progress by an earlier run to pending, then starts
  // the dispatcher and `workers` workers.
  static Result<std::shared_ptr<embeddingQueue>> New(Indexer* idx, std::int64_t workers);
  ~embeddingQueue();
  embeddingQueue(const embeddingQueue&) = delete;
  embeddingQueue& operator=(const embeddingQueue&) = delete;

  // Writes the job and wakes the dispatcher.
  Status Enqueue(std::string_view key);
  // Deletes the job row, cancels the document's running embedding and
  // waits until it has ended. Returns the delete's error.
  Status Cancel(std::string_view key);
  // Cancels everything and waits for the dispatcher and the workers; later
  // calls return at once.
  void Close();

 private:
  struct activeEmbedding {
    explicit activeEmbedding(const CancelToken& parent) : cancel(parent) {}
    CancelSource cancel;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };

  explicit embeddingQueue(Indexer* idx);
  void notify();
  // False when the queue is stopping; otherwise after a wake-up or `d`.
  bool waitForWork(std::chrono::milliseconds d);
  void dispatch();
  void work();
  void process(const model::EmbeddingJob& job);
  void retry(const model::EmbeddingJob& job, const Error& err);
  // Hands `job` to a worker; false when the queue stopped first (the job is
  // then still the dispatcher's).
  bool handOff(model::EmbeddingJob job);

  Indexer* idx_;
  CancelSource ctx_;
  CancelRegistration onStop_;

  // The unbuffered hand-off from the dispatcher to the workers.
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::optional<model::EmbeddingJob> offered_;  // guarded by jobsMu_
  bool jobsClosed_ = false;                     // guarded by jobsMu_

  // Wake-ups of the dispatcher; any number while one is pending count once.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;  // guarded by wakeMu_

  std::mutex activeMu_;  // guards active_ only
  std::map<std::string, std::shared_ptr<activeEmbedding>, std::less<>> active_;

  std::vector<std::thread> threads_;
  std::once_flag closeOnce_;
};

// A worker count of 0 or less becomes 2.
std::int64_t normalizeEmbeddingWorkerCount(std::int64_t workers);

// The wait before the next attempt after `attempts` attempts: 2^(attempts-1)
// seconds, 1 s for 0 or 1, at most 60 s.
std::chrono::seconds embeddingRetryDelay(std::uint64_t attempts);

// The header metadata of a document's embedding inputs.
vectorstore::DocumentContext documentEmbeddingContext(const document::Document& doc);

// Embeds one document and writes its vectors under its key. In tolerant mode
// a failure other than a vector-size mismatch (or a cancellation) only logs
// and leaves the document without vectors.
Status embedDocumentChunks(const CancelToken& ctx, Indexer& idx, const document::Document& doc, bool tolerant);

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_EMBEDDING_QUEUE_H_
