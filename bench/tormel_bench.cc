// Transducer build, lookup and iteration speed over the system word list
// (wamerican) and a synthetic set of one million keys, and fuzzy lookups
// (Levenshtein automaton built and walked) over the word list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tormel/builder.h"
#include "tormel/fst.h"
#include "tormel/levenshtein/levenshtein.h"

namespace {

// Read once and kept for the whole process, so references to the list stay valid. Sorting again
// puts the words in plain byte order, whatever collation the file uses, and duplicates go because
// each key is inserted with one value.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string line; std::getline(in, line);) w.push_back(line);
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }();
  return words;
}

// One million distinct lower-case terms of 3 to 14 bytes, sorted.
const std::vector<std::string>& Synthetic() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 rng(1);
    std::vector<std::string> k;
    k.reserve(1100000);
    // The surplus pays for duplicates, nearly all of them among short keys: about 91,700 draws
    // have length 3, but only 26^3 = 17,576 such strings exist. Roughly 1,017,000 keys survive.
    while (k.size() < 1100000) {
      std::string s(3 + rng() % 12, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      k.push_back(std::move(s));
    }
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    // Cuts the alphabetically last keys. Had fewer than a million survived, this would append
    // empty strings instead and break the sorted order.
    k.resize(1000000);
    return k;
  }();
  return keys;
}

const std::vector<std::string>& Keys(int which) { return which == 0 ? Words() : Synthetic(); }

// Each key is stored with its rank in the list as the value. Close has to run before the string is
// returned, because the transducer is complete only then.
std::string BuildBytes(const std::vector<std::string>& keys, tormel::BuilderOpts opts) {
  std::string out;
  tormel::StringOutput sink(&out);
  auto b = tormel::Builder::New(&sink, opts);
  std::uint64_t i = 0;
  for (const auto& k : keys) (void)(*b)->Insert(k, i++);
  (void)(*b)->Close();
  return out;
}

const std::string& Built(int which) {
  static std::string cache[2];
  // An empty slot means not built yet. The array is static, so the returned reference outlives
  // every FST loaded from it.
  if (cache[which].empty()) cache[which] = BuildBytes(Keys(which), tormel::BuilderOpts{});
  return cache[which];
}

// Arg 0: word list, 1: synthetic. Arg 1: registry table size (0 = off).
void BM_Build(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  tormel::BuilderOpts opts;
  opts.registry_table_size = static_cast<int>(state.range(1));
  std::string out;
  tormel::StringOutput sink(&out);
  // One builder serves all iterations. Clearing the output and calling Reset on the same sink
  // starts each round afresh, so after the loop `out` holds a single transducer and bytes_per_key
  // is not inflated by earlier rounds.
  auto b = tormel::Builder::New(&sink, opts);
  for (auto _ : state) {
    out.clear();
    (void)(*b)->Reset(&sink);
    std::uint64_t i = 0;
    for (const auto& k : keys) (void)(*b)->Insert(k, i++);
    (void)(*b)->Close();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
  state.counters["bytes_per_key"] = static_cast<double>(out.size()) / static_cast<double>(keys.size());
}
BENCHMARK(BM_Build)->Args({0, 10000})->Args({0, 0})->Args({1, 10000})->Args({1, 0})->Unit(benchmark::kMillisecond);

void BM_GetHit(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& bytes = Built(which);
  auto f = tormel::FST::Load(vesko::AsBytes(bytes));
  std::vector<std::string> probe = Keys(which);
  // Shuffling a copy leaves the shared sorted list intact and keeps successive lookups from
  // hitting neighbouring keys. It also comes before the cut, so the 100,000 probes are a sample of
  // the whole list rather than its start. The fixed seed repeats the same order in every run.
  std::shuffle(probe.begin(), probe.end(), std::mt19937_64(3));
  probe.resize(std::min<std::size_t>(probe.size(), 100000));
  tormel::Reader r = f->GetReader();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = r.Get(probe[i]);
    benchmark::DoNotOptimize(v);
    if (++i == probe.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)->Arg(0)->Arg(1);

// Same set-up as BM_GetHit, but with the probes altered. Flipping bit 0x20 changes the case of an
// ASCII letter, 'a' (0x61) to 'A' (0x41), so every synthetic probe misses: that set is all lower
// case.
void BM_GetMiss(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& bytes = Built(which);
  auto f = tormel::FST::Load(vesko::AsBytes(bytes));
  std::vector<std::string> probe = Keys(which);
  std::shuffle(probe.begin(), probe.end(), std::mt19937_64(4));
  probe.resize(std::min<std::size_t>(probe.size(), 100000));
  // Change the last byte: most such keys are absent and share a long prefix
  // with a present one.
  for (auto& k : probe) k.back() = static_cast<char>(k.back() ^ 0x20);
  tormel::Reader r = f->GetReader();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = r.Get(probe[i]);
    benchmark::DoNotOptimize(v);
    if (++i == probe.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss)->Arg(0)->Arg(1);

void BM_Iterate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& bytes = Built(which);
  auto f = tormel::FST::Load(vesko::AsBytes(bytes));
  std::size_t n = 0;
  for (auto _ : state) {
    auto it = f->Iterator();
    // Restarted for each pass, so n ends as the key count of one pass and is multiplied by the
    // iterations below.
    n = 0;
    // The iterator already stands on the first key when created, hence Current before Next.
    while (true) {
      benchmark::DoNotOptimize(it->Current());
      ++n;
      if (!it->Next()) break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Iterate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first call constructs both builders whatever d is; calling this ahead of the timed loop
// keeps that cost out of the figures. Any d other than 1 selects the builder for distance 2.
const tormel::levenshtein::LevenshteinAutomatonBuilder& Lev(int d) {
  static const auto b1 = *tormel::levenshtein::LevenshteinAutomatonBuilder::New(1, true);
  static const auto b2 = *tormel::levenshtein::LevenshteinAutomatonBuilder::New(2, true);
  return d == 1 ? b1 : b2;
}

const char* const kFuzzyQueries[] = {"search", "engine", "personal", "transducer", "international", "apple", "zebra"};

// Building the automaton of a query term, without the walk.
void BM_FuzzyBuildDfa(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  const auto& b = Lev(d);
  std::size_t q = 0;
  for (auto _ : state) {
    auto dfa = b.BuildDfa(kFuzzyQueries[q], static_cast<std::uint8_t>(d));
    benchmark::DoNotOptimize(dfa);
    // Cycling through the queries averages over terms of 5 to 13 letters.
    q = (q + 1) % std::size(kFuzzyQueries);
  }
}
BENCHMARK(BM_FuzzyBuildDfa)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A whole fuzzy lookup over the word list: build the automaton and collect
// every term within the distance with its edit distance.
void BM_FuzzyWalk(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  const auto& b = Lev(d);
  const auto& bytes = Built(0);
  auto f = tormel::FST::Load(vesko::AsBytes(bytes));
  std::size_t q = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto dfa = b.BuildDfa(kFuzzyQueries[q], static_cast<std::uint8_t>(d));
    // The search takes a pointer to the automaton, so dfa is declared first and outlives the
    // iterator.
    auto it = f->Search(&*dfa);
    if (it) {
      do {
        benchmark::DoNotOptimize(it->Current());
        benchmark::DoNotOptimize(it->EditDistance());
        ++found;
      } while (it->Next());
    }
    q = (q + 1) % std::size(kFuzzyQueries);
  }
  // `found` is never reset between iterations, so this is the mean number of matches per query.
  state.counters["terms_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FuzzyWalk)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
