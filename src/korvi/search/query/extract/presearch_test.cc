/*
 * Feeds JSON text to the pre-search reader and checks which entries come out, with what type and
 * content, and which errors malformed input gives. One test also writes the decoded map back and
 * reads it again.
 */
#include "korvi/search/query/extract/presearch.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvi::search::query {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys must match in full, so "_knn" is as unknown as "other", and its value is not examined.
TEST(ParsePreSearchDataTest, NothingWhenNoKnownKey) {
  for (const char* input : {"{}", "null", R"({"other":1})", R"({"_knn":[],"x":{"y":[1,2]}})"}) {
    SCOPED_TRACE(input);
    auto r = ParsePreSearchData(input);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
}

// Holds one entry of each known kind plus an unknown key, which must not be counted among the
// three.
TEST(ParsePreSearchDataTest, KnownKeysDecode) {
  auto r = ParsePreSearchData(R"({
      "_synonym_pre_search_data_key": {"title": {"car": ["auto", "automobile"]}},
      "_bm25_pre_search_data_key": {"doc_count": 7.5, "field_cardinality": {"title": 40, "body": 0}},
      "_knn_pre_search_data_key": [{"id": "d1", "score": 0.5, "index": "i1", "sort": ["a"]}, {"id": "d2"}],
      "ignored": true})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const PreSearchDataMap& m = **r;
  ASSERT_EQ(m.size(), 3u);

  // std::get throws when the variant holds another type, so this also checks that the key led to
  // the right kind of payload.
  const auto& syn = std::get<std::shared_ptr<const korvi::FieldTermSynonymMap>>(m.find(kSynonymPreSearchDataKey)->second);
  EXPECT_THAT(syn->at("title").at("car"), ElementsAre("auto", "automobile"));

  const auto& bm25 = std::get<std::shared_ptr<const korvi::BM25Stats>>(m.find(kBM25PreSearchDataKey)->second);
  EXPECT_EQ(bm25->DocCount, 7.5);
  EXPECT_EQ(bm25->FieldCardinality.at("title"), 40);
  EXPECT_EQ(bm25->FieldCardinality.at("body"), 0);

  const auto& hits = std::get<std::shared_ptr<DocumentMatchList>>(m.find(kKnnPreSearchDataKey)->second);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0]->ID, "d1");
  EXPECT_EQ((*hits)[0]->Score, 0.5);
  EXPECT_EQ((*hits)[0]->Index, "i1");
  EXPECT_THAT((*hits)[0]->Sort, ElementsAre("a"));
  EXPECT_EQ((*hits)[1]->ID, "d2");

  // Written back, the data reads as the same.
  const nlohmann::json written = PreSearchDataToJSON(m);
  // The comparison is made on the JSON form, which covers all three payloads at once.
  auto again = ParsePreSearchDataJSON(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(PreSearchDataToJSON(**again), written);
}

TEST(ParsePreSearchDataTest, OnlySynonyms) {
  auto r = ParsePreSearchData(R"({"_synonym_pre_search_data_key":{"title":{"car":["auto"]}}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->size(), 1u);
  EXPECT_TRUE((*r)->contains(kSynonymPreSearchDataKey));
}

// Null under a known key still yields an entry. Statistics and synonyms become null pointers of
// their own type, whereas hits become an empty list, so the last check dereferences the pointer.
TEST(ParsePreSearchDataTest, NullValuesAreKeptAsEmpty) {
  auto r = ParsePreSearchData(
      R"({"_bm25_pre_search_data_key":null,"_synonym_pre_search_data_key":null,"_knn_pre_search_data_key":null})");
  ASSERT_TRUE(r) << r.error().text();
  const PreSearchDataMap& m = **r;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(std::get<std::shared_ptr<const korvi::BM25Stats>>(m.find(kBM25PreSearchDataKey)->second), nullptr);
  EXPECT_EQ(std::get<std::shared_ptr<const korvi::FieldTermSynonymMap>>(m.find(kSynonymPreSearchDataKey)->second), nullptr);
  EXPECT_TRUE(std::get<std::shared_ptr<DocumentMatchList>>(m.find(kKnnPreSearchDataKey)->second)->empty());
}

// The cases go from text cut off in the middle, through a wrong top-level type, to wrong types
// inside each payload. Only a fragment of each message is compared, enough to tell which value was
// refused.
TEST(ParsePreSearchDataTest, DecodeErrors) {
  struct Case {
    const char* input;
    const char* contains;
  };
  const std::vector<Case> cases = {
      {R"({"_bm25_pre_search_data_key":)", "parse error"},
      {"[1]", "pre-search data"},
      {R"({"_bm25_pre_search_data_key":{"doc_count":"many"}})", "doc_count"},
      {R"({"_bm25_pre_search_data_key":{"field_cardinality":{"f":1.5}}})", "cardinality"},
      {R"({"_synonym_pre_search_data_key":{"f":{"t":"auto"}}})", "synonyms of a term"},
      {R"({"_synonym_pre_search_data_key":{"f":{"t":[1]}}})", "synonym"},
      {R"({"_knn_pre_search_data_key":{"id":"x"}})", "hit list"},
      {R"({"_knn_pre_search_data_key":[{"score":"high"}]})", "hit score"},
      {R"({"_knn_pre_search_data_key":[null]})", "hit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParsePreSearchData(c.input);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.contains));
  }
  // Nesting far beyond any real payload is refused before decoding.
  const std::string deep = R"({"_knn_pre_search_data_key":[{"fields":{"f":)" + std::string(5000, '[');
  // The brackets are never closed, so decoding this text would fail as well. Getting the depth
  // message and not a parse error shows that the check ran first.
  auto r = ParsePreSearchData(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("nested deeper"));
}

}  // namespace
}  // namespace korvi::search::query
