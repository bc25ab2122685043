/*
 * Checks the term searcher against a reference index, and with it the match-all and match-none
 * searchers. Corpus builds a small index whose frequencies and lengths follow from the document
 * number, so that expected scores can be worked out in the tests. TermDrain walks a searcher to
 * its end and gives each hit back to the pool. SpyReader stands between searcher and index where a
 * test needs to see how postings readers are opened or closed.
 */
#include "korvi/search/searcher/term_searcher.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/pool.h"
#include "korvi/search/searcher/match_all_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using korvi::testing::ReferenceCapabilities;
using korvi::testing::ReferenceIndex;

// Records how postings readers are opened and closed; delegates the rest.
class SpyReader : public korvi::IndexReader {
 public:
  explicit SpyReader(std::unique_ptr<korvi::IndexReader> inner) : inner_(std::move(inner)) {}

  // The arguments of one call, copied so that they can be checked after the context is gone.
  struct Open {
    bool freq, norm, vectors;
    // Empty both without a context and with one that has no type; had_context tells the two apart.
    std::optional<korvi::SearchQueryType> query_type;
    bool had_context;
  };
  std::vector<Open> opens;
  // Closes of postings readers only. Closing the index reader itself is not counted.
  int closes = 0;

  vesko::Status Close() override { return inner_->Close(); }
  vesko::Result<std::uint64_t> DocCount() override { return inner_->DocCount(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override { return inner_->DocIDReaderAll(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override {
    return inner_->DocIDReaderOnly(ids);
  }
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> f) override {
    return inner_->DocValueReader(f);
  }
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override {
    return inner_->Document(id);
  }
  vesko::Result<std::string> ExternalID(IndexInternalID id) override { return inner_->ExternalID(id); }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view f) override {
    return inner_->FieldDict(f);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view f, std::string_view p) override {
    return inner_->FieldDictPrefix(f, p);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view f, std::string_view s,
                                                                  std::string_view e) override {
    return inner_->FieldDictRange(f, s, e);
  }
  vesko::Result<std::vector<std::string>> Fields() override { return inner_->Fields(); }
  vesko::Result<std::string> GetInternal(std::string_view k) override { return inner_->GetInternal(k); }
  vesko::Result<IndexInternalID> InternalID(std::string_view id) override { return inner_->InternalID(id); }
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* context,
                                                                         std::string_view term,
                                                                         std::string_view field, bool freq, bool norm,
                                                                         bool vectors) override {
    // Recorded before the call is passed on, so an open that fails leaves an entry too.
    opens.push_back(Open{freq, norm, vectors, context ? context->query_type : std::nullopt, context != nullptr});
    VESKO_ASSIGN_OR_RETURN(auto r, inner_->TermFieldReader(context, term, field, freq, norm, vectors));
    // The wrapper writes to the counter through a pointer, so the SpyReader has to outlive the
    // postings readers it gave out.
    return std::unique_ptr<korvi::TermFieldReader>(std::make_unique<ClosingSpy>(std::move(r), &closes));
  }

 private:
  class ClosingSpy : public korvi::TermFieldReader {
   public:
    ClosingSpy(std::unique_ptr<korvi::TermFieldReader> inner, int* closes)
        : inner_(std::move(inner)), closes_(closes) {}
    vesko::Result<TermFieldDoc*> Advance(IndexInternalID id, TermFieldDoc* r) override {
      return inner_->Advance(id, r);
    }
    vesko::Status Close() override {
      // Counted first, so a close that returns an error is counted as well.
      ++*closes_;
      return inner_->Close();
    }
    std::uint64_t Count() const override { return inner_->Count(); }
    vesko::Result<TermFieldDoc*> Next(TermFieldDoc* r) override { return inner_->Next(r); }
    std::size_t Size() const override { return inner_->Size(); }

   private:
    std::unique_ptr<korvi::TermFieldReader> inner_;
    int* closes_;
  };
  std::unique_ptr<korvi::IndexReader> inner_;
};

// Documents 0..n-1; document i holds "fox" (i % 3 + 1) times when i is even,
// in a field of length i % 5 + 4.
ReferenceIndex Corpus(int n, ReferenceCapabilities caps = {}) {
  // Documents 0, 2 and 4 hold "fox" 1, 3 and 2 times, in fields of length 4, 6 and 8.
  ReferenceIndex index(caps);
  for (int i = 0; i < n; ++i) {
    auto d = index.AddDocument("d" + std::to_string(i));
    if (i % 2 == 0) d.AddTermFreq("body", "fox", i % 3 + 1);
    // "other" is on each document, which makes it the term to combine with "fox". The length is
    // set outright and does not follow from the terms added.
    d.AddTermFreq("body", "other", 1).SetFieldLength("body", i % 5 + 4);
  }
  return index;
}

// A copy of what the tests compare, since the hit itself goes back to the pool.
struct TermHit {
  std::uint64_t id;
  double score;
};

std::vector<TermHit> TermDrain(Searcher& s, DocumentMatchPool& pool) {
  SearchContext ctx{&pool, nullptr, nullptr, nullptr};
  std::vector<TermHit> out;
  for (;;) {
    auto h = s.Next(ctx);
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value. The next line ends the walk instead.
    EXPECT_TRUE(h.has_value());
    if (!h.has_value() || *h == nullptr) break;
    out.push_back(TermHit{(*h)->IndexInternalID.Value(), (*h)->Score});
    // Returned only after its fields were copied, because the next step may reuse the same object.
    pool.Put(*h);
  }
  return out;
}

TEST(TermSearcher, ScoresEveryPostingByTFIDF) {
  auto index = Corpus(40);
  auto reader = index.Reader();
  struct Case {
    double boost;
    std::optional<double> query_norm;
  };
  for (const auto& c : {Case{1.0, std::nullopt}, Case{2.5, std::nullopt}, Case{2.0, 0.4}}) {
    auto s = NewTermSearcher(nullptr, *reader, "fox", "body", c.boost, SearcherOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The even numbers below 40 make 20 documents.
    EXPECT_EQ((*s)->Count(), 20u);
    // One more than the 20 postings goes into the divisor: 1 + ln(40 / 21) is about 1.644.
    const double idf = 1 + std::log(40.0 / 21.0);
    // Stays 1 until a query norm is set, so the case with boost 2.5 expects the same scores as the
    // one with boost 1.
    double query_weight = 1;
    if (c.query_norm) {
      (*s)->SetQueryNorm(*c.query_norm);
      query_weight = c.boost * idf * *c.query_norm;
    }
    // The weight is the square of boost times idf. It is checked after SetQueryNorm, which must
    // not change it.
    EXPECT_DOUBLE_EQ((*s)->Weight(), c.boost * idf * c.boost * idf);
    DocumentMatchPool pool(1, 0);
    const auto hits = TermDrain(**s, pool);
    ASSERT_EQ(hits.size(), 20u);
    for (std::size_t k = 0; k < hits.size(); ++k) {
      // Only even documents match, so hit k is document 2k.
      const std::uint64_t i = 2 * k;
      EXPECT_EQ(hits[k].id, i);
      // Taken through float to get the rounding of the stored norm; a value kept in double all
      // along would be too far off for EXPECT_DOUBLE_EQ.
      const double norm = static_cast<double>(static_cast<float>(1 / std::sqrt(double(i % 5 + 4))));
      // Document 2 has length 6 and frequency 3: √3 / √6 is about 0.707, times 1.644 gives about
      // 1.162 before the query weight.
      const double want = norm * std::sqrt(double(i % 3 + 1)) * idf * query_weight;
      EXPECT_DOUBLE_EQ(hits[k].score, want) << i;
    }
    // One pooled hit served the whole walk.
    EXPECT_EQ(pool.AllocatedCount(), 1u);
    EXPECT_TRUE((*s)->Close().has_value());
  }
}

TEST(TermSearcher, AdvanceAbsentTermAndSizes) {
  auto index = Corpus(10);
  auto reader = index.Reader();
  DocumentMatchPool pool(2, 0);
  SearchContext ctx{&pool, nullptr, nullptr, nullptr};
  auto s = NewTermSearcher(nullptr, *reader, "fox", "body", 1, SearcherOptions{});
  ASSERT_TRUE(s.has_value());
  // Document 3 is odd and lacks the term, so the searcher has to land on 4.
  auto h = (*s)->Advance(ctx, IndexInternalID(3));
  ASSERT_TRUE(h.has_value() && *h);
  EXPECT_EQ((*h)->IndexInternalID.Value(), 4u);
  pool.Put(*h);
  // The last match among ten documents is 8, so nothing is left from 9 on. The end is a null hit,
  // not an error.
  h = (*s)->Advance(ctx, IndexInternalID(9));
  EXPECT_EQ(*h, nullptr);
  EXPECT_EQ((*s)->DocumentMatchPoolSize(), 1);
  EXPECT_EQ((*s)->Min(), 0);
  EXPECT_GT((*s)->Size(), sizeof(TermSearcher));

  // A term the index does not hold still gives a working searcher, with a count of 0 and no hits.
  auto absent = NewTermSearcher(nullptr, *reader, "wolf", "body", 1, SearcherOptions{});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ((*absent)->Count(), 0u);
  h = (*absent)->Next(ctx);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, nullptr);
}

TEST(TermSearcher, OpensReadersAsTheOptionsAskAndRecordsQueryType) {
  auto index = Corpus(4);
  SpyReader spy(index.Reader());
  korvi::SearchContext plain;
  korvi::SearchContext numeric;
  numeric.query_type = korvi::SearchQueryType::kNumeric;
  struct Case {
    std::string score;
    bool vectors;
    const korvi::SearchContext* ctx;
    bool bytes;
    SpyReader::Open want;
  };
  // Each expectation lists frequency, norm, vectors, query type and whether a context arrived. A
  // score of "none" turns off the first two and leaves vectors to their own option. A missing type
  // becomes the term type, a numeric one is kept, a null context stays null, and the bytes variant
  // adds no type.
  const std::vector<Case> cases = {
      {"", false, &plain, false, {true, true, false, korvi::SearchQueryType::kTerm, true}},
      {"none", false, &plain, false, {false, false, false, korvi::SearchQueryType::kTerm, true}},
      {"none", true, nullptr, false, {false, false, true, std::nullopt, false}},
      {"", true, &numeric, false, {true, true, true, korvi::SearchQueryType::kNumeric, true}},
      {"", false, &plain, true, {true, true, false, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SearcherOptions o;
    o.Score = c.score;
    o.IncludeTermVectors = c.vectors;
    auto s = c.bytes ? NewTermSearcherBytes(c.ctx, spy, "fox", "body", 1, o)
                     : NewTermSearcher(c.ctx, spy, "fox", "body", 1, o);
    ASSERT_TRUE(s.has_value());
    // The entry of the searcher just built; the list grows across the cases.
    const auto& got = spy.opens.back();
    EXPECT_EQ(got.freq, c.want.freq);
    EXPECT_EQ(got.norm, c.want.norm);
    EXPECT_EQ(got.vectors, c.want.vectors);
    EXPECT_EQ(got.query_type, c.want.query_type);
    EXPECT_EQ(got.had_context, c.want.had_context);
  }
  EXPECT_FALSE(plain.query_type.has_value());  // the caller's context is left alone
}

TEST(TermSearcher, TermSearcherLimitFailsAndClosesTheReader) {
  auto index = Corpus(4);
  SpyReader spy(index.Reader());
  korvi::SearchContext base;
  base.max_term_searchers = 1;
  const korvi::SearchContext ctx = ContextWithTermSearchersCounter(base);
  // Both searchers are built from the same context. Each works on its own copy of it, and still
  // the second has to see the first one's count.
  auto first = NewTermSearcher(&ctx, spy, "fox", "body", 1, SearcherOptions{});
  ASSERT_TRUE(first.has_value());
  auto second = NewTermSearcher(&ctx, spy, "other", "body", 1, SearcherOptions{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "TooManyTermSearchers [2 > korviMaxTerms, which is set to 1]");
  // The second reader was already open when the limit was met and is closed on the way out. The
  // first searcher is still alive, so its reader is not counted.
  EXPECT_EQ(spy.closes, 1);
}

TEST(TermSearcher, ScoringModelStatistics) {
  struct Case {
    std::string name;
    std::string model;
    std::shared_ptr<const korvi::BM25Stats> stats;
    bool bm25_reader;
    int docs;
    std::string error;
    std::uint64_t want_count;
    double want_avg;
  };
  // Builds gathered statistics as the search context holds them, shared and constant.
  auto stats = [](double docs, std::unordered_map<std::string, std::int64_t> card) {
    auto s = std::make_shared<korvi::BM25Stats>();
    s->DocCount = docs;
    s->FieldCardinality = std::move(card);
    return std::shared_ptr<const korvi::BM25Stats>(s);
  };
  // Gathered statistics win over the index: 4.7 documents count as 4 although the index has 10,
  // and 10 / 4 rounds up to 3. Without them the index supplies 10 documents, and 2 / 10 rounds up
  // to 1. An empty index gives zeros, not an error.
  const std::vector<Case> cases = {
      {"tf-idf model", "tf-idf", nullptr, true, 10, "", 10, 0},
      {"bm25 gathered stats round up", "bm25", stats(4.7, {{"body", 10}}), true, 10, "", 4, 3},
      {"bm25 gathered stats lack field", "bm25", stats(4, {{"title", 10}}), true, 10,
       "field stat for bm25 not present body", 0, 0},
      {"bm25 reader cardinality", "bm25", nullptr, true, 10, "", 10, 1},  // 2 terms / 10 docs
      {"bm25 without BM25Reader", "bm25", nullptr, false, 10, "", 10, 0},
      {"bm25 empty index", "bm25", nullptr, false, 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto index = Corpus(c.docs, ReferenceCapabilities{.bm25 = c.bm25_reader});
    auto reader = index.Reader();
    korvi::SearchContext ctx;
    ctx.get_scoring_model = [m = c.model] { return m; };
    ctx.bm25_stats = c.stats;
    // The statistics are asked for directly and also through a new searcher, so a failure has to
    // come out of both with the same text.
    auto m = c.model == "bm25" ? BM25ScoreMetrics(&ctx, "body", *reader) : TFIDFScoreMetrics(*reader);
    auto s = NewTermSearcher(&ctx, *reader, "fox", "body", 1, SearcherOptions{});
    if (!c.error.empty()) {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().text(), c.error);
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->doc_count, c.want_count) << c.name;
    EXPECT_EQ(m->avg_field_length, c.want_avg) << c.name;
    ASSERT_TRUE(s.has_value()) << c.name;
  }
}

TEST(TermSearcher, BM25ScoresWhenAsked) {
  auto index = Corpus(10);
  auto reader = index.Reader();
  korvi::SearchContext ctx;
  ctx.get_scoring_model = [] { return std::string("bm25"); };
  // Differs from the index on purpose of the check: 20 documents instead of 10, and 60 / 20 for an
  // average length of 3.
  ctx.bm25_stats = std::make_shared<korvi::BM25Stats>(korvi::BM25Stats{20, {{"body", 60}}});
  auto s = NewTermSearcher(&ctx, *reader, "fox", "body", 1, SearcherOptions{});
  ASSERT_TRUE(s.has_value());
  DocumentMatchPool pool(1, 0);
  const auto hits = TermDrain(**s, pool);
  ASSERT_EQ(hits.size(), 5u);
  // 20 documents come from the gathered statistics and 5 from the postings themselves: ln(1 + 15.5
  // / 5.5) is about 1.340.
  const double idf = std::log(1 + (20 - 5 + 0.5) / (5 + 0.5));
  const double avg = 3;
  for (const auto& h : hits) {
    const double norm = static_cast<double>(static_cast<float>(1 / std::sqrt(double(h.id % 5 + 4))));
    const double tf = std::sqrt(double(h.id % 3 + 1));
    // Worked back from the rounded norm instead of taken as a whole number, so that it carries the
    // same rounding as the score.
    const double len = 1 / (norm * norm);
    // Document 0 has length 4 and frequency 1: 1.2 × 1.340 over (0.25 + 0.75 × 4 / 3) × 1.2 + 1 =
    // 2.5 gives about 0.643.
    EXPECT_DOUBLE_EQ(h.score, (1.2 * tf * idf) / ((1 - 0.75 + 0.75 * len / avg) * 1.2 + tf)) << h.id;
  }
}

TEST(TermSearcher, OptimizeIsPassedToFoldableReaders) {
  for (bool foldable : {false, true}) {
    auto index = Corpus(6, ReferenceCapabilities{.optimizable = foldable});
    auto reader = index.Reader();
    auto a = NewTermSearcher(nullptr, *reader, "fox", "body", 1, SearcherOptions{});
    auto b = NewTermSearcher(nullptr, *reader, "other", "body", 1, SearcherOptions{});
    // The first searcher starts with no context and gets a new one back if its reader can fold.
    // The call succeeds either way, and a null context is the sign that it cannot.
    auto ctx = (*a)->Optimize("conjunction:unadorned", nullptr);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(*ctx != nullptr, foldable);
    if (!foldable) continue;
    // The second searcher joins the context the first one made; Finish then yields one reader for
    // both terms.
    ctx = (*b)->Optimize("conjunction:unadorned", *ctx);
    auto done = (*ctx)->Finish();
    ASSERT_TRUE(done.has_value() && *done);
    auto* folded = dynamic_cast<korvi::TermFieldReader*>(done->get());
    ASSERT_NE(folded, nullptr);
    // "fox" is on documents 0, 2 and 4 and "other" on all six, so three documents hold both.
    EXPECT_EQ(folded->Count(), 3u);
  }
}

// Over random corpora: hits ascend, match the postings count, and Advance
// lands on the first hit at or after its target.
TEST(TermSearcher, AdvanceAgreesWithNextOnRandomCorpora) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    korvi::testing::RandomIndexOptions o;
    o.seed = seed;
    o.docs = 300;
    o.vocabulary = 30;
    o.nested_every = 7;
    auto index = korvi::testing::RandomIndex(o);
    auto reader = index.Reader();
    DocumentMatchPool pool(2, 0);
    SearchContext ctx{&pool, nullptr, nullptr, nullptr};
    for (const char* term : {"t0", "t3", "t17", "t29"}) {
      auto s = NewTermSearcher(nullptr, *reader, term, "f", 1, SearcherOptions{});
      ASSERT_TRUE(s.has_value());
      const auto all = TermDrain(**s, pool);
      // Without deletions the postings count has to equal the number of hits.
      EXPECT_EQ(all.size(), (*s)->Count()) << term;
      for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].id, all[i].id);
      // Targets run from 0 to 338 in steps of 13, so they fall on matches, between them and near
      // the end of the index.
      for (std::uint64_t target = 0; target < 340; target += 13) {
        // A new searcher for each target, so that each Advance starts before the first posting.
        auto fresh = NewTermSearcher(nullptr, *reader, term, "f", 1, SearcherOptions{});
        auto h = (*fresh)->Advance(ctx, IndexInternalID(target));
        ASSERT_TRUE(h.has_value());
        auto want = std::find_if(all.begin(), all.end(), [&](const TermHit& x) { return x.id >= target; });
        if (want == all.end()) {
          EXPECT_EQ(*h, nullptr);
        } else {
          ASSERT_NE(*h, nullptr);
          EXPECT_EQ((*h)->IndexInternalID.Value(), want->id);
          // Compared exactly: both ways score the same posting with the same settings.
          EXPECT_EQ((*h)->Score, want->score);
          pool.Put(*h);
        }
      }
    }
    // Hits go back to the pool after use, so five hundred-odd steps still need no more than the
    // two it began with.
    EXPECT_LE(pool.AllocatedCount(), 2u);
  }
}

TEST(MatchAllSearcher, EveryLiveDocumentWithConstantScore) {
  auto index = Corpus(5);
  // The deleted document leaves a gap in the internal numbers, which the list of IDs below shows.
  index.Delete("d2");
  auto reader = index.Reader();
  auto s = NewMatchAllSearcher(nullptr, *reader, 3, SearcherOptions{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Count(), 4u);
  // The square of the boost, 3 × 3.
  EXPECT_EQ((*s)->Weight(), 9);
  EXPECT_EQ((*s)->DocumentMatchPoolSize(), 1);
  DocumentMatchPool pool(1, 0);
  auto hits = TermDrain(**s, pool);
  std::vector<std::uint64_t> ids;
  for (const auto& h : hits) {
    ids.push_back(h.id);
    // The boost of 3 does not show in the score as long as no query norm has been set.
    EXPECT_EQ(h.score, 1);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 3, 4}));

  auto again = NewMatchAllSearcher(nullptr, *reader, 2, SearcherOptions{});
  (*again)->SetQueryNorm(0.25);
  SearchContext ctx{&pool, nullptr, nullptr, nullptr};
  // Document 2 is the deleted one, so the step goes on to 3.
  auto h = (*again)->Advance(ctx, IndexInternalID(2));
  ASSERT_TRUE(h.has_value() && *h);
  EXPECT_EQ((*h)->IndexInternalID.Value(), 3u);
  // Boost times query norm: 2 × 0.25.
  EXPECT_EQ((*h)->Score, 0.5);
  pool.Put(*h);

  ReferenceIndex empty;
  auto er = empty.Reader();
  auto e = NewMatchAllSearcher(nullptr, *er, 1, SearcherOptions{});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Count(), 0u);
  EXPECT_TRUE(TermDrain(**e, pool).empty());
}

TEST(MatchNoneSearcher, MatchesNothing) {
  ReferenceIndex index;
  // One document is present, so finding nothing is the searcher's doing and not that of an empty
  // index.
  index.AddDocument("a");
  auto reader = index.Reader();
  auto s = NewMatchNoneSearcher(*reader);
  ASSERT_TRUE(s.has_value());
  DocumentMatchPool pool(0, 0);
  SearchContext ctx{&pool, nullptr, nullptr, nullptr};
  EXPECT_EQ(*(*s)->Next(ctx), nullptr);
  EXPECT_EQ(*(*s)->Advance(ctx, IndexInternalID(0)), nullptr);
  EXPECT_EQ((*s)->DocumentMatchPoolSize(), 0);
  EXPECT_EQ((*s)->Count(), 0u);
  EXPECT_EQ((*s)->Weight(), 0);
  // The pool began empty and stays so: neither step may take a hit from it.
  EXPECT_EQ(pool.AllocatedCount(), 0u);
}

}  // namespace
}  // namespace korvi::search::searcher
