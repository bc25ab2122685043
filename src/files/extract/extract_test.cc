/*
 * Exercises handler choice, character-set decoding, size limits, cancellation and code previews
 * through the public Extractor, without touching the file system. Most tests are tables of cases
 * run through Extract or Render, where the path selects the handler and the bytes are given
 * inline. In the encoding tables an empty expected string means that the file must be refused as
 * binary. Non-ASCII input is written as byte escapes, so the tests do not depend on how this
 * source is saved.
 */
#include "files/extract/extract.h"

#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

namespace vesko::files::extract {
namespace {

TEST(ExtractTest, HandlersByExtension) {
  const Extractor ex = New(config::PDFParser{});
  struct Case {
    std::string_view path;
    std::string_view bytes;
    std::string_view format;
  };
  // Case does not matter, the last extension decides, and a dot in a directory name is ignored:
  // "/d.html/README" is text. An unknown extension also falls through to plain text.
  const Case cases[] = {
      {"/d/page.html", "<p>x</p>", "html"},
      {"/d/PAGE.HTM", "<p>x</p>", "html"},
      {"/d/archive.tar.html", "<p>x</p>", "html"},
      {"/d/notes.txt", "  plain  ", "text"},
      {"/d/README", "plain", "text"},
      {"/d.html/README", "plain", "text"},
      {"/d/x.unknownext", "plain", "text"},
  };
  for (const Case& c : cases) {
    auto r = ex.Extract(CancelToken(), c.path, c.bytes);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->Format, c.format) << c.path;
    if (c.format == "html") {
      EXPECT_EQ(r->HTML, c.bytes);
      // The HTML handler fills in just the HTML, leaving the text and title for a later step.
      EXPECT_EQ(r->Text, "");
    } else {
      EXPECT_EQ(r->Text, c.bytes);  // not trimmed
      EXPECT_EQ(r->HTML, "");
    }
    EXPECT_EQ(r->Title, "");
  }
}

TEST(ExtractTest, BinaryFilesAndCancellation) {
  const Extractor ex;
  for (std::string_view path : {"/d/x.bin", "/d/x.html"}) {
    // The length is given because the literal holds a NUL, at which a plain C string would end.
    // The 4 bytes are `a`, 0xFF, NUL and `b`. One path goes to the text handler and the other to
    // the HTML handler, and both must refuse them.
    auto r = ex.Extract(CancelToken(), path, std::string("a\xFF\0b", 4));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBinaryFile));
    EXPECT_EQ(r.error().text(), "binary file");
  }
  CancelSource src;
  // Cancelled before the call, so Extract must return the cancellation without a result even
  // though the input is valid.
  src.Cancel();
  auto r = ex.Extract(src.token(), "/d/x.txt", "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

// HTML that is not UTF-8 is read in the character set it declares; without
// a usable declaration it stays a binary file.
TEST(ExtractTest, HTMLInDeclaredCharsetIsConverted) {
  const Extractor ex = New(config::PDFParser{});
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view html;  // empty: refused as binary
  };
  // The expected HTML keeps its original declaration, since conversion changes the encoding and
  // does not rewrite the tag. Bytes 0x93 and 0x94 are curly quotes in windows-1252 but control
  // codes in strict Latin-1. In the shift_jis case the last byte, 0x7B, is also ASCII `{`, so it
  // must be read together with 0x96. Literals such as "\xE9" "e" are split because a hex escape
  // would swallow the following `e`.
  const Case cases[] = {
      {"meta charset, latin-1 read as windows-1252",
       "<html><head><meta charset=\"ISO-8859-1\"></head><body>caf\xE9 \x93q\x94</body></html>",
       "<html><head><meta charset=\"ISO-8859-1\"></head><body>caf\u00e9 \u201cq\u201d</body></html>"},
      {"http-equiv content type",
       "<meta http-equiv='Content-Type' content='text/html; charset=koi8-r'><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
       "<meta http-equiv='Content-Type' content='text/html; charset=koi8-r'><p>\u041f\u0440\u0438\u0432\u0435\u0442</p>"},
      {"shift_jis", "<meta charset=shift_jis><p>\x93\xFA\x96\x7B</p>", "<meta charset=shift_jis><p>\u65e5\u672c</p>"},
      {"utf-16 with byte-order mark", std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "<p>\u00e9"},
      {"no declaration: the set it is written in", "<p>caf\xE9 cr\xE8me br\xFBl\xE9" "e</p>",
       "<p>caf\u00e9 cr\u00e8me br\u00fbl\u00e9e</p>"},
      {"no declaration, control bytes", "<p>caf\xE9\x01</p>", ""},
      {"declared utf-8 with a stray byte: shown as a browser does", "<meta charset=utf-8><p>caf\xE9</p>",
       "<meta charset=utf-8><p>caf\ufffd</p>"},
      {"declared utf-8 with control bytes", "<meta charset=utf-8><p>caf\xE9\x02</p>", ""},
      {"utf-8 byte-order mark dropped", "\xEF\xBB\xBF<p>caf\u00e9</p>", "<p>caf\u00e9</p>"},
      {"undeclared utf-8 with a stray byte", "<p>\u201cna\u00efve\u201d caf\xE9</p>", "<p>\u201cna\u00efve\u201d caf\ufffd</p>"},
      {"unknown set", "<meta charset=no-such-set><p>caf\xE9</p>", ""},
  };
  for (const Case& c : cases) {
    auto r = ex.Extract(CancelToken(), "/d/page.html", c.bytes);
    // Because empty stands for refusal, this table cannot express a page that is accepted with
    // empty HTML.
    if (c.html.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrBinaryFile)) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Format, "html") << c.name;
    EXPECT_EQ(r->HTML, c.html) << c.name;
  }
  // A plain-text file is not read by a declaration it may quote: this one
  // would make the letter a Cyrillic one.
  auto text = ex.Extract(CancelToken(), "/d/notes.txt", "<meta charset=koi8-r> caf\xE9 cr\xE8me br\xFBl\xE9" "e");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->Text, "<meta charset=koi8-r> caf\u00e9 cr\u00e8me br\u00fbl\u00e9e");
}

// Plain-text cases: the bytes of a file at `path` and the text read from
// them, or an empty text for a file refused as binary.
struct TextCase {
  std::string_view name;
  // An owned string, since some cases are assembled at run time and some contain NUL bytes.
  std::string bytes;
  std::string text;
};

// The path must be one the plain-text handler takes, as the format is required to be "text". A
// fatal assertion leaves only this helper, skipping the remaining cases, and the calling test
// carries on.
void ExpectTexts(const Extractor& ex, std::string_view path, std::span<const TextCase> cases) {
  for (const TextCase& c : cases) {
    auto r = ex.Extract(CancelToken(), path, c.bytes);
    if (c.text.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrBinaryFile)) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Format, "text") << c.name;
    EXPECT_EQ(r->Text, c.text) << c.name;
  }
}

// A byte-order mark says the encoding and is no text; UTF-8 with a few stray
// bytes stays UTF-8, its stray bytes shown as U+FFFD; control characters
// keep a file binary whatever its encoding.
TEST(ExtractTest, TextByByteOrderMarkAndAlmostUTF8) {
  const Extractor ex;
  // Writes the mark and then two bytes per character, with the zero byte after it for
  // little-endian and before it for big-endian: `a` becomes 61 00 or 00 61. This widening is right
  // for ASCII only, so the cases append other characters as raw byte pairs.
  const auto utf16 = [](std::string_view ascii, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
      if (big) out.push_back('\0');
      out.push_back(c);
      if (!big) out.push_back('\0');
    }
    return out;
  };
  std::string long_text;
  // The phrase is 34 bytes, so 60 copies make 2,040. The case below uses this text twice with two
  // stray bytes, 4,084 bytes in all, or about one stray byte in 2,042.
  for (int i = 0; i < 60; ++i) long_text += "plain ascii words of a long file. ";
  // The first case ends in the bytes 1A 20, which are U+201A in little-endian order. Its low byte
  // looks like a control character, so control characters must be looked for after decoding and
  // not in the raw bytes. Compare the stray-byte case with the Latin-1 one: the former has valid
  // multi-byte characters around the bad byte and stays UTF-8, while the latter has none and is
  // converted.
  const TextCase cases[] = {
      {"utf-16le with mark", utf16("tea cosy\r\n", false) + std::string("\x1A\x20", 2), "tea cosy\r\n\u201a"},
      {"utf-16be with mark", utf16("tea cosy", true) + std::string("\x00\xE9", 2), "tea cosy\u00e9"},
      {"utf-16 holding NUL", utf16(std::string("a\0b", 3), false), ""},
      {"utf-8 mark dropped", "\xEF\xBB\xBF" "caf\u00e9", "caf\u00e9"},
      {"utf-8 mark, stray byte", "\xEF\xBB\xBF" "caf\xE9 \u2013 ok", "caf\ufffd \u2013 ok"},
      {"utf-8 mark, control byte", "\xEF\xBB\xBF" "caf\xE9\x01", ""},
      {"utf-8 with one stray byte", "\u201cQuoted\u201d \u2013 caf\xE9 cr\u00e8me", "\u201cQuoted\u201d \u2013 caf\ufffd cr\u00e8me"},
      {"stray bytes under one in 1,000", long_text + "\xE9\u00e9" + long_text + "\xE9",
       long_text + "\ufffd\u00e9" + long_text + "\ufffd"},
      {"latin-1 text stays latin-1", "caf\xE9 cr\xE8me", "caf\u00e9 cr\u00e8me"},
      {"utf-8 with a stray control byte", "caf\u00e9 \xE9\x02", ""},
  };
  ExpectTexts(ex, "/d/notes.txt", cases);
}

// Text that is not UTF-8 but reads cleanly in a legacy set is converted;
// bytes that no text holds keep a file binary.
TEST(ExtractTest, LegacyEncodedTextIsDecoded) {
  const Extractor ex;
  // Tab, carriage return, newline and form feed are accepted as text, while NUL, escape, DEL and
  // vertical tab make the file binary. The NUL case passes its length, 13, so that the bytes after
  // the NUL are included.
  const TextCase cases[] = {
      {"latin-1 README",
       "GNU enscript \xAD" " a free replacement for enscript.\r\n\tWritten by Markku Rossi, \xA9 1995.\f\n"
       "Bug reports and na\xEFve questions are welcome; the r\xE9sum\xE9 of changes is in NEWS.\n",
       "GNU enscript \u00ad a free replacement for enscript.\r\n\tWritten by Markku Rossi, \u00a9 1995.\f\n"
       "Bug reports and na\u00efve questions are welcome; the r\u00e9sum\u00e9 of changes is in NEWS.\n"},
      {"windows-1252 quotes", "He said \x93hello\x94 and left \x96 twice.\n",
       "He said \u201chello\u201d and left \u2013 twice.\n"},
      {"NUL byte", std::string("caf\xE9\0 au lait", 13), ""},
      {"escape byte", "caf\xE9 \x1b[1m au lait", ""},
      {"DEL byte", "caf\xE9 \x7f au lait", ""},
      {"vertical tab", "caf\xE9 \x0b au lait", ""},
  };
  ExpectTexts(ex, "/d/README", cases);
}

TEST(ExtractTest, SizeLimit) {
  const Extractor ex;
  // Exactly 33,554,432 bytes must pass; the one byte added below must fail.
  std::string bytes(kContentLimit, 'a');
  auto ok = ex.Extract(CancelToken(), "/d/big.txt", bytes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Text.size(), kContentLimit);
  bytes += 'a';
  auto r = ex.Extract(CancelToken(), "/d/big.txt", bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContentTooLarge));
  EXPECT_EQ(r.error().text(), "extracted content exceeds 32 MiB");
  // Too large fails before any decoding: invalid bytes do not matter.
  bytes.back() = '\xFF';
  EXPECT_TRUE(ex.Extract(CancelToken(), "/d/big.txt", bytes).error().Is(ErrContentTooLarge));

  // CheckSize is called directly, as the text handler leaves the title and HTML empty. A title
  // exactly at the limit passes, and the HTML one byte over it then fails the whole result.
  Result res;
  res.Title = std::string(kContentLimit, 't');
  EXPECT_TRUE(res.CheckSize());
  res.HTML = std::string(kContentLimit + 1, 'h');
  EXPECT_TRUE(res.CheckSize().error().Is(ErrContentTooLarge));
}

TEST(RenderTest, CodePreview) {
  const Extractor ex;
  struct Case {
    std::string_view path;
    std::string_view syntax;  // empty: no "syntax" key
  };
  // Makefile, GNUmakefile, Containerfile and Dockerfile are known by their whole names, the others
  // by extension. "a.tar.gz" is looked up as ".gz", which has no syntax.
  const Case cases[] = {
      {"/src/main.py", "python"},   {"/src/App.TSX", "tsx"},        {"/src/Makefile", "makefile"},
      {"/src/GNUmakefile", "makefile"}, {"/src/Containerfile", "dockerfile"}, {"/src/Dockerfile", "dockerfile"},
      {"/src/rules.mk", "makefile"}, {"/src/a.tar.gz", ""},          {"/src/LICENSE", ""},
      {"/src/x.patch", "diff"},     {"/src/run.zsh", "shellscript"},
  };
  // The format is left unset, which shows that the path alone selects the renderer.
  Result stored;
  stored.Text = "print(\"<hi>\")\n";
  for (const Case& c : cases) {
    auto r = ex.Render(CancelToken(), c.path, stored);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->Template, "code");
    const nlohmann::json j = nlohmann::json::parse(r->Content);
    // The text must survive the round trip through JSON, including its quotes, angle brackets and
    // newline.
    EXPECT_EQ(j["text"], stored.Text);
    if (c.syntax.empty()) {
      // For an unknown syntax the key must be absent, not present with an empty string.
      EXPECT_FALSE(j.contains("syntax")) << c.path;
    } else {
      EXPECT_EQ(j["syntax"], c.syntax) << c.path;
    }
  }
  // The same stored text fails under an HTML path, because that handler has no preview.
  auto html = ex.Render(CancelToken(), "/d/page.html", stored);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().Is(ErrNoRenderer));
  EXPECT_EQ(html.error().text(), "file type has no preview renderer");
}

TEST(HelpersTest, ExtensionOf) {
  EXPECT_EQ(extensionOf("/a/b.MD"), ".md");
  // A dot in a directory name gives no extension, and a name that starts with its only dot is all
  // extension.
  EXPECT_EQ(extensionOf("/a.b/c"), "");
  EXPECT_EQ(extensionOf("x.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf(".bashrc"), ".bashrc");
  // The syntax lookup lowers the case too, so ".JSONC" finds the entry for ".jsonc".
  EXPECT_EQ(syntaxFor("/x/y.JSONC"), "jsonc");
}

}  // namespace
}  // namespace vesko::files::extract
