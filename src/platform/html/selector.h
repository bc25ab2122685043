// CSS selectors over the HTML document tree.
//
// Supported: type selectors and "*", "#id", ".class", attribute presence
// "[a]" and tests "[a=v]", "[a^=v]", "[a$=v]", "[a*=v]", "[a~=v]" with quoted
// or unquoted values, the descendant (white space) and child (">")
// combinators, comma-separated groups, ":not(<group>)", ":first-child" and
// ":nth-child(an+b)" with "odd" and "even". Identifiers may use CSS escapes.
// Type and attribute names are compared without regard to ASCII case;
// attribute values, classes and ids exactly. Anything else is a parse error
// that names the offending position.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko::platform::html {

class Node;

namespace internal {
struct SelectorGroup;
}

class Selector {
 public:
  static Result<Selector> Parse(std::string_view text);

  // The text the selector was parsed from.
  const std::string& text() const { return text_; }
  // True when `node` is an element that one of the group's selectors matches.
  bool Matches(const Node& node) const;

 private:
  Selector() = default;
  std::string text_;
  std::shared_ptr<const internal::SelectorGroup> group_;
};

}  // namespace vesko::platform::html
