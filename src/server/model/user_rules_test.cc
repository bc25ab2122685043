#include "server/model/user_rules.h"

#include <gtest/gtest.h>

#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using testing::StoreTest;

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
  u.rules_json = R"({"skip": ["example\\.com/private"], "priority": null, "aliases": {"!gh": "site:github.com"}})";
  auto r = ParseRules(u);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->IsSkip("https://example.com/private/1"));
  EXPECT_FALSE(r->IsSkip("https://example.com/public"));
  EXPECT_FALSE(r->IsPriority("https://example.com/"));
  EXPECT_EQ(r->ResolveAliases("!gh vesko"), "site:github.com vesko");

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

VESKO_STORE_TEST_SUITE(UserRulesTest);

}  // namespace
}  // namespace vesko::server::model
