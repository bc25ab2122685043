/*
 * Exercises the index mapping as built in code and as read from JSON, mostly by checking exact
 * JSON and error texts. The suite setup fills the component registries by type name, and each
 * mapping then resolves names such as "unicode" or "keyword" through its own cache. Tests make a
 * fresh mapping, change its public members or add components, and then query, validate or
 * serialise it. The registries and the strict JSON switch are shared by the whole process, so a
 * change to either outlasts the test that makes it.
 */
#include "korvi/mapping/mapping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/mapping/value.h"
#include "korvi/registry/registry.h"

namespace korvi::mapping {
namespace {

using nlohmann::json;

class MappingTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, and again on each pass when gtest repeats the tests
  // in one process. The registrations therefore have to succeed on a second call, and "wrap" is
  // checked for first so that its name is not registered twice.
  static void SetUpTestSuite() {
    ASSERT_TRUE(analysis::RegisterTokenizers().has_value());
    ASSERT_TRUE(analysis::RegisterTokenFilters().has_value());
    ASSERT_TRUE(analysis::RegisterCharFilters().has_value());
    ASSERT_TRUE(analysis::RegisterStopWordLists().has_value());
    ASSERT_TRUE(analysis::RegisterAnalyzers().has_value());
    ASSERT_TRUE(analysis::datetime::RegisterDateTimeParsers().has_value());
    ASSERT_TRUE(RegisterMappingComponents().has_value());
    // A tokenizer built from another one, named in its configuration.
    if (!registry::Tokenizers().Contains("wrap")) {
      ASSERT_TRUE(registry::RegisterTokenizer(
                      "wrap",
                      [](const registry::Config& config,
                         registry::Cache& cache) -> vesko::Result<std::shared_ptr<const analysis::Tokenizer>> {
                        // Hands back the named tokenizer itself rather than a wrapper around it. A
                        // configuration without a "tokenizer" text makes at() or get() throw, so
                        // each "wrap" entry must carry one.
                        return cache.TokenizerNamed(config.at("tokenizer").get<std::string>());
                      })
                      .has_value());
    }
  }
};

// Compared as text, so member order matters. The scoring model and default synonym source are
// empty in a new mapping and do not appear, while "analysis" is written even with no components.
constexpr std::string_view kDefaultJSON =
    R"({"default_mapping":{"enabled":true,"dynamic":true},"type_field":"_type","default_type":"_default",)"
    R"("default_analyzer":"standard","default_datetime_parser":"dateTimeOptional","default_field":"_all",)"
    R"("store_dynamic":true,"index_dynamic":true,"docvalues_dynamic":true,"analysis":{}})";

TEST_F(MappingTest, NewMappingJSONAndValidation) {
  auto im = NewIndexMapping();
  EXPECT_TRUE(im->Validate().has_value());
  EXPECT_EQ(im->ToJSON(), kDefaultJSON);
  auto read = IndexMappingImpl::FromJSON("{}");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Keys missing from the JSON keep the defaults of a new mapping, so an empty object reads back
  // as the full default text.
  EXPECT_EQ((*read)->ToJSON(), kDefaultJSON);
  EXPECT_EQ(im->SynonymCount(), 0u);
  ASSERT_NE(im->DateTimeParserNamed(""), nullptr);
  // Compares pointers, not contents: the empty name must lead to the same cached parser object as
  // the default name.
  EXPECT_EQ(im->DateTimeParserNamed(""), im->DateTimeParserNamed("dateTimeOptional"));
  EXPECT_EQ(im->AnalyzerNamed("nope"), nullptr);
}

TEST_F(MappingTest, CustomAnalysisRoundTripsByteIdentically) {
  auto im = NewIndexMapping();
  // Definitions come before their users: "short" is named by "mine", and "mine" by both "syn" and
  // the title field.
  ASSERT_TRUE(im->AddCustomTokenFilter("short", json{{"type", "normalize_unicode"}, {"form", "nfkc"}}).has_value());
  ASSERT_TRUE(im->AddCustomAnalyzer("mine", json{{"type", "custom"},
                                                 {"tokenizer", "unicode"},
                                                 {"token_filters", json::array({"to_lower", "short"})}})
                  .has_value());
  ASSERT_TRUE(im->AddCustomDateTimeParser(
                    "dmy", json{{"type", "flexiblego"}, {"layouts", json::array({"%d.%m.%Y"})}})
                  .has_value());
  ASSERT_TRUE(im->AddSynonymSource("syn", json{{"collection", "c"}, {"analyzer", "mine"}}).has_value());
  EXPECT_EQ(im->SynonymCount(), 1u);
  DocumentMapping book;
  FieldMapping title = NewTextFieldMapping();
  title.Analyzer = "mine";
  book.AddFieldMappingsAt("title", {title});
  FieldMapping when = NewDateTimeFieldMapping();
  when.DateFormat = "dmy";
  book.AddFieldMappingsAt("when", {when});
  im->AddDocumentMapping("book", book);
  ASSERT_TRUE(im->Validate().has_value()) << im->Validate().error().text();

  const std::string text = im->ToJSON();
  auto read = IndexMappingImpl::FromJSON(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ((*read)->ToJSON(), text);
  EXPECT_TRUE((*read)->Validate().has_value());
  EXPECT_NE((*read)->AnalyzerNamed("mine"), nullptr);
  EXPECT_EQ((*read)->SynonymCount(), 1u);

  // A failed definition records nothing.
  EXPECT_FALSE(im->AddCustomAnalyzer("bad", json{{"type", "no-such"}}).has_value());
  EXPECT_EQ(im->ToJSON(), text);
}

TEST_F(MappingTest, SynonymSourceErrors) {
  auto im = NewIndexMapping();
  struct Case {
    json config;
    std::string error;
  };
  // Each case gets one check further than the last. The empty object lacks both keys yet reports
  // the collection, which shows that the collection is checked first.
  for (const Case& c : {Case{json::object(), "must specify collection"},
                        Case{json{{"collection", "c"}}, "must specify analyzer"},
                        Case{json{{"collection", "c"}, {"analyzer", "nope"}}, "analyzer named 'nope' not found"}}) {
    auto r = SynonymSourceConstructor(c.config, im->cache());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(MappingTest, ValidationErrors) {
  {
    auto im = NewIndexMapping();
    FieldMapping f;
    f.Name = "v";
    f.Type = "vector";
    im->DefaultMapping.AddFieldMappingsAt("v", {f});
    ASSERT_FALSE(im->Validate().has_value());
    EXPECT_EQ(im->Validate().error().text(), "field: 'v', unknown field type: 'vector'");
  }
  {
    auto im = NewIndexMapping();
    DocumentMapping dm;
    dm.Nested = true;
    im->AddDocumentMapping("t", dm);
    EXPECT_EQ(im->Validate().error().text(), "type mapping named: t cannot be nested");
  }
  {
    auto im = NewIndexMapping();
    im->DefaultMapping.Nested = true;
    EXPECT_EQ(im->Validate().error().text(), "default mapping cannot be nested");
  }
  {
    auto im = NewIndexMapping();
    im->ScoringModel = "bm99";
    EXPECT_EQ(im->Validate().error().text(), "unsupported scoring model: bm99");
    // Changing only the model makes the same mapping valid, so the model alone caused the error
    // above.
    im->ScoringModel = "bm25";
    EXPECT_TRUE(im->Validate().has_value());
  }
}

TEST_F(MappingTest, ReadingJSON) {
  auto read = IndexMappingImpl::FromJSON(
      R"({"default_mapping":{"properties":{"a":{"fields":[{"type":"text"}]}}},"unknown":1})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  const FieldMapping& f = (*read)->DefaultMapping.Properties.at("a").Fields.at(0);
  // Omitted flags differ by level: a field's index and store stay false, whereas a document
  // mapping's enabled stays true.
  EXPECT_FALSE(f.Index);
  EXPECT_FALSE(f.Store);
  EXPECT_TRUE((*read)->DefaultMapping.Properties.at("a").Enabled);
  EXPECT_FALSE(IndexMappingImpl::FromJSON(R"({"store_dynamic":"yes"})").has_value());
  EXPECT_FALSE(IndexMappingImpl::FromJSON("{").has_value());
  SetMappingJSONStrict(true);
  auto strict = IndexMappingImpl::FromJSON(R"({"unknown":1})");
  // Reset before any assertion, because a failing ASSERT returns at once and would leave strict
  // reading on for later tests.
  SetMappingJSONStrict(false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), "index mapping contains invalid keys: [unknown]");
}

TEST_F(MappingTest, TokenizersBuiltFromOneAnother) {
  // "a" sorts before "b" but is built from it, so a single pass in name order that gave up at the
  // first failure would reject this valid input.
  auto read = IndexMappingImpl::FromJSON(
      R"({"analysis":{"tokenizers":{"a":{"type":"wrap","tokenizer":"b"},"b":{"type":"wrap","tokenizer":"unicode"}}}})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
}

TEST_F(MappingTest, AnalyzerNameForPath) {
  auto im = NewIndexMapping();
  EXPECT_EQ(im->AnalyzerNameForPath("a.b"), "standard");
  DocumentMapping a;
  a.DefaultAnalyzer = "keyword";
  a.AddFieldMappingsAt("b", {NewTextFieldMapping()});
  im->DefaultMapping.AddSubDocumentMapping("a", a);
  // Field "b" names no analyzer, so the default of its parent "a" applies ahead of the index-wide
  // "standard".
  EXPECT_EQ(im->AnalyzerNameForPath("a.b"), "keyword");
  FieldMapping named = NewTextFieldMapping();
  named.Analyzer = "simple";
  im->DefaultMapping.AddFieldMappingsAt("c", {named});
  EXPECT_EQ(im->AnalyzerNameForPath("c"), "simple");
  EXPECT_EQ(im->FieldMappingForPath("c").Analyzer, "simple");
  // An unmapped path yields an empty field mapping, not an error.
  EXPECT_EQ(im->FieldMappingForPath("zz").Type, "");
}

TEST_F(MappingTest, NestedPrefixes) {
  auto im = NewIndexMapping();
  DocumentMapping inner;
  inner.Nested = true;
  DocumentMapping outer;
  outer.Nested = true;
  outer.AddSubDocumentMapping("in", inner);
  // Sub-mappings are passed by value, so "in" must be added to outer before outer is copied in
  // here; later changes to outer would not reach the index mapping.
  im->DefaultMapping.AddSubDocumentMapping("out", outer);
  EXPECT_EQ(im->CountNested(), 2);
  // The path out.in.x lies under both nested prefixes, "out" and "out.in", hence 2.
  EXPECT_EQ(im->NestedDepth({"out.in.x"}).second, 2);
  EXPECT_TRUE(im->IntersectsPrefix({"out.y"}));
}

}  // namespace
}  // namespace korvi::mapping
