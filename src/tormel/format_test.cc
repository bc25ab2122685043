/*
 * Pins the byte format from both sides: transducers made by the builder are compared with
 * hand-written bytes, then read back through FST and NodeState. Expected addresses count from the
 * start of the whole byte string, so the first node byte is at 16. The decoders read in place,
 * which is why each test that loads a transducer keeps its string in a local variable for as long
 * as the FST or a node state is used.
 */
#include "tormel/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tormel/builder.h"
#include "tormel/fst.h"
#include "tormel/test_util.h"

namespace tormel {
namespace {

using testing::Build;
using testing::FromHex;
using testing::Hex;
using testing::KV;
using testing::View;

std::string Header() { return FromHex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"); }
// Key count first, root address second. Shifting the bytes out low end first gives the
// little-endian layout on any host.
std::string Footer(std::uint64_t len, std::uint64_t root) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(len >> (8 * i)));
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(root >> (8 * i)));
  return s;
}

struct ExampleCase {
  const char* name;
  std::vector<KV> keys;
  const char* nodes;  // hex of the node area
  std::uint64_t len;
  std::uint64_t root;
};

// In the first case the root's flag 02 at 35 means two transitions. Below it come the size byte 11
// (one-byte deltas and outputs), inputs 63 and 64, deltas 05 and 01, and outputs 05 05, ending at
// 28. So c leads to 28 - 5 = 23 and d to 28 - 1 = 27.
TEST(FormatTest, WorkedExamplesAreByteExact) {
  // Without keys the root is flag, count and size byte, all zero. The empty key with value 7 needs
  // a stored final node whose final output is the lowest byte; with value 0 it is the reserved
  // leaf at address 0, so the node area is empty.
  const std::vector<ExampleCase> cases = {
      {"cat-cats-dog", {{"cat", 5}, {"cats", 7}, {"dog", 5}},
       "00 02 00 73 11 41 C1 C5 00 10 97 C4 05 05 01 05 64 63 11 02", 3, 35},
      {"no keys", {}, "00 00 00", 0, 18},
      {"a to 1", {{"a", 1}}, "01 00 11 85", 1, 19},
      {"empty key to 7", {{"", 7}}, "07 01 00 40", 1, 19},
      {"empty key to 0", {{"", 0}}, "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Header() + FromHex(c.nodes) + Footer(c.len, c.root);
    const std::string got = Build(c.keys);
    EXPECT_EQ(Hex(got), Hex(want));
  }
  // Header and footer take 32 bytes, the nodes 20 here and 3 for the transducer without keys.
  EXPECT_EQ(Build({{"cat", 5}, {"cats", 7}, {"dog", 5}}).size(), 52u);
  EXPECT_EQ(Build({}).size(), 35u);
}

TEST(FormatTest, RegistrySharesEqualSuffixes) {
  const std::vector<KV> keys = {{"ax", 1}, {"bx", 2}};
  const std::string shared = Build(keys);
  const std::string unshared = Build(keys, BuilderOpts{1, 0, 1});
  // The 11 node bytes are 3 for the x node (delta, size byte, flag) and 8 for the root (two each
  // of outputs, deltas and inputs, then size byte and flag). Without sharing a second x node adds
  // 3.
  EXPECT_EQ(shared.size(), 43u);
  EXPECT_EQ(unshared.size(), 46u);
  for (const std::string* bytes : {&shared, &unshared}) {
    auto f = FST::Load(View(*bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Get("ax").value(), 1u);
    EXPECT_EQ(f->Get("bx").value(), 2u);
  }
}

TEST(FormatTest, PackedSizeBoundaries) {
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {0, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {(1ULL << 24) - 1, 3}, {1ULL << 24, 4},
      {(1ULL << 32) - 1, 4}, {1ULL << 32, 5}, {(1ULL << 40), 6}, {(1ULL << 48), 7},
      {(1ULL << 56) - 1, 7}, {1ULL << 56, 8}, {~0ULL, 8},
  };
  // The cases sit on both sides of the width limits; 0 still takes one byte, which is why a delta
  // of 0 is stored.
  for (auto [v, n] : cases) EXPECT_EQ(PackedSize(v), n) << v;
}

TEST(FormatTest, OutputWidthInOneTransitionNode) {
  // A single key gives one general one-transition node: output, delta,
  // size byte and flag.
  struct Case {
    std::uint64_t value;
    int out_bytes;
  };
  for (const Case c : {Case{0, 0}, Case{(1ULL << 56) - 1, 7}, Case{1ULL << 56, 8}}) {
    const std::string bytes = Build({{"t", c.value}});
    // The output is the lowest field and has no bytes at all when it is 0, so the three fixed
    // bytes start at 16 + out_bytes.
    ASSERT_EQ(bytes.size(), 16u + static_cast<std::size_t>(c.out_bytes) + 3 + 16);
    const auto size_byte = static_cast<std::uint8_t>(bytes[16 + c.out_bytes + 1]);
    EXPECT_EQ(size_byte, EncodePackSize(1, c.out_bytes));
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[16 + c.out_bytes]), 0) << "delta to address 0";
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[16 + c.out_bytes + 2]), 0x81) << "flag with code of t";
    auto f = FST::Load(View(bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Get("t").value(), c.value);
  }
}

TEST(FormatTest, InputsWithoutCode) {
  // 0x57 has no code and is stored; 0x47 has code 63.
  EXPECT_EQ(EncodeCommon(0x57), 0);
  EXPECT_EQ(EncodeCommon(0x47), 63);
  EXPECT_EQ(EncodeCommon('t'), 1);
  EXPECT_EQ(DecodeCommon(63), 0x47);
  // Flag 80 carries code 0, so the input 57 takes a byte of its own below it and the root moves
  // from 19 to 20. For G the code 63 fits into the flag: 80 | 3F = BF.
  EXPECT_EQ(Hex(Build({{"W", 1}})), Hex(Header() + FromHex("01 00 11 57 80") + Footer(1, 20)));
  EXPECT_EQ(Hex(Build({{"G", 1}})), Hex(Header() + FromHex("01 00 11 BF") + Footer(1, 19)));
}

// Keys 0..n-1 as one-byte keys below a root with n transitions.
std::string FanOut(int n) {
  // The values are all 0, so no output bytes are written and the checks can find the count and
  // size bytes at fixed distances below the root.
  std::vector<KV> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back(std::string(1, static_cast<char>(i)), 0);
  return Build(keys);
}

TEST(FormatTest, ManyTransitionCountByte) {
  struct Case {
    int n;
    bool count_byte;
    std::uint8_t count;
  };
  // The flag has six bits for the count, so 63 is the last that fits. 256 does not fit a count
  // byte either and is written as 1, which At reads back as 256.
  for (const Case c : {Case{63, false, 0}, Case{64, true, 64}, Case{255, true, 255}, Case{256, true, 1}}) {
    SCOPED_TRACE(c.n);
    const std::string bytes = FanOut(c.n);
    auto f = FST::Load(View(bytes));
    ASSERT_TRUE(f.has_value());
    const std::uint64_t root = f->decoder().Root();
    const auto flag = static_cast<std::uint8_t>(bytes[root]);
    // Every key ends in the final leaf: no outputs, T = 1, O = 0.
    if (c.count_byte) {
      EXPECT_EQ(flag, 0x00);
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[root - 1]), c.count);
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[root - 2]), 0x10);
    } else {
      EXPECT_EQ(flag, c.n);
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[root - 1]), 0x10);
    }
    NodeState st;
    ASSERT_TRUE(f->decoder().StateAt(root, &st).has_value());
    EXPECT_EQ(st.NumTransitions(), c.n);
    for (int i = 0; i < c.n; ++i) {
      // The keys are the bytes 0 to n-1, so a transition's index equals its input byte. Inputs are
      // stored highest first, and both lookups have to undo that order; above 16 transitions
      // TransitionFor searches with memchr.
      ASSERT_EQ(st.TransitionAt(i), i);
      EXPECT_EQ(st.TransitionFor(static_cast<std::uint8_t>(i)).pos, i);
    }
    EXPECT_EQ(testing::CollectAll(*f).size(), static_cast<std::size_t>(c.n));
  }
}

TEST(FormatTest, ReadingNodes) {
  const std::string bytes = Build({{"cat", 5}, {"cats", 7}, {"dog", 5}});
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  const DecoderV1& d = f->decoder();
  // Reused for every read below, so each successful read must also replace what the previous node
  // left behind.
  NodeState st;
  ASSERT_TRUE(d.StateAt(35, &st).has_value());
  EXPECT_FALSE(st.Final());
  ASSERT_EQ(st.NumTransitions(), 2);
  EXPECT_EQ(st.TransitionAt(0), 'c');
  EXPECT_EQ(st.TransitionAt(1), 'd');
  auto c = st.TransitionFor('c');
  EXPECT_EQ(c.pos, 0);
  EXPECT_EQ(c.addr, 23u);
  EXPECT_EQ(c.out, 5u);
  auto none = st.TransitionFor('x');
  EXPECT_EQ(none.pos, -1);
  EXPECT_EQ(none.addr, kDeadAddress);

  ASSERT_TRUE(d.StateAt(21, &st).has_value());
  EXPECT_TRUE(st.Final());
  EXPECT_EQ(st.FinalOutput(), 0u);
  // cat already collects 5 on the way to this node, so the s adds only the remaining 2 for cats.
  EXPECT_EQ(st.TransitionFor('s').out, 2u);

  // The reserved addresses 0 and 1 are readable although they lie inside the header; they differ
  // only in being final.
  ASSERT_TRUE(d.StateAt(0, &st).has_value());
  EXPECT_TRUE(st.Final());
  ASSERT_TRUE(d.StateAt(1, &st).has_value());
  EXPECT_FALSE(st.Final());
  EXPECT_EQ(st.NumTransitions(), 0);

  // 2 and 15 lie in the header past the reserved addresses, and 52 is one past the last byte.
  for (std::uint64_t bad : {std::uint64_t{2}, std::uint64_t{15}, std::uint64_t{52}}) {
    auto r = d.StateAt(bad, &st);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid address " + std::to_string(bad) + "/52");
  }
}

TEST(FormatTest, DiagnosticTexts) {
  const std::string bytes = Build({{"cat", 5}, {"cats", 7}, {"dog", 5}});
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  NodeState st;
  ASSERT_TRUE(f->decoder().StateAt(35, &st).has_value());
  EXPECT_EQ(st.String(),
            "State: 35 (0x23)\n"
            "Data: 05 05 01 05 64 63 11 02\n"
            " - 99 (0x63) 'c' ---> 23 (0x17)  with output: 5\n"
            " - 100 (0x64) 'd' ---> 27 (0x1b)  with output: 5\n");
  EXPECT_EQ(st.DotString(0),
            "    35 [label=\"0\"];\n"
            "    35 -> 23 [label=\"c/5\"];\n"
            "    35 -> 27 [label=\"d/5\"];\n");
  ASSERT_TRUE(f->decoder().StateAt(21, &st).has_value());
  EXPECT_EQ(st.DotString(4), "    21 [label=\"4\",peripheries=2];\n    21 -> 0 [label=\"s/2\"];\n");

  // Node 21 also points at the leaf 0, which was already visited below 26, so 0 is not reported
  // again.
  std::vector<std::uint64_t> visited;
  ASSERT_TRUE(f->Debug([&](int n, const NodeState& s) -> vesko::Status {
                 EXPECT_EQ(n, static_cast<int>(visited.size()));
                 visited.push_back(s.Address());
                 return vesko::Ok();
               }).has_value());
  // Depth first, the last transition first; the final leaf once.
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{35, 27, 26, 0, 23, 22, 21}));
}

TEST(FormatTest, Header) {
  // The error text and the decoded header fields are used after the viewed temporaries are needed,
  // so no local copy of the bytes is kept.
  EXPECT_EQ(DecodeHeader(View(std::string(15, '\0'))).error().text(), "invalid header < 16 bytes");
  auto h = DecodeHeader(View(Build({})));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->type, 0u);
  EXPECT_EQ(LoadDecoder(2, {}).error().text(), "no decoder for version 2 registered");
}

}  // namespace
}  // namespace tormel
