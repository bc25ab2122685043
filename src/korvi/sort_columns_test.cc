// A search that sorts many hits by a field reads the field's values from a
// column kept with each segment, made once the search has read a dozen or
// so of them hit by hit; later searches read a column made before from
// their first hit. The order and values must be those of the
// hit-by-hit reading: against a search that reads every hit's values itself
// (one with a facet), and against the order worked out from the documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index_impl.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/sort/sort.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

constexpr int kPerBatch = 700;
constexpr int kBatches = 3;
constexpr int kDocs = kPerBatch * kBatches;

bool HasDate(int i) { return i % 7 != 0; }
std::int64_t DateNanos(int i) {
  const auto base = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(base + std::chrono::hours{(i * 37) % 50});
  return t.time_since_epoch().count();
}
std::string ColumnsID(int i) { return fmt::format("d{:05}", (i * 7919) % 100003); }

// Dates with many ties and some missing; one rank or several (a list), so
// that the sort modes choose differently; categories with some missing.
Value ColumnsDoc(int i) {
  std::vector<std::pair<std::string, Value>> fields = {{"title", Value::Text("page")},
                                                       {"body", Value::Text(i % 3 == 0 ? "alpha" : "alpha bravo")}};
  if (HasDate(i)) {
    const vesko::TimePoint t{std::chrono::nanoseconds(DateNanos(i))};
    fields.emplace_back("date", Value::Time(analysis::datetime::Instant::FromTimePoint(t)));
  }
  if (i % 4 == 0) {
    fields.emplace_back("rank", Value::List({Value::Float(i % 5), Value::Float(-(i % 3)), Value::Float(i % 11)}));
  } else {
    fields.emplace_back("rank", Value::Float(i % 6));
  }
  if (i % 11 != 0) fields.emplace_back("category", Value::Text(fmt::format("c{}", i % 9)));
  return Value::Map(std::move(fields));
}

class SortColumnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testenv::RegisterAll();
    tmp_ = new vesko::testing::TempDir();
    testenv::SegmentedIndexPlan plan;
    plan.mapping = testenv::ArticleMapping();
    plan.batches = kBatches;
    plan.per_batch = kPerBatch;
    plan.id = ColumnsID;
    plan.doc = ColumnsDoc;
    for (int i = 5; i < kDocs; i += 13) plan.deleted.push_back(i);
    ASSERT_NO_FATAL_FAILURE(testenv::BuildSegmentedIndex((fs::path(tmp_->path()) / "idx").string(), plan, &index_));
  }
  static void TearDownTestSuite() {
    testenv::DropSegmentedIndex(index_);
    delete tmp_;
  }

  static search::SortOrder Order(const std::vector<nlohmann::json>& keys) {
    search::SortOrder order;
    for (const auto& k : keys) {
      if (k.is_string()) {
        order.Append(search::ParseSearchSortString(k.get<std::string>()));
      } else {
        auto parsed = search::ParseSearchSortObj(k);
        EXPECT_TRUE(parsed.has_value()) << k.dump();
        if (parsed) order.Append(std::move(*parsed));
      }
    }
    return order;
  }

  // Each hit as id and sort values; with `facet` every hit's values are
  // read together with the facet's, never from a column.
  static std::vector<std::string> Run(const std::shared_ptr<search::query::Query>& query,
                                      const std::vector<nlohmann::json>& keys, std::int64_t size, std::int64_t from,
                                      bool facet, std::uint64_t* total = nullptr) {
    auto req = NewSearchRequestOptions(query, size, from, false);
    req.SortByCustom(Order(keys));
    if (facet) req.AddFacet("categories", NewFacetRequest("category", 3));
    auto res = index_->Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    std::vector<std::string> out;
    if (!res) return out;
    if (total != nullptr) *total = res->Total;
    for (const auto& hit : res->Hits) {
      out.push_back(fmt::format("{} [{}] [{}]", hit->ID, fmt::join(hit->Sort, "|"), fmt::join(hit->DecodedSort, "|")));
    }
    return out;
  }

  static vesko::testing::TempDir* tmp_;
  static IndexImpl* index_;
};
vesko::testing::TempDir* SortColumnsTest::tmp_ = nullptr;
IndexImpl* SortColumnsTest::index_ = nullptr;

const std::vector<std::vector<nlohmann::json>>& ColumnSorts() {
  static const std::vector<std::vector<nlohmann::json>> sorts = {
      {"-date", "_id"},
      {"date", "-_id"},
      {"-_score", "-date", "_id"},
      {"category", "rank", "_id"},
      {"-rank", "_id"},
      {{{"by", "field"}, {"field", "rank"}, {"mode", "max"}}, "_id"},
      {{{"by", "field"}, {"field", "rank"}, {"mode", "min"}, {"desc", true}}, "-_id"},
      {{{"by", "field"}, {"field", "date"}, {"missing", "first"}, {"type", "date"}}, "_id"},
      {{{"by", "field"}, {"field", "category"}, {"missing", "first"}, {"desc", true}, {"type", "string"}}, "_id"},
      {{{"by", "field"}, {"field", "rank"}, {"type", "string"}}, "_id"},
  };
  return sorts;
}

TEST_F(SortColumnsTest, ColumnValuesAreTheVisitedValues) {
  auto alpha = search::query::NewTermQuery("alpha");
  alpha->SetField("body");
  auto bravo = search::query::NewTermQuery("bravo");
  bravo->SetField("body");
  // Few hits (fewer than make a column) read the columns the searches
  // before made.
  std::vector<std::string> few_ids;
  for (int i = 0; i < kDocs; i += 211) few_ids.push_back(ColumnsID(i));
  auto few = search::query::NewDocIDQuery(few_ids);
  const std::shared_ptr<search::query::Query> queries[] = {search::query::NewMatchAllQuery(), alpha, bravo, few};
  struct Page {
    std::int64_t size, from;
  };
  const Page pages[] = {{10, 0}, {25, 1000}, {kDocs, 0}};
  for (const auto& query : queries) {
    for (const auto& keys : ColumnSorts()) {
      for (const Page& p : pages) {
        SCOPED_TRACE(fmt::format("sort {} size {} from {}", nlohmann::json(keys).dump(), p.size, p.from));
        std::uint64_t total_column = 0;
        std::uint64_t total_visited = 0;
        const auto by_column = Run(query, keys, p.size, p.from, false, &total_column);
        const auto visited = Run(query, keys, p.size, p.from, true, &total_visited);
        if (p.from == 0) {
          EXPECT_FALSE(by_column.empty());
        }
        EXPECT_EQ(by_column, visited);
        EXPECT_EQ(total_column, total_visited);
      }
    }
  }
}

TEST_F(SortColumnsTest, NewestFirstFollowsTheDocuments) {
  // Live documents by date, newest first, those without a date last, the
  // id breaking ties: worked out from the documents.
  struct Doc {
    bool has;
    std::int64_t date;
    std::string id;
  };
  std::vector<Doc> want;
  for (int i = 0; i < kDocs; ++i) {
    if (i >= 5 && (i - 5) % 13 == 0) continue;  // deleted
    want.push_back({HasDate(i), HasDate(i) ? DateNanos(i) : 0, ColumnsID(i)});
  }
  std::sort(want.begin(), want.end(), [](const Doc& a, const Doc& b) {
    if (a.has != b.has) return a.has;
    if (a.date != b.date) return a.date > b.date;
    return a.id < b.id;
  });
  const auto hits = Run(search::query::NewMatchAllQuery(), {"-date", "_id"}, kDocs, 0, false);
  ASSERT_EQ(hits.size(), want.size());
  for (std::size_t n = 0; n < hits.size(); ++n) {
    ASSERT_TRUE(hits[n].starts_with(want[n].id + " ")) << "hit " << n << ": " << hits[n];
  }
}

TEST_F(SortColumnsTest, LaterSegmentsAndDeletesAreSeen) {
  // A column made for the first segments serves a later snapshot too: the
  // new segment gets its own part and deleted documents stay out.
  const std::vector<nlohmann::json> keys = {"-date", "_id"};
  ASSERT_EQ(Run(search::query::NewMatchAllQuery(), keys, 10, 0, false),
            Run(search::query::NewMatchAllQuery(), keys, 10, 0, true));
  auto b = index_->NewBatch();
  for (int i = kDocs; i < kDocs + 300; ++i) ASSERT_TRUE(b->Index(ColumnsID(i), ColumnsDoc(i)).has_value());
  for (int i = 1; i < kDocs; i += 17) b->Delete(ColumnsID(i));
  ASSERT_TRUE(index_->Batch(*b).has_value());
  for (const auto& sort : ColumnSorts()) {
    SCOPED_TRACE(nlohmann::json(sort).dump());
    const auto by_column = Run(search::query::NewMatchAllQuery(), sort, kDocs + 300, 0, false);
    EXPECT_EQ(by_column, Run(search::query::NewMatchAllQuery(), sort, kDocs + 300, 0, true));
    for (int i = 1; i < kDocs; i += 17) {
      const std::string gone = ColumnsID(i) + " ";
      EXPECT_TRUE(std::none_of(by_column.begin(), by_column.end(),
                               [&](const std::string& h) { return h.starts_with(gone); }))
          << ColumnsID(i);
    }
  }
}

}  // namespace
}  // namespace korvi
