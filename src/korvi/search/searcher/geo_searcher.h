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
#include "korvi_index_api/geo.h"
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

// Documents of a geo-shape field whose shape stands in `relation` to the
// query shape: "intersects", "contains" (the document's shape contains the
// query's), "within" (the query's contains the document's) or "disjoint".
// Candidates share a query term with the shape, so "disjoint" is found only
// among those; any other relation matches nothing.
vesko::Result<std::unique_ptr<Searcher>> NewGeoShapeSearcher(const korvi::SearchContext* context,
                                                             korvi::IndexReader& reader,
                                                             std::shared_ptr<const korvi::GeoJSON> shape,
                                                             std::string relation, std::string_view field,
                                                             double boost, const SearcherOptions& options);

// Documents of a version-2 geo-shape field whose shape stands in `relation`
// to the query shape, as the reader's own shape index decides; every match
// scores the constant 1 times the boost. A reader without version-2 shapes:
// "indexReader does not support geoshape_v2 queries".
vesko::Result<std::unique_ptr<Searcher>> NewGeoShapeV2Searcher(const korvi::SearchContext* context,
                                                               korvi::IndexReader& reader,
                                                               std::shared_ptr<const korvi::GeoJSON> shape,
                                                               std::string relation, std::string_view field,
                                                               double boost, const SearcherOptions& options);

// Rebuilds the encoded shapes of a document from its doc-value terms, which
// come split at every 0xFF byte. Each stored shape is "##", its encoding,
// "##"; a shape ends where the next piece starts a new one ("##…") or at the
// end of the visit, provided its bytes end with the closing glue.
class ShapePieces {
 public:
  ShapePieces() = default;
  ShapePieces(const ShapePieces&) = delete;
  ShapePieces& operator=(const ShapePieces&) = delete;

  // Reassembles into `buffer` (the pieces' own when null) from now on;
  // the caller keeps it alive and emptied between documents.
  void UseBuffer(std::string* buffer) { buf_ = buffer != nullptr ? buffer : &own_; }

  // Feeds one doc-value term; calls `done` with each finished encoding.
  template <typename Done>
  void Feed(std::string_view term, Done&& done) {
    if (term.starts_with("##")) {
      if (started_ && buf_->ends_with("##")) {
        Finish(done);
      } else if (started_) {
        Append(term);
        return;
      }
      started_ = true;
      buf_->assign(term.substr(2));
      return;
    }
    if (started_) Append(term);
  }
  template <typename Done>
  void End(Done&& done) {
    if (started_ && buf_->ends_with("##")) Finish(done);
    Reset();
  }
  void Reset() {
    started_ = false;
    buf_->clear();
  }

 private:
  void Append(std::string_view term) {
    buf_->push_back('\xFF');
    buf_->append(term);
  }
  template <typename Done>
  void Finish(Done& done) {
    buf_->resize(buf_->size() - 2);
    done(std::string_view(*buf_));
    started_ = false;
    buf_->clear();
  }

  bool started_ = false;
  std::string own_;
  std::string* buf_ = &own_;
};

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_GEO_SEARCHER_H_
