#include "korvi/alias/multi_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <latch>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mailbox.h"
#include "korvi/alias/search_pool.h"
#include "korvi/fusion/rescorer.h"
#include "korvi/search/search.h"

namespace korvi {
namespace {

// Members with fewer documents than this are searched on the calling thread.
constexpr std::uint64_t kInlineSearchDocs = 2000;

}  // namespace

void FanOutSearch(std::span<const std::shared_ptr<IndexHandle>> indexes,
                  const std::function<vesko::Result<SearchResult>(std::size_t)>& run,
                  const std::function<void(AsyncSearchResult&&)>& take) {
  const std::size_t n = indexes.size();
  if (n == 0) return;
  std::vector<std::string> names;
  names.reserve(n);
  for (const auto& index : indexes) names.push_back(index->Name());

  // Members of few documents are searched on this thread, one after the
  // other: such a search takes less time than handing it to a pool thread
  // and waking that thread. The others go to the pool as before, the last of
  // them on this thread after the small ones.
  std::vector<std::size_t> pooled;
  std::vector<std::size_t> small;
  pooled.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const vesko::Result<std::uint64_t> docs = indexes[i]->DocCount();
    if (docs && *docs < kInlineSearchDocs) {
      small.push_back(i);
    } else {
      pooled.push_back(i);
    }
  }

  // One slot per member: no member ever waits to deliver.
  vesko::Mailbox<AsyncSearchResult> queue(n);
  auto search = [&](std::size_t i) {
    AsyncSearchResult msg;
    msg.Name = names[i];
    try {
      auto result = run(i);
      if (result) {
        msg.Result = std::move(*result);
      } else {
        msg.Err = std::move(result).error();
      }
    } catch (const std::exception& e) {
      msg.Err = vesko::Error(fmt::format("search of index {} failed: {}", names[i], e.what()));
    }
    queue.Push(std::move(msg));
  };
  if (pooled.empty()) {
    for (const std::size_t i : small) search(i);
  } else {
    FanOut(pooled.size(), [&](std::size_t j) {
      if (j + 1 == pooled.size()) {
        for (const std::size_t i : small) search(i);
      }
      search(pooled[j]);
    });
  }
  for (std::size_t got = 0; got < n; ++got) {
    auto msg = queue.Pop();
    if (!msg) break;  // cannot happen: the queue is never closed
    take(std::move(*msg));
  }
}

namespace {

// Hits of the page loaded by one task of the shared pool at least: fewer
// are not worth a hand-over.
constexpr std::size_t kHitsPerLoadTask = 8;
// Tasks one page is loaded by at most.
constexpr std::size_t kMaxLoadTasks = 8;

// Loads the stored values and highlights the members left pending for the
// hits of the page. A member whose hit cannot be loaded counts as failed,
// and its hits leave the page, as when its own search fails.
//
// Each hit reads its stored record and builds its snippets, the page's
// largest cost after the search itself, and the hits are independent of
// each other (a member's reader only reads its snapshot): a page is loaded
// by several tasks of the pool side by side. The outcome is taken in page
// order afterwards, so the costs counted and the member that fails first
// are those of loading the hits one after another.
void LoadPendingFields(const korvi::SearchContext& context, SearchResult& result, IndexErrMap& errors) {
  std::vector<std::size_t> todo;
  todo.reserve(result.Hits.size());
  for (std::size_t i = 0; i < result.Hits.size(); ++i) {
    if (result.Hits[i]->FieldsPending) todo.push_back(i);
  }
  if (todo.empty()) return;
  std::vector<std::optional<vesko::Result<std::uint64_t>>> loaded(result.Hits.size());
  auto load_one = [&](std::size_t i) {
    search::DocumentMatch& hit = *result.Hits[i];
    std::shared_ptr<search::PendingHitFields> pending = std::move(hit.FieldsPending);
    try {
      loaded[i] = pending->Load(hit);
    } catch (const std::exception& e) {
      loaded[i] = vesko::Fail(fmt::format("loading a hit of index {} failed: {}", hit.Index, e.what()));
    }
  };
  const std::size_t tasks =
      std::min(kMaxLoadTasks, (todo.size() + kHitsPerLoadTask - 1) / kHitsPerLoadTask);
  if (tasks <= 1) {
    for (const std::size_t i : todo) load_one(i);
  } else {
    std::atomic<std::size_t> next{0};
    std::latch done(static_cast<std::ptrdiff_t>(tasks));
    FanOut(tasks, [&](std::size_t) {
      for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < todo.size();) load_one(todo[k]);
      done.count_down();  // the task's last touch of this call's state
    });
    done.wait();
  }

  std::vector<std::string> failed;
  for (const std::size_t i : todo) {
    const search::DocumentMatch& hit = *result.Hits[i];
    if (std::find(failed.begin(), failed.end(), hit.Index) != failed.end()) continue;
    vesko::Result<std::uint64_t>& n = *loaded[i];
    if (!n) {
      failed.push_back(hit.Index);
      errors.insert_or_assign(hit.Index, std::move(n).error());
      continue;
    }
    result.Cost += *n;
    search::RecordSearchCost(&context, SearchIncrementalCostCallbackMsg::kAdd, *n);
  }
  if (failed.empty()) return;
  std::erase_if(result.Hits, [&](const auto& hit) {
    return std::find(failed.begin(), failed.end(), hit->Index) != failed.end();
  });
  // Counted again below, among the failed.
  const auto n = static_cast<decltype(result.Status.Successful)>(failed.size());
  result.Status.Successful -= std::min(result.Status.Successful, n);
  result.Status.Total -= std::min(result.Status.Total, n);
}

}  // namespace

SearchResult MultiSearch(const korvi::SearchContext& context, SearchRequest& request, MultiSearchParams& params,
                         std::span<const std::shared_ptr<IndexHandle>> indexes) {
  const auto start = std::chrono::steady_clock::now();
  SearchBeforeReversal reversal(request);

  // The members' collectors share the best hit any of them leaves out, so
  // that each leaves out what another has outdone; not when the pages are
  // fused by rank afterwards rather than merged in order. A fan-out inside
  // another shares the outer one's: a hit outdone anywhere is outdone.
  std::shared_ptr<search::SharedBoundary> boundary;
  if (params.rescorer == nullptr && indexes.size() > 1) {
    boundary = request.Boundary ? request.Boundary : std::make_shared<search::SharedBoundary>();
  }
  // The members leave the loading of stored values and highlights to the
  // merged page, which keeps a page's worth of all their hits; not when
  // the pages are fused, and a fan-out inside another leaves it to that one.
  const bool defer_fields = params.rescorer == nullptr && indexes.size() > 1;
  std::vector<SearchRequest> children;
  children.reserve(indexes.size());
  for (const auto& index : indexes) {
    search::query::PreSearchDataMap data;
    if (params.preSearchData != nullptr) {
      if (auto it = params.preSearchData->find(index->Name()); it != params.preSearchData->end()) data = it->second;
    }
    children.push_back(CopySearchRequest(request, std::move(data)));
    children.back().Boundary = boundary;
    children.back().DeferFields = defer_fields;
  }

  std::optional<SearchResult> merged;
  IndexErrMap errors;
  FanOutSearch(
      indexes, [&](std::size_t i) { return indexes[i]->SearchInContext(context, children[i]); },
      [&](AsyncSearchResult&& msg) {
        if (msg.Err) {
          errors.insert_or_assign(std::move(msg.Name), std::move(*msg.Err));
        } else if (!merged) {
          merged = std::move(*msg.Result);
        } else {
          merged->Merge(std::move(*msg.Result));
        }
      });
  if (!merged) merged.emplace();
  SearchResult& result = *merged;

  if (params.rescorer != nullptr) {
    FusionResult fused = params.rescorer->Rescore(std::move(result.Hits), std::move(params.fusionKnnHits));
    result.Hits = std::move(fused.Hits);
    result.Total = fused.Total;
    result.MaxScore = fused.MaxScore;
    params.rescorer->RestoreSearchRequest();
  }

  result.Hits = HitsInCurrentPage(request, std::move(result.Hits));
  if (!request.DeferFields) LoadPendingFields(context, result, errors);

  if (request.Facets && result.Facets) {
    for (const auto& [name, facet] : *request.Facets) {
      result.Facets->Fixup(name, static_cast<std::size_t>(std::max<std::int64_t>(0, facet.Size)));
    }
  }

  reversal.Restore(&result.Hits);
  if (request.Explain) result.Request = &request;
  result.Took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

  for (auto& [name, err] : errors) {
    result.Status.Errors.insert_or_assign(name, std::move(err));
    ++result.Status.Total;
    ++result.Status.Failed;
  }
  return std::move(result);
}

}  // namespace korvi
