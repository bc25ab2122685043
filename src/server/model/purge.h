// Removing old data from the store on request.
#ifndef VESKO_SERVER_MODEL_PURGE_H_
#define VESKO_SERVER_MODEL_PURGE_H_

#include <cstdint>

#include "base/cancel.h"
#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::model {

// What to delete: only data older than `before`.
struct PurgeRequest {
  TimePoint before = kZeroTime;
  bool versions = false;
  bool history = false;
  bool crawl_jobs = false;
  bool dry_run = false;

  // "select versions, history, or crawl_jobs to purge", or "before must be
  // a nonzero timestamp in the past".
  Status Validate() const;
};

// Rows removed, or in a dry run the rows that would be removed.
struct PurgeResult {
  bool dry_run = false;
  std::int64_t versions = 0;
  std::int64_t history_entries = 0;
  std::int64_t history_queries = 0;
  std::int64_t history_urls = 0;
  std::int64_t crawl_jobs = 0;
  std::int64_t crawl_urls = 0;
};

// A purge's result together with its error: an invalid request keeps
// `dry_run`, any other failure gives an all-zero result.
struct PurgeOutcome {
  PurgeResult result;
  Status status;
};

// Runs in one transaction; cancelling `cancel` rolls everything back.
PurgeOutcome Purge(const CancelToken& cancel, const PurgeRequest& request);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_PURGE_H_
