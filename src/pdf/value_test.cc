/*
 * Checks the Value accessors on hand-built objects without a Reader, then on a small PDF built in
 * memory whose references need one. The direct cases cover number conversion, mismatched kinds,
 * text decoding and printed forms. The last tests cover reference resolution and the decoder's own
 * failure on odd lengths.
 */
#include "pdf/value.h"

#include <gtest/gtest.h>

#include "pdf/failure.h"
#include "pdf/test_builder.h"
#include "pdf/text.h"

namespace pdf {
namespace {

// The null reader makes Key and Index take the path that wraps direct objects without resolving.
Value Direct(Object o) { return Value(nullptr, objptr{}, std::move(o)); }
Value Str(std::string s) { return Direct(Object(std::move(s))); }

TEST(ValueTest, NumbersDoNotConvertDownward) {
  // Int64 does not truncate a real, while Float64 widens an integer.
  EXPECT_EQ(Direct(Object(3.0)).Int64(), 0);
  EXPECT_EQ(Direct(Object(std::int64_t{3})).Float64(), 3.0);
  EXPECT_EQ(Direct(Object(2.5)).Float64(), 2.5);
  EXPECT_EQ(Direct(Object(true)).Int64(), 0);
}

TEST(ValueTest, KindMismatchGivesNeutralResults) {
  Value i = Direct(Object(std::int64_t{7}));
  Value d = Direct(Object(dict{{"A", Object(std::int64_t{1})}}));
  Value a = Direct(Object(array{Object(std::int64_t{1}), Object(std::int64_t{2})}));
  // Five ways to reach a null: a key on an integer, an index on a dictionary, an index below and
  // one just past the array, and an absent key.
  for (const Value& v : {i.Key("A"), d.Index(0), a.Index(-1), a.Index(a.Len()), d.Key("Missing")}) {
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.Kind(), KindNull);
    EXPECT_FALSE(v.Bool());
    EXPECT_EQ(v.Int64(), 0);
    EXPECT_EQ(v.Float64(), 0);
    EXPECT_EQ(v.RawString(), "");
    EXPECT_EQ(v.Text(), "");
    EXPECT_EQ(v.Name(), "");
    EXPECT_EQ(v.Len(), 0);
    EXPECT_TRUE(v.Keys().empty());
    EXPECT_EQ(v.String(), "<nil>");
    char buf[4];
    ReadResult r = v.Reader()->Read(buf);
    EXPECT_EQ(r.status, ReadResult::kError);
    EXPECT_EQ(r.error, "stream not present");
  }
  EXPECT_EQ(a.Index(1).Int64(), 2);
  EXPECT_EQ(d.Key("A").Int64(), 1);
}

TEST(ValueTest, Text) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::string("\xFE\xFF\x00\x48\x00\x69", 6), "Hi"},
      {"\xFE\xFF\x41", "\xC3\xBE\xC3\xBF" "A"},  // thorn, y diaeresis, A
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", "\xE2\x80\xA2"},                        // bullet
      {"plain", "plain"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\xFE\xFF\xD8\x3D\x00\x41", 6), "\xEF\xBF\xBD" "A"},  // unpaired surrogate
      {"\xA0\xAE", "\xE2\x82\xAC\xC2\xAE"},            // euro, registered
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.bytes).Text(), c.text);
}

TEST(ValueTest, TextFromUTF16) {
  EXPECT_EQ(Str(std::string("\x00\x48\x00\x69", 4)).TextFromUTF16(), "Hi");
  EXPECT_EQ(Str("abc").TextFromUTF16(), "");
  EXPECT_EQ(Str("").TextFromUTF16(), "");
}

TEST(ValueTest, KeysInByteOrder) {
  Value d = Direct(Object(dict{{"Type", Object(name{"XRef"})},
                               {"Size", Object(std::int64_t{6})},
                               {"W", Object(array{Object(std::int64_t{1}), Object(std::int64_t{2}),
                                                  Object(std::int64_t{1})})}}));
  // The entries were given as Type, Size, W, so the result shows the dictionary's order and not
  // the insertion order.
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"Size", "Type", "W"}));
  EXPECT_EQ(d.String(), "<</Size 6 /Type /XRef /W [1 2 1]>>");
}

TEST(ValueTest, TextForms) {
  EXPECT_EQ(Str("a\"b").String(), "\"a\\\"b\"");
  EXPECT_EQ(Direct(Object(objptr{4, 2})).String(), "4 2 R");
  EXPECT_EQ(Direct(Object(0.25)).String(), "0.25");
  EXPECT_EQ(Direct(Object(stream{dict{}, objptr{}, 77})).String(), "<<>>@77");
  EXPECT_EQ(Direct(Object(objdef{objptr{3, 0}, Object(true)})).String(), "{3 0 obj}true");
}

TEST(ValueTest, ReferencesResolveThroughTheReader) {
  testing::PdfBuilder b;
  // Objects 8 and 9 are referred to but not added to the builder, which gives the dangling
  // references checked below.
  b.Obj(1, "<</Kids [2 0 R 9 0 R] /Self 1 0 R /Gone 8 0 R>>");
  b.Obj(2, "(kid)");
  std::int64_t x = b.Table(0, 3, "<</Size 3 /Root 1 0 R>>");
  auto r = testing::OpenBytes(b.Finish(x));
  ASSERT_TRUE(r) << r.error().text();
  Value root = (*r)->Trailer().Key("Root");
  EXPECT_EQ(root.ptr(), (objptr{1, 0}));
  // Kids is written directly inside object 1, so it reports that object's pointer. Its first
  // element is a reference and reports 2 0.
  EXPECT_EQ(root.Key("Kids").ptr(), (objptr{1, 0}));
  EXPECT_EQ(root.Key("Kids").Index(0).Text(), "kid");
  EXPECT_EQ(root.Key("Kids").Index(0).ptr(), (objptr{2, 0}));
  EXPECT_TRUE(root.Key("Kids").Index(1).IsNull());
  EXPECT_TRUE(root.Key("Gone").IsNull());
  // A dangling reference yields a null without a reader, whereas an absent key keeps the reader of
  // its dictionary.
  EXPECT_EQ(root.Key("Gone").reader(), nullptr);
  EXPECT_EQ(root.Key("Missing").reader(), r->get());
  // Object 1 refers to itself. Each Key call resolves one step, so the cycle can be walked without
  // endless recursion.
  EXPECT_EQ(root.Key("Self").Key("Self").Key("Kids").Len(), 2);
}

TEST(TextTest, Utf16OddLengthRaises) {
  // The decoder throws here, which is why Value checks the length before calling it.
  EXPECT_THROW(utf16Decode("abc"), Failure);
  EXPECT_EQ(utf16Decode(""), "");
}

}  // namespace
}  // namespace pdf
