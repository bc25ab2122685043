// The history view: what a user has indexed, newest first, narrowed by a
// filter text and an update range, page by page; and the timeline beside it,
// which counts the same documents per day, in the older bucket and by month
// with one range facet on the update time.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/facet/facet_result.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/regexp_query.h"
#include "server/indexer/indexer.h"
#include "server/indexer/querybuilder/budget.h"
#include "server/indexer/search.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::indexer {

namespace kq = korvi::search::query;
using document::Document;

namespace {

// populateTimelineFacet both files its facet under this name and looks the answer up by it, so the
// two uses have to stay the same string.
constexpr std::string_view kTimelineFacetName = "history_timeline";

// The filter as a pattern that matches only its own characters.
std::string escapeHistoryFilter(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$':
        // The backslash goes in ahead of the character itself, which is pushed below for both
        // cases: a.b becomes a\.b and so finds a.b but not axb, and a lone ( stays a valid
        // pattern.
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Callers wrap the pattern in .* on both sides, since here it is applied as it stands to the one
// field named.
kq::QueryPtr historyFieldRegexp(std::string pattern, std::string field) {
  auto q = kq::NewRegexpQuery(std::move(pattern));
  q->SetField(std::move(field));
  return q;
}

// What a listing or timeline of `owner` selects: theirs and the ownerless
// documents (owner 0: all), matching the filter in URL or title, updated in
// [from, to) where those are non-zero.
kq::QueryPtr latestDocumentsQuery(std::uint64_t owner, std::string_view filter, std::int64_t from, std::int64_t to) {
  // Owner 0 needs its own case, because userDocumentsQuery(0) would select the ownerless documents
  // alone and not everybody's.
  kq::QueryPtr query = owner == 0 ? kq::QueryPtr(kq::NewMatchAllQuery()) : userDocumentsQuery(owner);
  // Trimming only decides whether there is a filter at all: two spaces select everything, while
  // any other text goes into the pattern and the phrase with its outer spaces kept.
  if (!extractor::textutil::TrimUnicodeSpace(filter).empty()) {
    // The filter A.B gives (?i).*A\.B.*, a substring match that ignores case.
    const std::string pattern = "(?i).*" + escapeHistoryFilter(filter) + ".*";
    // One match among these alternatives is enough; the conjunction below then ties them to the
    // owner's selection.
    std::vector<kq::QueryPtr> any;
    any.push_back(historyFieldRegexp(pattern, "url"));
    auto phrase = kq::NewMatchPhraseQuery(std::string(filter));
    phrase->SetField("title");
    any.push_back(std::move(phrase));
    // A filter of several words is a phrase in titles: a title term never
    // holds a space.
    if (filter.find_first_of(" \t\r\n") == std::string_view::npos) any.push_back(historyFieldRegexp(pattern, "title"));
    query = kq::NewConjunctionQuery({std::move(query), kq::NewDisjunctionQuery(std::move(any))});
  }
  // Zero stands for an open side, so from 200 with to 0 has no upper limit, and 0 with 0 adds no
  // range. With 200 and 300 a document updated at 200 is in and one updated at 300 is out, which
  // lets adjoining ranges share a bound without counting a document twice.
  if (from != 0 || to != 0) {
    std::optional<double> min, max;
    if (from != 0) min = static_cast<double>(from);
    if (to != 0) max = static_cast<double>(to);
    query = kq::NewConjunctionQuery({std::move(query), numericRangeQuery("updated", min, max, true, false)});
  }
  return query;
}

// The pointer reaches into the hit and is good only as long as the hit is. Null covers both a
// missing field and one that is not a string, so callers simply keep their default.
const std::string* historyStoredText(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

// A number may come back as an integer or as a double, and a double is cut to its whole part. An
// absent field gives no value instead of 0, which lets the caller choose the fallback.
std::optional<std::int64_t> historyStoredInt(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end()) return std::nullopt;
  if (it->second.IsInt()) return it->second.AsInt();
  if (it->second.IsDouble()) return static_cast<std::int64_t>(it->second.AsDouble());
  return std::nullopt;
}

// A listed document: key, URL, title, times, visit count and favicon.
Document listedDocument(const korvi::search::DocumentMatch& hit) {
  Document doc;
  doc.DocumentID = hit.ID;
  if (const auto* s = historyStoredText(hit, "url")) doc.URL = *s;
  if (const auto* s = historyStoredText(hit, "title")) doc.Title = *s;
  doc.Added = historyStoredInt(hit, "added").value_or(0);
  // A document stored without an update time shows the time it was added, or 0 when it has
  // neither.
  doc.Updated = historyStoredInt(hit, "updated").value_or(doc.Added);
  const auto count = historyStoredInt(hit, "add_count").value_or(0);
  // A missing, zero or negative count is shown as one visit; this also keeps a negative number out
  // of the unsigned cast.
  doc.AddCount = count <= 0 ? 1 : static_cast<std::uint64_t>(count);
  // A non-empty key wins and the inline icon is then not read; an empty key counts as no key.
  if (const auto* key = historyStoredText(hit, "favicon_key"); key && !key->empty()) {
    doc.FaviconKey = *key;
  } else if (const auto* favicon = historyStoredText(hit, "favicon")) {
    doc.Favicon = *favicon;
  }
  return doc;
}

// Lets populateTimelineFacet fill either kind of timeline record through one interface. It holds a
// reference and passes counts straight into the record, so the record must outlive it; both
// callers keep the two side by side on the stack.
template <class Record>
class timelineRecordBuckets final : public timelineFacetBuckets {
 public:
  explicit timelineRecordBuckets(Record& record) : record_(record) {}
  std::vector<timeline::Bucket*> Buckets() override { return record_.Buckets(); }
  void SetCount(std::string_view key, std::int64_t count) override { record_.SetCount(key, count); }

 private:
  Record& record_;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings

std::optional<Results> Indexer::GetLatestDocumentsFilteredByDate(std::int64_t limit, std::string_view page_key,
                                                                 std::uint64_t owner, std::string_view filter,
                                                                 std::int64_t from, std::int64_t to) {
  // Folds a failed search and an empty listing into the same nullopt; a caller that must tell them
  // apart uses FindLatestDocumentsFilteredByDate.
  auto page = FindLatestDocumentsFilteredByDate(limit, page_key, owner, filter, from, to);
  if (!page) return std::nullopt;
  return std::move(*page);
}

Result<std::optional<Results>> Indexer::FindLatestDocumentsFilteredByDate(std::int64_t limit,
                                                                         std::string_view page_key,
                                                                         std::uint64_t owner, std::string_view filter,
                                                                         std::int64_t from, std::int64_t to) {
  // A refused filter ends the call here, before a pattern is built from it.
  if (auto err = querybuilder::CheckHistoryFilter(filter)) return Fail(*std::move(err));
  korvi::SearchRequest req;
  req.Query = latestDocumentsQuery(owner, filter, from, to);
  req.Size = limit;
  req.Fields = {"url", "title", "added", "updated", "add_count", "favicon_key", "favicon"};
  // The document key breaks ties between equal update times. Without it the order inside a tie
  // would be open, and a page boundary falling there could repeat or skip documents.
  req.SortBy({"-updated", "_id"});
  if (!page_key.empty()) {
    // A page key that does not decode is passed over, so the caller gets the first page and not an
    // error.
    if (auto after = decodePageKey(page_key)) req.SetSearchAfter(std::move(*after));
  }
  VESKO_ASSIGN_OR_RETURN(korvi::SearchResult found, searchIndexes(req));
  // No hits is a success holding an empty optional; this is also how a caller paging through
  // learns that the last page is behind it.
  if (found.Hits.empty()) return std::optional<Results>();
  Results res;
  res.Documents.reserve(found.Hits.size());
  for (const auto& hit : found.Hits) res.Documents.push_back(listedDocument(*hit));
  // The sort values of the last hit are the place where the next page resumes, so the key fits
  // only a request with the same sort order.
  res.PageKey = encodePageKey(found.Hits.back()->Sort);
  return std::optional<Results>(std::move(res));
}

std::optional<Results> Indexer::GetLatestDocumentsFiltered(std::int64_t limit, std::string_view page_key,
                                                           std::uint64_t owner, std::string_view filter) {
  return GetLatestDocumentsFilteredByDate(limit, page_key, owner, filter, 0, 0);
}

std::optional<Results> Indexer::GetLatestDocuments(std::int64_t limit, std::string_view page_key,
                                                   std::uint64_t owner) {
  return GetLatestDocumentsFilteredByDate(limit, page_key, owner, {}, 0, 0);
}

// ---------------------------------------------------------------------------
// Timeline

Status Indexer::populateTimelineFacet(const kq::QueryPtr& query, timelineFacetBuckets& buckets) {
  // Counts are written into the caller's buckets, so the record with its bucket limits has to be
  // built before this call. Without buckets there is nothing to ask and no search is made.
  const std::vector<timeline::Bucket*> list = buckets.Buckets();
  if (list.empty()) return Ok();
  // The facet asks for as many entries as there are buckets, so that none is cut from the answer.
  auto facet = korvi::NewFacetRequest("updated", static_cast<std::int64_t>(list.size()));
  facet.NumericRanges.emplace();
  for (const timeline::Bucket* b : list) {
    std::optional<double> min;
    // A start of 0 is left open, as in the older bucket, which takes whatever lies before its end.
    if (b->From != 0) min = static_cast<double>(b->From);
    facet.AddNumericRange(b->Key, min, static_cast<double>(b->To));
  }
  korvi::SearchRequest req;
  req.Query = query;
  // Only the counts are wanted, so no hits are fetched.
  req.Size = 0;
  req.AddFacet(std::string(kTimelineFacetName), std::move(facet));
  VESKO_ASSIGN_OR_RETURN(korvi::SearchResult found, searchIndexes(req));
  if (!found.Facets) return Ok();
  auto it = found.Facets->results.find(kTimelineFacetName);
  if (it == found.Facets->results.end() || !it->second.NumericRanges) return Ok();
  // Counts find their bucket by key and not by position, so the order of the ranges in the answer
  // does not matter.
  for (const auto& range : it->second.NumericRanges->ranges) buckets.SetCount(range.Name, range.Count);
  return Ok();
}

Result<timeline::Result> Indexer::GetHistoryTimeline(std::uint64_t owner, std::string_view filter,
                                                     const timeline::Zone& zone) {
  if (auto err = querybuilder::CheckHistoryFilter(filter)) return Fail(*std::move(err));
  const kq::QueryPtr query = latestDocumentsQuery(owner, filter, 0, 0);
  // The first search fetches just the earliest matching update time, which tells timeline::New how
  // far back its months must reach. With no match it stays 0 and no months come out.
  korvi::SearchRequest oldest_req;
  oldest_req.Query = query;
  oldest_req.Size = 1;
  oldest_req.Fields = {"updated"};
  oldest_req.SortBy({"updated", "_id"});
  VESKO_ASSIGN_OR_RETURN(korvi::SearchResult oldest_found, searchIndexes(oldest_req));
  std::int64_t oldest = 0;
  if (!oldest_found.Hits.empty()) oldest = historyStoredInt(*oldest_found.Hits.front(), "updated").value_or(0);

  timeline::Result result = timeline::New(unixNow(), zone, oldest);
  timelineRecordBuckets<timeline::Result> buckets(result);
  VESKO_RETURN_IF_ERROR(populateTimelineFacet(query, buckets));
  return result;
}

Result<timeline::DailyResult> Indexer::GetHistoryTimelineDays(std::uint64_t owner, std::string_view filter,
                                                              const timeline::Zone& zone, std::int64_t from,
                                                              std::int64_t to) {
  if (auto err = querybuilder::CheckHistoryFilter(filter)) return Fail(*std::move(err));
  timeline::DailyResult result = timeline::NewDays(from, to, zone);
  // An empty range, such as from equal to to, has no days and is answered without a search.
  if (result.Days.Items.empty()) return result;
  timelineRecordBuckets<timeline::DailyResult> buckets(result);
  // The query carries the range as well as the buckets, so a document outside [from, to) is not
  // counted even if it falls on the first or last day.
  VESKO_RETURN_IF_ERROR(populateTimelineFacet(latestDocumentsQuery(owner, filter, from, to), buckets));
  return result;
}

}  // namespace vesko::server::indexer
