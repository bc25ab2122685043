/*
 * Checks the query-string parser, its number converter and the query-string query against tables
 * of texts and a three-document index. Parsed trees are rendered to compact strings and compared
 * as text, so a failing case prints both shapes side by side. A global environment registers
 * tokenizers, filters, stop lists, analyzers and date parsers once, before the first test body.
 * Only the end-to-end test builds an index, and it drains each searcher by hand.
 */
#include "korvi/search/query/string/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/pool.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/date_range_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/wildcard_query.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query::querystring {
namespace {

// The standard analyzer and the query date parser are found by name.
class Registrations : public ::testing::Environment {
 public:
  // ASSERT_TRUE leaves SetUp at the first failed registration. GoogleTest then runs no tests,
  // rather than letting each one fail on a missing name.
  void SetUp() override {
    ASSERT_TRUE(analysis::RegisterTokenizers());
    ASSERT_TRUE(analysis::RegisterTokenFilters());
    ASSERT_TRUE(analysis::RegisterCharFilters());
    ASSERT_TRUE(analysis::RegisterStopWordLists());
    ASSERT_TRUE(analysis::RegisterAnalyzers());
    ASSERT_TRUE(analysis::datetime::RegisterDateTimeParsers());
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it. The call
// sits in a static initializer because an environment has to be added before RUN_ALL_TESTS.
const auto* const kRegistrations = ::testing::AddGlobalTestEnvironment(new Registrations);

// An unset bound prints as "_", which keeps an open end distinct from a bound of 0.
std::string Opt(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "_"; }
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "t" : "f") : "_"; }
// Only an unset boost prints nothing; a boost set to 1 still prints as "^1", so the rendering
// shows whether one was set.
std::string BoostOf(const query::Boost& b) { return b.IsSet() ? fmt::format("^{}", b.Value()) : ""; }

// A compact rendering of a parsed tree, enough to tell every production's
// result apart.
std::string Describe(const Query* q) {
  // Each type is probed in turn and the composite ones recurse into their children. A type without
  // a branch falls through to "?", so it shows up as a mismatch instead of passing unnoticed.
  if (q == nullptr) return "nil";
  if (auto* b = dynamic_cast<const BooleanQuery*>(q)) {
    std::string out = "bool{";
    // The groups print in this fixed order whatever the order of the clauses: "a +b" and "+b a"
    // render alike. Order within a group is kept.
    if (b->Must) out += "must:" + Describe(b->Must.get()) + " ";
    if (b->Should) out += "should:" + Describe(b->Should.get()) + " ";
    if (b->MustNot) out += "not:" + Describe(b->MustNot.get()) + " ";
    // Each group leaves a trailing space, and the last one is dropped here. With no group the
    // string still ends in "{" and must stay whole, giving "bool{}".
    if (!out.ends_with('{')) out.pop_back();
    return out + "}";
  }
  auto list = [](const std::vector<QueryPtr>& qs) {
    std::string out;
    for (const auto& c : qs) out += (out.empty() ? "" : ",") + Describe(c.get());
    return out;
  };
  if (auto* c = dynamic_cast<const ConjunctionQuery*>(q)) return "and[" + list(c->Conjuncts) + "]";
  if (auto* d = dynamic_cast<const DisjunctionQuery*>(q)) {
    // A minimum of 0 is left out and a minimum of 1 would print "or/1[...]", so the plain
    // "or[...]" in the tables also asserts that Min is 0.
    return fmt::format("or{}[{}]{}", d->Min == 0 ? "" : fmt::format("/{}", d->Min), list(d->Disjuncts),
                       BoostOf(d->BoostVal));
  }
  if (auto* m = dynamic_cast<const MatchQuery*>(q)) {
    // Fuzziness 0 prints nothing, which is why "bar~0.5" is expected as match(bar): the fraction
    // is cut off, as 1.9 becomes 1.
    return fmt::format("match({}{}{}){}", m->FieldVal.empty() ? "" : m->FieldVal + ":", m->Match,
                       m->Fuzziness != 0 ? fmt::format("~{}", m->Fuzziness) : "", BoostOf(m->BoostVal));
  }
  if (auto* p = dynamic_cast<const MatchPhraseQuery*>(q)) {
    return fmt::format("phrase({}{}){}", p->FieldVal.empty() ? "" : p->FieldVal + ":", p->MatchPhrase,
                       BoostOf(p->BoostVal));
  }
  if (auto* r = dynamic_cast<const RegexpQuery*>(q)) {
    return fmt::format("regexp({}{}){}", r->FieldVal.empty() ? "" : r->FieldVal + ":", r->Regexp,
                       BoostOf(r->BoostVal));
  }
  if (auto* w = dynamic_cast<const WildcardQuery*>(q)) {
    return fmt::format("wildcard({}{}){}", w->FieldVal.empty() ? "" : w->FieldVal + ":", w->Wildcard,
                       BoostOf(w->BoostVal));
  }
  if (auto* n = dynamic_cast<const NumericRangeQuery*>(q)) {
    // The two flags after the bounds are the lower and upper inclusiveness, each t, f or "_" for
    // unset. "a:>5" reads num(a:5.._ f_): from 5, exclusive, with no upper end.
    return fmt::format("num({}:{}..{} {}{}){}", n->FieldVal, Opt(n->Min), Opt(n->Max), Opt(n->InclusiveMin),
                       Opt(n->InclusiveMax), BoostOf(n->BoostVal));
  }
  if (auto* d = dynamic_cast<const DateRangeQuery*>(q)) {
    // A zero time stands for an open end and prints like an unset number.
    auto t = [](const KorviQueryTime& kt) {
      return kt.IsZero() ? std::string("_") : vesko::FormatRFC3339Nano(kt.time);
    };
    return fmt::format("date({}:{}..{} {}{})", d->FieldVal, t(d->Start), t(d->End), Opt(d->InclusiveStart),
                       Opt(d->InclusiveEnd));
  }
  if (dynamic_cast<const MatchNoneQuery*>(q) != nullptr) return "none";
  return "?";
}

// A failure is folded into the returned string, so an unexpected error appears in the comparison
// instead of a failed result being dereferenced.
std::string Parsed(std::string_view text) {
  auto q = ParseQuerySyntax(text);
  if (!q) return "ERROR " + q.error().text();
  return Describe(q->get());
}

// The cases pin down readings that are easy to break. A bare number becomes a disjunction of a
// text match and an inclusive range from the number to itself. A leading minus negates the clause,
// so "-5" excludes 5, whereas after a field it is a sign, so "f:-5" searches -5. AND and
// parentheses are ordinary word characters.
TEST(ParseQuerySyntaxTest, Productions) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "none"},
      {"foo", "bool{should:or[match(foo)]}"},
      {"+foo -bar baz", "bool{must:and[match(foo)] should:or[match(baz)] not:or[match(bar)]}"},
      {"a b +c +d -e", "bool{must:and[match(c),match(d)] should:or[match(a),match(b)] not:or[match(e)]}"},
      {"foo~", "bool{should:or[match(foo~1)]}"},
      {"foo~2", "bool{should:or[match(foo~2)]}"},
      {"foo~1.9 bar~0.5", "bool{should:or[match(foo~1),match(bar)]}"},
      {"foo~1 ^2", "bool{should:or[match(foo~1)^2]}"},
      {"f:foo~2", "bool{should:or[match(f:foo~2)]}"},
      {"foo^-0.5", "bool{should:or[match(foo)^-0.5]}"},
      {"5", "bool{should:or[or[match(5),num(:5..5 tt)]]}"},
      {"-5", "bool{not:or[or[match(5),num(:5..5 tt)]]}"},
      {"5^3", "bool{should:or[or[match(5),num(:5..5 tt)]^3]}"},
      {"f:-5", "bool{should:or[or[match(f:-5),num(f:-5..-5 tt)]]}"},
      {"f:2.5", "bool{should:or[or[match(f:2.5),num(f:2.5..2.5 tt)]]}"},
      {"a:>=5", "bool{should:or[num(a:5.._ t_)]}"},
      {"a:>5", "bool{should:or[num(a:5.._ f_)]}"},
      {"a:<-5", "bool{should:or[num(a:_..-5 _f)]}"},
      {"a:<=5", "bool{should:or[num(a:_..5 _t)]}"},
      {"\"a b\"", "bool{should:or[phrase(a b)]}"},
      {"title:\"a b\"^2", "bool{should:or[phrase(title:a b)^2]}"},
      {"\"my field\":x", "bool{should:or[match(my field:x)]}"},
      {"/ab.*/", "bool{should:or[regexp(ab.*)]}"},
      {"f:/a*b/", "bool{should:or[regexp(f:a*b)]}"},
      {"fo*o f:b?r", "bool{should:or[wildcard(fo*o),wildcard(f:b?r)]}"},
      {"fo\\*o", "bool{should:or[wildcard(fo*o)]}"},
      {"AND (x)", "bool{should:or[match(AND),match((x))]}"},
      {"d:>\"2020-01-02T03:04:05Z\"", "bool{should:or[date(d:2020-01-02T03:04:05Z.._ f_)]}"},
      {"d:>=\"2020-01-02T03:04:05Z\"", "bool{should:or[date(d:2020-01-02T03:04:05Z.._ t_)]}"},
      {"d:<\"2020-01-02T03:04:05Z\"", "bool{should:or[date(d:_..2020-01-02T03:04:05Z _f)]}"},
      {"d:<=\"2020-01-02T03:04:05Z\"", "bool{should:or[date(d:_..2020-01-02T03:04:05Z _t)]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << "text: " << c.text;
}

// Grammar mismatches all give the one bare message, while lexer and conversion failures carry the
// "parse error: " prefix and a detail.
TEST(ParseQuerySyntaxTest, Failures) {
  const struct {
    std::string text;
    std::string want;  // the whole message, or its start when it ends with "…"
  } cases[] = {
      {"   ", "syntax error"},
      {"\"a\"~", "syntax error"},
      {"5~", "syntax error"},
      {"f:5~", "syntax error"},
      {"a:b:c", "syntax error"},
      {"5:x", "syntax error"},
      {"foo:", "syntax error"},
      {"+-foo", "syntax error"},
      {"^2 foo", "syntax error"},
      {"foo^2 ^3", "syntax error"},
      {"f:>2020-01-01", "syntax error"},
      {"f:>=", "syntax error"},
      {"f:-x", "syntax error"},
      {"+", "syntax error"},
      {"=x", "syntax error"},
      {"\"open", "parse error: unterminated quote"},
      {"foo \"open", "parse error: unterminated quote"},
      {"foo^2~1", "parse error: invalid boost value: …"},
      {"foo^nan", "parse error: invalid boost value: …"},
      {"foo^inf", "parse error: invalid boost value: …"},
      {"foo^1e999", "parse error: invalid boost value: …"},
      {"foo^0x10", "parse error: invalid boost value: …"},
      {"foo~x", "parse error: invalid fuzziness value: …"},
      {"foo~1e300", "parse error: invalid fuzziness value: …"},
      {"foo~nan", "parse error: invalid fuzziness value: …"},
      {"\u0663", "parse error: error parsing number: …"},
      {"f:>\u0663", "parse error: error parsing number: …"},
      {"d:>\"yesterday\"", "parse error: invalid time: …"},
      {"/", "parse error: …"},
      // A conversion failure is found before a later lexer failure.
      {"foo^x \"open", "parse error: invalid boost value: …"},
  };
  for (const auto& c : cases) {
    auto q = ParseQuerySyntax(c.text);
    // This must be an ASSERT: the next line reads error(), which needs a failed result. The tree
    // is rendered only if the text was wrongly accepted.
    ASSERT_FALSE(q) << "text: " << c.text << " gave " << Describe(q->get());
    const std::string& got = q.error().text();
    if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than assumed
      // to be 1. The message must also be longer than the prefix, so an empty detail fails the
      // case.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.text << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << "text: " << c.text;
    }
  }
}

// An empty optional marks a text that has to be refused. Overflow and underflow differ: "1e999" is
// refused, but "1e-400" is accepted as 0. The whole text must be used up, so "1 " with its
// trailing space fails.
TEST(ParseQueryNumberTest, FiniteDecimalsOnly) {
  const struct {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"5", 5},     {"5.", 5},      {"-2.5", -2.5}, {"+3", 3},     {"1e3", 1000}, {"1e-400", 0},
      {"", {}},     {"inf", {}},    {"nan", {}},    {"1e999", {}}, {"0x10", {}},  {"1 ", {}},
      {"+-1", {}},  {"--1", {}},    {"1e", {}},     {".", {}},
  };
  for (const auto& c : cases) {
    auto v = ParseQueryNumber(c.text);
    if (c.want) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      EXPECT_FALSE(v) << c.text << " gave " << *v;
    }
  }
}

// End to end over a small index: the parsed query finds the right documents,
// and the query-string query's own boost does not change scores.
TEST(QueryStringQueryTest, SearchesAndValidates) {
  korvi::testing::ReferenceIndex index;
  index.AddDocument("a").AddTokens("body", {"quick", "brown", "fox"});
  index.AddDocument("b").AddTokens("body", {"slow", "brown", "dog"});
  index.AddDocument("c").AddTokens("body", {"quick", "red", "fox"}).AddTokens("tag", {"x"});
  auto reader = index.Reader();
  auto mapping = korvi::mapping::NewIndexMapping();
  // Clauses without a field, such as "+quick", search this one; "tag:x" names its own.
  mapping->DefaultField = "body";

  auto run = [&](const QueryStringQuery& q) -> std::vector<std::pair<std::string, double>> {
    auto s = q.Searcher(nullptr, *reader, mapping.get(), SearcherOptions{});
    // EXPECT is used with an explicit return because ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(s) << q.Query << ": " << s.error().text();
    if (!s) return {};
    search::DocumentMatchPool pool(16, 0);
    search::SearchContext sctx;
    sctx.DocumentMatchPool = &pool;
    sctx.IndexReader = reader.get();
    std::vector<std::pair<std::string, double>> out;
    for (;;) {
      auto hit = (*s)->Next(sctx);
      EXPECT_TRUE(hit);
      // A null hit is the normal end. A failed Next also stops the loop, after the EXPECT above
      // has recorded it.
      if (!hit || *hit == nullptr) break;
      auto id = reader->ExternalID((*hit)->IndexInternalID);
      // The id and score are copied out before the hit goes back to the pool, after which it may
      // be reused.
      out.emplace_back(id ? *id : "?", (*hit)->Score);
      pool.Put(*hit);
    }
    (void)(*s)->Close();
    return out;
  };
  auto ids = [&](std::string text) {
    std::vector<std::string> out;
    for (auto& [id, score] : run(QueryStringQuery(text))) out.push_back(id);
    return out;
  };
  // "quick" is in a and c, and "red" removes c. The ids are compared in the order the searcher
  // yields them, so these lists check order as well.
  EXPECT_EQ(ids("+quick -red"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids("brown tag:x"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids("+body:f?x +/qu.*/"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids("nothing"), (std::vector<std::string>{}));
  EXPECT_EQ(ids(""), (std::vector<std::string>{}));

  QueryStringQuery plain("quick"), boosted("quick");
  boosted.SetBoost(5);
  // The pairs hold ids and scores, and the scores are compared for exact equality, without a
  // tolerance.
  EXPECT_EQ(run(plain), run(boosted));

  EXPECT_TRUE(QueryStringQuery("").Validate());
  EXPECT_TRUE(QueryStringQuery("foo").Validate());
  // Blank text is an error although empty text is valid. Validate, Searcher and Parse all go
  // through the same parse, so the first two must report the same message.
  for (const auto* bad : {"  ", "foo:"}) {
    QueryStringQuery q(bad);
    auto v = q.Validate();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "syntax error");
    auto s = q.Searcher(nullptr, *reader, mapping.get(), SearcherOptions{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "syntax error");
    ASSERT_FALSE(q.Parse());
  }
}

}  // namespace
}  // namespace korvi::search::query::querystring
