#include "korvi/index/umbrana/umbrana.h"

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "korvi/document/document.h"
#include "korvi/index/umbrana/umbrana_test_store.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::umbrana {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
namespace d = korvi::document;
using testing::Executed;
using testing::Spy;

std::string U16(std::uint16_t f) { return std::string{static_cast<char>(f & 0xFF), static_cast<char>(f >> 8)}; }
std::string FKey(std::uint16_t f) { return "f" + U16(f); }
std::string TKey(std::uint16_t f, std::string term, std::string doc) { return "t" + U16(f) + term + "\xff" + doc; }
std::string DKey(std::uint16_t f, std::string term) { return "d" + U16(f) + term; }
std::string BKey(std::string doc) { return "b" + doc; }
std::string SKey(std::string doc, std::uint16_t f) { return "s" + doc + "\xff" + U16(f); }
std::string IKey(std::string k) { return "i" + k; }

std::shared_ptr<const analysis::Analyzer> Space() {
  static auto a = std::make_shared<testing::SpaceAnalyzer>();
  return a;
}

struct F {
  std::string name;
  std::string text;
  std::uint32_t options = 3;  // indexed, stored
  std::vector<std::uint64_t> ap = {};
};

std::shared_ptr<korvi::Document> Doc(std::string id, std::vector<F> fields, bool all = false) {
  auto doc = std::make_shared<d::Document>(std::move(id));
  for (auto& f : fields) doc->AddField(std::make_unique<d::TextField>(f.name, f.ap, f.text, f.options, Space()));
  if (all) doc->AddField(std::make_unique<d::CompositeField>("_all", true, std::vector<std::string>{},
                                                             std::vector<std::string>{}, 1 | 4));
  return doc;
}

class UmbranaTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    testing::RegisterSpyStores();
    Spy().Take();
    Spy().failNext = 0;
  }
  registry::Config StoreConfig() {
    registry::Config c = registry::Config::object();
    c["path"] = GetParam() == "lindel" ? ""s : (std::string(tmp_.path()) + "/store.db");
    return c;
  }
  std::unique_ptr<UmbranaIndex> Make(std::string store = "") {
    if (store.empty()) store = "spy_" + GetParam();
    return std::make_unique<UmbranaIndex>(store, StoreConfig(), &queue_);
  }
  std::unique_ptr<UmbranaIndex> OpenNew() {
    auto ix = Make();
    EXPECT_TRUE(ix->Open().has_value());
    Spy().Take();
    return ix;
  }
  vesko::testing::TempDir tmp_;
  AnalysisQueue queue_{4};
};

std::set<std::string> SetKeys(const Executed& e) {
  std::set<std::string> out;
  for (const auto& [k, v] : e.sets) out.insert(k);
  return out;
}

TEST_P(UmbranaTest, OpeningAnEmptyStoreWritesOnlyTheVersionRowAndReopeningNothing) {
  auto ix = Make();
  ASSERT_TRUE(ix->Open().has_value());
  auto batches = Spy().Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].sets, ElementsAre(std::pair{"v"s, "\x07"s}));
  EXPECT_TRUE(batches[0].deletes.empty());
  EXPECT_TRUE(batches[0].merges.empty());
  EXPECT_EQ(ix->Open().error().text(), "index is already open");
  ASSERT_TRUE(ix->Close().has_value());
  if (GetParam() == "lindel") return;  // the in-memory store starts empty again

  auto again = Make();
  ASSERT_TRUE(again->Open().has_value());
  EXPECT_TRUE(Spy().Take().empty());
  auto r = again->Reader();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->DocCount().value(), 0u);
  EXPECT_TRUE((*r)->Close().has_value());
  ASSERT_TRUE(again->Close().has_value());
}

TEST_P(UmbranaTest, OpeningFailures) {
  auto unknown = Make("no_such_store");
  EXPECT_EQ(unknown->Open().error().text(), "unknown storage type");
  EXPECT_EQ(unknown->Update(Doc("a", {{"title", "a"}})).error().text(), "index is not open");
  EXPECT_EQ(unknown->Reader().error().text(), "index is not open");

  if (GetParam() == "lindel") return;
  {
    auto ix = Make();
    ASSERT_TRUE(ix->Open().has_value());
    auto w = ix->Advanced()->Writer();
    auto b = (*w)->NewBatch();
    b->Set("v", "\x06"s);
    ASSERT_TRUE((*w)->ExecuteBatch(*b).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
    ASSERT_TRUE(ix->Close().has_value());
  }
  auto old = Make();
  EXPECT_EQ(old->Open().error().text(), "incompatible version, 7 is supported");
  (void)old->Close();
}

TEST_P(UmbranaTest, ReopenedFileIndexRestoresFieldCacheAndDocCount) {
  if (GetParam() == "lindel") GTEST_SKIP() << "the in-memory store keeps nothing across objects";
  {
    auto ix = OpenNew();
    ASSERT_TRUE(ix->Update(Doc("a", {{"title", "x y"}, {"body", "z"}})).has_value());
    ASSERT_TRUE(ix->Update(Doc("b", {{"body", "z"}})).has_value());
    ASSERT_TRUE(ix->Close().has_value());
  }
  auto ix = Make();
  ASSERT_TRUE(ix->Open().has_value());
  EXPECT_EQ(ix->Fields().FieldIndexed(0), "title");
  EXPECT_EQ(ix->Fields().FieldIndexed(1), "body");
  auto r = ix->Reader();
  EXPECT_EQ((*r)->DocCount().value(), 2u);
  // A known name gets no new field row.
  Spy().Take();
  ASSERT_TRUE(ix->Update(Doc("c", {{"body", "w"}})).has_value());
  auto batches = Spy().Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(SetKeys(batches[0]).contains(FKey(1)));
  EXPECT_TRUE((*r)->Close().has_value());
  ASSERT_TRUE(ix->Close().has_value());
}

// The worked example: each step runs against the index the earlier steps
// left, and names the one store batch it must execute.
TEST_P(UmbranaTest, WorkedExample) {
  auto ix = OpenNew();
  auto stat = [&](const char* name) { return ix->StatsMap()[name].get<std::uint64_t>(); };
  auto count = [&] {
    auto r = ix->Reader();
    auto n = (*r)->DocCount().value();
    (void)(*r)->Close();
    return n;
  };
  vesko::Status callbackSaw = vesko::Fail("not called");
  int callbacks = 0;

  struct Step {
    std::string name;
    std::function<vesko::Status()> run;
    int batches;  // store batches executed
    std::set<std::string> sets;
    std::set<std::string> deletes;
    std::map<std::string, std::int64_t> merges;
    std::function<void()> check = [] {};
  };
  const std::vector<Step> steps = {
      {"new document",
       [&] { return ix->Update(Doc("d1", {{"title", "a b"}})); },
       1,
       {FKey(0), TKey(0, "a", "d1"), TKey(0, "b", "d1"), SKey("d1", 0), BKey("d1")},
       {},
       {{DKey(0, "a"), 1}, {DKey(0, "b"), 1}},
       [&] {
         EXPECT_EQ(count(), 1u);
         EXPECT_EQ(stat("updates"), 1u);
       }},
      {"identical update",
       [&] { return ix->Update(Doc("d1", {{"title", "a b"}})); },
       1,
       {TKey(0, "a", "d1"), TKey(0, "b", "d1"), SKey("d1", 0), BKey("d1")},
       {},
       {},
       [&] { EXPECT_EQ(count(), 1u); }},
      {"b becomes c",
       [&] { return ix->Update(Doc("d1", {{"title", "a c"}})); },
       1,
       {TKey(0, "a", "d1"), TKey(0, "c", "d1"), SKey("d1", 0), BKey("d1")},
       {TKey(0, "b", "d1")},
       {{DKey(0, "b"), -1}, {DKey(0, "c"), 1}}},
      {"array field of lengths 3 and 5",
       [&] {
         return ix->Update(Doc("d2", {{"arr", "p q r", 1, {0}}, {"arr", "p s t u v", 1, {1}}}));
       },
       1,
       {FKey(1), TKey(1, "p", "d2"), TKey(1, "q", "d2"), TKey(1, "r", "d2"), TKey(1, "s", "d2"),
        TKey(1, "t", "d2"), TKey(1, "u", "d2"), TKey(1, "v", "d2"), BKey("d2")},
       {},
       {{DKey(1, "p"), 1}, {DKey(1, "q"), 1}, {DKey(1, "r"), 1}, {DKey(1, "s"), 1}, {DKey(1, "t"), 1},
        {DKey(1, "u"), 1}, {DKey(1, "v"), 1}},
       [&] {
         auto r = ix->Reader();
         auto* ur = static_cast<UmbranaIndexReader*>(r->get());
         auto v = ur->KV().Get(TKey(1, "p", "d2"));
         auto row = NewTermFrequencyRowKV(TKey(1, "p", "d2"), **v);
         EXPECT_EQ(row->freq, 2u);
         EXPECT_EQ(row->norm, static_cast<float>(1.0 / std::sqrt(8.0)));
         auto back = BackIndexRowForDoc(ur->KV(), "d2");
         EXPECT_EQ((*back)->termsEntries.size(), 1u);
         (void)(*r)->Close();
       }},
      {"field neither indexed nor stored",
       [&] { return ix->Update(Doc("d3", {{"hidden", "zz", 0}})); },
       1,
       {FKey(2), BKey("d3")},
       {},
       {}},
      {"delete of an unknown id",
       [&] { return ix->Delete("nobody"); },
       0,
       {},
       {},
       {},
       [&] {
         EXPECT_EQ(count(), 3u);
         EXPECT_EQ(stat("deletes"), 1u);
       }},
      {"batch with a delete and internal values",
       [&] {
         korvi::Batch b;
         b.Delete("d1");
         b.Delete("nobody");
         b.SetInternal("k", "v");
         b.SetInternal("e", "");
         b.DeleteInternal("z");
         return ix->Batch(b);
       },
       1,
       {IKey("k"), IKey("e")},
       {TKey(0, "a", "d1"), TKey(0, "c", "d1"), SKey("d1", 0), BKey("d1"), IKey("z")},
       {{DKey(0, "a"), -1}, {DKey(0, "c"), -1}},
       [&] {
         EXPECT_EQ(count(), 2u);
         EXPECT_EQ(stat("deletes"), 2u);
       }},
      {"empty batch",
       [&] {
         korvi::Batch b;
         return ix->Batch(b);
       },
       1,
       {},
       {},
       {},
       [&] { EXPECT_EQ(stat("batches"), 2u); }},
      {"setup for the zero merge",
       [&] { return ix->Update(Doc("p", {{"title", "x"}})); },
       1,
       {TKey(0, "x", "p"), SKey("p", 0), BKey("p")},
       {},
       {{DKey(0, "x"), 1}}},
      {"one gains x and the other loses it",
       [&] {
         korvi::Batch b;
         b.Update(Doc("p", {{"title", "y"}}));
         b.Update(Doc("q", {{"title", "x"}}));
         b.SetPersistedCallback([&](const vesko::Status& st) {
           ++callbacks;
           callbackSaw = st;
         });
         return ix->Batch(b);
       },
       1,
       {TKey(0, "y", "p"), TKey(0, "x", "q"), SKey("p", 0), SKey("q", 0), BKey("p"), BKey("q")},
       {TKey(0, "x", "p")},
       {{DKey(0, "x"), 0}, {DKey(0, "y"), 1}},
       [&] {
         EXPECT_EQ(callbacks, 1);
         EXPECT_TRUE(callbackSaw.has_value());
       }},
      {"a failing batch reports to its callback",
       [&] {
         Spy().failNext = 1;
         korvi::Batch b;
         b.Update(Doc("r", {{"fresh", "x"}}));
         b.SetPersistedCallback([&](const vesko::Status& st) {
           ++callbacks;
           callbackSaw = st;
         });
         auto st = ix->Batch(b);
         EXPECT_FALSE(st.has_value());
         return vesko::Ok();
       },
       0,
       {},
       {},
       {},
       [&] {
         EXPECT_EQ(callbacks, 2);
         ASSERT_FALSE(callbackSaw.has_value());
         EXPECT_TRUE(callbackSaw.error().Is(testing::ErrInjected));
         EXPECT_EQ(stat("errors"), 1u);
       }},
      {"the name of a failed write carries its field row again",
       [&] { return ix->Update(Doc("r", {{"fresh", "x"}})); },
       1,
       {FKey(3), TKey(3, "x", "r"), SKey("r", 3), BKey("r")},
       {},
       {{DKey(3, "x"), 1}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto st = s.run();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto batches = Spy().Take();
    ASSERT_EQ(static_cast<int>(batches.size()), s.batches);
    if (s.batches == 1) {
      EXPECT_EQ(SetKeys(batches[0]), s.sets);
      EXPECT_EQ(std::set<std::string>(batches[0].deletes.begin(), batches[0].deletes.end()), s.deletes);
      EXPECT_EQ(batches[0].merges, s.merges);
    }
    s.check();
  }
  ASSERT_TRUE(ix->Close().has_value());
  EXPECT_EQ(ix->Update(Doc("a", {{"title", "a"}})).error().text(), "index is not open");
}

TEST(FieldCacheTest, IndexesStopBeforeTheUnknownMark) {
  FieldCache cache;
  for (int i = 0; i < 65535; ++i) {
    auto r = cache.FieldNamed("f" + std::to_string(i), true);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->first, i);
  }
  auto over = cache.FieldNamed("one more", true);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "too many fields: at most 65535 field names");
  EXPECT_EQ(cache.FieldIndexed(0), "f0");
  EXPECT_FALSE(cache.FieldNamed("one more", false)->second);
}

INSTANTIATE_TEST_SUITE_P(Stores, UmbranaTest, ::testing::Values("lindel", "skorndb"));

}  // namespace
}  // namespace korvi::umbrana
