#include "drux/common/enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "tormel/builder.h"
#include "tormel/writer.h"

namespace drux::common {
namespace {

tormel::FST FstOf(const std::vector<std::pair<std::string, std::uint64_t>>& keys, std::string* buf) {
  tormel::StringOutput out(buf);
  auto b = tormel::Builder::New(&out);
  EXPECT_TRUE(b);
  for (const auto& [k, v] : keys) EXPECT_TRUE((*b)->Insert(k, v));
  EXPECT_TRUE((*b)->Close());
  auto f = tormel::FST::Load(vesko::AsBytes(std::string_view(*buf)));
  EXPECT_TRUE(f);
  return std::move(*f);
}

// The key-by-key walk of merges: each key once per input holding it, the
// inputs of a key known together, and an enumerator without keys at its end
// from the start.
TEST(DictEnumeratorTest, WalksKeysWithTheirInputs) {
  std::string b0, b1;
  auto f0 = FstOf({{"a", 10}, {"c", 30}}, &b0);
  auto f1 = FstOf({{"a", 11}, {"b", 21}}, &b1);
  auto i0 = f0.Iterator();
  auto i1 = f1.Iterator();
  ASSERT_TRUE(i0 && i1);
  auto e = DictEnumerator::Over({&*i0, nullptr, &*i1});
  std::vector<std::string> seen;
  while (!e.AtEnd()) {
    seen.push_back(fmt::format("{} {} {}/{} {}", e.term(), e.index(), e.position(), e.low_idxs().size(),
                               e.value_of(e.index())));
    auto st = e.Next();
    if (!st) {
      EXPECT_TRUE(st.error().Is(tormel::ErrIteratorDone));
      break;
    }
  }
  EXPECT_TRUE(e.AtEnd());
  EXPECT_EQ(seen, (std::vector<std::string>{"a 0 0/2 10", "a 2 1/2 11", "b 2 0/1 21", "c 0 0/1 30"}));

  EXPECT_TRUE(DictEnumerator::Over({nullptr, nullptr}).AtEnd());
  EXPECT_TRUE(DictEnumerator::Over({}).AtEnd());
}

// Words of real text: the system word list and the licenses' words, with
// their bytes as they are (some UTF-8), sorted bytewise without duplicates.
std::vector<std::string> RealWords() {
  std::set<std::string> words;
  {
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string line; std::getline(in, line);) words.insert(line);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    std::ifstream in(entry.path());
    for (std::string w; in >> w;) words.insert(w);
  }
  return {words.begin(), words.end()};
}

// The walk over many inputs of real words, compared key by key with the
// order a sorted map of (key, input) gives: inputs share keys in every
// combination, run out at different places, one holds the empty key, one
// holds no key at all and another only the last word.
TEST(DictEnumeratorTest, RealWordsWalkAsASortedMapOfTheirInputs) {
  const std::vector<std::string> words = RealWords();
  if (words.size() < 1000) GTEST_SKIP() << "no word list or licenses to read";
  constexpr std::size_t kInputs = 6;
  std::vector<std::vector<std::pair<std::string, std::uint64_t>>> keys(kInputs);
  std::map<std::pair<std::string, std::size_t>, std::uint64_t> want;
  keys[0].emplace_back("", 7);
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Input i (of 0..3) holds word w where bit i of a mix of w is set; the
    // first three inputs stop short of the end at different places.
    const std::size_t mix = (w * 2654435761u) >> 7;
    for (std::size_t i = 0; i < 4; ++i) {
      if (((mix >> i) & 1) == 0 || (i < 3 && w > words.size() * (i + 2) / 5)) continue;
      keys[i].emplace_back(words[w], w * 8 + i);
    }
  }
  keys[5].emplace_back(words.back(), 99);
  std::vector<std::string> bufs(kInputs);
  std::vector<tormel::FST> fsts;
  std::vector<tormel::FSTIterator<tormel::AlwaysMatch>> itrs(kInputs);
  std::vector<DictEnumerator::KeyIterator*> ptrs;
  for (std::size_t i = 0; i < kInputs; ++i) {
    for (const auto& [k, v] : keys[i]) want[{k, i}] = v;
    fsts.push_back(FstOf(keys[i], &bufs[i]));
  }
  for (std::size_t i = 0; i < kInputs; ++i) {
    if (keys[i].empty()) {
      ptrs.push_back(nullptr);
      continue;
    }
    ASSERT_TRUE(itrs[i].Reset(&fsts[i], {}, std::nullopt, nullptr));
    ptrs.push_back(&itrs[i]);
  }
  auto e = DictEnumerator::Over(std::move(ptrs));
  auto it = want.begin();
  std::size_t n = 0;
  while (!e.AtEnd()) {
    ASSERT_NE(it, want.end());
    const std::string& key = it->first.first;
    // The inputs holding this key, in order, as the map has them.
    std::vector<std::size_t> holders;
    for (auto j = want.lower_bound({key, 0}); j != want.end() && j->first.first == key; ++j) {
      holders.push_back(j->first.second);
    }
    ASSERT_EQ(e.term(), key) << n;
    ASSERT_EQ(e.low_idxs(), holders) << key;
    ASSERT_EQ(e.index(), it->first.second) << key;
    ASSERT_EQ(e.position(), static_cast<std::size_t>(std::find(holders.begin(), holders.end(), e.index()) -
                                                     holders.begin()));
    ASSERT_EQ(e.value_of(e.index()), it->second) << key;
    const auto [t, idx, v] = e.Current();
    ASSERT_EQ(t, key);
    ASSERT_EQ(idx, it->first.second);
    ASSERT_EQ(v, it->second);
    ++it;
    ++n;
    auto st = e.Next();
    if (!st) {
      ASSERT_TRUE(st.error().Is(tormel::ErrIteratorDone));
      break;
    }
  }
  EXPECT_TRUE(e.AtEnd());
  EXPECT_EQ(it, want.end());
  EXPECT_EQ(n, want.size());
}

}  // namespace
}  // namespace drux::common
