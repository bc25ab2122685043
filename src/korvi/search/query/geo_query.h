// Queries over geo-point fields.
#ifndef KORVI_SEARCH_QUERY_GEO_QUERY_H_
#define KORVI_SEARCH_QUERY_GEO_QUERY_H_

#include <memory>
#include <string>
#include <vector>

#include "korvi/geo/geo.h"
#include "korvi_index_api/geo.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Documents whose point lies in the box from TopLeft to BottomRight, each
// [lon, lat]. A bottom-right longitude below the top-left one crosses the
// ±180° meridian.
class GeoBoundingBoxQuery final : public Query,
                                  public BoostableQuery,
                                  public FieldableQuery,
                                  public ValidatableQuery {
 public:
  std::vector<double> TopLeft;
  std::vector<double> BottomRight;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // "geo bounding box top left should be higher than bottom right".
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// Documents whose point lies within Distance of Location ([lon, lat]).
// Distance is a number with an optional unit ("5km", "3mi"; metres without
// one), read when the searcher is built.
class GeoDistanceQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  std::vector<double> Location;
  std::string Distance;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Status Validate() const override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// Documents whose point lies inside the polygon of Points.
class GeoBoundingPolygonQuery final : public Query,
                                      public BoostableQuery,
                                      public FieldableQuery,
                                      public ValidatableQuery {
 public:
  std::vector<geo::Point> Points;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Status Validate() const override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// A query shape and how documents' shapes must relate to it.
struct Geometry {
  std::shared_ptr<const korvi::GeoJSON> Shape;
  std::string Relation;
};

// Documents of a geo-shape field whose shape stands in the geometry's
// relation to its shape (see NewGeoShapeSearcher).
class GeoShapeQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  query::Geometry Geometry;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Status Validate() const override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// Documents of a version-2 geo-shape field whose shape stands in the
// geometry's relation to its shape, decided by the index's own shape index.
class GeoShapeV2Query final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  query::Geometry GeometryV2;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // "invalid relation: %q for geoshape_v2 query, valid relations are: ..."
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_GEO_QUERY_H_
