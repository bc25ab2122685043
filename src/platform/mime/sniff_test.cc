#include "platform/mime/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesko::platform::mime {
namespace {

using namespace std::string_view_literals;

TEST(SniffImageType, ImageRowsOfTheSniffingTable) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n rest"sv, "image/png"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"GIF89a..."sv, "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"BMxx"sv, "image/bmp"},
      // The four size bytes between RIFF and WEBPVP are masked out.
      {"RIFF\x12\x34\x56\x78WEBPVP8 "sv, "image/webp"},
      {"RIFF\x12\x34\x56\x78WAVEfmt "sv, ""},
      // Shorter than the signature, or another type: no image.
      {"\x89PNG"sv, ""},
      {""sv, ""},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>"sv, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffImageType(c.bytes), c.want) << std::string(c.bytes);
}

}  // namespace
}  // namespace vesko::platform::mime
