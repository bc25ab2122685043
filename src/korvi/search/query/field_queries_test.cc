/*
 * Runs the id, boolean, custom filter and custom score queries against a small in-memory index of
 * three documents. The fixture builds the index, its reader and a mapping before each test, and
 * its IDs helper drives a query to the end and returns external ids in hit order. The other tests
 * cover wildcard expansion, type lookup, the error texts of incomplete queries and the default
 * boost.
 */
#include "korvi/search/query/field_queries.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/mapping/mapping.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/searcher/disjunction_test_support.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

using searcher::testing::Drive;
using ::testing::ElementsAre;

// Encodes nanoseconds since the epoch as an int64 term; shift 0 keeps all the bits, so the date
// read back is exact.
std::string Nanos(std::int64_t v) { return std::string(korvi::numeric::MustNewPrefixCodedInt64(v, 0).bytes()); }

class FieldQueriesTest : public ::testing::Test {
 protected:
  // Each document lacks something the tests rely on: "b" has no "when" value, and "c" has neither
  // a "label" value nor "_all" tokens. "done" gets no explicit field mapping.
  void SetUp() override {
    // ids: 0 a, 1 b, 2 c
    index_.AddDocument("a").AddTokens("_all", {"F"}).AddTokens("done", {"T"}).AddDocValue("when", Nanos(0))
        .AddDocValue("label", "T");
    index_.AddDocument("b").AddTokens("_all", {"F"}).AddTokens("done", {"F"}).AddDocValue("label", "x");
    index_.AddDocument("c").AddTokens("done", {"T"}).AddDocValue("when", Nanos(1'500'000'000));
    reader_ = index_.Reader();
    mapping_ = korvi::mapping::NewIndexMapping();
    mapping_->DefaultMapping.AddFieldMappingsAt("when", {korvi::mapping::NewDateTimeFieldMapping()});
    mapping_->DefaultMapping.AddFieldMappingsAt("label", {korvi::mapping::NewTextFieldMapping()});
  }

  std::vector<std::string> IDs(const Query& q) {
    auto s = q.Searcher(nullptr, *reader_, mapping_.get(), SearcherOptions{});
    // The message after << is evaluated only when the expectation fails, so error() is not read
    // from a good result.
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return {};
    Drive drive;
    std::vector<std::string> rv;
    for (;;) {
      auto hit = (*s)->Next(drive.ctx);
      EXPECT_TRUE(hit) << hit.error().text();
      // A null hit marks the end of the results; a failed Next also ends the loop, so that Close
      // below still runs.
      if (!hit || *hit == nullptr) break;
      // The id is read before the hit goes back to the pool, where it may be reused. A failed
      // lookup shows up as "?" in the compared list.
      auto id = reader_->ExternalID((*hit)->IndexInternalID);
      rv.push_back(id ? *id : "?");
      drive.pool.Put(*hit);
    }
    EXPECT_TRUE((*s)->Close());
    return rv;
  }

  korvi::testing::ReferenceIndex index_;
  std::unique_ptr<korvi::IndexReader> reader_;
  std::unique_ptr<korvi::mapping::IndexMappingImpl> mapping_;
};

TEST_F(FieldQueriesTest, DocIDAndBoolFieldQueries) {
  // Hits come in index order rather than in the order asked for, and the id that no document has
  // gives no hit.
  EXPECT_THAT(IDs(*NewDocIDQuery({"c", "missing", "a"})), ElementsAre("a", "c"));
  BoolFieldQuery done(true);
  done.SetField("done");
  EXPECT_THAT(IDs(done), ElementsAre("a", "c"));
  // False with no field searches "F" in the default search field ("_all").
  BoolFieldQuery unset(false);
  // Documents "a" and "b" hold "F" in "_all". In "done" only "b" does, so this result also shows
  // which field was searched.
  EXPECT_THAT(IDs(unset), ElementsAre("a", "b"));
  EXPECT_EQ(unset.Boost(), 1.0);
  unset.SetBoost(2);
  EXPECT_EQ(unset.Boost(), 2.0);
}

TEST_F(FieldQueriesTest, CustomQueriesLoadTypedDocValues) {
  std::vector<FieldValueMap> seen;
  auto filter = NewCustomFilterQueryWithFilter(
      NewDocIDQuery({"a", "b", "c"}), {"when", "label"},
      [&](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<bool> {
        // The field map is copied because IDs hands the hit back to the pool after each step.
        seen.push_back(hit->Fields);
        return hit->Fields.contains("when");
      });
  // All three documents reach the callback, but "b" has no "when" and is rejected.
  EXPECT_THAT(IDs(*filter), ElementsAre("a", "c"));
  ASSERT_EQ(seen.size(), 3u);
  // "label" is a mapped text field: its "T" stays text.
  EXPECT_EQ(seen[0], (FieldValueMap{{"when", FieldValue("1970-01-01T00:00:00Z")}, {"label", FieldValue("T")}}));
  // 1'500'000'000 nanoseconds are 1.5 seconds after the epoch, and the missing "label" leaves no
  // entry at all.
  EXPECT_EQ(seen[2], (FieldValueMap{{"when", FieldValue("1970-01-01T00:00:01.5Z")}}));

  // "*" loads every field of the index except "_all" and "_id".
  auto all = ExpandFieldWildcard({"label", "*"}, *reader_);
  ASSERT_TRUE(all);
  // Compared without regard to order, as the test does not fix the order in which the index lists
  // its fields.
  EXPECT_THAT(*all, ::testing::UnorderedElementsAre("done", "when", "label"));
  auto plain = ExpandFieldWildcard({"label"}, *reader_);
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, ElementsAre("label"));

  auto types = ResolveFieldTypes({"when", "label", "unknown"}, mapping_.get());
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (searcher::FieldTypes{{"when", "datetime"}, {"label", "text"}}));
  // With its only name untyped, the result is no value rather than an empty map.
  EXPECT_FALSE(ResolveFieldTypes({"unknown"}, mapping_.get()));
  EXPECT_FALSE(ResolveFieldTypes({"when"}, nullptr));

  auto score = NewCustomScoreQueryWithScorer(
      NewDocIDQuery({"a", "b"}), {"label"},
      [](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<double> {
        return hit->Fields.contains("label") && hit->Fields.at("label") == FieldValue("x") ? 5.0 : 1.0;
      });
  auto s = score->Searcher(nullptr, *reader_, mapping_.get(), SearcherOptions{.Explain = true, .IncludeTermVectors = false, .Score = ""});
  ASSERT_TRUE(s);
  Drive drive;
  auto hits = drive.All(**s);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  // The label of "a" is "T", so it scores 1.0; that of "b" is "x", so it scores 5.0.
  EXPECT_EQ((*hits)[0].score, 1.0);
  EXPECT_EQ((*hits)[1].score, 5.0);
}

TEST_F(FieldQueriesTest, CustomQueryErrors) {
  searcher::CustomFilterFunc accept = [](const korvi::SearchContext*, DocumentMatch*) -> vesko::Result<bool> {
    return true;
  };
  searcher::CustomScoreFunc score = [](const korvi::SearchContext*, DocumentMatch*) -> vesko::Result<double> {
    return 1.0;
  };
  struct Case {
    const char* name;
    std::shared_ptr<Query> q;
    // Empty means that building the searcher must succeed.
    std::string searcher_error;
    std::string validate_error;  // empty: valid or not validatable
  };
  // Default-constructed with only the child set, which leaves the score callback empty.
  auto no_cb = std::make_shared<CustomScoreQuery>();
  no_cb->Query = NewDocIDQuery({"a"});
  // An empty boolean query separates the two paths: its searcher can be built, yet Validate on the
  // outer query passes on the child's error.
  auto invalid_child = NewCustomScoreQueryWithScorer(std::make_shared<BooleanQuery>(), {}, score);
  const std::vector<Case> cases = {
      {"filter without query", NewCustomFilterQueryWithFilter(nullptr, {}, accept),
       "custom filter query must have a query", ""},
      {"filter without callback", NewCustomFilterQueryWithFilter(NewDocIDQuery({"a"}), {}, nullptr),
       "custom filter query must have a filter callback", ""},
      {"score without query", NewCustomScoreQueryWithScorer(nullptr, {}, score), "custom score query must have a query",
       "custom score query must have a query"},
      {"score without callback", no_cb, "custom score query must have a score callback",
       "custom score query must have a score callback"},
      {"score with invalid child", invalid_child, "",
       "boolean query must contain at least one must or should or not must or filter clause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.q->Searcher(nullptr, *reader_, mapping_.get(), SearcherOptions{});
    if (c.searcher_error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.searcher_error);
    }
    // The filter query is not a ValidatableQuery, so its cases expect success here even though
    // their searchers fail.
    auto v = ValidateIfValidatable(*c.q);
    if (c.validate_error.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.validate_error);
    }
  }
}

// An unset boost acts as 1.0 but stays distinguishable through IsSet and its text; a set one
// prints with six decimals.
TEST(BoostTest, UnsetReadsAsOne) {
  Boost unset;
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.Value(), 1.0);
  EXPECT_EQ(unset.String(), "boost unspecified");
  Boost set(0.5);
  EXPECT_EQ(set.Value(), 0.5);
  EXPECT_EQ(set.String(), "0.500000");
}

}  // namespace
}  // namespace korvi::search::query
