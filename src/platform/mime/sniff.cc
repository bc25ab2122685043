/*
 * Compares the leading bytes of the input with a fixed table of masked signatures and returns the
 * media type of the first row that fits.
 */
#include "platform/mime/sniff.h"

#include <array>

namespace vesko::platform::mime {

namespace {

// One row of the content-sniffing rules for images: the bytes under `mask`
// must equal `pattern`.
struct ImageSignature {
  // Pattern and mask of a row must have the same length, since Matches indexes the mask by the
  // pattern's size. The sv literals count embedded zero bytes in that length.
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The image rows of the sniffing table, in its order.
constexpr std::array<ImageSignature, 8> kImageSignatures{{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
}};

bool Matches(std::string_view bytes, const ImageSignature& sig) {
  if (bytes.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // A zero mask byte accepts any input byte, provided the pattern holds zero there: a size byte
    // of 0x12 & 0x00 gives 0, which equals the pattern's 0.
    if ((static_cast<unsigned char>(bytes[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view SniffImageType(std::string_view bytes) {
  for (const ImageSignature& sig : kImageSignatures) {
    if (Matches(bytes, sig)) return sig.type;
  }
  return {};
}

}  // namespace vesko::platform::mime
