/*
 * Pins the stored bytes, error texts and printed forms of the rows, along with the arithmetic of
 * the dictionary merge, mostly through tables of cases that a loop runs. ErrorOf reduces an
 * outcome to text, so a single string comparison can tell success from each kind of failure. Good
 * rows go from record to bytes and back through the general parser, while back-index values are
 * also walked in place and checked against an independent decoder. The hex literals are the
 * contract with stores already on disk: a change that needs a different expected byte breaks
 * reading or writing of them.
 */
#include "korvi/index/umbrana/rows.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "platform/process/process.h"

namespace korvi::umbrana {
namespace {

using namespace std::string_literals;

// Success becomes the empty string, so a parser that wrongly accepts damaged input shows up as a
// mismatch with the expected text.
std::string ErrorOf(const vesko::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string ErrorOf(const vesko::Result<T>& r) {
  return r ? "" : r.error().text();
}

// Builds a merge operand of 10 bytes: the delta as 8 little-endian bytes, then two zero bytes that
// the operator has to ignore. Casting to unsigned first makes the shifts act on the two's
// complement pattern, so -5 gives FB, seven times FF, then 00 00.
std::string Operand(std::int64_t d) {
  std::string out(10, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(d) >> (8 * i)) & 0xFF);
  return out;
}

// Every parser's failure on damaged input, with the texts readers match.
TEST(RowParseTest, FailuresOfEveryKind) {
  // Each parse is a closure because the parsers return different Result types; all of them end up
  // as text here.
  struct Case {
    std::string name;
    std::function<std::string()> parse;
    std::string want;
  };
  // Literals with a zero byte inside need the s suffix, since a plain literal turned into a
  // string_view stops at the first zero. They are also split after some escapes, because a hex
  // escape swallows every hex digit that follows: "\x00ab" would be one escape, not a zero byte
  // and two letters. Cases that expect "fails" only require some error and leave its wording open.
  const std::vector<Case> cases = {
      {"empty key", [] { return ErrorOf(ParseFromKeyValue("", "x")); }, "Invalid empty key"},
      {"unknown kind", [] { return ErrorOf(ParseFromKeyValue("zzz", "")); }, "Unknown field type 'z'"},
      {"version without value", [] { return ErrorOf(NewVersionRowKV("v", "")); }, "EOF"},
      {"field key without index", [] { return ErrorOf(NewFieldRowKV("f", "a\xff")); }, "EOF"},
      {"field key with half an index", [] { return ErrorOf(NewFieldRowKV("f\x01", "a\xff")); }, "unexpected EOF"},
      {"field name without end", [] { return ErrorOf(NewFieldRowKV("f\x01\x00"s, "title")); }, "EOF"},
      {"dictionary empty value", [] { return ErrorOf(NewDictionaryRowKV("d\x01\x00" "ab"s, "")); },
       "DictionaryRow parse Uvarint error, nread: 0"},
      {"dictionary cut varint", [] { return ErrorOf(NewDictionaryRowKV("d\x01\x00" "ab"s, "\x80")); },
       "DictionaryRow parse Uvarint error, nread: 0"},
      {"dictionary 10th byte above 1",
       [] { return ErrorOf(NewDictionaryRowKV("d\x01\x00" "ab"s, std::string(9, '\xff') + "\x02")); },
       "DictionaryRow parse Uvarint error, nread: -10"},
      {"dictionary 11 bytes", [] { return ErrorOf(NewDictionaryRowKV("d\x01\x00" "ab"s, std::string(11, '\x80'))); },
       "DictionaryRow parse Uvarint error, nread: -11"},
      {"dictionary short key", [] { return ErrorOf(NewDictionaryRowKV("d\x01", "\x01")).empty() ? "" : "fails"; },
       "fails"},
      {"tf key without field", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01", "\x01\x00")); },
       "invalid term frequency key, no valid field"},
      {"tf key without separator", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00"s, "\x01\x00"s)); },
       "invalid term frequency key, no byte separator terminating term"},
      {"tf key without doc", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "abc\xff"s, "\x01\x00"s)); },
       "invalid term frequency key, empty docid"},
      {"tf value empty", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "")); },
       "invalid term frequency value, invalid frequency"},
      {"tf value without norm", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01")); },
       "invalid term frequency value, no norm"},
      {"tf vector field cut", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01\x00\x80"s)); },
       "invalid term frequency value, vector field invalid"},
      {"tf vector without pos", [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01\x00\x01"s)); },
       "invalid term frequency value, vector contains no position"},
      {"tf vector without start",
       [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01\x00\x01\x02"s)); },
       "invalid term frequency value, vector contains no start"},
      {"tf vector without end",
       [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01\x00\x01\x02\x03"s)); },
       "invalid term frequency value, vector contains no end"},
      {"tf vector without count",
       [] { return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s, "\x01\x00\x01\x02\x03\x04"s)); },
       "invalid term frequency value, vector contains no arrayPositionLen"},
      {"tf vector with huge count",
       [] {
         // The count FF FF FF FF 0F decodes to 4294967295, but only one position (7) follows. The
         // error names index 1, so position 0 was read and the input then ran out. Reserving room
         // for the claimed count up front would ask for about 32 GiB.
         return ErrorOf(NewTermFrequencyRowKV("t\x01\x00" "a\xff" "d"s,
                                              "\x01\x00\x01\x02\x03\x04\xff\xff\xff\xff\x0f\x07"s));
       },
       "invalid term frequency value, vector contains no arrayPosition of index 1"},
      {"back index without doc", [] { return ErrorOf(NewBackIndexRowKV("b", "")); }, "invalid doc length 0 - 62"},
      {"back index empty key", [] { return ErrorOf(NewBackIndexRowKV("", "")); }, "EOF"},
      {"back index wrong wire type", [] { return ErrorOf(NewBackIndexRowKV("bdoc", "\x08\x01")); },
       "proto: wrong wireType = 0 for field TermsEntries"},
      {"back index entry past end", [] { return ErrorOf(NewBackIndexRowKV("bdoc", "\x0a\x05\x08\x01")); },
       "unexpected EOF"},
      {"back index negative length",
       [] { return ErrorOf(NewBackIndexRowKV("bdoc", "\x0a" + std::string(9, '\xff') + "\x01")); },
       "proto: negative length found during unmarshaling"},
      {"back index entry without field", [] { return ErrorOf(NewBackIndexRowKV("bdoc", "\x0a\x03\x12\x01" "a")); },
       "missing required `Field`"},
      {"back index illegal wire type", [] { return ErrorOf(NewBackIndexRowKV("bdoc", "\x1e")); },
       "proto: illegal wireType 6"},
      {"stored key without separator", [] { return ErrorOf(NewStoredRowKV("sdoc1", "t")); }, "EOF"},
      {"stored key without doc", [] { return ErrorOf(NewStoredRowKV("s\xff\x01\x00"s, "t")); },
       "invalid doc length 0"},
      {"stored key without field", [] { return ErrorOf(NewStoredRowKV("sd\xff", "t")); }, "EOF"},
      {"stored key with half a field", [] { return ErrorOf(NewStoredRowKV("sd\xff\x01", "t")); }, "unexpected EOF"},
      {"stored value empty", [] { return ErrorOf(NewStoredRowKV("sd\xff\x01\x00"s, "")).empty() ? "" : "fails"; },
       "fails"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(), c.want) << c.name;
}

// Rows encode to exactly these bytes, and parse back to the same record.
TEST(RowBytesTest, KeysAndValues) {
  // Norm 1.0 has the float bits 0x3F800000, and those bits are stored as a varint: 80 80 80 FC 03.
  // With the frequency 3 in front, this is the whole value when there are no vectors.
  TermFrequencyRow tf;
  tf.term = "abc";
  tf.doc = "doc1";
  tf.field = 1;
  tf.freq = 3;
  tf.norm = 1.0f;
  // Copied before the vectors are set, so both rows share one key and differ only in the tail of
  // the value.
  TermFrequencyRow tfv = tf;
  // The struct lists the array positions second, but the bytes put them last: field 02, pos 01,
  // start 04, end 07, count 02, then 00 and AC 02 for 300.
  tfv.vectors = {TermVector{2, {0, 300}, 1, 4, 7}};

  // Field 256 is written low byte first as 00 01, so the key holds a zero byte after the
  // separator. Position 200 needs two varint bytes, C8 01.
  StoredRow st;
  st.doc = "doc1";
  st.field = 256;
  st.arrayPositions = {1, 200};
  st.typ = 't';
  st.value = "hi";

  // The terms entry has 8 bytes: 08 03 for the field and three each for a and b. Array positions
  // are written unpacked, each with its own tag 10, and the zero position is written too.
  BackIndexRow back;
  back.doc = "d";
  back.termsEntries = {{3, {"a", "b"}}};
  back.storedEntries = {{1, {0, 2}}};

  // 300 is 2 * 128 + 44, hence AC 02: the low seven bits come first, with the continuation bit
  // set.
  DictionaryRow dict;
  dict.term = "abc";
  dict.field = 2;
  dict.count = 300;

  VersionRow version;
  version.version = 7;
  FieldRow field;
  field.index = 258;
  field.name = "title";
  InternalRow internal;
  internal.key = "k";
  internal.val = "v";

  struct Case {
    std::string name;
    // Borrowed from the locals above, which have to outlive the table.
    const IndexRow* row;
    std::string key, value;
  };
  const std::vector<Case> cases = {
      {"version", &version, "v", "\x07"},
      {"internal", &internal, "ik", "v"},
      {"field", &field, "f\x02\x01", "title\xff"},
      {"dictionary", &dict, "d\x02\x00" "abc"s, "\xac\x02"},
      {"term frequency, norm 1.0", &tf, "t\x01\x00" "abc\xff" "doc1"s, "\x03\x80\x80\x80\xfc\x03"},
      {"term frequency with a vector", &tfv, "t\x01\x00" "abc\xff" "doc1"s,
       "\x03\x80\x80\x80\xfc\x03\x02\x01\x04\x07\x02\x00\xac\x02"s},
      {"stored", &st, "sdoc1\xff\x00\x01\x01\xc8\x01"s, "thi"},
      {"back index", &back, "bd",
       "\x0a\x08\x08\x03\x12\x01" "a\x12\x01" "b\x12\x06\x08\x01\x10\x00\x10\x02"s},
  };
  for (const Case& c : cases) {
    // KeyTo may write fewer bytes than KeySize() allows for, and Key() has to return just the
    // written ones.
    EXPECT_EQ(c.row->Key(), c.key) << c.name;
    auto value = c.row->Value();
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(*value, c.value) << c.name;
    // The sizes are upper bounds, not exact lengths. The stored row reserves 10 bytes for each
    // position, so its KeySize() is 4 + 4 + 20 = 28 for a key of 11 bytes; a dictionary value
    // reserves 10 and uses 2.
    EXPECT_LE(c.key.size(), c.row->KeySize()) << c.name;
    EXPECT_LE(c.value.size(), c.row->ValueSize()) << c.name;
    // A buffer one byte short of the key is refused, not overrun.
    std::string small(c.key.size() - 1, '\0');
    // The shortest key here is the single byte "v", which leaves an empty buffer, so the
    // subtraction above cannot wrap.
    EXPECT_FALSE(c.row->KeyTo(small).has_value()) << c.name;
    auto parsed = ParseFromKeyValue(c.key, c.value);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
    // The parsed row is known only by its base type, so the printed forms stand in for a
    // comparison of the fields.
    EXPECT_EQ((*parsed)->String(), c.row->String()) << c.name;
  }
  // Both arguments are temporaries that die with this statement, so term and doc of the parsed
  // row, being views, must not be read below. The vectors and the norm are held by value.
  auto parsed = NewTermFrequencyRowKV(tfv.Key(), *tfv.Value());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->vectors, tfv.vectors);
  EXPECT_EQ(parsed->norm, 1.0f);
}

TEST(RowParseTest, EdgeCases) {
  auto internal = ParseFromKeyValue("i", "");
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(dynamic_cast<InternalRow&>(**internal).key, "");

  auto version = NewVersionRowKV("v", "\x07");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->version, 7);

  // The name ends at the first separator, and the bytes after it are ignored.
  auto field = NewFieldRowKV("f\x01\x00"s, "title\xff" "more");
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->name, "title");
  EXPECT_EQ(field->index, 1);

  auto zero = NewDictionaryRowKV("d\x01\x00" "t"s, "\x00"s);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->count, 0u);

  TermFrequencyRow tf;
  ASSERT_TRUE(tf.ParseK("t\x01\x00" "abc\xff" "doc1"s).has_value());
  EXPECT_EQ(tf.field, 1);
  EXPECT_EQ(tf.term, "abc");
  EXPECT_EQ(tf.doc, "doc1");
  ASSERT_TRUE(tf.ParseKDoc("t\x01\x00" "abc\xff" "doc2"s, "abc").has_value());
  EXPECT_EQ(tf.doc, "doc2");
  // The prefix for "abc" takes 7 bytes: kind, two for the field, three for the term and the
  // separator. A key of just that length has no document left, and the next key, shorter than the
  // prefix, has to give the same error.
  EXPECT_EQ(ErrorOf(tf.ParseKDoc("t\x01\x00" "abc\xff"s, "abc")), "invalid term frequency key, empty docid");
  EXPECT_EQ(ErrorOf(tf.ParseKDoc("t\x01", "abc")), "invalid term frequency key, empty docid");

  // The vectors are read only when asked for.
  const std::string value = "\x01\x00\x80"s;
  EXPECT_TRUE(tf.ParseV(value, false).has_value());
  EXPECT_TRUE(tf.vectors.empty());
  EXPECT_EQ(ErrorOf(tf.ParseV(value, true)), "invalid term frequency value, vector field invalid");
  // A value that ends right after the norm is complete, so asking for vectors yields none and no
  // error.
  EXPECT_TRUE(tf.ParseV("\x01\x00"s, true).has_value());
  EXPECT_TRUE(tf.vectors.empty());

  // A cut last array position ends the list.
  auto stored = NewStoredRowK("sdoc\xff\x01\x00\x05\x06\x80"s);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->arrayPositions, (std::vector<std::uint64_t>{5, 6}));

  // The kind byte is printed as a code point, not as a raw byte: 0xFF becomes U+00FF, which is C3
  // BF in UTF-8.
  EXPECT_EQ(ParseFromKeyValue("\xff", "").error().text(), "Unknown field type '\xc3\xbf'");
}

TEST(RowBytesTest, ScanKeysAndBackIndexKeys) {
  EXPECT_EQ(TermFrequencyScanPrefixForField(258), "t\x02\x01");
  // Without the separator the prefix also matches longer terms such as "abc"; with it, as in the
  // next check, only the exact term "ab" matches.
  EXPECT_EQ(TermFrequencyScanPrefixForFieldTermPrefix(1, "ab"), "t\x01\x00" "ab"s);
  EXPECT_EQ(TermFrequencyScanPrefixForFieldTerm(1, "ab"), "t\x01\x00" "ab\xff"s);
  // The separator keeps a scan for "d1" from running into the rows of "d10".
  EXPECT_EQ(StoredScanPrefixForDoc("d1"), "sd1\xff");
  TermFrequencyRow tf;
  tf.field = 1;
  tf.term = "ab";
  // The term runs to the end of a dictionary key, so no separator follows it, and the document,
  // still unset here, plays no part.
  EXPECT_EQ(tf.DictionaryRowKey(), "d\x01\x00" "ab"s);
  tf.doc = "x";
  std::string small;
  EXPECT_EQ(tf.KeyAppendTo(small), "t\x01\x00" "ab\xff" "x"s);

  BackIndexRow back;
  back.doc = "d";
  // Field 3 stands before field 1 on purpose: the keys come out in the order of the entries, not
  // sorted.
  back.termsEntries = {{3, {"a", "b"}}, {1, {"c"}}};
  back.storedEntries = {{2, {4}}};
  EXPECT_THAT(back.AllTermKeys(),
              testing::ElementsAre("t\x03\x00" "a\xff" "d"s, "t\x03\x00" "b\xff" "d"s, "t\x01\x00" "c\xff" "d"s));
  EXPECT_THAT(back.AllStoredKeys(), testing::ElementsAre("sd\xff\x02\x00\x04"s));

  // An unset field differs from field 0, and encoding has to fail instead of writing an entry that
  // the decoder would refuse.
  back.termsEntries.push_back({std::nullopt, {"x"}});
  EXPECT_EQ(ErrorOf(back.Value()), "missing required `Field`");
}

TEST(BackIndexTest, WalkVisitsTermsInOrderAndSkipsTheRest) {
  // A terms entry of field 3 with a and b, an unknown varint field inside it,
  // an unknown group at the top and a store entry.
  const std::string value = "\x0a\x0a\x08\x03\x12\x01" "a\x18\x05\x12\x01" "b"s + "\x1b\x20\x01\x1c"s +
                            "\x12\x02\x08\x01"s;
  // The first entry has 10 bytes: 08 03, then term a, then 18 05 (the unknown field 3), then term
  // b. The group opens with 1B, holds 20 01 and closes with 1C. Skipping either one by the wrong
  // length would lose b or misread the store entry.
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  // Terms arrive as views into the encoded value, so they are copied to be kept.
  ASSERT_TRUE(VisitBackIndexRow(value, [&](std::uint32_t f, std::string_view t) { seen.emplace_back(f, t); }));
  EXPECT_THAT(seen, testing::ElementsAre(std::pair<std::uint32_t, std::string>{3, "a"},
                                         std::pair<std::uint32_t, std::string>{3, "b"}));
  auto decoded = DecodeBackIndexRowValue(value);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->termsEntries, (std::vector<BackIndexTermsEntry>{{3, {"a", "b"}}}));
  EXPECT_EQ(decoded->storedEntries, (std::vector<BackIndexStoreEntry>{{1, {}}}));

  struct Case {
    std::string name, value, want;
  };
  // A tag is the field number shifted left by three, plus the wire type: 1F is field 3 with type
  // 7, and 19 is field 3 with type 1, which needs 8 bytes but gets 2. The length made of nine FF
  // and 01 is 2^64 - 1, which reads as -1 when signed. A hundred 1B bytes open a hundred nested
  // groups, and the depth limit has to report them before the input runs out, unlike the single
  // group that never ends.
  const std::vector<Case> cases = {
      {"top-level varint field 1", "\x08\x01", "proto: wrong wireType = 0 for field TermsEntries"},
      {"stored entries as varint", "\x10\x01", "proto: wrong wireType = 0 for field StoredEntries"},
      {"field as bytes", "\x0a\x02\x0a\x00"s, "proto: wrong wireType = 2 for field Field"},
      {"terms as varint", "\x0a\x02\x10\x01", "proto: wrong wireType = 0 for field Terms"},
      {"tag cut", "\x80", "unexpected EOF"},
      {"term past entry", "\x0a\x02\x12\x05", "unexpected EOF"},
      {"term length negative", "\x0a\x0b\x12" + std::string(9, '\xff') + "\x01", "proto: negative length found during unmarshaling"},
      {"illegal wire type", "\x1f", "proto: illegal wireType 7"},
      {"fixed64 cut", "\x19\x01\x02", "unexpected EOF"},
      {"varint of 11 bytes", "\x18" + std::string(11, '\x80'), "proto: integer overflow"},
      {"groups nested deep", std::string(100, '\x1b'), "proto: groups nested too deeply"},
      {"group never ended", "\x1b\x20\x01", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(VisitBackIndexRow(c.value, [](std::uint32_t, std::string_view) {})), c.want) << c.name;
  }
}

// The encoding is plain protocol-buffer wire format: the compiler's raw
// decoder reads it field for field, raw bytes in terms included.
TEST(BackIndexTest, BytesAgreeWithTheProtocolBufferCompiler) {
  BackIndexRowValue v;
  // Term bytes need not be valid UTF-8, and 0xFF has no special role here because lengths delimit
  // the terms. 70000 does not fit the 16-bit field index of the keys, but the message field is 32
  // bits wide. The empty lists check that an entry with only a field survives the round trip.
  v.termsEntries = {{3, {"a", "\xff\xfe"s}}, {70000, {}}};
  v.storedEntries = {{1, {0, 300}}, {2, {}}};
  auto bytes = EncodeBackIndexRowValue(v);
  ASSERT_TRUE(bytes.has_value());
  // The computed size has to be exact here, unlike the upper bounds of the row sizes.
  EXPECT_EQ(bytes->size(), BackIndexRowValueSize(v));
  std::string out;
  vesko::platform::process::Command cmd;
  // Raw decoding needs no schema and prints field numbers, so it shares no code with the encoder
  // under test. The test needs a protoc that Run can start.
  cmd.program = "protoc";
  cmd.args = {"--decode_raw"};
  vesko::CancelSource cancel;
  auto st = vesko::platform::process::Run(cancel.token(), cmd, *bytes, [&](std::string_view s) -> vesko::Status {
    out.append(s);
    return vesko::Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Each position has its own line, which shows the unpacked form, and the raw term bytes appear
  // as the octal escapes 377 and 376.
  EXPECT_EQ(out,
            "1 {\n"
            "  1: 3\n"
            "  2: \"a\"\n"
            "  2: \"\\377\\376\"\n"
            "}\n"
            "1 {\n"
            "  1: 70000\n"
            "}\n"
            "2 {\n"
            "  1: 1\n"
            "  2: 0\n"
            "  2: 300\n"
            "}\n"
            "2 {\n"
            "  1: 2\n"
            "}\n");
  auto back = DecodeBackIndexRowValue(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->termsEntries, v.termsEntries);
  EXPECT_EQ(back->storedEntries, v.storedEntries);
}

TEST(UmbranaMergeTest, CountsFollowTheDeltas) {
  const UmbranaMerge mo;
  const std::string key = "d\x01\x00" "t"s;
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::vector<std::string> operands;
    std::optional<std::string> want;
  };
  // An absent or empty current value counts as zero. 3 - 5 is clamped to zero and stored as 00, so
  // the row stays, whereas nullopt means the merge failed. 1 + 300 = 301 is stored as AD 02.
  const std::vector<Case> cases = {
      {"absent plus one", std::nullopt, {Operand(1)}, "\x01"},
      {"empty plus one", "", {Operand(1)}, "\x01"},
      {"three minus five", "\x03", {Operand(-5)}, "\x00"s},
      {"five plus two minus three", "\x05", {Operand(2), Operand(-3)}, "\x04"},
      {"large", "\x01", {Operand(300)}, "\xad\x02"},
      {"damaged current value", "\x80", {Operand(1)}, std::nullopt},
      {"short operand", "\x01", {"\x01"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Keeps an absent value apart from a present but empty one, as both are cases of their own.
    std::optional<std::string_view> existing;
    if (c.existing) existing = *c.existing;
    EXPECT_EQ(mo.FullMerge(key, existing, c.operands), c.want) << c.name;
  }
  // The key is checked as well: one cut inside the field index fails the merge even with a good
  // operand.
  EXPECT_EQ(mo.FullMerge("d\x01", std::nullopt, std::vector<std::string>{Operand(1)}), std::nullopt);
  EXPECT_EQ(mo.PartialMerge(key, Operand(1), Operand(1)), "\x02\x00\x00\x00\x00\x00\x00\x00"s);
  // Partial merges do not clamp. The current count is unknown at that point, so -1 and -2 have to
  // combine to -3 for the full merge to subtract. The result has just the 8 delta bytes, hence the
  // cut of the two padding bytes.
  EXPECT_EQ(mo.PartialMerge(key, Operand(-1), Operand(-2)), Operand(-3).substr(0, 8));
  EXPECT_EQ(mo.PartialMerge(key, "\x01", Operand(1)), std::nullopt);
  EXPECT_EQ(mo.Name(), "umbranaMerge");
}

TEST(RowTextTest, Forms) {
  TermVector tv{1, {1, 255}, 2, 3, 4};
  // The texts are matched exactly, including the missing colon after End, the hex array positions
  // and, in the dictionary form below, the trailing space.
  EXPECT_EQ(tv.String(), "Field: 1 Pos: 2 Start: 3 End 4 ArrayPositions: []uint64{0x1, 0xff}");
  DictionaryRow d;
  d.term = "x";
  d.field = 2;
  d.count = 5;
  EXPECT_EQ(d.String(), "Dictionary Term: `x` Field: 2 Count: 5 ");
  TermFrequencyRow tf;
  tf.term = "x";
  tf.doc = "y";
  tf.field = 1;
  tf.freq = 2;
  tf.norm = 0.5f;
  EXPECT_EQ(tf.String(), "Term: `x` Field: 1 DocId: `y` Frequency: 2 Norm: 0.500000 Vectors: []");
  InternalRow i;
  i.key = "ab";
  i.val = "c";
  // Key and value are printed twice, as text and as hex bytes, so "ab" is followed by 61 62.
  EXPECT_EQ(i.String(), "InternalStore - Key: ab (61 62) Val: c (63)");
  StoredRow s;
  s.doc = "d";
  s.field = 1;
  s.arrayPositions = {1, 2};
  s.typ = 't';
  s.value = "v";
  EXPECT_EQ(s.String(), "Document: d Field 1, Array Positions: [1 2], Type: t Value: v");
}

}  // namespace
}  // namespace korvi::umbrana
