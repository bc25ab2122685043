// Leaving out, unscored, the hits that score bounds show cannot reach the
// page gives exactly what scoring every hit gives: the same hits in the same
// order with the same scores, the same total and best score, on every page.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index_impl.h"
#include "korvi/search/query/json/query_json.h"
#include "korvi/search/search.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

constexpr const char* kScoreBoundsWords[] = {"garden", "river", "stone", "green", "gardens", "bridge", "lamp"};
constexpr const char* kScoreBoundsCategories[] = {"garden-tools", "stone-works", "river-side", "green-house", "misc"};

// Bodies of varied length and word counts, so that scores spread and many
// documents match each word; "rank" plays the owner (0 for most pages).
Value ScoreBoundsDoc(std::mt19937& rng, int i) {
  auto text = [&rng](int words) {
    std::string s;
    for (int w = 0; w < words; ++w) {
      if (w > 0) s += ' ';
      s += kScoreBoundsWords[rng() % std::size(kScoreBoundsWords)];
    }
    return s;
  };
  const auto base = std::chrono::sys_days{std::chrono::year{2021} / 1 / 1};
  // Dates repeat, so that equal scores and dates leave the order to the id.
  const vesko::TimePoint t =
      std::chrono::time_point_cast<vesko::TimePoint::duration>(base + std::chrono::days{(i * 13) % 40});
  const std::string category = i % 37 == 0 ? "garden" : kScoreBoundsCategories[rng() % 5];
  return Value::Map({{"title", Value::Text(text(1 + static_cast<int>(rng() % 4)))},
                     {"body", Value::Text(text(2 + static_cast<int>(rng() % 30)))},
                     {"category", Value::Text(category)},
                     {"date", Value::Time(analysis::datetime::Instant::FromTimePoint(t))},
                     {"rank", Value::Float(i % 11 == 0 ? 1.0 : 0.0)},
                     {"owner", Value::Float(0)},
                     {"kind", Value::Text("page")}});
}

struct ScoreBoundsRun {
  std::vector<std::string> hits;
  std::vector<std::vector<std::string>> after;  // each hit's values to page after it
  std::uint64_t total = 0;
  double max_score = 0;
};

class ScoreBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testenv::RegisterAll();
    tmp_ = new vesko::testing::TempDir();
    // "owner" is the same on every page: a condition on it matches them all.
    auto mapping = testenv::ArticleMapping();
    auto owner = mapping::NewNumericFieldMapping();
    owner.Index = true;
    mapping->DefaultMapping.AddFieldMappingsAt("owner", {owner});
    auto kind = mapping::NewTextFieldMapping();
    kind.Analyzer = "standard";
    kind.Store = true;
    kind.Index = true;
    kind.IncludeTermVectors = true;
    mapping->DefaultMapping.AddFieldMappingsAt("kind", {kind});
    std::mt19937 rng(6767);
    // Four segments; the last replaces and deletes pages of the first ones.
    testenv::SegmentedIndexPlan plan;
    plan.mapping = mapping;
    plan.per_batch = 200;
    plan.id = [](int i) { return fmt::format("p{:04}", i); };
    plan.doc = [&rng](int i) { return ScoreBoundsDoc(rng, i); };
    plan.replaced = testenv::EveryNth(0, 300, 7);
    plan.replace_shift = 3;
    plan.deleted = testenv::EveryNth(2, 300, 9);
    ASSERT_NO_FATAL_FAILURE(testenv::BuildSegmentedIndex((fs::path(tmp_->path()) / "idx").string(), plan, &index_));
  }
  static void TearDownTestSuite() {
    search::SetScoreBounds(true);
    testenv::DropSegmentedIndex(index_);
    delete tmp_;
  }

  // `sort` empty: the default order (score alone).
  static ScoreBoundsRun Run(const std::string& query_json, bool bounds, const std::vector<std::string>& sort,
                            std::int64_t from, const std::vector<std::string>* after) {
    search::SetScoreBounds(bounds);
    ScoreBoundsRun run;
    auto res = testenv::SearchJSON(index_, query_json, 10, from, [&](SearchRequest& req) {
      if (!sort.empty()) req.SortBy(std::span<const std::string>(sort));
      if (after != nullptr) req.SetSearchAfter(*after);
      // "kind" is on every page too, with its locations: a condition on it
      // must still place them on each hit.
      if (req.Highlight) req.Highlight->AddField("kind");
    });
    if (!res) return run;
    run.total = res->Total;
    run.max_score = res->MaxScore;
    for (const auto& hit : res->Hits) {
      std::string text = fmt::format("{} score={:.12g} sort=[{}]", hit->ID, hit->Score, fmt::join(hit->Sort, ","));
      for (const auto& [field, frags] : hit->Fragments) text += fmt::format(" {}={}", field, fmt::join(frags, "|"));
      run.hits.push_back(std::move(text));
      run.after.push_back(testenv::SearchAfterValues(*hit, sort));
    }
    return run;
  }

  static vesko::testing::TempDir* tmp_;
  static IndexImpl* index_;
};
vesko::testing::TempDir* ScoreBoundsTest::tmp_ = nullptr;
IndexImpl* ScoreBoundsTest::index_ = nullptr;

// One typed word as the search box builds it: any of the fields, the site
// root strongly preferred.
std::string ScoreBoundsWord(const std::string& w) {
  return fmt::format(
      R"({{"disjuncts":[{{"wildcard":"*{0}*","field":"category","boost":8}},{{"match":"{0}","field":"title","boost":12}},)"
      R"({{"wildcard":"*{0}*","field":"title","boost":4}},{{"match":"{0}","field":"body"}}],"min":1}})",
      w);
}

// With the condition on "rank" most pages match; on "owner", all.
std::string ScoreBoundsOwned(const std::string& query, const char* field = "rank") {
  return fmt::format(
      R"({{"conjuncts":[{},{{"min":0,"max":0,"inclusive_min":true,"inclusive_max":true,"field":"{}"}}]}})", query,
      field);
}

TEST_F(ScoreBoundsTest, PrunedSearchesMatchFullScoring) {
  const std::string root = R"({"disjuncts":[{"regexp":"garden","field":"category","boost":100}],"min":0})";
  const std::string one_word = fmt::format(R"({{"must":{{"conjuncts":[{}]}},"should":{}}})", ScoreBoundsWord("garden"),
                                           root);
  const std::string two_words = fmt::format(
      R"({{"must":{{"conjuncts":[{},{}]}},"should":{{"disjuncts":[{{"match":"garden river","field":"body",)"
      R"("operator":"and","boost":2}}],"min":0}}}})",
      ScoreBoundsWord("garden"), ScoreBoundsWord("river"));
  // As the search box builds two words: the phrase and both words in one
  // field, in the title or the body, lift a page.
  const std::string served_should =
      R"({"disjuncts":[{"disjuncts":[{"match_phrase":"garden river","field":"title","boost":12},)"
      R"({"match_phrase":"garden river","field":"body"}],"min":0,"boost":10},)"
      R"({"disjuncts":[{"match":"garden river","field":"title","operator":"and","boost":12},)"
      R"({"match":"garden river","field":"body","operator":"and"}],"min":0}],"min":0,"boost":2})";
  const std::string two_words_served =
      fmt::format(R"({{"must":{{"conjuncts":[{},{}]}},"should":{{"disjuncts":[{}],"min":0}}}})",
                  ScoreBoundsWord("garden"), ScoreBoundsWord("river"), served_should);
  // A should part of terms beside a phrase and an AND of terms.
  const std::string mixed_should = fmt::format(
      R"({{"must":{{"conjuncts":[{}]}},"should":{{"disjuncts":[{{"term":"stone","field":"title","boost":20}},)"
      R"({{"match_phrase":"garden river","field":"body","boost":5}},{{"term":"lamp","field":"body"}},)"
      R"({{"match":"green bridge","field":"title","operator":"and","boost":30}}],"min":0}}}})",
      ScoreBoundsWord("garden"));
  const std::string with_must_not = fmt::format(
      R"({{"must":{{"conjuncts":[{}]}},"should":{},"must_not":{{"disjuncts":[{{"term":"lamp","field":"title"}}],"min":1}}}})",
      ScoreBoundsWord("stone"), root);
  struct Case {
    const char* name;
    std::string query;
  };
  const Case cases[] = {
      {"one word", one_word},
      {"one word owned", ScoreBoundsOwned(one_word)},
      {"one word, every page owned", ScoreBoundsOwned(one_word, "owner")},
      {"two words", two_words},
      {"two words owned", ScoreBoundsOwned(two_words)},
      {"two words as served", two_words_served},
      {"two words as served, owned", ScoreBoundsOwned(two_words_served)},
      {"two words as served, every page owned", ScoreBoundsOwned(two_words_served, "owner")},
      {"mixed should", mixed_should},
      {"mixed should owned", ScoreBoundsOwned(mixed_should)},
      {"must not owned", ScoreBoundsOwned(with_must_not)},
      {"must not, every page owned", ScoreBoundsOwned(with_must_not, "owner")},
      {"phrase", R"({"match_phrase":"garden river","field":"body"})"},
      {"phrase owned", ScoreBoundsOwned(R"({"match_phrase":"garden river","field":"body"})")},
      {"term", R"({"term":"green","field":"body"})"},
      {"term owned", ScoreBoundsOwned(R"({"term":"green","field":"body"})")},
      {"terms anded", R"({"conjuncts":[{"term":"green","field":"body"},{"term":"stone","field":"body"}]})"},
      {"disjunction", R"({"disjuncts":[{"term":"bridge","field":"title"},{"term":"lamp","field":"body"}],"min":1})"},
      {"disjunction of two", R"({"disjuncts":[{"term":"bridge","field":"title"},{"term":"lamp","field":"body"}],"min":2})"},
      {"prefix owned", ScoreBoundsOwned(R"({"prefix":"ga","field":"body"})")},
      {"match all", R"({"match_all":{}})"},
      {"match all owned", ScoreBoundsOwned(R"({"match_all":{}})")},
      {"phrase, every page owned", ScoreBoundsOwned(R"({"match_phrase":"garden river","field":"body"})", "owner")},
      {"two words, every page owned", ScoreBoundsOwned(two_words, "owner")},
      {"two words as served, every page of a kind",
       fmt::format(R"({{"conjuncts":[{},{{"term":"page","field":"kind"}}]}})", two_words_served)},
      {"one word, every page owned and of a kind",
       fmt::format(R"({{"conjuncts":[{},{{"term":"page","field":"kind"}}]}})", ScoreBoundsOwned(one_word, "owner"))},
  };
  const std::vector<std::vector<std::string>> sorts = {
      {}, {"-_score", "-date", "_id"}, {"-date", "_id"}, {"-_score"}};
  std::size_t after_hits = 0;
  for (const Case& c : cases) {
    for (const auto& sort : sorts) {
      for (const std::int64_t from : {std::int64_t{0}, std::int64_t{4}}) {
        SCOPED_TRACE(fmt::format("{} sort=[{}] from={}", c.name, fmt::join(sort, ","), from));
        const ScoreBoundsRun full = Run(c.query, false, sort, from, nullptr);
        const ScoreBoundsRun pruned = Run(c.query, true, sort, from, nullptr);
        EXPECT_GT(full.total, 20u);
        EXPECT_EQ(full.hits.size(), 10u);
        EXPECT_EQ(pruned.total, full.total);
        EXPECT_NEAR(pruned.max_score, full.max_score, 1e-12 * full.max_score);
        EXPECT_EQ(pruned.hits, full.hits);
        if (sort.empty() || from != 0 || full.after.size() < 3) continue;
        // The page after the third hit.
        SCOPED_TRACE("search after");
        const ScoreBoundsRun full_after = Run(c.query, false, sort, 0, &full.after[2]);
        const ScoreBoundsRun pruned_after = Run(c.query, true, sort, 0, &full.after[2]);
        after_hits += full_after.hits.size();
        EXPECT_EQ(pruned_after.total, full_after.total);
        EXPECT_EQ(pruned_after.hits, full_after.hits);
      }
    }
  }
  // Only orders by score alone over equal scores leave nothing after.
  EXPECT_GE(after_hits, std::size(cases) * 3 * 10 - 2 * 10);
}

}  // namespace
}  // namespace korvi
