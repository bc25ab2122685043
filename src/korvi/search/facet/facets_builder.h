// The facet builders of one search on one index: every builder counts the
// doc-value terms of one field over the hits; the collector feeds them hit by
// hit and reads their results once at the end.
#ifndef KORVI_SEARCH_FACET_FACETS_BUILDER_H_
#define KORVI_SEARCH_FACET_FACETS_BUILDER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvi/search/facet/facet_result.h"

namespace korvi {
class IndexReader;
}  // namespace korvi

namespace korvi::search {

// One facet's counter. Used by the collecting thread only.
class FacetBuilder {
 public:
  virtual ~FacetBuilder() = default;
  // The current hit's values are all seen.
  virtual void EndDoc() = 0;
  // The field whose doc values the builder counts.
  virtual std::string_view Field() const = 0;
  // The facet's result: buckets in bucket order cut to the facet's size,
  // Other = Total minus the kept counts, Missing = hits without a value.
  virtual FacetResult Result() = 0;
  virtual std::size_t Size() const = 0;
  // A new hit begins.
  virtual void StartDoc() = 0;
  // One doc-value term of the current hit in the builder's field.
  virtual void UpdateVisitor(std::string_view term) = 0;
};

// The builders of one search, by facet name and by field.
class FacetsBuilder {
 public:
  // `reader` is the snapshot searched; it may be null and is not owned.
  explicit FacetsBuilder(IndexReader* reader) : reader_(reader) {}
  FacetsBuilder(const FacetsBuilder&) = delete;
  FacetsBuilder& operator=(const FacetsBuilder&) = delete;

  void Add(std::string name, std::shared_ptr<FacetBuilder> builder);
  // One field per builder added, in order; a field counted by two facets is
  // listed twice.
  const std::vector<std::string>& RequiredFields() const { return fields_; }

  void StartDoc();
  void EndDoc();
  // Gives the term to every builder of `field`, in the order added; terms of
  // fields without a facet are ignored.
  void UpdateVisitor(std::string_view field, std::string_view term);
  // Facet name -> result; of two facets with one name the later wins.
  FacetResults Results() const;
  std::size_t Size() const;

  IndexReader* reader() const { return reader_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  IndexReader* reader_;
  std::vector<std::string> facet_names_;
  std::vector<std::shared_ptr<FacetBuilder>> facets_;
  std::unordered_map<std::string, std::vector<FacetBuilder*>, StringHash, std::equal_to<>> facets_by_field_;
  std::vector<std::string> fields_;
};

inline std::unique_ptr<FacetsBuilder> NewFacetsBuilder(IndexReader* reader) {
  return std::make_unique<FacetsBuilder>(reader);
}

}  // namespace korvi::search

#endif  // KORVI_SEARCH_FACET_FACETS_BUILDER_H_
