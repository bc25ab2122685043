/*
 * Tests the way from query text to a compiled query, an error or a sort split, without opening an
 * index. A golden file pins the JSON of many queries, while the other tests look at single
 * results: error positions, concrete query types, literal regexp prefixes and stripped sort
 * directives. Builds use one fixed time, which keeps the bounds of relative time filters constant
 * from run to run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/json/query_json.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// 2024-02-01T12:00:00Z.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1706788800));

// Errors are turned into text as well, so a query that fails to build still gets a golden record
// instead of ending the test.
std::string Compile(const std::string& text) {
  auto built = BuildValidatedAt(text, kNow);
  if (!built) return "error: " + built.error().Text();
  auto json = korvi::search::query::MarshalQuery(**built);
  if (!json) return "marshal error: " + json.error().text();
  return *json;
}

// The compiled JSON of each query text, against a file of "text", "json",
// blank line records; VESKO_UPDATE_GOLDEN=1 rewrites the file.
TEST(Compiler, GoldenJSON) {
  // `foo sort:date` is compiled here without ParseSearch, so its record pins what the compiler
  // does with a directive that was not stripped. Values such as `visits:abc` and `updated:<7y` pin
  // the handling of filters that don't parse.
  const std::vector<std::string> texts = {
      "guitar", "Guitar", "c++", "guitar tabs", "\"guitar tabs\"", "guitar -tabs", "a -b -c", "-a",
      "title:(a | b)", "*", "", "gui*", "a OR b", "title:guitar tabs", "title:\"guitar tabs\"",
      "label:\"my label\"", "domain:Example.org", "domain:*.Example.org", "url:/home/me/a.pdf",
      "url:file:///tmp/a.txt", "url:*Report*", "site:example.org.", "site:.", "type:web", "type:remote_file",
      "type:file", "type:pdf", "visits:3", "visits:2..4", "visits:10..", "visits:..", "visits:abc",
      "add_count:5..9", "updated:<24h", "updated:>=2024-01-31", "added:<=2w", "updated:<2024-02-30",
      "updated:<7y", "language:en", "language:nb", "language:xx-invalid!", "language:pt-*", "user_id:7",
      "user_id:abc", "user_id:-1", "metadata.author:Ann", "has:site", "has:bogus", "title:*", "\"a b\" | c",
      "-\"x y\"", "foo sort:date", "f-string", "title:f-string", "text:\"f-string\"", "label:a-b"};
  std::string got;
  for (const std::string& t : texts) got += t + "\n" + Compile(t) + "\n\n";
  const std::string path =
      std::string(VESKO_SOURCE_DIR) + "/src/server/indexer/querybuilder/testdata/compiled.golden";
  // Any value of the variable counts, even an empty one. The file is read back after writing, so
  // an updating run compares the output with itself.
  if (std::getenv("VESKO_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(WriteFileAtomic(path, got).has_value());
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  EXPECT_EQ(got, *want);
}

TEST(Compiler, URLRegexpValidation) {
  struct Case {
    std::string text;
    int position;
    std::string message;
  };
  // Positions are 1-based. `url_re:` takes seven characters, so its value starts at 8; in the last
  // case two more characters come before it, which gives 10.
  const std::vector<Case> cases = {
      {"url_re:", 1, "invalid URL regexp: expression is empty"},
      {"url_re:\"\"", 8, "invalid URL regexp: expression is empty"},
      {"url_re:(", 8, "invalid URL regexp: missing ): ("},
      {"url_re:" + std::string(4097, 'a'), 8, "invalid URL regexp: expression exceeds 4096 bytes"},
      // Checked before parsing: the later syntax error is not reported.
      {"a url_re:[ AND", 10, "invalid URL regexp: missing ]: ["},
  };
  for (const Case& c : cases) {
    auto built = BuildValidatedAt(c.text, kNow);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error().Position, c.position) << c.text;
    EXPECT_EQ(built.error().Message, c.message) << c.text;
    Error err = built.error();
    EXPECT_TRUE(err.Is(ErrInvalidURLRegexp)) << c.text;
    EXPECT_TRUE(err.Is(ErrInvalidQuery)) << c.text;
  }
  // Exactly 4096 bytes is still accepted; the 4097 above is the first length refused.
  EXPECT_TRUE(BuildValidatedAt("url_re:" + std::string(4096, 'a'), kNow).has_value());
}

TEST(Compiler, OwnQueryTypes) {
  auto built = BuildValidatedAt("url_re:^https://docs\\.", kNow);
  ASSERT_TRUE(built.has_value());
  auto* b = dynamic_cast<korvi::search::query::BooleanQuery*>(built->get());
  ASSERT_NE(b, nullptr);
  // buildExpression wraps a single filter in a boolean query, so the filter itself is the first
  // must clause.
  auto* re = dynamic_cast<urlRegexpQuery*>(b->Must->Conjuncts.at(0).get());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->field(), "url");
  EXPECT_EQ(re->prefix(), "https://docs.");
  EXPECT_EQ(re->MarshalJSON(), R"({"url_regexp":"^https://docs\\.","field":"url"})");

  built = BuildValidatedAt("has:metadata.author", kNow);
  ASSERT_TRUE(built.has_value());
  b = dynamic_cast<korvi::search::query::BooleanQuery*>(built->get());
  ASSERT_NE(b, nullptr);
  auto* has = dynamic_cast<presenceQuery*>(b->Must->Conjuncts.at(0).get());
  ASSERT_NE(has, nullptr);
  EXPECT_EQ(has->MarshalJSON(), R"({"has":"metadata.author"})");
}

TEST(Compiler, AnchoredRegexpPrefix) {
  // A prefix may be returned only if every matching address starts with it. `^ab*` gives just `a`
  // because the b may be missing, and `(?i)^ftp` gives nothing because `FTP` matches too.
  // `(^ftp)x` shows that a prefix shorter than possible is acceptable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"^https://docs\\.example\\.org/", "https://docs.example.org/"},
      {"^ftp://", "ftp://"},
      {"\\Aftp", "ftp"},
      {"(^ftp)x", "ftp"},
      {"^ab*", "a"},
      {"^ab?c", "a"},
      {"example", ""},
      {"(?i)^ftp", ""},
      {"(?m)^ftp", ""},
      {"^a|^b", ""},
      {"^(a|b)", ""},
      {"^[ab]c", ""},
      {"(", ""},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(anchoredRegexpPrefix(expr), want) << expr;
}

TEST(Compiler, ParseSearch) {
  struct Case {
    std::string text, query, sort;
    bool found;
    std::string blanked;
  };
  // With two directives between a and b the blanked gap is 1 + 9 + 1 + 12 + 1 = 24 spaces.
  const std::vector<Case> cases = {
      {"foo sort:date bar", "foo bar", "date", true, "foo           bar"},
      {"sort:relevance", "*", "", true, "*"},
      {"sort:", "*", "", true, "*"},
      {"sort:bogus x", "sort:bogus x", "", false, ""},
      {"-sort:date", "-sort:date", "", false, ""},
      {"title:sort:date", "title:sort:date", "", false, ""},
      {"(sort:date)", "(sort:date)", "", false, ""},
      {"sort:date sort:-visits", "*", "-visits", true, "*"},
      {"a sort:date sort:-visits b", "a b", "-visits", true, "a" + std::string(24, ' ') + "b"},
      {"é sort:date", "é", "date", true, "é          "},
      {"\"open sort:date", "\"open sort:date", "", false, ""},
  };
  for (const Case& c : cases) {
    SearchText got = ParseSearch(c.text);
    EXPECT_EQ(got.Query, c.query) << c.text;
    EXPECT_EQ(got.Sort, c.sort) << c.text;
    EXPECT_EQ(got.Found, c.found) << c.text;
    EXPECT_EQ(got.Blanked, c.blanked) << c.text;
  }
  // Blanked text keeps the positions of errors as typed.
  SearchText s = ParseSearch("sort:date a AND");
  auto built = BuildValidatedAt(s.Blanked, kNow);
  ASSERT_FALSE(built.has_value());
  // `AND` starts at the 13th character as typed; in the stripped text `a AND` it would be the 3rd.
  EXPECT_EQ(built.error().Position, 13);
}

}  // namespace
}  // namespace vesko::server::indexer::querybuilder
