// A small process-wide pool of threads for the CPU-bound steps of a write
// that are independent per document (page extraction, language detection):
// a batch of documents is processed on all cores instead of one after the
// other on the request thread.
//
// The caller takes part in its own job, so a job always finishes even when
// every pool thread is busy with another caller's job; the pool only adds
// hands.
#ifndef VESKO_SERVER_INDEXER_WORK_POOL_H_
#define VESKO_SERVER_INDEXER_WORK_POOL_H_

#include <cstddef>

#include "base/function_ref.h"

namespace vesko::server::indexer {

// Calls `fn(i)` for every i in [0, n), on the calling thread and the shared
// pool's threads, and returns once every call has returned. Calls run in no
// particular order; `fn` must be safe to call from several threads at once
// for different i and must not throw. A job of one item runs inline.
void ForEachParallel(std::size_t n, FunctionRef<void(std::size_t)> fn);

// The number of threads that may run a job's calls at once (the pool's and
// the caller's): the cores this process may use, at most 8.
std::size_t ParallelWidth();

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_WORK_POOL_H_
