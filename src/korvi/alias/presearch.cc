/*
 * Collects scoring data from several indexes before the real search and shapes it into the
 * per-member data that goes out with each request. PreSearchRequired picks the flags, PreSearch
 * reduces the request to its query, and PreSearchDataSearch fans it out and folds the answers
 * together through processors chosen by the same flags. ConstructPreSearchData then turns that one
 * answer into a map from member name to data. When the request already carries such data,
 * RedistributePreSearchData passes it on to the members without a new search.
 */
#include "korvi/alias/presearch.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "korvi/fusion/rescorer.h"
#include "korvi/search/query/extract/extract.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/search.h"
#include "korvi_index_api/records.h"

namespace korvi {
namespace {

using search::query::kBM25PreSearchDataKey;
using search::query::kKnnPreSearchDataKey;
using search::query::kSynonymPreSearchDataKey;
using search::query::PreSearchValue;

// Vector hits only come from vector queries, which this engine does not
// have; the processor exists so that the phase's shape stays whole.
class KnnPreSearchResultProcessor final : public PreSearchResultProcessor {
 public:
  void Add(SearchResult&, std::string_view) override {}
  void Finalize(SearchResult&) override {}
};

// Unites the members' synonym maps. The first map to arrive is taken over whole and later ones are
// merged into it, so members without synonyms cost nothing.
class SynonymPreSearchResultProcessor final : public PreSearchResultProcessor {
 public:
  void Add(SearchResult& result, std::string_view) override {
    if (!result.SynonymResult) return;
    if (!finalized_) {
      // The map is moved, not copied, so the answer gives up its synonyms here. The reset leaves
      // the optional empty instead of holding a moved-from map.
      finalized_ = std::move(*result.SynonymResult);
      result.SynonymResult.reset();
      return;
    }
    search::MergeFieldTermSynonymMaps(*finalized_, *result.SynonymResult);
  }
  void Finalize(SearchResult& result) override {
    // Moves the united map out, so a second call would hand over an emptied one. When no member
    // had synonyms the result stays without a map.
    if (finalized_) result.SynonymResult = std::move(*finalized_);
  }

 private:
  std::optional<FieldTermSynonymMap> finalized_;
};

// Sums document counts and per-field cardinalities over the members. Two members with 1000 and 500
// documents and cardinalities of 40 and 25 for one field give 1500 and 65.
class BM25PreSearchResultProcessor final : public PreSearchResultProcessor {
 public:
  void Add(SearchResult& result, std::string_view) override {
    if (!result.BM25Stats) return;
    doc_count_ += result.BM25Stats->DocCount;
    for (const auto& [field, cardinality] : result.BM25Stats->FieldCardinality) {
      // A field seen for the first time starts at zero, so members need not have the same fields.
      field_cardinality_[field] += cardinality;
    }
  }
  void Finalize(SearchResult& result) override {
    // Set even when no member sent statistics; the result then holds a count of 0 and no fields.
    result.BM25Stats = korvi::BM25Stats{doc_count_, field_cardinality_};
  }

 private:
  double doc_count_ = 0;
  std::unordered_map<std::string, std::int64_t> field_cardinality_;
};

// Passes each call on to several processors in turn. Their order does not matter, since the
// synonym and BM25 processors touch different fields of the answer.
class CompositePreSearchResultProcessor final : public PreSearchResultProcessor {
 public:
  explicit CompositePreSearchResultProcessor(std::vector<std::unique_ptr<PreSearchResultProcessor>> processors)
      : processors_(std::move(processors)) {}
  void Add(SearchResult& result, std::string_view index_name) override {
    for (auto& p : processors_) p->Add(result, index_name);
  }
  void Finalize(SearchResult& result) override {
    for (auto& p : processors_) p->Finalize(result);
  }

 private:
  std::vector<std::unique_ptr<PreSearchResultProcessor>> processors_;
};

// T is itself a pointer type, so there are two ways to have nothing: the variant holds another
// type, or it holds T but that pointer is null. Both give nullptr, and callers may dereference any
// other answer.
template <class T>
const T* NonNull(const PreSearchValue& value) {
  const auto* p = std::get_if<T>(&value);
  return p != nullptr && *p != nullptr ? p : nullptr;
}

}  // namespace

std::string PreSearchFlags::String() const {
  // Doubled braces print as single ones, as in {knn:false synonyms:true bm25:false}.
  return fmt::format("{{knn:{} synonyms:{} bm25:{}}}", knn, synonyms, bm25);
}

// Looks at the outermost query only: a match-none query nested inside another does not count. A
// null query gives false.
bool IsMatchNoneQuery(const search::query::QueryPtr& query) {
  return query != nullptr && dynamic_cast<const search::query::MatchNoneQuery*>(query.get()) != nullptr;
}

bool IsBM25Enabled(const mapping::IndexMappingImpl* mapping) {
  return mapping != nullptr && mapping->ScoringModel == kScoringModelBM25;
}

vesko::Result<std::optional<PreSearchFlags>> PreSearchRequired(const korvi::SearchContext& context,
                                                               const SearchRequest& request,
                                                               const mapping::IndexMappingImpl* mapping) {
  const bool match_none = IsMatchNoneQuery(request.Query);
  bool synonyms = false;
  // The cheap tests come first, so the query's fields are extracted only when the mapping defines
  // synonyms at all.
  if (!match_none && mapping != nullptr && mapping->SynonymCount() > 0 && request.Query) {
    std::optional<search::FieldSet> fields;
    // A failed extraction ends the call with that error instead of counting as "no synonyms".
    VESKO_RETURN_IF_ERROR(search::query::ExtractFields(request.Query, mapping, fields));
    if (fields) {
      for (const auto& field : fields->fields()) {
        // One field with a synonym source is enough, as the flag covers the whole query.
        if (!mapping->SynonymSourceForPath(field).empty()) {
          synonyms = true;
          break;
        }
      }
    }
  }
  const bool bm25 = !match_none && context.search_type == kGlobalScoring && IsBM25Enabled(mapping);
  if (!synonyms && !bm25) return std::optional<PreSearchFlags>();
  return std::optional<PreSearchFlags>(PreSearchFlags{false, synonyms, bm25});
}

SearchResult PreSearch(const korvi::SearchContext& context, const SearchRequest& request,
                       const PreSearchFlags& flags, IndexList indexes) {
  // Starts from an empty request rather than a copy, so whatever else the caller's request asks
  // for, such as facets, is not computed in this phase.
  SearchRequest pre;
  pre.Query = (flags.bm25 || flags.synonyms) ? request.Query
                                             : std::make_shared<search::query::MatchNoneQuery>();
  pre.Size = 0;
  pre.From = 0;
  pre.Sort = search::SortOrder();
  // The caller's context is const and serves the main search too, so the mark goes on a copy,
  // which keeps the search type.
  korvi::SearchContext ctx = context;
  ctx.presearch = true;
  return PreSearchDataSearch(ctx, pre, flags, indexes);
}

SearchResult PreSearchDataSearch(const korvi::SearchContext& context, const SearchRequest& request,
                                 const PreSearchFlags& flags, IndexList indexes) {
  std::vector<SearchRequest> children;
  children.reserve(indexes.size());
  // Each member gets its own request because the searches may run on several threads at once.
  for (std::size_t i = 0; i < indexes.size(); ++i) children.push_back(CopySearchRequest(request, {}));

  std::optional<SearchResult> aggregate;
  std::unique_ptr<PreSearchResultProcessor> processor;
  IndexErrMap errors;
  // The second callback runs on this thread only, so the aggregate, the processor and the errors
  // need no lock. Answers come in order of arrival, not in member order.
  FanOutSearch(
      indexes, [&](std::size_t i) { return indexes[i]->SearchInContext(context, children[i]); },
      [&](AsyncSearchResult&& msg) {
        if (msg.Err) {
          errors.insert_or_assign(std::move(msg.Name), std::move(*msg.Err));
          return;
        }
        SearchResult& answer = *msg.Result;
        // Created with the first successful answer. If every member fails, or there are none, it
        // stays null and nothing is finalized.
        if (!aggregate) processor = CreatePreSearchResultProcessor(&request, &flags);
        if (processor) processor->Add(answer, msg.Name);
        // Only status and cost are carried over. The statistics stay in the processor until
        // Finalize, which is why a failed phase returns none of them.
        if (!aggregate) {
          aggregate.emplace();
          aggregate->Status = std::move(answer.Status);
          aggregate->Cost = answer.Cost;
        } else {
          aggregate->Status.Total += answer.Status.Total;
          aggregate->Status.Failed += answer.Status.Failed;
          aggregate->Status.Successful += answer.Status.Successful;
          for (auto& [name, err] : answer.Status.Errors) aggregate->Status.Errors.insert_or_assign(name, err);
          aggregate->Cost += answer.Cost;
        }
      });
  if (!aggregate) aggregate.emplace();
  SearchResult& result = *aggregate;

  // One failure spoils the phase, since sums that lack a member would be wrong for the whole. With
  // three members, two answering with a total of 1 each and one failing, the total becomes 3,
  // successful 0 and failed 3, while the error map names just the member that failed.
  if (!errors.empty() || result.Status.Failed > 0) {
    for (auto& [name, err] : errors) {
      result.Status.Errors.insert_or_assign(name, std::move(err));
      ++result.Status.Total;
    }
    result.Status.Successful = 0;
    result.Status.Failed = result.Status.Total;
  } else if (processor) {
    processor->Finalize(result);
  }
  return std::move(result);
}

std::unique_ptr<PreSearchResultProcessor> CreatePreSearchResultProcessor(const SearchRequest* request,
                                                                         const PreSearchFlags* flags) {
  if (request == nullptr || flags == nullptr) return nullptr;
  std::vector<std::unique_ptr<PreSearchResultProcessor>> processors;
  if (flags->knn) processors.push_back(std::make_unique<KnnPreSearchResultProcessor>());
  if (flags->synonyms) processors.push_back(std::make_unique<SynonymPreSearchResultProcessor>());
  if (flags->bm25) processors.push_back(std::make_unique<BM25PreSearchResultProcessor>());
  if (processors.empty()) return nullptr;
  // A single processor is returned as it is, without the composite around it.
  if (processors.size() == 1) return std::move(processors.front());
  return std::make_unique<CompositePreSearchResultProcessor>(std::move(processors));
}

vesko::Result<PerIndexPreSearchData> ConstructPreSearchData(const SearchRequest&, const PreSearchFlags* flags,
                                                            const SearchResult* pre_search_result,
                                                            IndexList indexes) {
  if (flags == nullptr || pre_search_result == nullptr) {
    return vesko::Fail(fmt::format("invalid input, flags: {}, preSearchResult: {}",
                                   flags != nullptr ? flags->String() : "<nil>",
                                   pre_search_result != nullptr ? pre_search_result->String() : "<nil>"));
  }
  PerIndexPreSearchData data;
  // Indexing creates an empty entry per member, so the loops below reach each one, and a member
  // has an entry even when no data was collected. Indexes of the same name share one entry.
  for (const auto& index : indexes) data[index->Name()];
  if (flags->synonyms && pre_search_result->SynonymResult) {
    // One read-only map shared by every member.
    auto shared = std::make_shared<const FieldTermSynonymMap>(*pre_search_result->SynonymResult);
    for (auto& [name, member] : data) member[std::string(kSynonymPreSearchDataKey)] = shared;
  }
  if (flags->bm25 && pre_search_result->BM25Stats) {
    auto shared = std::make_shared<const korvi::BM25Stats>(*pre_search_result->BM25Stats);
    for (auto& [name, member] : data) member[std::string(kBM25PreSearchDataKey)] = shared;
  }
  return data;
}

vesko::Result<std::pair<PerIndexPreSearchData, search::DocumentMatchList>> ConstructPreSearchDataAndFusionKnnHits(
    const SearchRequest& request, const PreSearchFlags* flags, SearchResult* pre_search_result,
    const Rescorer* rescorer, IndexList indexes) {
  search::DocumentMatchList fusion_hits;
  // Hits are taken only when both flags and answer are present, which is also when the call below
  // does not fail, so no hits are lost to an error.
  if (rescorer != nullptr && flags != nullptr && flags->knn && pre_search_result != nullptr) {
    fusion_hits = std::move(pre_search_result->Hits);
    // A moved-from list has no promised content, so it is emptied explicitly.
    pre_search_result->Hits.clear();
  }
  VESKO_ASSIGN_OR_RETURN(PerIndexPreSearchData data,
                         ConstructPreSearchData(request, flags, pre_search_result, indexes));
  return std::make_pair(std::move(data), std::move(fusion_hits));
}

PerIndexPreSearchData RedistributePreSearchData(const SearchRequest& request, IndexList indexes) {
  PerIndexPreSearchData data;
  for (const auto& index : indexes) data[index->Name()];
  const auto& given = request.PreSearchData;
  // Only the type is tested here, so a null list also counts. Each member gets a new empty list of
  // its own; the hits given are not passed on.
  if (auto it = given.find(kKnnPreSearchDataKey);
      it != given.end() && std::holds_alternative<std::shared_ptr<search::DocumentMatchList>>(it->second)) {
    for (auto& [name, member] : data) {
      member[std::string(kKnnPreSearchDataKey)] = std::make_shared<search::DocumentMatchList>();
    }
  }
  if (auto it = given.find(kSynonymPreSearchDataKey); it != given.end()) {
    if (const auto* m = NonNull<std::shared_ptr<const FieldTermSynonymMap>>(it->second)) {
      // Copies the pointer, not the map: all members read the same synonyms.
      for (auto& [name, member] : data) member[std::string(kSynonymPreSearchDataKey)] = *m;
    }
  }
  if (auto it = given.find(kBM25PreSearchDataKey); it != given.end()) {
    if (const auto* s = NonNull<std::shared_ptr<const korvi::BM25Stats>>(it->second)) {
      for (auto& [name, member] : data) member[std::string(kBM25PreSearchDataKey)] = *s;
    }
  }
  return data;
}

}  // namespace korvi
