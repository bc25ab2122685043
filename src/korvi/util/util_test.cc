/*
 * Tests number extraction and the file hooks. Extraction runs from a table of values with the
 * expected number and flag, then repeats the main cases on JSON. The hook tests assign
 * process-wide variables, so their fixture resets them after each test and one test's hooks cannot
 * reach the next.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/util/extract.h"
#include "korvi/util/file_hooks.h"

namespace korvi::util {
namespace {

TEST(ExtractNumericValFloat64Test, Kinds) {
  using mapping::Value;
  struct Case {
    Value value;
    double want;
    bool ok;
  };
  // Exact comparison works for these rows: INT64_MIN is -2^63, which a double holds exactly, and
  // 18446744073709551615 rounds to 2^64 both in the conversion and in the expected literal.
  const Case cases[] = {
      {Value::Int(-3), -3.0, true},
      {Value::Int(INT64_MIN), -9223372036854775808.0, true},
      {Value::Uint(4000000000u), 4e9, true},
      // Unsigned values convert as unsigned, not through a signed integer.
      {Value::Uint(18446744073709551615u), 18446744073709551615.0, true},
      {Value::Float(1.5f), 1.5, true},
      {Value::Float(2.25), 2.25, true},
      {Value::Text("5"), 0, false},
      {Value::Bool(true), 0, false},
      {Value::Reference(Value::Int(5)), 0, false},
      {Value::List({Value::Int(5)}), 0, false},
      {Value::Null(), 0, false},
  };
  for (const auto& c : cases) {
    auto [v, ok] = ExtractNumericValFloat64(c.value);
    // The loop reports the same source line for every row, so the kind is printed to show which
    // one failed.
    EXPECT_EQ(ok, c.ok) << static_cast<int>(c.value.kind());
    EXPECT_EQ(v, c.want) << static_cast<int>(c.value.kind());
  }
  // A signed literal is stored as a signed integer and the unsigned one below as unsigned, so
  // these lines reach all three numeric branches.
  EXPECT_EQ(ExtractNumericValFloat64(nlohmann::json(3)), std::make_pair(3.0, true));
  EXPECT_EQ(ExtractNumericValFloat64(nlohmann::json(-2.5)), std::make_pair(-2.5, true));
  EXPECT_EQ(ExtractNumericValFloat64(nlohmann::json(18446744073709551615u)),
            std::make_pair(18446744073709551615.0, true));
  EXPECT_EQ(ExtractNumericValFloat64(nlohmann::json("5")), std::make_pair(0.0, false));
  // A default-constructed JSON value is null.
  EXPECT_EQ(ExtractNumericValFloat64(nlohmann::json()), std::make_pair(0.0, false));
}

class FileHooksTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so the hooks are cleared on that path too.
  void TearDown() override {
    WriterHook = nullptr;
    ReaderHook = nullptr;
  }
};

TEST_F(FileHooksTest, WithoutHooksDataPassesThrough) {
  auto w = NewFileWriter("/x/index_meta.json");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Id(), "");
  EXPECT_EQ((*w)->Process("abc"), "abc");

  auto r = NewFileReader("", "/x/index_meta.json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Process("abc").value(), "abc");

  // The id alone causes the failure: the same path with an empty id succeeded just above.
  auto bad = NewFileReader("x", "/x/index_meta.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "reader callback id x provided but no ReaderHook is set");
}

TEST_F(FileHooksTest, HooksSupplyIdAndProcessors) {
  // Reversal undoes itself, so writer and reader can use the same transform: "hello" is stored as
  // "olleh" and read back as "hello". The context "bad" selects the failing path checked at the
  // end.
  WriterHook = [](std::string_view context) -> vesko::Result<WriterHookResult> {
    if (context == "bad") return vesko::Fail("no writer here");
    return WriterHookResult{"rev", [](std::string_view d) { return std::string(d.rbegin(), d.rend()); }};
  };
  ReaderHook = [](std::string_view id, std::string_view) -> vesko::Result<ReaderProcessor> {
    if (id != "rev") return vesko::Fail("unknown id");
    return ReaderProcessor([](std::string_view d) -> vesko::Result<std::string> {
      return std::string(d.rbegin(), d.rend());
    });
  };
  auto w = NewFileWriter("root.meta");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Id(), "rev");
  const std::string stored = (*w)->Process("hello");
  EXPECT_EQ(stored, "olleh");
  // The reader gets the writer's own id, as it would from data stored beside that id.
  auto r = NewFileReader((*w)->Id(), "root.meta");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Process(stored).value(), "hello");

  // Errors from the hooks must reach the caller with their text unchanged.
  EXPECT_EQ(NewFileWriter("bad").error().text(), "no writer here");
  EXPECT_EQ(NewFileReader("other", "x").error().text(), "unknown id");
}

TEST(ProcessedRootFileEntriesTest, Keys) {
  const auto& keys = ProcessedRootFileEntries();
  // With the size fixed at four, finding the four names below proves that the set holds nothing
  // else.
  EXPECT_EQ(keys.size(), 4u);
  for (const char* k : {"d", "i", "stats", "fields"}) EXPECT_TRUE(keys.contains(k)) << k;
}

}  // namespace
}  // namespace korvi::util
