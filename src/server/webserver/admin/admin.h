// Administrative endpoints of the web server that need nothing of the
// runtime: the read-only diagnostics.
#ifndef VESKO_SERVER_WEBSERVER_ADMIN_ADMIN_H_
#define VESKO_SERVER_WEBSERVER_ADMIN_ADMIN_H_

#include <vector>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// GET /api/diagnostics: the index checks of the request's configuration
// against its indexer, then the extractor checks, as one JSON array. A
// failing check is reported, never answered with an error status.
void serveDiagnostics(WebContext& ctx);

// Installs the handlers above into `table`.
void InstallAdminEndpoints(std::vector<Endpoint>& table);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_ADMIN_ADMIN_H_
