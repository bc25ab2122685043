// Page submission (/api/add, /api/add_pdf) and stored document versions (/api/versions).
#ifndef VESKO_SERVER_WEBSERVER_SUBMIT_SUBMIT_H_
#define VESKO_SERVER_WEBSERVER_SUBMIT_SUBMIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/document/document.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// The document a request names by its `url` and optional `document_id`
// parameters, as the caller may see it; none otherwise.
std::optional<document::Document> requestedDocument(WebContext& ctx, std::string_view url);
// The HTML and text patches that turn `earlier` into `newer` (empty when a
// part is unchanged).
std::pair<std::string, std::string> computeDocumentDiff(const document::Document& earlier,
                                                        const document::Document& newer);
// `text` with the stored patch `diff` undone: the earlier copy.
std::string applyPatchReverse(std::string_view diff, std::string_view text);

// Puts this package's handlers into the endpoint table.
void InstallSubmissionEndpoints(std::vector<Endpoint>& table);

// POST /api/add, POST /api/add_pdf, GET /api/versions.
void serveAdd(WebContext& ctx);
void serveAddPDF(WebContext& ctx);
void serveVersions(WebContext& ctx);

// Why a submission is refused: the answer's status and, as its text, the
// error's message.
struct SubmissionRefusal {
  int status = 400;
  Error error;
};
// Clears the content-store keys, validates the document, applies the skip
// test and sets the owner; a refusal otherwise (400 validation, 406 "url
// skipped by rules").
std::optional<SubmissionRefusal> prepareDocumentSubmission(WebContext& ctx, document::Document& doc);
// The URL checks of a submitted document, with the remote-file rules;
// clears the server-owned fields of an accepted remote-file document.
Status validateAddDocument(document::Document& doc);
// Whether the rules in force exclude the document's URL (never for a
// document whose metadata sets "ignore_skip_rules" to the boolean true).
bool shouldSkipSubmission(const WebContext& ctx, const document::Document& doc);
// The value of the owner header `name` ("Public", "Target-User-ID"): the
// product's header when present at all (even empty), else the legacy one.
std::string_view documentHeader(const httpd::Request& req, std::string_view name);
// The owner an administrator names with Target-User-ID, else the caller.
std::uint64_t targetUserID(const WebContext& ctx);
// Whether the caller asks for a shared document (owner 0) with Public.
bool publicDocumentRequested(const WebContext& ctx);
// The owner of a submitted document.
std::uint64_t submittedDocumentUserID(const WebContext& ctx);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_SUBMIT_SUBMIT_H_
