// Limits on the shape of markup handed to the HTML parser; not part of the
// package's interface.
//
// The parser's tree construction does work that grows with the square of a
// few shapes of markup: attributes on one element (each is checked against
// the ones before it), the depth of open elements (scope checks walk them)
// and the list of open formatting elements (each new one is compared with
// it, and each text reopens the ones closed around it). A hostile page can make one parse take seconds to minutes that way.
// A streaming pass over the input, before the parse, keeps each of them
// within a fixed limit far above what real pages use, so pages within the
// limits reach the parser byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::platform::html::internal {

// Attributes kept on one tag; the ones after are left out.
inline constexpr std::size_t kMaxAttributes = 256;
// Open elements. A start tag that would open an element deeper is placed
// beside the deepest open element instead (its end tag is written before
// it), as browsers flatten too-deep trees.
inline constexpr std::size_t kMaxDepth = 512;
// Formatting elements (b, i, font, a, ...) that are open at once within one
// table cell or the page outside cells; the start tags of more are left
// out, their content kept. Formatting elements closed by the end of an
// element around them are reopened before the next text, as the parser
// does, up to one reopened element per four input bytes; past that they are
// closed for good.
inline constexpr std::size_t kMaxFormatting = 128;

// Writes to `out` the input with the markup beyond the limits above left
// out or moved, and returns true; returns false, leaving `out` untouched,
// when the input is within the limits.
bool BoundMarkup(std::string_view in, std::string& out);

}  // namespace vesko::platform::html::internal
