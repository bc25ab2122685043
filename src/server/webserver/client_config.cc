// GET /api/config: what the web application starts from.
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/searchschema/searchschema.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// The capability schema never changes while the program runs.
const nlohmann::ordered_json& searchCapabilities() {
  // Built on the first call and then shared. Parsing into ordered_json keeps the definition's key
  // order in the reply.
  static const nlohmann::ordered_json schema = [] {
    try {
      return nlohmann::ordered_json::parse(indexer::searchschema::CapabilitiesDefinition().MarshalJSON());
    } catch (const std::exception& e) {
      logging::Error().Str("error", e.what()).Msg("failed to encode the search capabilities");
      // The empty object is kept for the life of the process; the reply still has its "search"
      // key.
      return nlohmann::ordered_json::object();
    }
  }();
  return schema;
}

}  // namespace

void serveConfig(WebContext& ctx) {
  const config::Config& cfg = *ctx.Config;
  const bool user_mode = cfg.app.user_handling;
  // Uses the same precedence as createHandler, so the mode reported is the one enforced.
  const bool token_mode = !user_mode && !cfg.app.access_token.empty();
  const bool public_mode = cfg.app.public_;
  const bool signed_in = ctx.UserID != 0;

  nlohmann::ordered_json out;
  if (cfg.server.expose_version) {
    out["version"] = ProgramVersion().empty() ? std::string("unknown") : ProgramVersion();
  }
  out["baseUrl"] = cfg.server.base_url;
  out["basePath"] = cfg.BasePathPrefix();
  out["wsUrl"] = cfg.WebSocketURL();
  out["title"] = cfg.app.title;
  out["subtitle"] = cfg.app.subtitle;
  out["colorScheme"] = cfg.app.color_scheme;
  out["searchUrl"] = cfg.app.search_url;
  out["openResultsOnNewTab"] = cfg.app.open_results_on_new_tab;
  out["showSuggestions"] = cfg.app.show_suggestions;
  nlohmann::ordered_json hotkeys = nlohmann::ordered_json::object();
  for (const auto& [key, action] : cfg.hotkeys.web) hotkeys[key] = action;
  out["hotkeys"] = std::move(hotkeys);
  if (user_mode) {
    out["authMode"] = "user";
    // User mode goes by the signed-in user and not by ctx.Authenticated, which token mode uses
    // below.
    out["authenticated"] = signed_in;
  } else if (token_mode) {
    out["authMode"] = "token";
    out["authenticated"] = ctx.Authenticated;
  } else {
    out["authMode"] = "none";
    out["authenticated"] = true;
  }
  out["diagnosticsAvailable"] = true;
  out["public"] = public_mode;
  if (user_mode) {
    out["canWrite"] = signed_in;
    out["canConfigure"] = signed_in && ctx.IsAdmin;
  } else if (token_mode) {
    out["canWrite"] = ctx.Authenticated;
    out["canConfigure"] = ctx.Authenticated;
  } else {
    // Without accounts or a token nobody can prove who they are, so a public instance is presented
    // as read-only to everyone.
    out["canWrite"] = !public_mode;
    out["canConfigure"] = !public_mode;
  }
  // On a public instance in token mode, a visitor without the token gets false; on a private one
  // this is true even before signing in.
  out["historyEnabled"] = !public_mode || ctx.Authenticated;
  if (!ctx.Username.empty()) out["username"] = ctx.Username;
  if (ctx.UserID != 0) out["userId"] = ctx.UserID;
  out["semanticEnabled"] = ctx.Indexer != nullptr && ctx.Indexer->SemanticSearchEnabled();
  // Zero values are left out, so the client must treat a missing key as "not set".
  if (cfg.semantic_search.semantic_weight != 0) out["semanticWeight"] = cfg.semantic_search.semantic_weight;
  if (cfg.semantic_search.similarity_threshold != 0) {
    out["similarityThreshold"] = cfg.semantic_search.similarity_threshold;
  }
  if (!cfg.server.oauth.empty()) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    // Only the provider names are sent; their settings stay on the server.
    for (const auto& [name, entry] : cfg.server.oauth) names.push_back(name);
    out["oauthProviders"] = std::move(names);
  }
  if (cfg.server.oauth_only) out["oauthOnly"] = true;
  if (cfg.app.disable_previews) out["disablePreviews"] = true;
  // Comes from the same function as the document body limit, in bytes, so the two cannot drift
  // apart.
  out["maxBatchBodyBytes"] = documentBodyLimit(cfg);
  out["search"] = searchCapabilities();
  // The answer depends on who asks, so a cached copy could show one visitor another's rights.
  ctx.Response->Header().Set("Cache-Control", "no-store");
  ctx.JSON(out);
}

}  // namespace vesko::server::webserver
