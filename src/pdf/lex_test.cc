/*
 * Checks the lexer and object parser on literal inputs, without a document around them.
 * StringSource feeds the text, NewBuf wraps it in a buffer with the flags a case wants, and First
 * gives the first object as text or the message of the Failure raised, so that syntax rules fit in
 * one table. Other tests drive a buffer directly where the state between reads matters:
 * pushed-back tokens, offsets, seeking and window refills.
 */
#include "pdf/lex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdf/failure.h"

namespace pdf {
namespace {

// A sequential source over a string that hands out at most `chunk` bytes per
// read, so that window refills are exercised.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s, std::size_t chunk = 4096) : s_(std::move(s)), chunk_(chunk) {}
  ReadResult Read(std::span<char> dst) override {
    if (pos_ >= s_.size()) return ReadResult::Eof(0);
    std::size_t n = std::min({dst.size(), s_.size() - pos_, chunk_});
    std::memcpy(dst.data(), s_.data() + pos_, n);
    pos_ += n;
    return ReadResult::Ok(n);
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

struct Opts {
  // The end of data is allowed by default here, unlike in buffer, where eofAllowed starts as
  // false; cases that expect cut input to raise must switch it off.
  bool eof = true;
  bool refs = true;
  bool streams = true;
};

std::unique_ptr<buffer> NewBuf(const std::string& in, Opts o = {}) {
  auto b = std::make_unique<buffer>(std::make_unique<StringSource>(in), 0);
  b->eofAllowed = o.eof;
  b->refsAllowed = o.refs;
  b->streamsAllowed = o.streams;
  return b;
}

// The text form of the first object, or "raise: <message>".
std::string First(const std::string& in, Opts o = {}) {
  auto b = NewBuf(in, o);
  try {
    return objfmt(b->readObject());
  } catch (const Failure& f) {
    return std::string("raise: ") + f.what();
  }
}

struct Case {
  std::string in;
  std::string want;
};

TEST(LexTest, ObjectTable) {
  // In [1 70000 R] the generation does not fit 16 bits, so 1 and 70000 stay integers and the
  // left-over R raises. In "5 0 obj 7 8" the 8 is first read as lookahead for a reference, put
  // back, and then found where endobj has to be.
  const std::vector<Case> cases = {
      {"[12 0 R 5]", "[12 0 R 5]"},
      {"[12 0 5]", "[12 0 5]"},
      {"[-1 0 R]", "raise: unexpected keyword \"R\" parsing object"},
      {"[1 70000 R]", "raise: unexpected keyword \"R\" parsing object"},
      {"<48 65 6C 6C 6F>", "\"Hello\""},
      {"<48656c6C6f>", "\"Hello\""},
      {"<4 8\n6 5>", "\"He\""},
      {"<>", "\"\""},
      {"<486>", "raise: malformed hex string 6 > "},
      {"<4G>", "raise: malformed hex string 4 G >"},
      {"(a(b)c)", "\"a(b)c\""},
      {"(\\101\\60)", "\"A0\""},
      {"(\\q)", "\"\\\\q\""},
      {"(ab\\\ncd)", "\"abcd\""},
      {"(ab\\\r\ncd)", "\"abcd\""},
      {"(ab\\\rcd)", "\"abcd\""},
      {"(\\n\\r\\t\\b\\f\\(\\)\\\\)", "\"\\n\\r\\t\\b\\f()\\\\\""},
      {"(\\0053)", "\"\\x053\""},
      {"(\\777)", "raise: invalid octal escape \\777"},
      {"/A#20B", "/A B"},
      {"/", "/"},
      {"/#2 ", "raise: malformed name"},
      {"+5", "5"},
      {"-.5", "-0.5"},
      {"3.", "3"},
      {".", "raise: invalid real ."},
      {"1.2.3", "raise: unexpected keyword \"1.2.3\" parsing object"},
      {"1e5", "raise: unexpected keyword \"1e5\" parsing object"},
      {"--1", "raise: unexpected keyword \"--1\" parsing object"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "raise: invalid integer 9223372036854775808"},
      {"-9223372036854775809", "raise: invalid integer -9223372036854775809"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"]", "<nil>"},
      {">>", "<nil>"},
      {"foo", "raise: unexpected keyword \"foo\" parsing object"},
      {">a", "raise: unexpected delimiter '>'"},
      {")", "raise: unexpected delimiter ')'"},
      {"<</Type/XRef/Size 6/W[1 2 1]>>", "<</Size 6 /Type /XRef /W [1 2 1]>>"},
      {"<</A 1 /A 2>>", "<</A 2>>"},
      {"<</A 1 /B>> /C 3 >>", "<</A 1 /B <nil> /C 3>>"},
      {"<<1 2>>", "raise: unexpected non-name key integer(1) parsing dictionary"},
      {"% comment\n 7", "7"},
      {"% comment to the end", "EOF"},
      {"", "EOF"},
      {"   ", "EOF"},
      {"[1 2", "[1 2]"},
      {"<</A 1", "<</A 1>>"},
      {"<414", "\"A\""},
      {"(abc", "\"abc\\n\""},
      {"5 0 obj 7 endobj", "{5 0 obj}7"},
      {"5 0 obj 7 8", "raise: missing endobj after indirect object definition"},
      {"{ }", "raise: unexpected keyword \"{\" parsing object"},
  };
  for (const Case& c : cases) EXPECT_EQ(First(c.in), c.want) << "input: " << c.in;
}

TEST(LexTest, ReferencesNeedRefsAllowed) {
  // Without references nothing looks ahead: 12 and 0 become elements and R raises as an unexpected
  // keyword. A definition is not recognised either, so the next case gives just the integer 5.
  EXPECT_EQ(First("[12 0 R]", {.refs = false}), "raise: unexpected keyword \"R\" parsing object");
  EXPECT_EQ(First("5 0 obj 1 endobj", {.refs = false}), "5");
}

TEST(LexTest, PushedBackTokensComeOutInReadingOrder) {
  // Reading 1 already takes 2 and 3 as lookahead and puts both back; the wrong order would give 3
  // before 2.
  auto b = NewBuf("1 2 3 4 R");
  EXPECT_EQ(objfmt(b->readObject()), "1");
  EXPECT_EQ(objfmt(b->readObject()), "2");
  EXPECT_EQ(objfmt(b->readObject()), "3 4 R");
  EXPECT_EQ(b->readObject().kind(), ObjKind::kEndOfData);
}

TEST(LexTest, CutInputWithoutAllowedEndRaises) {
  for (const std::string in : {"[1 2", "<</A 1", "<414", "(abc", "% c"}) {
    // Cut inputs like these parse in the table above, because the end closes what is open. With
    // eofAllowed false, reload raises as soon as more bytes are asked for.
    std::string got = First(in, {.eof = false});
    EXPECT_TRUE(got.starts_with("raise: malformed PDF: reading at offset ")) << in << " gave " << got;
    EXPECT_TRUE(got.ends_with(": EOF")) << got;
  }
}

TEST(LexTest, StreamKeyword) {
  struct StreamCase {
    std::string in;
    std::int64_t offset;
  };
  // The dictionary takes 13 bytes and the keyword 6, so the data starts at 19 plus the line end:
  // 21 after CR LF, 20 after a lone CR or LF.
  for (const StreamCase& c : std::vector<StreamCase>{{"<</Length 3>>stream\r\nabc", 21},
                                                     {"<</Length 3>>stream\rabc", 20},
                                                     {"<</Length 3>>stream\nabc", 20},
                                                     {"<<>> stream\n", 12}}) {
    auto b = NewBuf(c.in);
    Object o = b->readObject();
    ASSERT_NE(o.asStream(), nullptr) << c.in;
    EXPECT_EQ(o.asStream()->offset, c.offset) << c.in;
  }
  EXPECT_EQ(First("<</Length 3>>stream abc"), "raise: stream keyword not followed by newline");
  EXPECT_EQ(First("<</A 1>>stream\nabc", {.streams = false}), "<</A 1>>");
}

TEST(LexTest, StreamInsideObjectCarriesItsReference) {
  auto b = NewBuf("4 0 obj <</Length 0>> stream\nendstream endobj");
  Object o = b->readObject();
  const objdef* d = o.asDef();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->obj.asStream(), nullptr);
  // ptr is copied from curObj while the definition is open; by the time readObject returns, curObj
  // must be back at its old value.
  EXPECT_EQ(d->obj.asStream()->ptr, (objptr{4, 0}));
  EXPECT_EQ(b->curObj, (objptr{0, 0}));
}

TEST(LexTest, TokensAcrossWindowRefills) {
  std::string in;
  for (int i = 0; i < 3000; ++i) in += "/Name" + std::to_string(i) + " ";
  // NewBuf cannot set the chunk size, so the buffer is made by hand. With at most seven bytes per
  // read, a token such as /Name1000, nine bytes long, has to cross a refill.
  auto b = std::make_unique<buffer>(std::make_unique<StringSource>(in, 7), 0);
  b->eofAllowed = true;
  for (int i = 0; i < 3000; ++i) {
    Object o = b->readToken();
    ASSERT_NE(o.asName(), nullptr);
    EXPECT_EQ(o.asName()->s, "Name" + std::to_string(i));
  }
  EXPECT_EQ(b->readToken().kind(), ObjKind::kEndOfData);
}

TEST(LexTest, ReadOffsetCountsFromStart) {
  auto b = std::make_unique<buffer>(std::make_unique<StringSource>("  abc def"), 1000);
  b->eofAllowed = true;
  b->readToken();
  // Two spaces and abc make five bytes; the space that ended the token was put back and is not
  // counted.
  EXPECT_EQ(b->readOffset(), 1005);
}

TEST(LexTest, SeekForward) {
  std::string in(10000, ' ');
  in.replace(9000, 3, "42 ");
  auto b = NewBuf(in);
  b->seekForward(9000);
  EXPECT_EQ(objfmt(b->readObject()), "42");
  // The window now begins at 8192, so position 10 can no longer be reached.
  EXPECT_THROW(b->seekForward(10), Failure);
}

TEST(LexTest, DeepNestingIsRefused) {
  // Each nested bracket costs one more readObject call, so the guard stops at the 201st, long
  // before the input runs out.
  std::string in(100000, '[');
  EXPECT_EQ(First(in), "raise: malformed PDF: objects nested too deeply");
}

}  // namespace
}  // namespace pdf
