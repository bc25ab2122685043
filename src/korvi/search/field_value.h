// A stored field value as loaded for a search result: null, boolean,
// integer, float, text, list or object. Small and JSON-shaped on purpose:
// stored fields come back as text, numbers, booleans, date texts and point
// coordinates, and nested documents as objects.
#ifndef KORVI_SEARCH_FIELD_VALUE_H_
#define KORVI_SEARCH_FIELD_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvi::search {

class FieldValue {
 public:
  using List = std::vector<FieldValue>;
  // Members in insertion order.
  using Object = std::vector<std::pair<std::string, FieldValue>>;

  FieldValue() = default;  // null
  FieldValue(std::nullptr_t) {}  // NOLINT
  FieldValue(bool v) : v_(v) {}  // NOLINT
  // Any integer; unsigned values beyond the int64 range become floats.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FieldValue(T v) {  // NOLINT
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)) {
        v_ = static_cast<double>(v);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(v);
  }
  FieldValue(double v) : v_(v) {}  // NOLINT
  FieldValue(std::string v) : v_(std::move(v)) {}  // NOLINT
  FieldValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  FieldValue(const char* v) : v_(std::string(v)) {}  // NOLINT
  FieldValue(List v) : v_(std::move(v)) {}  // NOLINT
  FieldValue(Object v) : v_(std::move(v)) {}  // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // The accessors require the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Estimated memory held by the value.
  std::size_t Size() const;

  friend bool operator==(const FieldValue& a, const FieldValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Object> v_;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_FIELD_VALUE_H_
