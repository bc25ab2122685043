/*
 * Builds mappings for several languages and checks which analyzer a path gets, which terms a text
 * yields and which options a field carries. The fixture registers the engine components before
 * each mapping test, because the analyzers are looked up by name. One test goes further and maps a
 * whole document, both with the fresh mapping and with one read back from its JSON. The analysis
 * fingerprint and the language override are checked as plain functions, without the fixture.
 */
#include "server/indexer/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "korvi/document/document.h"
#include "korvi/mapping/value.h"
#include "korvi/registry/registry.h"
#include "server/document/document.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

// An analysis failure is recorded as a test failure and gives an empty list, so the caller's
// comparison still runs and the error stream is never dereferenced as a value.
std::vector<std::string> Terms(const korvi::mapping::IndexMappingImpl& m, std::string_view analyzer,
                               std::string_view text) {
  std::vector<std::string> out;
  auto stream = m.AnalyzeText(analyzer, text);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
  if (!stream) return out;
  for (const auto& t : *stream) out.push_back(t.Term);
  return out;
}

// Looks only at the analyzers defined in the mapping itself. A name that resolves without such a
// definition gives false, and so does a mapping with no analysis section.
bool Defines(const korvi::mapping::IndexMappingImpl& m, const std::string& name) {
  return m.Analysis && m.Analysis->Analyzers.contains(name);
}

class MappingTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on half-registered
  // components. Registration is repeated for every test of the fixture, which relies on it being
  // repeatable.
  void SetUp() override { ASSERT_TRUE(RegisterEngineComponents().has_value()); }
};

TEST_F(MappingTest, EnglishWithoutKeepStopwords) {
  auto m = createMapping("en", false);
  EXPECT_EQ(m->AnalyzerNameForPath("title"), "en");
  EXPECT_EQ(m->AnalyzerNameForPath("text"), "en");
  EXPECT_TRUE(Defines(*m, "url"));
  EXPECT_FALSE(Defines(*m, "default"));
  EXPECT_EQ(Terms(*m, "en", "the cat"), (std::vector<std::string>{"cat"}));
}

TEST_F(MappingTest, EnglishWithKeepStopwordsKeepsThe) {
  auto m = createMapping("en", true);
  EXPECT_EQ(m->AnalyzerNameForPath("text"), "en_keep_stopwords");
  // Must stop the test on failure, since the at() below would throw for a missing name.
  ASSERT_TRUE(Defines(*m, "en_keep_stopwords"));
  // The type is spelled out instead of using kKeepStopwordsAnalyzerType, so that changing the
  // constant's value fails here.
  EXPECT_EQ(m->Analysis->Analyzers.at("en_keep_stopwords").at("type"), "marvik_keep_stopwords");
  EXPECT_EQ(Terms(*m, "en_keep_stopwords", "the cat"), (std::vector<std::string>{"the", "cat"}));
}

TEST_F(MappingTest, DefaultLanguageAndUnresolvable) {
  // A tag without a usable analyzer and a string that is no tag at all end at the same fallback.
  // Keeping stop words makes no difference there: the name stays "default", with no suffix.
  for (const char* language : {"default", "unknown", "bg", "not a tag!"}) {
    for (bool keep : {false, true}) {
      auto m = createMapping(language, keep);
      EXPECT_EQ(m->AnalyzerNameForPath("text"), "default") << language;
      EXPECT_TRUE(Defines(*m, "default")) << language;
      EXPECT_TRUE(Defines(*m, "url")) << language;
    }
  }
  auto m = createMapping("default", false);
  // "The" is lowercased but not dropped, so the fallback analyzer applies no English stop words.
  EXPECT_EQ(Terms(*m, "default", "The Cat"), (std::vector<std::string>{"the", "cat"}));
}

TEST_F(MappingTest, FieldsOfTheTable) {
  auto m = createMapping("de", false);
  struct Case {
    const char* field;
    const char* type;
    const char* analyzer;
    bool store, index, vectors, all, docvalues;
  };
  // The flags follow the struct's order: store, index, vectors, all, docvalues. The html row, for
  // example, is stored and nothing else, while title adds index and term vectors but has no doc
  // values.
  const Case cases[] = {
      {"title", "text", "de", true, true, true, true, false},
      {"text", "text", "de", true, true, true, true, false},
      {"url", "text", "url", true, true, false, true, true},
      {"label", "text", "url", true, true, false, true, true},
      {"html", "text", "", true, false, false, false, false},
      {"html_key", "text", "url", true, true, false, true, true},
      {"metadata", "text", "", true, false, false, false, false},
      {"id", "text", "", false, false, false, false, false},
      {"processed", "boolean", "", false, false, false, false, false},
      {"added", "number", "", true, true, false, true, true},
      {"user_id", "number", "", true, true, false, true, true},
  };
  for (const auto& c : cases) {
    const auto* f = m->DefaultMapping.FieldDescribedByPath(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->Type, c.type) << c.field;
    EXPECT_EQ(f->Analyzer, c.analyzer) << c.field;
    EXPECT_EQ(f->Store, c.store) << c.field;
    EXPECT_EQ(f->Index, c.index) << c.field;
    EXPECT_EQ(f->IncludeTermVectors, c.vectors) << c.field;
    EXPECT_EQ(f->IncludeInAll, c.all) << c.field;
    EXPECT_EQ(f->DocValues, c.docvalues) << c.field;
  }
}

// What a document becomes: its fields with the options the table gives, and
// no field gathering all terms, also after the mapping went through the
// JSON form an index stores it in.
TEST_F(MappingTest, DocumentFieldsWithoutAllAndTextDocValues) {
  auto made = createMapping("en", false);
  auto stored = korvi::mapping::IndexMappingImpl::FromJSON(made->ToJSON());
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  document::Document d = testenv::WebDoc("https://example.com/a", "Cats and dogs", "The cats sleep all day.");
  d.Language = "en";
  d.Metadata = document::MetadataMap{{"author", "Ann"}};
  struct Case {
    const char* field;
    unsigned options;  // 1 indexed, 2 stored, 4 term vectors, 8 doc values
  };
  // The bits add up per field: title is 1 + 2 + 4 = 7 and url is 1 + 2 + 8 = 11. metadata.author
  // carries all four, 15, although the metadata field itself is described as stored only.
  const Case cases[] = {
      {"title", 1 | 2 | 4}, {"text", 1 | 2 | 4}, {"url", 1 | 2 | 8}, {"domain", 1 | 2 | 8},
      {"language", 1 | 2 | 8}, {"html", 2}, {"updated", 1 | 2 | 8}, {"metadata.author", 1 | 2 | 4 | 8},
  };
  // The raw pointers borrow from made and stored, which both outlive the loop.
  for (const korvi::mapping::IndexMappingImpl* m : {made.get(), stored->get()}) {
    korvi::document::Document doc("a");
    ASSERT_TRUE(m->MapDocument(doc, documentValue(d)).has_value());
    // Fields are flagged IncludeInAll in the table, yet no composite field may come out of the
    // mapping.
    EXPECT_TRUE(doc.CompositeFields().empty());
    for (const auto& c : cases) {
      const korvi::Field* found = nullptr;
      for (const auto& f : doc.Fields()) {
        if (f->Name() == c.field) found = f.get();
      }
      ASSERT_NE(found, nullptr) << c.field;
      EXPECT_EQ(found->Options().bits(), c.options) << c.field;
    }
  }
}

TEST_F(MappingTest, LabelIsOneTerm) {
  auto m = createMapping("en", false);
  // Neither the space nor the capitals are touched, so a lookup in such a field has to match the
  // value exactly.
  EXPECT_EQ(Terms(*m, "url", "Read Later"), (std::vector<std::string>{"Read Later"}));
  EXPECT_EQ(Terms(*m, "url", "https://Example.com/A B"), (std::vector<std::string>{"https://Example.com/A B"}));
}

TEST_F(MappingTest, KeepStopwordsAnalyzerNeedsALanguage) {
  auto m = createMapping("default", false);
  // The language is missing, empty, and of the wrong JSON type in turn; all three must give the
  // same message.
  for (const char* config : {R"({"type":"marvik_keep_stopwords"})", R"({"type":"marvik_keep_stopwords","language":""})",
                             R"({"type":"marvik_keep_stopwords","language":3})"}) {
    auto st = m->AddCustomAnalyzer("x", nlohmann::json::parse(config));
    // The definition is checked when the analyzer is built.
    auto built = m->cache().AnalyzerNamed("x");
    // The refusal may come from either step. If adding the definition succeeded, building the
    // analyzer has to fail; otherwise the error of the add itself is checked.
    if (st) {
      ASSERT_FALSE(built.has_value()) << config;
      EXPECT_NE(built.error().text().find("keep stopwords analyzer requires a language"), std::string::npos)
          << built.error().text();
    } else {
      EXPECT_NE(st.error().text().find("keep stopwords analyzer requires a language"), std::string::npos)
          << st.error().text();
    }
    // A fresh mapping lets the next round define "x" again without meeting the previous
    // definition.
    m = createMapping("default", false);
  }
}

TEST(AnalyzerFingerprintTest, ExactRecords) {
  // With language detection off, both settings of keep_stopwords share this digest. Pinning exact
  // digests makes any change to the hashed record show up here.
  const std::string off = "f195934f5ebd9a8a66fac3c0b6151f4e05cee0c5f207aee1f0a32dcc9418d721";
  EXPECT_EQ(AnalyzerFingerprint(false, false), off);
  EXPECT_EQ(AnalyzerFingerprint(false, true), off);
  EXPECT_EQ(AnalyzerFingerprint(true, false), "f69733c383594e82f3d218725392532b22c5b1c136e6485896929e6bd185ab0d");
  EXPECT_EQ(AnalyzerFingerprint(true, true), "6bbc944af9d73779759edaa59a19841cd0c86fcecff50f4b96237b967a6e32d3");
}

TEST(LanguageOverrideTest, Normalisation) {
  // Outer blanks are trimmed and case is folded, whereas the blank inside "e n" below makes the
  // tag invalid.
  auto en = normalizeLanguageOverride("  EN ");
  ASSERT_TRUE(en.has_value()) << en.error().text();
  EXPECT_EQ(*en, "en");
  for (const char* bad : {"e n", "en_US!", "xx-yy-zz-!!"}) {
    auto r = normalizeLanguageOverride(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "invalid document language " + Quote(bad));
    // Callers can recognise the error by its sentinel, even though the text also carries the
    // quoted input.
    EXPECT_TRUE(r.error().Is(ErrInvalidDocumentLanguage));
  }

  document::Document d;
  d.LanguageOverride = "De";
  d.Language = "fr";
  ASSERT_TRUE(normalizeDocumentLanguageOverride(d).has_value());
  EXPECT_EQ(d.LanguageOverride, "de");
  EXPECT_EQ(d.Language, "de");
  // With no override there is nothing to normalise, so the language already set must survive.
  document::Document empty;
  empty.Language = "fr";
  ASSERT_TRUE(normalizeDocumentLanguageOverride(empty).has_value());
  EXPECT_EQ(empty.Language, "fr");
}

}  // namespace
}  // namespace vesko::server::indexer
