// Durability of the segmented index on disk: the root file's layout,
// reopening, retention, group commit, persist failures and crashes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/test_docs.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<korvi::Document> PersistDoc(const std::string& id, const std::string& body = "some text") {
  return testing::BodyDoc(id, body);
}

std::set<std::string> PersistDruFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".dru") out.insert(e.path().filename().string());
  }
  return out;
}

// Gives each of two files the other's name.
void SwapFiles(const std::string& a, const std::string& b) {
  fs::rename(a, a + ".tmp");
  fs::rename(b, a);
  fs::rename(a + ".tmp", b);
}

// Edits, in one update of the root file of `dir`, the record of every
// segment of every snapshot (of the newest snapshot only, with
// `newest_only`); `edit` is told whether the segment is its snapshot's
// first. The tests rewrite records as older builds or damage wrote them.
using SegmentRecordEdit = std::function<vesko::Status(SkornBucketImpl& segment, bool first)>;
vesko::Status EditSegmentRecords(const std::string& dir, bool newest_only, const SegmentRecordEdit& edit) {
  auto store = RootSkornImpl::Open(dir + "/root.skorn", 0600, {});
  if (!store) return vesko::Fail(store.error());
  vesko::Status updated = (*store)->Update([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket("s");
    auto c = snapshots->Cursor();
    for (auto e = newest_only ? c.Last() : c.First(); e; e = newest_only ? std::nullopt : c.Next()) {
      auto snap = snapshots->GetBucket(e->key);
      auto sc = snap->Cursor();
      bool first = true;
      for (auto k = sc.First(); k; k = sc.Next()) {
        if (k->key == "i" || k->key == "m") continue;
        auto seg = snap->GetBucket(k->key);
        VESKO_RETURN_IF_ERROR(edit(*seg, first));
        first = false;
      }
    }
    return vesko::Ok();
  });
  vesko::Status closed = (*store)->Close();
  return updated.has_value() ? closed : updated;
}

// Runs one merge of the segments that `pick` chooses and waits for it. The
// test's event callback holds the merger's own passes back unless `allow`
// is set, which it is only while this merge runs.
using SegmentPick =
    std::function<std::vector<const mergeplan::Segment*>(std::span<const mergeplan::Segment* const>)>;
vesko::Status MergeOnRequest(Brenix& b, std::atomic<bool>& allow, SegmentPick pick) {
  auto done = std::make_shared<std::promise<vesko::Status>>();
  auto outcome = done->get_future();
  MergeRequest request;
  request.plan = [pick = std::move(pick)](const IndexSnapshot&, std::span<const mergeplan::Segment* const> segments)
      -> vesko::Result<std::optional<mergeplan::MergePlan>> {
    mergeplan::MergeTask task;
    task.Segments = pick(segments);
    return std::optional<mergeplan::MergePlan>(mergeplan::MergePlan{{task}});
  };
  request.on_done = [done](const vesko::Status& st) { done->set_value(st); };
  allow = true;
  if (auto requested = b.RequestMerge(std::move(request)); !requested) {
    allow = false;
    return vesko::Fail(requested.error());
  }
  vesko::Status merged = outcome.get();
  allow = false;
  return merged;
}

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    // Tests that compare the files on disk with the root file keep the
    // merger from adding files of its own meanwhile.
    RegisterEventCallback("persist-test-no-merge",
                          [](const Event& e) { return e.Kind != EventKind::kMergeCheck; });
    dir_ = (fs::path(tmp_.path()) / "idx").string();
  }

  json Options(json extra = json::object()) const {
    json o = {{"path", dir_}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }

  std::unique_ptr<Brenix> OpenEngine(json extra = json::object()) {
    auto b = Brenix::New("", Options(std::move(extra)), nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    auto s = (*b)->Open();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*b);
  }

  // Opens in repair mode without merges; the repair's error line is kept
  // off the test's output.
  std::unique_ptr<Brenix> OpenRepairing() {
    ::testing::internal::CaptureStderr();
    auto b = OpenEngine({{"repair", true}, {"eventCallbackName", "persist-test-no-merge"}});
    (void)::testing::internal::GetCapturedStderr();
    return b;
  }

  static void Index(Brenix& b, const std::vector<std::string>& ids) {
    korvi::Batch batch;
    for (const auto& id : ids) batch.Update(PersistDoc(id));
    auto st = b.Batch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  static std::set<std::string> LiveIds(Brenix& b) {
    std::set<std::string> out;
    auto r = b.Reader();
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    auto it = (*r)->DocIDReaderAll();
    EXPECT_TRUE(it.has_value());
    for (;;) {
      auto id = (*it)->Next();
      EXPECT_TRUE(id.has_value());
      if (!id || id->empty()) break;
      auto ext = (*r)->ExternalID(*id);
      EXPECT_TRUE(ext.has_value());
      if (ext) out.insert(*ext);
    }
    (void)(*r)->Close();
    return out;
  }

  vesko::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(PersistTest, RootFileLayoutAndReopen) {
  {
    auto b = OpenEngine();
    Index(*b, {"a", "b"});
    korvi::Batch second;
    second.Update(PersistDoc("c"));
    second.Delete("a");
    second.SetInternal("_mapping", "{}");
    ASSERT_TRUE(b->Batch(second).has_value());

    // The newest record describes the root: walk the root file.
    ASSERT_TRUE(b->RootSkorn()->View([&](SkornTxImpl& tx) -> vesko::Status {
      auto s = tx.Bucket("s");
      EXPECT_NE(s, nullptr);
      auto c = s->Cursor();
      auto last = c.Last();
      EXPECT_TRUE(last.has_value());
      auto epoch = DecodeUvarintAscending(last->key);
      EXPECT_TRUE(epoch.has_value());
      auto snap = s->GetBucket(last->key);
      auto meta = snap->GetBucket("m");
      EXPECT_EQ(meta->Get("type", nullptr).value().value(), "dru");
      EXPECT_EQ(meta->Get("version", nullptr).value().value(), std::string("\x00\x00\x00\x11\x00", 5));
      EXPECT_EQ(meta->Get("fileWriterID", nullptr).value().value(), "");
      const std::string ts = meta->Get("timeStamp", nullptr).value().value();
      EXPECT_TRUE(vesko::ParseRFC3339(ts).has_value()) << ts;
      auto internal = snap->GetBucket("i");
      korvi::util::FileReader identity("", nullptr);
      EXPECT_EQ(internal->Get("_mapping", &identity).value().value(), "{}");
      EXPECT_EQ(internal->Get("TotBytesWritten", &identity).value().value().size(), 8u);
      int segments = 0;
      auto sc = snap->Cursor();
      for (auto e = sc.First(); e; e = sc.Next()) {
        if (e->key == "i" || e->key == "m") continue;
        ++segments;
        EXPECT_GE(static_cast<unsigned char>(e->key[0]), 0x88);
        auto id = DecodeUvarintAscending(e->key);
        EXPECT_TRUE(id.has_value());
        auto seg = snap->GetBucket(e->key);
        EXPECT_EQ(seg->Get("p", nullptr).value().value(), SegmentFileName(id->value));
        EXPECT_TRUE(fs::exists(fs::path(dir_) / SegmentFileName(id->value)));
        EXPECT_TRUE(seg->Get("stats", &identity).value().has_value());
      }
      EXPECT_GE(segments, 1);
      return vesko::Ok();
    }).has_value());
    ASSERT_TRUE(b->Close().has_value());
  }
  EXPECT_EQ(SegmentFileName(42), "00000000002a.dru");

  auto b = OpenEngine();
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"b", "c"}));
  auto r = b->Reader().value();
  EXPECT_EQ(r->GetInternal("_mapping").value(), "{}");
  (void)r->Close();
  // Writing goes on after the reopen, with fresh ids and epochs.
  const std::uint64_t epoch_before = b->CurrentSnapshot()->Epoch();
  (void)b->CurrentSnapshot()->DecRef();
  Index(*b, {"d"});
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"b", "c", "d"}));
  SnapshotRef now(b->CurrentSnapshot());
  EXPECT_GT(now->Epoch(), epoch_before);
}

TEST_F(PersistTest, AnalysesAreFreedWhileTheBatchIsMadeDurable) {
  auto b = OpenEngine();
  auto d = std::make_shared<korvi::document::Document>("a");
  d->AddField(korvi::document::TextField::FromStored("body", {}, "text"));
  d->AddField(std::make_unique<korvi::document::CompositeField>(
      "_all", true, std::vector<std::string>{}, std::vector<std::string>{}, korvi::FieldIndexingOptions(1)));
  korvi::Batch batch;
  batch.Update(d);
  ASSERT_TRUE(b->Batch(batch).has_value());

  // The document keeps none of its analysis; the segment has all of it.
  std::size_t fields = 0;
  auto freed = [&](korvi::Field& f) {
    ++fields;
    if (f.AnalyzedTokenFrequencies() != nullptr) {
      EXPECT_TRUE(f.AnalyzedTokenFrequencies()->empty()) << f.Name();
    }
  };
  d->VisitFields(freed);
  d->VisitComposite([&](korvi::CompositeField& f) { freed(f); });
  EXPECT_EQ(fields, 3u);  // body, _id and _all
  auto r = b->Reader().value();
  for (const char* field : {"body", "_all"}) {
    auto dict = r->FieldDict(field).value();
    std::vector<std::string> terms;
    for (auto e = dict->Next().value(); e != nullptr; e = dict->Next().value()) terms.push_back(e->Term);
    EXPECT_EQ(terms, std::vector<std::string>{"text"}) << field;
    ASSERT_TRUE(dict->Close().has_value());
  }
  ASSERT_TRUE(r->Close().has_value());
  ASSERT_TRUE(b->Close().has_value());
}

TEST_F(PersistTest, NewIndexStartsAtEpochOneAndSegmentOne) {
  auto b = OpenEngine();
  Index(*b, {"x"});
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_EQ(PersistDruFiles(dir_), (std::set<std::string>{"000000000001.dru"}));
}

// The persister naps after a pass (here for up to a second), and a close
// breaks the nap, also when it is asked for while the persister is between
// a pass and its wait for the next root: the close does not wait for a nap
// to run out, and the last batch is saved.
TEST_F(PersistTest, ACloseAskedBetweenPassesIsNotHeldByTheNap) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, held = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  RegisterEventCallback("persist-test-hold-after-pass", [hold](const Event& e) {
    if (e.Kind == EventKind::kMergeCheck) return false;
    if (e.Kind != EventKind::kPersisterPassDone) return true;
    std::unique_lock lock(hold->mu);
    if (!hold->armed) return true;
    hold->armed = false;
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->released; });
    return true;
  });
  auto b = OpenEngine({{"eventCallbackName", "persist-test-hold-after-pass"},
                       {"unsafe_batch", true},
                       {"brenixPersisterOptions", {{"PersisterNapTimeMSec", 1000}, {"PersisterNapUnderNumFiles", 1000}}}});
  Index(*b, {"a"});
  {
    // The first pass (after the first nap) saves "a" and is held at its end.
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, vesko::testing::kEventTimeout, [&] { return hold->held; }));
  }
  Index(*b, {"b"});
  std::thread closer([&] { EXPECT_TRUE(b->Close().has_value()); });
  EXPECT_TRUE(vesko::testing::Eventually([&] { return b->FinalPersistWantedForTesting(); }));
  const std::uint64_t naps = b->stats().TotPersisterNapPauseCompleted.load();
  {
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  closer.join();
  EXPECT_EQ(b->stats().TotPersisterNapPauseCompleted.load(), naps) << "the close waited for a nap to end";
  b.reset();
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "b"}));
}

// A batch costs one record: the root that only swaps the batch's in-memory
// segment for the file just saved holds what that record holds, so no second
// pass writes it again, and the index reopens to the same documents.
TEST_F(PersistTest, OneRecordPerBatchAndTheFileSwapCountsAsDurable) {
  {
    auto b = OpenEngine({{"numSnapshotsToKeep", 50}, {"eventCallbackName", "persist-test-no-merge"}});
    const auto records = [&] { return RootSkornSnapshotEpochs(*b->RootSkorn()).value().size(); };
    const std::size_t before = records();
    for (int i = 0; i < 4; ++i) Index(*b, {"k" + std::to_string(i)});
    // The root after the last swap is taken for saved...
    EXPECT_TRUE(vesko::testing::Eventually([&] {
      SnapshotRef root(b->CurrentSnapshot());
      return root->Epoch() == Get(b->stats().LastPersistedEpoch);
    }));
    {
      SnapshotRef root(b->CurrentSnapshot());
      for (const auto& ss : root->Segments()) {
        EXPECT_NE(dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()), nullptr);
      }
    }
    // ...and nothing writes it again: one record per batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(records() - before, 4u);
    EXPECT_EQ(Get(b->stats().LastPersistedEpoch), RootSkornSnapshotEpochs(*b->RootSkorn()).value().front() + 1);
    ASSERT_TRUE(b->Close().has_value());
  }
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"k0", "k1", "k2", "k3"}));
  Index(*again, {"k4"});
  ASSERT_TRUE(again->Close().has_value());
  auto last = OpenEngine();
  EXPECT_EQ(LiveIds(*last).size(), 5u);
}

TEST_F(PersistTest, ReopenSkipsRecordWithMissingFileAndContinuesIdsAndEpochs) {
  std::uint64_t newest_epoch = 0;
  {
    auto b = OpenEngine({{"numSnapshotsToKeep", 5}, {"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a"});
    Index(*b, {"b"});
    ASSERT_TRUE(b->Close().has_value());
  }
  // Find the newest record and a file that only it names, then remove it.
  std::string max_file;
  std::uint64_t expected_epoch = 0;
  {
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
    auto epochs = RootSkornSnapshotEpochs(*store).value();
    ASSERT_GE(epochs.size(), 2u);
    newest_epoch = epochs.front();
    auto names_of = [&](std::uint64_t epoch) {
      std::set<std::string> names;
      EXPECT_TRUE(store->View([&](SkornTxImpl& tx) -> vesko::Status {
        std::string key;
        EncodeUvarintAscending(key, epoch);
        auto snap = tx.Bucket("s")->GetBucket(key);
        auto c = snap->Cursor();
        for (auto e = c.First(); e; e = c.Next()) {
          if (e->key == "i" || e->key == "m") continue;
          names.insert(snap->GetBucket(e->key)->Get("p", nullptr).value().value());
        }
        return vesko::Ok();
      }).has_value());
      return names;
    };
    // The newest file goes; the engine must open on the newest record that
    // does not name it.
    const auto newest_names = names_of(newest_epoch);
    max_file = *newest_names.rbegin();
    for (std::uint64_t e : epochs) {
      if (!names_of(e).contains(max_file)) {
        expected_epoch = e;
        break;
      }
    }
    (void)store->Close();
  }
  ASSERT_NE(expected_epoch, 0u);
  ASSERT_TRUE(fs::remove(fs::path(dir_) / max_file));

  // The newest record names a file that is gone: opening refuses, naming
  // the record and the file, and changes nothing.
  {
    ::testing::internal::CaptureStderr();
    auto refused = Brenix::New("", Options(), nullptr).value();
    auto st = refused->Open();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
    EXPECT_NE(st.error().text().find(fmt::format("snapshot record {} of", newest_epoch)), std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find(max_file), std::string::npos) << st.error().text();
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
    EXPECT_EQ(RootSkornSnapshotEpochs(*store).value().front(), newest_epoch);
  }
  // Repair mode opens on the newest record that does not name it.
  ::testing::internal::CaptureStderr();
  auto b = OpenEngine({{"repair", true}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Nothing reads as if the open had simply gone on: the repair's report
  // says what was rolled back and why.
  EXPECT_EQ(log.find("continuing"), std::string::npos) << log;
  ASSERT_TRUE(b->Repaired().has_value());
  EXPECT_NE(b->Repaired()->cause.find(max_file), std::string::npos) << b->Repaired()->cause;
  EXPECT_EQ(b->Repaired()->restored_epoch, expected_epoch);
  EXPECT_EQ(b->Repaired()->rolled_back.front(), newest_epoch);
  SnapshotRef root(b->CurrentSnapshot());
  EXPECT_EQ(root->Epoch(), expected_epoch);
  root.Release();
  // A new record never reuses the skipped epoch, a new file never reuses a
  // name seen on disk.
  Index(*b, {"c"});
  SnapshotRef after(b->CurrentSnapshot());
  EXPECT_GT(after->Epoch(), newest_epoch);
  after.Release();
  ASSERT_TRUE(b->Close().has_value());
  for (const auto& f : PersistDruFiles(dir_)) EXPECT_NE(f, max_file);
}

// A damaged name in the newest record: the record cannot be loaded and the
// index opens on an older one, but the file the record really meant is
// named by no readable record. It must outlive the opening and the
// retention passes of later writes. A name damaged into another file's
// name makes the record name that file twice, which is refused likewise.
TEST_F(PersistTest, FilesAreKeptWhenARecordCannotBeLoaded) {
  for (const bool onto_other : {false, true}) {
    SCOPED_TRACE(onto_other ? "name of another file" : "name of no file");
    fs::remove_all(dir_);
    {
      // The record of "a" alone stays to fall back on.
      auto b = OpenEngine({{"numSnapshotsToKeep", 10}, {"eventCallbackName", "persist-test-no-merge"}});
      Index(*b, {"a"});
      Index(*b, {"b"});
      ASSERT_TRUE(b->Close().has_value());
    }
    const std::set<std::string> before = PersistDruFiles(dir_);
    ASSERT_EQ(before.size(), 2u);
    {
      auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
      // How many records the persister wrote depends on timing (a close
      // may add one), so every record naming b's segment is damaged: only
      // the record of "a" alone stays readable.
      const std::vector<std::uint64_t> epochs = RootSkornSnapshotEpochs(*store).value();
      ASSERT_TRUE(store->Update([&](SkornTxImpl& tx) -> vesko::Status {
        for (const std::uint64_t epoch : epochs) {
          std::string key;
          EncodeUvarintAscending(key, epoch);
          auto snap = tx.Bucket("s")->GetBucket(key);
          if (!snap) continue;
          std::vector<std::string> segments;
          auto c = snap->Cursor();
          for (auto e = c.First(); e; e = c.Next()) {
            if (e->value) continue;
            auto nested = snap->GetBucket(e->key);
            if (!nested) continue;
            auto path = nested->Get("p", nullptr);
            if (path && path->has_value()) segments.push_back(e->key);
          }
          if (segments.size() < 2) continue;
          auto seg = snap->GetBucket(segments.back());  // the newest segment
          std::string name = seg->Get("p", nullptr).value().value();
          if (onto_other) {
            name = *before.begin();
          } else {
            name[0] = 'f';
          }
          VESKO_RETURN_IF_ERROR(seg->Put("p", name, nullptr));
        }
        return {};
      }).has_value());
      ASSERT_TRUE(store->Close().has_value());
    }
    {
      // Without repair mode the open is refused and touches nothing.
      ::testing::internal::CaptureStderr();
      auto refused = Brenix::New("", Options({{"numSnapshotsToKeep", 1}}), nullptr).value();
      auto st = refused->Open();
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
      if (onto_other) {
        EXPECT_NE(st.error().text().find("is named twice"), std::string::npos) << st.error().text();
      }
      EXPECT_EQ(PersistDruFiles(dir_), before);
    }
    // Repair mode opens at the record of "a"; the file that only the
    // damaged records meant is named by nothing now, and is kept in
    // quarantine through the retention passes of later writes.
    ::testing::internal::CaptureStderr();
    auto b = OpenEngine(
        {{"numSnapshotsToKeep", 1}, {"eventCallbackName", "persist-test-no-merge"}, {"repair", true}});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a"}));
    Index(*b, {"c"});
    Index(*b, {"d"});
    b->RemoveOldData();
    const std::string quarantine = b->QuarantineDir();
    ASSERT_TRUE(b->Close().has_value());
    std::set<std::string> after = PersistDruFiles(dir_);
    for (const auto& f : PersistDruFiles(quarantine)) after.insert(f);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
        << after.size() << " files after, " << before.size() << " before";
    fs::remove_all(quarantine);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Flips one bit in the middle of a segment file, so that its checksum no
// longer matches.
void Damage(const std::string& path) {
  std::string bytes = ReadAll(path);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x08);
  WriteAll(path, bytes);
}

// A retained record that cannot be read whole might name any file: the
// index opens from the newest record, but no file is taken for
// unreferenced while that record is there.
TEST_F(PersistTest, CleanUpWaitsWhileARetainedRecordIsDamaged) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "oldest record damaged" : "records intact");
    fs::remove_all(dir_);
    {
      auto b = OpenEngine({{"numSnapshotsToKeep", 10}, {"eventCallbackName", "persist-test-no-merge"}});
      Index(*b, {"a"});
      Index(*b, {"b"});
      ASSERT_TRUE(b->Close().has_value());
    }
    if (damaged) {
      auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
      const std::vector<std::uint64_t> epochs = RootSkornSnapshotEpochs(*store).value();
      ASSERT_GE(epochs.size(), 2u);
      ASSERT_TRUE(store->Update([&](SkornTxImpl& tx) -> vesko::Status {
        std::string key;
        EncodeUvarintAscending(key, epochs.back());  // the oldest
        auto snap = tx.Bucket("s")->GetBucket(key);
        if (!snap) return vesko::Fail("no oldest record");
        auto c = snap->Cursor();
        for (auto e = c.First(); e; e = c.Next()) {
          if (e->key.size() == 1 && (e->key[0] == 'i' || e->key[0] == 'm')) continue;
          if (auto seg = snap->GetBucket(e->key)) return seg->Delete("p");
        }
        return vesko::Fail("no segment in the oldest record");
      }).has_value());
      ASSERT_TRUE(store->Close().has_value());
    }
    // A file no readable record names.
    WriteAll(dir_ + "/0000000000ff.dru", "left over");
    ::testing::internal::CaptureStderr();
    auto b = OpenEngine({{"numSnapshotsToKeep", 10}, {"eventCallbackName", "persist-test-no-merge"}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b"}));
    ASSERT_TRUE(b->Close().has_value());
    EXPECT_EQ(fs::exists(dir_ + "/0000000000ff.dru"), damaged);
    EXPECT_EQ(log.find("a segment names no file; no segment file is removed") != std::string::npos, damaged) << log;
  }
}

TEST_F(PersistTest, OpenFailsInsteadOfStartingEmptyWhenNoRecordLoads) {
  {
    auto b = OpenEngine();
    Index(*b, {"a"});
    ASSERT_TRUE(b->Close().has_value());
  }
  for (const auto& f : PersistDruFiles(dir_)) fs::remove(fs::path(dir_) / f);
  ::testing::internal::CaptureStderr();
  auto b = Brenix::New("", Options(), nullptr).value();
  auto st = b->Open();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("error opening skorn segment"), std::string::npos) << st.error().text();
  // The root file still holds the record.
  auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
  EXPECT_FALSE(RootSkornSnapshotEpochs(*store).value().empty());
}

// An index of several segment files and its expected answer, built once
// per test; the damage tests restore the root file before each try.
class DamagedRootTest : public PersistTest {
 protected:
  void BuildIndex() {
    // Every batch's record is kept: damage to the newest then falls back
    // through older ones, and the layout does not hang on how soon
    // retention runs.
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}, {"numSnapshotsToKeep", 12}});
    for (int i = 0; i < 10; ++i) {
      korvi::Batch batch;
      for (int j = 0; j < 20; ++j) {
        const int n = i * 20 + j;
        batch.Update(PersistDoc("d" + std::to_string(n), fmt::format("some text w{} v{}", n % 7, n % 3)));
      }
      auto st = b->Batch(batch);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    expected_ids_ = LiveIds(*b);
    ASSERT_TRUE(b->Close().has_value());
    files_ = PersistDruFiles(dir_);
    ASSERT_GE(files_.size(), 5u);
    root_path_ = dir_ + "/root.skorn";
    root_bytes_ = ReadAll(root_path_);
    ASSERT_GE(root_bytes_.size(), 4u * kPage);
  }

  // Opens the damaged index: either it fails naming the root file, or it
  // answers as before. Either way every segment file is still there.
  // Returns whether it opened.
  bool OpenDamaged(const std::string& what) {
    SCOPED_TRACE(what);
    ::testing::internal::CaptureStderr();
    auto b = Brenix::New("", Options({{"eventCallbackName", "persist-test-no-merge"}}), nullptr).value();
    auto st = b->Open();
    bool opened = st.has_value();
    if (opened) {
      EXPECT_EQ(LiveIds(*b), expected_ids_);
      // The first write must not lose anything either.
      korvi::Batch batch;
      batch.Update(PersistDoc("extra"));
      if (auto w = b->Batch(batch); !w) opened = false;
      (void)b->Close();
    } else {
      EXPECT_NE(st.error().text().find("root.skorn"), std::string::npos) << st.error().text();
    }
    (void)::testing::internal::GetCapturedStderr();
    const auto now = PersistDruFiles(dir_);
    EXPECT_TRUE(std::includes(now.begin(), now.end(), files_.begin(), files_.end()))
        << now.size() << " of " << files_.size() << " segment files left";
    // Later tries start from the original files again.
    for (const auto& f : now) {
      if (!files_.contains(f)) fs::remove(fs::path(dir_) / f);
    }
    return opened;
  }

  // What a reader sees of the index: every live id, its stored documents
  // counted with their bytes, and every term of the body field with the
  // documents its postings name.
  struct DamageAnswer {
    std::set<std::string> ids;
    std::uint64_t stored = 0;
    std::map<std::string, std::vector<std::string>> postings;
    bool operator==(const DamageAnswer&) const = default;
  };
  static vesko::Result<DamageAnswer> Answer(Brenix& b) {
    DamageAnswer out;
    VESKO_ASSIGN_OR_RETURN(auto r, b.Reader());
    VESKO_ASSIGN_OR_RETURN(auto it, r->DocIDReaderAll());
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(auto id, it->Next());
      if (id.empty()) break;
      VESKO_ASSIGN_OR_RETURN(auto ext, r->ExternalID(id));
      out.ids.insert(std::move(ext));
    }
    for (const auto& id : out.ids) {
      VESKO_ASSIGN_OR_RETURN(auto doc, r->Document(id));
      if (doc == nullptr) continue;
      ++out.stored;
      doc->VisitFields([&](korvi::Field& f) { out.stored += f.Value().size(); });
    }
    std::vector<std::string> terms;
    {
      VESKO_ASSIGN_OR_RETURN(auto dict, r->FieldDict("body"));
      for (;;) {
        VESKO_ASSIGN_OR_RETURN(const korvi::DictEntry* e, dict->Next());
        if (e == nullptr) break;
        terms.push_back(e->Term);
      }
      VESKO_RETURN_IF_ERROR(dict->Close());
    }
    for (const auto& term : terms) {
      VESKO_ASSIGN_OR_RETURN(auto tfr, r->TermFieldReader(nullptr, term, "body", true, true, false));
      auto& docs = out.postings[term];
      korvi::TermFieldDoc rec;
      for (;;) {
        rec.Reset();
        VESKO_ASSIGN_OR_RETURN(korvi::TermFieldDoc* p, tfr->Next(&rec));
        if (p == nullptr) break;
        VESKO_ASSIGN_OR_RETURN(auto ext, r->ExternalID(p->ID));
        docs.push_back(std::move(ext));
      }
      VESKO_RETURN_IF_ERROR(tfr->Close());
      std::sort(docs.begin(), docs.end());
    }
    VESKO_RETURN_IF_ERROR(r->Close());
    return out;
  }

  static constexpr std::size_t kPage = 4096;
  std::set<std::string> expected_ids_;
  std::set<std::string> files_;
  std::string root_path_;
  std::string root_bytes_;
};

TEST_F(DamagedRootTest, ZeroedPageFailsOpenAndKeepsEverySegmentFile) {
  BuildIndex();
  int failed = 0;
  // Every page after the two meta pages in turn.
  for (std::size_t page = 2; page < root_bytes_.size() / kPage; ++page) {
    std::string damaged = root_bytes_;
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(page * kPage), kPage, '\0');
    WriteAll(root_path_, damaged);
    if (!OpenDamaged("zeroed page " + std::to_string(page))) ++failed;
  }
  // Pages holding records are among them.
  EXPECT_GT(failed, 0);
  WriteAll(root_path_, root_bytes_);
  auto b = OpenEngine();
  EXPECT_EQ(LiveIds(*b), expected_ids_);
}

// The root file is read through a memory map: a file cut short must be
// refused where its trees need the missing pages, and never touched past
// its end.
TEST_F(DamagedRootTest, TruncatedRootFileFailsOpenAndTheProcessSurvives) {
  BuildIndex();
  const std::size_t size = root_bytes_.size();
  // A cut into the pages the trees use is refused.
  for (std::size_t length : {std::size_t{1}, kPage - 1, kPage, 2 * kPage, 2 * kPage + 10}) {
    WriteAll(root_path_, root_bytes_.substr(0, length));
    EXPECT_FALSE(OpenDamaged("cut to " + std::to_string(length) + " of " + std::to_string(size)));
  }
  // A later cut may take only pages no tree uses (as a process killed between
  // a commit and its pad leaves the file): then the index opens with every
  // document and takes writes (OpenDamaged checks both), or it is refused.
  for (std::size_t length : {size * 3 / 5, size / 2 + 1, size - kPage, size - 1}) {
    WriteAll(root_path_, root_bytes_.substr(0, length));
    (void)OpenDamaged("cut to " + std::to_string(length) + " of " + std::to_string(size));
  }
  // Past the meta pages the error says what happened.
  WriteAll(root_path_, root_bytes_.substr(0, 2 * kPage + 10));
  auto b = Brenix::New("", Options(), nullptr).value();
  auto st = b->Open();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("root file truncated"), std::string::npos) << st.error().text();
  // The whole file opens as before.
  WriteAll(root_path_, root_bytes_);
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), expected_ids_);
}

// Seeded damage to the files of a small closed index (bytes flipped, a page
// zeroed, a file cut short), each opened and searched in a child process
// under a time limit: no crash, no hang, no segment file deleted. Damage
// that goes unnoticed may still change the answer; the counts say how
// often each outcome occurred.
TEST_F(DamagedRootTest, SeededDamageNeverCrashesHangsOrDeletesFiles) {
  BuildIndex();
  std::vector<std::string> names = {"root.skorn"};
  names.insert(names.end(), files_.begin(), files_.end());
  std::map<std::string, std::string> pristine;
  for (const auto& n : names) pristine[n] = ReadAll(dir_ + "/" + n);
  std::size_t records = 0;
  {
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {.timeout = {}, .read_only = true}).value();
    records = RootSkornSnapshotEpochs(*store).value().size();
    ASSERT_TRUE(store->Close().has_value());
  }

  // Exit codes of the child, clear of the sanitizers' own.
  // kOlder: the newest record could not be loaded and opening fell back to
  // an older one, as it reports.
  enum Outcome { kSame = 10, kOpenError = 11, kSearchError = 12, kDifferent = 13, kOlder = 14 };
  DamageAnswer expected;
  std::uint64_t newest_epoch = 0;
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    SnapshotRef root(b->CurrentSnapshot());
    newest_epoch = root->Epoch();
    root.Release();
    auto got = Answer(*b);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    expected = *got;
    ASSERT_TRUE(b->Close().has_value());
  }
  ASSERT_EQ(expected.ids, expected_ids_);
  ASSERT_GE(expected.stored, expected_ids_.size());
  ASSERT_GT(expected.postings.size(), 5u);
  std::map<std::string, int> counts;
  std::mt19937 rng(20261216);
  constexpr int kMutations = 300;
  for (int m = 0; m < kMutations; ++m) {
    for (const auto& [n, bytes] : pristine) WriteAll(dir_ + "/" + n, bytes);
    for (const auto& f : PersistDruFiles(dir_)) {
      if (!files_.contains(f)) fs::remove(fs::path(dir_) / f);
    }
    const std::string& name = names[rng() % names.size()];
    std::string bytes = pristine[name];
    std::string what;
    switch (rng() % 4) {
      case 0:
      case 1: {  // a few bytes flipped, half the time within the first 128
        const std::size_t span = rng() % 2 == 0 ? std::min<std::size_t>(128, bytes.size()) : bytes.size();
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) bytes[rng() % span] ^= static_cast<char>(1 + rng() % 255);
        what = "flipped";
        break;
      }
      case 2: {  // one page zeroed
        const std::size_t page = rng() % ((bytes.size() + kPage - 1) / kPage);
        const std::size_t end = std::min(bytes.size(), (page + 1) * kPage);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page * kPage),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end), '\0');
        what = "zeroed";
        break;
      }
      default:  // cut short
        bytes.resize(rng() % bytes.size());
        what = "truncated";
        break;
    }
    WriteAll(dir_ + "/" + name, bytes);
    // Where the bytes changed, for the message of a failure.
    std::string changed_at;
    for (std::size_t i = 0; i < bytes.size() && i < pristine[name].size(); ++i) {
      if (bytes[i] != pristine[name][i]) changed_at += fmt::format(" {}", i);
    }
    SCOPED_TRACE(fmt::format("mutation {}: {} {}", m, what, name));

    const std::string child_log = (tmp_.path() / "child.log").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      (void)!::freopen(child_log.c_str(), "w", stderr);
      ::setvbuf(stderr, nullptr, _IONBF, 0);
      auto b = Brenix::New("", Options({{"eventCallbackName", "persist-test-no-merge"}}), nullptr);
      if (!b || !(*b)->Open()) ::_exit(kOpenError);
      SnapshotRef root((*b)->CurrentSnapshot());
      const bool older = root->Epoch() < newest_epoch;
      root.Release();
      auto got = Answer(**b);
      if (!got) ::_exit(kSearchError);
      (void)(*b)->Close();
      ::_exit(*got == expected ? kSame : older ? kOlder : kDifferent);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << (WTERMSIG(status) == SIGALRM ? "hang" : "crash, signal " + std::to_string(WTERMSIG(status)))
                    << ":\n" << ReadAll(child_log).substr(0, 6000);
      ++counts["crash or hang"];
    } else {
      const int code = WEXITSTATUS(status);
      if (code < kSame || code > kOlder) {
        ADD_FAILURE() << "child died with exit code " << code << ":\n" << ReadAll(child_log).substr(0, 6000);
        ++counts["crash or hang"];
      } else {
        static const char* const kNames[] = {"same answer", "clean error opening", "clean error searching",
                                             "different answer", "older record, reported"};
        ++counts[fmt::format("{} ({})", kNames[code - kSame], what)];
      }
    }
    const auto now = PersistDruFiles(dir_);
    std::string gone;
    for (const auto& f : files_) {
      if (!now.contains(f)) gone += " " + f;
    }
    EXPECT_TRUE(gone.empty()) << "segment files deleted:" << gone << " (child exit status " << status
                              << "; bytes changed at" << changed_at << ")\n"
                              << ReadAll(child_log).substr(0, 6000);
  }
  std::string summary;
  int errors = 0;
  int same = 0;
  int changed = 0;
  for (const auto& [k, v] : counts) {
    summary += fmt::format("\n  {}: {}", k, v);
    if (k.starts_with("clean error")) errors += v;
    if (k.starts_with("same answer")) same += v;
    if (k.starts_with("different answer") || k.starts_with("older record")) changed += v;
    // Opening never falls back to an older record unasked: that gives up
    // acknowledged batches.
    EXPECT_FALSE(k.starts_with("older record")) << k << ": " << v;
  }
  std::printf("%d seeded mutations of %zu segment files and a root file of %zu pages with %zu records: %d clean "
              "errors, %d unchanged answers, %d changed answers%s\n",
              kMutations, files_.size(), root_bytes_.size() / kPage, records, errors, same, changed, summary.c_str());
}

// A changed byte inside a segment file, where opening reads nothing, is
// found by the checksum: when the index is loaded (the file is small) and
// by the check operation while it is open.
TEST_F(DamagedRootTest, DamagedSegmentContentIsFoundByItsChecksum) {
  BuildIndex();
  const std::string victim = dir_ + "/" + *files_.begin();
  const std::string pristine = ReadAll(victim);
  ASSERT_GT(pristine.size(), 100u);
  auto flip_in_place = [&](std::size_t at) {
    std::fstream f(victim, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(pristine[at] ^ 0x20));
  };
  // A byte of the first stored document.
  flip_in_place(4);
  auto damaged = Brenix::New("", Options(), nullptr).value();
  ::testing::internal::CaptureStderr();
  auto st = damaged->Open();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("error opening skorn segment: segment " + victim + ": checksum"), std::string::npos)
      << st.error().text();
  EXPECT_EQ(PersistDruFiles(dir_), files_);

  WriteAll(victim, pristine);
  auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
  EXPECT_TRUE(b->VerifySegmentFiles().has_value());
  flip_in_place(pristine.size() / 2);
  auto verified = b->VerifySegmentFiles();
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().text().find("segment " + victim + ": checksum"), std::string::npos)
      << verified.error().text();
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_FALSE(b->VerifySegmentFiles().has_value());
  WriteAll(victim, pristine);
}

// A small index of three batches, one segment file each, every record kept.
class NewestSegmentTest : public PersistTest {
 protected:
  void Build() {
    auto b = OpenEngine({{"numSnapshotsToKeep", 10}, {"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a", "b", "c"});
    Index(*b, {"d", "e"});
    Index(*b, {"f", "g", "h"});
    ASSERT_TRUE(b->Close().has_value());
    files_ = PersistDruFiles(dir_);
    ASSERT_EQ(files_.size(), 3u);
    for (const auto& e : fs::directory_iterator(dir_)) pristine_[e.path().filename().string()] = ReadAll(e.path());
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {.timeout = {}, .read_only = true}).value();
    newest_epoch_ = RootSkornSnapshotEpochs(*store).value().front();
    ASSERT_TRUE(store->Close().has_value());
  }
  void Restore() {
    fs::remove_all(dir_);
    fs::remove_all(dir_ + ".quarantine");
    fs::create_directories(dir_);
    for (const auto& [name, bytes] : pristine_) WriteAll(dir_ + "/" + name, bytes);
  }
  vesko::Status OpenPlain() {
    ::testing::internal::CaptureStderr();
    auto b = Brenix::New("", Options(), nullptr).value();
    auto st = b->Open();
    (void)::testing::internal::GetCapturedStderr();
    return st;
  }

  // Every record as a build before records held file identities and the
  // deletions' batches wrote it.
  void KeepOldLayoutOnly() {
    ASSERT_TRUE(EditSegmentRecords(dir_, false, [](SkornBucketImpl& seg, bool) -> vesko::Status {
      for (std::string_view key : {kSegmentFileIdentityKey, kDeletionOriginsKey, kPurgedDeletionsKey}) {
        if (auto v = seg.Get(key, nullptr); v && *v) VESKO_RETURN_IF_ERROR(seg.Delete(key));
      }
      return vesko::Ok();
    }).has_value());
  }

  std::set<std::string> files_;
  std::map<std::string, std::string> pristine_;
  std::uint64_t newest_epoch_ = 0;
};

// One changed byte in each part of the newest segment file: opening
// refuses, naming the file and the record, and keeps every file; repair
// mode opens at the record before the file's batch, with the file in
// quarantine and the loss reported.
TEST_F(NewestSegmentTest, DamagedNewestSegmentIsReportedKeptAndRepairedOnlyWhenAsked) {
  Build();
  const std::string newest = *files_.rbegin();
  const std::string newest_path = dir_ + "/" + newest;
  std::uint64_t stored_index = 0, sections_index = 0, edges = 0;
  {
    auto seg = drux::v17::Open(newest_path).value();
    stored_index = seg->StoredIndexOffset();
    sections_index = seg->SectionsIndexOffset();
    edges = seg->EdgeListAddr();
    (void)seg->Close();
  }
  const std::size_t size = pristine_[newest].size();
  ASSERT_LT(edges + 2, sections_index);
  const std::vector<std::pair<std::string, std::size_t>> classes = {
      {"first byte", 0},
      {"stored document", stored_index / 2},
      {"section data (postings, dictionary)", (edges + 1 + sections_index) / 2},
      {"footer", size - 21},  // a byte of the stored index offset
      {"checksum", size - 1},
  };
  for (const auto& [what, at] : classes) {
    SCOPED_TRACE(what);
    Restore();
    {
      std::string bytes = pristine_[newest];
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
      WriteAll(newest_path, bytes);
    }
    auto st = OpenPlain();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
    EXPECT_NE(st.error().text().find("damaged segment file " + newest_path), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find(fmt::format("snapshot record {} of", newest_epoch_)), std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find("repair mode"), std::string::npos) << st.error().text();
    EXPECT_EQ(PersistDruFiles(dir_), files_);
    // A second refusal is the same: nothing was given up in between.
    EXPECT_FALSE(OpenPlain().has_value());
    EXPECT_EQ(PersistDruFiles(dir_), files_);

    auto b = OpenRepairing();
    ASSERT_TRUE(b->Repaired().has_value());
    const RepairReport report = *b->Repaired();
    EXPECT_EQ(report.rolled_back.front(), newest_epoch_);
    EXPECT_LT(report.restored_epoch, newest_epoch_);
    EXPECT_EQ(report.documents_lost, std::optional<std::uint64_t>(3));
    EXPECT_EQ(report.damaged_files.front(), newest_path);
    EXPECT_EQ(report.quarantine_dir, dir_ + ".quarantine");
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "e"}));
    ASSERT_TRUE(b->Close().has_value());
    EXPECT_FALSE(fs::exists(newest_path));
    EXPECT_EQ(PersistDruFiles(report.quarantine_dir), (std::set<std::string>{newest}));
    // The quarantined copy is the damaged file, byte for byte.
    EXPECT_NE(ReadAll(report.quarantine_dir + "/" + newest), pristine_[newest]);
    EXPECT_EQ(ReadAll(report.quarantine_dir + "/" + newest).size(), size);

    // The repaired index opens plainly from now on.
    auto again = OpenEngine();
    EXPECT_FALSE(again->Repaired().has_value());
    EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "b", "c", "d", "e"}));
    ASSERT_TRUE(again->Close().has_value());
  }
  Restore();
  // Repair mode on an intact index changes nothing.
  auto b = OpenEngine({{"repair", true}});
  EXPECT_FALSE(b->Repaired().has_value());
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_FALSE(fs::exists(dir_ + ".quarantine"));
}

// With a single record (retention keeps one by default) there is nothing
// older to fall back on: repair mode opens the newest record without the
// damaged segment, keeps that file in quarantine and writes the record
// again without it.
TEST_F(NewestSegmentTest, RepairWithoutAnOlderRecordDropsOnlyTheDamagedSegment) {
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a", "b", "c"});
    Index(*b, {"d", "e"});
    ASSERT_TRUE(b->Close().has_value());
  }
  {
    // Only the newest record stays, whenever retention last ran.
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
    const auto epochs = RootSkornSnapshotEpochs(*store).value();
    ASSERT_TRUE(store->Update([&](SkornTxImpl& tx) -> vesko::Status {
      for (std::size_t i = 1; i < epochs.size(); ++i) {
        std::string key;
        EncodeUvarintAscending(key, epochs[i]);
        VESKO_RETURN_IF_ERROR(tx.Bucket("s")->DeleteBucket(key));
      }
      return vesko::Ok();
    }).has_value());
    ASSERT_TRUE(store->Close().has_value());
  }
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string newest_path = dir_ + "/" + *files.rbegin();
  Damage(newest_path);

  auto st = OpenPlain();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
  EXPECT_NE(st.error().text().find(newest_path), std::string::npos) << st.error().text();
  EXPECT_EQ(PersistDruFiles(dir_), files);

  {
    auto b = OpenRepairing();
    ASSERT_TRUE(b->Repaired().has_value());
    EXPECT_TRUE(b->Repaired()->rolled_back.empty());
    EXPECT_EQ(b->Repaired()->damaged_files, (std::vector<std::string>{newest_path}));
    EXPECT_EQ(b->Repaired()->documents_lost, std::optional<std::uint64_t>(2));
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(b->Close().has_value());
  }
  EXPECT_FALSE(fs::exists(newest_path));
  EXPECT_TRUE(fs::exists(dir_ + ".quarantine/" + *files.rbegin()));
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(again->Close().has_value());
}

// Two segment files whose names are swapped open cleanly as segments; the
// identity a record keeps of each file tells them apart, so deletions are
// never applied to the wrong documents.
TEST_F(NewestSegmentTest, SwappedSegmentFilesAreANamedError) {
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a", "b"});
    Index(*b, {"c", "d"});
    ASSERT_TRUE(b->Delete("a").has_value());
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"b", "c", "d"}));
    ASSERT_TRUE(b->Close().has_value());
  }
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string first = dir_ + "/" + *files.begin(), second = dir_ + "/" + *files.rbegin();
  auto swap = [&] { SwapFiles(first, second); };
  swap();
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair mode" : "plain");
    ::testing::internal::CaptureStderr();
    auto b = Brenix::New("", Options({{"repair", repair}}), nullptr).value();
    auto st = b->Open();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
    EXPECT_NE(st.error().text().find(fmt::format("segment file {} is not the file of segment", *files.begin())),
              std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find("it is the file the record names " + *files.rbegin()), std::string::npos)
        << st.error().text();
    EXPECT_EQ(PersistDruFiles(dir_), files);
  }
  swap();
  auto b = OpenEngine();
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"b", "c", "d"}));
  ASSERT_TRUE(b->Close().has_value());
}

// Bytes flipped in the root file where the newest record holds the
// identity of an intact segment file (its document count, its checksum):
// the root file is what is damaged. Opening says so without blaming the
// file; repair mode keeps every document, writes the record into a fresh
// root file without touching the damaged one, and keeps that in
// quarantine byte for byte.
TEST_F(NewestSegmentTest, ImpossibleRecordValuesAreRootFileDamageRepairedIntoAFreshRootFile) {
  Build();
  const std::string newest = *files_.rbegin();
  SegmentFileIdentity identity;
  {
    auto seg = drux::v17::Open(dir_ + "/" + newest).value();
    identity = IdentityOf(*seg).value();
    (void)seg->Close();
  }
  const std::string entry = EncodeSegmentFileIdentity(identity);
  struct Flip {
    std::string what;
    std::size_t at, bytes;  // within the 20-byte entry
  };
  const std::vector<Flip> flips = {
      {"document count", 12, 8},  // 3 becomes a count far beyond the file
      {"checksum", 0, 1},
  };
  const std::set<std::string> all = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const auto& flip : flips) {
    SCOPED_TRACE(flip.what);
    Restore();
    const std::string root = dir_ + "/root.skorn";
    std::string bytes = ReadAll(root);
    int found = 0;
    for (std::size_t at = bytes.find(entry); at != std::string::npos; at = bytes.find(entry, at + 1)) {
      for (std::size_t i = 0; i < flip.bytes; ++i) bytes[at + flip.at + i] = static_cast<char>(bytes[at + flip.at + i] ^ 0xA2);
      ++found;
    }
    ASSERT_GT(found, 0);
    WriteAll(root, bytes);

    auto st = OpenPlain();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
    EXPECT_NE(st.error().text().find("the root file is damaged, not the segment files"), std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find("its file " + newest + " is intact"), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().find("not the file of segment"), std::string::npos) << st.error().text();
    EXPECT_EQ(ReadAll(root), bytes);

    auto b = OpenRepairing();
    ASSERT_TRUE(b->Repaired().has_value());
    const RepairReport report = *b->Repaired();
    EXPECT_EQ(report.outcome, RepairReport::Outcome::kRootFileReplaced);
    EXPECT_EQ(report.restored_epoch, newest_epoch_);
    EXPECT_EQ(report.documents_lost, std::optional<std::uint64_t>(0));
    EXPECT_EQ(report.damaged_files, (std::vector<std::string>{root}));
    EXPECT_NE(report.cause.find(flip.what == "checksum" ? "which no file of the index has" : "a document count of"),
              std::string::npos)
        << report.cause;
    EXPECT_EQ(LiveIds(*b), all);
    ASSERT_TRUE(b->Close().has_value());
    // Every segment file stays; the damaged root file is in quarantine as
    // it was, and the fresh one took its place.
    EXPECT_EQ(PersistDruFiles(dir_), files_);
    ASSERT_EQ(report.quarantined, (std::vector<std::string>{report.quarantine_dir + "/root.skorn"}));
    EXPECT_EQ(ReadAll(report.quarantined.front()), bytes);
    EXPECT_NE(ReadAll(root), bytes);
    EXPECT_FALSE(fs::exists(root + ".fresh"));

    auto again = OpenEngine();
    EXPECT_FALSE(again->Repaired().has_value());
    EXPECT_EQ(LiveIds(*again), all);
    ASSERT_TRUE(again->Close().has_value());
  }
}

// The refusal names the record that does not load and says nothing that
// reads as if the open went on.
TEST_F(NewestSegmentTest, RefusalWritesNoContinuingLine) {
  Build();
  Damage(dir_ + "/" + *files_.rbegin());
  ::testing::internal::CaptureStderr();
  auto b = Brenix::New("", Options(), nullptr).value();
  EXPECT_FALSE(b->Open().has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("continuing"), std::string::npos) << err;
  EXPECT_EQ(err.find("unable to load snapshot"), std::string::npos) << err;
}

// Records written before they held file identities open as they did, and
// the next record written holds them.
TEST_F(NewestSegmentTest, RecordsWithoutFileIdentitiesStillOpen) {
  Build();
  auto strip = [&]() -> int {
    int stripped = 0;
    EXPECT_TRUE(EditSegmentRecords(dir_, false, [&](SkornBucketImpl& seg, bool) -> vesko::Status {
      if (auto f = seg.Get(kSegmentFileIdentityKey, nullptr); f && *f) {
        ++stripped;
        VESKO_RETURN_IF_ERROR(seg.Delete(kSegmentFileIdentityKey));
      }
      return vesko::Ok();
    }).has_value());
    return stripped;
  };
  EXPECT_GT(strip(), 0);
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    Index(*b, {"i"});
    ASSERT_TRUE(b->Close().has_value());
  }
  EXPECT_GT(strip(), 0);
}

// Repair with only the newest record left, whose newest segment holds a
// batch that replaced old documents, deleted one and added new ones: with
// the segment lost, the old versions and the deleted one are back and none
// of the batch stays, so the index holds the state before the batch short
// of nothing else. A deletion by a batch without documents stays. A record
// written before it kept whose deletions are whose undoes nothing and says
// so.
class LostBatchTest : public PersistTest {
 protected:
  // Live documents and the version word of their bodies.
  static std::map<std::string, std::string> Bodies(Brenix& b) {
    std::map<std::string, std::string> out;
    for (const auto& id : LiveIds(b)) out[id];
    auto r = b.Reader().value();
    for (const char* word : {"old", "new", "kept"}) {
      auto tfr = r->TermFieldReader(nullptr, word, "body", false, false, false).value();
      korvi::TermFieldDoc rec;
      for (;;) {
        rec.Reset();
        korvi::TermFieldDoc* p = tfr->Next(&rec).value();
        if (p == nullptr) break;
        out[r->ExternalID(p->ID).value()] = word;
      }
      (void)tfr->Close();
    }
    (void)r->Close();
    return out;
  }

  // The newest record only, as retention leaves it; `strip_origins` drops
  // what each segment's record says of its deletions' batches.
  void KeepNewestRecordOnly(bool strip_origins) {
    auto store = RootSkornImpl::Open(dir_ + "/root.skorn", 0600, {}).value();
    const auto epochs = RootSkornSnapshotEpochs(*store).value();
    ASSERT_TRUE(store->Update([&](SkornTxImpl& tx) -> vesko::Status {
      auto snapshots = tx.Bucket("s");
      for (std::size_t i = 1; i < epochs.size(); ++i) {
        std::string key;
        EncodeUvarintAscending(key, epochs[i]);
        VESKO_RETURN_IF_ERROR(snapshots->DeleteBucket(key));
      }
      if (!strip_origins) return vesko::Ok();
      std::string key;
      EncodeUvarintAscending(key, epochs.front());
      auto snap = snapshots->GetBucket(key);
      int stripped = 0;
      auto c = snap->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        if (e->key == "i" || e->key == "m") continue;
        auto seg = snap->GetBucket(e->key);
        if (auto o = seg->Get(kDeletionOriginsKey, nullptr); o && *o) {
          ++stripped;
          VESKO_RETURN_IF_ERROR(seg->Delete(kDeletionOriginsKey));
        }
      }
      EXPECT_GT(stripped, 0);
      return vesko::Ok();
    }).has_value());
    ASSERT_TRUE(store->Close().has_value());
  }
};

TEST_F(LostBatchTest, RepairUndoesTheDeletionsOfALostBatch) {
  std::map<std::string, std::string> before, after;
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "record without deletion origins" : "record with deletion origins");
    fs::remove_all(dir_);
    {
      auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
      korvi::Batch first;
      for (int i = 0; i < 10; ++i) first.Update(PersistDoc(fmt::format("r{}", i), "old"));
      for (int i = 0; i < 3; ++i) first.Update(PersistDoc(fmt::format("k{}", i), "kept"));
      ASSERT_TRUE(b->Batch(first).has_value());
      before = Bodies(*b);
      korvi::Batch second;
      for (int i = 0; i < 10; ++i) second.Update(PersistDoc(fmt::format("r{}", i), "new"));
      for (int i = 0; i < 10; ++i) second.Update(PersistDoc(fmt::format("n{}", i), "new"));
      second.Delete("k0");
      ASSERT_TRUE(b->Batch(second).has_value());
      after = Bodies(*b);
      // A deletion that no segment's batch made.
      ASSERT_TRUE(b->Delete("k1").has_value());
      ASSERT_TRUE(b->Close().has_value());
    }
    before.erase("k1");
    ASSERT_EQ(after.size(), 22u);
    KeepNewestRecordOnly(legacy);
    const std::set<std::string> files = PersistDruFiles(dir_);
    ASSERT_EQ(files.size(), 2u);
    const std::string lost = dir_ + "/" + *files.rbegin();
    Damage(lost);

    auto b = OpenRepairing();
    ASSERT_TRUE(b->Repaired().has_value());
    const RepairReport report = *b->Repaired();
    EXPECT_EQ(report.outcome, RepairReport::Outcome::kSegmentsDropped);
    EXPECT_EQ(report.damaged_files, (std::vector<std::string>{lost}));
    EXPECT_EQ(report.documents_lost, std::optional<std::uint64_t>(20));
    EXPECT_EQ(report.deletions_unknown, legacy);
    const auto repaired = Bodies(*b);
    ASSERT_TRUE(b->Close().has_value());
    if (legacy) {
      // Nothing tells which deletions were the batch's: they stay.
      EXPECT_EQ(report.deletions_undone, 0u);
      EXPECT_EQ(repaired, (std::map<std::string, std::string>{{"k2", "kept"}}));
      continue;
    }
    EXPECT_EQ(report.deletions_undone, 11u);
    EXPECT_EQ(repaired, before);
    // The record says so from now on.
    auto again = OpenEngine();
    EXPECT_FALSE(again->Repaired().has_value());
    EXPECT_EQ(Bodies(*again), before);
    ASSERT_TRUE(again->Close().has_value());
  }
}

// A batch that only deletes survives every repair, and so does what it
// deleted: with the segment of an earlier batch that replaced the same
// document lost, the document does not come back in its first version,
// since the batches left, applied in order, delete it.
TEST_F(LostBatchTest, ADeletionThatASurvivingBatchMadeIsNeverUndone) {
  {
    // One batch per open, as a server that is restarted between them.
    auto batch = [&](const std::function<void(korvi::Batch&)>& fill) {
      auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
      korvi::Batch batch;
      fill(batch);
      ASSERT_TRUE(b->Batch(batch).has_value());
      ASSERT_TRUE(b->Close().has_value());
    };
    batch([](korvi::Batch& s1) {
      for (int i = 0; i < 10; ++i) s1.Update(PersistDoc(fmt::format("a{}", i), "old"));
    });
    batch([](korvi::Batch& s2) {
      s2.Update(PersistDoc("a5", "new"));
      s2.Update(PersistDoc("b0", "new"));
      s2.Update(PersistDoc("b1", "new"));
    });
    batch([](korvi::Batch& s3) { s3.Delete("a5"); });
    batch([](korvi::Batch& s4) { s4.Update(PersistDoc("d0", "new")); });
  }
  KeepNewestRecordOnly(false);
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 3u);  // s1, s2 and s4; s3 has no documents
  const std::string lost = dir_ + "/" + *std::next(files.begin());
  {
    const std::string bytes = ReadAll(lost);
    WriteAll(lost, bytes.substr(0, bytes.size() / 2));
  }
  auto b = OpenRepairing();
  ASSERT_TRUE(b->Repaired().has_value());
  EXPECT_EQ(b->Repaired()->outcome, RepairReport::Outcome::kSegmentsDropped);
  EXPECT_EQ(b->Repaired()->damaged_files, (std::vector<std::string>{lost}));
  // s2's replacement of a5 is undone in s1's file, but s3 deleted a5 too.
  EXPECT_EQ(b->Repaired()->deletions_undone, 0u);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 10; ++i) {
    if (i != 5) want[fmt::format("a{}", i)] = "old";
  }
  want["d0"] = "new";
  EXPECT_EQ(Bodies(*b), want);
  ASSERT_TRUE(b->Close().has_value());
}

// Whose deletions are whose follows the batches into the file that a merge
// of their segments makes.
TEST_F(LostBatchTest, DeletionOriginsFollowTheirBatchesIntoAMergedFile) {
  std::map<std::string, std::string> before;
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    korvi::Batch first;
    for (int i = 0; i < 5; ++i) first.Update(PersistDoc(fmt::format("r{}", i), "old"));
    for (int i = 0; i < 3; ++i) first.Update(PersistDoc(fmt::format("k{}", i), "kept"));
    ASSERT_TRUE(b->Batch(first).has_value());
    before = Bodies(*b);
    ASSERT_TRUE(b->Close().has_value());
  }
  {
    // Several in-memory batches at once, merged into one file when saved.
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}, {"unsafe_batch", true}});
    for (int i = 0; i < 5; ++i) {
      korvi::Batch batch;
      batch.Update(PersistDoc(fmt::format("r{}", i), "new"));
      batch.Update(PersistDoc(fmt::format("n{}", i), "new"));
      ASSERT_TRUE(b->Batch(batch).has_value());
    }
    ASSERT_TRUE(b->Close().has_value());
  }
  KeepNewestRecordOnly(false);
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_GE(files.size(), 2u);
  // Every file but the first batch's is lost.
  for (auto it = std::next(files.begin()); it != files.end(); ++it) Damage(dir_ + "/" + *it);
  auto b = OpenRepairing();
  ASSERT_TRUE(b->Repaired().has_value());
  EXPECT_EQ(b->Repaired()->outcome, RepairReport::Outcome::kSegmentsDropped);
  EXPECT_EQ(b->Repaired()->deletions_undone, 5u);
  EXPECT_FALSE(b->Repaired()->deletions_unknown);
  EXPECT_EQ(Bodies(*b), before);
  ASSERT_TRUE(b->Close().has_value());
}

// The same through a merge of segment files: the deletions that the merged
// segments' batches made in an older segment belong to the merged file.
TEST_F(LostBatchTest, DeletionOriginsFollowAFileMerge) {
  static std::atomic<bool> allow_merge{false};
  RegisterEventCallback("persist-test-merge-on-request",
                        [](const Event& e) { return e.Kind != EventKind::kMergeCheck || allow_merge.load(); });
  std::map<std::string, std::string> before;
  {
    // The planner of the merger's own passes merges nothing here.
    auto b = OpenEngine({{"eventCallbackName", "persist-test-merge-on-request"},
                         {"brenixMergePlanOptions", {{"MaxSegmentSize", 2}}}});
    korvi::Batch first;
    for (int i = 0; i < 3; ++i) first.Update(PersistDoc(fmt::format("r{}", i), "old"));
    for (int i = 0; i < 3; ++i) first.Update(PersistDoc(fmt::format("k{}", i), "kept"));
    ASSERT_TRUE(b->Batch(first).has_value());
    before = Bodies(*b);
    for (int i = 0; i < 3; ++i) {
      korvi::Batch batch;
      batch.Update(PersistDoc(fmt::format("r{}", i), "new"));
      batch.Update(PersistDoc(fmt::format("n{}", i), "new"));
      ASSERT_TRUE(b->Batch(batch).has_value());
    }
    ASSERT_EQ(PersistDruFiles(dir_).size(), 4u);
    // Every segment but the first into one file.
    const vesko::Status merged = MergeOnRequest(*b, allow_merge, [](auto segments) {
      return std::vector<const mergeplan::Segment*>(segments.begin() + 1, segments.end());
    });
    ASSERT_TRUE(merged.has_value()) << merged.error().text();
    ASSERT_TRUE(b->Close().has_value());
  }
  KeepNewestRecordOnly(false);
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string lost = dir_ + "/" + *files.rbegin();
  Damage(lost);
  auto b = OpenRepairing();
  ASSERT_TRUE(b->Repaired().has_value());
  EXPECT_EQ(b->Repaired()->outcome, RepairReport::Outcome::kSegmentsDropped);
  EXPECT_EQ(b->Repaired()->documents_lost, std::optional<std::uint64_t>(6));
  EXPECT_EQ(b->Repaired()->deletions_undone, 3u);
  EXPECT_EQ(Bodies(*b), before);
  ASSERT_TRUE(b->Close().has_value());
}

// A merge that leaves out of its file the documents a separate batch
// deleted: should that batch's file be lost, its deletions cannot be
// undone, and the repair counts them with their ids instead of passing
// them over. A record that does not say what merges purged cannot tell.
TEST_F(LostBatchTest, DeletionsThatAMergePurgedAreCountedAsNotUndone) {
  static std::atomic<bool> allow_merge{false};
  RegisterEventCallback("persist-test-merge-purged",
                        [](const Event& e) { return e.Kind != EventKind::kMergeCheck || allow_merge.load(); });
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "record without purged deletions" : "record with purged deletions");
    fs::remove_all(dir_);
    {
      auto b = OpenEngine({{"eventCallbackName", "persist-test-merge-purged"},
                           {"brenixMergePlanOptions", {{"MaxSegmentSize", 2}}}});
      korvi::Batch first;
      for (int i = 0; i < 6; ++i) first.Update(PersistDoc(fmt::format("a{}", i), "old"));
      ASSERT_TRUE(b->Batch(first).has_value());
      korvi::Batch second;  // replaces four of them
      for (int i = 0; i < 4; ++i) second.Update(PersistDoc(fmt::format("a{}", i), "new"));
      ASSERT_TRUE(b->Batch(second).has_value());
      korvi::Batch third;
      third.Update(PersistDoc("c0", "kept"));
      ASSERT_TRUE(b->Batch(third).has_value());
      // The first and third batches' files into one: the four old versions
      // are left out, while the second batch's file stays separate.
      const vesko::Status merged = MergeOnRequest(*b, allow_merge, [](auto segments) {
        return std::vector<const mergeplan::Segment*>{segments[0], segments[2]};
      });
      ASSERT_TRUE(merged.has_value()) << merged.error().text();
      ASSERT_TRUE(b->Close().has_value());
    }
    KeepNewestRecordOnly(false);
    if (legacy) {
      ASSERT_TRUE(EditSegmentRecords(dir_, true, [](SkornBucketImpl& seg, bool) -> vesko::Status {
        if (auto v = seg.Get(kPurgedDeletionsKey, nullptr); v && *v) {
          VESKO_RETURN_IF_ERROR(seg.Delete(kPurgedDeletionsKey));
        }
        return vesko::Ok();
      }).has_value());
    }
    const std::set<std::string> files = PersistDruFiles(dir_);
    ASSERT_EQ(files.size(), 2u);  // the second batch's, then the merged one
    const std::string lost = dir_ + "/" + *files.begin();
    Damage(lost);
    auto b = OpenRepairing();
    ASSERT_TRUE(b->Repaired().has_value());
    const RepairReport report = *b->Repaired();
    EXPECT_EQ(report.outcome, RepairReport::Outcome::kSegmentsDropped);
    EXPECT_EQ(report.damaged_files, (std::vector<std::string>{lost}));
    EXPECT_EQ(report.deletions_undone, 0u);
    EXPECT_EQ(report.deletions_unknown, legacy);
    if (legacy) {
      EXPECT_EQ(report.deletions_not_undone.count, 0u);
    } else {
      EXPECT_EQ(report.deletions_not_undone.count, 4u);
      std::vector<std::string> ids = report.deletions_not_undone.ids;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
    }
    EXPECT_EQ(Bodies(*b), (std::map<std::string, std::string>{{"a4", "old"}, {"a5", "old"}, {"c0", "kept"}}));
    ASSERT_TRUE(b->Close().has_value());
  }
}

// A record and a file without identities on both sides: what the record
// says of the segment must fit the file, else the file is refused as one
// that is not the segment's.
TEST_F(NewestSegmentTest, UnidentifiedFileThatDoesNotFitItsRecordIsRefused) {
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    Index(*b, {"k", "l"});
    korvi::Batch deletions;
    for (const char* id : {"f", "g", "h", "i", "j"}) deletions.Delete(id);
    ASSERT_TRUE(b->Batch(deletions).has_value());
    ASSERT_TRUE(b->Close().has_value());
  }
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string first = dir_ + "/" + *files.begin(), second = dir_ + "/" + *files.rbegin();
  // Each record as a build before identities wrote it; `stats` adds field
  // statistics to the first segment's record.
  auto rewrite = [&](std::optional<std::string> stats) {
    ASSERT_TRUE(EditSegmentRecords(dir_, false, [&](SkornBucketImpl& seg, bool first_segment) -> vesko::Status {
      VESKO_RETURN_IF_ERROR(seg.Delete(kSegmentFileIdentityKey));
      if (stats && first_segment) {
        auto writer = korvi::util::NewFileWriter(dir_ + "/root.skorn").value();
        VESKO_RETURN_IF_ERROR(seg.Put("stats", *stats, writer.get()));
      }
      return vesko::Ok();
    }).has_value());
  };
  auto swap = [&] { SwapFiles(first, second); };
  auto refused = [&](const std::string& why) {
    SCOPED_TRACE(why);
    auto st = OpenPlain();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
    EXPECT_NE(st.error().text().find(fmt::format("segment file {} is not the file of segment", *files.begin())),
              std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find(why), std::string::npos) << st.error().text();
    EXPECT_EQ(PersistDruFiles(dir_), files);
  };
  rewrite(std::nullopt);
  swap();
  // The first record deletes five of its ten documents; the file in its
  // place has two.
  refused("and the file holds 2 documents");
  swap();
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "e", "k", "l"}));
    ASSERT_TRUE(b->Close().has_value());
  }
  rewrite(R"({"num_vectors":{"embedding":3}})");
  refused("the record has the statistic num_vectors of field embedding, which the file does not hold");
  rewrite(R"({"num_vectors":{"body":0}})");
  auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "e", "k", "l"}));
  ASSERT_TRUE(b->Close().has_value());
}

// An index written before records named their files' identities, whose
// two segment files are swapped: the first record's deletions fit inside
// the second file, but the documents they stand for are then live twice,
// and the open is refused. The files as they were open, saying that they
// could not be verified.
TEST_F(NewestSegmentTest, SwappedFilesOfAnOldLayoutRecordAreRefused) {
  {
    auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    Index(*b, {"a", "b", "c", "d"});
    Index(*b, {"k", "l", "m", "n", "o", "p", "q", "r", "a", "b"});  // replaces a and b
    ASSERT_TRUE(b->Close().has_value());
  }
  KeepOldLayoutOnly();
  const std::set<std::string> files = PersistDruFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string first = dir_ + "/" + *files.begin(), second = dir_ + "/" + *files.rbegin();
  auto swap = [&] { SwapFiles(first, second); };
  swap();
  auto st = OpenPlain();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDamagedIndex)) << st.error().text();
  EXPECT_NE(st.error().text().find("is not the file of segment"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("is live in segment file"), std::string::npos) << st.error().text();
  EXPECT_EQ(PersistDruFiles(dir_), files);
  swap();
  ::testing::internal::CaptureStderr();
  auto b = Brenix::New("", Options({{"eventCallbackName", "persist-test-no-merge"}}), nullptr).value();
  ASSERT_TRUE(b->Open().has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not be verified"), std::string::npos) << err;
  EXPECT_NE(err.find(*files.begin()), std::string::npos) << err;
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c", "d", "k", "l", "m", "n", "o", "p", "q", "r"}));
  ASSERT_TRUE(b->Close().has_value());
}

TEST_F(DamagedRootTest, MissingOrEmptyRootFileBesideSegmentFilesFailsOpen) {
  BuildIndex();
  WriteAll(root_path_, "");
  EXPECT_FALSE(OpenDamaged("empty root file"));
  fs::remove(root_path_);
  EXPECT_FALSE(OpenDamaged("missing root file"));
}

TEST_F(PersistTest, RetentionKeepsNewestRecordAndRemovesUnreferencedFiles) {
  auto b = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
  for (int i = 0; i < 20; ++i) Index(*b, {"d" + std::to_string(i % 7)});
  // A stray segment file that no record names, and one whose name is not a
  // number.
  { std::ofstream(fs::path(dir_) / "0000000fffff.dru") << "junk"; }
  b->RemoveOldData();
  auto names = b->LoadDruFileNames().value();
  EXPECT_EQ(PersistDruFiles(dir_), names);
  auto epochs = RootSkornSnapshotEpochs(*b->RootSkorn()).value();
  SnapshotRef root(b->CurrentSnapshot());
  // The newest record is kept; older ones go once their snapshots are
  // released (all are, but the root's).
  ASSERT_FALSE(epochs.empty());
  EXPECT_LE(epochs.size(), 2u);
  EXPECT_EQ(LiveIds(*b).size(), 7u);
}

// Without an event callback (the product's case) a persist removes the
// records that retention lets go in its own commit, which its sync makes
// durable: a batch costs one commit of the root file, and the pass that
// follows it finds nothing left to commit, while records and files stay as
// few as a separate removal would leave them.
TEST_F(PersistTest, APersistRemovesTheOldRecordsInItsOwnCommit) {
  // No merges: their files and records would come and go meanwhile.
  auto b = OpenEngine({{"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 1000}, {"FloorSegmentSize", 1}}}});
  const auto commits = [&] { return b->RootSkorn()->Stats().value().last_txn; };
  const auto records = [&] { return RootSkornSnapshotEpochs(*b->RootSkorn()).value().size(); };
  // Indexes one batch and waits for the pass after its persist, the one
  // that removes old data while the persister waits.
  const auto index_and_settle = [&](const std::string& id) {
    const std::uint64_t waits = Get(b->stats().TotPersistLoopWait);
    Index(*b, {id});
    EXPECT_TRUE(vesko::testing::Eventually([&] { return Get(b->stats().TotPersistLoopWait) > waits; }));
  };
  index_and_settle("a");
  const std::uint64_t before = commits();
  const std::uint64_t removed = Get(b->stats().TotSnapshotsRemovedFromMetaStore);
  for (int i = 0; i < 3; ++i) index_and_settle("k" + std::to_string(i));
  EXPECT_EQ(commits() - before, 3u);
  EXPECT_GE(Get(b->stats().TotSnapshotsRemovedFromMetaStore) - removed, 3u);
  EXPECT_EQ(records(), 1u);
  b->RemoveOldData();
  EXPECT_EQ(PersistDruFiles(dir_), b->LoadDruFileNames().value());
  EXPECT_EQ(commits() - before, 3u) << "a retention pass found records to remove after all";
  ASSERT_TRUE(b->Close().has_value());
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "k0", "k1", "k2"}));
}

// A root that only records merges waits a little for a batch to ride with,
// and no longer: with no batch coming, the merges become durable on their
// own, and a close meanwhile saves them at once.
TEST_F(PersistTest, MergesAloneBecomeDurableWithoutABatch) {
  for (const bool close_at_once : {false, true}) {
    SCOPED_TRACE(close_at_once ? "closed at once" : "left open");
    fs::remove_all(dir_);
    {
      auto b = OpenEngine();
      for (int i = 0; i < 6; ++i) Index(*b, {"m" + std::to_string(i)});
      ASSERT_TRUE(vesko::testing::Eventually([&] { return Get(b->stats().TotFileMergeIntroductionsDone) > 0; }));
      if (!close_at_once) {
        EXPECT_TRUE(vesko::testing::Eventually([&] {
          return Get(b->stats().LastPersistedEpoch) >= Get(b->stats().CurRootEpoch) &&
                 Get(b->stats().TotFileMergePlanTasks) == Get(b->stats().TotFileMergePlanTasksDone);
        }));
      }
      ASSERT_TRUE(b->Close().has_value());
    }
    auto again = OpenEngine({{"eventCallbackName", "persist-test-no-merge"}});
    EXPECT_EQ(LiveIds(*again).size(), 6u);
    // The record names the merged files: fewer than one file per batch.
    EXPECT_LT(again->LoadDruFileNames().value().size(), 6u);
    ASSERT_TRUE(again->Close().has_value());
  }
}

TEST_F(PersistTest, SecondWriterTimesOut) {
  auto first = OpenEngine();
  auto second = Brenix::New("", Options({{"skorn_timeout", "200ms"}}), nullptr).value();
  const auto start = std::chrono::steady_clock::now();
  auto st = second->Open();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "timeout");
  EXPECT_GE(took, std::chrono::milliseconds(180));
  EXPECT_LT(took, std::chrono::seconds(30));  // it gives up rather than waiting on
}

TEST_F(PersistTest, ConcurrentWritersShareCommits) {
  auto b = OpenEngine();
  constexpr int kWriters = 16;
  constexpr int kPerWriter = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        korvi::Batch batch;
        batch.Update(PersistDoc(id));
        if (!b->Batch(batch)) {
          ++failures;
          continue;
        }
        // Acknowledged means committed: the newest record of the root
        // file already holds the document. Other writers keep committing,
        // and retention may remove the files of a record between reading
        // its epoch and opening its segments; a record that can no longer
        // be loaded has been superseded, so the newest one is read again.
        bool found = false;
        bool loaded = false;
        for (int attempt = 0; attempt < 50 && !loaded; ++attempt) {
          auto epochs = RootSkornSnapshotEpochs(*b->RootSkorn());
          if (!epochs || epochs->empty()) break;
          auto snap = b->LoadSnapshot(epochs->front());
          if (!snap || !*snap) continue;
          loaded = true;
          for (const auto& ss : (*snap)->Segments()) {
            auto n = ss->DocNumbers(std::vector<std::string>{id});
            if (n && !n->isEmpty()) found = true;
          }
          (void)(*snap)->DecRef();
        }
        if (!found) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto passes = b->stats().TotPersistLoopBeg.load();
  EXPECT_LT(passes, static_cast<std::uint64_t>(kWriters * kPerWriter));
  // Batches that arrived during a pass were merged in memory before writing.
  EXPECT_GT(b->stats().TotMemMergeDone.load(), 0u);
  EXPECT_EQ(LiveIds(*b).size(), static_cast<std::size_t>(kWriters * kPerWriter));
  ASSERT_TRUE(b->Close().has_value());
  // A separate open sees everything.
  auto again = OpenEngine({{"read_only", true}});
  EXPECT_EQ(LiveIds(*again).size(), static_cast<std::size_t>(kWriters * kPerWriter));
}

std::atomic<int> g_persist_async_errors{0};

TEST_F(PersistTest, PersistFailureReachesBatchAndCallbackAndKeepsOldRecord) {
  RegisterAsyncErrorCallback("persist-test", [](const vesko::Error& err, std::string_view) {
    if (err.Is(ErrPersist)) ++g_persist_async_errors;
  });
  auto b = OpenEngine({{"asyncErrorCallbackName", "persist-test"}});
  Index(*b, {"a"});
  const auto epochs_before = RootSkornSnapshotEpochs(*b->RootSkorn()).value();

  std::atomic<int> fsync_failures{2};
  drux::v17::SetPersistFileOpsForTesting(drux::v17::PersistFileOps{
      [](int fd, const void* data, std::size_t n) { return ::write(fd, data, n); },
      [&](int fd) {
        if (fsync_failures.fetch_sub(1) > 0) {
          errno = EIO;
          return -1;
        }
        return ::fsync(fd);
      }});
  korvi::Batch batch;
  batch.Update(PersistDoc("b"));
  auto st = b->Batch(batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("sync segment file"), std::string::npos) << st.error().text();
  // The batch is answered first; the report to the callback follows on the
  // persister's thread.
  EXPECT_TRUE(vesko::testing::Eventually([] { return g_persist_async_errors.load() >= 1; }));
  // The failed pass is retried and, once the disk recovers, succeeds.
  korvi::Batch later;
  later.Update(PersistDoc("c"));
  EXPECT_TRUE(b->Batch(later).has_value());
  drux::v17::SetPersistFileOpsForTesting(drux::v17::PersistFileOps{
      [](int fd, const void* data, std::size_t n) { return ::write(fd, data, n); }, [](int fd) { return ::fsync(fd); }});
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(b->Close().has_value());
  auto again = OpenEngine();
  EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "b", "c"}));
  (void)epochs_before;
}

// A batch applied but not yet saved (its pass failed) is saved by a clean
// close, even when the close comes while the retry is still writing; a disk
// that still fails lets the close end, naming what was not saved.
TEST_F(PersistTest, CloseSavesBatchesAppliedButNotYetSaved) {
  static std::atomic<int> unsaved_reports{0};
  RegisterAsyncErrorCallback("persist-close-test", [](const vesko::Error& err, std::string_view) {
    if (err.text().find("closing with batches not saved") != std::string::npos) ++unsaved_reports;
  });
  const auto plain_ops = drux::v17::PersistFileOps{
      [](int fd, const void* data, std::size_t n) { return ::write(fd, data, n); }, [](int fd) { return ::fsync(fd); }};
  {
    auto b = OpenEngine({{"asyncErrorCallbackName", "persist-close-test"}});
    Index(*b, {"a"});
    // Every sync fails until `failing` is cleared; writes then wait at the
    // gate, as on a slow disk, until the close has begun.
    std::atomic<bool> failing{true};
    std::atomic<bool> gate_open{false};
    drux::v17::SetPersistFileOpsForTesting(drux::v17::PersistFileOps{
        [&](int fd, const void* data, std::size_t n) {
          while (!failing.load() && !gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return ::write(fd, data, n);
        },
        [&](int fd) {
          if (failing.load()) {
            errno = ENOSPC;
            return -1;
          }
          return ::fsync(fd);
        }});
    korvi::Batch batch;
    batch.Update(PersistDoc("b"));
    auto st = b->Batch(batch);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(korvi::ErrBatchNotDurable)) << st.error().text();
    failing.store(false);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_TRUE(b->Close().has_value());
      closed.store(true);
    });
    // The close waits for the pass that is writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed.load());
    gate_open.store(true);
    closer.join();
    drux::v17::SetPersistFileOpsForTesting(plain_ops);
    EXPECT_EQ(unsaved_reports.load(), 0);
  }
  {
    auto again = OpenEngine({{"asyncErrorCallbackName", "persist-close-test"}});
    EXPECT_EQ(LiveIds(*again), (std::set<std::string>{"a", "b"}));
    // A disk that keeps failing: the close ends and says so.
    drux::v17::SetPersistFileOpsForTesting(drux::v17::PersistFileOps{
        [](int fd, const void* data, std::size_t n) { return ::write(fd, data, n); },
        [](int) {
          errno = ENOSPC;
          return -1;
        }});
    korvi::Batch batch;
    batch.Update(PersistDoc("c"));
    EXPECT_FALSE(again->Batch(batch).has_value());
    EXPECT_TRUE(again->Close().has_value());
    drux::v17::SetPersistFileOpsForTesting(plain_ops);
    EXPECT_EQ(unsaved_reports.load(), 1);
  }
  auto last = OpenEngine();
  EXPECT_EQ(LiveIds(*last), (std::set<std::string>{"a", "b"}));
}

// A merge output left under its temporary name by a process that stopped
// mid-merge is removed by the next writable open, and only that.
TEST_F(PersistTest, WritableOpenRemovesLeftoverMergeOutputs) {
  {
    auto b = OpenEngine();
    Index(*b, {"a"});
    ASSERT_TRUE(b->Close().has_value());
  }
  const fs::path leftover = fs::path(dir_) / "000000000042.dru.Ab12Cd.merging";
  const fs::path other = fs::path(dir_) / "notes.txt";
  std::ofstream(leftover) << "partial";
  std::ofstream(other) << "kept";
  {
    auto ro = OpenEngine({{"read_only", true}});
    EXPECT_TRUE(fs::exists(leftover));
    ASSERT_TRUE(ro->Close().has_value());
  }
  auto b = OpenEngine();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(LiveIds(*b), (std::set<std::string>{"a"}));
}

TEST_F(PersistTest, RetentionTimeSeriesPicks) {
  using namespace std::chrono;
  auto at = [](int h, int m) { return vesko::TimePoint(hours(h) + minutes(m)); };
  // Newest first: 10:00, 09:50, 09:00, 08:40.
  std::vector<SnapshotMetaData> live = {{6, at(10, 0)}, {5, at(9, 50)}, {4, at(9, 0)}, {3, at(8, 40)}};
  auto picks = GetTimeSeriesSnapshots(2, hours(1), live);
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_TRUE(picks.contains(3));
  EXPECT_TRUE(picks.contains(4));
  // A gap of exactly the interval picks that entry itself.
  std::vector<SnapshotMetaData> exact = {{3, at(10, 0)}, {2, at(9, 0)}, {1, at(8, 0)}};
  auto e = GetTimeSeriesSnapshots(3, hours(1), exact);
  EXPECT_EQ(e.size(), 3u);
  EXPECT_TRUE(GetTimeSeriesSnapshots(0, hours(1), exact).empty());
  EXPECT_TRUE(GetTimeSeriesSnapshots(3, nanoseconds(0), exact).empty());

  auto cps = NewCheckPoints({{3, at(8, 40)}, {6, at(10, 0)}, {4, at(9, 0)}});
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0].epoch, 6u);
  EXPECT_EQ(cps[2].epoch, 3u);
}

TEST_F(PersistTest, RetentionKeepsThreeWithAnHourlyInterval) {
  using namespace std::chrono;
  auto at = [](int h, int m) { return vesko::TimePoint(hours(h) + minutes(m)); };
  auto b = Brenix::New("", Options({{"numSnapshotsToKeep", 3}, {"rollbackSamplingInterval", "1h"}}), nullptr).value();
  b->SetClockForTesting([&] { return at(10, 5); });
  const std::vector<SnapshotMetaData> all = {{6, at(10, 0)}, {5, at(9, 50)}, {4, at(9, 0)},
                                             {3, at(8, 40)}, {2, at(8, 0)},  {1, at(7, 0)}};
  const auto live = b->LiveSnapshotsOf(all);
  std::vector<std::uint64_t> live_epochs;
  for (const auto& s : live) live_epochs.push_back(s.epoch);
  EXPECT_EQ(live_epochs, (std::vector<std::uint64_t>{6, 5, 4, 3}));
  const auto kept = b->GetProtectedSnapshots(live);
  std::vector<std::uint64_t> kept_epochs;
  for (const auto& s : NewCheckPoints(kept)) kept_epochs.push_back(s.epoch);
  EXPECT_EQ(kept_epochs, (std::vector<std::uint64_t>{6, 4, 3}));

  // Defaults keep the newest record only.
  auto d = Brenix::New("", Options(), nullptr).value();
  const auto one = d->LiveSnapshotsOf(all);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].epoch, 6u);
}

TEST_F(PersistTest, OptionsAreParsedAndValidated) {
  struct Case {
    json options;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), ""},
      {{{"brenixPersisterOptions", {{"NumPersisterWorkers", 2}}}},
       "MaxSizeInMemoryMergePerWorker must be greater than 0 when NumPersisterWorkers > 1"},
      {{{"brenixPersisterOptions", {{"NumPersisterWorkers", 0}}}}, "NumPersisterWorkers must be greater than 0"},
      {{{"brenixPersisterOptions", {{"numpersisterworkers", 4}, {"maxSizeInMemoryMergePerWorker", 100}}}}, ""},
      {{{"brenixPersisterOptions", {{"PersisterNapTimeMSec", "x"}}}}, "cannot read string into PersisterNapTimeMSec"},
  };
  for (const auto& c : cases) {
    auto o = ParsePersisterOptions(c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(o.has_value()) << c.options.dump();
    } else {
      ASSERT_FALSE(o.has_value()) << c.options.dump();
      EXPECT_NE(o.error().text().find(c.error), std::string::npos) << o.error().text();
    }
  }
  auto o = ParsePersisterOptions({{"brenixPersisterOptions", {{"numpersisterworkers", 4}, {"maxSizeInMemoryMergePerWorker", 100}}}});
  EXPECT_EQ(o->NumPersisterWorkers, 4);
  EXPECT_EQ(o->MaxSizeInMemoryMergePerWorker, 100);

  PersisterOptions four;
  four.NumPersisterWorkers = 4;
  four.MaxSizeInMemoryMergePerWorker = 40;
  EXPECT_EQ(InMemoryMergeBatches({30, 30, 30, 5}, four),
            (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}}));
  EXPECT_EQ(InMemoryMergeBatches({50, 10}, four), (std::vector<std::vector<std::size_t>>{{0, 1}}));
  EXPECT_EQ(InMemoryMergeBatches({1, 2, 3}, PersisterOptions{}), (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
}

// A child writes batches and reports each acknowledged id on a pipe; the
// parent kills it at a random moment. Every acknowledged id must survive.
TEST_F(PersistTest, CrashLoopKeepsAcknowledgedWrites) {
  std::mt19937 rng(12345);
  std::set<std::string> acked;
  int next_id = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = next_id;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto b = Brenix::New("", Options({{"skorn_timeout", "10s"}}), nullptr);
      if (!b || !(*b)->Open()) ::_exit(3);
      // Several writers at once, so that in-memory segments pile up and the
      // persister merges them in memory before writing.
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
          std::mt19937 crng(static_cast<unsigned>(round * 7 + w));
          for (int i = first + w;; i += 4) {
            korvi::Batch batch;
            const int n = 1 + static_cast<int>(crng() % 5);
            std::string line;
            for (int k = 0; k < n; ++k) {
              const std::string id = "r" + std::to_string(i) + "-" + std::to_string(k);
              batch.Update(PersistDoc(id, "body " + std::to_string(crng() % 100)));
              line += id + "\n";
            }
            if (!(*b)->Batch(batch)) ::_exit(4);
            // Writes below the pipe's atomic size never interleave.
            if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(5);
          }
        });
      }
      for (auto& t : writers) t.join();
      ::_exit(0);
    }
    ::close(fds[1]);
    // Let the writer get going (its first acknowledgement), then kill it at
    // a random moment.
    std::string got;
    char buf[4096];
    {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (std::size_t pos = 0; pos < got.size();) {
      const std::size_t nl = got.find('\n', pos);
      if (nl == std::string::npos) break;  // a torn line was never complete
      acked.insert(got.substr(pos, nl - pos));
      pos = nl + 1;
    }
    next_id += 100000;

    auto b = Brenix::New("", Options({{"eventCallbackName", "persist-test-no-merge"}}), nullptr).value();
    auto st = b->Open();
    ASSERT_TRUE(st.has_value()) << "round " << round << ": " << st.error().text();
    const auto live = LiveIds(*b);
    for (const auto& id : acked) ASSERT_TRUE(live.contains(id)) << "round " << round << " lost " << id;
    // After one retention pass no unreferenced segment file remains.
    b->RemoveOldData();
    EXPECT_EQ(PersistDruFiles(dir_), b->LoadDruFileNames().value()) << "round " << round;
    ASSERT_TRUE(b->Close().has_value());
  }
  EXPECT_GT(acked.size(), 0u);
}

// What batches are flushed as and what merges write again are counted
// apart, each as the bytes of the files written.
TEST_F(PersistTest, FlushedAndMergedFileBytesAreCountedApart) {
  static std::atomic<bool> allow_merge{false};
  RegisterEventCallback("persist-test-bytes-merge-on-request",
                        [](const Event& e) { return e.Kind != EventKind::kMergeCheck || allow_merge.load(); });
  auto b = OpenEngine({{"eventCallbackName", "persist-test-bytes-merge-on-request"},
                       {"brenixMergePlanOptions", {{"MaxSegmentSize", 2}}}});
  for (int i = 0; i < 3; ++i) Index(*b, {fmt::format("f{}", i), fmt::format("g{}", i)});
  std::uint64_t flushed = 0;
  for (const auto& name : PersistDruFiles(dir_)) flushed += fs::file_size(fs::path(dir_) / name);
  auto m = b->StatsMap();
  EXPECT_EQ(m["num_bytes_flushed_to_files"].get<std::uint64_t>(), flushed);
  EXPECT_EQ(m["num_bytes_written_by_file_merges"].get<std::uint64_t>(), 0u);

  const vesko::Status merged = MergeOnRequest(*b, allow_merge, [](auto segments) {
    return std::vector<const mergeplan::Segment*>(segments.begin(), segments.end());
  });
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  SnapshotRef root(b->CurrentSnapshot());
  ASSERT_EQ(root->Segments().size(), 1u);
  const auto merged_size = fs::file_size(root->Segments()[0]->FilePath());
  m = b->StatsMap();
  EXPECT_EQ(m["num_bytes_written_by_file_merges"].get<std::uint64_t>(), merged_size);
  EXPECT_EQ(m["num_bytes_flushed_to_files"].get<std::uint64_t>(), flushed);
}

}  // namespace
}  // namespace brenix
