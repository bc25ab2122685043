// Dictionary expansion and phrase search on the reference index: the
// pattern *word* (as the regexp .*word.*) over 100k and 1M distinct terms,
// the dictionary walk alone and built into a searcher and drained; and 2-
// and 3-word phrases of frequent words over 1M documents.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/search/pool.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "korvi/search/searcher/phrase_searcher.h"
#include "korvi/testing/reference_index.h"

namespace {

using korvi::search::DocumentMatchPool;
using korvi::search::SearchContext;
using korvi::search::Searcher;

// `terms` distinct terms of 6 to 12 letters, about 1 in 200 holding "word";
// ten terms per document.
korvi::IndexReader& TermsReader(int terms) {
  // Readers are cached by term count and live until the process ends. The benchmark library may
  // call a benchmark function several times while it settles on an iteration count, and both
  // wildcard benchmarks ask for the same sizes, so each index is built once.
  static std::map<int, std::unique_ptr<korvi::IndexReader>> readers;
  auto& slot = readers[terms];
  if (slot) return *slot;
  // The fixed seed gives the same dictionary on each run, so timings and candidate counts can be
  // compared.
  std::mt19937_64 rng(42);
  korvi::testing::ReferenceIndex index;
  std::vector<std::string> batch;
  for (int i = 0; i < terms; ++i) {
    // A term starts with its number in decimal and is padded with letters only, so its digits read
    // in order give back i and no two terms are equal. With i = 123456 and a length of 6 there is
    // no padding; "word" then goes in the middle, as "123word456".
    std::string t = std::to_string(i);
    const int len = 6 + static_cast<int>(rng() % 7);
    while (static_cast<int>(t.size()) < len) t.push_back(static_cast<char>('a' + rng() % 26));
    if (rng() % 200 == 0) {
      const std::size_t half = t.size() / 2;
      std::string w(t.data(), half);
      w.append("word", 4);
      w.append(t.data() + half, t.size() - half);
      t.swap(w);
    }
    batch.push_back(std::move(t));
    if (batch.size() == 10) {
      // A document is named after the last term it holds: terms 0 to 9 go into "d9", terms 10 to
      // 19 into "d19".
      index.AddDocument(std::string("d").append(std::to_string(i))).AddTokens("f", batch);
      batch.clear();
    }
  }
  if (!batch.empty()) index.AddDocument("last").AddTokens("f", batch);
  slot = index.Reader();
  return *slot;
}

std::uint64_t DrainAll(Searcher& s, korvi::IndexReader& reader) {
  DocumentMatchPool pool(static_cast<std::size_t>(s.DocumentMatchPoolSize()) + 1, 0);
  SearchContext ctx{&pool, nullptr, &reader, nullptr};
  std::uint64_t n = 0;
  for (;;) {
    auto h = s.Next(ctx);
    if (!h || *h == nullptr) break;
    ++n;
    // The match goes back to the pool before the next call to Next, so it must not be read after
    // this line.
    pool.Put(*h);
  }
  (void)s.Close();
  return n;
}

void BM_WildcardCandidates(benchmark::State& state) {
  auto& reader = TermsReader(static_cast<int>(state.range(0)));
  // Compiled outside the timed loop, so only the walk over the dictionary is measured.
  auto re = korvi::search::searcher::CompileRegexp(".*word.*");
  std::size_t found = 0;
  for (auto _ : state) {
    auto c = korvi::search::searcher::FindRegexpCandidateTerms(nullptr, reader, **re, "f", "");
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    found = c->candidates.size();
  }
  state.counters["candidates"] = static_cast<double>(found);
  // Items are the terms in the dictionary, not the candidates found: 50 iterations over 100,000
  // terms count as 5,000,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WildcardCandidates)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_WildcardSearch(benchmark::State& state) {
  auto& reader = TermsReader(static_cast<int>(state.range(0)));
  std::uint64_t hits = 0;
  for (auto _ : state) {
    // A drained searcher has nothing left to give, so a new one is made in each iteration and its
    // construction is part of the time.
    auto s = korvi::search::searcher::NewRegexpStringSearcher(nullptr, reader, ".*word.*", "f", 1, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    hits = DrainAll(**s, reader);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_WildcardSearch)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

korvi::IndexReader& PhraseReader() {
  static std::unique_ptr<korvi::IndexReader> reader = [] {
    korvi::testing::RandomIndexOptions o;
    o.docs = 1'000'000;
    o.vocabulary = 40;
    o.max_tokens = 12;
    auto index = korvi::testing::RandomIndex(o);
    return index.Reader();
  }();
  return *reader;
}

void BM_Phrase(benchmark::State& state) {
  auto& reader = PhraseReader();
  std::vector<std::string> phrase = {"t0", "t1", "t2"};
  // Keeps the first words of the list: 2 leaves "t0 t1", 3 leaves all. A larger argument would pad
  // the phrase with empty strings.
  phrase.resize(static_cast<std::size_t>(state.range(0)));
  // One untimed pass: the first walk of a fresh snapshot pays for faulting
  // its postings in.
  if (auto warm = korvi::search::searcher::NewPhraseSearcher(nullptr, reader, phrase, 0, false, "f", 1, {})) {
    DrainAll(**warm, reader);
  }
  std::uint64_t hits = 0;
  for (auto _ : state) {
    auto s = korvi::search::searcher::NewPhraseSearcher(nullptr, reader, phrase, 0, false, "f", 1, {});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    hits = DrainAll(**s, reader);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Phrase)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
