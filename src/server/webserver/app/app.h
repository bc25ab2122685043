// The server side of the embedded web application: the application entry
// that serves the shell (with a fresh script nonce per request) for every
// client route, the prepared and stored application files, "/static/",
// "/favicon.ico", the optional run-time profiler routes and "/metrics".
#ifndef VESKO_SERVER_WEBSERVER_APP_APP_H_
#define VESKO_SERVER_WEBSERVER_APP_APP_H_

#include <string>
#include <string_view>
#include <vector>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// Puts the application's routes ("/", "/static/", "/favicon.ico", the
// profiler routes) and the handler of "/metrics" into the table.
void InstallAppEndpoints(std::vector<Endpoint>& table);

// GET / and every GET path no other route claims: 404 under "api", the
// prepared and stored application files, the web-search shortcut ("!!"),
// the redirect when nothing is found, else the shell.
void serveSPA(WebContext& ctx);
// The shell: "index.html" of the prepared files with the request's nonce in
// its Content-Security-Policy and in every "<script>" tag; never cached.
void serveIndex(WebContext& ctx);
// One application file with its media type and cache rule.
void serveStaticContent(WebContext& ctx, std::string_view path, std::string_view bytes);
// GET /static/: the embedded files as stored, with range and conditional
// requests.
void serveStatic(WebContext& ctx);
// GET /favicon.ico: the application's icon.
void serveFavicon(WebContext& ctx);
// GET /metrics: the metric set of the indexer in the exposition format the
// client accepts; 404 without one.
void serveMetrics(WebContext& ctx);
// The profiler routes under "/debug/pprof": plain-text process reports,
// symbol lookup and a CPU profile for google-pprof, guarded by the
// administrator check in user mode and by the access token in token mode.
// With `app.profiler` off the GET routes are client routes of the
// application (the shell).
void registerDebugEndpoints(std::vector<Endpoint>& table);

// The media type of a file name by its extension ("application/octet-stream"
// for an unknown one).
std::string_view appContentType(std::string_view path);
// `s` percent-encoded as a URI component: every byte but letters, digits and
// -_.!~*'() becomes "%XX".
std::string encodeURIComponent(std::string_view s);
// `template` with its first "{query}" replaced by the encoded query.
std::string webSearchURL(std::string_view search_url, std::string_view query);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_APP_APP_H_
