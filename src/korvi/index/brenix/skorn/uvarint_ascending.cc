#include <fmt/format.h>

#include "base/quote.h"
#include "korvi/index/brenix/skorn/skorn.h"

namespace brenix {

namespace {
// One-byte values are 136 + v for v up to 109; longer forms start with
// 245 + the number of big-endian value bytes.
constexpr unsigned kOneByteBase = 136;
constexpr std::uint64_t kOneByteMax = 109;
constexpr unsigned kLengthBase = 245;
}  // namespace

void EncodeUvarintAscending(std::string& out, std::uint64_t v) {
  if (v <= kOneByteMax) {
    out.push_back(static_cast<char>(kOneByteBase + v));
    return;
  }
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  out.push_back(static_cast<char>(kLengthBase + static_cast<unsigned>(n)));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

vesko::Result<UvarintAscending> DecodeUvarintAscending(std::string_view b) {
  if (b.empty()) return vesko::Fail("insufficient bytes to decode uvarint value");
  const unsigned first = static_cast<unsigned char>(b[0]);
  std::string_view rest = b.substr(1);
  if (first < kLengthBase + 1) {
    // Bytes below 136 never come from the encoder; they wrap like the
    // unsigned subtraction they are.
    return UvarintAscending{rest, static_cast<std::uint64_t>(first) - kOneByteBase};
  }
  const unsigned n = first - kLengthBase;
  if (n > 8) return vesko::Fail(fmt::format("invalid uvarint length of {}", n));
  if (rest.size() < n) {
    return vesko::Fail(fmt::format("insufficient bytes to decode uvarint value: {}", vesko::Quote(rest)));
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
  return UvarintAscending{rest.substr(n), v};
}

}  // namespace brenix
