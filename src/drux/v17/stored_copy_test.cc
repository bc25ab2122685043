// Stored records read out of an opened segment file into a buffer are the
// bytes the mapping holds, on the licence texts and Debian copyright files
// of this system: record by record, and as byte ranges of every size.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "drux/v17/reader.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux/v17/test_build.h"
#include "drux/v17/test_docs.h"

namespace drux::v17 {
namespace {

using testing::Build;
using testing::kIS;
using testing::TestDoc;
using korvi::FieldIndexingOptions;

struct Stored {
  std::string field, value;
  std::vector<std::uint64_t> aps;
  bool operator==(const Stored&) const = default;
};

// Whole files, from a few bytes to tens of KiB: the records come in every
// size around the length first read for a record's header.
std::vector<std::pair<std::string, std::string>> RealFiles(std::size_t max) {
  std::vector<std::string> paths;
  for (const char* dir : {"/usr/share/common-licenses", "/usr/share/doc"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) paths.push_back(e.path());
      const auto copyright = e.path() / "copyright";
      if (e.is_directory() && std::filesystem::is_regular_file(copyright)) paths.push_back(copyright);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(p, ss.str());
    if (out.size() >= max) break;
  }
  return out;
}

std::vector<Stored> Visit(SegmentBase& seg, std::uint64_t d, bool by_copy) {
  std::vector<Stored> got;
  auto ctx = TakeVisitDocumentCtx();
  auto visit = [&](std::string_view f, std::uint8_t, std::string_view v, std::span<const std::uint64_t> aps) {
    got.push_back({std::string(f), std::string(v), std::vector<std::uint64_t>(aps.begin(), aps.end())});
    return true;
  };
  auto st = seg.VisitStoredFieldsWith(*ctx, d, visit, by_copy);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  ReturnVisitDocumentCtx(std::move(ctx));
  return got;
}

TEST(StoredCopyTest, RecordsCopiedFromTheFileAreTheMappedOnes) {
  const auto files = RealFiles(400);
  ASSERT_GT(files.size(), 20u);
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<TestDoc*> flat;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto d = std::make_unique<TestDoc>("doc" + std::to_string(i));
    d->Add("path", files[i].first, FieldIndexingOptions::kStoreField, {});
    d->Add("text", files[i].second, FieldIndexingOptions::kStoreField, {});
    if (i % 3 == 0) d->Add("note", files[i].second.substr(0, i % 40), FieldIndexingOptions::kStoreField, {}, {1, i});
    flat.push_back(d.get());
    docs.push_back(std::move(d));
  }
  auto built = Build(flat);
  ASSERT_TRUE(built);
  vesko::testing::TempDir dir;
  const std::string path = dir.path() / "real.dru";
  ASSERT_TRUE(built->Persist(path));
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  Segment& seg = **opened;
  SegmentBase& base = seg;
  ASSERT_TRUE(base.ReadsStoredByCopy());

  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    SCOPED_TRACE(d);
    const auto copied = Visit(seg, d, true);
    EXPECT_EQ(copied, Visit(seg, d, false));
    std::map<std::string, std::string> by_name;
    for (const auto& s : copied) by_name[s.field] = s.value;
    EXPECT_EQ(by_name["_id"], "doc" + std::to_string(d));
    EXPECT_EQ(by_name["text"], files[d].second);
    EXPECT_EQ(by_name["path"], files[d].first);
  }

  // Byte ranges appended to a buffer that already holds bytes, as the
  // in-place read gives them; a range past the end is cut at it.
  const std::string_view mem = seg.Mem();
  std::string copied = "kept";
  std::string mapped = "kept";
  std::uint64_t at = 0;
  for (std::size_t len : {0u, 1u, 7u, 20u, 21u, 333u, 4096u, 4097u, 70000u}) {
    for (std::uint64_t offset : {std::uint64_t{0}, at, mem.size() / 2, mem.size() - std::min<std::uint64_t>(len, 5),
                                 std::uint64_t{mem.size()}}) {
      SCOPED_TRACE(offset);
      SCOPED_TRACE(len);
      ASSERT_TRUE(base.CopyStoredBytes(offset, len, copied));
      ASSERT_TRUE(seg.SegmentBase::CopyStoredBytes(offset, len, mapped));
      ASSERT_EQ(copied.size(), mapped.size());
      ASSERT_TRUE(copied == mapped);
    }
    at = (at * 31 + len * 17 + 5) % mem.size();
  }
  EXPECT_EQ(copied.substr(0, 4), "kept");
  EXPECT_FALSE(base.CopyStoredBytes(mem.size() + 1, 1, copied));
  EXPECT_TRUE(seg.Close());
}

}  // namespace
}  // namespace drux::v17
