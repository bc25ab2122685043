#include "korvi/hit_fields.h"

#include <arpa/inet.h>

#include <algorithm>
#include <typeinfo>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/rfc3339.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/document/document.h"
#include "korvi/errors.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/document_match_json.h"
#include "korvi_index_api/document_at.h"

namespace korvi {
namespace {

std::string IPText(std::string_view bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    if (::inet_ntop(AF_INET, bytes.data(), buf, sizeof(buf)) != nullptr) return buf;
    return {};
  }
  if (bytes.size() != 16) return {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes.compare(0, 12, std::string_view(reinterpret_cast<const char*>(kMapped), 12)) == 0) {
    if (::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof(buf)) != nullptr) return buf;
    return {};
  }
  if (::inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf)) != nullptr) return buf;
  return {};
}

// What reads a hit's stored document at its number, when `reader` can. The
// engine's own reader is told apart by its exact type: the cross-cast costs
// far more, and every hit of a page would pay it.
IndexReaderDocumentAt* DocumentAtOf(IndexReader& reader) {
  if (typeid(reader) == typeid(brenix::SnapshotReader)) return static_cast<brenix::SnapshotReader*>(&reader);
  return dynamic_cast<IndexReaderDocumentAt*>(&reader);
}

bool Names(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether loading `hit` reads the stored field `name`: for its value
// (`values`) or for the highlighter to cut fragments from (`highlights`).
bool ReadsField(const search::DocumentMatch& hit, const SearchRequest& request, bool values, bool highlights,
                std::string_view name) {
  if (values && !Names(request.OmitFields, name) && (Names(request.Fields, "*") || Names(request.Fields, name))) {
    return true;
  }
  if (!highlights) return false;
  if (request.Highlight.has_value() && request.Highlight->Fields.has_value()) {
    return Names(*request.Highlight->Fields, name);
  }
  return hit.Locations.find(name) != hit.Locations.end();
}

// Loads the values of the hit's stored fields (`request` names one field, or
// "*") straight from the stored record, without rebuilding a document: the
// cost a page of hits pays most for. Texts and numbers come out as
// StoredFieldValue gives them for the field rebuilt from the record. No value
// when the record holds a kind of field other than text and number: the
// caller then rebuilds the document as usual.
std::optional<vesko::Result<std::uint64_t>> LoadPlainValues(search::DocumentMatch& hit, const SearchRequest& request,
                                                            IndexReaderDocumentAt& at) {
  const std::string& wanted = request.Fields.front();
  const bool all = wanted == "*";
  const std::span<const std::string> omit = request.OmitFields;
  bool other_kind = false;
  // The fields ReadsField reads for a hit that shows one field (or all) and
  // highlights none.
  auto keep = [&](std::string_view name) { return (all || name == wanted) && !Names(omit, name); };
  auto loaded = at.VisitDocumentFieldsAt(
      hit.IndexInternalID, hit.ID, keep,
      [&](std::string_view name, std::uint8_t kind, std::string_view value, std::span<const std::uint64_t>) {
        if (other_kind) return;
        if (kind == 't') {
          hit.AddFieldText(name, value);
        } else if (kind == 'n') {
          if (auto i = numeric::PrefixCodedInt64(value)) hit.AddFieldNumber(name, numeric::Int64ToFloat64(*i));
        } else {
          other_kind = true;
        }
      },
      [&] { hit.Fields.clear(); });
  if (other_kind || !loaded || !*loaded) hit.Fields.clear();
  if (other_kind) return std::nullopt;
  // As when no document comes back: the hit came from the same snapshot.
  if (!loaded || !*loaded) return vesko::Result<std::uint64_t>(vesko::Fail(ErrIndexReadInconsistency));
  return vesko::Result<std::uint64_t>(**loaded);
}

}  // namespace

std::vector<std::string> DeDuplicate(std::span<const std::string> names) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

std::optional<search::FieldValue> StoredFieldValue(korvi::Field& field) {
  // The stored fields of a hit are mostly the document model's own text and
  // numbers, told apart by their exact type: a cross-cast to a capability
  // costs far more, and a hit's every field would pay it.
  if (typeid(field) == typeid(document::TextField)) {
    return search::FieldValue(static_cast<document::TextField&>(field).Text());
  }
  if (typeid(field) == typeid(document::NumericField)) {
    auto v = static_cast<document::NumericField&>(field).Number();
    if (!v) return std::nullopt;
    return search::FieldValue(*v);
  }
  if (auto* t = dynamic_cast<korvi::TextField*>(&field)) return search::FieldValue(t->Text());
  if (auto* n = dynamic_cast<korvi::NumericField*>(&field)) {
    auto v = n->Number();
    if (!v) return std::nullopt;
    return search::FieldValue(*v);
  }
  if (auto* d = dynamic_cast<korvi::DateTimeField*>(&field)) {
    auto v = d->DateTime();
    if (!v) return std::nullopt;
    // Without a layout: RFC 3339 without a fraction of a second; the Unix
    // timestamp layouts give the integer in their unit; any other layout
    // writes the time back the way it was read.
    if (v->layout.empty()) return search::FieldValue(vesko::FormatRFC3339(v->time));
    return search::FieldValue(analysis::datetime::FormatStoredTime(v->time, v->layout));
  }
  if (auto* b = dynamic_cast<korvi::BooleanField*>(&field)) {
    auto v = b->Boolean();
    if (!v) return std::nullopt;
    return search::FieldValue(*v);
  }
  if (auto* g = dynamic_cast<korvi::GeoPointField*>(&field)) {
    auto lon = g->Lon();
    auto lat = g->Lat();
    if (!lon || !lat) return std::nullopt;
    return search::FieldValue(search::FieldValue::List{search::FieldValue(*lon), search::FieldValue(*lat)});
  }
  if (auto* ip = dynamic_cast<korvi::IPField*>(&field)) {
    auto v = ip->IP();
    if (!v) return std::nullopt;
    std::string text = IPText(*v);
    if (text.empty()) return std::nullopt;
    return search::FieldValue(std::move(text));
  }
  if (dynamic_cast<korvi::GeoShapeField*>(&field) != nullptr) {
    // The stored value is the shape's GeoJSON text; the hit gets the object.
    auto json = nlohmann::json::parse(field.Value(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return search::FieldValueFromJSON(json);
  }
  return std::nullopt;
}

vesko::Result<std::uint64_t> LoadAndHighlightFields(search::DocumentMatch& hit, const SearchRequest& request,
                                                    std::string_view /*index_name*/, IndexReader& reader,
                                                    const search::highlight::Highlighter* highlighter) {
  if (request.Fields.empty() && highlighter == nullptr) return 0;
  const bool values = !request.Fields.empty() && hit.Fields.empty();
  const bool highlights = highlighter != nullptr;
  // Only the fields this hit shows or highlights are rebuilt from its
  // stored record: a page of hits would otherwise copy every document's
  // full text that the answer never shows.
  auto keep = [&](std::string_view name) { return ReadsField(hit, request, values, highlights, name); };
  IndexReaderDocumentAt* at = hit.IndexInternalID.empty() ? nullptr : DocumentAtOf(reader);
  if (at != nullptr && values && !highlights && request.Fields.size() == 1) {
    if (auto loaded = LoadPlainValues(hit, request, *at)) return std::move(*loaded);
  }
  auto doc = at != nullptr ? at->DocumentFieldsAt(hit.IndexInternalID, hit.ID, keep) : reader.Document(hit.ID);
  // A hit the snapshot cannot give back a document for: the hit came from
  // the same snapshot, so whatever the reader said this is an inconsistency.
  if (!doc || !*doc) return vesko::Fail(ErrIndexReadInconsistency);
  korvi::Document& document = **doc;

  std::uint64_t bytes = 0;
  if (values) {
    bytes = document.StoredFieldsBytes();
    // A single name (mostly "*") has no duplicate to drop: every hit of a
    // page would otherwise build the list again.
    std::vector<std::string> distinct;
    if (request.Fields.size() > 1) distinct = DeDuplicate(request.Fields);
    for (const std::string& name : request.Fields.size() > 1 ? std::span<const std::string>(distinct)
                                                              : std::span<const std::string>(request.Fields)) {
      const bool all = name == "*";
      document.VisitFields([&](korvi::Field& field) {
        if (!all && field.Name() != name) return;
        if (Names(request.OmitFields, field.Name())) return;
        if (auto value = StoredFieldValue(field)) hit.AddFieldValue(field.Name(), std::move(*value));
      });
    }
  }

  if (highlighter != nullptr) {
    const bool listed = request.Highlight.has_value() && request.Highlight->Fields.has_value();
    if (listed) {
      for (const std::string& field : *request.Highlight->Fields) {
        (void)highlighter->BestFragmentsInField(hit, document, field, 1);
      }
    } else {
      std::vector<std::string> fields;
      fields.reserve(hit.Locations.size());
      for (const auto& [field, terms] : hit.Locations) fields.push_back(field);
      for (const std::string& field : fields) (void)highlighter->BestFragmentsInField(hit, document, field, 1);
    }
  }
  return bytes;
}

vesko::Result<std::uint64_t> LoadAndHighlightAllFields(search::DocumentMatch& hit, const SearchRequest& request,
                                                       std::string_view index_name, IndexReader& reader,
                                                       const search::highlight::Highlighter* highlighter) {
  VESKO_ASSIGN_OR_RETURN(std::uint64_t total, LoadAndHighlightFields(hit, request, index_name, reader, highlighter));
  if (hit.Descendants.empty()) return total;

  search::FieldValue::List nested;
  search::DocumentMatch working;
  for (const auto& internal : hit.Descendants) {
    VESKO_ASSIGN_OR_RETURN(std::string id, reader.ExternalID(internal));
    working.Reset();
    working.ID = std::move(id);
    working.IndexInternalID = internal;
    // The parent's term locations, so that highlighting finds the terms.
    for (const auto& [field, terms] : hit.Locations) {
      auto& dest = working.Locations[field];
      for (const auto& [term, locations] : terms) dest[term] = locations;
    }
    VESKO_ASSIGN_OR_RETURN(std::uint64_t n, LoadAndHighlightFields(working, request, index_name, reader, highlighter));
    total += n;
    if (!working.Fields.empty() || !working.Fragments.empty()) {
      nested.push_back(
          search::NewNestedDocumentMatch(std::move(working.Fields), std::move(working.Fragments)).ToFieldValue());
    }
    working.Fields.clear();
    working.Fragments.clear();
  }
  if (!nested.empty()) hit.AddFieldValue(kNestedHitsField, search::FieldValue(std::move(nested)));
  return total;
}

}  // namespace korvi
