#include "drux/v17/page_bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <utility>

namespace drux::v17 {
namespace {

// Appends cross the heap-to-mapping step and several growths of the
// mapping; the bytes must come through every move intact.
TEST(PageBytesTest, AppendsKeepEveryByteAcrossGrowth) {
  PageBytes b;
  std::string want;
  std::string piece;
  for (int i = 0; want.size() < 3 * kHugePage + 12345; ++i) {
    piece.assign(static_cast<std::size_t>(1 + (i * 7919) % 70000), static_cast<char>('a' + i % 26));
    piece.back() = static_cast<char>(i);
    b.append(piece);
    want += piece;
    ASSERT_EQ(b.size(), want.size());
  }
  EXPECT_GE(b.capacity(), b.size());
  EXPECT_TRUE(std::string_view(b) == want);
  b.append("");
  EXPECT_EQ(b.size(), want.size());
}

TEST(PageBytesTest, ReserveClearAndMove) {
  PageBytes a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(std::string_view(a), "");
  a.append("head");
  a.reserve(kHugePage + 1);  // into a mapping, the bytes kept
  EXPECT_GE(a.capacity(), kHugePage + 1);
  EXPECT_EQ(std::string_view(a), "head");
  const std::size_t cap = a.capacity();
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), cap);
  a.append("again");

  PageBytes b(std::move(a));
  EXPECT_EQ(std::string_view(b), "again");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);
  PageBytes c;
  c.append("small, on the heap");
  c = std::move(b);
  EXPECT_EQ(std::string_view(c), "again");
  c.reserve(10);  // never shrinks
  EXPECT_EQ(c.capacity(), cap);
}

// A mapping that an output lets go of is taken over, pages and all, by the
// next output that needs one; nothing it held may show through, whether the
// spare is large enough or only part of the new mapping.
TEST(PageBytesTest, ReusesMappingsLetGo) {
  // Spares left by other tests are held meanwhile, so that the one let go
  // of here is the only one.
  PageBytes held[3];
  for (PageBytes& h : held) h.reserve(kHugePage + 1);

  constexpr std::size_t kBig = std::size_t{48} << 20;
  const char* first = nullptr;
  {
    PageBytes a;
    a.reserve(kBig);
    a.append(std::string(kHugePage + 7, 'a'));
    first = a.data();
  }
  PageBytes b;
  b.reserve(kHugePage + 1);
  EXPECT_EQ(b.data(), first);
  EXPECT_GE(b.capacity(), kBig);
  EXPECT_TRUE(b.empty());
  b.append("fresh");
  EXPECT_EQ(std::string_view(b), "fresh");
  b = PageBytes();

  // Outputs of changing sizes, each let go of before the next, through
  // spares both larger and smaller than they need.
  std::string piece;
  for (std::size_t round = 0; round < 6; ++round) {
    PageBytes c;
    std::string want;
    const std::size_t target = (round % 3 + 1) * 3 * kHugePage + round * 4097;
    for (int i = 0; want.size() < target; ++i) {
      piece.assign(static_cast<std::size_t>(1000 + (i * 7919) % 300000), static_cast<char>('A' + (i + round) % 26));
      c.append(piece);
      want += piece;
    }
    ASSERT_EQ(c.size(), want.size());
    ASSERT_TRUE(std::string_view(c) == want) << "round " << round;
  }
}

TEST(MapHugePagesTest, AlignedAndZeroed) {
  void* p = MapHugePages(2 * kHugePage);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u);
  const auto* bytes = static_cast<const unsigned char*>(p);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[2 * kHugePage - 1], 0);
  ::munmap(p, 2 * kHugePage);
}

}  // namespace
}  // namespace drux::v17
