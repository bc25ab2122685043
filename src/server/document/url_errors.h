// The refusal of a web document's address.
#ifndef VESKO_SERVER_DOCUMENT_URL_ERRORS_H_
#define VESKO_SERVER_DOCUMENT_URL_ERRORS_H_

#include "base/error.h"

namespace vesko::server::document {

// "invalid URL": a web document's address that names no web page (no scheme
// or host, or a scheme other than http and https). The errors carry the
// reason ("invalid URL: missing scheme/host"); they are the client's mistake.
extern const Error ErrInvalidURL;

}  // namespace vesko::server::document

#endif  // VESKO_SERVER_DOCUMENT_URL_ERRORS_H_
