// Facets: counts of the matching documents by domain, language, type, visit
// count and age, requested from the engine after the facet table and turned
// back into the indexer's records with the labels of the value sets.
#include <chrono>

#include "korvi/request/search_request.h"
#include "korvi/search/facet/facet_result.h"
#include "server/indexer/search.h"
#include "server/indexer/searchschema/searchschema.h"

namespace vesko::server::indexer {

namespace ss = searchschema;

// Walks the facet table and adds one request per usable entry under the facet's name, the key by
// which extractFacets finds the result again. `sizes` affects term facets only; a range facet asks
// for as many buckets as its value set has values.
void addFacets(korvi::SearchRequest& request, const std::map<std::string, std::int64_t>& sizes) {
  // Read once, so that the relative bounds of all date buckets are measured from the same instant.
  const auto now = std::chrono::system_clock::now();
  for (const auto& facet : ss::FacetTable()) {
    const ss::FieldDefinition* field = ss::FieldByName(facet.QueryField);
    if (field == nullptr) continue;
    if (facet.Kind == ss::kFacetTerms) {
      std::int64_t size = facet.DefaultSize;
      // A requested size below 1 is ignored: with a default of 10, a size of 0 keeps 10 and a size
      // of 3 gives 3.
      if (auto it = sizes.find(facet.Name); it != sizes.end() && it->second >= 1) size = it->second;
      request.AddFacet(facet.Name, korvi::NewFacetRequest(field->IndexField, size));
    } else if (facet.Kind == ss::kFacetNumericRanges) {
      const auto values = ss::Values(field->ValueSet);
      auto fr = korvi::NewFacetRequest(field->IndexField, static_cast<std::int64_t>(values.size()));
      fr.NumericRanges.emplace();
      for (const auto& v : values) fr.AddNumericRange(v.BucketName(), v.Min, v.Max);
      request.AddFacet(facet.Name, std::move(fr));
    } else if (facet.Kind == ss::kFacetDateRanges) {
      const auto values = ss::Values(field->ValueSet);
      auto fr = korvi::NewFacetRequest(field->IndexField, static_cast<std::int64_t>(values.size()));
      fr.NumericRanges.emplace();
      for (const auto& v : values) {
        const auto bounds = v.RelativeTimeBounds(now);
        // A value without time bounds gets no bucket, so the size set above is an upper limit
        // here.
        if (!bounds) continue;
        // A side that stays unset leaves the range open at that end.
        std::optional<double> min, max;
        if (bounds->Min) min = static_cast<double>(*bounds->Min);
        if (bounds->Max) max = static_cast<double>(*bounds->Max);
        fr.AddNumericRange(v.BucketName(), min, max);
      }
      request.AddFacet(facet.Name, std::move(fr));
    }
  }
}

// A facet without a result gets no entry in `Terms`, while one whose result holds no buckets gets
// an empty entry.
FacetsResult extractFacets(const korvi::search::FacetResults& results) {
  FacetsResult out;
  for (const auto& facet : ss::FacetTable()) {
    const auto it = results.results.find(facet.Name);
    if (it == results.results.end()) continue;
    const auto& result = it->second;
    if (facet.Kind == ss::kFacetTerms) {
      TermFacet tf;
      if (result.Terms) {
        tf.Terms.reserve(result.Terms->Len());
        for (const auto& t : result.Terms->Terms()) tf.Terms.push_back({t.Term, t.Count, {}});
        tf.Other = result.Other;
      }
      out.Terms[facet.Name] = std::move(tf);
    } else if (facet.Kind == ss::kFacetNumericRanges) {
      TermFacet tf;
      if (result.NumericRanges) {
        for (const auto& r : result.NumericRanges->ranges) {
          TermCount tc{r.Name, r.Count, {}};
          // The bucket name set by addFacets leads back to the value's label; an unknown name
          // keeps its count with an empty label.
          if (auto v = ss::FacetValue(facet.Name, r.Name)) tc.Label = v->Label;
          tf.Terms.push_back(std::move(tc));
        }
      }
      out.Terms[facet.Name] = std::move(tf);
    } else if (facet.Kind == ss::kFacetDateRanges) {
      if (result.NumericRanges) {
        // Date buckets carry no facet name: all date facets would append to this one list.
        for (const auto& r : result.NumericRanges->ranges) out.DateHistogram.push_back({r.Name, r.Count});
      }
    }
  }
  return out;
}

}  // namespace vesko::server::indexer
