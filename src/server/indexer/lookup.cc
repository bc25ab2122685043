// Finding stored documents again by key, counting and deleting what a query
// selects, and walking every stored document.
//
// A key normally has one copy, in the index of its language, but may for a
// moment have copies in several language indexes; lookups that must see all
// copies ask for more than one hit. Bulk work pages through the matches 200
// at a time in key order and loads only the stored fields it reads.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "korvi/alias/alias.h"
#include "korvi/alias/search_pool.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/search.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::indexer {

namespace kq = korvi::search::query;
using document::Document;

// Returned when the text is blank after trimming. Callers test for it with Is(), which separates
// it from a syntax error in non-blank text.
const Error ErrEmptyQuery = Error::Sentinel("query must not be empty");

namespace {

// Bulk work reads this many hits per request.
constexpr std::int64_t kBulkPageSize = 200;

// Returns null when the field is absent or not a string. The pointer refers to the value held in
// the hit, so use it only while the page's result is alive.
const std::string* lookupStoredText(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

// Accepts a stored double or integer. An absent or non-numeric field gives nullopt, so callers can
// tell "no value" from a stored 0.
std::optional<double> lookupStoredNumber(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end()) return std::nullopt;
  if (it->second.IsDouble()) return it->second.AsDouble();
  if (it->second.IsInt()) return static_cast<double>(it->second.AsInt());
  return std::nullopt;
}

std::string ownedKey(std::uint64_t owner, std::string_view url) { return fmt::format("{}:{}", owner, url); }

// Every match of `query` in key order, a page of at most 200 hits at a
// time with the stored `fields`, until the first empty page. `page` may
// stop the walk with an error.
Status forEachMatchPage(Indexer& ix, const kq::QueryPtr& query, const std::vector<std::string>& fields,
                        const std::function<Status(korvi::SearchResult&)>& page) {
  // Sort value of the last hit seen, unset for the first page. Resuming after a key instead of at
  // an offset matters to the delete: removing a page moves the remaining hits forward, and an
  // offset would then jump over them. 450 matches take four requests: 200, 200, 50 and an empty
  // one.
  std::optional<std::vector<std::string>> after;
  for (;;) {
    korvi::SearchRequest req;
    req.Query = query;
    req.Size = kBulkPageSize;
    req.Fields = fields;
    req.SortBy({"_id"});
    if (after) req.SetSearchAfter(std::move(*after));
    VESKO_ASSIGN_OR_RETURN(korvi::SearchResult result, ix.searchIndexes(req));
    if (result.Hits.empty()) return Ok();
    // Read before the callback, which gets the result as mutable. It also refills the vector that
    // was moved into the request above.
    after = result.Hits.back()->Sort;
    // An error here ends the walk at once; what the callback did for earlier pages stays done.
    VESKO_RETURN_IF_ERROR(page(result));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

std::optional<Document> Indexer::getByDocID(std::string_view key, int flags) {
  korvi::InlineFanOut point_lookup;
  korvi::SearchRequest req;
  req.Query = kq::NewDocIDQuery({std::string(key)});
  req.Size = 10;
  req.Fields = {"*"};
  req.Highlight = korvi::NewHighlight();
  auto result = searchIndexes(req);
  // A failed search and an unknown key look the same to the caller: both give nullopt.
  if (!result || result->Hits.empty()) return std::nullopt;
  return resFromHit(*result->Hits.front(), flags);
}

// The light variant of getByDocID: it requests a handful of fields and passes no load flags, so
// text, HTML and favicon are not asked for.
std::optional<Document> Indexer::getFileRecordByDocID(std::string_view key) {
  korvi::InlineFanOut point_lookup;
  korvi::SearchRequest req;
  req.Query = kq::NewDocIDQuery({std::string(key)});
  req.Size = 10;
  req.Fields = {"type", "added", "updated", "label", "metadata." + std::string(kFileStateKey)};
  auto result = searchIndexes(req);
  if (!result || result->Hits.empty()) return std::nullopt;
  return resFromHit(*result->Hits.front(), 0);
}

// Tries the owner's key first and then the bare URL, so a record without an owner also answers for
// an owner who has none.
std::optional<Document> Indexer::getFileRecord(std::string_view url, std::uint64_t owner) {
  if (owner != 0) {
    if (auto doc = getFileRecordByDocID(ownedKey(owner, url))) return doc;
  }
  return getFileRecordByDocID(url);
}

std::optional<Document> Indexer::GetByDocID(std::string_view key) {
  return getByDocID(key, kLoadText | kLoadHTML | kLoadFavicon);
}

// The fallback can return a document whose UserID is 0 although `owner` is not. Callers that need
// the owner's own document must look at UserID.
std::optional<Document> Indexer::GetByURLAndUser(std::string_view url, std::uint64_t owner) {
  if (owner != 0) {
    if (auto doc = GetByDocID(ownedKey(owner, url))) return doc;
  }
  return GetByDocID(url);
}

// Returns the largest count among the copies and whether a copy was found at all. The flag, not
// the number, tells the caller when to fall back to another key.
std::pair<std::uint64_t, bool> Indexer::getAddCountByDocID(std::string_view key) {
  korvi::InlineFanOut point_lookup;
  korvi::SearchRequest req;
  req.Query = kq::NewDocIDQuery({std::string(key)});
  req.Fields = {"add_count"};
  // Straight on the alias: a copy that one failing index cannot show does
  // not hide the copies of the others.
  Result<korvi::SearchResult> result = [&]() -> Result<korvi::SearchResult> {
    // Held over both the size and the search, so the limit is computed from the same set of
    // indexes that is searched. One hit per index is enough to see every copy of a key.
    std::shared_lock lock(indexesMu_);
    req.Size = static_cast<std::int64_t>(indexers_.size()) + 1;
    return idx_->Search(req);
  }();
  if (!result || result->Hits.empty()) return {0, false};
  // Starting at 1 makes a missing count or a stored 0 read as 1, since a stored copy was added at
  // least once. Copies with 3 and 7 give 7.
  std::uint64_t count = 1;
  for (const auto& hit : result->Hits) {
    if (auto n = lookupStoredNumber(*hit, "add_count"); n && *n > static_cast<double>(count)) {
      count = static_cast<std::uint64_t>(*n);
    }
  }
  return {count, true};
}

std::uint64_t Indexer::GetAddCountByURLAndUser(std::string_view url, std::uint64_t owner) {
  if (owner != 0) {
    if (auto [count, found] = getAddCountByDocID(ownedKey(owner, url)); found) return count;
  }
  return getAddCountByDocID(url).first;
}

// ---------------------------------------------------------------------------
// Counts and deletes by query

Result<kq::QueryPtr> Indexer::documentMutationQuery(std::string_view text, std::optional<std::uint64_t> owner) {
  // Checked before building, so blank text can never select documents for a count or delete. The
  // trim knows Unicode spaces: a lone U+3000 is blank too.
  if (extractor::textutil::TrimUnicodeSpace(text).empty()) return Fail(ErrEmptyQuery);
  auto built = querybuilder::BuildValidated(text);
  if (!built) return Fail(built.error().ToError());
  // No owner means no restriction, whereas an owner of 0 still adds the user_id clause below.
  if (!owner) return *std::move(built);
  const auto id = static_cast<double>(*owner);
  // A range closed at both ends with equal bounds selects exactly this owner's id.
  return kq::QueryPtr(kq::NewConjunctionQuery({*std::move(built), numericRangeQuery("user_id", id, id, true, true)}));
}

Result<std::uint64_t> Indexer::CountByQuery(std::string_view text, std::optional<std::uint64_t> owner) {
  VESKO_ASSIGN_OR_RETURN(kq::QueryPtr query, documentMutationQuery(text, owner));
  korvi::SearchRequest req;
  req.Query = std::move(query);
  // Only the total is needed, so no hits are requested.
  req.Size = 0;
  VESKO_ASSIGN_OR_RETURN(korvi::SearchResult result, searchIndexes(req));
  return result.Total;
}

DeleteByQueryResult Indexer::DeleteByQuery(std::string_view text, std::optional<std::uint64_t> owner,
                                           const DeletedDocumentFn& deleted) {
  auto query = documentMutationQuery(text, owner);
  if (!query) return DeleteByQueryResult{0, Fail(std::move(query).error())};
  return deleteByQuery(*query, deleted);
}

// Takes a finished query, so the blank check and the owner clause of documentMutationQuery do not
// apply here. On failure `Deleted` still counts the pages already saved, while `status` carries
// the error.
DeleteByQueryResult Indexer::deleteByQuery(const kq::QueryPtr& query, const DeletedDocumentFn& deleted) {
  DeleteByQueryResult out;
  MultiBatch batch = NewMultiBatch();
  batch.setIncrementAddCount(false);
  out.status = forEachMatchPage(*this, query, {"url", "user_id"}, [&](korvi::SearchResult& page) -> Status {
    for (const auto& hit : page.Hits) batch.Delete(hit->ID);
    // Saved before anything is reported or counted: if this fails, the callback hears nothing of
    // the page and `Deleted` leaves it out.
    VESKO_RETURN_IF_ERROR(batch.Save());
    if (deleted) {
      for (const auto& hit : page.Hits) {
        const std::string* url = lookupStoredText(*hit, "url");
        // Such a hit is deleted and counted all the same; it is just not reported.
        if (url == nullptr || url->empty()) continue;
        const auto owner = lookupStoredNumber(*hit, "user_id");
        // A missing or non-positive user_id is reported as owner 0.
        deleted(*url, owner && *owner > 0 ? static_cast<std::uint64_t>(*owner) : 0);
      }
    }
    out.Deleted += page.Hits.size();
    return Ok();
  });
  return out;
}

// ---------------------------------------------------------------------------
// Deleting one document

Status Indexer::Delete(std::string_view key) {
  auto gate = liveWriteGate();
  std::unique_lock key_lock(keyStripe(key));
  // Must come before the index deletes: the HTML and favicon keys are read from the stored copies,
  // which are gone afterwards.
  VESKO_ASSIGN_OR_RETURN(storedDocumentState state, getStoredDocumentState(key));
  noteLiveWrite(key);
  // Goes through every index because copies may sit in several. An error returns early, before the
  // stored content is touched, so a copy that remains keeps its data.
  for (const auto& [name, index] : indexes()) {
    VESKO_RETURN_IF_ERROR(index->Delete(key));
  }
  // From here the document is gone from the indexes, so trouble with embeddings or vectors is
  // logged and does not fail the delete.
  if (auto st = cancelEmbedding(key); !st) {
    logging::Warn().Err(st.error()).Str("id", key).Msg("failed to cancel embedding job");
  }
  if (auto st = deleteVectors(key); !st) {
    logging::Warn().Err(st.error()).Str("id", key).Msg("vector store delete failed");
  }
  // Runs last, once no index holds this document. Content that another document still uses stays
  // in place.
  cleanupDataKeys(state.htmlKeys, {}, state.faviconKeys, {});
  return Ok();
}

// ---------------------------------------------------------------------------
// Walking

Status Indexer::Iterate(const std::function<void(Document&)>& visitor) {
  // The visitor gets a fresh Document for each hit and may change it. It cannot stop the walk;
  // only a failing search does. An empty store gives Ok without a visit.
  return forEachMatchPage(*this, kq::NewMatchAllQuery(), {"url"}, [&](korvi::SearchResult& page) -> Status {
    for (auto& hit : page.Hits) {
      Document doc = resFromHit(*hit, kLoadText | kLoadHTML | kLoadFavicon);
      visitor(doc);
    }
    return Ok();
  });
}

}  // namespace vesko::server::indexer
