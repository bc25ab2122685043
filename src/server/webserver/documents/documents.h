// Document reads, previews, facets, maintenance, batches and the favicon and file downloads.
#ifndef VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_H_
#define VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// Puts this package's handlers into the endpoint table.
void InstallDocumentEndpoints(std::vector<Endpoint>& table);

// --- read endpoints (read.cc) ---
void serveGetFacets(WebContext& ctx);
void serveGet(WebContext& ctx);
void servePreview(WebContext& ctx);
void serveExtractors(WebContext& ctx);
void serveStats(WebContext& ctx);

// --- maintenance endpoints (maintenance.cc) ---
void serveUpdateLabel(WebContext& ctx);
void serveUpdateDocuments(WebContext& ctx);
void serveDelete(WebContext& ctx);
void serveBatch(WebContext& ctx);
void serveReindex(WebContext& ctx);
void serveCleanup(WebContext& ctx);
void servePurge(WebContext& ctx);

// Replaces the save of every batch request while set (tests inject save
// failures with it); an empty function restores the real save.
void SetBatchSaveHookForTesting(std::function<Status()> hook);

// --- downloads (downloads.cc, sniff.cc) ---
void serveStoredFavicon(WebContext& ctx);
void serveFile(WebContext& ctx);

// The image type and bytes of a stored favicon: a "data:" URI (Base64 when
// a parameter says "base64" in any letter case, percent-decoded otherwise)
// or the raw image bytes. Fails with "invalid data URI" (no comma), the
// decoders' errors, or "unsupported favicon content".
Result<std::pair<std::string, std::string>> decodeFaviconDataURI(std::string_view stored);

// "image/bmp", "image/gif", "image/png", "image/x-icon", "image/jpeg" or
// "image/webp" by the signature the bytes begin with; "image/svg+xml" for an
// XML document whose first element is the namespaced svg root; else empty.
std::string faviconContentType(std::string_view bytes);

// The Content-Disposition value of a download named `name`: "attachment"
// with a quoted ASCII `filename`, plus `filename*` (UTF-8, percent-encoded)
// when the name holds anything but printable ASCII.
std::string attachmentDisposition(std::string_view name);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_H_
