// The two search steps shared by /search, /suggest, the facets endpoint, the
// assistant tools and the web application's first page: searchIndex (aliases,
// user scope, priority patterns, then the indexer) and doSearch (searchIndex
// plus the caller's opened links, the query suggestion and the duration).
#ifndef VESKO_SERVER_WEBSERVER_SEARCH_SEARCH_H_
#define VESKO_SERVER_WEBSERVER_SEARCH_SEARCH_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/rules.h"
#include "server/indexer/search.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// Puts the handlers of /search and /suggest and the route of
// /opensearch.xml into the table.
void InstallSearchEndpoints(std::vector<Endpoint>& table);

// The most results one search may ask for; a larger limit is cut to it.
inline constexpr std::int64_t kMaxSearchLimit = 1000;

// GET /search: one search answered as JSON (a `q` or `query` parameter),
// or a WebSocket that answers one query message after another.
void serveSearch(WebContext& ctx);
// The query of the request's parameters; fails only when the `query`
// parameter is no JSON query record.
Result<indexer::Query> parseSearchQueryParams(const httpd::Request& r);
void serveSearchHTTP(WebContext& ctx, indexer::Query& query);
void serveSearchWebSocket(WebContext& ctx);
// The largest message a search WebSocket accepts, in bytes.
inline constexpr std::size_t kSearchSocketMessageLimit = 65536;

// Ties the search WebSockets that `r` opens to `sockets`: when it is
// cancelled (a generation drained or closed) they close. Without it they
// close with the connection's base context. `hold`, when set, is called once
// per socket; what it returns is kept until the socket has ended, so the
// generation that admitted the request (its indexer, its configuration
// holder) stays open while the socket still serves.
using SocketHold = std::function<std::shared_ptr<void>()>;
void SetRequestSockets(httpd::Request& r, CancelToken sockets, SocketHold hold = {});

// Searches in flight are bounded (server.max_concurrent_searches), and so
// are the bytes of answers that wait for slow or absent readers (4 MiB for
// each search the bound admits): past either bound a search waits briefly
// for its turn, first come first served, and is then refused; a search
// whose caller leaves while it waits is dropped.
//
// "too many searches at once; try again shortly".
extern const Error ErrTooManySearches;
// Sets the bound (at least 1); searches already in flight keep their turn.
void SetSearchLimit(std::int64_t limit);
// Waits for a turn. The hold ends it when the last copy goes. Fails with
// ErrTooManySearches, or with `gone`'s error once it is done (the caller
// left, the server stops). A costly query `text` (querybuilder's
// IsCostlyQuery) waits for one of the quarter of the turns (at least one)
// that such queries may hold at once, and ordinary searches go past it.
Result<std::shared_ptr<void>> AdmitSearch(const CancelToken& gone, std::string_view text = {});
// Counts an answer of `bytes` as waiting for its reader until the hold goes
// (once it is written, or its connection has ended).
std::shared_ptr<void> HoldSearchAnswer(std::size_t bytes);
// AdmitSearch for a search over HTTP; a refusal is answered with 503,
// "Retry-After: 1" and the reason, and gives none.
std::optional<std::shared_ptr<void>> admitSearchOrAnswer(WebContext& ctx, std::string_view text);
// "search ended: the caller left or the server is stopping".
extern const Error ErrSearchEnded;
// When `err` is a search's cancellation (its caller left, the server
// stops), answers 503 with "Retry-After: 1" and ErrSearchEnded and returns
// true; otherwise answers nothing.
bool answerEndedSearch(WebContext& ctx, const Error& err);

// GET /suggest: the browser's suggestions for the typed text.
void serveSuggest(WebContext& ctx);
// GET /opensearch.xml: the description that lets a browser add this
// server as a search engine.
void serveOpensearch(WebContext& ctx);
// The address a browser opens for a suggested document, a suggested
// opened link, and the web application's preview of a file.
std::string suggestionURL(const config::Config& cfg, const document::Document& doc);
std::string historySuggestionURL(const config::Config& cfg, const model::URLCount& entry);
std::string previewSuggestionURL(const config::Config& cfg, std::string_view url, std::string_view title);

// The rules in force for the request: the caller's own rules when user
// handling is on and the caller has some, else the global rules of the
// request's configuration (may be null).
const config::Rules* rulesInForce(const WebContext& ctx);
// Whether the caller's opened-link history may be used: always on a
// non-public server, else only for an authenticated caller.
bool historyAllowed(const WebContext& ctx);

// Resolves aliases of `rules` in the query text, scopes the query to `user`,
// sets the priority patterns of `rules`, cuts the limit to kMaxSearchLimit,
// and runs the indexer's Search.
Result<indexer::Results> searchIndex(indexer::Indexer& idx, indexer::Query& query, const config::Rules* rules,
                                     std::uint64_t user);
// searchIndex, then (when `history` is true) the merge of the caller's opened
// links for the typed text and the query suggestion, then the duration text.
// Errors are searchIndex's.
Result<indexer::Results> doSearch(indexer::Indexer& idx, indexer::Query& query, const config::Rules* rules,
                                  std::uint64_t user, bool history);
// Runs once what a typist's first keystroke runs, so that what the engine
// builds on first use (the case-folding table of case-insensitive patterns,
// each segment's term table of the address fields, the character tables of
// the analyzers, the search threads) is ready before the first search
// arrives. Without it every search socket of a fresh server waits for those
// on its first keystroke, all at once. A failure is left to the real
// searches to meet.
void WarmSearch(indexer::Indexer& idx);
// The duration rounded to 10 ms, in seconds, shortest decimal: "0.12 seconds".
std::string formatSearchDuration(std::chrono::nanoseconds d);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_SEARCH_SEARCH_H_
