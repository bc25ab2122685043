// Search execution: compiles the query language, limits the result to the
// caller's documents and an optional date range, raises the user's priority
// sites, searches every language index at once, pages with a page key and
// converts engine hits into documents.
#include "server/indexer/search.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <nlohmann/json.hpp>

#include "base/float_text.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"
#include "logging/log.h"
#include "server/indexer/querybuilder/budget.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/searchschema/searchschema.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::indexer {

namespace kq = korvi::search::query;
using json = nlohmann::json;

// ---------------------------------------------------------------- JSON ---

namespace {

// Invalid UTF-8 is replaced instead of raising an error. Any other failure gives an empty string,
// which callers can take as a sign of failure because no JSON value dumps to nothing.
std::string dumpJSON(const json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

// Empty parts are left out: a facet without terms has no "terms" and a remainder of 0 no "other".
// facetsFromJSON fills the same defaults back in.
json facetsToJSON(const FacetsResult& f) {
  json out = json::object();
  if (!f.Terms.empty()) {
    json terms = json::object();
    for (const auto& [name, tf] : f.Terms) {
      json facet = json::object();
      if (!tf.Terms.empty()) {
        json list = json::array();
        for (const auto& t : tf.Terms) {
          json tc = {{"term", t.Term}, {"count", t.Count}};
          if (!t.Label.empty()) tc["label"] = t.Label;
          list.push_back(std::move(tc));
        }
        facet["terms"] = std::move(list);
      }
      if (tf.Other != 0) facet["other"] = tf.Other;
      terms[name] = std::move(facet);
    }
    out["terms"] = std::move(terms);
  }
  if (!f.DateHistogram.empty()) {
    json list = json::array();
    for (const auto& r : f.DateHistogram) list.push_back({{"name", r.Name}, {"count", r.Count}});
    out["date_histogram"] = std::move(list);
  }
  return out;
}

// Missing members become empty or 0. A member of the wrong scalar type makes the JSON library
// throw, which Results::FromJSON catches.
FacetsResult facetsFromJSON(const json& j) {
  FacetsResult f;
  if (auto it = j.find("terms"); it != j.end() && it->is_object()) {
    for (const auto& [name, facet] : it->items()) {
      TermFacet tf;
      if (auto t = facet.find("terms"); t != facet.end() && t->is_array()) {
        for (const auto& tc : *t) {
          tf.Terms.push_back({tc.value("term", ""), tc.value("count", std::int64_t{0}), tc.value("label", "")});
        }
      }
      tf.Other = facet.value("other", std::int64_t{0});
      f.Terms[name] = std::move(tf);
    }
  }
  if (auto it = j.find("date_histogram"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) f.DateHistogram.push_back({r.value("name", ""), r.value("count", std::int64_t{0})});
  }
  return f;
}

// The query as the JSON library dumps its value, written straight into
// `out`: the members in the order a JSON object keeps them, by name.
void appendQueryJSON(std::string& out, const Query& q) {
  // "date_from" comes first and is written in any case, so each later member can start with its
  // own comma. A new member has to be put in its alphabetical place to keep the order.
  out += "{\"date_from\":";
  AppendJsonNumber(out, q.DateFrom);
  out += ",\"date_to\":";
  AppendJsonNumber(out, q.DateTo);
  if (!q.FacetSizes.empty()) {
    out += ",\"facet_sizes\":";
    out += dumpJSON(json(q.FacetSizes));
  }
  // Flags written like this one appear only when true. A reader takes the missing member as false,
  // so nothing is lost.
  if (q.Facets) out += ",\"facets\":true";
  if (q.FacetsOnly) out += ",\"facets_only\":true";
  AppendJsonMember(out, ",\"highlight\":", q.Highlight);
  out += ",\"include_html\":";
  AppendJsonBool(out, q.IncludeHTML);
  out += ",\"include_text\":";
  AppendJsonBool(out, q.IncludeText);
  out += ",\"limit\":";
  AppendJsonNumber(out, q.Limit);
  if (q.MatchAll) out += ",\"match_all\":true";
  AppendJsonMember(out, ",\"page_key\":", q.PageKey);
  if (!q.PriorityPatterns.empty()) {
    out += ",\"priority_patterns\":";
    out += dumpJSON(json(q.PriorityPatterns));
  }
  out += ",\"semantic_enabled\":";
  AppendJsonBool(out, q.SemanticEnabled);
  out += ",\"semantic_threshold\":";
  AppendJsonNumber(out, q.SemanticThreshold);
  out += ",\"semantic_weight\":";
  AppendJsonNumber(out, q.SemanticWeight);
  AppendJsonMember(out, ",\"sort\":", q.Sort);
  AppendJsonMember(out, ",\"text\":", q.Text);
  out += ",\"user_id\":";
  AppendJsonNumber(out, q.UserID);
  out += '}';
}

// Absent members take their zero value and unknown ones are ignored. A wrong type throws inside
// the block and comes back as an error, so callers see no exception from the library.
Result<Query> queryFromJSON(const json& j) {
  // Checked first because looking up members with a default throws on anything that is not an
  // object.
  if (!j.is_object()) return Fail("search query must be a JSON object");
  try {
    Query q;
    q.Text = j.value("text", "");
    q.Highlight = j.value("highlight", "");
    q.Limit = j.value("limit", std::int64_t{0});
    q.Sort = j.value("sort", "");
    q.DateFrom = j.value("date_from", std::int64_t{0});
    q.DateTo = j.value("date_to", std::int64_t{0});
    q.UserID = j.value("user_id", std::uint64_t{0});
    q.SemanticEnabled = j.value("semantic_enabled", false);
    q.SemanticThreshold = j.value("semantic_threshold", 0.0);
    q.SemanticWeight = j.value("semantic_weight", 0.0);
    q.PageKey = j.value("page_key", "");
    q.IncludeHTML = j.value("include_html", false);
    q.IncludeText = j.value("include_text", false);
    q.Facets = j.value("facets", false);
    // An explicit null counts as absent here and for the priority patterns, while a null for one
    // of the plain members is an error.
    if (auto it = j.find("facet_sizes"); it != j.end() && !it->is_null()) {
      q.FacetSizes = it->get<std::map<std::string, std::int64_t>>();
    }
    q.FacetsOnly = j.value("facets_only", false);
    q.MatchAll = j.value("match_all", false);
    if (auto it = j.find("priority_patterns"); it != j.end() && !it->is_null()) {
      q.PriorityPatterns = it->get<std::vector<std::string>>();
    }
    return q;
  } catch (const json::exception& e) {
    return Fail(fmt::format("invalid search query: {}", e.what()));
  }
}

// The document ID travels under the name "id". Optional members are dropped when empty or 0, and
// urlCountFromJSON restores them as such.
json urlCountToJSON(const model::URLCount& c) {
  json j = {{"url", c.url}, {"title", c.title}, {"count", c.count}, {"pinned", c.pinned}};
  if (!c.text.empty()) j["text"] = c.text;
  if (!c.doc_id.empty()) j["id"] = c.doc_id;
  if (!c.domain.empty()) j["domain"] = c.domain;
  if (c.added != 0) j["added"] = c.added;
  if (c.updated != 0) j["updated"] = c.updated;
  if (c.add_count != 0) j["add_count"] = c.add_count;
  return j;
}

model::URLCount urlCountFromJSON(const json& j) {
  model::URLCount c;
  c.url = j.value("url", "");
  c.title = j.value("title", "");
  c.text = j.value("text", "");
  c.count = j.value("count", std::uint64_t{0});
  c.pinned = j.value("pinned", false);
  c.doc_id = j.value("id", "");
  c.domain = j.value("domain", "");
  c.added = j.value("added", std::int64_t{0});
  c.updated = j.value("updated", std::int64_t{0});
  c.add_count = j.value("add_count", std::int64_t{0});
  return c;
}

}  // namespace

std::string Query::ToJSON() const {
  std::string out;
  appendQueryJSON(out, *this);
  return out;
}

Result<Query> Query::FromJSON(std::string_view text) {
  // Nesting is limited before parsing, so an overly deep text is refused without building a value
  // from it.
  if (!JsonDepthWithin(text)) return Fail("invalid search query: " + std::string(kJsonTooDeep));
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid search query: malformed JSON");
  return queryFromJSON(j);
}

std::string Results::ToJSON() const {
  // Written straight into the text, with the members in the order a JSON
  // object keeps them (by name) and each value as the JSON library dumps
  // it; the rare parts (history, semantic hits, facets) are dumped by the
  // library one value at a time.
  std::string out = "{\"documents\":[";
  // A rough guess to avoid repeated growth: 100 documents reserve 1024 + 51,200 = 52,224 bytes.
  // Longer documents simply make the string grow.
  out.reserve(1024 + Documents.size() * 512);
  for (std::size_t i = 0; i < Documents.size(); ++i) {
    if (i > 0) out += ',';
    Documents[i].AppendJSON(out);
  }
  out += ']';
  if (!Error.empty()) {
    AppendJsonMember(out, ",\"error\":", Error);
  }
  if (Facets) {
    const std::string facets = dumpJSON(facetsToJSON(*Facets));
    // An empty dump means failure. The whole answer then becomes an empty string instead of a text
    // with a hole in it; history and semantic hits are treated alike.
    if (facets.empty()) return {};
    out += ",\"facets\":";
    out += facets;
  }
  out += ",\"history\":[";
  for (std::size_t i = 0; i < History.size(); ++i) {
    const std::string h = dumpJSON(urlCountToJSON(History[i]));
    if (h.empty()) return {};
    if (i > 0) out += ',';
    out += h;
  }
  // The leading bracket closes the history array, which is written even when it has no entries.
  AppendJsonMember(out, "],\"page_key\":", PageKey);
  out += ",\"query\":";
  appendQueryJSON(out, Query);
  AppendJsonMember(out, ",\"query_suggestion\":", QuerySuggestion);
  AppendJsonMember(out, ",\"search_duration\":", SearchDuration);
  out += ",\"semantic_enabled\":";
  AppendJsonBool(out, SemanticEnabled);
  if (!SemanticHits.empty()) {
    json hits = json::array();
    for (const auto& h : SemanticHits) {
      json hit = {{"doc_id", h.DocID}, {"similarity", h.Similarity}};
      if (!h.MatchedChunk.empty()) hit["matched_chunk"] = h.MatchedChunk;
      if (h.Document) hit["document"] = h.Document->ToJSONValue();
      hits.push_back(std::move(hit));
    }
    const std::string dumped = dumpJSON(hits);
    if (dumped.empty()) return {};
    out += ",\"semantic_hits\":";
    out += dumped;
  }
  out += ",\"total\":";
  AppendJsonNumber(out, Total);
  out += '}';
  return out;
}

// Reads what ToJSON writes. One document or query that cannot be read fails the whole result, so
// callers do not get a partial list.
Result<Results> Results::FromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid search results: malformed JSON");
  try {
    Results r;
    r.Error = j.value("error", "");
    r.Total = j.value("total", std::uint64_t{0});
    // A member that should be an object or array but is something else is passed over, whereas a
    // plain value of the wrong type throws and ends in the error below.
    if (auto it = j.find("query"); it != j.end() && it->is_object()) {
      VESKO_ASSIGN_OR_RETURN(r.Query, queryFromJSON(*it));
    }
    if (auto it = j.find("documents"); it != j.end() && it->is_array()) {
      for (const auto& d : *it) {
        VESKO_ASSIGN_OR_RETURN(auto doc, document::Document::FromJSONValue(d));
        r.Documents.push_back(std::move(doc));
      }
    }
    if (auto it = j.find("history"); it != j.end() && it->is_array()) {
      for (const auto& h : *it) r.History.push_back(urlCountFromJSON(h));
    }
    r.SearchDuration = j.value("search_duration", "");
    r.QuerySuggestion = j.value("query_suggestion", "");
    r.PageKey = j.value("page_key", "");
    if (auto it = j.find("semantic_hits"); it != j.end() && it->is_array()) {
      for (const auto& h : *it) {
        SemanticHit hit;
        hit.DocID = h.value("doc_id", "");
        hit.Similarity = h.value("similarity", 0.0);
        hit.MatchedChunk = h.value("matched_chunk", "");
        if (auto d = h.find("document"); d != h.end() && d->is_object()) {
          VESKO_ASSIGN_OR_RETURN(auto doc, document::Document::FromJSONValue(*d));
          hit.Document = std::move(doc);
        }
        r.SemanticHits.push_back(std::move(hit));
      }
    }
    r.SemanticEnabled = j.value("semantic_enabled", false);
    if (auto it = j.find("facets"); it != j.end() && it->is_object()) r.Facets = facetsFromJSON(*it);
    return r;
  } catch (const json::exception& e) {
    return Fail(fmt::format("invalid search results: {}", e.what()));
  }
}

// --------------------------------------------------------- the query ---

std::optional<kq::QueryPtr> Query::legacyDateFilterQuery() const {
  // A bound of 0 means that side is open, and two zeros mean no filter at all. With DateFrom 0 and
  // DateTo 1700, only the upper bound is set.
  if (DateFrom == 0 && DateTo == 0) return std::nullopt;
  std::optional<std::int64_t> min, max;
  if (DateFrom != 0) min = DateFrom;
  if (DateTo != 0) max = DateTo;
  auto filter = querybuilder::BuildTimestampRange("updated", min, max, true, true);
  if (!filter) return std::nullopt;
  return filter;
}

// Builds the engine query from the inside out: the text, then the date range, then the user, then
// the priority boost. The boost comes last so that it scores hits that have passed the limits.
// Note that the call may change DateTo.
Result<kq::QueryPtr> Query::create(std::string_view text) {
  kq::QueryPtr query;
  if (MatchAll) {
    // The text is not even parsed in this case, so a faulty one causes no error.
    query = kq::NewMatchAllQuery();
  } else {
    auto built = querybuilder::BuildValidated(text);
    if (!built) return Fail(built.error().ToError());
    query = std::move(*built);
  }
  // A range with only a start is closed at the present second. The value is kept in the query, so
  // the semantic hits are checked against the same end and the caller gets it back.
  if (DateFrom != 0 && DateTo == 0) {
    DateTo = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  if (auto filter = legacyDateFilterQuery()) {
    query = kq::NewConjunctionQuery({std::move(query), std::move(*filter)});
  }
  // userScoped limits the result even when the user ID is 0. Without it, 0 means documents of all
  // users.
  if (userScoped || UserID != 0) {
    query = kq::NewConjunctionQuery({std::move(query), userDocumentsQuery(UserID)});
  }
  // Match-all queries are left without a boost, whatever patterns the caller set.
  if (!MatchAll && !PriorityPatterns.empty()) {
    VESKO_ASSIGN_OR_RETURN(query, boostPriorityURLs(std::move(query), PriorityPatterns));
  }
  return query;
}

namespace {

// One priority list, compiled so that a URL is tested against all of its
// patterns in one pass per slice of the list: each slice is one RE2 set,
// which reports every pattern of it that matches anywhere in the URL. A
// list of tens of thousands of rules thus costs a hit a few scans of its
// URL instead of one match per rule. A slice whose set cannot be built or
// runs out of memory on some URL falls back to its patterns one by one.
// Immutable once built (the fallback is made once, under its flag), so
// searches on many threads share it.
class SearchPriorityMatchers {
 public:
  // Patterns per set. Each state of a set's automaton lists the live
  // positions of all its patterns, so a slice keeps states (and the
  // automaton's memory) bounded, while few slices keep the scans per URL
  // few: 20,000 rules cost a hit five scans of its URL.
  static constexpr std::size_t kSliceSize = 4096;

  // Set when a rule is not a valid expression. The slices are empty then too, so callers have to
  // look at this before they ask empty().
  std::optional<Error> error;

  // Does not return null; a bad rule is reported through `error`. The list is copied first because
  // the slices keep pointers to its strings, so owned_ must not change afterwards.
  static std::shared_ptr<const SearchPriorityMatchers> Compile(const std::vector<std::string>& patterns) {
    auto out = std::make_shared<SearchPriorityMatchers>();
    out->owned_ = patterns;
    std::vector<const std::string*> kept;
    kept.reserve(patterns.size());
    for (const auto& pattern : out->owned_) {
      // An empty pattern would match any URL and raise all hits by the same amount, so it is left
      // out.
      if (!pattern.empty()) kept.push_back(&pattern);
    }
    for (std::size_t at = 0; at < kept.size(); at += kSliceSize) {
      // With 20,000 patterns the slices start at 0, 4096, 8192, 12,288 and 16,384, and the last
      // one holds the remaining 3616.
      auto slice = std::make_unique<Slice>();
      const std::size_t end = std::min(kept.size(), at + kSliceSize);
      // The length of the slice's patterns sets its memory limit at 64 bytes per pattern byte.
      // RE2's default of 8 MiB stays the lower bound, so the limit grows only from 131,072 pattern
      // bytes on.
      std::size_t bytes = 0;
      for (std::size_t i = at; i < end; ++i) bytes += kept[i]->size();
      RE2::Options options;
      // A bad rule comes back to the caller as a message, so RE2 need not write it to the log as
      // well.
      options.set_log_errors(false);
      // Room for the program and a cache of automaton states beside it.
      options.set_max_mem(std::max<std::int64_t>(options.max_mem(), static_cast<std::int64_t>(bytes) * 64));
      slice->set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
      for (std::size_t i = at; i < end; ++i) {
        std::string message;
        if (slice->set->Add(*kept[i], &message) < 0) {
          out->error = Error(fmt::format("invalid priority rule {}: {}", Quote(*kept[i]), message));
          // Drops the slices finished before the bad rule, so that half a list is not applied.
          out->slices_.clear();
          return out;
        }
        slice->patterns.push_back(kept[i]);
      }
      // Must follow the last Add and come before any Match. It gives false when memory runs out,
      // and the slice then counts its patterns one by one.
      slice->compiled = slice->set->Compile();
      out->slices_.push_back(std::move(slice));
    }
    return out;
  }

  bool empty() const { return slices_.empty(); }

  // How many patterns of the list match somewhere in `url`.
  std::size_t CountMatches(std::string_view url) const {
    // Each pattern counts once per URL, however often it matches within it. The slices share no
    // list positions, so their counts can simply be added.
    std::size_t n = 0;
    std::vector<int> found;
    for (const auto& slice : slices_) {
      if (slice->compiled) {
        found.clear();
        RE2::Set::ErrorInfo info{};
        // Match gives false both when nothing matched and when it could not finish, and `info`
        // tells the two apart. Without that check a failed scan would pass for a URL without
        // matches.
        if (slice->set->Match(url, &found, &info)) {
          n += found.size();
          continue;
        }
        if (info.kind == RE2::Set::kNoError) continue;  // no pattern matched
      }
      n += slice->CountOneByOne(url);
    }
    return n;
  }

 private:
  // Kept behind a pointer in slices_, because a once_flag can be neither copied nor moved.
  struct Slice {
    std::unique_ptr<RE2::Set> set;
    bool compiled = false;
    std::vector<const std::string*> patterns;
    // Both members are mutable because the fallback is built on first need inside a const method.
    // call_once makes other threads wait until `each` is complete, after which it is only read.
    mutable std::once_flag once;
    mutable std::vector<std::unique_ptr<const RE2>> each;

    std::size_t CountOneByOne(std::string_view url) const {
      std::call_once(once, [this] {
        each.reserve(patterns.size());
        // Each pattern gets an RE2 of its own with its own memory limit, so one costly pattern
        // does not use up the room of the others.
        for (const std::string* p : patterns) each.push_back(std::make_unique<const RE2>(*p, RE2::Quiet));
      });
      std::size_t n = 0;
      // A pattern that does not compile by itself adds 0. The other results are booleans and add 0
      // or 1.
      for (const auto& re : each) n += re->ok() && RE2::PartialMatch(url, *re);
      return n;
    }
  };

  std::vector<std::string> owned_;  // the patterns the slices point into
  std::vector<std::unique_ptr<Slice>> slices_;
};

std::shared_ptr<const SearchPriorityMatchers> searchCompilePriority(const std::vector<std::string>& patterns) {
  return SearchPriorityMatchers::Compile(patterns);
}

struct SearchPatternListHash {
  std::size_t operator()(const std::vector<std::string>& patterns) const noexcept {
    // The running value is multiplied before each string is mixed in, so the order of the patterns
    // affects the hash. Collisions do no harm, as the table compares the full lists.
    std::size_t h = patterns.size();
    for (const auto& p : patterns) h = h * 1'000'003u ^ std::hash<std::string>{}(p);
    return h;
  }
};

// The priority lists searched lately, compiled once each. A list is its own
// key, so changed rules simply make a new entry; the table is bounded, and
// an entry dropped while a search still holds it lives on until that ends.
class SearchPriorityCache {
 public:
  // Returns the compiled list, from the table if it is there. A list with a bad rule is stored
  // with its error too, so asking again does not compile it again.
  std::shared_ptr<const SearchPriorityMatchers> Get(const std::vector<std::string>& patterns) {
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(patterns); it != entries_.end()) return it->second;
    }
    // Compiled outside the lock: other searches go on meanwhile.
    auto compiled = searchCompilePriority(patterns);
    std::lock_guard lock(mu_);
    // Another thread may have compiled the same list in the meantime. Its entry wins, so all
    // searches share one copy, and the one made here is dropped.
    if (auto it = entries_.find(patterns); it != entries_.end()) return it->second;
    // Makes room before inserting, so the table does not grow beyond its limit. The entry removed
    // is the first in the hash table's own order, not the oldest.
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.emplace(patterns, compiled);
    return compiled;
  }

 private:
  static constexpr std::size_t kMaxEntries = 64;
  std::mutex mu_;
  std::unordered_map<std::vector<std::string>, std::shared_ptr<const SearchPriorityMatchers>, SearchPatternListHash>
      entries_;
};

SearchPriorityCache& searchPriorityCache() {
  // Created once on first use and deliberately not destroyed, so a search still running while the
  // process exits does not meet a destroyed cache.
  static SearchPriorityCache* cache = new SearchPriorityCache();
  return *cache;
}

}  // namespace

// Gives the query back unchanged when no pattern is left to apply. Otherwise it wraps the query in
// one that adds to each hit's score and leaves the set of hits as it is.
Result<kq::QueryPtr> boostPriorityURLs(kq::QueryPtr query, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return query;
  std::shared_ptr<const SearchPriorityMatchers> compiled = searchPriorityCache().Get(patterns);
  if (compiled->error) return Fail(*compiled->error);
  if (compiled->empty()) return query;
  // The function owns a share of the compiled list, so the list lives as long as the query does,
  // even if the cache drops it.
  auto score = [compiled = std::move(compiled)](const korvi::SearchContext* ctx,
                                                korvi::search::DocumentMatch* hit) -> Result<double> {
    // Asked for each hit, so a cancelled search stops between two hits even when the patterns are
    // costly.
    if (ctx != nullptr) {
      if (auto err = ctx->cancel.Err()) return Fail(*err);
    }
    double score = hit->Score;
    // The field is there because the query below asks for "url". A hit without a URL string keeps
    // its plain score.
    auto it = hit->Fields.find("url");
    if (it != hit->Fields.end() && it->second.IsString()) {
      // Each matching pattern adds 100: a hit scored 1.5 whose URL matches two patterns ends at
      // 201.5 and so comes before hits with ordinary scores.
      score += 100 * static_cast<double>(compiled->CountMatches(it->second.AsString()));
    }
    return score;
  };
  return kq::QueryPtr(kq::NewCustomScoreQueryWithScorer(std::move(query), {"url"}, std::move(score)));
}

namespace {

// The processor time this thread has used.
std::chrono::nanoseconds threadCPUTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Addresses of the shapes a search's hits have, to measure a priority
// list's cost on: digits, letters of both cases, words of a path, a query.
constexpr std::string_view kPriorityProbeURLs[] = {
    "https://www.example.com/",
    "https://news.example.org/2024/01/31/an-article-about-something-x.html?id=1234567890&ref=home#top",
    "http://docs.example.net/Manual/Chapter-12/Section_3.4/Index.htm",
    "https://shop.example.co.uk/products/item-98765/reviews?page=2&sort=newest&q=xylophone+tuning",
    "file:///home/user/Documents/Reports/2023-Q4/summary-v2.final.pdf",
    "https://a.b.c.example.io/x/y/z/0/1/2/3/4/5/6/7/8/9?a=b&c=d&e=f&g=h&i=j&k=l&m=n&o=p&q=r&s=t&u=v&w=x&y=z",
};

}  // namespace

// Refuses a list with an invalid rule or one that is too slow to match. It compiles through the
// shared cache, so the first search with an accepted list usually finds it ready.
Status CheckPriorityPatterns(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return Ok();
  std::shared_ptr<const SearchPriorityMatchers> compiled = searchPriorityCache().Get(patterns);
  if (compiled->error) return Fail(*compiled->error);
  // Once over the addresses to build the states they need, as earlier
  // hits would, then measured: what is left is each later hit's cost. The
  // cost is this thread's processor time, so that a busy machine (other
  // saves compiling beside this one, say) does not make a cheap list look
  // dear; a pass over the limit is taken again, up to three times, so that
  // a stray cache miss or an interrupt cannot refuse a list alone.
  std::size_t matched = 0;
  for (std::string_view url : kPriorityProbeURLs) matched += compiled->CountMatches(url);
  // Starting at the largest value makes the first pass run. The loop ends as soon as one pass is
  // within the limit.
  std::chrono::nanoseconds per_url = std::chrono::nanoseconds::max();
  for (int pass = 0; pass < 3 && per_url > kMaxPriorityMatchCost; ++pass) {
    const std::chrono::nanoseconds start = threadCPUTime();
    for (std::string_view url : kPriorityProbeURLs) matched += compiled->CountMatches(url);
    // The best pass counts. The time is divided by the number of addresses, so a pass of 600
    // microseconds over the six of them is 100 for each.
    per_url = std::min(per_url, (threadCPUTime() - start) / static_cast<std::int64_t>(std::size(kPriorityProbeURLs)));
  }
  (void)matched;
  // Reached above the limit only if all three passes were too slow.
  if (per_url > kMaxPriorityMatchCost) {
    return Fail(fmt::format("matching the patterns against one address takes more than {} microseconds",
                            std::chrono::duration_cast<std::chrono::microseconds>(kMaxPriorityMatchCost).count()));
  }
  return Ok();
}

// -------------------------------------------------------- the search ---

Result<Results> Indexer::Search(Query& query) {
  // Wraps search() with the measurements. Failed searches are timed as well, and the metrics may
  // be absent, in which case the search runs without them.
  auto* metrics = Metrics();
  const auto start = std::chrono::steady_clock::now();
  auto result = search(query);
  if (metrics != nullptr) {
    metrics->SearchDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Total already includes documents found by meaning alone, so a search with no keyword hit can
    // still count as a "hit".
    metrics->QueriesTotal.Inc(!result ? "error" : result->Total != 0 ? "hit" : "miss");
  }
  return result;
}

// Accepts nothing but an array of strings, the form the search writes. Anything else gives
// nullopt, and the search then starts at the first page instead of failing.
std::optional<std::vector<std::string>> decodePageKey(std::string_view key) {
  if (!JsonDepthWithin(key)) return std::nullopt;
  json j = json::parse(key, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> values;
  values.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    values.push_back(v.get<std::string>());
  }
  return values;
}

// The inverse of decodePageKey. An empty list becomes "[]", which decodes to an empty list again.
std::string encodePageKey(const std::vector<std::string>& values) {
  json key = json::array();
  for (const auto& v : values) key.push_back(v);
  return dumpJSON(key);
}

// Works on the caller's query and changes it: the sort order, an open end date and the page key
// are filled in. The copy placed in the result at the end shows these final values.
Result<Results> Indexer::search(Query& query) {
  // Sort directives: the blanked text keeps error positions where the user
  // typed them.
  auto parsed = querybuilder::ParseSearch(query.Text);
  if (auto err = querybuilder::CheckSortDirectives(parsed)) return Fail(err->ToError());
  std::string_view text = query.Text;
  if (parsed.Found) {
    // A sort directive typed in the text takes precedence over the sort order set in the query.
    query.Sort = parsed.Sort;
    // This is a view into `parsed`, which therefore has to live to the end of the method: the
    // semantic part reads the text once more.
    text = parsed.Blanked;
  }
  VESKO_ASSIGN_OR_RETURN(auto engine_query, query.create(text));

  korvi::SearchRequest req = korvi::NewSearchRequestOptions(std::move(engine_query), 0, 0, false);
  if (query.FacetsOnly) {
    // No hits are fetched, so there is no page key either, and the answer consists of the total
    // and the facets.
    req.Size = 0;
  } else {
    // A limit of 0 or less means 100 hits.
    req.Size = query.Limit < 1 ? 100 : query.Limit;
    req.Fields = {"*"};
    // The answer shows the full text and the HTML only when asked for, and
    // never the sensitive-check flag (resFromHit): the hits need not read
    // them otherwise.
    req.OmitFields.emplace_back("skip_sensitive_check");
    if (!query.IncludeText) req.OmitFields.emplace_back("text");
    if (!query.IncludeHTML) req.OmitFields.emplace_back("html");
  }
  // An unknown style name simply means no highlighting. The fragments made here end up in the
  // title and text of the documents through resFromHit.
  if (auto style = snippetStyles_.find(query.Highlight); style != snippetStyles_.end()) {
    req.Highlight = korvi::NewHighlightWithStyle(style->second);
    if (query.Highlight == "HTML") req.Highlight->AddField("text");
  }
  const auto sort = searchschema::Sort(query.Sort);
  req.SortBy(std::span<const std::string>(sort.Fields));
  // The key holds the sort values of the last hit seen, so it makes sense only with the same sort
  // order that produced it. A key that cannot be read is ignored.
  if (!query.PageKey.empty()) {
    if (auto after = decodePageKey(query.PageKey)) req.SetSearchAfter(std::move(*after));
  }
  if (query.Facets) addFacets(req, query.FacetSizes);

  VESKO_ASSIGN_OR_RETURN(auto found, searchIndexes(req, query.Cancel));

  const int flags = (query.IncludeText ? kLoadText : 0) | (query.IncludeHTML ? kLoadHTML : 0);
  Results res;
  res.Total = found.Total;
  res.Documents.reserve(found.Hits.size());
  // The conversion moves strings out of each hit but leaves its sort values and score alone, which
  // the page key below still needs.
  for (auto& hit : found.Hits) res.Documents.push_back(resFromHit(*hit, flags));
  if (query.Facets && found.Facets && !found.Facets->results.empty()) res.Facets = extractFacets(*found.Facets);

  // Only a full page gets a key. With a limit of 10, seven hits mean the end, while exactly ten
  // give a key even if the next page turns out empty.
  if (!found.Hits.empty() && req.Size > 0 && static_cast<std::int64_t>(found.Hits.size()) >= req.Size) {
    const auto& last = *found.Hits.back();
    json key = json::array();
    for (const auto& value : last.Sort) {
      // The engine puts the word "_score" in place of the number. The real score has to be filled
      // in, or the next page would continue after that word and not after a value.
      if (sort.ByScore && value == "_score") {
        key.push_back(FormatFloat(last.Score));
      } else {
        key.push_back(value);
      }
    }
    res.PageKey = dumpJSON(key);
  }
  // Passing the same query again thus fetches the next page. After the last page the key is empty,
  // and an empty key means the first page.
  query.PageKey = res.PageKey;

  if (query.SemanticEnabled && semanticReady()) {
    // A text of nothing but wildcards, such as "*", has no meaning to compare, so it is not sent
    // to be embedded.
    const std::string semantic_text = querybuilder::RemoveStandaloneWildcards(text);
    if (!extractor::textutil::TrimUnicodeSpace(semantic_text).empty()) addSemanticHits(query, semantic_text, flags, res);
  }
  std::uint64_t with_document = res.Documents.size();
  for (const auto& hit : res.SemanticHits) with_document += hit.Document ? 1 : 0;
  // Keeps the total from being smaller than what is shown: 2 keyword documents and 3 semantic ones
  // raise a total of 2 to 5, while a total of 50 stays.
  res.Total = std::max(res.Total, with_document);
  res.Query = query;
  return res;
}

namespace {

// `text` cut to `length` characters, with "…" when it was longer.
std::string cutToSnippet(std::string_view text, std::int64_t length) {
  // Counts characters, not bytes, so a cut does not split one. For "héllo" and length 2, the
  // position moves by 1 and then 2 bytes, and the result is "hé…".
  std::size_t pos = 0;
  for (std::int64_t n = 0; n < length && pos < text.size(); ++n) {
    char32_t c = 0;
    pos += DecodeUTF8Lossy(text, pos, &c);
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

}  // namespace

// Adds to a result that is already complete. If embedding or the vector search fails, that is
// logged and the keyword results stand, though SemanticEnabled remains set.
void Indexer::addSemanticHits(const Query& query, const std::string& text, int flags, Results& res) {
  res.SemanticEnabled = true;
  const config::SemanticSearch& settings = semanticConfig_;
  auto vector = embedder_->EmbedQuery(CancelToken(), text);
  if (!vector) {
    logging::Warn().Err(vector.error()).Msg("semantic query embedding failed");
    return;
  }
  // A threshold of 0 or less in the query means the configured one.
  const double threshold = query.SemanticThreshold > 0 ? query.SemanticThreshold : settings.similarity_threshold;
  auto matches = vectorStore_->Search(*vector, settings.result_limit, threshold, query.UserID);
  if (!matches) {
    logging::Warn().Err(matches.error()).Msg("vector store search failed");
    return;
  }
  // The best match of each document, in order of first appearance.
  struct best {
    std::string key;
    double similarity;
    // Points into `matches`, which outlives this list, so the chunk texts are not copied while the
    // best ones are being chosen.
    const std::string* chunk;
  };
  std::vector<best> docs;
  // Maps a document to its position in `docs`. A position stays valid when that vector grows,
  // which a pointer to its element would not.
  std::map<std::string_view, std::size_t> seen;
  for (const auto& m : *matches) {
    auto [it, inserted] = seen.try_emplace(m.DocID, docs.size());
    if (inserted) {
      docs.push_back(best{m.DocID, m.Similarity, &m.ChunkText});
    } else if (m.Similarity > docs[it->second].similarity) {
      // Chunks of one document with 0.7 and then 0.9 leave 0.9 and the second text, but the
      // document keeps the place of its first match.
      docs[it->second].similarity = m.Similarity;
      docs[it->second].chunk = &m.ChunkText;
    }
  }
  // The views point to URLs in res.Documents, which must not be changed while this set is in use.
  std::set<std::string_view> keyword_urls;
  for (const auto& d : res.Documents) keyword_urls.insert(d.URL);
  for (auto& d : docs) {
    SemanticHit hit;
    hit.DocID = d.key;
    hit.Similarity = d.similarity;
    hit.MatchedChunk = cutToSnippet(*d.chunk, snippetLength_);
    // The text is loaded even when the caller did not ask for it, because a snippet is cut from it
    // below. A match whose document cannot be fetched stays in the list without one.
    if (auto doc = getByDocID(d.key, flags | kLoadText)) {
      // The vector store is not given the date range, so it is applied here, with both ends
      // included. A document outside it is left out altogether, not just stripped from its hit.
      if ((query.DateFrom != 0 && doc->Updated < query.DateFrom) ||
          (query.DateTo != 0 && doc->Updated > query.DateTo)) {
        continue;
      }
      // A document already among the keyword results is not sent twice. Its hit then carries just
      // the key, the similarity and the chunk.
      if (!keyword_urls.contains(doc->URL)) {
        if (!query.IncludeText) doc->Text = cutToSnippet(doc->Text, snippetLength_);
        hit.Document = std::move(doc);
      }
    }
    res.SemanticHits.push_back(std::move(hit));
  }
}

// ------------------------------------------------------ hit conversion ---

namespace {

// Lists and objects are converted recursively, and a value of none of these kinds becomes null.
json fieldValueJSON(const korvi::search::FieldValue& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsString()) return v.AsString();
  if (v.IsList()) {
    json out = json::array();
    for (const auto& e : v.AsList()) out.push_back(fieldValueJSON(e));
    return out;
  }
  if (v.IsObject()) {
    json out = json::object();
    for (const auto& [k, e] : v.AsObject()) out[k] = fieldValueJSON(e);
    return out;
  }
  return nullptr;
}

}  // namespace

// Uses up the hit: its strings are moved into the document, so its fields must not be read
// afterwards. The flags decide whether text, HTML and favicon are filled in.
document::Document Indexer::resFromHit(korvi::search::DocumentMatch& hit, int flags) {
  document::Document doc;
  doc.DocumentID = hit.ID;
  doc.Score = hit.Score;
  // One walk over the stored values in name order; the texts are moved out
  // of the hit, which is not read again for them.
  std::string* stored_title = nullptr;
  // These are noted during the walk and moved later, since the choice between stored value,
  // highlighted fragment and data store depends on flags and keys that are known only after it.
  std::string* stored_text = nullptr;
  std::string* stored_html = nullptr;
  std::string* stored_favicon = nullptr;
  // Optional, so that a missing field differs from a stored 0: a missing "updated" falls back to
  // "added", while a stored 0 stays 0.
  std::optional<std::int64_t> added, updated, type, user_id, add_count;
  constexpr std::string_view kMetaPrefix = "metadata.";
  for (auto& [key, value] : hit.Fields) {
    const std::string_view name = key;
    if (name.starts_with(kMetaPrefix)) {
      // The bare prefix would give an empty metadata name and is skipped. "metadata.author" is
      // stored under "author".
      if (name.size() == kMetaPrefix.size()) continue;
      if (!doc.Metadata) doc.Metadata.emplace();
      (*doc.Metadata)[std::string(name.substr(kMetaPrefix.size()))] = fieldValueJSON(value);
    } else if (value.IsString()) {
      std::string& text = value.AsString();
      if (name == "title") {
        stored_title = &text;
      } else if (name == "url") {
        doc.URL = std::move(text);
      } else if (name == "domain") {
        doc.Domain = std::move(text);
      } else if (name == "language") {
        doc.Language = std::move(text);
      } else if (name == "language_override") {
        doc.LanguageOverride = std::move(text);
      } else if (name == "label") {
        doc.Label = std::move(text);
      } else if (name == "html_key") {
        doc.HTMLKey = std::move(text);
      } else if (name == "favicon_key") {
        doc.FaviconKey = std::move(text);
      } else if (name == "text") {
        stored_text = &text;
      } else if (name == "html") {
        stored_html = &text;
      } else if (name == "favicon") {
        stored_favicon = &text;
      }
    } else if (value.IsInt() || value.IsDouble()) {
      // Numbers may arrive as floating point, in which case the fraction is cut off.
      const std::int64_t n = value.IsInt() ? value.AsInt() : static_cast<std::int64_t>(value.AsDouble());
      if (name == "added") {
        added = n;
      } else if (name == "updated") {
        updated = n;
      } else if (name == "type") {
        type = n;
      } else if (name == "user_id") {
        user_id = n;
      } else if (name == "add_count") {
        add_count = n;
      }
    }
  }
  // Gives the first fragment of a field, or null if it has none. The pointer leads into the hit,
  // so callers can move the string out.
  auto fragment = [&](std::string_view field) -> std::string* {
    auto it = hit.Fragments.find(field);
    return it == hit.Fragments.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  if (auto* title = fragment("title")) {
    doc.Title = std::move(*title);
  } else if (stored_title != nullptr) {
    doc.Title = std::move(*stored_title);
  }
  // The full text wins when it is asked for. Otherwise the text is the highlighted fragment, or
  // stays empty without one.
  if (flags & kLoadText) {
    if (stored_text != nullptr) doc.Text = std::move(*stored_text);
  } else if (auto* text = fragment("text")) {
    doc.Text = std::move(*text);
  }
  if (flags & kLoadHTML) {
    // A key means that the HTML lies in the data store and not in the index. If it cannot be read,
    // that is logged and the document is returned without it.
    if (!doc.HTMLKey.empty()) {
      if (auto html = data_->read("html", doc.HTMLKey)) {
        doc.HTML = std::move(*html);
      } else {
        logging::Warn().Err(html.error()).Str("key", doc.HTMLKey).Msg("failed to load HTML from data store");
      }
    } else if (stored_html != nullptr) {
      doc.HTML = std::move(*stored_html);
    }
  }
  // The flag governs only the read from the data store. A favicon kept in the index itself is
  // passed on whatever the flags say.
  if (!doc.FaviconKey.empty()) {
    if (flags & kLoadFavicon) {
      if (auto favicon = data_->read("favicon", doc.FaviconKey)) {
        doc.Favicon = std::move(*favicon);
      } else {
        logging::Warn()
            .Err(favicon.error())
            .Str("key", doc.FaviconKey)
            .Msg("failed to load favicon from data store");
      }
    }
  } else if (stored_favicon != nullptr) {
    doc.Favicon = std::move(*stored_favicon);
  }
  doc.Added = added.value_or(0);
  doc.Updated = updated.value_or(doc.Added);
  doc.Type = static_cast<document::DocType>(type.value_or(0));
  doc.UserID = static_cast<std::uint64_t>(user_id.value_or(0));
  // A missing, zero or negative count becomes 1, which also keeps a negative number from turning
  // into a huge unsigned one. The optional is read only when it holds a positive value.
  doc.AddCount = add_count.value_or(0) <= 0 ? 1 : static_cast<std::uint64_t>(*add_count);
  return doc;
}

}  // namespace vesko::server::indexer
