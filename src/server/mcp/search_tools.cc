// The search and get_facets tools, the date arguments and the description
// of the query language given to assistants.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/json.h"
#include "logging/log.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/searchschema/searchschema.h"
#include "server/mcp/tools.h"
#include "server/webserver/search/search.h"

namespace vesko::server::mcp {

namespace searchschema = indexer::searchschema;

namespace {

// Answers the search and get_facets tools, and supplies the query description and date parsing
// that go with them. A search decodes its arguments, restores the position from page_key, queries
// the indexer and lets mcpBuildSearchPage cut one page out of the combined history, keyword and
// semantic hits. Two levels of paging meet in mcpSearchCursor: the indexer's own page key, and an
// offset within that indexer page. The cursor travels to the caller as JSON and back, so the list
// must be rebuilt in the same order for an offset to keep its meaning. Facets take a shorter path,
// without a cursor.
constexpr std::string_view kSearchFieldNames[] = {"text", "html", "language", "label", "domain", "score", "type"};

RPCError searchInvalidParams(std::string message) {
  return RPCError{platform::mcp::kInvalidParams, std::move(message)};
}

// An empty string counts as blank too, since nothing is found in it.
bool searchBlank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Unix seconds of 00:00:00 UTC of a YYYY-MM-DD date.
Result<std::int64_t> searchParseDay(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("parsing time " + mcpQuote(text) + ": " + std::string(why));
  };
  // The length is tested first, which makes the fixed positions 4 and 7 valid to read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad("not in the form YYYY-MM-DD");
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    // Digits are read by hand, so signs and spaces are refused. At most four digits are taken,
    // which an int always holds.
    for (std::size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return bad("not in the form YYYY-MM-DD");
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  using namespace std::chrono;
  if (fields[1] < 1 || fields[1] > 12) return bad("month out of range");
  // ok() knows the length of each month and leap years: 2024-02-29 passes, 2023-02-29 does not.
  const year_month_day ymd{year{fields[0]}, month{static_cast<unsigned>(fields[1])}, day{static_cast<unsigned>(fields[2])}};
  if (fields[2] < 1 || !ymd.ok()) return bad("day out of range");
  // Dividing a duration by one second yields a plain count: 1970-01-02 is one day after the epoch
  // and gives 86400.
  return static_cast<std::int64_t>(sys_days(ymd).time_since_epoch() / seconds(1));
}

}  // namespace

// Builds the text from the search schema, so new fields and sort options show up without an edit
// here. An enum field lists its values after the colon, as in "name:a/b"; other fields end at the
// colon.
std::string mcpSearchQueryDescription() {
  const searchschema::Capabilities caps = searchschema::CapabilitiesDefinition();
  std::string fields;
  for (const searchschema::FieldDefinition& f : caps.Fields) {
    if (!fields.empty()) fields += ", ";
    fields += f.Name;
    fields += ':';
    if (f.Kind == searchschema::kKindEnum) {
      auto set = caps.ValueSets.find(f.ValueSet);
      if (set != caps.ValueSets.end()) {
        for (std::size_t i = 0; i < set->second.size(); ++i) {
          if (i > 0) fields += '/';
          fields += set->second[i].Value;
        }
      }
    }
  }
  if (!fields.empty()) fields += ", ";
  // Not part of the schema's field list, so it is added by hand.
  fields += "metadata.KEY:";
  std::string sorts;
  for (const searchschema::SortDefinition& opt : caps.Sort.Options) {
    if (!opt.Visible) continue;
    if (!sorts.empty()) sorts += ", ";
    sorts += caps.Sort.Field + ":" + opt.Value;
  }
  return "Search query. Supports plain keywords, \"exact phrases\", field filters (" + fields + "), sorting (" + sorts +
         "), negation (-term), wildcards (term*), and grouped alternatives ((a|b|c)).";
}

// Turns the two days into an inclusive range in Unix seconds, UTC. An empty text leaves its bound
// untouched. The order of the two dates is not compared here, and a bad date_to is reported after
// DateFrom has been set, so `query` should be dropped on failure.
Status mcpSetQueryDates(indexer::Query& query, std::string_view date_from, std::string_view date_to) {
  if (!date_from.empty()) {
    auto day = searchParseDay(date_from);
    if (!day) return FailWrap("invalid date_from (expected YYYY-MM-DD)", std::move(day).error());
    query.DateFrom = *day;
  }
  if (!date_to.empty()) {
    auto day = searchParseDay(date_to);
    if (!day) return FailWrap("invalid date_to (expected YYYY-MM-DD)", std::move(day).error());
    // The last second of the day: 1970-01-02 gives 86400 + 86400 - 1 = 172799.
    query.DateTo = *day + 24 * 60 * 60 - 1;
  }
  return Ok();
}

// Refuses the whole list at the first unknown name. Duplicates collapse in the set, and an empty
// list gives an empty set, which adds no optional fields.
Result<std::set<std::string, std::less<>>> mcpSearchFieldSet(const std::vector<std::string>& fields) {
  std::set<std::string, std::less<>> out;
  for (const std::string& f : fields) {
    if (std::find(std::begin(kSearchFieldNames), std::end(kSearchFieldNames), f) == std::end(kSearchFieldNames)) {
      return Fail("unsupported search field " + mcpQuote(f));
    }
    out.insert(f);
  }
  return out;
}

// --- the cursor ---

std::string mcpSearchCursor::ToJSON() const {
  // Values at their default are left out, so a first-page cursor is "{}" and FromJSON has to start
  // from a default cursor.
  Json j = Json::object();
  if (!PageKey.empty()) j["page_key"] = PageKey;
  if (Offset != 0) j["offset"] = Offset;
  if (!SeenSemantic.empty()) j["seen_semantic"] = SeenSemantic;
  // Invalid UTF-8 in a key or id is replaced instead of making dump() throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text comes from the caller, so each step can refuse it, and a partly read cursor is never
// returned.
std::optional<mcpSearchCursor> mcpSearchCursor::FromJSON(std::string_view text) {
  // The nesting depth is checked before the parser runs on the text.
  if (!JsonDepthWithin(text)) return std::nullopt;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  mcpSearchCursor c;
  if (!mcpReadString(j, "page_key", c.PageKey)) return std::nullopt;
  // A negative offset must be refused here, because mcpBuildSearchPage casts it to an unsigned
  // size.
  if (!mcpReadInt(j, "offset", c.Offset) || c.Offset < 0) return std::nullopt;
  std::optional<std::vector<std::string>> seen;
  if (!mcpReadStrings(j, "seen_semantic", seen)) return std::nullopt;
  if (seen) c.SeenSemantic = std::move(*seen);
  return c;
}

// --- building the answer ---

namespace {

using FieldSet = std::set<std::string, std::less<>>;

// The key tells the reader what was delivered: "text" when the full text was asked for, "snippet"
// otherwise. Blank text adds no key.
void mcpAddSearchText(Json& fields, std::string_view text, bool full_text) {
  if (searchBlank(text)) return;
  fields[full_text ? "text" : "snippet"] = mcpNormalizeUntrusted(text);
}

std::string_view searchDocumentType(document::DocType t) {
  switch (t) {
    case document::DocType::Web: return "web";
    case document::DocType::Local: return "local";
    case document::DocType::Remote: return "remote";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Makes the record for keyword and semantic hits alike. Title, url and added time are always
// present; the rest depends on `fields` and on the document having a value.
mcpUntrustedRecord mcpSearchDocumentRecord(const document::Document& doc, const FieldSet& fields,
                                           std::string_view fallback_text, double similarity) {
  mcpUntrustedRecord rec;
  rec.SourceType = "indexed_document";
  Json& f = rec.Fields;
  f["title"] = mcpNormalizeUntrusted(doc.Title);
  f["url"] = mcpNormalizeUntrusted(doc.URL);
  f["added_unix"] = doc.Added;
  if (doc.Updated != 0) f["updated_unix"] = doc.Updated;
  if (fields.contains("domain") && !doc.Domain.empty()) f["domain"] = mcpNormalizeUntrusted(doc.Domain);
  if (fields.contains("language") && !doc.Language.empty()) f["language"] = mcpNormalizeUntrusted(doc.Language);
  if (fields.contains("label") && !doc.Label.empty()) f["label"] = mcpNormalizeUntrusted(doc.Label);
  if (fields.contains("score")) {
    // Keyword hits pass 0 for similarity and so report their score. A semantic hit with a nonzero
    // similarity reports that instead, under its own key, as the two numbers are not the same
    // measure.
    if (similarity != 0) {
      f["similarity"] = similarity;
    } else {
      f["score"] = doc.Score;
    }
  }
  if (fields.contains("type")) f["document_type"] = searchDocumentType(doc.Type);
  if (fields.contains("html") && !doc.HTML.empty()) {
    f["html_format"] = "raw_html";
    f["html"] = mcpNormalizeUntrusted(doc.HTML);
  }
  // A semantic hit may carry no document text; its matched chunk then stands in. Keyword hits pass
  // an empty fallback and get no text key in that case.
  mcpAddSearchText(f, searchBlank(doc.Text) ? fallback_text : std::string_view(doc.Text), fields.contains("text"));
  return rec;
}

// One entry of the combined list, made into a record only when it falls on
// the page handed out.
struct mcpSearchEntry {
  // Exactly one pointer is set per entry. They point into the indexer's results, which must
  // therefore outlive the list.
  const model::URLCount* history = nullptr;
  const document::Document* document = nullptr;
  const indexer::SemanticHit* semantic = nullptr;
};

// The history branch comes last and relies on one of the three pointers being set.
mcpUntrustedRecord mcpSearchEntryRecord(const mcpSearchEntry& e, const FieldSet& fields) {
  if (e.document != nullptr) return mcpSearchDocumentRecord(*e.document, fields, {}, 0);
  if (e.semantic != nullptr) {
    return mcpSearchDocumentRecord(*e.semantic->Document, fields, e.semantic->MatchedChunk, e.semantic->Similarity);
  }
  mcpUntrustedRecord rec;
  rec.SourceType = "search_history";
  rec.Fields["title"] = mcpNormalizeUntrusted(e.history->title);
  rec.Fields["url"] = mcpNormalizeUntrusted(e.history->url);
  mcpAddSearchText(rec.Fields, e.history->text, fields.contains("text"));
  return rec;
}

// The combined list: the opened history, the keyword hits, then the kept
// semantic hits whose page is not listed yet; at most `max` entries. The
// envelope gets the request and the counts of the whole list.
std::vector<mcpSearchEntry> mcpBuildSearchResult(mcpStructuredResult& out, std::string_view query, std::size_t max,
                                                 const indexer::Results& res,
                                                 const std::vector<const indexer::SemanticHit*>& semantic) {
  out.Tool = "search";
  out.Request["trust"] = "caller_supplied";
  out.Request["query"] = mcpNormalizeUntrusted(query);
  out.Trusted["reported_total"] = res.Total + res.History.size();
  out.Trusted["search_duration"] = res.SearchDuration;
  out.Trusted["semantic_enabled"] = res.SemanticEnabled;
  std::vector<mcpSearchEntry> list;
  list.reserve(std::min(max, res.History.size() + res.Documents.size() + semantic.size()));
  // Holds views of URLs owned by the results, so those strings must not change or move while the
  // list is built.
  std::unordered_set<std::string_view> seen;
  for (const model::URLCount& h : res.History) {
    if (list.size() >= max) break;
    list.push_back(mcpSearchEntry{.history = &h});
    seen.insert(h.url);
  }
  for (const document::Document& d : res.Documents) {
    if (list.size() >= max) break;
    list.push_back(mcpSearchEntry{.document = &d});
    seen.insert(d.URL);
  }
  for (const indexer::SemanticHit* hit : semantic) {
    if (list.size() >= max) break;
    // insert() tests and marks in one step, so two semantic hits on one URL also yield a single
    // entry. History and keyword hits are only marked, not tested, and the same URL may appear in
    // both.
    if (!seen.insert(hit->Document->URL).second) continue;
    list.push_back(mcpSearchEntry{.semantic = hit});
  }
  // Counts the whole list; mcpBuildSearchPage overwrites it with the size of the page.
  out.Trusted["result_count"] = list.size();
  return list;
}

}  // namespace

// Cuts one tool page out of one indexer page and works out the cursor for the next. `cursor` is
// taken by value because it is both the position to read from and, once changed, the position
// handed out. The pointers gathered here refer to `res`, and records are made before returning, so
// nothing in the answer depends on `res` afterwards.
mcpStructuredResult mcpBuildSearchPage(std::string_view query, std::int64_t page_size, const indexer::Results& res,
                                       const FieldSet& fields, mcpSearchCursor cursor) {
  // Must be read now, since PageKey may be replaced further down.
  const bool later_indexer_page = !cursor.PageKey.empty();
  std::vector<const indexer::SemanticHit*> kept;
  for (const indexer::SemanticHit& hit : res.SemanticHits) {
    // DocIDs noted on earlier calls, carried along in the cursor.
    const bool seen_before =
        std::find(cursor.SeenSemantic.begin(), cursor.SeenSemantic.end(), hit.DocID) != cursor.SeenSemantic.end();
    if (hit.Document) {
      // Semantic hits close the list, on the indexer's last page only.
      if (res.PageKey.empty() && !seen_before) kept.push_back(&hit);
    } else if (!hit.DocID.empty() && !seen_before) {
      // Hits without a document are not listed; their ids are remembered so that later indexer
      // pages skip them too. Ids of kept hits are deliberately absent, as noting them would
      // shorten the list on the next call and shift the offset.
      cursor.SeenSemantic.push_back(hit.DocID);
    }
  }
  mcpStructuredResult out;
  // The sum of all parts, so the limit never cuts the list here and the page bounds below see all
  // of it.
  const std::size_t max = res.History.size() + res.Documents.size() + kept.size();
  const std::vector<mcpSearchEntry> list = mcpBuildSearchResult(out, query, max, res, kept);
  std::size_t first = 0;
  if (later_indexer_page) {
    // The opened history came with the first indexer page.
    while (first < list.size() && list[first].history != nullptr) ++first;
  }
  const std::size_t n = list.size() - first;
  // An offset beyond the list gives an empty page instead of reading past the end.
  const std::size_t start = std::min(static_cast<std::size_t>(cursor.Offset), n);
  const std::size_t end = std::min(n, start + static_cast<std::size_t>(page_size));
  // With 45 entries and a page size of 20, offsets 0, 20 and 40 are served from the same indexer
  // page. The third call reaches 45, so the cursor moves on to the indexer's next key with offset
  // 0.
  if (end < n) {
    cursor.Offset = static_cast<std::int64_t>(end);
  } else {
    cursor.PageKey = res.PageKey;
    cursor.Offset = 0;
  }
  // When the offset is 0 and the indexer has no next key, the listing is finished and no key is
  // given.
  if (cursor.Offset > 0 || !cursor.PageKey.empty()) out.Trusted["next_page_key"] = cursor.ToJSON();
  out.UntrustedContent.reserve(end - start);
  // Offsets count from behind the skipped history, so `first` is added back to both bounds.
  for (std::size_t i = first + start; i < first + end; ++i) {
    out.UntrustedContent.push_back(mcpSearchEntryRecord(list[i], fields));
  }
  out.Trusted["result_count"] = end - start;
  return out;
}

// Checks all arguments before asking for a search turn, so that a malformed request takes none.
mcpToolOutcome mcpToolSearch(WebContext& ctx, std::string_view arguments) {
  std::string query, page_key, date_from, date_to;
  std::int64_t limit = 0;
  bool semantic = false;
  std::optional<std::vector<std::string>> field_names;
  {
    auto args = mcpDecodeArguments(arguments);
    Status st = args ? Status(Ok()) : Status(std::unexpected(args.error()));
    if (st) st = mcpReadString(*args, "query", query);
    if (st) st = mcpReadInt(*args, "limit", limit);
    if (st) st = mcpReadString(*args, "page_key", page_key);
    if (st) st = mcpReadBool(*args, "semantic", semantic);
    if (st) st = mcpReadStrings(*args, "fields", field_names);
    if (st) st = mcpReadString(*args, "date_from", date_from);
    if (st) st = mcpReadString(*args, "date_to", date_to);
    if (!st) return std::unexpected(searchInvalidParams("invalid search arguments: " + st.error().text()));
  }
  if (query.empty()) return std::unexpected(searchInvalidParams("query is required"));
  // Out of range means the default: 80 gives 10, not 50.
  if (limit < 1 || limit > 50) limit = 10;
  mcpSearchCursor cursor;
  if (!page_key.empty()) {
    auto decoded = mcpSearchCursor::FromJSON(page_key);
    if (!decoded) return std::unexpected(searchInvalidParams("invalid search page_key"));
    cursor = std::move(*decoded);
  }
  // Without a fields argument the set is empty, and hits carry a snippet instead of the full text.
  auto fields = mcpSearchFieldSet(field_names.value_or(std::vector<std::string>{}));
  if (!fields) return std::unexpected(searchInvalidParams(fields.error().text()));

  indexer::Query q;
  q.Text = query;
  q.Limit = 50;  // the page of the indexer; the tool pages within it
  q.PageKey = cursor.PageKey;
  // Both the caller and the configuration have to agree; asking for semantic search while it is
  // switched off is no error.
  q.SemanticEnabled = semantic && ctx.Config->semantic_search.enable;
  if (Status st = mcpSetQueryDates(q, date_from, date_to); !st) {
    return std::unexpected(searchInvalidParams(st.error().text()));
  }
  q.IncludeText = fields->contains("text");
  q.IncludeHTML = fields->contains("html");
  // Without the full text each hit carries a short plain snippet around the
  // match, so that the assistant can judge it without fetching the page.
  if (!q.IncludeText) q.Highlight = "plain";

  // Separates the caller's mistakes from the server's. A malformed query returns its own text as
  // invalid parameters; other errors are logged in full and reported only as "search failed".
  auto fail = [&](const Error& err) -> mcpToolOutcome {
    if (err.Is(indexer::querybuilder::ErrInvalidQuery)) return std::unexpected(searchInvalidParams(err.text()));
    logging::Error().Str("query", query).Err(err).Msg("MCP search failed");
    return std::unexpected(RPCError{platform::mcp::kInternalError, "search failed"});
  };
  if (ctx.Indexer == nullptr) return fail(Error("no indexer"));
  // Admission comes before the search itself. `turn` is a local and so lives until the answer has
  // been built.
  auto turn = webserver::AdmitSearch(ctx.Request->request_context, q.Text);
  if (!turn) return std::unexpected(RPCError{platform::mcp::kInternalError, turn.error().text()});
  // Ties the search to the request's context through the query's Cancel member.
  q.Cancel = ctx.Request->request_context;
  auto res = webserver::doSearch(*ctx.Indexer, q, webserver::rulesInForce(ctx), ctx.UserID,
                                 webserver::historyAllowed(ctx));
  if (!res) return fail(res.error());
  return mcpBuildSearchPage(query, limit, *res, *fields, std::move(cursor));
}

// --- facets ---

mcpStructuredResult mcpBuildFacetsResult(std::string_view query, const indexer::Results* res) {
  mcpStructuredResult out;
  out.Tool = "get_facets";
  out.Request["trust"] = "caller_supplied";
  out.Request["query"] = mcpNormalizeUntrusted(query);
  // Stands for a null result and for one without facets; only a built facet record changes it to
  // 1.
  out.Trusted["result_count"] = 0;
  if (res == nullptr) return out;
  out.Trusted["reported_total"] = res->Total;
  if (!res->Facets) return out;
  mcpUntrustedRecord rec;
  rec.SourceType = "search_facets";
  Json terms = Json::object();
  for (const auto& [name, facet] : res->Facets->Terms) {
    Json f = Json::object();
    // A facet without terms keeps its entry but has no "terms" key, and "other" appears only when
    // nonzero, so readers must accept an empty object.
    if (!facet.Terms.empty()) {
      Json list = Json::array();
      for (const indexer::TermCount& t : facet.Terms) {
        Json c = Json::object();
        c["term"] = mcpNormalizeUntrusted(t.Term);
        c["count"] = t.Count;
        if (!t.Label.empty()) c["label"] = mcpNormalizeUntrusted(t.Label);
        list.push_back(std::move(c));
      }
      f["terms"] = std::move(list);
    }
    if (facet.Other != 0) f["other"] = facet.Other;
    terms[name] = std::move(f);
  }
  // All facets share one record, keyed by facet name, with the histogram beside them when it has
  // buckets.
  rec.Fields["terms"] = std::move(terms);
  if (!res->Facets->DateHistogram.empty()) {
    Json hist = Json::array();
    for (const indexer::RangeCount& b : res->Facets->DateHistogram) {
      hist.push_back(Json{{"name", b.Name}, {"count", b.Count}});
    }
    rec.Fields["date_histogram"] = std::move(hist);
  }
  out.UntrustedContent.push_back(std::move(rec));
  out.Trusted["result_count"] = 1;
  return out;
}

// Works like mcpToolSearch up to the query, but asks for counts alone: there are no hits, no
// cursor and no history.
mcpToolOutcome mcpToolGetFacets(WebContext& ctx, std::string_view arguments) {
  std::string query, date_from, date_to;
  std::int64_t limit = 0;
  {
    auto args = mcpDecodeArguments(arguments);
    Status st = args ? Status(Ok()) : Status(std::unexpected(args.error()));
    if (st) st = mcpReadString(*args, "query", query);
    if (st) st = mcpReadInt(*args, "limit", limit);
    if (st) st = mcpReadString(*args, "date_from", date_from);
    if (st) st = mcpReadString(*args, "date_to", date_to);
    if (!st) return std::unexpected(searchInvalidParams("invalid get_facets arguments: " + st.error().text()));
  }
  // Unlike search, a blank query is allowed and becomes "*", so facets can be asked for without a
  // search term.
  if (searchBlank(query)) query = "*";
  if (limit < 1 || limit > 100) limit = 10;

  indexer::Query q;
  q.Text = query;
  q.Facets = true;
  q.FacetsOnly = true;
  for (const searchschema::FacetDefinition& f : searchschema::FacetTable()) {
    // The limit applies to term facets only; facets of another kind get no size entry.
    if (f.Kind == searchschema::kFacetTerms) q.FacetSizes[f.Name] = limit;
  }
  if (Status st = mcpSetQueryDates(q, date_from, date_to); !st) {
    return std::unexpected(searchInvalidParams(st.error().text()));
  }
  // The same split as in search: query errors go back to the caller, others to the log.
  auto fail = [&](const Error& err) -> mcpToolOutcome {
    if (err.Is(indexer::querybuilder::ErrInvalidQuery)) return std::unexpected(searchInvalidParams(err.text()));
    logging::Error().Str("query", query).Err(err).Msg("MCP facet lookup failed");
    return std::unexpected(RPCError{platform::mcp::kInternalError, "facet lookup failed"});
  };
  if (ctx.Indexer == nullptr) return fail(Error("no indexer"));
  auto turn = webserver::AdmitSearch(ctx.Request->request_context, q.Text);
  if (!turn) return std::unexpected(RPCError{platform::mcp::kInternalError, turn.error().text()});
  q.Cancel = ctx.Request->request_context;
  auto res = webserver::searchIndex(*ctx.Indexer, q, webserver::rulesInForce(ctx), ctx.UserID);
  if (!res) return fail(res.error());
  return mcpBuildFacetsResult(query, &*res);
}

}  // namespace vesko::server::mcp
