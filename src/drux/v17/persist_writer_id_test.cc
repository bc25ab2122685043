// Persisting an in-memory segment while the writer hook names another
// writer id than the one the segment was built under.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "drux/v17/segment.h"
#include "drux/v17/test_build.h"

namespace drux::v17 {
namespace {

using testing::Build;
using testing::kIS;
using testing::TestDoc;

// XOR with a fixed byte is its own inverse, so one function serves both hooks: 'a' (0x61) becomes
// 0x3B, and a second pass gives 0x61 again.
std::string Flip(std::string_view data) {
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

// Holds both hooks for one scope. The destructor clears them even when a failed ASSERT returns
// early, so that later tests do not run under them.
class HookGuard {
 public:
  HookGuard() {
    SetWriterHook([](std::string_view) -> vesko::Result<WriterHookResult> {
      return WriterHookResult{"ab", [](std::string_view d) { return Flip(d); }};
    });
    SetReaderHook([](std::string_view id, std::string_view) -> vesko::Result<ReaderProcessor> {
      if (id == "ab") return ReaderProcessor([](std::string_view d) -> vesko::Result<std::string> { return Flip(d); });
      // Any id other than "ab" gets a null processor, not an error.
      return ReaderProcessor(nullptr);
    });
  }
  ~HookGuard() {
    SetWriterHook(nullptr);
    SetReaderHook(nullptr);
  }
};

TEST(PersistWriterIdTest, ForeignWriterIdRewritesTheSegmentKeepingItsDocuments) {
  TestDoc a("alpha"), b("beta"), c("gamma");
  a.Add("body", "red fox", kIS, {"red", "fox"});
  b.Add("body", "blue fox", kIS, {"blue", "fox"});
  c.Add("body", "green owl", kIS, {"green", "owl"});
  auto sb = Build({&a, &b, &c});
  ASSERT_TRUE(sb);
  // Build ran before the hooks were set, so the segment carries the empty id. Setting them first
  // would take away the mismatch under test.
  ASSERT_EQ(sb->CallbackId(), "");

  HookGuard hooks;
  vesko::testing::TempDir dir;
  const std::string path = dir.path().string() + "/000000000001.dru";
  auto st = sb->Persist(path);
  ASSERT_TRUE(st) << st.error().text();

  // The hooks must still be in place here, because the reader hook supplies the Flip that undoes
  // the writer's.
  auto opened = OpenUsing(path, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  Segment& seg = **opened;
  EXPECT_EQ(seg.CallbackId(), "ab");
  ASSERT_EQ(seg.Count(), 3u);
  const std::vector<std::string> ids = {"alpha", "beta", "gamma"};
  for (std::uint64_t d = 0; d < 3; ++d) {
    EXPECT_EQ(*seg.DocID(d), ids[d]) << d;
    std::string body;
    ASSERT_TRUE(seg.VisitStoredFields(d, [&](std::string_view f, std::uint8_t, std::string_view v, auto) {
      if (f == "body") body.assign(v);
      return true;
    }));
    EXPECT_FALSE(body.empty()) << d;
  }
  // "fox" occurs in alpha and beta, so the term lookup is checked along with the stored fields.
  auto dict = seg.Dictionary("body");
  ASSERT_TRUE(dict);
  auto has = (*dict)->Contains("fox");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  (void)seg.Close();
}

}  // namespace
}  // namespace drux::v17
