// The three fixed sanitising policies applied to extracted HTML before it is
// shown: strip-all (plain text), standard (article markup with tables,
// images and inline SVG drawings) and trusted (standard plus a few layout
// properties). Stateless; safe on any thread.
#ifndef VESKO_SERVER_SANITIZER_SANITIZER_H_
#define VESKO_SERVER_SANITIZER_SANITIZER_H_

#include <string>
#include <string_view>

namespace vesko::platform::sanitizer {

// Plain text of an HTML fragment, trimmed; character references decoded.
std::string SanitizeText(std::string_view text);
// The standard policy.
std::string SanitizeHTML(std::string_view html);
// The standard policy with the layout styles display, position, float, top,
// left, right and bottom.
std::string SanitizeTrustedHTML(std::string_view html);

}  // namespace vesko::platform::sanitizer

#endif  // VESKO_SERVER_SANITIZER_SANITIZER_H_
