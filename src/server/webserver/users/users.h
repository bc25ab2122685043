// User accounts over a strict JSON API: list, create, read, change and
// delete accounts, read an account's access token and rotate tokens.
//
// Only in user mode; otherwise every handler answers
// "user_handling_disabled". Every answer is marked no-store, and every
// failure is a JSON object {"code": ..., "error": ...}. Changes carry the
// account's revision, so of two changes made from one read only the first
// succeeds; the store refuses to demote or delete the last administrator.
#ifndef VESKO_SERVER_WEBSERVER_USERS_USERS_H_
#define VESKO_SERVER_WEBSERVER_USERS_USERS_H_

#include <vector>

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// Puts this package's handlers into the endpoint table.
void InstallUserEndpoints(std::vector<Endpoint>& table);

// GET and POST /api/users.
void serveUsers(WebContext& ctx);
void serveCreateUser(WebContext& ctx);
// GET, PATCH and DELETE /api/users/{id}.
void serveUser(WebContext& ctx);
void serveUpdateUser(WebContext& ctx);
void serveDeleteUser(WebContext& ctx);
// GET and POST /api/users/{id}/token.
void serveUserToken(WebContext& ctx);
void serveRotateUserToken(WebContext& ctx);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_USERS_USERS_H_
