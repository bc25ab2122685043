#include "server/webserver/endpoints/endpoints.h"

#include "server/mcp/mcp.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/history/history.h"
#include "server/webserver/rules/rules.h"
#include "server/webserver/search/search.h"
#include "server/webserver/submit/submit.h"

namespace vesko::server::webserver {

std::vector<Endpoint> NewServingTable() {
  std::vector<Endpoint> table = NewEndpointTable();
  InstallSearchEndpoints(table);
  InstallSubmissionEndpoints(table);
  InstallHistoryEndpoints(table);
  InstallRulesEndpoints(table);
  InstallDocumentEndpoints(table);
  mcp::InstallMCPEndpoint(table);
  return table;
}

const std::vector<Endpoint>& ServingEndpoints() {
  static const std::vector<Endpoint> table = NewServingTable();
  return table;
}

}  // namespace vesko::server::webserver
