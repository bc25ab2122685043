/*
 * Drives the merger through its options parser, directly against an engine that was never opened,
 * and through indexes on disk. The disk tests put a wrapper around the default segment format, so
 * a test can stall, fail or observe a chosen merge of segment files, then compare the root
 * snapshot, the directory, the counters and the documents found. Plugin registration, event
 * callbacks and the error list are process-wide, so each test that relies on them resets them
 * before it builds an engine. Hooks are set before the engine opens, because the merger calls them
 * from its own thread.
 */
#include "korvi/index/brenix/merger.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/test_docs.h"
#include "korvi_index_api/batch.h"

namespace brenix {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// --- merge-plan options ---

TEST(ParseMergePlannerOptionsTest, DefaultsOverlayAndValidation) {
  const auto& d = mergeplan::DefaultPlanOptions();
  // A row sets either `check` or `error`. A row whose `error` is null must have a `check`, since
  // calling an empty std::function throws.
  struct Case {
    const char* name;
    json config;
    std::int64_t floor;
    std::function<void(const mergeplan::MergePlanOptions&)> check;
    const char* error;  // substring of the expected failure, or null
  };
  const std::vector<Case> cases = {
      {"no key keeps the defaults with the persister's floor", json{{"path", "x"}}, 12345,
       [&](const mergeplan::MergePlanOptions& o) {
         EXPECT_EQ(o.MaxSegmentsPerTier, d.MaxSegmentsPerTier);
         EXPECT_EQ(o.MaxSegmentSize, d.MaxSegmentSize);
         EXPECT_EQ(o.SegmentsPerMergeTask, d.SegmentsPerMergeTask);
         EXPECT_EQ(o.FloorSegmentSize, d.FloorSegmentSize);
         // The floor comes from the second argument even though the config has no merge-plan key,
         // so this one field departs from the defaults.
         EXPECT_EQ(o.FloorSegmentFileSize, 12345);
         EXPECT_DOUBLE_EQ(o.TierGrowth, d.TierGrowth);
       },
       nullptr},
      {"named fields change, others keep their values",
       json{{"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 4}, {"TierGrowth", 5.5}, {"Unknown", true}}}}, 7,
       [&](const mergeplan::MergePlanOptions& o) {
         // The row also carries a key called Unknown, which parsing has to ignore rather than
         // reject.
         EXPECT_EQ(o.MaxSegmentsPerTier, 4);
         EXPECT_DOUBLE_EQ(o.TierGrowth, 5.5);
         EXPECT_EQ(o.SegmentsPerMergeTask, d.SegmentsPerMergeTask);
         EXPECT_EQ(o.FloorSegmentFileSize, 7);
       },
       nullptr},
      {"the floor file size may be overlaid too", json{{"brenixMergePlanOptions", {{"FloorSegmentFileSize", 99}}}}, 7,
       [](const mergeplan::MergePlanOptions& o) { EXPECT_EQ(o.FloorSegmentFileSize, 99); }, nullptr},
      {"names match regardless of letter case",
       json{{"brenixMergePlanOptions", {{"segmentspermergetask", 3}, {"RECLAIMDELETESWEIGHT", 1}}}}, 0,
       [](const mergeplan::MergePlanOptions& o) {
         // The keys are written all in lower case and all in upper case. The integer 1 is also
         // accepted for a floating-point field.
         EXPECT_EQ(o.SegmentsPerMergeTask, 3);
         EXPECT_DOUBLE_EQ(o.ReclaimDeletesWeight, 1.0);
       },
       nullptr},
      {"null leaves everything", json{{"brenixMergePlanOptions", nullptr}}, 0,
       [&](const mergeplan::MergePlanOptions& o) { EXPECT_EQ(o.MaxSegmentSize, d.MaxSegmentSize); }, nullptr},
      {"largest size accepted", json{{"brenixMergePlanOptions", {{"MaxSegmentSize", 2147483647}}}}, 0,
       [](const mergeplan::MergePlanOptions& o) { EXPECT_EQ(o.MaxSegmentSize, 2147483647); }, nullptr},
      {"size above the limit", json{{"brenixMergePlanOptions", {{"MaxSegmentSize", 2147483648LL}}}}, 0, nullptr,
       "MaxSegmentSize exceeds the size limit"},
      {"integer field given a fraction", json{{"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 2.5}}}}, 0, nullptr,
       "MaxSegmentsPerTier"},
      {"integer field given a string", json{{"brenixMergePlanOptions", {{"FloorSegmentSize", "10"}}}}, 0, nullptr,
       "FloorSegmentSize"},
      {"int field out of its range", json{{"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 4294967296LL}}}}, 0,
       nullptr, "out of range"},
      {"not an object", json{{"brenixMergePlanOptions", "fast"}}, 0, nullptr, "expects an object"},
  };
  // A failed ASSERT returns from the whole test, so the rows after it do not run; the trace names
  // the row that stopped it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMergePlannerOptions(c.config, c.floor);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      // A substring is enough here, because some rows pin down just the field name or a fragment
      // of the message.
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      c.check(*got);
    }
  }
}

// Checks the wiring between two option groups: the persister's in-memory merge size becomes the
// planner's file-size floor, and a bad merge-plan value makes construction of the engine fail.
TEST(ParseMergePlannerOptionsTest, EngineTakesItsFloorFromThePersisterOptions) {
  ResetSegmentPluginsForTesting();
  dru::RegisterSegmentPlugins();
  auto b = Brenix::New("", json{{"path", ""}, {"brenixPersisterOptions", {{"MaxSizeInMemoryMergePerWorker", 4096}}}},
                       nullptr);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ((*b)->MergePlannerOptions().FloorSegmentFileSize, 4096);
  auto bad = Brenix::New("", json{{"path", ""}, {"brenixMergePlanOptions", {{"MaxSegmentSize", 2147483648LL}}}},
                         nullptr);
  ASSERT_FALSE(bad.has_value());
  // The whole text is compared, so the validation error must reach the caller of New without a
  // prefix.
  EXPECT_EQ(bad.error().text(), "MaxSegmentSize exceeds the size limit");
}

// --- shared helpers ---

std::shared_ptr<korvi::Document> MergerDoc(const std::string& id, const std::string& body = "common") {
  // The shared default body puts the term "common" in each such document, which lets tests compare
  // the hits for that term with the document count.
  return testing::BodyDoc(id, body);
}

// Polls `done` until it holds or the limit passes; true when it held.
bool Eventually(const std::function<bool()>& done) {
  return vesko::testing::Eventually(done, vesko::testing::kEventTimeout, std::chrono::milliseconds(2));
}

// The event callbacks are process-wide; tests steer them through these.
std::atomic<bool> g_allow_merge_check{true};
// Counts declined checks too, because the callback increments it before it reads the flag. A test
// can therefore see the merger asking while merges are held off.
std::atomic<int> g_merge_checks{0};
// Guards the error list, which the engine's callback appends to while a test may be reading it.
std::mutex g_async_mu;
std::vector<std::string> g_merger_async_errors;

// Registers the callbacks once per process but resets their state on each call, so merge checks
// declined in one test do not stall the merger of the next.
void RegisterTestCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEventCallback("merger_test_events", [](const Event& e) {
      // Events of other kinds are let through, so the flag holds back merge checks alone.
      if (e.Kind != EventKind::kMergeCheck) return true;
      g_merge_checks.fetch_add(1);
      return g_allow_merge_check.load();
    });
    RegisterAsyncErrorCallback("merger_test_errors", [](const vesko::Error& err, std::string_view) {
      std::lock_guard lock(g_async_mu);
      g_merger_async_errors.push_back(err.text());
    });
  });
  g_allow_merge_check = true;
  g_merge_checks = 0;
  std::lock_guard lock(g_async_mu);
  g_merger_async_errors.clear();
}

// Returns a copy taken under the lock, so the caller can inspect it while the callback goes on
// appending.
std::vector<std::string> AsyncErrors() {
  std::lock_guard lock(g_async_mu);
  return g_merger_async_errors;
}

// --- the forced-merge guard, without files ---

TEST(ForceMergeGuardTest, OneForcedMergeAtATime) {
  // Runs a merger of its own over an engine that is constructed but not opened, so the root stays
  // empty and the guard, validation and counters can be checked without real merges.
  RegisterTestCallbacks();
  ResetSegmentPluginsForTesting();
  dru::RegisterSegmentPlugins();
  vesko::testing::TempDir dir;
  const json options = {{"path", dir.path().string() + "/idx"}, {"eventCallbackName", "merger_test_events"}};
  auto engine = Brenix::New("", options, nullptr).value();
  Stats& s = engine->stats();
  // Declared after the engine and so destroyed before it: the destructor stops the task while the
  // engine it refers to still exists.
  Merger merger(*engine);
  merger.Start();

  // While merge checks are declined, the first request stays in hand.
  g_allow_merge_check = false;
  vesko::CancelSource first_ctx;
  std::optional<vesko::Status> first;
  // The call blocks until its request is settled, so it needs a thread. `first` is read after the
  // join; being optional, it tells a call that never returned from one that returned an error.
  std::thread t([&] { first = merger.ForceMerge(first_ctx.token(), nullptr); });
  ASSERT_TRUE(Eventually([&] { return g_merge_checks.load() >= 2; }));

  mergeplan::MergePlanOptions too_big = mergeplan::ForcedMergePlanOptions();
  // One more than 2147483647, the largest size that the options test above shows to be accepted.
  too_big.MaxSegmentSize = 2147483648LL;
  mergeplan::MergePlanOptions fine = mergeplan::ForcedMergePlanOptions();
  // Null options and invalid options get the same answer, which shows that the check for a running
  // forced merge comes before the validation of the options.
  for (const mergeplan::MergePlanOptions* opts : {static_cast<const mergeplan::MergePlanOptions*>(nullptr),
                                                   static_cast<const mergeplan::MergePlanOptions*>(&too_big)}) {
    auto second = merger.ForceMerge(vesko::CancelToken(), opts);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "force merge already in progress");
  }
  // The two refused calls are not counted as started.
  EXPECT_EQ(Get(s.TotFileMergeForceOpsStarted), 1u);
  EXPECT_EQ(Get(s.TotFileMergePlan), 0u);  // declined checks plan nothing

  // Cancelling the caller's context answers it with that error.
  first_ctx.Cancel();
  t.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().Is(vesko::ErrCanceled)) << first->error().text();
  // A cancelled operation still counts as completed, so the started and completed counters come
  // back into step.
  EXPECT_EQ(Get(s.TotFileMergeForceOpsCompleted), 1u);

  // Invalid options are refused without starting; a later valid call runs.
  g_allow_merge_check = true;
  // With no forced merge in progress, the same oversized options now get as far as validation and
  // fail there, before the started counter moves.
  auto invalid = merger.ForceMerge(vesko::CancelToken(), &too_big);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "MaxSegmentSize exceeds the size limit");
  EXPECT_EQ(Get(s.TotFileMergeForceOpsStarted), 1u);
  const auto none_before = Get(s.TotFileMergePlanNone);
  auto ok = merger.ForceMerge(vesko::CancelToken(), &fine);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(Get(s.TotFileMergeForceOpsStarted), 2u);
  EXPECT_EQ(Get(s.TotFileMergeForceOpsCompleted), 2u);
  EXPECT_GT(Get(s.TotFileMergePlanNone), none_before);  // an empty root plans nothing
}

// --- on disk ---

// The default segment format, with hooks on the merges of file segments
// (the merger's; the persister merges segments in memory).
class HookPlugin final : public SegmentPlugin {
 public:
  // Called before the real merge; an error fails the merge with it.
  std::function<std::optional<vesko::Error>(int n, const std::string& path, std::span<const SegmentPtr> inputs,
                                            const vesko::CancelToken& cancel)>
      before;
  // Called after the real merge succeeded.
  std::function<void(int n, const std::string& path)> after;
  // Numbers the file merges from 0 over the life of the plugin, across passes and retries. The
  // number is taken before `before` runs, so a merge that the hook fails uses one up as well.
  std::atomic<int> file_merges{0};

  // Passes the merge on to the wrapped format, with the hooks around it when the inputs are files.
  // Both hooks run on the thread that performs the merge, so a hook that blocks holds that merge
  // up.
  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                        std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                        vesko::CancelToken cancel, segment::StatsReporter* reporter,
                                        const SegmentConfig& config) override {
    // One input that is not backed by a file makes this a merge of the persister, which is passed
    // on without hooks and without taking a number.
    const bool file = std::all_of(segments.begin(), segments.end(), [](const SegmentPtr& s) {
      return dynamic_cast<segment::PersistedSegment*>(s.get()) != nullptr;
    });
    if (!file) return inner_.MergeUsing(segments, deleted, path, cancel, reporter, config);
    const int n = file_merges.fetch_add(1);
    if (before) {
      // Returning here skips the real merge, so the wrapped format writes nothing for this task
      // and `after` is not called.
      if (auto err = before(n, path, segments, cancel)) return vesko::Fail(*err);
    }
    auto r = inner_.MergeUsing(segments, deleted, path, cancel, reporter, config);
    // At this point the output file exists but the merger has not received the result, so blocking
    // in `after` keeps the file from being introduced.
    if (r && after) after(n, path);
    return r;
  }
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                     const SegmentConfig& config) override {
    return inner_.NewUsing(documents, config);
  }
  vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) override {
    return inner_.OpenUsing(path, config);
  }
  // Type and version are those of the wrapped format, so the wrapper presents itself as that same
  // format.
  std::string_view Type() const override { return inner_.Type(); }
  std::uint32_t Version() const override { return inner_.Version(); }

 private:
  dru::DruPlugin inner_;
};

// A one-way door: merges wait at it until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot miss it between its test and its wait.
  // Notifying after the unlock spares the woken thread from blocking on the mutex again.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until opened or `cancel` is done; true when opened.
  bool Pass(const vesko::CancelToken& cancel) {
    // The open flag is tested before the token, so an opened gate lets a merge through even if its
    // token is already cancelled.
    std::unique_lock lock(mu_);
    while (!open_) {
      if (cancel.Done()) return false;
      // Cancellation does not notify this condition variable, so the wait is cut into 5 ms slices,
      // after each of which the token is looked at again.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  // Kept apart from Pass so that a test can wait until a merge has really reached the gate before
  // it acts.
  void Arrive() {
    arrived_.fetch_add(1);
  }
  int Arrived() const { return arrived_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> arrived_{0};
};

// Lists the segment files by bare name, so the result can be compared with RootFiles. With the
// error_code overload, a directory that cannot be opened gives an empty set instead of an
// exception.
std::set<std::string> MergerDruFiles(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".dru") out.insert(e.path().filename().string());
  }
  return out;
}

// Names the segment files that the current root refers to. A missing root gives an empty set.
std::set<std::string> RootFiles(Brenix& engine) {
  std::set<std::string> out;
  SnapshotRef root(engine.CurrentSnapshot());
  if (!root) return out;
  for (const auto& ss : root->Segments()) {
    const std::string p = ss->FilePath();
    // A segment without a path has no file yet and is left out, so the size of the set counts file
    // segments rather than all segments.
    if (!p.empty()) out.insert(fs::path(p).filename().string());
  }
  return out;
}

std::size_t FileSegmentsAtRoot(Brenix& engine) { return RootFiles(engine).size(); }

// Counts the documents that hold `term` in the body field by walking its postings. It uses EXPECT
// rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
std::uint64_t TermCount(korvi::IndexReader& r, const std::string& term) {
  auto tfr = r.TermFieldReader(nullptr, term, "body", false, false, false);
  EXPECT_TRUE(tfr.has_value());
  if (!tfr) return 0;
  std::uint64_t n = 0;
  korvi::TermFieldDoc rec;
  for (;;) {
    auto p = (*tfr)->Next(&rec);
    EXPECT_TRUE(p.has_value());
    // A null record marks the end. An error ends the walk too, with a failure already recorded and
    // the count left short.
    if (!p || *p == nullptr) break;
    ++n;
  }
  return n;
}

class MergerDiskTest : public ::testing::Test {
 protected:
  // The hook plugin is registered after the built-in ones, on a freshly reset registry. It is a
  // new object each time, so its merge numbers start again from 0.
  void SetUp() override {
    RegisterTestCallbacks();
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    plugin_ = std::make_shared<HookPlugin>();
    RegisterSegmentPlugin(plugin_, true);
    path_ = dir_.path().string() + "/idx";
  }
  void TearDown() override {
    // The result is ignored, because a test may have closed the engine already. The engine goes
    // before the registry is reset, and the pointer can be null when a test dropped it.
    if (engine_) (void)engine_->Close();
    engine_.reset();
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
  }

  // The options the indexer gives, plus `extra`.
  json Options(json extra = json::object()) {
    json o = {{"path", path_},
              {"unsafe_batch", false},
              {"eventCallbackName", "merger_test_events"},
              {"asyncErrorCallbackName", "merger_test_errors"}};
    // Extra keys are assigned last and replace a base key of the same name as a whole; nested
    // objects are not combined.
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  void OpenEngine(json extra = json::object()) {
    auto b = Brenix::New("", Options(std::move(extra)), nullptr);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    // The engine is stored before it is opened, so TearDown closes it even when Open fails.
    engine_ = std::move(*b);
    auto s = engine_->Open();
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // `n` batches of `per` documents "<prefix><batch>-<i>", each waited for
  // until durable, so each becomes a segment file of its own.
  void AddSegments(int n, int per, const std::string& prefix = "d") {
    // The batch number is part of the id: AddSegments(12, 5) writes d0-0 to d11-4. Repeating a
    // prefix would update the earlier documents instead of adding new ones. With n equal to 0
    // nothing is written.
    for (int b = 0; b < n; ++b) {
      korvi::Batch batch;
      for (int i = 0; i < per; ++i) batch.Update(MergerDoc(prefix + std::to_string(b) + "-" + std::to_string(i)));
      auto st = engine_->Batch(batch);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
  }
  std::uint64_t DocCount() {
    auto r = engine_->Reader().value();
    auto n = r->DocCount().value();
    (void)r->Close();
    return n;
  }
  // Options that keep the merger's own passes from merging the small
  // segments of these tests: no floor, so each segment is a tier of its own.
  static json NoAutoMerge() {
    // Forced merges called with null options use the forced-merge defaults instead, so tests still
    // get merges at the moment they ask for them.
    return json{{"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 100000}, {"FloorSegmentSize", 1}}}};
  }

  // Declared first and so destroyed last, after the engine that works inside it.
  vesko::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<HookPlugin> plugin_;
  std::unique_ptr<Brenix> engine_;
};

TEST_F(MergerDiskTest, RootWithoutTwoFileSegmentsPlansNothing) {
  OpenEngine();
  Stats& s = engine_->stats();
  // The rounds build on each other: first no file segment, then one. Neither gives the planner two
  // files to merge, yet the forced merge must succeed.
  for (int segments : {0, 1}) {
    SCOPED_TRACE(segments);
    AddSegments(segments, 3, "s" + std::to_string(segments));
    const auto none = Get(s.TotFileMergePlanNone);
    ASSERT_TRUE(engine_->ForceMerge(vesko::CancelToken(), nullptr).has_value());
    EXPECT_GT(Get(s.TotFileMergePlanNone), none);
    EXPECT_EQ(Get(s.TotFileMergePlanOk), 0u);
  }
  EXPECT_EQ(plugin_->file_merges.load(), 0);
}

TEST_F(MergerDiskTest, ForceMergeReducesToATenthOfTheSegments) {
  OpenEngine(NoAutoMerge());
  Stats& s = engine_->stats();
  struct Step {
    int add;             // segments added before the forced merge
    std::size_t at_most;  // file segments afterwards
  };
  // 25 segments merge into ceil(25/10) = 3; then those 3 plus 9 more
  // (12 in all) into at most 2.
  const std::vector<Step> steps = {{25, 3}, {9, 2}};
  int added = 0;
  for (const Step& step : steps) {
    // The running total goes into the prefix, giving "f0" and then "f25", so the ids of the two
    // rounds differ and the document count really grows.
    AddSegments(step.add, 4, "f" + std::to_string(added));
    added += step.add;
    // A lower bound, because the second round also finds the merged files that the first one left.
    ASSERT_GE(FileSegmentsAtRoot(*engine_), static_cast<std::size_t>(step.add));
    auto st = engine_->ForceMerge(vesko::CancelToken(), nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_LE(FileSegmentsAtRoot(*engine_), step.at_most);
    // That is 25 * 4 = 100 documents after the first round and 34 * 4 = 136 after the second:
    // merging must neither lose nor repeat one.
    EXPECT_EQ(DocCount(), static_cast<std::uint64_t>(added * 4));
  }
  auto r = engine_->Reader().value();
  EXPECT_EQ(TermCount(*r, "common"), static_cast<std::uint64_t>(added * 4));
  // The prefix "f0" followed by batch 0 and document 0 gives the id "f00-0".
  EXPECT_FALSE(r->InternalID("f0" "0-0").value().empty());
  (void)r->Close();
  EXPECT_EQ(Get(s.TotFileMergeForceOpsStarted), 2u);
  EXPECT_EQ(Get(s.TotFileMergeForceOpsCompleted), 2u);
  EXPECT_GT(Get(s.TotFileMergeWrittenBytes), 0u);
  EXPECT_TRUE(AsyncErrors().empty());
}

// Holds a merge after its inputs are chosen, deletes from those inputs, then lets it finish. The
// deletions must show up in the merged segment although the merge began before them.
TEST_F(MergerDiskTest, DeletesDuringAMergeReachTheMergedSegment) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> held_inputs;  // files of the held merge's inputs
  plugin_->before = [&](int n, const std::string&, std::span<const SegmentPtr> inputs,
                        const vesko::CancelToken& cancel) -> std::optional<vesko::Error> {
    // Only the first file merge is held; later ones pass straight through. The input names are
    // stored before Arrive, so they are complete once the test sees the arrival.
    if (n == 0) {
      {
        std::lock_guard lock(mu);
        for (const auto& seg : inputs) {
          held_inputs.push_back(
              fs::path(dynamic_cast<segment::PersistedSegment*>(seg.get())->Path()).filename().string());
        }
      }
      gate.Arrive();
      // If the engine shuts down while the gate is closed, cancellation ends the wait and the
      // merge thread can finish.
      if (!gate.Pass(cancel)) return segment::ErrIndexClosed;
    }
    return std::nullopt;
  };
  OpenEngine(NoAutoMerge());
  AddSegments(12, 5);  // d<b>-<i>, 60 documents

  std::optional<vesko::Status> forced;
  std::thread t([&] { forced = engine_->ForceMerge(vesko::CancelToken(), nullptr); });
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));

  // While the merge is held: empty segment d0 entirely, delete two
  // documents of d1, and re-index one document of d2.
  korvi::Batch del;
  for (int i = 0; i < 5; ++i) del.Delete("d0-" + std::to_string(i));
  del.Delete("d1-0");
  del.Delete("d1-3");
  del.Update(MergerDoc("d2-1", "changed"));
  // The batch waits until it is durable, so its success also shows that a held merge does not
  // block the persister.
  ASSERT_TRUE(engine_->Batch(del).has_value());
  gate.Open();
  t.join();
  ASSERT_TRUE(forced.has_value());
  ASSERT_TRUE(forced->has_value()) << forced->error().text();

  auto r = engine_->Reader().value();
  // Five deletions in d0 and two in d1 make 7. Re-indexing d2-1 removes one document and adds one,
  // so it does not change the count.
  EXPECT_EQ(r->DocCount().value(), 60u - 7u);
  // Here the re-indexed document counts as well, since its new body no longer holds "common": 7 +
  // 1 = 8.
  EXPECT_EQ(TermCount(*r, "common"), 60u - 8u);
  EXPECT_EQ(TermCount(*r, "changed"), 1u);
  for (const char* gone : {"d0-0", "d0-4", "d1-0", "d1-3"}) {
    SCOPED_TRACE(gone);
    EXPECT_TRUE(r->InternalID(gone).value().empty());
  }
  for (const char* kept : {"d1-1", "d2-1", "d11-4"}) {
    SCOPED_TRACE(kept);
    EXPECT_FALSE(r->InternalID(kept).value().empty());
  }
  // The deletions were carried into the merged segment's deletion set.
  auto* sr = dynamic_cast<SnapshotReader*>(r.get());
  ASSERT_NE(sr, nullptr);
  std::uint64_t carried = 0;
  for (const auto& ss : sr->Snapshot()->Segments()) {
    // Filtering on the creator counts just the deletions held by merged segments. The expected 8
    // are the five of d0, the two of d1 and the old copy of d2-1.
    if (ss->Deleted() != nullptr && ss->Creator() == "introduceMerge") carried += ss->Deleted()->cardinality();
  }
  EXPECT_EQ(carried, 8u);
  (void)r->Close();

  // Every input of the merge, the emptied one too, leaves the disk once
  // the persister has purged.
  std::vector<std::string> inputs;
  {
    std::lock_guard lock(mu);
    inputs = held_inputs;
  }
  ASSERT_FALSE(inputs.empty());
  // Old files go when the persister purges, so each poll submits a batch that sets one internal
  // key. That gives the persister work without adding a document.
  ASSERT_TRUE(Eventually([&] {
    korvi::Batch nudge;
    nudge.SetInternal("nudge", "1");
    (void)engine_->Batch(nudge);
    const auto on_disk = MergerDruFiles(path_);
    return std::none_of(inputs.begin(), inputs.end(), [&](const std::string& f) { return on_disk.count(f) > 0; });
  }));
  // The directory and the root must name the same files: nothing left over and nothing missing.
  EXPECT_EQ(MergerDruFiles(path_), RootFiles(*engine_));
}

TEST_F(MergerDiskTest, FailedTaskIntroducesNothingAndIsRetried) {
  std::atomic<bool> fail_once{true};
  std::vector<std::string> written;
  std::mutex mu;
  plugin_->before = [&](int n, const std::string&, std::span<const SegmentPtr>,
                        const vesko::CancelToken&) -> std::optional<vesko::Error> {
    // The second task of the first pass fails.
    if (n == 1 && fail_once.exchange(false)) return vesko::Error("disk trouble");
    return std::nullopt;
  };
  plugin_->after = [&](int, const std::string& path) {
    std::lock_guard lock(mu);
    written.push_back(fs::path(path).filename().string());
  };
  OpenEngine(NoAutoMerge());
  AddSegments(30, 2);  // three tasks of ten
  Stats& s = engine_->stats();
  const auto root_before = RootFiles(*engine_);

  auto st = engine_->ForceMerge(vesko::CancelToken(), nullptr);
  // The failed pass does not end the call: the request stays with the merger until a pass
  // succeeds, so the caller sees success and the error goes to the async callback.
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(Get(s.TotFileMergePlanTasksErr), 1u);
  EXPECT_EQ(Get(s.TotFileMergeLoopErr), 1u);
  // One for each of the three tasks of ten segments.
  EXPECT_EQ(Get(s.TotFileMergeIntroductions), 3u);  // only the retried pass
  const auto errors = AsyncErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "source: merger, persist error: merging err: disk trouble");
  EXPECT_EQ(Get(s.TotOnErrors), 1u);
  EXPECT_LE(FileSegmentsAtRoot(*engine_), 3u);
  EXPECT_EQ(DocCount(), 60u);

  // The first pass's finished file was let go: it never reached a root and
  // is purged; the retried pass's files are the root's.
  std::string abandoned;
  {
    std::lock_guard lock(mu);
    // One output from the first pass, whose first task succeeded, and three from the retry. The
    // first entry is therefore the abandoned one.
    ASSERT_GE(written.size(), 4u);
    abandoned = written[0];
  }
  EXPECT_EQ(RootFiles(*engine_).count(abandoned), 0u);
  // None of the original 30 files may remain in the root, as each was an input of some task in the
  // successful pass.
  EXPECT_TRUE(std::none_of(root_before.begin(), root_before.end(),
                           [&](const std::string& f) { return RootFiles(*engine_).count(f) > 0; }));
  ASSERT_TRUE(Eventually([&] {
    korvi::Batch nudge;
    nudge.SetInternal("nudge", "1");
    (void)engine_->Batch(nudge);
    return MergerDruFiles(path_).count(abandoned) == 0;
  }));
}

TEST_F(MergerDiskTest, StoppedForcedMergeReportsWhyAndLeavesNoOutput) {
  struct Case {
    const char* name;
    bool close_engine;  // else cancel the caller's context
    const char* error;
  };
  const std::vector<Case> cases = {
      {"context cancelled", false, "context canceled"},
      {"index closed", true, "index closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture prepares one index per test, so each case rebuilds it by hand. The engine must
    // be gone before its directory is removed, and the new plugin restarts the merge numbers, on
    // which the `n == 1` test below depends.
    TearDown();
    fs::remove_all(path_);
    SetUp();
    Gate gate;  // never opened: the second task waits for cancellation
    std::mutex mu;
    std::vector<std::string> written;
    plugin_->before = [&](int n, const std::string&, std::span<const SegmentPtr>,
                          const vesko::CancelToken& cancel) -> std::optional<vesko::Error> {
      // The first task runs to the end and leaves a file; the second is caught at the gate. The
      // stop thus falls between a written output and its introduction.
      if (n == 1) {
        gate.Arrive();
        if (!gate.Pass(cancel)) return segment::ErrIndexClosed;
      }
      return std::nullopt;
    };
    plugin_->after = [&](int, const std::string& path) {
      std::lock_guard lock(mu);
      written.push_back(fs::path(path).filename().string());
    };
    OpenEngine(NoAutoMerge());
    AddSegments(20, 2);  // two tasks of ten
    Stats& s = engine_->stats();
    const auto root_before = RootFiles(*engine_);

    vesko::CancelSource ctx;
    std::optional<vesko::Status> forced;
    std::thread t([&] { forced = engine_->ForceMerge(ctx.token(), nullptr); });
    ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
    // Both ways of stopping reach the held merge through its cancel token, which makes Pass return
    // false.
    if (c.close_engine) {
      ASSERT_TRUE(engine_->Close().has_value());
    } else {
      ctx.Cancel();
    }
    t.join();
    ASSERT_TRUE(forced.has_value());
    ASSERT_FALSE(forced->has_value());
    // The hook returns the same error in both cases, so the differing texts show that the caller
    // is told why the request stopped, not what the merge task returned.
    EXPECT_EQ(forced->error().text(), c.error);
    EXPECT_EQ(Get(s.TotFileMergeForceOpsCompleted), Get(s.TotFileMergeForceOpsStarted));
    EXPECT_EQ(Get(s.TotFileMergeIntroductions), 0u);
    EXPECT_TRUE(AsyncErrors().empty());

    std::string first_output;
    {
      std::lock_guard lock(mu);
      // The second task was refused in `before`, so it never reached the real merge or `after`.
      ASSERT_EQ(written.size(), 1u);
      first_output = written[0];
    }
    if (c.close_engine) {
      // Reopening removes the output nobody refers to.
      engine_.reset();
      // The stopped merge left its file in the directory. After reopening, both the root and the
      // directory must match the set taken before the merge.
      OpenEngine(NoAutoMerge());
      EXPECT_EQ(RootFiles(*engine_), root_before);
      EXPECT_EQ(MergerDruFiles(path_), root_before);
    } else {
      // Nothing was introduced; the merger goes on, and the abandoned
      // output goes at the persister's next purge.
      EXPECT_EQ(RootFiles(*engine_), root_before);
      ASSERT_TRUE(Eventually([&] {
        korvi::Batch nudge;
        nudge.SetInternal("nudge", "1");
        (void)engine_->Batch(nudge);
        return MergerDruFiles(path_).count(first_output) == 0;
      }));
      gate.Open();
      // The plugin's merge number is already past 1, so these merges do not stop at the gate.
      auto again = engine_->ForceMerge(vesko::CancelToken(), nullptr);
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_LE(FileSegmentsAtRoot(*engine_), 2u);
    }
    EXPECT_EQ(DocCount(), 40u);
  }
}

// Loads the index from many threads to check that searches see consistent snapshots while segments
// are merged, and that merging keeps the number of files down.
TEST_F(MergerDiskTest, ManySingleDocumentBatchesWhileSearching) {
  // Scaled for the sanitizer build: 8 writers x 250 single-document
  // batches, each waiting until durable, while 8 threads search.
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 250;
  constexpr int kSearchers = 8;
  OpenEngine();
  Stats& s = engine_->stats();

  std::atomic<bool> writing{true};
  std::atomic<int> search_errors{0};
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> max_root_files{0};
  std::atomic<std::size_t> max_dir_files{0};
  std::vector<std::thread> searchers;
  for (int i = 0; i < kSearchers; ++i) {
    searchers.emplace_back([&] {
      while (writing.load()) {
        auto r = engine_->Reader();
        if (!r) {
          search_errors.fetch_add(1);
          continue;
        }
        auto n = (*r)->DocCount();
        const std::uint64_t hits = TermCount(**r, "common");
        // Each document contains "common", so both numbers taken from one reader must agree. A
        // snapshot that lost or repeated documents during a merge would show up here.
        if (!n || hits != *n) search_errors.fetch_add(1);
        if (!(*r)->Close()) search_errors.fetch_add(1);
        searches.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::thread sampler([&] {
    while (writing.load()) {
      // Separate load and store are enough, because the sampler is the one thread that writes
      // these maxima.
      max_root_files = std::max<std::uint64_t>(max_root_files.load(), Get(s.TotFileSegmentsAtRoot));
      max_dir_files = std::max(max_dir_files.load(), MergerDruFiles(path_).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> write_errors{0};
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the thread runs. It also goes
    // into the ids, so no writer overwrites another's documents.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        korvi::Batch b;
        b.Update(MergerDoc("w" + std::to_string(w) + "-" + std::to_string(i)));
        if (!engine_->Batch(b)) write_errors.fetch_add(1);
      }
    });
  }
  // The writers are joined first; clearing the flag then ends the searchers and the sampler, which
  // cover the whole writing phase.
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : searchers) t.join();
  sampler.join();

  EXPECT_EQ(write_errors.load(), 0);
  EXPECT_EQ(search_errors.load(), 0);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(DocCount(), static_cast<std::uint64_t>(kWriters * kPerWriter));
  auto r = engine_->Reader().value();
  EXPECT_EQ(TermCount(*r, "common"), static_cast<std::uint64_t>(kWriters * kPerWriter));
  EXPECT_FALSE(r->InternalID("w7-249").value().empty());
  (void)r->Close();
  // The last merge may still be under way when the writers finish, so the counter is polled rather
  // than read once.
  EXPECT_TRUE(Eventually([&] { return Get(s.TotFileMergeIntroductionsDone) > 0; }));
  // The root keeps few segment files, and files awaiting removal never
  // drive the persister into its pause for a lagging merger. Without merges
  // it would hold about a file per batch (2,000); the tiers keep it near 30
  // on a quiet machine, and on a busy one the merger, which runs at a lower
  // priority than the eight writers, may fall behind them for a while (60
  // seen under load).
  EXPECT_LE(max_root_files.load(), 150u);
  EXPECT_LT(max_dir_files.load(), 1000u);
  EXPECT_EQ(Get(s.TotPersisterSlowMergerPause), 0u);
  EXPECT_TRUE(AsyncErrors().empty());
}

// Kills a process that has written a merged file but not introduced it, then checks that reopening
// brings back the old root and removes the stray file.
TEST_F(MergerDiskTest, KilledDuringAMergeReopensConsistently) {
  OpenEngine(NoAutoMerge());
  AddSegments(12, 3);
  const auto root_before = RootFiles(*engine_);
  // Closed before the fork, so the child does not inherit a running engine whose threads would not
  // exist there, and can open the index itself.
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child merges, tells the parent which file it wrote, and waits to
    // be killed before it can introduce the result.
    close(pipefd[0]);
    // Set in the child's copy of the plugin only. After reporting the name the hook never returns,
    // so the merger cannot go on to introduce the file.
    plugin_->after = [&](int, const std::string& path) {
      const std::string name = fs::path(path).filename().string() + "\n";
      (void)!write(pipefd[1], name.data(), name.size());
      for (;;) pause();
    };
    auto b = Brenix::New("", Options(NoAutoMerge()), nullptr);
    // _exit leaves without running the test framework's or the parent's cleanup in the child.
    // Codes 2 and 3 mark a failed open and a forced merge that returned.
    if (!b || !(*b)->Open()) _exit(2);
    (void)(*b)->ForceMerge(vesko::CancelToken(), nullptr);
    _exit(3);
  }
  // The parent must drop its own write end: otherwise, if the child died before writing, the read
  // loop would never see the end of the pipe and would hang.
  close(pipefd[1]);
  std::string orphan;
  char ch;
  while (read(pipefd[0], &ch, 1) == 1 && ch != '\n') orphan.push_back(ch);
  close(pipefd[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(orphan.empty()) << "the child did not reach its merge";
  // Tells a child that was killed in the hook from one that left through _exit.
  EXPECT_TRUE(WIFSIGNALED(status));
  // The stray file must be there before the reopening, or its absence afterwards would prove
  // nothing.
  EXPECT_EQ(MergerDruFiles(path_).count(orphan), 1u);

  OpenEngine(NoAutoMerge());
  EXPECT_EQ(RootFiles(*engine_), root_before);
  EXPECT_EQ(MergerDruFiles(path_).count(orphan), 0u);
  EXPECT_EQ(DocCount(), 36u);
  auto r = engine_->Reader().value();
  EXPECT_EQ(TermCount(*r, "common"), 36u);
  (void)r->Close();
  // The reopened index merges normally.
  ASSERT_TRUE(engine_->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  // The kill left 12 segments in place, and ceil(12/10) = 2.
  EXPECT_LE(FileSegmentsAtRoot(*engine_), 2u);
  EXPECT_EQ(DocCount(), 36u);
}

}  // namespace
}  // namespace brenix
