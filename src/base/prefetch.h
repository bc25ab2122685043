// Asking the processor for a cache line ahead of its use.
#ifndef BASE_PREFETCH_H_
#define BASE_PREFETCH_H_

namespace vesko {

// Starts loading the cache line that holds `p` into every cache level and
// returns at once; `p` need not point to valid memory. The compiler treats
// its own prefetch builtin as free of effects and drops it from loops whose
// only work it is, so on x86-64 the instruction is written out.
inline void Prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace vesko

#endif  // BASE_PREFETCH_H_
