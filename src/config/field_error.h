// One failed setting check, tied to a dotted setting path.
#ifndef VESKO_CONFIG_FIELD_ERROR_H_
#define VESKO_CONFIG_FIELD_ERROR_H_

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vesko::config {

// Codes of FieldError in use.
inline constexpr char kCodeInvalidValue[] = "invalid_value";
inline constexpr char kCodeInvalidConfiguration[] = "invalid_configuration";
inline constexpr char kCodeInvalidExtractor[] = "invalid_extractor";

struct FieldError {
  std::string path;  // empty for a failure of the whole configuration
  std::string code;
  std::string message;

  // "<path>: <message>".
  std::string Text() const { return path + ": " + message; }
  // The failure as an error whose text is Text(); FindFieldError recovers it.
  Error AsError() const;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// An error whose text is `detail` and that unwraps to `field`: the settings
// editor shows the field form, Validate returns the detail.
Error ValidationError(const FieldError& field, std::string detail);

// The first FieldError in the chain of `err`, if any.
std::optional<FieldError> FindFieldError(const Error& err);

// JSON object {"path","code","message"}.
std::string ToJSON(const FieldError& e);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_FIELD_ERROR_H_
