// CRC-32 (the polynomial and bit order of zlib's crc32) of segment bytes,
// shared by every segment format version.
//
// Every byte a segment writer emits and every byte a reader verifies goes
// through this checksum, so on processors with carry-less multiplication the
// bulk of the input is folded 64 bytes at a time (256 where 512-bit
// registers multiply) and only the last block and the tail go through
// zlib's table code.
#ifndef DRUX_COMMON_CRC32_H_
#define DRUX_COMMON_CRC32_H_

#include <cstdint>
#include <string_view>

namespace drux::common {

// Continues `crc` (0 to start) over `bytes`; equal to zlib's crc32.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes);

// The same with zlib alone, for comparison in tests and benchmarks.
std::uint32_t Crc32Portable(std::uint32_t crc, std::string_view bytes);

}  // namespace drux::common

#endif  // DRUX_COMMON_CRC32_H_
