// Leaf query types searched over a small reference index. A test analyzer
// splits on spaces, lower-cases nothing and drops "the" (leaving a position
// gap), so positions and stop words are under the test's control.
#include "korvi/search/query/match_query.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "korvi/mapping/mapping.h"
#include "korvi/registry/registry.h"
#include "korvi/search/pool.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/ip_range_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/matches_nothing.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/term_range_query.h"
#include "korvi/search/query/wildcard_query.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

// Positions start at 1 and count words, not spaces: "quick the fox" gives quick at 1 and fox at 3.
// Start and End are byte offsets into the input, with End one past the last byte.
class SpaceAnalyzer final : public analysis::Analyzer {
 public:
  analysis::TokenStream Analyze(std::string_view input) const override {
    analysis::TokenStream out;
    std::int64_t pos = 0;
    std::size_t start = 0;
    // The bound includes input.size(), so empty input or a trailing space takes one more pass with
    // an empty word and adds nothing. After a last word, start becomes size + 1 and the loop ends.
    while (start <= input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) {
        // Counted before the stop word test; counting only kept words would close the gap that the
        // phrase tests rely on. Empty words between adjacent spaces never get here, so they do not
        // advance the position.
        ++pos;
        std::string_view word = input.substr(start, end - start);
        if (word != "the") {
          analysis::Token t;
          t.Term = std::string(word);
          t.Position = pos;
          t.Start = static_cast<std::int64_t>(start);
          t.End = static_cast<std::int64_t>(end);
          out.push_back(std::move(t));
        }
      }
      start = end + 1;
    }
    return out;
  }
};

// The space analyzer's tokens in capitals: the same words as other terms.
class UpperSpaceAnalyzer final : public analysis::Analyzer {
 public:
  // Reuses the space analyzer, so positions, offsets and the dropped "the" stay the same and only
  // the term bytes differ. The stop word is compared before the capitals are made.
  analysis::TokenStream Analyze(std::string_view input) const override {
    analysis::TokenStream out = SpaceAnalyzer().Analyze(input);
    for (auto& t : out) {
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& c : t.Term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
  }
};

// Gives each test a fresh four-document index, a reader over it and a mapping. Run collects the
// hits of a query with their scores, and Ids reduces them to a string that tables can compare.
// Queries that name no field search body, and those that name no analyzer use the space analyzer.
class LeafQueryTest : public ::testing::Test {
 protected:
  // Runs once for the suite rather than before each test. The names registered here are the ones
  // that SetUp and the capitals queries look up through the mapping.
  static void SetUpTestSuite() {
    (void)registry::RegisterAnalyzer("leaf_test_space", [](const registry::Config&, registry::Cache&) {
      return vesko::Result<std::shared_ptr<const analysis::Analyzer>>(std::make_shared<SpaceAnalyzer>());
    });
    (void)registry::RegisterAnalyzer("leaf_test_upper", [](const registry::Config&, registry::Cache&) {
      return vesko::Result<std::shared_ptr<const analysis::Analyzer>>(std::make_shared<UpperSpaceAnalyzer>());
    });
  }

  void SetUp() override {
    // The words are chosen to be close: fox and fax, and quick and quack, differ by one letter,
    // and abcdef and abcdeg share five. Changing a word here shifts the expected ids in many
    // tables below.
    index_.AddDocument("a").AddText("body", "quick brown fox").AddTermFreq("ip", Ip("10.0.0.5"), 1);
    index_.AddDocument("b").AddText("body", "quick red dog").AddTermFreq("ip", Ip("192.168.1.7"), 1);
    // The first word of the other field is a, one backslash and b; the second is ab. Together they
    // show whether a wildcard treats the backslash literally.
    index_.AddDocument("c").AddText("body", "slow brown fax").AddText("other", "a\\b ab");
    index_.AddDocument("d").AddText("body", "quack abcdef abcdeg");
    // Taken after the last document is added, so the reader is opened on the full index.
    reader_ = index_.Reader();
    mapping_ = korvi::mapping::NewIndexMapping();
    mapping_->DefaultField = "body";
    mapping_->DefaultAnalyzer = "leaf_test_space";
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed parse
  // is therefore recorded and an empty string returned, which avoids dereferencing an empty
  // result.
  static std::string Ip(std::string_view text) {
    auto b = ParseIPAddress16(text);
    EXPECT_TRUE(b);
    return b ? *b : std::string();
  }

  // External ids and scores of the hits, or the error text.
  vesko::Result<std::vector<std::pair<std::string, double>>> Run(const Query& q) {
    // Validate is not called here, so errors for bad settings must come from building the searcher
    // or from iterating it.
    VESKO_ASSIGN_OR_RETURN(auto s, q.Searcher(nullptr, *reader_, mapping_.get(), SearcherOptions{}));
    DocumentMatchPool pool(16, 0);
    search::SearchContext sctx;
    sctx.DocumentMatchPool = &pool;
    sctx.IndexReader = reader_.get();
    std::vector<std::pair<std::string, double>> out;
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(DocumentMatch * hit, s->Next(sctx));
      if (hit == nullptr) break;
      VESKO_ASSIGN_OR_RETURN(std::string id, reader_->ExternalID(hit->IndexInternalID));
      // The id and score are copied out before the match goes back to the pool, which may then
      // hand the same object out again.
      out.emplace_back(std::move(id), hit->Score);
      pool.Put(hit);
    }
    VESKO_RETURN_IF_ERROR(s->Close());
    return out;
  }

  // Joins the one-letter ids in the order the searcher yields them, so "ac" means a and then c,
  // and an empty string means no hits. A failure becomes "ERROR " plus its text, which keeps it
  // distinct from an empty result.
  std::string Ids(const Query& q) {
    auto r = Run(q);
    if (!r) return "ERROR " + r.error().text();
    std::string out;
    for (const auto& [id, score] : *r) out += id;
    return out;
  }

  // Members are destroyed in reverse order, so the reader goes before the index it came from.
  korvi::testing::ReferenceIndex index_;
  std::unique_ptr<korvi::IndexReader> reader_;
  std::unique_ptr<IndexMapping> mapping_;
};

// Sets both kinds of fuzziness; when auto_fuzzy is true the number is ignored by the query.
std::shared_ptr<MatchQuery> Match(std::string text, int fuzziness = 0, MatchQueryOperator op = MatchQueryOperator::kOr,
                                  int prefix = 0, bool auto_fuzzy = false) {
  auto q = NewMatchQuery(std::move(text));
  q->SetFuzziness(fuzziness);
  q->SetOperator(op);
  q->SetPrefix(prefix);
  q->SetAutoFuzziness(auto_fuzzy);
  return q;
}

// With "or", "quick fox" finds a through both words and b through quick alone; with "and" only a
// is left. The term ab exists only in the other field, so its exact search of body finds nothing.
// For automatic distance 2, abcxyz is three substitutions from abcdef and misses, while abcdxx is
// two away and hits.
TEST_F(LeafQueryTest, Match) {
  const auto kAnd = MatchQueryOperator::kAnd;
  const struct {
    std::shared_ptr<MatchQuery> q;
    std::string want;
  } cases[] = {
      {Match("quick fox"), "ab"},
      {Match("quick fox", 0, kAnd), "a"},
      {Match("the"), ""},  // analyses to nothing: no hits, no error
      {Match(""), ""},
      {Match("fox", 1), "ac"},        // fax is one edit away
      {Match("quick", 1, MatchQueryOperator::kOr, 2), "abd"},  // quack shares "qu"
      {Match("quick", 1, MatchQueryOperator::kOr, 3), "ab"},
      {Match("ab", 0, MatchQueryOperator::kOr, 0, true), ""},  // two bytes: exact
      {Match("fxx", 0, MatchQueryOperator::kOr, 0, true), "ac"},     // three bytes: distance 1
      {Match("abcxyz", 0, MatchQueryOperator::kOr, 0, true), ""},    // six bytes: distance 2
      {Match("abcdxx", 0, MatchQueryOperator::kOr, 0, true), "d"},
      {Match("fox", 3), "ERROR fuzziness exceeds max (2)"},
      {Match("fox", -1), "ERROR invalid fuzziness, negative"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(*c.q), c.want) << c.q->Match;

  auto bad = Match("fox");
  // The enum has a fixed underlying type, so holding 7 is well defined and the value reaches the
  // error after the switch.
  bad->SetOperator(static_cast<MatchQueryOperator>(7));
  EXPECT_EQ(Ids(*bad), "ERROR unhandled operator 7");
  auto unknown = Match("fox");
  // A name set on the query is used instead of the mapping's default, with no fallback when it is
  // unknown.
  unknown->Analyzer = "no_such";
  EXPECT_EQ(Ids(*unknown), "ERROR no analyzer named 'no_such' registered");
}

// The boost reaches the term searchers: boosting the more common term
// turns the order of the two single-term hits around.
TEST_F(LeafQueryTest, BoostReachesTermSearchers) {
  // Only b holds both quick and red, and only c holds slow, so each run yields one hit from each
  // side of the disjunction. The boost is set on the quick red side alone.
  auto scores = [&](double boost) {
    auto quick = Match("quick red");
    quick->SetOperator(MatchQueryOperator::kAnd);
    quick->SetBoost(boost);
    DisjunctionQuery q({quick, Match("slow")});
    auto r = Run(q);
    EXPECT_TRUE(r);
    std::map<std::string, double> out;
    // EXPECT does not stop the lambda, so a failed run must not be dereferenced; it leaves the map
    // empty.
    if (r) for (const auto& [id, score] : *r) out[id] = score;
    return out;
  };
  auto plain = scores(1);
  auto boosted = scores(10);
  // These must stop the test on a mismatch: operator[] would insert a zero score for a missing id
  // and the ratios below would divide by it.
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(boosted.size(), 2u);
  // Comparing the ratio of b to c cancels any factor common to both scores. A boost of 10 must
  // raise that ratio more than fivefold, which leaves room for scoring that is not strictly
  // proportional.
  EXPECT_GT(boosted["b"] / boosted["c"], plain["b"] / plain["c"] * 5);
}

TEST_F(LeafQueryTest, PhraseAndMatchPhrase) {
  EXPECT_EQ(Ids(*NewMatchPhraseQuery("quick brown")), "a");
  // Document a holds both words, but in the other order.
  EXPECT_EQ(Ids(*NewMatchPhraseQuery("brown quick")), "");
  // "the" is dropped but keeps its position: a gap any term fills.
  EXPECT_EQ(Ids(*NewMatchPhraseQuery("quick the fox")), "a");
  // No token is left after analysis, so the match-none path is taken instead of an error.
  EXPECT_EQ(Ids(*NewMatchPhraseQuery("the")), "");
  PhraseQuery with_field({"quick", "brown"}, "body");
  EXPECT_EQ(Ids(with_field), "a");
  // Without a field the empty field name is searched, not the default.
  PhraseQuery no_field({"quick", "brown"}, "");
  EXPECT_EQ(Ids(no_field), "");
  EXPECT_EQ(PhraseQuery().Validate().error().text(), "phrase query must contain at least one term");
  // A single position without terms passes validation, unlike a phrase query with no terms at all.
  EXPECT_TRUE((MultiPhraseQuery({{}}, "")).Validate());
}

// An index may skip building a query it surely cannot match; it must never
// say so of a query that finds something, here or through any compound.
TEST_F(LeafQueryTest, SurelyMatchesNothingOnlyWhenNothingMatches) {
  auto phrase = [](std::string text) -> QueryPtr { return NewMatchPhraseQuery(std::move(text)); };
  // One edit takes fix to fox in a and to fax in c, each directly after brown, so "brown fix" has
  // hits although no document holds fix.
  auto fuzzy = [](std::string text) -> QueryPtr {
    auto q = NewMatchPhraseQuery(std::move(text));
    q->SetFuzziness(1);
    return q;
  };
  // In this mode the check is expected to answer false even with an absent child, while the search
  // itself still finds nothing.
  auto qs_and = [](std::vector<QueryPtr> children) -> QueryPtr {
    auto q = NewConjunctionQuery(std::move(children));
    q->set_query_string_mode(true);
    return q;
  };
  // The same words through the capitals analyzer: terms of no document.
  auto upper = [](std::string text) -> QueryPtr {
    auto q = NewMatchPhraseQuery(std::move(text));
    q->Analyzer = "leaf_test_upper";
    return q;
  };
  const QueryPtr absent = phrase("quick zebra");   // zebra is in no document
  const QueryPtr apart = phrase("brown quick");    // both held, never in this order
  const QueryPtr held = phrase("quick brown");
  // The nothing column is the answer expected from the check, and want is what a real search
  // finds. True demands an empty want, but false with an empty want is allowed: the check may
  // decline to judge, as it does for reversed words, a boolean without must, or a plain match
  // query.
  const struct {
    std::string name;
    QueryPtr q;
    bool nothing;
    std::string want;
  } cases[] = {
      {"absent term", absent, true, ""},
      {"absent first term", phrase("zebra fox"), true, ""},
      {"terms held out of order", apart, false, ""},
      {"phrase held", held, false, "a"},
      {"absent term after a gap", phrase("quick the zebra"), true, ""},
      {"only a stop word", phrase("the"), true, ""},
      {"fuzzy reaches fax", fuzzy("brown fix"), false, "ac"},
      {"multi-phrase, one alternative held", std::make_shared<MultiPhraseQuery>(
                                                 std::vector<std::vector<std::string>>{{"zebra", "quick"}, {"brown"}},
                                                 "body"),
       false, "a"},
      {"multi-phrase, no alternative held",
       std::make_shared<MultiPhraseQuery>(std::vector<std::vector<std::string>>{{"zebra", "yak"}, {"brown"}}, "body"),
       true, ""},
      {"plain phrase query", std::make_shared<PhraseQuery>(std::vector<std::string>{"slow", "zebra"}, "body"), true,
       ""},
      {"conjunction with an absent phrase", NewConjunctionQuery({NewMatchAllQuery(), absent}), true, ""},
      {"conjunction of held parts", NewConjunctionQuery({NewMatchAllQuery(), held}), false, "a"},
      {"query-string conjunction", qs_and({held, absent}), false, ""},
      {"disjunction with one part held", NewDisjunctionQuery({absent, held}), false, "a"},
      {"disjunction of absent phrases", NewDisjunctionQuery({absent, phrase("zebra fox")}), true, ""},
      {"boolean must absent, should held", NewBooleanQuery({absent}, {held}, {}), true, ""},
      {"boolean must of match-none, should held", NewBooleanQuery({NewMatchNoneQuery()}, {held}, {}), true, ""},
      {"boolean without must", NewBooleanQuery({}, {absent}, {}), false, ""},
      {"other leaf kinds", NewMatchQuery("zebra"), false, ""},
      {"same words, capitals first", NewDisjunctionQuery({upper("quick brown"), held}), false, "a"},
      {"same words, capitals last", NewConjunctionQuery({held, upper("quick brown")}), true, ""},
      {"same words through both, twice", NewDisjunctionQuery({upper("quick brown"), upper("quick brown")}), true, ""},
      {"same analyzer, other words", NewDisjunctionQuery({phrase("zebra fox"), phrase("slow brown")}), false, "c"},
  };
  // Each query is both checked and searched, so a wrong true shows up against the actual hits. The
  // rows that mix the two analyzers over the same words would fail if an answer for one phrase
  // were reused for the other by its text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SurelyMatchesNothing(*c.q, nullptr, *reader_, mapping_.get()), c.nothing);
    EXPECT_EQ(Ids(*c.q), c.want);
  }

  // Synonyms of the field may stand in for an absent term.
  korvi::SearchContext ctx;
  // With brown standing in for zebra, "quick zebra" could match "quick brown" in a, so the check
  // may no longer answer true. It did so for the same query in the table, where no context was
  // given.
  ctx.field_term_synonym_map = std::make_shared<const FieldTermSynonymMap>(
      FieldTermSynonymMap{{"body", {{"zebra", {"brown"}}}}});
  EXPECT_FALSE(SurelyMatchesNothing(*absent, &ctx, *reader_, mapping_.get()));

  // A reader that cannot answer membership leaves the query to its searcher.
  korvi::testing::ReferenceIndex plain(korvi::testing::ReferenceCapabilities{.contains = false});
  plain.AddDocument("a").AddText("body", "quick brown fox");
  auto plain_reader = plain.Reader();
  // zebra is absent from this index too, so only the reader's lack of a membership test turns the
  // answer to false.
  EXPECT_FALSE(SurelyMatchesNothing(*absent, nullptr, *plain_reader, mapping_.get()));
}

// The stream is deliberately not in position order: fast, at position 1, comes after brown at 2
// and must still join quick at index 0. Position 3 has no token and leaves an empty list, and
// numbering starts from the smallest position, not from zero.
TEST(TokenStreamToPhraseTest, PositionsAndGaps) {
  analysis::TokenStream tokens(4);
  tokens[0].Term = "quick", tokens[0].Position = 1;
  tokens[1].Term = "brown", tokens[1].Position = 2;
  tokens[2].Term = "fast", tokens[2].Position = 1;
  tokens[3].Term = "fox", tokens[3].Position = 4;
  const std::vector<std::vector<std::string>> want = {{"quick", "fast"}, {"brown"}, {}, {"fox"}};
  EXPECT_EQ(TokenStreamToPhrase(tokens), want);
  EXPECT_TRUE(TokenStreamToPhrase({}).empty());
}

TEST_F(LeafQueryTest, TermPatternAndRangeQueries) {
  // Generic so that it works on different query classes: SetField is called on the concrete type,
  // before the pointer is converted to QueryPtr in the table.
  auto field = [](auto q, std::string f) {
    q->SetField(std::move(f));
    return q;
  };
  // An empty optional leaves that end's inclusiveness to the query's default.
  auto range = [](std::string min, std::string max, std::optional<bool> imin, std::optional<bool> imax) {
    return NewTermRangeInclusiveQuery(std::move(min), std::move(max), imin, imax);
  };
  // Patterns must cover a whole term, so ui does not find quick. In the range from fox to quick
  // with the minimum excluded, only quack in d lies strictly between; the default maximum leaves
  // out quick itself. Including both ends adds a and b. In the backslash row the pattern is a, a
  // backslash and a star, which finds the term with the backslash and not ab.
  const struct {
    std::string name;
    QueryPtr q;
    std::string want;
  } cases[] = {
      {"term on default field", NewTermQuery("brown"), "ac"},
      {"term on other field", field(NewTermQuery("ab"), "other"), "c"},
      {"prefix", NewPrefixQuery("qu"), "abd"},
      {"regexp", NewRegexpQuery("fo."), "a"},
      {"regexp one caret dropped", NewRegexpQuery("^f.x"), "ac"},
      {"regexp trailing dollar kept", NewRegexpQuery("f.x$"), "ac"},
      {"regexp whole term", NewRegexpQuery("ui"), ""},
      {"wildcard", NewWildcardQuery("f?x"), "ac"},
      {"wildcard star", NewWildcardQuery("abcde*"), "d"},
      {"wildcard backslash is literal", field(NewWildcardQuery("a\\*"), "other"), "c"},
      {"term range below m", range("", "m", std::nullopt, std::nullopt), "abcd"},
      {"term range exclusive max", range("fox", "quick", false, std::nullopt), "d"},
      {"term range inclusive", range("fox", "quick", true, true), "abd"},
      {"ip network", field(NewIPRangeQuery("192.168.1.0/24"), "ip"), "b"},
      {"ip address", field(NewIPRangeQuery("10.0.0.5"), "ip"), "a"},
      {"ip other network", field(NewIPRangeQuery("10.0.1.0/24"), "ip"), ""},
      {"match all", NewMatchAllQuery(), "abcd"},
      {"match none", NewMatchNoneQuery(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(*c.q), c.want) << c.name;

  // 300 does not fit in one part of an IPv4 address, so the text is neither an address nor a
  // network.
  auto bad_ip = NewIPRangeQuery("192.168.1.300");
  bad_ip->SetField("ip");
  EXPECT_EQ(bad_ip->Validate().error().text(),
            "IPRangeQuery must be for a network or ip address, \"192.168.1.300\"");
  // Run skips validation, so this shows that the searcher refuses the address by itself; only the
  // prefix of its message is fixed here.
  EXPECT_TRUE(Ids(*bad_ip).starts_with("ERROR ")) << Ids(*bad_ip);
}

// Each star becomes ".*" and each question mark becomes ".", while regexp metacharacters are
// escaped to stand for themselves. A backslash does not escape a following star: it is doubled,
// and the star stays a wildcard.
TEST(WildcardToRegexpTest, Translation) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"c++*", "c\\+\\+.*"},
      {"a\\*", "a\\\\.*"},
      {"?.$^|", ".\\.\\$\\^\\|"},
      {"(a)[b]{c}", "\\(a\\)\\[b\\]\\{c\\}"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardToRegexp(c.in), c.want) << c.in;
}

// One end is enough for a range to be valid, and having neither is an error.
TEST(RangeValidationTest, NeedAnEnd) {
  EXPECT_EQ(NumericRangeQuery().Validate().error().text(), "numeric range query must specify min or max");
  EXPECT_TRUE(NewNumericRangeInclusiveQuery(10.0, std::nullopt, std::nullopt, std::nullopt)->Validate());
  EXPECT_EQ(TermRangeQuery().Validate().error().text(), "term range query must specify min or max");
  EXPECT_TRUE(NewTermRangeInclusiveQuery("", "m", std::nullopt, std::nullopt)->Validate());
  // An unclosed group is accepted, so validation does not vouch for the pattern's syntax.
  EXPECT_TRUE(RegexpQuery("(").Validate());
  // IPv6 networks and single addresses pass the same validation as IPv4 ones.
  EXPECT_TRUE(NewIPRangeQuery("2001:db8::/32")->Validate());
  EXPECT_TRUE(NewIPRangeQuery("::1")->Validate());
}

}  // namespace
}  // namespace korvi::search::query
