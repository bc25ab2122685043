// Reading the fields of a service's JSON answers: a missing or null key
// leaves the caller's default, a value of another type fails the record or
// page with the key's name.
#ifndef VESKO_CMD_IMPORT_SERVICE_JSON_H_
#define VESKO_CMD_IMPORT_SERVICE_JSON_H_

#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vesko::cmd {

// `out` is a std::string, a bool or an integer type.
template <class T>
Status ServiceJSONField(const nlohmann::json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(fmt::format("{}: expected a string", key));
    out = it->template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Fail(fmt::format("{}: expected a boolean", key));
    out = it->template get<bool>();
  } else {
    static_assert(std::is_integral_v<T>);
    if (!it->is_number_integer()) return Fail(fmt::format("{}: expected an integer", key));
    out = it->template get<T>();
  }
  return Ok();
}

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_JSON_H_
