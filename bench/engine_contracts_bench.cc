// Prefix coding of numbers and token-frequency building: both run for every
// numeric value and every analysed field during indexing.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/analysis/freq.h"
#include "korvi/analysis/token.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi_index_api/token_frequencies.h"

namespace {

using korvi::FieldIndexingOptions;
using korvi::analysis::Token;
using korvi::analysis::TokenStream;

// The fixed seed gives each run the same inputs, spread over the full 64-bit range, negatives
// included.
std::vector<std::int64_t> Values(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> v(n);
  for (auto& x : v) x = static_cast<std::int64_t>(rng());
  return v;
}

// The 16 terms of one numeric field (shifts 0, 4, ..., 60) as inline values.
void BM_PrefixCodeNumericField(benchmark::State& state) {
  const auto values = Values(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index at the table size and works because 1024 is a power of two: 1024 &
    // 1023 is 0 again.
    const std::int64_t v = values[i++ & 1023];
    for (unsigned shift = 0; shift < 64; shift += 4) {
      auto term = korvi::numeric::MustNewPrefixCodedInt64(v, shift);
      benchmark::DoNotOptimize(term);
    }
  }
  // Items are terms, not values: each iteration codes one value at 16 shifts.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PrefixCodeNumericField);

// The same terms appended to one shared buffer.
void BM_PrefixCodeAppend(benchmark::State& state) {
  const auto values = Values(1024);
  std::string buf;
  buf.reserve(256);
  std::size_t i = 0;
  for (auto _ : state) {
    // clear() keeps the capacity, so the buffer is reused instead of being allocated anew for each
    // value.
    buf.clear();
    const std::int64_t v = values[i++ & 1023];
    for (unsigned shift = 0; shift < 64; shift += 4) (void)korvi::numeric::AppendPrefixCodedInt64(buf, v, shift);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PrefixCodeAppend);

// Encoding happens before the loop, so only decoding is timed. Shift 0 keeps all the bits of each
// value.
void BM_PrefixDecode(benchmark::State& state) {
  std::vector<korvi::numeric::PrefixCoded> terms;
  for (auto v : Values(1024)) terms.push_back(korvi::numeric::MustNewPrefixCodedInt64(v, 0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = korvi::numeric::PrefixCodedInt64(terms[i++ & 1023].bytes());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixDecode);

// A field of `n` tokens drawn from a Zipf-like vocabulary of short words.
TokenStream Field(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> vocab;
  // Multiplying modulo the prime 100003 gives 2000 distinct words in scattered order: "word0",
  // "word7919", and for w = 13 "word2944".
  for (int w = 0; w < 2000; ++w) vocab.push_back("word" + std::to_string(w * 7919 % 100003));
  TokenStream tokens(n);
  std::int64_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = rng() % 2000;
    Token& t = tokens[i];
    // Squaring favours low indexes: r from 0 to 44 lands on entry 0, while r = 1999 gives 1998, so
    // the index stays in range.
    t.Term = vocab[(r * r) / 2000];
    t.Start = off;
    // `End` is exclusive and one separator byte follows: "word0" at 0 to 5 puts the next token at
    // 6. Positions count from 1.
    t.End = off + static_cast<std::int64_t>(t.Term.size());
    t.Position = static_cast<std::int64_t>(i) + 1;
    off = t.End + 1;
  }
  return tokens;
}

void BM_TokenFrequency(benchmark::State& state) {
  const TokenStream tokens = Field(static_cast<std::size_t>(state.range(0)));
  const FieldIndexingOptions options(state.range(1) ? (1 | 4) : 1);
  const std::vector<std::uint64_t> positions = {0};
  for (auto _ : state) {
    auto tf = korvi::analysis::TokenFrequency(tokens, positions, options);
    benchmark::DoNotOptimize(tf.size());
  }
  // Counting tokens rather than calls makes the rates of the three field sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenFrequency)->ArgsProduct({{16, 1000, 20000}, {0, 1}})->ArgNames({"tokens", "tv"});

// Folding three analysed fields into a composite, as the "_all" field does.
void BM_MergeAll(benchmark::State& state) {
  const TokenStream tokens = Field(1000);
  const FieldIndexingOptions options(1 | 4);
  for (auto _ : state) {
    // The inputs are built anew for each iteration with the clock stopped, so merging starts from
    // fresh tables and their building is not measured.
    state.PauseTiming();
    auto a = korvi::analysis::TokenFrequency(tokens, {}, options);
    auto b = korvi::analysis::TokenFrequency(tokens, {}, options);
    auto c = korvi::analysis::TokenFrequency(tokens, {}, options);
    state.ResumeTiming();
    korvi::TokenFrequencies all;
    all.MergeAll("a", a);
    all.MergeAll("b", b);
    all.MergeAll("c", c);
    benchmark::DoNotOptimize(all.size());
  }
  // 3000 is three fields of 1000 tokens each, not the number of distinct terms merged; it must
  // follow the size passed to Field.
  state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_MergeAll);

}  // namespace
