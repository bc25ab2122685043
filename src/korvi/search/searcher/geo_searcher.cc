/*
 * Builds the searchers behind geo queries on boxes, distances, polygons and shapes. Point and
 * shape queries first collect candidates from indexed terms, then confirm them against doc values
 * through a FilteringSearcher. The terms are tokens from a spatial plugin or, for point fields
 * without one, cells of the Morton hash picked by a recursive walk over the box. Cells wholly
 * inside a plain box need no confirming. The v2 shape searcher differs: the index reader does the
 * matching and the searcher just scores what it returns.
 */
#include "korvi/search/searcher/geo_searcher.h"

#include <cmath>
#include <utility>

#include "korvi/geo/geo.h"
#include "korvi/geo/shape.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/filtering_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/search/searcher/multi_term_searcher.h"
#include "korvi/search/scorer/scorer.h"
#include "base/size.h"

namespace korvi::search::searcher {
namespace {

// Cells may be emitted as wholly inside only at the shifts the point field
// indexes; boundary cells are emitted at the finest of them.
constexpr unsigned kGeoPrecisionStep = 9;
constexpr unsigned kGeoDetailLevel = 14;  // (64 - 4 * 9) / 2
// Cells visited between two looks at the search's cancellation.
constexpr unsigned kGeoCancelCheckEvery = 1024;

// Walks the hash space as a binary tree, halving a cell at each step, and collects the terms of
// the cells that cover the box. One object serves one Run, because the result list and the visit
// count are not reset.
class GeoRangeCompute {
 public:
  GeoRangeCompute(const korvi::SearchContext* context, double min_lon, double min_lat, double max_lon,
                  double max_lat, bool check_boundaries)
      : context_(context),
        min_lon_(min_lon),
        min_lat_(min_lat),
        max_lon_(max_lon),
        max_lat_(max_lat),
        check_boundaries_(check_boundaries) {}

  // Chooses the indexed-term test; closes what it opened when the walk ends.
  vesko::Result<GeoRangeTerms> Run(std::uint64_t term, unsigned shift, korvi::IndexReader* reader,
                                   std::string_view field) {
    reader_ = reader;
    field_ = field;
    // A reader with the contains capability answers each probe from one open lookup. Without it,
    // Indexed opens a term reader per cell.
    if (auto* rc = dynamic_cast<korvi::IndexReaderContains*>(reader)) {
      VESKO_ASSIGN_OR_RETURN(contains_, rc->FieldDictContains(field));
    }
    // The status is held rather than returned at once, so that the lookup is closed after a failed
    // walk too.
    vesko::Status st = Compute(term, shift);
    if (contains_ != nullptr) {
      // The lookup interface is separate from the dictionary interface, so an object is closed
      // here only if it also is a FieldDict.
      if (auto* dict = dynamic_cast<korvi::FieldDict*>(contains_.get())) {
        vesko::Status closed = dict->Close();
        // An error from the walk takes precedence over one from closing.
        if (st && !closed) st = std::move(closed);
      }
    }
    VESKO_RETURN_IF_ERROR(st);
    return std::move(out_);
  }

 private:
  // Splits the cell at bit `shift` and visits both halves, lower one first. With term 0 and shift
  // 3, split is 8 and upper is 15, giving the halves 0 to 7 and 8 to 15.
  vesko::Status Compute(std::uint64_t term, unsigned shift) {
    const std::uint64_t split = term | (std::uint64_t{1} << shift);
    // At shift 63 the general formula would shift a 64-bit value by 64, which is undefined. The
    // cell is then the whole hash space, whose upper end is all ones.
    const std::uint64_t upper = shift > 62 ? ~std::uint64_t{0} : term | ((std::uint64_t{1} << (shift + 1)) - 1);
    VESKO_RETURN_IF_ERROR(RelateAndRecurse(term, split - 1, shift));
    return RelateAndRecurse(split, upper, shift);
  }

  // Decides one cell: emit it, drop it, or split it further. The low `shift` bits are all zero in
  // `start` and all one in `end`, and the bits above them are shared.
  vesko::Status RelateAndRecurse(std::uint64_t start, std::uint64_t end, unsigned shift) {
    // The count runs over the whole walk, so the first look comes at the 1024th cell.
    if (++visited_ % kGeoCancelCheckEvery == 0) VESKO_RETURN_IF_ERROR(korvi::CheckCancel(context_));
    // The hash interleaves the bits of both coordinates, so the smallest hash in a cell is its low
    // corner on both axes and the largest is its high corner.
    const double cell_min_lon = geo::MortonUnhashLon(start);
    const double cell_min_lat = geo::MortonUnhashLat(start);
    const double cell_max_lon = geo::MortonUnhashLon(end);
    const double cell_max_lat = geo::MortonUnhashLat(end);
    // Bits fixed so far, counted in pairs: shift 63 is level 0, shift 37 is level 13 and shift 36
    // is level 14.
    const unsigned level = (64 - shift) >> 1;
    // Being inside is not enough, as the shift must also be one that is indexed. A cell at shift
    // 50 that lies inside the box is split on until shift 45, where its 32 parts are emitted.
    const bool within = shift % kGeoPrecisionStep == 0 && cell_min_lon >= min_lon_ && cell_min_lat >= min_lat_ &&
                        cell_max_lon <= max_lon_ && cell_max_lat <= max_lat_;
    if (within) return Emit(start, shift, false);
    // The comparisons are strict, so a cell that just touches the box's edge still meets it.
    const bool meets = !(cell_max_lon < min_lon_ || cell_min_lon > max_lon_ || cell_max_lat < min_lat_ ||
                         cell_min_lat > max_lat_);
    // Nothing below this cell can meet the box either, so the whole branch ends here.
    if (!meets) return vesko::Ok();
    // Shift 36 is the first to reach this level and is a multiple of 9, so the term emitted has an
    // indexed precision. The cell straddles the edge and may hold points outside the box.
    if (level == kGeoDetailLevel) return Emit(start, shift, true);
    // The cell's free bits are numbered from shift - 1 down, so the next split is at that bit.
    if (level < kGeoDetailLevel) return Compute(start, shift - 1);
    return vesko::Ok();
  }

  // Prefix-coded terms are at most 11 bytes, so each fits a string's
  // inline storage: emitting one allocates nothing beyond list growth.
  vesko::Status Emit(std::uint64_t start, unsigned shift, bool boundary) {
    char buf[numeric::kMaxPrefixCodedLength];
    const std::size_t n = numeric::EncodePrefixCodedUnchecked(static_cast<std::int64_t>(start), shift, buf);
    const std::string_view term(buf, n);
    // Cells without an indexed term are left out, so that no term searcher is built for them.
    if (!Indexed(term)) return vesko::Ok();
    // With check_boundaries_ off, edge cells join the inner list. The result may then include
    // points outside the box, and it is for the caller to filter them.
    if (boundary && check_boundaries_) {
      out_.boundary.emplace_back(term);
    } else {
      out_.inner.emplace_back(term);
    }
    return vesko::Ok();
  }

  bool Indexed(std::string_view term) {
    if (contains_ != nullptr) {
      auto c = contains_->Contains(term);
      return c && *c;
    }
    // Without a reader nothing can be probed, so each cell the walk picks is kept.
    if (reader_ == nullptr) return true;
    // Frequencies, norms and vectors are turned off because the count is the one thing needed.
    auto tfr = reader_->TermFieldReader(context_, term, field_, false, false, false);
    if (!tfr) return false;
    const bool found = (*tfr)->Count() > 0;
    (void)(*tfr)->Close();
    return found;
  }

  const korvi::SearchContext* context_;
  double min_lon_, min_lat_, max_lon_, max_lat_;
  bool check_boundaries_;
  korvi::IndexReader* reader_ = nullptr;
  // A view of the caller's string, which has to stay alive until Run returns.
  std::string_view field_;
  std::unique_ptr<korvi::FieldDictContains> contains_;
  GeoRangeTerms out_;
  std::uint64_t visited_ = 0;
};

// Reads a candidate's point from the field's doc values: the first
// full-precision hash term, so of several points only one is tested.
class PointReader {
 public:
  PointReader(const korvi::SearchContext* context, std::unique_ptr<korvi::DocValueReader> dv)
      : context_(context), dv_(std::move(dv)) {}

  // Returns false when the visit fails or no full-precision term turns up; `out` is meaningful
  // only when the result is true.
  bool Read(korvi::IndexInternalID id, geo::Point& out) {
    bool found = false;
    // The reader's byte count is cumulative, so this document's share is the difference between
    // two readings.
    const std::uint64_t before = dv_->BytesRead();
    vesko::Status st = dv_->VisitDocValues(id, [&](std::string_view, std::string_view term) {
      // The callback has no way to end the visit, so the flag makes it ignore the terms after the
      // first point.
      if (found) return;
      auto shift = numeric::PrefixCodedShift(term);
      // A point is indexed at several precisions. Only a term with shift 0 carries the full hash;
      // the others have lost their low bits and name a cell, not a point.
      if (!shift || *shift != 0) return;
      auto value = numeric::PrefixCodedInt64(term);
      if (!value) return;
      const auto hash = static_cast<std::uint64_t>(*value);
      out = geo::Point{geo::MortonUnhashLon(hash), geo::MortonUnhashLat(hash)};
      found = true;
    });
    if (!st || !found) return false;
    const std::uint64_t bytes = dv_->BytesRead() - before;
    if (bytes != 0 && context_ != nullptr) {
      ReportIOStats(context_, bytes);
      RecordSearchCost(context_, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes);
    }
    return true;
  }

 private:
  const korvi::SearchContext* context_;
  std::unique_ptr<korvi::DocValueReader> dv_;
};

using PointTest = std::function<bool(const geo::Point&)>;

// Wraps the candidates so that only hits whose stored point passes `test` come through. It takes
// ownership of the candidates and closes them if the doc values can't be opened.
vesko::Result<std::unique_ptr<Searcher>> FilterByPoint(const korvi::SearchContext* context,
                                                       korvi::IndexReader& reader, std::string_view field,
                                                       std::unique_ptr<Searcher> candidates, PointTest test) {
  const std::string fields[] = {std::string(field)};
  auto dv = reader.DocValueReader(fields);
  if (!dv) {
    (void)candidates->Close();
    return std::unexpected(std::move(dv).error());
  }
  // Shared because std::function needs a copyable callable, and PointReader holds a unique_ptr.
  auto points = std::make_shared<PointReader>(context, std::move(*dv));
  FilterFunc accept = [points, test = std::move(test)](SearchContext&, DocumentMatch* hit) {
    geo::Point p;
    // The test runs only after a successful read, so a document without a readable point is
    // rejected.
    return points->Read(hit->IndexInternalID, p) && test(p);
  };
  return std::unique_ptr<Searcher>(new FilteringSearcher(std::move(candidates), std::move(accept)));
}

// The index's spatial plugin when it has one; null otherwise.
std::shared_ptr<const korvi::SpatialAnalyzerPlugin> IndexSpatialPlugin(korvi::IndexReader& reader) {
  auto* sp = dynamic_cast<korvi::SpatialIndexPlugin*>(&reader);
  if (sp == nullptr) return nullptr;
  // A failed lookup counts as having no plugin, and the callers then take their fallback.
  auto plugin = sp->GetSpatialAnalyzerPlugin("s2");
  if (!plugin) return nullptr;
  return *plugin;
}

// The filter's distance uses an earth diameter that shrinks towards the
// poles, while the candidate box and cap are drawn on the mean radius; the
// candidates are drawn this much wider so that no point the filter accepts
// is missed.
constexpr double kCandidateWidening = geo::kEarthRadius / 6356752.3142;

// Candidates over hash terms for a box that may cross the meridian (top-left
// longitude above bottom-right): two boxes joined, the first closed when the
// second or the join fails.
vesko::Result<std::unique_ptr<Searcher>> SplitBoxCandidates(const korvi::SearchContext* context,
                                                            korvi::IndexReader& reader, const geo::Rect& r,
                                                            std::string_view field, double boost,
                                                            const SearcherOptions& options, bool check_boundaries) {
  // From longitude 170 to -170 the box is split into kMinLon to -170 and 170 to kMaxLon. Equal
  // longitudes stay a single box.
  if (r.TopLeftLon <= r.BottomRightLon) {
    return NewGeoBoundingBoxSearcher(context, reader, r.TopLeftLon, r.BottomRightLat, r.BottomRightLon,
                                     r.TopLeftLat, field, boost, options, check_boundaries);
  }
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Searcher> west,
                         NewGeoBoundingBoxSearcher(context, reader, geo::kMinLon, r.BottomRightLat, r.BottomRightLon,
                                                   r.TopLeftLat, field, boost, options, check_boundaries));
  auto east = NewGeoBoundingBoxSearcher(context, reader, r.TopLeftLon, r.BottomRightLat, geo::kMaxLon, r.TopLeftLat,
                                        field, boost, options, check_boundaries);
  if (!east) {
    (void)west->Close();
    return std::unexpected(std::move(east).error());
  }
  std::vector<std::unique_ptr<Searcher>> both;
  both.push_back(std::move(west));
  both.push_back(std::move(*east));
  return NewDisjunctionSearcher(context, reader, std::move(both), 0, options);
}

}  // namespace

// Runs one walk on a fresh object. Starting at term 0 and shift 63 covers the whole hash space;
// `reader` may be null, and the cells are then not checked against the index.
vesko::Result<GeoRangeTerms> ComputeGeoRange(const korvi::SearchContext* context, std::uint64_t start_term,
                                             unsigned start_shift, double min_lon, double min_lat, double max_lon,
                                             double max_lat, bool check_boundaries, korvi::IndexReader* reader,
                                             std::string_view field) {
  GeoRangeCompute compute(context, min_lon, min_lat, max_lon, max_lat, check_boundaries);
  return compute.Run(start_term, start_shift, reader, field);
}

// Expects min_lon no greater than max_lon: no cell lies inside a box whose ends are swapped, so
// one that crosses the meridian is split beforehand, as SplitBoxCandidates does. check_boundaries
// has an effect only on the hash-term path.
vesko::Result<std::unique_ptr<Searcher>> NewGeoBoundingBoxSearcher(const korvi::SearchContext* context,
                                                                   korvi::IndexReader& reader, double min_lon,
                                                                   double min_lat, double max_lon, double max_lat,
                                                                   std::string_view field, double boost,
                                                                   const SearcherOptions& options,
                                                                   bool check_boundaries) {
  // A NaN corner would make every cell meet the box, and the walk would
  // then probe hundreds of millions of cells.
  VESKO_RETURN_IF_ERROR(geo::CheckLongitude(min_lon));
  VESKO_RETURN_IF_ERROR(geo::CheckLatitude(min_lat));
  VESKO_RETURN_IF_ERROR(geo::CheckLongitude(max_lon));
  VESKO_RETURN_IF_ERROR(geo::CheckLatitude(max_lat));
  // Captures the corners by value, because the filter runs long after this call has returned.
  PointTest in_box = [=](const geo::Point& p) {
    return geo::BoundingBoxContains(p.Lon, p.Lat, min_lon, min_lat, max_lon, max_lat);
  };

  if (auto plugin = IndexSpatialPlugin(reader)) {
    // The tokens cover the rectangle but don't prove that a point lies in it, so on this path each
    // candidate is tested.
    const std::vector<std::string> terms =
        plugin->GetQueryTokens(geo::BoundedRectangle(min_lat, max_lat, min_lon, max_lon));
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Searcher> candidates,
                           NewMultiTermSearcher(context, reader, terms, field, boost, options, false));
    return FilterByPoint(context, reader, field, std::move(candidates), std::move(in_box));
  }

  // Term 0 with shift 63 makes the first split halve the whole hash space.
  VESKO_ASSIGN_OR_RETURN(GeoRangeTerms terms, ComputeGeoRange(context, 0, 63, min_lon, min_lat, max_lon, max_lat,
                                                              check_boundaries, &reader, field));
  std::vector<std::unique_ptr<Searcher>> parts;
  // Edge cells are searched apart from inner ones, so the doc values are read only for hits near
  // the edge. The list is empty when check_boundaries is off.
  if (!terms.boundary.empty()) {
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Searcher> boundary,
                           NewMultiTermSearcherBytes(context, reader, terms.boundary, field, boost, options, false));
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Searcher> filtered,
                           FilterByPoint(context, reader, field, std::move(boundary), in_box));
    parts.push_back(std::move(filtered));
  }
  // Points in these cells need no test here: the cell lies inside the box, or the caller asked for
  // edges to go unchecked.
  if (!terms.inner.empty()) {
    auto inner = NewMultiTermSearcherBytes(context, reader, terms.inner, field, boost, options, false);
    if (!inner) {
      // The filtered boundary searcher may already be open and has to be closed before the error
      // is returned.
      CloseAll(parts);
      return std::unexpected(std::move(inner).error());
    }
    parts.push_back(std::move(*inner));
  }
  // No indexed cell meets the box, so the query gets a searcher that matches nothing rather than
  // an empty disjunction.
  if (parts.empty()) {
    VESKO_ASSIGN_OR_RETURN(auto none, NewMatchNoneSearcher(reader));
    return std::unique_ptr<Searcher>(std::move(none));
  }
  if (parts.size() == 1) return std::move(parts.front());
  return NewDisjunctionSearcher(context, reader, std::move(parts), 0, options);
}

// Gathers candidates from a cap or box around the centre, then keeps those whose computed distance
// is within `dist`.
vesko::Result<std::unique_ptr<Searcher>> NewGeoPointDistanceSearcher(const korvi::SearchContext* context,
                                                                     korvi::IndexReader& reader, double centre_lon,
                                                                     double centre_lat, double dist,
                                                                     std::string_view field, double boost,
                                                                     const SearcherOptions& options) {
  // Only the candidate area is widened; the final test below uses `dist` itself, so the extra
  // margin adds no hits.
  const double reach = dist * kCandidateWidening;
  std::unique_ptr<Searcher> candidates;
  if (auto plugin = IndexSpatialPlugin(reader)) {
    const std::vector<std::string> terms =
        plugin->GetQueryTokens(geo::PointDistance(reach, centre_lat, centre_lon));
    VESKO_ASSIGN_OR_RETURN(candidates, NewMultiTermSearcher(context, reader, terms, field, boost, options, false));
  } else {
    // The rectangle around a centre near the meridian can have its left longitude above its right
    // one, hence the call to SplitBoxCandidates.
    VESKO_ASSIGN_OR_RETURN(geo::Rect box, geo::RectFromPointDistance(centre_lon, centre_lat, reach));
    // Boundary checks are off because the distance test runs on every candidate anyway, and a box
    // test would read the same doc values twice.
    VESKO_ASSIGN_OR_RETURN(candidates, SplitBoxCandidates(context, reader, box, field, boost, options, false));
  }
  // `dist` is in metres and Haversin works in kilometres, so 5000 becomes 5. A point at exactly
  // that distance is kept.
  const double km = dist / 1000;
  return FilterByPoint(context, reader, field, std::move(candidates), [=](const geo::Point& p) {
    return geo::Haversin(p.Lon, p.Lat, centre_lon, centre_lat) <= km;
  });
}

// Casts a ray from the point towards larger longitudes and counts the edges it crosses: an odd
// count means inside. A point within the tolerance of a vertex counts as inside. Fewer than three
// vertices enclose nothing.
bool PolygonContainsPoint(std::span<const geo::Point> polygon, const geo::Point& p) {
  const std::size_t n = polygon.size();
  if (n <= 2) return false;
  const double x = p.Lon, y = p.Lat;
  auto vertex = [&](const geo::Point& v) {
    return std::abs(v.Lon - x) <= geo::kTolerance && std::abs(v.Lat - y) <= geo::kTolerance;
  };
  // One end must lie above the point's latitude and the other at or below it. Horizontal edges
  // therefore never reach the division, and a vertex shared by two edges isn't counted twice when
  // the ray passes through it. For the point (1, 1), the edge from (4, 0) to (4, 4) meets the ray
  // at longitude 4, which is above 1, so it crosses.
  auto crosses = [&](const geo::Point& a, const geo::Point& b) {
    return (a.Lat > y) != (b.Lat > y) && (b.Lon - a.Lon) * (y - a.Lat) / (b.Lat - a.Lat) + a.Lon > x;
  };
  // The edge from the last vertex back to the first closes the ring, so the first vertex need not
  // be repeated. If it is, that edge has no length and never crosses.
  bool inside = crosses(polygon[n - 1], polygon[0]);
  if (vertex(polygon[0])) return true;
  for (std::size_t i = 1; i < n; ++i) {
    if (vertex(polygon[i])) return true;
    // Each crossing flips the state. In a square from 0 to 4, the point (1, 1) crosses just the
    // right side and ends up inside.
    if (crosses(polygon[i - 1], polygon[i])) inside = !inside;
  }
  return inside;
}

// Takes candidates from the plugin's tokens or the polygon's bounding box, then applies
// PolygonContainsPoint to each one.
vesko::Result<std::unique_ptr<Searcher>> NewGeoBoundedPolygonSearcher(const korvi::SearchContext* context,
                                                                      korvi::IndexReader& reader,
                                                                      std::vector<geo::Point> points,
                                                                      std::string_view field, double boost,
                                                                      const SearcherOptions& options) {
  if (points.size() < 3) return vesko::Fail("Too few points specified for the polygon boundary");
  std::unique_ptr<Searcher> candidates;
  if (auto plugin = IndexSpatialPlugin(reader)) {
    const std::vector<std::string> terms = plugin->GetQueryTokens(geo::BoundedPolygon(points));
    VESKO_ASSIGN_OR_RETURN(candidates, NewMultiTermSearcher(context, reader, terms, field, boost, options, false));
  } else {
    VESKO_ASSIGN_OR_RETURN(geo::Rect box, geo::BoundingRectangleForPolygon(points));
    // With checks on, a point in a box edge cell is tested against the box first and then against
    // the polygon.
    VESKO_ASSIGN_OR_RETURN(candidates, SplitBoxCandidates(context, reader, box, field, boost, options, true));
  }
  // The vertices are moved into the filter last, after the tokens or the bounding box have been
  // computed from them.
  return FilterByPoint(context, reader, field, std::move(candidates),
                       [polygon = std::move(points)](const geo::Point& p) { return PolygonContainsPoint(polygon, p); });
}

namespace {

// The relation is read from the document's side: "contains" keeps documents whose shape contains
// the query shape, and "within" keeps those that lie inside it.
vesko::Result<bool> Relate(const korvi::GeoJSON& query, const korvi::GeoJSON& doc, std::string_view relation) {
  if (relation == "intersects") return query.Intersects(doc);
  if (relation == "contains") return doc.Contains(query);
  if (relation == "within") return query.Contains(doc);
  if (relation == "disjoint") {
    VESKO_ASSIGN_OR_RETURN(bool meets, query.Intersects(doc));
    return !meets;
  }
  return vesko::Fail("unknown relation");
}

// Confirms shape candidates against the shapes in their doc values.
class ShapeFilter {
 public:
  ShapeFilter(const korvi::SearchContext* context, std::unique_ptr<korvi::DocValueReader> dv,
              std::shared_ptr<const korvi::GeoJSON> shape, std::string relation)
      : context_(context),
        dv_(std::move(dv)),
        shape_(std::move(shape)),
        relation_(std::move(relation)),
        pool_(context != nullptr && context->geo_buffer_pool ? context->geo_buffer_pool() : nullptr) {}

  // Feeds the document's terms to pieces_, which calls `done` with an encoded shape. A document
  // may have several shapes, and one that satisfies the relation is enough.
  bool Accept(korvi::IndexInternalID id) {
    bool matched = false;
    // The search's shared buffer serves one candidate at a time.
    if (pool_ != nullptr) pieces_.UseBuffer(&pool_->Get(0));
    pieces_.Reset();
    auto done = [&](std::string_view encoded) {
      // Once a shape has matched, later ones are not even decoded.
      if (matched) return;
      auto doc = vesko::platform::geojson::Decode(encoded);
      // A shape that can't be decoded is passed over, and another shape of the same document may
      // still match.
      if (!doc) return;
      auto r = Relate(*shape_, **doc, relation_);
      if (r && *r) matched = true;
    };
    const std::uint64_t before = dv_->BytesRead();
    vesko::Status st = dv_->VisitDocValues(id, [&](std::string_view, std::string_view term) {
      if (!matched) pieces_.Feed(term, done);
    });
    // Gives pieces_ a chance to finish what it still holds when the terms run out. This is skipped
    // after a failed visit, where the input may be cut short.
    if (st && !matched) pieces_.End(done);
    // Clears the state so that nothing from this document is carried into the next candidate.
    pieces_.Reset();
    if (!st || !matched) return false;
    const std::uint64_t bytes = dv_->BytesRead() - before;
    if (bytes != 0 && context_ != nullptr) {
      ReportIOStats(context_, bytes);
      RecordSearchCost(context_, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes);
    }
    return true;
  }

 private:
  const korvi::SearchContext* context_;
  std::unique_ptr<korvi::DocValueReader> dv_;
  std::shared_ptr<const korvi::GeoJSON> shape_;
  std::string relation_;
  // Borrowed from the search context, and null when the context offers no pool; pieces_ then isn't
  // given a shared buffer.
  korvi::GeoBufferPool* pool_;
  ShapePieces pieces_;
};

}  // namespace

// Finds candidates by the query shape's tokens and confirms each one with a ShapeFilter. Errors
// met before the searcher exists close the candidates by hand.
vesko::Result<std::unique_ptr<Searcher>> NewGeoShapeSearcher(const korvi::SearchContext* context,
                                                             korvi::IndexReader& reader,
                                                             std::shared_ptr<const korvi::GeoJSON> shape,
                                                             std::string relation, std::string_view field,
                                                             double boost, const SearcherOptions& options) {
  if (shape == nullptr) return vesko::Fail("geo shape query has no shape");
  std::shared_ptr<const korvi::SpatialAnalyzerPlugin> plugin = IndexSpatialPlugin(reader);
  // Shapes have no hash-cell fallback as points do, so the registered plugin steps in when the
  // index has none of its own.
  if (plugin == nullptr) plugin = geo::GetSpatialAnalyzerPlugin("s2");
  if (plugin == nullptr) return vesko::Fail("spatial plugin s2 is not registered");
  // The tokens are read from the shape before it is moved into the filter below.
  const std::vector<std::string> terms = plugin->GetQueryTokens(*shape);
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Searcher> candidates,
                         NewMultiTermSearcher(context, reader, terms, field, boost, options, false));
  const std::string fields[] = {std::string(field)};
  auto dv = reader.DocValueReader(fields);
  if (!dv) {
    (void)candidates->Close();
    return std::unexpected(std::move(dv).error());
  }
  // Shared so that the accept function stays copyable. Copies of it use the same filter and its
  // piece buffer, so they must not run at the same time.
  auto filter = std::make_shared<ShapeFilter>(context, std::move(*dv), std::move(shape), std::move(relation));
  FilterFunc accept = [filter](SearchContext&, DocumentMatch* hit) { return filter->Accept(hit->IndexInternalID); };
  return std::unique_ptr<Searcher>(new FilteringSearcher(std::move(candidates), std::move(accept)));
}

namespace {

// Turns the documents an index-side shape reader returns into constant-scored matches. The reader
// must already have run its Search.
class GeoShapeV2Searcher final : public Searcher {
 public:
  GeoShapeV2Searcher(std::unique_ptr<korvi::GeoShapeV2FieldReader> reader, scorer::ConstantScorer scorer)
      : reader_(std::move(reader)), scorer_(std::move(scorer)) {}

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    // doc_ is reused for each call, so it is cleared first to keep the last result from showing
    // through.
    doc_.Reset();
    VESKO_ASSIGN_OR_RETURN(korvi::GeoShapeV2FieldDoc * d, reader_->Next(&doc_));
    if (d == nullptr) return nullptr;
    return scorer_.Score(ctx, d->ID);
  }
  // The same steps as Next, with the reader doing the skipping.
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    doc_.Reset();
    VESKO_ASSIGN_OR_RETURN(korvi::GeoShapeV2FieldDoc * d, reader_->Advance(id, &doc_));
    if (d == nullptr) return nullptr;
    return scorer_.Score(ctx, d->ID);
  }
  vesko::Status Close() override { return reader_->Close(); }
  std::uint64_t Count() const override { return reader_->Count(); }
  // Each call scores a single document and keeps no match back, so one pooled match is enough.
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  std::size_t Size() const override {
    return reader_->Size() + sizeof(GeoShapeV2Searcher) + vesko::size::SizeOfPtr + scorer_.Size();
  }
  double Weight() const override { return scorer_.Weight(); }

 private:
  std::unique_ptr<korvi::GeoShapeV2FieldReader> reader_;
  scorer::ConstantScorer scorer_;
  korvi::GeoShapeV2FieldDoc doc_;
};

}  // namespace

// Needs a reader with the v2 capability and fails without it; there is no fallback to token
// candidates.
vesko::Result<std::unique_ptr<Searcher>> NewGeoShapeV2Searcher(const korvi::SearchContext* context,
                                                               korvi::IndexReader& reader,
                                                               std::shared_ptr<const korvi::GeoJSON> shape,
                                                               std::string relation, std::string_view field,
                                                               double boost, const SearcherOptions& options) {
  auto* v2 = dynamic_cast<korvi::GeoShapeV2IndexReader*>(&reader);
  if (v2 == nullptr) return vesko::Fail("indexReader does not support geoshape_v2 queries");
  if (shape == nullptr) return vesko::Fail("geo shape query has no shape");
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::GeoShapeV2FieldReader> fr, v2->GeoShapeV2FieldReader(context, field));
  // The query runs here, before the searcher is built, so a failure is reported at construction.
  // No searcher owns the field reader yet, so it is closed by hand.
  if (vesko::Status st = fr->Search(*shape, relation); !st) {
    (void)fr->Close();
    return std::unexpected(std::move(st).error());
  }
  return std::unique_ptr<Searcher>(
      new GeoShapeV2Searcher(std::move(fr), scorer::ConstantScorer(1.0, boost, options)));
}

}  // namespace korvi::search::searcher
