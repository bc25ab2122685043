/*
 * Builds small transducers in memory, loads them back through FST::Load, and compares lookups,
 * range iteration, seeks and automaton searches with hand-written or computed answers. Three
 * hand-made automata, defined midway, drive the search tests through the same interface that lets
 * a transducer act as an automaton itself. Later tests overwrite chosen bytes of an encoded
 * transducer and expect an error or a bounded walk. The last two use the system word list, with
 * std::lower_bound over a sorted vector as the model for ranges, and skip themselves when the list
 * is absent.
 */
#include "tormel/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tormel/builder.h"
#include "tormel/test_util.h"

namespace tormel {
namespace {

using testing::Build;
using testing::Collect;
using testing::CollectAll;
using testing::KV;
using testing::View;

// Three keys chosen for sharing and overlap: "cat" is both a key and a prefix of "cats", and "dog"
// branches off at the first byte. Several expectations below depend on the exact bytes that this
// set encodes to.
class CatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = Build({{"cat", 5}, {"cats", 7}, {"dog", 5}});
    auto f = FST::Load(View(bytes_));
    // A fatal failure in SetUp keeps the test body from running, so no test works on a transducer
    // that failed to load.
    ASSERT_TRUE(f.has_value()) << f.error().text();
    f_ = std::move(*f);
  }
  std::string bytes_;
  FST f_;
};

TEST_F(CatsTest, Get) {
  // The misses stop in different ways: "ca" and "d" end on a node that is no key, "cow" has no
  // edge for its second byte, and "catsx" runs on past a complete key.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"cat", 5}, {"cats", 7}, {"dog", 5}, {"ca", std::nullopt}, {"cow", std::nullopt},
      {"", std::nullopt}, {"catsx", std::nullopt}, {"d", std::nullopt},
  };
  Reader r = f_.GetReader();
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(f_.Get(key).value(), want) << key;
    // The one Reader serves all lookups in turn, so a hit or a miss must leave nothing behind that
    // alters the next answer.
    EXPECT_EQ(r.Get(key).value(), want) << key;
    EXPECT_EQ(f_.Contains(key).value(), want.has_value()) << key;
  }
  EXPECT_EQ(f_.Len(), 3u);
  EXPECT_EQ(f_.Version(), 1);
  EXPECT_EQ(f_.Type(), 0);
  EXPECT_EQ(f_.GetMinKey().value(), "cat");
  EXPECT_EQ(f_.GetMaxKey().value(), "dog");
}

TEST_F(CatsTest, Ranges) {
  struct Case {
    const char* name;
    std::string start;
    std::optional<std::string> end;
    std::vector<KV> want;
  };
  // Ranges are half-open: "cats" to "dog" yields only "cats". A missing end means no upper bound,
  // whereas an end of "" is a real bound below which no key sorts, so it yields nothing.
  const std::vector<Case> cases = {
      {"all", "", std::nullopt, {{"cat", 5}, {"cats", 7}, {"dog", 5}}},
      {"cats to dog", "cats", "dog", {{"cats", 7}}},
      {"cat to cat", "cat", "cat", {}},
      {"inverted", "dog", "cat", {}},
      {"after caz", "caz", std::nullopt, {{"dog", 5}}},
      {"empty end admits nothing", "", "", {}},
      {"end between", "", "cats", {{"cat", 5}}},
      {"end past all", "a", "zzz", {{"cat", 5}, {"cats", 7}, {"dog", 5}}},
      {"start past all", "e", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> end;
    // The view points into the string held by the case table, which outlives the call.
    if (c.end) end = *c.end;
    EXPECT_EQ(CollectAll(f_, c.start, end), c.want);
  }
  // An empty range gives no iterator at all: creation itself reports ErrIteratorDone, so callers
  // must tell that sentinel from real errors.
  auto empty = f_.Iterator("cat", "cat");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrIteratorDone));
  EXPECT_EQ(empty.error().text(), "iterator-done");
}

TEST_F(CatsTest, Seek) {
  // "caz" sorts after "cats" because 'z' is greater than 't', so the first key in range is "dog".
  auto it = f_.Iterator("caz");
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->Current().first, "dog");
  // A seek never leaves the iterator's range: before the start it lands on
  // the first key at or after the start.
  ASSERT_TRUE(it->Seek("a").has_value());
  EXPECT_EQ(it->Current().first, "dog");

  it = f_.Iterator("dog");
  ASSERT_TRUE(it.has_value());
  // Replaces the iterator bounded at "dog" with an unbounded one; only then can the seek to "a"
  // below go back as far as "cat".
  it = f_.Iterator();
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE(it->Seek("dog").has_value());
  EXPECT_EQ(it->Current().first, "dog");
  ASSERT_TRUE(it->Seek("a").has_value());
  EXPECT_EQ(it->Current(), (std::pair<std::string_view, std::uint64_t>{"cat", 5}));
  ASSERT_TRUE(it->Next().has_value());
  EXPECT_EQ(it->Current().first, "cats");
  // Seeking to the current key itself (a view of the iterator's buffer).
  ASSERT_TRUE(it->Seek(it->Current().first).has_value());
  EXPECT_EQ(it->Current().first, "cats");
  // No key is at or after "zzz", so the seek ends with the same sentinel as an exhausted walk.
  auto done = it->Seek("zzz");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(ErrIteratorDone));
}

TEST_F(CatsTest, AsAutomaton) {
  const std::int64_t root = f_.Start();
  // States are node addresses. The encoding is 52 bytes long, the last 16 being the footer, so the
  // root at 35 is the last byte before it.
  EXPECT_EQ(root, 35);
  EXPECT_EQ(f_.Accept(root, 'c'), 23);
  // The edge for 'c' already carries 5, the part shared by "cat" (5) and "cats" (7); the remaining
  // 2 is added further along the path to "cats".
  EXPECT_EQ(f_.AcceptWithVal(root, 'c'), (std::pair<std::int64_t, std::uint64_t>{23, 5}));
  // State 1 is the dead state: a byte without an edge leads there, and CanMatch is false for it.
  EXPECT_EQ(f_.Accept(root, 'x'), 1);
  EXPECT_FALSE(f_.CanMatch(1));
  EXPECT_TRUE(f_.CanMatch(23));
  EXPECT_FALSE(f_.IsMatch(root));
  EXPECT_EQ(f_.IsMatchWithVal(21), (std::pair<bool, std::uint64_t>{true, 0}));
  EXPECT_EQ(f_.IsMatchWithVal(2), (std::pair<bool, std::uint64_t>{false, 0}));
  // Address 1000 lies outside the 52 bytes. The automaton calls return no error object, so a bad
  // state yields the dead state with output 0.
  EXPECT_EQ(f_.AcceptWithVal(1000, 'c'), (std::pair<std::int64_t, std::uint64_t>{1, 0}));
  EXPECT_FALSE(f_.WillAlwaysMatch(root));

  // Another transducer intersected with this one as its automaton.
  const std::string other = Build({{"ca", 1}, {"cat", 2}, {"dog", 3}, {"dot", 4}});
  auto g = FST::Load(View(other));
  ASSERT_TRUE(g.has_value());
  // The result is the intersection of the keys with values taken from the transducer being
  // searched: "cat" gives 2 from g, not 5 from f_. "ca" and "dot" drop out because f_ does not
  // hold them.
  EXPECT_EQ(Collect(*g, &f_), (std::vector<KV>{{"cat", 2}, {"dog", 3}}));
}

// Accepts the empty string only: nothing can match after one byte.
class EmptyOnly final : public Automaton {
 public:
  std::int64_t Start() const override { return 0; }
  bool IsMatch(std::int64_t s) const override { return s == 0; }
  bool CanMatch(std::int64_t s) const override { return s == 0; }
  bool WillAlwaysMatch(std::int64_t) const override { return false; }
  // Any byte leads to state 1, where IsMatch and CanMatch are both false.
  std::int64_t Accept(std::int64_t, std::uint8_t) const override { return 1; }
};

// Accepts keys that start with a prefix.
class PrefixAutomaton final : public Automaton {
 public:
  explicit PrefixAutomaton(std::string p) : p_(std::move(p)) {}
  std::int64_t Start() const override { return 0; }
  bool IsMatch(std::int64_t s) const override { return s == static_cast<std::int64_t>(p_.size()); }
  bool CanMatch(std::int64_t s) const override { return s >= 0; }
  // The full-prefix state loops to itself in Accept, so once it matches it matches for good.
  bool WillAlwaysMatch(std::int64_t s) const override { return IsMatch(s); }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override {
    // The dead state must be caught before the cast to size_t below, which would turn -1 into a
    // huge index.
    if (s < 0) return -1;
    // This must come before the byte comparison: there is no prefix byte left to compare, and
    // further bytes must not lose the match.
    if (s == static_cast<std::int64_t>(p_.size())) return s;
    // The cast makes both sides unsigned; where char is signed, a prefix byte of 0x80 or more
    // would otherwise never equal b.
    return static_cast<std::uint8_t>(p_[static_cast<std::size_t>(s)]) == b ? s + 1 : -1;
  }

 private:
  std::string p_;
};

// Counts the bytes that differ from a fixed word of the same length.
class HammingAutomaton final : public FuzzyAutomaton {
 public:
  HammingAutomaton(std::string w, int max) : w_(std::move(w)), max_(max) {}
  // state = position * 16 + distance
  std::int64_t Start() const override { return 0; }
  // The sign test matters because -1 / 16 is 0 in C++, which would make the dead state match an
  // empty word. The distance needs no test here, since Accept never returns a state above the
  // limit.
  bool IsMatch(std::int64_t s) const override { return s >= 0 && s / 16 == static_cast<std::int64_t>(w_.size()); }
  bool CanMatch(std::int64_t s) const override { return s >= 0; }
  bool WillAlwaysMatch(std::int64_t) const override { return false; }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override {
    if (s < 0) return -1;
    const std::int64_t pos = s / 16;
    std::int64_t d = s % 16;
    // A key longer than the word dies here, before the word is indexed past its end.
    if (pos >= static_cast<std::int64_t>(w_.size())) return -1;
    if (static_cast<std::uint8_t>(w_[static_cast<std::size_t>(pos)]) != b) ++d;
    // Checked before packing, so a distance over the limit never spills into the position.
    if (d > max_) return -1;
    return (pos + 1) * 16 + d;
  }
  // Meaningful for live states only; the dead state -1 would come out as 255.
  std::uint8_t EditDistance(std::int64_t s) const override { return static_cast<std::uint8_t>(s % 16); }
  std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view term) const override {
    std::int64_t s = Start();
    for (char c : term) s = Accept(s, static_cast<std::uint8_t>(c));
    // The distance is 0 for a miss as well as for an exact match, so the flag has to be read
    // first.
    return {IsMatch(s), IsMatch(s) ? EditDistance(s) : 0};
  }

 private:
  std::string w_;
  int max_;
};

TEST(SearchTest, Automata) {
  const std::vector<KV> keys = {{"", 1}, {"bad", 2}, {"bat", 3}, {"bed", 4}, {"bet", 5}, {"cat", 6}, {"cot", 7}};
  const std::string bytes = Build(keys);
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());

  EmptyOnly empty;
  EXPECT_EQ(Collect(*f, &empty), (std::vector<KV>{{"", 1}}));

  PrefixAutomaton be("be");
  EXPECT_EQ(Collect(*f, &be), (std::vector<KV>{{"bed", 4}, {"bet", 5}}));
  // Through the abstract interface as well.
  const Automaton* dyn = &be;
  // The start bound and the automaton both apply: "bed" has the prefix but sorts before "bee".
  EXPECT_EQ(Collect(*f, dyn, "bee"), (std::vector<KV>{{"bet", 5}}));

  HammingAutomaton near_bat("bat", 1);
  auto it = f->Search(&near_bat);
  ASSERT_TRUE(it.has_value());
  std::vector<std::pair<std::string, int>> got;
  // A new iterator already stands on its first match, so the entry is read before Next is called.
  // A Next that fails, for whatever reason, ends the loop, and the comparison below shows up a
  // walk cut short.
  for (;;) {
    got.emplace_back(std::string(it->Current().first), it->EditDistance());
    if (!it->Next()) break;
  }
  // "bed" and "cot" differ from "bat" in two places and exceed the limit of 1; the empty key stops
  // at position 0 and does not match.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"bad", 1}, {"bat", 0}, {"bet", 1}, {"cat", 1}}));

  // The fuzzy capability is found through the abstract type too, and the
  // first key reports its own distance.
  const Automaton* dyn_fuzzy = &near_bat;
  auto it2 = f->Search(dyn_fuzzy, "bat");
  ASSERT_TRUE(it2.has_value());
  EXPECT_EQ(it2->Current().first, "bat");
  EXPECT_EQ(it2->EditDistance(), 0);
  ASSERT_TRUE(it2->Next().has_value());
  EXPECT_EQ(it2->EditDistance(), 1);

  // A reset onto another range, automaton and transducer.
  FSTIterator<Automaton> reused;
  // A default-constructed iterator gets its transducer, range and automaton from Reset. With a
  // null automaton nothing is filtered, so the first key from "c" on is "cat".
  ASSERT_TRUE(reused.Reset(&*f, "c", std::nullopt, nullptr).has_value());
  EXPECT_EQ(reused.Current().first, "cat");
  // The same object must drop the earlier start and take on the prefix filter, which skips "",
  // "bad" and "bat".
  ASSERT_TRUE(reused.Reset(&*f, "", "c", &be).has_value());
  EXPECT_EQ(reused.Current().first, "bed");
}

TEST(FstTest, NoKeys) {
  const std::string bytes = Build({});
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("").value(), std::nullopt);
  EXPECT_EQ(f->Get("a").value(), std::nullopt);
  // With no keys the least and greatest key are reported as "", not as an error; the lookup of ""
  // above is what tells this from a stored empty key.
  EXPECT_EQ(f->GetMaxKey().value(), "");
  EXPECT_EQ(f->GetMinKey().value(), "");
  auto it = f->Iterator();
  ASSERT_FALSE(it.has_value());
  EXPECT_TRUE(it.error().Is(ErrIteratorDone));
}

TEST(FstTest, UnpositionedIteratorAndEmptyTransducer) {
  FSTIterator<AlwaysMatch> it;
  // Both objects here are used without a Load or Reset and must answer as if empty.
  EXPECT_EQ(it.Current().first, "");
  EXPECT_TRUE(it.Next().error().Is(ErrIteratorDone));
  FST none;
  EXPECT_EQ(none.Get("a").value(), std::nullopt);
  EXPECT_EQ(none.Get("").value(), std::nullopt);
}

TEST(FstTest, LoadErrors) {
  struct Case {
    std::string bytes;
    const char* want;
  };
  // Long enough for header and footer, so the version in the first byte is what gets refused.
  std::string v2(32, '\0');
  v2[0] = 2;
  // Version 1 with 20 bytes: the 16-byte header fits, but header and footer together need 32.
  std::string short_footer(20, '\0');
  short_footer[0] = 1;
  const std::vector<Case> cases = {
      {std::string(15, '\0'), "invalid header < 16 bytes"},
      {"", "invalid header < 16 bytes"},
      {v2, "no decoder for version 2 registered"},
      {short_footer, "invalid footer: 20 bytes cannot hold header and footer"},
  };
  for (const auto& c : cases) {
    auto f = FST::Load(View(c.bytes));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), c.want);
  }
}

TEST(FstTest, CloseCallsTheOwner) {
  const std::string bytes = Build({{"a", 1}});
  int calls = 0;
  bool fail = true;
  // The callback captures by reference, so calls and fail are declared before f and outlive it.
  auto f = FST::Load(View(bytes), [&]() -> vesko::Status {
    ++calls;
    if (fail) return vesko::Fail("busy");
    return vesko::Ok();
  });
  ASSERT_TRUE(f.has_value());
  // The owner's error comes back unchanged, and a failed Close can be tried again: the second call
  // reaches the callback too, hence the count of 2.
  auto st = f->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "busy");
  EXPECT_EQ(f->Get("a").value(), 1u);  // nothing else changed
  fail = false;
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(calls, 2);
}

// Damaged bytes: every operation ends with an error or a plain answer.
TEST(FstTest, CorruptRootAddress) {
  std::string bytes = Build({{"cat", 5}, {"cats", 7}, {"dog", 5}});
  // The footer's last eight bytes hold the root address, low byte first, so this changes 35 to 60
  // in a 52-byte encoding.
  bytes[bytes.size() - 8] = 60;  // root past the end
  auto f = FST::Load(View(bytes));
  // Load accepts the bad address; the error appears only when an operation first visits the root.
  // The message gives the address and the total size.
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("cat").error().text(), "invalid address 60/52");
  EXPECT_EQ(f->GetMinKey().error().text(), "invalid address 60/52");
  EXPECT_EQ(f->GetMaxKey().error().text(), "invalid address 60/52");
  EXPECT_EQ(f->Iterator().error().text(), "invalid address 60/52");
}

TEST(FstTest, CorruptNodes) {
  const std::string good = Build({{"cat", 5}, {"cats", 7}, {"dog", 5}});
  struct Case {
    const char* name;
    std::size_t pos;
    std::uint8_t byte;
  };
  // The positions belong to the exact encoding of these three keys, whose nodes fill bytes 16 to
  // 35 with the root ending at 35. A change to the encoder or the keys moves them.
  const std::vector<Case> cases = {
      {"root size byte with width 9", 34, 0x91},
      {"root output width 9", 34, 0x19},
      {"root delta past the bottom", 31, 0xff},
      {"root with many transitions", 35, 0x3f},
      {"single node delta past the bottom", 24, 0xff},
      {"single node wide delta", 25, 0x80},
      {"next-form chain into the header", 23, 0xC0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // Each case damages one byte of a fresh copy, so the effects do not add up.
    bad[c.pos] = static_cast<char>(c.byte);
    auto f = FST::Load(View(bad));
    ASSERT_TRUE(f.has_value());
    // The answers are discarded because damage may yield either a value or an error; what counts
    // is that the calls return.
    for (const char* key : {"cat", "cats", "dog", "x", ""}) (void)f->Get(key);
    (void)f->GetMinKey();
    (void)f->GetMaxKey();
    auto it = f->Iterator();
    int n = 0;
    // The intact data holds three keys, so reaching 100 steps means the damage sent the walk round
    // without end.
    while (it.has_value() && n < 100) {
      ++n;
      if (!it->Next()) break;
    }
    EXPECT_LT(n, 100);
  }
  // A node that would read below the node area.
  std::string bad = good;
  // Nodes are read downwards from their address. Moving the root to 16, the lowest node byte,
  // leaves the rest of a two-transition node to fall in the header.
  bad[bad.size() - 8] = 16;
  bad[16] = 0x02;  // a two-transition node at address 16
  auto f = FST::Load(View(bad));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("a").error().text(), "invalid node at address 16/52");
}

TEST(FstTest, NonFinalLeafOnlyAtTheRoot) {
  // A transition to a non-final node without transitions is damage (it
  // could otherwise make a walk visit exponentially many dead paths).
  // Node at 16..18: 00 00 00 (no transitions, not final); node at 19..21:
  // a one-transition node "a" to it with delta 1.
  std::string bytes = std::string("\x01", 1) + std::string(15, '\0');
  // The explicit length is needed because the literal contains zero bytes, at which the plain
  // constructor would stop.
  bytes += std::string("\x00\x00\x00", 3);
  bytes += std::string("\x01\x10\x85", 3);
  // The footer: one key, root address 0x15, which is 21, the last byte of the upper node. That
  // node's lowest byte is 19, and delta 1 leads from it to 18.
  bytes += testing::FromHex("01 00 00 00 00 00 00 00 15 00 00 00 00 00 00 00");
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("a").error().text(), "invalid node at address 18/38");
  EXPECT_FALSE(f->Iterator().has_value());
}

// The word list, sorted bytewise and without duplicates.
std::vector<std::string> Words() {
  // If the file cannot be opened, the first getline fails and the list stays empty, which the
  // callers take as the signal to skip.
  std::ifstream in("/usr/share/dict/american-english");
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) words.push_back(line);
  // std::string compares bytes as unsigned, so UTF-8 letters sort after ASCII. The order in the
  // file may differ, and both unique below and the lower_bound model need this one.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

TEST(WordListTest, RoundTrip) {
  const std::vector<std::string> words = Words();
  if (words.empty()) GTEST_SKIP() << "/usr/share/dict/american-english (wamerican) is not installed";
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> random_values(words.size());
  for (auto& v : random_values) v = rng();

  for (const bool random : {false, true}) {
    for (const BuilderOpts opts : {BuilderOpts{}, BuilderOpts{1, 0, 1}}) {
      SCOPED_TRACE(::testing::Message() << "random=" << random << " registry=" << opts.registry_table_size);
      std::vector<KV> kvs;
      kvs.reserve(words.size());
      // Indexes rise with the keys, while the random values follow no order and use all 64 bits,
      // so outputs must be split along shared prefixes quite differently.
      for (std::size_t i = 0; i < words.size(); ++i) kvs.emplace_back(words[i], random ? random_values[i] : i);
      const std::string bytes = Build(kvs, opts);
      auto f = FST::Load(View(bytes));
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->Len(), words.size());
      Reader r = f->GetReader();
      for (const auto& [k, v] : kvs) {
        auto got = r.Get(k);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, v) << k;
        // Absent neighbours: one more byte, and the key cut short when that
        // is no word.
        auto more = r.Get(k + "\x01");
        // No word ends in byte 0x01, so this runs one byte past a complete key and must miss.
        ASSERT_EQ(*more, std::nullopt) << k;
      }
      EXPECT_EQ(CollectAll(*f), kvs);
      EXPECT_EQ(f->GetMinKey().value(), words.front());
      EXPECT_EQ(f->GetMaxKey().value(), words.back());
    }
  }
}

TEST(WordListTest, RandomRangesAgreeWithLowerBound) {
  std::vector<std::string> words = Words();
  if (words.empty()) GTEST_SKIP() << "/usr/share/dict/american-english (wamerican) is not installed";
  std::vector<KV> kvs;
  // The value is the word's index, which lets the walk below check key and value against one
  // counter.
  for (std::size_t i = 0; i < words.size(); ++i) kvs.emplace_back(words[i], i);
  const std::string bytes = Build(kvs);
  auto f = FST::Load(View(bytes));
  ASSERT_TRUE(f.has_value());

  std::mt19937_64 rng(7);
  auto random_key = [&]() -> std::string {
    // Mostly words and their variations, sometimes random bytes.
    std::string k = words[rng() % words.size()];
    // One time in five the word stays as it is. Cutting can give the empty string, and raising the
    // last byte, as in "cat" to "cau", usually lands between words.
    switch (rng() % 5) {
      case 0: k.resize(rng() % (k.size() + 1)); break;
      case 1: k.push_back(static_cast<char>(rng() % 256)); break;
      case 2: if (!k.empty()) k.back() = static_cast<char>(k.back() + 1); break;
      case 3: k = std::string(1 + rng() % 3, static_cast<char>(rng() % 256)); break;
      default: break;
    }
    return k;
  };
  // The index of the first word not below k, or words.size() if there is none. It serves as the
  // inclusive start and, since the words below k are just those before it, as the exclusive end
  // too.
  auto index_of = [&](const std::string& k) {
    return static_cast<std::size_t>(std::lower_bound(words.begin(), words.end(), k) - words.begin());
  };

  for (int round = 0; round < 1000; ++round) {
    const std::string start = random_key();
    std::optional<std::string> end;
    if (rng() % 4 != 0) end = random_key();
    // Now and then the end becomes the empty string, whose index is 0, so the range is empty,
    // unlike one with no end.
    if (rng() % 50 == 0) end = std::string();
    const std::size_t from = index_of(start);
    const std::size_t to = end ? index_of(*end) : words.size();

    std::optional<std::string_view> end_view;
    if (end) end_view = *end;
    auto it = f->Iterator(start, end_view);
    // Covers inverted ranges as well as those that fall between two neighbouring words.
    if (from >= to) {
      ASSERT_FALSE(it.has_value()) << start;
      ASSERT_TRUE(it.error().Is(ErrIteratorDone));
      continue;
    }
    ASSERT_TRUE(it.has_value()) << start;
    // Walk a few keys, then seek somewhere (possibly backwards) and check.
    std::size_t at = from;
    for (int step = 0; step < 5 && at < to; ++step, ++at) {
      ASSERT_EQ(it->Current().first, words[at]);
      ASSERT_EQ(it->Current().second, at);
      auto st = it->Next();
      // Stepping off the last key in range must report the end at that very step, even though the
      // transducer holds further words.
      if (at + 1 == to) {
        ASSERT_FALSE(st.has_value());
        ASSERT_TRUE(st.error().Is(ErrIteratorDone));
      } else {
        ASSERT_TRUE(st.has_value());
      }
    }
    const std::string target = random_key();
    // A target before the range is clamped to its start: with from at 10 and a target index of 3,
    // the seek must land on word 10.
    std::size_t want = std::max(index_of(target), from);
    // The walk above may have exhausted the iterator, and a seek must still bring it back to a key
    // in range.
    auto st = it->Seek(target);
    if (want >= to) {
      ASSERT_FALSE(st.has_value()) << target;
      ASSERT_TRUE(st.error().Is(ErrIteratorDone));
    } else {
      ASSERT_TRUE(st.has_value()) << target;
      ASSERT_EQ(it->Current().first, words[want]);
    }
  }
}

}  // namespace
}  // namespace tormel
