/*
 * Converts document numbers to and from their big-endian byte form.
 */
#include "korvi_index_api/internal_id.h"

#include <fmt/format.h>

namespace korvi {

std::array<char, 8> IndexInternalID::ToBytes() const {
  std::array<char, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value_ >> (8 * (7 - i)));
  return out;
}

// The empty id is written as eight zero bytes, which FromBytes reads back as the present id 0.
void IndexInternalID::AppendTo(std::string& out) const {
  const auto b = ToBytes();
  out.append(b.data(), b.size());
}

vesko::Result<IndexInternalID> IndexInternalID::FromBytes(std::string_view bytes) {
  if (bytes.empty()) return IndexInternalID();
  if (bytes.size() != 8) return vesko::Fail(fmt::format("internal id must be 8 bytes, got {}", bytes.size()));
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte from 128 up could sign-extend and overwrite the higher
  // bytes.
  for (char c : bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  return IndexInternalID(v);
}

}  // namespace korvi
