#include "platform/html/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/html/dom.h"

namespace vesko::platform::html {
namespace {

TEST(ArenaTest, BlocksAreAlignedDistinctAndKeepTheirBytes) {
  internal::Arena arena(64);
  struct Block {
    char* p;
    std::size_t size;
    char fill;
  };
  std::vector<Block> blocks;
  // Small blocks, blocks past the first own block, a chunk's worth and
  // blocks larger than a chunk, which get blocks of their own.
  const std::size_t sizes[] = {1, 3, 8, 17, 100, 1000, 5000, 70000, internal::kChunkBytes / 2,
                               internal::kChunkBytes - 1, internal::kChunkBytes + 1, 3 * internal::kChunkBytes, 24};
  for (int round = 0; round < 2; ++round) {
    blocks.clear();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      for (std::size_t align : {std::size_t{1}, std::size_t{8}, std::size_t{16}}) {
        auto* p = static_cast<char*>(arena.allocate(sizes[i], align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << sizes[i];
        const char fill = static_cast<char>('a' + blocks.size() % 26);
        std::memset(p, fill, sizes[i]);
        blocks.push_back(Block{p, sizes[i], fill});
      }
    }
    // No block overlaps another: each still holds what was written to it.
    for (const Block& b : blocks) {
      EXPECT_EQ(b.p[0], b.fill);
      EXPECT_EQ(b.p[b.size - 1], b.fill);
      EXPECT_EQ(std::string(b.p, b.size), std::string(b.size, b.fill)) << b.size;
    }
    // The second round reuses cached chunks.
    arena.Reset();
  }
}

TEST(ArenaTest, ParsesOnManyThreadsShareTheCache) {
  // Pages large enough that the parser and the tree take chunks.
  std::string page = "<ul>";
  for (int i = 0; i < 20000; ++i) page += "<li><a href=\"/p/" + std::to_string(i) + "\">item</a></li>";
  page += "</ul>";
  std::vector<std::thread> threads;
  std::vector<std::size_t> links(8);
  for (std::size_t t = 0; t < links.size(); ++t) {
    threads.emplace_back([&page, &links, t] {
      for (int round = 0; round < 3; ++round) {
        auto doc = Document::Parse(page);
        ASSERT_TRUE(doc.has_value());
        std::size_t n = 0;
        for (const Node* li = doc->Body()->first_child()->first_child(); li != nullptr; li = li->next_sibling()) {
          if (li->first_child()->AttrOr("href", "") == "/p/" + std::to_string(n)) ++n;
        }
        links[t] = n;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t n : links) EXPECT_EQ(n, 20000u);
}

}  // namespace
}  // namespace vesko::platform::html
