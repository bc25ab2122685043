// HTTP dates (Date, Retry-After, Last-Modified, Expires) in the three forms
// that HTTP/1.1 allows recipients to read.
#ifndef VESKO_PLATFORM_HTTP_DATE_H_
#define VESKO_PLATFORM_HTTP_DATE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesko::platform::http {

// The Unix seconds of `text` written in one of
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (IMF-fixdate, the preferred form)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (the obsolete RFC 850 form)
//   "Sun Nov  6 08:49:37 1994"        (the asctime form)
// exactly: names in their exact spelling, every field in range, nothing
// before or after. A two-digit year that would lie more than 50 years after
// `now_unix` is read as the latest year in the past with those digits.
// Anything else gives no value.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text, std::int64_t now_unix);

}  // namespace vesko::platform::http

#endif  // VESKO_PLATFORM_HTTP_DATE_H_
