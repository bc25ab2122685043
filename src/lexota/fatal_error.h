// The exception type of the detector's programming errors.
//
// Operations of lexota never fail for ordinary input. Misuse by the caller
// (fewer than two candidate languages, a minimum relative distance out of
// range, an n-gram length outside 1 to 5) and a model file that does not
// decode are programming errors: they raise FatalError with the message
// text, which callers are not expected to catch in normal operation.
#ifndef VESKO_LEXOTA_FATAL_ERROR_H_
#define VESKO_LEXOTA_FATAL_ERROR_H_

#include <stdexcept>
#include <string>

namespace lexota {

class FatalError : public std::logic_error {
 public:
  explicit FatalError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace lexota

#endif  // VESKO_LEXOTA_FATAL_ERROR_H_
