/*
 * Keeps user accounts in the `users` table and handles password and API token credentials for
 * them. Reads that return a full account go through one column list and one row reader, whose
 * positions must agree. Updates, deletions and administrator synchronisation run inside a
 * transaction that locks the table before reading, so their checks still hold when they write. A
 * revision number, raised by updates and by changes of the administrator flag, lets an update
 * detect that its caller saw an older state. Removing administrator rights by an update or a
 * deletion first passes a check that enough usable administrators remain under the current account
 * policy.
 */
#include "server/model/user.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "server/model/records.h"

namespace vesko::server::model {

namespace {

using sql::Executor;
using sql::Row;
using sql::Value;

// The exponent of the work factor: 10 means 2^10 = 1024 rounds. A bcrypt hash carries its own
// cost, so changing this affects new hashes only and stored ones still verify.
constexpr int kBcryptCost = 10;
constexpr std::size_t kMinPassword = 8;
// bcrypt reads at most 72 bytes of a password, so a longer one would be cut silently; it is
// refused instead.
constexpr std::size_t kMaxPassword = 72;
// The largest value of a signed 64-bit column. Updates refuse an expected revision at or above it,
// so the highest accepted one, 2^63 - 2, can still be raised by one without overflow.
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;  // 2^63 - 1
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kTokenLength = 26;

// ReadUser reads these columns by position, so a change of order or number here must be made there
// too. The trailing space matters, because FindUser appends the WHERE clause directly.
constexpr const char* kUserColumns =
    "SELECT id, created_at, updated_at, deleted_at, username, password, token, is_admin, rules_json, o_auth_id, "
    "session_version, revision FROM users ";

const char* const kNotFound = "user not found";

// Positions follow kUserColumns: the common fields start at 0, username is 4 and revision is 11.
Result<User> ReadUser(const Row& r) {
  User u;
  VESKO_ASSIGN_OR_RETURN(u.common, internal::ReadCommon(r, 0));
  u.username = r.Text(4);
  u.password = r.Text(5);
  u.token = r.Text(6);
  u.is_admin = r.Bool(7);
  // A NULL in the column becomes "{}", the same text that new accounts get.
  u.rules_json = r.IsNull(8) ? "{}" : std::string(r.Text(8));
  u.oauth_id = r.Text(9);
  u.session_version = r.Uint(10);
  u.revision = r.Uint(11);
  return u;
}

// The first user matching `where`; none when no row matches.
Result<std::optional<User>> FindUser(Executor& ex, const std::string& where, const sql::Params& params) {
  // Ordering by id makes the choice repeatable when several rows match: the lowest id wins.
  // `where` is pasted into the statement, so it must be fixed text, with values passed through
  // `params`.
  VESKO_ASSIGN_OR_RETURN(auto row, ex.QueryRow(kUserColumns + where + " ORDER BY id LIMIT 1", params));
  if (!row) return std::optional<User>();
  VESKO_ASSIGN_OR_RETURN(auto u, ReadUser(*row));
  return std::optional<User>(std::move(u));
}

// Lookups whose every failure reads "user not found".
Result<User> LookupUser(const std::string& where, const sql::Params& params) {
  auto db = DB();
  if (!db) return Fail(kNotFound);
  auto u = FindUser(*db, where, params);
  // The first test catches a failed query, the second a query that matched no row; callers cannot
  // tell the two apart.
  if (!u || !*u) return Fail(kNotFound);
  return std::move(**u);
}

bool HasControl(std::string_view s) {
  // C0 controls and DEL, and the C1 controls U+0080 to U+009F (encoded as
  // 0xC2 0x80 to 0xC2 0x9F).
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The length test keeps the look-ahead inside the string when 0xC2 is the last byte. For
    // example, 0xC2 0x85 (U+0085) is refused, while 0xC2 0xA0 (no-break space) passes because 0xA0
    // lies above the range.
    if (c == 0xc2 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Trimming serves only to refuse names that are empty or all spaces; the name itself is stored
// with any surrounding spaces.
bool ValidUsername(std::string_view name) { return !TrimASCIISpace(name).empty() && !HasControl(name); }

// Counts bytes, not characters: four two-byte letters such as "äöüß" make 8 bytes and pass. NUL is
// refused because the hashing call takes a C string and would stop there.
bool ValidPasswordLength(std::string_view pw) {
  return pw.size() >= kMinPassword && pw.size() <= kMaxPassword && pw.find('\0') == std::string_view::npos;
}

// The condition that makes an administrator usable under `p`.
std::string UsableCondition(const AccountPolicy& p, bool independent_only) {
  // The condition holds one placeholder, for is_admin, which the caller must bind first. COALESCE
  // makes NULL count as empty. The parentheses are needed because AND binds tighter than OR;
  // without them a non-administrator with a password would match. With password login only, the
  // result is: is_admin = ? AND (token not empty OR password not empty).
  std::string c = "is_admin = ? AND (COALESCE(token, '') <> ''";
  if (p.password_login) c += " OR COALESCE(password, '') <> ''";
  // An independent administrator needs a token or a password of their own, so a name that works
  // only through proxy login does not count.
  if (p.proxy_login && !independent_only) c += " OR COALESCE(username, '') <> ''";
  c += ")";
  if (independent_only) c += " AND COALESCE(o_auth_id, '') = ''";
  return c;
}

// `except` leaves one account out, which answers how many usable administrators would remain if it
// were gone. Its value is added after the is_admin value, in the order of the placeholders.
Result<std::int64_t> CountUsable(Executor& ex, const AccountPolicy& p, bool independent_only,
                                 std::optional<std::uint64_t> except) {
  std::string q = "SELECT count(*) FROM users WHERE " + UsableCondition(p, independent_only);
  sql::Params params{true};
  if (except) {
    q += " AND id <> ?";
    params.emplace_back(*except);
  }
  VESKO_ASSIGN_OR_RETURN(auto row, ex.QueryRow(q, params));
  return row ? row->Int(0) : 0;
}

// Succeeds at once for a user who is not an administrator, so callers need not test that first.
// The counts are taken through `ex`; pass the locked transaction if the answer must still hold at
// the following write.
Status CheckAdminRemoval(Executor& ex, const User& user) {
  if (!user.is_admin) return Ok();
  const AccountPolicy p = CurrentAccountPolicy();
  VESKO_ASSIGN_OR_RETURN(auto admins, ex.QueryRow("SELECT count(*) FROM users WHERE is_admin = ?", {true}));
  // This rule applies under every policy: with two administrators one may go, with one none may.
  if (!admins || admins->Int(0) < 2) return Fail("cannot remove the last administrator");
  if (p.user_handling) {
    VESKO_ASSIGN_OR_RETURN(auto n, CountUsable(ex, p, false, user.common.id));
    if (n == 0) return Fail("cannot remove the last administrator");
  }
  // With administrator groups in use, someone must remain who does not depend on the external
  // login. Example: A has a token and no external identity, B has a token and an external
  // identity. Removing A passes the checks above, since B is usable, but the independent count is
  // 0 and the removal is refused.
  if (p.oidc_admin_groups) {
    VESKO_ASSIGN_OR_RETURN(auto n, CountUsable(ex, p, true, user.common.id));
    if (n == 0) return Fail("cannot remove the last independent local recovery administrator");
  }
  return Ok();
}

// Runs fn in a transaction that first takes the users lock, so that the
// read-check-write sequences of updates, deletions and administrator
// synchronisation never interleave.
Status UserTransaction(const std::function<Status(sql::Tx&)>& fn) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  return db->Transaction([&](sql::Tx& tx) -> Status {
    switch (tx.dialect()) {
      case sql::Dialect::kSQLite:
        // Changes nothing but takes the write lock at once.
        VESKO_RETURN_IF_ERROR(tx.Exec("UPDATE users SET is_admin = is_admin WHERE 1 = 0"));
        break;
      case sql::Dialect::kPostgres:
        // This mode conflicts with itself and with the lock that ordinary writes take, so other
        // writers wait while plain reads go on.
        VESKO_RETURN_IF_ERROR(tx.Exec("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"));
        break;
      default:
        // An unknown dialect fails before `fn` runs, so no check or write happens without the
        // lock.
        return Fail("unknown database type");
    }
    return fn(tx);
  });
}

// Validates and builds the whole SET clause first, then checks rights and revision and writes
// under the lock. `self_service` lets an actor who is not an administrator act on their own
// account.
Result<User> UpdateUserImpl(std::uint64_t actor_id, std::uint64_t target_id, std::uint64_t expected_revision,
                            const UserChanges& ch, bool self_service) {
  const Error invalid("invalid user update");
  // New accounts start at revision 1, so 0 never names a real state.
  if (expected_revision == 0 || expected_revision >= kMaxRevision) return Fail(invalid);
  if (!ch.username && !ch.password && !ch.is_admin && !ch.regenerate_token) return Fail(invalid);
  if (ch.username && !ValidUsername(*ch.username)) return Fail(invalid);
  if (ch.password && !ValidPasswordLength(*ch.password)) return Fail(invalid);

  // Each fragment added below must append its value to `params` at the same time, since
  // placeholders are matched by order. Only fixed text goes into `set`.
  std::string set = "revision = revision + 1, updated_at = ?";
  sql::Params params{StoreNow()};
  if (ch.username) {
    set += ", username = ?";
    params.emplace_back(*ch.username);
  }
  if (ch.password) {
    // Hashing is slow on purpose; doing it before the transaction keeps the users lock short.
    VESKO_ASSIGN_OR_RETURN(auto hash, HashPassword(*ch.password));
    // A new password also raises session_version; changes of name, role or token leave it alone.
    set += ", password = ?, session_version = session_version + 1";
    params.emplace_back(Value(std::move(hash)).Secret());
  }
  if (ch.is_admin) {
    set += ", is_admin = ?";
    params.emplace_back(*ch.is_admin);
  }
  if (ch.regenerate_token) {
    VESKO_ASSIGN_OR_RETURN(auto token, GenerateAPIToken());
    set += ", token = ?";
    params.emplace_back(Value(std::move(token)).Secret());
  }
  // Must be appended last, because it fills the placeholder in the final WHERE clause.
  params.emplace_back(target_id);

  User result;
  VESKO_RETURN_IF_ERROR(UserTransaction([&](sql::Tx& tx) -> Status {
    // The actor is read under the lock, so rights that were withdrawn a moment ago no longer
    // count.
    VESKO_ASSIGN_OR_RETURN(auto actor, FindUser(tx, "WHERE id = ?", {actor_id}));
    if (!actor) return Fail("administrator privileges required");
    if (!actor->is_admin && !(self_service && actor_id == target_id)) {
      return Fail("administrator privileges required");
    }
    VESKO_ASSIGN_OR_RETURN(auto target, FindUser(tx, "WHERE id = ?", {target_id}));
    if (!target) return Fail(kNotFound);
    // Example: two editors both loaded revision 5. The first update makes it 6; the second still
    // expects 5 and fails here instead of overwriting the first.
    if (target->revision != expected_revision) return Fail("user revision has changed");
    // Only a change to false can cost an administrator, so a promotion skips the check.
    if (ch.is_admin && !*ch.is_admin) VESKO_RETURN_IF_ERROR(CheckAdminRemoval(tx, *target));
    auto n = tx.Exec("UPDATE users SET " + set + " WHERE id = ?", params);
    if (!n) {
      if (sql::IsUniqueViolation(n.error())) return Fail("user already exists");
      return Fail(n.error());
    }
    // Read again because the database computed the new revision and session version.
    VESKO_ASSIGN_OR_RETURN(auto fresh, FindUser(tx, "WHERE id = ?", {target_id}));
    if (!fresh) return Fail(kNotFound);
    result = std::move(*fresh);
    return Ok();
  }));
  return result;
}

// `condition` becomes part of the statement and must be fixed text with one placeholder for
// `value`. The row is then deleted by the id found under the lock, so the account that was checked
// is the one removed.
Status DeleteUser(const std::string& condition, const Value& value) {
  return UserTransaction([&](sql::Tx& tx) -> Status {
    VESKO_ASSIGN_OR_RETURN(auto user, FindUser(tx, "WHERE " + condition, {value}));
    if (!user) return Fail(kNotFound);
    VESKO_RETURN_IF_ERROR(CheckAdminRemoval(tx, *user));
    VESKO_RETURN_IF_ERROR(tx.Exec("DELETE FROM users WHERE id = ?", {user->common.id}));
    return Ok();
  });
}

// A hash to compare against when the user does not exist, so that an
// unknown name costs as much time as a wrong password.
const std::string& DummyHash() {
  // Computed on first use and then shared; the language makes this initialisation run once even
  // with several threads.
  static const std::string hash = [] {
    auto h = HashPassword("vesko-dummy-password");
    return h ? *h : std::string();
  }();
  return hash;
}

// Creates an ordinary account with a token but an empty password, which AuthenticateUser never
// accepts. The row is read back to obtain the id given by the database.
Result<User> InsertAccount(std::string_view username, std::string_view oauth_id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto token, GenerateAPIToken());
  const TimePoint now = StoreNow();
  VESKO_RETURN_IF_ERROR(
      db->Exec("INSERT INTO users (created_at, updated_at, username, password, token, is_admin, "
               "rules_json, o_auth_id, session_version, revision) "
               "VALUES (?, ?, ?, '', ?, ?, '{}', ?, 0, 1)",
               {now, now, username, Value(token).Secret(), false, oauth_id}));
  VESKO_ASSIGN_OR_RETURN(auto u, FindUser(*db, "WHERE username = ?", {username}));
  if (!u) return Fail(kNotFound);
  return std::move(*u);
}

}  // namespace

Result<std::string> GenerateAPIToken() {
  unsigned char buf[kTokenLength];
  // RAND_bytes reports success only with 1; on any other result the buffer must not be used.
  if (RAND_bytes(buf, sizeof(buf)) != 1) return Fail("read random bytes for an API token");
  std::string out(kTokenLength, ' ');
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (std::size_t i = 0; i < kTokenLength; ++i) out[i] = kBase32[buf[i] & 31];
  return out;
}

// Lowercase letters and the digits 0, 1, 8 and 9 are refused, and so is the empty string.
bool IsWellFormedAPIToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPassword) return Fail("password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Fail("password must not contain NUL bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the operating system.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return Fail("generate bcrypt salt");
  }
  // crypt_data is tens of kilobytes, so it lives on the heap rather than the stack. It must be
  // zeroed before its first use, and a separate one for each call keeps threads apart.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  // crypt_r may report failure by a string starting with '*' instead of a null pointer, so the
  // first character is tested too.
  if (out == nullptr || out[0] != '$') return Fail("bcrypt hashing failed");
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  // A bcrypt hash has exactly 60 characters. An empty or foreign hash is refused here, before any
  // hashing work.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")) || hash.size() != 60) {
    return false;
  }
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const std::string setting(hash);
  // The stored hash serves as the setting, since it begins with the variant, cost and salt; the
  // same password then yields the same 60 characters.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || std::strlen(out) != hash.size()) return false;
  // Compares in constant time. The length test above must come first, because this reads
  // hash.size() bytes from both sides.
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

Result<std::string> CheckAdministratorAvailability(const Settings& settings) {
  if (!settings.user_handling) return std::string();
  auto db = DB();
  if (!db) return Fail("cannot verify administrator availability: database unavailable");
  const AccountPolicy p = AccountPolicyFor(settings);
  auto usable = CountUsable(*db, p, false, std::nullopt);
  if (!usable) return Fail("cannot verify administrator availability: database query failed");
  const std::string recovery =
      "To create a recovery account, stop the server and run vesko user create --offline --admin USERNAME with "
      "this instance's configuration and data directory. Keep its API token for recovery when password login is "
      "disabled.";
  if (*usable == 0) {
    std::string w =
        "No usable administrator is available. Vesko will continue running, but administrative actions are "
        "unavailable. ";
    if (p.oidc_admin_groups)
      w += "An OIDC login with a configured administrator group can restore administrator access. ";
    return w + recovery;
  }
  // Independence matters only where administrator groups can change roles from outside; otherwise
  // one usable administrator is enough.
  if (!p.oidc_admin_groups) return std::string();
  auto independent = CountUsable(*db, p, true, std::nullopt);
  if (!independent) return Fail("cannot verify recovery administrator availability: database query failed");
  if (*independent > 0) return std::string();
  return "No independent local recovery administrator is available. Vesko will continue using OIDC login. If OIDC "
         "login is unavailable or all administrator roles are revoked, recovering administrator access may require "
         "offline account creation. " +
         recovery;
}

Result<User> CreateUser(std::string_view username, std::string_view password, bool is_admin) {
  if (!ValidUsername(username)) return Fail("invalid username");
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto existing, FindUser(*db, "WHERE username = ?", {username}));
  // Gives the early answer for a taken name, ahead of the password checks and the costly hash. It
  // does not settle a race; the insert does.
  if (existing) return Fail("user already exists");
  if (password.empty()) return Fail("password must not be empty");
  if (!ValidPasswordLength(password)) return Fail("password must be between 8 and 72 bytes");
  VESKO_ASSIGN_OR_RETURN(auto hash, HashPassword(password));
  VESKO_ASSIGN_OR_RETURN(auto token, GenerateAPIToken());
  const TimePoint now = StoreNow();
  VESKO_ASSIGN_OR_RETURN(auto n, db->Exec("INSERT INTO users (created_at, updated_at, username, password, token, "
                                          "is_admin, rules_json, o_auth_id, session_version, revision) "
                                          "VALUES (?, ?, ?, ?, ?, ?, '{}', '', 0, 1) "
                                          "ON CONFLICT (username) DO NOTHING",
                                          {now, now, username, Value(hash).Secret(), Value(token).Secret(), is_admin}));
  // Zero rows means another request took the name between the lookup and the insert.
  if (n == 0) return Fail("user already exists");
  VESKO_ASSIGN_OR_RETURN(auto u, FindUser(*db, "WHERE username = ?", {username}));
  if (!u) return Fail(kNotFound);
  return std::move(*u);
}

Result<User> CreateOAuthUser(std::string_view username, std::string_view oauth_id) {
  if (GetUser(username)) return Fail("user already exists");
  return InsertAccount(username, oauth_id);
}

Result<User> CreateProxyUser(std::string_view username) {
  if (GetUser(username)) return Fail("user already exists");
  return InsertAccount(username, "");
}

Result<User> AuthenticateUser(std::string_view username, std::string_view password) {
  // GetUser reports a failed query as a missing user, so a database failure also ends as "invalid
  // password" here.
  auto user = GetUser(username);
  if (!user) {
    (void)VerifyPassword(DummyHash(), password);
    return Fail("invalid password");
  }
  if (password.empty() || user->password.empty()) {
    // Spend a comparison all the same, so that timing does not tell an
    // account without a password from one with a wrong password.
    (void)VerifyPassword(DummyHash(), password);
    return Fail("invalid password");
  }
  if (!VerifyPassword(user->password, password)) return Fail("invalid password");
  return user;
}

Result<User> GetUser(std::string_view username) { return LookupUser("WHERE username = ?", {username}); }

// Unlike GetUser, passes database errors on, so "user not found" here really means no such row.
Result<User> GetUserByID(std::uint64_t id) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(auto u, FindUser(*db, "WHERE id = ?", {id}));
  if (!u) return Fail(kNotFound);
  return std::move(*u);
}

Result<User> GetUserByToken(std::string_view token) {
  if (!IsWellFormedAPIToken(token)) return Fail(kNotFound);
  // The second term lets the partial unique index on token serve the lookup.
  return LookupUser("WHERE token = ? AND token <> ''", {Value(token).Secret()});
}

Result<User> GetUserByOAuthID(std::string_view oauth_id) { return LookupUser("WHERE o_auth_id = ?", {oauth_id}); }

// For paging, pass the last id of one page as `after_id` of the next; 0 starts at the beginning if
// ids start at 1.
Result<std::vector<User>> ListUsers(std::string_view username, std::uint64_t after_id, int limit) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  std::string q = "SELECT id, username, is_admin, created_at, updated_at, revision FROM users WHERE id > ?";
  sql::Params params{after_id};
  if (!username.empty()) {
    q += " AND username = ?";
    params.emplace_back(username);
  }
  q += " ORDER BY id";
  // A limit of 0 is sent on and yields no rows; only negative values drop the clause.
  if (limit >= 0) {
    q += " LIMIT ?";
    params.emplace_back(limit);
  }
  std::vector<User> out;
  VESKO_RETURN_IF_ERROR(db->Query(q, params, [&](const Row& r) -> Status {
    User u;
    u.common.id = r.Uint(0);
    u.username = r.Text(1);
    u.is_admin = r.Bool(2);
    VESKO_ASSIGN_OR_RETURN(u.common.created_at, r.Time(3));
    VESKO_ASSIGN_OR_RETURN(u.common.updated_at, r.Time(4));
    u.revision = r.Uint(5);
    // Clears the default "{}", which could otherwise pass for rules read from the row.
    u.rules_json.clear();
    u.session_version = 0;
    out.push_back(std::move(u));
    return Ok();
  }));
  return out;
}

Result<User> UpdateUser(std::uint64_t actor_id, std::uint64_t target_id, std::uint64_t expected_revision,
                        const UserChanges& changes) {
  return UpdateUserImpl(actor_id, target_id, expected_revision, changes, false);
}

// Allows self service, which is harmless to roles because the patch sets nothing but the token.
Result<User> RotateUserToken(std::uint64_t actor_id, std::uint64_t target_id, std::uint64_t expected_revision) {
  UserChanges ch;
  ch.regenerate_token = true;
  return UpdateUserImpl(actor_id, target_id, expected_revision, ch, true);
}

Result<User> SyncOAuthAdmin(std::string_view oauth_id, bool is_admin) {
  // Local accounts store an empty external id, so an empty argument would match one of them and
  // change its role.
  if (oauth_id.empty()) return Fail(kNotFound);
  User result;
  VESKO_RETURN_IF_ERROR(UserTransaction([&](sql::Tx& tx) -> Status {
    VESKO_ASSIGN_OR_RETURN(auto user, FindUser(tx, "WHERE o_auth_id = ?", {oauth_id}));
    if (!user) return Fail(kNotFound);
    // With nothing to change, the row is left untouched and its revision stays valid for editors
    // who hold it.
    if (user->is_admin == is_admin) {
      result = std::move(*user);
      return Ok();
    }
    VESKO_RETURN_IF_ERROR(tx.Exec("UPDATE users SET is_admin = ?, revision = revision + 1, updated_at = ? WHERE id = ?",
                                  {is_admin, StoreNow(), user->common.id}));
    VESKO_ASSIGN_OR_RETURN(auto fresh, FindUser(tx, "WHERE id = ?", {user->common.id}));
    if (!fresh) return Fail(kNotFound);
    result = std::move(*fresh);
    return Ok();
  }));
  return result;
}

// Answers for this moment only, since no lock is taken; DeleteUserByID repeats the check under the
// lock.
Status CheckUserDeletion(std::uint64_t id) {
  VESKO_ASSIGN_OR_RETURN(auto user, GetUserByID(id));
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  return CheckAdminRemoval(*db, user);
}

Status DeleteUserByID(std::uint64_t id) { return DeleteUser("id = ?", Value(id)); }

Result<std::string> GetUserRulesJSON(std::uint64_t id) {
  auto db = DB();
  if (!db) return Fail(kNotFound);
  auto row = db->QueryRow("SELECT rules_json FROM users WHERE id = ? LIMIT 1", {id});
  if (!row || !*row) return Fail(kNotFound);
  return std::string((*row)->Text(0));
}

Status SaveUserRulesJSON(std::uint64_t id, std::string_view rules_json) {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  VESKO_ASSIGN_OR_RETURN(
      auto n, db->Exec("UPDATE users SET rules_json = ?, updated_at = ? WHERE id = ?", {rules_json, StoreNow(), id}));
  // The update doubles as the existence test: no row changed means no such id.
  if (n == 0) return Fail(kNotFound);
  return Ok();
}

}  // namespace vesko::server::model
