// Synonyms, thesaurus keys, ancestors and term frequencies of a snapshot
// over several real segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "drux/v17/synonym_test_docs.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_dict.h"
#include "korvi/index/brenix/snapshot_thesaurus.h"
#include "korvi/index/brenix/test_docs.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi_index_api/batch.h"
#include "tormel/regexp/regexp.h"

namespace brenix {
namespace {

using drux::v17::testing::SynTestDoc;
using Pairs = drux::v17::testing::SynTestField::Pairs;

// The pairs are moved into the document, which holds one thesaurus field named by `field`.
std::shared_ptr<korvi::Document> Syn(const std::string& id, const std::string& field, Pairs pairs) {
  auto d = std::make_shared<SynTestDoc>(id);
  d->Define(field, std::move(pairs));
  return d;
}

// An engine on a fresh analysis queue for each test. The queue is declared before the engine that
// was given its address, so it is destroyed after it.
class SnapshotThesaurusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    engine_ = Brenix::New("", {{"path", ""}}, &queue_).value();
    ASSERT_TRUE(engine_->Open());
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so the pointer may still be null
  // here.
  void TearDown() override {
    if (engine_) (void)engine_->Close();
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  void Apply(korvi::Batch& b) { ASSERT_TRUE(engine_->Batch(b)); }
  // Ownership moves through release() into the concrete type, which the tests need for Snapshot()
  // and the thesaurus calls. The unchecked cast relies on the engine handing out SnapshotReader
  // objects.
  std::unique_ptr<SnapshotReader> Reader() {
    auto r = engine_->Reader().value();
    return std::unique_ptr<SnapshotReader>(static_cast<SnapshotReader*>(r.release()));
  }
  // Three segments, one per batch.
  void ThreeSegments(const std::vector<std::vector<std::shared_ptr<korvi::Document>>>& batches) {
    // Each inner vector is applied as a batch of its own, so the grouping chosen by a test decides
    // which documents share a segment.
    for (const auto& docs : batches) {
      korvi::Batch b;
      for (const auto& d : docs) b.Update(d);
      Apply(b);
    }
  }

  korvi::AnalysisQueue queue_{2};
  std::unique_ptr<Brenix> engine_;
};

// Collects the synonyms exactly as they arrive, without sorting or removing duplicates, so that
// tests can check both. An empty optional ends the walk; an error ends it too, after failing the
// test.
std::vector<std::string> Synonyms(SnapshotReader& r, std::string_view name, std::string_view term) {
  std::vector<std::string> out;
  auto tr = r.ThesaurusTermReader(nullptr, name, term);
  EXPECT_TRUE(tr) << (tr ? "" : tr.error().text());
  if (!tr) return out;
  for (;;) {
    auto s = (*tr)->Next();
    EXPECT_TRUE(s);
    if (!s || !s->has_value()) break;
    out.push_back(**s);
  }
  return out;
}

// Takes the result by value and so owns the keys until they are drained. Each term is copied at
// once, because Next() returns a pointer to an entry the iterator owns. A null entry marks the
// end.
std::vector<std::string> Drain(vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> keys) {
  std::vector<std::string> out;
  EXPECT_TRUE(keys) << (keys ? "" : keys.error().text());
  if (!keys) return out;
  for (;;) {
    auto e = (*keys)->Next();
    EXPECT_TRUE(e);
    if (!e || *e == nullptr) break;
    out.push_back((*e)->Term);
  }
  return out;
}

TEST_F(SnapshotThesaurusTest, SynonymsComeSegmentBySegmentAndKeysOnceInByteOrder) {
  ThreeSegments({
      {Syn("a0", "syn", {{"car", {"auto"}}}), testing::BodyDoc("plain", "text")},
      {Syn("b0", "syn", {{"car", {"auto", "motor"}}, {"van", {"auto"}}})},
      {Syn("c0", "syn", {{"bus", {"coach"}}, {"car", {"wagon"}}})},
  });
  auto r = Reader();
  ASSERT_EQ(r->Snapshot()->Segments().size(), 3u);
  // "auto" is defined by a0 and again by b0, so it comes twice: {auto} from the first segment,
  // {auto, motor} from the second, {wagon} from the third.
  EXPECT_EQ(Synonyms(*r, "syn", "car"), (std::vector<std::string>{"auto", "auto", "motor", "wagon"}));
  EXPECT_EQ(Synonyms(*r, "syn", "bus"), (std::vector<std::string>{"coach"}));
  EXPECT_TRUE(Synonyms(*r, "syn", "none").empty());
  EXPECT_TRUE(Synonyms(*r, "nothesaurus", "car").empty());
  // "car" is a key in all three segments but is merged into one entry, whereas its synonyms above
  // are not merged.
  EXPECT_EQ(Drain(r->ThesaurusKeys("syn")), (std::vector<std::string>{"bus", "car", "van"}));
  EXPECT_TRUE(Drain(r->ThesaurusKeys("nothesaurus")).empty());
  EXPECT_EQ(Drain(r->ThesaurusKeysPrefix("syn", "ca")), (std::vector<std::string>{"car"}));

  auto keys = SnapshotThesaurusKeysAll(*r->Snapshot(), "syn");
  ASSERT_TRUE(keys);
  // Contains() exists only on the concrete class, hence the cast. "vans" merely extends the stored
  // key "van", so the second check shows that a lookup needs the exact key.
  auto* merged = static_cast<SnapshotThesaurusKeys*>(keys->get());
  EXPECT_TRUE(*merged->Contains("van"));
  EXPECT_FALSE(*merged->Contains("vans"));

  // The definitions of deleted documents disappear.
  korvi::Batch del;
  // Only c0 still defines "car" after this, and "van" had its sole definition in b0. A new reader
  // is taken to see the change.
  del.Delete("a0");
  del.Delete("b0");
  Apply(del);
  auto after = Reader();
  EXPECT_EQ(Synonyms(*after, "syn", "car"), (std::vector<std::string>{"wagon"}));
  EXPECT_TRUE(Synonyms(*after, "syn", "van").empty());
}

TEST_F(SnapshotThesaurusTest, PrefixRangesEndAfterTheLastBytesThatCarry) {
  ThreeSegments({
      {Syn("a0", "syn", {{"a\xff", {"x"}}, {"a\xffz", {"x"}}, {"b", {"x"}}})},
      {Syn("b0", "syn", {{"b\x00z", {"x"}}, {"\xff\xff", {"x"}}})},
      {Syn("c0", "syn", {{"\xff\xffq", {"x"}}, {"a", {"x"}}})},
  });
  auto r = Reader();
  // The range of 61 FF ends before 62: neither "b" nor "b\0z" starts with
  // the prefix.
  EXPECT_EQ(Drain(r->ThesaurusKeysPrefix("syn", "a\xff")), (std::vector<std::string>{"a\xff", "a\xffz"}));
  // FF FF has no end.
  EXPECT_EQ(Drain(r->ThesaurusKeysPrefix("syn", "\xff\xff")), (std::vector<std::string>{"\xff\xff", "\xff\xffq"}));
  // A trailing FF cannot be raised, so it is dropped and the byte before it goes up by one: 61 FF
  // becomes 62, which is "b". The end is exclusive.
  EXPECT_EQ(PrefixEnd("a\xff"), std::optional<std::string>("b"));
  // With nothing but FF bytes there is no byte left to raise; nullopt leaves the range open to the
  // last key.
  EXPECT_EQ(PrefixEnd("\xff\xff"), std::nullopt);
}

// Byte-wise edit distance, for the brute-force filter.
std::size_t Distance(std::string_view a, std::string_view b) {
  // Two rows are enough: `prev` holds the distances from the first i-1 bytes of `a` to every
  // prefix of `b`, starting with the empty prefix of `a`, which needs j insertions.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a byte of `a`, inserting a byte of `b`, or pairing the two bytes,
      // which is free when they are equal. For "cat" and "cart" the single inserted "r" gives 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The swap at the end of each round has put the last finished row into `prev`.
  return prev[b.size()];
}

TEST_F(SnapshotThesaurusTest, RegexpAndFuzzyWalksEqualABruteForceFilter) {
  const std::vector<std::string> words = {"car",  "cart", "cat",   "bus",  "buss", "van",
                                          "vans", "can",  "coach", "auto", "cab",  "bar"};
  std::vector<std::vector<std::shared_ptr<korvi::Document>>> batches(3);
  // Dealing the words out in turn puts neighbouring keys into different segments, so the walks
  // have to merge. "cat" (2) and "van" (5) land in batch 2 and are added to batch 0 as well.
  for (std::size_t i = 0; i < words.size(); ++i) {
    batches[i % 3].push_back(Syn("d" + std::to_string(i), "syn", {{words[i], {"s"}}}));
  }
  // Some keys in two segments.
  batches[0].push_back(Syn("x0", "syn", {{"cat", {"s"}}, {"van", {"s"}}}));
  ThreeSegments(batches);
  auto r = Reader();
  // Each word stands here once, in ascending byte order. The filters below keep that order, so
  // their results can be compared directly with the merged keys.
  std::vector<std::string> all = words;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Drain(r->ThesaurusKeys("syn")), all);

  // The expected words come from the same parser's automaton, so this checks the walk over the
  // segments and not the regexp syntax. "zz.*" fits no word and covers the empty result.
  for (const char* pattern : {"ca.*", "(bus|van)s?", ".*a.*", "c[a-o]+t?", "zz.*"}) {
    auto parsed = tormel::regexp::ParseRegexp(pattern);
    ASSERT_TRUE(parsed) << pattern;
    std::vector<std::string> want;
    for (const auto& w : all) {
      if (parsed->automaton.MatchesRegex(w)) want.push_back(w);
    }
    EXPECT_EQ(Drain(r->ThesaurusKeysRegexp("syn", pattern)), want) << pattern;
  }
  struct Fuzzy {
    const char* term;
    int fuzziness;
    const char* prefix;
  };
  // Distance 1 from "cat" gives cab, can, car, cart and cat. "vam" with prefix "v" leaves only
  // van, since vans is 2 away. For "bus" the near words are bus and buss, and prefix "c" rules out
  // both.
  for (const Fuzzy& f : {Fuzzy{"cat", 1, ""}, Fuzzy{"cat", 2, ""}, Fuzzy{"vam", 1, "v"}, Fuzzy{"bus", 1, "c"}}) {
    std::vector<std::string> want;
    for (const auto& w : all) {
      if (Distance(w, f.term) <= static_cast<std::size_t>(f.fuzziness) && w.starts_with(f.prefix)) {
        want.push_back(w);
      }
    }
    EXPECT_EQ(Drain(r->ThesaurusKeysFuzzy("syn", f.term, f.fuzziness, f.prefix)), want) << f.term << f.prefix;
  }
  // Fuzziness 2 is accepted above; 3 must be refused with an error instead of being lowered to the
  // limit.
  auto bad = r->ThesaurusKeysFuzzy("syn", "cat", 3, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "fuzziness exceeds the max limit");
  EXPECT_FALSE(r->ThesaurusKeysRegexp("syn", "(unclosed"));
}

TEST_F(SnapshotThesaurusTest, TermFrequenciesSortAndCut) {
  {
    // With no segments yet, a limit of 0 yields an empty list; the same call is an error once
    // there are segments, as checked further down.
    auto empty = Reader();
    auto none = empty->TermFrequencies("body", 0, true);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
  }
  // a in 3 documents, b and c in 5, over three segments.
  std::vector<std::vector<std::shared_ptr<korvi::Document>>> batches(3);
  const std::vector<std::string> bodies[] = {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, {"b", "c"}, {"b", "c"}};
  // The five documents are split 2, 2 and 1 over the segments, so a count is right only when
  // summed: b has 2+2+1 = 5 and a has 1+1+1 = 3.
  for (int i = 0; i < 5; ++i) {
    auto d = std::make_shared<drux::v17::testing::TestDoc>("d" + std::to_string(i));
    d->Add("body", "", drux::v17::testing::kIS, bodies[i]);
    batches[i % 3].push_back(std::move(d));
  }
  ThreeSegments(batches);
  auto r = Reader();
  auto terms = [](const std::vector<korvi::TermFreq>& v) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& t : v) out.emplace_back(t.Term, t.Frequency);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::uint64_t>>;
  // b and c tie at 5 and stay in ascending byte order in both directions. Going upwards, a comes
  // first and the cut after two entries keeps b and drops c.
  EXPECT_EQ(terms(r->TermFrequencies("body", 2, true).value()), (P{{"b", 5}, {"c", 5}}));
  EXPECT_EQ(terms(r->TermFrequencies("body", 2, false).value()), (P{{"a", 3}, {"b", 5}}));
  EXPECT_EQ(terms(r->TermFrequencies("body", 10, true).value()), (P{{"b", 5}, {"c", 5}, {"a", 3}}));
  auto zero = r->TermFrequencies("body", 0, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "limit must be positive");
  // An unknown field is no error; it simply has no terms.
  EXPECT_TRUE(r->TermFrequencies("nofield", 3, true).value().empty());
}

TEST_F(SnapshotThesaurusTest, AncestorsOfPlainDocumentsAreThemselvesIndexWide) {
  ThreeSegments({{testing::BodyDoc("a", "x"), testing::BodyDoc("b", "x")}, {testing::BodyDoc("c", "x")}});
  auto r = Reader();
  // "c" is the first document of the second segment, behind two others, so its local number 0
  // becomes 2 index-wide. Without the segment's offset the ancestor would name a document of the
  // first segment.
  auto id = r->InternalID("c").value();
  auto anc = r->Ancestors(id, {});
  ASSERT_TRUE(anc) << anc.error().text();
  ASSERT_EQ(anc->size(), 1u);
  EXPECT_EQ((*anc)[0].value(), id.Value());
  EXPECT_EQ(r->ExternalID((*anc)[0].ToIndexInternalID()).value(), "c");
}

// A segment whose thesauri cannot be opened.
class BrokenThesaurusSegment final : public testing::TestSegment, public segment::ThesaurusSegment {
 public:
  // The error text is chosen per segment, so a test can tell whose failure was returned.
  explicit BrokenThesaurusSegment(std::string error) : TestSegment({"x"}, nullptr), error_(std::move(error)) {}
  vesko::Result<std::unique_ptr<segment::Thesaurus>> Thesaurus(std::string_view) override {
    return vesko::Fail(error_);
  }

 private:
  std::string error_;
};

TEST(SnapshotThesaurusErrorTest, TheFirstSegmentErrorIsReturned) {
  IndexSnapshot s(nullptr, "t");
  // The leading segment has no thesauri and must be passed over on the way to the broken ones. The
  // last argument is the segment's offset, here one document per segment.
  s.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<testing::TestSegment>(std::vector<std::string>{"a"}, nullptr), nullptr, "t", nullptr), 0);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(2, std::make_shared<BrokenThesaurusSegment>("first broken"), nullptr, "t", nullptr), 1);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(3, std::make_shared<BrokenThesaurusSegment>("second broken"), nullptr, "t", nullptr), 2);
  // Two segments fail, and the error reported must be that of the earlier one in segment order.
  // The term reader below keeps the same rule.
  auto keys = SnapshotThesaurusKeysAll(s, "syn");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "first broken");
  auto terms = SnapshotThesaurusTermReader::Open(s, "syn", "car");
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error().text(), "first broken");

  // Segments without thesauri contribute nothing.
  IndexSnapshot plain(nullptr, "t");
  plain.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<testing::TestSegment>(std::vector<std::string>{"a"}, nullptr), nullptr, "t", nullptr), 0);
  auto none = SnapshotThesaurusTermReader::Open(plain, "syn", "car");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Next().value().has_value());
  EXPECT_EQ(Drain(SnapshotThesaurusKeysAll(plain, "syn")), std::vector<std::string>{});
  // Even a segment that knows nothing of nesting yields the document itself, so the result has one
  // entry and is not empty.
  auto anc = SnapshotAncestors(plain, korvi::IndexInternalID(0), {});
  ASSERT_TRUE(anc);
  EXPECT_EQ(anc->size(), 1u);
}

}  // namespace
}  // namespace brenix
