#include "drux/common/crc32.h"

#include <zlib.h>

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace drux::common {

std::uint32_t Crc32Portable(std::uint32_t crc, std::string_view bytes) {
  // zlib takes a 32-bit length; feed large blocks in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, n));
    p += n;
    left -= n;
  }
  return crc;
}

#if defined(__x86_64__)

namespace {

// x^n mod P for the CRC-32 polynomial P, with bit i the coefficient of x^i.
constexpr std::uint32_t PowerOfXModP(int n) {
  std::uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return static_cast<std::uint32_t>(r);
}

constexpr std::uint32_t Reverse32(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

// The multiplier that moves a 64-bit half of a block n - 32 bits (low,
// earlier half: n = distance + 32; high half: n = distance - 32) further on.
// The data is bit-reversed (the first bit is the highest power), so is the
// multiplier; the extra shift makes up for the one bit a product of two
// reversed numbers comes out short.
constexpr long long FoldMultiplier(int n) {
  return static_cast<long long>(static_cast<std::uint64_t>(Reverse32(PowerOfXModP(n))) << 1);
}

// Folding by 512 bits (four blocks in flight) and by 128 bits.
constexpr long long kBy4Low = FoldMultiplier(512 + 32);
constexpr long long kBy4High = FoldMultiplier(512 - 32);
constexpr long long kBy1Low = FoldMultiplier(128 + 32);
constexpr long long kBy1High = FoldMultiplier(128 - 32);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folding by 2048 bits: four 64-byte registers in flight.
constexpr long long kBy16Low = FoldMultiplier(2048 + 32);
constexpr long long kBy16High = FoldMultiplier(2048 - 32);

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i Fold4(__m512i x, __m512i k, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
  // 0x96: the exclusive or of all three.
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);
}

// The same folding four blocks to a register, 256 bytes a step, for
// n >= 256. It leaves the state of the 16-byte-wide folding of the bytes
// it took (every whole 256 bytes) in x[0..3] and returns their count.
__attribute__((target("avx512f,vpclmulqdq"))) std::size_t FoldWide(std::uint32_t crc, const unsigned char* p,
                                                                    std::size_t n, __m128i x[4]) {
  const unsigned char* const start = p;
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(~crc)), 0));
  __m512i z1 = _mm512_loadu_si512(p + 64);
  __m512i z2 = _mm512_loadu_si512(p + 128);
  __m512i z3 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  const __m512i by16 = _mm512_set_epi64(kBy16High, kBy16Low, kBy16High, kBy16Low, kBy16High, kBy16Low, kBy16High,
                                        kBy16Low);
  while (n >= 256) {
    z0 = Fold4(z0, by16, _mm512_loadu_si512(p));
    z1 = Fold4(z1, by16, _mm512_loadu_si512(p + 64));
    z2 = Fold4(z2, by16, _mm512_loadu_si512(p + 128));
    z3 = Fold4(z3, by16, _mm512_loadu_si512(p + 192));
    p += 256;
    n -= 256;
  }
  const __m512i by4 = _mm512_set_epi64(kBy4High, kBy4Low, kBy4High, kBy4Low, kBy4High, kBy4Low, kBy4High, kBy4Low);
  z0 = Fold4(z0, by4, z1);
  z0 = Fold4(z0, by4, z2);
  z0 = Fold4(z0, by4, z3);
  // The four lanes in order, the earliest bytes' first.
  _mm512_storeu_si512(x, z0);
  return static_cast<std::size_t>(p - start);
}

bool CanFoldWide() {
  static const bool can = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return can;
}

// Needs at least 64 bytes. The running register is added into the first
// four bytes; the message is then folded, keeping its remainder, down to one
// 16-byte block whose CRC with a zero register (zlib's 0xFFFFFFFF start)
// is the CRC of the whole; the bytes after the last whole block follow it.
// Where the processor multiplies 512-bit registers, the bulk goes 256
// bytes a step and the rest, under 256 bytes, the 64-byte way.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t Crc32Folded(std::uint32_t crc, const unsigned char* p,
                                                                    std::size_t n) {
  __m128i x0, x1, x2, x3;
  if (n >= 256 && CanFoldWide()) {
    __m128i x[4];
    const std::size_t took = FoldWide(crc, p, n, x);
    x0 = x[0];
    x1 = x[1];
    x2 = x[2];
    x3 = x[3];
    p += took;
    n -= took;
  } else {
    x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    x1 = Load(p + 16);
    x2 = Load(p + 32);
    x3 = Load(p + 48);
    p += 64;
    n -= 64;
  }
  const __m128i by4 = _mm_set_epi64x(kBy4High, kBy4Low);
  while (n >= 64) {
    x0 = Fold(x0, by4, Load(p));
    x1 = Fold(x1, by4, Load(p + 16));
    x2 = Fold(x2, by4, Load(p + 32));
    x3 = Fold(x3, by4, Load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i by1 = _mm_set_epi64x(kBy1High, kBy1Low);
  x0 = Fold(x0, by1, x1);
  x0 = Fold(x0, by1, x2);
  x0 = Fold(x0, by1, x3);
  while (n >= 16) {
    x0 = Fold(x0, by1, Load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), x0);
  crc = static_cast<std::uint32_t>(::crc32(0xFFFFFFFFul, block, 16));
  if (n > 0) crc = static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
  return crc;
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) {
  // Below a few blocks the setup costs more than the table code.
  if (bytes.size() < 256 || !CanFold()) return Crc32Portable(crc, bytes);
  return Crc32Folded(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

#else

std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) { return Crc32Portable(crc, bytes); }

#endif

}  // namespace drux::common
