/*
 * Checks three helpers against inputs with exact results: faviconContentType names an image type
 * from its bytes, decodeFaviconDataURI turns a stored favicon into a type and bytes, and
 * attachmentDisposition builds a download header value. Content that is no known image gives an
 * empty type from the first and an error from the second, so the tables mix real signatures with
 * near misses. The PNG sample is shared, so that decoded bytes can be compared whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/webserver/documents/documents.h"

namespace vesko::server::webserver {
namespace {

using namespace std::string_literals;

// The s suffix keeps the zero bytes; built from a plain character pointer, the string would stop
// at the first of them.
const std::string kSniffPNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;

TEST(FaviconContentType, Signatures) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Signatures count only when whole and at the start: a RIFF header needs WEBP after its length,
  // and an svg element inside html is no icon.
  const Case cases[] = {
      {kSniffPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"BM\x00\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, ""},
      {"\x89PNG\r\n"s, ""},  // cut short
      {"<!DOCTYPE html><html><body>hi</body></html>", ""},
      {"<html><svg xmlns=\"http://www.w3.org/2000/svg\"/></html>", ""},
      {"%PDF-1.7", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(faviconContentType(c.bytes), c.want) << c.bytes;
}

TEST(FaviconContentType, SVGNeedsItsNamespaceOnTheFirstElement) {
  struct Case {
    std::string bytes;
    bool svg;
  };
  // svgSniffStart settles the answer at the first element. Its prefix does not matter as long as
  // it is bound to the SVG namespace; the unbound x: is a parse error, and the entity declaration
  // decides against the icon before the root is reached.
  const Case cases[] = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", true},
      {"\xEF\xBB\xBF<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"<?xml version=\"1.0\"?>\n<!-- icon -->\n<?pi data?>\n<!DOCTYPE svg>\n"
       "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg>",
       true},
      {"<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"/>", true},
      // Only the start matters: what follows the root's start tag is not read.
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><unclosed>", true},
      {"<svg></svg>", false},
      {"<svg xmlns=\"http://example.com/other\"/>", false},
      {"<x:svg/>", false},
      {"<g xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"text <svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"</svg><svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"<!DOCTYPE svg [<!ENTITY a \"aaaa\">]><svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faviconContentType(c.bytes), c.svg ? "image/svg+xml" : "") << c.bytes;
  }
}

TEST(DecodeFaviconDataURI, Forms) {
  // Base64 marked in capitals after a character set.
  auto b64 = decodeFaviconDataURI("data:image/png;charset=x;BASE64,iVBORw0KGgoAAAANSUhEUg==");
  ASSERT_TRUE(b64) << b64.error().text();
  EXPECT_EQ(b64->first, "image/png");
  EXPECT_EQ(b64->second, kSniffPNG);

  // Without the marker: percent-decoded, the declared type ignored.
  auto plain = decodeFaviconDataURI("data:text/plain,%89PNG%0D%0A%1A%0A%00%00%00%0DIHDR");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->first, "image/png");
  EXPECT_EQ(plain->second, kSniffPNG);

  auto svg = decodeFaviconDataURI("data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22/%3E");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->first, "image/svg+xml");

  // A stored value without the data: prefix is taken as the image bytes themselves.
  auto raw = decodeFaviconDataURI(kSniffPNG);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->first, "image/png");

  struct Bad {
    std::string stored;
    std::string error;
  };
  // The base64 text of the fourth case is 11 characters long, one short of a multiple of four, so
  // the error points at its end, byte 11.
  const Bad bad[] = {
      {"data:image/png;base64", "invalid data URI"},
      {"data:,%zz", "invalid URL escape \"%zz\""},
      {"data:;base64,@@@@", "illegal base64 data at input byte 0"},
      {"data:;base64,iVBORw0KGgo", "illegal base64 data at input byte 11"},
      {"data:,hello", "unsupported favicon content"},
      {"<html><body>not an icon</body></html>", "unsupported favicon content"},
      // "DATA:" is no data URI: the raw bytes are no image.
      {"DATA:image/png;base64,iVBORw0KGgoAAAANSUhEUg==", "unsupported favicon content"},
  };
  for (const Bad& b : bad) {
    auto r = decodeFaviconDataURI(b.stored);
    ASSERT_FALSE(r) << b.stored;
    EXPECT_EQ(r.error().text(), b.error) << b.stored;
  }
}

TEST(AttachmentDisposition, QuotesAndEncodes) {
  EXPECT_EQ(attachmentDisposition("report.pdf"), "attachment; filename=\"report.pdf\"");
  EXPECT_EQ(attachmentDisposition("my notes.txt"), "attachment; filename=\"my notes.txt\"");
  // Quote and backslash are escaped inside the quoted form; these ASCII names need no filename*
  // part.
  EXPECT_EQ(attachmentDisposition("a\"b\\c.txt"), "attachment; filename=\"a\\\"b\\\\c.txt\"");
  // The fallback name works by character: Ü is two bytes in UTF-8, giving %C3%9C, but becomes a
  // single underscore.
  EXPECT_EQ(attachmentDisposition("Übersicht 1.md"),
            "attachment; filename=\"_bersicht 1.md\"; filename*=UTF-8''%C3%9Cbersicht%201.md");
  // A line break can never reach the header.
  EXPECT_EQ(attachmentDisposition("a\r\nb"), "attachment; filename=\"a__b\"; filename*=UTF-8''a%0D%0Ab");
}

}  // namespace
}  // namespace vesko::server::webserver
