// The maintenance endpoints: relabel one document, change, count or delete
// the documents a query selects, run batches of adds, gets and deletes, and
// for administrators rebuild the index, clean up and purge retained data.
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/document/url_errors.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/model/document_version.h"
#include "server/model/history.h"
#include "server/model/purge.h"
#include "server/model/user.h"
#include "server/types/types.h"
#include "server/vectorstore/embedder.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/search/search.h"
#include "server/webserver/submit/submit.h"

namespace vesko::server::webserver {

namespace {

using ojson = nlohmann::ordered_json;

// Serves the requests that change, delete, rebuild or purge stored documents and their side
// records. Handlers that take a body check its shape before they touch the index or the model.
// Mistakes of the caller are answered with a 4xx and a message, other failures are logged and
// answered with a 500. History and version records are kept apart from the index and are adjusted
// only after the index change they belong to. A batch gathers its writes in one MultiBatch and
// saves them once. The save hook is the only state that requests share here.
std::mutex maintenanceHookMu;
// While this is empty, batches are saved for real.
std::function<Status()> maintenanceSaveHook;  // guarded by maintenanceHookMu

// The owner a query-selected change is limited to: the caller, when user
// handling is on and the caller is no administrator; else none (all).
std::optional<std::uint64_t> maintenanceCallerScope(const WebContext& ctx) {
  // With user handling on, caller 7 is limited to owner 7 and an administrator has no limit. With
  // it off there is no limit for anyone, whatever IsAdmin says.
  if (ctx.Config->app.user_handling && !ctx.IsAdmin) return ctx.UserID;
  return std::nullopt;
}

// Reads the whole body (the body-limit wrapper bounds it). The body is read
// straight into its string, sized to the declared length (which that
// wrapper has checked against the limit): a batch then arrives in one read
// instead of many small ones, each a hand-over to the connection's thread
// and a copy.
Result<std::string> readMaintenanceBody(WebContext& ctx) {
  constexpr std::size_t kChunk = 32 * 1024;
  std::string out;
  std::size_t have = 0;
  out.resize(ctx.Request->content_length ? static_cast<std::size_t>(*ctx.Request->content_length) : kChunk);
  for (;;) {
    // A full buffer doesn't prove that the body has ended; only a read of 0 bytes does. With a
    // declared length of 10, the first read may fill all 10 bytes, the buffer then grows by 32
    // KiB, the next read returns 0 and the string is cut back to 10. This also covers a declared
    // length of 0, where the first read would otherwise have no room.
    if (have == out.size()) out.resize(have + kChunk);
    VESKO_ASSIGN_OR_RETURN(std::size_t n, ctx.Request->body->Read(out.data() + have, out.size() - have));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

// Errors that lie in the caller's own query. Update and delete both answer them with 400 and the
// error's text instead of logging them as failures.
bool maintenanceQueryError(const Error& err) {
  return err.Is(indexer::ErrEmptyQuery) || err.Is(indexer::querybuilder::ErrInvalidQuery);
}

// A text member of a decoded body; false when it is there with another type.
bool maintenanceTextField(const nlohmann::json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  // A missing or null member counts as fine and leaves out untouched, so the caller's initial
  // value acts as the default.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool maintenanceBoolField(const nlohmann::json& body, const char* key, bool& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // Strict on type: 1 or "true" is refused rather than converted, which matters for switches such
  // as dry_run.
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

void maintenanceBadBody(WebContext& ctx, std::string_view key) {
  writePlainText(*ctx.Response, 400, fmt::format("invalid JSON: field {} has the wrong type", key));
}

// --- batch ---

struct batchOperation {
  // Stays empty when the request leaves it out, and is then reported as an unknown op for that
  // entry alone.
  std::string op;
  // The full document for an add; a get or a delete uses only its URL.
  document::Document doc;
};

ojson batchError(std::string_view message) { return ojson{{"error", message}}; }

// The error member is left out when there is no message, so a successful add is just
// {"status":201}.
ojson batchResult(int status, std::string_view error = {}) {
  ojson r = {{"status", status}};
  if (!error.empty()) r["error"] = error;
  return r;
}

Status maintenanceSaveBatch(indexer::MultiBatch& batch) {
  {
    // The lock is held while the hook runs, so a hook must not call SetBatchSaveHookForTesting:
    // the mutex is not recursive. The inner scope releases it before the real save, so that
    // batches don't wait for each other there.
    std::lock_guard lock(maintenanceHookMu);
    if (maintenanceSaveHook) return maintenanceSaveHook();
  }
  return batch.Save();
}

// The outcome of preparing one submitted document: nothing, or the status
// and message of its refusal.
std::optional<std::pair<int, std::string>> prepareBatchAdd(WebContext& ctx, document::Document& doc) {
  if (auto refused = prepareDocumentSubmission(ctx, doc)) return std::pair{refused->status, refused->error.text()};
  return std::nullopt;
}

}  // namespace

// Passing an empty function brings the real save back. A test that sets a hook has to do this, or
// later batches in the process still go to the hook.
void SetBatchSaveHookForTesting(std::function<Status()> hook) {
  std::lock_guard lock(maintenanceHookMu);
  maintenanceSaveHook = std::move(hook);
}

void serveUpdateLabel(WebContext& ctx) {
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  std::string url, label;
  if (body.is_object()) {
    if (!maintenanceTextField(body, "url", url)) return maintenanceBadBody(ctx, "url");
    if (!maintenanceTextField(body, "label", label)) return maintenanceBadBody(ctx, "label");
  } else if (!body.is_null()) {
    // A null body is let through like an empty object and ends at the missing url check below.
    writePlainText(*ctx.Response, 400, "invalid JSON: expected an object");
    return;
  }
  if (url.empty()) {
    writePlainText(*ctx.Response, 400, "missing url");
    return;
  }
  std::optional<document::Document> doc = ctx.Indexer->GetByURLAndUser(url, ctx.UserID);
  if (!doc) {
    writePlainText(*ctx.Response, 404, "document not found");
    return;
  }
  // A request without a label, or with a null one, arrives here with an empty string and so clears
  // the label.
  doc->Label = std::move(label);
  if (Status st = ctx.Indexer->Save(*doc); !st) {
    logging::Error().Err(st.error()).Str("url", url).Msg("failed to save label");
    serve500(ctx);
    return;
  }
  ctx.JSON(ojson{{"ok", true}});
}

void serveUpdateDocuments(WebContext& ctx) {
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  auto request = types::UpdateDocumentsRequestFromJSON(body);
  if (!request) {
    writePlainText(*ctx.Response, 400, "invalid JSON: " + request.error().text());
    return;
  }
  const config::Config& cfg = *ctx.Config;
  // All ownership checks run before the query does, so a refused request has changed nothing.
  if (const auto target = request->Changes.UserID) {
    if (!cfg.app.user_handling) {
      writePlainText(*ctx.Response, 400, "changing document ownership requires user handling");
      return;
    }
    if (!ctx.IsAdmin) {
      writePlainText(*ctx.Response, 403, "admin permission required to change document ownership");
      return;
    }
    // Owner 0 stands for no user, so there is no account to look up.
    if (*target != 0) {
      if (auto user = model::GetUserByID(*target); !user) {
        // The two cases are told apart by the error's text. If that wording changes in the model,
        // an unknown user is answered with 500 instead of 400.
        if (user.error().text() != "user not found") {
          logging::Error().Err(user.error()).Msg("document update failed");
          serve500(ctx);
          return;
        }
        writePlainText(*ctx.Response, 400, "target user not found");
        return;
      }
    }
  }
  auto result =
      ctx.Indexer->UpdateByQuery(request->Query, maintenanceCallerScope(ctx), request->Changes, request->DryRun);
  if (!result) {
    const Error& err = result.error();
    // Errors the caller can correct go back with their text; they are not logged.
    if (maintenanceQueryError(err) || err.Is(indexer::ErrNoDocumentChanges) || err.Is(indexer::ErrInvalidDocumentLanguage)) {
      writePlainText(*ctx.Response, 400, err.text());
    } else if (err.Is(indexer::ErrFileURLNotAllowed)) {
      writePlainText(*ctx.Response, 409, err.text());
    } else {
      logging::Error().Err(err).Msg("document update failed");
      serve500(ctx);
    }
    return;
  }
  // A dry run may list ownership changes that were not made. Moving the versions then would part
  // them from documents that still have their old owner.
  if (!request->DryRun) {
    for (const types::DocumentOwnershipChange& change : result->OwnershipChanges) {
      if (Status st = model::MoveDocumentVersions(change.URL, change.FromUserID, change.ToUserID); !st) {
        // Only a warning: the index already holds the new owner, so the request is still answered
        // as a success and the remaining changes are still tried.
        logging::Warn()
            .Err(st.error())
            .Str("url", change.URL)
            .Msg("failed to move document versions to the new owner");
      }
    }
  }
  ctx.JSON(types::ToJSON(*result));
}

void serveDelete(WebContext& ctx) {
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  std::string query;
  // Off by default, so a body that leaves dry_run out really deletes.
  bool dry_run = false;
  if (body.is_object()) {
    if (!maintenanceTextField(body, "query", query)) return maintenanceBadBody(ctx, "query");
    if (!maintenanceBoolField(body, "dry_run", dry_run)) return maintenanceBadBody(ctx, "dry_run");
  } else if (!body.is_null()) {
    writePlainText(*ctx.Response, 400, "invalid JSON: expected an object");
    return;
  }
  const std::optional<std::uint64_t> scope = maintenanceCallerScope(ctx);
  // Shared by the count and the delete, so a bad query gets the same 400 whether or not it is a
  // dry run.
  const auto answerError = [&ctx](const Error& err) {
    if (maintenanceQueryError(err)) {
      writePlainText(*ctx.Response, 400, err.text());
      return;
    }
    logging::Error().Err(err).Msg("delete failed");
    serve500(ctx);
  };
  if (dry_run) {
    auto matched = ctx.Indexer->CountByQuery(query, scope);
    if (!matched) return answerError(matched.error());
    ctx.JSON(ojson{{"matched", *matched}});
    return;
  }
  std::vector<std::pair<std::string, std::uint64_t>> deleted;
  const indexer::DeleteByQueryResult result =
      ctx.Indexer->DeleteByQuery(query, scope, [&deleted](std::string_view url, std::uint64_t owner) {
        // The view is copied into a string because the list is used after the callback has
        // returned.
        deleted.emplace_back(std::string(url), owner);
      });
  // Documents gone before a failure lose their opened-link history too.
  for (const auto& [url, owner] : deleted) {
    if (Status st = model::DeleteHistoryURL(owner, url); !st) {
      logging::Warn().Err(st.error()).Str("url", url).Msg("failed to delete history for deleted document");
    }
  }
  // Checked only after the history loop, because a delete can fail partway with some documents
  // already gone.
  if (!result.ok()) return answerError(result.status.error());
  ctx.JSON(ojson{{"deleted", result.Deleted}});
}

// Runs in phases: parse the body into ops, check and process the adds, walk the ops in order to
// stage writes and collect one result each, save once, then delete history. A malformed body or a
// failed save gives a single error for the whole request, while a refused document or an unknown
// op only marks its own entry. Each op adds exactly one result, so results line up with ops by
// position.
void serveBatch(WebContext& ctx) {
  auto raw = readMaintenanceBody(ctx);
  if (!raw) {
    if (requestBodyTooLarge(ctx, raw.error())) return;
    ctx.JSONStatus(400, batchError("invalid JSON"));
    return;
  }
  // Comes before parsing, so that a deeply nested body is turned away without a parser having to
  // descend into it.
  if (!JsonDepthWithin(*raw)) {
    ctx.JSONStatus(400, batchError("invalid JSON: " + std::string(kJsonTooDeep)));
    return;
  }
  std::vector<batchOperation> ops;
  {
    // A batch is mostly page text: the quick reader appends it from the body
    // in long runs, where the library's reader goes byte by byte, and each
    // text moves on from there into its document.
    Result<nlohmann::json> parsed = ParseJsonQuickly(*raw);
    // The parsed tree now holds the text, so the raw body is released before the documents are
    // built and a large batch isn't kept in memory twice.
    raw->clear();
    raw->shrink_to_fit();
    nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
    // The check on parsed is needed because a failed parse also leaves body null. A real null body
    // is valid here and is answered as an empty batch.
    bool valid = parsed.has_value() && (body.is_object() || body.is_null());
    nlohmann::json* list = nullptr;
    if (valid && body.is_object()) {
      if (auto it = body.find("ops"); it != body.end() && !it->is_null()) {
        valid = it->is_array();
        // Set even when ops is not an array; valid is false then and keeps the loop from using it.
        list = &*it;
      }
    }
    if (valid && list != nullptr) {
      ops.reserve(list->size());
      for (nlohmann::json& item : *list) {
        if (!item.is_object()) {
          // One bad entry rejects the whole request. Nothing has been staged yet, so there is
          // nothing to undo.
          valid = false;
          break;
        }
        batchOperation op;
        if (auto it = item.find("op"); it != item.end() && !it->is_null()) {
          if (!it->is_string()) {
            valid = false;
            break;
          }
          op.op = it->get<std::string>();
        }
        // The page's markup and text are the bulk of a batch: moved, not
        // copied, into the document.
        std::string html, text;
        // Only strings are taken out. A value of another type stays in the item for FromJSONValue
        // to judge.
        if (auto it = item.find("html"); it != item.end() && it->is_string()) {
          html = std::move(it->get_ref<std::string&>());
          // Removed so that FromJSONValue doesn't see the emptied string that the move leaves
          // behind.
          item.erase(it);
        }
        if (auto it = item.find("text"); it != item.end() && it->is_string()) {
          text = std::move(it->get_ref<std::string&>());
          item.erase(it);
        }
        auto doc = document::Document::FromJSONValue(item);
        if (!doc) {
          valid = false;
          break;
        }
        op.doc = std::move(*doc);
        // Must follow the assignment of the whole document, which would overwrite both texts.
        op.doc.HTML = std::move(html);
        op.doc.Text = std::move(text);
        ops.push_back(std::move(op));
      }
    }
    if (!valid) {
      ctx.JSONStatus(400, batchError("invalid JSON"));
      return;
    }
  }
  if (ops.empty()) {
    ctx.JSONStatus(400, batchError("empty batch"));
    return;
  }
  // 100 operations pass and 101 are refused as a whole.
  if (ops.size() > 100) {
    ctx.JSONStatus(400, batchError("too many operations (max 100)"));
    return;
  }

  indexer::MultiBatch batch = ctx.Indexer->NewMultiBatch();
  batch.setIncrementAddCount(true);
  // Discards the batch on every way out of the function, early returns included. It also runs
  // after a successful save.
  struct discardOnExit {
    indexer::MultiBatch& b;
    ~discardOnExit() { b.Discard(); }
  } discard{batch};

  const std::uint64_t user = targetUserID(ctx);
  const config::Rules* rules = rulesInForce(ctx);
  const std::vector<indexer::AddOption> add_options{indexer::WithRules(rules)};
  // Opened-link history of deleted documents, removed once the batch is
  // saved: a failed save must leave it as it was.
  std::vector<std::pair<std::uint64_t, std::string>> history_deletes;

  // The adds' submissions are checked first and the documents that pass
  // are processed side by side; they are staged below in the batch's order.
  std::vector<std::optional<std::pair<int, std::string>>> refusals(ops.size());
  // These pointers lead into ops, so ops must not grow or be reordered from here on.
  std::vector<document::Document*> to_process;
  // Maps an op to its place in to_process; ops.size() means it was not processed. For add, get,
  // refused add, add the list is 0, 4, 4, 1.
  std::vector<std::size_t> processed_at(ops.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op != "add") continue;
    refusals[i] = prepareBatchAdd(ctx, ops[i].doc);
    if (refusals[i]) continue;
    processed_at[i] = to_process.size();
    to_process.push_back(&ops[i].doc);
  }
  std::vector<Status> processed = batch.ProcessContext(ctx.Request->context, to_process, add_options);

  // The adds between two deletes are staged together, side by side; a
  // delete is staged after the adds before it and before the ones after.
  std::vector<Status> staged(ops.size(), Ok());
  std::size_t staged_until = 0;
  // Stages the adds from one position up to the next delete and notes where it stopped. For add,
  // add, delete, add the first call stages 0 and 1 and sets staged_until to 2; the second, made at
  // index 3, stages the last one.
  const auto stageAddsFrom = [&](std::size_t from) {
    std::size_t to = from;
    while (to < ops.size() && ops[to].op != "delete") ++to;
    std::vector<document::Document*> run;
    std::vector<std::size_t> run_at;
    for (std::size_t k = from; k < to; ++k) {
      // The order of the tests matters: for a get or a refused add, processed_at holds ops.size(),
      // which lies beyond the end of processed. Adds that failed processing are left out as well.
      if (ops[k].op != "add" || refusals[k] || !processed[processed_at[k]]) continue;
      run.push_back(&ops[k].doc);
      run_at.push_back(k);
    }
    std::vector<Status> outcome = batch.AddEachContext(ctx.Request->context, run, add_options);
    // Outcomes come back in the order of run, so run_at carries each one to the index of its op.
    for (std::size_t n = 0; n < run_at.size(); ++n) staged[run_at[n]] = std::move(outcome[n]);
    staged_until = to;
  };

  ojson results = ojson::array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    batchOperation& op = ops[i];
    document::Document& doc = op.doc;
    // Runs at the first op after a delete, or at the very start, and then not again until that
    // stretch is passed.
    if (i >= staged_until && op.op != "delete") stageAddsFrom(i);
    if (op.op == "add") {
      if (const auto& refused = refusals[i]) {
        results.push_back(batchResult(refused->first, refused->second));
        continue;
      }
      const std::string url = doc.URL;
      Status st = std::move(processed[processed_at[i]]);
      // A processing error wins. Such a document was never staged, so its entry in staged is still
      // the initial Ok and must not be taken for success.
      if (st) st = std::move(staged[i]);
      if (!st) {
        // Cut by the stop: nothing of the batch is saved, nothing failed.
        if (answeredAsCutByStop(ctx)) return;
        const Error& err = st.error();
        if (err.Is(indexer::ErrInvalidDocumentLanguage) || err.Is(document::ErrInvalidURL) ||
            err.Is(indexer::ErrFileURLNotAllowed)) {
          results.push_back(batchResult(400, err.text()));
        } else if (err.Is(document::ErrSensitiveData)) {
          logging::Warn().Str("URL", url).Msg("rejected document: sensitive content");
          // Sends the general text of the error kind and not err's own, so any detail added to err
          // stays out of the answer.
          results.push_back(batchResult(422, document::ErrSensitiveData.text()));
        } else if (err.Is(extractor::ErrExtractorAborted)) {
          results.push_back(batchResult(422, err.text()));
        } else {
          logging::Error().Err(err).Str("URL", url).Msg("batch add error");
          // The details go to the log only. The other operations go on, and the batch is still
          // saved without this document.
          results.push_back(batchResult(500, "internal error"));
        }
        continue;
      }
      // Given before the save, but the results are sent only if the save succeeds.
      results.push_back(batchResult(201));
    } else if (op.op == "get") {
      if (doc.URL.empty()) {
        results.push_back(batchResult(400, "missing url"));
        continue;
      }
      std::optional<document::Document> found = ctx.Indexer->GetByURLAndUser(doc.URL, user);
      if (!found) {
        results.push_back(batchResult(404, "document not found"));
        continue;
      }
      ojson r = batchResult(200);
      // Parsed without exceptions, so text that can't be read doesn't throw out of the handler.
      // The ordered type keeps the fields in the order ToJSON wrote them.
      r["document"] = ojson::parse(found->ToJSON(), nullptr, false);
      results.push_back(std::move(r));
    } else if (op.op == "delete") {
      if (doc.URL.empty()) {
        results.push_back(batchResult(400, "missing url"));
        continue;
      }
      // The key names the owner: the operating user's copy, or the shared
      // one when the operating user is nobody.
      const std::string id = user != 0 ? fmt::format("{}:{}", user, doc.URL) : doc.URL;
      // The flag only decides whether history is queued for removal. The delete is staged and
      // answered with 200 either way.
      if (ctx.Indexer->getAddCountByDocID(id).second) history_deletes.emplace_back(user, doc.URL);
      batch.Delete(id);
      results.push_back(batchResult(200));
    } else {
      results.push_back(batchResult(400, "unknown op: " + Quote(op.op)));
    }
  }

  // Results collected so far are dropped on failure, since they would report adds and deletes that
  // were never saved.
  if (Status st = maintenanceSaveBatch(batch); !st) {
    logging::Error().Err(st.error()).Msg("batch save error");
    ctx.JSONStatus(500, batchError("internal error"));
    return;
  }
  for (const auto& [owner, url] : history_deletes) {
    if (Status st = model::DeleteHistoryURL(owner, url); !st) {
      logging::Warn().Err(st.error()).Str("url", url).Msg("failed to delete history for batch deleted document");
    }
  }
  logging::Debug().Int("ops", static_cast<std::int64_t>(ops.size())).Msg("batch request processed");
  ctx.JSON(ojson{{"results", std::move(results)}});
}

void serveReindex(WebContext& ctx) {
  nlohmann::json body;
  if (!decodeRequestJSON(ctx, body)) return;
  const config::Config& cfg = *ctx.Config;
  indexer::ReindexOptions options;
  if (body.is_object()) {
    // A member that is left out keeps the default from ReindexOptions, as does a null body.
    if (!maintenanceBoolField(body, "skipSensitive", options.skip_sensitive)) return maintenanceBadBody(ctx, "skipSensitive");
    if (!maintenanceBoolField(body, "detectLanguages", options.detect_languages)) {
      return maintenanceBadBody(ctx, "detectLanguages");
    }
  } else if (!body.is_null()) {
    writePlainText(*ctx.Response, 400, "invalid JSON: expected an object");
    return;
  }
  // The global rules, never a user's own.
  options.rules = cfg.rules ? &*cfg.rules : nullptr;
  options.keep_stopwords = cfg.indexer.keep_stopwords;
  options.directories = cfg.indexer.directories;
  if (Status st = ctx.Indexer->ReindexContext(ctx.Request->context, options); !st) {
    // Asked before logging, so that a rebuild cut short by a server stop isn't recorded as a
    // failure.
    if (answeredAsCutByStop(ctx)) return;
    logging::Error().Err(st.error()).Msg("reindex failed");
    // A dimension mismatch gets its own answer with the explanation in it; other errors show the
    // caller only a plain 500.
    if (auto mismatch = vectorstore::FindDimensionMismatch(st.error())) {
      writePlainText(*ctx.Response, 422, mismatch->Text());
      return;
    }
    serve500(ctx);
    return;
  }
  ctx.Response->WriteHeader(200);
}

void serveCleanup(WebContext& ctx) {
  indexer::CleanupResult result;
  if (Status st = ctx.Indexer->Cleanup(ctx.Config->indexer.directories, result); !st) {
    logging::Error().Err(st.error()).Msg("cleanup failed");
    serve500(ctx);
    return;
  }
  ctx.JSON(ojson{{"localDocumentsChecked", result.LocalDocumentsChecked},
                 {"localDocumentsSkipped", result.LocalDocumentsSkipped},
                 {"localDocumentsRemoved", result.LocalDocumentsRemoved},
                 {"htmlRemoved", result.HTMLRemoved},
                 {"faviconRemoved", result.FaviconRemoved}});
}

void servePurge(WebContext& ctx) {
  auto raw = readMaintenanceBody(ctx);
  if (!raw) {
    if (requestBodyTooLarge(ctx, raw.error())) return;
    writePlainText(*ctx.Response, 400, "invalid purge request");
    return;
  }
  // Exactly one JSON value with only the request's own keys.
  if (!JsonDepthWithin(*raw)) {
    writePlainText(*ctx.Response, 400, "invalid purge request: " + std::string(kJsonTooDeep));
    return;
  }
  // Reading from a stream takes one JSON value and leaves the rest readable, which the check for
  // trailing text below relies on.
  std::istringstream in(std::move(*raw));
  nlohmann::json body;
  try {
    in >> body;
  } catch (const std::exception&) {
    // An empty body ends here too, since it holds no JSON value; a null body is accepted.
    writePlainText(*ctx.Response, 400, "invalid purge request");
    return;
  }
  static constexpr std::string_view kPurgeKeys[] = {"before", "versions", "history", "crawl_jobs", "dry_run"};
  std::optional<types::PurgeRequest> request;
  if (body.is_null()) {
    request.emplace();
  } else if (body.is_object()) {
    bool known = true;
    for (const auto& [key, value] : body.items()) {
      bool found = false;
      for (std::string_view k : kPurgeKeys) found = found || key == k;
      known = known && found;
    }
    // Unknown keys are refused because ignoring them could change what is purged: with "dryrun" in
    // place of "dry_run", the request would run as a real purge.
    if (known) {
      // A failed decode leaves request empty, so a wrong value and an unknown key get the same
      // answer.
      if (auto decoded = types::PurgeRequestFromJSON(body)) request = std::move(*decoded);
    }
  }
  if (!request) {
    writePlainText(*ctx.Response, 400, "invalid purge request");
    return;
  }
  // Only whitespace may follow the value: "{}" with a newline passes, "{} {}" is refused. This
  // comes before the purge, so a doubtful request removes nothing.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      writePlainText(*ctx.Response, 400, "expected one purge request");
      return;
    }
  }
  if (Status st = request->Validate(); !st) {
    writePlainText(*ctx.Response, 400, st.error().text());
    return;
  }
  // Takes the request's context, so a purge can end early; the stop check below tells that apart
  // from a real failure.
  model::PurgeOutcome outcome = model::Purge(ctx.Request->context, *request);
  if (!outcome.status) {
    if (answeredAsCutByStop(ctx)) return;
    logging::Error().Err(outcome.status.error()).Msg("retained data purge failed");
    serve500(ctx);
    return;
  }
  ctx.JSON(types::ToJSON(outcome.result));
}

}  // namespace vesko::server::webserver
