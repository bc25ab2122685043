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

// Needs at least 64 bytes. The running register is added into the first
// four bytes; the message is then folded, keeping its remainder, down to one
// 16-byte block whose CRC with a zero register (zlib's 0xFFFFFFFF start)
// is the CRC of the whole; the bytes after the last whole block follow it.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t Crc32Folded(std::uint32_t crc, const unsigned char* p,
                                                                    std::size_t n) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  n -= 64;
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
