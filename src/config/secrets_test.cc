/*
 * Checks the round trip of secret references: a Config is turned into its reference form, a
 * submitted form is built from it, and resolving that form must give back the value or a refusal.
 * References are always taken from a real state, because the key differs from process to process
 * and no fixed digits could be expected. The later tests repeat the trip for lists of objects and
 * for dictionaries, where the place of a secret decides whether its reference still holds.
 */
#include "config/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesko::config {
namespace {

using ::testing::MatchesRegex;

// Clones the entry, so the result does not share nested schemas with the catalog. An unknown path
// marks the test as failed but returns empty metadata, and the test runs on.
FieldMetadata Field(std::string_view path) {
  for (auto& f : FieldCatalog()) {
    if (f.path == path) return f.Clone();
  }
  ADD_FAILURE() << "no catalog entry " << path;
  return {};
}

// The pairs have a const key because that is the element type of a map, whose initializer list is
// passed straight on.
SettingValue Form(std::initializer_list<std::pair<const std::string, SettingValue>> members) {
  return SettingValue(SettingValue::Table(members));
}

// Throws when the form has no "ref", which ends the calling test as failed.
std::string RefOf(const SettingValue& form) { return form.as_table().at("ref").as_string(); }

TEST(SecretsTest, ScopeIsCanonicalJSON) {
  // The members are given as z, a and come out as a, z; the angle brackets and the ampersand are
  // escaped. References are computed over this text, so a change in ordering or escaping would
  // change them all.
  EXPECT_EQ(secretScope({SettingValue("a.b"), SettingValue(SettingValue::Table{{"z", SettingValue("1")},
                                                                               {"a", SettingValue("<&>")}})}),
            "[\"a.b\",{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":\"1\"}]");
}

TEST(SecretsTest, KeepReplaceClear) {
  Config c = CreateDefaultConfig();
  c.semantic_search.api_key = "sk-stored";
  const FieldMetadata f = Field("semantic_search.api_key");
  auto state = secretSettingState(c, "r1", f);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // One secret in the setting gives one entry in kept.
  EXPECT_EQ(state->kept.size(), 1u);
  EXPECT_EQ(state->value.as_table().at("action").as_string(), "keep");
  const std::string ref = RefOf(state->value);
  EXPECT_THAT(ref, MatchesRegex("[0-9a-f]{64}"));

  // This is what an editor sends back to leave the secret as it is. The checks below reuse it
  // while changing one condition at a time.
  const SettingValue keep = Form({{"action", SettingValue("keep")}, {"ref", SettingValue(ref)}});
  auto kept = resolveSettingSecrets(c, "r1", keep, f);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(kept->as_string(), "sk-stored");

  // Another revision, a changed stored value, or the empty revision.
  EXPECT_EQ(resolveSettingSecrets(c, "r2", keep, f).error().text(), kSecretResolutionMessage);
  // The empty revision is refused outright, even though a reference can be computed for it.
  EXPECT_FALSE(resolveSettingSecrets(c, "", keep, f).has_value());
  Config changed = c;
  changed.semantic_search.api_key = "sk-other";
  // The reference covers the stored value too, so an editor that saw the old secret cannot confirm
  // the new one by accident.
  EXPECT_FALSE(resolveSettingSecrets(changed, "r1", keep, f).has_value());
  // The same value under another setting gets another reference.
  Config elsewhere = CreateDefaultConfig();
  // Value and revision are the same as before, which leaves the setting's path as the only
  // difference between the two references.
  elsewhere.app.access_token = "sk-stored";
  auto other = secretSettingState(elsewhere, "r1", Field("app.access_token"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(RefOf(other->value), ref);
  EXPECT_FALSE(resolveSettingSecrets(c, "r1", Form({{"action", SettingValue("keep")}, {"ref", RefOf(other->value)}}), f)
                   .has_value());

  // A missing result means that the form must be refused. An empty string is a success: the secret
  // is cleared.
  struct Case {
    SettingValue submitted;
    std::optional<std::string> result;
  };
  // The rows fix the strictness of each action. Replace needs a text value, clear must not carry
  // one, both tolerate a "ref" without looking it up, and keep allows no third member. Action
  // names are case sensitive, and a bare string is never taken as a new secret.
  const Case cases[] = {
      {Form({{"action", SettingValue("replace")}, {"value", SettingValue("new")}}), "new"},
      {Form({{"action", SettingValue("replace")}, {"value", SettingValue("new")}, {"ref", SettingValue("x")}}), "new"},
      {Form({{"action", SettingValue("replace")}, {"value", SettingValue(1)}}), std::nullopt},
      {Form({{"action", SettingValue("replace")}, {"value", SettingValue("n")}, {"extra", SettingValue("x")}}),
       std::nullopt},
      {Form({{"action", SettingValue("clear")}, {"ref", SettingValue("anything")}}), ""},
      {Form({{"action", SettingValue("clear")}, {"value", SettingValue("x")}}), std::nullopt},
      {Form({{"action", SettingValue("keep")}, {"ref", SettingValue(ref)}, {"x", SettingValue("1")}}), std::nullopt},
      {Form({{"action", SettingValue("Keep")}, {"ref", SettingValue(ref)}}), std::nullopt},
      {SettingValue("plain text"), std::nullopt},
  };
  for (const auto& tc : cases) {
    // Each form is resolved against the same configuration and revision, so the outcome depends on
    // the form alone.
    auto r = resolveSettingSecrets(c, "r1", tc.submitted, f);
    if (tc.result) {
      ASSERT_TRUE(r.has_value()) << ToJSON(tc.submitted) << ": " << r.error().text();
      EXPECT_EQ(r->as_string(), *tc.result);
    } else {
      EXPECT_FALSE(r.has_value()) << ToJSON(tc.submitted);
    }
  }
}

TEST(SecretsTest, EmptyRevisionAndEmptySecret) {
  Config c = CreateDefaultConfig();
  c.semantic_search.api_key = "sk";
  auto state = secretSettingState(c, "", Field("semantic_search.api_key"));
  ASSERT_TRUE(state.has_value());
  // Without a revision the editor may learn that a secret exists but receives no reference to send
  // back.
  EXPECT_FALSE(state->value.as_table().contains("ref"));
  c.semantic_search.api_key.clear();
  auto empty = secretSettingState(c, "r", Field("semantic_search.api_key"));
  ASSERT_TRUE(empty.has_value());
  // An empty secret is reported as "clear" and leaves nothing to keep, even with a revision.
  EXPECT_TRUE(empty->kept.empty());
  EXPECT_EQ(ToJSON(empty->value), "{\"action\":\"clear\"}");
}

// A stored cookie value must not follow an edit to another domain, since that would send the
// secret to a host it was not meant for.
TEST(SecretsTest, CookieKeepsItsDestination) {
  Config c = CreateDefaultConfig();
  c.crawler.cookies = {CrawlerCookie{"sid", "s3cret", "example.com", "/"}};
  const FieldMetadata f = Field("crawler.cookies");
  auto state = secretSettingState(c, "r", f);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  const SettingValue& shown = state->value.as_list().at(0);
  const std::string ref = RefOf(shown.as_table().at("value"));
  // Builds a one-item list that differs from the stored cookie only in the arguments, so the tests
  // below vary just the domain and the form of the secret.
  auto item = [&](std::string domain, SettingValue value) {
    return SettingValue(SettingValue::List{Form({{"name", SettingValue("sid")},
                                                 {"domain", SettingValue(std::move(domain))},
                                                 {"path", SettingValue("/")},
                                                 {"value", std::move(value)}})});
  };
  const SettingValue keep = Form({{"action", SettingValue("keep")}, {"ref", SettingValue(ref)}});
  // With all other members unchanged the scope is rebuilt exactly, and the reference resolves to
  // the stored text.
  auto same = resolveSettingSecrets(c, "r", item("example.com", keep), f);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->as_list()[0].as_table().at("value").as_string(), "s3cret");
  auto moved = resolveSettingSecrets(c, "r", item("evil.example", keep), f);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), kSecretResolutionMessage);
  // A new value is accepted for the new domain, because nothing stored is released by it.
  auto replaced = resolveSettingSecrets(
      c, "r", item("evil.example", Form({{"action", SettingValue("replace")}, {"value", SettingValue("v2")}})), f);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();

  SettingValue::Table extra = item("example.com", keep).as_list()[0].as_table();
  // The schema does not describe "secure", so the walk itself fails, with its own message rather
  // than the one about references. The keep form in the same item would have been accepted.
  extra.emplace("secure", SettingValue(true));
  auto undescribed = resolveSettingSecrets(c, "r", SettingValue(SettingValue::List{SettingValue(extra)}), f);
  ASSERT_FALSE(undescribed.has_value());
  EXPECT_EQ(undescribed.error().text(), "this collection contains undescribed or file managed options");
}

TEST(SecretsTest, DictionaryKeysScopeTheirSecrets) {
  Config c = CreateDefaultConfig();
  // Both headers hold the same text, so two entries in kept show that the key takes part in the
  // reference. With equal references the second would overwrite the first.
  c.crawler.headers = {{"x-a", "same"}, {"x-b", "same"}};
  auto state = secretSettingState(c, "r", Field("crawler.headers"));
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(state->kept.size(), 2u);
  // The reference shown for x-b is valid in this setting and revision, but it stands under x-a. It
  // is found in kept and refused because its scope differs.
  const SettingValue swapped = Form({{"x-a", state->value.as_table().at("x-b")}});
  EXPECT_FALSE(resolveSettingSecrets(c, "r", swapped, Field("crawler.headers")).has_value());
}

}  // namespace
}  // namespace vesko::config
