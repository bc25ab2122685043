/*
 * Checks the JSON query decoder and writer against each other and against fixed texts. Most tests
 * are tables: an input goes through ParseQuery, the concrete type and its fields are inspected,
 * and in the writing tests MarshalQuery's output is compared byte for byte, often after a second
 * decode. Errors are mostly compared by their full text, so rewording a message breaks a case
 * here. The custom-score hook is the one piece of state shared between tests: two of them expect
 * it to be unset, and the fixture that sets it clears it again after each test.
 */
#include "korvi/search/query/json/query_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <typeinfo>
#include <memory>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/date_range_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/fuzzy_query.h"
#include "korvi/search/query/geo_query.h"
#include "korvi/geo/shape.h"
#include "korvi/search/query/ip_range_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/term_range_query.h"
#include "korvi/search/query/wildcard_query.h"

namespace korvi::search::query {
namespace {

// Gives a typed, borrowed view of the query, or null when the object is of another type. The
// pointer is valid only while the QueryPtr keeps the object alive. Cases that dereference the
// result at once crash on a wrong type instead of reporting a failure, so use an ASSERT_NE first
// where more than one field is looked at.
template <typename T>
const T* As(const QueryPtr& q) {
  return dynamic_cast<const T*>(q.get());
}

// One table row: the text to decode and the checks to run on the result. The loop calls check only
// after it has ruled out an error and a null pointer, so check needs to look at the type and
// fields alone.
struct DecodeCase {
  std::string input;
  std::function<void(const QueryPtr&)> check;
};

// Several inputs carry members of two query types on purpose, to pin which member wins. For
// example, {"match":"x","term":"y"} must give a match query, and "query" beside "ids" a
// query-string query. Reordering the decoder's tests for members would change the type of such
// objects without an error.
TEST(ParseQueryTest, ChoosesTypeByMembersInOrder) {
  const std::vector<DecodeCase> cases = {
      {"", [](const QueryPtr& q) { EXPECT_NE(As<MatchNoneQuery>(q), nullptr); }},
      {"null", [](const QueryPtr& q) { EXPECT_NE(As<MatchNoneQuery>(q), nullptr); }},
      {" {} ", [](const QueryPtr& q) { EXPECT_NE(As<MatchNoneQuery>(q), nullptr); }},
      {R"({"term":"a","fuzziness":1})",
       [](const QueryPtr& q) {
         // "term" together with "fuzziness" selects the fuzzy query; "term" without it, as in the
         // case after next, gives a plain term query.
         auto* f = As<FuzzyQuery>(q);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->Term, "a");
         EXPECT_EQ(f->Fuzziness, 1);
       }},
      {R"({"prefix":"ab","fuzziness":1})",
       [](const QueryPtr& q) {
         // "fuzziness" outranks "prefix", and a fuzzy query takes its text from "term" only. With
         // no such member Term stays empty and "ab" is dropped, still without an error.
         auto* f = As<FuzzyQuery>(q);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->Term, "");
       }},
      {R"({"term":"a","field":"f","boost":2.5})",
       [](const QueryPtr& q) {
         auto* t = As<TermQuery>(q);
         ASSERT_NE(t, nullptr);
         // "field" and "boost" play no part in choosing the type; they are only copied into the
         // query that "term" selected.
         EXPECT_EQ(t->Term, "a");
         EXPECT_EQ(t->FieldVal, "f");
         EXPECT_DOUBLE_EQ(t->Boost(), 2.5);
       }},
      {R"({"match":"a b","fuzziness":"auto"})",
       [](const QueryPtr& q) {
         auto* m = As<MatchQuery>(q);
         ASSERT_NE(m, nullptr);
         // The word "auto" sets a flag and leaves the number at 0, so a reader of Fuzziness has to
         // ask AutoFuzziness() first. With no "boost" in the input BoostVal stays unset, which is
         // distinct from holding a value.
         EXPECT_TRUE(m->AutoFuzziness());
         EXPECT_EQ(m->Fuzziness, 0);
         EXPECT_FALSE(m->BoostVal.IsSet());
       }},
      {R"({"match":"a","fuzziness":"AUTO"})",
       [](const QueryPtr& q) {
         auto* m = As<MatchQuery>(q);
         ASSERT_NE(m, nullptr);
         // The word is matched in lower case only. Another spelling is not an error: it leaves
         // both the flag and the number at their defaults.
         EXPECT_FALSE(m->AutoFuzziness());
         EXPECT_EQ(m->Fuzziness, 0);
       }},
      {R"({"match":"a","fuzziness":2.7,"prefix_length":3,"operator":"and","analyzer":"en"})",
       [](const QueryPtr& q) {
         auto* m = As<MatchQuery>(q);
         ASSERT_NE(m, nullptr);
         // A fraction is cut off toward zero, not rounded: 2.7 gives 2, and -1.5 in the next case
         // gives -1. "prefix_length" is stricter, as the error table refuses 1.5 there.
         EXPECT_EQ(m->Fuzziness, 2);
         EXPECT_EQ(m->Prefix, 3);
         EXPECT_EQ(m->Operator, MatchQueryOperator::kAnd);
         EXPECT_EQ(m->Analyzer, "en");
       }},
      {R"({"match":"a","fuzziness":-1.5})", [](const QueryPtr& q) { EXPECT_EQ(As<MatchQuery>(q)->Fuzziness, -1); }},
      {R"({"match":"x","term":"y"})", [](const QueryPtr& q) { EXPECT_EQ(As<MatchQuery>(q)->Match, "x"); }},
      {R"({"match_phrase":"a b","fuzziness":1,"field":"t"})",
       [](const QueryPtr& q) {
         auto* m = As<MatchPhraseQuery>(q);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->MatchPhrase, "a b");
         EXPECT_EQ(m->Fuzziness, 1);
       }},
      {R"({"query":"x","ids":["1"]})", [](const QueryPtr& q) { EXPECT_EQ(As<QueryStringQuery>(q)->Query, "x"); }},
      {R"({"terms":["a","b"]})",
       [](const QueryPtr& q) {
         // The shape of "terms" picks the type: a flat list of strings gives a phrase query, and a
         // list of lists, as in the next case, gives a multi-phrase query with alternatives per
         // position.
         auto* p = As<PhraseQuery>(q);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Terms, (std::vector<std::string>{"a", "b"}));
       }},
      {R"({"terms":[["a","b"],["c"]],"fuzziness":"auto"})",
       [](const QueryPtr& q) {
         auto* p = As<MultiPhraseQuery>(q);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Terms, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
         EXPECT_TRUE(p->AutoFuzziness());
       }},
      {R"({"min":5,"field":"n","inclusive_max":true})",
       [](const QueryPtr& q) {
         auto* r = As<NumericRangeQuery>(q);
         ASSERT_NE(r, nullptr);
         // A number in "min" makes this a numeric range, while a string there makes a term range.
         // Members that were not given stay empty optionals, so "not given" can be told apart from
         // an explicit false or 0.
         EXPECT_EQ(r->Min, 5.0);
         EXPECT_FALSE(r->Max.has_value());
         EXPECT_EQ(r->InclusiveMax, true);
         EXPECT_FALSE(r->InclusiveMin.has_value());
       }},
      {R"({"min":"a"})", [](const QueryPtr& q) { EXPECT_EQ(As<TermRangeQuery>(q)->Min, "a"); }},
      {R"({"min":null,"start":"x"})",
       [](const QueryPtr& q) {
         // A null "min" does not count as a range end. The decoder goes on to the later types, and
         // "start" then selects the date range, with its text kept undecoded.
         auto* d = As<DateRangeStringQuery>(q);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->Start, "x");
       }},
      {R"({"prefix":"ab"})", [](const QueryPtr& q) { EXPECT_EQ(As<PrefixQuery>(q)->Prefix, "ab"); }},
      {R"({"regexp":"a.*"})", [](const QueryPtr& q) { EXPECT_EQ(As<RegexpQuery>(q)->Regexp, "a.*"); }},
      {R"({"wildcard":"a?"})", [](const QueryPtr& q) { EXPECT_EQ(As<WildcardQuery>(q)->Wildcard, "a?"); }},
      {R"({"match_all":null,"boost":3})",
       [](const QueryPtr& q) { EXPECT_DOUBLE_EQ(As<MatchAllQuery>(q)->Boost(), 3); }},
      {R"({"match_none":{}})", [](const QueryPtr& q) { EXPECT_NE(As<MatchNoneQuery>(q), nullptr); }},
      {R"({"ids":["a","b"]})",
       [](const QueryPtr& q) { EXPECT_EQ(As<DocIDQuery>(q)->IDs, (std::vector<std::string>{"a", "b"})); }},
      {R"({"bool":true,"field":"ok"})", [](const QueryPtr& q) { EXPECT_TRUE(As<BoolFieldQuery>(q)->Bool); }},
      {R"({"cidr":"10.0.0.0/8"})", [](const QueryPtr& q) { EXPECT_EQ(As<IPRangeQuery>(q)->CIDR, "10.0.0.0/8"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto q = ParseQuery(c.input);
    // ASSERT returns from the whole test, so the rows after a failed decode are not run. An ASSERT
    // inside a check returns only from that lambda, and the loop goes on.
    ASSERT_TRUE(q.has_value()) << q.error().text();
    ASSERT_NE(*q, nullptr);
    c.check(*q);
  }
}

// Once a member has chosen the type, a bad value is an error of that type and no other type is
// tried: {"min":5,"max":"z"} is numeric because of 5, then fails on "z" instead of becoming a term
// range. Errors from children of compound queries come up without a prefix.
TEST(ParseQueryTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"foo":1})", "unknown query type"},
      {R"({"must":{"match":"x"}})", "must clause must be conjunction"},
      {R"({"should":{"conjuncts":[]}})", "should clause must be disjunction"},
      {R"({"must_not":{"term":"x"}})", "must not clause must be disjunction"},
      {R"({"operator":"AND","match":"x"})", "cannot unmarshal match operator 'AND' from JSON"},
      {R"({"custom_score":{}})", "custom score query parser is not registered"},
      {R"({"custom_filter":{}})", "custom filter query parser is not registered"},
      {R"({"terms":"a"})", "multi-phrase query: terms must be a list of lists of strings"},
      {R"({"min":5,"max":"z"})", "numeric range query: max must be a number"},
      {R"({"match":"a","fuzziness":1e300})", "match query: fuzziness out of range"},
      {R"({"match":"a","prefix_length":1.5})", "match query: prefix_length must be an integer"},
      {R"({"term":1})", "term query: term must be a string"},
      {R"({"conjuncts":[{"term":"a"},{"foo":1}]})", "unknown query type"},
      {R"({"disjuncts":[{"match":"a","operator":"x"}]})", "cannot unmarshal match operator 'x' from JSON"},
      {"[1]", "query must be a JSON object, not array"},
      // Numbers beyond double range are refused by the reader, never read as
      // infinite boosts or bounds.
      {R"({"term":"a","boost":1e400})", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"min":-1e999})", "[json.exception.out_of_range.406] number overflow parsing '-1e999'"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto q = ParseQuery(input);
    ASSERT_FALSE(q.has_value());
    // The whole text is compared, including the bracketed prefix that the JSON library puts on its
    // overflow errors, so a library that words them differently fails these rows.
    EXPECT_EQ(q.error().text(), want);
  }
}

TEST(ParseQueryTest, ReaderErrorsAndDepthCap) {
  // An object left open, a member without a value and a literal cut short. Only the phrase "parse
  // error" is looked for, since the rest of the text, such as the position, belongs to the JSON
  // library.
  for (const std::string input : {"{", "{\"term\":}", "nul"}) {
    auto q = ParseQuery(input);
    ASSERT_FALSE(q.has_value()) << input;
    EXPECT_NE(q.error().text().find("parse error"), std::string::npos) << q.error().text();
  }
  // Deep nesting, compound and plain, is refused without recursing into it.
  std::string deep;
  // Each round opens an object and a list, so the text holds 200000 open brackets and closes none.
  // Getting the depth message and not a parse error shows that the depth is checked before the
  // text is decoded; a recursive decoder could exhaust the stack on it.
  for (int i = 0; i < 100000; ++i) deep += R"({"conjuncts":[)";
  auto q = ParseQuery(deep);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "query nested deeper than 128 levels");
  // This text is well formed, so here the nesting alone is the reason for refusal. Only the
  // failure is checked, not its wording.
  auto brackets = ParseQuery(std::string(5000, '[') + std::string(5000, ']'));
  ASSERT_FALSE(brackets.has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseQuery(R"({"term":")" + std::string(500, '{') + R"("})").has_value());
}

// Decodes all four clauses of a boolean query at once. "must" has to be a conjunction and "should"
// and "must_not" disjunctions, while "filter" takes another kind of query, here a bool field
// query.
TEST(ParseQueryTest, NestedCompounds) {
  auto q = ParseQuery(R"({
    "must": {"conjuncts": [{"match": "x"}, {"disjuncts": [{"term": "a"}, {"prefix": "b"}], "min": 1}]},
    "should": {"disjuncts": [{"wildcard": "c*"}], "min": 1, "boost": 2},
    "must_not": {"disjuncts": [{"ids": ["9"]}]},
    "filter": {"bool": false, "field": "flag"},
    "boost": 0.5})");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  auto* b = As<BooleanQuery>(*q);
  ASSERT_NE(b, nullptr);
  // Boosts stay with the object that carries them: 0.5 belongs to the outer query, and the 2
  // checked further down belongs to the "should" clause alone.
  EXPECT_DOUBLE_EQ(b->Boost(), 0.5);
  ASSERT_NE(b->Must, nullptr);
  ASSERT_EQ(b->Must->Conjuncts.size(), 2u);
  // Children keep the order of the JSON list, which is what makes it valid to look them up by
  // index here and below.
  EXPECT_NE(As<MatchQuery>(b->Must->Conjuncts[0]), nullptr);
  auto* inner = As<DisjunctionQuery>(b->Must->Conjuncts[1]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Min, 1);
  EXPECT_NE(As<PrefixQuery>(inner->Disjuncts[1]), nullptr);
  ASSERT_NE(b->Should, nullptr);
  EXPECT_EQ(b->Should->Min, 1);
  EXPECT_DOUBLE_EQ(b->Should->Boost(), 2);
  ASSERT_NE(b->MustNot, nullptr);
  EXPECT_NE(As<DocIDQuery>(b->MustNot->Disjuncts[0]), nullptr);
  EXPECT_NE(As<BoolFieldQuery>(b->Filter), nullptr);
  // Queries decoded from JSON members must not have this mode switched on, neither in the outer
  // query nor in a clause.
  EXPECT_FALSE(b->query_string_mode());
  EXPECT_FALSE(b->Must->query_string_mode());
}

// Compares exact text, so both the order of members and the choice of which to leave out are
// fixed. An unset boost is dropped from a match query but written as null by match_all and
// match_none, and the operator appears only in the case that sets it to kAnd.
TEST(MarshalQueryTest, WritesMembersInOrder) {
  auto match = std::make_shared<MatchQuery>("a b");
  auto match_and = std::make_shared<MatchQuery>("a");
  match_and->Operator = MatchQueryOperator::kAnd;
  match_and->FieldVal = "f";
  // With the flag set, the writer puts "auto" where the number would stand; the plain match query
  // above it writes 0.
  match_and->SetAutoFuzziness(true);
  auto bad_op = std::make_shared<MatchQuery>("a");
  // A value that the writer has no name for. It must give an error and not some default operator,
  // which would change the query's meaning once read back.
  bad_op->Operator = static_cast<MatchQueryOperator>(7);
  auto term_range = std::make_shared<TermRangeQuery>();
  // Neither end is set, so "field" is the only member written. That leaves nothing from which the
  // type could be recognised, as the loop at the end of this test shows.
  term_range->FieldVal = "f";
  auto ip_range = std::make_shared<IPRangeQuery>();
  ip_range->SetBoost(2);
  auto disj = std::make_shared<DisjunctionQuery>(std::vector<QueryPtr>{std::make_shared<TermQuery>("t")});
  const std::vector<std::pair<QueryPtr, std::string>> cases = {
      {match, R"({"match":"a b","prefix_length":0,"fuzziness":0})"},
      {match_and, R"({"match":"a","field":"f","prefix_length":0,"fuzziness":"auto","operator":"and"})"},
      {std::make_shared<MatchAllQuery>(), R"({"boost":null,"match_all":{}})"},
      {std::make_shared<MatchNoneQuery>(), R"({"boost":null,"match_none":{}})"},
      {term_range, R"({"field":"f"})"},
      {ip_range, R"({"boost":2.0})"},
      {disj, R"({"disjuncts":[{"term":"t"}],"min":0.0})"},
  };
  for (const auto& [q, want] : cases) {
    auto got = MarshalQuery(*q);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  auto err = MarshalQuery(*bad_op);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "cannot marshal match operator 7 to JSON");
  // Written without their ends or network, these no longer read back.
  for (const QueryPtr& q : {QueryPtr(term_range), QueryPtr(ip_range)}) {
    // The temporary string lives until the end of this full expression, so the string_view that
    // ParseQuery receives is valid for the whole call.
    auto back = ParseQuery(*MarshalQuery(*q));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().text(), "unknown query type");
  }
}

// Each input must already be in the writer's own form, because the output is compared with it byte
// for byte: members in written order, doubles with a fraction (2.0, not 2), and members that are
// written even at their default, such as "min":0.0 in a disjunction. A new row in any other form
// fails although the query is read correctly.
TEST(MarshalQueryTest, RoundTripsAreStable) {
  const std::vector<std::string> inputs = {
      R"({"match":"a b","field":"f","analyzer":"en","boost":2.0,"prefix_length":1,"fuzziness":2,"operator":"and"})",
      R"({"match_phrase":"a b","boost":1.5,"fuzziness":"auto"})",
      R"({"terms":["a","b"],"field":"f","fuzziness":0})",
      R"({"terms":[["a","b"],[]],"fuzziness":1})",
      R"({"term":"a","prefix_length":2,"fuzziness":1,"field":"f"})",
      R"({"term":"a","boost":3.0})",
      R"({"min":1.0,"max":9.5,"inclusive_min":false,"field":"n"})",
      R"({"min":"a","inclusive_max":true})",
      R"({"start":"2024-01-01","end":"2024-02-01","inclusive_start":true,"datetime_parser":"p"})",
      R"({"prefix":"p"})",
      R"({"regexp":"r+","field":"f"})",
      R"({"wildcard":"w*"})",
      R"({"boost":2.0,"match_all":{}})",
      R"({"ids":["1","2"]})",
      R"({"bool":true,"field":"b"})",
      R"({"cidr":"::1","boost":4.0})",
      R"({"query":"+a -b"})",
      R"({"must":{"conjuncts":[{"term":"a"},{"disjuncts":[{"prefix":"b"}],"min":1.0}]},)"
      R"("must_not":{"disjuncts":[{"term":"c"}],"min":0.0},"filter":{"boost":null,"match_none":{}},"boost":0.5})",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto q = ParseQuery(input);
    ASSERT_TRUE(q.has_value()) << q.error().text();
    auto out = MarshalQuery(**q);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, input);
    auto again = ParseQuery(*out);
    ASSERT_TRUE(again.has_value());
    // The references are named first so that typeid gets plain names of polymorphic objects and
    // reports their dynamic type. This compares the exact type, whereas As would also accept a
    // class derived from the one asked for.
    const Query& first = **q;
    const Query& second = **again;
    EXPECT_EQ(typeid(first), typeid(second));
  }
}

// A range built from time values changes type on the way through JSON: the ends are written as
// text, and text ends are read as a DateRangeStringQuery. Stability of the type therefore does not
// hold for this query.
TEST(MarshalQueryTest, DateRangeWithTimesReadsBackAsTextEnds) {
  auto start = vesko::ParseRFC3339("2024-01-02T03:04:05.75Z");
  ASSERT_TRUE(start.has_value());
  DateRangeQuery dr;
  // Only the start is set. The end is still written, as the first instant of year 1, and the start
  // loses its fraction: 03:04:05.75 becomes 03:04:05.
  dr.Start.time = start->time;
  dr.FieldVal = "d";
  auto text = MarshalQuery(dr);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"start":"2024-01-02T03:04:05Z","end":"0001-01-01T00:00:00Z","field":"d"})");
  auto back = ParseQuery(*text);
  ASSERT_TRUE(back.has_value());
  auto* ds = As<DateRangeStringQuery>(*back);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->Start, "2024-01-02T03:04:05Z");
}

// Needs the hook to be unset, which is the default and what the fixture below restores. Writing
// works without a hook and without a score callback (null here); only reading depends on the hook.
TEST(MarshalQueryTest, CustomScoreWritesButDoesNotReadBack) {
  CustomScoreQuery cs(std::make_shared<TermQuery>("a"), {"f"}, nullptr);
  auto text = MarshalQuery(cs);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"custom_score":{"fields":["f"],"query":{"term":"a"}}})");
  auto back = ParseQuery(*text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().text(), "custom score query parser is not registered");
}

}  // namespace
}  // namespace korvi::search::query

namespace korvi::search::query {
namespace {

// A custom-score hook as an application registers it: the query's own
// decoder, then the application's score callback.
class CustomScoreHookTest : public ::testing::Test {
 protected:
  // The hook is set through a free function and outlives the test object, so it is installed
  // before each test of this fixture and would otherwise affect tests that expect it to be absent.
  void SetUp() override {
    SetCustomScoreQueryParser([](std::string_view input) -> vesko::Result<QueryPtr> {
      // A decoding error leaves the hook here and reaches ParseQuery's caller as it is; the Errors
      // test below relies on this. The lambda spells out its return type because it has to yield
      // either an error or a QueryPtr.
      VESKO_ASSIGN_OR_RETURN(auto q, UnmarshalCustomScoreQuery(input));
      q->SetScoreFunc([](const korvi::SearchContext*, DocumentMatch*) -> vesko::Result<double> { return 2; });
      return QueryPtr(std::move(q));
    });
  }
  // nullptr makes an empty std::function, which takes the hook away. Without this step, tests run
  // later in the same process would find custom-score queries readable.
  void TearDown() override { SetCustomScoreQueryParser(nullptr); }
};

TEST_F(CustomScoreHookTest, DecodesPayloadFieldsAndChild) {
  auto q = ParseQuery(
      R"({"custom_score":{"weight":2.5,"query":{"term":"a","field":"t"},"fields":["f","g"],"mode":{"x":[1,null]}}})");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  const auto* cs = As<CustomScoreQuery>(*q);
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(As<TermQuery>(cs->Query), nullptr);
  EXPECT_EQ(As<TermQuery>(cs->Query)->Term, "a");
  EXPECT_EQ(cs->Fields, (std::vector<std::string>{"f", "g"}));
  // Payload values are JSON text, not decoded values: the number 2.5 is held as the string "2.5",
  // and the object in "mode" keeps its null. "query" and "fields" go to their own members and are
  // absent from the map.
  EXPECT_EQ(cs->Payload, (std::map<std::string, std::string>{{"mode", R"({"x":[1,null]})"}, {"weight", "2.5"}}));
  EXPECT_TRUE(cs->Validate().has_value());
  // Written back with the payload's members in ascending order of their
  // names (the child in its own type's order), and read back to the same
  // text.
  auto text = MarshalQuery(**q);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // The input began with "weight", but the text now runs fields, mode, query, weight. Inside the
  // child "term" still comes before "field", since sorting applies to the payload's own names
  // only.
  EXPECT_EQ(*text,
            R"({"custom_score":{"fields":["f","g"],"mode":{"x":[1,null]},"query":{"term":"a","field":"t"},"weight":2.5}})");
  auto back = ParseQuery(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(MarshalQuery(**back).value(), *text);

  // Inside a compound query, through the same hook.
  auto nested = ParseQuery(R"({"conjuncts":[{"custom_score":{"query":{"match":"x"}}}]})");
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  const auto* conj = As<ConjunctionQuery>(*nested);
  ASSERT_NE(conj, nullptr);
  ASSERT_EQ(conj->Conjuncts.size(), 1u);
  ASSERT_NE(As<CustomScoreQuery>(conj->Conjuncts[0]), nullptr);
  // The hook is given the text of the nested object, not of the outer one, so the child found here
  // is the match query written inside "custom_score".
  EXPECT_NE(As<MatchQuery>(As<CustomScoreQuery>(conj->Conjuncts[0])->Query), nullptr);
}

// Separates three states: no "custom_score" member, an empty payload, and a payload with null
// members. The first is tried on the decoder directly, because ParseQuery would read {} as
// match-none and not call the hook.
TEST_F(CustomScoreHookTest, EmptyAndNullMembers) {
  // Without the member the decoder gives an empty query.
  auto bare = UnmarshalCustomScoreQuery("{}");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_EQ((*bare)->Query, nullptr);
  EXPECT_TRUE((*bare)->Fields.empty());
  EXPECT_TRUE((*bare)->Payload.empty());
  // An empty payload: no child, so the query does not validate.
  auto empty = ParseQuery(R"({"custom_score":{}})");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(As<CustomScoreQuery>(*empty)->Query, nullptr);
  // Decoding accepts a payload without a child; the refusal comes from Validate. A caller must
  // therefore validate before using a query that was merely decoded.
  EXPECT_EQ(As<CustomScoreQuery>(*empty)->Validate().error().text(), "custom score query must have a query");
  // A null child is a match-none query, as ParseQuery reads null; null
  // fields are no fields.
  auto nulls = ParseQuery(R"({"custom_score":{"query":null,"fields":null}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_NE(As<MatchNoneQuery>(As<CustomScoreQuery>(*nulls)->Query), nullptr);
  EXPECT_TRUE(As<CustomScoreQuery>(*nulls)->Fields.empty());
}

TEST_F(CustomScoreHookTest, Errors) {
  struct Case {
    // An empty cause means that the row makes no claim about it, not that the error must have
    // none.
    std::string input, text, cause;
  };
  const Case cases[] = {
      {R"({"custom_score":null})", "custom_score query must be a JSON object", ""},
      {R"({"custom_score":[{"query":{"term":"a"}}]})", "custom_score query must be a JSON object", ""},
      {R"({"custom_score":"x"})", "custom_score query must be a JSON object", ""},
      {R"({"custom_score":{"fields":"f"}})", R"(custom_score query has invalid "fields": string is not a list of strings)",
       "string is not a list of strings"},
      {R"({"custom_score":{"fields":["f",1]}})",
       R"(custom_score query has invalid "fields": entry 1 is number, not a string)", "entry 1 is number, not a string"},
      // The child's own errors pass unchanged.
      {R"({"custom_score":{"query":{"foo":1}}})", "unknown query type", ""},
      {R"({"custom_score":{"query":{"match":"a","operator":"x"}}})", "cannot unmarshal match operator 'x' from JSON",
       ""},
      {R"({"conjuncts":[{"custom_score":1}]})", "custom_score query must be a JSON object", ""},
  };
  for (const Case& c : cases) {
    auto q = ParseQuery(c.input);
    ASSERT_FALSE(q.has_value()) << c.input;
    EXPECT_EQ(q.error().text(), c.text) << c.input;
    if (!c.cause.empty()) {
      // Only errors about "fields" are wrapped: the outer text names the member, and the cause
      // holds the reason alone. The entry number counts from 0, so in ["f",1] the bad value is
      // entry 1.
      ASSERT_NE(q.error().cause(), nullptr) << c.input;
      EXPECT_EQ(q.error().cause()->text(), c.cause) << c.input;
    }
  }
  // Without the hook the member is refused again.
  SetCustomScoreQueryParser(nullptr);
  EXPECT_EQ(ParseQuery(R"({"custom_score":{}})").error().text(), "custom score query parser is not registered");
}

// Lists are read longitude first but strings latitude first, so "42.25, -71.5" and [-71.5, 42.25]
// are the same point. Swapping the two is the easiest mistake to make when adding a row.
TEST(GeoQueryJSONTest, BoundingBoxPointForms) {
  // Every form the point reader accepts, for both corners; stored [lon, lat].
  const std::vector<std::pair<std::string, std::vector<double>>> forms = {
      {"[-71.5, 42.25]", {-71.5, 42.25}},
      {R"({"lon": -71.5, "lat": 42.25})", {-71.5, 42.25}},
      {R"({"lng": -71.5, "lat": 42.25})", {-71.5, 42.25}},
      {R"("42.25, -71.5")", {-71.5, 42.25}},
      {R"("s")", {22.5, 22.5}},  // a geohash: its cell's centre
  };
  // The geohash "s" covers longitude 0 to 45 and latitude 0 to 45, so its centre is 22.5 on both
  // axes.
  for (const auto& [form, want] : forms) {
    SCOPED_TRACE(form);
    auto q = ParseQuery(R"({"top_left":)" + form + R"(,"bottom_right":)" + form + R"(,"field":"loc","boost":2})");
    ASSERT_TRUE(q.has_value()) << q.error().text();
    auto* bb = dynamic_cast<const GeoBoundingBoxQuery*>(q->get());
    ASSERT_NE(bb, nullptr);
    ASSERT_EQ(bb->TopLeft.size(), 2u);
    EXPECT_NEAR(bb->TopLeft[0], want[0], 1e-9);
    EXPECT_NEAR(bb->TopLeft[1], want[1], 1e-9);
    // Both corners come from the same text, so they must be exactly equal even where the geohash
    // needs a tolerance against the expected numbers.
    EXPECT_EQ(bb->BottomRight, bb->TopLeft);
    EXPECT_EQ(bb->FieldVal, "loc");
    EXPECT_EQ(bb->Boost(), 2);
  }
}

// The corners choose the type only as a pair, and only after kinds such as "term" have been ruled
// out. A lone corner is reported as an unknown type, not as an incomplete box.
TEST(GeoQueryJSONTest, ErrorsAndKindOrder) {
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"top_left":"nowhere at all","bottom_right":[0,0]})", "geo location top_left not in a valid format"},
      {R"({"top_left":[0,0],"bottom_right":[1]})", "geo location bottom_right not in a valid format"},
      // top-left is read first
      {R"({"top_left":true,"bottom_right":true})", "geo location top_left not in a valid format"},
  };
  for (const auto& [input, want] : errors) {
    SCOPED_TRACE(input);
    auto q = ParseQuery(input);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().text(), want);
  }
  // Other kinds' members are read first; a box needs both corners.
  auto term = ParseQuery(R"({"term":"a","top_left":[0,0],"bottom_right":[1,1]})");
  ASSERT_TRUE(term.has_value());
  EXPECT_NE(dynamic_cast<const TermQuery*>(term->get()), nullptr);
  auto half = ParseQuery(R"({"top_left":[0,0]})");
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().text(), "unknown query type");
  // A box wins over the geo kinds that come after it.
  auto box = ParseQuery(R"({"top_left":[0,1],"bottom_right":[1,0],"distance":"1km"})");
  ASSERT_TRUE(box.has_value());
  EXPECT_NE(dynamic_cast<const GeoBoundingBoxQuery*>(box->get()), nullptr);
}

TEST(GeoQueryJSONTest, DistanceForms) {
  const std::vector<std::pair<std::string, std::vector<double>>> forms = {
      {"[2.5, 48.75]", {2.5, 48.75}},
      {R"({"lon": 2.5, "lat": 48.75})", {2.5, 48.75}},
      {R"({"lng": 2.5, "lat": 48.75})", {2.5, 48.75}},
      {R"("48.75,2.5")", {2.5, 48.75}},
  };
  for (const auto& [form, want] : forms) {
    SCOPED_TRACE(form);
    auto q = ParseQuery(R"({"location":)" + form + R"(,"distance":"10 km","field":"loc"})");
    ASSERT_TRUE(q.has_value()) << q.error().text();
    auto* d = dynamic_cast<const GeoDistanceQuery*>(q->get());
    ASSERT_NE(d, nullptr);
    // Exact comparison is fine here: 2.5 and 48.75 are exact in binary, and this table has no
    // geohash row.
    EXPECT_EQ(d->Location, want);
    EXPECT_EQ(d->Distance, "10 km");  // read only when the searcher is built
    // Whatever form the location came in, it is written as a [lon, lat] list, so all four rows
    // give one text.
    EXPECT_EQ(*MarshalQuery(*d), R"({"location":[2.5,48.75],"distance":"10 km","field":"loc"})");
  }
  auto bad = ParseQuery(R"({"location":[1,2,3],"distance":"1km"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "geo location not in a valid format");
  // Without "location" the query still reads; empty members are not written.
  auto bare = ParseQuery(R"({"distance":"1km"})");
  ASSERT_TRUE(bare.has_value());
  // "distance" alone selects the type, so this text without a location can be read again.
  EXPECT_EQ(*MarshalQuery(**bare), R"({"distance":"1km"})");
}

TEST(GeoQueryJSONTest, PolygonForms) {
  auto q = ParseQuery(
      R"({"polygon_points":[[1,2],{"lon":3,"lat":4},{"lng":5,"lat":6},"8,7","s"],"field":"loc","boost":1.5})");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  auto* p = dynamic_cast<const GeoBoundingPolygonQuery*>(q->get());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Points.size(), 5u);
  EXPECT_EQ(p->Points[0], (geo::Point{1, 2}));
  EXPECT_EQ(p->Points[1], (geo::Point{3, 4}));
  EXPECT_EQ(p->Points[2], (geo::Point{5, 6}));
  // "8,7" is latitude 8, longitude 7, and so becomes the point {7, 8}.
  EXPECT_EQ(p->Points[3], (geo::Point{7, 8}));
  EXPECT_NEAR(p->Points[4].Lon, 22.5, 1e-9);
  auto text = MarshalQuery(*p);
  ASSERT_TRUE(text.has_value());
  // Only the first two points are compared as text, which leaves out the digits of the geohash
  // point. Polygon points are written as lon/lat objects, unlike the corners of a box, which are
  // written as lists.
  EXPECT_EQ(text->substr(0, 60), R"({"polygon_points":[{"lon":1.0,"lat":2.0},{"lon":3.0,"lat":4.)");
  auto again = ParseQuery(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*MarshalQuery(**again), *text);
  // Too few points are only refused when the searcher is built.
  EXPECT_TRUE(ParseQuery(R"({"polygon_points":[[0,0]]})").has_value());
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"polygon_points":[[0,0],"nowhere at all!"]})", "geo polygon point: nowhere at all! is not in a valid format"},
      {R"({"polygon_points":[[0,0],[1,2,3]]})", "geo polygon point: [1,2,3] is not in a valid format"},
      {R"({"polygon_points":[true]})", "geo polygon point: true is not in a valid format"},
  };
  for (const auto& [input, want] : errors) {
    auto bad = ParseQuery(input);
    ASSERT_FALSE(bad.has_value()) << input;
    // The message quotes the offending point: a string appears without its quotes, other values as
    // compact JSON.
    EXPECT_EQ(bad.error().text(), want);
  }
  // Written with no points, the selecting member is still there.
  GeoBoundingPolygonQuery empty;
  EXPECT_EQ(*MarshalQuery(empty), R"({"polygon_points":[]})");
}

TEST(GeoQueryJSONTest, ShapeForm) {
  auto q = ParseQuery(
      R"({"geometry":{"shape":{"type":"Point","coordinates":[1.5,2.5]},"relation":"Within"},"field":"geom"})");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  auto* g = dynamic_cast<const GeoShapeQuery*>(q->get());
  ASSERT_NE(g, nullptr);
  ASSERT_NE(g->Geometry.Shape, nullptr);
  // The shape type is lowered ("Point" gives "point") while the relation beside it keeps its
  // capital.
  EXPECT_EQ(g->Geometry.Shape->Type(), "point");
  EXPECT_EQ(g->Geometry.Relation, "Within");  // kept as written
  auto text = MarshalQuery(*g);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  auto again = ParseQuery(*text);
  ASSERT_TRUE(again.has_value()) << *text;
  // The written text is compared with its own second writing, not with the input, because the
  // shape need not be written the way it was given.
  EXPECT_EQ(*MarshalQuery(**again), *text);
  EXPECT_NE(text->find(R"("relation":"Within")"), std::string::npos) << *text;
  // The shape reader's error comes back as it is.
  auto bad = ParseQuery(R"({"geometry":{"shape":{"type":"nonsense"},"relation":"intersects"}})");
  ASSERT_FALSE(bad.has_value());
  // The expected text is taken from the shape reader itself, so this checks that the error is
  // passed on unchanged without fixing its wording here.
  EXPECT_EQ(bad.error().text(), geo::ParseShape(R"({"type":"nonsense"})").error().text());
}

TEST(GeoQueryJSONTest, ShapeV2Form) {
  auto q = ParseQuery(
      R"({"geometry_v2":{"shape":{"type":"envelope","coordinates":[[1,3],[2,2]]},"relation":"within"},)"
      R"("field":"area","boost":2})");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  auto* g = dynamic_cast<const GeoShapeV2Query*>(q->get());
  ASSERT_NE(g, nullptr);
  ASSERT_NE(g->GeometryV2.Shape, nullptr);
  EXPECT_EQ(g->GeometryV2.Shape->Type(), "envelope");
  EXPECT_EQ(g->Field(), "area");
  EXPECT_EQ(g->Boost(), 2);
  EXPECT_TRUE(g->Validate().has_value());
  auto text = MarshalQuery(*g);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_NE(text->find(R"("geometry_v2":{"shape":)"), std::string::npos) << *text;
  auto again = ParseQuery(*text);
  ASSERT_TRUE(again.has_value()) << *text;
  EXPECT_EQ(*MarshalQuery(**again), *text);
  // Earlier kinds win: with "geometry" too, the object is a version-1 query.
  auto both = ParseQuery(
      R"({"geometry":{"shape":{"type":"point","coordinates":[0,0]},"relation":"intersects"},)"
      R"("geometry_v2":{"shape":{"type":"point","coordinates":[0,0]},"relation":"intersects"}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_NE(dynamic_cast<const GeoShapeQuery*>(both->get()), nullptr);
  // The relation is checked by validation, exactly and in lower case.
  auto odd = ParseQuery(R"({"geometry_v2":{"shape":{"type":"point","coordinates":[0,0]},"relation":"Overlaps"}})");
  ASSERT_TRUE(odd.has_value());
  // Parsing accepted "Overlaps", so a caller that skips Validate would carry an unknown relation
  // further. The message repeats the relation as it was written.
  auto invalid = dynamic_cast<const GeoShapeV2Query*>(odd->get())->Validate();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(),
            "invalid relation: \"Overlaps\" for geoshape_v2 query, valid relations are: intersects, contains, "
            "within, disjoint");
  // An empty geometry is left out when written.
  GeoShapeV2Query empty;
  empty.FieldVal = "area";
  // Without "geometry_v2" the text has no member that selects a type, unlike the empty polygon
  // above, which still writes its list.
  EXPECT_EQ(*MarshalQuery(empty), R"({"field":"area"})");
}

TEST(GeoQueryJSONTest, BoundingBoxWrittenForm) {
  auto q = ParseQuery(R"({"top_left":{"lat":10,"lon":-5},"bottom_right":"0,5"})");
  ASSERT_TRUE(q.has_value());
  auto text = MarshalQuery(**q);
  ASSERT_TRUE(text.has_value());
  // The string "0,5" is latitude 0, longitude 5, and is written longitude first as [5.0,0.0].
  EXPECT_EQ(*text, R"({"top_left":[-5.0,10.0],"bottom_right":[5.0,0.0]})");
  auto again = ParseQuery(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*MarshalQuery(**again), *text);
  // Empty members are left out.
  GeoBoundingBoxQuery empty;
  empty.FieldVal = "loc";
  empty.SetBoost(3);
  EXPECT_EQ(*MarshalQuery(empty), R"({"field":"loc","boost":3.0})");
}

}  // namespace
}  // namespace korvi::search::query
