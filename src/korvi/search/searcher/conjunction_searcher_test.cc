/*
 * Checks the conjunction searcher through its public calls, first over lists of fixed ids, then
 * over a small reference index and last over real text. The list tests compare hits, scores,
 * norms, closes and errors with literal values. The two equivalence tests have no literal answers:
 * TermConjunction builds the same query twice, once from bare term children and once with one
 * child wrapped, and both searchers are driven by the same steps and compared hit by hit. The two
 * sides use separate contexts and pools, and a hit goes back to its own pool once it has been
 * compared.
 */
#include "korvi/search/searcher/conjunction_searcher.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/search/searcher/disjunction_test_support.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testing::Drive;
using testing::EmptyReader;
using testing::List;
using testing::ListSearcher;
using testing::ListStats;
using ::testing::ElementsAreArray;

// Builds one list searcher per id list and keeps their order. An empty outer list gives an empty
// vector, which is how the "no children" case reaches the factory.
std::vector<std::unique_ptr<Searcher>> ConjunctionLists(const std::vector<std::vector<std::uint64_t>>& lists) {
  std::vector<std::unique_ptr<Searcher>> rv;
  for (const auto& l : lists) rv.push_back(List(l));
  return rv;
}

TEST(ConjunctionSearcherTest, YieldsTheDocumentsAllChildrenShare) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> children;
    std::vector<std::uint64_t> want;
  };
  // In the leapfrog row 20 and 30 are missing from the second list and 25 from the first, so after
  // 10 the next id in all three lists is 40. The row with {7} puts the rarest list first, and its
  // single id decides the result.
  const std::vector<Case> cases = {
      {"no children", {}, {}},
      {"one child", {{1, 4, 9}}, {1, 4, 9}},
      {"two overlapping", {{1, 2, 3, 5, 8}, {2, 3, 4, 8, 9}}, {2, 3, 8}},
      {"disjoint", {{1, 3, 5}, {2, 4, 6}}, {}},
      {"one empty child", {{1, 2}, {}, {1, 2}}, {}},
      {"stops at first exhausted child", {{1}, {1, 2, 3, 4}, {1, 2, 3, 4}}, {1}},
      {"rare child leads", {{7}, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 7, 100}}, {7}},
      {"leapfrog with gaps", {{0, 10, 20, 30, 40}, {5, 10, 25, 40}, {10, 11, 12, 40, 41}}, {10, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    auto s = NewConjunctionSearcher(nullptr, EmptyReader(), ConjunctionLists(c.children), SearcherOptions{});
    // The result must hold a searcher before `**s` goes through both the result and the
    // unique_ptr.
    ASSERT_TRUE(s) << s.error().text();
    auto ids = drive.Ids(**s);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_THAT(*ids, ElementsAreArray(c.want));
    // An exhausted searcher keeps returning no hit.
    auto again = (*s)->Next(drive.ctx);
    // The repeated call must succeed with a null hit; running past the end is not an error.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
  }
}

// Document 1 is in the first list alone and drops out. Documents 2 and 3 are in both, so each
// scores 0.5 + 2.0 = 2.5.
TEST(ConjunctionSearcherTest, ScoresAreTheSumOfTheChildren) {
  std::vector<std::unique_ptr<Searcher>> children;
  children.push_back(List({1, 2, 3}, 0.5));
  children.push_back(List({2, 3}, 2.0));
  Drive drive;
  auto s = NewConjunctionSearcher(nullptr, EmptyReader(), std::move(children), SearcherOptions{});
  ASSERT_TRUE(s);
  auto hits = drive.All(**s);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_DOUBLE_EQ((*hits)[0].score, 2.5);
  EXPECT_DOUBLE_EQ((*hits)[1].score, 2.5);
}

TEST(ConjunctionSearcherTest, AdvanceSkipsAheadAndNeverMovesBack) {
  // The stats are shared pointers because the list searchers are moved into the conjunction; the
  // test keeps its own handle to read what happened to each child.
  auto sa = std::make_shared<ListStats>();
  auto sb = std::make_shared<ListStats>();
  std::vector<std::unique_ptr<Searcher>> children;
  children.push_back(std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1, 3, 5, 7, 9}, 1.0, 1.0, sa));
  children.push_back(std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1, 2, 3, 5, 9}, 1.0, 1.0, sb));
  Drive drive;
  auto s = NewConjunctionSearcher(nullptr, EmptyReader(), std::move(children), SearcherOptions{});
  ASSERT_TRUE(s);
  // Neither list holds 4. The first id from there on in both lists is 5, so that is the hit
  // expected for a target between two ids.
  auto first = (*s)->Advance(drive.ctx, korvi::IndexInternalID(4));
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->IndexInternalID.Value(), 5u);
  // A target behind the current position gives the next hit, not an old one.
  auto second = (*s)->Advance(drive.ctx, korvi::IndexInternalID(1));
  ASSERT_TRUE(second);
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ((*second)->IndexInternalID.Value(), 9u);
  // Both lists end at 9, so even a target as low as 2 gives a null hit and not a return to 3 or 5.
  auto end = (*s)->Advance(drive.ctx, korvi::IndexInternalID(2));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
  EXPECT_FALSE(sa->moved_back);
  EXPECT_FALSE(sb->moved_back);
}

TEST(ConjunctionSearcherTest, QueryNormAndCloseReachEveryChild) {
  struct Case {
    std::vector<double> weights;
    double want_norm;
  };
  // The expected norm is 1 / sqrt(sum of the child weights): {1, 3} and {4} both sum to 4, and 1 /
  // sqrt(4) = 0.5. With a sum of 0 that formula would be infinite, and multiplying it by a weight
  // of 0 would give NaN, hence the separate case.
  const std::vector<Case> cases = {
      {{1, 3}, 0.5},
      {{4}, 0.5},
      // Every boost 0: no NaN scores, the children are left unnormalised.
      {{0, 0}, 1.0},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ListStats>> stats;
    std::vector<std::unique_ptr<Searcher>> children;
    for (double w : c.weights) {
      stats.push_back(std::make_shared<ListStats>());
      // The third argument is the child's weight, the one value that differs between the children;
      // ids and score stay the same.
      children.push_back(std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1}, 1.0, w, stats.back()));
    }
    auto s = NewConjunctionSearcher(nullptr, EmptyReader(), std::move(children), SearcherOptions{});
    ASSERT_TRUE(s);
    double sum = 0;
    for (double w : c.weights) sum += w;
    EXPECT_DOUBLE_EQ((*s)->Weight(), sum);
    // The test itself sets no norm, so the value found in the stats has to come from building the
    // conjunction.
    for (const auto& st : stats) EXPECT_DOUBLE_EQ(st->norm, c.want_norm);
    EXPECT_TRUE((*s)->Close());
    // Exactly one close per child: a second close would fail here just as a forgotten one would.
    for (const auto& st : stats) EXPECT_EQ(st->closes, 1);
  }
}

// Both children are set up to fail on close, and the first also fails during the walk. The walk
// has to surface the child's own error text, and Close has to work after that failure.
TEST(ConjunctionSearcherTest, ChildErrorsAreReturnedAndCloseReportsTheFirst) {
  auto failing = std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1, 2, 3});
  failing->FailAt(2);
  failing->CloseError("first close failed");
  auto other_stats = std::make_shared<ListStats>();
  auto other = std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1, 2, 3, 4}, 1.0, 1.0, other_stats);
  other->CloseError("second close failed");
  std::vector<std::unique_ptr<Searcher>> children;
  children.push_back(std::move(failing));
  children.push_back(std::move(other));
  Drive drive;
  auto s = NewConjunctionSearcher(nullptr, EmptyReader(), std::move(children), SearcherOptions{});
  ASSERT_TRUE(s);
  auto ids = drive.Ids(**s);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().text(), "list searcher failed");
  auto st = (*s)->Close();
  ASSERT_FALSE(st);
  // The second child must be closed although the first one's close failed; stopping at the first
  // error would leave its resources held. The error reported is still that of the first child.
  EXPECT_EQ(other_stats->closes, 1);
  EXPECT_EQ(st.error().text(), "first close failed");
}

// A conjunction of term searchers over field "f", with term vectors; the
// child at `hidden` (none when out of range) sits in a conjunction of its
// own, which makes it no term child.
template <class Reader>
std::unique_ptr<Searcher> TermConjunction(Reader& reader, const std::vector<std::string>& terms, std::size_t hidden,
                                          SearcherOptions opts) {
  // `opts` is a copy, so the caller's options stay as they were. Term vectors are switched on
  // because the tests compare the term locations of the hits.
  opts.IncludeTermVectors = true;
  std::vector<std::unique_ptr<Searcher>> children;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    auto ts = NewTermSearcher(nullptr, reader, terms[k], "f", 1, opts);
    // EXPECT is used here and below because gtest's ASSERT macros return without a value, which a
    // function returning a searcher cannot do.
    EXPECT_TRUE(ts);
    std::unique_ptr<Searcher> child = std::move(*ts);
    // `k` stops short of terms.size(), so passing terms.size() as `hidden` wraps no child. A
    // conjunction of one child yields the same documents as that child, so wrapping changes the
    // route taken but not the expected hits.
    if (k == hidden) {
      std::vector<std::unique_ptr<Searcher>> one;
      one.push_back(std::move(child));
      auto inner = NewConjunctionSearcher(nullptr, reader, std::move(one), opts);
      EXPECT_TRUE(inner);
      child = std::move(*inner);
    }
    children.push_back(std::move(child));
  }
  auto s = NewConjunctionSearcher(nullptr, reader, std::move(children), opts);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Term children are walked by id and scored only where they agree; the
// result must be the one of the general walk (forced here by hiding one
// child inside a conjunction of its own), for Next and Advance alike, with
// two children (aligned pairwise) as with three.
TEST(ConjunctionSearcherTest, TermChildrenGiveTheGeneralResult) {
  korvi::testing::ReferenceIndex index;
  // Counting from 0, texts 2, 3 and 9 hold all of a, b and c; a with c adds text 6. Texts such as
  // "b c a a" repeat a word, so one term brings several locations into a hit.
  const std::vector<std::string> texts = {"a b", "a",   "b c a a", "a b c", "c",   "b a b",
                                          "a c", "b",   "a b",     "c a b", "a a", "b b a"};
  for (std::size_t i = 0; i < texts.size(); ++i) index.AddDocument("d" + std::to_string(i)).AddText("f", texts[i]);
  auto reader = index.Reader();
  // With explanations the children's hits are combined by the conjunction
  // scorer; without, their scores and locations are folded into one hit.
  auto make = [&](const std::vector<const char*>& terms, bool hide, bool explain) {
    SearcherOptions opts;
    opts.Explain = explain;
    // Starts out of range, meaning nothing is wrapped. With `hide` set, the index of "c" replaces
    // it: 2 in {a, b, c} and 1 in the two pairs. Each term set has to contain "c", or both sides
    // would take the same route.
    std::size_t hidden = terms.size();
    for (std::size_t k = 0; k < terms.size() && hide; ++k) {
      if (std::string_view(terms[k]) == "c") hidden = k;
    }
    return TermConjunction(*reader, std::vector<std::string>(terms.begin(), terms.end()), hidden, opts);
  };
  // 0: Next; otherwise Advance to that id.
  const std::vector<std::vector<std::uint64_t>> scripts = {
      {0, 0, 0, 0, 0}, {4, 0, 3, 0}, {10, 0}, {2, 2, 2, 0}, {9, 11, 0}};
  const std::vector<std::vector<const char*>> term_sets = {{"a", "b", "c"}, {"a", "c"}, {"b", "c"}};
  for (const auto& terms : term_sets)
  for (bool explain : {true, false})
  for (const auto& script : scripts) {
    SCOPED_TRACE(std::to_string(terms.size()) + " terms, " + (explain ? "explained" : "not explained"));
    auto fast = make(terms, false, explain);
    auto general = make(terms, true, explain);
    // One pool per searcher keeps the hits of the two walks apart. The contexts store plain
    // pointers, so the pools must live as long as the contexts are used.
    DocumentMatchPool pool_a(20, 0), pool_b(20, 0);
    SearchContext ca, cb;
    ca.DocumentMatchPool = &pool_a;
    cb.DocumentMatchPool = &pool_b;
    for (std::uint64_t step : script) {
      auto a = step == 0 ? fast->Next(ca) : fast->Advance(ca, korvi::IndexInternalID(step));
      auto b = step == 0 ? general->Next(cb) : general->Advance(cb, korvi::IndexInternalID(step));
      ASSERT_TRUE(a && b);
      // Both walks must end on the same step. This is asserted before anything is read, since the
      // lines below dereference both hits.
      ASSERT_EQ(*a == nullptr, *b == nullptr) << "step " << step;
      if (*a == nullptr) break;
      EXPECT_EQ((*a)->IndexInternalID, (*b)->IndexInternalID);
      // The scores are compared exactly, not within a tolerance, so both walks have to add up the
      // children's scores with the same rounding.
      EXPECT_EQ((*a)->Score, (*b)->Score);
      ASSERT_EQ((*a)->FieldTermLocations.size(), (*b)->FieldTermLocations.size());
      // Without this check two hits that had both lost their locations would count as equal.
      EXPECT_FALSE((*a)->FieldTermLocations.empty());
      // Locations are compared index by index, so their order has to agree as well as their
      // content.
      for (std::size_t i = 0; i < (*a)->FieldTermLocations.size(); ++i) {
        EXPECT_EQ((*a)->FieldTermLocations[i].Field, (*b)->FieldTermLocations[i].Field);
        EXPECT_EQ((*a)->FieldTermLocations[i].Term, (*b)->FieldTermLocations[i].Term);
        EXPECT_EQ((*a)->FieldTermLocations[i].Location.Pos, (*b)->FieldTermLocations[i].Location.Pos);
        EXPECT_EQ((*a)->FieldTermLocations[i].Location.Start, (*b)->FieldTermLocations[i].Location.Start);
      }
      if (explain) {
        ASSERT_TRUE((*a)->Expl);
        EXPECT_EQ((*a)->Expl->Value, (*b)->Expl->Value);
      } else {
        EXPECT_FALSE((*a)->Expl);
      }
      // The hits go back only after the last comparison, because the pool may hand them out again
      // on the next step.
      pool_a.Put(*a);
      pool_b.Put(*b);
    }
    (void)fast->Close();
    (void)general->Close();
  }
}

// Paragraphs of Debian's license texts as documents of lowercase words.
std::vector<std::vector<std::string>> LicenseParagraphs() {
  std::vector<std::vector<std::string>> rv;
  std::vector<std::filesystem::path> files;
  // With an error code the directory calls report failure without throwing. If the directory is
  // absent the loop does not run, the result is empty, and the caller's size check fails.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/usr/share/common-licenses", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Links are passed over because one that points to another file here would add the same
    // paragraphs a second time.
    if (!it->is_symlink(ec) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting fixes the document numbering, on which the random runs
  // depend.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    std::vector<std::string> para;
    // An empty paragraph is not stored, so several blank lines in a row add nothing. The clear()
    // matters after the move, which leaves the vector in an unspecified state.
    auto flush = [&] {
      if (!para.empty()) rv.push_back(std::move(para));
      para.clear();
    };
    while (std::getline(in, line)) {
      // A line counts as blank when it has no letter or digit, so a rule of dashes ends a
      // paragraph too.
      bool blank = true;
      std::string word;
      for (char ch : line) {
        // Passing a negative char to isalnum or tolower is undefined, hence the cast for bytes
        // above 127.
        const auto c = static_cast<unsigned char>(ch);
        // Any other character ends the word, so "GPL-2" gives "gpl" and "2".
        if (std::isalnum(c)) {
          word += static_cast<char>(std::tolower(c));
          blank = false;
        } else if (!word.empty()) {
          para.push_back(std::move(word));
          word.clear();
        }
      }
      // A word that reaches the end of the line has no separator after it and is stored here;
      // words do not continue across lines.
      if (!word.empty()) para.push_back(std::move(word));
      if (blank) flush();
    }
    // Stores the last paragraph of a file that does not end in a blank line, and keeps it from
    // running into the next file.
    flush();
  }
  return rv;
}

// The walk of two term children (stepped and aligned by their own loop)
// against the general walk, on real text: pairs of the most frequent
// words, of a frequent and a middling one, and of rarer ones, with three
// words beside them, under random runs of Next and of Advance by small and
// large leaps.
TEST(ConjunctionSearcherTest, TermChildrenGiveTheGeneralResultOnRealText) {
  const auto paras = LicenseParagraphs();
  ASSERT_GT(paras.size(), 300u);
  korvi::testing::ReferenceIndex index;
  std::map<std::string, std::size_t> df;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    index.AddDocument("p" + std::to_string(i)).AddTokens("f", paras[i]);
    // Works on a sorted copy without duplicates, so a word used five times in a paragraph adds 1
    // to its document frequency, while the indexed tokens keep their order.
    std::vector<std::string> seen = paras[i];
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const auto& t : seen) ++df[t];
  }
  auto reader = index.Reader();
  std::vector<std::pair<std::size_t, std::string>> by_df;
  for (const auto& [t, n] : df) by_df.emplace_back(n, t);
  // Sorting through reverse iterators puts the highest frequency first; ties are ordered by the
  // word, so a rank always names the same word for the same text.
  std::sort(by_df.rbegin(), by_df.rend());
  // A rank past the end gives the last word. The list cannot be empty here, as more than 300
  // paragraphs with at least one word each were indexed.
  auto at = [&](std::size_t rank) { return by_df[std::min(rank, by_df.size() - 1)].second; };
  // The first two sets are the same pair in both orders, so the outcome is checked whichever child
  // comes first.
  const std::vector<std::vector<std::string>> term_sets = {
      {at(0), at(1)},   {at(1), at(0)},   {at(2), at(5)},   {at(0), at(40)},  {at(60), at(3)},
      {at(30), at(45)}, {at(100), at(7)}, {at(0), at(1), at(2)}, {at(4), at(20), at(1)}};
  // A child in a conjunction of its own is no term child: the outer
  // conjunction then takes the general walk.
  auto make = [&](const std::vector<std::string>& terms, bool general) {
    return TermConjunction(*reader, terms, general ? 0 : terms.size(), SearcherOptions{});
  };
  // A fixed seed, with `%` in place of a library distribution, gives the same steps on each run
  // and platform.
  std::mt19937_64 rng(29);
  std::size_t compared = 0;
  for (const auto& terms : term_sets) {
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(terms[0] + " " + terms[1] + (terms.size() > 2 ? " " + terms[2] : "") + " run " +
                   std::to_string(run));
      auto fast = make(terms, false);
      auto general = make(terms, true);
      DocumentMatchPool pool_a(20, 0), pool_b(20, 0);
      SearchContext ca, cb;
      ca.DocumentMatchPool = &pool_a;
      cb.DocumentMatchPool = &pool_b;
      std::uint64_t last = 0;
      for (;;) {
        // Mostly Next (run 0 only Next); else Advance to just after the last
        // hit, a little further, or far ahead.
        const unsigned kind = run == 0 ? 0 : static_cast<unsigned>(rng() % 8);
        std::uint64_t target = last + 1;
        if (kind == 5) target = last + rng() % 3;
        if (kind == 6) target = last + rng() % 40;
        if (kind == 7) target = last + rng() % 400;
        auto a = kind < 4 ? fast->Next(ca) : fast->Advance(ca, korvi::IndexInternalID(target));
        auto b = kind < 4 ? general->Next(cb) : general->Advance(cb, korvi::IndexInternalID(target));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(*a == nullptr, *b == nullptr) << "after " << last;
        if (*a == nullptr) break;
        ASSERT_EQ((*a)->IndexInternalID, (*b)->IndexInternalID) << "after " << last;
        EXPECT_EQ((*a)->Score, (*b)->Score);
        ASSERT_EQ((*a)->FieldTermLocations.size(), (*b)->FieldTermLocations.size());
        for (std::size_t i = 0; i < (*a)->FieldTermLocations.size(); ++i) {
          EXPECT_EQ((*a)->FieldTermLocations[i].Term, (*b)->FieldTermLocations[i].Term);
          EXPECT_EQ((*a)->FieldTermLocations[i].Location.Pos, (*b)->FieldTermLocations[i].Location.Pos);
        }
        // Read before the hit goes back to the pool, after which its contents can no longer be
        // relied on.
        last = (*a)->IndexInternalID.Value();
        pool_a.Put(*a);
        pool_b.Put(*b);
        ++compared;
      }
      EXPECT_EQ(fast->Count(), general->Count());
      (void)fast->Close();
      (void)general->Close();
    }
  }
  // Guards against an empty pass: if both walks ended early everywhere, the comparisons above
  // would succeed while checking almost nothing.
  EXPECT_GT(compared, 2000u);
}

}  // namespace
}  // namespace korvi::search::searcher
