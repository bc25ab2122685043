/*
 * Fills the route table with the application shell, stored files, profiler routes and metrics, and
 * answers the metrics request itself. The metric set is reached through the request's indexer;
 * with no indexer, or none of its metrics, the answer is a bare 404.
 */
#include <vector>

#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/metrics/metrics.h"
#include "server/webserver/app/app.h"

namespace vesko::server::webserver {

void serveMetrics(WebContext& ctx) {
  metrics::Metrics* set = ctx.Indexer != nullptr ? ctx.Indexer->Metrics() : nullptr;
  if (set == nullptr) {
    ctx.Response->WriteHeader(404);
    return;
  }
  // Content type and body come from one exposition, so they always agree.
  const metrics::Exposition exposition = set->Handle(ctx.Request->headers.Get("Accept"));
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", exposition.content_type);
  w.WriteHeader(200);
  if (Status st = w.Write(exposition.body); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write metrics response");
  }
}

void InstallAppEndpoints(std::vector<Endpoint>& table) {
  AddAppRoute(table, "GET", "/", serveSPA);
  AddAppRoute(table, "GET", "/static/", serveStatic);
  AddAppRoute(table, "GET", "/favicon.ico", serveFavicon);
  registerDebugEndpoints(table);
  SetHandler(table, "GET", "/metrics", serveMetrics);
}

}  // namespace vesko::server::webserver
