// Edge coverage for libFuzzer when the code under test is compiled by GCC.
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every
// basic block; this maps the caller's address onto a table of 8-bit counters
// that libFuzzer reads as its coverage signal, and -fsanitize-coverage=
// trace-cmp feeds libFuzzer's comparison hooks directly. The runtime has a
// definition of its own that only refuses to run, so the program is linked
// with this one first and multiple definitions allowed. This file itself is
// compiled without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t g_counters[kCounters];

__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
}
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++g_counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer does not use.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
