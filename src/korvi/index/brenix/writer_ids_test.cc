// File-writer identities of a segmented index: which ids its bytes depend
// on, and their retirement.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/test_docs.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bytes under "ab" and "cd" are scrambled differently; "" passes them.
char IdKey(std::string_view id) { return id == "ab" ? 0x5A : id == "cd" ? 0x33 : 0; }

// XOR with one key undoes itself, so both the writer hook and the reader hook use this function.
// With key 0 the bytes come out unchanged.
std::string Scramble(std::string_view data, char key) {
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ key);
  return out;
}

// State the installed hooks read at each call, so a test can change it while an index is open. The
// mutex is needed because merges run on the merger's thread while the test thread sets these
// fields.
struct IdHooks {
  std::mutex mu;
  std::string writer_id = "ab";
  // Ids the reader hook accepts; a file or value under any other id fails to open.
  std::set<std::string> readable = {"", "ab", "cd"};
};
IdHooks& Hooks() {
  static IdHooks h;
  return h;
}

void InstallIdHooks() {
  dru::SetFileHooks(
      [](std::string_view) -> vesko::Result<korvi::util::WriterHookResult> {
        std::lock_guard lock(Hooks().mu);
        // The id is copied under the lock and captured by value, so a writer made before
        // SetWriterId keeps scrambling under the id it reported.
        const std::string id = Hooks().writer_id;
        return korvi::util::WriterHookResult{id, [id](std::string_view d) { return Scramble(d, IdKey(id)); }};
      },
      [](std::string_view id, std::string_view) -> vesko::Result<korvi::util::ReaderProcessor> {
        std::lock_guard lock(Hooks().mu);
        // This refusal gives the reopening test its force: once "ab" is taken out of the set,
        // bytes still stored under "ab" cannot be read.
        if (!Hooks().readable.contains(std::string(id))) {
          return vesko::Fail("no reader for writer id " + std::string(id));
        }
        const char key = IdKey(id);
        return korvi::util::ReaderProcessor(
            [key](std::string_view d) -> vesko::Result<std::string> { return Scramble(d, key); });
      });
}

// Atomic because the event callback loads it while the test thread stores it.
std::atomic<bool>& AllowMerges() {
  static std::atomic<bool> allow{false};
  return allow;
}

void SetWriterId(std::string id) {
  std::lock_guard lock(Hooks().mu);
  Hooks().writer_id = std::move(id);
}
void SetReadable(std::set<std::string> ids) {
  std::lock_guard lock(Hooks().mu);
  Hooks().readable = std::move(ids);
}

class WriterIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    // Merges wait until a test lets them run (retiring ids needs them).
    AllowMerges().store(false);
    // Returns false only for a merge check while merges are held back; other events pass. It
    // affects only an index that names it in eventCallbackName, so one opened without that option
    // merges freely.
    RegisterEventCallback("writer-ids-no-merge",
                          [](const Event& e) { return e.Kind != EventKind::kMergeCheck || AllowMerges().load(); });
    // The hook state is static and outlives a test, so each test puts back the values an earlier
    // one may have changed.
    SetWriterId("ab");
    SetReadable({"", "ab", "cd"});
    InstallIdHooks();
    dir_ = (fs::path(tmp_.path()) / "idx").string();
  }
  // The hooks are set globally, not per index, so they are cleared here to keep them out of later
  // tests.
  void TearDown() override { dru::SetFileHooks(nullptr, nullptr); }

  // Options in `extra` are applied last and override the defaults. A failed creation or open is
  // recorded and gives null, so callers assert on the pointer before using it.
  std::unique_ptr<Brenix> Open(const std::string& path, json extra = json::object()) {
    json o = {{"path", path}, {"numSnapshotsToKeep", 3}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    auto b = Brenix::New("", o, nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    if (!b) return nullptr;
    auto s = (*b)->Open();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return nullptr;
    return std::move(*b);
  }

  // Writes all ids as one batch. The ASSERT inside ends only this helper, so after a failure the
  // calling test still runs on.
  static void Index(Brenix& b, const std::vector<std::string>& ids) {
    korvi::Batch batch;
    for (const auto& id : ids) batch.Update(testing::BodyDoc(id, "text of " + id));
    batch.SetInternal("note", "kept under a writer");
    auto st = b.Batch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  static std::set<std::string> LiveIds(Brenix& b) {
    std::set<std::string> out;
    auto r = b.Reader();
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    auto it = (*r)->DocIDReaderAll();
    for (;;) {
      // An error ends the walk just as the empty id at the end does; it then shows up as ids
      // absent from the compared set.
      auto id = (*it)->Next();
      if (!id || id->empty()) break;
      if (auto ext = (*r)->ExternalID(*id)) out.insert(*ext);
    }
    (void)(*r)->Close();
    return out;
  }

  // Looks only at the segments of the current snapshot, whereas FileWriterIDsInUse also counts the
  // records in the root file.
  static std::set<std::string> SegmentIds(Brenix& b) {
    std::set<std::string> out;
    SnapshotRef snap(b.CurrentSnapshot());
    for (const auto& ss : snap->Segments()) {
      if (auto* cb = dynamic_cast<segment::SegmentWithCallbacks*>(ss->Segment().get())) out.insert(cb->CallbackId());
    }
    return out;
  }

  vesko::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(WriterIdsTest, DropRewritesRootRecordsAndSegmentsUnderTheCurrentWriter) {
  std::set<std::string> old_files;
  {
    auto b = Open(dir_, {{"eventCallbackName", "writer-ids-no-merge"}});
    ASSERT_TRUE(b);
    Index(*b, {"a", "b"});
    Index(*b, {"c"});
    Index(*b, {"d"});
    auto ids = b->FileWriterIDsInUse();
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (std::set<std::string>{"ab"}));
    // The file names are taken before the drop, since they are what has to vanish afterwards:
    // three batches with merges held back leave three segment files.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".dru") old_files.insert(e.path().filename().string());
    }
    ASSERT_EQ(old_files.size(), 3u);

    // The writer has to change before the drop; otherwise records and segments would be written
    // again under "ab", the id being retired.
    SetWriterId("cd");
    AllowMerges().store(true);
    auto st = b->DropFileWriterIDs({"ab"});
    ASSERT_TRUE(st) << st.error().text();
    // The drop lowers the number of kept snapshots to 1 while it runs, and must put back the 3
    // given in Open.
    EXPECT_EQ(b->NumSnapshotsToKeep(), 3);
    // The merger's own pass may have merged them first, leaving them to
    // the records kept: later batches roll those out.
    for (int i = 0; i < 4; ++i) Index(*b, {"later" + std::to_string(i)});
    // Each try runs retention itself, so removal does not depend on another persist coming along.
    EXPECT_TRUE(vesko::testing::Eventually([&] {
      b->RemoveOldData();
      for (const auto& f : old_files) {
        if (fs::exists(fs::path(dir_) / f)) return false;
      }
      return true;
    }));
    ids = b->FileWriterIDsInUse();
    ASSERT_TRUE(ids);
    // Equality, not mere containment of "cd", shows that no root record and no live segment still
    // carries "ab".
    EXPECT_EQ(*ids, (std::set<std::string>{"cd"}));
    ASSERT_TRUE(b->Close());
  }
  // Only the new writer's reader is left: the index still opens and answers.
  SetReadable({"", "cd"});
  auto b = Open(dir_);
  ASSERT_TRUE(b);
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "later0", "later1", "later2", "later3"}));
  auto r = b->Reader();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->GetInternal("note").value(), "kept under a writer");
  (void)(*r)->Close();
  EXPECT_EQ(SegmentIds(*b), (std::set<std::string>{"cd"}));
}

// With no segment chosen the plan is empty and the list of files to wait for is too, so the drop
// succeeds without waiting for cleanup.
TEST_F(WriterIdsTest, EmptySetOrUnusedIdsMergeNothing) {
  auto b = Open(dir_, {{"eventCallbackName", "writer-ids-no-merge"}});
  ASSERT_TRUE(b);
  Index(*b, {"a"});
  Index(*b, {"b"});
  AllowMerges().store(true);
  for (const std::set<std::string>& ids : {std::set<std::string>{}, std::set<std::string>{"zz"}}) {
    const auto none_before = b->stats().TotFileMergePlanNone.load();
    const auto plans_before = b->stats().TotFileMergePlan.load();
    ASSERT_TRUE(b->DropFileWriterIDs(ids));
    // At least one more, not exactly one, because the merger's own passes may raise the same
    // counters.
    EXPECT_GE(b->stats().TotFileMergePlan.load(), plans_before + 1);
    EXPECT_GE(b->stats().TotFileMergePlanNone.load(), none_before + 1);
  }
  EXPECT_EQ(SegmentIds(*b), (std::set<std::string>{"ab"}));
}

// A planner may see nothing to merge in a single segment; DropFileWriterIDs then adds a task
// holding just that segment, so it is still rewritten under "cd".
TEST_F(WriterIdsTest, LoneSegmentGetsATaskOfItsOwn) {
  auto b = Open(dir_, {{"eventCallbackName", "writer-ids-no-merge"}});
  ASSERT_TRUE(b);
  Index(*b, {"only"});
  SetWriterId("cd");
  AllowMerges().store(true);
  ASSERT_TRUE(b->DropFileWriterIDs({"ab"}));
  EXPECT_EQ(SegmentIds(*b), (std::set<std::string>{"cd"}));
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"only"}));
}

TEST_F(WriterIdsTest, RecordWithoutWriterIdReportsTheEmptyId) {
  auto b = Open(dir_, {{"eventCallbackName", "writer-ids-no-merge"}});
  ASSERT_TRUE(b);
  Index(*b, {"a"});
  // Takes the id out of the newest snapshot record only. The root file scan reports an absent id
  // as "", while "ab" still comes from the live segment.
  ASSERT_TRUE(b->RootSkorn()->Update([](SkornTxImpl& tx) -> vesko::Status {
    auto s = tx.Bucket("s");
    auto c = s->Cursor();
    auto last = c.Last();
    return s->GetBucket(last->key)->GetBucket("m")->Delete("fileWriterID");
  }));
  auto ids = b->FileWriterIDsInUse();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->contains(""));
  EXPECT_TRUE(ids->contains("ab"));
}

TEST_F(WriterIdsTest, PinnedOldFileTimesOutOnTheClockAfterTheMerge) {
  auto b = Open(dir_, {{"eventCallbackName", "writer-ids-no-merge"}});
  ASSERT_TRUE(b);
  Index(*b, {"a"});
  std::string old_file;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".dru") old_file = e.path().filename().string();
  }
  // The copied reader holds on to the old segment, so its file stays on disk even after the merge
  // has replaced it.
  auto pin = b->CopyReader();
  // A clock that moves only when slept on.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto slept = std::make_shared<std::atomic<int>>(0);
  // Both lambdas share the time through the pointer, so the 300 s wait passes without real
  // sleeping. Returning false means the sleep was not cut short by closing; true would end the
  // wait with ErrIndexClosed.
  b->SetCleanupClockForTesting(Brenix::CleanupClock{
      [now] { return *now; },
      [now, slept](std::chrono::nanoseconds d, const vesko::CancelToken&) {
        *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        ++*slept;
        return false;
      }});
  SetWriterId("cd");
  AllowMerges().store(true);
  auto st = b->DropFileWriterIDs({"ab"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "timeout waiting for file cleanup for files: [" + old_file + "]");
  // Each sleep is the smaller of 5 s and the time left. The 60th brings the clock to the deadline,
  // and the check right after it fails before the directory is read again.
  EXPECT_EQ(slept->load(), 60);  // every 5 s for 300 s
  // The timeout concerns only the old file: the merge itself was done, and the live segment is
  // already under "cd".
  EXPECT_EQ(SegmentIds(*b), (std::set<std::string>{"cd"}));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / old_file));
  ASSERT_TRUE(pin->CloseCopyReader());
}

// Without a root file the ids come from the segments alone, here the empty id. The drop is refused
// at its first check, before any record or merge is touched.
TEST_F(WriterIdsTest, IndexInMemoryReportsItsSegmentsAndRefusesToDrop) {
  auto created = Brenix::New("", {{"path", ""}}, nullptr);
  ASSERT_TRUE(created);
  auto& b = **created;
  auto opened = b.Open();
  ASSERT_TRUE(opened) << opened.error().text();
  Index(b, {"a"});
  auto ids = b.FileWriterIDsInUse();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{""}));
  auto st = b.DropFileWriterIDs({""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "dropping file writer ids needs an index on disk with its root file");
}

}  // namespace
}  // namespace brenix
