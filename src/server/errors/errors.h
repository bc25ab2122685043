// Closing response bodies whose close error nobody can act on.
#ifndef VESKO_SERVER_ERRORS_ERRORS_H_
#define VESKO_SERVER_ERRORS_ERRORS_H_

#include "base/error.h"

namespace vesko::server::errors {

// Logs "failed to close response body" at warning level with `err`.
void logCloseBodyFailure(const Error& err);

// Closes an HTTP response body (anything with `Status Close()`); a failure
// is logged at warning level and otherwise ignored.
template <class Body>
void LogCloseBody(Body& body) {
  if (Status st = body.Close(); !st) logCloseBodyFailure(st.error());
}

}  // namespace vesko::server::errors

#endif  // VESKO_SERVER_ERRORS_ERRORS_H_
