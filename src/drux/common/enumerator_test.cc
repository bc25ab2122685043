#include "drux/common/enumerator.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace drux::common
