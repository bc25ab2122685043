// Compound searchers over a reference index of 1M documents: the AND of 2 to
// 4 terms with skewed frequencies (50%, 10%, 1%, 0.1% of the documents), and
// the OR of 5, 10, 11 and 100 terms (each held by about 2% of the documents;
// 10 children use the list form, 11 and more the heap form).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/search/pool.h"
#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace {

// Each benchmark chooses its terms, then in every iteration has Terms open one searcher per term,
// hands these to a compound searcher and lets Drain pull all its matches. The time therefore
// covers opening the searchers as well as walking them. Reader builds the corpus once for both,
// and matches circulate through the pool named in the search context.
constexpr int kDocs = 1'000'000;
constexpr int kOrTerms = 100;

// "o<k>": one of the OR terms.
std::string OrTerm(int k) {
  std::string rv = "o";
  rv += std::to_string(k);
  return rv;
}

korvi::IndexReader& Reader() {
  static korvi::testing::ReferenceIndex* index = [] {
    auto* idx = new korvi::testing::ReferenceIndex();
    std::vector<std::string> or_terms;
    for (int k = 0; k < kOrTerms; ++k) or_terms.push_back(OrTerm(k));
    std::uint64_t x = 88172645463325252ull;  // xorshift: a fixed pseudo-random corpus
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int i = 0; i < kDocs; ++i) {
      auto d = idx->AddDocument(std::to_string(i));
      // One draw decides both p50 and p10, yet they overlap as independent terms would: 50 of the
      // 1,000 values are below 500 and divisible by ten, which is 5%. The rarer terms use draws of
      // their own.
      const std::uint64_t r = next() % 1000;
      if (r < 500) d.AddTermFreq("body", "p50", 1 + r % 3);
      if (r % 10 == 0) d.AddTermFreq("body", "p10", 1);
      if (next() % 100 == 0) d.AddTermFreq("body", "p1", 2);
      if (next() % 1000 == 0) d.AddTermFreq("body", "p01", 1);
      // Two draws from 100 terms put each term in about 2% of the documents; in one document of a
      // hundred both draws name the same term.
      d.AddTermFreq("body", or_terms[next() % kOrTerms], 1);
      d.AddTermFreq("body", or_terms[next() % kOrTerms], 1);
      // Lengths cycle from 3 to 9 whatever terms were added, so field length varies between
      // documents.
      d.SetFieldLength("body", static_cast<std::uint64_t>(i % 7 + 3));
    }
    return idx;
  }();
  // The reader is opened after all documents are in. The index is never deleted, so it outlives
  // this static reader at exit.
  static std::unique_ptr<korvi::IndexReader> reader = index->Reader();
  return *reader;
}

using korvi::search::Searcher;
using SearcherList = std::vector<std::unique_ptr<Searcher>>;

// On failure the state is already marked as skipped and the caller must return; the searchers
// opened so far remain in `out`, which owns them.
bool Terms(benchmark::State& state, korvi::IndexReader& reader, const std::vector<std::string>& terms,
           SearcherList& out) {
  for (const auto& t : terms) {
    auto s = korvi::search::searcher::NewTermSearcher(nullptr, reader, t, "body", 1.0, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return false;
    }
    out.push_back(std::move(*s));
  }
  return true;
}

void Drain(benchmark::State& state, Searcher& s, korvi::search::SearchContext& ctx, std::uint64_t& hits) {
  double sum = 0;
  for (;;) {
    auto h = s.Next(ctx);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      return;
    }
    // A null match is the normal end of the results, distinct from an error.
    if (*h == nullptr) break;
    sum += (*h)->Score;
    // The score is read before the match goes back, as the pool may hand it out again. Returning
    // each one lets a small pool serve any number of hits.
    ctx.DocumentMatchPool->Put(*h);
    ++hits;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Conjunction(benchmark::State& state) {
  auto& reader = Reader();
  const std::vector<std::string> all = {"p50", "p10", "p1", "p01"};
  // Takes the most frequent terms first, and the argument must not exceed 4. Expected matches fall
  // from about 50,000 for two terms to 500 for three and less than one for four.
  const std::vector<std::string> terms(all.begin(), all.begin() + state.range(0));
  korvi::search::DocumentMatchPool pool(16, 0);
  korvi::search::SearchContext ctx{&pool, nullptr, &reader, nullptr};
  std::uint64_t hits = 0;
  for (auto _ : state) {
    SearcherList children;
    if (!Terms(state, reader, terms, children)) return;
    auto s = korvi::search::searcher::NewConjunctionSearcher(nullptr, reader, std::move(children), {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    Drain(state, **s, ctx, hits);
    (void)(*s)->Close();
  }
  state.counters["hits/iter"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Conjunction)->DenseRange(2, 4)->Unit(benchmark::kMillisecond);

void BM_Disjunction(benchmark::State& state) {
  auto& reader = Reader();
  std::vector<std::string> terms;
  // Arguments above kOrTerms would name terms that the corpus does not contain.
  for (int k = 0; k < state.range(0); ++k) terms.push_back(OrTerm(static_cast<int>(k)));
  korvi::search::DocumentMatchPool pool(static_cast<std::size_t>(state.range(0)) + 4, 0);
  korvi::search::SearchContext ctx{&pool, nullptr, &reader, nullptr};
  std::uint64_t hits = 0;
  for (auto _ : state) {
    SearcherList children;
    if (!Terms(state, reader, terms, children)) return;
    auto s = korvi::search::searcher::NewDisjunctionSearcher(nullptr, reader, std::move(children), 1, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    Drain(state, **s, ctx, hits);
    (void)(*s)->Close();
  }
  // The rate is per matching document, which matters as the cases differ in size: 5 terms match
  // about 97,500 documents and 100 terms match all of them. The cases of 10 and 11 match about
  // 190,000 and 208,000, close enough to compare the two forms.
  state.SetItemsProcessed(static_cast<std::int64_t>(hits));
}
BENCHMARK(BM_Disjunction)->Arg(5)->Arg(10)->Arg(11)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
