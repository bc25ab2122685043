// Reuse of closed term field readers on the root snapshot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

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
using testing::BodyDoc;

class TermFieldReaderPoolTest : public ::testing::Test {
 protected:
  // Every test starts from the same plugin registration, so nothing registered by an earlier test
  // in the process carries over.
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
  }

  // Three segments, one document deleted. Without a mapping each body is
  // indexed as one term, so multi-word bodies only match themselves.
  std::unique_ptr<Brenix> Engine(json options) {
    // The options are a by-value copy, so adding the path leaves the caller's table of cases
    // unchanged.
    options["path"] = "";
    auto b = Brenix::New("", options, &queue_);
    // ASSERT macros return void and cannot be used in a function that returns a pointer, so
    // failures here are recorded with EXPECT.
    EXPECT_TRUE(b.has_value()) << b.error().text();
    auto engine = std::move(*b);
    EXPECT_TRUE(engine->Open().has_value());
    korvi::Batch one, two, three;
    one.Update(BodyDoc("a0", "apple pear"));
    one.Update(BodyDoc("a1", "pear"));
    one.Update(BodyDoc("a2", "apple apple"));
    EXPECT_TRUE(engine->Batch(one).has_value());
    two.Update(BodyDoc("b0", "apple"));
    two.Update(BodyDoc("b1", "apples pear pear"));
    EXPECT_TRUE(engine->Batch(two).has_value());
    three.Update(BodyDoc("c0", "pear"));
    three.Update(BodyDoc("c1", "apple apple apple"));
    // The delete reaches back into the first batch's segment. What stays live is a0, a1, b0, b1,
    // c0 and c1, so "pear" matches a1 and c0, "apple" matches only b0, and "apples" matches
    // nothing.
    three.Delete("a2");
    EXPECT_TRUE(engine->Batch(three).has_value());
    return engine;
  }

  // Casting to a reference throws std::bad_cast for any other reader type, so a wrong type fails
  // the test instead of yielding a null pointer.
  static IndexSnapshot& SnapshotOf(korvi::IndexReader& r) {
    return *dynamic_cast<SnapshotReader&>(r).Snapshot();
  }

  // Engines keep working with a pointer to this queue. They are locals of the test bodies, so they
  // are destroyed before this member is.
  korvi::AnalysisQueue queue_{2};
};

// The threshold is read straight after New, without opening the index. Numbers are truncated
// toward zero, so 2.9 gives 2 and -1.5 gives -1, while values of other JSON types leave the
// default of 0 without making New fail.
TEST_F(TermFieldReaderPoolTest, OptionForms) {
  const struct {
    const char* name;
    json options;
    std::int64_t want;
  } cases[] = {
      {"absent", json::object(), 0},
      {"integer", {{"fieldTFRCacheThreshold", 5}}, 5},
      {"float truncated", {{"fieldTFRCacheThreshold", 2.9}}, 2},
      {"negative float truncated toward zero", {{"fieldTFRCacheThreshold", -1.5}}, -1},
      {"string ignored", {{"fieldTFRCacheThreshold", "3"}}, 0},
      {"boolean ignored", {{"fieldTFRCacheThreshold", true}}, 0},
      {"null ignored", {{"fieldTFRCacheThreshold", nullptr}}, 0},
  };
  for (const auto& c : cases) {
    auto b = Brenix::New("", c.options, nullptr);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().text();
    EXPECT_EQ((*b)->FieldTFRCacheThreshold(), c.want) << c.name;
  }
}

TEST_F(TermFieldReaderPoolTest, PoolIsBoundedPerFieldAndOnlyOnTheRoot) {
  const struct {
    const char* name;
    json options;
    std::size_t pooled;  // after closing three readers of one field
  } cases[] = {
      {"default never pools", json::object(), 0},
      {"negative never pools", {{"fieldTFRCacheThreshold", -4}}, 0},
      {"threshold 2 drops the third", {{"fieldTFRCacheThreshold", 2}}, 2},
      {"threshold above use keeps all", {{"fieldTFRCacheThreshold", 10.7}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine(c.options);
    auto reader = engine->Reader().value();
    IndexSnapshot& snap = SnapshotOf(*reader);
    std::vector<std::unique_ptr<korvi::TermFieldReader>> open;
    // All three readers are held open together, so none can reuse the state of another, and
    // closing them offers three states to the pool. The absent term "nothing" must yield a reader
    // that counts like the rest.
    for (const char* term : {"apple", "pear", "nothing"}) {
      open.push_back(reader->TermFieldReader(nullptr, term, "body", true, true, false).value());
    }
    for (auto& r : open) ASSERT_TRUE(r->Close().has_value());
    EXPECT_EQ(snap.PooledTermFieldReadersForTesting("body"), c.pooled);
    // The pool is kept per field: closing readers of "body" must not show up under another name.
    EXPECT_EQ(snap.PooledTermFieldReadersForTesting("other"), 0u);
    // A new reader takes one pooled state and still reads the right postings.
    auto again = reader->TermFieldReader(nullptr, "pear", "body", false, false, false).value();
    // The count is unsigned, so an expected 0 is kept apart; subtracting 1 from it would wrap
    // around.
    EXPECT_EQ(snap.PooledTermFieldReadersForTesting("body"), c.pooled == 0 ? 0 : c.pooled - 1);
    EXPECT_EQ(again->Count(), 2u);  // a1, c0: bodies are single terms here
    ASSERT_TRUE(again->Close().has_value());
    // Three readers from the loop and the one opened after them make four. The counters must not
    // depend on whether a state came from the pool.
    EXPECT_EQ(engine->stats().TotTermSearchersStarted.load(), 4u);
    EXPECT_EQ(engine->stats().TotTermSearchersFinished.load(), 4u);

    // Once the snapshot is no longer the root, its readers are dropped.
    auto old_reader = engine->Reader().value();
    IndexSnapshot& old_snap = SnapshotOf(*old_reader);
    // This reader is opened while its snapshot is still the root; the update that follows puts a
    // new root in place before the reader closes.
    auto stale = old_reader->TermFieldReader(nullptr, "apple", "body", false, false, false).value();
    ASSERT_TRUE(engine->Update(BodyDoc("d0", "apple")).has_value());
    // Measured after the reader was opened and the root replaced, so the comparison sees only the
    // effect of the close. With a threshold of 10 the pool has room left, so an unchanged size
    // there cannot come from the bound.
    const std::size_t before = old_snap.PooledTermFieldReadersForTesting("body");
    ASSERT_TRUE(stale->Close().has_value());
    EXPECT_EQ(old_snap.PooledTermFieldReadersForTesting("body"), before);
    ASSERT_TRUE(old_reader->Close().has_value());
    ASSERT_TRUE(reader->Close().has_value());
  }
}

// (external id, freq, norm) of every posting, then the count.
using Walk = std::tuple<std::vector<std::tuple<std::string, std::uint64_t, double>>, std::uint64_t>;

// Walks all postings of one term and returns them in a form that compares with ==. Internal ids
// are turned into external ones, so results from two engines can be compared.
Walk Read(korvi::IndexReader& reader, const std::string& term, bool freq_norm, bool restart) {
  auto r = reader.TermFieldReader(nullptr, term, "body", freq_norm, freq_norm, false).value();
  std::vector<std::tuple<std::string, std::uint64_t, double>> got;
  korvi::TermFieldDoc rec;
  for (auto p = r->Next(&rec).value(); p != nullptr; p = r->Next(&rec).value()) {
    // The same record is handed to each Next call, so its values are copied out before the next
    // step. Without freq_norm the frequency and norm were not asked for, and zeros stand in for
    // them.
    got.emplace_back(reader.ExternalID(p->ID).value(), freq_norm ? p->Freq : 0, freq_norm ? p->Norm : 0);
  }
  if (restart) {
    // Backwards to the start: the reader begins again.
    auto p = r->Advance(korvi::IndexInternalID(0), &rec).value();
    // An absent term has no posting to return to and adds an entry with an empty id, so a restart
    // always leaves exactly one extra entry.
    got.emplace_back(p == nullptr ? "" : reader.ExternalID(p->ID).value(), 0, 0);
  }
  const std::uint64_t count = r->Count();
  EXPECT_TRUE(r->Close().has_value());
  return {got, count};
}

// Runs the same searches on two engines with equal contents, one without a pool and one that keeps
// a single state. Anything left over from an earlier search would show up as a difference between
// the two walks.
TEST_F(TermFieldReaderPoolTest, PooledReadersReadTheSameAsFreshOnes) {
  auto plain = Engine(json::object());
  auto pooled = Engine({{"fieldTFRCacheThreshold", 1}});
  auto pr = plain->Reader().value();
  auto qr = pooled->Reader().value();
  // Terms alternate so that pooled states are reused across different terms
  // and include flags, absent terms included.
  const struct {
    const char* term;
    bool freq_norm;
    bool restart;
  } searches[] = {
      {"apple", true, false}, {"pear", false, true},  {"missing", true, true}, {"apples", true, false},
      {"apple", false, true}, {"pear", true, false},  {"apple", true, true},   {"missing", false, false},
  };
  // The second round starts with the state left by the last search of the first, so "apple" with
  // frequencies then follows "missing" without them.
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : searches) {
      SCOPED_TRACE(s.term);
      const Walk want = Read(*pr, s.term, s.freq_norm, s.restart);
      const Walk got = Read(*qr, s.term, s.freq_norm, s.restart);
      EXPECT_EQ(got, want);
      // The first search leaves one state behind; each later one takes it and gives it back, so
      // the size stays at 1.
      EXPECT_EQ(SnapshotOf(*qr).PooledTermFieldReadersForTesting("body"), 1u);
    }
  }
  EXPECT_EQ(std::get<1>(Read(*qr, "apple", false, false)), 1u);  // b0 only
  EXPECT_EQ(SnapshotOf(*pr).PooledTermFieldReadersForTesting("body"), 0u);
  ASSERT_TRUE(pr->Close().has_value());
  ASSERT_TRUE(qr->Close().has_value());
}

}  // namespace
}  // namespace brenix
