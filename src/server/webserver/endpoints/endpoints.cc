/*
 * Builds the table the server runs on: the bare endpoint table is made first, then each feature
 * package in turn puts its handlers into that same vector.
 */
#include "server/webserver/endpoints/endpoints.h"

#include "server/mcp/mcp.h"
#include "server/webserver/app/app.h"
#include "server/webserver/admin/admin.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/history/history.h"
#include "server/webserver/oauth/oauth.h"
#include "server/webserver/rules/rules.h"
#include "server/webserver/search/search.h"
#include "server/webserver/submit/submit.h"
#include "server/webserver/users/users.h"

namespace vesko::server::webserver {

std::vector<Endpoint> NewServingTable() {
  std::vector<Endpoint> table = NewEndpointTable();
  InstallSearchEndpoints(table);
  InstallSubmissionEndpoints(table);
  InstallHistoryEndpoints(table);
  InstallRulesEndpoints(table);
  InstallDocumentEndpoints(table);
  mcp::InstallMCPEndpoint(table);
  InstallAppEndpoints(table);
  InstallAdminEndpoints(table);
  InstallUserEndpoints(table);
  oauth::InstallOAuthEndpoints(table);
  return table;
}

const std::vector<Endpoint>& ServingEndpoints() {
  // Initialised once, even when several threads call at the same time, so the reference stays
  // valid for the life of the program.
  static const std::vector<Endpoint> table = NewServingTable();
  return table;
}

}  // namespace vesko::server::webserver
