// The members of a fan-out search share the best hit any of them leaves out
// of its page, and leave out what it outdoes. The merged pages must be
// exactly those of the members' whole results merged: the slices of the
// whole order, with the same totals and best score, for orders led by a
// score that ties everywhere or nowhere, by a field with ties, through
// nested aliases and after a hit's values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvi/alias/alias.h"
#include "korvi/batch.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

using testenv::Article;

constexpr int kPerMember = 900;

// Dates in few days (ties), ranks in few values, bodies whose length and
// repeats vary, so that a term's score differs from page to page.
std::shared_ptr<IndexImpl> Member(const std::string& name, int seed) {
  testenv::RegisterAll();
  auto made = NewIndexUsing("", testenv::ArticleMapping(), "brenix", "lindel", nullptr);
  EXPECT_TRUE(made.has_value()) << made.error().text();
  if (!made) return nullptr;
  std::shared_ptr<IndexImpl> index = std::move(*made);
  index->SetName(name);
  // Two batches: two segments.
  for (int half = 0; half < 2; ++half) {
    auto b = index->NewBatch();
    for (int i = half * kPerMember / 2; i < (half + 1) * kPerMember / 2; ++i) {
      const int n = i * 31 + seed;
      std::string body = "alpha";
      for (int r = 0; r < n % 4; ++r) body += " alpha";
      for (int r = 0; r < n % 7; ++r) body += " filler";
      const Article a{fmt::format("{}-{:04}", name, (i * 577) % kPerMember), "page", body, "c", (n / 3) % 9,
                      static_cast<double>(n % 5)};
      EXPECT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    }
    auto st = index->Batch(*b);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  return index;
}

struct Page {
  std::vector<std::string> hits;  // id, score and sort values
  std::vector<std::vector<std::string>> after;
  std::uint64_t total = 0;
  double max_score = 0;
};

Page SearchPage(IndexHandle& alias, const std::shared_ptr<search::query::Query>& query,
         const std::vector<std::string>& sort, std::int64_t size, std::int64_t from,
         const std::vector<std::string>* after = nullptr) {
  Page page;
  auto req = NewSearchRequestOptions(query, size, from, false);
  req.SortBy(std::span<const std::string>(sort));
  if (after != nullptr) req.SetSearchAfter(*after);
  auto res = alias.Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (!res) return page;
  page.total = res->Total;
  page.max_score = res->MaxScore;
  for (const auto& hit : res->Hits) {
    page.hits.push_back(fmt::format("{} {} [{}]", hit->ID, hit->Score, fmt::join(hit->Sort, "|")));
    page.after.push_back(testenv::SearchAfterValues(*hit, sort));
  }
  return page;
}

TEST(SharedBoundaryTest, PagesAreSlicesOfTheMergedWhole) {
  auto m0 = Member("m0", 0);
  auto m1 = Member("m1", 1);
  auto m2 = Member("m2", 2);
  auto m3 = Member("m3", 3);
  ASSERT_TRUE(m0 && m1 && m2 && m3);
  auto flat = NewIndexAlias({m0, m1, m2, m3});
  auto nested = NewIndexAlias({NewIndexAlias({m0, m1}), m2, NewIndexAlias({m3})});
  struct Alias {
    const char* name;
    IndexHandle* alias;
  };
  const Alias aliases[] = {{"flat", flat.get()}, {"nested", nested.get()}};

  auto alpha = search::query::NewTermQuery("alpha");
  alpha->SetField("body");
  const std::shared_ptr<search::query::Query> queries[] = {search::query::NewMatchAllQuery(), alpha};
  const std::vector<std::vector<std::string>> sorts = {
      {"-_score", "-date", "_id"}, {"-_score", "_id"}, {"-date", "_id"}, {"rank", "-date", "-_id"}};
  struct Slice {
    std::int64_t size, from;
  };
  const Slice slices[] = {{10, 0}, {10, 37}, {3, 0}, {60, 700}};
  constexpr int kAll = 4 * kPerMember;
  for (const Alias& a : aliases) {
    for (const auto& query : queries) {
      for (const auto& sort : sorts) {
        SCOPED_TRACE(fmt::format("{} alias, sort {}", a.name, fmt::join(sort, ",")));
        // The whole order fills no page: nothing is left out, nothing shared.
        const Page whole = SearchPage(*a.alias, query, sort, kAll, 0);
        ASSERT_EQ(whole.hits.size(), static_cast<std::size_t>(kAll));
        // Members run on several threads: each page a few times over.
        for (int round = 0; round < 3; ++round) {
          for (const Slice& s : slices) {
            const Page page = SearchPage(*a.alias, query, sort, s.size, s.from);
            EXPECT_EQ(page.hits, std::vector<std::string>(whole.hits.begin() + s.from,
                                                          whole.hits.begin() + s.from + s.size))
                << "size " << s.size << " from " << s.from;
            EXPECT_EQ(page.total, whole.total);
            EXPECT_EQ(page.max_score, whole.max_score);
          }
          for (std::size_t at : {0u, 25u, 1000u}) {
            const Page next = SearchPage(*a.alias, query, sort, 10, 0, &whole.after[at]);
            EXPECT_EQ(next.hits, std::vector<std::string>(whole.hits.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                          whole.hits.begin() + static_cast<std::ptrdiff_t>(at) + 11))
                << "after hit " << at;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvi
