// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
//
// GCC cannot emit the inline counters libFuzzer reads, but it can call
// __sanitizer_cov_trace_pc at every basic block. Each call here bumps one
// of libFuzzer's extra counters for the pair (previous block, this block).
// The runtime's own definition of the callback only reports that it is
// unsupported, so the build links a copy of the runtime in which that
// definition is weak.
#include <cstddef>
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t pdf_fuzz_counters[1 << 16];

static thread_local std::uintptr_t pdf_fuzz_prev;

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t cur = (pc ^ (pc >> 15)) & 0xFFFF;
  pdf_fuzz_counters[cur ^ pdf_fuzz_prev]++;
  pdf_fuzz_prev = cur >> 1;
}

// GCC's trace-cmp also reports floating-point comparisons, which the
// runtime does not take; they carry no useful hints here.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
