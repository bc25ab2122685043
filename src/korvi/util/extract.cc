/*
 * Turns a mapped or JSON number into a double by switching on its stored type, so numeric text is
 * refused rather than parsed. The flag tells a refused value from a genuine 0.
 */
#include "korvi/util/extract.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace korvi::util {

std::pair<double, bool> ExtractNumericValFloat64(const mapping::Value& value) {
  switch (value.kind()) {
    case mapping::Value::Kind::Int:
      // Beyond 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
      return {static_cast<double>(value.int_value()), true};
    case mapping::Value::Kind::Uint:
      return {static_cast<double>(value.uint_value()), true};
    case mapping::Value::Kind::Float:
      return {value.float_value(), true};
    default:
      return {0, false};
  }
}

std::pair<double, bool> ExtractNumericValFloat64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return {static_cast<double>(value.get<std::int64_t>()), true};
    // Parsed JSON stores non-negative integers under this type, so a plain 3 in a document arrives
    // here.
    case nlohmann::json::value_t::number_unsigned:
      return {static_cast<double>(value.get<std::uint64_t>()), true};
    case nlohmann::json::value_t::number_float:
      return {value.get<double>(), true};
    default:
      return {0, false};
  }
}

}  // namespace korvi::util
