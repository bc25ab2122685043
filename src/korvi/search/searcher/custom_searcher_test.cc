/*
 * Tests the decoding of doc-value terms with a table, then both callback searchers over a
 * reference index of three documents. The fixture's documents differ in their doc values, so one
 * walk over a, b and c covers a plain value, a list, a boolean and a datetime. The callbacks
 * record or judge what they see, and the tests compare that with what comes out of the searcher.
 * The last test covers the doc id searcher that serves as the child.
 */
#include "korvi/search/searcher/custom_searcher.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/searcher/disjunction_test_support.h"
#include "korvi/search/searcher/docid_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testing::Drive;

// Encodes a float as an index term: first to its integer form, then prefix-coded. A shift above 0
// gives a term of reduced precision.
std::string Num(double v, unsigned shift = 0) {
  return std::string(korvi::numeric::MustNewPrefixCodedInt64(korvi::numeric::Float64ToInt64(v), shift).bytes());
}
// Encodes the integer as it is, without the float mapping, as datetime terms are decoded straight
// to nanoseconds.
std::string Nanos(std::int64_t v) { return std::string(korvi::numeric::MustNewPrefixCodedInt64(v, 0).bytes()); }

TEST(DecodeDocValueTermTest, DecodesByTheMappedTypeAndGuessesOtherwise) {
  struct Case {
    const char* name;
    std::string term;
    std::string type;
    std::optional<FieldValue> want;
  };
  // The same bytes appear under different types to show that the type decides: Num(2.5) is 2.5
  // when guessed but stays raw text in a text field. An expected nullopt means no value at all,
  // which is not the same as an empty text.
  const std::vector<Case> cases = {
      {"empty term", "", "", std::nullopt},
      {"guessed number", Num(2.5), "", FieldValue(2.5)},
      {"guessed negative number", Num(-7.25), "", FieldValue(-7.25)},
      {"reduced precision skipped", Num(2.5, 8), "", std::nullopt},
      {"guessed true", "T", "", FieldValue(true)},
      {"guessed false", "F", "", FieldValue(false)},
      {"guessed text", "hello", "", FieldValue("hello")},
      {"mapped number", Num(3), "number", FieldValue(3.0)},
      {"mapped number reduced precision", Num(3, 4), "number", std::nullopt},
      {"mapped number malformed", "abc", "number", std::nullopt},
      {"datetime fraction", Nanos(1'500'000'000), "datetime", FieldValue("1970-01-01T00:00:01.5Z")},
      {"datetime zero", Nanos(0), "datetime", FieldValue("1970-01-01T00:00:00Z")},
      // A text field is text, whatever its bytes look like.
      {"mapped text T", "T", "text", FieldValue("T")},
      {"mapped text that looks numeric", Num(2.5), "text", FieldValue(Num(2.5))},
      {"mapped boolean", "T", "boolean", FieldValue(true)},
      {"unknown mapped type guesses", "F", "geopoint", FieldValue(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeDocValueTerm(c.term, c.type), c.want);
  }
}

class CustomSearcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "n" is stored at full and at reduced precision. The second term has to be skipped, or the
    // field would show up as a list and not as 1.0.
    index_.AddDocument("a").AddDocValue("title", "alpha").AddDocValue("n", Num(1)).AddDocValue("n", Num(1, 8));
    // Two titles make the one field whose values must arrive as a list, in the order added.
    index_.AddDocument("b").AddDocValue("title", "beta").AddDocValue("title", "gamma").AddDocValue("flag", "T");
    index_.AddDocument("c").AddDocValue("when", Nanos(1'500'000'000));
    reader_ = index_.Reader();
  }

  // A child over every document.
  std::unique_ptr<Searcher> All() {
    std::vector<std::string> ids = {"a", "b", "c"};
    auto s = NewDocIDSearcher(nullptr, *reader_, ids, 1.0, SearcherOptions{});
    // A helper that returns a value cannot use ASSERT, hence EXPECT here and in DocValues.
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  std::unique_ptr<korvi::DocValueReader> DocValues(std::vector<std::string> fields) {
    auto dv = reader_->DocValueReader(fields);
    EXPECT_TRUE(dv);
    return std::move(*dv);
  }

  // Declared before the reader, so the index is destroyed after it.
  korvi::testing::ReferenceIndex index_;
  std::unique_ptr<korvi::IndexReader> reader_;
};

TEST_F(CustomSearcherTest, FilterSeesIdsAndDecodedDocValues) {
  std::vector<std::string> seen_ids;
  std::vector<FieldValueMap> seen_fields;
  CustomFilterFunc accept = [&](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<bool> {
    // Id and fields are copied, because the Fields are swapped out again as soon as the callback
    // returns.
    seen_ids.push_back(hit->ID);
    seen_fields.push_back(hit->Fields);
    return hit->ID != "b";
  };
  // Only "when" has a mapped type. "title", "n" and "flag" are guessed from their bytes and come
  // out as text, number and boolean.
  FieldTypes types = {{"when", "datetime"}};
  CustomFilterSearcher s(nullptr, All(), accept, DocValues({"title", "n", "flag", "when"}), reader_.get(), types);
  Drive drive;
  std::vector<std::string> kept;
  for (;;) {
    auto hit = s.Next(drive.ctx);
    ASSERT_TRUE(hit) << hit.error().text();
    if (*hit == nullptr) break;
    kept.push_back((*hit)->ID);
    // The loaded values never leave the callback.
    EXPECT_TRUE((*hit)->Fields.empty());
  }
  // "b" was shown to the callback but not returned; Next moved on to "c" within the same call.
  EXPECT_THAT(kept, ::testing::ElementsAre("a", "c"));
  EXPECT_THAT(seen_ids, ::testing::ElementsAre("a", "b", "c"));
  ASSERT_EQ(seen_fields.size(), 3u);
  EXPECT_EQ(seen_fields[0], (FieldValueMap{{"title", FieldValue("alpha")}, {"n", FieldValue(1.0)}}));
  EXPECT_EQ(seen_fields[1],
            (FieldValueMap{{"title", FieldValue(FieldValue::List{FieldValue("beta"), FieldValue("gamma")})},
                           {"flag", FieldValue(true)}}));
  EXPECT_EQ(seen_fields[2], (FieldValueMap{{"when", FieldValue("1970-01-01T00:00:01.5Z")}}));
}

TEST_F(CustomSearcherTest, WithoutFieldsTheCallbackStillGetsTheID) {
  std::vector<std::string> seen;
  CustomFilterFunc accept = [&](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<bool> {
    seen.push_back(hit->ID);
    EXPECT_TRUE(hit->Fields.empty());
    return true;
  };
  // With neither a doc-value reader nor types the callback must still run for all three documents,
  // with the id filled in from the index reader.
  CustomFilterSearcher s(nullptr, All(), accept, nullptr, reader_.get(), std::nullopt);
  Drive drive;
  auto ids = drive.Ids(s);
  ASSERT_TRUE(ids);
  EXPECT_THAT(seen, ::testing::ElementsAre("a", "b", "c"));
}

TEST_F(CustomSearcherTest, CallbackErrorsFailTheSearch) {
  korvi::SearchContext request;
  request.search_type = "mine";
  CustomFilterFunc accept = [](const korvi::SearchContext* ctx, DocumentMatch* hit) -> vesko::Result<bool> {
    // The searcher was given `&request`, so the callback has to receive its contents and not null.
    EXPECT_EQ(ctx->search_type, "mine");
    if (hit->ID == "b") return vesko::Fail("filter callback failed");
    // Rejecting "a" makes the first Next go on to "b" by itself, so the error comes up from inside
    // the filter's loop.
    return false;
  };
  CustomFilterSearcher filter(&request, All(), accept, nullptr, reader_.get(), std::nullopt);
  Drive drive;
  auto r = drive.Ids(filter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "filter callback failed");

  // "a" and "b" are scored before "c" fails; the whole run must still report the error and not the
  // two hits found so far.
  CustomScoreFunc score = [](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<double> {
    if (hit->ID == "c") return vesko::Fail("score callback failed");
    return 2.0;
  };
  CustomScoreSearcher scorer(&request, All(), score, nullptr, reader_.get(), std::nullopt, false);
  auto r2 = drive.Ids(scorer);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "score callback failed");
}

TEST_F(CustomSearcherTest, ScoreReplacesEveryScoreAndExplains) {
  CustomScoreFunc score = [](const korvi::SearchContext*, DocumentMatch* hit) -> vesko::Result<double> {
    const auto it = hit->Fields.find("n");
    // The child scores 1.0 for each document. "a" has n = 1 and gets 1 + 1 * 10 = 11, while "b"
    // and "c" have no "n" and get 1 + 0.5 = 1.5.
    return hit->Score + (it != hit->Fields.end() ? it->second.AsDouble() * 10 : 0.5);
  };
  CustomScoreSearcher s(nullptr, All(), score, DocValues({"n"}), reader_.get(), std::nullopt, true);
  Drive drive;
  std::vector<double> scores;
  for (;;) {
    auto hit = s.Next(drive.ctx);
    ASSERT_TRUE(hit);
    if (*hit == nullptr) break;
    scores.push_back((*hit)->Score);
    ASSERT_NE((*hit)->Expl, nullptr);
    EXPECT_EQ((*hit)->Expl->Message, "custom_score function result");
    // The explanation must carry the new score, and it has no children because the child's own
    // explanation is not kept.
    EXPECT_EQ((*hit)->Expl->Value, (*hit)->Score);
    EXPECT_TRUE((*hit)->Expl->Children.empty());
    drive.pool.Put(*hit);
  }
  EXPECT_THAT(scores, ::testing::ElementsAre(11.0, 1.5, 1.5));
}

TEST_F(CustomSearcherTest, DocIDSearcherCountsTheIdsAskedFor) {
  // Two of the four ids exist. Count still gives 4, the number asked for, while the walk yields
  // two hits.
  std::vector<std::string> ids = {"zz", "c", "nope", "a"};
  auto s = NewDocIDSearcher(nullptr, *reader_, ids, 2.0, SearcherOptions{});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Count(), 4u);
  EXPECT_DOUBLE_EQ((*s)->Weight(), 4.0);
  Drive drive;
  auto got = drive.Ids(**s);
  ASSERT_TRUE(got);
  // The hits come in internal id order, "a" before "c", although "c" was asked for first.
  EXPECT_THAT(*got, ::testing::ElementsAre(index_.InternalIDOf("a").Value(), index_.InternalIDOf("c").Value()));

  // When none of the ids exist the searcher is still built without an error; it counts 2 and
  // yields nothing.
  std::vector<std::string> none = {"x", "y"};
  auto empty = NewDocIDSearcher(nullptr, *reader_, none, 1.0, SearcherOptions{});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Count(), 2u);
  auto got2 = drive.Ids(**empty);
  ASSERT_TRUE(got2);
  EXPECT_TRUE(got2->empty());
}

}  // namespace
}  // namespace korvi::search::searcher
