// The Model Context Protocol endpoint at /mcp and its tools for AI assistants.
#ifndef VESKO_SERVER_MCP_MCP_H_
#define VESKO_SERVER_MCP_MCP_H_

#include <vector>

#include "server/webserver/webserver.h"

namespace vesko::server::mcp {

// Puts the handlers of POST /mcp and GET /mcp (405: no server-initiated
// streams) into the endpoint table.
void InstallMCPEndpoint(std::vector<webserver::Endpoint>& table);

}  // namespace vesko::server::mcp

#endif  // VESKO_SERVER_MCP_MCP_H_
