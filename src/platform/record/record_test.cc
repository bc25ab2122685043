/*
 * Checks the exact bytes that the record writer and JSON encoder produce. One helper pushes a list
 * of records through a writer and returns the whole output, Close included; another encodes a
 * single value. Most tests compare literals with these results, while the failure tests use the
 * writer or encoder directly so that they can look at the returned status and at what reached the
 * output.
 */
#include "platform/record/record.h"

#include <chrono>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace vesko::platform::record {
namespace {

Status PrintName(std::ostream& out, std::string_view name) {
  out << name << "\n";
  return Ok();
}

std::string WriteAll(Format format, const std::vector<Record>& records, std::vector<std::string> columns) {
  std::ostringstream out;
  Writer w(out, format, std::move(columns));
  for (const Record& r : records) {
    const auto it = std::find_if(r.begin(), r.end(), [](const Field& f) { return f.first == "name"; });
    // The printed text is only a marker: "?" shows that the printer was called for a record with a
    // "name" field.
    std::string name = it == r.end() ? "" : "?";
    // The lambda lives until the end of this statement, which is enough because Write calls it
    // before returning.
    EXPECT_TRUE(w.Write(r, [&](std::ostream& o) { return PrintName(o, name); }));
  }
  EXPECT_TRUE(w.Close());
  return out.str();
}

std::string JSONOf(const Value& v) {
  std::string out;
  EXPECT_TRUE(AppendJSON(out, v));
  return out;
}

TEST(RecordWriter, ShapesOfEachFormat) {
  // The first record has its keys out of order and the second in order, so both paths of the
  // object encoder run and must give the same layout.
  const std::vector<Record> two = {{{"b", 1}, {"a", "x"}}, {{"a", "y"}, {"b", 2}}};
  EXPECT_EQ(WriteAll(Format::kJSON, two, {"a", "b"}), "[\n{\"a\":\"x\",\"b\":1},\n{\"a\":\"y\",\"b\":2}\n]\n");
  EXPECT_EQ(WriteAll(Format::kJSON, {}, {"a"}), "[]\n");
  EXPECT_EQ(WriteAll(Format::kJSONL, two, {"a", "b"}), "{\"a\":\"x\",\"b\":1}\n{\"a\":\"y\",\"b\":2}\n");
  EXPECT_EQ(WriteAll(Format::kJSONL, {}, {"a"}), "");
  EXPECT_EQ(WriteAll(Format::kCSV, two, {"a", "b"}), "a,b\nx,1\ny,2\n");
  EXPECT_EQ(WriteAll(Format::kCSV, {}, {"a", "b"}), "a,b\n");
  EXPECT_EQ(WriteAll(Format::kText, {{{"name", "n"}}}, {"name"}), "?\n");
}

TEST(RecordWriter, CSVCells) {
  // The 250 ms come out as ".25": trailing zeros of the fraction are dropped.
  const TimePoint t = TimePoint(std::chrono::seconds(1709802301)) + std::chrono::milliseconds(250);
  // "text" shows that CSV leaves "<" alone, "nbsp" starts with U+00A0, which counts as white space
  // and forces quotes, and "extra" has no column, so it is left out.
  const Record r = {{"list", Value(Value::List{"a", "b"})},
                    {"text", "a<b"},
                    {"quoted", "say \"hi\", ok"},
                    {"space", " lead"},
                    {"nbsp", "\xC2\xA0x"},
                    {"nl", "a\nb"},
                    {"null", nullptr},
                    {"flag", true},
                    {"num", 1.5},
                    {"when", t},
                    {"status", Named{"done"}},
                    {"map", Value::MapOf({{"z", 1}, {"k", "v"}})},
                    {"extra", "left out"}};
  // "null" and "missing" both give empty cells, seen as the three commas before `true`.
  EXPECT_EQ(WriteAll(Format::kCSV, {r},
                     {"list", "text", "quoted", "space", "nbsp", "nl", "null", "missing", "flag", "num", "when",
                      "status", "map"}),
            "list,text,quoted,space,nbsp,nl,null,missing,flag,num,when,status,map\n"
            "\"[\"\"a\"\",\"\"b\"\"]\",a<b,\"say \"\"hi\"\", ok\",\" lead\",\"\xC2\xA0x\",\"a\nb\",,,true,1.5,"
            "2024-03-07T09:05:01.25Z,done,\"{\"\"k\"\":\"\"v\"\",\"\"z\"\":1}\"\n");
}

TEST(RecordWriter, JSONWritesEveryKeySorted) {
  // The column list names only "a", yet all three keys appear: columns matter to CSV alone.
  EXPECT_EQ(WriteAll(Format::kJSONL, {{{"z", 1}, {"a", nullptr}, {"m", Value::List{}}}}, {"a"}),
            "{\"a\":null,\"m\":[],\"z\":1}\n");
}

TEST(RecordJSON, Strings) {
  // The input with a zero byte is built with its length, 9, because a plain literal would end at
  // that byte. In "bad\xFF\xC3" neither trailing byte starts a valid sequence, so each becomes its
  // own U+FFFD.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r\\", R"("line\nbreak\ttab\r\\")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82\xAC ok \xF0\x9F\x98\x80", "\"\xE2\x82\xAC ok \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONOf(c.in), c.want) << c.in;
}

TEST(RecordJSON, Numbers) {
  // The inputs are Values, so the two integer limits keep their 64-bit types; as doubles they
  // could not keep every digit. 1e20 and 1e21, like 0.000001 and 1e-7, sit on either side of the
  // switch to exponent form.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONOf(c.in), c.want);
  std::string out;
  Status st = AppendJSON(out, Value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsupported value: NaN");
}

TEST(RecordJSON, TimesAndNesting) {
  const TimePoint whole(std::chrono::seconds(1709802301));
  EXPECT_EQ(JSONOf(whole), "\"2024-03-07T09:05:01Z\"");
  EXPECT_EQ(JSONOf(whole + std::chrono::nanoseconds(5)), "\"2024-03-07T09:05:01.000000005Z\"");
  // Map keys are sorted but list items keep their order, and an empty map is still written as {}.
  EXPECT_EQ(JSONOf(Value::MapOf({{"b", Value::List{1, "x", nullptr}}, {"a", Value::MapOf({})}})),
            "{\"a\":{},\"b\":[1,\"x\",null]}");
}

TEST(RecordJSON, InOrderKeepsTheRecordsOrderOnly) {
  std::string out;
  // Only the outer keys keep the order z, a, m; the nested map, given as y then b, comes out
  // sorted.
  ASSERT_TRUE(AppendJSONInOrder(out, Record{{"z", 1}, {"a", Value::MapOf({{"y", 2}, {"b", "<&>"}})}, {"m", nullptr}}));
  EXPECT_EQ(out, "{\"z\":1,\"a\":{\"b\":\"\\u003c\\u0026\\u003e\",\"y\":2},\"m\":null}");
}

TEST(RecordWriter, WriteErrorsAreReturned) {
  std::ostringstream out;
  // The stream is broken beforehand, so the encoding succeeds and the error comes from handing the
  // text over.
  out.setstate(std::ios::badbit);
  Writer w(out, Format::kJSONL, {"a"});
  EXPECT_FALSE(w.Write({{"a", 1}}, [](std::ostream&) { return Ok(); }));
  std::ostringstream csv;
  Writer c(csv, Format::kCSV, {"a"});
  EXPECT_FALSE(c.Write({{"a", std::numeric_limits<double>::infinity()}}, [](std::ostream&) { return Ok(); }));
  // Infinity fails after the header is built: the row is cut away and the header alone is written.
  EXPECT_EQ(csv.str(), "a\n");
}

TEST(RecordFormat, Parse) {
  for (std::string_view ok : {"text", "json", "jsonl", "csv"}) EXPECT_TRUE(ParseFormat(ok)) << ok;
  // Names are matched in lower case only, and the message quotes the text as it was given.
  auto bad = ParseFormat("JSON");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid --format \"JSON\": expected text, json, jsonl, or csv");
}

}  // namespace
}  // namespace vesko::platform::record
