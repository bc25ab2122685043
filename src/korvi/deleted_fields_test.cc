/*
 * Runs the comparison over pairs of mappings built as JSON and checks the resulting flags or the
 * exact refusal text. The stored mapping is a base with a patch merged over it, and the updated
 * one is that stored mapping with a second patch, so a case spells out just what differs. Small
 * builders produce the patches for fields, document types and custom components. The table test
 * covers the rules one by one, and a second test pins the names under which removed fields are
 * reported.
 */
#include "korvi/deleted_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "korvi/test_env_test.h"

namespace korvi {
namespace {

using nlohmann::json;

// A mapping with dynamic mapping off everywhere: "title" is in "_all",
// "tags" is not; both stored and indexed, "tags" with doc values.
json BaseMapping() {
  return json::parse(R"({
    "default_mapping": {"enabled": true, "dynamic": false, "properties": {
      "title": {"enabled": true, "dynamic": false, "fields": [
        {"name": "title", "type": "text", "analyzer": "standard", "store": true, "index": true,
         "include_in_all": true}]},
      "tags": {"enabled": true, "dynamic": false, "fields": [
        {"name": "tags", "type": "text", "analyzer": "keyword", "store": true, "index": true,
         "docvalues": true}]}}},
    "default_analyzer": "standard",
    "index_dynamic": false, "store_dynamic": false, "docvalues_dynamic": false})");
}

// Starts from the same field as in BaseMapping() and merges the overrides in: a given key replaces
// the old value, and a null value removes the key.
json Tags(json over) {
  json f = {{"name", "tags"}, {"type", "text"}, {"analyzer", "keyword"},
            {"store", true},  {"index", true},  {"docvalues", true}};
  f.merge_patch(over);
  return f;
}

// A merge patch replaces arrays as a whole, so the patch carries the complete field, not just the
// changed key. TagsField({{"index", false}}) thus still has its store and doc values on.
json TagsField(json over) {
  return {{"default_mapping", {{"properties", {{"tags", {{"fields", json::array({Tags(std::move(over))})}}}}}}}};
}

// With an object the property is merged into the existing one or created; with null it is removed
// from the mapping.
json Property(std::string name, json property) {
  return {{"default_mapping", {{"properties", {{std::move(name), std::move(property)}}}}}};
}

// Sets the index-level switches only. The properties keep their own "dynamic": false, so removals
// under these settings get past the per-path check and reach the final one.
json Dynamic(bool index, bool store, bool docvalues) {
  return {{"index_dynamic", index}, {"store_dynamic", store}, {"docvalues_dynamic", docvalues}};
}

// Nested properties: "a.b" holds a field named "x" and an unnamed one, the
// top-level "c" a field named "y"; none in "_all".
json NamingMapping() {
  json m = BaseMapping();
  const json keyword = {{"type", "text"}, {"analyzer", "keyword"}, {"store", true}, {"index", true}};
  json x = keyword;
  x["name"] = "x";
  json y = keyword;
  y["name"] = "y";
  // Its "b" has two fields so that both naming rules apply at one path: "x" is reported as "a.x"
  // and the unnamed field as "a.b".
  m["default_mapping"]["properties"]["a"] = {
      {"enabled", true},
      {"dynamic", false},
      {"properties", {{"b", {{"enabled", true}, {"dynamic", false}, {"fields", json::array({x, keyword})}}}}}};
  m["default_mapping"]["properties"]["c"] = {{"enabled", true}, {"dynamic", false}, {"fields", json::array({y})}};
  return m;
}

// Two document types that both map the field "p".
json TwoTypes(bool store1, bool store2) {
  auto type = [](bool store) {
    return json{{"enabled", true},
                {"dynamic", false},
                {"properties",
                 {{"p",
                   {{"enabled", true},
                    {"dynamic", false},
                    {"fields", json::array({{{"name", "p"}, {"type", "text"}, {"analyzer", "keyword"},
                                             {"store", store}, {"index", true}}})}}}}}};
  };
  return {{"types", {{"t1", type(store1)}, {"t2", type(store2)}}}};
}

// A custom analyser "mine" and a custom token filter "lower"; `title_uses`
// makes the text field "title" use the analyser.
json CustomAnalysis(int version, bool title_uses) {
  json m = {{"analysis",
             {{"analyzers",
               {{"mine", {{"type", "custom"}, {"tokenizer", "unicode"}, {"token_filters", json::array({"to_lower"})}}}}},
              {"token_filters", {{"lower", {{"type", "to_lower"}, {"v", 1}}}}}}}};
  // Version 2 differs in the definition of "mine" alone; the empty array replaces the old list
  // when the patch is merged, and the token filter "lower" stays equal.
  if (version == 2) m["analysis"]["analyzers"]["mine"]["token_filters"] = json::array();
  if (title_uses) {
    // Repeats the options that "title" has in the base because the array is replaced whole;
    // leaving out "include_in_all" would bring in a second difference.
    m["default_mapping"]["properties"]["title"]["fields"] =
        json::array({{{"name", "title"}, {"type", "text"}, {"analyzer", "mine"}, {"store", true}, {"index", true},
                      {"include_in_all", true}}});
  }
  return m;
}

// A date field "when" read with the custom parser `format`; the parsers
// "p1" and "p2" exist, "p1" in its `version`.
json DateParsers(int version, const char* format) {
  // The version changes the layouts of "p1" only; "p2" is the same in both, so a field that uses
  // "p2" is unaffected by the version.
  const json layouts1 = json::array({version == 1 ? "2006-01-02" : "02.01.2006"});
  json m = {{"analysis",
             {{"date_time_parsers",
               {{"p1", {{"type", "flexiblego"}, {"layouts", layouts1}}},
                {"p2", {{"type", "flexiblego"}, {"layouts", json::array({"2006"})}}}}}}}};
  // The property is part of the patch itself, so it is present in the stored and the updated
  // mapping alike and does not count as new.
  m["default_mapping"]["properties"]["when"] = {
      {"enabled", true},
      {"dynamic", false},
      {"fields", json::array({{{"name", "when"}, {"type", "datetime"}, {"date_format", format}, {"index", true}}})}};
  return m;
}

using Flags = std::map<std::string, std::string>;  // name -> "D", "S", "I", "V" letters set

// The letters come out in the fixed order D, S, I, V, and expected strings must follow it: store,
// index and doc values together are "SIV".
std::string Letters(const UpdateFieldInfo& f) {
  std::string out;
  if (f.Deleted) out += "D";
  if (f.Store) out += "S";
  if (f.Index) out += "I";
  if (f.DocValues) out += "V";
  return out;
}

// One pair of mappings with its expected outcome. The trailing members have defaults, so an
// accepted change on the usual base needs just the first four.
struct Case {
  const char* name;
  // An empty object here or in the next member leaves the mapping as it is.
  json stored_patch;   // merged over BaseMapping() for the stored mapping
  json updated_patch;  // merged over the stored mapping for the updated one
  // Compared only when no error is expected; refused cases leave it empty.
  Flags want;
  // Null means that the change must be accepted; otherwise this is the complete message, not a
  // part of it.
  const char* error = nullptr;
  // Called anew for each case, so that merging patches in one case cannot affect the next.
  json (*base)() = BaseMapping;
};

// Goes through the table with two parsed mappings per case. Many cases sit next to their
// counterpart, such as on and off or used and unused, so that a rule is held from both sides.
TEST(DeletedFieldsTest, CaseTable) {
  testenv::RegisterAll();
  const json none = json::object();
  // Null in a merge patch removes the key, which makes this the removal of the whole property
  // "tags".
  const json no_tags = Property("tags", nullptr);
  // Kept in a named string because the case holds a bare pointer into it; it must live until the
  // loop is done.
  const std::string scoring_refusal = R"(scoring model can only be changed between "", "tf-idf" and "bm25")";
  // Where a change breaks more than one rule, the expected text is that of the check that runs
  // first. A newly used "mine", for example, is reported by the custom component check before the
  // analysers of "title" are compared.
  const Case cases[] = {
      {"identical mappings", none, none, {}},
      {"field outside _all removed", none, no_tags, {{"tags", "D"}}},
      {"removal with index dynamic", Dynamic(true, false, false), no_tags, {},
       "mapping cannot be removed when index dynamic is true"},
      {"removal with store dynamic", Dynamic(false, true, false), no_tags, {},
       "mapping cannot be removed when store dynamic is true"},
      {"removal with docvalues dynamic", Dynamic(false, false, true), no_tags, {},
       "mapping cannot be removed when docvalues dynamic is true"},
      {"flagged field under a dynamic property",
       json{{"index_dynamic", true}, {"default_mapping", {{"properties", {{"tags", {{"dynamic", true}}}}}}}},
       TagsField({{"index", false}}), {}, "updated field is under a dynamic property"},
      {"field in _all removed", none, Property("title", nullptr), {}, "deleted field present in '_all' field"},
      {"index turned off", none, TagsField({{"index", false}}), {{"tags", "IV"}}},
      {"index turned on", TagsField({{"index", false}}), TagsField({{"index", true}}), {},
       "index cannot be changed from false to true"},
      {"store turned off", none, TagsField({{"store", false}}), {{"tags", "S"}}},
      {"store turned on", TagsField({{"store", false}}), TagsField({{"store", true}}), {},
       "store cannot be changed from false to true"},
      {"docvalues turned off", none, TagsField({{"docvalues", false}}), {{"tags", "V"}}},
      {"docvalues turned on", TagsField({{"docvalues", false}}), TagsField({{"docvalues", true}}), {},
       "docvalues cannot be changed from false to true"},
      {"store, index and docvalues off together", none,
       TagsField({{"store", false}, {"index", false}, {"docvalues", false}}), {{"tags", "SIV"}}},
      {"store off for a field in _all", none,
       Property("title", {{"fields", json::array({{{"name", "title"}, {"type", "text"}, {"analyzer", "standard"},
                                                   {"index", true}, {"include_in_all", true}}})}}),
       {}, "store cannot be changed if field present in `_all' field"},
      {"index off for a field in _all", none,
       Property("title", {{"fields", json::array({{{"name", "title"}, {"type", "text"}, {"analyzer", "standard"},
                                                   {"store", true}, {"include_in_all", true}}})}}),
       {}, "index cannot be changed if field present in `_all' field"},
      {"new field in an existing property", none,
       Property("tags", {{"fields", json::array({Tags({}), Tags({{"name", "tags2"}})})}}), {},
       "updated index mapping contains new fields"},
      {"new enabled property", none,
       Property("extra", {{"enabled", true}, {"fields", json::array({Tags({{"name", "extra"}})})}}), {},
       "updated index mapping contains new properties"},
      {"new disabled property", none,
       Property("extra", {{"enabled", false}, {"fields", json::array({Tags({{"name", "extra"}})})}}), {}},
      {"disabled property enabled again", Property("tags", {{"enabled", false}}), Property("tags", {{"enabled", true}}),
       {}, "updated index mapping contains new properties"},
      {"new enabled type", none, json{{"types", {{"t", {{"enabled", true}}}}}}, {},
       "updated index mapping contains new properties"},
      {"new disabled type", none, json{{"types", {{"t", {{"enabled", false}}}}}}, {}},
      {"property disabled", none, Property("tags", {{"enabled", false}}), {{"tags", "D"}}},
      {"property with sub-properties disabled", none, Property("a", {{"enabled", false}}),
       {{"a.x", "D"}, {"a.b", "D"}}, nullptr, NamingMapping},
      {"scoring model to bm25", none, json{{"scoring_model", "bm25"}}, {}},
      {"scoring model to tf-idf", none, json{{"scoring_model", "tf-idf"}}, {}},
      {"scoring model between known names", json{{"scoring_model", "bm25"}}, json{{"scoring_model", "tf-idf"}}, {}},
      {"scoring model to an unknown name", none, json{{"scoring_model", "custom"}}, {}, scoring_refusal.c_str()},
      {"two types, different flags", TwoTypes(true, true), TwoTypes(false, true), {},
       "updated field impossible to verify because multiple mappings point to the same field name"},
      {"two types, equal flags", TwoTypes(true, true), TwoTypes(false, false), {{"p", "S"}}},
      {"custom analyser used by a text field changed", CustomAnalysis(1, true), CustomAnalysis(2, true), {},
       "analyser mine changed while being used by fields"},
      {"unused custom analyser changed", CustomAnalysis(1, false), CustomAnalysis(2, false), {}},
      {"custom analyser newly used", CustomAnalysis(1, false), CustomAnalysis(1, true), {},
       "analyser mine newly added to an existing field"},
      {"custom date parser used by a field changed", DateParsers(1, "p1"), DateParsers(2, "p1"), {},
       "datetime parser p1 changed while being used by fields"},
      {"unused custom date parser changed", DateParsers(1, "p2"), DateParsers(2, "p2"), {}},
      {"custom date parser newly used", DateParsers(1, "p1"), DateParsers(1, "p2"), {},
       "datetime parser p2 added to an existing field"},
      {"custom token filter changed", CustomAnalysis(1, false),
       json{{"analysis", {{"token_filters", {{"lower", {{"v", 2}}}}}}}}, {}, "token filters cannot be changed"},
      {"synonym source added", none,
       json{{"analysis",
             {{"synonym_sources", {{"s", {{"type", "synonym"}, {"collection", "c"}, {"analyzer", "standard"}}}}}}}},
       {}, "synonym sources cannot be changed"},
      {"field type changed", none, TagsField({{"type", "number"}, {"analyzer", nullptr}}), {},
       "field type cannot be updated"},
      {"text analyser changed", none, TagsField({{"analyzer", "standard"}}), {},
       "analyser has been changed for a text field"},
      {"term vectors changed", none, TagsField({{"include_term_vectors", true}}), {},
       "includeTermVectors cannot be changed"},
      {"include in all changed", none, TagsField({{"include_in_all", true}}), {}, "includeInAll cannot be changed"},
      {"skip freq norm changed", none, TagsField({{"skip_freq_norm", true}}), {}, "skipFreqNorm cannot be changed"},
      {"nested changed", none, Property("tags", {{"nested", true}}), {}, "nested property cannot be changed"},
      // Index-level settings, in the order they are checked.
      {"type field with types present", TwoTypes(true, true), json{{"type_field", "kind"}}, {},
       "type field cannot be changed when type mappings are present"},
      {"type field without types", none, json{{"type_field", "kind"}}, {}},
      {"default type", none, json{{"default_type", "other"}}, {}, "default type cannot be changed"},
      {"index dynamic", none, json{{"index_dynamic", true}}, {}, "index dynamic cannot be changed"},
      {"store dynamic", none, json{{"store_dynamic", true}}, {}, "store dynamic cannot be changed"},
      {"docvalues dynamic", none, json{{"docvalues_dynamic", true}}, {}, "docvalues dynamic cannot be changed"},
      {"default analyser with index dynamic", json{{"index_dynamic", true}}, json{{"default_analyzer", "keyword"}},
       {}, "default analyser cannot be changed if index dynamic is true"},
      {"default analyser without index dynamic", none, json{{"default_analyzer", "keyword"}}, {}},
      {"default datetime parser with index dynamic", json{{"index_dynamic", true}},
       json{{"default_datetime_parser", "dateTimeOptional2"}}, {},
       "default datetime parser cannot be changed if index dynamic is true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The updated mapping is a patched copy of the stored JSON, not of the base, so whatever the
    // stored patch sets carries over unless the second patch overrides it.
    json stored_json = c.base();
    stored_json.merge_patch(c.stored_patch);
    json updated_json = stored_json;
    updated_json.merge_patch(c.updated_patch);
    auto stored = mapping::IndexMappingImpl::FromJSON(stored_json.dump());
    // A mapping that fails to parse is a mistake in the case itself; the assertion ends the whole
    // test, so later cases do not run.
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    auto updated = mapping::IndexMappingImpl::FromJSON(updated_json.dump());
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
    auto got = DeletedFields(**stored, **updated);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      // The same pair always gives the same refusal.
      EXPECT_EQ(DeletedFields(**stored, **updated).error().text(), c.error);
      // The result holds an error here, so there are no flags to read.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    Flags flags;
    // Copying into an ordered map of letters makes the comparison independent of the result's hash
    // order and gives readable output on failure.
    for (const auto& [name, info] : *got) flags[name] = Letters(*info);
    EXPECT_EQ(flags, c.want);
    // Neither mapping changed.
    EXPECT_EQ(json::parse((*stored)->ToJSON()), json::parse(mapping::IndexMappingImpl::FromJSON(stored_json.dump())
                                                                 .value()
                                                                 ->ToJSON()));
  }
}

// Field names as the result reports them: a named field of the property
// "a.b" under "a" and its name, an unnamed one under the property's path,
// a named field of a top-level property under its name alone.
TEST(DeletedFieldsTest, NamesFollowTheEnclosingProperty) {
  testenv::RegisterAll();
  json stored_json = NamingMapping();
  json updated_json = stored_json;
  // Erasing the enclosing "a" takes "a.b" with it, so the fields are found through a stored path
  // that has no updated counterpart.
  updated_json["default_mapping"]["properties"].erase("a");
  updated_json["default_mapping"]["properties"].erase("c");
  auto stored = mapping::IndexMappingImpl::FromJSON(stored_json.dump());
  auto updated = mapping::IndexMappingImpl::FromJSON(updated_json.dump());
  ASSERT_TRUE(stored && updated);
  auto got = DeletedFields(**stored, **updated);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Flags flags;
  for (const auto& [name, info] : *got) flags[name] = Letters(*info);
  // The field in "c" is reported as "y", not "c.y", because the parent of a top-level property is
  // the root with its empty path.
  EXPECT_EQ(flags, (Flags{{"a.x", "D"}, {"a.b", "D"}, {"y", "D"}}));
}

}  // namespace
}  // namespace korvi
