/*
 * Shared helpers with which query types print a boost, settle on a field and run optional
 * validation.
 */
#include "korvi/search/query/query.h"

#include <fmt/format.h>

#include "korvi/mapping/mapping.h"

namespace korvi::search::query {

std::string Boost::String() const {
  if (!value_) return "boost unspecified";
  return fmt::format("{:.6f}", *value_);
}

std::string FieldOrDefault(std::string_view field, const IndexMapping* mapping) {
  if (!field.empty() || mapping == nullptr) return std::string(field);
  return mapping->DefaultSearchField();
}

vesko::Status ValidateIfValidatable(const Query& q) {
  // The pointer form of dynamic_cast gives null for a type without the interface, and such a query
  // passes.
  if (const auto* v = dynamic_cast<const ValidatableQuery*>(&q)) return v->Validate();
  return vesko::Ok();
}

}  // namespace korvi::search::query
