/*
 * Checks how a search request is read from JSON, written back, validated, copied for a member of a
 * fan-out search and cut to a page of hits, all without an index. Reading and validating are
 * separate steps: FromJSON settles defaults and the kinds of the members, and checks the fusion
 * parameters, while Validate covers rules between members, such as search-after together with a
 * start offset. Most tests walk a table of cases and name the current case in a scoped trace. Hits
 * are built by hand with their sort values filled in, so sorting and paging need no collector.
 */
#include "korvi/request/search_request.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/term_query.h"

namespace korvi {
namespace {

using nlohmann::json;
using search::DocumentMatch;
using search::DocumentMatchList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared setup for the tests below; it holds no state of its own, so the tests depend on one
// another in nothing but the registered date parsers.
class SearchRequestTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Facet date ranges refer to their parser by name,
  // "dateTimeOptional" when they give none, so the parsers have to be registered before Validate
  // meets such a range.
  static void SetUpTestSuite() { ASSERT_TRUE(analysis::datetime::RegisterDateTimeParsers().has_value()); }
};

// Parses text that is expected to be valid. A fatal ASSERT cannot be used in a function that
// returns a value, so a failure is recorded with EXPECT and a default request is returned; the
// caller then runs on and may report follow-up failures. The result is moved out because a request
// can be moved but not copied.
SearchRequest Read(std::string_view text) {
  auto r = SearchRequest::FromJSON(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : SearchRequest();
}

// True for the default order alone: one key that needs the score and runs descending. The size is
// compared first so that s[0] is not touched on an empty order.
bool IsScoreDescendingOnly(const search::SortOrder& s) {
  return s.size() == 1 && s[0].RequiresScoring() && s[0].Descending();
}

// Absent, null and negative numbers all end in the defaults, while a zero size is a value of its
// own.
TEST_F(SearchRequestTest, JSONDefaultsAndNormalisation) {
  struct Case {
    const char* json;
    std::int64_t size;
    std::int64_t from;
  };
  // With size -5 and from -3 the request reads as 10 and 0, the same as for {}. Size 0 stays 0 and
  // must not be mistaken for "not given".
  const std::vector<Case> cases = {
      {R"({})", 10, 0},
      {R"({"size":null,"from":null})", 10, 0},
      {R"({"size":-5,"from":-3})", 10, 0},
      {R"({"size":0})", 0, 0},
      {R"({"size":25,"from":7})", 25, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    SearchRequest r = Read(c.json);
    EXPECT_EQ(r.Size, c.size);
    EXPECT_EQ(r.From, c.from);
    EXPECT_TRUE(IsScoreDescendingOnly(r.Sort));
    // No query searches with the match-none query.
    EXPECT_NE(dynamic_cast<search::query::MatchNoneQuery*>(r.Query.get()), nullptr);
    EXPECT_FALSE(r.Explain);
    EXPECT_FALSE(r.IncludeLocations);
    // The optional members must stay absent, not become present and empty: an empty search-after
    // list already counts as given and would change how the request is validated.
    EXPECT_FALSE(r.Highlight);
    EXPECT_FALSE(r.Facets);
    EXPECT_FALSE(r.SearchAfter);
    EXPECT_FALSE(r.SearchBefore);
    EXPECT_FALSE(r.Params);
    EXPECT_TRUE(r.PreSearchData.empty());
  }
}

// One request with nearly all members set, each to a value that differs from its default, so that
// a member the reader skips shows up. The params hold a window of 0, which is an error under score
// fusion; reading succeeds here because the score mode is "none".
TEST_F(SearchRequestTest, JSONReadsEveryMember) {
  SearchRequest r = Read(R"({
    "client_context_id": "ignored",
    "query": {"match_all": {}},
    "size": 3, "from": 1,
    "highlight": {"style": "html", "fields": ["title"]},
    "fields": ["*"],
    "facets": {"kinds": {"size": 5, "field": "kind", "term_prefix": "a", "term_pattern": "a.*"},
               "prices": {"size": 2, "field": "price", "numeric_ranges": [{"name": "cheap", "max": 10}]},
               "dates": {"size": 2, "field": "d", "date_ranges": [{"name": "y", "start": "2024-01-01T00:00:00Z",
                                                                   "datetime_parser": "custom"}]}},
    "explain": true,
    "sort": ["-title", "_id"],
    "includeLocations": true,
    "score": "none",
    "search_before": [],
    "params": {"score_window_size": 0}
  })");
  // The label is in the input but is never read back, so it stays empty.
  EXPECT_EQ(r.ClientContextID, "");
  EXPECT_NE(dynamic_cast<search::query::MatchAllQuery*>(r.Query.get()), nullptr);
  EXPECT_EQ(r.Size, 3);
  EXPECT_EQ(r.From, 1);
  ASSERT_TRUE(r.Highlight);
  EXPECT_EQ(r.Highlight->Style, "html");
  EXPECT_THAT(*r.Highlight->Fields, ElementsAre("title"));
  EXPECT_THAT(r.Fields, ElementsAre("*"));
  ASSERT_TRUE(r.Facets);
  ASSERT_EQ(r.Facets->size(), 3u);
  const FacetRequest& kinds = r.Facets->at("kinds");
  EXPECT_EQ(kinds.Size, 5);
  EXPECT_EQ(kinds.Field, "kind");
  EXPECT_EQ(kinds.TermPrefix, "a");
  EXPECT_EQ(kinds.TermPattern, "a.*");
  // With neither list of ranges present, this facet counts terms. Presence decides the kind, so
  // the reader must not create an empty list here.
  EXPECT_FALSE(kinds.NumericRanges);
  const FacetRequest& prices = r.Facets->at("prices");
  ASSERT_TRUE(prices.NumericRanges);
  ASSERT_EQ(prices.NumericRanges->size(), 1u);
  EXPECT_EQ((*prices.NumericRanges)[0].Name, "cheap");
  // A side that is not given stays absent and does not become 0, which would be a real lower
  // bound.
  EXPECT_FALSE((*prices.NumericRanges)[0].Min);
  EXPECT_EQ((*prices.NumericRanges)[0].Max, 10.0);
  const DateTimeRange& y = (*r.Facets->at("dates").DateTimeRanges)[0];
  // Reading keeps the date as text and leaves the time at zero; the text is parsed later with the
  // parser the range names.
  EXPECT_EQ(y.StartString, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(y.EndString);
  EXPECT_TRUE(vesko::IsZeroTime(y.Start));
  EXPECT_EQ(y.DateTimeParser, "custom");
  EXPECT_TRUE(r.Explain);
  ASSERT_EQ(r.Sort.size(), 2u);
  EXPECT_TRUE(r.Sort[0].Descending());
  // The cast to a reference throws when the key is not a field sort, which fails the test, so this
  // line checks the kind of the key as well as its name. The leading "-" has become the direction
  // and is no longer part of the field.
  EXPECT_EQ(dynamic_cast<const search::SortField&>(r.Sort[0]).Field, "title");
  EXPECT_TRUE(r.Sort[1].RequiresDocID());
  EXPECT_TRUE(r.IncludeLocations);
  EXPECT_EQ(r.Score, "none");
  // A present empty list counts as given.
  ASSERT_TRUE(r.SearchBefore);
  EXPECT_TRUE(r.SearchBefore->empty());
  // Params are read only for score fusion.
  EXPECT_FALSE(r.Params);
}

// An empty list differs from an absent one: without "sort" the request sorts by score descending,
// with [] it has no keys at all and the hits keep the order they came in.
TEST_F(SearchRequestTest, JSONEmptySortKeepsIndexOrder) {
  SearchRequest r = Read(R"({"sort": []})");
  EXPECT_TRUE(r.Sort.empty());
}

// Fusion parameters are filled in and validated while reading, so a bad window makes FromJSON
// itself fail.
TEST_F(SearchRequestTest, JSONScoreFusionParams) {
  struct Case {
    const char* json;
    std::int64_t rank;
    std::int64_t window;
    const char* error;
  };
  // A row is read in one of three ways: with an error text, the message must match exactly; with
  // rank and window both 0 and no text, reading must fail with some message; otherwise the two
  // numbers are the expected result. The default window is from + size, so 5 + 10 gives 15 in the
  // first row. A rank constant of 0 given in the input is kept and not replaced by 60.
  const std::vector<Case> cases = {
      {R"({"score":"rrf","size":10,"from":5})", 60, 15, nullptr},
      {R"({"score":"rsf","params":null})", 60, 10, nullptr},
      {R"({"score":"rrf","params":{"score_rank_constant":1,"score_window_size":40}})", 1, 40, nullptr},
      {R"({"score":"rrf","params":{"score_rank_constant":0}})", 0, 10, nullptr},
      {R"({"score":"rrf","params":{"score_window_size":0}})", 0, 0, "score window size must be greater than 0"},
      {R"({"score":"rrf","size":10,"params":{"score_window_size":5}})", 0, 0,
       "score window size must be greater than or equal to Size (10)"},
      {R"({"score":"rrf","params":{"score_window_size":"x"}})", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SearchRequest::FromJSON(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    // Both numbers at 0 can serve as the mark for a failure because no valid result has a window
    // of 0.
    if (c.rank == 0 && c.window == 0) {
      EXPECT_FALSE(r);  // a member of the wrong kind
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->Params);
    EXPECT_EQ(r->Params->ScoreRankConstant, c.rank);
    EXPECT_EQ(r->Params->ScoreWindowSize, c.window);
  }
}

// Each input breaks one thing, and the message must point at it, by member name where there is
// one. Only a part of the text is compared, so the wording around it may change.
TEST_F(SearchRequestTest, JSONReadErrors) {
  struct Case {
    const char* json;
    const char* contains;
  };
  // Numbers are not converted: "10" as a string and 1.5 are both refused for size. A sort given as
  // a plain string is refused too; it has to be a list.
  const std::vector<Case> cases = {
      {R"({"size":)", "parse error"},
      {R"([1,2])", "search request"},
      {R"({"size":"10"})", "\"size\""},
      {R"({"size":1.5})", "\"size\""},
      {R"({"sort":"-_score"})", "\"sort\""},
      {R"({"query":{"no_such_member":1}})", "unknown query type"},
      {R"({"facets":{"f":null}})", "facet \"f\""},
      {R"({"search_after":[1]})", "\"search_after\""},
      {R"({"pre_search_data":{"_bm25_pre_search_data_key":[]}})", "BM25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SearchRequest::FromJSON(c.json);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.contains));
  }
}

// Known keys are turned into typed values; the member "other" is dropped without an error, which
// is why two entries remain out of three.
TEST_F(SearchRequestTest, JSONPreSearchData) {
  SearchRequest r = Read(R"({"pre_search_data": {
      "_synonym_pre_search_data_key": {"title": {"car": ["auto"]}},
      "_bm25_pre_search_data_key": {"doc_count": 12, "field_cardinality": {"title": 30}},
      "other": 1}})");
  ASSERT_EQ(r.PreSearchData.size(), 2u);
  // std::get throws when the entry holds another type, so the test also fails if the data was
  // stored under the wrong key.
  const auto& syn = std::get<std::shared_ptr<const FieldTermSynonymMap>>(
      r.PreSearchData.find(search::query::kSynonymPreSearchDataKey)->second);
  EXPECT_THAT(syn->at("title").at("car"), ElementsAre("auto"));
  const auto& bm25 =
      std::get<std::shared_ptr<const BM25Stats>>(r.PreSearchData.find(search::query::kBM25PreSearchDataKey)->second);
  EXPECT_EQ(bm25->DocCount, 12);
  EXPECT_EQ(bm25->FieldCardinality.at("title"), 30);
}

// Compares the written text itself, not the parsed value, because the order of the members is part
// of what is checked.
TEST_F(SearchRequestTest, JSONWritesTableOrderAndOmissions) {
  SearchRequest minimal = NewSearchRequest(search::query::NewMatchAllQuery());
  auto text = minimal.ToJSON();
  ASSERT_TRUE(text) << text.error().text();
  // Size, from, explain, sort and includeLocations are written even at their defaults; absent
  // optional members and empty lists are left out.
  EXPECT_EQ(*text,
            R"({"query":{"boost":null,"match_all":{}},"size":10,"from":0,"explain":false,"sort":["-_score"],)"
            R"("includeLocations":false})");

  // ToJSON writes what it is given without validating it: this request combines fusion with
  // search-after and has a date range without sides, and Validate refuses both.
  SearchRequest full = NewSearchRequestOptions(search::query::NewMatchAllQuery(), 5, 2, true);
  full.ClientContextID = "ctx-1";
  // A highlight that is present but has nothing set is written with both members null, which keeps
  // it apart from a request without highlighting.
  full.Highlight = NewHighlight();
  full.Fields = {"title"};
  FacetRequest f = NewFacetRequest("kind", 3);
  f.SetPrefixFilter("k");
  full.AddFacet("kinds", f);
  FacetRequest d = NewFacetRequest("when", 2);
  d.AddDateTimeRangeString("only name", std::nullopt, std::nullopt);
  full.AddFacet("when", d);
  full.Score = "rrf";
  full.SetSearchAfter({"a"});
  // From 2 and size 5 give the window of 7 in the expected text.
  full.AddParams(NewDefaultParams(2, 5));
  text = full.ToJSON();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"client_context_id":"ctx-1","query":{"boost":null,"match_all":{}},"size":5,"from":2,)"
            R"("highlight":{"style":null,"fields":null},"fields":["title"],)"
            R"("facets":{"kinds":{"size":3,"field":"kind","term_prefix":"k"},)"
            R"("when":{"size":2,"field":"when","date_ranges":[{"name":"only name"}]}},)"
            R"("explain":true,"sort":["-_score"],"includeLocations":false,"score":"rrf",)"
            R"("search_after":["a"],"params":{"score_rank_constant":60,"score_window_size":7}})");
}

// A range given as times is written in RFC 3339 form, one given as texts is written as it stands,
// and both use the same members "start" and "end".
TEST_F(SearchRequestTest, DateRangeJSONForm) {
  FacetRequest f = NewFacetRequest("d", 1);
  const auto t = [](const char* s) { return vesko::ParseRFC3339(s)->time; };
  // The fraction .5 has to survive writing, and the zero time on the other side means open, so no
  // "end" is written.
  f.AddDateTimeRange("times", t("2024-01-02T03:04:05.5Z"), vesko::kZeroTime);
  f.AddDateTimeRange("whole", vesko::kZeroTime, t("2024-01-02T03:04:05Z"));
  f.AddDateTimeRangeStringWithParser("texts", "2024", "2025", "years");
  SearchRequest r;
  r.AddFacet("d", std::move(f));
  auto text = r.ToJSON();
  ASSERT_TRUE(text);
  const json j = json::parse(*text);
  // The text was parsed and dumped again, which sorts the members by name; the order seen here is
  // not the one ToJSON writes.
  EXPECT_EQ(j["facets"]["d"]["date_ranges"].dump(),
            R"([{"name":"times","start":"2024-01-02T03:04:05.5Z"},)"
            R"({"end":"2024-01-02T03:04:05Z","name":"whole"},)"
            R"({"datetime_parser":"years","end":"2025","name":"texts","start":"2024"}])");
}

// Writing what was read must give the same JSON value, and a second pass must give the same text.
TEST_F(SearchRequestTest, JSONRoundTrip) {
  // The inputs spell out the members that are always written; leaving one out would make the
  // comparison below fail, since the writer adds it.
  const char* inputs[] = {
      R"({"query":{"term":"x","field":"f"},"size":3,"from":4,"explain":true,"sort":["title","-_id"],)"
      R"("includeLocations":true,"score":"none","search_after":["a","b"]})",
      R"({"query":{"boost":null,"match_all":{}},"size":10,"from":0,"highlight":{"style":"html","fields":["t"]},)"
      R"("fields":["*"],"facets":{"n":{"size":2,"field":"price","numeric_ranges":[{"name":"lo","min":1.0,"max":5.5}]}},)"
      R"("explain":false,"sort":[],"includeLocations":false})",
      R"({"query":{"boost":null,"match_none":{}},"size":10,"from":0,"explain":false,"sort":["-_score"],)"
      R"("includeLocations":false,"score":"rrf","pre_search_data":{"_bm25_pre_search_data_key":)"
      R"({"doc_count":3.0,"field_cardinality":{"f":9}}},"params":{"score_rank_constant":60,"score_window_size":10}})",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    SearchRequest r = Read(input);
    auto once = r.ToJSON();
    ASSERT_TRUE(once) << once.error().text();
    // Compared as parsed values, so the order of members does not matter, and 3.0 equals 3.
    EXPECT_EQ(json::parse(*once), json::parse(input));
    SearchRequest again = Read(*once);
    auto twice = again.ToJSON();
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
  }
}

TEST_F(SearchRequestTest, DamagedInputFailsCleanly) {
  // Every prefix of a full request, and the request with single bytes
  // changed, either reads or fails with a message; nothing else.
  const std::string full =
      R"({"query":{"conjuncts":[{"term":"x","field":"f"},{"match_all":{}}]},"size":3,"from":1,)"
      R"("highlight":{"style":"html","fields":["t"]},"fields":["*"],)"
      R"("facets":{"d":{"size":2,"field":"d","date_ranges":[{"name":"y","start":"2024-01-01T00:00:00Z"}]}},)"
      R"("sort":["-title",{"by":"field","field":"n","type":"number"}],"score":"rrf",)"
      R"("params":{"score_window_size":40},"pre_search_data":{"_knn_pre_search_data_key":[{"id":"a"}]}})";
  // The undamaged request has to read first; otherwise the failing prefixes below would prove
  // nothing.
  ASSERT_TRUE(SearchRequest::FromJSON(full)) << SearchRequest::FromJSON(full).error().text();
  // Stops one short of the full length. Each shorter prefix lacks the closing brace of the outer
  // object, so it can never be complete JSON and must fail.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = SearchRequest::FromJSON(std::string_view(full).substr(0, n));
    EXPECT_FALSE(r) << n;
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Some changes leave a valid request, for example "size":3 turned into "size":1, so success is
    // allowed; a failure must still carry a message.
    for (char c : {'"', '{', ']', '1', ','}) {
      std::string bad = full;
      bad[i] = c;
      auto r = SearchRequest::FromJSON(bad);
      if (!r) {
        EXPECT_FALSE(r.error().text().empty());
      }
    }
  }
  // 100000 open brackets must end in the message about depth, which shows that nesting is limited
  // and that this is reported ahead of the missing closing brackets.
  const std::string deep = R"({"fields":)" + std::string(100000, '[');
  auto r = SearchRequest::FromJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("nested deeper"));
}

// Pins the message for each rule and, through cases that break several rules at once, which rule
// is reported first.
TEST_F(SearchRequestTest, ValidateMessages) {
  struct Case {
    const char* name;
    std::function<void(SearchRequest&)> setup;
    const char* error;  // null: valid
  };
  // Replaces the default order by a single date key, so one search-after or search-before value
  // has the right count and the check gets as far as parsing it.
  const auto date_sort = [](SearchRequest& r) {
    search::SortOrder o;
    o.Append(std::make_unique<search::SortField>("when", false, search::SortFieldType::kDate));
    r.SortByCustom(std::move(o));
  };
  const std::vector<Case> cases = {
      {"default", [](SearchRequest&) {}, nullptr},
      {"query validation first",
       [](SearchRequest& r) {
         // The request breaks two rules, an unbounded numeric range query and after together with
         // before; the error about the query shows that the query is checked first.
         r.Query = std::make_shared<search::query::NumericRangeQuery>();
         r.SetSearchAfter({"x"});
         r.SetSearchBefore({"x"});
       },
       "numeric range query must specify min or max"},
      {"after and before",
       [](SearchRequest& r) {
         r.SetSearchAfter({"x"});
         r.SetSearchBefore({"x"});
       },
       "cannot use search after and search before together"},
      {"after with from",
       [](SearchRequest& r) {
         // One value matches the one default sort key, so the start offset is the only rule
         // broken.
         r.From = 1;
         r.SetSearchAfter({"x"});
       },
       "cannot use search after with from !=0"},
      {"after empty", [](SearchRequest& r) { r.SetSearchAfter({}); },
       "search after must have same size as sort order"},
      {"before with from",
       [](SearchRequest& r) {
         r.From = 2;
         r.SetSearchBefore({"x"});
       },
       "cannot use search before with from !=0"},
      {"before too long", [](SearchRequest& r) { r.SetSearchBefore({"x", "y"}); },
       "search before must have same size as sort order"},
      {"bad date after",
       [&](SearchRequest& r) {
         // Month 13 does not exist. The expected text ends in a blank, so the parser's own
         // explanation must follow it.
         date_sort(r);
         r.SetSearchAfter({"2024-13-01"});
       },
       "invalid search after value for sort field 'when': '2024-13-01'. "},
      {"good date before",
       [&](SearchRequest& r) {
         date_sort(r);
         r.SetSearchBefore({"2024-12-01T10:00:00.25+01:00"});
       },
       nullptr},
      {"bad number before",
       [](SearchRequest& r) {
         // The whole value has to be a number; a leading "12" is not enough.
         search::SortOrder o;
         o.Append(std::make_unique<search::SortField>("n", false, search::SortFieldType::kNumber));
         r.SortByCustom(std::move(o));
         r.SetSearchBefore({"12x"});
       },
       "invalid search before value for sort field 'n': '12x'. "},
      {"bad geo distance",
       [](SearchRequest& r) {
         search::SortOrder o;
         o.Append(std::make_unique<search::SortGeoDistance>("loc", false, 0, 0, "", 1));
         r.SortByCustom(std::move(o));
         r.SetSearchAfter({"far"});
       },
       "invalid search after value for sort field 'loc': 'far'. "},
      {"text and score keys take anything",
       [](SearchRequest& r) {
         // Three keys take three values. Even "y" passes for the score key, since values of text,
         // score and id keys are not parsed here.
         r.SortBy({"title", "_score", "_id"});
         r.SetSearchAfter({"x", "y", "z"});
       },
       nullptr},
      {"fusion with after",
       [](SearchRequest& r) {
         // The value count is right, so only the clash between fusion and search-after is left to
         // report.
         r.Score = "rrf";
         r.SetSearchAfter({"1"});
       },
       "cannot use search after or search before with score fusion"},
      {"fusion with field sort",
       [](SearchRequest& r) {
         r.Score = "rsf";
         r.SortBy({"title"});
       },
       "sort must be empty or descending order of score for score fusion"},
      {"fusion with empty sort",
       [](SearchRequest& r) {
         r.Score = "rrf";
         r.SortByCustom(search::SortOrder());
       },
       "sort must be empty or descending order of score for score fusion"},
      {"fusion with ascending score",
       [](SearchRequest& r) {
         // "_score" without a prefix sorts ascending, and fusion accepts only the descending form.
         r.Score = "rrf";
         r.SortBy({"_score"});
       },
       "sort must be empty or descending order of score for score fusion"},
      {"fusion default sort", [](SearchRequest& r) { r.Score = "rrf"; }, nullptr},
      {"facet pattern",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.SetRegexFilter("a(");
         r.AddFacet("f", f);
       },
       "invalid term pattern: missing ): a("},
      {"facet both range kinds",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddNumericRange("a", 1, std::nullopt);
         f.AddDateTimeRangeString("b", "2024-01-01T00:00:00Z", std::nullopt);
         r.AddFacet("f", f);
       },
       "facet can only contain numeric ranges or date ranges, not both"},
      {"numeric duplicate with bounds",
       [](SearchRequest& r) {
         // The bounds 1 to 2 and 3 to 4 do not overlap; the repeated name alone makes the ranges
         // invalid.
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddNumericRange("a", 1, 2);
         f.AddNumericRange("a", 3, 4);
         r.AddFacet("f", f);
       },
       "numeric ranges contains duplicate name 'a'"},
      {"numeric unbounded",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddNumericRange("open", std::nullopt, std::nullopt);
         r.AddFacet("f", f);
       },
       "numeric range query must specify either min, max or both for range name 'open'"},
      {"numeric only max",
       [](SearchRequest& r) {
         // One side is enough; the missing minimum leaves the range open below.
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddNumericRange("low", std::nullopt, 5);
         r.AddFacet("f", f);
       },
       nullptr},
      {"date duplicate",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRangeString("y", "2024-01-01T00:00:00Z", std::nullopt);
         f.AddDateTimeRangeString("y", std::nullopt, "2025-01-01T00:00:00Z");
         r.AddFacet("f", f);
       },
       "date ranges contains duplicate name 'y'"},
      {"date unparsable",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRangeString("y", "yesterday", std::nullopt);
         r.AddFacet("f", f);
       },
       "ParseDates err: error parsing start date 'yesterday' for date range name 'y': "},
      {"date unparsable end",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRangeString("y", std::nullopt, "soon");
         r.AddFacet("f", f);
       },
       "ParseDates err: error parsing end date 'soon' for date range name 'y': "},
      {"date own parser not checked",
       [](SearchRequest& r) {
         // "yesterday" fails in the case above with the default parser, but a range that names its
         // own parser is not parsed by Validate and passes.
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRangeStringWithParser("y", "yesterday", std::nullopt, "mine");
         r.AddFacet("f", f);
       },
       nullptr},
      {"date without sides",
       [](SearchRequest& r) {
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRangeString("y", std::nullopt, std::nullopt);
         r.AddFacet("f", f);
       },
       "date range query must specify either start, end or both for range name 'y'"},
      {"date as times",
       [](SearchRequest& r) {
         // A range given as times needs no texts, and the zero start counts as an open side, not
         // as a date.
         FacetRequest f = NewFacetRequest("f", 1);
         f.AddDateTimeRange("y", vesko::kZeroTime, vesko::ParseRFC3339("2024-01-01T00:00:00Z")->time);
         r.AddFacet("f", f);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new request with a valid term query and the default sort of one key, so its
    // setup changes only what it is about.
    SearchRequest r = NewSearchRequest(search::query::NewTermQuery("x"));
    c.setup(r);
    auto st = r.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    // Messages that end in the parser's own text are checked by prefix.
    if (std::string_view(c.error).ends_with(": ") || std::string_view(c.error).ends_with(". ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      // The text must be longer than the prefix, otherwise the reason given by the parser was
      // lost.
      EXPECT_GT(text.size(), std::string_view(c.error).size()) << text;
      if (std::string_view(c.error).starts_with("ParseDates")) {
        EXPECT_TRUE(text.ends_with(", using date time parser named dateTimeOptional")) << text;
      }
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

// Validate stores the compiled pattern in the request for the search to reuse.
TEST_F(SearchRequestTest, ValidateCompilesTermPattern) {
  SearchRequest r;
  FacetRequest f = NewFacetRequest("f", 1);
  f.SetRegexFilter("ab+");
  r.AddFacet("f", f);
  ASSERT_TRUE(r.Validate());
  // Read from the request's own facet: AddFacet took f by value, so the local f never receives the
  // compiled pattern.
  EXPECT_NE(r.Facets->at("f").compiledPattern, nullptr);
}

// The resolved dates come back as a pair, and the range itself keeps its texts and zero times.
TEST_F(SearchRequestTest, ParseDatesLeavesTheRangeAlone) {
  auto parser = std::make_shared<analysis::datetime::FlexibleParser>(analysis::datetime::BuiltinLayouts());
  DateTimeRange r;
  r.Name = "x";
  r.Start = vesko::ParseRFC3339("2020-01-01T00:00:00Z")->time;
  // This text could not be parsed, so the call succeeds only if a start that is set as a time wins
  // over the text.
  r.StartString = "not used: the time is set";
  r.EndString = "2021-06-01T00:00:00Z";
  auto dates = r.ParseDates(*parser);
  ASSERT_TRUE(dates) << dates.error().text();
  EXPECT_EQ(dates->first, r.Start);
  EXPECT_EQ(dates->second, vesko::ParseRFC3339("2021-06-01T00:00:00Z")->time);
  EXPECT_TRUE(vesko::IsZeroTime(r.End));
}

TEST_F(SearchRequestTest, BuildersAndChangers) {
  SearchRequest r = NewSearchRequest(search::query::NewMatchAllQuery());
  EXPECT_EQ(r.Size, 10);
  EXPECT_EQ(r.From, 0);
  EXPECT_FALSE(r.Explain);
  EXPECT_TRUE(IsScoreDescendingOnly(r.Sort));

  r.AddFacet("a", NewFacetRequest("x", 1));
  // The same name a second time replaces the first facet, so one entry remains and it has field
  // "y".
  r.AddFacet("a", NewFacetRequest("y", 2));
  ASSERT_EQ(r.Facets->size(), 1u);
  EXPECT_EQ(r.Facets->at("a").Field, "y");

  r.SortBy({"-n", "+m", "_id"});
  ASSERT_EQ(r.Sort.size(), 3u);
  EXPECT_TRUE(r.Sort[0].Descending());
  EXPECT_FALSE(r.Sort[1].Descending());
  EXPECT_TRUE(r.Sort[2].RequiresDocID());

  HighlightRequest h = NewHighlightWithStyle("ansi");
  EXPECT_EQ(h.Style, "ansi");
  EXPECT_FALSE(h.Fields);
  // The list of fields is absent until the first call creates it; the second call appends.
  h.AddField("t");
  h.AddField("u");
  EXPECT_THAT(*h.Fields, ElementsAre("t", "u"));

  RequestParams p = NewDefaultParams(3, 7);
  EXPECT_EQ(p.ScoreRankConstant, 60);
  EXPECT_EQ(p.ScoreWindowSize, 10);

  // The request has from 0 and size 10, so the window that is not given becomes 10, just large
  // enough for the rule that it must not be below size.
  auto parsed = ParseParams(r, R"({"score_rank_constant": 5})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ScoreRankConstant, 5);
  EXPECT_EQ(parsed->ScoreWindowSize, 10);
  EXPECT_TRUE(ParseParams(r, ""));
}

// Builds a hit as a collector would leave it: `sort` holds the values the sort keys compare, one
// per key, and `number` breaks ties.
std::unique_ptr<DocumentMatch> Hit(std::string id, double score, std::uint64_t number,
                                   std::vector<std::string> sort = {}) {
  auto h = std::make_unique<DocumentMatch>();
  h->ID = std::move(id);
  h->Score = score;
  h->HitNumber = number;
  h->Sort = std::move(sort);
  return h;
}

// Reduces hits to their ids in list order, so that an expected order can be written as plain
// strings.
std::vector<std::string> IDs(const DocumentMatchList& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h->ID);
  return ids;
}

// Everything a member search needs must arrive in the copy, and changing the copy must not reach
// the original.
TEST_F(SearchRequestTest, CopySearchRequestIsIndependent) {
  SearchRequest r = NewSearchRequestOptions(search::query::NewMatchAllQuery(), 5, 20, true);
  r.ClientContextID = "label";
  r.Highlight = NewHighlight();
  r.Fields = {"a"};
  r.AddFacet("f", NewFacetRequest("f", 3));
  r.IncludeLocations = true;
  r.Score = "none";
  r.SetSearchBefore({"z"});
  r.AddParams(NewDefaultParams(0, 5));
  r.SortBy({"title"});
  bool custom_called = false;
  // Notes that it was called and then sorts in the standard way, so the resulting order does not
  // depend on which routine ran. The flag is captured by reference and must outlive the request's
  // use of the routine.
  r.SetSortFunc([&custom_called](SearchHitSorter& s) {
    custom_called = true;
    StandardHitSort(s);
  });

  search::query::PreSearchDataMap data;
  data[std::string(search::query::kBM25PreSearchDataKey)] = std::make_shared<const BM25Stats>();
  SearchRequest c = CopySearchRequest(r, data);
  EXPECT_EQ(c.Query, r.Query);  // the query tree is shared
  // 20 skipped plus 5 wanted gives 25. The first 25 hits overall might all come from one member,
  // so each must deliver that many from offset 0.
  EXPECT_EQ(c.Size, 25);
  EXPECT_EQ(c.From, 0);
  EXPECT_TRUE(c.Explain);
  EXPECT_TRUE(c.IncludeLocations);
  EXPECT_EQ(c.Score, "none");
  EXPECT_TRUE(c.Highlight);
  EXPECT_THAT(c.Fields, ElementsAre("a"));
  EXPECT_EQ(c.Facets->size(), 1u);
  EXPECT_THAT(*c.SearchBefore, ElementsAre("z"));
  EXPECT_EQ(c.PreSearchData.size(), 1u);
  EXPECT_EQ(c.ClientContextID, "");
  EXPECT_FALSE(c.Params);

  // The sort keys are new objects: reversing the copy leaves the original.
  ASSERT_EQ(c.Sort.size(), 1u);
  EXPECT_NE(&c.Sort[0], &r.Sort[0]);
  // "title" was ascending, so the reversed copy is descending; the order of the hits further down
  // relies on this.
  c.Sort.Reverse();
  EXPECT_TRUE(c.Sort[0].Descending());
  EXPECT_FALSE(r.Sort[0].Descending());

  // The copy sorts with the standard routine.
  DocumentMatchList hits;
  hits.push_back(Hit("b", 1, 1, {"b"}));
  hits.push_back(Hit("a", 1, 2, {"a"}));
  hits = HitsInCurrentPage(c, std::move(hits));
  EXPECT_FALSE(custom_called);
  EXPECT_THAT(IDs(hits), ElementsAre("b", "a"));  // descending after the reverse
  // The original's routine runs although its page is empty, which shows that hits are sorted
  // before they are cut.
  hits = HitsInCurrentPage(r, std::move(hits));
  EXPECT_TRUE(custom_called);
  EXPECT_THAT(IDs(hits), ElementsAre());  // from 20 is beyond the two hits
}

// Sorts four hits and cuts out a page; the order of the keys, the offset and the size vary by
// case.
TEST_F(SearchRequestTest, HitsInCurrentPage) {
  struct Case {
    const char* name;
    std::vector<std::string> sort;  // empty: no keys
    std::int64_t size;
    std::int64_t from;
    std::vector<std::string> want;
  };
  // The scores are c 3, a 2, d 2, b 1; a comes before d because its hit number 1 is below 4. From
  // 1 with size 2 therefore gives a and d. An offset at or past the end gives an empty page, and
  // size 0 sets no upper limit: from 1 it drops only c.
  const std::vector<Case> cases = {
      {"score then hit number", {"-_score"}, 10, 0, {"c", "a", "d", "b"}},
      {"ascending id", {"_id"}, 10, 0, {"a", "b", "c", "d"}},
      {"page", {"-_score"}, 2, 1, {"a", "d"}},
      {"from at end", {"-_score"}, 2, 4, {}},
      {"from beyond end", {"-_score"}, 2, 9, {}},
      {"size zero keeps all", {"-_score"}, 0, 1, {"a", "d", "b"}},
      {"no keys keeps order", {}, 3, 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRequest r;
    // A new request already sorts by score, so the case without keys has to replace that order by
    // an empty one.
    if (c.sort.empty()) {
      r.SortByCustom(search::SortOrder());
    } else {
      r.SortBy(std::span<const std::string>(c.sort));
    }
    r.Size = c.size;
    r.From = c.from;
    DocumentMatchList hits;
    // Sort values of the hits are their ids, so that the id key can compare
    // them without looking anything up.
    hits.push_back(Hit("a", 2, 1, {"a"}));
    hits.push_back(Hit("b", 1, 2, {"b"}));
    hits.push_back(Hit("c", 3, 3, {"c"}));
    hits.push_back(Hit("d", 2, 4, {"d"}));
    EXPECT_EQ(IDs(HitsInCurrentPage(r, std::move(hits))), c.want);
  }
}

}  // namespace
}  // namespace korvi
