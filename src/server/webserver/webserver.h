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

namespace vesko::server::indexer {
class Indexer;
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

// One request's context, handed to every endpoint handler and wrapper.
struct WebContext {
  httpd::Request* Request = nullptr;
  httpd::ResponseWriter* Response = nullptr;
  // The configuration this request works on: a private copy, or for the
  // four configuration-editing requests the live record.
  config::Config* Config = nullptr;
  indexer::Indexer* Indexer = nullptr;
  std::string nonce;
  std::string csrf;
  std::uint64_t UserID = 0;
  std::string Username;
  bool IsAdmin = false;
  bool Authenticated = false;
  ConfigurationActor settingsActor;
  std::optional<config::Rules> userRules;
  ConfigReloader* reloader = nullptr;
  // Ends this request's hold on its configuration; later calls do nothing.
  std::function<void()> releaseConfig;

  // The body limit in force (set by the body-limit wrapper).
  std::int64_t bodyLimit = 0;
  // Values of the route's {name} segments.
  std::vector<std::pair<std::string, std::string>> pathValues;
  // Query and form values once parseRequestForm has run.
  std::multimap<std::string, std::string> form;
  bool formParsed = false;

  std::string_view PathValue(std::string_view name) const;
  // The first form value of `name`, or empty text.
  std::string_view FormValue(std::string_view name) const;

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
  std::string Description;
  std::vector<EndpointArg> Args;
  std::vector<JSONSchemaField> JSONSchema;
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

// Random text: 26 characters of the Base32 alphabet from a cryptographic
// source.
std::string randomText();

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_WEBSERVER_H_
