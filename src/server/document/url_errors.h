// The refusal of a web document's address.
#ifndef VESKO_SERVER_DOCUMENT_URL_ERRORS_H_
#define VESKO_SERVER_DOCUMENT_URL_ERRORS_H_

#include <string_view>

#include "base/error.h"

namespace vesko::server::document {

// "invalid URL": a web document's address that names no web page (no scheme
// or host, or a scheme other than http and https). The errors carry the
// reason ("invalid URL: missing scheme/host"); they are the client's mistake.
extern const Error ErrInvalidURL;

// Whether `url` may stand behind a link to a stored page as the index keeps
// it: a URL that parses, of the schemes "http" or "https" with a host, or
// "file" or "remote-file" (a local or a client's file). Anything else, such
// as a "javascript:" URL or one with a NUL byte, fails with an
// ErrInvalidURL error saying why, as a submission of it would.
Status CheckLinkURL(std::string_view url);

}  // namespace vesko::server::document

#endif  // VESKO_SERVER_DOCUMENT_URL_ERRORS_H_
