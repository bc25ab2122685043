/*
 * Gives searches their small services: a memory estimate, synonym merging, a cap on term
 * searchers, cost reporting, a bounded edit distance and two process-wide switches.
 * ContextWithTermSearchersCounter has to run before term searchers are recorded, because
 * RecordTermSearcher counts only against a counter already in the context. The edit distance works
 * entirely in the caller's buffer. The switches are relaxed atomics: setting one orders no other
 * data between threads.
 */
#include "korvi/search/search.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/size.h"
#include "base/utf8.h"
#include "tormel/utf8/utf8.h"

namespace korvi::search {

std::size_t SearchContext::Size() const {
  std::size_t n = sizeof(SearchContext) + vesko::size::SizeOfPtr;
  if (DocumentMatchPool) n += DocumentMatchPool->Size();
  return n;
}

void MergeFieldTermSynonymMaps(korvi::FieldTermSynonymMap& dest, const korvi::FieldTermSynonymMap& other) {
  // A list must not be given its own range to insert, so a self-merge reads from a copy; each list
  // ends up doubled.
  if (&dest == &other) {
    const korvi::FieldTermSynonymMap copy = other;
    MergeFieldTermSynonymMaps(dest, copy);
    return;
  }
  for (const auto& [field, terms] : other) {
    auto& d = dest[field];
    for (const auto& [term, syns] : terms) {
      auto& list = d[term];
      list.insert(list.end(), syns.begin(), syns.end());
    }
  }
}

korvi::SearchContext ContextWithTermSearchersCounter(korvi::SearchContext context) {
  if (context.max_term_searchers && *context.max_term_searchers > 0) {
    auto counter = std::make_shared<korvi::TermSearchersCounter>();
    counter->limit = *context.max_term_searchers;
    context.term_searchers_counter = std::move(counter);
  }
  return context;
}

vesko::Status RecordTermSearcher(const korvi::SearchContext* context) {
  if (context == nullptr || !context->term_searchers_counter) return vesko::Ok();
  auto& counter = *context->term_searchers_counter;
  // fetch_add returns the old value, so adding 1 gives each caller its own count, even across
  // threads. With limit 3 the fourth call fails, and so do later ones, since a failure does not
  // take its count back.
  const std::uint64_t count = counter.count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (counter.limit > 0 && count > static_cast<std::uint64_t>(counter.limit)) {
    return vesko::Fail(
        fmt::format("TooManyTermSearchers [{} > korviMaxTerms, which is set to {}]", count, counter.limit));
  }
  return vesko::Ok();
}

void RecordSearchCost(const korvi::SearchContext* context, korvi::SearchIncrementalCostCallbackMsg message,
                      std::uint64_t bytes) {
  if (context == nullptr || !context->search_incremental_cost) return;
  const korvi::SearchQueryType type = context->query_type.value_or(korvi::SearchQueryType::kGeneric);
  context->search_incremental_cost(message, type, bytes);
}

namespace {

// Appends the characters of `s` to `out` as the index's fuzzy automaton
// reads them (tormel::utf8::NextEditChar: a byte that starts no valid
// sequence is a character of its own).
void AppendChars(std::string_view s, std::vector<int>& out) {
  // NextEditChar moves i forward itself, hence no increment here.
  for (std::size_t i = 0; i < s.size();) out.push_back(static_cast<int>(tormel::utf8::NextEditChar(s, &i)));
}

}  // namespace

LevenshteinResult LevenshteinDistanceMaxReuseSlice(std::string_view a, std::string_view b, int max,
                                                   std::vector<int>& buffer) {
  // The buffer holds the characters of a, then those of b, then the row.
  buffer.clear();
  AppendChars(a, buffer);
  const int la = static_cast<int>(buffer.size());
  AppendChars(b, buffer);
  const int lb = static_cast<int>(buffer.size()) - la;
  const int d = la > lb ? la - lb : lb - la;
  // The length difference is a lower bound of the distance: 1 character against 4 with max 2 gives
  // {2, true}, the cap rather than the distance.
  if (d > max) return {max, true};
  if (la == 0 || lb == 0) return {d, false};

  buffer.resize(static_cast<std::size_t>(la + lb) + static_cast<std::size_t>(la) + 1);
  // Pointers are taken only after the last resize, which may move the storage.
  const int* ca = buffer.data();
  const int* cb = ca + la;
  int* row = buffer.data() + la + lb;
  for (int j = 0; j <= la; ++j) row[j] = j;
  for (int i = 1; i <= lb; ++i) {
    row[0] = i;
    // One row serves as both old and new: diag keeps the old value up and to the left, which
    // writing row[j] would otherwise lose.
    int diag = i - 1;
    int row_min = max + 1;
    const int bi = cb[i - 1];
    for (int j = 1; j <= la; ++j) {
      const int old = row[j];
      const int sub = diag + (ca[j - 1] == bi ? 0 : 1);
      const int v = std::min({row[j] + 1, row[j - 1] + 1, sub});
      row_min = std::min(row_min, v);
      row[j] = v;
      diag = old;
    }
    // No later cell can fall below this row's smallest. Leaving row[0] out of row_min is harmless,
    // since row[1] is at most diag + 1 = i.
    if (row_min > max) return {max, true};
  }
  return {row[la], false};
}

namespace {
std::atomic<bool> defer_locations{true};
}  // namespace

void SetDeferLocations(bool on) { defer_locations.store(on, std::memory_order_relaxed); }
bool DeferLocationsEnabled() { return defer_locations.load(std::memory_order_relaxed); }

namespace {
std::atomic<bool> score_bounds{true};
}  // namespace

void SetScoreBounds(bool on) { score_bounds.store(on, std::memory_order_relaxed); }
bool ScoreBoundsEnabled() { return score_bounds.load(std::memory_order_relaxed); }

}  // namespace korvi::search
