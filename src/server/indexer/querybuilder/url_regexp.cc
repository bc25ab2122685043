// The url_re: and has: filters as engine queries of their own.
#include <re2/re2.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/size.h"
#include "korvi/search/pool.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/multi_term_searcher.h"
#include "korvi_index_api/document.h"
#include "server/indexer/querybuilder/internal.h"
#include "tormel/regexp/regexp.h"
#include "tormel/regexp/syntax.h"

namespace vesko::server::indexer::querybuilder {
namespace {

namespace ks = korvi::search;
namespace rx = tormel::regexp;

// A null context counts as one that is never cancelled. An empty result means the work may go on.
std::optional<Error> ContextError(const korvi::SearchContext* ctx) {
  if (ctx == nullptr || !ctx->cancel.Done()) return std::nullopt;
  return ctx->cancel.Err();
}

// The listed terms' multi-term searcher with every match scored the same,
// whatever the statistics of its term.
class constantURLScoreSearcher final : public ks::Searcher {
 public:
  // The caller's options go to the scorer, while the inner searcher is built with scoring turned
  // off.
  constantURLScoreSearcher(std::unique_ptr<ks::Searcher> inner, const ks::SearcherOptions& options)
      : inner_(std::move(inner)), scorer(1, 1, options) {}

  vesko::Result<ks::DocumentMatch*> Advance(ks::SearchContext& ctx, korvi::IndexInternalID id) override {
    VESKO_ASSIGN_OR_RETURN(ks::DocumentMatch * m, inner_->Advance(ctx, id));
    return Rescore(ctx, m);
  }
  vesko::Result<ks::DocumentMatch*> Next(ks::SearchContext& ctx) override {
    VESKO_ASSIGN_OR_RETURN(ks::DocumentMatch * m, inner_->Next(ctx));
    return Rescore(ctx, m);
  }
  vesko::Status Close() override { return inner_->Close(); }
  std::uint64_t Count() const override { return inner_->Count(); }
  // One more than the inner searcher needs, because Rescore holds the inner match and its own
  // result at the same time.
  int DocumentMatchPoolSize() const override { return inner_->DocumentMatchPoolSize() + 1; }
  int Min() const override { return inner_->Min(); }
  // Norm and weight belong to the scorer alone. Iteration, counting and closing are left to the
  // inner searcher.
  void SetQueryNorm(double norm) override { scorer.SetQueryNorm(norm); }
  std::size_t Size() const override {
    std::size_t n = sizeof(*this) + inner_->Size() + scorer.Size();
    if (scorer.query_weight_explanation()) n += scorer.query_weight_explanation()->Size();
    return n;
  }
  double Weight() const override { return scorer.Weight(); }

 private:
  // Only the document id is carried over. It has to be read before the inner match goes back to
  // the pool, which may hand that object out again. Null marks the end and is passed on.
  ks::DocumentMatch* Rescore(ks::SearchContext& ctx, ks::DocumentMatch* m) {
    if (m == nullptr) return nullptr;
    ks::DocumentMatch* out = scorer.Score(ctx, m->IndexInternalID);
    ctx.DocumentMatchPool->Put(m);
    return out;
  }

  std::unique_ptr<ks::Searcher> inner_;
  ks::scorer::ConstantScorer scorer;
};

// The concatenation that starts with the beginning-of-text assertion,
// reached from the root through captures and first elements of
// concatenations; null when the expression is not anchored so.
const rx::Node* AnchoredConcat(const rx::Node* n) {
  // For (^ab)c the walk goes from the outer concatenation into the capture and ends at the inner
  // concatenation, which begins with ^.
  while (n != nullptr) {
    if (n->op == rx::Op::kCapture && !n->sub.empty()) {
      n = n->sub[0].get();
    } else if (n->op == rx::Op::kConcat && !n->sub.empty()) {
      if (n->sub[0]->op == rx::Op::kBeginText) return n;
      n = n->sub[0].get();
    } else {
      // Alternations and repetitions end the walk, since an anchor inside them need not hold for
      // every match: ^a|b also matches a b in the middle of a text.
      return nullptr;
    }
  }
  return nullptr;
}

// The most terms listed for one search: past it every document is tested
// instead. A lower engine clause limit takes precedence.
int MatchingTermLimit() {
  const int engine = ks::searcher::MaxClauseCount;
  // An engine limit below 1 is ignored, which leaves kMatchingTermLimit in force.
  return engine >= 1 && engine < kMatchingTermLimit ? engine : kMatchingTermLimit;
}

}  // namespace

// Finds literal text that every match must start with, used to narrow the dictionary walk. An
// empty result is the cautious answer and means all terms are read. A prefix that is too short
// only costs time, while one that is too long would lose matches: for ^ab* it may be no more than
// a, because b is optional.
std::string anchoredRegexpPrefix(std::string_view expression) {
  auto root = rx::Parse(expression, rx::kPerl);
  if (!root) return {};
  const rx::Node* concat = AnchoredConcat(root->get());
  if (concat == nullptr) return {};
  std::size_t i = 0;
  // Repeated anchors and empty expressions consume no text, so the literal may stand behind them.
  while (i < concat->sub.size() &&
         (concat->sub[i]->op == rx::Op::kBeginText || concat->sub[i]->op == rx::Op::kEmptyMatch)) {
    ++i;
  }
  // Nothing follows the anchor, as in a bare ^.
  if (i >= concat->sub.size()) return {};
  return rx::LiteralPrefix(*concat->sub[i]);
}

// `prefix` must come from the same expression as `re`, since it decides which terms the expression
// gets to see.
urlRegexpQuery::urlRegexpQuery(std::string field, std::shared_ptr<const re2::RE2> re, std::string prefix)
    : field_(std::move(field)), re_(std::move(re)), prefix_(std::move(prefix)) {}

std::string urlRegexpQuery::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url_regexp"] = re_->pattern();
  j["field"] = field_;
  // By default nlohmann::json throws on invalid UTF-8; this handler writes replacement characters
  // instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Has three outcomes: a complete list of matching terms, which may be empty; an empty list marked
// incomplete when there are too many; or an error. Searcher chooses its strategy by the `complete`
// flag, not by whether the list is empty.
vesko::Result<urlRegexpQuery::Terms> urlRegexpQuery::matchingTerms(const korvi::SearchContext* ctx,
                                                                   korvi::IndexReader& reader) const {
  if (auto err = ContextError(ctx)) return vesko::Fail(*std::move(err));
  auto opened = prefix_.empty() ? reader.FieldDict(field_) : reader.FieldDictPrefix(field_, prefix_);
  if (!opened) return vesko::Fail(std::move(opened).error());
  std::unique_ptr<korvi::FieldDict> dict = *std::move(opened);
  Terms out;
  const int limit = MatchingTermLimit();
  // Errors are kept here instead of being returned from the loop, so that the dictionary is closed
  // on every path.
  std::optional<Error> failure;
  for (;;) {
    // Asked for each term, because a long dictionary may hold few matches and the walk could
    // otherwise run on after a cancellation.
    if (auto err = ContextError(ctx)) {
      failure = std::move(err);
      break;
    }
    auto entry = dict->Next();
    if (!entry) {
      failure = std::move(entry).error();
      break;
    }
    if (*entry == nullptr) {
      out.complete = true;
      break;
    }
    const std::string& term = (*entry)->Term;
    // The expression may match anywhere in the term; only its own anchors tie it to the start or
    // end.
    if (!RE2::PartialMatch(term, *re_)) continue;
    // Tested before adding, so a list of exactly `limit` terms is still complete. With a limit of
    // 3, the fourth match discards the list, and the terms after it are not read.
    if (static_cast<int>(out.terms.size()) >= limit) {
      out.terms.clear();
      out.complete = false;
      break;
    }
    out.terms.push_back(term);
  }
  auto closed = dict->Close();
  // An error from the walk takes precedence over one from closing.
  if (failure) return vesko::Fail(*std::move(failure));
  if (!closed) return vesko::Fail(std::move(closed).error());
  return out;
}

// Lists the matching terms first and searches for those when the list is complete; otherwise it
// runs the expression on each document's field value.
vesko::Result<std::unique_ptr<ks::Searcher>> urlRegexpQuery::Searcher(const korvi::SearchContext* ctx,
                                                                       korvi::IndexReader& reader,
                                                                       const q::IndexMapping* mapping,
                                                                       const ks::SearcherOptions& options) const {
  VESKO_ASSIGN_OR_RETURN(Terms found, matchingTerms(ctx, reader));
  if (found.complete) {
    ks::SearcherOptions unscored = options;
    // Scores from the inner searcher would be thrown away by the wrapper, which gives every match
    // the same score.
    unscored.Score = std::string(ks::kScoreNone);
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<ks::Searcher> inner,
                           ks::searcher::NewMultiTermSearcher(ctx, reader, found.terms, field_, 1.0, unscored, true));
    return std::unique_ptr<ks::Searcher>(std::make_unique<constantURLScoreSearcher>(std::move(inner), options));
  }
  // Too many addresses match to list them: test every document.
  auto re = re_;
  // The filter captures copies and not this object, so it does not depend on how long the query
  // lives.
  auto field = field_;
  auto filter = q::NewCustomFilterQueryWithFilter(
      q::NewMatchAllQuery(), {field_},
      [re, field](const korvi::SearchContext* c, ks::DocumentMatch* hit) -> vesko::Result<bool> {
        if (auto err = ContextError(c)) return vesko::Fail(*std::move(err));
        auto it = hit->Fields.find(field);
        // A missing field or a value that is not a string means no match, not an error.
        if (it == hit->Fields.end() || !it->second.IsString()) return false;
        return RE2::PartialMatch(it->second.AsString(), *re);
      });
  return filter->Searcher(ctx, reader, mapping, options);
}

std::string presenceQuery::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["has"] = Field;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Decides presence from the stored document, which is loaded for every candidate, so the cost
// grows with the size of the index.
vesko::Result<std::unique_ptr<ks::Searcher>> presenceQuery::Searcher(const korvi::SearchContext* ctx,
                                                                      korvi::IndexReader& reader,
                                                                      const q::IndexMapping* mapping,
                                                                      const ks::SearcherOptions& options) const {
  constexpr std::string_view kMetadata = "metadata.";
  const std::string field = Field;
  // A name below metadata. also covers what is nested under it. The bare prefix alone does not
  // count as such a name.
  const bool nested = field.size() > kMetadata.size() && field.starts_with(kMetadata);
  // The filter keeps this pointer, so the reader must outlive the returned searcher.
  korvi::IndexReader* r = &reader;
  auto filter = q::NewCustomFilterQueryWithFilter(
      q::NewMatchAllQuery(), {},
      [r, field, nested](const korvi::SearchContext* c, ks::DocumentMatch* hit) -> vesko::Result<bool> {
        if (auto err = ContextError(c)) return vesko::Fail(*std::move(err));
        std::string id = hit->ID;
        // A hit may carry only its internal id, while Document is asked by the external one.
        if (id.empty()) {
          VESKO_ASSIGN_OR_RETURN(id, r->ExternalID(hit->IndexInternalID));
        }
        VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::Document> doc, r->Document(id));
        if (doc == nullptr) return false;
        bool found = false;
        doc->VisitFields([&](korvi::Field& f) {
          // The visit goes on after a find, so later fields have to be skipped; otherwise an empty
          // one could set `found` back to false.
          if (found) return;
          const std::string_view name = f.Name();
          // With field metadata.a, 10 characters long, metadata.a.b counts: it has 12 characters
          // and a dot at index 10. metadata.ab lacks the dot, and metadata.a. has nothing behind
          // it.
          const bool counts = name == field || (nested && name.size() > field.size() + 1 &&
                                                name.starts_with(field) && name[field.size()] == '.');
          if (!counts) return;
          if (auto* text = dynamic_cast<korvi::TextField*>(&f)) {
            // Text made only of spaces counts as absent. It is decoded first so that isSpace sees
            // whole code points and not UTF-8 bytes.
            for (char32_t ch : decodeText(text->Text())) {
              if (!isSpace(ch)) {
                found = true;
                break;
              }
            }
          } else {
            found = !f.Value().empty();
          }
        });
        return found;
      });
  return filter->Searcher(ctx, reader, mapping, options);
}

}  // namespace vesko::server::indexer::querybuilder
