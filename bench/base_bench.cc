// Varint decoding is on every postings and dictionary read.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/bytes.h"

namespace {

// The fixed seed gives the same bytes on every call. The random shift varies the magnitude, and so
// the encoded length: a shift of 0 keeps all 64 bits, one of 60 leaves at most 4.
std::string Encoded(int n) {
  std::mt19937_64 rng(7);
  std::string buf;
  for (int i = 0; i < n; ++i) vesko::AppendUvarint(buf, rng() >> (rng() % 64));
  return buf;
}

void BM_DecodeUvarint(benchmark::State& state) {
  const std::string buf = Encoded(4096);
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const std::byte*>(buf.data());
    std::size_t left = buf.size();
    std::uint64_t sum = 0, v = 0;
    while (left > 0) {
      // n is the number of bytes consumed. The buffer holds whole varints only, so left comes down
      // to exactly zero.
      const int n = vesko::DecodeUvarint(p, left, &v);
      sum += v;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_DecodeUvarint);

// Decodes the same bytes as BM_DecodeUvarint, so the difference is the cost of the reader.
void BM_ByteReaderUvarint(benchmark::State& state) {
  const std::string buf = Encoded(4096);
  for (auto _ : state) {
    vesko::ByteReader r(buf);
    std::uint64_t sum = 0;
    while (!r.empty()) sum += *r.ReadUvarint();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ByteReaderUvarint);

void BM_AppendUvarint(benchmark::State& state) {
  std::string buf;
  // Ample for 4096 values up to 4095 * 977 = 4000815, so growth of the buffer stays out of the
  // timing.
  buf.reserve(64 * 1024);
  for (auto _ : state) {
    buf.clear();
    for (std::uint64_t i = 0; i < 4096; ++i) vesko::AppendUvarint(buf, i * 977);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_AppendUvarint);

}  // namespace
