// Term search over a reference index of 1M documents, for terms held by 1%,
// 10% and 50% of the documents: the walk alone, and into a top-10 collector.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/search/collector/topn.h"
#include "korvi/search/pool.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/search/sort/sort.h"
#include "korvi/testing/reference_index.h"

namespace {

constexpr int kDocs = 1'000'000;

korvi::IndexReader& Reader() {
  // The index is allocated once and never deleted, so it stays valid for as long as the static
  // reader made from it below.
  static korvi::testing::ReferenceIndex* index = [] {
    auto* idx = new korvi::testing::ReferenceIndex();
    for (int i = 0; i < kDocs; ++i) {
      auto d = idx->AddDocument(std::to_string(i));
      // Frequencies run from 1 to 3 and field lengths from 3 to 9, so the matches are not all
      // alike. Document 100 has frequency 2 and length 5, and holds all three terms, because the
      // document sets are nested: 10,000 within 100,000 within 500,000.
      const std::uint64_t freq = static_cast<std::uint64_t>(i % 3 + 1);
      if (i % 100 == 0) d.AddTermFreq("body", "p1", freq);
      if (i % 10 == 0) d.AddTermFreq("body", "p10", freq);
      if (i % 2 == 0) d.AddTermFreq("body", "p50", freq);
      d.SetFieldLength("body", static_cast<std::uint64_t>(i % 7 + 3));
    }
    return idx;
  }();
  static std::unique_ptr<korvi::IndexReader> reader = index->Reader();
  return *reader;
}

// Must give the names used when the index is built: 10 becomes "p10". Another percentage would
// name a term that no document holds.
std::string TermFor(int percent) { return "p" + std::to_string(percent); }

void BM_TermSearchNext(benchmark::State& state) {
  auto& reader = Reader();
  const std::string term = TermFor(static_cast<int>(state.range(0)));
  // One match is enough here, because the loop returns it before asking for the next.
  korvi::search::DocumentMatchPool pool(1, 0);
  korvi::search::SearchContext ctx{&pool, nullptr, &reader, nullptr};
  std::uint64_t hits = 0;
  for (auto _ : state) {
    auto s = korvi::search::searcher::NewTermSearcher(nullptr, reader, term, "body", 1.0, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    double sum = 0;
    for (;;) {
      auto h = (*s)->Next(ctx);
      if (!h || *h == nullptr) break;
      // The score has to be read before Put hands the match back for reuse.
      sum += (*h)->Score;
      pool.Put(*h);
      ++hits;
    }
    benchmark::DoNotOptimize(sum);
  }
  // hits already adds up over all iterations, so it is not multiplied by their number.
  state.SetItemsProcessed(static_cast<std::int64_t>(hits));
}

void BM_TermSearchTop10(benchmark::State& state) {
  auto& reader = Reader();
  const std::string term = TermFor(static_cast<int>(state.range(0)));
  const korvi::SearchContext context;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    auto s = korvi::search::searcher::NewTermSearcher(&context, reader, term, "body", 1.0, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    // Sort order and collector are made afresh in each iteration, so their setup is timed and no
    // results carry over from the previous search.
    const std::vector<std::string> keys{"-_score"};
    korvi::search::collector::TopNCollector collector(10, 0, korvi::search::ParseSortOrderStrings(keys));
    auto st = collector.Collect(context, **s, reader);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(collector.Results().data());
    hits += collector.Total();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(hits));
}

BENCHMARK(BM_TermSearchNext)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermSearchTop10)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
