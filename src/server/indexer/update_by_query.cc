// Update by query: one change of owner, label, title or language override
// applied to every stored document a query selects, written back through
// the storage half of the write road (no extraction, no sensitive-content
// check, no visit counted).
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "logging/log.h"
#include "server/extractor/textutil/textutil.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"

namespace vesko::server::indexer {

using document::Document;

const Error ErrNoDocumentChanges = Error::Sentinel("at least one document attribute must be changed");

namespace {

// Documents are read and written this many at a time.
constexpr std::size_t kUpdateByQueryPageSize = 200;

// One document that will be rewritten.
struct pendingDocumentUpdate {
  Document document;
  // The key before the change. When the new key differs, the entry under this one is deleted in
  // the batch that writes the new one.
  std::string originalID;
  std::uint64_t originalUserID = 0;
  bool embeddingContextDirty = false;
};

// Validates the changes and puts the language into its canonical form
// ("auto" stays: it removes the override).
Status normalizeDocumentChanges(types::DocumentChanges& changes) {
  // Edits the caller's object: " EN " is trimmed and lowercased to "en" before
  // normalizeLanguageOverride sees it. A language that is blank after trimming is an error,
  // whereas an absent one means no language change.
  if (changes.Empty()) return Fail(ErrNoDocumentChanges);
  if (!changes.Language) return Ok();
  std::string lang(extractor::textutil::TrimUnicodeSpace(*changes.Language));
  for (char& c : lang) c = LowerASCII(c);
  if (lang.empty()) {
    return Fail(Error::WithCause(
        fmt::format("{}: use {} for an unknown language", ErrInvalidDocumentLanguage.text(), Quote("unknown")),
        ErrInvalidDocumentLanguage));
  }
  if (lang != "auto") {
    VESKO_ASSIGN_OR_RETURN(lang, normalizeLanguageOverride(lang));
  }
  changes.Language = std::move(lang);
  return Ok();
}

// `changed` means the document must be written back; `dirty` means it must also be embedded again.
// A new label alone sets only `changed`.
struct appliedChange {
  bool changed = false;
  bool dirty = false;
};

// Compares before assigning, so a document that already has the requested values reports no
// change. The title is set before the language is resolved, so detection works on the new title.
appliedChange applyDocumentChanges(Document& doc, const types::DocumentChanges& changes,
                                   const document::LanguageDetector* detector) {
  appliedChange out;
  bool title_changed = false;
  if (changes.UserID && *changes.UserID != doc.UserID) {
    doc.UserID = *changes.UserID;
    out.changed = out.dirty = true;
  }
  if (changes.Label && *changes.Label != doc.Label) {
    doc.Label = *changes.Label;
    out.changed = true;
  }
  if (changes.Title && *changes.Title != doc.Title) {
    doc.Title = *changes.Title;
    out.changed = out.dirty = true;
    title_changed = true;
  }
  if (!changes.Language) {
    // Without an override, the language of a web document may depend on its title, so a new title
    // calls for resolving it again.
    if (title_changed && doc.Type == document::DocType::Web && doc.LanguageOverride.empty()) {
      doc.ResolveLanguage(detector);
    }
    return out;
  }
  const std::string override_value = *changes.Language == "auto" ? std::string() : *changes.Language;
  // The override and the resolved language are compared separately. Setting "en" on a document
  // already resolved to "en" changes the override but leaves it not dirty; a different resolved
  // language sets both flags.
  const std::string before = doc.Language;
  if (override_value != doc.LanguageOverride) {
    doc.LanguageOverride = override_value;
    out.changed = true;
  }
  doc.ResolveLanguage(detector);
  if (doc.Language != before) out.changed = out.dirty = true;
  return out;
}

}  // namespace

Result<types::UpdateDocumentsResult> Indexer::UpdateDocumentsByQuery(const types::UpdateDocumentsRequest& request,
                                                                     std::optional<std::uint64_t> owner) {
  return UpdateByQuery(request.Query, owner, request.Changes, request.DryRun);
}

// Works in three passes: collect the matches, decide what happens to each, then write in pages.
// `changes` is taken by value, so normalizing it leaves the caller's request untouched.
Result<types::UpdateDocumentsResult> Indexer::UpdateByQuery(std::string_view text, std::optional<std::uint64_t> owner,
                                                            types::DocumentChanges changes, bool dry_run) {
  VESKO_RETURN_IF_ERROR(normalizeDocumentChanges(changes));
  VESKO_ASSIGN_OR_RETURN(korvi::search::query::QueryPtr query, documentMutationQuery(text, owner));
  // One call at a time: the free-key checks below must see the writes of
  // any earlier call.
  std::lock_guard serial(updateByQueryMu_);

  // Collect the selected documents, each key once.
  const int flags = (changes.Title || changes.Language) ? (kLoadText | kLoadHTML) : kLoadText;
  // Collecting ends before the first write, so a document rewritten under a new key cannot turn up
  // in a later page.
  std::vector<Document> docs;
  {
    std::set<std::string> seen;
    std::optional<std::vector<std::string>> after;
    for (;;) {
      korvi::SearchRequest req;
      req.Query = query;
      req.Size = static_cast<std::int64_t>(kUpdateByQueryPageSize);
      req.Fields = {"*"};
      // Paging continues after the sort values of the last hit, which needs a stable order by key.
      // An empty page ends the loop.
      req.SortBy({"_id"});
      if (after) req.SetSearchAfter(std::move(*after));
      auto page = searchIndexes(req);
      if (!page) return Fail(Error::Wrap("find documents to update", std::move(page).error()));
      if (page->Hits.empty()) break;
      after = page->Hits.back()->Sort;
      for (auto& hit : page->Hits) {
        if (!seen.insert(hit->ID).second) continue;
        docs.push_back(resFromHit(*hit, flags));
      }
    }
  }

  types::UpdateDocumentsResult result;
  // Each match ends up in one of three counts: with 10 matched, 3 unchanged and 1 in conflict, 6
  // are updated.
  result.Matched = static_cast<std::int64_t>(docs.size());
  std::map<std::string, std::string, std::less<>> claimed;  // new key -> the former key that claimed it
  std::vector<pendingDocumentUpdate> pending;
  for (auto& doc : docs) {
    std::string original_id = doc.ID();
    const std::uint64_t original_user = doc.UserID;
    const appliedChange applied = applyDocumentChanges(doc, changes, langDetector_.get());
    if (!applied.changed) {
      ++result.Unchanged;
      continue;
    }
    if (doc.UserID != original_user) {
      // A local file must also pass validation for its new owner. A failure ends the whole call,
      // and nothing has been written at this point.
      if (doc.Type == document::DocType::Local) {
        if (auto st = validateFileDocument(doc); !st) {
          return Fail(Error::Wrap(fmt::format("change owner of {}", doc.URL), std::move(st).error()));
        }
      }
      std::string new_id = doc.ID();
      // Claims made in this loop are not stored yet, so the lookup below cannot see them. If two
      // matches would get the same new key, the first takes it and the second counts as a
      // conflict.
      bool conflict = claimed.contains(new_id);
      // An unchanged key skips the lookup, which would find the document itself and report a
      // conflict.
      if (!conflict && new_id != original_id) {
        auto state = getStoredDocumentState(new_id);
        // A failed lookup cannot prove the key free.
        conflict = !state || state->exists;
      }
      if (conflict) {
        ++result.Conflicts;
        continue;
      }
      claimed.emplace(std::move(new_id), original_id);
    }
    doc.DocumentID.clear();
    pending.push_back(pendingDocumentUpdate{std::move(doc), std::move(original_id), original_user, applied.dirty});
  }
  docs.clear();
  result.Updated = static_cast<std::int64_t>(pending.size());
  // A dry run stops here, after the same checks and with the same counts as a real run, but with
  // OwnershipChanges empty.
  if (dry_run || pending.empty()) return result;

  // Each page is a batch of its own: 450 pending documents are saved as 200, 200 and 50.
  for (std::size_t start = 0; start < pending.size(); start += kUpdateByQueryPageSize) {
    const std::size_t end = std::min(pending.size(), start + kUpdateByQueryPageSize);
    MultiBatch batch = NewMultiBatch();
    batch.setIncrementAddCount(false);
    std::vector<types::DocumentOwnershipChange> moved;
    for (std::size_t i = start; i < end; ++i) {
      auto& update = pending[i];
      Document& doc = update.document;
      const std::string key = doc.ID();
      auto state = getStoredDocumentState(key);
      if (!state) {
        return Fail(Error::Wrap(fmt::format("prepare update for {}", doc.URL), std::move(state).error()));
      }
      auto plan = prepareStorageWrite(doc, *state);
      if (!plan) return Fail(Error::Wrap(fmt::format("prepare update for {}", doc.URL), std::move(plan).error()));
      // Embedding is requested only when semantic search is ready and something calls for it: a
      // dirty change, a key with no stored document, or a text or language not found among the
      // stored ones. A label change on an otherwise identical document needs none.
      plan->needsEmbedding =
          semanticReady() &&
          (update.embeddingContextDirty || !state->exists ||
           std::find(state->texts.begin(), state->texts.end(), doc.Text) == state->texts.end() ||
           std::find(state->languages.begin(), state->languages.end(), doc.Language) == state->languages.end());
      if (auto st = batch.applyDocumentWrite(doc, *plan); !st) {
        return Fail(Error::Wrap(fmt::format("stage update for {}", doc.URL), std::move(st).error()));
      }
      // The write under the new key and the removal of the old entry are staged in the same batch.
      if (key != update.originalID) {
        batch.Delete(update.originalID);
        moved.push_back(types::DocumentOwnershipChange{doc.URL, update.originalUserID, doc.UserID});
      }
    }
    if (auto st = batch.Save(); !st) return Fail(Error::Wrap("save document updates", std::move(st).error()));
    logging::Debug().Int("count", static_cast<std::int64_t>(end - start)).Msg("saved document updates");
    // Moves are reported only after their batch has been saved, so the list names no move that was
    // merely staged.
    for (auto& m : moved) result.OwnershipChanges.push_back(std::move(m));
  }
  return result;
}

}  // namespace vesko::server::indexer
