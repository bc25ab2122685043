// The web server's request pipeline: the endpoint table, the per-request
// context every handler receives, the chain of checks each route is wrapped
// in, the body readers and the replies shared by all handlers.
//
// Order of a request, outermost first: request log, "/health", base path,
// browser-extension CORS, router, route handler (configuration copy,
// caller, session), no-store, authentication, body limit, CSRF, handler.
#ifndef VESKO_SERVER_WEBSERVER_WEBSERVER_H_
#define VESKO_SERVER_WEBSERVER_WEBSERVER_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/config.h"
#include "platform/httpd/httpd.h"
#include "server/session/session.h"

namespace vesko::server::indexer {
class Indexer;
}
namespace vesko::server::model {
struct User;
}

namespace vesko::server::webserver {

namespace httpd = ::vesko::platform::httpd;

class ConfigReloader;

// The caller as the settings API recognises it; two actors are the same
// caller when every field is equal.
struct ConfigurationActor {
  std::uint64_t userID = 0;
  std::uint64_t userRevision = 0;
  std::string session;                 // token hash of the session cookie
  std::array<std::uint8_t, 32> token{};  // SHA-256 of the presented token
  bool proxy = false;
  friend bool operator==(const ConfigurationActor&, const ConfigurationActor&) = default;
};

// A multipart/form-data body: its text fields and its files.
struct MultipartPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string contentType;
  std::string data;
};
struct MultipartForm {
  std::vector<MultipartPart> parts;
  // The first plain field named `name`, or empty text.
  std::string_view Value(std::string_view name) const;
};

// One request's context, handed to every endpoint handler and wrapper.
struct WebContext {
  httpd::Request* Request = nullptr;
  httpd::ResponseWriter* Response = nullptr;
  // The configuration this request reads: the holder's published copy,
  // shared with other requests and never changed, or for the four
  // configuration-editing requests the live record.
  const config::Config* Config = nullptr;
  // The live record, for the configuration-editing requests only (null for
  // every other request); their changes are published when they release it.
  config::Config* liveConfig = nullptr;
  indexer::Indexer* Indexer = nullptr;
  std::string nonce;
  std::string csrf;
  std::uint64_t UserID = 0;
  std::string Username;
  bool IsAdmin = false;
  bool Authenticated = false;
  ConfigurationActor settingsActor;
  // The identified user's rules in force: their own lists and aliases over
  // the configuration's (config::LayeredRules).
  std::optional<config::Rules> userRules;
  // What the user's account itself sets; missing lists follow the global
  // rules. The rules endpoints edit these.
  std::optional<config::Rules> ownRules;
  ConfigReloader* reloader = nullptr;
  // Ends this request's hold on its configuration; later calls do nothing.
  std::function<void()> releaseConfig;

  // The body limit in force (set by the body-limit wrapper).
  std::int64_t bodyLimit = 0;
  // Values of the route's {name} segments.
  std::vector<std::pair<std::string, std::string>> pathValues;
  // Query and form values once parseRequestForm has run.
  std::multimap<std::string, std::string> form;
  // The URL-encoded body's values alone.
  std::multimap<std::string, std::string> postForm;
  bool formParsed = false;
  // The parts of a multipart body once the CSRF step has read it.
  std::optional<MultipartForm> multipart;

  // The session store of the current generation (null while there is
  // none) and the sessions this request has loaded from it.
  std::shared_ptr<session::DatabaseSessionStore> sessionStore;
  session::RequestSessions sessions;
  // The session of a request served without a store.
  std::unique_ptr<session::Session> unsavedSession;

  std::string_view PathValue(std::string_view name) const;
  // The first form value of `name`, or empty text.
  std::string_view FormValue(std::string_view name) const;
  // The first value of `name` in the URL-encoded body, or empty text.
  std::string_view PostFormValue(std::string_view name) const;

  // Answers `value` as JSON with the status already chosen (200 when none).
  void JSON(const nlohmann::ordered_json& value);
  void JSON(const nlohmann::json& value);
  // Answers `value` as JSON with `status`.
  void JSONStatus(int status, const nlohmann::ordered_json& value);
  void JSONStatus(int status, const nlohmann::json& value);
};

using EndpointHandler = std::function<void(WebContext&)>;
// A function from the request's configuration to a body limit in bytes.
using BodyLimitFn = std::function<std::int64_t(const config::Config&)>;

struct EndpointArg {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
};

struct JSONSchemaField {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  std::vector<JSONSchemaField> Fields;
};

// One entry of the endpoint table.
struct Endpoint {
  std::string Name;
  std::string Path;
  std::string Method;
  bool CSRFRequired = false;
  bool NoAuth = false;
  bool AdminOnly = false;
  bool Public = false;
  bool NoStore = false;
  EndpointHandler Handler;
  BodyLimitFn BodyLimit;  // none: 1 MiB
  // The body is a document (or documents) to analyse: the request waits for
  // room among the submissions being analysed before its body is read.
  bool Analysed = false;
  std::string Description;
  std::vector<EndpointArg> Args;
  std::vector<JSONSchemaField> JSONSchema;
  // False for a route of the web application ("/", "/static/", ...): served
  // through the same chain but not part of the API's self-description.
  bool Listed = true;
};

// The id of the companion Chrome extension.
inline constexpr std::string_view kChromeExtensionID = "ldomlhgcbkmbcjkdcpjjjbmmhidaknoe";
// The default body limit: 1 MiB.
inline constexpr std::int64_t kDefaultBodyLimit = 1 << 20;

// The process's endpoint table, built on first use (after the OAuth
// provider names are known) and never changed afterwards.
const std::vector<Endpoint>& Endpoints();
// A fresh copy of the table; tests and later start-up code may replace
// handlers in it before handing it to registerEndpoints.
std::vector<Endpoint> NewEndpointTable();

// Sets the handler of the table's entry for `method` and `path`; false when
// the table has no such entry.
bool SetHandler(std::vector<Endpoint>& table, std::string_view method, std::string_view path,
                EndpointHandler handler);
// Adds (or replaces) an unlisted route of the web application: no
// authentication, no CSRF check. `path` may end in "/" for a subtree.
void AddAppRoute(std::vector<Endpoint>& table, std::string_view method, std::string_view path,
                 EndpointHandler handler);

// `server.max_batch_body_size` MiB in bytes.
std::int64_t documentBodyLimit(const config::Config& cfg);

// --- replies ---
// 403 with an empty body.
void serve403(WebContext& ctx);
// A plain-text 500 "Internal Server Error".
void serve500(WebContext& ctx);
// A plain-text reply: "text/plain; charset=utf-8", "nosniff", the message
// and a line feed.
void writePlainText(httpd::ResponseWriter& w, int status, std::string_view message);
// For a request whose work failed because the server's stop cut it (its
// context ended: the stop closed its connection): a debug line and 503
// "server is shutting down", which nobody reads; the request failed no
// check and no store, so nothing is logged as a failure. True when that was
// the case and the request is answered.
bool answeredAsCutByStop(WebContext& ctx);
// 501 "not implemented": the handler of every entry whose endpoint is not
// built yet.
void serveNotImplemented(WebContext& ctx);
// GET /api.
void serveAPI(WebContext& ctx);

// --- bodies ---
// "http: request body too large": reading past the body limit.
extern const Error ErrRequestBodyTooLarge;
// "request body exceeds the 1 MiB limit" and the KiB and byte forms.
std::string bodyLimitMessage(std::int64_t limit);
// Answers 413 and returns true when `err` is a body-size error.
bool requestBodyTooLarge(WebContext& ctx, const Error& err);
// Decodes the body as one JSON value into `target`; on failure answers
// (413, or 400 "invalid JSON: ...") and returns false.
bool decodeRequestJSON(WebContext& ctx, nlohmann::json& target);
// Parses the query and a URL-encoded body into ctx.form; on failure
// answers (413, or 400 "invalid form: ...") and returns false.
bool parseRequestForm(WebContext& ctx);

// --- wrappers ---
EndpointHandler withRequestBodyLimit(BodyLimitFn limit, EndpointHandler next);
// Waits for room for the request's body (its declared length, or the body
// limit) among the submissions being analysed (server.max_analysis_size),
// then runs `next` holding it; answers 503 with Retry-After when no room
// comes within a while.
EndpointHandler withAnalysisAdmission(EndpointHandler next);
// How long a submission waits for room before it is refused.
inline constexpr std::chrono::milliseconds kAnalysisQueueWait{30'000};
// Sets the bytes of submissions analysed at once, and the wait for room.
void SetAnalysisLimit(std::int64_t bytes, std::chrono::milliseconds wait = kAnalysisQueueWait);
// What Retry-After tells a submission refused for want of room.
inline constexpr int kAnalysisRetryAfterSeconds = 5;
EndpointHandler withUserAuth(EndpointHandler next);
EndpointHandler withAdminAuth(EndpointHandler next);
EndpointHandler withTokenAuth(EndpointHandler next);
EndpointHandler withCSRF(EndpointHandler next);
EndpointHandler withNoStore(EndpointHandler next);

// The access token a request presents: X-Access-Token, else the rest of an
// "Authorization: Bearer " header, else empty.
std::string requestAccessToken(const httpd::Request& req);

// --- handlers of a generation ---
// What registerEndpoints builds for one generation.
struct Generation {
  httpd::Handler handler;
  std::shared_ptr<ConfigReloader> reloader;
};
Generation registerEndpoints(const config::Config& cfg, indexer::Indexer* idx,
                             const std::vector<config::Override>& overrides);
Generation registerEndpoints(const config::Config& cfg, indexer::Indexer* idx,
                             const std::vector<config::Override>& overrides, const std::vector<Endpoint>& table);

// The route handler of one route: builds the WebContext and runs `handler`.
// `holder` may be null: the request then works on `cfg` itself.
httpd::Handler createHandler(std::shared_ptr<const config::Config> cfg, indexer::Indexer* idx, EndpointHandler handler,
                             std::shared_ptr<ConfigReloader> holder);

// The request log around a generation's handler: one "WEB" line per request.
// `base_prefix` is the generation's base-path prefix (for redaction).
httpd::Handler withLogging(httpd::Handler next, std::string base_prefix);
// The logged form of a request target: on the OAuth callback the values of
// "code" and "state" read "REDACTED".
std::string loggedURL(std::string_view target, std::string_view path, std::string_view base_prefix);

// --- sessions and callers ---
// The request's session of the cookie "marvik". Without a session store
// the request has an empty session that cannot be saved.
Result<session::Session*> requestSession(WebContext& ctx);
// Saves a session of the request through the current store.
Status saveSession(WebContext& ctx, session::Session& s);

// Recognises the caller in user mode: reverse-proxy header (from loopback
// or the Unix socket only), then session, then access token.
void populateUserContext(WebContext& ctx);
// Recognises the caller in token mode: the token, or a session's
// token-login proof.
void populateTokenContext(WebContext& ctx);
// The actor of a caller that presented `token`, with or without a user.
ConfigurationActor configurationTokenActor(const model::User* user, std::string_view token);
// Whether a presented access token equals the configured one; compared in
// constant time, and false when none is configured.
bool accessTokenMatches(std::string_view presented, std::string_view configured);
// Whether the peer of `r` is a loopback address or the Unix socket.
bool loopbackPeer(const httpd::Request& r);
// Parses a multipart/form-data body into ctx.multipart. Returns false and
// writes nothing when the body is no multipart body; true on success; on
// a malformed or oversized body answers (400 "invalid form: ...", 413) and
// sets `answered`.
bool parseMultipartForm(WebContext& ctx, bool& answered);

// The identity of the runtime generation that admitted `r`, attached by
// the runtime's admission; empty for a request that did not come through
// it.
void SetServingGeneration(httpd::Request& r, std::shared_ptr<const std::string> authID);
std::string_view ServingGeneration(const httpd::Request& r);
// Records in the session which generation served a login, and how.
void recordConfigurationLogin(WebContext& ctx, session::Session& s, std::string_view method);

// The program's version as handed to the server at start ("unknown" until
// then).
void SetProgramVersion(std::string version);
const std::string& ProgramVersion();

// --- handlers ---
void serveLogin(WebContext& ctx);
void serveTokenLogin(WebContext& ctx);
void serveLogout(WebContext& ctx);
void serveProfile(WebContext& ctx);
void serveConfig(WebContext& ctx);

// Random text: 26 characters of the Base32 alphabet from a cryptographic
// source.
std::string randomText();

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_WEBSERVER_H_
