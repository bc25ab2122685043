#include "drux/v17/segment.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/resident.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/merge.h"
#include "drux/v17/test_build.h"
#include "drux/v17/test_docs.h"

namespace drux::v17 {
namespace {

using testing::Build;
using testing::TestDoc;

using vesko::testing::ResidentBytes;

// Documents of random letters, `each` bytes of stored body apiece: they
// compress little, so the file is about as large as their sum.
struct BigDocs {
  BigDocs(int n, std::size_t each, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int d = 0; d < n; ++d) {
      auto doc = std::make_unique<TestDoc>(fmt::format("d{}-{}", seed, d));
      std::string value(each, ' ');
      for (char& c : value) c = static_cast<char>('a' + rng() % 26);
      bodies.push_back(value);
      doc->Add("body", std::move(value), testing::kIS, {"w" + std::to_string(d % 7)});
      docs.push_back(std::move(doc));
    }
  }
  std::unique_ptr<Segment> PersistAndOpen(const std::string& path) const {
    std::vector<TestDoc*> in;
    for (const auto& d : docs) in.push_back(d.get());
    auto sb = Build(in);
    if (sb == nullptr) return nullptr;
    auto st = sb->Persist(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto s = Open(path);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<std::string> bodies;
};

// Every stored body reads back as written.
void ExpectBodies(Segment& seg, const BigDocs& want) {
  ASSERT_EQ(seg.Count(), want.bodies.size());
  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    std::string body;
    ASSERT_TRUE(seg.VisitStoredFields(d, [&](std::string_view f, std::uint8_t, std::string_view v, auto) {
      if (f == "body") body = v;
      return true;
    }));
    EXPECT_EQ(body, want.bodies[d]) << "document " << d;
  }
}

void FlipByte(const std::string& path, std::uint64_t at) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  c = static_cast<char>(c ^ 0x20);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

// A checksum pass reads the file, not the mapping: it maps nothing into the
// process, and pages let go of are read again on use.
TEST(SegmentTest, VerifyAndReleaseLeaveNothingResidentAndReadsStillWork) {
  const BigDocs docs(24, 128 << 10, 1);  // about 3 MiB
  vesko::testing::TempDir dir;
  auto seg = docs.PersistAndOpen(dir.path() / "a.dru");
  ASSERT_NE(seg, nullptr);
  ASSERT_GT(seg->FileSize(), std::uint64_t{2} << 20);
  const void* start = seg->Data().data();

  seg->ReleaseResidentPages();
  EXPECT_EQ(ResidentBytes(start), 0u);
  ASSERT_TRUE(seg->Verify());
  EXPECT_EQ(ResidentBytes(start), 0u) << "the checksum pass mapped pages of the file";

  // Stored records are read from the file; a pass through the mapping (as
  // a merge reads its inputs) makes the pages resident.
  ExpectBodies(*seg, docs);
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < seg->Data().size(); at += 4096) sum += static_cast<unsigned char>(seg->Data()[at]);
  EXPECT_GT(sum, 0u);
  EXPECT_GT(ResidentBytes(start), std::uint64_t{1} << 20);
  seg->ReleaseResidentPages();
  EXPECT_EQ(ResidentBytes(start), 0u);
  ExpectBodies(*seg, docs);
  EXPECT_TRUE(seg->Verify());
  EXPECT_TRUE(seg->Close());
  seg->ReleaseResidentPages();  // closed: nothing to let go of
}

// A flipped byte anywhere before the stored checksum, or in it, is caught,
// in the first and in a later piece of the read, by the open segment and by
// the check of the file alone.
TEST(SegmentTest, VerifyCatchesAFlippedByteInEveryPiece) {
  const BigDocs docs(20, 128 << 10, 2);
  vesko::testing::TempDir dir;
  const std::string path = dir.path() / "a.dru";
  auto seg = docs.PersistAndOpen(path);
  ASSERT_NE(seg, nullptr);
  const std::uint64_t size = seg->FileSize();
  ASSERT_GT(size, std::uint64_t{2} << 20);
  ASSERT_TRUE(seg->Verify());
  ASSERT_TRUE(VerifyFile(path));
  // The open segment compares with the checksum it read at open; the stored
  // one damaged later is for the check of the file to see.
  struct Case {
    std::uint64_t at;
    bool segment_sees;
  };
  const Case cases[] = {{0, true},
                        {(std::uint64_t{1} << 20) - 1, true},
                        {std::uint64_t{1} << 20, true},
                        {(std::uint64_t{3} << 19) + 5, true},
                        {size - 5, true},
                        {size - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("byte {} of {}", c.at, size));
    FlipByte(path, c.at);
    if (c.segment_sees) {
      auto got = seg->Verify();
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("checksum"), std::string::npos) << got.error().text();
    }
    EXPECT_FALSE(VerifyFile(path));
    FlipByte(path, c.at);
    EXPECT_TRUE(seg->Verify());
    EXPECT_TRUE(VerifyFile(path));
  }
  EXPECT_TRUE(seg->Close());
  EXPECT_FALSE(seg->Verify());
}

TEST(SegmentTest, VerifyFileRefusesWhatIsNoSegmentFile) {
  vesko::testing::TempDir dir;
  const std::string short_file = dir.path() / "short.dru";
  std::ofstream(short_file) << "tiny";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {short_file, "shorter than its footer"},
      {dir.path() / "missing.dru", "open segment file"},
  };
  for (const Case& c : cases) {
    auto got = VerifyFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
}

// A merge reads its inputs whole; afterwards the process holds none of their
// pages, and they still answer for the searches that hold them.
TEST(SegmentTest, MergeLetsGoOfItsInputsPages) {
  const BigDocs a(12, 128 << 10, 3);
  const BigDocs b(12, 128 << 10, 4);
  vesko::testing::TempDir dir;
  auto sa = a.PersistAndOpen(dir.path() / "a.dru");
  auto sb = b.PersistAndOpen(dir.path() / "b.dru");
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  std::vector<segment::Segment*> segs = {sa.get(), sb.get()};
  std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  vesko::CancelSource never;
  auto merged = Merge(segs, drops, dir.path() / "m.dru", never.token(), nullptr);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(ResidentBytes(sa->Data().data()), 0u);
  EXPECT_EQ(ResidentBytes(sb->Data().data()), 0u);
  ExpectBodies(*sa, a);
  ExpectBodies(*sb, b);
  auto out = Open(dir.path() / "m.dru");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE((*out)->Verify());
  EXPECT_EQ((*out)->Count(), 24u);
  EXPECT_TRUE(sa->Close());
  EXPECT_TRUE(sb->Close());
  EXPECT_TRUE((*out)->Close());
}

// `a` and `b` persisted into files of their own and merged into a third,
// opened in `out`. A merge writes in small blocks of the page cache, where
// a persisted file may sit in blocks as large as itself.
void PersistAndMerge(const BigDocs& a, const BigDocs& b, const vesko::testing::TempDir& dir,
                     std::unique_ptr<Segment>& sa, std::unique_ptr<Segment>& sb, std::unique_ptr<Segment>& out) {
  sa = a.PersistAndOpen(dir.path() / "a.dru");
  sb = b.PersistAndOpen(dir.path() / "b.dru");
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  std::vector<segment::Segment*> segs = {sa.get(), sb.get()};
  std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  vesko::CancelSource never;
  ASSERT_TRUE(Merge(segs, drops, dir.path() / "m.dru", never.token(), nullptr));
  auto opened = Open(dir.path() / "m.dru");
  ASSERT_TRUE(opened) << opened.error().text();
  out = std::move(*opened);
}

// The stored "body" of document `d`, or nothing when it cannot be read.
std::optional<std::string> BodyOf(Segment& m, std::uint64_t d) {
  std::string body;
  auto read = m.VisitStoredFields(d, [&](std::string_view f, std::uint8_t, std::string_view v, auto) {
    if (f == "body") body = v;
    return true;
  });
  if (!read) return std::nullopt;
  return body;
}

// A merged file just written is still in the page cache; reading one
// record of it maps that record's neighbourhood into the process, not the
// megabytes around it that the merge wrote at once.
TEST(SegmentTest, ReadingAMergedFileMapsLittleAroundWhatIsRead) {
  const BigDocs a(16, 128 << 10, 5);
  const BigDocs b(16, 128 << 10, 6);
  vesko::testing::TempDir dir;
  std::unique_ptr<Segment> sa, sb, out;
  ASSERT_NO_FATAL_FAILURE(PersistAndMerge(a, b, dir, sa, sb, out));
  Segment& m = *out;
  ASSERT_GT(m.FileSize(), std::uint64_t{4} << 20);
  const std::optional<std::string> body = BodyOf(m, 11);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, a.bodies[11]);
  // What opening reads, the record itself (128 KiB, little compressed) and
  // a block on each side: well under a quarter of the file.
  EXPECT_LE(ResidentBytes(m.Data().data()), std::uint64_t{1} << 20) << "of a file of " << m.FileSize();
  EXPECT_TRUE(m.Close());
  EXPECT_TRUE(sa->Close());
  EXPECT_TRUE(sb->Close());
}

// Stored records are read from the file, not through the mapping: reading
// every document's fields and id, forwards and then backwards, gives what
// was written and leaves only the stored index and what opening read
// resident.
TEST(SegmentTest, ReadingStoredDocumentsLeavesTheirPagesOutOfTheProcess) {
  const BigDocs a(1000, 2 << 10, 7);
  const BigDocs b(1000, 2 << 10, 8);
  vesko::testing::TempDir dir;
  std::unique_ptr<Segment> sa, sb, out;
  ASSERT_NO_FATAL_FAILURE(PersistAndMerge(a, b, dir, sa, sb, out));
  Segment& m = *out;
  ASSERT_GT(m.FileSize(), std::uint64_t{3} << 20);
  std::vector<std::uint64_t> order;
  for (std::uint64_t d = 0; d < m.Count(); ++d) order.push_back(d);
  for (std::uint64_t d = m.Count(); d-- > 0;) order.push_back(d);
  for (const std::uint64_t d : order) {
    const std::optional<std::string> body = BodyOf(m, d);
    ASSERT_TRUE(body) << "document " << d;
    ASSERT_EQ(*body, d < 1000 ? a.bodies[d] : b.bodies[d - 1000]) << "document " << d;
    auto id = m.DocID(d);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_EQ(*id, d < 1000 ? fmt::format("d7-{}", d) : fmt::format("d8-{}", d - 1000));
  }
  EXPECT_LE(ResidentBytes(m.Data().data()), std::uint64_t{512} << 10) << "of a file of " << m.FileSize();
  EXPECT_TRUE(m.Close());
  EXPECT_TRUE(sa->Close());
  EXPECT_TRUE(sb->Close());
}

}  // namespace
}  // namespace drux::v17
