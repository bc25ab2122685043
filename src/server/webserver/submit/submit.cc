// Page submission: the browser extension's /api/add (a form or a whole
// document as JSON) and /api/add_pdf, the checks that decide whether a
// submission is taken and whose it is, and the versions of pages whose URL
// matches a versioning rule.
#include "server/webserver/submit/submit.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/quote.h"
#include "config/rules.h"
#include "config/text_util.h"
#include "korvi_index_api/batch.h"
#include "logging/log.h"
#include "platform/dmp/dmp.h"
#include "server/document/url_errors.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/model/db.h"
#include "server/model/document_version.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

namespace {

using document::DocType;
using document::Document;

bool submitEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The one engine configuration both making and applying patches use.
const platform::dmp::Engine& submitDiffEngine() {
  static const platform::dmp::Engine engine{platform::dmp::Settings{}};
  return engine;
}

std::string submitPatchText(std::string_view earlier, std::string_view newer) {
  if (earlier == newer) return {};
  const auto& engine = submitDiffEngine();
  const platform::dmp::Diffs diffs = engine.DiffSemantic(earlier, newer, true);
  return platform::dmp::PatchToText(engine.PatchMake(earlier, diffs));
}

// The first value of `name` in the request's query, when the form has not
// been parsed.
std::optional<std::string> submitQueryValue(const WebContext& ctx, std::string_view name) {
  if (ctx.formParsed) {
    auto it = ctx.form.find(std::string(name));
    if (it == ctx.form.end()) return std::nullopt;
    return it->second;
  }
  auto params = boost::urls::parse_query(ctx.Request->raw_query);
  if (!params) return std::nullopt;
  for (auto p : *params) {
    if (p.key == name) return std::string(p.has_value ? p.value : std::string());
  }
  return std::nullopt;
}

// The body's "text" value, moved out of the parsed form rather than
// copied: a page's text may be tens of MiB, and the form's copies would
// otherwise stay alive while it is indexed.
std::string submitTakeFormText(WebContext& ctx) {
  const std::string name = "text";
  auto it = ctx.postForm.lower_bound(name);
  if (it == ctx.postForm.end() || it->first != name) return {};
  std::string text = std::move(it->second);
  ctx.postForm.erase(it);
  // The form holds the body's values ahead of the query's.
  if (auto f = ctx.form.lower_bound(name); f != ctx.form.end() && f->first == name) ctx.form.erase(f);
  return text;
}

// Answers an indexing failure the way both add handlers do.
void submitAnswerAddError(WebContext& ctx, const Error& err, std::string_view url, std::string_view sensitiveLog,
                          std::string_view failureLog) {
  if (answeredAsCutByStop(ctx)) return;
  // The caller's mistakes, answered with the reason: a 500 would invite a
  // retry of the same request.
  // A file URL that no watched directory of this server admits is the
  // caller's to fix as well (an export of another machine's files, say).
  if (err.Is(indexer::ErrInvalidDocumentLanguage) || err.Is(document::ErrInvalidURL) ||
      err.Is(indexer::ErrFileURLNotAllowed)) {
    writePlainText(*ctx.Response, 400, err.text());
    return;
  }
  if (err.Is(document::ErrSensitiveData)) {
    logging::Warn().Str("URL", url).Msg(sensitiveLog);
    writePlainText(*ctx.Response, 422, document::ErrSensitiveData.text());
    return;
  }
  // An extractor that refuses a page says why (a conversation captured
  // without its turns, say): the user can act on that, so it is no 500.
  if (err.Is(extractor::ErrExtractorAborted)) {
    writePlainText(*ctx.Response, 422, err.text());
    return;
  }
  // Stored and found by searches, but the disk has not taken it yet: the
  // index saves it once it can. Accepted, not failed; the caller learns
  // that it is not yet safe on disk.
  if (err.Is(korvi::ErrBatchNotDurable)) {
    logging::Warn().Err(err).Str("URL", url).Msg("document stored; not yet saved to disk");
    writePlainText(*ctx.Response, 202, "document stored; not yet saved to disk");
    return;
  }
  // Nothing was stored: the disk is full.
  if (IsNoSpace(err)) {
    logging::Error().Err(err).Str("URL", url).Msg(failureLog);
    writePlainText(*ctx.Response, 507, "no space left on device");
    return;
  }
  logging::Error().Err(err).Str("URL", url).Msg(failureLog);
  serve500(ctx);
}

Status submitSaveVersion(const Document& stored, const std::pair<std::string, std::string>& diff) {
  return model::CreateDocumentVersion(stored.URL, stored.UserID, diff.first, diff.second);
}

}  // namespace

// --- owner headers ---

std::string_view documentHeader(const httpd::Request& req, std::string_view name) {
  const std::string primary = "X-Vesko-" + std::string(name);
  if (req.headers.Has(primary)) return req.headers.Get(primary);
  return req.headers.Get("X-Marvik-" + std::string(name));
}

std::uint64_t targetUserID(const WebContext& ctx) {
  if (ctx.Config == nullptr || !ctx.Config->app.user_handling || !ctx.IsAdmin) return ctx.UserID;
  const std::string_view value = documentHeader(*ctx.Request, "Target-User-ID");
  if (value.empty()) return ctx.UserID;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id, 10);
  if (ec != std::errc() || end != value.data() + value.size()) return ctx.UserID;
  return id;
}

bool publicDocumentRequested(const WebContext& ctx) {
  if (ctx.UserID == 0) return false;
  const std::string_view value = config::TrimSpace(documentHeader(*ctx.Request, "Public"));
  if (value.empty() || value == "0") return false;
  return !submitEqualFold(value, "false") && !submitEqualFold(value, "no");
}

std::uint64_t submittedDocumentUserID(const WebContext& ctx) {
  return publicDocumentRequested(ctx) ? 0 : targetUserID(ctx);
}

// --- checks ---

Status validateAddDocument(Document& doc) {
  if (doc.URL.empty()) return Fail("missing url");
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) {
    return Fail("invalid document URL: parse " + Quote(doc.URL) + ": " + parsed.error().message());
  }
  const auto& u = *parsed;
  if (doc.Type == DocType::Remote) {
    if (u.scheme() != "remote-file" || u.encoded_host().empty()) {
      return Fail("remote file URL must use the remote-file scheme and include a source host");
    }
    if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
      return Fail("remote file URL must not contain user information, a query, or a fragment");
    }
    const std::string path = u.path();
    if (!path.starts_with("/") || path == "/") return Fail("remote file URL must contain an absolute file path");
    if (doc.Text.empty() && doc.HTML.empty()) return Fail("remote file document must contain extracted text or HTML");
    // What identifies, scores and describes the stored copy is the
    // indexer's to decide.
    doc.DocumentID.clear();
    doc.Domain.clear();
    doc.Favicon.clear();
    doc.Score = 0;
    doc.Language.clear();
    doc.AddCount = 0;
    doc.Processed = false;
    doc.ExtraDocuments.clear();
    doc.SkipIndexing = false;
    return Ok();
  }
  if (u.has_scheme() && submitEqualFold(u.scheme(), "remote-file")) {
    return Fail("remote-file URLs require the remote document type");
  }
  return Ok();
}

bool shouldSkipSubmission(const WebContext& ctx, const Document& doc) {
  if (doc.IgnoreSkipRules()) return false;
  return config::IsSkip(rulesInForce(ctx), doc.URL);
}

std::optional<SubmissionRefusal> prepareDocumentSubmission(WebContext& ctx, Document& doc) {
  doc.HTMLKey.clear();
  doc.FaviconKey.clear();
  if (Status st = validateAddDocument(doc); !st) return SubmissionRefusal{400, std::move(st).error()};
  if (shouldSkipSubmission(ctx, doc) || (ctx.Config != nullptr && ctx.Config->IsSameHost(doc.URL))) {
    logging::Debug().Str("url", doc.URL).Msg("skip indexing");
    return SubmissionRefusal{406, Error("url skipped by rules")};
  }
  doc.UserID = submittedDocumentUserID(ctx);
  return std::nullopt;
}

// --- versions ---

std::pair<std::string, std::string> computeDocumentDiff(const Document& earlier, const Document& newer) {
  return {submitPatchText(earlier.HTML, newer.HTML), submitPatchText(earlier.Text, newer.Text)};
}

std::string applyPatchReverse(std::string_view diff, std::string_view text) {
  if (diff.empty()) return std::string(text);
  // Swap the roles of the two texts: ranges change places, insertions
  // become deletions and the other way round.
  std::string reversed;
  reversed.reserve(diff.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = diff.find('\n', start);
    std::string_view line = diff.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("@@ ")) {
      std::vector<std::string_view> parts;
      for (std::size_t p = 0;;) {
        const std::size_t sp = line.find(' ', p);
        parts.push_back(line.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p));
        if (sp == std::string_view::npos) break;
        p = sp + 1;
      }
      if (parts.size() == 4 && parts[1].starts_with("-") && parts[2].starts_with("+")) {
        reversed += "@@ -";
        reversed += parts[2].substr(1);
        reversed += " +";
        reversed += parts[1].substr(1);
        reversed += " @@";
      } else {
        reversed += line;
      }
    } else if (line.starts_with("+")) {
      reversed += '-';
      reversed += line.substr(1);
    } else if (line.starts_with("-")) {
      reversed += '+';
      reversed += line.substr(1);
    } else {
      reversed += line;
    }
    if (nl == std::string_view::npos) break;
    reversed += '\n';
    start = nl + 1;
  }
  auto patches = platform::dmp::PatchFromText(reversed);
  if (!patches) return std::string(text);
  // Each hunk was recorded against the text with the hunks before it
  // already applied, so its context may include their new text. Undoing
  // them from the last to the first meets every hunk in exactly the text
  // it was recorded against.
  //
  // A hunk can only be placed within reach of its recorded position (a
  // match farther away than the match distance scores above the threshold),
  // so each is applied to a window around that position rather than to a
  // copy of the whole page.
  const auto& engine = submitDiffEngine();
  const std::int64_t reach = engine.settings().matchDistance + 4 * engine.settings().matchMaxBits;
  std::string out(text);
  for (auto it = patches->rbegin(); it != patches->rend(); ++it) {
    platform::dmp::Patch p = std::move(*it);
    const auto size = static_cast<std::int64_t>(out.size());
    const std::int64_t margin = reach + p.length1 + p.length2;
    const std::int64_t from = std::clamp<std::int64_t>(p.start2 - margin, 0, size);
    const std::int64_t to = std::clamp<std::int64_t>(p.start2 + p.length1 + margin, from, size);
    p.start1 -= from;
    p.start2 -= from;
    std::string piece =
        engine.PatchApply(platform::dmp::Patches{std::move(p)}, std::string_view(out).substr(from, to - from));
    out.replace(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from), piece);
  }
  return out;
}

std::optional<Document> requestedDocument(WebContext& ctx, std::string_view url) {
  if (ctx.Indexer == nullptr) return std::nullopt;
  const std::optional<std::string> id = submitQueryValue(ctx, "document_id");
  if (!id) return ctx.Indexer->GetByURLAndUser(url, ctx.UserID);
  std::optional<Document> doc = ctx.Indexer->GetByDocID(*id);
  if (!doc || doc->URL != url) return std::nullopt;
  if (ctx.Config == nullptr || !ctx.Config->app.user_handling) return doc;
  if (doc->UserID != 0 && doc->UserID != ctx.UserID) return std::nullopt;
  return doc;
}

// --- handlers ---

void serveAdd(WebContext& ctx) {
  if (ctx.Request->method != "POST") {
    serve500(ctx);
    return;
  }
  Document doc;
  if (ctx.Request->headers.Get("Content-Type").find("json") != std::string_view::npos) {
    nlohmann::json body;
    if (!decodeRequestJSON(ctx, body)) return;
    auto parsed = Document::FromJSONValue(body);
    if (!parsed) {
      writePlainText(*ctx.Response, 400, "invalid JSON: " + parsed.error().text());
      return;
    }
    doc = std::move(*parsed);
  } else {
    if (!parseRequestForm(ctx)) return;
    doc.URL = std::string(ctx.PostFormValue("url"));
    doc.Title = std::string(ctx.PostFormValue("title"));
    doc.Text = submitTakeFormText(ctx);
  }
  if (auto refusal = prepareDocumentSubmission(ctx, doc)) {
    writePlainText(*ctx.Response, refusal->status, refusal->error.text());
    return;
  }
  const config::Rules* rules = rulesInForce(ctx);
  const std::uint64_t owner = doc.UserID;

  // Only the owner's own earlier copy is compared: a shared copy or
  // another owner's is a different page history.
  std::optional<Document> earlier;
  if (doc.Type != DocType::Remote && config::IsVersioning(rules, doc.URL)) {
    earlier = ctx.Indexer->GetByURLAndUser(doc.URL, owner);
    if (earlier && earlier->UserID != owner) earlier.reset();
  }

  const std::string submittedURL = doc.URL;
  if (Status st = ctx.Indexer->AddContext(ctx.Request->context, doc, {indexer::WithRules(rules)}); !st) {
    submitAnswerAddError(ctx, st.error(), submittedURL, "rejected document: sensitive content",
                         "failed to create index");
    return;
  }

  if (earlier) {
    std::optional<Document> stored = ctx.Indexer->GetByURLAndUser(doc.URL, owner);
    if (stored && stored->UserID == owner) {
      auto diff = computeDocumentDiff(*earlier, *stored);
      if (!diff.first.empty() || !diff.second.empty()) {
        if (Status st = submitSaveVersion(*stored, diff); !st) {
          logging::Warn().Err(st.error()).Str("url", stored->URL).Msg("failed to save document version");
        }
      }
    }
  }
  ctx.Response->WriteHeader(201);
}

void serveAddPDF(WebContext& ctx) {
  if (ctx.Request->method != "POST") {
    serve500(ctx);
    return;
  }
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  if (!body.is_object() || !body.contains("document") || body["document"].is_null()) {
    writePlainText(*ctx.Response, 400, "missing document field");
    return;
  }
  auto parsed = Document::FromJSONValue(body["document"]);
  if (!parsed) {
    writePlainText(*ctx.Response, 400, "invalid JSON: " + parsed.error().text());
    return;
  }
  Document doc = std::move(*parsed);
  std::string encoded;
  if (auto it = body.find("pdf"); it != body.end() && it->is_string()) encoded = it->get<std::string>();
  if (encoded.empty()) {
    writePlainText(*ctx.Response, 400, "missing pdf field");
    return;
  }
  auto bytes = DecodeBase64(encoded);
  if (!bytes) {
    writePlainText(*ctx.Response, 400, "pdf must be base64-encoded: " + bytes.error().text());
    return;
  }
  encoded.clear();
  encoded.shrink_to_fit();
  doc.HTMLKey.clear();
  doc.FaviconKey.clear();
  // The same URL checks as a page submission, so a PDF cannot pose as a
  // remote file or carry a malformed address.
  if (Status st = validateAddDocument(doc); !st) {
    writePlainText(*ctx.Response, 400, st.error().text());
    return;
  }
  if (shouldSkipSubmission(ctx, doc) || (ctx.Config != nullptr && ctx.Config->IsSameHost(doc.URL))) {
    logging::Debug().Str("url", doc.URL).Msg("skip indexing pdf");
    ctx.Response->WriteHeader(406);
    return;
  }
  doc.UserID = submittedDocumentUserID(ctx);
  const std::string submittedURL = doc.URL;
  if (Status st =
          ctx.Indexer->AddPDFContext(ctx.Request->context, doc, *bytes, {indexer::WithRules(rulesInForce(ctx))});
      !st) {
    submitAnswerAddError(ctx, st.error(), submittedURL, "rejected pdf document: sensitive content",
                         "failed to index pdf");
    return;
  }
  logging::Debug().Str("URL", doc.URL).Msg("pdf added to index");
  ctx.Response->WriteHeader(201);
}

void serveVersions(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string url(ctx.FormValue("url"));
  if (url.empty()) {
    writePlainText(*ctx.Response, 400, "url parameter is required");
    return;
  }
  std::optional<Document> doc = requestedDocument(ctx, url);
  if (!doc) {
    writePlainText(*ctx.Response, 404, "document not found");
    return;
  }
  auto versions = model::GetDocumentVersions(url, doc->UserID);
  if (!versions) {
    logging::Error().Err(versions.error()).Str("url", url).Msg("failed to get document versions");
    serve500(ctx);
    return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : *versions) {
    out.push_back({{"id", v.id},
                   {"created_at", FormatRFC3339Nano(v.created_at)},
                   {"url", v.url},
                   {"user_id", v.user_id},
                   {"html_diff", v.html_diff},
                   {"text_diff", v.text_diff}});
  }
  ctx.JSON(out);
}

void InstallSubmissionEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "POST", "/api/add", serveAdd);
  SetHandler(table, "POST", "/api/add_pdf", serveAddPDF);
  SetHandler(table, "GET", "/api/versions", serveVersions);
}

}  // namespace vesko::server::webserver
