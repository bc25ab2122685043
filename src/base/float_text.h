// The shortest decimal text of a floating-point number that reads back as
// the same value: plain notation for decimal exponents from -4 to 5, else
// exponent form with a sign and at least two exponent digits (1e-05,
// 1.234567e+06). Infinities are "+Inf" and "-Inf", not-a-number is "NaN".
#ifndef VESKO_BASE_FLOAT_TEXT_H_
#define VESKO_BASE_FLOAT_TEXT_H_

#include <string>

namespace vesko {

std::string FormatFloat(double value);
std::string FormatFloat32(float value);

}  // namespace vesko

#endif  // VESKO_BASE_FLOAT_TEXT_H_
