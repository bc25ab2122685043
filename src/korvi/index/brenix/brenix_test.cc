/*
 * Drives an index engine through its write path, its readers and its statistics, and checks two
 * helpers that list directories against the standard library's iterator. The engine tests start
 * with a fixture that registers a segment plugin, then open an index, apply batches, and compare
 * the snapshots and readers taken before and after. Batches, persist introductions and merge
 * introductions each install a new root with a higher epoch, so much of the checking rests on
 * epochs, segment counts and live ids. A shared release log counts the segments still alive, which
 * shows whether ownership was given up exactly once. Snapshots are reference counted: SnapshotRef
 * holds one for a scope, and a reference it does not take over has to be dropped by hand.
 */
#include "korvi/index/brenix/brenix.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi/index/brenix/test_docs.h"

namespace brenix {
namespace {

using nlohmann::json;
using testing::ReleaseLog;
using testing::TestPlugin;

// The default body serves the tests that only look at ids; a body is passed where the text or its
// size plays a part.
std::shared_ptr<korvi::Document> EngineDoc(const std::string& id, const std::string& body = "text") {
  return testing::BodyDoc(id, body);
}

class EngineTest : public ::testing::Test {
 protected:
  // Plugin registration is global state, so the reset has to come first or a plugin from an
  // earlier test would carry over. Registration in turn has to precede Open(), since the engine
  // gets its segments from the registered plugin.
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    log_ = std::make_shared<ReleaseLog>();
    plugin_ = std::make_shared<TestPlugin>("test", 1, log_);
    RegisterSegmentPlugin(plugin_, true);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and this method
  // returns a value. The json argument replaces the default options as a whole, so a caller that
  // adds one option has to repeat "path".
  std::unique_ptr<Brenix> Open(json options = {{"path", ""}}, korvi::AnalysisQueue* queue = nullptr) {
    auto b = Brenix::New("", options, queue);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    auto s = (*b)->Open();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*b);
  }

  // Walks the reader's internal ids until the empty id that marks the end, and turns each into its
  // external id. The result is sorted because the order inside a segment is the plugin's choice.
  // Duplicates are kept, so a document live in two segments shows up as an extra entry.
  static std::vector<std::string> LiveIds(korvi::IndexReader& r) {
    std::vector<std::string> out;
    auto it = r.DocIDReaderAll();
    EXPECT_TRUE(it.has_value());
    for (;;) {
      auto id = (*it)->Next();
      EXPECT_TRUE(id.has_value());
      if (id->empty()) break;
      auto ext = r.ExternalID(*id);
      EXPECT_TRUE(ext.has_value());
      out.push_back(*ext);
    }
    // Sorting lets callers compare against a plain alphabetical list, whatever the segment order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Shared with the plugin and with the segments that tests build directly, so it can still be
  // read after the engine is destroyed.
  std::shared_ptr<ReleaseLog> log_;
  // Kept so that tests can read its build counter and switch on build failures while the engine is
  // using it.
  std::shared_ptr<TestPlugin> plugin_;
};

TEST_F(EngineTest, SnapshotIsolationAndReindexing) {
  auto b = Open();
  korvi::Batch first;
  first.Update(EngineDoc("a"));
  first.Update(EngineDoc("b"));
  first.SetInternal("k", "v1");
  ASSERT_TRUE(b->Batch(first).has_value());

  // Taken between the two batches; it has to go on showing the first root after the second one is
  // installed.
  auto before = b->Reader().value();
  EXPECT_EQ(before->DocCount().value(), 2u);

  // Re-index "a", add "c": the older copy of "a" is deleted in the new root.
  korvi::Batch second;
  second.Update(EngineDoc("a", "new"));
  second.Update(EngineDoc("c"));
  second.SetInternal("k", "v2");
  ASSERT_TRUE(b->Batch(second).has_value());

  auto after = b->Reader().value();
  EXPECT_EQ(before->DocCount().value(), 2u);
  EXPECT_EQ(LiveIds(*before), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(before->GetInternal("k").value(), "v1");
  // Two segments of two documents make four, less the superseded copy of "a": 2 + 2 - 1 = 3.
  EXPECT_EQ(after->DocCount().value(), 3u);
  EXPECT_EQ(LiveIds(*after), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(after->GetInternal("k").value(), "v2");

  // The live "a" is the one in the second segment (offset 2).
  auto a = after->InternalID("a").value();
  ASSERT_FALSE(a.empty());
  // The first segment holds numbers 0 and 1, so the second starts at 2. The new "a" is 2 or 3,
  // depending on the order in which the plugin received the documents, hence the lower bound
  // instead of an exact number.
  EXPECT_GE(a.Value(), 2u);
  EXPECT_TRUE(after->InternalID("zzz").value().empty());
  const std::string only[] = {"a", "zzz"};
  // An id that is not in the index is left out of the iteration rather than reported as an error:
  // of "a" and "zzz" only "a" comes back, then the end.
  auto only_reader = after->DocIDReaderOnly(only).value();
  EXPECT_EQ(only_reader->Next().value(), a);
  EXPECT_TRUE(only_reader->Next().value().empty());

  ASSERT_TRUE(before->Close().has_value());
  ASSERT_TRUE(after->Close().has_value());
  EXPECT_FALSE(after->DocCount().has_value());  // closed readers refuse
  EXPECT_TRUE(after->Close().has_value());      // closing twice is harmless
}

TEST_F(EngineTest, EveryBatchAdvancesTheEpochByOne) {
  auto b = Open();
  ASSERT_TRUE(b->Update(EngineDoc("x")).has_value());
  ASSERT_TRUE(b->Update(EngineDoc("y")).has_value());
  // One batch that builds no segment, with the ids that must be live once it has run.
  struct Step {
    const char* name;
    std::function<vesko::Status()> run;
    std::vector<std::string> live;
  };
  // The steps run in order on the same index and build on each other: "x" is gone from the third
  // step on, so reordering them would change the expected lists.
  const std::vector<Step> steps = {
      {"empty batch", [&] { korvi::Batch e; return b->Batch(e); }, {"x", "y"}},
      {"delete of an unknown id", [&] { return b->Delete("nobody"); }, {"x", "y"}},
      {"delete only", [&] { return b->Delete("x"); }, {"y"}},
      {"internal only", [&] { return b->SetInternal("k", ""); }, {"y"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Held across the step, so the old root stays valid while the new one is installed and the two
    // epochs are compared.
    SnapshotRef root(b->CurrentSnapshot());
    const std::uint64_t epoch = root->Epoch();
    const int built = plugin_->built.load();
    ASSERT_TRUE(step.run().has_value());
    SnapshotRef next(b->CurrentSnapshot());
    // Even a batch that changes nothing installs a new root, so the epoch counts batches and not
    // changes.
    EXPECT_EQ(next->Epoch(), epoch + 1);
    EXPECT_EQ(plugin_->built.load(), built);  // no segment for these batches
    auto r = b->Reader().value();
    EXPECT_EQ(LiveIds(*r), step.live);
  }
  // The segment whose only document was deleted has left the root.
  SnapshotRef root(b->CurrentSnapshot());
  EXPECT_EQ(root->Segments().size(), 1u);
  // The four steps count as empty because none of them carries a document to index; a batch with
  // only deletes or internal values is empty in this sense.
  EXPECT_EQ(b->stats().TotBatchesEmpty.load(), 4u);
  // Two updates before the loop and four steps in it.
  EXPECT_EQ(b->stats().TotBatches.load(), 6u);
  // The delete of the unknown id counts as well as that of "x": the counter follows requests, not
  // documents removed.
  EXPECT_EQ(b->stats().TotDeletes.load(), 2u);
  EXPECT_EQ(b->stats().CurRootEpoch.load(), 6u);
}

TEST_F(EngineTest, InternalValues) {
  auto b = Open();
  ASSERT_TRUE(b->SetInternal("empty", "").has_value());
  ASSERT_TRUE(b->SetInternal("gone", "v").has_value());
  ASSERT_TRUE(b->DeleteInternal("gone").has_value());
  auto r = b->Reader().value();
  SnapshotRef root(b->CurrentSnapshot());
  // The reader answers "" for a missing key, so it cannot tell a key stored with an empty value
  // from an absent one. The snapshot's own map is checked to see the difference.
  EXPECT_TRUE(root->Internal().contains("empty"));
  EXPECT_EQ(root->Internal().at("empty"), "");
  EXPECT_FALSE(root->Internal().contains("gone"));
  EXPECT_EQ(r->GetInternal("gone").value(), "");
  // This key is refused with an error, unlike an ordinary missing key such as "gone", which reads
  // as "".
  auto c = r->GetInternal("c");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "get on SkornTrainCompleteKey is not supported with this build");
  korvi::Batch t;
  auto trained = b->Train(t);
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(trained.error().text(), "training is not supported with this build");
}

TEST_F(EngineTest, ConcurrentWritersGetOneEpochPerBatch) {
  korvi::AnalysisQueue queue(4);
  auto b = Open({{"path", ""}}, &queue);
  constexpr int kWriters = 8;
  constexpr int kBatches = 200;
  constexpr int kDocs = 3;
  std::atomic<bool> done{false};
  std::atomic<bool> epochs_ok{true};
  // Takes snapshots and opens readers while the writers keep replacing the root, so references are
  // gained and dropped in the middle of introductions.
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      SnapshotRef s(b->CurrentSnapshot());
      // An equal epoch is fine, since the loop may see the same root twice; only a step backwards
      // is a failure.
      if (s->Epoch() < last) epochs_ok = false;
      last = s->Epoch();
      auto r = b->Reader().value();
      (void)r->DocCount();
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while the thread runs;
    // the rest is shared by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kBatches; ++i) {
        korvi::Batch batch;
        for (int d = 0; d < kDocs; ++d) {
          batch.Update(EngineDoc("w" + std::to_string(w) + "-" + std::to_string(i) + "-" + std::to_string(d)));
        }
        // Every writer also re-indexes its own first document, so batches
        // delete from each other's segments as they go.
        batch.Update(EngineDoc("w" + std::to_string(w) + "-0-0"));
        // An atomic count collects the failures of the worker threads, and the main thread checks
        // it after the joins.
        if (!b->Batch(batch)) ++failures;
      }
    });
  }
  // The writers are joined before the flag is set, so the watcher runs for as long as roots are
  // being replaced. It is joined in turn before the checks, because a snapshot it still held would
  // keep its epoch off the removal list.
  for (auto& t : writers) t.join();
  done = true;
  watcher.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(epochs_ok.load());
  const auto& s = b->stats();
  // 8 writers times 200 batches. With one introduction for each batch, the epoch and both
  // introduction counters reach the same 1600.
  EXPECT_EQ(s.TotBatches.load(), 1600u);
  EXPECT_EQ(s.CurRootEpoch.load(), 1600u);
  EXPECT_EQ(s.TotIntroduceSegmentBeg.load(), 1600u);
  EXPECT_EQ(s.TotIntroduceSegmentEnd.load(), 1600u);
  auto r = b->Reader().value();
  // Per writer: kBatches * kDocs distinct ids ("wN-0-0" counted once).
  EXPECT_EQ(r->DocCount().value(), static_cast<std::uint64_t>(kWriters * kBatches * kDocs));
  ASSERT_TRUE(r->Close().has_value());

  // Every replaced root was released exactly once: epochs 1 to 1599 (the
  // first root, epoch 0, belongs to no introduction).
  auto eligible = b->EligibleForRemoval();
  // Roots are released in the order their last holders let go, which depends on the threads, so
  // the list is sorted before it is compared.
  std::sort(eligible.begin(), eligible.end());
  ASSERT_EQ(eligible.size(), 1599u);
  // With the size fixed at 1599, finding epoch e at index e - 1 rules out both gaps and
  // duplicates. Epoch 1600 is missing because it is still the root.
  for (std::uint64_t e = 1; e < 1600; ++e) ASSERT_EQ(eligible[e - 1], e);
  ASSERT_TRUE(b->Close().has_value());
}

TEST_F(EngineTest, DestroyingTheEngineWithReadersOpen) {
  // Declared outside the block so that it outlives the engine created inside it.
  std::unique_ptr<korvi::IndexReader> reader;
  {
    auto b = Open();
    // Each update is a batch of its own and so makes a segment of its own: five segments with one
    // document each.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Update(EngineDoc("d" + std::to_string(i))).has_value());
    ASSERT_TRUE(b->Delete("d0").has_value());  // its segment leaves the root
    reader = b->Reader().value();
    ASSERT_TRUE(b->Close().has_value());
    EXPECT_EQ(b->Reader().value()->DocCount().value(), 4u);  // in memory: the root stays readable
  }
  // The engine is gone; segments still in the reader's snapshot are alive.
  EXPECT_EQ(log_->live.load(), 4);
  EXPECT_EQ(reader->DocCount().value(), 4u);
  EXPECT_EQ(LiveIds(*reader), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  ASSERT_TRUE(reader->Close().has_value());
  // The reader held the last reference to the snapshot, so closing it releases the remaining four
  // segments.
  EXPECT_EQ(log_->live.load(), 0);
  // Each of the five segments was released exactly once.
  std::lock_guard lock(log_->mu);
  // Five entries show that no segment was missed, and a count of 1 in each shows that none was
  // released twice. The log's mutex guards the map while it is read.
  EXPECT_EQ(log_->releases.size(), 5u);
  for (const auto& [_, n] : log_->releases) EXPECT_EQ(n, 1);
}

TEST_F(EngineTest, FailuresOfTheWritePath) {
  // Declared before the engine, and so destroyed after it, because the callback writes into it
  // through a reference.
  std::vector<std::string> async_errors;
  // The engine finds the callback through the name given in its options.
  RegisterAsyncErrorCallback("collect", [&](const vesko::Error& e, std::string_view) { async_errors.push_back(e.text()); });
  auto b = Open({{"path", ""}, {"asyncErrorCallbackName", "collect"}});
  ASSERT_TRUE(b->Update(EngineDoc("a")).has_value());

  // The segment format fails to build: nothing is handed over, no counter moves.
  plugin_->fail_new = true;
  auto r = b->Update(EngineDoc("b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "segment build failed");
  EXPECT_EQ(b->stats().TotBatches.load(), 1u);
  plugin_->fail_new = false;

  // A segment that cannot look up ids fails the batch, whose own segment is
  // closed again.
  {
    // The reference keeps the root, and with it the segment behind the raw pointer below, alive
    // while the failure is switched on and off.
    SnapshotRef root(b->CurrentSnapshot());
    auto* seg = dynamic_cast<testing::TestSegment*>(root->Segments()[0]->Segment().get());
    seg->fail_doc_numbers = true;
    // The batch builds its segment before the lookup fails, so an unchanged count afterwards means
    // that the new segment was released and not leaked.
    const int live = log_->live.load();
    r = b->Update(EngineDoc("c"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "lookup failed");
    EXPECT_EQ(log_->live.load(), live);
    seg->fail_doc_numbers = false;
  }
  // Only the failed lookup is counted; the failed build before it left this counter alone.
  EXPECT_EQ(b->stats().TotOnErrors.load(), 1u);

  // The introducer dies: the waiting batch and every later one get the error
  // instead of hanging, the callback hears of it once, Close still works.
  b->InjectIntroducerFailureForTesting();
  r = b->Update(EngineDoc("d"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAsyncPanic));
  EXPECT_EQ(r.error().text(), "source: introducer, async panic error: panic: injected introducer failure, path: ");
  ASSERT_EQ(async_errors.size(), 1u);
  EXPECT_EQ(async_errors[0], r.error().text());
  // A delete builds no segment but still goes through the introducer, so it fails with the same
  // kind of error.
  r = b->Delete("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAsyncPanic));
  // Epoch 100 can no longer be reached, so the wait has to end with an error instead of blocking.
  EXPECT_FALSE(b->WaitForRootEpochAbove(100).has_value());
  EXPECT_EQ(b->stats().TotOnErrors.load(), 4u);
  EXPECT_TRUE(b->Close().has_value());
  // Only "a" made it into a root. The failed batches for "b", "c" and "d" left nothing behind, and
  // the last root can be read after Close().
  EXPECT_EQ(b->Reader().value()->DocCount().value(), 1u);
}

TEST_F(EngineTest, SegmentsJoiningAfterTheLookupAreCheckedByTheIntroducer) {
  auto b = Open();
  ASSERT_TRUE(b->Update(EngineDoc("old")).has_value());
  SnapshotRef root(b->CurrentSnapshot());
  auto* seg = dynamic_cast<testing::TestSegment*>(root->Segments()[0]->Segment().get());
  // While the second batch looks up its ids against the root it sees,
  // another batch indexes "x" and is installed first.
  seg->SetDocNumbersHook([&] {
    std::thread other([&] { EXPECT_TRUE(b->Update(EngineDoc("x", "first")).has_value()); });
    other.join();
  });
  korvi::Batch second;
  second.Update(EngineDoc("x", "second"));
  ASSERT_TRUE(b->Batch(second).has_value());
  auto r = b->Reader().value();
  EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"old", "x"}));
  // Without the check at introduction both copies of "x" would be live and the count would be 3.
  EXPECT_EQ(r->DocCount().value(), 2u);
  SnapshotRef now(b->CurrentSnapshot());
  // "old" made epoch 1, the inner batch 2 and the outer batch 3, although the outer one started
  // before the inner one.
  EXPECT_EQ(now->Epoch(), 3u);
  EXPECT_EQ(now->Segments().size(), 2u);  // the first "x" segment left the root
}

TEST_F(EngineTest, WritesRefusedWhenReadOnlyOrClosed) {
  // Opening a read-only index succeeds; it is the write that is refused, with an error of its own
  // rather than the closed one.
  auto ro = Open({{"path", ""}, {"read_only", true}});
  auto r = ro->Update(EngineDoc("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrReadOnly));

  // An engine that was created but not opened counts as closed for writes.
  auto never_opened = Brenix::New("", {{"path", ""}}, nullptr).value();
  r = never_opened->Delete("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(segment::ErrIndexClosed));

  auto b = Open();
  ASSERT_TRUE(b->Close().has_value());
  r = b->Update(EngineDoc("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "index closed");
  // Closing is final: the same engine cannot be opened again.
  EXPECT_FALSE(b->Open().has_value());
}

TEST_F(EngineTest, EpochWaitAndEvents) {
  std::vector<EventKind> kinds;
  // Registered before Open() because the options refer to the callback by name. It records the
  // events in the order they arrive.
  RegisterEventCallback("kinds", [&](const Event& e) {
    kinds.push_back(e.Kind);
    return true;
  });
  auto b = Open({{"path", ""}, {"eventCallbackName", "kinds"}});
  // Waiting for an epoch above 1 takes both updates, since the first only brings the root to epoch
  // 1. The result is the same whether the thread starts waiting before or after them.
  std::thread waiter([&] { EXPECT_TRUE(b->WaitForRootEpochAbove(1).has_value()); });
  ASSERT_TRUE(b->Update(EngineDoc("a")).has_value());
  ASSERT_TRUE(b->Update(EngineDoc("b")).has_value());
  waiter.join();
  EXPECT_TRUE(b->WaitForRootEpochAbove(0).has_value());  // already past: at once
  // No batch brings the epoch past 50, so only Close() can end this wait, and it ends with an
  // error. The join has to come after Close(), or the test would hang.
  std::thread late([&] { EXPECT_FALSE(b->WaitForRootEpochAbove(50).has_value()); });
  ASSERT_TRUE(b->Close().has_value());
  late.join();
  // Every batch gives a begin and a done event, and so does closing, with no overlap because the
  // calls are made one after another.
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::kBatchBegin, EventKind::kBatchDone, EventKind::kBatchBegin,
                                           EventKind::kBatchDone, EventKind::kCloseBegin, EventKind::kCloseDone}));
}

TEST_F(EngineTest, PersistedCallbackOfAnIndexInMemory) {
  auto b = Open();
  int calls = 0;
  korvi::Batch batch;
  batch.Update(EngineDoc("a"));
  // The count is checked right after Batch() without any wait, so the callback must have run, once
  // and with success, before the call returned.
  batch.SetPersistedCallback([&](const vesko::Status& s) {
    EXPECT_TRUE(s.has_value());
    ++calls;
  });
  ASSERT_TRUE(b->Batch(batch).has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, PersistIntroductionSwapsInFileSegments) {
  vesko::testing::TempDir dir;
  auto b = Open();
  ASSERT_TRUE(b->Update(EngineDoc("a")).has_value());
  ASSERT_TRUE(b->Update(EngineDoc("b")).has_value());
  ASSERT_TRUE(b->Delete("b").has_value());  // second segment leaves
  ASSERT_TRUE(b->Update(EngineDoc("c")).has_value());
  // Kept to the end, so that the segment records of the old root can be compared with those of the
  // new one.
  SnapshotRef before(b->CurrentSnapshot());
  ASSERT_EQ(before->Segments().size(), 2u);
  EXPECT_EQ(b->stats().TotMemorySegmentsAtRoot.load(), 1u);  // counted from the root before the last batch

  const std::uint64_t first_id = before->Segments()[0]->Id();
  auto intro = std::make_shared<PersistIntroduction>();
  const std::string path = (dir / "000000000001.dru").string();
  dir.Write("000000000001.dru", "0123456789");
  auto file_seg = std::make_shared<testing::TestFileSegment>(std::vector<std::string>{"a"}, log_, path);
  // The map goes from the id of a segment in the root to the file segment that takes its place;
  // the id has to come from the current root to have an effect.
  intro->persisted[first_id] = file_seg;
  intro->persisted[999] = std::make_shared<testing::TestFileSegment>(std::vector<std::string>{"z"}, log_, path);
  ASSERT_TRUE(b->IntroducePersist(intro).has_value());
  // Entries that were installed are taken out of the map. What remains was not taken over by the
  // index, so the caller closes it.
  EXPECT_EQ(intro->persisted.size(), 1u);  // the unknown id stays with the sender
  (void)intro->persisted[999]->Close();

  SnapshotRef after(b->CurrentSnapshot());
  EXPECT_EQ(after->Epoch(), before->Epoch() + 1);
  ASSERT_EQ(after->Segments().size(), 2u);
  EXPECT_EQ(after->Segments()[0]->Segment().get(), file_seg.get());
  EXPECT_EQ(after->Segments()[0]->Mmaped().load(), 1u);
  EXPECT_EQ(after->Segments()[1].get(), before->Segments()[1].get());  // shared record
  // The file segment holds the same single document as the one it replaces, so the numbering of
  // the documents does not move.
  EXPECT_EQ(after->Offsets(), before->Offsets());
  EXPECT_EQ(b->stats().TotFileSegmentsAtRoot.load(), 1u);
  EXPECT_EQ(b->stats().TotMemorySegmentsAtRoot.load(), 1u);
  // The document "c" is still in a memory segment and waits to be persisted, while "a" now sits in
  // the file segment and counts as persisted.
  EXPECT_EQ(b->stats().TotItemsToPersist.load(), 1u);
  EXPECT_EQ(b->stats().TotPersistedItems.load(), 1u);
  EXPECT_EQ(after->DiskSegmentsPaths(), std::set<std::string>{path});

  auto m = b->StatsMap();
  EXPECT_EQ(m["num_root_filesegments"], 1u);
  EXPECT_EQ(m["CurOnDiskFiles"], 0u);  // an index in memory has no directory
}

TEST_F(EngineTest, MergeIntroductionCarriesDeletionsAcross) {
  auto b = Open();
  korvi::Batch one;
  for (const char* id : {"a", "b", "c"}) one.Update(EngineDoc(id));
  ASSERT_TRUE(b->Batch(one).has_value());
  korvi::Batch two;
  for (const char* id : {"d", "e"}) two.Update(EngineDoc(id));
  ASSERT_TRUE(b->Batch(two).has_value());
  ASSERT_TRUE(b->Delete("a").has_value());  // deleted before the merge starts

  // Stands for the state the merge starts from. Its records know "a" as deleted but not "b" or
  // "d", which are deleted further down.
  SnapshotRef start(b->CurrentSnapshot());
  ASSERT_EQ(start->Segments().size(), 2u);
  auto s1 = start->Segments()[0];
  auto s2 = start->Segments()[1];
  // Local numbers follow the plugin's receiving order; find them by id.
  auto local = [](const SegmentSnapshotPtr& ss, const std::string& id) {
    const std::string ids[] = {id};
    return ss->Segment()->DocNumbers(ids).value().minimum();
  };

  // While the "merge" runs: "b" and "d" are deleted.
  ASSERT_TRUE(b->Delete("b").has_value());
  ASSERT_TRUE(b->Delete("d").has_value());

  // The merged segment holds the documents live at merge start: b c d e.
  const std::vector<std::string> merged_ids = {"b", "c", "d", "e"};
  auto merged = std::make_shared<testing::TestSegment>(merged_ids, log_);
  auto merge = std::make_shared<SegmentMerge>();
  merge->new_segment_ids = {b->NextSegmentID()};
  merge->new_segments = {merged};
  // Builds the table from a segment's old local numbers to the numbers in the merged segment.
  auto history = [&](const SegmentSnapshotPtr& ss) {
    MergedSegmentHistory h;
    h.batch_id = 0;
    h.old_segment = ss;
    // Starts with every document marked as dropped, so "a", which is not in the merged list, keeps
    // that mark.
    h.old_new_doc_ids.assign(ss->Segment()->Count(), kDeletedDoc);
    for (std::uint64_t n = 0; n < ss->Segment()->Count(); ++n) {
      const std::string id(ss->Segment()->DocID(n).value());
      auto it = std::find(merged_ids.begin(), merged_ids.end(), id);
      // The position in the merged list is the new number: "b" becomes 0, "c" 1, "d" 2 and "e" 3.
      if (it != merged_ids.end()) h.old_new_doc_ids[n] = static_cast<std::uint64_t>(it - merged_ids.begin());
    }
    return h;
  };
  merge->merged_seg_history[s1->Id()] = history(s1);
  merge->merged_seg_history[s2->Id()] = history(s2);
  (void)local;

  // "b" and "d" are live in the old records but deleted in the current root, so the introduction
  // has to translate those deletions through the tables. Otherwise the merged segment would bring
  // both documents back.
  auto status = b->IntroduceMerge(merge);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->skipped, std::vector<bool>{false});
  SnapshotRef installed(status->index_snapshot);
  // The two inputs have left the root and the merged segment stands in their place.
  ASSERT_EQ(installed->Segments().size(), 1u);
  const auto& ss = installed->Segments()[0];
  EXPECT_EQ(ss->Segment().get(), merged.get());
  ASSERT_NE(ss->Deleted(), nullptr);
  EXPECT_EQ(ss->Deleted()->cardinality(), 2u);  // "b" (0) and "d" (2), not "a"
  EXPECT_TRUE(ss->Deleted()->contains(0));
  EXPECT_TRUE(ss->Deleted()->contains(2));
  auto r = b->Reader().value();
  EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(b->stats().TotIntroducedSegmentsMerge.load(), 1u);

  // A merge whose result is none, and one whose documents are all deleted.
  auto empty = std::make_shared<SegmentMerge>();
  // One id for each slot in new_segments, including the slot without a segment.
  empty->new_segment_ids = {b->NextSegmentID(), b->NextSegmentID()};
  auto doomed = std::make_shared<testing::TestSegment>(std::vector<std::string>{"q"}, log_);
  empty->new_segments = {nullptr, doomed};
  MergedSegmentHistory gone;  // an input that is no longer in the root
  // Picks the slot in new_segments that this input went into: 1 is the doomed segment, as 0 was
  // the only slot in the merge above.
  gone.batch_id = 1;
  gone.old_new_doc_ids = {0};
  gone.old_segment = std::make_shared<SegmentSnapshot>(4242, std::make_shared<testing::TestSegment>(std::vector<std::string>{"q"}, log_), nullptr, "t", nullptr);
  empty->merged_seg_history[4242] = gone;
  auto st = b->IntroduceMerge(empty);
  ASSERT_TRUE(st.has_value());
  // Neither slot is installed, and a skipped segment stays with the caller, hence the closes
  // below. The returned snapshot reference is not taken by a SnapshotRef, so it is dropped by
  // hand.
  EXPECT_EQ(st->skipped, (std::vector<bool>{true, true}));
  (void)st->index_snapshot->DecRef();
  (void)doomed->Close();
  (void)gone.old_segment->Segment()->Close();
  EXPECT_EQ(b->stats().TotFileMergeIntroductionsSkipped.load(), 1u);
  EXPECT_EQ(b->stats().TotFileMergeIntroductionsObsoleted.load(), 1u);
}

TEST_F(EngineTest, StatisticsMapAfterAKnownSequence) {
  auto b = Open();
  auto m = b->StatsMap();
  EXPECT_EQ(m["CurOnDiskFiles"], 0u);
  EXPECT_EQ(m["CurOnDiskBytes"], 0u);
  EXPECT_EQ(m["num_files_on_disk"], 0u);
  EXPECT_EQ(m["index_bgthreads_active"], false);
  EXPECT_GE(m["TotIntroduceLoop"].get<std::uint64_t>(), 1u);
  for (const auto& [k, v] : m["dru_stats"].items()) EXPECT_EQ(v, 0u) << k;
  EXPECT_EQ(m["dru_stats"].size(), 38u);
  // rfind() with position 0 only tests for a prefix: it returns 0 when the key starts with
  // "field:". No segment has reported field statistics yet, so no such key may be there.
  for (const auto& [k, _] : m.items()) EXPECT_NE(k.rfind("field:", 0), 0u) << k;

  korvi::Batch batch;
  batch.Update(EngineDoc("a", "alpha"));
  batch.Update(EngineDoc("b", "beta"));
  batch.Delete("zz");
  ASSERT_TRUE(b->Batch(batch).has_value());
  ASSERT_TRUE(b->Delete("a").has_value());

  m = b->StatsMap();
  struct Want {
    const char* key;
    std::uint64_t value;
  };
  // Worked through: the deletes are "zz" and "a", the second batch is the one empty batch because
  // it only deletes, and two batches bring the epoch to 2. Both documents came in one segment,
  // which remains the only one in the root.
  for (const Want& w : {Want{"updates", 2}, Want{"deletes", 2}, Want{"batches", 2}, Want{"errors", 0},
                        Want{"TotBatchesEmpty", 1}, Want{"num_items_introduced", 2}, Want{"CurRootEpoch", 2},
                        Want{"num_recs_to_persist", 2}, Want{"num_root_memorysegments", 1},
                        Want{"num_root_filesegments", 0}, Want{"TotIntroducedSegmentsBatch", 1},
                        Want{"num_bytes_written_at_index_time", 7}, Want{"CurFilesIneligibleForRemoval", 0},
                        Want{"num_bytes_used_disk", 0}, Want{"num_bytes_used_disk_by_root", 0},
                        Want{"num_bytes_used_disk_by_root_reclaimable", 0}}) {
    EXPECT_EQ(m[w.key], w.value) << w.key;
  }
  EXPECT_EQ(m["num_plain_text_bytes_indexed"].get<std::uint64_t>(), b->stats().TotIndexedPlainTextBytes.load());
  EXPECT_GT(m["num_plain_text_bytes_indexed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(m["index_bgthreads_active"], true);
  EXPECT_EQ(m["analysis_time"], m["TotAnalysisTime"]);
  EXPECT_EQ(b->Stats()["TotUpdates"], 2u);
  EXPECT_EQ(b->Stats().size(), Stats::kCount);

  // Memory: the root's estimate, nothing left over from finished batches.
  SnapshotRef root(b->CurrentSnapshot());
  // The equality holds only while no batch is in progress: the bytes added for analysis and for
  // segment buffers have then been taken off again, as the pairs below show.
  EXPECT_EQ(b->MemoryUsed(), root->Size());
  const auto& is = b->istats();
  EXPECT_EQ(is.analysisBytesAdded.load(), is.analysisBytesRemoved.load());
  EXPECT_EQ(is.newSegBufBytesAdded.load(), is.newSegBufBytesRemoved.load());
  // Makes sure the counters moved at all; two zeros would also have been equal.
  EXPECT_GT(is.analysisBytesAdded.load(), 0u);

  ASSERT_TRUE(b->Close().has_value());
  EXPECT_TRUE(b->StatsMap().is_object());  // an index in memory keeps answering
}

TEST_F(EngineTest, InternalIDReadersSkipDeletedDocuments) {
  auto b = Open();
  korvi::Batch one;
  for (const char* id : {"a", "b", "c"}) one.Update(EngineDoc(id));
  ASSERT_TRUE(b->Batch(one).has_value());
  std::string second;
  {
    auto r = b->Reader().value();
    // Asking ahead for ids, of documents or of none, reads nothing out of
    // bounds (the sanitizers watch) and changes no answer.
    const std::string third = r->ExternalID(korvi::IndexInternalID(2)).value();
    auto* prefetch = dynamic_cast<korvi::IndexReaderPrefetch*>(r.get());
    ASSERT_NE(prefetch, nullptr);
    // One number in range, one just past the three documents, the empty id, and one far beyond any
    // segment.
    const korvi::IndexInternalID ahead[] = {korvi::IndexInternalID(2), korvi::IndexInternalID(3),
                                            korvi::IndexInternalID(), korvi::IndexInternalID(1ull << 40)};
    prefetch->PrefetchExternalIDs(ahead);
    EXPECT_EQ(r->ExternalID(korvi::IndexInternalID(2)).value(), third);
    // The document to delete is chosen by its number, not its name, because which of the three ids
    // has number 1 depends on the plugin.
    second = r->ExternalID(korvi::IndexInternalID(1)).value();
    auto missing = r->ExternalID(korvi::IndexInternalID(3));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "document number 3 not found");
  }
  ASSERT_TRUE(b->Delete(second).has_value());
  korvi::Batch two;
  for (const char* id : {"d", "e"}) two.Update(EngineDoc(id));
  ASSERT_TRUE(b->Batch(two).has_value());

  auto r = b->Reader().value();
  auto all = r->DocIDReaderAll().value();
  std::vector<std::uint64_t> got;
  for (auto id = all->Next().value(); !id.empty(); id = all->Next().value()) got.push_back(id.Value());
  // Number 1 is deleted and skipped but not reused. The second segment starts at offset 3, so its
  // documents are 3 and 4.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 2, 3, 4}));

  auto again = r->DocIDReaderAll().value();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(again->Next().value().empty());  // 0, 2, 3
  // Advancing to a position already passed never moves backwards.
  EXPECT_EQ(again->Advance(korvi::IndexInternalID(2)).value().Value(), 4u);
  EXPECT_TRUE(again->Advance(korvi::IndexInternalID(0)).value().empty());
}

// A segment that reports per-field statistics.
class StatsSegment final : public testing::TestSegment, public segment::FieldStatsReporter {
 public:
  using TestSegment::TestSegment;
  // Reports a fixed 2 for each segment, so the total in the statistics map shows how many segments
  // were asked.
  void UpdateFieldStats(segment::FieldStats& stats) override { stats.Store("num_vectors", "emb", 2); }
};

TEST_F(EngineTest, FieldStatisticsInTheStatisticsMap) {
  auto b = Open();
  auto merge = std::make_shared<SegmentMerge>();
  // No history is given, so this merge has no inputs and simply adds two segments to the empty
  // root.
  merge->new_segment_ids = {b->NextSegmentID(), b->NextSegmentID()};
  merge->new_segments = {std::make_shared<StatsSegment>(std::vector<std::string>{"a"}, log_),
                         std::make_shared<StatsSegment>(std::vector<std::string>{"b"}, log_)};
  auto st = b->IntroduceMerge(merge);
  ASSERT_TRUE(st.has_value());
  SnapshotRef root(st->index_snapshot);
  EXPECT_TRUE(root->Segments()[0]->HasVector());
  auto m = b->StatsMap();
  // Two segments times 2. The key is put together from the field's name and the statistic's name.
  EXPECT_EQ(m["field:emb:num_vectors"], 4u);  // summed over the root's segments
  EXPECT_EQ(m["TotIntroducedSegmentsMerge"], 2u);
}

TEST_F(EngineTest, FieldUpdatesOutliveTheSnapshotTheyWereMadeOn) {
  auto b = Open();
  korvi::Batch both;
  both.Update(EngineDoc("a"));
  both.Update(EngineDoc("b"));
  ASSERT_TRUE(b->Batch(both).has_value());
  auto fields = std::make_shared<UpdatedFields>();
  (*fields)["title"] = std::make_shared<korvi::UpdateFieldInfo>(korvi::UpdateFieldInfo{.Index = true});
  {
    // The scope drops the reference before the next batches, so the update has to survive through
    // later roots and not through this one being held.
    SnapshotRef root(b->CurrentSnapshot());
    root->UpdateFieldsInfo(fields);
  }
  ASSERT_TRUE(b->Delete("a").has_value());  // remakes the segment's record
  ASSERT_TRUE(b->Update(EngineDoc("c")).has_value());
  SnapshotRef root(b->CurrentSnapshot());
  // Compares pointers: later roots carry the very same object along, not an equal copy.
  EXPECT_EQ(root->GetUpdatedFields().get(), fields.get());
  ASSERT_EQ(root->Segments().size(), 2u);
  EXPECT_EQ(root->Segments()[0]->GetUpdatedFields().get(), fields.get());
  EXPECT_EQ(root->Segments()[1]->GetUpdatedFields(), nullptr);  // a new segment starts without
}

TEST(DiskFileStatsTest, CountsFilesNotDirectories) {
  vesko::testing::TempDir dir;
  dir.Write("000000000001.dru", std::string(4000, 'a'));
  dir.Write("root.skorn", std::string(100, 'r'));
  std::filesystem::create_directory(dir / "sub");
  dir.Write("sub/inner", std::string(50, 'x'));
  const std::string path = dir.path().string();
  // Holds full paths and not bare names, built from the same directory string that is passed to
  // the function.
  const std::set<std::string> root = {path + "/000000000001.dru"};
  auto [files, total, root_bytes] = DiskFileStats(path, &root);
  EXPECT_EQ(files, 2u);
  // 4000 + 100. The 50 bytes in "sub/inner" are left out because the listing does not descend into
  // directories.
  EXPECT_EQ(total, 4100u);
  EXPECT_EQ(root_bytes, 4000u);
  auto [f2, t2, r2] = DiskFileStats(path, nullptr);
  // Without a set of root files, every counted byte is taken as belonging to the root.
  EXPECT_EQ(r2, t2);
  // A directory that does not exist gives zeros rather than an error.
  auto [f3, t3, r3] = DiskFileStats((dir / "absent").string(), nullptr);
  EXPECT_EQ(f3 + t3 + r3, 0u);
  auto [f4, t4, r4] = DiskFileStats("", nullptr);
  EXPECT_EQ(f4 + t4 + r4, 0u);
}

// The file counts and sizes read from the kinds the listing gives (a stat
// only where a size or a link's target is needed) are those of the library's
// directory iterator asking every entry's kind and size, on a directory of
// every kind of entry and on the system's own directories.
TEST(DiskFileStatsTest, CountDiskFilesCountsWhatDiskFileStatsCounts) {
  namespace fs = std::filesystem;
  // Files (not directories) whose size can be read, and their bytes.
  auto reference = [](const std::string& d) {
    std::uint64_t files = 0, total = 0;
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) return std::make_pair(files, total);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code, so that one unreadable entry is skipped without ending the walk,
      // which is controlled by the other one.
      std::error_code e2;
      // Follows links, so a link to a directory is skipped like a directory.
      if (it->is_directory(e2)) continue;
      const auto size = it->file_size(e2);
      // Drops entries without a readable size, such as the dangling link and the pipe.
      if (e2) continue;
      ++files;
      total += size;
    }
    return std::make_pair(files, total);
  };
  vesko::testing::TempDir dir;
  dir.Write("000000000001.dru", std::string(4000, 'a'));
  dir.Write("root.skorn", "r");
  dir.Write("empty", "");
  fs::create_directory(dir / "sub");
  dir.Write("sub/inner", "x");
  fs::create_symlink(dir / "root.skorn", dir / "link-to-file");
  fs::create_symlink(dir / "sub", dir / "link-to-dir");
  fs::create_symlink(dir / "absent", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string path = dir.path().string();
  // The regular files and the link to one.
  EXPECT_EQ(CountDiskFiles(path), 4u);
  EXPECT_EQ(std::get<0>(DiskFileStats(path, nullptr)), 4u);
  // A link counts with the size of its target: 4000 + 1 + 0 for the files and 1 for the link make
  // 4002.
  EXPECT_EQ(std::get<1>(DiskFileStats(path, nullptr)), reference(path).second);
  EXPECT_EQ(CountDiskFiles((dir / "absent").string()), 0u);
  // A path that names a file instead of a directory also counts as nothing.
  EXPECT_EQ(CountDiskFiles((dir / "root.skorn").string()), 0u);
  EXPECT_EQ(CountDiskFiles(""), 0u);

  // A directory missing on the machine does no harm: the reference and the functions under test
  // both give zeros for it.
  std::vector<std::string> real = {"/usr/share/common-licenses", "/usr/share/doc", "/usr/bin", "/etc", "/dev"};
  std::error_code ec;
  // The list is capped at 60 directories in total, which bounds the running time. If the parent
  // cannot be opened, only the fixed ones are used.
  for (fs::directory_iterator it("/usr/share/doc", ec), end; !ec && it != end && real.size() < 60; it.increment(ec)) {
    real.push_back(it->path().string());
  }
  for (const auto& d : real) {
    SCOPED_TRACE(d);
    const auto [files, total] = reference(d);
    EXPECT_EQ(CountDiskFiles(d), files);
    const auto [stat_files, stat_total, stat_root] = DiskFileStats(d, nullptr);
    EXPECT_EQ(stat_files, files);
    EXPECT_EQ(stat_total, total);
    EXPECT_EQ(stat_root, total);
  }
}

// Retention's listing gives the names the directory iterator gave, and the
// same ".dru" names: those with the extension, of any kind of entry.
TEST(DiskFileStatsTest, ForEachDirectoryEntryListsWhatTheIteratorLists) {
  namespace fs = std::filesystem;
  vesko::testing::TempDir dir;
  // Names around the edge of the extension rule: ".dru" is a bare dot file without an extension,
  // "..dru" does have one, "x.dru.tmp" ends in another, "a.DRU" differs in case and "dru" has no
  // dot.
  for (const char* name : {"000000000001.dru", ".dru", "..dru", "x.dru.tmp", "a.DRU", "root.skorn", "dru"}) {
    dir.Write(name, "x");
  }
  fs::create_directory(dir / "d.dru");
  fs::create_symlink(dir / "absent", dir / "gone.dru");
  std::vector<std::string> real = {dir.path().string(), "/usr/share/common-licenses", "/usr/share/doc", "/etc"};
  for (const auto& d : real) {
    SCOPED_TRACE(d);
    std::set<std::string> old_all, old_dru, all, dru;
    for (const auto& e : fs::directory_iterator(d)) {
      old_all.insert(e.path().filename().string());
      if (e.path().extension() == ".dru") old_dru.insert(e.path().filename().string());
    }
    // Starts with the opposite of the expected result, so the check below shows that the call sets
    // it; the missing directory further down starts from true for the same reason.
    bool opened = false;
    const std::error_code ec = ForEachDirectoryEntry(
        d,
        [&](std::string_view name, unsigned char) {
          all.emplace(name);
          // The length test leaves out the bare name ".dru", for which the standard library
          // reports no extension. Without it the two sets would differ in the temporary directory.
          if (name.size() > 4 && name.ends_with(".dru")) dru.emplace(name);
        },
        opened);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(opened);
    // The standard iterator leaves out "." and "..", so equal sets also mean that the callback is
    // not called for them.
    EXPECT_EQ(all, old_all);
    EXPECT_EQ(dru, old_dru);
    if (d == dir.path().string()) {
      // The directory and the dangling link are included, since only the name decides. The exact
      // list guards against both methods being wrong in the same way.
      EXPECT_EQ(dru, (std::set<std::string>{"000000000001.dru", "..dru", "d.dru", "gone.dru"}));
    }
  }
  bool opened = true;
  const std::error_code missing =
      ForEachDirectoryEntry((dir / "absent").string(), [](std::string_view, unsigned char) {}, opened);
  EXPECT_FALSE(opened);
  // The error code carries the system's errno value, so a caller can tell a missing directory from
  // other failures.
  EXPECT_EQ(missing.value(), ENOENT);
}

TEST_F(EngineTest, RemovalBookkeeping) {
  auto b = Open();
  ASSERT_TRUE(b->Update(EngineDoc("a")).has_value());  // root epoch 1
  b->AddEligibleForRemoval(1);                    // the root's own epoch: ignored
  b->AddEligibleForRemoval(5);
  b->AddEligibleForRemoval(5);
  b->MarkIneligibleForRemoval("000000000009.dru");
  b->MarkIneligibleForRemoval("000000000009.dru");
  EXPECT_EQ(b->NumIneligibleForRemoval(), 1u);
  EXPECT_EQ(b->StatsMap()["CurFilesIneligibleForRemoval"], 1u);
  // Marking works like a set: two marks of the same name count once, and a single unmark clears
  // it.
  b->UnmarkIneligibleForRemoval("000000000009.dru");
  EXPECT_EQ(b->NumIneligibleForRemoval(), 0u);
  // The epochs form a list and not a set, so 5 appears twice.
  EXPECT_EQ(b->EligibleForRemoval(), (std::vector<std::uint64_t>{5, 5}));
}

}  // namespace
}  // namespace brenix
