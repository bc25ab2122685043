#include "korvi/util/extract.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace korvi::util {

namespace {

template <class T>
bool Try(const std::any& v, double& out) {
  if (const T* p = std::any_cast<T>(&v)) {
    out = static_cast<double>(*p);
    return true;
  }
  return false;
}

}  // namespace

std::pair<double, bool> ExtractNumericValFloat64(const std::any& value) {
  double out = 0;
  const bool ok = Try<signed char>(value, out) || Try<short>(value, out) || Try<int>(value, out) ||
                  Try<long>(value, out) || Try<long long>(value, out) || Try<unsigned char>(value, out) ||
                  Try<unsigned short>(value, out) || Try<unsigned int>(value, out) ||
                  Try<unsigned long>(value, out) || Try<unsigned long long>(value, out) ||
                  Try<float>(value, out) || Try<double>(value, out);
  if (!ok) return {0, false};
  return {out, true};
}

std::pair<double, bool> ExtractNumericValFloat64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return {static_cast<double>(value.get<std::int64_t>()), true};
    case nlohmann::json::value_t::number_unsigned:
      return {static_cast<double>(value.get<std::uint64_t>()), true};
    case nlohmann::json::value_t::number_float:
      return {value.get<double>(), true};
    default:
      return {0, false};
  }
}

}  // namespace korvi::util
