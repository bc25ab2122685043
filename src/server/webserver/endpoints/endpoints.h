// The served endpoint table: the self-described table of the web server
// with the handler of every built endpoint in place. The handler packages
// sit above the request pipeline, so they are joined here, once.
#ifndef VESKO_SERVER_WEBSERVER_ENDPOINTS_ENDPOINTS_H_
#define VESKO_SERVER_WEBSERVER_ENDPOINTS_ENDPOINTS_H_

#include <vector>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// A fresh table with every built handler installed.
std::vector<Endpoint> NewServingTable();
// The process's serving table, built on first use.
const std::vector<Endpoint>& ServingEndpoints();

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_ENDPOINTS_ENDPOINTS_H_
