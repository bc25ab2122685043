// The read path over real segments of the default format.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_optimize.h"
#include "korvi/index/brenix/snapshot_tfr.h"
#include "korvi/index/brenix/test_docs.h"
#include "korvi_index_api/batch.h"

#include <nlohmann/json.hpp>

namespace brenix {
namespace {

using testing::BodyDoc;

TEST(ReadPathDruTest, DictionariesPostingsAndShortcutsOverRealSegments) {
  // The registry is shared by the whole process, so registrations left by other tests are cleared
  // first. The format has to be registered again before the engine is created.
  ResetSegmentPluginsForTesting();
  dru::RegisterSegmentPlugins();
  korvi::AnalysisQueue queue{2};
  auto engine = Brenix::New("", {{"path", ""}}, &queue).value();
  ASSERT_TRUE(engine->Open());
  // Three segments: [a0 apple, a1 pear, a2 apple], [b0 apple, b1 apples],
  // [c0 pear, c1 apple]; a2 is deleted by the last batch.
  korvi::Batch one, two, three;
  one.Update(BodyDoc("a0", "apple"));
  one.Update(BodyDoc("a1", "pear"));
  one.Update(BodyDoc("a2", "apple"));
  ASSERT_TRUE(engine->Batch(one));
  two.Update(BodyDoc("b0", "apple"));
  two.Update(BodyDoc("b1", "apples"));
  ASSERT_TRUE(engine->Batch(two));
  three.Update(BodyDoc("c0", "pear"));
  three.Update(BodyDoc("c1", "apple"));
  // Deletes a document of the first segment from the batch that creates the third, so the deletion
  // must reach an older segment.
  three.Delete("a2");
  ASSERT_TRUE(engine->Batch(three));

  auto reader = engine->Reader().value();
  auto d = reader->FieldDict("body").value();
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (auto e = d->Next().value(); e != nullptr; e = d->Next().value()) got.emplace_back(e->Term, e->Count);
  // "apple" occurs in all three segments and "pear" in two, yet the merged dictionary must yield
  // each term once, in sorted order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "apple");
  EXPECT_EQ(got[1].first, "apples");
  EXPECT_EQ(got[2].first, "pear");
  // Cardinality adds up the distinct terms of the separate segments, two in each, and so gives 6
  // although the merged dictionary has only 3 terms.
  EXPECT_EQ(d->Cardinality(), 2 + 2 + 2);

  auto* rx = dynamic_cast<korvi::IndexReaderRegexp*>(reader.get());
  ASSERT_NE(rx, nullptr);
  auto re = rx->FieldDictRegexp("body", "app.*").value();
  std::vector<std::string> terms;
  for (auto e = re->Next().value(); e != nullptr; e = re->Next().value()) terms.push_back(e->Term);
  EXPECT_EQ(terms, (std::vector<std::string>{"apple", "apples"}));
  auto* fz = dynamic_cast<korvi::IndexReaderFuzzy*>(reader.get());
  // Both terms are two edits from "appel": "apple" by replacing the last two letters, "apples" by
  // inserting an l before the e and turning the final l into s. "pear" is further away.
  auto fd = fz->FieldDictFuzzy("body", "appel", 2, "").value();
  terms.clear();
  for (auto e = fd->Next().value(); e != nullptr; e = fd->Next().value()) terms.push_back(e->Term);
  EXPECT_EQ(terms, (std::vector<std::string>{"apple", "apples"}));

  auto ids = [&](korvi::TermFieldReader& r) {
    std::vector<std::string> out;
    korvi::TermFieldDoc rec;
    for (auto p = r.Next(&rec).value(); p != nullptr; p = r.Next(&rec).value()) {
      out.push_back(reader->ExternalID(p->ID).value());
    }
    return out;
  };
  auto apple = reader->TermFieldReader(nullptr, "apple", "body", true, true, false).value();
  // Four documents were added with "apple", but a2 is deleted, so the count must leave it out just
  // as the iteration below does.
  EXPECT_EQ(apple->Count(), 3u);
  auto apple_ids = ids(*apple);
  std::sort(apple_ids.begin(), apple_ids.end());
  EXPECT_EQ(apple_ids, (std::vector<std::string>{"a0", "b0", "c1"}));
  ASSERT_TRUE(apple->Close());

  // An unadorned disjunction of apple and pear over the real postings.
  std::vector<std::unique_ptr<korvi::TermFieldReader>> rs;
  std::shared_ptr<korvi::OptimizableContext> ctx;
  for (const char* t : {"apple", "pear"}) {
    rs.push_back(reader->TermFieldReader(nullptr, t, "body", false, false, false).value());
    auto* o = dynamic_cast<korvi::Optimizable*>(rs.back().get());
    ASSERT_NE(o, nullptr);
    // The context starts out null and is passed from one reader to the next, so both terms gather
    // in a single context before Finish combines them. Passing null again for "pear" would not
    // carry "apple" along.
    ctx = o->Optimize(kOptimizeDisjunctionUnadorned, ctx).value();
    ASSERT_NE(ctx, nullptr);
  }
  auto fin = ctx->Finish().value();
  ASSERT_NE(fin, nullptr);
  // Only a view of the object that fin owns, so fin has to stay alive until combined is closed.
  auto* combined = dynamic_cast<korvi::TermFieldReader*>(fin.get());
  ASSERT_NE(combined, nullptr);
  auto all = ids(*combined);
  std::sort(all.begin(), all.end());  // the format numbers documents its own way
  // The union of apple (a0, b0, c1) and pear (a1, c0). a2 is deleted, and b1 holds only "apples",
  // which is a different term.
  EXPECT_EQ(all, (std::vector<std::string>{"a0", "a1", "b0", "c0", "c1"}));
  // Closed from the inside out: the term readers, then the combined one, then the index reader
  // they came from, and the engine last.
  for (auto& r : rs) ASSERT_TRUE(r->Close());
  ASSERT_TRUE(combined->Close());
  ASSERT_TRUE(reader->Close());
  ASSERT_TRUE(engine->Close());
}

}  // namespace
}  // namespace brenix
