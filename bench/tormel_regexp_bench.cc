// Regular-expression automata: compiling a pattern into its DFA, and
// compiling plus walking a transducer of the system word list (wamerican);
// the UTF-8 range splitter that the compiler calls for every literal and
// class range, with its allocations per call.
#include <benchmark/benchmark.h>

#include "alloc_count.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tormel/builder.h"
#include "tormel/fst.h"
#include "tormel/regexp/regexp.h"
#include "tormel/utf8/utf8.h"

namespace {

const std::string& WordsFst() {
  static const std::string bytes = [] {
    std::vector<std::string> w;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string line; std::getline(in, line);) w.push_back(line);
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    std::string out;
    tormel::StringOutput sink(&out);
    auto b = tormel::Builder::New(&sink);
    std::uint64_t i = 0;
    for (const auto& k : w) (void)(*b)->Insert(k, i++);
    (void)(*b)->Close();
    return out;
  }();
  return bytes;
}

const char* const kPatterns[] = {".*ion", "[a-c].*z", "(?i)[a-z]+ing", "\\p{L}{3,6}"};

void BM_Compile(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  for (auto _ : state) {
    auto r = tormel::regexp::ParseRegexp(pattern);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(pattern);
}
BENCHMARK(BM_Compile)->DenseRange(0, 3);

// One range split into byte sequences with the caller's reused storage, as
// the compiler calls it: an ASCII letter range, a two-byte block, the CJK
// block, everything above ASCII, every scalar value.
void BM_Utf8Sequences(benchmark::State& state) {
  constexpr std::int32_t kRanges[][2] = {
      {0x41, 0x5A}, {0x0400, 0x04FF}, {0x4E00, 0x9FFF}, {0x80, 0x10FFFF}, {0x0, 0x10FFFF}};
  const auto& range = kRanges[state.range(0)];
  std::vector<tormel::utf8::Sequence> sequences;
  tormel::utf8::RangeStack stack;
  (void)tormel::utf8::NewSequencesPrealloc(range[0], range[1], &sequences, &stack);  // storage grown once
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto st = tormel::utf8::NewSequencesPrealloc(range[0], range[1], &sequences, &stack);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(sequences.data());
  }
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
  state.counters["sequences"] = static_cast<double>(sequences.size());
}
BENCHMARK(BM_Utf8Sequences)->DenseRange(0, 4);

void BM_CompileAndWalk(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  auto fst = tormel::FST::Load(vesko::AsBytes(WordsFst()));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = tormel::regexp::ParseRegexp(pattern);
    std::optional<std::string_view> end;
    if (r->prefix_end) end = *r->prefix_end;
    auto it = fst->Search(&r->automaton, r->prefix_start, end);
    hits = 0;
    if (it.has_value()) {
      do {
        ++hits;
      } while (it->Next().has_value());
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(pattern);
}
BENCHMARK(BM_CompileAndWalk)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
