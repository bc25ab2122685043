/*
 * Runs the expansion searchers over small indexes whose document ids carry the terms they hold, so
 * a list of expected terms turns directly into a list of expected hits. A typical test builds an
 * index, constructs a searcher, drains it and compares the ids, adding scores or locations where
 * they matter. ForwardingReader and AutomatonReader wrap the same kind of index to steer an
 * expansion through the dictionary walk or through the automaton. The expansion limits are
 * process-wide variables that some tests change around construction and then set back, so tests
 * sharing a process must not run at the same time.
 */
#include "korvi/search/searcher/expansion_searcher.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testsupport::AutomatonReader;
using testsupport::Drain;
using testsupport::ForwardingReader;
using testsupport::Ids;

// One document per term, id "d:<term>", field "f".
std::unique_ptr<korvi::IndexReader> IndexOf(const std::vector<std::string>& terms) {
  // The index is a local and is gone when the function returns, so callers depend on the reader
  // staying usable without it.
  korvi::testing::ReferenceIndex index;
  for (const auto& t : terms) index.AddDocument("d:" + t).AddTokens("f", {t});
  return index.Reader();
}

// Takes the terms by value because it rewrites them in place. Sorting is by bytes, so "d:über"
// comes after every id with an ASCII term; SortedIds uses the same order, which is what makes the
// two comparable.
std::vector<std::string> DocsOf(std::vector<std::string> terms) {
  for (auto& t : terms) t = "d:" + t;
  std::sort(terms.begin(), terms.end());
  return terms;
}

// Sorting keeps duplicates, so a document returned twice by a searcher still fails the comparison
// with DocsOf.
std::vector<std::string> SortedIds(const std::vector<testsupport::Hit>& hits) {
  auto ids = Ids(hits);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The cases sit on both sides of each threshold: 2 bytes give 0, 3 and 5 give 1, 6 give 2. "äöü"
// has three characters but six bytes in UTF-8, so it gets 2 where a count of characters would give
// 1.
TEST(GetAutoFuzzinessTest, ByteLength) {
  struct Case {
    std::string term;
    int want;
  } cases[] = {{"ab", 0}, {"abc", 1}, {"abcde", 1}, {"abcdef", 2}, {"äöü", 2}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(GetAutoFuzziness(c.term), c.want) << c.term;
}

// "über" is five bytes long, with "ü" taking the first two. A length of 1 would cut that character
// in half and is rounded up to 2, while 3 already ends on a boundary and gives "üb". Zero and
// negative lengths give an empty prefix, and a length beyond the end gives the whole term.
TEST(FuzzyPrefixTest, RoundsUpToWholeCharacter) {
  struct Case {
    int len;
    std::string want;
  } cases[] = {{0, ""}, {-1, ""}, {1, "ü"}, {2, "ü"}, {3, "üb"}, {5, "über"}, {50, "über"}};
  for (const auto& c : cases) EXPECT_EQ(FuzzyPrefix("über", c.len), c.want) << c.len;
}

// Tries the first value outside the accepted range on either side, 3 and -1. The expected message
// spells out the limit as 2, so changing kMaxFuzziness means changing this text as well.
TEST(FuzzySearcherTest, FuzzinessLimits) {
  auto reader = IndexOf({"abc"});
  SearcherOptions opts;
  auto too_far = NewFuzzySearcher(nullptr, *reader, "abc", 0, 3, "f", 1, opts);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().text(), "fuzziness exceeds max (2)");
  auto negative = NewFuzzySearcher(nullptr, *reader, "abc", 0, -1, "f", 1, opts);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "invalid fuzziness, negative");
}

// Both the dictionary walk and the index's automaton give the same
// candidates; the distance divides the boost.
TEST(FuzzySearcherTest, CandidatesAndDistanceBoosts) {
  // Within two edits of "cat" are "cast" and "cats" (one insertion each), "cut" (one substitution)
  // and "cat" itself. "dog" needs three substitutions, and "scatter" is four letters longer, so it
  // is out of reach although it contains "cat". Candidates are expected in dictionary order, not
  // by distance, with edit_distances running parallel to them.
  const std::vector<std::string> dict = {"cat", "cats", "cut", "dog", "scatter", "cast"};
  for (bool automaton : {false, true}) {
    SCOPED_TRACE(automaton ? "automaton" : "walk");
    std::unique_ptr<ForwardingReader> reader = automaton ? std::make_unique<AutomatonReader>(IndexOf(dict))
                                                         : std::make_unique<ForwardingReader>(IndexOf(dict));
    auto found = FindFuzzyCandidateTerms(nullptr, *reader, "cat", 2, "f", "");
    ASSERT_TRUE(found) << found.error().text();
    std::vector<std::pair<std::string, int>> got;
    for (std::size_t i = 0; i < found->candidates.size(); ++i) {
      got.emplace_back(found->candidates[i], found->edit_distances[i]);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"cast", 1}, {"cat", 0}, {"cats", 1}, {"cut", 1}}));
    // Checked before the second search below opens the dictionary again, so the count belongs to
    // the candidate lookup alone. It proves that the two loop passes really took different paths
    // to the same result.
    EXPECT_EQ(reader->automaton_opens, automaton ? 1 : 0);

    // "cat" (0), "ca"+"x"... scores: each doc holds one term of equal
    // statistics, so score ratios are the boost ratios.
    auto s = NewFuzzySearcher(nullptr, *reader, "cat", 0, 1, "f", 1, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    auto hits = Drain(**s, *reader);
    std::map<std::string, double> score;
    for (const auto& h : hits) score[h.id] = h.score;
    ASSERT_EQ(score.size(), 4u);
    EXPECT_NEAR(score["d:cats"] / score["d:cat"], 0.5, 1e-9);
    EXPECT_NEAR(score["d:cut"] / score["d:cat"], 0.5, 1e-9);
  }
}

// The divisor is the distance plus one: "abcd" keeps the full boost, "abxd" at distance 1 gets 1/2
// and "axyd" at distance 2 gets 1/3. Ratios to the exact term are compared because the term
// statistics, equal for all three documents, cancel out.
TEST(FuzzySearcherTest, DistanceTwoThirdsBoost) {
  auto reader = IndexOf({"abcd", "abxd", "axyd"});
  auto s = NewFuzzySearcher(nullptr, *reader, "abcd", 0, 2, "f", 1, SearcherOptions{});
  ASSERT_TRUE(s);
  std::map<std::string, double> score;
  for (const auto& h : Drain(**s, *reader)) score[h.id] = h.score;
  ASSERT_EQ(score.size(), 3u);
  EXPECT_NEAR(score["d:abxd"] / score["d:abcd"], 1.0 / 2, 1e-9);
  EXPECT_NEAR(score["d:axyd"] / score["d:abcd"], 1.0 / 3, 1e-9);
}

TEST(FuzzySearcherTest, OnlyItselfIsPlainTermSearcherAndPrefixNarrows) {
  auto reader = IndexOf({"über", "aber", "übel"});
  // Prefix "ü" (length 1 rounded up) keeps "aber" out; distance 1 keeps
  // only über... and übel (r→l).
  auto s = NewFuzzySearcher(nullptr, *reader, "über", 1, 1, "f", 2, SearcherOptions{});
  ASSERT_TRUE(s);
  EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf({"übel", "über"}));
  auto only = NewFuzzySearcher(nullptr, *reader, "aber", 1, 1, "f", 2, SearcherOptions{});
  ASSERT_TRUE(only);
  // The other two terms begin with "ü", so the required prefix "a" leaves a single candidate. The
  // concrete type is tested because an expansion to one term is expected to come back as a bare
  // term searcher, with no disjunction around it.
  auto* ts = dynamic_cast<TermSearcher*>(only->get());
  ASSERT_NE(ts, nullptr) << "prefix a leaves only the term itself";
  auto hits = Drain(**only, *reader);
  EXPECT_EQ(Ids(hits), DocsOf({"aber"}));
}

TEST(PrefixSearcherTest, Expansion) {
  auto reader = IndexOf({"app", "apple", "apply", "banana"});
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"appl", {"apple", "apply"}},
      {"app", {"app", "apple", "apply"}},
      {"zz", {}},  // no terms: a term searcher for the prefix, finding nothing
      {"banana", {"banana"}},
  };
  for (const auto& c : cases) {
    auto s = NewTermPrefixSearcher(nullptr, *reader, c.prefix, "f", 1, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf(c.want)) << c.prefix;
  }
}

// "apricot" is only a key of the synonym map and occurs in no document. "pear" does not begin with
// "ap" either, so its document can be found only if the prefix is matched against the synonym keys
// as well as the dictionary.
TEST(PrefixSearcherTest, SynonymKeysJoinTheExpansion) {
  auto reader = IndexOf({"apple", "pear"});
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  (*syn)["f"]["apricot"] = {"pear"};
  korvi::SearchContext ctx;
  ctx.field_term_synonym_map = syn;
  auto s = NewTermPrefixSearcher(&ctx, *reader, "ap", "f", 1, SearcherOptions{});
  ASSERT_TRUE(s);
  // "apricot" joins the expansion; its own synonym finds "pear".
  EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf({"apple", "pear"}));
}

// Terms compare by bytes, with a shorter term before its extensions: b, bb, c, d, da. That is why
// an inclusive upper bound of "d" still leaves "da" out, and why an exclusive lower bound of "b"
// lets "bb" in.
TEST(TermRangeSearcherTest, Bounds) {
  auto reader = IndexOf({"b", "bb", "c", "d", "da"});
  using O = std::optional<std::string_view>;
  using B = std::optional<bool>;
  struct Case {
    O min, max;
    B min_inc, max_inc;
    std::vector<std::string> want;
  } cases[] = {
      {"b", "d", false, false, {"bb", "c"}},
      {"b", "d", true, true, {"b", "bb", "c", "d"}},
      {"b", "d", std::nullopt, std::nullopt, {"b", "bb", "c"}},  // defaults: [min, max)
      {std::nullopt, "bb", std::nullopt, true, {"b", "bb"}},
      {"c", std::nullopt, false, std::nullopt, {"d", "da"}},
      {"da", std::nullopt, false, std::nullopt, {}},  // only term equals exclusive min
      {"x", "z", true, true, {}},
  };
  for (const auto& c : cases) {
    auto s = NewTermRangeSearcher(nullptr, *reader, c.min, c.max, c.min_inc, c.max_inc, "f", 1, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf(c.want)) << c.min.value_or("-") << ".." << c.max.value_or("-");
  }
}

// The two paths disagree on purpose for "a|ab". The walk asks for the leftmost-first match and
// accepts a term only if that match covers it: on "ab" the first alternative wins with bytes [0,
// 1), so the term is rejected. The automaton accepts any term the pattern can match as a whole, so
// it returns "ab" too. The other patterns give the same terms either way.
TEST(RegexpSearcherTest, PatternsOverWalkAndAutomaton) {
  const std::vector<std::string> dict = {"a", "ab", "abc", "xwordy", "word", "sword", "wor"};
  struct Case {
    std::string pattern;
    std::vector<std::string> walk;       // leftmost-first whole match
    std::vector<std::string> automaton;  // the index's whole-term match
  } cases[] = {
      {"a|ab", {"a"}, {"a", "ab"}},
      {".*word.*", {"sword", "word", "xwordy"}, {"sword", "word", "xwordy"}},
      {"ab?c?", {"a", "ab", "abc"}, {"a", "ab", "abc"}},
      {"wor", {"wor"}, {"wor"}},
  };
  for (const auto& c : cases) {
    for (bool automaton : {false, true}) {
      std::unique_ptr<ForwardingReader> reader = automaton ? std::make_unique<AutomatonReader>(IndexOf(dict))
                                                           : std::make_unique<ForwardingReader>(IndexOf(dict));
      auto s = NewRegexpStringSearcher(nullptr, *reader, c.pattern, "f", 1, SearcherOptions{});
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf(automaton ? c.automaton : c.walk))
          << c.pattern << (automaton ? " automaton" : " walk");
    }
  }
}

// For "word" the literal prefix is the complete pattern, so the term is searched directly: the
// dictionary stays closed, yet the I/O callback still runs once, with 0 bytes. "wor.s" has only
// the prefix "wor" fixed, so it needs the dictionary, and it matches "words" but not the
// four-letter "word". dict_opens accumulates over the reader's lifetime, hence 0 and then 1.
TEST(RegexpSearcherTest, LiteralReadsNoDictionaryAndBadPatternFails) {
  ForwardingReader reader(IndexOf({"word", "words"}));
  std::vector<std::uint64_t> reported;
  korvi::SearchContext ctx;
  ctx.search_io_stats = [&](std::uint64_t b) { reported.push_back(b); };
  auto s = NewRegexpStringSearcher(&ctx, reader, "word", "f", 1, SearcherOptions{});
  ASSERT_TRUE(s);
  EXPECT_EQ(reader.dict_opens, 0);
  EXPECT_EQ(reported, std::vector<std::uint64_t>{0});
  EXPECT_EQ(Ids(Drain(**s, reader)), DocsOf({"word"}));

  auto prefixed = NewRegexpStringSearcher(&ctx, reader, "wor.s", "f", 1, SearcherOptions{});
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(reader.dict_opens, 1);
  EXPECT_EQ(Ids(Drain(**prefixed, reader)), DocsOf({"words"}));

  auto bad = NewRegexpStringSearcher(nullptr, reader, "a(b", "f", 1, SearcherOptions{});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("missing"), std::string::npos) << bad.error().text();
  // Backtracking-only constructs are refused rather than run.
  EXPECT_FALSE(NewRegexpStringSearcher(nullptr, reader, "(a)\\1", "f", 1, SearcherOptions{}));
}

// A character counts towards the prefix only if every match must contain it. In "abc*" the "c" may
// be missing, which leaves "ab"; in "abc+" one "c" is certain, so the prefix is "abc", but the
// pattern is not complete because more may follow. Ignoring case leaves no fixed text at all. The
// empty pattern is complete with an empty prefix.
TEST(RegexpTest, LiteralPrefix) {
  struct Case {
    std::string pattern, prefix;
    bool complete;
  } cases[] = {{"abc", "abc", true},   {"ab.*", "ab", false}, {"abc*", "ab", false}, {"abc+", "abc", false},
               {"a|b", "", false},     {"(?i)ab", "", false}, {"üx?", "ü", false},  {"", "", true}};
  for (const auto& c : cases) {
    auto re = CompileRegexp(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ((*re)->LiteralPrefix(), std::pair(c.prefix, c.complete)) << c.pattern;
    EXPECT_EQ((*re)->String(), c.pattern);
  }
}

// The prefix "t1" and the regexp "t1.*" select the same 20 terms, t100 to t119, so the uncapped
// and the capped run can be compared although they use different constructors. With a cap of 5 the
// 20 terms become one constant-score union, while the range t100 to t102 has three terms and stays
// under the cap. Ids are compared unsorted, so the order of hits has to agree too.
TEST(ExpansionCapTest, BeyondCapSameDocumentsConstantScore) {
  std::vector<std::string> dict;
  for (int i = 0; i < 20; ++i) dict.push_back("t" + std::to_string(100 + i));
  korvi::testing::ReferenceIndex index;
  for (const auto& t : dict) index.AddDocument("d:" + t).AddTokens("f", {t}).AddTokens("f", {"t100"});
  auto reader = index.Reader();

  const std::size_t saved = MaxExpansionTerms;
  MaxExpansionTerms = 0;
  auto uncapped = NewTermPrefixSearcher(nullptr, *reader, "t1", "f", 2, SearcherOptions{});
  ASSERT_TRUE(uncapped);
  auto full = Drain(**uncapped, *reader);
  MaxExpansionTerms = 5;
  auto capped = NewRegexpStringSearcher(nullptr, *reader, "t1.*", "f", 2, SearcherOptions{});
  ASSERT_TRUE(capped);
  auto constant = Drain(**capped, *reader);
  // Below the cap results are unchanged.
  auto small = NewTermRangeSearcher(nullptr, *reader, "t100", "t102", true, true, "f", 2, SearcherOptions{});
  ASSERT_TRUE(small);
  MaxExpansionTerms = saved;

  EXPECT_EQ(Ids(constant), Ids(full));
  ASSERT_EQ(constant.size(), 20u);
  for (const auto& h : constant) EXPECT_DOUBLE_EQ(h.score, constant[0].score);
  EXPECT_NE(full[0].score, full[1].score);
  EXPECT_EQ(SortedIds(Drain(**small, *reader)), SortedIds(full));  // every doc holds t100
}

// What counts is characters, not bytes or pattern symbols. An escaped dot is text, and so is a
// single character encoded in two bytes; a bare ".", a character class or a lone "(?i)"
// contributes none. "e.*f" has two separate characters and therefore does not qualify.
TEST(OneCharacterPatternTest, Table) {
  struct Case {
    std::string_view pattern;
    bool one;
  } cases[] = {
      {"e", true},        {"e.*", true},     {".*e.*", true},   {"(?i).*e.*", true}, {"\\..*", true},
      {"\xc3\xa9.*", true}, {"ab", false},     {".*ab.*", false}, {".*", false},       {"", false},
      {"e.*f", false},    {"[ab].*", false}, {"(?i)", false},   {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOneCharacterPattern(c.pattern), c.one) << c.pattern;
}

// A typed first letter expands to its most frequent terms only; two letters
// and more expand fully.
TEST(OneCharacterBoundTest, KeepsMostFrequentTerms) {
  // The documents are numbered through, giving d0 and d1 for "ea", d2 for "eb", d3 to d5 for "ec",
  // d6 for "ed" and d7 for "xe". With a bound of 2, the prefix "e" keeps "ec" (3 documents) and
  // "ea" (2), five hits in all. Without a bound it finds 2 + 1 + 3 + 1 = 7, since "xe" does not
  // begin with "e".
  korvi::testing::ReferenceIndex index;
  // "ec" in 3 documents, "ea" in 2, the others in 1.
  const std::vector<std::pair<std::string, int>> terms = {{"ea", 2}, {"eb", 1}, {"ec", 3}, {"ed", 1}, {"xe", 1}};
  int n = 0;
  for (const auto& [t, docs] : terms) {
    for (int i = 0; i < docs; ++i) index.AddDocument(fmt::format("d{}:{}", n++, t)).AddTokens("f", {t});
  }
  auto reader = index.Reader();
  const std::size_t saved = MaxOneCharacterExpansionTerms;
  MaxOneCharacterExpansionTerms = 2;
  auto prefix = NewTermPrefixSearcher(nullptr, *reader, "e", "f", 1, SearcherOptions{});
  ASSERT_TRUE(prefix) << prefix.error().text();
  auto bounded = SortedIds(Drain(**prefix, *reader));
  auto two = NewTermPrefixSearcher(nullptr, *reader, "ed", "f", 1, SearcherOptions{});
  ASSERT_TRUE(two);
  auto twoHits = SortedIds(Drain(**two, *reader));
  // Five of these terms contain an "e", each in one document, so the bound of 2 has to choose
  // among equals. Only the number of hits is checked below, not which two terms were kept.
  AutomatonReader automaton(IndexOf({"ea", "eb", "ec", "ed", "xe", "zz"}));
  auto anywhere = NewRegexpStringSearcher(nullptr, automaton, ".*e.*", "f", 1, SearcherOptions{});
  ASSERT_TRUE(anywhere) << anywhere.error().text();
  auto anywhereHits = Drain(**anywhere, automaton);
  MaxOneCharacterExpansionTerms = 0;
  auto unbounded = NewTermPrefixSearcher(nullptr, *reader, "e", "f", 1, SearcherOptions{});
  ASSERT_TRUE(unbounded);
  auto all = Drain(**unbounded, *reader);
  MaxOneCharacterExpansionTerms = saved;

  EXPECT_EQ(bounded, (std::vector<std::string>{"d0:ea", "d1:ea", "d3:ec", "d4:ec", "d5:ec"}));
  EXPECT_EQ(twoHits, (std::vector<std::string>{"d6:ed"}));
  EXPECT_EQ(anywhereHits.size(), 2u);
  EXPECT_EQ(all.size(), 7u);
}

// The token is canceled before either searcher is built, and the constructors themselves must
// return the error, as the expansion happens there and not on the first hit. All 1000 terms begin
// with "w", so the pattern's literal prefix does not shorten the walk, and the fuzzy search has no
// prefix to narrow it.
TEST(ExpansionCancelTest, DictionaryWalkStopsWhenCanceled) {
  std::vector<std::string> dict;
  for (int i = 0; i < 1000; ++i) dict.push_back("w" + std::to_string(i));
  auto reader = IndexOf(dict);
  vesko::CancelSource source;
  source.Cancel();
  korvi::SearchContext ctx;
  ctx.cancel = source.token();
  auto s = NewRegexpStringSearcher(&ctx, *reader, "w.*9", "f", 1, SearcherOptions{});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(vesko::ErrCanceled)) << s.error().text();
  auto f = NewFuzzySearcher(&ctx, *reader, "w5", 0, 1, "f", 1, SearcherOptions{});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(vesko::ErrCanceled));
}

// Both callbacks add up what they receive, so 7 also shows that the bytes are reported once per
// construction: a second report would give 14. The values are checked before any hit is read.
TEST(ExpansionReportTest, BytesReportedAfterWalk) {
  AutomatonReader reader(IndexOf({"abc", "abd"}));
  std::uint64_t io = 0, cost = 0;
  korvi::SearchContext ctx;
  ctx.search_io_stats = [&](std::uint64_t b) { io += b; };
  ctx.search_incremental_cost = [&](korvi::SearchIncrementalCostCallbackMsg, korvi::SearchQueryType,
                                    std::uint64_t b) { cost += b; };
  auto s = NewFuzzySearcher(&ctx, reader, "abc", 0, 1, "f", 1, SearcherOptions{});
  ASSERT_TRUE(s);
  EXPECT_EQ(io, 7u);  // the automaton dictionary's BytesRead
  EXPECT_EQ(cost, 7u);
  (void)(*s)->Close();
}

}  // namespace
}  // namespace korvi::search::searcher

namespace korvi::search::searcher {
namespace {

// The engine's per-search limit on term searchers bounds an expansion that
// stays below the expansion cap; beyond the cap the union counts once.
TEST(ExpansionLimitTest, TermSearcherLimit) {
  std::vector<std::string> dict;
  for (int i = 0; i < 8; ++i) dict.push_back("p" + std::to_string(i));
  auto reader = IndexOf(dict);
  // A cap of 0 leaves the expansion uncapped, so eight term searchers run into the limit of five.
  // With a cap of 4 the eight terms exceed it and are answered by one union, which fits. The
  // counting context is built anew in each pass, so counts do not carry over.
  for (std::size_t cap : {std::size_t{0}, std::size_t{4}}) {
    korvi::SearchContext base;
    base.max_term_searchers = 5;
    korvi::SearchContext ctx = ContextWithTermSearchersCounter(base);
    const std::size_t saved = MaxExpansionTerms;
    MaxExpansionTerms = cap;
    auto s = NewTermPrefixSearcher(&ctx, *reader, "p", "f", 1, SearcherOptions{});
    MaxExpansionTerms = saved;
    if (cap == 0) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().text().find("TooManyTermSearchers"), std::string::npos) << s.error().text();
    } else {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(Drain(**s, *reader).size(), 8u);
    }
  }
}

}  // namespace
}  // namespace korvi::search::searcher

namespace korvi::search::searcher {
namespace {

// With the index's automata, synonym keys the pattern or the edit distance
// accepts join the expansion (the dictionary walks do not consult them).
TEST(ExpansionSynonymTest, AutomatonPathsAddSynonymKeys) {
  // "colour" is in no document, so "hue" can be reached only through the synonym key. Both queries
  // accept that key: "colou?r" with its optional "u", and "colr" because adding "o" and "u" takes
  // two edits, the full fuzziness allowed. "hue" shares no letter with "colr" and cannot match by
  // distance.
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  (*syn)["f"]["colour"] = {"hue"};
  korvi::SearchContext ctx;
  ctx.field_term_synonym_map = syn;
  struct Case {
    bool automaton;
    bool fuzzy;
    std::vector<std::string> want;
  } cases[] = {
      {true, false, {"color", "hue"}},
      {false, false, {"color"}},
      {true, true, {"color", "hue"}},
      {false, true, {"color"}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ForwardingReader> reader =
        c.automaton ? std::make_unique<AutomatonReader>(IndexOf({"color", "hue", "shade"}))
                    : std::make_unique<ForwardingReader>(IndexOf({"color", "hue", "shade"}));
    auto s = c.fuzzy ? NewFuzzySearcher(&ctx, *reader, "colr", 0, 2, "f", 1, SearcherOptions{})
                     : NewRegexpStringSearcher(&ctx, *reader, "colou?r", "f", 1, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(SortedIds(Drain(**s, *reader)), DocsOf(c.want)) << c.automaton << c.fuzzy;
  }
}

}  // namespace
}  // namespace korvi::search::searcher

namespace korvi::search::searcher {
namespace {

// Hits of `s` taken alternately with Next and with Advance past two ids, so
// that both ways of moving are compared.
std::vector<testsupport::Hit> ScoredUnionSkipDrain(Searcher& s, korvi::IndexReader& reader) {
  // Even steps call Next and odd ones Advance with the last id plus 3: after a hit at id 10 the
  // next request is for 13, passing over 11 and 12. A failed call is recorded and ends the loop
  // before the result is dereferenced; a null hit means the searcher is exhausted.
  DocumentMatchPool pool(s.DocumentMatchPoolSize() + 4, 0);
  SearchContext ctx;
  ctx.DocumentMatchPool = &pool;
  ctx.IndexReader = &reader;
  std::vector<testsupport::Hit> rv;
  korvi::IndexInternalID last;
  for (int n = 0;; ++n) {
    auto hit = n % 2 == 0 || last.empty() ? s.Next(ctx) : s.Advance(ctx, korvi::IndexInternalID(last.Value() + 3));
    EXPECT_TRUE(hit.has_value()) << (hit ? "" : hit.error().text());
    if (!hit || *hit == nullptr) break;
    testsupport::Hit h;
    auto id = reader.ExternalID((*hit)->IndexInternalID);
    h.id = id ? *id : "?";
    h.score = (*hit)->Score;
    for (const auto& l : (*hit)->FieldTermLocations) {
      h.locations.push_back(l.Field + ":" + l.Term + "@" + std::to_string(l.Location.Pos) + "/" +
                            std::to_string(l.Location.Start) + "-" + std::to_string(l.Location.End));
    }
    // The id, score and locations are all copied out before the match goes back to the pool,
    // because the searcher may reuse the object for a later hit.
    last = (*hit)->IndexInternalID;
    rv.push_back(std::move(h));
    pool.Put(*hit);
  }
  EXPECT_TRUE(s.Close().has_value());
  return rv;
}

// Large expansions over a field holding one term per document are searched
// as one scored union; every hit must be the one the disjunction of term
// searchers gives: same documents, order, scores (to the bit) and
// locations, under the norm an enclosing query sets, moving by Next or by
// Advance. A field whose documents hold several of the terms keeps the
// disjunction.
TEST(ScoredUnionTest, SameHitsAsOneSearcherPerTerm) {
  // Field "u" holds one of the terms k00 to k99 per document. Every seventh term is added with an
  // explicit frequency and field length, for example frequency 3 and length 5 for k14, and every
  // ninth term gets a second document. Field "m" holds two neighbouring terms per document,
  // wrapping from k99 to k00, which is what rules out the scored union there.
  korvi::testing::ReferenceIndex index;
  for (int i = 0; i < 100; ++i) {
    const std::string term = fmt::format("k{:02}", i);
    auto doc = index.AddDocument("d" + term);
    // Document frequencies 1 and 2, differing frequencies and lengths.
    if (i % 7 == 0) {
      doc.AddTermFreq("u", term, 1 + i % 3).SetFieldLength("u", 1 + i % 5);
    } else {
      doc.AddTokens("u", {term});
    }
    doc.AddTokens("m", {term, fmt::format("k{:02}", (i + 1) % 100)});
    if (i % 9 == 0) index.AddDocument("e" + term).AddTokens("u", {term});
  }
  auto reader = index.Reader();

  struct Case {
    std::string name;
    std::function<vesko::Result<std::unique_ptr<Searcher>>(const SearcherOptions&)> build;
  };
  // Each query expands to at least 90 terms, above the default MinScoredUnionTerms of 64 and below
  // both expansion caps, including the 256 that applies to the one-letter prefix "k". The fuzzy
  // query reaches all 100 terms, since any two digits are at most two substitutions away from
  // "55".
  const std::vector<Case> cases = {
      {"prefix", [&](const SearcherOptions& o) { return NewTermPrefixSearcher(nullptr, *reader, "k", "u", 3, o); }},
      {"regexp", [&](const SearcherOptions& o) { return NewRegexpStringSearcher(nullptr, *reader, "k[0-8].*", "u", 2, o); }},
      {"range", [&](const SearcherOptions& o) {
         return NewTermRangeSearcher(nullptr, *reader, "k05", "k95", true, false, "u", 1, o);
       }},
      {"fuzzy", [&](const SearcherOptions& o) { return NewFuzzySearcher(nullptr, *reader, "k55", 0, 2, "u", 1.5, o); }},
      {"two terms a document",
       [&](const SearcherOptions& o) { return NewTermPrefixSearcher(nullptr, *reader, "k", "m", 1, o); }},
  };
  for (bool vectors : {false, true}) {
    SearcherOptions options;
    options.IncludeTermVectors = vectors;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (vectors ? " with locations" : ""));
      const std::size_t saved = MinScoredUnionTerms;
      // Setting 0 turns the scored union off for this one construction, which yields the searcher
      // with a member per term. The saved value is back before the second build, and before any
      // assertion can leave the test.
      MinScoredUnionTerms = 0;
      auto per_term = c.build(options);
      MinScoredUnionTerms = saved;
      auto joined = c.build(options);
      ASSERT_TRUE(per_term) << per_term.error().text();
      ASSERT_TRUE(joined) << joined.error().text();
      EXPECT_EQ((*joined)->Weight(), (*per_term)->Weight());
      EXPECT_EQ((*joined)->Count(), (*per_term)->Count());
      EXPECT_EQ((*joined)->Min(), (*per_term)->Min());
      if (c.name == "two terms a document") {
        EXPECT_EQ((*joined)->DocumentMatchPoolSize(), (*per_term)->DocumentMatchPoolSize());
      } else {
        // One searcher instead of a member per term.
        EXPECT_LT((*joined)->DocumentMatchPoolSize(), 10);
      }
      // The norm of an enclosing query replaces the disjunction's own.
      for (bool enclosed : {false, true}) {
        if (enclosed) {
          per_term = c.build(options);
          joined = c.build(options);
          ASSERT_TRUE(per_term && joined);
          (*per_term)->SetQueryNorm(0.37);
          (*joined)->SetQueryNorm(0.37);
        }
        auto want = enclosed ? ScoredUnionSkipDrain(**per_term, *reader) : Drain(**per_term, *reader);
        auto got = enclosed ? ScoredUnionSkipDrain(**joined, *reader) : Drain(**joined, *reader);
        ASSERT_GT(want.size(), 30u);
        // Fatal on purpose: equal id lists guarantee equal lengths, so the loop below can index
        // both vectors with the same position. Scores are then compared exactly, with no
        // tolerance, so a change in the order of floating-point operations can fail here.
        ASSERT_EQ(Ids(got), Ids(want));
        std::size_t located = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].score, want[i].score) << want[i].id;
          EXPECT_EQ(got[i].locations, want[i].locations) << want[i].id;
          located += want[i].locations.empty() ? 0 : 1;
        }
        // Documents given frequencies alone have no locations.
        if (vectors) {
          EXPECT_GT(located, want.size() / 2);
        }
      }
    }
  }
}

// The union counts one term searcher per term against the per-search
// limit, as the members would.
TEST(ScoredUnionTest, CountsEveryTermAgainstTheLimit) {
  std::vector<std::string> dict;
  for (int i = 0; i < 80; ++i) dict.push_back(fmt::format("q{:02}", i));
  auto reader = IndexOf(dict);
  // The 80 terms are enough for the scored union, and the limits lie on either side of that
  // number. Counting the union as one searcher would let 79 pass; a limit equal to the number of
  // terms is still allowed.
  for (int limit : {79, 80}) {
    korvi::SearchContext base;
    base.max_term_searchers = limit;
    korvi::SearchContext ctx = ContextWithTermSearchersCounter(base);
    auto s = NewTermPrefixSearcher(&ctx, *reader, "q", "f", 1, SearcherOptions{});
    if (limit == 79) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().text().find("TooManyTermSearchers"), std::string::npos) << s.error().text();
    } else {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(Drain(**s, *reader).size(), 80u);
    }
  }
}

}  // namespace
}  // namespace korvi::search::searcher
