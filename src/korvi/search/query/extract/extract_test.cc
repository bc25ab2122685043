/*
 * Runs the query-tree walks for fields and synonyms, and the two calls that add synonyms directly,
 * against a small mapping and a thesaurus held in memory. The mapping sends queries without a
 * field to "body" and gives only "title" a synonym source, so a query's field decides whether the
 * thesaurus is asked at all. The fake thesaurus logs its lookups in order and counts its open
 * iterators. Many tests therefore check the path taken and the closing of iterators as well as the
 * resulting map.
 */
#include "korvi/search/query/extract/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvi/mapping/mapping.h"
#include "korvi/registry/registry.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/fuzzy_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/wildcard_query.h"

namespace korvi::search::query {
namespace {

using TermSynonyms = std::map<std::string, std::vector<std::string>>;

// Splits text on single spaces and drops empty pieces, with no case folding or other change.
// Expected lookups can thus be read straight from the query text: "ab cat abcdefg" gives exactly
// those three terms.
class SpaceAnalyzer final : public analysis::Analyzer {
 public:
  analysis::TokenStream Analyze(std::string_view input) const override {
    analysis::TokenStream out;
    std::size_t start = 0;
    while (start < input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) {
        analysis::Token t;
        t.Term = std::string(input.substr(start, end - start));
        // Taken before the push, so positions start at 1 and count tokens, not spaces: "a  b"
        // gives positions 1 and 2.
        t.Position = static_cast<std::int64_t>(out.size() + 1);
        out.push_back(std::move(t));
      }
      // Skips the space just found. For the last token end is input.size(), so start moves past
      // the size and the loop ends.
      start = end + 1;
    }
    return out;
  }
};

// Levenshtein distance kept in a single row of the usual table. After round i, row[j] is the cost
// of turning the first i bytes of a into the first j bytes of b. "cat" to "car" costs 1 and "cat"
// to "ab" costs 2, which is why a lookup with fuzziness 1 finds the first and not the second.
int EditDistance(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value one column to the left, which the row has already
    // overwritten by the time the substitution cost needs it.
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Whole-text match of a pattern where "." is any byte and "x*" repeats x.
bool SimpleMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  const bool first = !text.empty() && (pattern[0] == '.' || pattern[0] == text[0]);
  // The star has to be looked for before a plain match, because "x*" may also stand for no byte at
  // all.
  if (pattern.size() >= 2 && pattern[1] == '*') {
    // Either drops "x*" or lets it take one byte and keeps the pattern. The second branch shortens
    // the text each time, so the recursion ends, and first guards substr(1) against empty text.
    return SimpleMatch(pattern.substr(2), text) || (first && SimpleMatch(pattern, text.substr(1)));
  }
  return first && SimpleMatch(pattern.substr(1), text.substr(1));
}

// A thesaurus held in memory that records every key lookup it is asked for.
class FakeThesaurus final : public korvi::ThesaurusReader {
 public:
  // Ordered by key, so matching keys come out alphabetically and the expected lookup lists can be
  // fixed: bat, car, cat, rat.
  std::map<std::string, TermSynonyms> sources;  // source -> key -> synonyms
  std::vector<std::string> lookups;         // "fuzzy cat 1 c", "regexp ca.*", "prefix ca", "term cat"
  // Makes Close of both iterator types fail, while reading still works.
  bool fail_close = false;
  // Raised by the constructors and lowered only by Close, not by a destructor. Zero therefore
  // means that Close was called, not merely that the iterators were destroyed.
  int open_iterators = 0;

  // Walks a list of keys copied when the lookup was made, so later changes to sources do not
  // affect an open iterator.
  class Keys final : public korvi::ThesaurusKeys {
   public:
    Keys(FakeThesaurus& owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {
      ++owner_.open_iterators;
    }
    vesko::Status Close() override {
      // Counted before the failure check, so a Close that reports an error still counts as closed.
      --owner_.open_iterators;
      if (owner_.fail_close) return vesko::Fail("close failed");
      return vesko::Ok();
    }
    vesko::Result<const korvi::ThesaurusEntry*> Next() override {
      // A null entry inside a successful result marks the end of the keys, as opposed to an error.
      if (pos_ >= keys_.size()) return nullptr;
      // The one entry is reused, so the pointer returned earlier shows the new key after the next
      // call.
      entry_.Term = keys_[pos_++];
      return &entry_;
    }

   private:
    FakeThesaurus& owner_;
    std::vector<std::string> keys_;
    std::size_t pos_ = 0;
    korvi::ThesaurusEntry entry_;
  };

  // Hands out the synonyms of one term, ending with an empty optional. It follows the same
  // counting and close rules as the key iterator.
  class Terms final : public korvi::ThesaurusTermReader {
   public:
    Terms(FakeThesaurus& owner, std::vector<std::string> syns) : owner_(owner), syns_(std::move(syns)) {
      ++owner_.open_iterators;
    }
    vesko::Status Close() override {
      --owner_.open_iterators;
      if (owner_.fail_close) return vesko::Fail("close failed");
      return vesko::Ok();
    }
    vesko::Result<std::optional<std::string>> Next() override {
      if (pos_ >= syns_.size()) return std::nullopt;
      return syns_[pos_++];
    }
    // The full number of synonyms, however many have been read already.
    std::size_t Size() const override { return syns_.size(); }

   private:
    FakeThesaurus& owner_;
    std::vector<std::string> syns_;
    std::size_t pos_ = 0;
  };

  // Shared by the fuzzy, prefix and regexp lookups, which differ only in their predicate. Indexing
  // sources with an unknown name adds an empty source there, so the result is an iterator without
  // keys and not an error.
  template <class Pred>
  std::unique_ptr<korvi::ThesaurusKeys> Matching(std::string_view source, Pred pred) {
    std::vector<std::string> keys;
    for (const auto& [key, syns] : sources[std::string(source)]) {
      if (pred(key)) keys.push_back(key);
    }
    return std::make_unique<Keys>(*this, std::move(keys));
  }

  // Listing a source without a filter is expected from none of these tests, so an unplanned call
  // shows up as an error.
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeys(std::string_view) override {
    return vesko::Fail("not used");
  }
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysFuzzy(std::string_view source,
                                                                         std::string_view term, int fuzziness,
                                                                         std::string_view prefix) override {
    // The prefix is logged as text and comes last, so an empty one leaves a trailing space, as in
    // "fuzzy cat 1 ".
    lookups.push_back(fmt::format("fuzzy {} {} {}", term, fuzziness, prefix));
    return Matching(source, [&](const std::string& k) {
      // Both conditions must hold. For "cat" with fuzziness 1, an empty prefix lets bat, car, cat
      // and rat through, while the prefix "ca" leaves only car and cat.
      return k.starts_with(prefix) && EditDistance(k, term) <= fuzziness;
    });
  }
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysPrefix(std::string_view source,
                                                                          std::string_view prefix) override {
    lookups.push_back(fmt::format("prefix {}", prefix));
    return Matching(source, [&](const std::string& k) { return k.starts_with(prefix); });
  }
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysRegexp(std::string_view source,
                                                                          std::string_view pattern) override {
    lookups.push_back(fmt::format("regexp {}", pattern));
    return Matching(source, [&](const std::string& k) { return SimpleMatch(pattern, k); });
  }
  vesko::Result<std::unique_ptr<korvi::ThesaurusTermReader>> ThesaurusTermReader(const korvi::SearchContext*,
                                                                                std::string_view source,
                                                                                std::string_view term) override {
    // Logged before the term is looked up, so terms unknown to the thesaurus appear in the log
    // too.
    lookups.push_back(fmt::format("term {}", term));
    auto& keys = sources[std::string(source)];
    auto it = keys.find(std::string(term));
    // An unknown term gives a reader with no synonyms, the same as a known key with an empty list.
    return std::make_unique<Terms>(*this, it == keys.end() ? std::vector<std::string>{} : it->second);
  }
};

// Gives each test a fresh mapping and thesaurus, so changes such as clearing DefaultField or
// setting fail_close do not leak into the next test.
class ExtractTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the name is registered by the time SetUp
  // makes it the default analyzer.
  static void SetUpTestSuite() {
    (void)registry::RegisterAnalyzer("extract_test_space", [](const registry::Config&, registry::Cache&) {
      return vesko::Result<std::shared_ptr<const analysis::Analyzer>>(std::make_shared<SpaceAnalyzer>());
    });
  }

  void SetUp() override {
    mapping_ = korvi::mapping::NewIndexMapping();
    mapping_->DefaultField = "body";
    mapping_->DefaultAnalyzer = "extract_test_space";
    auto title = korvi::mapping::NewDocumentMapping();
    // Only this sub-document names a synonym source. The same term searched in "body" must cause
    // no lookup.
    title.DefaultSynonymSource = "syn";
    mapping_->DefaultMapping.AddSubDocumentMapping("title", std::move(title));
    // "rat" is a key with no synonyms, to tell a lookup from a recorded entry. "abcdefgh" and "ab"
    // serve the longer and shorter tokens of the automatic fuzziness test.
    thesaurus_.sources["syn"] = {
        {"car", {"auto", "automobile"}}, {"cat", {"feline"}}, {"bat", {"chiroptera"}},
        {"rat", {}},                     {"abcdefgh", {"x"}}, {"ab", {"y"}},
    };
  }

  // Turns an absent set into an empty one, which keeps the table of cases simple. Tests that care
  // about the difference call ExtractFields themselves.
  std::set<std::string> Fields(const QueryPtr& q) {
    std::optional<FieldSet> fields;
    auto st = ExtractFields(q, mapping_.get(), fields);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    if (!fields) return {};
    return {fields->fields().begin(), fields->fields().end()};
  }

  // Passes no search context, which works here because the fake's term reader ignores that
  // argument. Each call starts without a map.
  vesko::Result<std::optional<korvi::FieldTermSynonymMap>> Synonyms(const QueryPtr& q) {
    return ExtractSynonyms(nullptr, mapping_.get(), &thesaurus_, q, std::nullopt);
  }

  // Sets the field and returns the base pointer, so a term query with a field fits on one line of
  // a case table.
  static QueryPtr Field(std::shared_ptr<TermQuery> q, std::string field) {
    q->FieldVal = std::move(field);
    return q;
  }

  std::unique_ptr<korvi::mapping::IndexMappingImpl> mapping_;
  FakeThesaurus thesaurus_;
};

// A match-all or document ID query counts as using "_id", and a query without a field counts as
// using the default field. Compound queries give the union of their children, while match-none and
// a null query give nothing.
TEST_F(ExtractTest, ExtractFieldsByQueryType) {
  auto boolean = std::make_shared<BooleanQuery>();
  auto match = NewMatchQuery("car");
  match->FieldVal = "title";
  boolean->AddMust({match});
  boolean->AddFilter(std::make_shared<MatchAllQuery>());
  struct Case {
    const char* name;
    QueryPtr query;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"boolean must+filter", boolean, {"title", "_id"}},
      {"term without field", NewTermQuery("car"), {"body"}},
      {"term with field", Field(NewTermQuery("car"), "tags"), {"tags"}},
      {"match none", std::make_shared<MatchNoneQuery>(), {}},
      {"disjunction", std::make_shared<DisjunctionQuery>(std::vector<QueryPtr>{
                          Field(NewTermQuery("a"), "x"), NewPrefixQuery("p"), std::make_shared<DocIDQuery>()}),
       {"x", "body", "_id"}},
      {"query string root", NewQueryStringQuery("title:car tags:bus"), {"title", "tags"}},
      {"null", nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(c.query), c.want) << c.name;
  }
}

TEST_F(ExtractTest, ExtractFieldsWithoutMappingOrFieldCreatesNoSet) {
  std::optional<FieldSet> fields;
  ASSERT_TRUE(ExtractFields(NewTermQuery("x"), nullptr, fields).has_value());
  EXPECT_FALSE(fields.has_value());
  // With a mapping but no default field, there is still no name to add for a term query that has
  // none of its own.
  mapping_->DefaultField.clear();
  ASSERT_TRUE(ExtractFields(NewTermQuery("x"), mapping_.get(), fields).has_value());
  EXPECT_FALSE(fields.has_value());
}

// Covers the two outcomes of expansion: compound queries keep their identity and get new children,
// while a root query string yields a separate tree.
TEST_F(ExtractTest, QueryStringInsideCompoundIsReplacedInPlace) {
  auto conj = NewConjunctionQuery({NewQueryStringQuery("title:car")});
  EXPECT_EQ(Fields(conj), (std::set<std::string>{"title"}));
  ASSERT_EQ(conj->Conjuncts.size(), 1u);
  EXPECT_EQ(dynamic_cast<QueryStringQuery*>(conj->Conjuncts[0].get()), nullptr);

  auto boolean = std::make_shared<BooleanQuery>();
  boolean->AddShould({NewQueryStringQuery("tags:x")});
  auto expanded = ExpandQuery(mapping_.get(), boolean);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->get(), boolean.get());
  EXPECT_EQ(dynamic_cast<QueryStringQuery*>(boolean->Should->Disjuncts[0].get()), nullptr);

  // An expanded tree is read, never written, by a second expansion.
  const auto* children = conj->Conjuncts.data();
  // Compares the address of the child array before and after. Assigning a rebuilt vector would
  // change it even if the children were equal, and that write would matter to threads sharing the
  // tree.
  ASSERT_TRUE(ExpandQuery(mapping_.get(), conj).has_value());
  EXPECT_EQ(conj->Conjuncts.data(), children);

  // A root query string gives a new tree and stays as it was.
  auto root = NewQueryStringQuery("title:car");
  auto out = ExpandQuery(mapping_.get(), root);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->get(), root.get());
  EXPECT_EQ(root->Query, "title:car");
}

// The bad query string is the second child, after a valid term, so the failure must come out of
// the compound query with its text intact.
TEST_F(ExtractTest, UnparsableQueryStringFailsBothWalks) {
  QueryPtr bad = NewConjunctionQuery({NewTermQuery("a"), NewQueryStringQuery("a:b:c")});
  std::optional<FieldSet> fields;
  auto st = ExtractFields(bad, mapping_.get(), fields);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("could not parse 'a:b:c': ")) << st.error().text();
  auto syn = Synonyms(bad);
  ASSERT_FALSE(syn.has_value());
  EXPECT_TRUE(syn.error().text().starts_with("could not parse 'a:b:c': ")) << syn.error().text();
}

// Checks the recorded synonyms together with the exact sequence of lookups. An absent want means
// that no map was created, and an empty lookup list means that the thesaurus was never asked.
TEST_F(ExtractTest, ExtractSynonymsByQueryType) {
  auto fuzzy = NewFuzzyQuery("cat");
  fuzzy->FieldVal = "title";
  fuzzy->Fuzziness = 1;
  // The leading caret is dropped before the thesaurus sees the pattern, so "ca." is logged and
  // matches the whole keys car and cat.
  auto regexp = NewRegexpQuery("^ca.");
  regexp->FieldVal = "title";
  // The wildcard goes through the regexp lookup with "?" turned into ".", so "c.r" finds car but
  // not cat.
  auto wildcard = NewWildcardQuery("c?r");
  wildcard->FieldVal = "title";
  auto prefix = NewPrefixQuery("ca");
  prefix->FieldVal = "title";
  auto phrase = std::make_shared<PhraseQuery>();
  phrase->Terms = {"car", "rat"};
  phrase->FieldVal = "title";
  struct Case {
    const char* name;
    QueryPtr query;
    std::optional<std::map<std::string, TermSynonyms>> want;
    std::vector<std::string> lookups;
  };
  const std::vector<Case> cases = {
      {"term", Field(NewTermQuery("car"), "title"), {{{"title", {{"car", {"auto", "automobile"}}}}}}, {"term car"}},
      {"term without source", NewTermQuery("car"), std::nullopt, {}},
      {"term without synonyms", Field(NewTermQuery("rat"), "title"), std::nullopt, {"term rat"}},
      {"fuzzy records under matching keys", fuzzy,
       {{{"title", {{"cat", {"feline"}}, {"bat", {"chiroptera"}}, {"car", {"auto", "automobile"}}}}}},
       {"fuzzy cat 1 ", "term bat", "term car", "term cat", "term rat"}},
      {"regexp drops leading caret", regexp,
       {{{"title", {{"cat", {"feline"}}, {"car", {"auto", "automobile"}}}}}},
       {"regexp ca.", "term car", "term cat"}},
      {"wildcard", wildcard, {{{"title", {{"car", {"auto", "automobile"}}}}}}, {"regexp c.r", "term car"}},
      {"prefix", prefix, {{{"title", {{"cat", {"feline"}}, {"car", {"auto", "automobile"}}}}}},
       {"prefix ca", "term car", "term cat"}},
      {"phrase exact terms", phrase, {{{"title", {{"car", {"auto", "automobile"}}}}}}, {"term car", "term rat"}},
  };
  for (const auto& c : cases) {
    // The thesaurus is shared by all cases, so the log must start empty for each one.
    thesaurus_.lookups.clear();
    auto got = Synonyms(c.query);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    // Has to stop the test on a mismatch, since the map is dereferenced below whenever one is
    // expected.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      std::map<std::string, TermSynonyms> ordered;
      for (const auto& [f, terms] : **got) ordered[f] = TermSynonyms(terms.begin(), terms.end());
      EXPECT_EQ(ordered, *c.want) << c.name;
    }
    EXPECT_EQ(thesaurus_.lookups, c.lookups) << c.name;
    // Holds after each case, so both key iterators and term readers must have been closed
    // explicitly.
    EXPECT_EQ(thesaurus_.open_iterators, 0) << c.name;
  }
}

// With automatic fuzziness, "ab" is looked up exactly, "cat" with distance 1 and "abcdefg" with
// distance 2. The prefix length 2 becomes the token's own first two bytes: "ca" shuts out bat and
// rat, and "ab" admits abcdefgh at distance 1, while the key ab is 5 edits away.
TEST_F(ExtractTest, AutoFuzzinessFollowsTokenLength) {
  auto match = NewMatchQuery("ab cat abcdefg");
  match->FieldVal = "title";
  match->SetAutoFuzziness(true);
  match->Prefix = 2;
  auto got = Synonyms(match);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(thesaurus_.lookups, (std::vector<std::string>{"term ab", "fuzzy cat 1 ca", "term car", "term cat",
                                                         "fuzzy abcdefg 2 ab",
                                                         "term abcdefgh"}));
  auto phrase = std::make_shared<MatchPhraseQuery>();
  phrase->MatchPhrase = "cat";
  phrase->FieldVal = "title";
  phrase->Fuzziness = 1;
  // Needed because the check below looks at the first entry, which would otherwise still be "term
  // ab".
  thesaurus_.lookups.clear();
  ASSERT_TRUE(Synonyms(phrase).has_value());
  EXPECT_EQ(thesaurus_.lookups.front(), "fuzzy cat 1 ");  // no prefix for phrases
}

// Fuzziness is accepted from 0 to 2, so 3 and -1 fall just outside either end. An analyzer name
// that is not registered is reported by name.
TEST_F(ExtractTest, Errors) {
  auto missing = NewMatchQuery("car");
  missing->FieldVal = "title";
  missing->Analyzer = "nope";
  auto too_fuzzy = NewFuzzyQuery("cat");
  too_fuzzy->FieldVal = "title";
  too_fuzzy->Fuzziness = 3;
  auto negative = NewFuzzyQuery("cat");
  negative->FieldVal = "title";
  negative->Fuzziness = -1;
  struct Case {
    QueryPtr query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {missing, "no analyzer named 'nope' registered"},
      {too_fuzzy, "fuzziness exceeds max (2)"},
      {negative, "invalid fuzziness, negative"},
  };
  for (const auto& c : cases) {
    auto got = Synonyms(c.query);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  std::optional<korvi::FieldTermSynonymMap> map;
  // The enum has a fixed underlying type, so 7 is a valid value of it even though no enumerator
  // has it. It must be refused with its number in the message.
  auto st = AddSynonymsForTermWithMatchType(nullptr, static_cast<SynonymMatchType>(7), "syn", "f", "cat", 0, 0,
                                            thesaurus_, map);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid match type: 7");
}

TEST_F(ExtractTest, CloseFailureIsReportedAndLaterListReplacesEarlier) {
  std::optional<korvi::FieldTermSynonymMap> map;
  thesaurus_.sources["syn"]["car"] = {"one"};
  ASSERT_TRUE(AddSynonymsForTerm(nullptr, "syn", "f", "car", thesaurus_, map).has_value());
  thesaurus_.sources["syn"]["car"] = {"two"};
  // The same field and term are added again to the same map; the list must become {"two"} and not
  // {"one", "two"}.
  ASSERT_TRUE(AddSynonymsForTerm(nullptr, "syn", "f", "car", thesaurus_, map).has_value());
  EXPECT_EQ((*map)["f"]["car"], (std::vector<std::string>{"two"}));

  // From here on reading succeeds and only closing fails, so the error can come from nowhere else.
  thesaurus_.fail_close = true;
  auto st = AddSynonymsForTermWithMatchType(nullptr, SynonymMatchType::kPrefix, "syn", "f", "ca", 0, 0, thesaurus_,
                                            map);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "close failed");
  // Whichever Close fails first, the iterators already open must still be closed on the way out.
  EXPECT_EQ(thesaurus_.open_iterators, 0);
}

}  // namespace
}  // namespace korvi::search::query
