// The one failure type the PDF reader raises.
//
// PDF files are outside input; malformed syntax, structure or stream data
// unwinds through every reader operation as a pdf::Failure carrying a short
// message. The outermost caller (the file handler, a text view) catches it
// and turns it into an error value with ToError.
#ifndef VESKO_PDF_FAILURE_H_
#define VESKO_PDF_FAILURE_H_

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace pdf {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& msg) : std::runtime_error(msg) {}
};

[[noreturn]] void Raise(std::string msg);

template <class... A>
[[noreturn]] void Raisef(fmt::format_string<A...> f, A&&... args) {
  Raise(fmt::format(f, std::forward<A>(args)...));
}

// The failure's text as an error value.
inline vesko::Error ToError(const Failure& f) { return vesko::Error(f.what()); }

}  // namespace pdf

#endif  // VESKO_PDF_FAILURE_H_
