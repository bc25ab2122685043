/*
 * Runs phrase searchers over small in-memory indexes and compares the hits by document id,
 * "term@pos" locations and score. The table-driven tests go through RunCases, which builds a new
 * index per row and uses the multi-phrase constructor; the others build their own index, mostly
 * with NewPhraseSearcher. Most tests drain the searcher, while one steps it by hand with its own
 * match pool. The randomized test sets two searchers of the same phrase against each other and
 * checks scores against a bare conjunction of its terms.
 */
#include "korvi/search/searcher/phrase_searcher.h"

#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testsupport::Drain;
using Positions = std::vector<std::vector<std::string>>;

struct Doc {
  std::string text;  // tokens split on spaces, positions from 1
};

// One table row: `doc` is the text of the only document that may match, and `want` lists its
// locations in the order they are reported.
struct Case {
  std::string name;
  Positions phrase;
  int fuzziness;
  std::string doc;
  // Reported locations "term@pos"; empty: no hit.
  std::vector<std::string> want;
};

// `ctx` may be null; it is how a table passes synonyms to the searcher. A failed ASSERT returns
// from this helper, so the rows after it are not run.
void RunCases(const std::vector<Case>& cases, const korvi::SearchContext* ctx = nullptr) {
  for (const auto& c : cases) {
    korvi::testing::ReferenceIndex index;
    // Shares no word with the phrases in the tables, so a searcher that returned it would fail the
    // emptiness check or the count of one.
    index.AddDocument("other").AddText("f", "unrelated words here");
    index.AddDocument("doc").AddText("f", c.doc);
    auto reader = index.Reader();
    auto s = NewMultiPhraseSearcher(ctx, *reader, c.phrase, c.fuzziness, false, "f", 1, SearcherOptions{});
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    auto hits = Drain(**s, *reader);
    // No hit is expected, so the row must end here: hits[0] below does not exist.
    if (c.want.empty()) {
      EXPECT_TRUE(hits.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].id, "doc");
    EXPECT_EQ(hits[0].locations, c.want) << c.name;
    EXPECT_GT(hits[0].score, 0) << c.name;
  }
}

// Occurrences may overlap. For "a a" over "a a x a a a" the chains start at 1, 4 and 5, so
// position 5 is reported twice, as the end of one chain and the start of the next; the `a` at 2 is
// followed by `x` and starts none. A placeholder uses up one position but reports no location: `c`
// must stand at 3 when `a` is at 1, which "a c" cannot satisfy. "quack" is one substitution away
// from "quick", within fuzziness 1.
TEST(PhraseSearcherTest, Paths) {
  RunCases({
      {"gap breaks the phrase", {{"a"}, {"b"}}, 0, "a x b", {}},
      {"two occurrences", {{"a"}, {"b"}}, 0, "a b a b", {"a@1", "b@2", "a@3", "b@4"}},
      {"one term twice", {{"a"}}, 0, "a a", {"a@1", "a@2"}},
      {"placeholder matches one term", {{"a"}, {""}, {"c"}}, 0, "a z c", {"a@1", "c@3"}},
      {"placeholder needs a term", {{"a"}, {""}, {"c"}}, 0, "a c", {}},
      {"empty position is a placeholder", {{"a"}, {}, {"c"}}, 0, "a z c", {"a@1", "c@3"}},
      {"order matters", {{"b"}, {"a"}}, 0, "a b", {}},
      {"multi-phrase alternative", {{"quick", "fast"}, {"fox"}}, 0, "the fast fox", {"fast@2", "fox@3"}},
      {"fuzzy term reported as phrase term", {{"quick"}, {"fox"}}, 1, "quack fox", {"quick@1", "fox@2"}},
      {"fuzzy exact still matches", {{"quick"}, {"fox"}}, 1, "quick fox", {"quick@1", "fox@2"}},
      {"two empty alternatives match nothing", {{"a"}, {"", ""}}, 0, "a b", {}},
      {"term repeated in the phrase", {{"a"}, {"a"}}, 0, "a a x a a a", {"a@1", "a@2", "a@4", "a@5", "a@5", "a@6"}},
      {"later occurrence after a miss", {{"a"}, {"b"}}, 0, "a x a c a b", {"a@5", "b@6"}},
  });
}

// "split" holds both terms, so the conjunction accepts it and only the array positions, {0} for
// `a` and {1} for `b`, rule it out. In "same" the leading `x` moves the phrase to positions 2 and
// 3.
TEST(PhraseSearcherTest, ArrayElementsNeverJoin) {
  korvi::testing::ReferenceIndex index;
  index.AddDocument("split").AddTokens("f", {"x", "a"}, {0}).AddTokens("f", {"b"}, {1});
  index.AddDocument("same").AddTokens("f", {"x", "a", "b"}, {2});
  auto reader = index.Reader();
  auto s = NewPhraseSearcher(nullptr, *reader, std::vector<std::string>{"a", "b"}, 0, false, "f", 1,
                             SearcherOptions{});
  ASSERT_TRUE(s);
  auto hits = Drain(**s, *reader);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "same");
  EXPECT_EQ(hits[0].locations, (std::vector<std::string>{"a@2", "b@3"}));
}

// Locations are keyed by the phrase term, so "fast" in the text comes back as "quick@1". A synonym
// must still stand at its term's position: "fox fast" holds both members but in the wrong order.
TEST(PhraseSearcherTest, SynonymsStandInForTheirTerm) {
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  (*syn)["f"]["quick"] = {"fast"};
  korvi::SearchContext ctx;
  ctx.field_term_synonym_map = syn;
  RunCases({{"term itself", {{"quick"}, {"fox"}}, 0, "quick fox", {"quick@1", "fox@2"}},
            {"synonym reported as the term", {{"quick"}, {"fox"}}, 0, "fast fox", {"quick@1", "fox@2"}},
            {"synonym out of place", {{"quick"}, {"fox"}}, 0, "fox fast", {}}},
           &ctx);
}

TEST(PhraseSearcherTest, BuildErrorsAndPoolSize) {
  korvi::testing::ReferenceIndex index;
  index.AddDocument("d").AddText("f", "a b");
  auto reader = index.Reader();
  // Fuzziness 3 is over the limit of 2 and is refused while the searcher is built, before any
  // document is read. The second case repeats this with alternatives at one position and expects
  // the same message.
  auto bad = NewPhraseSearcher(nullptr, *reader, std::vector<std::string>{"a", "b"}, 3, false, "f", 1,
                               SearcherOptions{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "phrase searcher error building term searcher: fuzziness exceeds max (2)");
  auto bad_alt = NewMultiPhraseSearcher(nullptr, *reader, Positions{{"a", "c"}}, 3, false, "f", 1,
                                        SearcherOptions{});
  ASSERT_FALSE(bad_alt);
  EXPECT_EQ(bad_alt.error().text(), "phrase searcher error building term searcher: fuzziness exceeds max (2)");

  auto s = NewPhraseSearcher(nullptr, *reader, std::vector<std::string>{"a", "b"}, 0, false, "f", 1,
                             SearcherOptions{});
  ASSERT_TRUE(s);
  // The phrase searcher asks for one match more than its conjunction does.
  EXPECT_GE((*s)->DocumentMatchPoolSize(), 2);
  (void)(*s)->Close();
}

// Only the odd documents hold "a b"; the even ones have both terms in reverse, so they pass the
// conjunction and fail the phrase check. Advance to 2 therefore lands on 3, and Next goes on to 5.
TEST(PhraseSearcherTest, AdvanceChecksFromTarget) {
  korvi::testing::ReferenceIndex index;
  for (int i = 0; i < 6; ++i) index.AddDocument("d" + std::to_string(i)).AddText("f", i % 2 ? "a b" : "b a");
  auto reader = index.Reader();
  auto s = NewPhraseSearcher(nullptr, *reader, std::vector<std::string>{"a", "b"}, 0, false, "f", 1,
                             SearcherOptions{});
  ASSERT_TRUE(s);
  DocumentMatchPool pool(10, 0);
  SearchContext sctx;
  sctx.DocumentMatchPool = &pool;
  auto hit = (*s)->Advance(sctx, korvi::IndexInternalID(2));
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->IndexInternalID.Value(), 3u);
  auto next = (*s)->Next(sctx);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->IndexInternalID.Value(), 5u);
  // Running past the last document is a success that carries a null match, not an error.
  auto end = (*s)->Advance(sctx, korvi::IndexInternalID(6));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

// Plain phrases are checked on the members' term vectors directly; a
// synonym of a phrase term that occurs nowhere sends the same phrase down
// the general path search. Both must report the same hits, locations and
// scores, over array elements in and out of order and repeated words.
TEST(PhraseSearcherTest, VectorCheckAgreesWithThePathSearch) {
  // The fixed seed and the plain use of rng() % n, with no library distribution, give the same
  // documents on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  const std::vector<std::string> vocab = {"a", "b", "c", "d", "e"};
  korvi::testing::ReferenceIndex index;
  for (int d = 0; d < 300; ++d) {
    auto doc = index.AddDocument("d" + std::to_string(d));
    const int elements = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < elements; ++e) {
      std::vector<std::string> tokens(1 + rng() % 8);
      for (auto& t : tokens) t = vocab[rng() % vocab.size()];
      // Elements usually come in order; sometimes a later element first.
      std::vector<std::uint64_t> ap;
      // A lone element gets no array positions. With three elements, element 0 is numbered 0 or 3,
      // element 1 is 1 or 2 and element 2 is 2 or 1, so numbers can run backwards and two elements
      // can share one.
      if (elements > 1) ap.push_back(rng() % 5 == 0 ? static_cast<std::uint64_t>(elements - e) : e);
      doc.AddTokens("f", std::span<const std::string>(tokens), ap);
    }
  }
  auto reader = index.Reader();
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  // Each word needs an entry: a member with synonyms is a disjunction, not a term searcher, and
  // that keeps the phrase off the position checks.
  for (const auto& t : vocab) (*syn)["f"][t] = {"absent-" + t};
  korvi::SearchContext general;
  general.field_term_synonym_map = syn;
  // Two distinct terms can be settled by the pairwise probe, and longer phrases need the walk over
  // all members. {"e", "e"} repeats a term, which the vector check does not take.
  for (const std::vector<std::string>& phrase : std::vector<std::vector<std::string>>{
           {"a", "b"}, {"b", "a", "c"}, {"c", "d", "e"}, {"a", "b", "c", "d"}, {"e", "e"}}) {
    SCOPED_TRACE(::testing::PrintToString(phrase));
    auto fast = NewPhraseSearcher(nullptr, *reader, phrase, 0, false, "f", 1, SearcherOptions{});
    auto slow = NewPhraseSearcher(&general, *reader, phrase, 0, false, "f", 1, SearcherOptions{});
    ASSERT_TRUE(fast && slow);
    const auto want = Drain(**slow, *reader);
    const auto got = Drain(**fast, *reader);
    // Guards against two empty results agreeing; longer phrases may be too rare to demand a hit.
    if (phrase.size() == 2) {
      EXPECT_FALSE(want.empty());
    }
    ASSERT_EQ(got.size(), want.size());
    // A phrase hit scores as the conjunction of its terms.
    SearcherOptions opts;
    opts.IncludeTermVectors = true;
    std::vector<std::unique_ptr<Searcher>> members;
    for (const auto& t : phrase) members.push_back(*NewTermSearcher(nullptr, *reader, t, "f", 1, opts));
    auto conj = NewConjunctionSearcher(nullptr, *reader, std::move(members), opts);
    ASSERT_TRUE(conj);
    // The conjunction also matches documents without the phrase, so scores are looked up by id,
    // not by index. For {"e", "e"} it has two members for the same term, as the phrase does.
    std::map<std::string, double> conj_scores;
    for (const auto& h : Drain(**conj, *reader)) conj_scores[h.id] = h.score;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].locations, want[i].locations) << want[i].id;
      EXPECT_DOUBLE_EQ(got[i].score, conj_scores[got[i].id]) << got[i].id;
    }
  }
}

// The parts only point at `a` and `b`, which must outlive the path. The numbers print as position,
// start, end and array positions, so `b` gives "2 2 3 [0 4]".
TEST(PhrasePathTest, String) {
  Location a{1, 0, 1, {}};
  Location b{2, 2, 3, {0, 4}};
  PhrasePath path{{PhrasePart{"a", &a}, PhrasePart{"b", &b}}};
  EXPECT_EQ(path.String(), "[[a &{1 0 1 []}], [b &{2 2 3 [0 4]}]]");
  TermLocationMap map;
  path.MergeInto(map);
  EXPECT_EQ(map["b"].size(), 1u);
}

}  // namespace
}  // namespace korvi::search::searcher
