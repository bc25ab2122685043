/*
 * Answers the diagnostics request by gathering the checks of the index and of the extractor
 * configuration into one list, which goes out as a JSON array with status 200.
 * InstallAdminEndpoints() ties the handler to its route.
 */
#include "server/webserver/admin/admin.h"

#include <nlohmann/json.hpp>

#include "server/diagnostics/diagnostics.h"
#include "server/indexer/indexer.h"
#include "server/types/types.h"

namespace vesko::server::webserver {

void serveDiagnostics(WebContext& ctx) {
  std::vector<types::DiagnosticCheck> checks;
  // Without an indexer the index checks are left out and the array starts with the extractor
  // checks.
  if (ctx.Indexer != nullptr) {
    auto source = diagnostics::IndexerMetadata(*ctx.Indexer);
    checks = diagnostics::Index(*ctx.Config, *source);
  }
  // The registry built here is dropped again: the running one stays as it
  // is whatever configuration the request carries.
  if (auto registry = diagnostics::Extractors(*ctx.Config)) {
    for (auto& c : diagnostics::Dependencies(**registry)) checks.push_back(std::move(c));
  } else {
    checks.push_back({"extractors", "error", "Invalid extractor configuration; run vesko config validate on the server"});
  }
  // A default-constructed value would be written as null; starting from an array gives [] when
  // there are no checks.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : checks) out.push_back(types::ToJSON(c));
  ctx.JSONStatus(200, out);
}

void InstallAdminEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/diagnostics", serveDiagnostics);
}

}  // namespace vesko::server::webserver
