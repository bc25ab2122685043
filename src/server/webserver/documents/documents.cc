/*
 * Connects the document routes to their handlers by filling entries of an endpoint table that
 * registerEndpoints later wraps in its checks. Most handlers go in behind a guard that answers 500
 * when the generation has no indexer. Installation must therefore come before registration.
 */
#include "server/webserver/documents/documents.h"

#include "logging/log.h"

namespace vesko::server::webserver {

namespace {

// Every handler here works on the generation's indexer; without one the
// request cannot be served.
EndpointHandler documentsWithIndexer(void (*handler)(WebContext&)) {
  // The indexer is looked up on each request, from the context, because none exists yet when the
  // table is filled.
  return [handler](WebContext& ctx) {
    if (ctx.Indexer == nullptr) {
      logging::Error().Msg("no indexer for document request");
      serve500(ctx);
      return;
    }
    handler(ctx);
  };
}

}  // namespace

void InstallDocumentEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/facets", documentsWithIndexer(serveGetFacets));
  SetHandler(table, "GET", "/api/document", documentsWithIndexer(serveGet));
  SetHandler(table, "GET", "/api/preview", documentsWithIndexer(servePreview));
  SetHandler(table, "GET", "/api/extractors", documentsWithIndexer(serveExtractors));
  SetHandler(table, "GET", "/api/stats", documentsWithIndexer(serveStats));
  SetHandler(table, "POST", "/api/label", documentsWithIndexer(serveUpdateLabel));
  SetHandler(table, "POST", "/api/update", documentsWithIndexer(serveUpdateDocuments));
  SetHandler(table, "POST", "/api/delete", documentsWithIndexer(serveDelete));
  SetHandler(table, "POST", "/api/batch", documentsWithIndexer(serveBatch));
  SetHandler(table, "POST", "/api/reindex", documentsWithIndexer(serveReindex));
  SetHandler(table, "POST", "/api/cleanup", documentsWithIndexer(serveCleanup));
  // This handler and the two after it are installed without the guard, so they can be called with
  // a null ctx.Indexer.
  SetHandler(table, "POST", "/api/purge", servePurge);
  SetHandler(table, "GET", "/api/favicon", serveStoredFavicon);
  SetHandler(table, "GET", "/api/file", serveFile);
}

}  // namespace vesko::server::webserver
