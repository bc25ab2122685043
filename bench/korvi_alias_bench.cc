// Searches through an index alias over the same 100,000 small articles kept
// in memory, held by one member or split across eight: a page of ten by
// score, and the same page with a terms facet. Reports the latency median
// and 99th percentile of the iterations (p50_us, p99_us).
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi_bench_corpus.h"
#include "korvi/alias/alias.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index_impl.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/query/term_query.h"

namespace {

// Search gets its alias from Alias before the timed loop, and the two registered functions differ
// only in the facet flag they pass. Alias keeps what it builds in a static map, because the
// benchmark library may call a function several times while it settles the iteration count. A
// fixed seed gives both member counts the same documents, so their latencies compare like with
// like.
constexpr int kDocs = 100'000;

using korvi_bench::Register;

std::shared_ptr<korvi::mapping::IndexMappingImpl> Mapping() {
  auto m = std::make_shared<korvi::mapping::IndexMappingImpl>();
  korvi::mapping::DocumentMapping doc;
  auto body = korvi::mapping::NewTextFieldMapping();
  body.Analyzer = "standard";
  body.Index = true;
  doc.AddFieldMappingsAt("body", {body});
  auto category = korvi::mapping::NewTextFieldMapping();
  // The keyword analyzer keeps a category as one term, so the facet in Search counts whole
  // categories.
  category.Analyzer = "keyword";
  category.Index = category.DocValues = true;
  doc.AddFieldMappingsAt("category", {category});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

// The same corpus in `members` indexes (document i in member i % members),
// built once per member count.
std::shared_ptr<korvi::IndexAliasImpl> Alias(int members) {
  static std::map<int, std::shared_ptr<korvi::IndexAliasImpl>> built;
  if (auto it = built.find(members); it != built.end()) return it->second;
  Register();
  std::vector<std::shared_ptr<korvi::IndexImpl>> indexes;
  std::vector<std::unique_ptr<korvi::WriteBatch>> batches;
  for (int m = 0; m < members; ++m) {
    auto made = korvi::NewIndexUsing("", Mapping(), "brenix", "lindel", nullptr);
    if (!made) std::abort();
    indexes.emplace_back(std::move(*made));
    indexes.back()->SetName("member" + std::to_string(m));
    batches.push_back(indexes.back()->NewBatch());
  }
  // One generator feeds all members in document order, so document i has the same text and
  // category whether there is one member or eight.
  std::mt19937 rng(1214);
  for (int i = 0; i < kDocs; ++i) {
    using korvi::mapping::Value;
    std::string body = korvi_bench::Body(rng, 4, 5);
    const int m = i % members;
    (void)batches[m]->Index("doc" + std::to_string(i),
                            Value::Map({{"body", Value::Text(std::move(body))},
                                        {"category", Value::Text(korvi_bench::Category(rng))}}));
    // The second test flushes the tail: with 8 members it holds for i from 99,992 to 99,999, which
    // is the last document of each member. Without it a final batch below 5,000 would never be
    // written.
    if (batches[m]->Size() >= 5000 || i + members >= kDocs) {
      if (!indexes[m]->Batch(*batches[m])) std::abort();
      batches[m] = indexes[m]->NewBatch();
    }
  }
  // The local vector ends with this function, so the members live on through the handles given to
  // the alias.
  std::vector<korvi::IndexHandlePtr> handles(indexes.begin(), indexes.end());
  auto alias = korvi::NewIndexAlias(std::move(handles));
  built[members] = alias;
  return alias;
}

void Search(benchmark::State& state, bool facet) {
  auto alias = Alias(static_cast<int>(state.range(0)));
  auto query = std::make_shared<korvi::search::query::TermQuery>("delta");
  query->FieldVal = "body";
  std::vector<double> micros;
  for (auto _ : state) {
    // The request is built inside the loop but before the clock is read, so it adds to the
    // library's own time and not to p50_us or p99_us.
    auto req = korvi::NewSearchRequestOptions(query, 10, 0, false);
    if (facet) req.AddFacet("cats", korvi::NewFacetRequest("category", 3));
    const auto start = std::chrono::steady_clock::now();
    auto res = alias->Search(req);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // About a third of the documents contain "delta", so a full page of ten is certain to exist
    // and a shorter one means the search went wrong.
    if (!res || res->Hits.size() != 10) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(res->Total);
  }
  // With no samples, size() - 1 below would wrap around and index far outside the vector.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The rank is cut down to a whole index: 150 samples give index 75 for 0.50 and 148 for 0.99.
  // The min keeps a q of 1 on the last sample.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_AliasSearchPage(benchmark::State& state) { Search(state, false); }
void BM_AliasSearchPageWithFacet(benchmark::State& state) { Search(state, true); }

BENCHMARK(BM_AliasSearchPage)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AliasSearchPageWithFacet)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
