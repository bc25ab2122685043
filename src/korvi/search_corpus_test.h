// Test support: a fixed corpus of articles and the end-to-end search check
// run against it, in memory and on disk.
#ifndef KORVI_SEARCH_CORPUS_TEST_H_
#define KORVI_SEARCH_CORPUS_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "korvi/hit_fields.h"
#include "korvi/index_impl.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/sort/sort.h"
#include "korvi/test_env_test.h"

namespace korvi::testenv {

// Generates articles from a seeded engine and works out from them, by plain loops, what a search
// must return. Corpus builds the documents; MatchesByDateDesc picks and orders the expected
// matches with HasWord; CheckEndToEndSearch runs the query and compares each hit, total and facet
// with that list. The index passed in must already hold the same articles as the corpus passed
// with it. DayText ties the two sides together, since it turns an article's day number into the
// text expected in sort values and loaded fields.
inline constexpr int kCorpusSize = 5000;
inline const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
inline const char* const kCategories[] = {"news", "sport", "tech", "arts", "travel"};

// A fixed corpus: every date distinct; "zulu" in exactly 5 documents and
// "yankee" in exactly 10.
inline std::vector<Article> Corpus() {
  std::vector<Article> out;
  // The order of draws is part of the corpus: word count, words, category, then rank. An added,
  // dropped or moved draw changes this document and those after it. Plain remainders keep the
  // result the same across standard libraries, which the library's distributions would not.
  std::mt19937 rng(20261214);
  for (int i = 0; i < kCorpusSize; ++i) {
    Article a;
    a.id = "doc" + std::to_string(i);
    a.title = "Article " + std::to_string(i);
    // Between 3 and 12 words, before the marker words below.
    const int words = 3 + static_cast<int>(rng() % 10);
    for (int w = 0; w < words; ++w) {
      if (w > 0) a.body += ' ';
      a.body += kWords[rng() % std::size(kWords)];
    }
    if (i % 1000 == 0) a.body += " zulu";
    if (i % 500 == 0) a.body += " yankee";
    a.category = kCategories[rng() % std::size(kCategories)];
    // 7919 shares no factor with 5000, so the days are a permutation of 0 to 4999, out of step
    // with arrival: documents 0, 1 and 2 get days 0, 2919 and 838. A corpus size that is a
    // multiple of 7919 would break this.
    a.day = (static_cast<std::int64_t>(i) * 7919) % kCorpusSize;
    a.rank = static_cast<double>(rng() % 100);
    out.push_back(std::move(a));
  }
  return out;
}

// The cost and the values of `fields` (less `omit`) of the hit `found`, as
// a page of answers loads them, on a fresh hit.
inline std::pair<std::uint64_t, search::FieldValueMap> LoadFieldsOf(
    const search::DocumentMatch& found, std::vector<std::string> fields, const std::vector<std::string>& omit,
    IndexReader& reader) {
  auto req = NewSearchRequestOptions(nullptr, 10, 0, false);
  req.Fields = std::move(fields);
  req.OmitFields = omit;
  search::DocumentMatch hit;
  // Only the two identifiers are copied, so values already loaded on the found hit cannot show up
  // in the result.
  hit.ID = found.ID;
  hit.IndexInternalID = found.IndexInternalID;
  auto cost = LoadAndHighlightFields(hit, req, "", reader, nullptr);
  EXPECT_TRUE(cost.has_value()) << cost.error().text();
  // A failed load is recorded as a test failure and still returns, with cost 0.
  return {cost.value_or(0), hit.Fields};
}

// Matches whole words split at single spaces, so "alph" is not found in "alpha bravo".
inline bool HasWord(const std::string& body, std::string_view word) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find(' ', pos);
    if (end == std::string::npos) end = body.size();
    if (std::string_view(body).substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

inline std::string DayText(std::int64_t day) {
  const auto base = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  return vesko::FormatRFC3339(std::chrono::time_point_cast<vesko::TimePoint::duration>(base + std::chrono::days{day}));
}

// Sorting by the date field, read back as dates.
inline search::SortOrder ByDate(bool desc) {
  search::SortOrder order;
  order.Append(std::make_unique<search::SortField>("date", desc, search::SortFieldType::kDate));
  return order;
}

inline search::query::QueryPtr Term(std::string term, std::string field = "body") {
  auto q = std::make_shared<search::query::TermQuery>(std::move(term));
  q->FieldVal = std::move(field);
  return q;
}

// The matches of `word` in the body, latest date first.
inline std::vector<const Article*> MatchesByDateDesc(const std::vector<Article>& corpus, std::string_view word) {
  // The pointers refer into the caller's corpus, which must outlive them and not be resized.
  std::vector<const Article*> out;
  for (const auto& a : corpus) {
    if (HasWord(a.body, word)) out.push_back(&a);
  }
  // Distinct days leave no ties, so the unstable sort has only one possible result.
  std::sort(out.begin(), out.end(), [](const Article* x, const Article* y) { return x->day > y->day; });
  return out;
}

// A term query with a facet, a sort by date, a page from 5 and highlighting,
// checked against a brute-force walk over the corpus.
inline void CheckEndToEndSearch(IndexImpl& index, const std::vector<Article>& corpus) {
  auto req = NewSearchRequestOptions(Term("delta"), 10, 5, false);
  req.SortByCustom(testenv::ByDate(true));
  req.AddFacet("categories", NewFacetRequest("category", 10));
  req.Highlight = NewHighlight();
  req.Highlight->AddField("body");
  req.Fields = {"title", "date"};
  ASSERT_TRUE(req.Validate().has_value());

  auto res = index.Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();

  const auto want = MatchesByDateDesc(corpus, "delta");
  // The page below reads want[5] to want[14], so this guard also keeps the indexing in range.
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(res->Total, want.size());
  EXPECT_EQ(res->TotalRelation, "eq");
  ASSERT_EQ(res->Hits.size(), 10u);
  std::map<std::string, std::int64_t> want_facet;
  // Counted over all matches, not just the page; the facet's size of 10 leaves room for all five
  // categories.
  for (const Article* a : want) ++want_facet[a->category];
  for (std::size_t i = 0; i < 10; ++i) {
    const Article& a = *want[5 + i];
    const auto& hit = *res->Hits[i];
    SCOPED_TRACE(a.id);
    EXPECT_EQ(hit.ID, a.id);
    EXPECT_EQ(hit.Index, index.Name());
    EXPECT_GT(hit.Score, 0);
    ASSERT_EQ(hit.DecodedSort.size(), 1u);
    EXPECT_EQ(hit.DecodedSort[0], DayText(a.day));
    ASSERT_TRUE(hit.Fields.contains("title"));
    EXPECT_EQ(hit.Fields.at("title"), search::FieldValue(a.title));
    EXPECT_EQ(hit.Fields.at("date"), search::FieldValue(DayText(a.day)));
    // The body is highlighted but not among the requested fields, so it must give a fragment
    // without being returned as a value.
    EXPECT_FALSE(hit.Fields.contains("body"));
    ASSERT_EQ(hit.Fragments.count("body"), 1u);
    ASSERT_EQ(hit.Fragments.at("body").size(), 1u);
    EXPECT_NE(hit.Fragments.at("body")[0].find("<mark>delta</mark>"), std::string::npos);
  }
  ASSERT_TRUE(res->Facets.has_value());
  // Kept in a local because the facet reference below points into it.
  const auto facet_json = res->Facets->ToJSON();
  const auto& facet = facet_json.at("categories");
  EXPECT_EQ(facet.at("total").get<std::int64_t>(), static_cast<std::int64_t>(want.size()));
  std::map<std::string, std::int64_t> got_facet;
  for (const auto& t : facet.at("terms")) got_facet[t.at("term").get<std::string>()] = t.at("count").get<std::int64_t>();
  EXPECT_EQ(got_facet, want_facet);
}

}  // namespace korvi::testenv

#endif  // KORVI_SEARCH_CORPUS_TEST_H_
