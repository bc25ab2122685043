/*
 * Checks that a hit written as JSON reads back unchanged and that malformed input is refused with
 * an error naming the place. The round trip compares the JSON of the hit read back with the JSON
 * first written, so reader and writer have to agree on every written member. The list test then
 * covers null input, unknown members and one wrong value per error case.
 */
#include "korvi/search/document_match_json.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvi/search/json.h"

namespace korvi::search {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DocumentMatchJSONTest, WrittenHitReadsBackTheSame) {
  DocumentMatch h;
  h.Index = "i";
  h.ID = "doc";
  h.Score = 1.25;
  h.Expl = NewExplanation(1.25, "sum of:", {NewExplanation(1, "a"), nullptr});
  h.FieldTermLocations.push_back({"title", "car", Location{2, 5, 8, {1, 0}}});
  h.FieldTermLocations.push_back({"title", "car", Location{7, 20, 23, {}}});
  h.FieldTermLocations.push_back({"body", "auto", Location{1, 0, 4, {}}});
  // Gathers the flat records into Locations, so it has to run before the hit is written.
  h.Complete();
  h.Fragments["title"] = {"a <mark>car</mark>"};
  h.Sort = {"\x01z", "b"};
  h.DecodedSort = {"z", "b"};
  h.Fields["n"] = FieldValue(3);
  h.Fields["f"] = FieldValue(2.5);
  h.Fields["list"] = FieldValue(FieldValue::List{"x", true, nullptr});
  h.Fields["obj"] = FieldValue(FieldValue::Object{{"z", 1}, {"a", "b"}});
  h.ScoreBreakdown[0] = 0.5;
  h.ScoreBreakdown[3] = 0.75;
  h.IndexNames = {"i", "j"};

  const json written = h;
  auto back = DocumentMatchFromJSON(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json(**back), written);
  EXPECT_EQ((*back)->Fields.at("n"), FieldValue(3));
  // nlohmann::json sorts object keys, so the members set as z, a come back as a, z.
  EXPECT_EQ((*back)->Fields.at("obj"), FieldValue(FieldValue::Object{{"a", "b"}, {"z", 1}}));
  ASSERT_EQ((*back)->Locations.at("title").at("car").size(), 2u);
  // Sorted by array positions: the one without comes first.
  EXPECT_THAT((*back)->Locations.at("title").at("car")[1]->ArrayPositions, ElementsAre(1, 0));
  ASSERT_NE((*back)->Expl, nullptr);
  EXPECT_EQ((*back)->Expl->Children.size(), 2u);
  // The absent child keeps its slot as null, so the list still holds two.
  EXPECT_EQ((*back)->Expl->Children[1], nullptr);
}

TEST(DocumentMatchJSONTest, ListsAndErrors) {
  auto empty = DocumentMatchListFromJSON(json(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = DocumentMatchListFromJSON(json::parse(R"([{"id":"a"},{"id":"b","unknown":{"x":1}}])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // An empty index is left out, but the score is written even though the input had none.
  EXPECT_EQ(DocumentMatchListToJSON(*two).dump(), R"([{"id":"a","score":0.0},{"id":"b","score":0.0}])");

  struct Case {
    const char* input;
    const char* contains;
  };
  // The fragment has to occur in the error text, which ties each failure to the member that caused
  // it.
  const std::vector<Case> cases = {
      {R"("x")", "hit list"},
      {R"([1])", "hit"},
      {R"([{"id":3}])", "hit id"},
      {R"([{"sort":["a",1]}])", "hit sort"},
      {R"([{"locations":{"f":{"t":[{"pos":-1}]}}}])", "location pos"},
      {R"([{"score_breakdown":{"x":1}}])", "score_breakdown key"},
      {R"([{"explanation":{"children":[1]}}])", "explanation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = DocumentMatchListFromJSON(json::parse(c.input));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.contains));
  }
}

}  // namespace
}  // namespace korvi::search
