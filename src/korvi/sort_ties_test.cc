// Pages of a sorted search over an index whose documents tie on most sort
// keys are exactly the slices of the whole sorted result: hits, scores, sort
// values, totals and facets, and paging after a hit's values continues the
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index_impl.h"
#include "korvi/segmented_index_test.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

constexpr int kSortTiesDocs = 480;

// Few distinct dates, ranks and categories; bodies of two lengths, so that
// scores tie in large groups too. Ids run in an order unrelated to arrival.
Value SortTiesDoc(int i) {
  const auto base = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  const vesko::TimePoint t =
      std::chrono::time_point_cast<vesko::TimePoint::duration>(base + std::chrono::days{(i / 40) % 6});
  std::string body = i % 2 == 0 ? "alpha bravo" : "alpha bravo charlie delta";
  if (i % 9 == 0) body += " alpha";
  return Value::Map({{"title", Value::Text("page")},
                     {"body", Value::Text(std::move(body))},
                     {"category", Value::Text(fmt::format("c{}", i % 4))},
                     {"date", Value::Time(analysis::datetime::Instant::FromTimePoint(t))},
                     {"rank", Value::Float(static_cast<double>(i % 3))}});
}

std::string SortTiesID(int i) { return fmt::format("p{:04}", (i * 7919) % kSortTiesDocs); }

struct SortTiesRun {
  std::vector<std::string> hits;
  std::vector<std::vector<std::string>> after;  // each hit's values to page after it
  std::uint64_t total = 0;
  std::string facets;
};

class SortTiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testenv::RegisterAll();
    tmp_ = new vesko::testing::TempDir();
    // Four batches make four segments, and merges stay off: hits that tie
    // on every key come in the order of the segments' document numbers, so a
    // background merge between the whole search and a page of it would
    // reorder the ties between the two. The index is reopened before the
    // searches for the same reason: on a busy machine the persister may
    // still be folding in-memory segments of the last batches into one file
    // (placed after the files already saved) while the searches run.
    testenv::SegmentedIndexPlan plan;
    plan.reopen = true;
    plan.mapping = testenv::ArticleMapping();
    plan.per_batch = kSortTiesDocs / 4;
    plan.id = SortTiesID;
    plan.doc = SortTiesDoc;
    ASSERT_NO_FATAL_FAILURE(testenv::BuildSegmentedIndex((fs::path(tmp_->path()) / "idx").string(), plan, &index_));
  }
  static void TearDownTestSuite() {
    testenv::DropSegmentedIndex(index_);
    delete tmp_;
  }

  static SortTiesRun Run(const std::shared_ptr<search::query::Query>& query, const std::vector<std::string>& sort,
                         std::int64_t size, std::int64_t from, const std::vector<std::string>* after) {
    SortTiesRun run;
    auto req = NewSearchRequestOptions(query, size, from, false);
    req.SortBy(std::span<const std::string>(sort));
    if (after != nullptr) req.SetSearchAfter(*after);
    req.AddFacet("categories", NewFacetRequest("category", 10));
    auto res = index_->Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    if (!res) return run;
    run.total = res->Total;
    for (const auto& hit : res->Hits) {
      run.hits.push_back(fmt::format("{} score={} sort=[{}] decoded=[{}]", hit->ID, hit->Score,
                                     fmt::join(hit->Sort, "|"), fmt::join(hit->DecodedSort, "|")));
      run.after.push_back(testenv::SearchAfterValues(*hit, sort));
    }
    if (res->Facets) run.facets = res->Facets->results.at("categories").ToJSON().dump();
    return run;
  }

  static vesko::testing::TempDir* tmp_;
  static IndexImpl* index_;
};
vesko::testing::TempDir* SortTiesTest::tmp_ = nullptr;
IndexImpl* SortTiesTest::index_ = nullptr;

TEST_F(SortTiesTest, PagesAreSlicesOfTheWholeOrder) {
  struct QueryCase {
    const char* name;
    std::shared_ptr<search::query::Query> query;
  };
  auto alpha = search::query::NewTermQuery("alpha");
  alpha->SetField("body");
  const std::vector<QueryCase> queries = {{"every document", search::query::NewMatchAllQuery()},
                                          {"term", alpha}};
  const std::vector<std::vector<std::string>> sorts = {
      {"-_score", "-date", "_id"}, {"-date", "_id"}, {"rank", "-_id"}, {"-rank"}, {"_score", "category", "-_id"},
      {"_id"}};
  struct Page {
    std::int64_t size, from;
  };
  const Page pages[] = {{10, 0}, {7, 13}, {1, 0}, {40, 100}, {10, 475}};
  for (const auto& q : queries) {
    for (const auto& sort : sorts) {
      SCOPED_TRACE(fmt::format("{}, sort {}", q.name, fmt::join(sort, ",")));
      const SortTiesRun whole = Run(q.query, sort, kSortTiesDocs, 0, nullptr);
      ASSERT_EQ(whole.hits.size(), static_cast<std::size_t>(kSortTiesDocs));
      ASSERT_EQ(whole.total, static_cast<std::uint64_t>(kSortTiesDocs));
      for (const Page& p : pages) {
        const SortTiesRun page = Run(q.query, sort, p.size, p.from, nullptr);
        const auto from = static_cast<std::size_t>(std::min<std::int64_t>(p.from, kSortTiesDocs));
        const auto to = static_cast<std::size_t>(std::min<std::int64_t>(p.from + p.size, kSortTiesDocs));
        EXPECT_EQ(page.hits, std::vector<std::string>(whole.hits.begin() + from, whole.hits.begin() + to))
            << "size " << p.size << " from " << p.from;
        EXPECT_EQ(page.total, whole.total);
        EXPECT_EQ(page.facets, whole.facets);
      }
      // Without a last key that separates every hit, the page after a hit
      // may hold hits equal to it; with one it continues the order exactly.
      const bool total_order = sort.back() == "_id" || sort.back() == "-_id";
      for (std::size_t at : {0u, 20u, 250u}) {
        const SortTiesRun next = Run(q.query, sort, 9, 0, &whole.after[at]);
        EXPECT_EQ(next.total, whole.total);
        if (total_order) {
          EXPECT_EQ(next.hits, std::vector<std::string>(whole.hits.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                        whole.hits.begin() + static_cast<std::ptrdiff_t>(at) + 10))
              << "after hit " << at;
        }
      }
    }
  }
}

TEST_F(SortTiesTest, OrderAndValuesFollowTheDocuments) {
  // The order and sort values worked out from the documents themselves:
  // a date's value is its full-precision term (of the sixteen indexed), a
  // number's too, and the id breaks every tie.
  struct Expected {
    std::int64_t date_ns;
    double rank;
    std::string id;
  };
  std::vector<Expected> docs;
  const auto base = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  for (int i = 0; i < kSortTiesDocs; ++i) {
    const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(base + std::chrono::days{(i / 40) % 6});
    docs.push_back({t.time_since_epoch().count(), static_cast<double>(i % 3), SortTiesID(i)});
  }
  struct Case {
    std::vector<std::string> sort;
    bool by_date;  // else by rank
    bool desc;
    bool id_desc;
  };
  const Case cases[] = {
      {{"-date", "_id"}, true, true, false},  {{"date", "-_id"}, true, false, true},
      {{"-rank", "_id"}, false, true, false}, {{"rank", "-_id"}, false, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("sort {}", fmt::join(tc.sort, ",")));
    std::vector<Expected> want = docs;
    std::sort(want.begin(), want.end(), [&](const Expected& a, const Expected& b) {
      const double x = tc.by_date ? static_cast<double>(a.date_ns) : a.rank;
      const double y = tc.by_date ? static_cast<double>(b.date_ns) : b.rank;
      if (x != y) return tc.desc ? x > y : x < y;
      return tc.id_desc ? a.id > b.id : a.id < b.id;
    });
    for (std::int64_t size : {std::int64_t{10}, std::int64_t{kSortTiesDocs}}) {
      auto req = NewSearchRequestOptions(search::query::NewMatchAllQuery(), size, 0, false);
      req.SortBy(std::span<const std::string>(tc.sort));
      auto res = index_->Search(req);
      ASSERT_TRUE(res.has_value()) << res.error().text();
      ASSERT_EQ(res->Hits.size(), static_cast<std::size_t>(size));
      EXPECT_EQ(res->Total, static_cast<std::uint64_t>(kSortTiesDocs));
      for (std::size_t n = 0; n < res->Hits.size(); ++n) {
        const auto& hit = *res->Hits[n];
        ASSERT_EQ(hit.ID, want[n].id) << "hit " << n << " of " << size;
        ASSERT_EQ(hit.Sort.size(), 2u);
        const auto value = numeric::PrefixCodedInt64(hit.Sort[0]);
        ASSERT_TRUE(value.has_value()) << "hit " << n;
        if (tc.by_date) {
          EXPECT_EQ(*value, want[n].date_ns) << "hit " << n;
        } else {
          EXPECT_EQ(numeric::Int64ToFloat64(*value), want[n].rank) << "hit " << n;
        }
        // Full precision: the shift byte of shift 0.
        EXPECT_EQ(static_cast<unsigned char>(hit.Sort[0][0]), numeric::kShiftStartInt64) << "hit " << n;
        EXPECT_EQ(hit.Sort[1], want[n].id);
      }
    }
  }
}

}  // namespace
}  // namespace korvi
