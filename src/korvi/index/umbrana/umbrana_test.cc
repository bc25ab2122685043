/*
 * Checks the row index by the store rows it writes and reads. The tests run against spy versions
 * of the two stores: Spy() records each executed batch until Take() hands the record over, so a
 * test clears it after the setup, runs one write and compares the recorded keys with keys built by
 * the helpers below. Reader tests first write their documents and then share one reader, opened on
 * first use. The spy's record and failure switches are shared by all tests, so SetUp resets them.
 */
#include "korvi/index/umbrana/umbrana.h"

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <thread>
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

// Low byte first, and both bytes are kept even when zero: 1 gives 01 00 and 256 gives 00 01. Byte
// order in the store is therefore not numeric order, and index 256 sorts before index 1.
std::string U16(std::uint16_t f) { return std::string{static_cast<char>(f & 0xFF), static_cast<char>(f >> 8)}; }
std::string FKey(std::uint16_t f) { return "f" + U16(f); }
// The 0xff byte ends the term; it cannot occur in UTF-8 text. Term "a" of field 0 in document "d1"
// gives "t", 00 00, "a", ff, "d1", so all postings of one term lie together, ordered by document
// id.
std::string TKey(std::uint16_t f, std::string term, std::string doc) { return "t" + U16(f) + term + "\xff" + doc; }
std::string DKey(std::uint16_t f, std::string term) { return "d" + U16(f) + term; }
std::string BKey(std::string doc) { return "b" + doc; }
// Here the document comes before the field, unlike in the term key, so the stored rows of one
// document are neighbours.
std::string SKey(std::string doc, std::uint16_t f) { return "s" + doc + "\xff" + U16(f); }
std::string IKey(std::string k) { return "i" + k; }

// One analyzer serves all documents. The concurrent test calls this from eight threads, which
// works because the initialisation of a local static is thread-safe.
std::shared_ptr<const analysis::Analyzer> Space() {
  static auto a = std::make_shared<testing::SpaceAnalyzer>();
  return a;
}

// One text field for Doc(). As the expected rows below show, options 1 gives term rows but no
// stored row, 3 gives both, and 0 gives neither.
struct F {
  std::string name;
  std::string text;
  std::uint32_t options = 3;  // indexed, stored
  std::vector<std::uint64_t> ap = {};
};

// The composite field is added after the others, and its options lack the stored bit 2, so it gets
// no stored row.
std::shared_ptr<korvi::Document> Doc(std::string id, std::vector<F> fields, bool all = false) {
  auto doc = std::make_shared<d::Document>(std::move(id));
  for (auto& f : fields) doc->AddField(std::make_unique<d::TextField>(f.name, f.ap, f.text, f.options, Space()));
  if (all) doc->AddField(std::make_unique<d::CompositeField>("_all", true, std::vector<std::string>{},
                                                             std::vector<std::string>{}, 1 | 4));
  return doc;
}

class UmbranaTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The spy outlives a single test, so batches or an armed failure left by an earlier one must be
  // cleared before an index is opened.
  void SetUp() override {
    testing::RegisterSpyStores();
    Spy().Take();
    Spy().failNext = 0;
    Spy().failReader = false;
  }
  // The file store's path lies in this test's own temporary directory, so a second index made in
  // the same test opens the same data. The in-memory store has no path and starts empty each time.
  registry::Config StoreConfig() {
    registry::Config c = registry::Config::object();
    c["path"] = GetParam() == "lindel" ? ""s : (std::string(tmp_.path()) + "/store.db");
    return c;
  }
  // Gives an index that is not yet open, on the spied store unless another name is passed. The
  // index keeps a pointer to `queue_`, so it must be gone before the fixture is.
  std::unique_ptr<UmbranaIndex> Make(std::string store = "") {
    if (store.empty()) store = "spy_" + GetParam();
    return std::make_unique<UmbranaIndex>(store, StoreConfig(), &queue_);
  }
  std::unique_ptr<UmbranaIndex> OpenNew() {
    auto ix = Make();
    EXPECT_TRUE(ix->Open().has_value());
    // Opening an empty store writes the version row. Dropping that batch here means the next
    // Take() shows only the test's own writes.
    Spy().Take();
    return ix;
  }
  vesko::testing::TempDir tmp_;
  AnalysisQueue queue_{4};
};

// Compares keys only; the values of the rows are checked where a test needs them.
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
  // The version row is the single byte 7, the value of kRowFormatVersion.
  EXPECT_THAT(batches[0].sets, ElementsAre(std::pair{"v"s, "\x07"s}));
  EXPECT_TRUE(batches[0].deletes.empty());
  EXPECT_TRUE(batches[0].merges.empty());
  EXPECT_EQ(ix->Open().error().text(), "index is already open");
  ASSERT_TRUE(ix->Close().has_value());
  if (GetParam() == "lindel") return;  // the in-memory store starts empty again

  auto again = Make();
  ASSERT_TRUE(again->Open().has_value());
  // The version row is already there, so opening again executes no store batch at all.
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
  // After a failed Open the index counts as not open, so writes and readers are refused with an
  // error.
  EXPECT_EQ(unknown->Update(Doc("a", {{"title", "a"}})).error().text(), "index is not open");
  EXPECT_EQ(unknown->Reader().error().text(), "index is not open");

  if (GetParam() == "lindel") return;
  {
    auto ix = Make();
    ASSERT_TRUE(ix->Open().has_value());
    // Goes straight to the store, past the index, to plant version 6 over the 7 that Open wrote.
    // The next Open must refuse the store.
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
  // Indexes follow first use: document "a" names title before body, so they get 0 and 1, and both
  // must come back from the field rows in the store.
  EXPECT_EQ(ix->Fields().FieldIndexed(0), "title");
  EXPECT_EQ(ix->Fields().FieldIndexed(1), "body");
  auto r = ix->Reader();
  EXPECT_EQ((*r)->DocCount().value(), 2u);
  // A known name gets no new field row.
  Spy().Take();
  // The name body was loaded from its field row and so counts as committed; this write must not
  // carry that row a second time.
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
  // Opens a new reader for each call, because the document count of a reader does not change after
  // it was made.
  auto count = [&] {
    auto r = ix->Reader();
    auto n = (*r)->DocCount().value();
    (void)(*r)->Close();
    return n;
  };
  // Starts as a failure, so a success seen later can only have come from the callback.
  vesko::Status callbackSaw = vesko::Fail("not called");
  int callbacks = 0;

  // One write and the single store batch it must produce. Merges are the changes to dictionary
  // counts, summed per key, so a term gained by one document and lost by another shows as 0. With
  // `batches` 0 the three key lists are not compared.
  struct Step {
    std::string name;
    std::function<vesko::Status()> run;
    int batches;  // store batches executed
    std::set<std::string> sets;
    std::set<std::string> deletes;
    std::map<std::string, std::int64_t> merges;
    std::function<void()> check = [] {};
  };
  // Field names get their indexes as the steps first use them: title 0, arr 1, hidden 2, fresh 3.
  // An update rewrites the rows of every term, but merges only counts that change: the identical
  // update has no merges, while going from "a b" to "a c" deletes the row of b and merges b by -1
  // and c by 1.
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
         // Two fields of the same name in one document share one set of rows. The term p occurs in
         // both, so it gets one row and one count in the dictionary.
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
         // p occurs once in each value, which gives 2. The norm uses the length of both values
         // together: 3 + 5 = 8 terms, so 1/sqrt(8), about 0.354. It is cast to float because the
         // row holds a float, and only then is the exact comparison valid.
         EXPECT_EQ(row->freq, 2u);
         EXPECT_EQ(row->norm, static_cast<float>(1.0 / std::sqrt(8.0)));
         auto back = BackIndexRowForDoc(ur->KV(), "d2");
         // The back-index row has one entry per field, not one per value of that field.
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
         // d1, d2 and d3 are there; d3 counts too, although its only field is neither indexed nor
         // stored, as it still has a back-index row.
         EXPECT_EQ(count(), 3u);
         // Deleting an unknown id executes no store batch but still raises the counter.
         EXPECT_EQ(stat("deletes"), 1u);
       }},
      {"batch with a delete and internal values",
       [&] {
         // Mixes document deletes with internal values, all in one store batch. The empty value of
         // "e" is still written as a row, and "z" is deleted without having been there. The
         // unknown id adds no rows to the batch.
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
         // Goes from 1 to 2, although the batch names two ids, one of them unknown.
         EXPECT_EQ(stat("deletes"), 2u);
       }},
      {"empty batch",
       [&] {
         // Even an empty batch executes one store batch and raises the batch counter, here to 2
         // after the step before.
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
         // p gives up x and q takes it, so the changes to the count of x are -1 and +1. They are
         // joined into one merge of 0, which stays in the batch, while y simply gains 1.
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
         // Makes the next store batch fail. The failed one is not recorded, so the step expects 0
         // batches.
         Spy().failNext = 1;
         korvi::Batch b;
         // The new name gets index 3 although this write fails. The next step must use the same
         // index and send the field row again, since no successful batch has carried it yet.
         b.Update(Doc("r", {{"fresh", "x"}}));
         b.SetPersistedCallback([&](const vesko::Status& st) {
           ++callbacks;
           callbackSaw = st;
         });
         auto st = ix->Batch(b);
         EXPECT_FALSE(st.has_value());
         // The failure was expected and checked above; returning it would stop the loop over the
         // steps.
         return vesko::Ok();
       },
       0,
       {},
       {},
       {},
       [&] {
         // The callback also runs for a batch that failed, once, and gets the store's own error.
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
  // Every step builds on the rows left by those before it, so the first failed ASSERT ends the
  // test, and steps cannot be reordered or dropped alone.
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


// Reads through one reader; the documents of each test are written first.
class UmbranaReaderTest : public UmbranaTest {
 protected:
  void SetUp() override {
    // Has to come first: it registers the spy stores that OpenNew needs.
    UmbranaTest::SetUp();
    ix_ = OpenNew();
  }
  void TearDown() override {
    // The reader is closed and released before the index, since it reads from the index's store.
    if (r_) {
      EXPECT_TRUE(r_->Close().has_value());
    }
    r_.reset();
    EXPECT_TRUE(ix_->Close().has_value());
  }
  // The snapshot is taken at the first call, including one made through Num, Walk or Ids. A
  // document put after that stays invisible here.
  UmbranaIndexReader& R() {
    if (!r_) {
      auto r = ix_->Reader();
      EXPECT_TRUE(r.has_value());
      r_ = std::move(*r);
    }
    return static_cast<UmbranaIndexReader&>(*r_);
  }
  void Put(std::shared_ptr<korvi::Document> doc) { ASSERT_TRUE(ix_->Update(std::move(doc)).has_value()); }
  // An internal id is a position in one snapshot's numbering, so ids are made and turned back by
  // the same reader.
  IndexInternalID Num(std::string_view id) { return R().InternalID(id).value(); }
  std::vector<std::string> Walk(korvi::TermFieldReader& t) {
    std::vector<std::string> out;
    TermFieldDoc rec;
    for (;;) {
      // The record is reused for each posting and must be cleared, or values of the last one could
      // remain in it.
      rec.Reset();
      auto d = t.Next(&rec);
      EXPECT_TRUE(d.has_value());
      if (!d.has_value() || *d == nullptr) return out;
      out.push_back(R().ExternalID((*d)->ID).value());
    }
  }
  std::vector<std::string> Ids(korvi::DocIDReader& d) {
    std::vector<std::string> out;
    for (;;) {
      auto n = d.Next();
      // An empty internal id marks the end of the documents.
      if (!n.has_value() || n->empty()) return out;
      out.push_back(R().ExternalID(*n).value());
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> Terms(korvi::FieldDict& fd) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (;;) {
      auto e = fd.Next();
      if (!e.has_value() || *e == nullptr) return out;
      out.emplace_back((*e)->Term, (*e)->Count);
    }
  }
  std::unique_ptr<UmbranaIndex> ix_;
  std::unique_ptr<korvi::IndexReader> r_;
};

TEST_P(UmbranaReaderTest, PostingsNextAndAdvance) {
  Put(Doc("a", {{"title", "t"}}));
  Put(Doc("b", {{"title", "u"}}));
  Put(Doc("c", {{"title", "t t"}}));
  Put(Doc("d", {{"title", "u"}}));
  auto t = R().TermFieldReader(nullptr, "t", "title", true, true, false);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Count(), 2u);
  EXPECT_THAT(Walk(**t), ElementsAre("a", "c"));
  TermFieldDoc rec;
  // The walk above has already reached the end, so Advance has to find its place anew, even
  // backward. Document b lacks the term, and the next posting at or after it is c.
  auto c = (*t)->Advance(Num("b"), &rec);
  ASSERT_NE(*c, nullptr);
  EXPECT_EQ(R().ExternalID(rec.ID).value(), "c");
  EXPECT_EQ(rec.Freq, 2u);
  // "t t" has two terms, so the norm is 1/sqrt(2), first rounded to float as it is in the row.
  EXPECT_DOUBLE_EQ(rec.Norm, static_cast<float>(1 / std::sqrt(2.0)));
  rec.Reset();
  // The last posting is c, so there is nothing at or after d and the answer is null, not an error.
  EXPECT_EQ(*(*t)->Advance(Num("d"), &rec), nullptr);
  EXPECT_TRUE((*t)->Close().has_value());
}

TEST_P(UmbranaReaderTest, TermSearcherCountersAndUnknownTerms) {
  Put(Doc("a", {{"title", "t"}}));
  auto before = ix_->StatsMap();
  // An unknown field and an unknown term of a known field both give an empty reader instead of an
  // error.
  for (auto [term, field] : {std::pair{"t", "nofield"}, std::pair{"nothere", "title"}}) {
    auto t = R().TermFieldReader(nullptr, term, field, true, true, true);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->Count(), 0u);
    EXPECT_TRUE(Walk(**t).empty());
    EXPECT_TRUE((*t)->Close().has_value());
  }
  auto t = R().TermFieldReader(nullptr, "t", "title", true, true, true);
  EXPECT_TRUE((*t)->Close().has_value());
  auto after = ix_->StatsMap();
  // All three readers count as started, but only the one for an existing term counts as finished
  // when closed. The two counters are therefore not expected to meet.
  EXPECT_EQ(after["term_searchers_started"].get<int>() - before["term_searchers_started"].get<int>(), 3);
  EXPECT_EQ(after["term_searchers_finished"].get<int>() - before["term_searchers_finished"].get<int>(), 1);
  EXPECT_FALSE(after.contains("kv"));
}

TEST_P(UmbranaReaderTest, CompositeVectorsNameTheMemberField) {
  Put(Doc("a", {{"title", "x y", 1 | 2 | 4}, {"body", "x", 1 | 2 | 4}}, /*all=*/true));
  auto t = R().TermFieldReader(nullptr, "x", "_all", true, true, true);
  TermFieldDoc rec;
  auto d = (*t)->Next(&rec);
  ASSERT_NE(*d, nullptr);
  std::vector<std::string> fields;
  for (const auto& v : rec.Vectors) fields.push_back(v.Field);
  EXPECT_THAT(fields, UnorderedElementsAreArray({"title", "body"}));
  // x occurs once in title and once in body, so its frequency in the composite field is 2. Each
  // vector names the field the occurrence came from, not "_all".
  EXPECT_EQ(rec.Freq, 2u);
  EXPECT_TRUE((*t)->Close().has_value());
}

TEST_P(UmbranaReaderTest, DocumentIdReaders) {
  // Written out of order on purpose: the readers list documents by id, not by time of writing.
  Put(Doc("b", {{"title", "x"}}));
  Put(Doc("a", {{"title", "x"}}));
  auto all = R().DocIDReaderAll();
  EXPECT_THAT(Ids(**all), ElementsAre("a", "b"));
  auto again = R().DocIDReaderAll();
  auto adv = (*again)->Advance(Num("b"));
  EXPECT_EQ(R().ExternalID(*adv).value(), "b");
  // Holds an unknown id, a repeated one and the wrong order. The reader must give each known id
  // once, in order, and leave the caller's list as it was.
  const std::vector<std::string> list = {"zz", "b", "a", "a"};
  auto only = R().DocIDReaderOnly(list);
  EXPECT_THAT(Ids(**only), ElementsAre("a", "b"));
  EXPECT_THAT(list, ElementsAre("zz", "b", "a", "a"));
  auto none = R().DocIDReaderOnly({});
  EXPECT_TRUE(Ids(**none).empty());
  for (auto* r : {all->get(), again->get(), only->get(), none->get()}) EXPECT_TRUE(r->Close().has_value());
}

TEST_P(UmbranaReaderTest, FieldDictionaries) {
  Put(Doc("a", {{"title", "ab abc ac b bz c cz d"}}));
  // Adds the term gone and a second document for ab, then deletes that document. The counts fall
  // by one, ab to 1 and gone to 0, but the dictionary rows remain, which is why gone is still
  // listed below.
  Put(Doc("b", {{"title", "gone ab"}}));
  ASSERT_TRUE(ix_->Delete("b").has_value());
  struct Case {
    std::string name;
    std::function<vesko::Result<std::unique_ptr<korvi::FieldDict>>()> open;
    std::vector<std::pair<std::string, std::uint64_t>> want;
  };
  // The end of a range also takes in the terms that start with it: from "b" to "c" includes "cz"
  // and stops before "d".
  const std::vector<Case> cases = {
      {"prefix ab", [&] { return R().FieldDictPrefix("title", "ab"); }, {{"ab", 1}, {"abc", 1}}},
      {"range b to c", [&] { return R().FieldDictRange("title", "b", "c"); },
       {{"b", 1}, {"bz", 1}, {"c", 1}, {"cz", 1}}},
      {"deleted term stays with count 0", [&] { return R().FieldDictPrefix("title", "g"); }, {{"gone", 0}}},
      {"unknown field", [&] { return R().FieldDict("nofield"); }, {}},
      {"whole field", [&] { return R().FieldDict("title"); },
       {{"ab", 1}, {"abc", 1}, {"ac", 1}, {"b", 1}, {"bz", 1}, {"c", 1}, {"cz", 1}, {"d", 1}, {"gone", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = c.open();
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(Terms(**fd), c.want);
    EXPECT_TRUE((*fd)->Close().has_value());
  }
}

TEST_P(UmbranaReaderTest, StoredDocumentKeepsKnownTypes) {
  Put(Doc("a", {{"ft", "1"}, {"fn", "2"}, {"fd", "3"}, {"fb", "4"}, {"fg", "5"}, {"fi", "6"}, {"fx", "7"}}));
  {
    // Give the stored rows their type bytes.
    auto w = ix_->Advanced()->Writer();
    auto b = (*w)->NewBatch();
    // The letter at position i becomes the type byte of field i, followed by its text: field 0
    // gets "t1" and field 6 gets "x7". The writes go past the index, and must come before the
    // first R() call, which fixes the snapshot.
    const std::string types = "tndbgix";
    for (std::uint16_t i = 0; i < types.size(); ++i) {
      b->Set(SKey("a", i), std::string(1, types[i]) + std::to_string(i + 1));
    }
    ASSERT_TRUE((*w)->ExecuteBatch(*b).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
  }
  auto doc = R().Document("a");
  ASSERT_TRUE(doc.has_value());
  auto* dd = dynamic_cast<d::Document*>(doc->get());
  ASSERT_NE(dd, nullptr);
  std::vector<std::string> got;
  // The field with type byte x is missing from the result: a type that is not known is left out
  // without failing the whole document.
  for (const auto& f : dd->Fields()) got.push_back(std::string(f->Name()) + ":" + char(f->EncodedFieldType()));
  EXPECT_THAT(got, ElementsAre("ft:t", "fn:n", "fd:d", "fb:b", "fg:g", "fi:i"));
  auto missing = R().Document("zz");
  ASSERT_TRUE(missing.has_value());
  // An unknown id is no error: the call succeeds and gives null.
  EXPECT_EQ(*missing, nullptr);
}

TEST_P(UmbranaReaderTest, FieldsListInKeyOrder) {
  std::vector<F> fields;
  // It takes 257 fields to reach index 256, the first whose high byte is not zero.
  for (int i = 0; i <= 256; ++i) fields.push_back({"n" + std::to_string(i), "x", 1});
  Put(Doc("a", fields));
  auto names = R().Fields();
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 257u);
  auto at = [&](std::string n) { return std::find(names->begin(), names->end(), n) - names->begin(); };
  // The order is that of the key bytes: 256 is 00 01 and 1 is 01 00, so n256 comes before n1.
  EXPECT_LT(at("n256"), at("n1"));
}

TEST_P(UmbranaReaderTest, NumericDocValuesVisitEveryPrefixCodedTerm) {
  auto doc = std::make_shared<d::Document>("a");
  doc->AddField(std::make_unique<d::NumericField>("num", std::vector<std::uint64_t>{}, 1 | 2 | 8, 42.0));
  Put(doc);
  // The unknown field is passed over; the visitor must see only values of num.
  auto dv = R().DocValueReader(std::vector<std::string>{"num", "nofield"});
  std::vector<std::string> terms;
  ASSERT_TRUE((*dv)->VisitDocValues(Num("a"), [&](std::string_view f, std::string_view t) {
    EXPECT_EQ(f, "num");
    terms.emplace_back(t);
  }).has_value());
  std::set<int> shifts;
  // The first byte of a prefix-coded term is 0x20 plus its shift. One number is indexed as several
  // terms of falling precision, and shift 0 is the one that keeps all bits.
  for (const auto& t : terms) shifts.insert(static_cast<unsigned char>(t[0]) - 0x20);
  EXPECT_GT(terms.size(), 1u);
  EXPECT_TRUE(shifts.contains(0));
}

TEST_P(UmbranaReaderTest, DumpDocSendsStoredThenTermRows) {
  Put(Doc("a", {{"title", "y x"}, {"body", "z", 1}}));
  auto dump = R().DumpDoc("a");
  std::vector<std::string> keys;
  for (;;) {
    auto row = dump->Next();
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    keys.push_back((*row)->Key());
  }
  // body has options 1 and so no stored row. The terms come in key order, x before y, although the
  // text is "y x".
  EXPECT_THAT(keys, ElementsAre(SKey("a", 0), TKey(0, "x", "a"), TKey(0, "y", "a"), TKey(1, "z", "a")));
  auto nothing = R().DumpDoc("zz");
  EXPECT_EQ(*nothing->Next(), nullptr);
  auto fieldsDump = R().DumpFields();
  int n = 0;
  // The loop ends in two ways: an error ends it through the condition, and the null row at the end
  // of the dump through the break.
  while (auto r = fieldsDump->Next()) {
    if (!*r) break;
    ++n;
  }
  EXPECT_EQ(n, 2);
  auto all = R().DumpAll();
  auto first = all->Next();
  ASSERT_TRUE(first.has_value());
  // Back-index keys start with "b", which sorts before the first letters of the other rows written
  // here: d, f, s, t and v.
  EXPECT_EQ((*first)->Key(), BKey("a"));
}

TEST_P(UmbranaReaderTest, DocCountIsFixedPerReader) {
  Put(Doc("a", {{"title", "x"}}));
  EXPECT_EQ(R().DocCount().value(), 1u);
  Put(Doc("b", {{"title", "x"}}));
  // The reader was made before b was written, so its count and the postings read below must both
  // leave b out.
  EXPECT_EQ(R().DocCount().value(), 1u);
  auto t = R().TermFieldReader(nullptr, "x", "title", true, true, false);
  EXPECT_THAT(Walk(**t), ElementsAre("a"));
  EXPECT_TRUE((*t)->Close().has_value());
  auto fresh = ix_->Reader();
  EXPECT_EQ((*fresh)->DocCount().value(), 2u);
  EXPECT_TRUE((*fresh)->Close().has_value());
}

TEST_P(UmbranaReaderTest, StoreReaderFailure) {
  Spy().failReader = true;
  auto r = ix_->Reader();
  // Switched off again at once, as the flag would refuse every later reader too.
  Spy().failReader = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "error opening store reader: reader refused");
}

// An instantiation belongs to one suite and is not inherited, so this suite needs its own beside
// that of UmbranaTest.
INSTANTIATE_TEST_SUITE_P(Stores, UmbranaReaderTest, ::testing::Values("lindel", "skorndb"));


// The store's rows agree with each other: every dictionary count equals its
// term-frequency rows, every posting and stored row belongs to a document
// with a back-index row that lists it, and every field index in use has its
// field row. Returns the number of documents.
std::uint64_t CheckRowInvariants(registry::KVReader& kv) {
  // Both maps are keyed by the two field bytes and the term, without the leading letter, so that a
  // dictionary row and its postings meet under the same key.
  std::map<std::string, std::uint64_t> dict, postings;
  std::set<std::uint16_t> fieldRows, usedFields;
  std::set<std::string> docs, termKeys, storedKeys, listedTerms, listedStored;
  auto it = kv.RangeIterator({}, std::nullopt);
  for (; it->Valid(); it->Next()) {
    const std::string key(it->Key());
    const std::string value(it->Value());
    // Low byte first, as in U16. The casts keep bytes above 0x7f from becoming negative. It is
    // used only for rows whose key has the field right after the first letter.
    auto field = [&] { return static_cast<std::uint16_t>(static_cast<unsigned char>(key[1]) |
                                                         (static_cast<unsigned char>(key[2]) << 8)); };
    switch (key[0]) {
      case 'f': fieldRows.insert(field()); break;
      case 'd': dict[key.substr(1)] = DictionaryRowParseV(value).value(); usedFields.insert(field()); break;
      case 't': {
        auto row = NewTermFrequencyRowKV(key, value);
        EXPECT_TRUE(row.has_value());
        // Cuts out the field and the term. The search for 0xff starts at 3, because a field byte
        // may itself be 0xff. With term "a" the mark is at 4, and the 3 bytes from 1 are the two
        // field bytes and "a".
        postings[std::string(key.substr(1, key.find('\xff', 3) - 1))]++;
        usedFields.insert(field());
        // The vectors of a composite field name its member fields, so those need field rows as
        // well.
        for (const auto& v : row->vectors) usedFields.insert(v.field);
        termKeys.insert(key);
        break;
      }
      case 's': {
        auto row = NewStoredRowK(key);
        EXPECT_TRUE(row.has_value());
        usedFields.insert(row->field);
        storedKeys.insert(key);
        break;
      }
      case 'b': {
        auto row = NewBackIndexRowKV(key, value);
        EXPECT_TRUE(row.has_value());
        // A second back-index row for the same document would make this insert fail.
        EXPECT_TRUE(docs.insert(row->doc).second);
        for (auto& k : row->AllTermKeys()) listedTerms.insert(std::move(k));
        for (auto& k : row->AllStoredKeys()) listedStored.insert(std::move(k));
        for (const auto& e : row->termsEntries) usedFields.insert(static_cast<std::uint16_t>(*e.field));
        break;
      }
      default: break;
    }
  }
  EXPECT_TRUE(it->Close().has_value());
  // Looking up a term without postings gives 0, so a dictionary row may remain only with count 0.
  for (const auto& [k, n] : dict) EXPECT_EQ(n, postings[k]) << "dictionary row " << k;
  for (const auto& [k, n] : postings) EXPECT_TRUE(dict.contains(k)) << "postings without dictionary row " << k;
  // Equality works both ways: no term row is left behind without an owner, and no listed row is
  // missing.
  EXPECT_EQ(termKeys, listedTerms);
  EXPECT_EQ(storedKeys, listedStored);
  for (auto f : usedFields) EXPECT_TRUE(fieldRows.contains(f)) << "field " << f << " has no field row";
  return docs.size();
}

// Eight writers and two readers at once, one store batch failing on the
// way; afterwards (and after reopening the file store) the rows agree.
TEST_P(UmbranaTest, ConcurrentWritersAndReadersKeepTheRowsConsistent) {
  auto ix = OpenNew();
  const std::vector<std::string> words = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto docFor = [&](std::mt19937& rng, int thread, int op) {
    // With only 40 ids for eight writers, they keep updating and deleting each other's documents,
    // which tests that each write sees the current back-index row.
    const std::string id = "d" + std::to_string(rng() % 40);
    std::vector<F> fields;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      std::string text;
      for (int w = 0; w < 3; ++w) text += words[rng() % words.size()] + " ";
      // Field names new to the index keep turning up, a failing write among them.
      const std::string name = (rng() % 4 == 0) ? "t" + std::to_string(thread) + "_" + std::to_string(op)
                                                : "f" + std::to_string(rng() % 5);
      fields.push_back({name, text, (rng() % 2) ? 3u : 7u});
    }
    return Doc(id, fields, rng() % 3 == 0);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Every thread has its own generator with a fixed seed, so its choices repeat from run to
      // run; only the way the threads interleave varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (int op = 0; op < 40; ++op) {
        // The failure hits whichever store batch comes next, possibly one of another thread. That
        // is why errors are counted over all threads.
        if (t == 0 && op == 20) Spy().failNext = 1;
        vesko::Status st = vesko::Ok();
        switch (rng() % 3) {
          case 0: st = ix->Update(docFor(rng, t, op)); break;
          case 1: st = ix->Delete("d" + std::to_string(rng() % 40)); break;
          default: {
            korvi::Batch b;
            for (int i = 0; i < 3; ++i) b.Update(docFor(rng, t, op * 10 + i));
            b.Delete("d" + std::to_string(rng() % 40));
            b.SetInternal("k" + std::to_string(t), std::to_string(op));
            st = ix->Batch(b);
          }
        }
        // Only the injected error may occur; contention between writers must not surface as a
        // failure.
        if (!st) {
          EXPECT_TRUE(st.error().Is(testing::ErrInjected)) << st.error().text();
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // Each round takes a new snapshot while writes are running. A failed ASSERT ends only this
      // thread, not the test.
      while (!stop.load()) {
        auto r = ix->Reader();
        ASSERT_TRUE(r.has_value());
        auto tfr = (*r)->TermFieldReader(nullptr, "w1", "f1", true, true, true);
        ASSERT_TRUE(tfr.has_value());
        TermFieldDoc rec;
        std::uint64_t n = 0;
        for (;;) {
          rec.Reset();
          auto d = (*tfr)->Next(&rec);
          ASSERT_TRUE(d.has_value()) << d.error().text();
          if (*d == nullptr) break;
          ++n;
        }
        // Count and the postings belong to one snapshot, so they must agree; a write that became
        // visible in part would break this.
        EXPECT_EQ(n, (*tfr)->Count());
        EXPECT_TRUE((*tfr)->Close().has_value());
        EXPECT_TRUE((*r)->Fields().has_value());
        EXPECT_TRUE((*r)->Close().has_value());
      }
    });
  }
  // The first eight threads are the writers. They are joined before `stop` is set, so the readers
  // run during all writes; setting it earlier would end them too soon, and joining them first
  // would never return.
  for (int t = 0; t < 8; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (std::size_t t = 8; t < threads.size(); ++t) threads[t].join();
  // One failure was armed, so exactly one write may report it.
  EXPECT_EQ(failures.load(), 1);

  auto r = ix->Reader();
  auto* ur = static_cast<UmbranaIndexReader*>(r->get());
  const std::uint64_t docs = CheckRowInvariants(ur->KV());
  // The count the index keeps while writing must equal the number of back-index rows. After
  // reopening it has to match again, this time without the old object's memory.
  EXPECT_EQ((*r)->DocCount().value(), docs);
  EXPECT_TRUE((*r)->Close().has_value());
  ASSERT_TRUE(ix->Close().has_value());
  if (GetParam() == "lindel") return;

  auto again = Make();
  ASSERT_TRUE(again->Open().has_value());
  auto r2 = again->Reader();
  auto* ur2 = static_cast<UmbranaIndexReader*>(r2->get());
  EXPECT_EQ(CheckRowInvariants(ur2->KV()), docs);
  EXPECT_EQ((*r2)->DocCount().value(), docs);
  EXPECT_TRUE((*r2)->Close().has_value());
  ASSERT_TRUE(again->Close().has_value());
}

TEST_P(UmbranaTest, ANewFieldPastTheLastIndexFailsBeforeAnythingIsWritten) {
  auto ix = OpenNew();
  // Takes the last usable index, so the next new name would need 65535, which is kUnknownField.
  ix->Fields().AddExisting("last", 65534);
  auto st = ix->Update(Doc("a", {{"title", "x"}, {"new", "x"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "too many fields: at most 65535 field names");
  korvi::Batch b;
  b.Update(Doc("b", {{"newer", "y"}}));
  EXPECT_FALSE(ix->Batch(b).has_value());
  // The names are looked up before the store is touched, so neither the update nor the batch
  // leaves a row, not even for a document whose other parts were fine.
  EXPECT_TRUE(Spy().Take().empty());
  auto r = ix->Reader();
  EXPECT_EQ((*r)->DocCount().value(), 0u);
  EXPECT_TRUE((*r)->Close().has_value());
  // Known names still write.
  EXPECT_TRUE(ix->Update(Doc("c", {{"last", "z"}})).has_value());
  ASSERT_TRUE(ix->Close().has_value());
}

TEST(FieldCacheTest, IndexesStopBeforeTheUnknownMark) {
  FieldCache cache;
  // Hands out 0 to 65534, which are 65535 names; the next one must fail.
  for (int i = 0; i < 65535; ++i) {
    auto r = cache.FieldNamed("f" + std::to_string(i), true);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->first, i);
  }
  auto over = cache.FieldNamed("one more", true);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "too many fields: at most 65535 field names");
  EXPECT_EQ(cache.FieldIndexed(0), "f0");
  // The refused name was not recorded, so a lookup without creating still reports it as unknown.
  EXPECT_FALSE(cache.FieldNamed("one more", false)->second);
}

INSTANTIATE_TEST_SUITE_P(Stores, UmbranaTest, ::testing::Values("lindel", "skorndb"));

}  // namespace
}  // namespace korvi::umbrana
