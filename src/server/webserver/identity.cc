// Who is calling: the reverse-proxy header, the browser session or the
// access token in user mode; the token or a token-login session in token
// mode. Also the request's session and the serving generation's identity.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "logging/log.h"
#include "server/model/user.h"
#include "server/model/user_rules.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// Used for its address, which is unique in the process; the value 0 is not read.
const char kServingGenerationKey = 0;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The last step of all three ways to be recognised in user mode. The actor is built by the caller
// because it records which way was taken.
void identifyUser(WebContext& ctx, const model::User& user, ConfigurationActor actor) {
  ctx.UserID = user.common.id;
  ctx.Username = user.username;
  ctx.IsAdmin = user.is_admin;
  ctx.settingsActor = std::move(actor);
  ctx.Authenticated = true;
  // Rules that no longer parse leave the request on the configuration's.
  if (auto rules = model::OwnRules(user)) {
    // Must come before the move below: LayeredRules still reads the user's own rules here. The
    // configuration's rules are optional, and null stands for none.
    ctx.userRules = config::LayeredRules(*rules, ctx.Config->rules ? &*ctx.Config->rules : nullptr);
    ctx.ownRules = std::move(*rules);
  }
}

std::array<std::uint8_t, 32> sha256Of(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// A function-local static is built on first use, so the version can be set or read during static
// initialisation as well. Access is not locked, so set it before other threads read it.
std::string& programVersion() {
  static std::string v = "unknown";
  return v;
}

}  // namespace

void SetProgramVersion(std::string version) { programVersion() = std::move(version); }
const std::string& ProgramVersion() { return programVersion(); }

bool accessTokenMatches(std::string_view presented, std::string_view configured) {
  // Without this check an unset token would match a request that presents none, as two empty texts
  // have the same digest.
  if (configured.empty() || presented.empty()) return false;
  // Digests first: equal lengths, and the time taken tells nothing of
  // where the texts differ.
  const auto a = sha256Of(presented);
  const auto b = sha256Of(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decides whether the peer address, "ip:port" or "[ip]:port", belongs to this machine. Text that
// parses as neither IPv4 nor IPv6 counts as remote.
bool loopbackPeer(const httpd::Request& r) {
  std::string_view addr = r.remote_address;
  if (addr.empty()) return true;  // the Unix socket
  std::string host;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(addr.substr(1, close - 1));
  } else {
    host = std::string(addr.substr(0, addr.rfind(':')));
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
    return std::memcmp(buf, kMapped4, 12) == 0 && buf[12] == 127;
  }
  return false;
}

// Keeps the token's digest, not its text. Token mode has no user and passes null, which leaves the
// user fields at their defaults.
ConfigurationActor configurationTokenActor(const model::User* user, std::string_view token) {
  ConfigurationActor actor;
  actor.token = sha256Of(token);
  if (user != nullptr) {
    actor.userID = user->common.id;
    actor.userRevision = user->revision;
  }
  return actor;
}

// Without a store the request gets one in-memory session, created on first call and owned by ctx,
// so later calls see the same values. It cannot be kept: saveSession fails in that case.
Result<session::Session*> requestSession(WebContext& ctx) {
  if (ctx.sessionStore) return ctx.sessionStore->Get(ctx.sessions, *ctx.Request, session::kCookieName);
  if (!ctx.unsavedSession) {
    ctx.unsavedSession = std::make_unique<session::Session>();
    ctx.unsavedSession->name = std::string(session::kCookieName);
  }
  return ctx.unsavedSession.get();
}

Status saveSession(WebContext& ctx, session::Session& s) {
  if (!ctx.sessionStore) return Fail("session store is not available");
  return ctx.sessionStore->Save(*ctx.Response, s);
}

// Tries the proxy header, then the session, then the access token, and stops at the first that
// yields a user. A header that is blank, comes from a remote peer or leads to no user falls
// through to the session.
void populateUserContext(WebContext& ctx) {
  const httpd::Request& r = *ctx.Request;
  const std::string& header = ctx.Config->server.proxy_auth_header;
  if (!header.empty()) {
    const std::string_view name = trimSpace(r.headers.Get(header));
    if (!name.empty() && !loopbackPeer(r)) {
      // Only a proxy on this machine can vouch for a name; a header from
      // anywhere else is someone's claim.
      logging::Warn()
          .Str("Header", header)
          .Str("RemoteAddr", r.remote_address)
          .Msg("Ignoring the reverse-proxy user header from a non-loopback peer");
    } else if (!name.empty()) {
      auto user = model::GetUser(name);
      if (!user) {
        user = model::CreateProxyUser(name);
        // A concurrent first request may have created it meanwhile.
        if (!user) user = model::GetUser(name);
      }
      if (user) {
        ConfigurationActor actor;
        actor.userID = user->common.id;
        actor.userRevision = user->revision;
        actor.proxy = true;
        identifyUser(ctx, *user, std::move(actor));
        return;
      }
    }
  }

  auto s = requestSession(ctx);
  if (!s) return;  // anonymous; the token is not tried either
  const session::SessionValues& values = (*s)->values;
  if (auto id = session::UintValue(values, session::kUserID); id && *id != 0) {
    if (auto user = model::GetUserByID(*id)) {
      const auto version = session::UintValue(values, session::kUserSessionVersion);
      const bool absent = values.find(session::kUserSessionVersion) == values.end();
      // A session counts while its version equals the user's, so raising the user's version from 0
      // to 1 ends the sessions saved under 0. A missing entry is read as version 0, but an entry
      // that is present and not an unsigned number is refused.
      if ((version && *version == user->session_version) || (absent && user->session_version == 0)) {
        ConfigurationActor actor;
        actor.userID = user->common.id;
        actor.userRevision = user->revision;
        actor.session = session::sessionTokenHash((*s)->id);
        identifyUser(ctx, *user, std::move(actor));
        return;
      }
    }
  }

  const std::string token = requestAccessToken(r);
  if (token.empty()) return;
  auto user = model::GetUserByToken(token);
  if (!user) return;
  identifyUser(ctx, *user, configurationTokenActor(&*user, token));
}

// Sets no user, as token mode has none. The presented token goes first, so a request carrying the
// right one does not load a session.
void populateTokenContext(WebContext& ctx) {
  const std::string& configured = ctx.Config->app.access_token;
  const std::string token = requestAccessToken(*ctx.Request);
  if (accessTokenMatches(token, configured)) {
    ctx.Authenticated = true;
    ctx.settingsActor = configurationTokenActor(nullptr, token);
    return;
  }
  auto s = requestSession(ctx);
  if (!s || !ctx.sessionStore) return;
  // The configured token is passed along so that the session is judged against the present one,
  // not merely by having logged in once.
  if (ctx.sessionStore->tokenAuthenticated(**s, configured)) {
    ctx.Authenticated = true;
    ctx.settingsActor = ConfigurationActor{};
    ctx.settingsActor.session = session::sessionTokenHash((*s)->id);
  }
}

void SetServingGeneration(httpd::Request& r, std::shared_ptr<const std::string> authID) {
  // The cast drops const to fit the request's value slot; ServingGeneration reads it back as
  // const, so the shared string stays unmodified.
  r.SetValue(&kServingGenerationKey, std::const_pointer_cast<std::string>(std::move(authID)));
}

// The view points into the string held by the request and is good only as long as the request
// keeps that value. It is empty when nothing was set.
std::string_view ServingGeneration(const httpd::Request& r) {
  auto v = r.Value(&kServingGenerationKey);
  return v ? std::string_view(*static_cast<const std::string*>(v.get())) : std::string_view();
}

void recordConfigurationLogin(WebContext& ctx, session::Session& s, std::string_view method) {
  const std::string_view id = ServingGeneration(*ctx.Request);
  // Without a generation there is nothing to tie the login to, and both entries are left as they
  // are.
  if (id.empty()) return;
  s.values.insert_or_assign(std::string(session::kConfigurationLogin), std::string(id));
  s.values.insert_or_assign(std::string(session::kConfigurationLoginMethod), std::string(method));
}

}  // namespace vesko::server::webserver
