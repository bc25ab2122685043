/*
 * Wires the search handlers into the caller's endpoint table.
 */
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

void InstallSearchEndpoints(std::vector<Endpoint>& table) {
  // WebSocket upgrades arrive here too, as GETs without query text.
  SetHandler(table, "GET", "/search", serveSearch);
  SetHandler(table, "GET", "/suggest", serveSuggest);
  AddAppRoute(table, "GET", "/opensearch.xml", serveOpensearch);
}

}  // namespace vesko::server::webserver
