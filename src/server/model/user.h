// User accounts: creation, sign-in, lookups, revisions, administrator rules
// and per-user rules.
#ifndef VESKO_SERVER_MODEL_USER_H_
#define VESKO_SERVER_MODEL_USER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/model/db.h"
#include "server/model/history.h"

namespace vesko::server::model {

struct User {
  CommonFields common;
  std::string username;
  std::string password;  // bcrypt hash; empty for accounts without a password
  std::string token;     // API token
  bool is_admin = false;
  std::string rules_json = "{}";
  std::string oauth_id;  // empty for accounts without an external identity
  std::uint64_t session_version = 0;
  std::uint64_t revision = 1;
};

// The patch of UpdateUser; an absent field leaves the column unchanged.
struct UserChanges {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<bool> is_admin;
  bool regenerate_token = false;
};

// A warning for the runtime's log when no administrator could act (empty
// when there is none), or one of the "cannot verify ..." errors.
Result<std::string> CheckAdministratorAvailability(const Settings& settings);

Result<User> CreateUser(std::string_view username, std::string_view password, bool is_admin);
Result<User> CreateOAuthUser(std::string_view username, std::string_view oauth_id);
Result<User> CreateProxyUser(std::string_view username);

// "invalid password" both for a wrong password and for an unknown user, so
// that a caller cannot learn which names exist.
Result<User> AuthenticateUser(std::string_view username, std::string_view password);
Result<User> GetUser(std::string_view username);
Result<User> GetUserByID(std::uint64_t id);
// Malformed tokens are refused before any query.
Result<User> GetUserByToken(std::string_view token);
Result<User> GetUserByOAuthID(std::string_view oauth_id);
// Users with id > after_id (and exactly `username` when given), by id; only
// id, username, is_admin, created_at, updated_at and revision are filled.
// A negative limit means no limit.
Result<std::vector<User>> ListUsers(std::string_view username, std::uint64_t after_id, int limit);

Result<User> UpdateUser(std::uint64_t actor_id, std::uint64_t target_id, std::uint64_t expected_revision,
                        const UserChanges& changes);
Result<User> RotateUserToken(std::uint64_t actor_id, std::uint64_t target_id, std::uint64_t expected_revision);
Result<User> SyncOAuthAdmin(std::string_view oauth_id, bool is_admin);

Status CheckUserDeletion(std::uint64_t id);
Status DeleteUserByID(std::uint64_t id);

// The stored per-user rules as JSON text ("user not found" for a missing
// user); decoding and compiling them is the rules' own business.
Result<std::string> GetUserRulesJSON(std::uint64_t id);
// Stores per-user rules given as JSON text; "user not found" when no such
// user exists. The revision does not change.
Status SaveUserRulesJSON(std::uint64_t id, std::string_view rules_json);

// A new API token: 26 characters of the RFC 4648 base32 alphabet.
Result<std::string> GenerateAPIToken();
// Whether `token` has the form of an API token.
bool IsWellFormedAPIToken(std::string_view token);

// bcrypt at cost 10 ("$2a$" form); verification accepts "$2a$", "$2b$" and
// "$2y$" hashes.
Result<std::string> HashPassword(std::string_view password);
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_USER_H_
