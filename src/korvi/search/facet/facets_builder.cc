/*
 * Fans each document event out to the added facet builders: StartDoc and EndDoc reach all of them,
 * UpdateVisitor only those keyed under the given field. Names and builders sit in parallel
 * vectors, which Results and Size pair by index.
 */
#include "korvi/search/facet/facets_builder.h"

#include <utility>

#include "base/size.h"

namespace korvi::search {

void FacetsBuilder::Add(std::string name, std::shared_ptr<FacetBuilder> builder) {
  std::string field(builder->Field());
  // The map borrows a raw pointer that facets_ keeps alive. This must run before field and builder
  // are moved from below.
  facets_by_field_[field].push_back(builder.get());
  fields_.push_back(std::move(field));
  facet_names_.push_back(std::move(name));
  facets_.push_back(std::move(builder));
}

void FacetsBuilder::StartDoc() {
  for (const auto& f : facets_) f->StartDoc();
}

void FacetsBuilder::EndDoc() {
  for (const auto& f : facets_) f->EndDoc();
}

void FacetsBuilder::UpdateVisitor(std::string_view field, std::string_view term) {
  auto it = facets_by_field_.find(field);
  if (it == facets_by_field_.end()) return;
  for (FacetBuilder* f : it->second) f->UpdateVisitor(term);
}

FacetResults FacetsBuilder::Results() const {
  FacetResults out;
  for (std::size_t i = 0; i < facets_.size(); ++i) {
    out.results.insert_or_assign(facet_names_[i], facets_[i]->Result());
  }
  return out;
}

std::size_t FacetsBuilder::Size() const {
  std::size_t n = sizeof(FacetsBuilder) + vesko::size::SizeOfPtr;
  for (std::size_t i = 0; i < facets_.size(); ++i) {
    n += facets_[i]->Size() + vesko::size::SizeOfString + facet_names_[i].size();
  }
  for (const auto& f : fields_) n += vesko::size::SizeOfString + f.size();
  return n;
}

}  // namespace korvi::search
