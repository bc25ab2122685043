/*
 * Checks the chunked streams byte by byte: the integer coder and its decoder, the content coder,
 * and the uvarint helpers beneath them. A test usually adds values in document order, closes the
 * coder, writes it into an in-memory `Out` and compares the bytes with a literal, with a second
 * coder or with a layout built by hand. The reuse tests run one coder through many configurations
 * next to a new one, so that state left over from an earlier run shows up as differing bytes.
 */
#include "drux/v17/chunk.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <utility>
#include <vector>

namespace drux::v17 {
namespace {

TEST(GetChunkSizeTest, Modes) {
  struct Case {
    std::uint32_t mode;
    std::uint64_t cardinality, docs;
    std::uint64_t want;
    std::string err;
  };
  // Mode 1026 gives 10000 / 3 = 3333, rounded down, for 3000 postings, and the whole segment for
  // 10. Mode 1025 switches between 1024 and 1025 postings, from one chunk over the segment to
  // chunks of 1024. Modes 7 and 1024 are themselves the size, even where the segment has just 5
  // documents. A size of zero is an error whether it comes from the mode or from an empty segment.
  const Case cases[] = {
      {1026, 3000, 10000, 3333, ""},
      {1026, 10, 10000, 10000, ""},
      {1025, 1024, 5000, 5000, ""},
      {1025, 1025, 5000, 1024, ""},
      {1024, 1, 5, 1024, ""},
      {7, 1, 5, 7, ""},
      {1025, 3, 0, 0, "chunk size is zero"},
      {1026, 3, 0, 0, "chunk size is zero"},
      {0, 3, 10, 0, "chunk size is zero"},
      {2000, 3, 10, 0, "unknown chunk mode 2000"},
  };
  for (const auto& c : cases) {
    auto got = GetChunkSize(c.mode, c.cardinality, c.docs);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.mode;
      EXPECT_EQ(*got, c.want) << c.mode << " " << c.cardinality;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Each member is built on the address of the one before it, so the declaration order has to stay,
// and an `Out` must not be copied or moved while in use.
struct Out {
  std::string bytes;
  StringSink sink{&bytes};
  CountHashWriter c{&sink};
  FileWriter w{&c};
};

TEST(ChunkedIntCoderTest, SkippedChunksHaveZeroLength) {
  Out o;
  ChunkedIntCoder coder(10, 39);  // 4 chunks
  coder.Add(25, {3});
  coder.Add(27, {4, 300});
  coder.Close();
  // Counts the values alone: 3 and 4 take a byte each and 300 takes two. The header is not part of
  // it.
  EXPECT_EQ(coder.BytesWritten(), 4u);
  auto n = coder.Write(o.w);
  ASSERT_TRUE(n);
  // The chunk count 4 comes first, then the cumulative ends 0, 0, 4, 4, then the values. Documents
  // 25 and 27 both fall in chunk 2, and a chunk without values repeats the end before it. That
  // makes 1 + 4 + 4 = 9 bytes.
  EXPECT_EQ(o.bytes, std::string("\x04\x00\x00\x04\x04\x03\x04\xac\x02", 9));
  EXPECT_EQ(*n, 9u);
}

TEST(ChunkedIntCoderTest, AddSizedEqualsLengthThenBytes) {
  const std::string long_bytes(200, 'x');  // a two-byte length
  Out a, b;
  ChunkedIntCoder one(10, 39), two(10, 39);
  // With chunks of 10 the documents fall in chunks 0, 0, 1 and 3, so a shared chunk, an empty
  // value and a skipped chunk are all covered.
  for (auto [doc, bytes] : std::vector<std::pair<std::uint64_t, std::string_view>>{
           {1, "ab"}, {2, ""}, {15, long_bytes}, {37, "z"}}) {
    one.AddSized(doc, bytes);
    two.Add(doc, {bytes.size()});
    two.AddBytes(doc, bytes);
  }
  one.Close();
  two.Close();
  EXPECT_EQ(one.BytesWritten(), two.BytesWritten());
  ASSERT_TRUE(one.Write(a.w));
  ASSERT_TRUE(two.Write(b.w));
  EXPECT_EQ(a.bytes, b.bytes);
}

// One coder serves every term of a field, its chunk size set anew for each:
// it must write what a new coder of that size writes, whatever the sizes
// and documents before. A body larger than a few hundred bytes goes out
// apart from its header and must read the same.
TEST(ChunkedIntCoderTest, ReusedAcrossChunkSizesWritesAsNew) {
  struct Term {
    std::uint64_t chunk_size;
    std::vector<std::uint64_t> docs;
  };
  std::vector<std::uint64_t> many;
  // Holds 34 documents, among them 96, whose payload is the long one, and 99, the last document
  // allowed.
  for (std::uint64_t d = 0; d < 100; d += 3) many.push_back(d);
  // The number of chunks goes 10, 1, 34, 10, 100, 15, 1, 15, growing and shrinking between terms,
  // so ends kept from a larger term would show in a smaller one.
  const std::vector<Term> terms = {
      {10, {25, 27}}, {100, {21, 50}}, {3, {0, 1, 2, 3, 8, 9}}, {10, {3}}, {1, {0, 5, 99}}, {7, many}, {100, many}, {7, {6, 7}},
  };
  ChunkedIntCoder reused(1024, 99);
  for (const Term& t : terms) {
    Out fresh_out, reused_out;
    ChunkedIntCoder fresh(t.chunk_size, 99);
    // The coder is emptied first and given its new size before the first document, because the
    // size decides which chunk a document lands in.
    reused.Reset();
    reused.SetChunkSize(t.chunk_size, 99);
    for (std::uint64_t d : t.docs) {
      // Document 96 occurs just in the terms that use `many`, and its 300 bytes push those bodies
      // past the size that goes out together with the header.
      const std::string payload(d == 96 ? 300 : 2, static_cast<char>('a' + d % 26));
      fresh.Add(d, {d, d * 1000});
      fresh.AddSized(d, payload);
      reused.Add(d, {d, d * 1000});
      reused.AddSized(d, payload);
    }
    fresh.Close();
    reused.Close();
    ASSERT_TRUE(fresh.Write(fresh_out.w));
    ASSERT_TRUE(reused.Write(reused_out.w));
    EXPECT_EQ(reused_out.bytes, fresh_out.bytes) << t.chunk_size;
    // The writer's count has to cover the bytes sent apart from the header too, as stream offsets
    // are taken from it.
    EXPECT_EQ(fresh_out.c.Count(), static_cast<std::int64_t>(fresh_out.bytes.size()));
  }
}

// Postings whose length-prefixed bytes already lie together write what
// adding them one by one writes, over chunk sizes that put them in one chunk
// or many, with a body past the size written with the header; counting
// other bytes than are placed fails rather than write a wrong stream.
TEST(ChunkedIntCoderTest, PlacedPostingsWriteAsAddedOnes) {
  std::vector<std::uint64_t> many;
  for (std::uint64_t d = 0; d < 100; d += 3) many.push_back(d);
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> terms = {
      {1024, {5}}, {10, {25, 27}}, {3, {0, 1, 2, 3, 8, 9}}, {7, many}, {100, many}};
  ChunkedIntCoder placed(1024, 99);
  for (const auto& [chunk_size, docs] : terms) {
    Out added_out, placed_out;
    ChunkedIntCoder added(chunk_size, 99);
    placed.Reset();
    placed.SetChunkSize(chunk_size, 99);
    std::string run;
    for (std::uint64_t d : docs) {
      // Payloads of 1 to 4 bytes, apart from the long one, keep the sizes uneven, so a wrong chunk
      // boundary changes the ends.
      const std::string payload(d == 96 ? 300 : 1 + d % 4, static_cast<char>('a' + d % 26));
      added.AddSized(d, payload);
      const std::size_t before = run.size();
      AppendUvarints(run, {payload.size()});
      run += payload;
      // The size passed includes the length prefix: 302 for the payload of 300 bytes, whose length
      // takes two.
      placed.AddPlaced(d, run.size() - before);
    }
    placed.PlaceBody(run);
    added.Close();
    placed.Close();
    ASSERT_TRUE(added.Write(added_out.w));
    ASSERT_TRUE(placed.Write(placed_out.w));
    EXPECT_EQ(placed_out.bytes, added_out.bytes) << chunk_size;
  }
  Out o;
  ChunkedIntCoder short_body(1024, 99);
  // Four bytes are counted but three are placed. The mismatch is reported by `Write`, not by the
  // calls before it.
  short_body.AddPlaced(3, 4);
  short_body.PlaceBody("abc");
  short_body.Close();
  EXPECT_FALSE(short_body.Write(o.w));
}

TEST(ChunkedIntCoderTest, EmptyCoderWritesNothingAtOffsetZero) {
  Out o;
  // Filler keeps a real stream away from offset 0, which `WriteAt` returns when there is nothing
  // to write. The decoder in turn takes offset 0 as no stream.
  ASSERT_TRUE(o.w.Write("pre"));
  ChunkedIntCoder coder(1024, 99);
  coder.Close();
  auto r = coder.WriteAt(o.w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(o.bytes, "pre");
  coder.Reset();
  coder.Add(1, {9});
  coder.Close();
  r = coder.WriteAt(o.w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 3u);
  // One chunk, its end 1 and the value 9.
  EXPECT_EQ(o.bytes.substr(3), std::string("\x01\x01\x09", 3));
}

TEST(ChunkedContentCoderTest, MetadataThenData) {
  // With `skip` set the values are stored as they are, otherwise compressed with snappy. The chunk
  // header in front of them is the same both ways.
  for (bool skip : {true, false}) {
    Out o;
    ChunkedContentCoder coder(1024, 2, &o.w, false, skip);
    ASSERT_TRUE(coder.Add(0, "a"));
    ASSERT_TRUE(coder.Add(2, "bc"));
    ASSERT_TRUE(coder.Close());
    ASSERT_TRUE(coder.Write());
    std::string data = "abc";
    if (!skip) {
      std::string c;
      snappy::Compress(data.data(), data.size(), &c);
      data = c;
    }
    // Two entries follow the count, each a document and the end of its value: 0 ends at 1 and 2
    // ends at 3. The ends count uncompressed bytes, so they do not depend on `skip`.
    std::string want = std::string("\x02\x00\x01\x02\x03", 5) + data;
    // The table has a single end, the size of the one chunk with its header: 5 + 3 = 8 when
    // uncompressed. A plain char serves as the uvarint because the size stays below 128.
    const auto len = static_cast<char>(want.size());
    want += std::string(1, len);
    // The stream closes with two big-endian 64-bit numbers, the byte length of the table and the
    // number of chunks, both 1 here.
    want += std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
    want += std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
    EXPECT_EQ(o.bytes, want) << skip;
  }
}

TEST(ChunkedContentCoderTest, OneDocumentPerChunkHasNoMetadata) {
  Out o;
  ChunkedContentCoder coder(1, 1, &o.w, false, true);
  ASSERT_TRUE(coder.Add(0, "x"));
  ASSERT_TRUE(coder.Add(1, "yz"));
  ASSERT_TRUE(coder.Close());
  ASSERT_TRUE(coder.Write());
  // The values lie side by side with no headers, and the table ends 1 and 3 alone separate them.
  // The table is 2 bytes long and describes 2 chunks.
  EXPECT_EQ(o.bytes, std::string("xyz\x01\x03", 5) + std::string("\0\0\0\0\0\0\0\x02", 8) +
                         std::string("\0\0\0\0\0\0\0\x02", 8));
}

// One coder serves field after field: restarted, it writes what a new coder
// would, whatever it held before (more chunks, other options, a chunk left
// unwritten).
TEST(ChunkedContentCoderTest, RestartedCoderWritesAsANewOne) {
  struct Run {
    std::uint64_t chunk_size, max_doc;
    bool skip;
    std::vector<std::pair<std::uint64_t, std::string>> values;
  };
  const std::string big(5000, 'q');
  // The first run spreads its documents over three chunks, the second has one, the third drops the
  // headers and the fourth compresses again, so each restart changes the shape or the options.
  const std::vector<Run> runs = {
      {1024, 3000, false, {{0, "alpha"}, {1500, big}, {2999, "omega"}}},
      {1024, 2, true, {{0, "a"}, {2, "bc"}}},
      {1, 1, true, {{0, "x"}, {1, "yz"}}},
      {1024, 5, false, {{4, big + "tail"}}},
  };
  ChunkedContentCoder reused;
  {
    // Left half done: values added, never closed or written.
    Out o;
    // This writer is gone after the block, so the next `Restart` has to replace it along with the
    // pending value.
    reused.Restart(1, 9, &o.w, false, false);
    ASSERT_TRUE(reused.Add(3, "stale"));
  }
  for (const Run& run : runs) {
    Out fresh_out, reused_out;
    ChunkedContentCoder fresh(run.chunk_size, run.max_doc, &fresh_out.w, false, run.skip);
    reused.Restart(run.chunk_size, run.max_doc, &reused_out.w, false, run.skip);
    for (const auto& [doc, v] : run.values) {
      ASSERT_TRUE(fresh.Add(doc, v));
      ASSERT_TRUE(reused.Add(doc, v));
    }
    ASSERT_TRUE(fresh.Close());
    ASSERT_TRUE(reused.Close());
    ASSERT_TRUE(fresh.Write());
    ASSERT_TRUE(reused.Write());
    EXPECT_EQ(reused_out.bytes, fresh_out.bytes) << run.chunk_size << " " << run.max_doc;
    EXPECT_EQ(reused.BytesWritten(), fresh.BytesWritten());
  }
}

// The chunk headers and the chunk table, numbers of one to three bytes,
// against the layout spelled out number by number: chunks of many entries,
// documents and offsets past 127 and 16383, empty chunks between, and one
// document per chunk (whose table has an end for every document).
TEST(ChunkedContentCoderTest, HeadersAndTableOfLongChunksAreTheLayout) {
  struct Case {
    std::uint64_t chunk_size, max_doc, step;
    std::size_t value_len;
  };
  // The steps choose the shape. Step 7 puts about 146 entries in a chunk. Step 2500 fills chunks
  // 0, 2, 4 and 7 of 9 and leaves the rest empty. The chunk size of 1 gives a table of 401 ends.
  // The last case has 1024 values of 300 bytes in one chunk, with ends up to 307200, which take
  // three bytes.
  const Case cases[] = {
      {1024, 5000, 1, 3}, {1024, 5000, 7, 40}, {1024, 9000, 2500, 1}, {1, 400, 3, 2}, {1024, 1023, 1, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunk_size << " " << c.max_doc << " " << c.step << " " << c.value_len);
    Out o;
    ChunkedContentCoder coder(c.chunk_size, c.max_doc, &o.w, false, true);
    std::string want, chunk_data;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> meta;
    // Chunks that receive no document keep length 0 and so repeat the previous end in the table.
    std::vector<std::uint64_t> lens(c.max_doc / c.chunk_size + 1, 0);
    std::uint64_t cur = 0;
    auto flush = [&] {
      std::string header;
      if (c.chunk_size != 1) {
        vesko::AppendUvarint(header, meta.size());
        for (const auto& [d, off] : meta) {
          vesko::AppendUvarint(header, d);
          vesko::AppendUvarint(header, off);
        }
      }
      want += header + chunk_data;
      lens[cur] = header.size() + chunk_data.size();
      meta.clear();
      chunk_data.clear();
    };
    for (std::uint64_t d = 0; d <= c.max_doc; d += c.step) {
      const std::string v(c.value_len, static_cast<char>('a' + d % 26));
      ASSERT_TRUE(coder.Add(d, v));
      // A document of a later chunk closes the current one. `flush` files its length under `cur`,
      // so `cur` may move on only afterwards.
      if (d / c.chunk_size != cur) {
        flush();
        cur = d / c.chunk_size;
      }
      chunk_data += v;
      // Recorded after the value is appended, so the number is where the value ends, not where it
      // starts.
      meta.emplace_back(d, chunk_data.size());
    }
    // No later document closes the last chunk, so it is flushed here, before the table is built
    // from `lens`.
    flush();
    ASSERT_TRUE(coder.Close());
    ASSERT_TRUE(coder.Write());
    std::string table;
    std::uint64_t end = 0;
    for (const std::uint64_t len : lens) {
      end += len;
      vesko::AppendUvarint(table, end);
    }
    want += table;
    vesko::AppendBE(want, static_cast<std::uint64_t>(table.size()));
    vesko::AppendBE(want, static_cast<std::uint64_t>(lens.size()));
    // Compared as a bool so that a failure prints two sizes and not streams of hundreds of
    // thousands of bytes.
    EXPECT_TRUE(o.bytes == want) << o.bytes.size() << " bytes against " << want.size();
  }
}

TEST(MemUvarintReaderTest, EndOverflowAndValues) {
  MemUvarintReader r(std::string_view("\xac\x02\x05", 3));
  EXPECT_EQ(*r.ReadUvarint(), 300u);
  EXPECT_EQ(r.Len(), 1u);
  r.SkipUvarint();
  // Reading at the very end gives 0 without an error, so a caller has to check `Len` to tell the
  // end from a stored zero.
  auto end = r.ReadUvarint();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // Nine bytes carry 63 bits, so the tenth may add a single bit. A tenth byte of 2 would need bit
  // 64.
  const std::string over = std::string(9, '\xff') + "\x02";
  MemUvarintReader o(over);
  auto bad = o.ReadUvarint();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "memUvarintReader overflow");

  // Data that ends inside a number is an error, unlike data that ends between two numbers.
  MemUvarintReader cut(std::string_view("\x80", 1));
  EXPECT_FALSE(cut.ReadUvarint());
}

TEST(ChunkedIntDecoderTest, RoundTripsAndRefusesMissingChunks) {
  Out o;
  ASSERT_TRUE(o.w.Write("p"));
  ChunkedIntCoder coder(10, 39);
  coder.Add(3, {7, 8});
  coder.Add(25, {300});
  coder.Close();
  auto at = coder.WriteAt(o.w);
  ASSERT_TRUE(at);
  ChunkedIntDecoder d;
  ASSERT_TRUE(d.Init(o.bytes, at->first, nullptr));
  EXPECT_EQ(d.NumChunks(), 4u);
  ASSERT_TRUE(d.LoadChunk(0));
  EXPECT_EQ(*d.ReadUvarint(), 7u);
  EXPECT_EQ(*d.ReadUvarint(), 8u);
  // Document 3 went to chunk 0 and document 25 to chunk 2, so chunk 1 exists but is empty: it
  // loads without error and reports nil.
  ASSERT_TRUE(d.LoadChunk(1));
  EXPECT_TRUE(d.IsNil());
  ASSERT_TRUE(d.LoadChunk(2));
  EXPECT_EQ(*d.ReadUvarint(), 300u);
  // Four chunks have the indexes 0 to 3, so 4 is the first one refused.
  auto bad = d.LoadChunk(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "tried to load freq chunk that doesn't exist 4/(4)");

  ChunkedIntDecoder none;
  ASSERT_TRUE(none.Init(o.bytes, 0, nullptr));
  // With no stream at offset 0 even a chunk number as high as 9 loads, as nil, so a caller needs
  // no special case.
  ASSERT_TRUE(none.LoadChunk(9));
  EXPECT_TRUE(none.IsNil());
}

// A damaged header is refused when the stream is opened, before any chunk
// is read: chunk ends that go backwards or past the data, more chunks than
// bytes, a header cut off, a stream starting beyond the data.
TEST(ChunkedIntDecoderTest, RefusesDamagedHeaders) {
  struct Case {
    const char* name;
    std::string bytes;  // the stream starts at offset 1
    std::string error;
  };
  // Each header passes the checks ahead of the one it is meant to fail. The backwards ends 5, 3
  // have 5 data bytes behind them, so size is not the fault. The ends 1, 9 rise but pass the 5
  // bytes. In the cut header the count 2 does not exceed the 2 bytes left, but those bytes form
  // one number, 129, and the second end is missing.
  const std::vector<Case> cases = {
      {"backwards", std::string("x\x02\x05\x03", 4) + std::string(5, '\0'),
       "chunk offsets decrease at chunk 1 of stream 1"},
      {"past the data", std::string("x\x02\x01\x09", 4) + std::string(5, '\0'), "chunks of stream 1 end past the data"},
      {"too many chunks", std::string("x\x7f\x01", 3), "chunk count 127 at 1 exceeds the data"},
      {"cut off", std::string("x\x02\x81\x01", 4), "chunked stream header at 1 cut off"},
  };
  for (const Case& c : cases) {
    ChunkedIntDecoder d;
    auto st = d.Init(c.bytes, 1, nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
  }
  ChunkedIntDecoder beyond;
  // The data has two bytes, so offset 2 is the first position past them.
  EXPECT_FALSE(beyond.Init("xy", 2, nullptr));
}

TEST(TotalUvarintBytesTest, CountsEveryValue) {
  const std::uint64_t aps[] = {1, 200};
  // The numbers 300, 305 and 200 take two bytes each and the other four take one, 10 in total. The
  // count of array positions is itself one of the values.
  EXPECT_EQ(TotalUvarintBytes(1, 2, 300, 305, 2, aps), 1u + 1 + 2 + 2 + 1 + 1 + 2);
}

TEST(AppendUvarintsTest, MatchesOneByOneEncoding) {
  // The values sit on both sides of the steps from one to two bytes and from two to three, with
  // zero and the ten-byte maximum at the ends.
  const std::vector<std::uint64_t> values = {0, 1, 127, 128, 300, 16383, 16384, std::uint64_t{1} << 35,
                                             ~std::uint64_t{0}};
  std::string want = "prefix";
  for (std::uint64_t v : values) vesko::AppendUvarint(want, v);
  std::string got = "prefix";
  AppendUvarints(got, values);
  EXPECT_EQ(got, want);
  // An empty list leaves the string as it was, and the call after it shows that appending goes on
  // from the existing end.
  AppendUvarints(got, {});
  EXPECT_EQ(got, want);
  AppendUvarints(got, {5, 130});
  EXPECT_EQ(got, want + "\x05\x82\x01");
}

}  // namespace
}  // namespace drux::v17
