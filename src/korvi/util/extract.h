// Reading any number as a 64-bit float.
#ifndef KORVI_UTIL_EXTRACT_H_
#define KORVI_UTIL_EXTRACT_H_

#include <any>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace korvi::util {

// By the value's run-time kind: signed and unsigned integers of every width
// (unsigned ones convert as unsigned) and 32- and 64-bit floats give the value
// and true; anything else (text, boolean, list, record, pointer to a number,
// no value) gives 0 and false.
std::pair<double, bool> ExtractNumericValFloat64(const std::any& value);
// The same for a decoded JSON value: JSON numbers give their value.
std::pair<double, bool> ExtractNumericValFloat64(const nlohmann::json& value);

}  // namespace korvi::util

#endif  // KORVI_UTIL_EXTRACT_H_
