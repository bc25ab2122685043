// Searches through the engine's index object over 20,000 articles kept in
// memory: a page of ten by score, the same page with stored fields and
// highlighting, by date with a terms facet, and indexing a 1,000-document
// write batch.
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi_bench_corpus.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index_impl.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/sort/sort.h"

namespace {

// The three search benchmarks share one index that Index builds on first use, while BM_BatchOf1000
// fills a fresh one in each iteration. Both paths take their schema from Mapping and their
// documents from Article. Request makes the common term query, which the search benchmarks extend
// before their loops, so that the loops time little besides Search.
constexpr int kDocs = 20'000;

using korvi_bench::Register;

std::shared_ptr<korvi::mapping::IndexMappingImpl> Mapping() {
  auto m = std::make_shared<korvi::mapping::IndexMappingImpl>();
  korvi::mapping::DocumentMapping doc;
  auto body = korvi::mapping::NewTextFieldMapping();
  body.Analyzer = "standard";
  // The stored text serves the benchmark that asks for all fields, and the term vectors carry the
  // match positions that highlighting can use.
  body.Store = body.Index = body.IncludeTermVectors = true;
  doc.AddFieldMappingsAt("body", {body});
  auto category = korvi::mapping::NewTextFieldMapping();
  category.Analyzer = "keyword";
  category.Store = category.Index = category.DocValues = true;
  doc.AddFieldMappingsAt("category", {category});
  auto date = korvi::mapping::NewDateTimeFieldMapping();
  date.Store = date.Index = date.DocValues = true;
  doc.AddFieldMappingsAt("date", {date});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

korvi::mapping::Value Article(std::mt19937& rng, int i) {
  using korvi::mapping::Value;
  // Bodies run from 8 to 31 words.
  std::string body = korvi_bench::Body(rng, 8, 24);
  // Dates lie one minute apart, so no two articles of a corpus tie when sorted by date; 20,000 of
  // them span just under 14 days. The sum is made in int, which with 32 bits holds for i up to
  // about 9.1 million.
  const auto t = vesko::TimePoint(std::chrono::seconds(1'600'000'000 + i * 60));
  return Value::Map({{"body", Value::Text(std::move(body))},
                     {"category", Value::Text(korvi_bench::Category(rng))},
                     {"date", Value::Time(korvi::analysis::datetime::Instant::FromTimePoint(t))}});
}

// Builds the corpus on the first call, in one batch of all 20,000 documents, and returns the same
// index afterwards. Setup has no benchmark state to report to, so a failure aborts.
korvi::IndexImpl& Index() {
  static korvi::IndexImpl* index = [] {
    Register();
    auto made = korvi::NewIndexUsing("", Mapping(), "brenix", "lindel", nullptr);
    if (!made) std::abort();
    std::mt19937 rng(7);
    auto batch = (*made)->NewBatch();
    for (int i = 0; i < kDocs; ++i) (void)batch->Index("doc" + std::to_string(i), Article(rng, i));
    if (!(*made)->Batch(*batch)) std::abort();
    // Ownership is given up on purpose: the index stays alive until the process ends and is never
    // destroyed.
    return made->release();
  }();
  return *index;
}

korvi::SearchRequest Request(const char* term) {
  auto q = std::make_shared<korvi::search::query::TermQuery>(term);
  q->FieldVal = "body";
  return korvi::NewSearchRequestOptions(q, 10, 0, false);
}

void BM_SearchByScore(benchmark::State& state) {
  auto& index = Index();
  auto req = Request("delta");
  for (auto _ : state) {
    auto res = index.Search(req);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_SearchByScore)->Unit(benchmark::kMicrosecond);

void BM_SearchWithFieldsAndHighlight(benchmark::State& state) {
  auto& index = Index();
  auto req = Request("delta");
  req.Fields = {"*"};
  req.Highlight = korvi::NewHighlight();
  for (auto _ : state) {
    auto res = index.Search(req);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_SearchWithFieldsAndHighlight)->Unit(benchmark::kMicrosecond);

void BM_SearchByDateWithFacet(benchmark::State& state) {
  auto& index = Index();
  auto req = Request("delta");
  korvi::search::SortOrder order;
  order.Append(std::make_unique<korvi::search::SortField>("date", true, korvi::search::SortFieldType::kDate));
  // This replaces the order by score, and the sort order is moved because it is not needed again.
  req.SortByCustom(std::move(order));
  // Five entries are enough for every category in the vocabulary.
  req.AddFacet("categories", korvi::NewFacetRequest("category", 5));
  for (auto _ : state) {
    auto res = index.Search(req);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_SearchByDateWithFacet)->Unit(benchmark::kMicrosecond);

void BM_BatchOf1000(benchmark::State& state) {
  // Needed here as well, since a benchmark filter can run this function without Index ever being
  // called.
  Register();
  std::mt19937 rng(11);
  std::vector<korvi::mapping::Value> docs;
  // The articles are made once, ahead of the loop, so generating text is not part of the measured
  // time.
  for (int i = 0; i < 1000; ++i) docs.push_back(Article(rng, i));
  for (auto _ : state) {
    state.PauseTiming();
    // A new index for each iteration makes every document an insert; in a reused one the same ids
    // would turn into updates.
    auto index = korvi::NewIndexUsing("", Mapping(), "brenix", "lindel", nullptr);
    state.ResumeTiming();
    auto batch = (*index)->NewBatch();
    for (int i = 0; i < 1000; ++i) (void)batch->Index("doc" + std::to_string(i), docs[static_cast<std::size_t>(i)]);
    if (!(*index)->Batch(*batch)) state.SkipWithError("batch failed");
    // Closing and freeing the index stay outside the measurement. The batch is freed at the end of
    // the loop body, after timing has resumed, so its release is counted.
    state.PauseTiming();
    (void)(*index)->Close();
    index->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOf1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
