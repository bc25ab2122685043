// Logging in with a password or the access token, logging out, and the
// caller's profile.
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "server/model/user.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// Reads the text member `key` of a login body into `out` (empty when
// absent or null); answers 400 and returns false for a body that is not an
// object or a member that is not text.
bool loginTextField(WebContext& ctx, const nlohmann::json& body, const char* key, std::string& out) {
  // A null body counts as one with no members. `out` is not touched for an absent member, so
  // callers pass in an empty string.
  if (body.is_null()) return true;
  if (!body.is_object()) {
    writePlainText(*ctx.Response, 400, "invalid JSON: expected a JSON object");
    return false;
  }
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    writePlainText(*ctx.Response, 400, std::string("invalid JSON: ") + key + " must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The request's session with its row deleted, ready to be saved under a
// new token; null after answering 500.
session::Session* rotatedSession(WebContext& ctx) {
  auto s = requestSession(ctx);
  if (!s) {
    logging::Error().Err(s.error()).Msg("failed to load the session");
    serve500(ctx);
    return nullptr;
  }
  // Needed although a session was found: without a store requestSession still succeeds with an
  // in-memory one, and both Rotate below and serveTokenLogin's later use of the store would go
  // through a null pointer.
  if (!ctx.sessionStore) {
    serve500(ctx);
    return nullptr;
  }
  if (Status st = ctx.sessionStore->Rotate(**s); !st) {
    logging::Error().Err(st.error()).Msg("failed to rotate the session");
    serve500(ctx);
    return nullptr;
  }
  return *s;
}

// Keeps only the session's CSRF token.
session::SessionValues keptCSRF(const session::SessionValues& values) {
  // Starting from an empty set drops whatever an earlier login left behind, such as another user's
  // id.
  session::SessionValues out;
  if (auto it = values.find(session::kCSRFToken); it != values.end()) out.emplace(it->first, it->second);
  return out;
}

}  // namespace

// Works in a fixed order: check the credentials, rotate the session, fill it, save it, reply. The
// reply comes last so that a failed save can still be answered with 500.
void serveLogin(WebContext& ctx) {
  if (ctx.Config->server.oauth_only) {
    writePlainText(*ctx.Response, 403, "password login disabled, use OAuth");
    return;
  }
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  std::string username, password;
  if (!loginTextField(ctx, body, "username", username) || !loginTextField(ctx, body, "password", password)) return;
  auto user = model::AuthenticateUser(username, password);
  if (!user) {
    writePlainText(*ctx.Response, 401, "invalid credentials");
    return;
  }
  // Rotated only once the password has passed, so a failed attempt leaves the caller's session
  // alone. The token from before the login does not carry over to the logged-in session.
  session::Session* s = rotatedSession(ctx);
  if (s == nullptr) return;
  session::SessionValues values = keptCSRF(s->values);
  values.insert_or_assign(std::string(session::kUserID), user->common.id);
  // populateUserContext compares this with the user's current version on later requests; leaving
  // it out would make the session count as version 0.
  values.insert_or_assign(std::string(session::kUserSessionVersion), user->session_version);
  s->values = std::move(values);
  recordConfigurationLogin(ctx, *s, "password");
  if (Status st = saveSession(ctx, *s); !st) {
    logging::Error().Err(st.error()).Msg("failed to save the session");
    serve500(ctx);
    return;
  }
  nlohmann::ordered_json reply;
  reply["username"] = user->username;
  ctx.JSON(reply);
}

// The token-mode counterpart of serveLogin. With no token configured accessTokenMatches refuses
// everything, so each attempt ends in 401.
void serveTokenLogin(WebContext& ctx) {
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  std::string token;
  if (!loginTextField(ctx, body, "token", token)) return;
  const std::string& configured = ctx.Config->app.access_token;
  if (!accessTokenMatches(token, configured)) {
    writePlainText(*ctx.Response, 401, "invalid token");
    return;
  }
  session::Session* s = rotatedSession(ctx);
  if (s == nullptr) return;
  // The store is not null here, since rotatedSession returns null without one. The mark is made
  // against the configured token, which populateTokenContext hands to tokenAuthenticated later.
  ctx.sessionStore->authenticateToken(*s, configured);
  recordConfigurationLogin(ctx, *s, "token");
  if (Status st = saveSession(ctx, *s); !st) {
    logging::Error().Err(st.error()).Msg("failed to save the session");
    serve500(ctx);
    return;
  }
  nlohmann::ordered_json reply;
  reply["status"] = "ok";
  ctx.JSON(reply);
}

void serveLogout(WebContext& ctx) {
  auto s = requestSession(ctx);
  if (!s) {
    logging::Error().Err(s.error()).Msg("failed to load the session");
    serve500(ctx);
    return;
  }
  (*s)->values.clear();
  (*s)->options.maxAge = -1;
  // The values are emptied and maxAge made negative first, because saving in that state is how the
  // session gets removed. Without a store the save fails and logout answers 500.
  if (Status st = saveSession(ctx, **s); !st) {
    logging::Error().Err(st.error()).Msg("failed to remove the session");
    serve500(ctx);
    return;
  }
  ctx.Response->WriteHeader(200);
}

void serveProfile(WebContext& ctx) {
  ctx.Response->Header().Set("Cache-Control", "no-store");
  // Without user handling there is no profile to show, so the reply is a 200 with no body.
  if (!ctx.Config->app.user_handling) {
    ctx.Response->WriteHeader(200);
    return;
  }
  auto user = model::GetUserByID(ctx.UserID);
  if (!user) {
    // The error is told apart by its text, so rewording it in the model would turn this 403 into a
    // 500.
    if (user.error().text() == "user not found") {
      serve403(ctx);
      return;
    }
    logging::Error().Err(user.error()).Msg("failed to get current user");
    serve500(ctx);
    return;
  }
  nlohmann::ordered_json reply;
  reply["user_id"] = user->common.id;
  reply["username"] = user->username;
  reply["is_admin"] = user->is_admin;
  reply["revision"] = user->revision;
  // The program version is shown to administrators only; an empty one is replaced by "unknown".
  if (user->is_admin) reply["version"] = ProgramVersion().empty() ? std::string("unknown") : ProgramVersion();
  ctx.JSON(reply);
}

}  // namespace vesko::server::webserver
