// Term locations decoded only for the hits a search keeps give exactly what
// decoding them for every matching posting gives: the same hits, order,
// scores, totals, locations (array positions included) and fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/index_impl.h"
#include "korvi/search/query/json/query_json.h"
#include "korvi/search/search.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

constexpr const char* kDeferredLocationsWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

// A body of common words and rare ones ("w000".."w149"), repeated so that
// documents hold several locations of a term; every seventh document has a
// list of bodies, so that its locations carry array positions.
Value DeferredLocationsDoc(std::mt19937& rng, int i) {
  auto text = [&rng](int words) {
    std::string s;
    for (int w = 0; w < words; ++w) {
      if (w > 0) s += ' ';
      if (rng() % 3 == 0) {
        s += fmt::format("w{:03}", rng() % 150);
      } else {
        s += kDeferredLocationsWords[rng() % std::size(kDeferredLocationsWords)];
      }
    }
    return s;
  };
  Value body = Value::Text(text(4 + static_cast<int>(rng() % 24)));
  if (i % 7 == 0) {
    body = Value::List({Value::Text(text(5)), Value::Text(text(9)),
                        Value::List({Value::Text(text(3)), Value::Text(text(6))})});
  }
  const auto base = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  const vesko::TimePoint t =
      std::chrono::time_point_cast<vesko::TimePoint::duration>(base + std::chrono::days{(i * 37) % 400});
  // One "u###" word per title: an expansion to those terms is searched as a
  // scored union.
  return Value::Map({{"title", Value::Text(text(2 + static_cast<int>(rng() % 4)) + fmt::format(" u{:03}", i % 150))},
                     {"body", std::move(body)},
                     {"category", Value::Text(kDeferredLocationsWords[i % 3])},
                     {"date", Value::Time(analysis::datetime::Instant::FromTimePoint(t))},
                     {"rank", Value::Float(static_cast<double>(rng() % 100))}});
}

// One hit in comparable form: everything a caller reads. Scores are
// compared to 12 digits: two runs of the same search on the eager path
// alone may differ in the last bits of a sum when the machine is busy, and
// hits whose scores differ only there may then swap places (see Same).
std::string DeferredLocationsHitText(const search::DocumentMatch& hit) {
  std::string out = fmt::format("{} score={:.12g} sort=[{}]", hit.ID, hit.Score, fmt::join(hit.Sort, ","));
  for (const auto& [field, terms] : hit.Locations) {
    for (const auto& [term, list] : terms) {
      out += fmt::format(" {}:{}=", field, term);
      for (const search::Location* l : list) {
        out += fmt::format("({},{},{},[{}])", l->Pos, l->Start, l->End, fmt::join(l->ArrayPositions, "."));
      }
    }
  }
  for (const auto& [field, frags] : hit.Fragments) out += fmt::format(" frag {}={}", field, fmt::join(frags, "|"));
  return out;
}

// The same hits in the same order, but for hits of equal (12-digit)
// scores, which may come in either order. Scores equal to 12 digits may
// still differ in their last bits from one way of adding them up to the
// other, so when the page's last score is shared, which of those hits fill
// the last places may differ too: only how many is compared there. The same
// holds for the page's first score when the page starts after skipped hits
// (`skipped`), which may share it.
::testing::AssertionResult DeferredLocationsSame(std::vector<std::string> got, std::vector<std::string> want,
                                                 bool skipped) {
  auto score = [](const std::string& h) {
    const std::size_t at = h.find(" score=");
    return at == std::string::npos ? 0.0 : std::strtod(h.c_str() + at + 7, nullptr);
  };
  auto order = [&](std::vector<std::string>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [&](const std::string& a, const std::string& b) {
      const double x = score(a);
      const double y = score(b);
      return x != y ? x > y : a < b;
    });
  };
  const bool scored = !want.empty() && want[0].find("sort=[_score]") != std::string::npos;
  if (scored) {
    order(got);
    order(want);
    if (got.size() == want.size() && !want.empty()) {
      const double first = score(want.front());
      const double last = score(want.back());
      while (!want.empty() && score(want.back()) == last && !got.empty() && score(got.back()) == last) {
        want.pop_back();
        got.pop_back();
      }
      while (skipped && !want.empty() && score(want.front()) == first && !got.empty() &&
             score(got.front()) == first) {
        want.erase(want.begin());
        got.erase(got.begin());
      }
    }
  }
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << fmt::format("{}", fmt::join(got, "\n")) << "\nwant:\n"
                                       << fmt::format("{}", fmt::join(want, "\n"));
}

struct DeferredLocationsRun {
  std::vector<std::string> hits;
  std::uint64_t total = 0;
  double max_score = 0;
  std::size_t located = 0;  // hits with at least one location
};

class DeferredLocationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testenv::RegisterAll();
    tmp_ = new vesko::testing::TempDir();
    // The segments must stay as they are between the two searches compared:
    // renumbered documents would tie and reach a disjunction's members in
    // another order. So no merges, and the index is reopened once written.
    std::mt19937 rng(6702);
    // Four segments; the last replaces and deletes documents of the first.
    testenv::SegmentedIndexPlan plan;
    plan.mapping = testenv::ArticleMapping();
    plan.per_batch = 150;
    plan.id = [](int i) { return fmt::format("d{}", i); };
    plan.doc = [&rng](int i) { return DeferredLocationsDoc(rng, i); };
    plan.replaced = testenv::EveryNth(0, 40, 3);
    plan.replace_shift = 1;
    plan.deleted = testenv::EveryNth(1, 40, 5);
    plan.reopen = true;
    ASSERT_NO_FATAL_FAILURE(testenv::BuildSegmentedIndex((fs::path(tmp_->path()) / "idx").string(), plan, &index_));
  }
  static void TearDownTestSuite() {
    search::SetDeferLocations(true);
    testenv::DropSegmentedIndex(index_);
    delete tmp_;
  }

  static DeferredLocationsRun Run(const std::string& query_json, bool defer, bool by_date, std::int64_t from) {
    search::SetDeferLocations(defer);
    DeferredLocationsRun run;
    auto res = testenv::SearchJSON(index_, query_json, 15, from, [&](SearchRequest& req) {
      if (by_date) req.SortBy({"-date", "_id"});
      req.Highlight->AddField("title");
    });
    if (!res) return run;
    run.total = res->Total;
    run.max_score = res->MaxScore;
    for (const auto& hit : res->Hits) {
      run.hits.push_back(DeferredLocationsHitText(*hit));
      if (!hit->Locations.empty()) ++run.located;
    }
    return run;
  }

  static vesko::testing::TempDir* tmp_;
  static IndexImpl* index_;
};
vesko::testing::TempDir* DeferredLocationsTest::tmp_ = nullptr;
IndexImpl* DeferredLocationsTest::index_ = nullptr;

TEST_F(DeferredLocationsTest, KeptHitsMatchTheEagerPath) {
  struct Case {
    const char* name;
    const char* query;
  };
  const Case cases[] = {
      {"term", R"({"term":"alpha","field":"body"})"},
      {"term in arrays", R"({"term":"echo","field":"body"})"},
      {"match over fields", R"({"query":"bravo"})"},
      {"match two terms", R"({"match":"charlie w007","field":"body"})"},
      {"phrase", R"({"match_phrase":"alpha bravo","field":"body"})"},
      {"phrase among terms", R"({"disjuncts":[{"match_phrase":"delta echo","field":"body"},)"
                             R"({"term":"foxtrot","field":"title"}],"min":1})"},
      // Phrases as a typed phrase is searched: one per field, in a
      // disjunction that drops most of their hits under the floor.
      {"phrase over fields", R"({"disjuncts":[{"match_phrase":"alpha bravo","field":"title"},)"
                             R"({"match_phrase":"alpha bravo","field":"body"}],"min":1})"},
      {"three-word phrase over fields", R"({"disjuncts":[{"match_phrase":"charlie delta echo","field":"body"},)"
                                        R"({"match_phrase":"charlie delta echo","field":"title"}],"min":1})"},
      {"prefix small", R"({"prefix":"w00","field":"body"})"},
      {"prefix many terms", R"({"prefix":"w1","field":"body"})"},
      {"prefix scored union", R"({"prefix":"u","field":"title"})"},
      {"prefix scored union and term", R"({"disjuncts":[{"prefix":"u","field":"title"},)"
                                       R"({"term":"alpha","field":"body"}],"min":1})"},
      {"wildcard", R"({"wildcard":"w0?1","field":"body"})"},
      {"regexp", R"({"regexp":"w1[0-4].","field":"body"})"},
      {"regexp many terms", R"({"regexp":"w.*","field":"body"})"},
      {"regexp scored union", R"({"regexp":"u0.*","field":"title"})"},
      {"fuzzy", R"({"term":"alpho","fuzziness":1,"field":"body"})"},
      {"conjunction", R"({"conjuncts":[{"term":"alpha","field":"body"},{"term":"bravo","field":"body"}]})"},
      {"conjunction across fields",
       R"({"conjuncts":[{"term":"delta","field":"title"},{"match":"echo w012","field":"body"}]})"},
      {"disjunction", R"({"disjuncts":[{"term":"w003","field":"body"},{"term":"charlie","field":"title"}],"min":1})"},
      {"boolean with must not", R"({"query":"+alpha bravo -charlie"})"},
      {"boolean should only", R"({"should":{"disjuncts":[{"term":"w010","field":"body"},)"
                              R"({"term":"w011","field":"body"}],"min":1},"must_not":{"disjuncts":[)"
                              R"({"term":"delta","field":"body"}],"min":1}})"},
      {"numeric range", R"({"conjuncts":[{"term":"foxtrot","field":"body"},{"min":20,"max":70,"field":"rank"}]})"},
      {"date range", R"({"conjuncts":[{"match":"delta","field":"body"},)"
                     R"({"start":"2020-02-01T00:00:00Z","end":"2020-09-01T00:00:00Z","field":"date"}]})"},
      {"keyword field", R"({"conjuncts":[{"term":"alpha","field":"category"},{"term":"bravo","field":"body"}]})"},
  };
  std::size_t located = 0;
  for (const Case& c : cases) {
    for (const bool by_date : {false, true}) {
      for (const std::int64_t from : {std::int64_t{0}, std::int64_t{4}}) {
        SCOPED_TRACE(fmt::format("{} by_date={} from={}", c.name, by_date, from));
        const DeferredLocationsRun eager = Run(c.query, false, by_date, from);
        const DeferredLocationsRun lazy = Run(c.query, true, by_date, from);
        EXPECT_GT(eager.total, 0u);
        EXPECT_EQ(lazy.total, eager.total);
        EXPECT_NEAR(lazy.max_score, eager.max_score, 1e-12 * eager.max_score);
        EXPECT_TRUE(DeferredLocationsSame(lazy.hits, eager.hits, from > 0));
        located += lazy.located;
      }
    }
  }
  // The comparison is about locations: most hits have some.
  EXPECT_GT(located, std::size(cases) * 4 * 10);
}

TEST_F(DeferredLocationsTest, ScoredUnionStaysTheSameWhateverItsThreshold) {
  // A lower threshold turns the small expansions into scored unions as well.
  const std::size_t saved = search::searcher::MinScoredUnionTerms;
  search::searcher::MinScoredUnionTerms = 12;
  for (const char* query : {R"({"prefix":"w0","field":"body"})", R"({"regexp":"u1[0-3].","field":"title"})"}) {
    SCOPED_TRACE(query);
    const DeferredLocationsRun eager = Run(query, false, false, 0);
    const DeferredLocationsRun lazy = Run(query, true, false, 0);
    EXPECT_GT(eager.located, 10u);
    EXPECT_EQ(lazy.total, eager.total);
    EXPECT_EQ(lazy.hits, eager.hits);
  }
  search::searcher::MinScoredUnionTerms = saved;
}

}  // namespace
}  // namespace korvi
