/*
 * Checks the walk from the outside: each test builds an index mapping and a value tree, runs
 * MapDocument or MapSynonymDocument, and inspects the fields, child documents and composite field
 * that result. The fixture registers the analysis components the mappings refer to by name and
 * offers small lookups on a document. Expected name lists also pin the order of fields, which
 * follows the order of the value's entries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"

namespace korvi::mapping {
namespace {

using document::Document;

class WalkTest : public ::testing::Test {
 protected:
  // Runs once for the suite instead of once per test. A failed assertion returns from this
  // function, so the registrations after it are skipped.
  static void SetUpTestSuite() {
    ASSERT_TRUE(analysis::RegisterTokenizers().has_value());
    ASSERT_TRUE(analysis::RegisterTokenFilters().has_value());
    ASSERT_TRUE(analysis::RegisterCharFilters().has_value());
    ASSERT_TRUE(analysis::RegisterStopWordLists().has_value());
    ASSERT_TRUE(analysis::RegisterAnalyzers().has_value());
    ASSERT_TRUE(analysis::datetime::RegisterDateTimeParsers().has_value());
    ASSERT_TRUE(RegisterMappingComponents().has_value());
  }

  // Embedded is fixed to false, so these tests cover named members only.
  static std::pair<MemberInfo, Value> Member(std::string name, std::string tag, Value v, bool visible = true) {
    return {MemberInfo{std::move(name), std::move(tag), false, visible}, std::move(v)};
  }

  // Returns the first match; for list elements that share a name, later ones have to be reached
  // through Fields().
  static const ::korvi::Field* Find(const Document& doc, std::string_view name) {
    for (const auto& f : doc.Fields()) {
      if (f->Name() == name) return f.get();
    }
    return nullptr;
  }

  static std::vector<std::string> Names(const Document& doc) {
    std::vector<std::string> out;
    for (const auto& f : doc.Fields()) out.emplace_back(f->Name());
    return out;
  }

  // The composite field is kept apart from Fields(), which is why the expected name lists do not
  // contain "_all".
  static const document::CompositeField* All(const Document& doc) {
    if (doc.CompositeFields().empty()) return nullptr;
    return dynamic_cast<const document::CompositeField*>(doc.CompositeFields()[0].get());
  }
};

TEST_F(WalkTest, RecordWithTags) {
  auto im = NewIndexMapping();
  Document doc("1");
  Value v = Value::Record({Member("Title", R"(json:"title")", Value::Text("hello world")),
                           Member("Score", R"(json:"score,omitempty")", Value::Float(2.5)),
                           Member("Done", R"(json:"done")", Value::Bool(true)),
                           Member("Skip", R"(json:"-")", Value::Text("x")),
                           Member("Hidden", "", Value::Text("x"), false),
                           Member("Kept", R"(json:",omitempty")", Value::Int(3))});
  ASSERT_TRUE(im->MapDocument(doc, v).has_value());
  // Skip is dropped by its "-" tag and Hidden by its flag. Kept has a tag with an empty name part,
  // so its declared name stands.
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"title", "score", "done", "Kept"}));
  auto* title = dynamic_cast<const document::TextField*>(Find(doc, "title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->Analyzer(), im->AnalyzerNamed("standard"));
  EXPECT_EQ(title->Options().bits(), 1u | 2u | 4u | 8u);
  EXPECT_EQ(Find(doc, "score")->EncodedFieldType(), 'n');
  EXPECT_EQ(Find(doc, "done")->EncodedFieldType(), 'b');
  ASSERT_NE(All(doc), nullptr);
  EXPECT_TRUE(All(doc)->IncludesField("title"));
  // The walker's exclusion list starts with "_id", so this holds without any mapping for it.
  EXPECT_FALSE(All(doc)->IncludesField("_id"));
  EXPECT_TRUE(doc.Indexed());
}

TEST_F(WalkTest, ListsAndNesting) {
  auto im = NewIndexMapping();
  DocumentMapping nested;
  nested.Nested = true;
  im->DefaultMapping.AddSubDocumentMapping("items", nested);
  Document doc("p");
  Value v = Value::Map({
      {"tags", Value::List({Value::Text("a"), Value::Text("b")})},
      {"items", Value::List({Value::Map({{"n", Value::Int(1)}}), Value::Map({{"n", Value::Int(2)}})})},
  });
  ASSERT_TRUE(im->MapDocument(doc, v).has_value());
  // Both elements of tags share one field name and differ only in array position. Nothing from
  // items appears here, because its maps went to child documents.
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"tags", "tags"}));
  EXPECT_EQ(doc.Fields()[0]->ArrayPositions()[0], 0u);
  EXPECT_EQ(doc.Fields()[1]->ArrayPositions()[0], 1u);
  ASSERT_EQ(doc.NestedDocuments().size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    const Document& child = *doc.NestedDocuments()[i];
    EXPECT_EQ(child.ID(), "p_$items_$" + std::to_string(i));
    // The child field carries the full path from the parent document, not just "n".
    EXPECT_EQ(Names(child), std::vector<std::string>{"items.n"});
    EXPECT_EQ(child.Fields()[0]->ArrayPositions()[0], i);
    // The composite field and the indexed mark come from MapDocument, which runs for the parent
    // alone; children only pass through the walker.
    EXPECT_FALSE(child.HasComposite());
    EXPECT_FALSE(child.Indexed());
  }
}

TEST_F(WalkTest, DatesAndTypedMappings) {
  auto im = NewIndexMapping();
  // The same text is used for when and as_text, so the explicit text mapping is all that keeps the
  // second from becoming a date.
  im->DefaultMapping.AddFieldMappingsAt("as_text", {NewTextFieldMapping()});
  im->DefaultMapping.AddFieldMappingsAt("num_text", {NewTextFieldMapping()});
  FieldMapping ip;
  ip.Type = "IP";
  ip.Index = true;
  im->DefaultMapping.AddFieldMappingsAt("ip", {ip});
  im->DefaultMapping.AddFieldMappingsAt("bad_ip", {ip});
  Document doc("d");
  Value v = Value::Map({
      {"when", Value::Text("2024-03-05T14:07:09Z")},
      {"as_text", Value::Text("2024-03-05T14:07:09Z")},
      {"num_text", Value::Float(3)},
      {"ip", Value::Text("10.0.0.1")},
      {"bad_ip", Value::Text("10.0.0.300")},
      {"at", Value::Time(analysis::datetime::Instant{0, 0})},
      {"early", Value::Time(analysis::datetime::Instant{-9223372038, 0})},
  });
  ASSERT_TRUE(im->MapDocument(doc, v).has_value());
  // Three entries leave no field and no error: num_text is a number under a text mapping, bad_ip
  // does not parse, and early is a time the datetime field cannot represent.
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"when", "as_text", "ip", "at"}));
  auto* when = dynamic_cast<const document::DateTimeField*>(Find(doc, "when"));
  ASSERT_NE(when, nullptr);
  // A field made from text keeps the layout the parser reported, whereas the time value at is
  // given RFC 3339 below.
  EXPECT_EQ(when->DateTime()->layout, analysis::datetime::BuiltinLayouts()[0]);
  EXPECT_EQ(Find(doc, "as_text")->EncodedFieldType(), 't');
  // The parser yields 4 bytes for this address; the field's value is expected in the 16-byte form.
  EXPECT_EQ(Find(doc, "ip")->Value().size(), 16u);
  auto* at = dynamic_cast<const document::DateTimeField*>(Find(doc, "at"));
  EXPECT_EQ(at->DateTime()->layout, analysis::datetime::kLayoutRFC3339);
}

TEST_F(WalkTest, NamesDisabledAndDynamic) {
  auto im = NewIndexMapping();
  DocumentMapping a;
  FieldMapping named = NewTextFieldMapping();
  named.Name = "renamed";
  // This setting is what puts the field on the walker's exclusion list, under its new name and not
  // under "a.b".
  named.IncludeInAll = false;
  a.AddFieldMappingsAt("b", {named});
  DocumentMapping off;
  // The entry c below "off" has no mapping of its own; it must vanish because the walk stops at
  // the disabled parent.
  off.Enabled = false;
  a.AddSubDocumentMapping("off", off);
  im->DefaultMapping.AddSubDocumentMapping("a", a);
  DocumentMapping fixed;
  fixed.Dynamic = false;
  im->DefaultMapping.AddSubDocumentMapping("fixed", fixed);
  Document doc("n");
  Value v = Value::Map({
      {"a", Value::Map({{"b", Value::Text("x")}, {"off", Value::Map({{"c", Value::Text("y")}})}})},
      {"fixed", Value::Map({{"leaf", Value::Text("z")}, {"deeper", Value::Map({{"d", Value::Text("w")}})}})},
  });
  ASSERT_TRUE(im->MapDocument(doc, v).has_value());
  // Below a non-dynamic mapping, unmapped leaves are dropped, but unmapped
  // maps are still walked and follow their own closest mapping.
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"a.renamed"}));
  ASSERT_NE(All(doc), nullptr);
  EXPECT_FALSE(All(doc)->IncludesField("a.renamed"));

  // The second run uses the same value and changes only the "_all" mapping, so a missing composite
  // field can have no other cause.
  DocumentMapping all_off;
  all_off.Enabled = false;
  im->DefaultMapping.AddSubDocumentMapping("_all", all_off);
  Document doc2("n2");
  ASSERT_TRUE(im->MapDocument(doc2, v).has_value());
  EXPECT_FALSE(doc2.HasComposite());
}

TEST_F(WalkTest, TypeSelection) {
  auto im = NewIndexMapping();
  DocumentMapping off;
  off.Enabled = false;
  im->AddDocumentMapping("hidden", off);
  Document by_field("t");
  ASSERT_TRUE(im->MapDocument(by_field, Value::Map({{"_type", Value::Text("hidden")}, {"x", Value::Text("y")}}))
                  .has_value());
  EXPECT_TRUE(by_field.Fields().empty());
  // Mapping to a disabled type succeeds, so the missing indexed mark is how a caller can tell that
  // nothing was done.
  EXPECT_FALSE(by_field.Indexed());

  Document own("t2");
  Value v = Value::Map({{"_type", Value::Text("hidden")}, {"x", Value::Text("y")}});
  // The type set on the value beats its "_type" entry. No mapping is registered for "other", so
  // the default mapping applies and x is indexed.
  v.WithKorviType("other");
  ASSERT_TRUE(im->MapDocument(own, v).has_value());
  EXPECT_TRUE(own.Indexed());
  EXPECT_NE(Find(own, "x"), nullptr);
}

TEST_F(WalkTest, TimestampLayoutAndRenderedReference) {
  auto im = NewIndexMapping();
  FieldMapping ms = NewDateTimeFieldMapping();
  // The input "-1" is one millisecond before the epoch, which also checks that negative timestamps
  // survive the round trip through storage and formatting.
  ms.DateFormat = "unix_milli";
  im->DefaultMapping.AddFieldMappingsAt("ms", {ms});
  im->DefaultMapping.AddFieldMappingsAt("ref", {NewTextFieldMapping()});
  Document doc("r");
  Value ref = Value::Reference(Value::Map({{"inner", Value::Text("no")}}));
  // Each field mapping at ref is of type text, so the rendered string stands in for the target and
  // no "ref.inner" field appears.
  ref.WithRender([]() -> vesko::Result<std::string> { return std::string("rendered"); });
  ASSERT_TRUE(im->MapDocument(doc, Value::Map({{"ms", Value::Text("-1")}, {"ref", std::move(ref)}, {"none", Value::NullReference()}})).has_value());
  // The null reference under "none" adds no field.
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"ms", "ref"}));
  auto* ms_field = dynamic_cast<const document::DateTimeField*>(Find(doc, "ms"));
  ASSERT_NE(ms_field, nullptr);
  auto value = ms_field->DateTime();
  EXPECT_EQ(value->layout, "unix_milli");
  EXPECT_EQ(analysis::datetime::FormatStoredTime(value->time, value->layout), "-1");
  EXPECT_EQ(Find(doc, "ref")->Value(), "rendered");
}

TEST_F(WalkTest, SynonymDocument) {
  auto im = NewIndexMapping();
  ASSERT_TRUE(im->AddSynonymSource("syn", nlohmann::json{{"collection", "c"}, {"analyzer", "standard"}}).has_value());
  Document doc("s");
  ASSERT_TRUE(im->MapSynonymDocument(doc, "c", {"Car"}, {"auto", "vehicle"}).has_value());
  ASSERT_EQ(doc.Fields().size(), 1u);
  EXPECT_EQ(doc.Fields()[0]->Name(), "syn");
  EXPECT_EQ(doc.Fields()[0]->Options().bits(), 1u);
  Document none("s2");
  // Asking for a collection that no source belongs to is not an error; the document just stays
  // empty.
  ASSERT_TRUE(im->MapSynonymDocument(none, "other", {}, {"a"}).has_value());
  EXPECT_TRUE(none.Fields().empty());
}

// The walk recurses once per level: it follows kMaxMappingDepth levels and
// leaves deeper values out, so that a hostile value cannot exhaust the stack.
TEST_F(WalkTest, DepthBound) {
  auto im = NewIndexMapping();
  // `levels` lists around a text; the document itself is the first level.
  auto deep = [](int levels) {
    // The value is built from the inside out, each pass wrapping what exists so far in one more
    // list.
    Value v = Value::Text("bottom");
    for (int i = 0; i < levels; ++i) {
      std::vector<Value> items;
      items.push_back(std::move(v));
      v = Value::List(std::move(items));
    }
    // The shallow sibling comes after the deep entry, so finding it shows that the walk carried on
    // once the deep branch was cut.
    return Value::Map({{"a", std::move(v)}, {"top", Value::Text("kept")}});
  };
  // With a limit of 4, the map is walked at depth 0 and three lists at depths 1 to 3; the text
  // inside needs no level of its own and is indexed. A fourth list would start at depth 4 and is
  // refused, taking the text with it.
  struct Case {
    int levels;
    bool bottom_indexed;
  } const cases[] = {{kMaxMappingDepth - 1, true}, {kMaxMappingDepth, false}, {4 * kMaxMappingDepth, false}};
  for (const auto& c : cases) {
    Document doc("d");
    // Cutting off a deep branch is not reported, so the status is a success in every case.
    ASSERT_TRUE(im->MapDocument(doc, deep(c.levels)).has_value()) << c.levels;
    EXPECT_NE(Find(doc, "top"), nullptr) << c.levels;
    // Lists add no path element, so the text at the bottom is named "a" however many lists
    // surround it.
    EXPECT_EQ(Find(doc, "a") != nullptr, c.bottom_indexed) << c.levels;
  }
}

}  // namespace
}  // namespace korvi::mapping
