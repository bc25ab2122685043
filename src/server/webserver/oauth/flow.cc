// The authorization-code login: GET /api/oauth sends the browser to the
// provider with a fresh state (and PKCE challenge) kept in its session;
// GET /api/oauth/callback checks and consumes that pending login, exchanges
// the code, finds or creates the account of the provider's identity, logs
// the session in and sends the browser back to a page of the application.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/percent.h"
#include "logging/log.h"
#include "server/model/user.h"
#include "server/webserver/oauth/oauth.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver::oauth {

namespace {

// These five session keys make up one pending login. serveOAuthRedirect writes them and
// serveOAuthCallback copies out what it needs and erases them, so a new key must also join the
// erase loop there, or it stays in the session when the callback stops early.
constexpr std::string_view kOAuthState = "oauth_state";
constexpr std::string_view kOAuthProvider = "oauth_provider";
constexpr std::string_view kOAuthCodeVerifier = "oauth_code_verifier";
constexpr std::string_view kOAuthReturnTo = "oauth_return_to";
constexpr std::string_view kOAuthConfiguration = "oauth_configuration";

// The pages of the web application a login may return to, below the base
// path ("" is the home page).
constexpr std::array<std::string_view, 11> kOAuthReturnPages = {
    "", "/add", "/help", "/about", "/rules", "/history", "/preview", "/profile", "/api-docs", "/settings", "/extractors"};

// An entry with nothing set counts as no entry at all.
bool oauthEntryEmpty(const config::OAuthEntry& e) {
  // A field added to config::OAuthEntry must be added here too, or an entry that sets just that
  // field is treated as absent. A true disable_pkce is enough by itself to make an entry count.
  return e.client_id.empty() && e.client_secret.empty() && e.configuration_url.empty() && e.auth_url.empty() &&
         e.token_url.empty() && e.userinfo_url.empty() && e.scopes.empty() && !e.disable_pkce &&
         e.identity_claim.empty() && e.admin_groups.empty() && e.groups_claim.empty();
}

// Null covers both a name missing from the configuration and an entry with nothing set, so the
// handlers give one answer for both. The pointer leads into cfg's own map and is valid as long as
// that entry stays there.
const config::OAuthEntry* oauthEntry(const config::Config& cfg, std::string_view name) {
  auto it = cfg.server.oauth.find(std::string(name));
  if (it == cfg.server.oauth.end() || oauthEntryEmpty(it->second)) return nullptr;
  return &it->second;
}

// The values are matched by position, so their order must follow the fields of ProviderConfig;
// swapping two of the same type would still compile. Client id, secret and scopes are left out
// because they travel in the separate requests.
ProviderConfig oauthProviderConfig(const config::OAuthEntry& e) {
  return ProviderConfig{e.auth_url, e.token_url, e.userinfo_url, e.identity_claim, e.admin_groups, e.groups_claim};
}

// Where the provider sends the browser back; registered with the provider
// as it stands, so the name is not escaped.
std::string oauthCallbackURL(const config::Config& cfg, std::string_view provider) {
  // Both handlers build the address here because OAuth requires the token request to repeat the
  // redirect URI of the authorization request exactly. The provider parameter is how the callback
  // learns which entry to use.
  return cfg.BaseURL("/api/oauth/callback") + "?provider=" + std::string(provider);
}

// The cause goes to the log and the browser gets a plain 500. An empty provider leaves that field
// out of the log line.
void oauthFailed(WebContext& ctx, const Error& err, std::string_view message, std::string_view provider) {
  auto event = logging::Error();
  event.Err(err);
  if (!provider.empty()) event.Str("provider", provider);
  event.Msg(message);
  serve500(ctx);
}

void oauthRedirectTo(WebContext& ctx, const std::string& location) {
  // The header has to be set before WriteHeader, which sends the headers off.
  ctx.Response->Header().Set("Location", location);
  ctx.Response->WriteHeader(302);
}

int oauthHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path; none for a malformed escape.
std::optional<std::string> oauthUnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A "%" needs two more characters after it. In "%7" the test is 0 + 2 >= 2, so it is
    // malformed; in "%72" it is 0 + 2 >= 3, which is false, and decoding goes on.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = oauthHexValue(s[i + 1]), lo = oauthHexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%72" this gives 7 * 16 + 2 = 114, the letter "r".
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps past the "%".
    i += 2;
  }
  return out;
}

// A path written out for a URL: unreserved characters and those that mean
// nothing special in a path stay, every other byte is escaped.
std::string oauthEscapePath(std::string_view path) { return PercentEncodeKeeping(path, "-_.~$&+,/:;=@"); }

bool oauthHasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as less than 0x20, so
    // UTF-8 text would be taken for control characters without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

// Turns 16 random bytes into 32 lowercase hex digits, which need no escaping in a URL. RAND_bytes
// reports success with 1 alone; any other result becomes an error, so no state is made from an
// unfilled buffer.
Result<std::string> generateOAuthState() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof(buf)) != 1) return Fail("read random bytes for an oauth state");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    // The high half of the byte comes first: 0xa7 is written as "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reduces a wanted return address to a page of the application, escaped and with the prefix in
// front, or to prefix + "/" when it does not qualify. It runs twice per login, on the raw
// parameter before it is stored and on the stored value in the callback, so it has to accept its
// own output.
std::string authReturnPath(std::string_view return_to, std::string_view prefix) {
  std::string fallback = std::string(prefix) + "/";
  // Browsers read "//host/x" as an address on another host and treat a backslash like a slash, so
  // both are refused before any parsing. Control characters are refused because the result ends up
  // in a Location header.
  if (return_to.empty() || return_to.front() != '/' || return_to.starts_with("//") ||
      return_to.find_first_of("\\\r\n") != std::string_view::npos || oauthHasControl(return_to)) {
    return fallback;
  }
  // A reference that begins with one "/" has no scheme, host or user
  // information; what remains is its path, query and fragment.
  std::string_view rest = return_to;
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query because a "?" after "#" belongs to the fragment:
  // "/rules#a?b" has the fragment "a?b" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  auto path = oauthUnescapePath(rest);
  // The fragment is decoded just to test its escapes; the text appended below is the one received.
  if (!path || (has_fragment && !oauthUnescapePath(fragment))) return fallback;
  std::string_view p = *path;
  // The prefix must be followed by the end or a "/". With the prefix "/find", "/findings/rules"
  // leaves "ings/rules" and falls back.
  if (p != prefix && !(p.starts_with(prefix) && p.substr(prefix.size()).starts_with("/"))) return fallback;
  p.remove_prefix(prefix.size());
  // One trailing slash is forgiven: "/history/" becomes "/history", and "/" becomes "", the home
  // page. "/history//" still ends in a slash and matches no page.
  if (p.ends_with("/")) p.remove_suffix(1);
  if (std::find(kOAuthReturnPages.begin(), kOAuthReturnPages.end(), p) == kOAuthReturnPages.end()) return fallback;
  // The path is rebuilt from its decoded form, so "/find/%72ules" comes out as "/find/rules". The
  // home page takes the fallback form, which gives "/find" and "/find/" the same result, "/find/".
  std::string out = oauthEscapePath(p.empty() ? fallback : std::string(prefix) + std::string(p));
  if (has_query && !query.empty()) {
    out.push_back('?');
    out += query;
  }
  if (has_fragment && !fragment.empty()) {
    out.push_back('#');
    out += fragment;
  }
  return out;
}

// Everything that can fail at the provider comes before the session is touched, so a failed start
// leaves an earlier pending login as it was. A session holds one pending login: a second start
// overwrites the first, whose callback then fails on its state.
void serveOAuthRedirect(WebContext& ctx) {
  const config::Config& cfg = *ctx.Config;
  if (!cfg.app.user_handling) {
    writePlainText(*ctx.Response, 403, "user handling is disabled");
    return;
  }
  const QueryValues query(ctx.Request->raw_query);
  const std::string name(query.First("provider"));
  const config::OAuthEntry* entry = oauthEntry(cfg, name);
  if (entry == nullptr) {
    writePlainText(*ctx.Response, 400, "unknown oauth provider");
    return;
  }
  // Null means that the entry is configured but no provider goes by this name.
  std::unique_ptr<Provider> provider = NewProvider(name, oauthProviderConfig(*entry));
  if (!provider) {
    writePlainText(*ctx.Response, 400, "oauth provider not available");
    return;
  }
  if (!entry->configuration_url.empty()) {
    // Preparation gets five seconds at most, so a slow provider cannot hold up the browser for
    // longer.
    CancelSource deadline = CancelSource::WithTimeout(ctx.Request->context, std::chrono::seconds(5));
    if (Status st = provider->Prepare(deadline.token(), PrepareRequest{entry->configuration_url}); !st) {
      oauthFailed(ctx, st.error(), "oauth: failed to prepare provider", name);
      return;
    }
  }
  auto state = generateOAuthState();
  if (!state) {
    serve500(ctx);
    return;
  }
  // Stays empty when the entry turns PKCE off; the authorization URL then carries no code
  // challenge.
  std::string verifier;
  if (!entry->disable_pkce) {
    auto v = NewCodeVerifier();
    if (!v) {
      serve500(ctx);
      return;
    }
    verifier = std::move(*v);
  }
  auto s = requestSession(ctx);
  if (!s) {
    logging::Error().Err(s.error()).Msg("failed to load the session");
    serve500(ctx);
    return;
  }
  session::SessionValues& values = (*s)->values;
  values.insert_or_assign(std::string(kOAuthState), *state);
  values.insert_or_assign(std::string(kOAuthProvider), name);
  // Stored even when empty. The callback tells an empty verifier, meaning a start without PKCE,
  // from a missing one, which it refuses in every case.
  values.insert_or_assign(std::string(kOAuthCodeVerifier), verifier);
  values.insert_or_assign(std::string(kOAuthReturnTo),
                          authReturnPath(query.First("return_to"), cfg.BasePathPrefix()));
  if (const std::string_view generation = ServingGeneration(*ctx.Request); !generation.empty()) {
    values.insert_or_assign(std::string(kOAuthConfiguration), std::string(generation));
  } else if (auto it = values.find(kOAuthConfiguration); it != values.end()) {
    // An earlier login's generation must not vouch for this one.
    values.erase(it);
  }
  // The state must be saved before the browser leaves, since the callback arrives as a separate
  // request and compares against the stored session.
  if (Status st = saveSession(ctx, **s); !st) {
    logging::Error().Err(st.error()).Msg("failed to save the session");
    serve500(ctx);
    return;
  }
  RedirectURIRequest request{entry->client_id, oauthCallbackURL(cfg, name), *state, entry->scopes, {}};
  request.WithPKCE(verifier);
  oauthRedirectTo(ctx, provider->GetRedirectURL(request));
}

// A wrong state or provider is refused before anything is erased, so a stray callback does not
// cancel a login still under way. Once the pending values are erased and saved, each later failure
// means starting again.
void serveOAuthCallback(WebContext& ctx) {
  const config::Config& cfg = *ctx.Config;
  if (!cfg.app.user_handling) {
    writePlainText(*ctx.Response, 403, "user handling is disabled");
    return;
  }
  const QueryValues query(ctx.Request->raw_query);
  const std::string name(query.First("provider"));
  const config::OAuthEntry* entry = oauthEntry(cfg, name);
  if (entry == nullptr) {
    writePlainText(*ctx.Response, 400, "unknown oauth provider");
    return;
  }
  auto s = requestSession(ctx);
  if (!s) {
    logging::Error().Err(s.error()).Msg("failed to load the session");
    serve500(ctx);
    return;
  }
  session::Session& sess = **s;
  const std::string* state = session::TextValue(sess.values, kOAuthState);
  // An empty stored state has to fail as well, or a callback without a state parameter would match
  // it.
  if (state == nullptr || state->empty() || *state != query.First("state")) {
    writePlainText(*ctx.Response, 400, "invalid oauth state");
    return;
  }
  const std::string* pending_provider = session::TextValue(sess.values, kOAuthProvider);
  if (pending_provider == nullptr || *pending_provider != name) {
    writePlainText(*ctx.Response, 400, "invalid oauth provider");
    return;
  }

  // From here on the pending login is used up, whatever follows.
  std::optional<std::string> verifier;
  // The values are copied because TextValue points into the session's values, and the loop below
  // erases them.
  if (const std::string* v = session::TextValue(sess.values, kOAuthCodeVerifier)) verifier = *v;
  std::string return_to, configuration;
  if (const std::string* v = session::TextValue(sess.values, kOAuthReturnTo)) return_to = *v;
  if (const std::string* v = session::TextValue(sess.values, kOAuthConfiguration)) configuration = *v;
  for (std::string_view key : {kOAuthState, kOAuthProvider, kOAuthCodeVerifier, kOAuthReturnTo, kOAuthConfiguration}) {
    if (auto it = sess.values.find(key); it != sess.values.end()) sess.values.erase(it);
  }
  // Saving before the token exchange makes the login single-use: the same callback sent again
  // finds no state, even if the exchange failed.
  if (Status st = saveSession(ctx, sess); !st) {
    logging::Error().Err(st.error()).Msg("failed to save the session");
    serve500(ctx);
    return;
  }
  // A login started while PKCE was off carries an empty verifier and is refused if the entry now
  // wants PKCE.
  if (!verifier || (verifier->empty() && !entry->disable_pkce)) {
    writePlainText(*ctx.Response, 400, "invalid oauth verifier; restart login");
    return;
  }
  const std::string code(query.First("code"));
  if (!query.First("error").empty() || code.empty()) {
    writePlainText(*ctx.Response, 400, "oauth authorization failed; restart login");
    return;
  }
  std::unique_ptr<Provider> provider = NewProvider(name, oauthProviderConfig(*entry));
  if (!provider) {
    serve500(ctx);
    return;
  }

  // One limit of ten seconds covers preparation, token exchange and user info together: if
  // preparing takes four, six remain for the other two.
  CancelSource deadline = CancelSource::WithTimeout(ctx.Request->context, std::chrono::seconds(10));
  const CancelToken cancel = deadline.token();
  // The provider object is new in each request, so what the redirect prepared has to be prepared
  // again here.
  if (!entry->configuration_url.empty()) {
    if (Status st = provider->Prepare(cancel, PrepareRequest{entry->configuration_url}); !st) {
      oauthFailed(ctx, st.error(), "oauth: failed to prepare provider", name);
      return;
    }
  }
  TokenRequest token_request{entry->client_id, entry->client_secret, code, oauthCallbackURL(cfg, name), {}};
  token_request.WithPKCE(*verifier);
  auto token_response = provider->GetToken(cancel, token_request);
  if (!token_response) {
    oauthFailed(ctx, token_response.error(), "oauth: failed to exchange token", name);
    return;
  }
  auto token_body = ReadTokenResponse(*token_response);
  if (!token_body) {
    oauthFailed(ctx, token_body.error(), "oauth: failed to read token response", {});
    return;
  }
  auto identity = provider->GetUserInfo(cancel, TokenResponse{std::move(*token_body)});
  if (!identity) {
    oauthFailed(ctx, identity.error(), "oauth: failed to get user info", name);
    return;
  }

  // The account is found by the provider's identity and not by its name, so a changed username or
  // e-mail still leads to the same account as long as the UID stays the same.
  auto user = model::GetUserByOAuthID(identity->UID);
  if (!user) {
    const std::string& username = !identity->Username.empty() ? identity->Username
                                  : !identity->Email.empty()  ? identity->Email
                                                              : identity->UID;
    user = model::CreateOAuthUser(username, identity->UID);
    // This depends on the exact error text of the model; rewording it there would switch off the
    // second attempt. With "octo" taken and the UID "github:31337", the last eight characters give
    // "octo-ub:31337". If that name is taken too, the login ends with a 500.
    if (!user && user.error().text() == "user already exists") {
      const std::string& uid = identity->UID;
      const std::string suffix = uid.size() <= 8 ? uid : uid.substr(uid.size() - 8);
      user = model::CreateOAuthUser(username + "-" + suffix, uid);
    }
    if (!user) {
      oauthFailed(ctx, user.error(), "oauth: failed to create user", name);
      return;
    }
  }
  // An absent value leaves the account's privileges alone, while a present false goes to
  // SyncOAuthAdmin just as true does. The returned account replaces user, so the session version
  // stored below is the one after synchronizing.
  if (identity->IsAdmin) {
    auto synced = model::SyncOAuthAdmin(identity->UID, *identity->IsAdmin);
    if (!synced) {
      oauthFailed(ctx, synced.error(), "oauth: failed to synchronize administrator privileges", name);
      return;
    }
    user = std::move(synced);
  }

  if (!ctx.sessionStore) {
    serve500(ctx);
    return;
  }
  // The session gets a new token at login, so the one the browser held before does not become a
  // logged-in token.
  if (Status st = ctx.sessionStore->Rotate(sess); !st) {
    logging::Error().Err(st.error()).Msg("failed to rotate the session");
    serve500(ctx);
    return;
  }
  // The values start from nothing and keep just the CSRF token; whatever an earlier login left in
  // the session is dropped.
  session::SessionValues values;
  if (auto it = sess.values.find(session::kCSRFToken); it != sess.values.end()) values.emplace(it->first, it->second);
  values.insert_or_assign(std::string(session::kUserID), user->common.id);
  values.insert_or_assign(std::string(session::kUserSessionVersion), user->session_version);
  sess.values = std::move(values);
  // A login started under an earlier configuration logs the browser in but
  // does not count as a login to the current one.
  if (const std::string_view generation = ServingGeneration(*ctx.Request);
      !generation.empty() && generation == configuration) {
    // Must follow the replacement of the values above, which would wipe the record, and precede
    // the save below. The test for an empty generation matters because two empty strings would
    // otherwise compare equal and count as a login to the current configuration.
    recordConfigurationLogin(ctx, sess, "oauth:" + name);
  }
  if (Status st = saveSession(ctx, sess); !st) {
    logging::Error().Err(st.error()).Msg("failed to save the session");
    serve500(ctx);
    return;
  }

  // The stored path is checked again against the prefix in force now. BaseURL adds the prefix
  // itself, so it is taken off first: "/find/rules?x=1" becomes "/rules?x=1". The escaped prefix
  // is compared because authReturnPath returns an escaped path.
  const std::string prefix = cfg.BasePathPrefix();
  std::string page = authReturnPath(return_to, prefix);
  const std::string escaped_prefix = oauthEscapePath(prefix);
  if (page.starts_with(escaped_prefix)) page.erase(0, escaped_prefix.size());
  oauthRedirectTo(ctx, cfg.BaseURL(page));
}

// Sets the handlers in a table made by NewEndpointTable, and has to run before that table goes to
// registerEndpoints.
void InstallOAuthEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/oauth", serveOAuthRedirect);
  SetHandler(table, "GET", "/api/oauth/callback", serveOAuthCallback);
}

}  // namespace vesko::server::webserver::oauth
