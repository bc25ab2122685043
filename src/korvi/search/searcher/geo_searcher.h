// Searchers over geo-point fields. Candidates come from the field's indexed
// terms (the prefix-coded Morton hash cells, or the spatial plugin's tokens
// when the index has one); candidates that may lie outside the query region
// are confirmed against the point kept in the field's doc values.
#ifndef KORVI_SEARCH_SEARCHER_GEO_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_GEO_SEARCHER_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/geo/geo.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Terms of a range decomposition: boundary cells (to be confirmed against
// doc values) and inner cells (wholly inside the box).
struct GeoRangeTerms {
  std::vector<std::string> boundary;
  std::vector<std::string> inner;
};

// Walks the Morton hash space from `start_term` at `start_shift` and returns
// the indexed cells that meet the box. Without a reader every cell counts as
// indexed. Checks the search's cancellation as it goes.
vesko::Result<GeoRangeTerms> ComputeGeoRange(const korvi::SearchContext* context, std::uint64_t start_term,
                                             unsigned start_shift, double min_lon, double min_lat, double max_lon,
                                             double max_lat, bool check_boundaries, korvi::IndexReader* reader,
                                             std::string_view field);

// Documents whose point lies in [min_lon, max_lon] × [min_lat, max_lat]
// (a box that does not cross the meridian). Corners outside the valid
// ranges, or NaN, are refused before the index is read.
vesko::Result<std::unique_ptr<Searcher>> NewGeoBoundingBoxSearcher(const korvi::SearchContext* context,
                                                                   korvi::IndexReader& reader, double min_lon,
                                                                   double min_lat, double max_lon, double max_lat,
                                                                   std::string_view field, double boost,
                                                                   const SearcherOptions& options,
                                                                   bool check_boundaries);

// Documents whose point lies within `dist` metres (great-circle, Haversin)
// of the centre.
vesko::Result<std::unique_ptr<Searcher>> NewGeoPointDistanceSearcher(const korvi::SearchContext* context,
                                                                     korvi::IndexReader& reader, double centre_lon,
                                                                     double centre_lat, double dist,
                                                                     std::string_view field, double boost,
                                                                     const SearcherOptions& options);

// Documents whose point lies inside the polygon (its edges run from each
// point to the next and from the last back to the first), or on one of its
// vertices. Fewer than three points: "Too few points specified for the
// polygon boundary".
vesko::Result<std::unique_ptr<Searcher>> NewGeoBoundedPolygonSearcher(const korvi::SearchContext* context,
                                                                      korvi::IndexReader& reader,
                                                                      std::vector<geo::Point> points,
                                                                      std::string_view field, double boost,
                                                                      const SearcherOptions& options);

// The polygon test of that searcher, by ray crossing.
bool PolygonContainsPoint(std::span<const geo::Point> polygon, const geo::Point& p);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_GEO_SEARCHER_H_
