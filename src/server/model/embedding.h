// The persistent work queue of semantic search: one job per document whose
// text waits to be embedded. Every operation is one or two conditional
// statements, so several workers and processes can share the queue.
#ifndef VESKO_SERVER_MODEL_EMBEDDING_H_
#define VESKO_SERVER_MODEL_EMBEDDING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::model {

inline constexpr std::string_view kEmbeddingPending = "pending";
inline constexpr std::string_view kEmbeddingInProgress = "in_progress";
inline constexpr std::string_view kEmbeddingFailed = "failed";

struct EmbeddingJob {
  std::string doc_id;  // the document key
  std::string status;
  bool dirty = false;  // queued again while in progress
  std::uint64_t attempts = 0;
  TimePoint available_at = kZeroTime;
  std::string last_error;
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
};

Status EnqueueEmbeddingJob(std::string_view doc_id);
// The next available pending job, now in progress; none when there is none.
Result<std::optional<EmbeddingJob>> ClaimNextEmbeddingJob();
// True when the job was dirty and is pending again.
Result<bool> CompleteEmbeddingJob(std::string_view doc_id);
Status RetryEmbeddingJob(std::string_view doc_id, TimePoint next_attempt, std::string_view message);
Result<bool> FailEmbeddingJob(std::string_view doc_id, std::string_view message);
Status ReleaseEmbeddingJob(std::string_view doc_id);
Result<bool> EmbeddingJobInProgressExists(std::string_view doc_id);
Status DeleteEmbeddingJob(std::string_view doc_id);
Status ResetInProgressEmbeddingJobs();

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_EMBEDDING_H_
