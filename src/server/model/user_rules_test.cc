/*
 * Checks that the JSON rules text of an account becomes compiled lists and aliases, and that reads
 * follow the stored text. The ParseRulesTest cases call ParseRules on a bare User, with no
 * database involved. The UserRulesTest cases write through SaveUserRules or SaveUserRulesJSON and
 * read back through GetUserRules, so they need an account created first. Cases that need a
 * UserRules value to save parse it from a throwaway User instead of building it by hand.
 */
#include "server/model/user_rules.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using testing::StoreTest;

// An empty string and an empty object must behave alike. The aliases member is present even though
// the text names none, so callers can use it without a check of their own.
TEST(ParseRulesTest, EmptyTextsGiveEmptyRules) {
  for (const char* text : {"", "{}"}) {
    User u;
    u.rules_json = text;
    auto r = ParseRules(u);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Count(), 0u);
    ASSERT_TRUE(r->aliases.has_value());
    EXPECT_TRUE(r->aliases->empty());
    EXPECT_FALSE(r->IsSkip("https://example.com/"));
  }
}

TEST(ParseRulesTest, DecodesCompletesAndCompiles) {
  User u;
  // Inside the raw string the JSON escape \\. decodes to the pattern \. and so matches a literal
  // dot. The null list must be accepted and match nothing.
  u.rules_json = R"({"skip": ["example\\.com/private"], "priority": null, "aliases": {"!gh": "site:github.com"}})";
  auto r = ParseRules(u);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->IsSkip("https://example.com/private/1"));
  EXPECT_FALSE(r->IsSkip("https://example.com/public"));
  EXPECT_FALSE(r->IsPriority("https://example.com/"));
  EXPECT_EQ(r->ResolveAliases("!gh vesko"), "site:github.com vesko");

  // A pattern that does not compile fails the parse itself, just as truncated JSON does below, so
  // a caller learns of both at the same place.
  u.rules_json = R"({"allow": ["(unclosed"]})";
  EXPECT_FALSE(ParseRules(u));
  u.rules_json = "[1, 2";
  EXPECT_FALSE(ParseRules(u));
}

class UserRulesTest : public StoreTest {
 protected:
  void AdjustSettings(Settings& s) override { s.user_handling = true; }
};

TEST_P(UserRulesTest, SaveAndReadBack) {
  auto u = CreateUser("rules-owner", "password1", false);
  ASSERT_TRUE(u) << u.error().text();
  auto empty = GetUserRules(u->common.id);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Count(), 0u);

  User carrier;
  carrier.rules_json = R"({"versioning": ["wiki\\.example\\.org"], "aliases": {"!w": "site:wiki.example.org"}})";
  auto rules = ParseRules(carrier);
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_TRUE(SaveUserRules(u->common.id, *rules));
  auto back = GetUserRules(u->common.id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->IsVersioning("https://wiki.example.org/page"));
  EXPECT_EQ(back->ResolveAliases("!w x"), "site:wiki.example.org x");

  auto missing = GetUserRules(u->common.id + 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user not found");
}

// The compiled rules are kept per account while its stored text stays the
// same: a change, saved or written past this server, applies on the next read.
TEST_P(UserRulesTest, ChangedRulesApplyOnTheNextRead) {
  auto u = CreateUser("rules-changer", "password1", false);
  ASSERT_TRUE(u) << u.error().text();
  const std::uint64_t id = u->common.id;

  struct Step {
    std::string text;   // stored as is
    std::string url;    // probed against the priority list
    bool priority;
    bool ok;
  };
  // Steps run in order on one account. The first two share a text and differ in the probed URL,
  // the third changes the text, and the fifth stores a pattern with an unclosed group. The sixth
  // shows that a good text recovers from that error, and the last that lists and aliases vanish
  // again.
  const Step steps[] = {
      {R"({"priority": ["alpha\\.example"]})", "https://alpha.example/", true, true},
      {R"({"priority": ["alpha\\.example"]})", "https://beta.example/", false, true},
      {R"({"priority": ["beta\\.example"]})", "https://alpha.example/", false, true},
      {R"({"priority": ["beta\\.example"]})", "https://beta.example/", true, true},
      {R"({"priority": ["(beta"]})", "", false, false},
      {R"({"priority": ["alpha"], "aliases": {"!a": "site:alpha.example"}})", "https://alpha.example/", true, true},
      {"{}", "https://alpha.example/", false, true},
  };
  for (const auto& step : steps) {
    // Saving the raw text does not compile it: even "(beta" is stored successfully, and the error
    // first shows when the rules are read.
    ASSERT_TRUE(SaveUserRulesJSON(id, step.text));
    auto stored = GetUserRules(id);
    auto user = GetUserByID(id);
    ASSERT_TRUE(user) << user.error().text();
    auto parsed = ParseRules(*user);
    ASSERT_EQ(stored.has_value(), step.ok) << step.text;
    ASSERT_EQ(parsed.has_value(), step.ok) << step.text;
    if (!step.ok) {
      EXPECT_EQ(stored.error().text(), parsed.error().text());
      EXPECT_EQ(stored.error().text(), ParseRules(*user).error().text()) << "the cached error differs";
      continue;
    }
    EXPECT_EQ(stored->IsPriority(step.url), step.priority) << step.text << " " << step.url;
    EXPECT_EQ(parsed->IsPriority(step.url), step.priority) << step.text << " " << step.url;
    // This holds for the final "{}" step too, so a list missing from the text still yields a
    // compiled, empty matcher.
    EXPECT_TRUE(parsed->Priority && parsed->Priority->compiled());
  }
  // The alias !a came with the sixth step. After "{}" it must be gone, and an unknown alias is
  // returned unchanged.
  auto last = GetUserRules(id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ResolveAliases("!a"), "!a");

  // Saved through the rules record, as the settings do.
  User carrier;
  carrier.rules_json = R"({"skip": ["gamma"]})";
  auto rules = ParseRules(carrier);
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_TRUE(SaveUserRules(id, *rules));
  auto back = GetUserRules(id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->IsSkip("https://gamma.example/"));
}

// Requests of many accounts read rules at once while one account's rules
// keep changing (run under the sanitizers).
TEST(ParseRulesTest, ConcurrentReadsAndChanges) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 100; ++i) {
        User u;
        // The ids repeat every 3 sums and the texts every 2, so one id meets both texts: t + i = 0
        // gives id 1 with "alpha", t + i = 3 gives id 1 with "beta".
        u.common.id = 1 + static_cast<std::uint64_t>((t + i) % 3);
        const bool alpha = (i + t) % 2 == 0;
        u.rules_json = alpha ? R"({"priority": ["alpha"]})" : R"({"priority": ["beta"]})";
        auto r = ParseRules(u);
        // Exactly one of the two URLs may match. With alpha true, the first must match and the
        // second must not; with alpha false it is the reverse. Rules taken from the other text
        // would fail both comparisons.
        if (!r || r->IsPriority("https://alpha/") != alpha || r->IsPriority("https://beta/") == alpha) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

VESKO_STORE_TEST_SUITE(UserRulesTest);

}  // namespace
}  // namespace vesko::server::model
