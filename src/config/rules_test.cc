/*
 * Exercises the rule lists, alias resolution, the JSON form of the rules and their rules.json
 * file. The rule tests build Rules in memory, compile them and compare match results with tables
 * of URLs. The JSON tests go from text to Rules and back. The file tests work on a Config whose
 * directory is a fresh temporary one, so loading and saving touch only that test's own rules.json.
 */
#include "config/rules.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Starts from the default configuration and redirects only the directory, which is where LoadRules
// and SaveRules then find rules.json.
Config InDir(const vesko::testing::TempDir& dir) {
  Config c = CreateDefaultConfig();
  c.app.directory = dir.path().string();
  return c;
}

// The table fixes how the two lists combine: with an allow list, a URL that misses it is skipped,
// and a URL that hits it can still be skipped by the skip list, as the last row shows.
TEST(RuleTest, AllowAndSkip) {
  struct Case {
    std::vector<std::string> allow, skip;
    std::string url;
    bool skipped;
  };
  const Case cases[] = {
      {{"^https://docs\\.example/"}, {}, "https://other.example/x", true},
      {{"^https://docs\\.example/"}, {}, "https://docs.example/x", false},
      {{}, {}, "https://anything", false},
      {{}, {"ads", "track"}, "https://site/track?id=1", true},
      {{"example"}, {"private"}, "https://example/private", true},
  };
  for (const auto& tc : cases) {
    Rules r;
    // An empty list matches nothing, yet the third row expects its URL not to be skipped, so an
    // empty allow list has to mean no restriction rather than nothing allowed.
    r.Allow = Rule(tc.allow);
    r.Skip = Rule(tc.skip);
    ASSERT_TRUE(r.Compile());
    EXPECT_EQ(r.IsSkip(tc.url), tc.skipped) << tc.url;
  }
  // The free functions accept a null rules pointer and answer false, so callers without rules need
  // no check of their own.
  EXPECT_FALSE(IsSkip(nullptr, "x"));
  EXPECT_FALSE(IsPriority(nullptr, "x"));
  EXPECT_FALSE(IsVersioning(nullptr, "x"));
}

TEST(RuleTest, PriorityVersioningAndCount) {
  Rules r;
  r.Allow = Rule({"a", "b"});
  r.Skip = Rule({"c", "d", "e"});
  r.Priority = Rule({"wiki"});
  // Count adds up patterns, not lists: two allowed, three skipped and one priority pattern.
  EXPECT_EQ(r.Count(), 5u + 1u);
  EXPECT_TRUE(r.IsPriority("https://wiki.example"));  // compiled for the call, not kept
  EXPECT_FALSE(r.Priority->compiled());
  // Versioning was never set, which has to read as no match.
  EXPECT_FALSE(r.IsVersioning("https://wiki.example"));
}

TEST(RuleTest, CompileFailuresAndCombinations) {
  Rule bad({"word", "(unclosed"});
  auto st = bad.Compile();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("missing )"));
  // One bad pattern disables the whole list: "word" is valid alone and would match, but the failed
  // compile leaves nothing to match with. The patterns themselves stay in ReStrs, so the list can
  // still be shown and mended.
  EXPECT_FALSE(bad.Match("word"));
  EXPECT_EQ(bad.ReStrs.size(), 2u);

  // Each half fails alone; together they make one valid alternation:
  // "((a)|(b))". (The other order, "a)" then "(b", can never balance.)
  Rule halves({"(a", "b)"});
  EXPECT_TRUE(halves.Compile());
  EXPECT_TRUE(halves.Match("b"));
  EXPECT_FALSE(Rule({"(a"}).Compile().has_value());
  EXPECT_FALSE(Rule({"b)"}).Compile().has_value());
  EXPECT_FALSE(Rule({"a)", "(b"}).Compile().has_value());
  // One expression can also hide an alternation of its own.
  Rule inner({"a)|(b"});
  // Wrapped in the same way, this single pattern also becomes "((a)|(b))", so it compiles although
  // its own parentheses do not balance.
  EXPECT_TRUE(inner.Compile());

  Rule empty;
  // No patterns is a successful compile that matches nothing. An empty regular expression would
  // instead match every text.
  EXPECT_TRUE(empty.Compile());
  EXPECT_FALSE(empty.Match("anything"));
}

// A group as large as the API takes compiles into one expression.
TEST(RuleTest, TheLargestGroupCompiles) {
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < kMaxRulePatterns; ++i) patterns.push_back("host" + std::to_string(i) + "\\.example");
  Rule big(std::move(patterns));
  auto st = big.Compile();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Patterns run from host0 up to kMaxRulePatterns - 1. The match on host19999 and the miss on
  // host20000 together pin the limit at 20000. The escaped dot matters: it stops host2000 from
  // matching inside host20000.example.
  EXPECT_TRUE(big.Match("https://host19999.example/a"));
  EXPECT_FALSE(big.Match("https://host20000.example/a"));
}

// A compiled record, failed lists included, is read by many requests at
// once: matching must not change it (run under the sanitizers).
TEST(RuleTest, SharedRecordMatchesFromManyThreads) {
  Rules shared;
  shared.Skip = Rule({"track", "(unclosed"});
  shared.Priority = Rule({"wiki\\.example"});
  shared.Complete();
  // The unclosed group in Skip makes the compile of the whole record fail. Priority is then
  // compiled on its own, because the threads need one working list beside the failed one.
  ASSERT_FALSE(shared.Compile().has_value());
  ASSERT_TRUE(shared.Priority->Compile());
  EXPECT_FALSE(shared.Skip->compiled());
  EXPECT_TRUE(shared.Priority->compiled());

  std::vector<std::thread> threads;
  // The threads only count mismatches; the main thread checks the total after joining them. With 8
  // threads, 200 rounds and four match calls a round, a passing run makes 6400 calls.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, &wrong] {
      const Rules copy = shared;  // copies share the compiled expressions
      for (int i = 0; i < 200; ++i) {
        // The failed list stays failed and matches nothing.
        if (shared.IsSkip("https://site/track") || copy.IsSkip("https://site/track")) ++wrong;
        if (!shared.IsPriority("https://wiki.example/a") || !copy.IsPriority("https://wiki.example/b")) ++wrong;
      }
    });
  }
  // Joining has to come before the final read of the counter and before Skip is changed below,
  // since the threads read the same record.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(shared.Skip->compiled());

  // Compiling again after the list was mended puts the new outcome in force.
  shared.Skip->ReStrs = {"track"};
  // Changing ReStrs alone is not enough: matching uses the compiled expression, so the list is
  // compiled again before it is expected to match.
  ASSERT_TRUE(shared.Skip->Compile());
  EXPECT_TRUE(shared.IsSkip("https://site/track"));
}

TEST(AliasTest, Resolve) {
  Rules r;
  r.aliases = Aliases{{"db", "database systems"}, {"g", "site:github.com OR x"}};
  // Aliases replace whole words and are case sensitive: "dbx" and "DB" stay. Without a hit the
  // text comes back untouched, spacing included; with a hit the words are joined by single spaces
  // and the ends trimmed. The ideographic space U+3000 separates words too.
  const std::pair<std::string, std::string> cases[] = {
      {"db  index", "database systems index"},
      {"DB  index", "DB  index"},
      {"  nothing here  ", "  nothing here  "},
      {"\tdb\n", "database systems"},
      {"g db", "site:github.com OR x database systems"},
      {"dbx", "dbx"},
      {"", ""},
      {"a\u3000db", "a database systems"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r.ResolveAliases(in), want) << in;
  Rules none;
  EXPECT_EQ(none.ResolveAliases("db  x"), "db  x");
}

TEST(RulesJSONTest, ReadAndWrite) {
  // Keys are matched without regard to case, unknown keys are ignored, and null is accepted where
  // a list is expected.
  auto parsed = ParseRulesJSON(R"({"ALLOW": ["a<b"], "Skip": null, "priority": [], "unknown": 5,
                                   "aliases": {"z": "&z", "a": "x>y"}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->has_value());
  Rules r = **parsed;
  // A null list and a missing list both end up unset, while "priority": [] is present but empty.
  // Writing removes that difference, as the expected text shows [] for all three.
  EXPECT_FALSE(r.Skip.has_value());
  EXPECT_FALSE(r.Versioning.has_value());
  EXPECT_EQ(r.Allow->ReStrs, std::vector<std::string>{"a<b"});
  EXPECT_EQ(RulesToJSON(r),
            "{\n"
            "  \"allow\": [\n"
            "    \"a\\u003cb\"\n"
            "  ],\n"
            "  \"skip\": [],\n"
            "  \"priority\": [],\n"
            "  \"versioning\": [],\n"
            "  \"aliases\": {\n"
            "    \"a\": \"x\\u003ey\",\n"
            "    \"z\": \"\\u0026z\"\n"
            "  }\n"
            "}\n");

  // There are two layers in the result: the outer one says whether the text parsed, the inner one
  // whether it held rules. "null" succeeds with no rules, while broken JSON or a list of the wrong
  // type fails.
  auto null_doc = ParseRulesJSON("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_FALSE(null_doc->has_value());
  EXPECT_FALSE(ParseRulesJSON("{").has_value());
  EXPECT_FALSE(ParseRulesJSON(R"({"skip": "notalist"})").has_value());
}

TEST(RulesFileTest, NullFileLoadsEmptyAndSavesEmptyLists) {
  vesko::testing::TempDir dir;
  dir.Write("rules.json", "null");
  Config c = InDir(dir);
  ASSERT_TRUE(c.LoadRules());
  // After loading null the rules are present but empty, so later code can use c.rules without
  // testing for it.
  ASSERT_TRUE(c.rules.has_value());
  EXPECT_EQ(c.rules->Count(), 0u);
  ASSERT_TRUE(c.SaveRules());
  EXPECT_EQ(*ReadFile(dir / "rules.json"),
            "{\n  \"allow\": [],\n  \"skip\": [],\n  \"priority\": [],\n  \"versioning\": [],\n  \"aliases\": {}\n}\n");
  // Saving must leave the file readable and writable by its owner only. The mask drops the other
  // mode bits before comparing.
  EXPECT_EQ(fs::status(dir / "rules.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The two cases fail at different stages: the first is not JSON, the second parses but holds a
// pattern that does not compile. Either way the user's text must survive byte for byte.
TEST(RulesFileTest, BadFilesAreReportedNotOverwritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "invalid rules JSON"},
      {R"({"skip": ["ok", "(bad"]})", "missing )"},
  };
  for (const auto& [content, want] : cases) {
    vesko::testing::TempDir dir;
    dir.Write("rules.json", content);
    Config c = InDir(dir);
    auto st = c.LoadRules();
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_THAT(st.error().text(), HasSubstr(want));
    EXPECT_EQ(*ReadFile(dir / "rules.json"), content);
  }
}

TEST(RulesFileTest, UnreadableFileIsNotReplaced) {
  vesko::testing::TempDir dir;
  fs::create_directories(dir / "rules.json");  // a directory: reading fails, but it exists
  Config c = InDir(dir);
  // Rules are set beforehand so that a load which mistook the read error for a missing file would
  // have something to write.
  c.rules = Rules();
  c.rules->Skip = Rule({"x"});
  EXPECT_FALSE(c.LoadRules().has_value());
  EXPECT_TRUE(fs::is_directory(dir / "rules.json"));
}

TEST(RulesFileTest, MissingFileIsWrittenFromCurrentRules) {
  vesko::testing::TempDir dir;
  Config c = InDir(dir);
  c.rules = Rules();
  c.rules->Skip = Rule({"ads"});
  // Loading without a file writes the rules already in memory, and also leaves them compiled, as
  // the checks below require.
  ASSERT_TRUE(c.LoadRules());
  EXPECT_THAT(*ReadFile(dir / "rules.json"), HasSubstr("\"ads\""));
  EXPECT_TRUE(c.rules->IsSkip("https://ads.example"));
  EXPECT_TRUE(c.rules->Skip->compiled());

  c.rules->aliases = Aliases{{"w", "wiki"}};
  ASSERT_TRUE(c.SaveRules());
  // A second Config reads the file afresh, so the alias can only have come from disk.
  Config again = InDir(dir);
  ASSERT_TRUE(again.LoadRules());
  EXPECT_EQ(again.rules->ResolveAliases("w"), "wiki");
}

}  // namespace
}  // namespace vesko::config
