// The filter clause of the boolean query: candidates are kept exactly when
// the filter matches them; the filter's searcher only ever moves forward,
// is started once, and hands every hit it passes back to the pool.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/search/query/compound_query.h"
#include "korvi/search/searcher/disjunction_test_support.h"

namespace korvi::search::query {
namespace {

using searcher::testing::Drive;
using searcher::testing::EmptyReader;
using searcher::testing::ListSearcher;
using searcher::testing::ListStats;
using Ids = std::vector<std::uint64_t>;

struct DriveLog {
  int nexts = 0;
  Ids advances;  // targets, in call order
  ListStats list;
};

// A list searcher that records how it is driven.
class LoggingSearcher final : public search::Searcher {
 public:
  LoggingSearcher(Ids ids, std::shared_ptr<DriveLog> log, std::optional<std::uint64_t> fail_at)
      : inner_(std::move(ids), 1.0, 1.0, std::shared_ptr<ListStats>(log, &log->list)), log_(std::move(log)) {
    if (fail_at) inner_.FailAt(*fail_at);
  }
  vesko::Result<DocumentMatch*> Next(search::SearchContext& ctx) override {
    ++log_->nexts;
    return inner_.Next(ctx);
  }
  vesko::Result<DocumentMatch*> Advance(search::SearchContext& ctx, korvi::IndexInternalID id) override {
    log_->advances.push_back(id.Value());
    return inner_.Advance(ctx, id);
  }
  vesko::Status Close() override { return inner_.Close(); }
  std::uint64_t Count() const override { return inner_.Count(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { inner_.SetQueryNorm(norm); }
  std::size_t Size() const override { return sizeof(*this); }
  double Weight() const override { return 1; }

 private:
  ListSearcher inner_;
  std::shared_ptr<DriveLog> log_;
};

class ListQ final : public Query {
 public:
  ListQ(Ids ids, std::shared_ptr<DriveLog> log, std::optional<std::uint64_t> fail_at = std::nullopt)
      : ids_(std::move(ids)), log_(std::move(log)), fail_at_(fail_at) {}
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext*, korvi::IndexReader&,
                                                            const IndexMapping*,
                                                            const SearcherOptions&) const override {
    return std::make_unique<LoggingSearcher>(ids_, log_, fail_at_);
  }

 private:
  Ids ids_;
  std::shared_ptr<DriveLog> log_;
  std::optional<std::uint64_t> fail_at_;
};

Ids Range(std::uint64_t n, std::uint64_t step) {
  Ids ids;
  for (std::uint64_t i = 0; i < n; i += step) ids.push_back(i);
  return ids;
}

TEST(BooleanFilterTest, KeepsCandidatesTheFilterMatchesMovingForwardOnly) {
  struct Case {
    const char* name;
    Ids candidates;
    Ids filter;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"interleaved", {1, 3, 5, 7, 9}, {0, 3, 4, 9, 12}, {3, 9}},
      {"filter ends first", {2, 4, 6, 8}, {2, 4}, {2, 4}},
      {"filter starts after every candidate", {1, 2, 3}, {10, 11}, {}},
      {"empty filter", {1, 2, 3}, {}, {}},
      {"filter holds every candidate", {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"candidate between filter hits", {5}, {4, 6}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto must_log = std::make_shared<DriveLog>();
    auto filter_log = std::make_shared<DriveLog>();
    auto b = NewBooleanQuery({std::make_shared<ListQ>(c.candidates, must_log)}, {}, {});
    b->AddFilter(std::make_shared<ListQ>(c.filter, filter_log));
    auto s = b->Searcher(nullptr, EmptyReader(), nullptr, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    Drive drive;
    auto ids = drive.Ids(**s);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, c.want);
    ASSERT_TRUE((*s)->Close());

    // Started once with Next, then only advanced to ever larger targets
    // that lie beyond the hit it held.
    EXPECT_EQ(filter_log->nexts, c.candidates.empty() ? 0 : 1);
    EXPECT_FALSE(filter_log->list.moved_back);
    for (std::size_t i = 1; i < filter_log->advances.size(); ++i) {
      EXPECT_LT(filter_log->advances[i - 1], filter_log->advances[i]);
    }
  }
}

TEST(BooleanFilterTest, PassedFilterHitsGoBackToThePool) {
  // Thousands of candidates against a dense filter: if passed filter hits
  // were kept, the pool would have to grow with the number of documents.
  auto must_log = std::make_shared<DriveLog>();
  auto filter_log = std::make_shared<DriveLog>();
  auto b = NewBooleanQuery({std::make_shared<ListQ>(Range(5000, 2), must_log)}, {}, {});
  b->AddFilter(std::make_shared<ListQ>(Range(5000, 3), filter_log));
  auto s = b->Searcher(nullptr, EmptyReader(), nullptr, SearcherOptions{});
  ASSERT_TRUE(s);
  Drive drive;
  auto ids = drive.Ids(**s);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), Range(5000, 6).size());
  EXPECT_LE(drive.pool.AllocatedCount(), 16u);
  ASSERT_TRUE((*s)->Close());
}

TEST(BooleanFilterTest, FilterErrorIsReportedNotReadAsNoMatch) {
  // Failing on the first filter hit and on a later one: the candidate is
  // neither kept nor silently dropped; the search reports the error.
  for (std::uint64_t fail_at : {0u, 4u}) {
    SCOPED_TRACE(fail_at);
    auto must_log = std::make_shared<DriveLog>();
    auto filter_log = std::make_shared<DriveLog>();
    auto b = NewBooleanQuery({std::make_shared<ListQ>(Ids{0, 2, 4, 6}, must_log)}, {}, {});
    b->AddFilter(std::make_shared<ListQ>(Ids{0, 2, 4, 6}, filter_log, fail_at));
    auto s = b->Searcher(nullptr, EmptyReader(), nullptr, SearcherOptions{});
    ASSERT_TRUE(s);
    Drive drive;
    auto ids = drive.Ids(**s);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().text(), "list searcher failed");
    ASSERT_TRUE((*s)->Close());
  }
}

}  // namespace
}  // namespace korvi::search::query
