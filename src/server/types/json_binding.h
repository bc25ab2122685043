// One declaration of a record's JSON fields, used for both directions.
//
// A record lists its fields once, in the order they are written:
//
//   template <>
//   struct JsonFields<PurgeResult> {
//     static constexpr auto kFields = std::make_tuple(
//         Field("dry_run", &PurgeResult::DryRun),
//         Field("versions", &PurgeResult::Versions));
//   };
//
// and EncodeRecord / DecodeRecord do the rest. Keys are written in the order
// of the list (an ordered object), so the same record always gives the same
// text. `OmitEmpty` leaves a field out when it holds its empty value: false,
// zero, an empty text or map, or an absent optional (a nested record is always
// written).
//
// Member kinds: bool, integers, std::string, TimePoint (an RFC 3339 text with
// nanoseconds), JSONMap (an object taken over as it is), std::optional and
// std::vector (an array) of any of these, and any record that has JsonFields
// of its own (a nested object). Reading skips absent and null fields, so
// they keep the record's defaults; a field of the wrong type fails with
// "field <name> has the wrong type", a nested record that is no object with
// "expected a JSON object".
//
// Include this from .cc files only: it brings in the whole JSON library.
// The text of a request is parsed with ParseJson (base/json.h).
#ifndef VESKO_SERVER_TYPES_JSON_BINDING_H_
#define VESKO_SERVER_TYPES_JSON_BINDING_H_

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/rfc3339.h"
#include "server/types/types.h"

namespace vesko::server::types {

// Specialised once per record, with a `kFields` tuple of Field values.
template <class Record>
struct JsonFields;

template <class Record, class Member>
struct FieldSpec {
  const char* name;
  Member Record::*member;
  bool omit_empty;
};

template <class Record, class Member>
constexpr FieldSpec<Record, Member> Field(const char* name, Member Record::*member) {
  return {name, member, false};
}

template <class Record, class Member>
constexpr FieldSpec<Record, Member> OmitEmpty(const char* name, Member Record::*member) {
  return {name, member, true};
}

template <class T>
concept BoundRecord = requires { JsonFields<T>::kFields; };

namespace json_binding {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return IsZeroTime(v);
  } else if constexpr (BoundRecord<T>) {
    return false;  // a nested object is always written
  } else {
    return v.empty();
  }
}

template <class T>
nlohmann::ordered_json EncodeValue(const T& v);

template <BoundRecord Record>
nlohmann::ordered_json EncodeFields(const Record& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = r.*(field.member);
          if (field.omit_empty && IsEmpty(value)) return;
          j[field.name] = EncodeValue(value);
        };
        (one(f), ...);
      },
      JsonFields<Record>::kFields);
  return j;
}

template <class T>
nlohmann::ordered_json EncodeValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<T, JSONMap>) {
    // Map keys come sorted; an outside value keeps the order it had.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, value] : v) out[k] = nlohmann::ordered_json(value);
    return out;
  } else if constexpr (BoundRecord<T>) {
    return EncodeFields(v);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(EncodeValue(e));
    return out;
  } else {
    return v;
  }
}

inline Status RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("expected a JSON object");
  return Ok();
}

[[gnu::cold]] inline std::unexpected<Error> WrongType(const char* name) {
  return Fail(fmt::format("field {} has the wrong type", name));
}

template <class T>
Status DecodeValue(const nlohmann::json& j, const char* name, T& out);

template <BoundRecord Record>
Status DecodeFields(const nlohmann::json& j, Record& r) {
  VESKO_RETURN_IF_ERROR(RequireObject(j));
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          auto it = j.find(field.name);
          if (it == j.end() || it->is_null()) return;
          st = DecodeValue(*it, field.name, r.*(field.member));
        };
        (one(f), ...);
      },
      JsonFields<Record>::kFields);
  return st;
}

template <class T>
Status DecodeValue(const nlohmann::json& j, const char* name, T& out) {
  if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    VESKO_RETURN_IF_ERROR(DecodeValue(j, name, v));
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (!j.is_string()) return WrongType(name);
    VESKO_ASSIGN_OR_RETURN(ZonedTime t, ParseRFC3339(j.get_ref<const std::string&>()));
    out = t.time;
  } else if constexpr (std::is_same_v<T, JSONMap>) {
    if (!j.is_object()) return WrongType(name);
    for (auto e = j.begin(); e != j.end(); ++e) out[e.key()] = e.value();
  } else if constexpr (BoundRecord<T>) {
    return DecodeFields(j, out);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return WrongType(name);
    T list;
    list.reserve(j.size());
    for (const nlohmann::json& e : j) {
      VESKO_RETURN_IF_ERROR(DecodeValue(e, name, list.emplace_back()));
    }
    out = std::move(list);
  } else {
    try {
      out = j.get<T>();
    } catch (const nlohmann::json::exception&) {
      return WrongType(name);
    }
  }
  return Ok();
}

}  // namespace json_binding

// The record as a JSON object, keys in declaration order.
template <BoundRecord Record>
nlohmann::ordered_json EncodeRecord(const Record& r) {
  return json_binding::EncodeFields(r);
}

// The record read from a JSON object; "expected a JSON object" otherwise.
template <BoundRecord Record>
Result<Record> DecodeRecord(const nlohmann::json& j) {
  Record r;
  VESKO_RETURN_IF_ERROR(json_binding::DecodeFields(j, r));
  return r;
}

}  // namespace vesko::server::types

#endif  // VESKO_SERVER_TYPES_JSON_BINDING_H_
