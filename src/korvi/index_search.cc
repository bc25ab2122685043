// Search in one index: one read snapshot, the request's query turned into a
// searcher, a top-N collector with facet builders, and stored fields and
// fragments loaded for the hits of the page only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/duration.h"
#include "korvi/config.h"
#include "korvi/errors.h"
#include "korvi/fusion/rescorer.h"
#include "korvi/hit_fields.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index_impl.h"
#include "korvi/search/capability_cast.h"
#include "korvi/search/collector/topn.h"
#include "korvi/search/document_match_json.h"
#include "korvi/search/facet/builders/builders.h"
#include "korvi/search/facet/facets_builder.h"
#include "korvi/search/query/extract/extract.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/matches_nothing.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi_index_api/geo.h"

namespace korvi {
namespace {

using search::query::PreSearchValue;

// Size classes of a search's geometry buffers: 24, 48, … 24576 bytes.
constexpr std::size_t kGeoBufferPoolMin = 24;
// Ten doublings of the smallest class: 24 * 1024 = 24576.
constexpr std::size_t kGeoBufferPoolMax = 24576;

// Built once on first use, with the thread-safe initialization of a local static. It lives until
// the program ends, so callers may bind a reference to it in place of a request's own query.
const search::query::QueryPtr& MatchNone() {
  static const search::query::QueryPtr q = std::make_shared<search::query::MatchNoneQuery>();
  return q;
}

// A null query counts as matching nothing, so a request without a query is treated like one that
// asks for no matches.
bool IsMatchNone(const search::query::QueryPtr& q) {
  return q == nullptr || dynamic_cast<const search::query::MatchNoneQuery*>(q.get()) != nullptr;
}

bool UsesBM25(const mapping::IndexMappingImpl& m) { return m.ScoringModel == kScoringModelBM25; }

// The memory a search needs, estimated before collection starts.
std::uint64_t MemNeededForSearch(const SearchRequest& req, const search::Searcher& searcher,
                                 const search::collector::TopNCollector& collector) {
  // The page is From + Size, cut to 0 when negative, and the store holds one more, up to its
  // capacity limit. With Size 10, From 20 and a searcher pool of 5, and the limit not reached, the
  // page is 30, the store 31 and `hits` 36; the sum then counts 36 + 37 empty hits.
  const auto& sizes = EmptySizes();
  const std::uint64_t page = static_cast<std::uint64_t>(std::max<std::int64_t>(0, req.Size + req.From));
  const std::uint64_t backing = page > search::collector::kMaxStoreCapacity
                                    ? search::collector::kMaxStoreCapacity + 1
                                    : page + 1;
  const std::uint64_t hits = backing + static_cast<std::uint64_t>(std::max(0, searcher.DocumentMatchPoolSize()));
  std::uint64_t estimate = collector.Size() + sizes.empty_search_context + hits * sizes.empty_hit + searcher.Size() +
                           (hits + 1) * sizes.empty_hit + sizeof(SearchResult) + sizeof(SearchStatus);
  if (req.Facets) estimate += req.Facets->size() * sizes.empty_facet_result;
  // Documents are charged per page hit, not per pooled hit, because stored fields are loaded after
  // collection for the hits that were kept.
  if (!req.Fields.empty() || req.Highlight) estimate += page * sizes.empty_document;
  return estimate;
}

// Adds one builder per facet request to `builder`.
vesko::Status AddFacetBuilders(const FacetsRequest& facets, const mapping::IndexMappingImpl& mapping,
                               search::FacetsBuilder& builder) {
  // The first kind of range present decides the builder: numeric, then date, then plain terms, so
  // a facet with both kinds of range is treated as numeric. An error leaves the builders added so
  // far in place; the caller gives up the search then.
  for (const auto& [name, facet] : facets) {
    // Clamped before the narrowing cast, which could otherwise turn a large size into an unrelated
    // number: -1 becomes 0 and 5000000000 becomes 2147483647.
    const int size = static_cast<int>(std::clamp<std::int64_t>(facet.Size, 0, INT32_MAX));
    if (facet.NumericRanges) {
      auto b = search::facet::NewNumericFacetBuilder(facet.Field, size);
      for (const auto& r : *facet.NumericRanges) b->AddRange(r.Name, r.Min, r.Max);
      builder.Add(name, std::move(b));
    } else if (facet.DateTimeRanges) {
      auto b = search::facet::NewDateTimeFacetBuilder(facet.Field, size);
      for (const auto& r : *facet.DateTimeRanges) {
        const std::string parser_name =
            r.DateTimeParser.empty() ? std::string(kDefaultFacetDateTimeParser) : r.DateTimeParser;
        // The name comes from the request, so an unknown parser is an ordinary error that names
        // it.
        auto parser = mapping.DateTimeParserNamed(parser_name);
        if (!parser) return vesko::Fail(fmt::format("no date time parser named `{}` registered", parser_name));
        auto dates = r.ParseDates(*parser);
        if (!dates) {
          return vesko::Fail(vesko::Error::WithCause(
              fmt::format("ParseDates err: {}, using date time parser named {}", dates.error().text(), parser_name),
              dates.error()));
        }
        const auto [start, end] = *dates;
        // A zero time stands for a side left open. One open side is allowed; with both open the
        // range would not limit anything, so it is refused by name.
        if (vesko::IsZeroTime(start) && vesko::IsZeroTime(end)) {
          return vesko::Fail(fmt::format(
              "date range query must specify either start, end or both for date range name '{}'", r.Name));
        }
        b->AddRange(r.Name, search::facet::DateTimeBound{start, 0}, search::facet::DateTimeBound{end, 0});
      }
      builder.Add(name, std::move(b));
    } else {
      auto b = search::facet::NewTermsFacetBuilder(facet.Field, size);
      if (!facet.TermPrefix.empty()) b->SetPrefixFilter(facet.TermPrefix);
      if (!facet.TermPattern.empty()) {
        // A pattern compiled earlier is shared instead of being compiled again, and is used
        // without a look at TermPattern, so the two have to agree. RE2 objects can be matched from
        // several threads at once.
        std::shared_ptr<const re2::RE2> regex = facet.compiledPattern;
        if (!regex) {
          // RE2 reports a bad pattern through ok(), not by throwing. Quiet stops it from logging
          // the error, which is returned with the facet's name instead.
          auto compiled = std::make_shared<re2::RE2>(facet.TermPattern, re2::RE2::Quiet);
          if (!compiled->ok()) {
            return vesko::Fail(
                fmt::format("error compiling regex pattern for facet '{}': {}", name, compiled->error()));
          }
          regex = std::move(compiled);
        }
        b->SetRegexFilter(std::move(regex));
      }
      builder.Add(name, std::move(b));
    }
  }
  return vesko::Ok();
}

// The stored values and highlights of a fan-out member's hits, loaded for
// the hits of the merged page only. Holds the member's reader open until
// the last of its hits is gone.
class MemberHitFields final : public search::PendingHitFields {
 public:
  using LoadFn = std::function<vesko::Result<std::uint64_t>(search::DocumentMatch&, IndexReader&)>;
  MemberHitFields(std::unique_ptr<IndexReader> reader, LoadFn load)
      : reader_(std::move(reader)), load_(std::move(load)) {}
  // A destructor has no way to report a failed close, so the status is dropped.
  ~MemberHitFields() override { (void)reader_->Close(); }

  vesko::Result<std::uint64_t> Load(search::DocumentMatch& hit) override { return load_(hit, *reader_); }

 private:
  std::unique_ptr<IndexReader> reader_;
  LoadFn load_;
};

// Moves the page's hits out of the collector's pool.
search::DocumentMatchList TakeHits(const search::DocumentMatchCollection& hits) {
  // Leaves moved-from shells in the collector's pool, so it has to come after the last use of the
  // collector's hits. The new objects are owned by the list and can outlive the collector.
  search::DocumentMatchList out;
  out.reserve(hits.size());
  for (search::DocumentMatch* h : hits) out.push_back(std::make_unique<search::DocumentMatch>(std::move(*h)));
  return out;
}

}  // namespace

vesko::Result<SearchResult> IndexImpl::Search(SearchRequest& request) {
  return SearchInContext(korvi::SearchContext{}, request);
}

// Runs in fixed stages: open a reader, complete the context, then either answer a pre-search or
// build the collector and the searcher, collect, load fields, and fuse. Later stages read what
// earlier ones put into the context and the request, so their order matters. Once `finish` exists,
// returns go through it; it closes what was opened and puts a widened request back.
vesko::Result<SearchResult> IndexImpl::SearchInContext(const korvi::SearchContext& context, SearchRequest& req) {
  // Taken before the clock starts, so waiting for the lock is not part of the reported time.
  // IsOpen is tested under it.
  ReadLock lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);

  auto opened = backend_->Reader();
  if (!opened) {
    return vesko::Fail(vesko::Error::WithCause(fmt::format("error opening index reader {}", opened.error().text()),
                                               opened.error()));
  }
  std::unique_ptr<IndexReader> reader = std::move(*opened);
  // Null when the reader lacks this capability; the statistics updates further down test for that.
  const auto* snapshot_reader = search::CapabilityCast<const brenix::SnapshotReader>(reader.get());

  // Works on a copy, so the callbacks and flags set below do not reach the caller's context.
  korvi::SearchContext ctx = context;
  // Score fusion, unless an outer search already runs it: the rescorer
  // widens the request to its window now and puts it back on the way out.
  std::unique_ptr<Rescorer> rescorer;
  // The flag is set on the context as well, so a search run with this context does not fuse a
  // second time. The request must be widened before the collector is sized from Size and From.
  if (!ctx.fusion_rescoring && req.IsScoreFusionRequested()) {
    ctx.fusion_rescoring = true;
    rescorer = std::make_unique<Rescorer>(req);
    rescorer->PrepareSearchRequest();
  }
  const std::string scoring_model(UsesBM25(*mapping_) ? kScoringModelBM25 : kScoringModelTFIDF);
  // Captures the name by value, as copies of the context may be used outside this scope.
  ctx.get_scoring_model = [scoring_model] { return scoring_model; };
  // Shared with the callback, so it stays alive as long as a copy of the context does. Relaxed
  // order is enough for a plain sum.
  auto total_cost = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx.search_io_stats = [total_cost](std::uint64_t bytes) {
    total_cost->fetch_add(bytes, std::memory_order_relaxed);
  };
  // The geometry buffer pool, made when a searcher first asks for it; the
  // copies of the context that searchers make share it.
  auto geo_pool = std::make_shared<std::optional<GeoBufferPool>>();
  ctx.geo_buffer_pool = [geo_pool]() -> GeoBufferPool* {
    if (!geo_pool->has_value()) geo_pool->emplace(kGeoBufferPoolMax, kGeoBufferPoolMin);
    return &**geo_pool;
  };
  // Turns the flag on but does not turn it off: a value set by the caller stands when the mapping
  // has no nested part.
  if (mapping_->CountNested() > 0) ctx.nested_search = true;
  ctx = search::ContextWithTermSearchersCounter(std::move(ctx));

  // The exit actions, in order, on every path once a reader is held.
  std::unique_ptr<search::Searcher> searcher;
  // Set after the start callback has accepted the search, so a refused start is not followed by an
  // end call.
  std::optional<std::uint64_t> end_estimate;
  // The searcher is closed before the reader it reads from, and before the cost is taken, so bytes
  // it reports while closing still count. The first close error is kept. It turns a good result
  // into a failure, but an error the search already had is returned unchanged.
  auto finish = [&](vesko::Result<SearchResult> result) -> vesko::Result<SearchResult> {
    if (end_estimate && ctx.search_query_end) ctx.search_query_end(*end_estimate);
    vesko::Status closed = vesko::Ok();
    if (searcher) closed = searcher->Close();
    const std::uint64_t cost = total_cost->load(std::memory_order_relaxed);
    if (result) result->Cost = cost;
    if (snapshot_reader != nullptr && snapshot_reader->Snapshot()) snapshot_reader->Snapshot()->UpdateIOStats(cost);
    search::RecordSearchCost(&ctx, SearchIncrementalCostCallbackMsg::kDone, 0);
    if (rescorer) rescorer->RestoreSearchRequest();
    // A reader handed to the hits' pending fields is closed with them.
    if (reader) {
      auto reader_closed = reader->Close();
      if (closed && !reader_closed) closed = std::move(reader_closed);
    }
    if (result && !closed) return vesko::Fail(std::move(closed).error());
    return result;
  };

  // A pre-search ends here, before any collector exists. It enters the search count when it
  // succeeds, which is why the later phase with its data adds time alone.
  if (ctx.presearch) {
    auto result = PreSearch(ctx, req, *reader);
    if (result) {
      stats_->AddSearch(static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start).count()));
    }
    return finish(std::move(result));
  }

  // Takes hold of the request before the sort order and the search-after key are read from it for
  // the collector.
  SearchBeforeReversal reversal(req);
  const search::query::QueryPtr& query = req.Query ? req.Query : MatchNone();

  // The collector.
  std::unique_ptr<search::collector::TopNCollector> collector;
  bool nested_collect = false;
  {
    auto* nested_reader = search::CapabilityCast<korvi::NestedReader>(reader.get());
    korvi::NestedReader* use_nested = nullptr;
    // A nested collector is chosen when the query really needs one: it asks for document ids or
    // touches a field that meets a nested prefix of the mapping. If no field set can be extracted,
    // the plain collector is used.
    if (ctx.nested_search && nested_reader != nullptr) {
      std::optional<search::FieldSet> fields;
      if (auto st = search::query::ExtractFields(query, mapping_.get(), fields); !st) {
        return finish(vesko::Fail(std::move(st).error()));
      }
      if (fields) {
        std::vector<std::string> names(fields->fields().begin(), fields->fields().end());
        if (fields->HasID() || mapping_->IntersectsPrefix(names)) use_nested = nested_reader;
      }
    }
    nested_collect = use_nested != nullptr;
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, req.Size));
    // The search-after form takes no offset, since the key itself says where the page begins. Both
    // forms get their own copy of the sort order.
    if (req.SearchAfter) {
      collector = search::collector::TopNCollector::After(size, req.Sort.Copy(), *req.SearchAfter, use_nested);
    } else {
      collector = std::make_unique<search::collector::TopNCollector>(
          size, static_cast<std::size_t>(std::max<std::int64_t>(0, req.From)), req.Sort.Copy(), use_nested);
    }
  }

  if (req.Boundary) collector->ShareBoundary(req.Boundary);

  // Early stop: unscored hits in index order need no more than a page.
  if (req.Score == search::kScoreNone && req.Size > 0 && !req.Facets && !req.SearchAfter && req.Sort.size() == 1 &&
      req.Sort[0].RequiresScoring() && !ctx.nested_search) {
    // The skipped hits count too: with Size 10 and From 20 collection needs 30. Facets rule this
    // out because they count matches beyond the page. The total may then be a lower bound, which
    // the result's TotalRelation tells.
    collector->SetEarlyStop(req.Size + req.From);
  }

  // Pre-search data handed down by a fan-out search.
  bool synonyms_given = false;
  std::shared_ptr<const FieldTermSynonymMap> synonyms;
  std::shared_ptr<const korvi::BM25Stats> bm25;
  std::shared_ptr<search::DocumentMatchList> knn;
  for (const auto& [key, value] : req.PreSearchData) {
    // A null value is treated like an absent key. The monostate alternative needs its own branch
    // because it cannot be compared with nullptr.
    const bool is_null = std::visit(
        [](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            return true;
          } else {
            return v == nullptr;
          }
        },
        value);
    if (is_null) continue;
    // A known key with a value of the wrong type fails the search; an unknown key is passed over.
    if (key == search::query::kKnnPreSearchDataKey) {
      const auto* hits = std::get_if<std::shared_ptr<search::DocumentMatchList>>(&value);
      if (hits == nullptr) return finish(vesko::Fail("knn preSearchData must be of type search::DocumentMatchList"));
      knn = *hits;
    } else if (key == search::query::kSynonymPreSearchDataKey) {
      const auto* m = std::get_if<std::shared_ptr<const FieldTermSynonymMap>>(&value);
      if (m == nullptr) return finish(vesko::Fail("synonym preSearchData must be of type korvi::FieldTermSynonymMap"));
      synonyms = *m;
      // Given data wins even when its map is empty. A null entry was skipped above, so it leaves
      // this false and the index falls back on its own thesaurus.
      synonyms_given = true;
    } else if (key == search::query::kBM25PreSearchDataKey) {
      const auto* s = std::get_if<std::shared_ptr<const korvi::BM25Stats>>(&value);
      if (s == nullptr) return finish(vesko::Fail("bm25 preSearchData must be of type korvi::BM25Stats"));
      bm25 = *s;
    }
  }
  if (!synonyms_given && mapping_->SynonymCount() > 0) {
    // A reader without thesaurus support is no error: the search goes on without synonyms.
    if (auto* thesaurus = search::CapabilityCast<ThesaurusReader>(reader.get())) {
      auto extracted = search::query::ExtractSynonyms(&ctx, mapping_.get(), thesaurus, query, std::nullopt);
      if (!extracted) return finish(vesko::Fail(std::move(extracted).error()));
      if (*extracted) synonyms = std::make_shared<const FieldTermSynonymMap>(std::move(**extracted));
    }
  }
  if (synonyms) {
    if (snapshot_reader != nullptr && snapshot_reader->Snapshot()) {
      snapshot_reader->Snapshot()->UpdateSynonymSearchCount(1);
    }
    // Must be in the context before the searcher is built, because both the dictionary check and
    // the query's Searcher call are handed this context. The same holds for the BM25 statistics
    // below.
    ctx.field_term_synonym_map = synonyms;
  }
  if (bm25) ctx.bm25_stats = bm25;

  // The searcher.
  search::SearcherOptions options;
  options.Explain = req.Explain;
  options.IncludeTermVectors = req.IncludeLocations || req.Highlight.has_value();
  // Most hits are dropped by the collector: their locations are decoded only
  // in the hits it keeps. A nested collector folds children's locations
  // into their root as it goes, so it takes them decoded.
  options.DeferLocations = options.IncludeTermVectors && !nested_collect && search::DeferLocationsEnabled();
  options.Score = req.Score;
  {
    // An index whose dictionaries rule the query out (most language
    // indexes lack some word of a phrase) answers with no hits without
    // opening every term of the query; an explanation wants the full tree.
    const bool nothing = !options.Explain && search::query::SurelyMatchesNothing(*query, &ctx, *reader, mapping_.get());
    // Starts as an empty pointer that both branches replace. The match-none branch unpacks its
    // result by hand to convert it to the general searcher type.
    vesko::Result<std::unique_ptr<search::Searcher>> made = std::unique_ptr<search::Searcher>();
    if (nothing) {
      auto none = search::searcher::NewMatchNoneSearcher(*reader);
      if (none) {
        made = std::unique_ptr<search::Searcher>(std::move(*none));
      } else {
        made = std::unexpected(std::move(none).error());
      }
    } else {
      made = query->Searcher(&ctx, *reader, mapping_.get(), options);
    }
    if (!made) return finish(vesko::Fail(std::move(made).error()));
    // From here on `finish` has a searcher to close.
    searcher = std::move(*made);
  }

  std::shared_ptr<search::FacetsBuilder> facets_builder;
  if (req.Facets) {
    // Keeps a plain pointer to the reader. Ownership of the reader may move to the hits later, but
    // the object itself stays where it is.
    facets_builder = std::make_shared<search::FacetsBuilder>(reader.get());
    if (auto st = AddFacetBuilders(*req.Facets, *mapping_, *facets_builder); !st) {
      return finish(vesko::Fail(std::move(st).error()));
    }
    collector->SetFacetsBuilder(facets_builder);
  }

  // Needs the finished searcher and collector, whose sizes are part of it. The start callback can
  // then refuse the search before collection uses the memory.
  const std::uint64_t estimate = MemNeededForSearch(req, *searcher, *collector);
  if (ctx.search_query_start) {
    if (auto st = ctx.search_query_start(estimate); !st) return finish(vesko::Fail(std::move(st).error()));
  }
  if (ctx.search_query_end) end_estimate = estimate;

  if (auto st = collector->Collect(ctx, *searcher, *reader); !st) return finish(vesko::Fail(std::move(st).error()));
  if (options.DeferLocations) {
    // With locations decoded late, a decoding error shows on the hit and not in Collect's status.
    // The kept hits are asked here, while the reader is still open, so such an error fails the
    // search.
    for (const search::DocumentMatch* hit : collector->Results()) {
      if (const auto& st = hit->LocationStatus(); !st) return finish(vesko::Fail(st.error()));
    }
  }

  std::shared_ptr<const search::highlight::Highlighter> highlighter;
  if (req.Highlight) {
    auto& cache = *Config().Cache;
    std::string name = Config().DefaultHighlighter;
    // The default is looked up first even when a style is named, so an error there ends the search
    // too. `name` follows the latest lookup and is the one reported if no highlighter came back.
    auto found = cache.HighlighterNamed(name);
    if (!found) return finish(vesko::Fail(std::move(found).error()));
    highlighter = *found;
    if (req.Highlight->Style) {
      name = *req.Highlight->Style;
      found = cache.HighlighterNamed(name);
      if (!found) return finish(vesko::Fail(std::move(found).error()));
      highlighter = *found;
    }
    if (!highlighter) return finish(vesko::Fail(fmt::format("no highlighter named `{}` registered", name)));
  }

  const std::string index_name = Name();
  for (search::DocumentMatch* hit : collector->Results()) {
    // A name already on the hit is kept.
    if (!index_name.empty() && hit->Index.empty()) hit->Index = index_name;
  }
  const bool loads = !req.Fields.empty() || highlighter != nullptr;
  // Fusion in this call cuts its page from these very hits, so it loads them at once. With no hits
  // nothing would hold the reader, and it is left for `finish` to close.
  if (req.DeferFields && rescorer == nullptr && loads && !collector->Results().empty()) {
    // A fan-out member: the merge keeps a page's worth of all the members'
    // hits, so the loading waits for it.
    auto wanted = std::make_shared<SearchRequest>();
    // Copies the parts that loading needs, because the load can run after this call has returned
    // and the caller's request has changed or gone.
    wanted->Fields = req.Fields;
    wanted->OmitFields = req.OmitFields;
    wanted->Highlight = req.Highlight;
    auto load = [this, wanted = std::move(wanted), index_name, highlighter](
                    search::DocumentMatch& hit, IndexReader& r) -> vesko::Result<std::uint64_t> {
      // The search's own lock is released by the time this runs, so the lock is taken again and an
      // index closed in between gives ErrIndexClosed. The captured `this` means the index object
      // must outlive the pending hits.
      ReadLock lock(mutex_);
      if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
      VESKO_ASSIGN_OR_RETURN(const std::uint64_t n,
                             LoadAndHighlightAllFields(hit, *wanted, index_name, r, highlighter.get()));
      // The search has already reported its cost, so these later bytes go straight to the
      // snapshot's statistics and are not in the result's Cost.
      if (const auto* s = search::CapabilityCast<const brenix::SnapshotReader>(&r); s != nullptr && s->Snapshot()) {
        s->Snapshot()->UpdateIOStats(n);
      }
      return n;
    };
    // Moving the reader leaves the local pointer null, which tells `finish` not to close it. The
    // hits share `pending`, so the reader closes when the last of them lets go, after the searcher
    // was closed.
    auto pending = std::make_shared<MemberHitFields>(std::move(reader), std::move(load));
    for (search::DocumentMatch* hit : collector->Results()) hit->FieldsPending = pending;
  } else if (loads) {
    std::uint64_t stored_bytes = 0;
    for (search::DocumentMatch* hit : collector->Results()) {
      auto n = LoadAndHighlightAllFields(*hit, req, index_name, *reader, highlighter.get());
      if (!n) return finish(vesko::Fail(std::move(n).error()));
      stored_bytes += *n;
    }
    // Added before `finish` reads the total, so stored bytes loaded here are part of the result's
    // Cost.
    total_cost->fetch_add(stored_bytes, std::memory_order_relaxed);
    search::RecordSearchCost(&ctx, SearchIncrementalCostCallbackMsg::kAdd, stored_bytes);
  } else {
    search::RecordSearchCost(&ctx, SearchIncrementalCostCallbackMsg::kAdd, 0);
  }

  // Measured before the hits are moved out and before fusion, so neither is part of Took.
  const auto took = std::chrono::steady_clock::now() - start;
  const auto took_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  // A search with pre-search data was counted in its first phase. Adding just the time keeps two
  // phases as one search with the time of both.
  if (req.PreSearchData.empty()) {
    stats_->AddSearch(took_ns);
  } else {
    stats_->AddSearchTime(took_ns);
  }
  const auto threshold = Config().SlowSearchLogThreshold;
  // A threshold of zero or less turns the log off. A request that cannot be written as JSON is
  // logged as "?", so logging does not fail the search.
  if (threshold.count() > 0 && took > threshold) {
    auto text = req.ToJSON();
    LogLine(fmt::format("slow search took {} - {}", vesko::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)), text ? *text : std::string("?")));
  }

  SearchResult result;
  result.Hits = TakeHits(collector->Results());
  // Works on the hits taken from the collector and comes before fusion, which consumes the list.
  reversal.Restore(&result.Hits);
  result.Status.Total = 1;
  result.Status.Failed = 0;
  result.Status.Successful = 1;
  result.Total = collector->Total();
  result.TotalRelation = std::string(collector->EarlyStopped() ? kTotalRelationGte : kTotalRelationEq);
  result.MaxScore = collector->MaxScore();
  result.Took = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  if (facets_builder) result.Facets = collector->FacetResults();
  if (rescorer) {
    // The vector hits are shared with the other members of a fan-out
    // search: fusion works on its own copy.
    search::DocumentMatchList knn_hits;
    if (knn && !knn->empty()) {
      // The list owns its hits through unique pointers and cannot be copied directly, so the copy
      // goes through JSON and back. A failure on the way ends the search.
      auto copy = search::DocumentMatchListFromJSON(search::DocumentMatchListToJSON(*knn));
      if (!copy) return finish(vesko::Fail(std::move(copy).error()));
      knn_hits = std::move(*copy);
    }
    auto fused = rescorer->Rescore(std::move(result.Hits), std::move(knn_hits));
    result.Hits = std::move(fused.Hits);
    // Fusion decides anew which hits count and how they score, so its total and maximum replace
    // the collector's.
    result.Total = fused.Total;
    result.MaxScore = fused.MaxScore;
    // Must come before the page is cut, which uses the caller's own Size and From, not the widened
    // window. With From 10 and Size 10 the page is the 11th to 20th fused hit.
    rescorer->RestoreSearchRequest();
    result.Hits = HitsInCurrentPage(req, std::move(result.Hits));
  }
  // Stores a pointer, not a copy: the caller's request has to outlive the result.
  if (req.Explain) result.Request = &req;
  return finish(std::move(result));
}

// Gathers the synonyms and BM25 statistics that a fan-out search can hand back as pre-search data,
// without collecting hits. It may return early on an error without closing anything, because the
// caller passes its result through `finish`.
vesko::Result<SearchResult> IndexImpl::PreSearch(korvi::SearchContext& ctx, const SearchRequest& req,
                                                 IndexReader& reader) {
  std::optional<FieldTermSynonymMap> synonyms;
  korvi::BM25Stats stats;
  const search::query::QueryPtr& query = req.Query ? req.Query : MatchNone();
  // A query that matches nothing needs no statistics; the result is still a success, with no
  // synonyms.
  if (!IsMatchNone(query)) {
    if (auto* thesaurus = dynamic_cast<ThesaurusReader*>(&reader)) {
      VESKO_ASSIGN_OR_RETURN(synonyms, search::query::ExtractSynonyms(&ctx, mapping_.get(), thesaurus, query,
                                                                      std::nullopt));
    }
    if (UsesBM25(*mapping_)) {
      // The document count is set even if the query's fields cannot be extracted or the reader
      // offers no BM25 support; the per-field cardinalities are then left out.
      VESKO_ASSIGN_OR_RETURN(const std::uint64_t count, reader.DocCount());
      stats.DocCount = static_cast<double>(count);
      std::optional<search::FieldSet> fields;
      VESKO_RETURN_IF_ERROR(search::query::ExtractFields(query, mapping_.get(), fields));
      if (fields) {
        if (auto* bm25 = dynamic_cast<BM25Reader*>(&reader)) {
          for (const auto& field : fields->fields()) {
            VESKO_ASSIGN_OR_RETURN(stats.FieldCardinality[field], bm25->FieldCardinality(field));
          }
        }
      }
    }
  }
  SearchResult result;
  result.Status.Total = 1;
  result.Status.Successful = 1;
  result.SynonymResult = std::move(synonyms);
  // Set for other scoring models as well, with the statistics as default-constructed.
  result.BM25Stats = std::move(stats);
  return result;
}

}  // namespace korvi
