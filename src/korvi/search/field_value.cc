/*
 * Estimates memory by recursion: each nested element adds its own full Size, so the list [1, 2]
 * gives three times sizeof(FieldValue).
 */
#include "korvi/search/field_value.h"

#include "base/size.h"

namespace korvi::search {

std::size_t FieldValue::Size() const {
  std::size_t n = sizeof(FieldValue);
  if (IsString()) {
    n += AsString().size();
  } else if (IsList()) {
    for (const auto& e : AsList()) n += e.Size();
  } else if (IsObject()) {
    for (const auto& [k, e] : AsObject()) n += vesko::size::SizeOfString + k.size() + e.Size();
  }
  return n;
}

}  // namespace korvi::search
