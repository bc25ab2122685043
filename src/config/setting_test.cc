/*
 * Checks setting schemas and values in four stages: values against hand-built schemas, schemas
 * against their own consistency rules, JSON text decoded into values, and values read out of a
 * configuration by dotted path. Two small builders make the schemas, and the validation tests then
 * change one or a few fields to reach a particular rule. Table-driven cases carry a name that is
 * printed on failure, and an accepted case is compared with its converted value rather than with
 * its input. The exact message texts are part of what is checked, so rewording a message means
 * changing its row here as well.
 */
#include "config/setting.h"

#include <gtest/gtest.h>

#include "config/catalog.h"
#include "config/config.h"

namespace vesko::config {
namespace {

// Fills in only the four text fields and leaves limits, choices, items and properties empty. The
// result is therefore a complete definition for a plain type such as boolean, while a select still
// needs choices and an object still needs properties.
SettingSchema Schema(std::string type, std::string control, std::string sensitivity = "none") {
  SettingSchema s;
  s.type = std::move(type);
  s.control = std::move(control);
  s.collection = "none";
  s.sensitivity = std::move(sensitivity);
  return s;
}

// Uses the type name as the control too, which works because "list" and "dictionary" are spelled
// the same in both vocabularies. The container's own sensitivity stays "none" whatever the items
// carry; the secret-items case below depends on that.
SettingSchema ListOf(SettingSchema items, std::string type = "list") {
  SettingSchema s = Schema(type, type);
  s.collection = "replace";
  s.items = std::make_shared<SettingSchema>(std::move(items));
  return s;
}

// One row of the value table. A non-empty message means rejection, and then want is not read,
// which is why those rows end in an empty initializer.
struct ValueCase {
  std::string name;
  SettingSchema schema;
  SettingValue input;
  std::string message;  // empty: accepted
  SettingValue want;    // converted value when accepted
};

TEST(ValidateValueTest, Table) {
  SettingSchema min1 = Schema("string", "text");
  min1.min_length = 1;
  // The limit counts characters, not UTF-8 bytes: three "é" take six bytes and still pass, while
  // four are refused.
  SettingSchema max3 = Schema("string", "text");
  max3.max_length = 3;
  SettingSchema choices = Schema("string", "select");
  choices.choices = {"a", "b"};
  SettingSchema url = Schema("string", "url");
  // Differs from url only in sensitivity. The same address with a user name and password is
  // refused for the visible setting and accepted unchanged for this one.
  SettingSchema secret_url = Schema("string", "url", "url");
  SettingSchema integer = Schema("integer", "number");
  integer.min = 0;
  integer.max = 20;
  // Bounds are stored as integers even for a number setting, so the range is 0 to 1. The upper
  // bound is inclusive: integer 1 is accepted and becomes 1.0, while 1.5 is refused with the bound
  // printed as "1".
  SettingSchema unit = Schema("number", "number");
  unit.min = 0;
  unit.max = 1;
  SettingSchema list = ListOf(Schema("integer", "number"));
  list.max_items = 2;
  // For a dictionary, items describes the values, not the keys, so the integer under "k" fails as
  // a non-string.
  SettingSchema dict = ListOf(Schema("string", "text"), "dictionary");
  SettingSchema object = Schema("object", "object");
  // Only the first property is required. Messages about a property start with its label, not its
  // name, hence "Count: Must be an integer." for the key "count".
  object.properties = {{"name", "Name", "", true, Schema("string", "text")},
                       {"count", "Count", "", false, Schema("integer", "number")}};

  // Number text must be written as an integer to pass as one: "10" converts, but "10.0" and "1e1"
  // are refused although their value is whole. A double 10.0 is refused as the wrong kind, with a
  // different message. The NUL case passes an explicit length of 3, since a plain literal would
  // end at the NUL and arrive as "a".
  const ValueCase cases[] = {
      {"empty below min length", min1, "", "Must contain at least 1 characters.", {}},
      {"four runes over three", max3, "\u00e9\u00e9\u00e9\u00e9", "Must contain at most 3 characters.", {}},
      {"three runes pass", max3, "\u00e9\u00e9\u00e9", "", "\u00e9\u00e9\u00e9"},
      {"no max length", Schema("string", "text"), std::string(10000, 'x'), "", std::string(10000, 'x')},
      {"not a string", max3, std::int64_t{1}, "Must be a string.", {}},
      {"invalid utf8", max3, std::string("\xff"), "Must be valid text without NUL characters.", {}},
      {"nul", max3, std::string("a\0b", 3), "Must be valid text without NUL characters.", {}},
      {"choice", choices, "c", "Choose one of the listed values.", {}},
      {"choice is case-sensitive", choices, "A", "Choose one of the listed values.", {}},
      {"url other scheme", url, "ftp://example.com/", "Use an HTTP or HTTPS URL without a fragment.", {}},
      {"url without host", url, "https:///path", "Use an HTTP or HTTPS URL without a fragment.", {}},
      {"url with fragment", url, "https://example.com/#top", "Use an HTTP or HTTPS URL without a fragment.", {}},
      {"visible url with credentials", url, "https://user:pw@example.com/",
       "This URL is visible in settings. Use the credential or header settings for authentication.", {}},
      {"hidden url with credentials", secret_url, "https://user:pw@example.com/", "", "https://user:pw@example.com/"},
      {"empty url", url, "", "", ""},
      {"integer from number text", integer, SettingValue::NumberText("10"), "", std::int64_t{10}},
      {"integer text with fraction", integer, SettingValue::NumberText("10.0"), "Must be a supported integer.", {}},
      {"integer text with exponent", integer, SettingValue::NumberText("1e1"), "Must be a supported integer.", {}},
      {"integer out of range", integer, SettingValue::NumberText("9223372036854775808"),
       "Must be a supported integer.", {}},
      {"integer from float", integer, 10.0, "Must be an integer.", {}},
      {"integer absent", integer, SettingValue(), "Must be an integer.", {}},
      {"integer below min", integer, std::int64_t{-1}, "Must be at least 0.", {}},
      {"integer above max", integer, std::int64_t{21}, "Must be at most 20.", {}},
      {"number above max", unit, 1.5, "Must be at most 1.", {}},
      {"number from integer", unit, std::int64_t{1}, "", 1.0},
      {"number text", unit, SettingValue::NumberText("0.25"), "", 0.25},
      {"number text overflow", unit, SettingValue::NumberText("1e400"), "Must be a finite number.", {}},
      {"number from string", unit, "0.5", "Must be a number.", {}},
      {"boolean", Schema("boolean", "switch"), true, "", true},
      {"boolean from string", Schema("boolean", "switch"), "true", "Must be a boolean.", {}},
      {"empty list", list, SettingValue::List{}, "", SettingValue::List{}},
      {"null list", list, SettingValue::NullList(), "Use an empty list to clear this setting.", {}},
      {"list too long", list, SettingValue::List{1, 2, 3}, "Must contain at most 2 items.", {}},
      {"second item wrong", list, SettingValue::List{1, "x"}, "Item 2: Must be an integer.", {}},
      {"list converts items", list, SettingValue::List{SettingValue::NumberText("7")}, "",
       SettingValue::List{std::int64_t{7}}},
      {"not a list", list, "x", "Must be a list with described items.", {}},
      {"dictionary value", dict, SettingValue::Table{{"k", 1}}, "Invalid dictionary value. Must be a string.", {}},
      {"dictionary absent", dict, SettingValue(), "Must be a dictionary with described values.", {}},
      {"object required", object, SettingValue::Table{}, "Name is required.", {}},
      {"object unknown property", object, SettingValue::Table{{"name", "a"}, {"x", 1}}, "Unknown object property.",
       {}},
      {"object property message", object, SettingValue::Table{{"name", "a"}, {"count", "x"}},
       "Count: Must be an integer.", {}},
      {"object converts", object, SettingValue::Table{{"name", "a"}, {"count", SettingValue::NumberText("3")}}, "",
       SettingValue::Table{{"name", "a"}, {"count", std::int64_t{3}}}},
      {"record is no object", object, SettingValue::Record({{"name", "a"}}),
       "Must be an object with described properties.", {}},
      {"unknown type", PlaceholderSchema(), "x", "This value type is not supported for editing.", {}},
  };
  for (const auto& c : cases) {
    auto [got, msg] = c.schema.ValidateValue(c.input);
    EXPECT_EQ(msg, c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // A rejected value must come back absent, so that a caller cannot pick up a half-converted
      // list or table.
      EXPECT_TRUE(got.is_absent()) << c.name;
    }
  }
}

TEST(ValidateDefinitionTest, Table) {
  // Built as a valid list first, then given a control that does not belong to lists.
  SettingSchema list_select = ListOf(Schema("string", "text"));
  list_select.control = "select";
  SettingSchema secret_bool = Schema("boolean", "switch", "secret");
  SettingSchema string_min = Schema("string", "text");
  // min and max bound numbers; a string is limited by min_length and max_length, so a numeric
  // bound on it makes the definition inconsistent.
  string_min.min = 1;
  SettingSchema reversed = Schema("integer", "number");
  reversed.min = 5;
  reversed.max = 4;
  SettingSchema max_below_min = Schema("string", "text");
  max_below_min.min_length = 5;
  // A max_length of 0 would mean no limit, so the contradiction with the minimum of 5 needs a real
  // limit, here 4.
  max_below_min.max_length = 4;
  SettingSchema select_without_choices = Schema("string", "select");
  SettingSchema secret_text = Schema("string", "text", "secret");
  SettingSchema secret_items_plain_list = ListOf(Schema("string", "secret", "secret"));
  SettingSchema object_without_properties = Schema("object", "object");
  SettingSchema object_secret_in_plain = Schema("object", "object");
  object_secret_in_plain.properties = {{"k", "K", "", false, Schema("string", "secret", "secret")}};
  // The "mixed" sensitivity sets this object apart from the plain one above, so the case turns on
  // secret_scope, which lists the secret property itself.
  SettingSchema object_bad_scope = Schema("object", "object", "mixed");
  object_bad_scope.properties = {{"k", "K", "", false, Schema("string", "secret", "secret")}};
  object_bad_scope.secret_scope = {"k"};
  SettingSchema object_duplicate = Schema("object", "object");
  // The labels differ and only the name repeats, which shows that names alone must be unique.
  object_duplicate.properties = {{"k", "K", "", false, Schema("boolean", "switch")},
                                 {"k", "K2", "", false, Schema("boolean", "switch")}};

  const std::pair<std::string, SettingSchema> bad[] = {
      {"list with select control", list_select},
      {"secret boolean", secret_bool},
      {"string with min", string_min},
      {"max below min", reversed},
      {"max length below min length", max_below_min},
      {"select without choices", select_without_choices},
      {"secret without secret control", secret_text},
      {"secret items in plain list", secret_items_plain_list},
      {"object without properties", object_without_properties},
      {"secret property in plain object", object_secret_in_plain},
      {"secret scope names a secret", object_bad_scope},
      {"duplicate property", object_duplicate},
      {"placeholder", PlaceholderSchema()},
  };
  for (const auto& [name, schema] : bad) {
    auto st = schema.ValidateDefinition();
    // Stops the test here because the next line reads the error, which exists only when validation
    // failed.
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "incomplete or inconsistent setting schema") << name;
  }
  // Real catalog schemas act as the counterpart to the table: a rule made too strict fails here.
  EXPECT_TRUE(crawlerBackendSchema().ValidateDefinition());
  EXPECT_TRUE(crawlerCookieSchema().ValidateDefinition());
  EXPECT_TRUE(directorySchema().ValidateDefinition());
  EXPECT_TRUE(Schema("string", "url", "url").ValidateDefinition());
}

// Reads a single value and does not look at what follows it. The reader only views the text, so
// json must stay alive during the call.
Result<SettingValue> Decode(std::string_view json) {
  JSONTokenReader reader(json);
  return decodeSettingValue(reader);
}

TEST(DecodeSettingValueTest, DecodesValues) {
  auto list = Decode(R"([1.50, "a", null, true])");
  ASSERT_TRUE(list) << list.error().text();
  // Number text keeps its trailing zero, and null holds its place in the list as an absent
  // element. The extra parentheses stop the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(*list, (SettingValue(SettingValue::List{SettingValue::NumberText("1.50"), "a", SettingValue(), true})));
  auto table = Decode(R"({"a": {"b": [ ]}, "c": "\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(*table, (SettingValue(SettingValue::Table{{"a", SettingValue::Table{{"b", SettingValue::List{}}}},
                                                      {"c", "\u00e9\U0001F600"}})));
}

TEST(DecodeSettingValueTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate object key"},
      {R"({"a": 1)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [json, want] : cases) {
    auto v = Decode(json);
    ASSERT_FALSE(v) << json;
    EXPECT_EQ(v.error().text(), want) << json;
  }
  // These four check failure only, not the message: a trailing comma, a sign without digits, a
  // point without digits, and a key that is not a string.
  EXPECT_FALSE(Decode("[1,]"));
  EXPECT_FALSE(Decode("-"));
  EXPECT_FALSE(Decode("1."));
  EXPECT_FALSE(Decode("{1: 2}"));
  // The reader stops after one value; the caller checks what follows.
  JSONTokenReader reader("1 2");
  ASSERT_TRUE(decodeSettingValue(reader));
  EXPECT_FALSE(reader.AtEnd());
}

TEST(SettingValueTest, ReadsRecordPaths) {
  Config c = CreateDefaultConfig();
  // Asked before the entry exists, a path through a missing map key gives absent rather than an
  // error.
  EXPECT_EQ(settingValue(c, "server.oauth.github.scopes"), SettingValue());
  OAuthEntry e;
  e.scopes = {"read:user"};
  c.server.oauth["github"] = e;
  EXPECT_EQ(settingValue(c, "server.oauth.github.scopes"), SettingValue(SettingValue::List{"read:user"}));
  EXPECT_EQ(settingValue(c, "Server.oauth.github.scopes"), SettingValue());
  EXPECT_EQ(settingValue(c, "app.public"), SettingValue(false));
  EXPECT_EQ(settingValue(c, "app.title"), SettingValue("Vesko"));
  EXPECT_EQ(settingValue(c, "semantic_search.similarity_threshold"), SettingValue(0.1));
  EXPECT_EQ(settingValue(c, "crawler.backend"), SettingValue("http"));
  EXPECT_EQ(settingValue(c, "indexer.pdf_parser.timeout"), SettingValue(std::int64_t{30}));
  // The path goes on past a string, which has nothing below it, so the result is absent.
  EXPECT_EQ(settingValue(c, "app.title.more"), SettingValue());
  EXPECT_EQ(settingValue(c, "rules"), SettingValue());
  EXPECT_EQ(settingValue(c, "secret_key"), SettingValue());
  c.crawler.backend_options["port"] = Value(std::int64_t{9222});
  // The option is stored as a dynamic configuration value, so this path crosses from record
  // members into free-form data and still yields an integer.
  EXPECT_EQ(settingValue(c, "crawler.backend_options.port"), SettingValue(std::int64_t{9222}));
  Directory dir;
  dir.path = "/srv";
  c.indexer.directories.push_back(dir);
  EXPECT_EQ(settingValue(c, "indexer.directories").as_list().size(), 1u);
}

TEST(SettingHasValueTest, Table) {
  EXPECT_FALSE(settingHasValue(SettingValue()));
  EXPECT_FALSE(settingHasValue(SettingValue("")));
  EXPECT_FALSE(settingHasValue(SettingValue(false)));
  EXPECT_FALSE(settingHasValue(SettingValue(std::int64_t{0})));
  EXPECT_FALSE(settingHasValue(SettingValue(SettingValue::List{})));
  EXPECT_FALSE(settingHasValue(SettingValue(SettingValue::Table{})));
  // A record is judged by its fields: one holding only an empty string counts as having no value,
  // although its table is not empty.
  EXPECT_FALSE(settingHasValue(SettingValue::Record({{"a", ""}})));
  EXPECT_TRUE(settingHasValue(SettingValue::Record({{"a", "x"}})));
  EXPECT_TRUE(settingHasValue(SettingValue("x")));
  EXPECT_TRUE(settingHasValue(SettingValue(0.5)));
  // A list is judged by its length alone, so a single absent element is enough to count as a
  // value.
  EXPECT_TRUE(settingHasValue(SettingValue(SettingValue::List{SettingValue()})));
}

}  // namespace
}  // namespace vesko::config
