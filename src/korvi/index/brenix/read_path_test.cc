/*
 * Builds small in-memory segments, joins them into one snapshot and checks what reading that
 * snapshot returns: merged term dictionaries, postings, combined bitmap readers, stored documents
 * and doc values. Tests state their data as SegmentSetup lists; ReadFixture turns these into
 * segments and hands out readers on the shared snapshot. Expected document numbers are global: a
 * segment's offset, which is the sum of the document counts before it, plus the local number.
 * Helpers such as Drain, Terms and ReadIds run an iterator to its end so that a test can compare
 * plain vectors. Several tests use a slower path as the reference for a faster one: the automaton
 * for term tables, a reader per term for bulk postings, set operations for bitmaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "korvi/document/document.h"
#include "korvi/index/brenix/read_path_test_segment.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_dict.h"
#include "korvi/index/brenix/snapshot_optimize.h"
#include "korvi/index/brenix/snapshot_tfr.h"
#include "korvi/index/brenix/term_table.h"

namespace brenix {
namespace {

using testing::MemDoc;
using testing::MemSegment;

// What one segment holds before it is built. Numbers in deleted are local to the segment, starting
// at 0, and dv_fields names the fields that carry doc values. The default constructor lets a bare
// {} in a setup list stand for a segment without documents.
struct SegmentSetup {
  SegmentSetup() = default;
  SegmentSetup(std::vector<MemDoc> d, std::vector<std::uint32_t> del = {}, std::set<std::string> dv = {})
      : docs(std::move(d)), deleted(std::move(del)), dv_fields(std::move(dv)) {}
  std::vector<MemDoc> docs;
  std::vector<std::uint32_t> deleted;
  std::set<std::string> dv_fields;
};

// Owns the engine state, the snapshot and the segments for one test. Segment ids count from 1, in
// the order of the setups.
struct ReadFixture {
  std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
  IndexSnapshotPtr snap;
  // The same objects the snapshot reads, kept under their concrete type so that a test can switch
  // fail_dictionaries or read and reset the visited counter while readers are in use.
  std::vector<std::shared_ptr<MemSegment>> segs;

  explicit ReadFixture(std::vector<SegmentSetup> setups) {
    snap = std::make_shared<IndexSnapshot>(engine, "test");
    std::uint64_t offset = 0;
    std::uint64_t id = 1;
    for (auto& s : setups) {
      // Stays null when nothing is deleted, so setups without deletions exercise the path that has
      // no bitmap at all rather than an empty one.
      std::shared_ptr<const segment::Bitmap> del;
      if (!s.deleted.empty()) {
        auto b = std::make_shared<segment::Bitmap>();
        for (auto n : s.deleted) b->add(n);
        del = b;
      }
      auto seg = std::make_shared<MemSegment>(std::move(s.docs), s.dv_fields);
      segs.push_back(seg);
      // Taken from the built segment because s.docs has just been moved from. Deleted documents
      // count too and keep their numbers: with 4 documents of which one is deleted, the next
      // segment still starts at 4.
      const std::uint64_t n = seg->Count();
      snap->AppendSegment(std::make_shared<SegmentSnapshot>(id++, seg, del, "t", nullptr), offset);
      offset += n;
    }
  }
  // Takes a reference on the snapshot for each reader handed out, before the reader is made.
  // Readers share the one snapshot, so a change made through snap later also shows in readers that
  // already exist.
  SnapshotReader Reader() {
    snap->AddRef();
    return SnapshotReader(snap);
  }
};

// The terms map goes from field to term to the term's frequency in the document. Stored fields are
// left empty; tests that need them assign stored afterwards.
MemDoc Doc(std::string id, std::map<std::string, std::map<std::string, std::uint32_t>> terms = {}) {
  return MemDoc{std::move(id), std::move(terms), {}};
}

// Terms of `field` as one document per term, for dictionary tests.
std::vector<MemDoc> TermDocs(const std::string& prefix, std::initializer_list<std::string> terms) {
  std::vector<MemDoc> out;
  int i = 0;
  // The prefix keeps document ids apart between segments: "a" gives a0, a1 and so on, "b" gives
  // b0, b1. Each document has its one term in field "f" with frequency 1.
  for (const auto& t : terms) out.push_back(Doc(prefix + std::to_string(i++), {{"f", {{t, 1}}}}));
  return out;
}

// Reads entries up to the null pointer that marks the end, copying term and count out of each
// entry before asking for the next. An error is recorded as a test failure and also ends the loop,
// so a broken dictionary can't make it spin.
std::vector<std::pair<std::string, std::uint64_t>> Drain(korvi::FieldDict& d) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (;;) {
    auto e = d.Next();
    EXPECT_TRUE(e.has_value()) << e.error().text();
    if (!e || *e == nullptr) return out;
    out.emplace_back((*e)->Term, (*e)->Count);
  }
}

std::vector<std::string> Terms(korvi::FieldDict& d) {
  std::vector<std::string> out;
  for (auto& [t, _] : Drain(d)) out.push_back(t);
  return out;
}

TEST(SnapshotDictTest, MergesCountsAndCardinalityAcrossSegments) {
  ReadFixture fx({{{Doc("a", {{"f", {{"apple", 1}, {"pear", 1}}}}), Doc("b", {{"f", {{"apple", 1}}}}),
                    Doc("c", {{"f", {{"apple", 1}}}})}},
                  {{Doc("d", {{"f", {{"apple", 1}}}}), Doc("e", {{"f", {{"apple", 1}}}})}}});
  auto r = fx.Reader();
  auto d = r.FieldDict("f");
  ASSERT_TRUE(d) << d.error().text();
  // Cardinality adds up the segments' own term counts and does not merge equal terms: 2 terms in
  // the first segment plus 1 in the second give 3, although the merged walk yields just "apple"
  // and "pear". Counts are added per term, so "apple" gets 3 + 2 = 5.
  EXPECT_EQ((*d)->Cardinality(), 3);
  EXPECT_EQ(Drain(**d), (std::vector<std::pair<std::string, std::uint64_t>>{{"apple", 5}, {"pear", 1}}));
  // Exhausted: stays at the end.
  auto again = (*d)->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);

  // An unknown field is no error: it gives a dictionary that is empty and has cardinality 0.
  auto none = r.FieldDict("missing");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Cardinality(), 0);
  EXPECT_TRUE(Drain(**none).empty());

  auto card = r.FieldCardinality("f");
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, 3);

  auto contains = r.FieldDictContains("f");
  ASSERT_TRUE(contains);
  EXPECT_TRUE(*(*contains)->Contains("pear"));
  EXPECT_FALSE(*(*contains)->Contains("plum"));
}

TEST(SnapshotDictTest, SegmentFailureIsReturned) {
  ReadFixture fx({{{Doc("a", {{"f", {{"x", 1}}}})}}, {{Doc("b", {{"f", {{"y", 1}}}})}}});
  // One failing segment out of two is enough to fail the whole call. The snapshot must pass on the
  // segment's own error text and not return the terms of the segment that can still be read.
  fx.segs[1]->fail_dictionaries = true;
  auto r = fx.Reader();
  auto d = r.FieldDict("f");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "dictionary unreadable");
  auto card = r.FieldCardinality("f");
  ASSERT_FALSE(card);
  fx.segs[1]->fail_dictionaries = false;
  card = r.FieldCardinality("f");  // failures are not cached
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, 2);
}

TEST(SnapshotDictTest, RangesAndPrefixes) {
  // 0xFF is the highest byte value, so it can't be raised to form the end of a range. It also
  // sorts last, after "ba", only if bytes are compared as unsigned.
  const std::string ff("b\xFF");
  ReadFixture fx({{TermDocs("a", {"a", "ab", "abc", "b", "ba"})}, {TermDocs("b", {"abzz", "ac", ff, ff + "a", "c"})}});
  auto r = fx.Reader();
  struct Case {
    std::string name;
    std::string start, end;
    std::vector<std::string> want;
  };
  // The end bound is inclusive. End "b" lets through the longer terms that start with it, up to
  // "b\xFFa", while end "b\xFF" takes that term itself but leaves "b\xFFa" out. An empty end means
  // no upper bound. The terms are spread over both segments, so each case also checks the merge
  // order.
  const std::vector<Case> ranges = {
      {"end b includes every term starting with b", "ab", "b", {"ab", "abc", "abzz", "ac", "b", "ba", ff, ff + "a"}},
      {"end with 0xFF byte", "b", ff, {"b", "ba", ff}},
      {"no end runs to the last term", "b\xFF", "", {ff, ff + "a", "c"}},
  };
  for (const auto& c : ranges) {
    auto d = r.FieldDictRange("f", c.start, c.end);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(Terms(**d), c.want) << c.name;
  }
  auto p = r.FieldDictPrefix("f", "ab");
  ASSERT_TRUE(p);
  EXPECT_EQ(Terms(**p), (std::vector<std::string>{"ab", "abc", "abzz"}));
  auto pff = r.FieldDictPrefix("f", ff);
  ASSERT_TRUE(pff);
  EXPECT_EQ(Terms(**pff), (std::vector<std::string>{ff, ff + "a"}));

  // PrefixEnd gives the exclusive end of a prefix walk by raising the last byte that can be
  // raised: "ab" becomes "ac", the first string past everything that starts with "ab". When no
  // byte can be raised, as with "\xFF\xFF" or an empty prefix, there is no end and the walk runs
  // to the last term.
  EXPECT_EQ(PrefixEnd("ab"), "ac");
  // Wrapped bytes are dropped: "c" itself does not start with "b\xFF".
  EXPECT_EQ(PrefixEnd("a\xFF"), "b");
  EXPECT_EQ(PrefixEnd("\xFF\xFF"), std::nullopt);
  EXPECT_EQ(PrefixEnd(""), std::nullopt);
}

TEST(SnapshotDictTest, RegexpNarrowsByLiteralPrefix) {
  ReadFixture fx({{TermDocs("a", {"aaa", "abc", "abcd", "abd", "b"})}, {TermDocs("b", {"abcz", "abx", "zzz"})}});
  auto r = fx.Reader();
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
    int visited;  // terms the segment dictionaries looked at
  };
  // The two segments hold 5 + 3 = 8 terms, so 8 visited means a full walk. That happens where no
  // literal prefix can be used: under (?i), where case varies, and for "a|b", where the branches
  // start differently. For "ab[cd]" the shared part is "ab", so abc, abcd, abd, abcz and abx are
  // looked at and two of them match.
  const std::vector<Case> cases = {
      {"abc.*", {"abc", "abcd", "abcz"}, 3},  // walks only [abc, abd)
      {"(?i)abc.*", {"abc", "abcd", "abcz"}, 8},
      {"a|b", {"b"}, 8},
      {"ab[cd]", {"abc", "abd"}, 5},  // walks only [ab, ac)
  };
  for (const auto& c : cases) {
    // The counters add up over calls, so they are cleared before each pattern; otherwise the sum
    // below would include the terms visited for earlier ones.
    for (auto& s : fx.segs) s->visited = 0;
    auto res = r.FieldDictRegexpAutomaton("f", c.pattern);
    ASSERT_TRUE(res) << c.pattern << ": " << res.error().text();
    auto& [dict, automaton] = *res;
    auto got = Drain(*dict);
    std::vector<std::string> terms;
    for (auto& [t, count] : got) {
      terms.push_back(t);
      EXPECT_EQ(count, 0u) << "counts are skipped when the segment can";
      EXPECT_TRUE(automaton->MatchesRegex(t));
    }
    EXPECT_EQ(terms, c.want) << c.pattern;
    EXPECT_EQ(fx.segs[0]->visited + fx.segs[1]->visited, c.visited) << c.pattern;
  }
  // The group is never closed, so the pattern can't be compiled. That has to come back as an error
  // and not as an empty dictionary.
  auto bad = r.FieldDictRegexp("f", "a(b");
  EXPECT_FALSE(bad);
}

std::vector<std::uint64_t> ReadIds(korvi::TermFieldReader& r);

// A pattern that only a look at every term can answer (".*text.*") is
// answered from each segment's term table, made on first use: the same
// terms as the automaton gives, including those where case folding or "."
// mean more than bytes.
TEST(SnapshotDictTest, RegexpSubstringScansTermTables) {
  // Both are multi-byte characters whose simple case folding is an ASCII letter. A scan that folds
  // single bytes would miss them for "(?i).*k.*" and "(?i).*S.*", while the automaton matches
  // them.
  const std::string kelvin = "\xE2\x84\xAA";  // folds to "k"
  const std::string long_s = "\xC5\xBF";       // folds to "s"
  // "line\nabc" is here because "." does not have to match a newline, so finding the bytes "abc"
  // in a term does not settle whether ".*abc.*" matches it. The third segment is empty and must
  // add nothing and cause no failure.
  ReadFixture fx({{TermDocs("a", {"ABC", "abc", "xabcx", "a.b", "line\nabc", "ask", "a" + kelvin + "s"})},
                  {TermDocs("b", {"Ab", "aBc", "bc", "k", kelvin, "a" + long_s + "k", "zzz"})},
                  {}});
  auto r = fx.Reader();
  // Every term of the field, for the automaton to decide.
  auto all_dict = r.FieldDict("f");
  ASSERT_TRUE(all_dict);
  const std::vector<std::string> all = Terms(**all_dict);
  const std::vector<std::string> patterns = {".*bc.*",   "(?i).*BC.*", ".*a\\.b.*", "(?i).*k.*",
                                             "(?i).*S.*", ".*abc.*",   "(?i).*zzz.*", ".*nothing.*"};
  // The first round covers the call that makes the tables, the second repeats every pattern with
  // the tables in place. Results must be the same in both.
  for (int round = 0; round < 2; ++round) {
    for (const auto& pattern : patterns) {
      for (auto& s : fx.segs) s->visited = 0;
      auto res = r.FieldDictRegexpAutomaton("f", pattern);
      ASSERT_TRUE(res) << pattern << ": " << res.error().text();
      auto& [dict, automaton] = *res;
      std::vector<std::string> want;
      for (const auto& t : all) {
        // The automaton returned by the same call is the reference: applied to each term of the
        // field in order, it gives the exact list the dictionary must yield.
        if (automaton->MatchesRegex(t)) want.push_back(t);
      }
      EXPECT_EQ(Terms(*dict), want) << pattern;
      // The tables are made by the first search and read by every other.
      const int visited = fx.segs[0]->visited + fx.segs[1]->visited;
      // Only the very first search, round 0 with the first pattern, may walk the segment
      // dictionaries. From then on the count must be zero, also for patterns that match nothing.
      if (round == 1 || pattern != patterns[0]) {
        EXPECT_EQ(visited, 0) << pattern;
      }
    }
  }
  // With the tables made, a term's postings are still read from every
  // segment that holds it (a segment without it is ruled out by its
  // table): a term in two segments, in one, in none.
  ReadFixture spread({{{Doc("a0", {{"f", {{"abc", 2}}}}), Doc("a1", {{"f", {{"only-a", 1}}}})}},
                      {{Doc("b0", {{"f", {{"zzz", 1}}}}), Doc("b1", {{"f", {{"abc", 1}}}})}}});
  auto sr = spread.Reader();
  // Reads the postings of five terms through a reader per term. Each segment has two documents, so
  // a0, a1, b0 and b1 are numbers 0 to 3 and "abc" is found in 0 and 3. "ab" is part of a term but
  // not a term itself, so it must come back empty: the table has to be asked for whole terms here.
  auto postings = [&] {
    std::vector<std::vector<std::uint64_t>> out;
    for (const char* term : {"abc", "only-a", "zzz", "ab", "absent"}) {
      auto tfr = sr.TermFieldReader(nullptr, term, "f", true, false, false);
      EXPECT_TRUE(tfr);
      if (!tfr) return out;
      out.push_back(ReadIds(**tfr));
      EXPECT_EQ((*tfr)->Count(), out.back().size()) << term;
      EXPECT_TRUE((*tfr)->Close());
    }
    return out;
  };
  const auto before = postings();
  EXPECT_EQ(before, (std::vector<std::vector<std::uint64_t>>{{0, 3}, {1}, {2}, {}, {}}));
  // This search is made for its side effect, the term tables. The postings read before it and
  // after it have to be equal.
  ASSERT_TRUE(sr.FieldDictRegexpAutomaton("f", ".*b.*"));
  EXPECT_EQ(postings(), before);

  // The text comes out with escapes removed and, under (?i), in lower case: "A\.b" becomes "a.b".
  // The patterns below give no text for different reasons, among them nothing between the two
  // ".*", a missing leading ".*" and bytes outside ASCII. Such patterns are left to the automaton.
  EXPECT_EQ(ParseSubstringPattern("(?i).*A\\.b.*")->text, "a.b");
  EXPECT_FALSE(ParseSubstringPattern(".*a.b.*"));   // "." is any character
  EXPECT_FALSE(ParseSubstringPattern(".*\\d.*"));   // a class
  EXPECT_FALSE(ParseSubstringPattern(".*.*"));
  EXPECT_FALSE(ParseSubstringPattern("a.*b.*"));
  EXPECT_FALSE(ParseSubstringPattern(".*caf\xC3\xA9.*"));
}

// Many terms read at once give what a reader per term gives: the same
// postings with their frequencies and norms, and the same counts, deleted
// documents left out, whether a segment rules a term out by its table or
// looks it up.
TEST(SnapshotDictTest, TermsPostingsAtOnceAsAReaderPerTerm) {
  ReadFixture fx({{{Doc("a0", {{"f", {{"abc", 2}, {"x", 1}}}}), Doc("a1", {{"f", {{"only-a", 1}}}}),
                    Doc("a2", {{"f", {{"abc", 1}}}})},
                   {2}},
                  {{Doc("b0", {{"f", {{"zzz", 3}}}}), Doc("b1", {{"f", {{"abc", 1}, {"zzz", 1}}}})}},
                  {}});
  auto r = fx.Reader();
  // Not sorted, with one term that no segment has and "abc" listed twice. Results are tied to the
  // position in this list, so both "abc" entries must get their full postings and count.
  const std::vector<std::string> terms = {"zzz", "abc", "absent", "only-a", "x", "abc"};
  using Posting = std::tuple<std::size_t, std::uint64_t, std::uint64_t, double>;
  // The reference result. It comes out ordered by term position and then by document number,
  // because the terms are read in turn and each reader yields ascending numbers.
  auto per_term = [&] {
    std::vector<Posting> out;
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      auto tfr = r.TermFieldReader(nullptr, terms[i], "f", true, true, false);
      EXPECT_TRUE(tfr);
      if (!tfr) return std::make_pair(out, counts);
      korvi::TermFieldDoc d;
      for (;;) {
        auto next = (*tfr)->Next(&d);
        EXPECT_TRUE(next);
        if (!next || *next == nullptr) break;
        out.emplace_back(i, (*next)->ID.Value(), (*next)->Freq, (*next)->Norm);
      }
      counts.push_back((*tfr)->Count());
      EXPECT_TRUE((*tfr)->Close());
    }
    return std::make_pair(out, counts);
  };
  auto at_once = [&] {
    std::vector<Posting> out;
    // Filled with 99 so that a slot that is never written shows up. The entry for "absent" must be
    // set to 0 and not merely left alone.
    std::vector<std::uint64_t> counts(terms.size(), 99);
    auto st = r.VisitTermsPostings(nullptr, terms, "f", true, true, false, counts,
                                   [&](std::size_t i, const korvi::TermFieldDoc& d) -> vesko::Status {
                                     out.emplace_back(i, d.ID.Value(), d.Freq, d.Norm);
                                     return vesko::Ok();
                                   });
    EXPECT_TRUE(st) << st.error().text();
    // The visitor may be called in another order than term by term, for example segment by
    // segment. Sorting brings the tuples into the order per_term produces, so only the content is
    // compared.
    std::sort(out.begin(), out.end());
    return std::make_pair(out, counts);
  };
  const auto want = per_term();
  // Offsets are 0 and 3. "zzz" is in 3 and 4. "abc" is in 0, 2 and 4, but 2 is deleted, which
  // leaves 2. The counts therefore cover live documents only.
  EXPECT_EQ(want.second, (std::vector<std::uint64_t>{2, 2, 0, 1, 1, 2}));
  EXPECT_EQ(at_once(), want);
  // With term tables made (a wildcard pattern on both sides makes them).
  ASSERT_TRUE(r.FieldDictRegexpAutomaton("f", ".*b.*"));
  EXPECT_EQ(at_once(), want);
  EXPECT_EQ(per_term(), want);

  // The walk stops at the first failure it is handed.
  int calls = 0;
  std::vector<std::uint64_t> counts(terms.size());
  auto st = r.VisitTermsPostings(nullptr, terms, "f", true, true, false, counts,
                                 [&](std::size_t, const korvi::TermFieldDoc&) -> vesko::Status {
                                   ++calls;
                                   return vesko::Fail("stop");
                                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  EXPECT_EQ(calls, 1);
  // One slot for six terms. The call must refuse a counts span that is too short for the terms and
  // not write past its end.
  std::vector<std::uint64_t> short_counts(1);
  EXPECT_FALSE(r.VisitTermsPostings(nullptr, terms, "f", true, true, false, short_counts,
                                    [](std::size_t, const korvi::TermFieldDoc&) { return vesko::Ok(); }));
}

TEST(SnapshotDictTest, FuzzyDistancesAndLimit) {
  ReadFixture fx({{TermDocs("a", {"color", "colour"})}, {TermDocs("b", {"colro", "kolour", "dolor", "cola"})}});
  auto r = fx.Reader();
  struct Case {
    int fuzziness;
    std::string prefix;
    std::vector<std::string> want;
  };
  // Swapping neighbouring letters counts as one edit, so "colro" is within distance 1 of "color".
  // "cola" and "kolour" need two. A prefix must match exactly: "co" removes "dolor" and "kolour"
  // even though they are within the distance.
  const std::vector<Case> cases = {
      {1, "", {"colour", "colro", "dolor"}},
      {2, "", {"cola", "colour", "colro", "dolor", "kolour"}},
      {2, "co", {"cola", "colour", "colro"}},
  };
  for (const auto& c : cases) {
    auto res = r.FieldDictFuzzyAutomaton("f", "color", c.fuzziness, c.prefix);
    ASSERT_TRUE(res) << res.error().text();
    auto& [dict, automaton] = *res;
    std::vector<std::string> got = Terms(*dict);
    std::vector<std::string> want = c.want;
    // "color" itself has distance 0 and matches in every case, so it is left out of the table and
    // inserted here at its sorted place, since the dictionary yields terms in order.
    want.insert(std::lower_bound(want.begin(), want.end(), "color"), "color");
    EXPECT_EQ(got, want) << c.fuzziness << " " << c.prefix;
    EXPECT_EQ(automaton->MatchAndDistance("colro"), std::make_pair(true, std::uint8_t{1}));
  }
  // Accepted values are 1 and 2. Zero and negative values are refused with the same message as
  // values that are too large.
  for (int bad : {0, 3, -1}) {
    auto res = r.FieldDictFuzzy("f", "color", bad, "");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "fuzziness exceeds the max limit");
  }
}

// --- term field readers ---

std::vector<std::uint64_t> ReadIds(korvi::TermFieldReader& r) {
  std::vector<std::uint64_t> out;
  // One record serves the whole loop and is filled anew by each Next, so the number is copied out
  // before the next call. After an error the numbers read so far are returned.
  korvi::TermFieldDoc rec;
  for (;;) {
    auto p = r.Next(&rec);
    EXPECT_TRUE(p);
    if (!p || *p == nullptr) return out;
    out.push_back((*p)->ID.Value());
  }
}

// For term "x" in "f" the live documents are 0, 3, 4 and 7. Numbers 1 and 6 hold the term too but
// are deleted, 2 has another term and 5 has none.
ReadFixture PostingsFixture() {
  // Offsets [0, 4]; documents 1 (local) of segment 0 and 2 of segment 1 are
  // deleted.
  return ReadFixture({{{Doc("a0", {{"f", {{"x", 2}}}}), Doc("a1", {{"f", {{"x", 1}}}}), Doc("a2", {{"f", {{"y", 1}}}}),
                        Doc("a3", {{"f", {{"x", 3}}}})},
                       {1}},
                      {{Doc("b0", {{"f", {{"x", 1}}}}), Doc("b1"), Doc("b2", {{"f", {{"x", 1}}}}),
                        Doc("b3", {{"f", {{"x", 1}}}})},
                       {2}}});
}

TEST(SnapshotTfrTest, NextAdvanceAndCountAcrossSegments) {
  ReadFixture fx = PostingsFixture();
  auto r = fx.Reader();
  auto tfr = r.TermFieldReader(nullptr, "x", "f", true, true, false);
  ASSERT_TRUE(tfr) << tfr.error().text();
  EXPECT_EQ((*tfr)->Count(), 4u);
  EXPECT_EQ(ReadIds(**tfr), (std::vector<std::uint64_t>{0, 3, 4, 7}));
  // At the end it stays there.
  korvi::TermFieldDoc rec;
  auto end = (*tfr)->Next(&rec);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);

  // want is the first live posting at or after target: Advance to 1 gives 3, because 1 is deleted
  // and 2 lacks the term. freq shows that the record was filled from that posting and not left
  // over from the step before.
  struct Step {
    std::uint64_t target;
    std::optional<std::uint64_t> want;
    std::uint64_t freq;
  };
  // Forward, into the next segment, backwards (restart), and past the end.
  const std::vector<Step> steps = {{1, 3, 3}, {5, 7, 1}, {0, 0, 2}, {3, 3, 3}, {3, 3, 3}, {6, 7, 1}, {7, 7, 1}};
  // The reader starts at its end, after 7. Targets 1, 0, the second 3 and the last 7 are at or
  // before the position reached, so each of them restarts the reader. Targets 5, the first 3 and 6
  // lie ahead and move it on in place.
  for (const auto& s : steps) {
    auto p = (*tfr)->Advance(korvi::IndexInternalID(s.target), &rec);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_NE(*p, nullptr) << s.target;
    EXPECT_EQ((*p)->ID.Value(), *s.want) << s.target;
    EXPECT_EQ((*p)->Freq, s.freq) << s.target;
  }
  auto beyond = (*tfr)->Advance(korvi::IndexInternalID(100), &rec);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, nullptr);
  ASSERT_TRUE((*tfr)->Close());

  auto absent = r.TermFieldReader(nullptr, "nothing", "f", false, false, false);
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)->Count(), 0u);
  EXPECT_TRUE(ReadIds(**absent).empty());
  ASSERT_TRUE((*absent)->Close());
  // Each of the 4 restarts by an Advance to or before the current position
  // counts as a searcher of its own.
  EXPECT_EQ(fx.engine->stats.TotTermSearchersStarted.load(), 6u);
  // Two readers opened plus four restarts make 6. Started and finished agree only if a restart
  // also ends the searcher it replaces and both readers are closed.
  EXPECT_EQ(fx.engine->stats.TotTermSearchersFinished.load(), 6u);
}

TEST(SnapshotTfrTest, TermVectorsReuseTheRecord) {
  ReadFixture fx({{{Doc("a", {{"f", {{"x", 3}}}}), Doc("b", {{"f", {{"x", 1}}}})}}});
  auto r = fx.Reader();
  auto tfr = r.TermFieldReader(nullptr, "x", "f", true, false, true);
  ASSERT_TRUE(tfr);
  korvi::TermFieldDoc rec;
  auto p = (*tfr)->Next(&rec);
  ASSERT_TRUE(p && *p == &rec);
  ASSERT_EQ(rec.Vectors.size(), 3u);
  EXPECT_EQ(rec.Vectors[2].Pos, 3u);
  EXPECT_EQ(rec.Vectors[2].Field, "f");
  // The second document has one position where the first had three. The vector shrinks within its
  // old allocation, so the same address shows that the record's memory is reused and not allocated
  // again.
  const auto* first = rec.Vectors.data();
  p = (*tfr)->Next(&rec);
  ASSERT_TRUE(p && *p != nullptr);
  ASSERT_EQ(rec.Vectors.size(), 1u);
  EXPECT_EQ(rec.Vectors.data(), first);
  EXPECT_EQ(rec.Vectors[0].Pos, 1u);
}

TEST(SnapshotTfrTest, CloseReportsBytesToTheContext) {
  ReadFixture fx({{{Doc("a", {{"f", {{"x", 1}}}})}}});
  fx.snap->Segments()[0]->Mmaped() = 1;
  korvi::SearchContext ctx;
  // Both sums run over the two readers of the loop: 1000 + 4 for the first and 4 for the second.
  std::uint64_t io = 0, cost = 0;
  ctx.search_io_stats = [&](std::uint64_t b) { io += b; };
  ctx.search_incremental_cost = [&](korvi::SearchIncrementalCostCallbackMsg, korvi::SearchQueryType,
                                    std::uint64_t b) { cost += b; };
  auto r = fx.Reader();
  for (int i = 0; i < 2; ++i) {
    auto tfr = r.TermFieldReader(&ctx, "x", "f", true, false, false);
    ASSERT_TRUE(tfr);
    EXPECT_EQ(ReadIds(**tfr).size(), 1u);
    ASSERT_TRUE((*tfr)->Close());
  }
  // The segment's own 1000 bytes are counted by the first reader only; each
  // reader adds the 4 bytes its one posting read.
  EXPECT_EQ(io, 1008u);
  EXPECT_EQ(cost, 1008u);
}

// --- bitmap shortcuts ---

std::vector<std::uint64_t> Drain(SnapshotTermFieldReader& r) { return ReadIds(r); }

TEST(SnapshotOptimizeTest, MatchesNaiveIntersectionAndUnion) {
  // The fixed seed makes every run see the same 40 setups, so the round number printed with a
  // failure is enough to get the same data again.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int nterms = 2 + static_cast<int>(rng() % 3);
    std::vector<SegmentSetup> setups;
    // The expected answer for each term, as global numbers of its undeleted documents. It is
    // worked out from the setup alone, without the reading code under test.
    std::vector<std::set<std::uint64_t>> live_sets(nterms);
    std::uint64_t offset = 0;
    const int nseg = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < nseg; ++s) {
      SegmentSetup seg;
      const int ndocs = 1 + static_cast<int>(rng() % 12);
      for (int d = 0; d < ndocs; ++d) {
        MemDoc doc = Doc(fmt::format("d{}_{}", s, d));
        for (int t = 0; t < nterms; ++t) {
          // Sparse terms often leave single postings or none in a segment.
          if (rng() % (t == 0 ? 2 : 4) == 0) doc.terms["f"]["t" + std::to_string(t)] = 1;
        }
        if (rng() % 5 == 0) seg.deleted.push_back(static_cast<std::uint32_t>(d));
        seg.docs.push_back(std::move(doc));
      }
      // Has to run before seg is moved into setups. Deleted documents are skipped here, yet offset
      // grows by the full ndocs below, the same numbering the fixture uses.
      for (int d = 0; d < ndocs; ++d) {
        if (std::find(seg.deleted.begin(), seg.deleted.end(), static_cast<std::uint32_t>(d)) != seg.deleted.end())
          continue;
        for (int t = 0; t < nterms; ++t) {
          if (seg.docs[d].terms["f"].contains("t" + std::to_string(t))) live_sets[t].insert(offset + d);
        }
      }
      offset += ndocs;
      setups.push_back(std::move(seg));
    }
    ReadFixture fx(std::move(setups));
    // Starts from the first term's set, because intersecting into an empty set would stay empty.
    // The first pass then intersects that set with itself, which changes nothing.
    std::set<std::uint64_t> inter = live_sets[0], uni;
    for (const auto& s : live_sets) {
      std::set<std::uint64_t> tmp;
      std::set_intersection(inter.begin(), inter.end(), s.begin(), s.end(), std::inserter(tmp, tmp.end()));
      inter = tmp;
      uni.insert(s.begin(), s.end());
    }
    const std::vector<std::uint64_t> want_and(inter.begin(), inter.end()), want_or(uni.begin(), uni.end());

    for (std::string_view kind : {kOptimizeConjunction, kOptimizeConjunctionUnadorned, kOptimizeDisjunctionUnadorned}) {
      // Keeps the readers open past Finish: for kOptimizeConjunction they are the result, narrowed
      // in place, and are read afterwards. Being declared before ctx, they also outlive it.
      std::vector<std::unique_ptr<SnapshotTermFieldReader>> readers;
      std::shared_ptr<korvi::OptimizableContext> ctx;
      for (int t = 0; t < nterms; ++t) {
        auto r = SnapshotTermFieldReader::Open(fx.snap, nullptr, "t" + std::to_string(t), "f", true, false, false);
        ASSERT_TRUE(r);
        // The first call gets a null context and starts one; each later call must be given the
        // context the one before returned, so that all the terms are collected in it.
        auto c = (*r)->Optimize(kind, ctx);
        ASSERT_TRUE(c);
        ASSERT_NE(*c, nullptr);
        ctx = *c;
        readers.push_back(std::move(*r));
      }
      // Finish returns null for the plain conjunction, where the work shows in the readers
      // themselves, and a new combined reader for the two unadorned kinds.
      auto fin = ctx->Finish();
      ASSERT_TRUE(fin);
      if (kind == kOptimizeConjunction) {
        ASSERT_EQ(*fin, nullptr);
        // Each narrowed reader still yields a superset of the conjunction
        // and every document of it; the leader alone must not lose any.
        for (auto& r : readers) {
          auto got = Drain(*r);
          for (auto id : want_and) EXPECT_TRUE(std::binary_search(got.begin(), got.end(), id)) << round;
        }
        continue;
      }
      ASSERT_NE(*fin, nullptr) << kind;
      auto* combined = dynamic_cast<SnapshotTermFieldReader*>(fin->get());
      ASSERT_NE(combined, nullptr);
      // A combined reader reports 0 here whatever it goes on to yield, so Count can't be used to
      // tell how many documents match.
      EXPECT_EQ(combined->Count(), 0u);
      const auto& want = kind == kOptimizeConjunctionUnadorned ? want_and : want_or;
      EXPECT_EQ(Drain(*combined), want) << kind << " round " << round;
      // A backwards Advance rewinds the combined reader.
      if (!want.empty()) {
        korvi::TermFieldDoc rec;
        auto p = combined->Advance(korvi::IndexInternalID(want.front()), &rec);
        ASSERT_TRUE(p);
        ASSERT_NE(*p, nullptr);
        EXPECT_EQ((*p)->ID.Value(), want.front());
      }
      ASSERT_TRUE(combined->Close());
    }
  }
}

TEST(SnapshotOptimizeTest, FewReadersAndForeignSnapshots) {
  ReadFixture a({{{Doc("a", {{"f", {{"x", 1}}}})}}});
  ReadFixture b({{{Doc("b", {{"f", {{"x", 1}}}})}}});
  struct Case {
    std::string_view kind;
    std::string err;
  };
  for (const Case& c : {Case{kOptimizeConjunction, "tried to optimize conjunction across different snapshots"},
                        Case{kOptimizeConjunctionUnadorned,
                             "tried to optimize unadorned conjunction across different snapshots"},
                        Case{kOptimizeDisjunctionUnadorned,
                             "tried to optimize unadorned disjunction across different snapshots"}}) {
    auto ra = SnapshotTermFieldReader::Open(a.snap, nullptr, "x", "f", false, false, false);
    auto rb = SnapshotTermFieldReader::Open(b.snap, nullptr, "x", "f", false, false, false);
    ASSERT_TRUE(ra && rb);
    auto ctx = (*ra)->Optimize(c.kind, nullptr);
    ASSERT_TRUE(ctx && *ctx);
    // A context with a single reader has nothing to combine, so Finish gives null without an error
    // and the caller keeps using the reader it has.
    auto one = (*ctx)->Finish();
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, nullptr) << c.kind;
    // Document numbers mean something only within their own snapshot, so a reader of another
    // snapshot must be refused and not mixed in. The message names the kind of optimization.
    auto mixed = (*rb)->Optimize(c.kind, *ctx);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().text(), c.err);
  }
  auto ra = SnapshotTermFieldReader::Open(a.snap, nullptr, "x", "f", false, false, false);
  // An unknown kind is not an error: the null context tells the caller that no shortcut applies.
  auto unknown = (*ra)->Optimize("something", nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nullptr);
}

TEST(SnapshotOptimizeTest, SingleHitIterator) {
  // Holds the single number 3. Advance to 5 goes past it and uses it up, so Next then finds
  // nothing until ResetIterator makes the hit available again.
  UnadornedPostingsIterator1Hit it(3);
  auto p = it.Advance(5);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, nullptr);
  p = it.Next();
  EXPECT_EQ(*p, nullptr);  // consumed
  it.ResetIterator();
  p = it.Next();
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ((*p)->Number(), 3u);

  segment::Bitmap bm;
  bm.addMany(3, std::vector<std::uint32_t>{3, 7, 9}.data());
  UnadornedPostingsIteratorBitmap bi(&bm);
  EXPECT_EQ((*bi.Advance(4))->Number(), 7u);
  EXPECT_EQ((*bi.Advance(0))->Number(), 9u);  // never backwards
  EXPECT_EQ(*bi.Next(), nullptr);
}

// --- documents and doc values ---

TEST(SnapshotDocumentTest, StoredFieldsInOrder) {
  MemDoc d = Doc("doc1", {{"tag", {{"red", 1}}}});
  // Each entry is a field name, its type byte and the stored value. The term "red" in "tag" is
  // only indexed, so "tag" must not show up among the document's fields.
  d.stored = {{"title", 't', "hello"}, {"n", 'n', "12345678"}, {"shape", 's', "zz"}};
  ReadFixture fx({{{Doc("other")}}, {{Doc("gone"), std::move(d)}, {0}}});
  auto r = fx.Reader();
  auto doc = r.Document("doc1");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_NE(*doc, nullptr);
  auto* kd = dynamic_cast<korvi::document::Document*>(doc->get());
  ASSERT_NE(kd, nullptr);
  ASSERT_EQ(kd->Fields().size(), 3u);
  EXPECT_EQ(kd->Fields()[0]->Name(), "title");
  EXPECT_EQ(kd->Fields()[0]->EncodedFieldType(), 't');
  EXPECT_EQ(kd->Fields()[1]->Name(), "n");
  EXPECT_EQ(kd->Fields()[1]->EncodedFieldType(), 'n');
  // A geo shape comes back as its stored text; a text that is no shape
  // fails only when the shape is asked for.
  EXPECT_EQ(kd->Fields()[2]->EncodedFieldType(), 's');
  EXPECT_EQ(kd->Fields()[2]->Value(), "zz");
  EXPECT_FALSE(dynamic_cast<korvi::GeoShapeField*>(kd->Fields()[2].get())->GeoShape().has_value());
  // Counts the bytes of the values and not the names: 5 for "hello", 8 for the number and 2 for
  // the shape text.
  EXPECT_EQ(kd->StoredFieldsBytes(), 15u);

  // A deleted document and an id that never existed look the same to the caller: success with a
  // null document.
  for (const char* missing : {"gone", "nobody"}) {
    auto none = r.Document(missing);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr) << missing;
  }
  auto iid = r.InternalID("doc1");
  ASSERT_TRUE(iid);
  EXPECT_EQ(iid->Value(), 2u);

  // A field whose storing was removed in place is hidden but still counted.
  auto upd = std::make_shared<UpdatedFields>();
  (*upd)["title"] = std::make_shared<korvi::UpdateFieldInfo>(korvi::UpdateFieldInfo{.Store = true});
  // Merged into the snapshot after r was made. The same reader must show the change at its next
  // Document call, which finds two fields where it found three.
  fx.snap->MergeUpdateFieldsInfo(upd);
  doc = r.Document("doc1");
  kd = dynamic_cast<korvi::document::Document*>(doc->get());
  ASSERT_EQ(kd->Fields().size(), 2u);
  EXPECT_EQ(kd->Fields()[0]->Name(), "n");
  EXPECT_EQ(kd->Fields()[1]->Name(), "shape");
  EXPECT_EQ(kd->StoredFieldsBytes(), 15u);
}

// A hit's document read at its number is the one its id names: a number
// that holds another document, a deleted one or none leaves the id to be
// looked up.
TEST(SnapshotDocumentTest, DocumentAtItsNumberIsTheDocumentOfItsID) {
  MemDoc d = Doc("doc1");
  d.stored = {{"title", 't', "hello"}};
  MemDoc old = Doc("doc1");
  old.stored = {{"title", 't', "stale"}};
  MemDoc other = Doc("other");
  other.stored = {{"title", 't', "another"}};
  // "other" is number 0, the deleted copy of doc1 is 1 and the live doc1 is 2. The deleted copy
  // holds "stale", so reading it by mistake would show in the title.
  ReadFixture fx({{{std::move(other)}}, {{std::move(old), std::move(d)}, {0}}});
  auto r = fx.Reader();
  // Folds each outcome into one string, so the table can state an error, a missing document, a
  // wrong document or the title the same way. The id is compared as well, since a title alone
  // would not prove which document was read.
  auto title = [&](korvi::IndexInternalID at, std::string_view id) -> std::string {
    auto doc = r.DocumentAt(at, id);
    if (!doc) return "error: " + doc.error().text();
    if (*doc == nullptr) return "none";
    auto* kd = dynamic_cast<korvi::document::Document*>(doc->get());
    if (kd == nullptr || kd->Fields().size() != 1 || kd->ID() != id) return "other shape";
    return std::string(kd->Fields()[0]->Value());
  };
  const struct {
    const char* what;
    korvi::IndexInternalID at;
    const char* id;
    const char* want;
  } cases[] = {
      {"its own number", korvi::IndexInternalID(2), "doc1", "hello"},
      {"no number", korvi::IndexInternalID(), "doc1", "hello"},
      {"another document's number", korvi::IndexInternalID(0), "doc1", "hello"},
      {"the deleted copy's number", korvi::IndexInternalID(1), "doc1", "hello"},
      {"a number past the end", korvi::IndexInternalID(99), "doc1", "hello"},
      {"the other document", korvi::IndexInternalID(0), "other", "another"},
      {"an id no document has", korvi::IndexInternalID(0), "nobody", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(title(c.at, c.id), c.want) << c.what;
}

// The stored fields handed over as stored at a hit's number are those of
// the document DocumentFieldsAt gives, counted alike; what was handed over
// from another document's record is taken back before the id's own follow.
TEST(SnapshotDocumentTest, StoredFieldsHandedOverAsTheDocumentHasThem) {
  MemDoc d = Doc("doc1");
  d.stored = {{"title", 't', "hello"}, {"n", 'n', "12345678"}, {"shape", 's', "zz"}};
  MemDoc old = Doc("doc1");
  old.stored = {{"title", 't', "stale"}};
  MemDoc other = Doc("other");
  other.stored = {{"title", 't', "another"}};
  MemDoc second = Doc("second");
  second.stored = {{"title", 't', "next"}};
  // "other" is 0, "second" is 1, the deleted doc1 is 2 and the live one is 3. Numbers 0 and 1
  // therefore hold live documents that are not doc1, the situation in which a restart is expected.
  ReadFixture fx({{{std::move(other), std::move(second)}}, {{std::move(old), std::move(d)}, {0}}});
  auto r = fx.Reader();
  const auto keep_all = [](std::string_view) { return true; };
  const auto keep_title = [](std::string_view name) { return name == "title"; };
  const struct {
    korvi::IndexInternalID at;
    const char* id;
    bool title_only;
    const char* want;  // what was handed over; "restart" where taken back
  } cases[] = {
      {korvi::IndexInternalID(3), "doc1", false, "title:t:hello n:n:12345678 shape:s:zz"},
      {korvi::IndexInternalID(3), "doc1", true, "title:t:hello"},
      {korvi::IndexInternalID(), "doc1", false, "title:t:hello n:n:12345678 shape:s:zz"},
      {korvi::IndexInternalID(2), "doc1", true, "title:t:hello"},
      {korvi::IndexInternalID(1), "doc1", false, "restart title:t:hello n:n:12345678 shape:s:zz"},
      {korvi::IndexInternalID(0), "doc1", true, "restart title:t:hello"},
      {korvi::IndexInternalID(99), "doc1", true, "title:t:hello"},
      {korvi::IndexInternalID(0), "other", true, "title:t:another"},
      {korvi::IndexInternalID(0), "nobody", true, "restart none"},
  };
  for (const auto& c : cases) {
    std::string got;
    // got only grows and is not cleared on a restart, so a field handed over from the wrong
    // document would stay visible before "restart". The expected strings begin with "restart",
    // which means that in these cases the callback comes before any field.
    auto add = [&got](std::string_view text) {
      if (!got.empty()) got.push_back(' ');
      got.append(text);
    };
    // The two filters are closures of different types, so the return type is spelled out to turn
    // either of them into a FieldFilter.
    auto fields = [&]() -> korvi::IndexReaderDocumentAt::FieldFilter {
      if (c.title_only) return keep_title;
      return keep_all;
    }();
    auto bytes = r.VisitDocumentFieldsAt(
        c.at, c.id, fields,
        [&](std::string_view name, std::uint8_t kind, std::string_view value, std::span<const std::uint64_t>) {
          add(fmt::format("{}:{}:{}", name, static_cast<char>(kind), value));
        },
        [&] { add("restart"); });
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto doc = r.DocumentFieldsAt(c.at, c.id, fields);
    ASSERT_TRUE(doc) << doc.error().text();
    // Two levels of result: the outer one reports a failed read, the inner optional is empty when
    // no document has the id. In that case DocumentFieldsAt must return null as well.
    if (!bytes->has_value()) {
      add("none");
      EXPECT_EQ(*doc, nullptr) << c.id;
    } else {
      ASSERT_NE(*doc, nullptr) << c.id;
      EXPECT_EQ(**bytes, (*doc)->StoredFieldsBytes()) << c.id;
    }
    EXPECT_EQ(got, c.want) << c.at.Value() << " " << c.id;
  }
}

// A segment whose ids are read often keeps them all; what is read from
// them is what the segment gives.
TEST(SnapshotDocumentTest, IDsReadOftenAreKept) {
  std::vector<MemDoc> many;
  // Ids are built from i * 7 so that an id differs from its document number, which would reveal a
  // mix-up of the two.
  for (int i = 0; i < 300; ++i) many.push_back(Doc(fmt::format("id-{}", i * 7)));
  ReadFixture fx({{std::move(many)}, {{Doc("x"), Doc("")}}});
  auto r = fx.Reader();
  const auto& big = fx.snap->Segments()[0]->Cache();
  const auto& small = fx.snap->Segments()[1]->Cache();
  std::string id;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t n = 0; n < 300; ++n) {
      // Made at the 256th read (half the documents, and at least 256).
      EXPECT_EQ(big->IDs() != nullptr, round == 1 || n >= 256) << n;
      ASSERT_TRUE(r.ExternalIDInto(korvi::IndexInternalID(n), id));
      EXPECT_EQ(id, fmt::format("id-{}", n * 7));
    }
    ASSERT_TRUE(r.ExternalIDInto(korvi::IndexInternalID(300), id));
    EXPECT_EQ(id, "x");
    // An empty id is no document, kept or not.
    EXPECT_FALSE(r.ExternalIDInto(korvi::IndexInternalID(301), id));
  }
  // The second segment has seen just two reads in each round, far below 256, so it must not keep
  // its ids.
  EXPECT_EQ(small->IDs(), nullptr);
  ASSERT_NE(big->IDs(), nullptr);
  EXPECT_EQ(big->IDs()->Count(), 300u);
  EXPECT_GT(big->Size(), 0u);
}

TEST(SnapshotDocValuesTest, SegmentDocValuesAndTermCache) {
  ReadFixture fx({{{Doc("a", {{"dv", {{"1", 1}}}, {"tag", {{"red", 1}, {"blue", 1}}}}),
                    Doc("b", {{"tag", {{"x", 1}}}})},
                   {},
                   {"dv"}},
                  {{Doc("c", {{"dv", {{"2", 1}, {"3", 1}}}})}, {}, {"dv"}}});
  auto r = fx.Reader();
  const std::vector<std::string> only_dv = {"dv"};
  auto dvr = r.DocValueReader(only_dv);
  ASSERT_TRUE(dvr);
  std::vector<std::string> seen;
  auto visit = [&](std::string_view f, std::string_view t) { seen.push_back(std::string(f) + "=" + std::string(t)); };
  // Documents 0 and 2 are in different segments, so one reader has to change segments between
  // visits. Document 2 has two values, and both are handed over in term order.
  for (std::uint64_t id : {0, 2}) ASSERT_TRUE((*dvr)->VisitDocValues(korvi::IndexInternalID(id), visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"dv=1", "dv=2", "dv=3"}));
  EXPECT_EQ(fx.snap->Segments()[0]->Cache()->Size(), 0u) << "no term cache for doc-value fields";

  // Concurrent first visits of a field without doc values build its cache once.
  const std::vector<std::string> fields = {"dv", "tag"};
  std::vector<std::vector<std::string>> per_thread(6);
  {
    // The threads join when ts goes out of scope at the end of this block. The vectors in
    // per_thread are declared outside it, so they outlive the threads and are read only after all
    // of them have ended.
    std::vector<std::jthread> ts;
    for (auto& out : per_thread) {
      ts.emplace_back([&, out = &out] {
        // Each thread opens a reader of its own; what they share is the segment's cache. A failed
        // ASSERT leaves only the thread's function, and the comparison after the join then sees
        // the missing values.
        auto rd = r.DocValueReader(fields);
        ASSERT_TRUE(rd);
        for (std::uint64_t id : {0, 1}) {
          ASSERT_TRUE((*rd)->VisitDocValues(korvi::IndexInternalID(id), [&](std::string_view f, std::string_view t) {
            out->push_back(std::string(f) + "=" + std::string(t));
          }));
        }
      });
    }
  }
  for (const auto& out : per_thread) {
    // For each document the fields follow in the order asked for, and the terms of one field come
    // sorted, so "blue" is before "red". Document 1 has no "dv" value and gives "tag=x" alone.
    EXPECT_EQ(out, (std::vector<std::string>{"dv=1", "tag=blue", "tag=red", "tag=x"}));
  }
  // Only "tag" has no doc values, so asking for it is what filled the cache that was still empty
  // after the visits to "dv".
  EXPECT_GT(fx.snap->Segments()[0]->Cache()->Size(), 0u);
  // Beyond the last segment: nothing, no error.
  auto rd = r.DocValueReader(fields);
  seen.clear();
  ASSERT_TRUE((*rd)->VisitDocValues(korvi::IndexInternalID(99), visit));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace brenix
