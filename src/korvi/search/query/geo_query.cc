/*
 * Turns geo queries into searchers over an index reader. Each Searcher method resolves the field
 * and boost, unpacks its geometry and hands a lambda to WithGeoContext, which runs it with a
 * tagged copy of the search context. The resulting searcher is wrapped together with that copy, so
 * the pointer its readers were given stays valid for as long as they live. Checks on the input are
 * spread out: Validate looks at little, and most refusals come from the searcher builders as
 * errors in the result.
 */
#include "korvi/search/query/geo_query.h"

#include <utility>

#include "korvi/geo/geo.h"
#include "korvi/geov2/geov2.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/geo_searcher.h"

namespace korvi::search::query {
namespace {

// A geo searcher together with the tagged copy of the search context it was
// made with, which its readers keep until they are closed. The child goes
// first (members are destroyed in reverse order).
class GeoContextSearcher final : public search::Searcher {
 public:
  GeoContextSearcher(std::unique_ptr<korvi::SearchContext> context, std::unique_ptr<search::Searcher> child)
      : context_(std::move(context)), child_(std::move(child)) {}

  // The context passed here belongs to the running search and goes straight through to the child;
  // it is a different type from the tagged korvi::SearchContext held in context_, which was used
  // for building.
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    return child_->Advance(ctx, id);
  }
  vesko::Status Close() override { return child_->Close(); }
  std::uint64_t Count() const override { return child_->Count(); }
  int DocumentMatchPoolSize() const override { return child_->DocumentMatchPoolSize(); }
  int Min() const override { return child_->Min(); }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override { return child_->Next(ctx); }
  void SetQueryNorm(double norm) override { child_->SetQueryNorm(norm); }
  // Counts the tagged context at its shallow size only; whatever its members point to is left out.
  std::size_t Size() const override { return sizeof(*this) + sizeof(korvi::SearchContext) + child_->Size(); }
  double Weight() const override { return child_->Weight(); }

 private:
  std::unique_ptr<korvi::SearchContext> context_;
  std::unique_ptr<search::Searcher> child_;
};

// Runs `build` with a copy of the context tagged as geo work, so that the
// cost report books what the searchers read as such.
template <typename Build>
vesko::Result<std::unique_ptr<search::Searcher>> WithGeoContext(const korvi::SearchContext* ctx, Build build) {
  // Without a context there is nothing to tag or keep alive, so the searcher comes back unwrapped.
  if (ctx == nullptr) return build(nullptr);
  // The tag goes on a copy so that the caller's context keeps its own query type for other parts
  // of the same search.
  auto tagged = std::make_unique<korvi::SearchContext>(*ctx);
  tagged->query_type = korvi::SearchQueryType::kGeo;
  // If build fails, the tagged copy dies on return, so build must already have closed whatever it
  // opened with that pointer.
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<search::Searcher> child, build(tagged.get()));
  // Moving the unique_ptr leaves the context at the same address, so the raw pointer build
  // received remains good.
  return std::unique_ptr<search::Searcher>(new GeoContextSearcher(std::move(tagged), std::move(child)));
}

}  // namespace

// Compares latitudes only, since a right edge west of the left one is a legal box across the
// meridian. Equal latitudes pass, and so do corners with fewer than two numbers, which Searcher
// fills up with 0.
vesko::Status GeoBoundingBoxQuery::Validate() const {
  if (TopLeft.size() >= 2 && BottomRight.size() >= 2 && TopLeft[1] < BottomRight[1]) {
    return vesko::Fail("geo bounding box top left should be higher than bottom right");
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> GeoBoundingBoxQuery::Searcher(const korvi::SearchContext* ctx,
                                                                               korvi::IndexReader& reader,
                                                                               const IndexMapping* mapping,
                                                                               const SearcherOptions& options) const {
  // Lists shorter than a point are taken as a point at (0, 0) rather than
  // read past their end.
  auto at = [](const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; };
  const double tl_lon = at(TopLeft, 0), tl_lat = at(TopLeft, 1);
  const double br_lon = at(BottomRight, 0), br_lat = at(BottomRight, 1);
  const std::string field = FieldOrDefault(FieldVal, mapping);
  const double boost = Boost();
  // Capturing by reference is fine because WithGeoContext calls the lambda before it returns.
  return WithGeoContext(ctx, [&](const korvi::SearchContext* c) -> vesko::Result<std::unique_ptr<search::Searcher>> {
    // The box searcher takes minimum and maximum longitudes, so a box across the meridian is cut
    // in two. TopLeft {170, 10} with BottomRight {-170, -10} becomes -180 to -170 and 170 to 180,
    // both from latitude -10 to 10.
    if (br_lon < tl_lon) {
      VESKO_ASSIGN_OR_RETURN(std::unique_ptr<search::Searcher> west,
                             searcher::NewGeoBoundingBoxSearcher(c, reader, geo::kMinLon, br_lat, br_lon, tl_lat,
                                                                 field, boost, options, true));
      // Kept as a plain result instead of going through the macro, because an early return here
      // would leave the readers of the western half open.
      auto east =
          searcher::NewGeoBoundingBoxSearcher(c, reader, tl_lon, br_lat, geo::kMaxLon, tl_lat, field, boost, options,
                                              true);
      if (!east) {
        (void)west->Close();
        return std::unexpected(std::move(east).error());
      }
      std::vector<std::unique_ptr<search::Searcher>> both;
      both.push_back(std::move(west));
      both.push_back(std::move(*east));
      return searcher::NewDisjunctionSearcher(c, reader, std::move(both), 0, options);
    }
    return searcher::NewGeoBoundingBoxSearcher(c, reader, tl_lon, br_lat, br_lon, tl_lat, field, boost, options,
                                               true);
  });
}

vesko::Result<std::unique_ptr<search::Searcher>> GeoDistanceQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  // Parsed before WithGeoContext, so a bad distance text is reported before any searcher is built.
  // Validate accepts every text, which makes this the first place where it shows.
  VESKO_ASSIGN_OR_RETURN(const double metres, geo::ParseDistance(Distance));
  const double lon = Location.size() > 0 ? Location[0] : 0.0;
  const double lat = Location.size() > 1 ? Location[1] : 0.0;
  const double boost = Boost();
  return WithGeoContext(ctx, [&](const korvi::SearchContext* c) {
    return searcher::NewGeoPointDistanceSearcher(c, reader, lon, lat, metres, field, boost, options);
  });
}

vesko::Result<std::unique_ptr<search::Searcher>> GeoBoundingPolygonQuery::Searcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, const IndexMapping* mapping,
    const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  const double boost = Boost();
  return WithGeoContext(ctx, [&](const korvi::SearchContext* c) {
    // The ring is passed on as given; NewGeoBoundedPolygonSearcher is what refuses too few points
    // or bad coordinates.
    return searcher::NewGeoBoundedPolygonSearcher(c, reader, Points, field, boost, options);
  });
}

vesko::Result<std::unique_ptr<search::Searcher>> GeoShapeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                         korvi::IndexReader& reader,
                                                                         const IndexMapping* mapping,
                                                                         const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  const double boost = Boost();
  return WithGeoContext(ctx, [&](const korvi::SearchContext* c) {
    return searcher::NewGeoShapeSearcher(c, reader, Geometry.Shape, Geometry.Relation, field, boost, options);
  });
}

// Unlike GeoShapeQuery, this query has its relation checked up front. Searcher does not repeat the
// check and passes the relation on as it stands.
vesko::Status GeoShapeV2Query::Validate() const { return geov2::ValidateRelation(GeometryV2.Relation); }

vesko::Result<std::unique_ptr<search::Searcher>> GeoShapeV2Query::Searcher(const korvi::SearchContext* ctx,
                                                                           korvi::IndexReader& reader,
                                                                           const IndexMapping* mapping,
                                                                           const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  const double boost = Boost();
  return WithGeoContext(ctx, [&](const korvi::SearchContext* c) {
    return searcher::NewGeoShapeV2Searcher(c, reader, GeometryV2.Shape, GeometryV2.Relation, field, boost, options);
  });
}

}  // namespace korvi::search::query
