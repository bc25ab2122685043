#include "drux/common/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace drux::common {
namespace {

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(Crc32(0, ""), 0u);
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);
  // Long enough for the folded path: the check value of a million 'a's.
  EXPECT_EQ(Crc32(0, std::string(1000000, 'a')), 0xDC25BFBCu);
}

TEST(Crc32Test, AgreesWithZlibAtEveryLengthOffsetAndStart) {
  std::mt19937_64 rng(7);
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Lengths around each block boundary of the folded paths (64 and 256
  // bytes a step), at unaligned starts, continued from a non-zero CRC, and
  // split in two calls.
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 255u, 256u, 257u, 300u, 319u, 320u, 321u,
                          511u, 512u, 575u, 576u, 767u, 768u, 1023u, 1024u, 1040u, 2047u, 2048u, 2111u, 4093u, 4999u - 7u}) {
    for (std::size_t off : {0u, 1u, 3u, 7u}) {
      const std::string_view s(data.data() + off, len);
      for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        ASSERT_EQ(Crc32(start, s), Crc32Portable(start, s)) << len << " " << off << " " << start;
      }
      const std::size_t cut = len / 3;
      EXPECT_EQ(Crc32(Crc32(0, s.substr(0, cut)), s.substr(cut)), Crc32Portable(0, s)) << len;
    }
  }
}

}  // namespace
}  // namespace drux::common
