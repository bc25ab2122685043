#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drux/common/chunked.h"
#include "drux/common/codec.h"

namespace drux::common {
namespace {

std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct Case {
  const char* name;
  std::uint64_t chunk_size;
  std::uint64_t max_doc;
  std::vector<std::pair<std::uint64_t, std::string>> docs;
  const char* want;
};

// The pre-section versions keep every chunk's header, even for chunks of
// one document, and mark an empty chunk by its count 0.
TEST(ContentCoderTest, WritesChunksHeadersAndTable) {
  const std::vector<Case> cases = {
      {"two chunks", 2, 3, {{0, "a\xff"}, {1, "b\xff"}, {3, "c\xff"}},
       "02 00 02 01 04 61 FF 62 FF 01 03 02 63 FF 09 0E 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 02"},
      {"empty first chunk", 2, 3, {{2, "x\xff"}},
       "00 01 02 02 78 FF 01 06 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 02"},
      {"one document per chunk", 1, 0, {{0, "a\xff"}},
       "01 00 02 61 FF 05 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    std::string out = "P";  // bytes already in the segment stay first
    StringWriter w(&out);
    ChunkedContentCoder<V15Traits> coder;
    coder.Restart(c.chunk_size, c.max_doc, &w, /*progressive_write=*/true, /*skip_compression=*/true);
    for (const auto& [doc, value] : c.docs) ASSERT_TRUE(coder.Add(doc, value)) << c.name;
    ASSERT_TRUE(coder.Close()) << c.name;
    auto n = coder.Write();
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(Hex(out.substr(1)), c.want) << c.name;
    EXPECT_EQ(out[0], 'P') << c.name;
  }
}

TEST(ContentCoderTest, CompressesEachChunkAndCountsItsBlocks) {
  std::string out;
  StringWriter w(&out);
  ChunkedContentCoder<V14Traits> coder(1024, 1500, &w, /*progressive_write=*/false, /*skip_compression=*/false);
  const std::string value(300, 'q');
  ASSERT_TRUE(coder.Add(5, value));
  ASSERT_TRUE(coder.Add(1200, value));
  ASSERT_TRUE(coder.Close());
  EXPECT_TRUE(out.empty());  // held until Write without progressive writing
  auto n = coder.Write();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  // Chunk 0: header 01 05 AC 02, then the block.
  ASSERT_EQ(Hex(out.substr(0, 4)), "01 05 AC 02");
  const std::uint64_t block_len = coder.BytesWritten() / 2;
  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(out.data() + 4, block_len, &plain));
  EXPECT_EQ(plain, value);
  EXPECT_LT(block_len, value.size());

  // Reset starts over for the next field, table included.
  coder.Reset();
  EXPECT_EQ(coder.BytesWritten(), 0u);
}

}  // namespace
}  // namespace drux::common
