// The application entry: the shell for every client route, the prepared and
// stored application files, and the two redirects to the configured web
// search (the "!!" shortcut, and a query that finds nothing here).
#include <string>
#include <string_view>

#include "base/percent.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/model/history.h"
#include "server/webserver/app/app.h"
#include "server/webserver/extension.h"
#include "server/webserver/query_values.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

namespace {

constexpr std::string_view kSPAScriptTag = "<script>";

std::string_view spaTrimSpace(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

void spaRedirect(WebContext& ctx, const std::string& location) {
  ctx.Response->Header().Set("Location", location);
  ctx.Response->WriteHeader(302);
}

enum class NoResultsOutcome { kServeShell, kRedirect, kFailed };

// Whether `q` finds nothing: no document in the index (a failed search
// counts as none, an invalid query never redirects) and no opened link for
// exactly this text.
NoResultsOutcome spaNoResults(WebContext& ctx, const std::string& q) {
  bool documents = false;
  if (ctx.Indexer != nullptr) {
    // A search that finds no turn among those in flight redirects nobody.
    auto turn = AdmitSearch(ctx.Request->request_context, q);
    if (!turn) return NoResultsOutcome::kServeShell;
    indexer::Query query;
    query.Text = q;
    query.Cancel = ctx.Request->request_context;
    auto found = searchIndex(*ctx.Indexer, query, rulesInForce(ctx), ctx.UserID);
    if (!found && found.error().Is(indexer::querybuilder::ErrInvalidQuery)) return NoResultsOutcome::kServeShell;
    documents = found && !found->Documents.empty();
  }
  auto links = model::GetURLsByQuery(ctx.UserID, q);
  if (!links) return NoResultsOutcome::kFailed;
  return !documents && links->empty() ? NoResultsOutcome::kRedirect : NoResultsOutcome::kServeShell;
}

}  // namespace

std::string encodeURIComponent(std::string_view s) { return PercentEncodeKeeping(s, "-_.!~*'()"); }

std::string webSearchURL(std::string_view search_url, std::string_view query) {
  std::string out(search_url);
  const std::size_t at = out.find("{query}");
  if (at != std::string::npos) out.replace(at, 7, encodeURIComponent(query));
  return out;
}

void serveSPA(WebContext& ctx) {
  std::string_view path = ctx.Request->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Unknown API paths never fall back to the application.
  if (path == "api" || path.starts_with("api/")) {
    writePlainText(*ctx.Response, 404, "404 page not found");
    return;
  }
  if (path == "index.html") {
    serveIndex(ctx);
    return;
  }
  const auto& prepared = staticFiles();
  if (auto it = prepared.find(std::string(path)); it != prepared.end()) {
    serveStaticContent(ctx, path, it->second);
    return;
  }
  // Images, fonts and the version file are served as stored. A directory of
  // the tree is no file: it falls through to the shell like any client route.
  if (!path.empty()) {
    std::string stored_path = "app/";
    stored_path += path;
    if (auto bytes = embeddedApp().Read(stored_path)) {
      serveStaticContent(ctx, path, *bytes);
      return;
    }
  }

  const std::string q(QueryValues(ctx.Request->raw_query).First("q"));
  if (q.size() >= 2 && (q.starts_with("!!") || q.ends_with("!!"))) {
    const std::string_view text = q.starts_with("!!") ? std::string_view(q).substr(2)
                                                      : std::string_view(q).substr(0, q.size() - 2);
    spaRedirect(ctx, webSearchURL(ctx.Config->app.search_url, spaTrimSpace(text)));
    return;
  }
  if (!q.empty() && ctx.Config->app.redirect_on_no_results) {
    switch (spaNoResults(ctx, q)) {
      case NoResultsOutcome::kFailed:
        serve500(ctx);
        return;
      case NoResultsOutcome::kRedirect:
        spaRedirect(ctx, webSearchURL(ctx.Config->app.search_url, q));
        return;
      case NoResultsOutcome::kServeShell:
        break;
    }
  }
  serveIndex(ctx);
}

void serveIndex(WebContext& ctx) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Cache-Control", "no-store");
  const auto& prepared = staticFiles();
  auto it = prepared.find("index.html");
  if (it == prepared.end()) {
    serve500(ctx);
    return;
  }
  const std::string& page = it->second;
  const std::string tag = "<script nonce=\"" + ctx.nonce + "\">";
  std::string body;
  body.reserve(page.size() + 4 * tag.size());
  std::size_t from = 0;
  for (std::size_t at; (at = page.find(kSPAScriptTag, from)) != std::string::npos; from = at + kSPAScriptTag.size()) {
    body.append(page, from, at - from);
    body += tag;
  }
  body.append(page, from, std::string::npos);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Security-Policy", "script-src 'strict-dynamic' 'nonce-" + ctx.nonce + "'");
  w.WriteHeader(200);
  if (Status st = w.Write(body); !st) logging::Warn().Err(st.error()).Msg("failed to write index response");
}

void serveStaticContent(WebContext& ctx, std::string_view path, std::string_view bytes) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", appContentType(path));
  w.Header().Set("Cache-Control", webUICacheControl(path));
  w.WriteHeader(200);
  if (Status st = w.Write(bytes); !st) logging::Warn().Err(st.error()).Msg("failed to write static file response");
}

}  // namespace vesko::server::webserver
