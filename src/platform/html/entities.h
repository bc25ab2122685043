// Named character references, for the tokenizer's decoding; not part of the
// package's interface.
#pragma once

#include <span>
#include <string_view>

namespace vesko::platform::html::internal {

struct NamedReference {
  std::string_view name;   // without the "&"; with the ";" for full forms
  std::string_view value;  // UTF-8
};

// Every reference, sorted by name.
std::span<const NamedReference> NamedReferences();
// The reference named exactly `name`, or null.
const NamedReference* FindNamedReference(std::string_view name);

}  // namespace vesko::platform::html::internal
