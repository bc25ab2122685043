#include "platform/cli/flag.h"

#include <gtest/gtest.h>

namespace vesko::platform::cli {
namespace {

TEST(Flag, ParsesEachTypeAndReportsBadValues) {
  struct Case {
    FlagType type;
    std::string input;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {FlagType::kText, "", ""},
      {FlagType::kText, "-x", ""},
      {FlagType::kBool, "true", ""},
      {FlagType::kBool, "F", ""},
      {FlagType::kBool, "maybe", "invalid argument \"maybe\" for --f: expected true or false"},
      {FlagType::kInt, "-12", ""},
      {FlagType::kInt, "12x", "invalid argument \"12x\" for --f: expected an integer"},
      {FlagType::kInt, "", "invalid argument \"\" for --f: expected an integer"},
      {FlagType::kUint, "7", ""},
      {FlagType::kUint, "-1", "invalid argument \"-1\" for --f: expected a non-negative integer"},
      {FlagType::kInt64, "9223372036854775807", ""},
      {FlagType::kInt64, "9223372036854775808", "invalid argument \"9223372036854775808\" for --f: expected an integer"},
      {FlagType::kDuration, "1m30s", ""},
      {FlagType::kDuration, "10", "invalid argument \"10\" for --f: time: missing unit in duration \"10\""},
      {FlagType::kTextList, "a,b", ""},
      {FlagType::kKeyValue, "k=v=w", ""},
      {FlagType::kKeyValue, "novalue", "invalid argument \"novalue\" for --f: expected KEY=VALUE"},
  };
  for (const Case& c : cases) {
    Flag f("f", 0, c.type, "usage");
    const Status st = f.Set(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.input << ": " << st.error().text();
      EXPECT_TRUE(f.changed());
    } else {
      ASSERT_FALSE(st) << c.input;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(Flag, ValuesAndRepeatedUses) {
  FlagSet set;
  Flag& list = set.TextList("cookie", 0, "");
  Flag& kv = set.KeyValue("header", 0, "");
  Flag& dur = set.DurationFlag("wait", 0, std::chrono::seconds(3), "");
  Flag& num = set.Int("n", 'n', 5, "");
  ASSERT_TRUE(list.Set("a=1, b=2"));
  ASSERT_TRUE(list.Set("c"));
  EXPECT_EQ(list.list(), (std::vector<std::string>{"a=1, b=2", "c"}));
  ASSERT_TRUE(kv.Set("Accept=a,b"));
  ASSERT_TRUE(kv.Set("X=1"));
  ASSERT_TRUE(kv.Set("Accept=c"));  // a later use of a key replaces the earlier
  EXPECT_EQ(kv.key_values(), (Flag::KeyValues{{"Accept", "c"}, {"X", "1"}}));
  ASSERT_TRUE(dur.Set("250ms"));
  EXPECT_EQ(dur.duration(), std::chrono::milliseconds(250));
  EXPECT_EQ(num.integer(), 5);
  EXPECT_FALSE(num.changed());
  ASSERT_TRUE(num.Set("5"));
  EXPECT_TRUE(num.changed());  // given, even with the default's value

  for (Flag* f : {&list, &kv, &dur, &num}) f->Reset();
  EXPECT_TRUE(list.list().empty());
  EXPECT_TRUE(kv.key_values().empty());
  EXPECT_EQ(dur.duration(), std::chrono::seconds(3));
  EXPECT_FALSE(num.changed());
}

TEST(Flag, TypeNamesAndDefaultTexts) {
  FlagSet set;
  struct Case {
    Flag* flag;
    std::string type;
    std::string def;
  };
  const Case cases[] = {
      {&set.Text("config", 0, "config.yml", ""), "string", "\"config.yml\""},
      {&set.Text("empty", 0, "", ""), "string", ""},
      {&set.Bool("on", 0, true, ""), "", "true"},
      {&set.Bool("off", 0, false, ""), "", ""},
      {&set.Int("batch", 0, 10, ""), "int", "10"},
      {&set.Int("zero", 0, 0, ""), "int", ""},
      {&set.Uint("uid", 0, 0, ""), "uint", ""},
      {&set.Int64("bytes", 0, 1048576, ""), "int64", "1048576"},
      {&set.DurationFlag("delay", 0, std::chrono::seconds(90), ""), "duration", "1m30s"},
      {&set.DurationFlag("none", 0, Duration::zero(), ""), "duration", ""},
      {&set.TextList("list", 0, ""), "stringArray", ""},
      {&set.KeyValue("map", 0, ""), "stringToString", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.flag->TypeName(), c.type) << c.flag->name();
    EXPECT_EQ(c.flag->DefaultText(), c.def) << c.flag->name();
  }
}

TEST(FlagSet, LookupAndDeprecation) {
  FlagSet set;
  set.Text("input", 'i', "", "");
  set.Text("url-list", 0, "", "");
  EXPECT_EQ(set.LookupShorthand('i'), set.Lookup("input"));
  EXPECT_EQ(set.Lookup("missing"), nullptr);
  ASSERT_TRUE(set.MarkDeprecated("url-list", "use --input instead"));
  EXPECT_TRUE(set.Lookup("url-list")->hidden());
  EXPECT_FALSE(set.Lookup("url-list")->hidden_mark());
  const Status st = set.MarkDeprecated("nope", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "flag --nope does not exist");
}

}  // namespace
}  // namespace vesko::platform::cli
