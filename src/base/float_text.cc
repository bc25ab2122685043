#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vesko {
namespace {

template <class T>
std::string format(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form carries the shortest digits and the decimal
  // exponent, which decides the notation.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  // The buffer is not terminated after the digits: read the exponent within
  // the text only.
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string FormatFloat(double value) { return format(value); }
std::string FormatFloat32(float value) { return format(value); }

}  // namespace vesko
