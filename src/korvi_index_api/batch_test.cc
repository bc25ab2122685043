/*
 * Checks how a batch folds repeated changes to a key, measures its size, merges and resets, and
 * then how the analysis queue hands items to its workers. The batch tests read the public maps and
 * the printed text, with a stub document standing in for a real one. The queue tests hold workers
 * busy with a gate or start none, so that a blocked hand-over can be seen from a second thread.
 */
#include "korvi_index_api/batch.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/size.h"
#include "base/testing/eventually.h"
#include "korvi_index_api/analysis_queue.h"

namespace korvi {
namespace {

// Reports a fixed Size() of 100, so that the sums in TotalDocSize can be worked out by hand; its
// visitors hand out no fields.
class FakeDocument : public Document {
 public:
  explicit FakeDocument(std::string id) : id_(std::move(id)) {}
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return id_; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 100; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(CompositeFieldVisitor) override {}
  void VisitFields(FieldVisitor) override {}

 private:
  std::string id_;
};

std::shared_ptr<Document> Doc(std::string id) { return std::make_shared<FakeDocument>(std::move(id)); }

TEST(BatchTest, LastChangeWinsPerKey) {
  Batch b;
  b.Update(Doc("a"));
  b.Delete("a");
  EXPECT_EQ(b.IndexOps.size(), 1u);
  EXPECT_EQ(b.IndexOps.at("a"), nullptr);
  EXPECT_EQ(b.String(), "Batch (1 ops, 0 internal ops)\n\tDELETE - 'a'\n");

  b.Update(Doc("a"));
  EXPECT_EQ(b.String(), "Batch (1 ops, 0 internal ops)\n\tINDEX - 'a'\n");
}

TEST(BatchTest, InternalOps) {
  Batch b;
  b.SetInternal("k", "");
  EXPECT_EQ(b.String(), "Batch (0 ops, 1 internal ops)\n\tSET INTERNAL - 'k'\n");
  // An empty value must stay distinct from a delete: the entry holds an optional with a value, and
  // that value is "".
  ASSERT_TRUE(b.InternalOps.at("k").has_value());
  EXPECT_EQ(*b.InternalOps.at("k"), "");
  b.DeleteInternal("k");
  EXPECT_EQ(b.String(), "Batch (0 ops, 1 internal ops)\n\tDELETE INTERNAL - 'k'\n");
}

TEST(BatchTest, EmptyBatch) {
  Batch b;
  EXPECT_EQ(b.String(), "Batch (0 ops, 0 internal ops)\n");
  EXPECT_EQ(b.TotalDocSize(), 0u);
}

TEST(BatchTest, TotalDocSize) {
  Batch b;
  b.Delete("abc");
  EXPECT_EQ(b.TotalDocSize(), 3u);
  b.Update(Doc("xy"));
  // The delete of "abc" gives 3 for its id alone; "xy" adds 2 for the id, 100 for the document and
  // the string header size.
  EXPECT_EQ(b.TotalDocSize(), 3u + 2u + 100u + vesko::size::SizeOfString);
}

TEST(BatchTest, MergeOtherWins) {
  {
    Batch updates, deletes;
    updates.Update(Doc("a"));
    updates.Update(Doc("only-in-updates"));
    updates.SetInternal("k", "v");
    deletes.Delete("a");
    deletes.Delete("only-in-deletes");
    deletes.DeleteInternal("k");
    deletes.SetPersistedCallback([](const vesko::Status&) {});
    updates.Merge(deletes);
    EXPECT_EQ(updates.IndexOps.size(), 3u);
    EXPECT_EQ(updates.IndexOps.at("a"), nullptr);
    EXPECT_NE(updates.IndexOps.at("only-in-updates"), nullptr);
    EXPECT_EQ(updates.IndexOps.at("only-in-deletes"), nullptr);
    EXPECT_FALSE(updates.InternalOps.at("k").has_value());
    EXPECT_FALSE(updates.PersistedCallback());  // not taken over
    EXPECT_EQ(deletes.IndexOps.size(), 2u);     // other unchanged
  }
  {
    Batch updates, deletes;
    updates.Update(Doc("a"));
    deletes.Delete("a");
    // The same two changes merged the other way round: now the document replaces the null entry,
    // so the outcome depends on direction and not on deletes outranking updates.
    deletes.Merge(updates);
    EXPECT_NE(deletes.IndexOps.at("a"), nullptr);
  }
}

TEST(BatchTest, ResetClearsEverything) {
  Batch b;
  b.Update(Doc("a"));
  b.SetInternal("k", "v");
  b.SetPersistedCallback([](const vesko::Status&) {});
  b.Reset();
  EXPECT_TRUE(b.IndexOps.empty());
  EXPECT_TRUE(b.InternalOps.empty());
  EXPECT_FALSE(b.PersistedCallback());
}

// Work items that block until released, counting how many run at once.
struct Gate {
  // Guards `open`; the counters are atomic, so the test reads them without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> started{0};
  std::atomic<int> done{0};

  AnalysisWork Item() {
    return [this] {
      const int now = ++running;
      int seen = max_running.load();
      // Raises the maximum without losing a higher one. With now = 3 and seen = 2, if another item
      // stores 4 first, the exchange fails, reloads seen as 4 and the loop ends.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      // Counted after running and max_running, so once WaitStarted(n) is satisfied both already
      // include those n items.
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      --running;
      ++done;
    };
  }
  // `open` is never set back, so items that start later pass the wait without blocking.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    EXPECT_TRUE(vesko::testing::Eventually([&] { return started.load() >= n; }, vesko::testing::kEventTimeout, std::chrono::milliseconds(1)));
  }
};

TEST(AnalysisQueueTest, RunsAtMostFourAtATimeAndHandsOverOnTake) {
  AnalysisQueue queue(4);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.Queue(gate.Item()).has_value());
  gate.WaitStarted(4);

  // Every worker is busy: the fifth hand-over waits for a taker.
  auto fifth = std::async(std::launch::async, [&] { return queue.Queue(gate.Item()); });
  // The timeout is the expected result: the call is still blocked because all four workers sit in
  // the gate.
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(gate.running.load(), 4);

  gate.Open();
  EXPECT_TRUE(fifth.get().has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Queue(gate.Item()).has_value());
  queue.Close();
  // 15 is the 4 items held at the gate, the fifth, and the 10 queued after it opened.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return gate.done.load() >= 15; }));
  EXPECT_EQ(gate.max_running.load(), 4);
}

TEST(AnalysisQueueTest, QueueOnClosedQueueFails) {
  AnalysisQueue queue(2);
  queue.Close();
  bool ran = false;
  auto s = queue.Queue([&] { ran = true; });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrAnalysisQueueClosed));
  EXPECT_EQ(s.error().text(), "analysis queue is closed");
  EXPECT_FALSE(ran);
}

TEST(AnalysisQueueTest, NoWorkersMeansNoTakerUntilClose) {
  AnalysisQueue queue(0);
  // The call runs on its own thread because it blocks while nobody takes the item; the async
  // policy matters, as a deferred call would not start and wait_for would not report a timeout.
  auto pending = std::async(std::launch::async, [&] { return queue.Queue([] {}); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait forever on a hand-over that has no taker.
  queue.Close();
  EXPECT_FALSE(pending.get().has_value());
}

}  // namespace
}  // namespace korvi
