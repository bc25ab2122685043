// The top-N collector over an in-memory index: page sizes 10, 100 and 1000,
// skip 0 and 1000, with and without term facets on five fields.
//
// Besides the time per hit, each case reports "allocs_per_hit": the heap
// allocations one more hit costs once the collector has warmed up, measured
// as the difference between a collection of 2N hits and one of N hits,
// divided by N. The fixed cost of a collection (its pool, store and result
// list) cancels out; anything left is work done per hit.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/collector/topn.h"
#include "korvi/search/facet/facets_builder.h"
#include "korvi/testing/reference_index.h"
#include "alloc_count.h"

namespace {

using korvi::search::DocumentMatch;
using korvi::search::FacetBuilder;
using korvi::search::FacetResult;
using korvi::search::FacetsBuilder;
using korvi::search::SearchContext;
using korvi::search::Searcher;
using korvi::search::collector::TopNCollector;

constexpr int kFacetFields = 5;
constexpr int kVocabulary = 20;
constexpr int kHits = 20000;  // N; the corpus holds 2N documents

// Hands out the corpus documents with pseudo-random scores, hits from the
// context's pool.
class CorpusSearcher final : public Searcher {
 public:
  CorpusSearcher(const std::vector<korvi::IndexInternalID>& ids, const std::vector<double>& scores, std::size_t n)
      : ids_(ids), scores_(scores), n_(n) {}
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (pos_ >= n_) return nullptr;
    DocumentMatch* hit = ctx.DocumentMatchPool->Get();
    hit->IndexInternalID = ids_[pos_];
    hit->Score = scores_[pos_];
    ++pos_;
    return hit;
  }
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID) override { return Next(ctx); }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return n_; }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double) override {}
  std::size_t Size() const override { return 0; }
  double Weight() const override { return 1; }

 private:
  const std::vector<korvi::IndexInternalID>& ids_;
  const std::vector<double>& scores_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// A terms counter that allocates only for a term it has not seen before.
class TermCounter final : public FacetBuilder {
 public:
  explicit TermCounter(std::string field) : field_(std::move(field)) {}
  void StartDoc() override { seen_ = false; }
  void EndDoc() override { missing_ += !seen_; }
  std::string_view Field() const override { return field_; }
  void UpdateVisitor(std::string_view term) override {
    seen_ = true;
    ++total_;
    auto it = counts_.find(term);
    if (it == counts_.end()) it = counts_.emplace(std::string(term), 0).first;
    ++it->second;
  }
  FacetResult Result() override {
    FacetResult r;
    r.Field = field_;
    r.Total = total_;
    r.Missing = missing_;
    r.Terms.emplace();
    for (const auto& [t, n] : counts_) r.Terms->Add(korvi::search::TermFacet{t, n});
    r.Terms->Sort();
    return r;
  }
  std::size_t Size() const override { return sizeof(*this); }

 private:
  std::string field_;
  bool seen_ = false;
  std::int64_t total_ = 0, missing_ = 0;
  std::map<std::string, std::int64_t, std::less<>> counts_;
};

struct Corpus {
  Corpus() {
    std::uint64_t x = 88172645463325252ULL;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int i = 0; i < 2 * kHits; ++i) {
      const std::string id = "doc" + std::to_string(i);
      auto doc = index.AddDocument(id);
      for (int f = 0; f < kFacetFields; ++f) {
        doc.AddDocValue("facet" + std::to_string(f), "term" + std::to_string(next() % kVocabulary));
      }
      const double number = static_cast<double>(next() % 1000000) / 100.0;
      doc.AddDocValue("n", korvi::numeric::MustNewPrefixCodedInt64(korvi::numeric::Float64ToInt64(number), 0).bytes());
      scores.push_back(static_cast<double>(next() % 100000) / 1000.0);
    }
    // Looked up once all documents are in: each lookup after a change
    // rebuilds the index's snapshot.
    for (int i = 0; i < 2 * kHits; ++i) ids.push_back(index.InternalIDOf("doc" + std::to_string(i)));
    reader = index.Reader();
  }
  korvi::testing::ReferenceIndex index;
  std::vector<korvi::IndexInternalID> ids;
  std::vector<double> scores;
  std::unique_ptr<korvi::IndexReader> reader;
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

// One collection of the first `n` corpus documents.
// With `by_field`, the order is a number field (decoded per hit), then the
// score; otherwise the score alone.
void CollectOnce(Corpus& corpus, std::size_t n, std::size_t size, std::size_t skip, bool facets,
                 bool by_field = false) {
  korvi::search::SortOrder order;
  if (by_field) {
    order.Append(std::make_unique<korvi::search::SortField>("n", false, korvi::search::SortFieldType::kNumber));
    order.Append(std::make_unique<korvi::search::SortScore>(true));
  } else {
    order.Append(std::make_unique<korvi::search::SortScore>(true));
  }
  TopNCollector collector(size, skip, std::move(order));
  if (facets) {
    auto builder = std::make_shared<FacetsBuilder>(corpus.reader.get());
    for (int f = 0; f < kFacetFields; ++f) {
      const std::string field = "facet" + std::to_string(f);
      builder->Add(field, std::make_shared<TermCounter>(field));
    }
    collector.SetFacetsBuilder(std::move(builder));
  }
  CorpusSearcher searcher(corpus.ids, corpus.scores, n);
  auto status = collector.Collect(korvi::SearchContext{}, searcher, *corpus.reader);
  if (!status) std::abort();
  benchmark::DoNotOptimize(collector.Results().data());
}

std::uint64_t AllocationsOf(Corpus& corpus, std::size_t n, std::size_t size, std::size_t skip, bool facets,
                            bool by_field) {
  const std::uint64_t before = g_allocations.load();
  CollectOnce(corpus, n, size, skip, facets, by_field);
  return g_allocations.load() - before;
}

void Run(benchmark::State& state, bool by_field) {
  Corpus& corpus = TheCorpus();
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto skip = static_cast<std::size_t>(state.range(1));
  const bool facets = state.range(2) != 0;
  for (auto _ : state) CollectOnce(corpus, kHits, size, skip, facets, by_field);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHits);

  const std::uint64_t one = AllocationsOf(corpus, kHits, size, skip, facets, by_field);
  const std::uint64_t two = AllocationsOf(corpus, 2 * kHits, size, skip, facets, by_field);
  state.counters["allocs_per_hit"] =
      static_cast<double>(static_cast<std::int64_t>(two) - static_cast<std::int64_t>(one)) / kHits;
}

void BM_TopNCollector(benchmark::State& state) { Run(state, false); }
void BM_TopNCollectorFieldSort(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_TopNCollector)
    ->ArgNames({"size", "skip", "facets"})
    ->ArgsProduct({{10, 100, 1000}, {0, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopNCollectorFieldSort)
    ->ArgNames({"size", "skip", "facets"})
    ->ArgsProduct({{10, 1000}, {0, 1000}, {0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
