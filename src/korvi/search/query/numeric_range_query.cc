#include "korvi/search/query/numeric_range_query.h"

#include <utility>

#include "korvi/search/searcher/numeric_range_searcher.h"

namespace korvi::search::query {
namespace {

// A numeric range searcher together with the tagged copy of the search
// context it was made with: its term readers keep that pointer until they
// are closed, so the copy lives exactly as long as they do. The child goes
// first (members are destroyed in reverse order).
//
// It does not offer to fold its readers into an enclosing searcher's: the
// folded reader would outlive this holder and the context with it.
class TaggedContextSearcher final : public search::Searcher {
 public:
  TaggedContextSearcher(std::unique_ptr<korvi::SearchContext> context, std::unique_ptr<search::Searcher> child)
      : context_(std::move(context)), child_(std::move(child)) {}

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    FloorFor floor(ctx, this, child_.get());
    return child_->Advance(ctx, id);
  }
  vesko::Status Close() override { return child_->Close(); }
  std::uint64_t Count() const override { return child_->Count(); }
  int DocumentMatchPoolSize() const override { return child_->DocumentMatchPoolSize(); }
  int Min() const override { return child_->Min(); }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    FloorFor floor(ctx, this, child_.get());
    return child_->Next(ctx);
  }
  void SetQueryNorm(double norm) override { child_->SetQueryNorm(norm); }
  std::size_t Size() const override { return sizeof(*this) + sizeof(korvi::SearchContext) + child_->Size(); }
  double Weight() const override { return child_->Weight(); }
  double MaxScore() override { return child_->MaxScore(); }
  void SetFloor(double floor, korvi::IndexInternalID until) override { child_->SetFloor(floor, until); }
  search::searcher::TermSearcher* SoleTerm() override { return child_->SoleTerm(); }

 private:
  // A collector that collects from this holder may let the child count hits
  // below its floor, as it would the child itself.
  class FloorFor {
   public:
    FloorFor(SearchContext& ctx, const search::Searcher* self, const search::Searcher* child)
        : ctx_(ctx), active_(ctx.FloorSearcher == self), self_(self) {
      if (active_) ctx_.FloorSearcher = child;
    }
    ~FloorFor() {
      if (active_) ctx_.FloorSearcher = self_;
    }
    FloorFor(const FloorFor&) = delete;
    FloorFor& operator=(const FloorFor&) = delete;

   private:
    SearchContext& ctx_;
    bool active_;
    const search::Searcher* self_;
  };

  std::unique_ptr<korvi::SearchContext> context_;
  std::unique_ptr<search::Searcher> child_;
};

}  // namespace

vesko::Status NumericRangeQuery::Validate() const {
  if (!Min && !Max) return vesko::Fail("numeric range query must specify min or max");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> NumericRangeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                             korvi::IndexReader& reader,
                                                                             const IndexMapping* mapping,
                                                                             const SearcherOptions& options) const {
  // The cost report tells numeric range searches apart by this tag.
  // Without a context there is no cost report to tag.
  if (ctx == nullptr) {
    return searcher::NewNumericRangeSearcher(nullptr, reader, Min, Max, InclusiveMin, InclusiveMax,
                                             FieldOrDefault(FieldVal, mapping), Boost(), options);
  }
  auto tagged = std::make_unique<korvi::SearchContext>(*ctx);
  tagged->query_type = korvi::SearchQueryType::kNumeric;
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<search::Searcher> child,
                         searcher::NewNumericRangeSearcher(tagged.get(), reader, Min, Max, InclusiveMin, InclusiveMax,
                                                           FieldOrDefault(FieldVal, mapping), Boost(), options));
  return std::unique_ptr<search::Searcher>(new TaggedContextSearcher(std::move(tagged), std::move(child)));
}

std::shared_ptr<NumericRangeQuery> NewNumericRangeInclusiveQuery(std::optional<double> min, std::optional<double> max,
                                                                 std::optional<bool> min_inclusive,
                                                                 std::optional<bool> max_inclusive) {
  auto q = std::make_shared<NumericRangeQuery>();
  q->Min = min;
  q->Max = max;
  q->InclusiveMin = min_inclusive;
  q->InclusiveMax = max_inclusive;
  return q;
}

}  // namespace korvi::search::query
