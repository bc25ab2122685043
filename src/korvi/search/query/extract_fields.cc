/*
 * Walks a query tree depth-first and collects the field names its leaves search. Compound queries
 * recurse into their children with the same `fields` set and a leaf adds at most one name, so
 * names gathered before a child's error stay in the set.
 */
#include "korvi/search/query/extract_fields.h"

#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_all_query.h"

namespace korvi::search::query {

vesko::Status ExtractFields(const Query& q, const IndexMapping* mapping, FieldSet& fields) {
  // Checked before any cast, so without a mapping even "_id" is left out.
  if (mapping == nullptr) return vesko::Ok();
  if (const auto* c = dynamic_cast<const ConjunctionQuery*>(&q)) {
    for (const auto& child : c->Conjuncts) {
      if (child != nullptr) VESKO_RETURN_IF_ERROR(ExtractFields(*child, mapping, fields));
    }
    return vesko::Ok();
  }
  if (const auto* d = dynamic_cast<const DisjunctionQuery*>(&q)) {
    for (const auto& child : d->Disjuncts) {
      if (child != nullptr) VESKO_RETURN_IF_ERROR(ExtractFields(*child, mapping, fields));
    }
    return vesko::Ok();
  }
  if (const auto* b = dynamic_cast<const BooleanQuery*>(&q)) {
    // Excluded clauses count too: Must on "title" with MustNot on "body" yields both names.
    if (b->Must) VESKO_RETURN_IF_ERROR(ExtractFields(*b->Must, mapping, fields));
    if (b->Should) VESKO_RETURN_IF_ERROR(ExtractFields(*b->Should, mapping, fields));
    if (b->MustNot) VESKO_RETURN_IF_ERROR(ExtractFields(*b->MustNot, mapping, fields));
    if (b->Filter) VESKO_RETURN_IF_ERROR(ExtractFields(*b->Filter, mapping, fields));
    return vesko::Ok();
  }
  if (dynamic_cast<const DocIDQuery*>(&q) != nullptr || dynamic_cast<const MatchAllQuery*>(&q) != nullptr) {
    fields.AddField("_id");
    return vesko::Ok();
  }
  if (const auto* f = dynamic_cast<const FieldableQuery*>(&q)) {
    const std::string field = FieldOrDefault(f->Field(), mapping);
    if (!field.empty()) fields.AddField(field);
  }
  return vesko::Ok();
}

}  // namespace korvi::search::query
