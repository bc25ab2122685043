/*
 * Turns conjunction, disjunction and boolean queries into trees of searchers. Conjunctions and
 * disjunctions build their children through one shared helper, then choose a searcher for the
 * result. A boolean query builds its must-not, must and should clauses as such queries, combines
 * those that are present, and puts the filter around the outcome. Whichever step fails, the
 * searchers still held at that point are closed before the error is returned. Query-string mode is
 * passed down to the clauses and decides whether children that match nothing are dropped.
 */
#include "korvi/search/query/compound_query.h"

#include <type_traits>
#include <typeinfo>
#include <utility>

#include "korvi/mapping/mapping.h"
#include "korvi/search/query/extract_fields.h"
#include "korvi/search/searcher/boolean_searcher.h"
#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/filtering_searcher.h"
#include "korvi/search/searcher/match_all_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/search/searcher/nested_conjunction_searcher.h"

namespace korvi::search::query {
namespace {

using SearcherPtr = std::unique_ptr<search::Searcher>;

// The match-none searcher is final: its exact type tells what a cast would,
// and every child of every compound query of every index is asked.
bool IsMatchNone(const search::Searcher* s) {
  // Comparing exact types would miss a derived class, so the build stops if the searcher is no
  // longer final.
  static_assert(std::is_final_v<searcher::MatchNoneSearcher>);
  return s != nullptr && typeid(*s) == typeid(searcher::MatchNoneSearcher);
}

// For cleanup, where the status of Close is dropped so that it cannot replace the error being
// reported. The pointer ends up null, so calling this again does nothing.
void CloseQuietly(SearcherPtr& s) {
  if (s != nullptr) (void)s->Close();
  s.reset();
}

// Drops null queries, so the AddQuery methods never store one.
void AppendPresent(std::vector<QueryPtr>& dest, std::vector<QueryPtr> queries) {
  for (auto& q : queries) {
    if (q != nullptr) dest.push_back(std::move(q));
  }
}

vesko::Status ValidateChildren(const std::vector<QueryPtr>& children) {
  for (const auto& c : children) {
    // A null child passes validation; BuildChildren reports it when the searchers are built.
    if (c != nullptr) VESKO_RETURN_IF_ERROR(ValidateIfValidatable(*c));
  }
  return vesko::Ok();
}

// Builds the searchers of `children` in order. On any error the searchers
// built so far are closed. A child searcher that matches nothing is dropped
// in query-string mode and kept otherwise (it then still counts as a child).
vesko::Result<std::vector<SearcherPtr>> BuildChildren(const std::vector<QueryPtr>& children,
                                                      const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                                                      const IndexMapping* mapping, const SearcherOptions& options,
                                                      bool query_string_mode, FieldSet* nested_fields) {
  std::vector<SearcherPtr> searchers;
  searchers.reserve(children.size());
  auto fail = [&](vesko::Error e) -> vesko::Result<std::vector<SearcherPtr>> {
    searcher::CloseAll(searchers);
    return std::unexpected(std::move(e));
  };
  for (const auto& child : children) {
    if (child == nullptr) return fail(vesko::Error("compound query has an absent child query"));
    if (nested_fields != nullptr) {
      // Runs before the child is built, so the fields of a child that is dropped below still count
      // towards the nesting decision.
      auto st = ExtractFields(*child, mapping, *nested_fields);
      if (!st) return fail(std::move(st).error());
    }
    auto s = child->Searcher(ctx, reader, mapping, options);
    if (!s) return fail(std::move(s).error());
    // A child may succeed without giving a searcher; it is left out in both modes.
    if (*s == nullptr) continue;
    // Of three children with one match-none searcher, query-string mode returns two searchers and
    // the other mode three.
    if (query_string_mode && IsMatchNone(s->get())) {
      CloseQuietly(*s);
      continue;
    }
    searchers.push_back(std::move(*s));
  }
  return searchers;
}

// Builds a clause's searcher; a clause that matches nothing is treated as
// absent.
vesko::Result<SearcherPtr> ClauseSearcher(const Query* clause, const korvi::SearchContext* ctx,
                                          korvi::IndexReader& reader, const IndexMapping* mapping,
                                          const SearcherOptions& options) {
  if (clause == nullptr) return SearcherPtr();
  VESKO_ASSIGN_OR_RETURN(SearcherPtr s, clause->Searcher(ctx, reader, mapping, options));
  if (s != nullptr && IsMatchNone(s.get())) CloseQuietly(s);
  return s;
}

// The accept function of a filter clause: walks the filter's searcher along
// the candidates (which arrive in ascending id order) and keeps a candidate
// exactly when the filter matches its document. An error of the filter's
// searcher fails the search; it is never read as "no match".
class FilterClause {
 public:
  explicit FilterClause(SearcherPtr filter) : filter_(std::move(filter)) {}

  // With candidates 1, 3, 5, 7, 9 and filter hits 0, 3, 4, 9, 12: candidate 1 starts at hit 0 and
  // advances to 3, so it is refused; 3 is kept; 5 advances to 9 and is refused; 7 is refused
  // without moving; 9 is kept. Because the searcher only moves forward, a candidate lower than an
  // earlier one could be refused wrongly.
  vesko::Result<bool> Accept(search::SearchContext& ctx, DocumentMatch* candidate) {
    if (!started_) {
      VESKO_ASSIGN_OR_RETURN(curr_, filter_->Next(ctx));
      started_ = true;
    }
    // Null after the start means the filter has run out, so all later candidates are refused
    // without calling the searcher again.
    if (curr_ == nullptr) return false;
    const int cmp = curr_->IndexInternalID.Compare(candidate->IndexInternalID);
    if (cmp == 0) return true;
    // The held hit lies beyond this candidate and is kept, as a later candidate may still reach
    // it.
    if (cmp > 0) return false;
    ctx.DocumentMatchPool->Put(curr_);
    // The hit now belongs to the pool again. Clearing the pointer first means that a failing
    // Advance does not leave it pointing at a hit that may be handed out elsewhere.
    curr_ = nullptr;
    VESKO_ASSIGN_OR_RETURN(curr_, filter_->Advance(ctx, candidate->IndexInternalID));
    return curr_ != nullptr && curr_->IndexInternalID.Equals(candidate->IndexInternalID);
  }

  vesko::Status Close() { return filter_->Close(); }

 private:
  SearcherPtr filter_;
  DocumentMatch* curr_ = nullptr;
  bool started_ = false;
};

// Both callbacks share one FilterClause, so the position reached by accepting and the searcher to
// be closed are the same object's, and it lives as long as either callback does.
SearcherPtr WrapWithFilter(SearcherPtr inner, std::shared_ptr<FilterClause> clause) {
  return std::make_unique<searcher::FilteringSearcher>(
      std::move(inner),
      [clause](search::SearchContext& ctx, DocumentMatch* hit) { return clause->Accept(ctx, hit); },
      [clause] { return clause->Close(); });
}

}  // namespace

// Conjunction.

void ConjunctionQuery::AddQuery(std::vector<QueryPtr> queries) { AppendPresent(Conjuncts, std::move(queries)); }

vesko::Status ConjunctionQuery::Validate() const { return ValidateChildren(Conjuncts); }

vesko::Result<std::unique_ptr<search::Searcher>> ConjunctionQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  const bool nested = ctx != nullptr && ctx->nested_search && mapping != nullptr;
  FieldSet fields;
  // Fields are collected only for a nested search, since nothing else here reads them.
  VESKO_ASSIGN_OR_RETURN(auto searchers, BuildChildren(Conjuncts, ctx, reader, mapping, options, query_string_mode_,
                                                       nested ? &fields : nullptr));
  // Reached with no conjuncts at all, and also when each of them was dropped.
  if (searchers.empty()) return searcher::NewMatchNoneSearcher(reader);
  if (nested) {
    std::vector<std::string> names(fields.fields().begin(), fields.fields().end());
    auto [common, max] = mapping->NestedDepth(names);
    // A query on all fields or on the id is not tied to one nested path, so no shared depth can be
    // assumed.
    if (fields.HasAll() || fields.HasID()) common = 0;
    // Depths of common 1 and max 2 need the nested searcher, while 2 and 2 use the plain one. If
    // the line above lowers that common 2 to 0, the nested one is used again.
    if (max > common) {
      return searcher::NewNestedConjunctionSearcher(ctx, reader, std::move(searchers), common, options);
    }
  }
  return searcher::NewConjunctionSearcher(ctx, reader, std::move(searchers), options);
}

// Disjunction.

void DisjunctionQuery::AddQuery(std::vector<QueryPtr> queries) { AppendPresent(Disjuncts, std::move(queries)); }

vesko::Status DisjunctionQuery::Validate() const {
  // Counts the disjuncts as stored: two of them against a minimum of three fail here.
  if (static_cast<double>(Disjuncts.size()) < static_cast<double>(searcher::MinClauses(Min))) {
    return vesko::Fail("disjunction query has fewer than the minimum number of clauses to satisfy");
  }
  return ValidateChildren(Disjuncts);
}

vesko::Result<std::unique_ptr<search::Searcher>> DisjunctionQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  VESKO_ASSIGN_OR_RETURN(auto searchers,
                         BuildChildren(Disjuncts, ctx, reader, mapping, options, query_string_mode_, nullptr));
  if (searchers.empty()) return searcher::NewMatchNoneSearcher(reader);
  // The breakdown request travels to the searcher in the context; a copy is
  // made only when it differs from what the context already says.
  if ((ctx != nullptr && ctx->include_score_breakdown == retrieve_score_breakdown_) ||
      (ctx == nullptr && !retrieve_score_breakdown_)) {
    return searcher::NewDisjunctionSearcher(ctx, reader, std::move(searchers), Min, options);
  }
  // The children were built with the caller's context, so the changed flag applies to this
  // disjunction alone. The copy is local and ends with this call. A null context becomes a default
  // one that carries the flag.
  korvi::SearchContext with_flag = ctx != nullptr ? *ctx : korvi::SearchContext{};
  with_flag.include_score_breakdown = retrieve_score_breakdown_;
  return searcher::NewDisjunctionSearcher(&with_flag, reader, std::move(searchers), Min, options);
}

// Boolean.

void BooleanQuery::AddMust(std::vector<QueryPtr> queries) {
  // An empty list must not create the clause, because Validate and Searcher take a non-null
  // pointer to mean that the clause is present.
  if (queries.empty()) return;
  if (Must == nullptr) {
    Must = std::make_shared<ConjunctionQuery>();
    // A new clause takes the mode in force at this moment, so the mode has to be set before the
    // first query is added.
    Must->set_query_string_mode(query_string_mode_);
  }
  Must->AddQuery(std::move(queries));
}

void BooleanQuery::AddShould(std::vector<QueryPtr> queries) {
  if (queries.empty()) return;
  if (Should == nullptr) {
    Should = std::make_shared<DisjunctionQuery>();
    Should->set_query_string_mode(query_string_mode_);
  }
  Should->AddQuery(std::move(queries));
}

void BooleanQuery::AddMustNot(std::vector<QueryPtr> queries) {
  if (queries.empty()) return;
  if (MustNot == nullptr) {
    MustNot = std::make_shared<DisjunctionQuery>();
    MustNot->set_query_string_mode(query_string_mode_);
  }
  MustNot->AddQuery(std::move(queries));
}

void BooleanQuery::AddFilter(QueryPtr query) {
  // There is one filter slot: a second call replaces the first filter, and null leaves the current
  // one in place.
  if (query != nullptr) Filter = std::move(query);
}

vesko::Status BooleanQuery::SetMinShould(double min) {
  // The minimum is stored in the should clause itself, so should queries have to be added first.
  if (Should == nullptr) return vesko::Fail("boolean query has no should clause to set a minimum on");
  Should->SetMin(min);
  return vesko::Ok();
}

vesko::Status BooleanQuery::Validate() const {
  if (Must) VESKO_RETURN_IF_ERROR(Must->Validate());
  if (Should) VESKO_RETURN_IF_ERROR(Should->Validate());
  if (MustNot) VESKO_RETURN_IF_ERROR(MustNot->Validate());
  if (Filter) VESKO_RETURN_IF_ERROR(ValidateIfValidatable(*Filter));
  // A filter alone is enough; Searcher then runs it over all documents.
  if (!Must && !Should && !MustNot && !Filter) {
    return vesko::Fail("boolean query must contain at least one must or should or not must or filter clause");
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> BooleanQuery::Searcher(const korvi::SearchContext* ctx,
                                                                        korvi::IndexReader& reader,
                                                                        const IndexMapping* mapping,
                                                                        const SearcherOptions& options) const {
  SearcherPtr must_not, must, should, filter;
  // Closes whichever clauses have been built so far; those not yet built are null and are passed
  // over.
  auto fail = [&](vesko::Error e) -> vesko::Result<SearcherPtr> {
    CloseQuietly(must_not);
    CloseQuietly(must);
    CloseQuietly(should);
    CloseQuietly(filter);
    return std::unexpected(std::move(e));
  };
  {
    auto s = ClauseSearcher(MustNot.get(), ctx, reader, mapping, options);
    if (!s) return fail(std::move(s).error());
    must_not = std::move(*s);
  }
  {
    auto s = ClauseSearcher(Must.get(), ctx, reader, mapping, options);
    if (!s) return fail(std::move(s).error());
    must = std::move(*s);
  }
  {
    auto s = ClauseSearcher(Should.get(), ctx, reader, mapping, options);
    if (!s) return fail(std::move(s).error());
    should = std::move(*s);
  }
  std::shared_ptr<FilterClause> clause;
  if (Filter != nullptr) {
    // A filter never scores.
    SearcherOptions filter_options;
    // The filter gets fresh options with only the score mode set, so none of the caller's other
    // options reach it.
    filter_options.Score = std::string(kScoreNone);
    auto s = Filter->Searcher(ctx, reader, mapping, filter_options);
    if (!s) return fail(std::move(s).error());
    // Unlike the other clauses, a filter is never treated as absent. One that matches nothing is
    // kept too, since dropping it would let every candidate through instead of none.
    if (*s == nullptr) return fail(vesko::Error("filter clause built no searcher"));
    clause = std::make_shared<FilterClause>(std::move(*s));
  }

  if (!must && !should && !must_not && !clause) return searcher::NewMatchNoneSearcher(reader);
  // A lone must or should clause is returned as it is, without a boolean searcher around it.
  if (must && !should && !must_not && !clause) return must;
  if (should && !must && !must_not && !clause) return should;
  if (clause && !must && !should && !must_not) {
    auto all = searcher::NewMatchAllSearcher(ctx, reader, 1.0, options);
    if (!all) {
      (void)clause->Close();
      // The other three clauses are null in this branch, so closing the filter is all the cleanup
      // needed.
      return std::unexpected(std::move(all).error());
    }
    return WrapWithFilter(std::move(*all), std::move(clause));
  }
  // Only must-not is left, perhaps with a filter. Exclusion needs something to exclude from, so
  // all documents stand in as the must clause: of documents 0 to 4 with 1 and 3 excluded, 0, 2 and
  // 4 remain.
  if (!must && !should) {
    auto all = searcher::NewMatchAllSearcher(ctx, reader, 1.0, options);
    if (!all) {
      if (clause) (void)clause->Close();
      return fail(std::move(all).error());
    }
    must = std::move(*all);
  }
  auto bs = searcher::NewBooleanSearcher(ctx, reader, std::move(must), std::move(should), std::move(must_not),
                                         options);
  if (!bs) {
    // The clause searchers were moved into the call above, which leaves only the filter to close
    // here.
    if (clause) (void)clause->Close();
    return std::unexpected(std::move(bs).error());
  }
  // The filter goes outermost, so it is asked only about hits that the other clauses have let
  // through. It relies on their arriving in ascending id order.
  if (clause) return WrapWithFilter(std::move(*bs), std::move(clause));
  return std::move(*bs);
}

// Constructors.

std::shared_ptr<ConjunctionQuery> NewConjunctionQuery(std::vector<QueryPtr> conjuncts) {
  return std::make_shared<ConjunctionQuery>(std::move(conjuncts));
}

std::shared_ptr<DisjunctionQuery> NewDisjunctionQuery(std::vector<QueryPtr> disjuncts) {
  return std::make_shared<DisjunctionQuery>(std::move(disjuncts));
}

std::shared_ptr<BooleanQuery> NewBooleanQuery(std::vector<QueryPtr> must, std::vector<QueryPtr> should,
                                              std::vector<QueryPtr> must_not) {
  auto rv = std::make_shared<BooleanQuery>();
  // Empty lists leave their clause null. The others go straight to the clause's constructor, not
  // through the Add methods and their dropping of nulls.
  if (!must.empty()) rv->Must = NewConjunctionQuery(std::move(must));
  if (!should.empty()) rv->Should = NewDisjunctionQuery(std::move(should));
  if (!must_not.empty()) rv->MustNot = NewDisjunctionQuery(std::move(must_not));
  return rv;
}

std::shared_ptr<BooleanQuery> NewBooleanQueryForQueryString(std::vector<QueryPtr> must, std::vector<QueryPtr> should,
                                                            std::vector<QueryPtr> must_not) {
  auto rv = std::make_shared<BooleanQuery>();
  // Must come before the Add calls, which copy the mode into each clause they create.
  rv->set_query_string_mode(true);
  rv->AddMust(std::move(must));
  rv->AddShould(std::move(should));
  rv->AddMustNot(std::move(must_not));
  return rv;
}

}  // namespace korvi::search::query
