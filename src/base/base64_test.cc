/*
 * Runs tables of cases through the decoder and both encoders. Failing input is compared by its
 * whole error text, which pins the reported position as well as the refusal. The encoder test also
 * decodes its standard output again, so the two directions are held to each other.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(Base64, DecodesAndNamesTheFirstBadByte) {
  struct Case {
    std::string_view in;
    Base64LineBreaks breaks;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", Base64LineBreaks::kRefuse, "", true},
      {"aGk=", Base64LineBreaks::kRefuse, "hi", true},
      {"aGV5", Base64LineBreaks::kRefuse, "hey", true},
      {"aA==", Base64LineBreaks::kRefuse, "h", true},
      {"/+8=", Base64LineBreaks::kRefuse, "\xff\xef", true},
      {"%%%", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 0", false},
      {"aGk", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 3", false},
      {"a===", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 1", false},
      {"aGk=aGk=", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 4", false},
      {"aG\nk=", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 2", false},
      {"aG\r\nk=\n", Base64LineBreaks::kSkip, "hi", true},
      {"aGk=\nx", Base64LineBreaks::kSkip, "illegal base64 data at input byte 4", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.in, c.breaks);
    // Must be an ASSERT: on a mismatch, the next line would read a value or an error that the
    // result does not hold.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.in;
  }
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The last row's bytes split into 62, 63, 62, 63, the two values at which the alphabets differ;
  // the rows for "f" and "fo" cover both padding lengths.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xff\xef", "/+8=", "_-8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(EncodeBase64URL(c.bytes), c.url) << c.url;
    // Only the standard form is decoded back, since the decoder refuses "-", "_" and unpadded
    // groups.
    EXPECT_EQ(*DecodeBase64(c.standard), c.bytes) << c.standard;
  }
}

}  // namespace
}  // namespace vesko
