/*
 * Writes aligned arrays with `FileWriter` into a string, lays the bytes at a chosen address and
 * reads them back through `ReadUint64Array`, `ReadUint32Array`, `ReadOffsetsArray` and
 * `ReadArrayWithOffsets`. The filler written before an array sets its file offset and so its
 * padding, while the skew of the buffer decides whether the reader can use the bytes in place or
 * has to copy them. Further tests feed cut and malformed bytes, and a reader whose processor
 * changes the payload. The buffer has to outlive the array read from it, since in-place values
 * point into it.
 */
#include "drux/v17/aligned.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drux::v17 {
namespace {

// A buffer whose first byte lies at an address that is 8-aligned plus `skew`,
// holding `bytes`.
class Skewed {
 public:
  // For n bytes, n / 8 + 2 words hold at least n + 9 bytes, so skews from 0 to 7 fit. With 32
  // bytes that is 6 words, or 48 bytes. Allocating words rather than chars is what makes the start
  // 8-aligned.
  Skewed(std::string_view bytes, std::size_t skew) : mem_(new std::uint64_t[bytes.size() / 8 + 2]) {
    char* p = reinterpret_cast<char*>(mem_.get()) + skew;
    std::memcpy(p, bytes.data(), bytes.size());
    view_ = std::string_view(p, bytes.size());
  }
  std::string_view view() const { return view_; }

 private:
  std::unique_ptr<std::uint64_t[]> mem_;
  std::string_view view_;
};

// The tests pass this reader as a temporary, gone once the read returns. In-place values survive
// that because they point at the segment bytes.
FileReader PlainReader() { return *FileReader::New("", ""); }

// Writes `prefix` bytes of filler, then what `write` writes.
template <class F>
std::string Written(std::size_t prefix, F write) {
  std::string out;
  StringSink sink(&out);
  CountHashWriter c(&sink);
  FileWriter w(&c);
  EXPECT_TRUE(w.Write(std::string(prefix, 'x')));
  // An ASSERT inside the callback leaves just the callback, so the test goes on with whatever
  // bytes were written until then.
  write(w);
  return out;
}

TEST(AlignedArrayTest, LayoutAtThirteenAndReadInPlace) {
  const std::vector<std::uint64_t> values = {0x0102030405060708, 42};
  const std::string out = Written(13, [&](FileWriter& w) { ASSERT_TRUE(w.WriteUint64Array(values)); });
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[13], 16);  // payload length
  EXPECT_EQ(out[14], 1);   // pad byte
  EXPECT_EQ(out[15], 0);
  EXPECT_EQ(static_cast<std::uint8_t>(out[16]), 0x08);  // little-endian

  // With skew 0 a file offset and its address agree modulo 8, so the payload at offset 16 is
  // aligned. Taking `substr(13)` moves the start of the view but not the bytes.
  Skewed mem(out, 0);
  WordArray<std::uint64_t> a;
  auto used = ReadUint64Array(PlainReader(), mem.view().substr(13), &a);
  ASSERT_TRUE(used) << used.error().text();
  // One length byte, one pad byte, one zero byte and 16 payload bytes; the 13 filler bytes are not
  // counted.
  EXPECT_EQ(*used, 19u);
  EXPECT_TRUE(a.in_place());
  EXPECT_EQ(a.values().data(), reinterpret_cast<const std::uint64_t*>(mem.view().data() + 16));
  EXPECT_EQ(std::vector<std::uint64_t>(a.values().begin(), a.values().end()), values);
}

TEST(AlignedArrayTest, PadByteOnLastSlotIsZero) {
  const std::vector<std::uint32_t> values = {7, 8, 9};
  // Length uvarint at 2, pad byte at 3 (3 mod 4): no zero bytes.
  const std::string out = Written(2, [&](FileWriter& w) { ASSERT_TRUE(w.WriteUint32Array(values)); });
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out.size(), 4u + 12u);
  WordArray<std::uint32_t> a;
  Skewed mem(out, 0);
  ASSERT_TRUE(ReadUint32Array(PlainReader(), mem.view().substr(2), &a));
  EXPECT_EQ(std::vector<std::uint32_t>(a.values().begin(), a.values().end()), values);
}

TEST(AlignedArrayTest, EmptyArrayConsumesItsPadding) {
  const std::string out = Written(5, [&](FileWriter& w) { ASSERT_TRUE(w.WriteUint64Array({})); });
  WordArray<std::uint64_t> a;
  // The unaligned string will do here: there are no words to load, and what matters is that the
  // padding is still consumed, or a following array would be read from the wrong byte.
  auto used = ReadUint64Array(PlainReader(), std::string_view(out).substr(5), &a);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, out.size() - 5);
  EXPECT_EQ(a.size(), 0u);
}

// When the payload's address is not a multiple of the word size (a buffer
// the segment was copied into), the values are loaded into a copy.
TEST(AlignedArrayTest, MisalignedPayloadIsCopied) {
  const std::vector<std::uint64_t> values = {1, 2, 3, ~std::uint64_t{0}};
  const std::string out = Written(0, [&](FileWriter& w) { ASSERT_TRUE(w.WriteUint64Array(values)); });
  // The length at 0, the pad byte at 1 and six zero bytes put the payload at 8, so its address is
  // off by exactly the skew. Skew 4 would suit 32-bit words but not the 64-bit ones read here.
  for (std::size_t skew : {1, 3, 4}) {
    Skewed mem(out, skew);
    WordArray<std::uint64_t> a;
    ASSERT_TRUE(ReadUint64Array(PlainReader(), mem.view(), &a));
    EXPECT_FALSE(a.in_place());
    EXPECT_EQ(std::vector<std::uint64_t>(a.values().begin(), a.values().end()), values) << skew;
  }
}

TEST(AlignedArrayTest, ArrayWithOffsetsKeepsEmptyElements) {
  const std::vector<std::string> elems = {"ab", "", "cde"};
  const std::string out = Written(3, [&](FileWriter& w) { ASSERT_TRUE(w.WriteArrayWithOffsets(elems)); });
  Skewed mem(out, 0);
  OffsetsArray a;
  auto used = ReadOffsetsArray(PlainReader(), mem.view().substr(3), false, &a);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(*used, out.size() - 3);
  // An empty element repeats the end before it: "ab" ends at 2, "" at 2 again and "cde" at 5.
  EXPECT_EQ(std::vector<std::uint64_t>(a.ends.values().begin(), a.ends.values().end()),
            (std::vector<std::uint64_t>{2, 2, 5}));
  std::vector<std::string> got;
  ASSERT_TRUE(ReadArrayWithOffsets(PlainReader(), mem.view().substr(3), &got));
  EXPECT_EQ(got, elems);
}

TEST(AlignedArrayTest, EmptyDataBlock) {
  // Elements that are all empty give the ends 0, 0 and a data length of 0. The strict reader
  // rejects that block, while the lenient one still yields each element as an empty string.
  const std::vector<std::string> elems = {"", ""};
  const std::string out = Written(0, [&](FileWriter& w) { ASSERT_TRUE(w.WriteArrayWithOffsets(elems)); });
  std::vector<std::string> got;
  auto r = ReadArrayWithOffsets(PlainReader(), out, &got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read array length is 0");
  OffsetsArray a;
  auto lenient = ReadOffsetsArray(PlainReader(), out, true, &a);
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(*lenient, out.size());
  EXPECT_EQ(OffsetsElement(a, 1), "");
}

TEST(AlignedArrayTest, DamagedArraysAreRefused) {
  const std::string good = Written(0, [&](FileWriter& w) { ASSERT_TRUE(w.WriteUint64Array({{5, 6}})); });
  // Every cut of the array fails without reading past the cut.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The full array takes 24 bytes: length, pad byte, six zeros and two words. The cuts therefore
    // end before the length, before the pad byte, within the padding and within the payload.
    const std::string cut = good.substr(0, n);
    WordArray<std::uint64_t> a;
    EXPECT_FALSE(ReadUint64Array(PlainReader(), cut, &a)) << n;
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks one rule and keeps the others. The pad byte 9 is followed by 17 bytes,
  // enough for 9 zeros and the 8-byte payload, so its value alone is at fault. The partial word
  // has its 5 bytes present. Eleven continuation bytes exceed the ten that a 64-bit uvarint can
  // take.
  const Case cases[] = {
      {"pad above word size", std::string("\x08\x09", 2) + std::string(17, '\0')},
      {"length beyond the data", std::string("\x7f\x00", 2) + std::string(8, '\0')},
      {"partial word", std::string("\x05\x00", 2) + std::string(5, '\0')},
      {"unterminated length", std::string(11, '\xff')},
  };
  for (const auto& c : cases) {
    WordArray<std::uint64_t> a;
    EXPECT_FALSE(ReadUint64Array(PlainReader(), c.bytes, &a)) << c.name;
  }
  // End offsets that decrease or pass the data block.
  for (const std::vector<std::uint64_t>& ends : {std::vector<std::uint64_t>{3, 2}, std::vector<std::uint64_t>{1, 9}}) {
    // The data block is 4 bytes long, so 3, 2 fails for going backwards and 1, 9 for passing the
    // block.
    std::string bytes = Written(0, [&](FileWriter& w) {
      ASSERT_TRUE(w.WriteUint64Array(ends));
      ASSERT_TRUE(w.WriteUvarint(4));
      ASSERT_TRUE(w.Write("abcd"));
    });
    OffsetsArray a;
    EXPECT_FALSE(ReadOffsetsArray(PlainReader(), bytes, true, &a)) << ends[0] << "," << ends[1];
  }
}

// With a reader processor the payload is what it returns, decoded into a
// copy; its errors come back unchanged.
TEST(AlignedArrayTest, ReaderProcessorIsApplied) {
  auto reverse = [](std::string_view s) { return std::string(s.rbegin(), s.rend()); };
  std::string out;
  {
    StringSink sink(&out);
    CountHashWriter c(&sink);
    FileWriter w(&c, "rev", reverse);
    ASSERT_TRUE(w.WriteUint32Array({{1, 2, 3}}));
    ASSERT_TRUE(w.WriteArrayWithOffsets({{"xy", "z"}}));
  }
  // The processor refers to `reverse` in the test body and not to the hook, so it keeps working
  // once the hook is cleared.
  SetReaderHook([&](std::string_view id, std::string_view) -> vesko::Result<ReaderProcessor> {
    if (id != "rev") return vesko::Fail("unknown id");
    return ReaderProcessor([&](std::string_view s) -> vesko::Result<std::string> {
      if (s == "boom") return vesko::Fail("processor failed");
      return reverse(s);
    });
  });
  auto reader = FileReader::New("rev", "");
  // The hook outlasts a single reader, so it is cleared before the first assertion that could
  // leave the test early.
  SetReaderHook(nullptr);
  ASSERT_TRUE(reader);
  WordArray<std::uint32_t> a;
  auto used = ReadUint32Array(*reader, out, &a);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_FALSE(a.in_place());
  EXPECT_EQ(std::vector<std::uint32_t>(a.values().begin(), a.values().end()), (std::vector<std::uint32_t>{1, 2, 3}));
  std::vector<std::string> elems;
  // The second array starts right where the first one ended, at the count the first read returned.
  ASSERT_TRUE(ReadArrayWithOffsets(*reader, std::string_view(out).substr(*used), &elems));
  EXPECT_EQ(elems, (std::vector<std::string>{"xy", "z"}));

  // Four bytes make one whole 32-bit word and the pad byte is 0, so the layout is valid and the
  // error can come from the processor alone.
  const std::string boom = std::string("\x04\x00", 2) + "boom";
  WordArray<std::uint32_t> b;
  auto failed = ReadUint32Array(*reader, boom, &b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "processor failed");
}

}  // namespace
}  // namespace drux::v17
