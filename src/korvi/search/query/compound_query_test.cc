/*
 * Checks conjunction, disjunction and boolean queries by building them over small indexes, asking
 * them for a searcher and comparing the documents, scores or searcher type with independently
 * known answers. The property tests take those answers from Corpus, which keeps the term set of
 * each document beside the index, so that plain set logic can stand in for the searchers. The
 * fixture tests use four fixed documents and expected ids written out by hand. Searchers are
 * stepped through Drive, which supplies the search context and the pool of hits. One searcher
 * serves one pass, so a second look at the same query starts by building a new one.
 */
#include "korvi/search/query/compound_query.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/mapping/mapping.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/wildcard_query.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/disjunction_test_support.h"
#include "korvi/search/searcher/filtering_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/search/searcher/nested_conjunction_searcher.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

using searcher::testing::Drive;
using Ids = std::vector<std::uint64_t>;

// A term query for these tests (the real one lives with the leaf queries).
class TermQ final : public Query, public FieldableQuery, public ValidatableQuery {
 public:
  TermQ(std::string term, std::string field) : term_(std::move(term)), field_(std::move(field)) {}
  std::string Field() const override { return field_; }
  void SetField(std::string f) override { field_ = std::move(f); }
  // Only validation rejects an empty term; Searcher does not look. ValidateMessages passes T("")
  // as the broken child and expects this exact text back from the compound around it.
  vesko::Status Validate() const override {
    if (term_.empty()) return vesko::Fail("term query needs a term");
    return vesko::Ok();
  }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                                                            const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override {
    // The boost is fixed at 1.0, so no query in these tests weighs a term differently from its
    // neighbours.
    return searcher::NewTermSearcher(ctx, reader, term_, FieldOrDefault(field_, mapping), 1.0, options);
  }

 private:
  std::string term_;
  std::string field_;
};

// The default field "f" is the one that Corpus and the fixture fill, so most tests name only the
// term.
QueryPtr T(std::string term, std::string field = "f") { return std::make_shared<TermQ>(term, field); }

// Matches nothing, as a leaf query whose term cannot exist would.
class NoneQ final : public Query {
 public:
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext*, korvi::IndexReader& reader,
                                                            const IndexMapping*,
                                                            const SearcherOptions&) const override {
    return searcher::NewMatchNoneSearcher(reader);
  }
};

// Its searcher fails when it reaches the given document.
class FailingQ final : public Query {
 public:
  FailingQ(Ids ids, std::uint64_t fail_at) : ids_(std::move(ids)), fail_at_(fail_at) {}
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext*, korvi::IndexReader&,
                                                            const IndexMapping*,
                                                            const SearcherOptions&) const override {
    // The list searcher replays ids_ without consulting the index, so the ids have to suit the
    // documents it is combined with. Building it succeeds; the failure is armed here and shows up
    // only while the searcher is being stepped.
    auto s = std::make_unique<searcher::testing::ListSearcher>(ids_);
    s->FailAt(fail_at_);
    return s;
  }

 private:
  Ids ids_;
  std::uint64_t fail_at_;
};

// A corpus with its documents' term sets, for naive answers.
struct Corpus {
  korvi::testing::ReferenceIndex index;
  // Filled in step with the index: entry i belongs to the document added as number i, which relies
  // on ids being given from 0 in the order of adding. A token that occurs twice in a document
  // collapses to one entry, so this tells presence and not frequency.
  std::vector<std::set<std::string>> terms;  // by internal id
  // Declared after index so that it is destroyed before the index it reads from.
  std::unique_ptr<korvi::IndexReader> reader;

  // The seed fixes the whole corpus. Taking remainders of the raw generator, whose output the
  // standard defines, gives the same documents with every standard library, which the standard
  // distributions would not.
  Corpus(std::uint64_t seed, int docs, int vocabulary, korvi::testing::ReferenceCapabilities caps = {})
      : index(caps) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < docs; ++i) {
      std::vector<std::string> tokens;
      const int n = 1 + static_cast<int>(rng() % 6);
      // With a vocabulary of 12, 52 of the 144 possible pairs of draws give t0, while the largest
      // pair gives 11 * 11 / 12 = 10. The last term, t11, therefore never occurs in such a corpus,
      // and a query that picks it exercises a term the index does not hold.
      for (int k = 0; k < n; ++k) {
        // Skewed: low term numbers are frequent.
        const int t = static_cast<int>((rng() % vocabulary) * (rng() % vocabulary) / vocabulary);
        tokens.push_back("t" + std::to_string(t));
      }
      index.AddDocument("d" + std::to_string(i)).AddTokens("f", tokens);
      terms.emplace_back(tokens.begin(), tokens.end());
    }
    reader = index.Reader();
  }

  // The ids come out in ascending order. The equality checks thereby also demand ascending order
  // from the searchers, and CheckAdvance needs it for its binary search.
  Ids Where(const std::function<bool(const std::set<std::string>&)>& pred) const {
    Ids rv;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (pred(terms[i])) rv.push_back(i);
    }
    return rv;
  }
};

// Uses the non-fatal EXPECT checks because the fatal ones can only be used in functions that
// return void. On failure it returns an empty list, which could equal the caller's expected list,
// but by then the test is already marked as failed.
Ids RunQuery(const Query& q, korvi::IndexReader& reader, const IndexMapping* mapping = nullptr,
        const korvi::SearchContext* ctx = nullptr, SearcherOptions options = {}) {
  auto s = q.Searcher(ctx, reader, mapping, options);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  Drive drive;
  auto ids = drive.Ids(**s);
  EXPECT_TRUE(ids) << ids.error().text();
  EXPECT_TRUE((*s)->Close());
  return ids ? *ids : Ids{};
}

// Drives `q` with Advance to random targets: every hit must be the first
// expected id at or beyond max(target, last + 1).
void CheckAdvance(const Query& q, korvi::IndexReader& reader, const Ids& want, std::mt19937_64& rng) {
  // A fresh searcher is needed because RunQuery reads its own to the end and closes it. A failed
  // ASSERT below leaves only this helper, not the test that called it.
  auto s = q.Searcher(nullptr, reader, nullptr, SearcherOptions{});
  ASSERT_TRUE(s);
  Drive drive;
  // Empty until the first hit, since 0 is a valid id and could not stand for "none yet".
  std::optional<std::uint64_t> last;
  for (int step = 0; step < 12; ++step) {
    // Targets run from 0 to 89 while the corpora used here hold ids 0 to 79, so some targets lie
    // past the last document.
    const std::uint64_t target = rng() % 90;
    auto hit = (*s)->Advance(drive.ctx, korvi::IndexInternalID(target));
    ASSERT_TRUE(hit) << hit.error().text();
    // Targets are not sorted, so one may lie behind the current position, and the searcher must
    // still move forward. After a hit on 40, a target of 10 gives 41 here, and the next hit has to
    // be the first expected id from 41 on.
    const std::uint64_t from = last ? std::max(target, *last + 1) : target;
    auto it = std::lower_bound(want.begin(), want.end(), from);
    if (it == want.end()) {
      EXPECT_EQ(*hit, nullptr);
      break;
    }
    ASSERT_NE(*hit, nullptr) << "target " << target;
    EXPECT_EQ((*hit)->IndexInternalID.Value(), *it) << "target " << target;
    // The id is copied before the hit goes back to the pool, which may then hand the same object
    // out again for a later match.
    last = (*hit)->IndexInternalID.Value();
    drive.pool.Put(*hit);
  }
  EXPECT_TRUE((*s)->Close());
}

// One generator drives both the choice of queries and the targets in CheckAdvance. Adding or
// removing a single draw therefore changes all later rounds, and with them the totals compared at
// the end.
TEST(CompoundQueryPropertyTest, MatchesNaiveSetAlgebra) {
  std::mt19937_64 rng(42);
  // Totals of the expected hits, not of those found. They are checked after the last round, since
  // comparisons between empty lists would pass without proving anything.
  std::size_t and_hits = 0, or_hits = 0, bool_hits = 0;
  for (int round = 0; round < 25; ++round) {
    Corpus corpus(round + 1, 80, 12);
    // Draws evenly from all twelve terms, unlike the skewed corpus, and may return the same term
    // more than once for one query.
    auto pick = [&] { return "t" + std::to_string(rng() % 12); };
    auto has = [](const std::set<std::string>& s, const std::string& t) { return s.contains(t); };

    // AND of 1 to 4 terms.
    std::vector<std::string> and_terms;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) and_terms.push_back(pick());
    std::vector<QueryPtr> and_children;
    for (const auto& t : and_terms) and_children.push_back(T(t));
    const Ids and_want = corpus.Where([&](const auto& s) {
      return std::all_of(and_terms.begin(), and_terms.end(), [&](const auto& t) { return has(s, t); });
    });
    auto conj = NewConjunctionQuery(and_children);
    EXPECT_EQ(RunQuery(*conj, *corpus.reader), and_want) << "AND round " << round;
    and_hits += and_want.size();
    CheckAdvance(*conj, *corpus.reader, and_want, rng);

    // OR with minimums 0 to 3 over up to 11 children.
    std::vector<std::string> or_terms;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 11); i < n; ++i) or_terms.push_back(pick());
    // The minimum may exceed the number of children, as with one child and a minimum of 3.
    // Validate is not called here, so Searcher itself has to cope and yield no documents instead
    // of an error.
    for (int min = 0; min <= 3; ++min) {
      std::vector<QueryPtr> children;
      for (const auto& t : or_terms) children.push_back(T(t));
      auto disj = NewDisjunctionQuery(children);
      disj->SetMin(min);
      const Ids want = corpus.Where([&](const auto& s) {
        int matched = 0;
        // Counts children, not distinct terms: if t3 was picked twice, a document with t3 counts 2
        // and satisfies a minimum of 2.
        for (const auto& t : or_terms) matched += has(s, t) ? 1 : 0;
        // The second condition matters only for minimum 0, where a document still has to match at
        // least one child.
        return matched >= min && matched > 0;
      });
      EXPECT_EQ(RunQuery(*disj, *corpus.reader), want) << "OR min " << min << " round " << round;
      or_hits += want.size();
      CheckAdvance(*disj, *corpus.reader, want, rng);
    }

    // Boolean with random clauses.
    auto b = std::make_shared<BooleanQuery>();
    std::vector<std::string> must, should, must_not;
    std::optional<std::string> filter;
    if (rng() % 2) must = {pick(), pick()};
    if (rng() % 2) should = {pick(), pick(), pick()};
    if (rng() % 2) must_not = {pick()};
    if (rng() % 2) filter = pick();
    const int min_should = static_cast<int>(rng() % 3);
    // Adding the terms one call at a time covers both creating a clause and appending to an
    // existing one.
    for (const auto& t : must) b->AddMust({T(t)});
    for (const auto& t : should) b->AddShould({T(t)});
    for (const auto& t : must_not) b->AddMustNot({T(t)});
    if (filter) b->AddFilter(T(*filter));
    // SetMinShould fails without a should clause, and the clause exists only if a term was added
    // above.
    if (b->Should) {
      ASSERT_TRUE(b->SetMinShould(min_should));
    }
    const bool any = !must.empty() || !should.empty() || !must_not.empty() || filter.has_value();
    const Ids want = corpus.Where([&](const auto& s) {
      // Without this line a query with no clauses would pass every test below and be expected to
      // match all documents, whereas it must match none.
      if (!any) return false;
      for (const auto& t : must) {
        if (!has(s, t)) return false;
      }
      int matched = 0;
      for (const auto& t : should) matched += has(s, t) ? 1 : 0;
      if (!should.empty()) {
        // Alone, the should clause decides; beside a must clause it is
        // required only with a minimum.
        const bool alone = must.empty() && must_not.empty() && !filter;
        const bool should_leads = must.empty();
        // Without a must clause at least one should term is needed, even beside a must-not or
        // filter clause: a minimum of 0 becomes max(0, 1) = 1. With a must clause, a minimum of 0
        // keeps a document that matches no should term, while a minimum of 2 drops one that
        // matches a single term.
        if ((alone || should_leads || min_should > 0) && matched < std::max(min_should, should_leads ? 1 : 0)) {
          return false;
        }
      }
      for (const auto& t : must_not) {
        if (has(s, t)) return false;
      }
      if (filter && !has(s, *filter)) return false;
      return true;
    });
    EXPECT_EQ(RunQuery(*b, *corpus.reader), want) << "boolean round " << round;
    bool_hits += want.size();
    CheckAdvance(*b, *corpus.reader, want, rng);
  }
  // The corpora are dense enough for every kind to match something.
  EXPECT_GT(and_hits, 50u);
  EXPECT_GT(or_hits, 500u);
  EXPECT_GT(bool_hits, 50u);
}

TEST(CompoundQueryPropertyTest, ListAndHeapDisjunctionsAgree) {
  Corpus corpus(9, 200, 30);
  // The threshold is a global that other tests in the process share, so its value is kept here to
  // be put back after both sizes have run.
  const int saved = searcher::DisjunctionHeapThreshold;
  for (int n : {10, 11}) {
    std::vector<QueryPtr> children;
    for (int i = 0; i < n; ++i) children.push_back(T("t" + std::to_string(i)));
    auto q = NewDisjunctionQuery(children);
    std::vector<std::vector<std::pair<std::uint64_t, double>>> results;
    for (int threshold : {100, 0}) {  // list form, then heap form
      // Set before Searcher is called, so that the new value is in force while the searcher is
      // built. Both 10 and 11 children lie below 100 and above 0.
      searcher::DisjunctionHeapThreshold = threshold;
      auto s = q->Searcher(nullptr, *corpus.reader, nullptr, SearcherOptions{});
      ASSERT_TRUE(s);
      Drive drive;
      auto hits = drive.All(**s);
      ASSERT_TRUE(hits);
      std::vector<std::pair<std::uint64_t, double>> got;
      for (const auto& h : *hits) got.emplace_back(h.id, h.score);
      // Strictly rising ids rule out a document reported twice, and they let the two result lists
      // be compared position by position below.
      for (std::size_t k = 1; k < got.size(); ++k) ASSERT_LT(got[k - 1].first, got[k].first);
      results.push_back(got);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t k = 0; k < results[0].size(); ++k) {
      EXPECT_EQ(results[0][k].first, results[1][k].first);
      // Sums of doubles depend on the order of addition, which may differ between the two forms,
      // so the scores are compared with a tolerance while the ids must be equal.
      EXPECT_NEAR(results[0][k].second, results[1][k].second, 1e-12);
    }
  }
  searcher::DisjunctionHeapThreshold = saved;
}

TEST(CompoundQueryPropertyTest, IndexFoldedCompositesGiveTheSameDocuments) {
  // Without scores the index may answer a whole AND or OR of terms from its
  // postings; the documents must not change.
  korvi::testing::ReferenceCapabilities caps;
  caps.optimizable = true;
  SearcherOptions no_score;
  no_score.Score = "none";
  std::mt19937_64 rng(3);
  for (int round = 0; round < 10; ++round) {
    Corpus corpus(100 + round, 60, 8, caps);
    // Both draws may give the same term, so a composite of two identical children is covered too.
    // The vocabulary of 8 yields at most 7 * 7 / 8 = 6, so t7 stands for a term without postings.
    const std::string a = "t" + std::to_string(rng() % 8), b = "t" + std::to_string(rng() % 8);
    auto conj = NewConjunctionQuery({T(a), T(b)});
    auto disj = NewDisjunctionQuery({T(a), T(b)});
    const Ids and_want = corpus.Where([&](const auto& s) { return s.contains(a) && s.contains(b); });
    const Ids or_want = corpus.Where([&](const auto& s) { return s.contains(a) || s.contains(b); });
    for (auto [q, want] : {std::pair<Query*, const Ids*>{conj.get(), &and_want}, {disj.get(), &or_want}}) {
      auto s = q->Searcher(nullptr, *corpus.reader, nullptr, no_score);
      ASSERT_TRUE(s) << s.error().text();
      // The type proves that the index answered the whole composite; the ids alone would look the
      // same if the ordinary searchers had run.
      EXPECT_NE(dynamic_cast<searcher::TermSearcher*>(s->get()), nullptr) << typeid(**s).name();
      Drive drive;
      auto ids = drive.Ids(**s);
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, *want);
      EXPECT_TRUE((*s)->Close());
      // With scores the composite is searched as usual.
      EXPECT_EQ(RunQuery(*q, *corpus.reader), *want);
    }
  }
}

TEST(CompoundQueryPropertyTest, ScoreBreakdownIsRecordedAndNeverFolded) {
  korvi::testing::ReferenceCapabilities caps;
  caps.optimizable = true;
  // A vocabulary of 4 gives at most 3 * 3 / 4 = 2, so the documents hold only t0, t1 and t2. The
  // query names all three, hence each document matches and has a breakdown to check.
  Corpus corpus(5, 40, 4, caps);
  auto disj = NewDisjunctionQuery({T("t0"), T("t1"), T("t2")});
  disj->RetrieveScoreBreakdown(true);
  for (const std::string mode : {"", "none"}) {
    SCOPED_TRACE(mode);
    SearcherOptions options;
    options.Score = mode;
    auto s = disj->Searcher(nullptr, *corpus.reader, nullptr, options);
    ASSERT_TRUE(s);
    // The index can fold this query when scores are off, as the previous test shows. A folded
    // searcher has no separate children to report on, so asking for the breakdown has to prevent
    // it.
    EXPECT_EQ(dynamic_cast<searcher::TermSearcher*>(s->get()), nullptr);
    Drive drive;
    std::size_t seen = 0;
    for (;;) {
      auto hit = (*s)->Next(drive.ctx);
      ASSERT_TRUE(hit);
      if (*hit == nullptr) break;
      const auto& terms = corpus.terms[(*hit)->IndexInternalID.Value()];
      std::set<int> want;
      // Child k of the query is the term "tk", so k serves both as the term number and as the key
      // in the breakdown. Only the keys are compared; the scores stored under them are not.
      for (int k = 0; k < 3; ++k) {
        if (terms.contains("t" + std::to_string(k))) want.insert(k);
      }
      std::set<int> got;
      for (const auto& [k, v] : (*hit)->ScoreBreakdown) got.insert(k);
      EXPECT_EQ(got, want);
      ++seen;
      drive.pool.Put(*hit);
    }
    EXPECT_GT(seen, 0u);
  }
}

// In field f, x is in documents 0 and 2, y in 0 and 1, and z in 2 and 3. The owner is alice for 0
// and 2 and bob for 1 and 3. Since x and alice cover the same documents, a test that must tell
// them apart has to search for y or z.
class CompoundQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ids: 0 a, 1 b, 2 c, 3 d
    index_.AddDocument("a").AddTokens("f", {"x", "y"}).AddTokens("owner", {"alice"});
    index_.AddDocument("b").AddTokens("f", {"y"}).AddTokens("owner", {"bob"});
    index_.AddDocument("c").AddTokens("f", {"x", "z"}).AddTokens("owner", {"alice"});
    index_.AddDocument("d").AddTokens("f", {"z"}).AddTokens("owner", {"bob"});
    reader_ = index_.Reader();
  }

  korvi::testing::ReferenceIndex index_;
  std::unique_ptr<korvi::IndexReader> reader_;
};

TEST_F(CompoundQueryTest, BooleanChoosesTheCheapestSearcher) {
  struct Case {
    const char* name;
    std::vector<QueryPtr> must, should, must_not;
    QueryPtr filter;
    Ids want;
    // The text of a type name depends on the compiler, so the test looks for a part of the class
    // name instead of comparing the whole.
    std::string kind;  // expected searcher type name fragment
  };
  const QueryPtr none = std::make_shared<NoneQ>();
  // In the case with a must clause that matches nothing, its only child is dropped and the should
  // clause decides alone, giving 0 and 1 for y. In the last case x leaves 0 and 2, not y leaves 2,
  // and the filter term occurs in no document, so the result is empty although a filtering
  // searcher is still built.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, nullptr, {}, "MatchNone"},
      {"only must", {T("x")}, {}, {}, nullptr, {0, 2}, "Conjunction"},
      {"only should", {}, {T("x"), T("z")}, {}, nullptr, {0, 2, 3}, "Disjunction"},
      {"only must not", {}, {}, {T("y")}, nullptr, {2, 3}, "Boolean"},
      {"only filter", {}, {}, {}, T("z"), {2, 3}, "Filtering"},
      {"must matches nothing, should alone", {none}, {T("y")}, {}, nullptr, {0, 1}, "Disjunction"},
      {"every clause matches nothing", {none}, {none}, {none}, nullptr, {}, "MatchNone"},
      {"must with must not and filter", {T("x")}, {}, {T("y")}, T("owner_alice_none"), {}, "Filtering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBooleanQueryForQueryString(c.must, c.should, c.must_not);
    // An absent filter changes nothing, so the cases without one can simply hold a null pointer.
    b->AddFilter(c.filter);
    auto s = b->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_NE(std::string(typeid(**s).name()).find(c.kind), std::string::npos) << typeid(**s).name();
    Drive drive;
    auto ids = drive.Ids(**s);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.want);
  }
}

TEST_F(CompoundQueryTest, MustNotAndFilterOnlyScoreLikeMatchAll) {
  auto must_not = NewBooleanQuery({}, {}, {T("y")});
  auto filter_only = std::make_shared<BooleanQuery>();
  filter_only->AddFilter(T("x"));
  for (const auto& q : std::vector<std::shared_ptr<BooleanQuery>>{must_not, filter_only}) {
    auto s = q->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
    ASSERT_TRUE(s);
    Drive drive;
    auto hits = drive.All(**s);
    ASSERT_TRUE(hits);
    // Guards the loop below, which would pass on an empty list. The expected documents are 2 and 3
    // for the must-not query and 0 and 2 for the filter.
    ASSERT_FALSE(hits->empty());
    for (const auto& h : *hits) EXPECT_DOUBLE_EQ(h.score, 1.0);
  }
}

TEST_F(CompoundQueryTest, MatchNothingChildrenAreDroppedOnlyInQueryStringMode) {
  const QueryPtr none = std::make_shared<NoneQ>();
  // Conjunction of children that all match nothing.
  auto code = NewConjunctionQuery({none, none});
  auto s1 = code->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
  ASSERT_TRUE(s1);
  // Outside query-string mode the children are kept, so an ordinary searcher is built that happens
  // to find nothing. The result is the same in both modes, and only the type tells them apart.
  EXPECT_EQ(dynamic_cast<searcher::MatchNoneSearcher*>(s1->get()), nullptr);
  EXPECT_TRUE(RunQuery(*code, *reader_).empty());
  // The same query object is reused: the mode takes effect at the next call of Searcher, not when
  // the children are added.
  code->set_query_string_mode(true);
  auto s2 = code->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
  ASSERT_TRUE(s2);
  EXPECT_NE(dynamic_cast<searcher::MatchNoneSearcher*>(s2->get()), nullptr);

  // A disjunction of three children, one matching nothing: the coordination
  // is over three children in code and over two in query-string mode.
  auto disj = NewDisjunctionQuery({T("x"), T("y"), none});
  auto two_of = [&](bool qs) {
    disj->set_query_string_mode(qs);
    // Explain has to be on, since the coordination factor is read from the explanation attached to
    // the hit.
    auto s = disj->Searcher(nullptr, *reader_, nullptr, SearcherOptions{.Explain = true, .IncludeTermVectors = false, .Score = ""});
    EXPECT_TRUE(s);
    Drive drive;
    auto hit = (*s)->Next(drive.ctx);  // doc a has x and y
    EXPECT_TRUE(hit && *hit);
    // Document 0 matches x and y. With the empty child kept that is two of three children, and
    // with it dropped two of two. The message is returned by value, so it outlives the searcher
    // and the hit.
    return (*hit)->Expl->Children[1]->Message;
  };
  EXPECT_EQ(two_of(false), "coord(2/3)");
  EXPECT_EQ(two_of(true), "coord(2/2)");
}

TEST_F(CompoundQueryTest, ValidateMessages) {
  struct Case {
    const char* name;
    std::shared_ptr<Query> q;
    std::string want;  // empty: valid
  };
  // The minimum is cut toward zero, so 2.5 counts as 2 and two children are enough, whereas 3 is
  // more than they can satisfy.
  auto min25 = NewDisjunctionQuery({T("x"), T("y")});
  min25->SetMin(2.5);
  auto min3 = NewDisjunctionQuery({T("x"), T("y")});
  min3->SetMin(3);
  const std::vector<Case> cases = {
      {"min 2.5 of two", min25, ""},
      {"min 3 of two", min3, "disjunction query has fewer than the minimum number of clauses to satisfy"},
      {"empty boolean", std::make_shared<BooleanQuery>(),
       "boolean query must contain at least one must or should or not must or filter clause"},
      {"child error in conjunction", NewConjunctionQuery({T("x"), T("")}), "term query needs a term"},
      {"child error in boolean filter",
       [] {
         auto b = NewBooleanQuery({T("x")}, {}, {});
         b->AddFilter(T(""));
         return b;
       }(),
       "term query needs a term"},
      {"boolean with only a filter", [] {
         auto b = std::make_shared<BooleanQuery>();
         b->AddFilter(T("x"));
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases hold plain Query pointers, so validation is reached through this helper, which
    // works for any kind of query. A child's message is expected back without anything added by
    // the compound.
    auto st = ValidateIfValidatable(*c.q);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST_F(CompoundQueryTest, FilterErrorsFailTheSearch) {
  // The filter's searcher fails on document 2: the search must fail rather
  // than read the failure as "no match".
  auto b = NewBooleanQuery({T("x")}, {}, {});
  // The must clause offers documents 0 and 2. The filter accepts 0, so the first hit arrives
  // normally, and it fails on 2, so the error has to surface in the second call.
  b->AddFilter(std::make_shared<FailingQ>(Ids{0, 1, 2, 3}, 2));
  auto s = b->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
  ASSERT_TRUE(s);
  Drive drive;
  auto first = (*s)->Next(drive.ctx);
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->IndexInternalID.Value(), 0u);
  auto second = (*s)->Next(drive.ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "list searcher failed");
  (void)(*s)->Close();

  // A child error while searchers are built closes what was built.
  auto c = NewConjunctionQuery({T("x"), std::make_shared<CustomScoreQuery>()});
  auto bad = c->Searcher(nullptr, *reader_, nullptr, SearcherOptions{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "custom score query must have a query");
}

TEST_F(CompoundQueryTest, OwnerFilterIsNeverBypassed) {
  // A conjunction with the owner's filter never yields another owner's
  // document, whatever the other clause is.
  const QueryPtr owner = T("alice", "owner");
  // No document holds this term, so excluding it excludes nothing and the query matches every
  // document, including those of the other owner.
  auto match_all_like = [] {
    auto b = std::make_shared<BooleanQuery>();
    b->AddMustNot({T("nothing-here")});
    return b;
  };
  const std::vector<std::pair<const char*, QueryPtr>> others = {
      {"must-not-only boolean", match_all_like()},
      {"term", T("y")},
      {"disjunction", NewDisjunctionQuery({T("y"), T("z")})},
      {"filter-only boolean", [] {
         auto b = std::make_shared<BooleanQuery>();
         b->AddFilter(T("z"));
         return b;
       }()},
      {"match nothing", std::make_shared<NoneQ>()},
      {"match all", NewMatchAllQuery()},
      {"wildcard", [] {
         auto w = NewWildcardQuery("*");
         w->SetField("f");
         return w;
       }()},
      {"phrase", std::make_shared<PhraseQuery>(std::vector<std::string>{"z"}, "f")},
  };
  for (const auto& [name, other] : others) {
    SCOPED_TRACE(name);
    for (bool qs : {false, true}) {
      // The owner restriction is tried in two forms: here as a sibling child of the conjunction,
      // and below as the filter of a boolean query.
      auto conj = NewConjunctionQuery({owner, other});
      conj->set_query_string_mode(qs);
      // Ids 0 and 2 are alice's. The loop accepts an empty result, which is right for the child
      // that matches nothing.
      for (auto id : RunQuery(*conj, *reader_)) EXPECT_TRUE(id == 0 || id == 2) << id;
      auto as_filter = NewBooleanQuery({other}, {}, {});
      as_filter->AddFilter(owner);
      for (auto id : RunQuery(*as_filter, *reader_)) EXPECT_TRUE(id == 0 || id == 2) << id;
    }
  }
}

TEST_F(CompoundQueryTest, NestedSearchesJoinOnTheCommonAncestor) {
  korvi::testing::ReferenceIndex index;
  auto r1 = index.AddDocument("r1");
  r1.AddTokens("title", {"shoes"});
  r1.AddChild("r1.a").AddTokens("items.color", {"red"});
  r1.AddChild("r1.b").AddTokens("items.size", {"big"});
  auto r2 = index.AddDocument("r2");
  r2.AddTokens("title", {"shoes"});
  r2.AddChild("r2.a").AddTokens("items.color", {"blue"});
  auto reader = index.Reader();

  auto mapping = korvi::mapping::NewIndexMapping();
  auto items = korvi::mapping::NewDocumentMapping();
  items.Nested = true;
  items.AddFieldMappingsAt("color", {korvi::mapping::NewTextFieldMapping()});
  items.AddFieldMappingsAt("size", {korvi::mapping::NewTextFieldMapping()});
  // The sub-document mapping is moved away here, so its fields have to be added before this line.
  mapping->DefaultMapping.AddSubDocumentMapping("items", std::move(items));
  mapping->DefaultMapping.AddFieldMappingsAt("title", {korvi::mapping::NewTextFieldMapping()});

  korvi::SearchContext ctx;
  // This switch selects the nested join. The mapping alone does not, as the search without a
  // context at the end of the test shows.
  ctx.nested_search = true;
  auto q = NewConjunctionQuery({T("shoes", "title"), T("red", "items.color")});
  auto s = q->Searcher(&ctx, *reader, mapping.get(), SearcherOptions{});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_NE(dynamic_cast<searcher::NestedConjunctionSearcher*>(s->get()), nullptr);
  Drive drive;
  auto ids = drive.Ids(**s);
  ASSERT_TRUE(ids);
  // Both roots match "shoes", but only r1 has a red item below it, so r2 drops out. The item r1.b
  // shares the root but matches neither child, so it is not reported.
  EXPECT_EQ(*ids, (Ids{0, 1}));  // r1 and its red item
  (void)(*s)->Close();

  // Without the nested switch the same query is a plain conjunction.
  auto plain = q->Searcher(nullptr, *reader, mapping.get(), SearcherOptions{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(dynamic_cast<searcher::NestedConjunctionSearcher*>(plain->get()), nullptr);
  (void)(*plain)->Close();
}

}  // namespace
}  // namespace korvi::search::query
