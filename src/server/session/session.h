// Browser sessions: a random token in the HTTP-only cookie "marvik", with
// the session's values and expiry kept in one `web_sessions` row keyed by
// the SHA-256 of the token. The token itself is never stored.
//
// One store per server generation; the request chain, caller identity, the
// login endpoints and the settings API all use the current one. Session
// objects belong to one request: the per-request cache (RequestSessions)
// makes every step of a request see and change the same object.
#ifndef VESKO_SERVER_SESSION_SESSION_H_
#define VESKO_SERVER_SESSION_SESSION_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/httpd/httpd.h"

namespace vesko::server::session {

namespace httpd = ::vesko::platform::httpd;

// The session cookie's name.
inline constexpr std::string_view kCookieName = "marvik";
// How long a session lives after its last save: 30 days.
inline constexpr int kMaxAgeSeconds = 30 * 24 * 60 * 60;

// Session value keys shared between the steps that use them.
inline constexpr std::string_view kCSRFToken = "csrf_token";
inline constexpr std::string_view kUserID = "user_id";
inline constexpr std::string_view kUserSessionVersion = "user_session_version";
inline constexpr std::string_view kTokenAuthProof = "token_auth_proof";
inline constexpr std::string_view kConfigurationLogin = "configuration_login";
inline constexpr std::string_view kConfigurationLoginMethod = "configuration_login_method";

// A session value: text or an unsigned number.
using SessionValue = std::variant<std::string, std::uint64_t>;
using SessionValues = std::map<std::string, SessionValue, std::less<>>;

// The text under `key`, or null when absent or not text.
const std::string* TextValue(const SessionValues& values, std::string_view key);
// The number under `key`, or none when absent or not a number.
std::optional<std::uint64_t> UintValue(const SessionValues& values, std::string_view key);

// The session cookie's attributes (SameSite is always Lax, Domain never
// set, Partitioned never sent).
struct CookieOptions {
  std::string path = "/";
  int maxAge = kMaxAgeSeconds;  // negative: remove the session
  bool secure = false;
  bool httpOnly = true;
};

struct Session {
  std::string name;
  // The session token; empty while the session has no row.
  std::string id;
  // The cookie's token when it is one that Defer issued and no row has
  // been written for it yet: the first save gives the row this token.
  std::string deferred;
  SessionValues values;
  // A private copy of the store's options; a handler may change them for
  // one reply (logout sets a negative max age).
  CookieOptions options;
  bool isNew = true;
};

class DatabaseSessionStore;

// The sessions one request has loaded, by name. Lives with the request.
class RequestSessions {
 private:
  friend class DatabaseSessionStore;
  struct Entry {
    std::unique_ptr<Session> session;
    std::optional<Error> err;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

class DatabaseSessionStore {
 public:
  // `secret` keys the token-login proof (a random key per store when
  // empty); `base_url` decides the Secure attribute (https only).
  DatabaseSessionStore(std::string_view secret, std::string_view base_url, int max_age_seconds);

  // The request's session of `name`: loaded on the first call, the same
  // object (or the same error) on every later call within the request.
  Result<Session*> Get(RequestSessions& cache, const httpd::Request& r, std::string_view name);
  // A session loaded from the request's cookie, or a new empty one. The
  // error reports a failed read, decode or removal of an expired row; the
  // session is returned with it.
  std::pair<std::unique_ptr<Session>, std::optional<Error>> New(const httpd::Request& r, std::string_view name);
  // Writes the session's row and sends its cookie; with a negative max age
  // deletes the row and sends a removal cookie.
  Status Save(httpd::ResponseWriter& w, Session& s);
  // Deletes the session's row and forgets its token, so that the next save
  // issues a new one; the values stay.
  Status Rotate(Session& s);
  // First contact of a client that presented no usable cookie: sends a
  // cookie of a token signed with the store's key and returns the CSRF
  // token that goes with it, without writing a row. The row is written
  // only when the client comes back with the cookie (New recognises the
  // token), so anonymous requests that keep no cookies leave nothing
  // behind.
  Result<std::string> Defer(httpd::ResponseWriter& w, Session& s);
  // The CSRF token of a deferred session's token.
  std::string deferredCSRFToken(std::string_view token) const;
  // Saves an existing session again (new expiry, cookie sent again);
  // nothing for a session without a row. A row that vanished meanwhile (a
  // concurrent logout, login or sweep) leaves the request without a
  // session rather than failing it.
  Status Refresh(RequestSessions& cache, const httpd::Request& r, httpd::ResponseWriter& w, std::string_view name);

  // HMAC-SHA256 of the access token under the store's key, in lower-case
  // hexadecimal.
  std::string tokenProof(std::string_view token) const;
  // The session holds a token-login proof of `token`.
  bool tokenAuthenticated(const Session& s, std::string_view token) const;
  // Leaves only "csrf_token" (when present) and the proof of `token`.
  void authenticateToken(Session& s, std::string_view token) const;
  // Deletes expired rows, at most once an hour.
  void maybeCleanup(TimePoint now);

  const CookieOptions& options() const { return options_; }
  // Replaces the clock (tests).
  void SetClockForTesting(std::function<TimePoint()> clock) { clock_ = std::move(clock); }

 private:
  TimePoint now() const { return clock_ ? clock_() : Now(); }
  // HMAC-SHA256 under the store's key of `purpose` followed by `data`.
  std::array<unsigned char, 32> mac(std::string_view purpose, std::string_view data) const;
  // Whether `token` carries this store's mark of a deferred session.
  bool isDeferredToken(std::string_view token) const;
  // Marks a deferred token whose row is being removed, so that it is never
  // taken as a deferred session again; retired tells.
  void retire(std::string_view token);
  bool retired(std::string_view token) const;

  CookieOptions options_;
  std::chrono::seconds maxAge_;
  std::string authKey_;
  std::function<TimePoint()> clock_;
  std::mutex cleanupMutex_;
  TimePoint nextCleanup_ = kZeroTime;  // guarded by cleanupMutex_
};

std::shared_ptr<DatabaseSessionStore> newSessionStore(std::string_view secret, std::string_view base_url,
                                                      int max_age_seconds);

// The store of the current server generation, or null.
std::shared_ptr<DatabaseSessionStore> CurrentStore();
void SetCurrentStore(std::shared_ptr<DatabaseSessionStore> store);

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
Result<std::string> newSessionToken();
// Lower-case hexadecimal SHA-256 of the token's text: a session's identity.
std::string sessionTokenHash(std::string_view token);

// The values' self-describing binary form and back.
Result<std::string> encodeSessionValues(const SessionValues& values);
Status decodeSessionValues(std::string_view data, SessionValues& values);

// Fails on padding, on characters outside the alphabet and on a length
// that no encoding has.
Result<std::string> Base64URLDecode(std::string_view text);

// A Set-Cookie value of the session cookie; an empty token gives the
// removal cookie.
std::string FormatSessionCookie(std::string_view name, std::string_view token, const CookieOptions& options,
                                TimePoint now);

}  // namespace vesko::server::session

#endif  // VESKO_SERVER_SESSION_SESSION_H_
