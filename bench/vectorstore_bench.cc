// Chunking throughput for semantic search: ChunkText over 32 MiB of real
// English prose (the licence texts every Debian system carries) and of real
// Chinese and Japanese text (Vim's tutor translations, from vim-runtime), with
// the default budget (486 tokens for a 512-token context) and overlap (64).
//
// Besides the throughput, each case reports "allocs" (heap allocations per
// call) and "allocs_per_chunk".
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/vectorstore/tokenizer.h"
#include "alloc_count.h"

namespace {

constexpr std::size_t kTextBytes = std::size_t{32} << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files, one after another with a blank line between, repeated up to
// kTextBytes (cut at a line end); empty when none of them can be read.
std::string Corpus(const std::vector<std::string>& paths) {
  std::string one;
  for (const auto& p : paths) {
    const std::string text = ReadFile(p);
    if (text.empty()) continue;
    one += text;
    one += "\n\n";
  }
  if (one.empty()) return {};
  std::string out;
  out.reserve(kTextBytes + one.size());
  while (out.size() < kTextBytes) out += one;
  out.resize(out.rfind('\n', kTextBytes) + 1);
  return out;
}

const std::string& Prose() {
  static const std::string text = Corpus({
      "/usr/share/common-licenses/GPL-3",
      "/usr/share/common-licenses/GPL-2",
      "/usr/share/common-licenses/LGPL-2.1",
      "/usr/share/common-licenses/Apache-2.0",
      "/usr/share/common-licenses/MPL-2.0",
      "/usr/share/common-licenses/GFDL-1.3",
  });
  return text;
}

const std::string& CJK() {
  static const std::string text = Corpus({
      "/usr/share/vim/vim90/tutor/tutor.zh_cn.utf-8",
      "/usr/share/vim/vim90/tutor/tutor.ja.utf-8",
      "/usr/share/vim/vim90/tutor/tutor.zh_tw.utf-8",
  });
  return text;
}

void Run(benchmark::State& state, const std::string& text, const char* missing) {
  if (text.empty()) {
    state.SkipWithError(missing);
    return;
  }
  std::uint64_t allocs = 0;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto out = vesko::server::vectorstore::ChunkText(text, 486, 64);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    chunks += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_chunk"] = chunks ? static_cast<double>(allocs) / static_cast<double>(chunks) : 0;
}

void BM_ChunkTextProse(benchmark::State& state) {
  Run(state, Prose(), "the licence texts in /usr/share/common-licenses are missing");
}
BENCHMARK(BM_ChunkTextProse)->Unit(benchmark::kMillisecond);

void BM_ChunkTextCJK(benchmark::State& state) {
  Run(state, CJK(), "Vim's tutor translations are missing (install vim-runtime)");
}
BENCHMARK(BM_ChunkTextCJK)->Unit(benchmark::kMillisecond);

// The token counter alone, the inner loop of every step above.
void BM_CountTokensProse(benchmark::State& state) {
  const std::string& text = Prose();
  if (text.empty()) {
    state.SkipWithError("the licence texts in /usr/share/common-licenses are missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vesko::server::vectorstore::countTokens(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CountTokensProse)->Unit(benchmark::kMillisecond);

}  // namespace
