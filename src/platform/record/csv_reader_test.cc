/*
 * Runs the CSV reader over in-memory text and compares what comes back. A table of small inputs
 * goes through a helper that flattens records and errors alike into strings, so one comparison
 * covers a whole input. A second test calls the reader directly to check its line count and a
 * field larger than its buffer.
 */
#include "platform/record/csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vesko::platform::record {
namespace {

// Every record of `text`, each as its fields joined by "|", or the error.
std::vector<std::string> ReadAll(const std::string& text) {
  std::istringstream in(text);
  CSVReader reader(in);
  std::vector<std::string> out;
  for (;;) {
    auto r = reader.Next();
    // The failure test comes first: *r may be read only on success, and there an empty optional
    // marks the end of input.
    if (!r) {
      out.push_back("error: " + r.error().text());
      return out;
    }
    if (!*r) return out;
    std::string joined;
    for (const std::string& f : **r) joined += (joined.empty() ? "" : "|") + f;
    out.push_back(joined);
  }
}

TEST(CSVReader, ReadsRecordsStrictly) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"byte-order mark, CRLF, blanks kept", "\xEF\xBB\xBF a ,b\r\n1, 2 \r\n", {" a |b", "1| 2 "}},
      {"a mark later is text", "a\n\xEF\xBB\xBF\n", {"a", "\xEF\xBB\xBF"}},
      {"quotes, doubled quotes, line breaks, blank lines", "\"x,y\",\"say \"\"hi\"\"\"\n\n\"two\r\nlines\",\n",
       {"x,y|say \"hi\"", "two\nlines|"}},
      {"no final line break, lone CR is text", "a\rb,c", {"a\rb|c"}},
      {"bare quote", "a,b\"c\n", {"error: parse error on line 1, column 4: bare \" in non-quoted field"}},
      {"open quote", "a\n\"b,\nc",
       {"a", "error: parse error on line 3 (quoted field from line 2): extraneous or missing \" in quoted-field"}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.text), c.want) << c.name;
}

TEST(CSVReader, CountsLinesAndCrossesItsBuffer) {
  // Longer than the 4,096-byte buffer, so one quoted field has to survive several refills.
  const std::string big(10000, 'n');
  std::istringstream in("\"" + big + "\",\"a\nb\"\nlast\n");
  CSVReader reader(in);
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)[0], big);
  EXPECT_EQ(reader.line(), 2);
  auto second = reader.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)[0], "last");
  EXPECT_EQ(reader.line(), 3);
}

}  // namespace
}  // namespace vesko::platform::record
