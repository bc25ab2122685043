// Browser sessions of the web application.
#ifndef VESKO_SERVER_MODEL_WEB_SESSION_H_
#define VESKO_SERVER_MODEL_WEB_SESSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::model {

struct WebSession {
  std::uint64_t id = 0;
  std::string token_hash;  // the hash of the session token; the token is not stored
  std::string data;        // the encoded session values
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
  TimePoint expires_at = kZeroTime;
};

// "web session not found"
extern const Error ErrWebSessionNotFound;

Status CreateWebSession(const WebSession& session);
// The session with that token hash. A missing or expired session (expiry at
// or before now) is ErrWebSessionNotFound.
Result<WebSession> GetWebSession(std::string_view token_hash);
// The session with that token hash whatever its expiry, so that a reader
// can delete an expired row on sight; ErrWebSessionNotFound when none.
Result<WebSession> FindWebSession(std::string_view token_hash);
Status UpdateWebSession(std::string_view token_hash, std::string_view data, TimePoint expires_at);
Status DeleteWebSession(std::string_view token_hash);
// Deletes every session whose expiry is at or before `now`.
Status DeleteExpiredWebSessions(TimePoint now);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_WEB_SESSION_H_
