/*
 * Checks the byte layout, counts and checksums of the writer classes against hand-written hex and
 * zlib's crc32. In-memory sinks sit under a CountHashWriter, and one of them can refuse writes, so
 * the tests see when bytes are passed on as well as which. The array tests put a FileWriter on
 * top, and their expected padding depends on the position the counting writer has already reached.
 */
#include "drux/v17/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace drux::v17 {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(CountHashWriterTest, CountsAndChecksumsLikeZlib) {
  std::string out;
  StringSink sink(&out);
  CountHashWriter c(&sink);
  ASSERT_TRUE(c.Write("hello "));
  ASSERT_TRUE(c.Write("world"));
  EXPECT_EQ(c.Count(), 11);
  EXPECT_EQ(out, "hello world");
  EXPECT_EQ(c.Sum32(), crc32(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));
}

// A sink that records every write it receives and can be made to fail.
class RecordingSink final : public Sink {
 public:
  // A refused write leaves no record. Accepted ones are kept apart, so a test can tell that
  // nothing has been passed on yet.
  vesko::Status Write(std::string_view bytes) override {
    if (fail) return vesko::Fail("disk full");
    writes.emplace_back(bytes);
    return vesko::Ok();
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  bool fail = false;
};

std::uint32_t Crc(std::string_view s, std::uint32_t seed = 0) {
  return static_cast<std::uint32_t>(crc32(seed, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The writer starts 7 bytes into the buffer, and neither Count nor Sum32 takes in those 7.
TEST(CountHashWriterTest, BufferFormChecksumsOnlyItsOwnBytes) {
  PageBytes out;
  out.append("earlier");
  CountHashWriter c(&out);
  ASSERT_TRUE(c.Write("hello "));
  ASSERT_TRUE(c.Write("world"));
  EXPECT_EQ(std::string_view(out), "earlierhello world");
  EXPECT_EQ(c.Count(), 11);
  EXPECT_EQ(c.Sum32(), Crc("hello world"));
  ASSERT_TRUE(c.Flush());  // nothing to pass on
  EXPECT_EQ(c.Sum32(), Crc("hello world"));
}

TEST(CountHashWriterTest, BufferedFormPassesBlocksOnAndChecksumsAll) {
  RecordingSink sink;
  CountHashWriter c(&sink, CountHashWriter::Buffered{8});
  ASSERT_TRUE(c.Write("abc"));
  ASSERT_TRUE(c.Write("def"));
  EXPECT_TRUE(sink.writes.empty());  // below the block size
  EXPECT_EQ(c.Sum32(), Crc("abcdef"));
  // The 6 bytes held plus these 2 reach the block size of 8, which triggers the flush inside
  // Write.
  ASSERT_TRUE(c.Write("gh"));  // fills a block
  EXPECT_EQ(sink.All(), "abcdefgh");
  const std::string big(20, 'z');
  ASSERT_TRUE(c.Write("i"));
  ASSERT_TRUE(c.Write(big));  // a large block goes on after what was gathered
  EXPECT_EQ(sink.All(), "abcdefghi" + big);
  ASSERT_TRUE(c.Write("jk"));
  // 8 + 1 + 20 + 2: the last 2 are counted and checksummed though still held back.
  EXPECT_EQ(c.Count(), 31);
  EXPECT_EQ(c.Sum32(), Crc("abcdefghi" + big + "jk"));
  ASSERT_TRUE(c.Flush());
  EXPECT_EQ(sink.All(), "abcdefghi" + big + "jk");
  EXPECT_EQ(c.Sum32(), Crc(sink.All()));
}

TEST(CountHashWriterTest, BufferedFormReportsSinkFailure) {
  RecordingSink sink;
  CountHashWriter c(&sink, CountHashWriter::Buffered{4});
  ASSERT_TRUE(c.Write("ab"));
  sink.fail = true;
  // 2 + 2 reaches the block size of 4, so Write itself flushes and returns the sink's error. With
  // a block size of 64 below, the failure shows only at Flush.
  EXPECT_FALSE(c.Write("cd"));  // the block that fills up cannot go on
  RecordingSink sink2;
  CountHashWriter d(&sink2, CountHashWriter::Buffered{64});
  ASSERT_TRUE(d.Write("ab"));
  sink2.fail = true;
  EXPECT_FALSE(d.Flush());
}

struct AlignedCase {
  std::size_t start;  // bytes already written
  std::vector<std::uint64_t> values;
  std::string expect_hex;  // bytes written by the array
};

TEST(AlignedArrayTest, Uint64Layout) {
  const AlignedCase cases[] = {
      // Length 16 at 13, pad byte 1 at 14, one zero, payload at 16.
      {13, {1, 2}, "10" "01" "00" "0100000000000000" "0200000000000000"},
      // Pad byte on a position 7 mod 8: value 0, no zero bytes.
      {6, {5}, "08" "00" "0500000000000000"},
      // Empty array: length 0, pad byte and its zeros, no payload.
      {0, {}, "00" "06" "000000000000"},
  };
  for (const auto& tc : cases) {
    std::string out(tc.start, 'x');
    StringSink sink(&out);
    CountHashWriter c(&sink);
    // Moves the writer's count to tc.start, from which the pad is worked out. The prefix is now in
    // `out` twice, so the erase drops one copy.
    ASSERT_TRUE(c.Write(std::string(tc.start, 'x')));
    out.erase(0, tc.start);
    FileWriter w(&c);
    auto n = w.WriteUint64Array(tc.values);
    ASSERT_TRUE(n);
    EXPECT_EQ(Hex(out.substr(tc.start)), tc.expect_hex) << tc.start;
    EXPECT_EQ(*n, tc.expect_hex.size() / 2);
    // The count less the payload is where the payload starts; in the first case 32 - 16 = 16.
    EXPECT_EQ((c.Count() - static_cast<std::int64_t>(tc.values.size() * 8)) % 8, 0);
  }
}

TEST(AlignedArrayTest, Uint32AlignsToFour) {
  std::string out;
  StringSink sink(&out);
  CountHashWriter c(&sink);
  ASSERT_TRUE(c.Write("x"));
  FileWriter w(&c);
  const std::uint32_t v[] = {7};
  ASSERT_TRUE(w.WriteUint32Array(v));
  // After x at 0 and the length at 1, the pad byte at 2 holds 1, so one zero brings the payload to
  // 4.
  EXPECT_EQ(Hex(out), "78" "04" "01" "00" "07000000");
}

TEST(AlignedArrayTest, ArrayWithOffsetsStoresCumulativeEnds) {
  std::string out;
  StringSink sink(&out);
  CountHashWriter c(&sink);
  FileWriter w(&c);
  const std::string elems[] = {"ab", "", "cde"};
  ASSERT_TRUE(w.WriteArrayWithOffsets(elems));
  // Three ends take 24 bytes, hex 18. They are 2, 2 and 5: the empty element repeats the end
  // before it. The data length 5 and the joined bytes follow without padding.
  EXPECT_EQ(Hex(out), "18" "06" "000000000000" "0200000000000000" "0200000000000000" "0500000000000000" "05" "6162636465");
}

TEST(FileReaderTest, IdWithoutReaderHookIsRefused) {
  auto ok = FileReader::New("", "");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->has_processor());
  auto bad = FileReader::New("enc1", "path");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "reader callback id enc1 provided but no ReaderHook is set");
}

}  // namespace
}  // namespace drux::v17
