// Reading any number as a 64-bit float.
#ifndef KORVI_UTIL_EXTRACT_H_
#define KORVI_UTIL_EXTRACT_H_

#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "korvi/mapping/value/value.h"

namespace korvi::util {

// By the value's kind: signed and unsigned integers (unsigned ones convert
// as unsigned) and floats give the value and true; anything else (text,
// boolean, time, list, map, record, a reference to a number, null) gives 0
// and false.
std::pair<double, bool> ExtractNumericValFloat64(const mapping::Value& value);
// The same for a decoded JSON value: JSON numbers give their value.
std::pair<double, bool> ExtractNumericValFloat64(const nlohmann::json& value);

}  // namespace korvi::util

#endif  // KORVI_UTIL_EXTRACT_H_
