/*
 * Exercises account storage: password hashes and API tokens on their own, then creation, sign-in,
 * updates, listing and administrator checks against a store. Store cases share the UserTest
 * fixture, which turns user handling on and can reopen the database under other settings while the
 * accounts stay. Updates pass the revision the caller last saw, so the numbers in a test follow
 * from the successful changes before it. Failures are compared by their text, which makes those
 * texts part of the contract. Where the account functions cannot produce a state, a test writes
 * the column directly with Exec.
 */
#include "server/model/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using ::testing::HasSubstr;
using testing::StoreTest;

// Made with "htpasswd -nbB -C 10" and "mkpasswd -m bcrypt[-a] -R 10" for
// the password "correct horse".
constexpr const char* kHtpasswd2y = "$2y$10$XNPqbYWa8PKdNtpir49WbePfHNbPiEDxHsMko1RULvzvFSf8XnMCK";
constexpr const char* kMkpasswd2b = "$2b$10$7iBNzAYvPnrQpvMfnXm89uG.MIg6XnE.Uc3i3KhSIr0QobNAtmnC.";
constexpr const char* kMkpasswd2a = "$2a$10$6D7kCqZUe/7TVbgtUCG7de39lhonLK2CiKM54q5GJsuBYv78YwSX2";

TEST(PasswordTest, VerifiesHashesOfOtherTools) {
  for (const char* h : {kHtpasswd2y, kMkpasswd2b, kMkpasswd2a}) {
    EXPECT_TRUE(VerifyPassword(h, "correct horse")) << h;
    EXPECT_FALSE(VerifyPassword(h, "correct horsf")) << h;
    EXPECT_FALSE(VerifyPassword(h, "")) << h;
  }
  // A hash of another scheme and an empty hash are refusals, not errors. The empty pair matters
  // most: an account stored without a password must not accept an empty one.
  EXPECT_FALSE(VerifyPassword("$1$abc$def", "correct horse"));
  EXPECT_FALSE(VerifyPassword("", ""));
}

TEST(PasswordTest, HashesInStandardForm) {
  auto h = HashPassword("s3cret-pass");
  ASSERT_TRUE(h);
  // A bcrypt string has 7 characters of prefix and cost, 22 of salt and 31 of digest, which makes
  // 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
  EXPECT_TRUE(VerifyPassword(*h, "s3cret-pass"));
  // bcrypt uses at most 72 bytes of a password. A 73rd byte is refused, so that two long passwords
  // differing only past the limit cannot share a hash.
  EXPECT_FALSE(HashPassword(std::string(73, 'x')));
}

TEST(TokenTest, Base32OfLength26) {
  auto a = GenerateAPIToken();
  auto b = GenerateAPIToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(IsWellFormedAPIToken(*a)) << *a;
  EXPECT_FALSE(IsWellFormedAPIToken(""));
  // Both this text and the next have the right length of 26. The first fails for its lower case,
  // the second for the digit 1, which the base32 alphabet (A to Z, 2 to 7) lacks.
  EXPECT_FALSE(IsWellFormedAPIToken("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_FALSE(IsWellFormedAPIToken("ABCDEFGHIJKLMNOPQRSTUVWXY1"));
}

class UserTest : public StoreTest {
 protected:
  void AdjustSettings(Settings& s) override { s.user_handling = true; }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
  // creation the test goes on with a default User, so later failures in the same test may only be
  // consequences.
  User Create(const std::string& name, bool admin, const std::string& pw = "password1") {
    auto u = CreateUser(name, pw, admin);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : User{};
  }
  // The handle in db_ is fetched again after Init, so that the fixture works on the reopened
  // database. A failed ASSERT here leaves this helper but not the calling test.
  void Reopen(const Settings& s) {
    ASSERT_TRUE(Init(s));
    db_ = DB();
  }
};

TEST_P(UserTest, CreateAndLookUp) {
  const User u = Create("alice", true);
  // Later tests build on these starting values: a new account has revision 1, so the first update
  // must pass 1.
  EXPECT_EQ(u.revision, 1u);
  EXPECT_EQ(u.session_version, 0u);
  EXPECT_EQ(u.rules_json, "{}");
  EXPECT_TRUE(IsWellFormedAPIToken(u.token));
  EXPECT_TRUE(u.is_admin);
  EXPECT_TRUE(GetUser("alice"));
  EXPECT_EQ(GetUserByID(u.common.id)->username, "alice");
  EXPECT_EQ(GetUserByToken(u.token)->common.id, u.common.id);
  // Empty, too short and wrongly cased tokens get the same answer, so a caller cannot tell a
  // malformed token from an unknown one by the text.
  for (const char* bad : {"", "nope", "abcdefghijklmnopqrstuvwxyz"}) {
    auto r = GetUserByToken(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "user not found");
  }
  EXPECT_EQ(GetUser("bob").error().text(), "user not found");
  EXPECT_EQ(GetUserByID(999).error().text(), "user not found");
}

TEST_P(UserTest, CreateRules) {
  Create("alice", false);
  struct Case {
    const char* name;
    std::string password;
    const char* want;
  };
  // No account named bob exists at any point here, so his refusals come from the password or the
  // name alone. The lengths 5 and 73 lie outside the accepted 8 to 72 bytes on either side.
  const Case cases[] = {
      {"alice", "password1", "user already exists"},
      {"bob", "", "password must not be empty"},
      {"bob", "short", "password must be between 8 and 72 bytes"},
      {"bob", std::string(73, 'p'), "password must be between 8 and 72 bytes"},
      {"   ", "password1", "invalid username"},
      {"bo\tb", "password1", "invalid username"},
  };
  for (const auto& c : cases) {
    auto r = CreateUser(c.name, c.password, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // Leading spaces are kept and belong to the name: it is stored and found as "  spaced". Only a
  // name made up of nothing but blanks counts as invalid.
  EXPECT_TRUE(CreateUser("  spaced", "password1", false));
  EXPECT_TRUE(GetUser("  spaced"));
}

TEST_P(UserTest, OAuthAndProxyAccounts) {
  auto o = CreateOAuthUser("carol", "oidc|123");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->is_admin);
  EXPECT_TRUE(o->password.empty());
  // The account is found again by its provider identity, not by name, so that value must be stored
  // exactly as given.
  EXPECT_EQ(GetUserByOAuthID("oidc|123")->username, "carol");
  auto p = CreateProxyUser("dave");
  ASSERT_TRUE(p);
  EXPECT_TRUE(IsWellFormedAPIToken(p->token));
  EXPECT_EQ(CreateProxyUser("dave").error().text(), "user already exists");
  // Accounts without a password never sign in with one.
  EXPECT_EQ(AuthenticateUser("dave", "anything!").error().text(), "invalid password");
}

TEST_P(UserTest, AuthenticateGivesOneFailureForUnknownAndWrong) {
  Create("alice", false, "right-password");
  EXPECT_TRUE(AuthenticateUser("alice", "right-password"));
  EXPECT_EQ(AuthenticateUser("alice", "wrong-password").error().text(), "invalid password");
  EXPECT_EQ(AuthenticateUser("alice", "").error().text(), "invalid password");
  // An unknown name gives the same text as a wrong password, so the answer does not reveal which
  // accounts exist.
  EXPECT_EQ(AuthenticateUser("nobody", "right-password").error().text(), "invalid password");
}

TEST_P(UserTest, StoredHashesOfOtherToolsSignIn) {
  const User u = Create("alice", false);
  // Writing the column directly bypasses HashPassword, which makes $2a$ hashes, so the $2y$ and
  // $2b$ forms reach the sign-in path as another tool would leave them.
  Exec("UPDATE users SET password = ? WHERE id = ?", {kHtpasswd2y, u.common.id});
  EXPECT_TRUE(AuthenticateUser("alice", "correct horse"));
  Exec("UPDATE users SET password = ? WHERE id = ?", {kMkpasswd2b, u.common.id});
  EXPECT_TRUE(AuthenticateUser("alice", "correct horse"));
}

TEST_P(UserTest, UpdateChecksBeforeTheDatabase) {
  const User admin = Create("admin", true);
  struct Case {
    std::uint64_t revision;
    UserChanges changes;
  };
  UserChanges name_spaces;
  name_spaces.username = "   ";
  UserChanges name_tab;
  name_tab.username = "a\tb";
  UserChanges name_c1;
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
  // unsplit, \x85b would be read as a single escape. The bytes c2 85 are the UTF-8 form of a
  // control character.
  name_c1.username =
      "a\xc2\x85"
      "b";  // U+0085
  UserChanges short_pw;
  short_pw.password = "1234567";
  UserChanges long_pw;
  long_pw.password = std::string(73, 'x');
  UserChanges flag;
  flag.is_admin = true;
  // The first two cases carry a valid change with a bad revision: 0 lies below the first revision,
  // and 9223372036854775807 is the largest signed 64-bit value, with no successor in that type.
  // The others pass the account's real revision 1, so the change is at fault, including the one
  // that changes nothing.
  const Case cases[] = {{0, flag},          {9223372036854775807ULL, flag},
                        {1, UserChanges{}}, {1, name_spaces},
                        {1, name_tab},      {1, name_c1},
                        {1, short_pw},      {1, long_pw}};
  for (const auto& c : cases) {
    auto r = UpdateUser(admin.common.id, admin.common.id, c.revision, c.changes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid user update");
  }
}

TEST_P(UserTest, UpdateRevisionsAndSessionVersion) {
  const User admin = Create("admin", true);
  const User bob = Create("bob", false);
  UserChanges pw;
  pw.password = "12345678";
  // Bob's revision goes 1, 2, 3, 4 through the password, flag and rename updates. Of these, the
  // password and flag results show that session_version rises with a new password (0 to 1) and
  // stays put when only the flag changes.
  auto u1 = UpdateUser(admin.common.id, bob.common.id, 1, pw);
  ASSERT_TRUE(u1) << u1.error().text();
  EXPECT_EQ(u1->revision, 2u);
  EXPECT_EQ(u1->session_version, 1u);
  EXPECT_TRUE(AuthenticateUser("bob", "12345678"));

  UserChanges flag;
  flag.is_admin = true;
  auto u2 = UpdateUser(admin.common.id, bob.common.id, 2, flag);
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->revision, 3u);
  EXPECT_EQ(u2->session_version, 1u);
  EXPECT_TRUE(u2->is_admin);

  // The same revision twice: the second loses.
  auto stale = UpdateUser(admin.common.id, bob.common.id, 2, flag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "user revision has changed");

  UserChanges rename;
  // Two leading spaces make this a different name from "admin", so the rename succeeds. Without
  // them it collides with the existing account.
  rename.username = "  admin";
  auto renamed = UpdateUser(admin.common.id, bob.common.id, 3, rename);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->username, "  admin");
  rename.username = "admin";
  auto taken = UpdateUser(admin.common.id, bob.common.id, 4, rename);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "user already exists");

  auto missing = UpdateUser(admin.common.id, 999, 1, flag);
  EXPECT_EQ(missing.error().text(), "user not found");
}

TEST_P(UserTest, OnlyAdministratorsUpdateAndOwnersRotate) {
  const User admin = Create("admin", true);
  const User bob = Create("bob", false);
  const User carol = Create("carol", false);
  UserChanges flag;
  flag.is_admin = true;
  EXPECT_EQ(UpdateUser(bob.common.id, bob.common.id, 1, flag).error().text(), "administrator privileges required");
  // An actor id that matches no account gets the same refusal as an ordinary user, not "user not
  // found".
  EXPECT_EQ(UpdateUser(12345, bob.common.id, 1, flag).error().text(), "administrator privileges required");
  // The refused updates above left bob at revision 1, so 1 is still right here. Owners may rotate
  // their own token, and doing so raises the revision like other updates.
  auto rotated = RotateUserToken(bob.common.id, bob.common.id, 1);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_NE(rotated->token, bob.token);
  EXPECT_EQ(rotated->revision, 2u);
  EXPECT_FALSE(GetUserByToken(bob.token)) << "the old token stops working";
  // Carol's revision is right, so the refusal rests on the actor alone; the administrator succeeds
  // next with the same arguments.
  EXPECT_EQ(RotateUserToken(bob.common.id, carol.common.id, 1).error().text(), "administrator privileges required");
  EXPECT_TRUE(RotateUserToken(admin.common.id, carol.common.id, 1));
}

TEST_P(UserTest, LastAdministratorRules) {
  const User admin = Create("admin", true);
  UserChanges demote;
  demote.is_admin = false;
  // Demotion, deletion and the check made ahead of a deletion must agree, or an account could be
  // removed by one route and not by another.
  EXPECT_EQ(UpdateUser(admin.common.id, admin.common.id, 1, demote).error().text(),
            "cannot remove the last administrator");
  EXPECT_EQ(DeleteUserByID(admin.common.id).error().text(), "cannot remove the last administrator");
  EXPECT_EQ(CheckUserDeletion(admin.common.id).error().text(), "cannot remove the last administrator");

  // A second administrator without token and password is no usable one.
  const User other = Create("other", true);
  // Being flagged as administrator is not enough. The account must have some way to sign in, and
  // this one has neither token nor password left.
  Exec("UPDATE users SET token = '', password = '' WHERE id = ?", {other.common.id});
  EXPECT_EQ(DeleteUserByID(admin.common.id).error().text(), "cannot remove the last administrator");

  // With a password again it is usable, unless password login is off.
  Exec("UPDATE users SET password = 'x' WHERE id = ?", {other.common.id});
  // The check only reports: the administrator is still there for the real deletion further down.
  EXPECT_TRUE(CheckUserDeletion(admin.common.id));
  Settings oauth_only = settings_;
  oauth_only.oauth_only = true;
  Reopen(oauth_only);
  // With oauth_only set, the other account's password no longer counts, and its token is still
  // empty, so the first administrator is the last usable one again.
  EXPECT_EQ(CheckUserDeletion(admin.common.id).error().text(), "cannot remove the last administrator");
  Reopen(settings_);
  EXPECT_TRUE(DeleteUserByID(admin.common.id));
  EXPECT_EQ(DeleteUserByID(admin.common.id).error().text(), "user not found");
}

TEST_P(UserTest, IndependentRecoveryAdministrator) {
  Settings oidc = settings_;
  oidc.oidc_admin_groups = true;
  Reopen(oidc);
  const User local = Create("local", true);
  const User linked = Create("linked", true);
  // Once linked to a provider identity, this administrator no longer counts as an independent
  // local one, although the flag stays set.
  Exec("UPDATE users SET o_auth_id = 'oidc|1' WHERE id = ?", {linked.common.id});
  UserChanges demote;
  demote.is_admin = false;
  EXPECT_EQ(UpdateUser(local.common.id, local.common.id, 1, demote).error().text(),
            "cannot remove the last independent local recovery administrator");
  // The linked administrator can be demoted because the local one remains. The reverse was refused
  // above, even though two administrators existed.
  EXPECT_TRUE(UpdateUser(local.common.id, linked.common.id, 1, demote));
}

TEST_P(UserTest, SyncOAuthAdmin) {
  auto u = CreateOAuthUser("carol", "oidc|9");
  ASSERT_TRUE(u);
  // A flag that already matches writes nothing, so the revision stays at 1. A repeated sign-in
  // therefore does not make a revision held elsewhere stale; only the real change below raises it
  // to 2.
  auto same = SyncOAuthAdmin("oidc|9", false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
  auto promoted = SyncOAuthAdmin("oidc|9", true);
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(promoted->is_admin);
  EXPECT_EQ(promoted->revision, 2u);
  EXPECT_EQ(SyncOAuthAdmin("", true).error().text(), "user not found");
  EXPECT_EQ(SyncOAuthAdmin("oidc|none", true).error().text(), "user not found");
}

TEST_P(UserTest, ListUsersPages) {
  const User a = Create("a", false);
  const User b = Create("b", false);
  const User c = Create("c", false);
  // The second argument is the id after which the page starts and the third the page size, with
  // rows in id order. Passing the last id of one page yields the next. A size of 0 gives no rows
  // and -1 sets no limit.
  auto first = ListUsers("", 0, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].common.id, a.common.id);
  EXPECT_EQ((*first)[1].common.id, b.common.id);
  EXPECT_TRUE((*first)[0].token.empty()) << "only the listed columns are filled";
  EXPECT_TRUE(ListUsers("", c.common.id, 2)->empty());
  EXPECT_TRUE(ListUsers("", 0, 0)->empty());
  EXPECT_EQ(ListUsers("", 0, -1)->size(), 3u);
  auto named = ListUsers("b", 0, -1);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].username, "b");
}

TEST_P(UserTest, RulesText) {
  const User u = Create("alice", false);
  EXPECT_EQ(*GetUserRulesJSON(u.common.id), "{}");
  ASSERT_TRUE(SaveUserRulesJSON(u.common.id, R"({"skip":["x"]})"));
  EXPECT_EQ(*GetUserRulesJSON(u.common.id), R"({"skip":["x"]})");
  // Saving rules leaves the account's revision alone, so it does not invalidate an account update
  // prepared at the same time.
  EXPECT_EQ(GetUserByID(u.common.id)->revision, 1u);
  EXPECT_EQ(SaveUserRulesJSON(999, "{}").error().text(), "user not found");
  EXPECT_EQ(GetUserRulesJSON(999).error().text(), "user not found");
}

TEST_P(UserTest, AdministratorAvailability) {
  Settings off = settings_;
  off.user_handling = false;
  // An empty text means there is nothing to warn about, as here with user handling off, when no
  // administrator is needed. A missing administrator comes back as a warning in a successful
  // result.
  EXPECT_EQ(*CheckAdministratorAvailability(off), "");
  auto none = CheckAdministratorAvailability(settings_);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, ::testing::StartsWith("No usable administrator is available."));
  EXPECT_THAT(*none, ::testing::Not(HasSubstr("OIDC")));
  Create("admin", true);
  EXPECT_EQ(*CheckAdministratorAvailability(settings_), "");
  Settings oidc = settings_;
  oidc.oidc_admin_groups = true;
  // Without a WHERE clause this links the one account present, so no administrator independent of
  // the provider is left.
  Exec("UPDATE users SET o_auth_id = 'oidc|1'");
  auto w = CheckAdministratorAvailability(oidc);
  ASSERT_TRUE(w);
  EXPECT_THAT(*w, ::testing::StartsWith("No independent local recovery administrator is available."));
  // With the database gone the answer is unknown, which must surface as an error and not as an
  // empty, reassuring text.
  ResetDB();
  EXPECT_EQ(CheckAdministratorAvailability(settings_).error().text(),
            "cannot verify administrator availability: database unavailable");
}

TEST_P(UserTest, StatementLogNeverShowsSecrets) {
  // The statement log goes to standard output.
  Settings debug = settings_;
  debug.debug_sql = true;
  Reopen(debug);
  ::testing::internal::CaptureStdout();
  auto u = CreateUser("alice", "hunter2-password", true);
  ASSERT_TRUE(u);
  (void)GetUserByToken(u->token);
  UserChanges pw;
  pw.password = "another-password";
  (void)UpdateUser(u->common.id, u->common.id, 1, pw);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Proves that the log was on and captured. Without this, the checks below would pass on empty
  // output.
  EXPECT_THAT(out, HasSubstr("INSERT INTO users"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(u->token)));
  // Covers the hash of the changed password as well, which the test does not hold. The last check
  // covers the hash stored at creation.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("$2a$")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(u->password)));
}

VESKO_STORE_TEST_SUITE(UserTest);

}  // namespace
}  // namespace vesko::server::model
