// Copies of a segmented index taken while it serves, and the file-by-file
// operations beside them.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/copy.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/test_docs.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened yields an empty
// string, not an error.
std::string CopySlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing directory counts as having no segment files. The failure test needs this, since a
// refused root writer means the target directory was not even created.
std::set<std::string> CopyDruFiles(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".dru") out.insert(e.path().filename().string());
  }
  return out;
}

// A writer that keeps bytes in memory: no plain file.
class CopyMemoryWriter final : public korvi::WriteCloser {
 public:
  vesko::Status Write(std::string_view d) override {
    data.append(d);
    return vesko::Ok();
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::string data;
};

// Local files, but segment files refuse to close.
class CopyFailingCloseWriter final : public korvi::WriteCloser {
 public:
  explicit CopyFailingCloseWriter(std::unique_ptr<korvi::WriteCloser> inner) : inner_(std::move(inner)) {}
  vesko::Status Write(std::string_view d) override { return inner_->Write(d); }
  // The inner file is really closed first and the failure reported afterwards, so the bytes do
  // reach the target and only the returned status can tell the copy that something went wrong.
  vesko::Status Close() override {
    (void)inner_->Close();
    return vesko::Fail("close refused by the disk");
  }

 private:
  std::unique_ptr<korvi::WriteCloser> inner_;
};

// A LocalDirectory with one fault switched on by the mode. Faults for the root file are decided
// before the local directory is asked, so in those modes nothing is created on disk for it.
class CopyTestDirectory final : public korvi::IndexDirectory {
 public:
  enum class Mode { kPlain, kMemoryRoot, kRefuseRoot, kFailingSegmentClose };
  CopyTestDirectory(std::string root, Mode mode) : local_(std::move(root)), mode_(mode) {}
  vesko::Result<std::unique_ptr<korvi::WriteCloser>> GetWriter(std::string_view path) override {
    // Matched by suffix because the copy asks for names with a leading directory:
    // "store/root.skorn" is the root, and other names count as segment files.
    const bool root = path.ends_with("root.skorn");
    if (root && mode_ == Mode::kMemoryRoot) return std::unique_ptr<korvi::WriteCloser>(new CopyMemoryWriter);
    if (root && mode_ == Mode::kRefuseRoot) return vesko::Fail("no space for it");
    VESKO_ASSIGN_OR_RETURN(auto w, local_.GetWriter(path));
    if (!root && mode_ == Mode::kFailingSegmentClose) {
      return std::unique_ptr<korvi::WriteCloser>(new CopyFailingCloseWriter(std::move(w)));
    }
    return w;
  }
  vesko::Status SetPathInSkorn(std::string_view, std::string_view) override { return vesko::Ok(); }

 private:
  LocalDirectory local_;
  Mode mode_;
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin registry outlives a single test, so it is emptied before the plugins are
    // registered again and each test starts from the same set.
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    // Answers false to merge checks alone and true to other events. Tests that open the engine
    // with this name can rely on one batch staying one segment.
    RegisterEventCallback("copy-test-no-merge", [](const Event& e) { return e.Kind != EventKind::kMergeCheck; });
    dir_ = (fs::path(tmp_.path()) / "idx").string();
    dest_ = (fs::path(tmp_.path()) / "copy").string();
  }

  // The extra options are laid over the path, so a key given there is added or replaces the
  // default. Failures use EXPECT because ASSERT needs a function that returns void; a null result
  // means the engine could not be built.
  std::unique_ptr<Brenix> OpenEngine(const std::string& path, json extra = json::object()) {
    json o = {{"path", path}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    auto b = Brenix::New("", o, nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    if (!b) return nullptr;
    auto s = (*b)->Open();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*b);
  }

  // All ids go into a single batch. Tests count on this: two calls give two segments, one call
  // gives one. A failed ASSERT here leaves only this helper, not the calling test.
  static void Index(Brenix& b, const std::vector<std::string>& ids) {
    korvi::Batch batch;
    for (const auto& id : ids) batch.Update(testing::BodyDoc(id, "text of " + id));
    auto st = b.Batch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Collects the external ids a fresh reader can see, so the result reflects the index at the time
  // of the call. Being a set, it compares without regard to order.
  static std::set<std::string> LiveIds(Brenix& b) {
    std::set<std::string> out;
    auto r = b.Reader();
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    auto it = (*r)->DocIDReaderAll();
    for (;;) {
      auto id = (*it)->Next();
      // An empty id marks the end. An error stops the loop as well, which shows up as a result
      // with ids missing.
      if (!id || id->empty()) break;
      if (auto ext = (*r)->ExternalID(*id)) out.insert(*ext);
    }
    (void)(*r)->Close();
    return out;
  }

  vesko::testing::TempDir tmp_;
  std::string dir_;
  std::string dest_;
};

TEST_F(CopyTest, CopyHoldsThePinnedSnapshotAndOneRootRecord) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  Index(*b, {"a", "b"});
  Index(*b, {"c"});
  auto reader = b->CopyReader();
  ASSERT_TRUE(reader);
  // Read while the reader is still open, because Snapshot() dereferences the snapshot that closing
  // gives up.
  const std::uint64_t epoch = static_cast<SnapshotCopyReader&>(*reader).Snapshot().Epoch();
  // Changes after the pin are not in the copy.
  Index(*b, {"d"});
  LocalDirectory dest(dest_);
  auto st = reader->CopyTo(dest);
  ASSERT_TRUE(st) << st.error().text();
  // Closed before the copy is opened, so the checks below cannot lean on the pinned snapshot of
  // the source.
  ASSERT_TRUE(reader->CloseCopyReader());

  // Opened read-only, so that inspecting the record does not alter the copy that an engine opens
  // later on.
  auto store = RootSkornImpl::Open(dest_ + "/store/root.skorn", 0600, {.timeout = {}, .read_only = true});
  ASSERT_TRUE(store) << store.error().text();
  std::vector<std::string> keys;
  ASSERT_TRUE((*store)->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto s = tx.Bucket("s");
    EXPECT_TRUE(s);
    if (!s) return vesko::Ok();
    auto c = s->Cursor();
    for (auto e = c.First(); e; e = c.Next()) keys.push_back(e->key);
    auto record = s->GetBucket(keys.front());
    auto meta = record->GetBucket("m");
    EXPECT_EQ(meta->Get("type", nullptr).value().value_or(""), "dru");
    EXPECT_EQ(meta->Get("version", nullptr).value().value_or("").size(), 5u);
    EXPECT_EQ(meta->Get("fileWriterID", nullptr).value(), std::optional<std::string>(""));
    EXPECT_FALSE(meta->Get("timeStamp", nullptr).value().value_or("").empty());
    auto reader = korvi::util::NewFileReader("", "");
    auto internal = record->GetBucket("i");
    EXPECT_TRUE(internal->Get("TotBytesWritten", reader->get()).value().has_value());
    return vesko::Ok();
  }));
  // The store of a copy starts empty, so it holds exactly one record, and its key is the epoch of
  // the pinned snapshot rather than the later one that batch "d" produced.
  ASSERT_EQ(keys.size(), 1u);
  std::string want;
  EncodeUvarintAscending(want, epoch);
  EXPECT_EQ(keys.front(), want);
  (void)(*store)->Close();

  // The store directory of the copy is a complete index directory and opens like the original. It
  // lacks "d", which the source has, because that batch came after the pin.
  auto copy = OpenEngine(dest_ + "/store");
  EXPECT_EQ(LiveIds(*copy), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d"}));
}

// Two batches give two files, and each of the two readers pins both, so each name starts at 2.
// Closing the first reader brings the counts to 1, and closing the second removes the names
// instead of leaving zeros behind.
TEST_F(CopyTest, OverlappingCopyReadersCountTheirPins) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  Index(*b, {"a"});
  Index(*b, {"b"});
  const auto files = CopyDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  auto first = b->CopyReader();
  auto second = b->CopyReader();
  std::map<std::string, std::uint64_t> want;
  for (const auto& f : files) want[f] = 2;
  EXPECT_EQ(b->CopyScheduledForTesting(), want);
  ASSERT_TRUE(first->CloseCopyReader());
  for (auto& [f, n] : want) n = 1;
  EXPECT_EQ(b->CopyScheduledForTesting(), want);
  ASSERT_TRUE(second->CloseCopyReader());
  EXPECT_TRUE(b->CopyScheduledForTesting().empty());
}

// Merges run only while a test's forced merge is under way: a background
// merge between two steps would change the files a step expects.
std::atomic<bool> g_copy_merges_allowed{false};

// The flag is up only during the forced merge. The status is kept in a variable so that the flag
// goes down again after a failed merge too.
vesko::Status CopyForceMerge(Brenix& b) {
  g_copy_merges_allowed = true;
  vesko::Status st = b.ForceMerge(vesko::CancelToken(), nullptr);
  g_copy_merges_allowed = false;
  return st;
}

// Batches "a" and "b" are merged into one file, "c" adds another segment, and the reader pins that
// state. A second merge then makes the pinned files obsolete, which leaves the pins as the reason
// they stay on disk.
TEST_F(CopyTest, PinnedFilesOutliveTheirRecordsUntilTheReaderCloses) {
  // The callback has to consult the flag at each check, since the same engine must refuse merges
  // between steps and allow them during CopyForceMerge. The flag is atomic because the engine may
  // call back from another thread.
  RegisterEventCallback("copy-test-forced-merges", [](const Event& e) {
    return e.Kind != EventKind::kMergeCheck || g_copy_merges_allowed.load();
  });
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-forced-merges"}});
  Index(*b, {"a"});
  Index(*b, {"b"});
  ASSERT_TRUE(CopyForceMerge(*b));
  // Retention follows the persister: wait until the merged root is the
  // only record left.
  auto settled = [&](std::size_t files) {
    // One retention pass may come too early, so the pass is repeated until the number of files
    // matches or the wait gives up.
    return vesko::testing::Eventually([&] {
      b->RemoveOldData();
      return CopyDruFiles(dir_).size() == files;
    });
  };
  ASSERT_TRUE(settled(1)) << "one merged file expected";
  Index(*b, {"c"});
  auto reader = b->CopyReader();
  std::set<std::string> pinned;
  // The names come from the pin counts themselves, not from a directory listing, so the test
  // follows exactly what the engine promised to keep.
  for (const auto& [name, n] : b->CopyScheduledForTesting()) pinned.insert(name);
  ASSERT_FALSE(pinned.empty());
  ASSERT_TRUE(CopyForceMerge(*b));
  // Once the merged root is durable, retention passes spare the pinned
  // files.
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    auto records = b->LoadDruFileNames();
    if (!records) return false;
    for (const auto& f : *records) {
      // A recorded name outside the pinned set can only come from a segment made after the pin,
      // which shows that the merged root has reached the root file.
      if (!pinned.contains(f)) return true;
    }
    return false;
  }));
  // Two passes in a row, because a pin has to hold for as long as the reader is open and must not
  // be used up by the first pass.
  b->RemoveOldData();
  b->RemoveOldData();
  for (const auto& f : pinned) EXPECT_TRUE(fs::exists(fs::path(dir_) / f)) << f;
  ASSERT_TRUE(reader->CloseCopyReader());
  // With the pins gone the same retention pass may delete the files. It is retried because the
  // deletion need not happen on the first pass.
  EXPECT_TRUE(vesko::testing::Eventually([&] {
    b->RemoveOldData();
    const auto after = CopyDruFiles(dir_);
    for (const auto& f : pinned) {
      if (after.contains(f)) return false;
    }
    return true;
  }));
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(CopyTest, SegmentStillInMemoryIsWrittenIntoTheCopy) {
  // The persister naps and the merger never wakes it: the batch's segment
  // stays in memory.
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"},
                             {"unsafe_batch", true},
                             {"brenixPersisterOptions",
                              {{"PersisterNapTimeMSec", 600000}, {"PersisterNapUnderNumFiles", 1000}}}});
  // On a busy machine the persister may still get to a batch first; the
  // next one then stays in memory.
  std::unique_ptr<korvi::CopyReader> reader;
  std::string name;
  std::set<std::string> expected;
  // Each turn indexes one new id and looks at the newest segment. If "m0" was already persisted,
  // its reader is closed and "m1" is tried, while the expected set keeps both ids. After 20 misses
  // the test fails with a message instead of looping on.
  for (int i = 0; i < 20 && name.empty(); ++i) {
    const std::string id = "m" + std::to_string(i);
    Index(*b, {id});
    expected.insert(id);
    reader = b->CopyReader();
    const auto& snap = static_cast<SnapshotCopyReader&>(*reader).Snapshot();
    const auto& newest = snap.Segments().back();
    if (dynamic_cast<segment::PersistedSegment*>(newest->Segment().get()) == nullptr) {
      // The same naming rule PinnedName applies to a segment without a file, so this is the name
      // to look for among the pins and in the copy.
      name = SegmentFileName(newest->Id());
    } else {
      ASSERT_TRUE(reader->CloseCopyReader());
    }
  }
  ASSERT_FALSE(name.empty()) << "no batch stayed in memory";
  // On a map, count tells whether the key exists, so 1 means that the segment is pinned, not how
  // many readers pin it.
  EXPECT_EQ(b->CopyScheduledForTesting().count(name), 1u);
  LocalDirectory dest(dest_);
  auto st = reader->CopyTo(dest);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(reader->CloseCopyReader());
  // The segment had no file when it was pinned, so finding it under this name shows that the copy
  // wrote it out from memory.
  EXPECT_TRUE(CopyDruFiles(dest_ + "/store").contains(name));
  auto copy = OpenEngine(dest_ + "/store");
  EXPECT_EQ(LiveIds(*copy), expected);
}

TEST_F(CopyTest, FailuresNameTheirCauseAndLeaveTheIndexServing) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  Index(*b, {"a", "b"});
  // The prefix must open the error text, and the part may stand anywhere in it. An empty part is
  // found in any string, so it switches the second check off.
  struct Case {
    CopyTestDirectory::Mode mode;
    std::string want_prefix;
    std::string want_part;
  };
  const Case cases[] = {
      {CopyTestDirectory::Mode::kMemoryRoot, "invalid root.skorn file found", ""},
      {CopyTestDirectory::Mode::kRefuseRoot, "failed to create the root.skorn file, err: no space for it", ""},
      {CopyTestDirectory::Mode::kFailingSegmentClose, "error backing up index snapshot: ", "close refused by the disk"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a directory of its own, the destination path followed by 0, 1 or 2, so files
    // left by one failure cannot affect the next.
    const std::string target = dest_ + std::to_string(n++);
    CopyTestDirectory dest(target, c.mode);
    auto reader = b->CopyReader();
    auto st = reader->CopyTo(dest);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    EXPECT_NE(st.error().text().find(c.want_part), std::string::npos) << st.error().text();
    ASSERT_TRUE(reader->CloseCopyReader());
    // A refused close is noticed only after the segment file has been written, so that case may
    // leave files behind. In the other two the copy stops at the root file, before it turns to the
    // segments.
    if (c.mode != CopyTestDirectory::Mode::kFailingSegmentClose) {
      EXPECT_TRUE(CopyDruFiles(target + "/store").empty()) << "nothing written before the check";
    }
  }
  // A failed CopyTo keeps its pins; it is the close in each round that released them.
  EXPECT_TRUE(b->CopyScheduledForTesting().empty());
  Index(*b, {"c"});
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(CopyTest, FullDiskFailsTheCopyWithItsCause) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  std::vector<std::string> ids;
  // The copy has to need a file larger than the 8192 bytes allowed below, hence 200 documents in
  // one batch. They are indexed before the limit is lowered, because the limit applies to the
  // whole process.
  for (int i = 0; i < 200; ++i) ids.push_back("doc" + std::to_string(i));
  Index(*b, ids);
  auto reader = b->CopyReader();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, write fails with EFBIG instead, and that is the error the copy should report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again, and the second copy needs the old one back.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  LocalDirectory dest(dest_);
  auto st = reader->CopyTo(dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and the signal handler are restored, since a failing ASSERT
  // leaves the test at once and would pass both on to later tests.
  ASSERT_FALSE(st);
  std::string text = st.error().text();
  // Lower case makes the comparison independent of how the system capitalises its error text.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(text.find("file too large"), std::string::npos) << st.error().text();
  ASSERT_TRUE(reader->CloseCopyReader());

  Index(*b, {"after"});
  // The 200 documents plus "after": the failed copy neither lost documents nor blocked new
  // batches.
  EXPECT_EQ(LiveIds(*b).size(), 201u);
  auto again = b->CopyReader();
  LocalDirectory dest2(dest_ + "2");
  ASSERT_TRUE(again->CopyTo(dest2));
  ASSERT_TRUE(again->CloseCopyReader());
}

TEST_F(CopyTest, CopyFileCopiesBytesWhileBatchesRun) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  Index(*b, {"a", "b", "c"});
  const auto files = CopyDruFiles(dir_);
  ASSERT_EQ(files.size(), 1u);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each round adds a document under a new id, so the engine keeps changing its root while the
    // copies below run.
    for (int i = 0; !stop.load(); ++i) Index(*b, {"w" + std::to_string(i)});
  });
  CopyTestDirectory dest(dest_, CopyTestDirectory::Mode::kPlain);
  for (int i = 0; i < 5; ++i) {
    // The same file is copied five times to the same target. Each round truncates the earlier
    // copy, so the comparison always sees the bytes of the latest one.
    auto st = b->CopyFile(*files.begin(), dest);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(CopySlurp(fs::path(dest_) / "store" / *files.begin()), CopySlurp(fs::path(dir_) / *files.begin()));
  }
  stop = true;
  writer.join();
  // Refused for the slash in its name, even though the index directory is really called "idx" and
  // a root file may well be there.
  EXPECT_FALSE(b->CopyFile("../idx/root.skorn", dest));
  // This name passes the check on its form and fails only when the source file is opened.
  EXPECT_FALSE(b->CopyFile("missing.dru", dest));
}

TEST_F(CopyTest, SetPathInSkornCreatesOnlyTheSnapshotsBucket) {
  auto b = OpenEngine(dir_, {{"eventCallbackName", "copy-test-no-merge"}});
  // A fresh index has written no record yet: drop the bucket to be sure.
  ASSERT_TRUE(b->RootSkorn()->Update([](SkornTxImpl& tx) -> vesko::Status {
    if (tx.Bucket("s")) return tx.DeleteBucket("s");
    return vesko::Ok();
  }));
  ASSERT_TRUE(b->SetPathInSkorn("key", "value"));
  std::vector<std::string> top;
  std::size_t in_s = 0;
  ASSERT_TRUE(b->RootSkorn()->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto c = tx.Cursor();
    for (auto e = c.First(); e; e = c.Next()) top.push_back(e->key);
    auto s = tx.Bucket("s");
    EXPECT_TRUE(s);
    if (s) {
      auto sc = s->Cursor();
      for (auto e = sc.First(); e; e = sc.Next()) ++in_s;
    }
    return vesko::Ok();
  }));
  // One top-level entry and nothing inside it: neither the key nor the value given to the call
  // appears in the root file.
  EXPECT_EQ(top, (std::vector<std::string>{"s"}));
  EXPECT_EQ(in_s, 0u);
}

}  // namespace
}  // namespace brenix
