/*
 * Builds small indexes by hand, takes reader snapshots and compares what the cursors, dictionaries
 * and lookups return with answers worked out on paper. Most tests follow one path: fill a
 * ReferenceIndex through its document builders, call Reader(), then drain a cursor and compare
 * internal ids or terms. Expected ids rest on the numbering rule, so the order of the AddDocument
 * and AddChild calls is part of each expectation. A reader shows the index as it was when taken,
 * so changes must come before the Reader() call meant to see them.
 */
#include "korvi/testing/reference_index.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/document/document.h"

namespace korvi::testing {
namespace {

// Collects the internal ids of a term's documents in cursor order. The end is a successful result
// holding a null pointer, which is distinct from an error, so the loop tests both. One record
// serves every step and is reset before each Next.
std::vector<std::uint64_t> Postings(korvi::IndexReader& r, std::string_view field, std::string_view term) {
  auto tfr = r.TermFieldReader(nullptr, term, field, true, true, false);
  EXPECT_TRUE(tfr.has_value());
  std::vector<std::uint64_t> out;
  korvi::TermFieldDoc rec;
  for (;;) {
    rec.Reset();
    auto p = (*tfr)->Next(&rec);
    EXPECT_TRUE(p.has_value());
    if (!*p) break;
    out.push_back((*p)->ID.Value());
  }
  return out;
}

// Reads on from the dictionary's current position to its end, so a dictionary passed in here is
// used up afterwards.
std::vector<std::string> DictTerms(korvi::FieldDict& d) {
  std::vector<std::string> out;
  for (;;) {
    auto e = d.Next();
    EXPECT_TRUE(e.has_value());
    if (!*e) break;
    out.push_back((*e)->Term);
  }
  return out;
}

TEST(ReferenceIndex, PostingsCarryFreqNormAndVectorsAsOpened) {
  ReferenceIndex index;
  index.AddDocument("a").AddTokens("body", {"quick", "fox", "fox"});
  // Five occurrences alone would give a field length of 5. Overriding it with 16 makes the norm
  // 1/sqrt(16) = 0.25, which a float holds exactly.
  index.AddDocument("b").AddTermFreq("body", "fox", 5).SetFieldLength("body", 16);
  auto r = index.Reader();
  ASSERT_EQ(*r->DocCount(), 2u);

  struct Case {
    bool freq, norm, vectors;
  };
  // The last case asks for vectors without frequencies or norms, which shows that asking for
  // locations does not bring the other two along.
  for (const Case c : {Case{true, true, true}, Case{false, false, false}, Case{false, false, true}}) {
    auto tfr = r->TermFieldReader(nullptr, "fox", "body", c.freq, c.norm, c.vectors);
    ASSERT_TRUE(tfr.has_value());
    EXPECT_EQ((*tfr)->Count(), 2u);
    korvi::TermFieldDoc rec;
    auto p = (*tfr)->Next(&rec);
    ASSERT_TRUE(p.has_value() && *p);
    EXPECT_EQ(rec.ID.Value(), 0u);
    EXPECT_EQ(rec.Term, "fox");
    EXPECT_EQ(rec.Freq, c.freq ? 2u : 0u);
    // Document a has three tokens, so its norm is 1/sqrt(3). The cast through float matches the
    // precision of the norm; the plain double differs by far more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(rec.Norm, c.norm ? static_cast<double>(static_cast<float>(1 / std::sqrt(3.0))) : 0.0);
    if (c.vectors) {
      ASSERT_EQ(rec.Vectors.size(), 2u);
      EXPECT_EQ(rec.Vectors[1].Field, "body");
      // Joined by single spaces the tokens read "quick fox fox": quick covers bytes 0 to 5, the
      // first fox 6 to 9 and the second 10 to 13, at position 3.
      EXPECT_EQ(rec.Vectors[1].Pos, 3u);
      EXPECT_EQ(rec.Vectors[1].Start, 10u);
      EXPECT_EQ(rec.Vectors[1].End, 13u);
    } else {
      EXPECT_TRUE(rec.Vectors.empty());
    }
    rec.Reset();
    p = (*tfr)->Next(&rec);
    ASSERT_TRUE(p.has_value() && *p);
    EXPECT_EQ(rec.ID.Value(), 1u);
    EXPECT_EQ(rec.Freq, c.freq ? 5u : 0u);
    EXPECT_DOUBLE_EQ(rec.Norm, c.norm ? 0.25 : 0.0);
    rec.Reset();
    p = (*tfr)->Next(&rec);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, nullptr);
    p = (*tfr)->Next(&rec);  // stays at the end
    EXPECT_EQ(*p, nullptr);
  }
}

TEST(ReferenceIndex, AdvanceMovesForwardAndRewinds) {
  ReferenceIndex index;
  for (int i = 0; i < 10; ++i) {
    auto d = index.AddDocument("d" + std::to_string(i));
    // Puts x in documents 0, 3, 6 and 9 only, leaving gaps for Advance to land in.
    if (i % 3 == 0) d.AddTokens("f", {"x"});
  }
  auto r = index.Reader();
  auto tfr = r->TermFieldReader(nullptr, "x", "f", false, false, false);
  ASSERT_TRUE(tfr.has_value());
  korvi::TermFieldDoc rec;
  struct Step {
    std::uint64_t target;
    std::optional<std::uint64_t> want;
  };
  // All steps share one cursor, so their order matters. Target 4 skips to 6, and 6 again returns
  // the current document. Targets 1 and 0 lie behind the cursor and make it rewind to 3 and 0, and
  // 10 is past the last match, 9.
  for (const Step s : {Step{4, 6}, Step{6, 6}, Step{1, 3}, Step{0, 0}, Step{10, std::nullopt}}) {
    rec.Reset();
    auto p = (*tfr)->Advance(IndexInternalID(s.target), &rec);
    ASSERT_TRUE(p.has_value());
    if (s.want) {
      ASSERT_NE(*p, nullptr) << s.target;
      EXPECT_EQ((*p)->ID.Value(), *s.want) << s.target;
    } else {
      EXPECT_EQ(*p, nullptr);
    }
  }
}

TEST(ReferenceIndex, DictionariesPrefixAndRange) {
  ReferenceIndex index;
  index.AddDocument("1").AddTokens("f", {"a", "b", "bz", "c"});
  index.AddDocument("2").AddTokens("f", {"ca", "d", "c"});
  auto r = index.Reader();
  struct Case {
    std::string start, end;
    std::vector<std::string> want;
  };
  // The upper bound also takes in longer terms that begin with it: the range from b to c includes
  // ca but not d. The term c is in both documents yet is listed once.
  for (const auto& c : {Case{"b", "c", {"b", "bz", "c", "ca"}}, Case{"", "b", {"a", "b", "bz"}},
                        Case{"ca", "", {"ca", "d"}}, Case{"e", "", {}}, Case{"", "", {"a", "b", "bz", "c", "ca", "d"}}}) {
    auto d = r->FieldDictRange("f", c.start, c.end);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(DictTerms(**d), c.want) << c.start << ".." << c.end;
  }
  auto p = r->FieldDictPrefix("f", "b");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(DictTerms(**p), (std::vector<std::string>{"b", "bz"}));
  auto all = r->FieldDict("f");
  auto e = (*all)->Next();
  EXPECT_EQ((*e)->Term, "a");
  EXPECT_EQ((*e)->Count, 1u);
  // An unknown field yields an empty dictionary, not an error.
  auto missing = r->FieldDict("nope");
  EXPECT_TRUE(DictTerms(**missing).empty());
}

TEST(ReferenceIndex, DeletedDocumentsVanishAndIdsResolve) {
  ReferenceIndex index;
  index.AddDocument("a").AddTokens("f", {"x"});
  index.AddDocument("b").AddTokens("f", {"x"});
  index.AddDocument("c").AddTokens("f", {"x"});
  auto before = index.Reader();
  EXPECT_TRUE(index.Delete("b"));
  EXPECT_FALSE(index.Delete("zz"));
  auto r = index.Reader();
  EXPECT_EQ(*r->DocCount(), 2u);
  // Deleting b leaves a hole at 1; c keeps number 2 instead of moving down.
  EXPECT_EQ(Postings(*r, "f", "x"), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(Postings(*before, "f", "x"), (std::vector<std::uint64_t>{0, 1, 2}));  // old snapshot unchanged
  EXPECT_EQ(Postings(*r, "_id", "c"), (std::vector<std::uint64_t>{2}));
  // The two lookups report a deleted document differently: by external id the call succeeds with
  // an empty id, while by number it fails.
  EXPECT_TRUE(r->InternalID("b")->empty());
  EXPECT_EQ(r->InternalID("c")->Value(), 2u);
  EXPECT_EQ(*r->ExternalID(IndexInternalID(0)), "a");
  EXPECT_FALSE(r->ExternalID(IndexInternalID(1)).has_value());

  // The ids are out of order and include an unknown and a deleted one. The cursor drops those two
  // and returns the rest by internal id, a before c.
  std::vector<std::string> ids{"c", "zz", "a", "b"};
  auto only = r->DocIDReaderOnly(ids);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ((*only)->Next()->Value(), 0u);
  EXPECT_EQ((*only)->Next()->Value(), 2u);
  EXPECT_TRUE((*only)->Next()->empty());

  auto all = r->DocIDReaderAll();
  // Number 1 belongs to the deleted b, so the cursor lands on the next live document, 2.
  EXPECT_EQ((*all)->Advance(IndexInternalID(1))->Value(), 2u);
  EXPECT_TRUE((*all)->Advance(IndexInternalID(0))->empty());  // never moves back
}

TEST(ReferenceIndex, NestedNumberingAndAncestors) {
  ReferenceIndex index;
  auto a = index.AddDocument("a");
  // A builder holds the index pointer and a slot number, not a reference to the document, so a
  // stays usable after adding children grows the document vector.
  auto a1 = a.AddChild("a.1");
  a1.AddChild("a.1.x");
  a.AddChild("a.2");
  index.AddDocument("b");
  auto r = index.Reader();
  struct Case {
    std::string id;
    std::vector<std::uint64_t> chain;
  };
  auto* nested = dynamic_cast<korvi::NestedReader*>(r.get());
  ASSERT_NE(nested, nullptr);
  // Each chain starts with the document itself and climbs to its root. Depth-first numbering gives
  // a.1.x number 2, ahead of its parent's sibling a.2 at 3.
  for (const auto& c : {Case{"a", {0}}, Case{"a.1", {1, 0}}, Case{"a.1.x", {2, 1, 0}}, Case{"a.2", {3, 0}},
                        Case{"b", {4}}}) {
    auto id = r->InternalID(c.id);
    ASSERT_TRUE(id.has_value());
    auto chain = nested->Ancestors(*id, {});
    ASSERT_TRUE(chain.has_value());
    std::vector<std::uint64_t> got;
    for (auto x : *chain) got.push_back(x.value());
    EXPECT_EQ(got, c.chain) << c.id;
  }
}

TEST(ReferenceIndex, CapabilitiesCanBeSwitchedOff) {
  ReferenceIndex index(ReferenceCapabilities{.bm25 = false, .nested = false, .contains = false});
  index.AddDocument("a").AddTokens("f", {"x", "y"});
  auto r = index.Reader();
  // A capability shows in the reader's type, so callers detect it by dynamic_cast and a
  // switched-off one gives null.
  EXPECT_EQ(dynamic_cast<korvi::BM25Reader*>(r.get()), nullptr);
  EXPECT_EQ(dynamic_cast<korvi::NestedReader*>(r.get()), nullptr);
  EXPECT_EQ(dynamic_cast<korvi::IndexReaderContains*>(r.get()), nullptr);
  // This call does not clear the cached snapshot as Touch() does, yet the next reader must already
  // offer the new set.
  index.SetCapabilities(ReferenceCapabilities{});
  auto r2 = index.Reader();
  auto* bm25 = dynamic_cast<korvi::BM25Reader*>(r2.get());
  ASSERT_NE(bm25, nullptr);
  // Cardinality counts distinct terms, here x and y.
  EXPECT_EQ(*bm25->FieldCardinality("f"), 2);
  auto* contains = dynamic_cast<korvi::IndexReaderContains*>(r2.get());
  ASSERT_NE(contains, nullptr);
  auto c = contains->FieldDictContains("f");
  EXPECT_TRUE(*(*c)->Contains("y"));
  EXPECT_FALSE(*(*c)->Contains("z"));
}

TEST(ReferenceIndex, StoredDocumentsDocValuesAndInternal) {
  ReferenceIndex index;
  index.AddDocument("a").Store("title", "Hello").AddDocValue("year", "b").AddDocValue("year", "a").AddDocValue(
      "tag", "z");
  index.SetInternal("k", "v");
  auto r = index.Reader();
  auto doc = r->Document("a");
  ASSERT_TRUE(doc.has_value() && *doc);
  std::vector<std::string> names;
  std::vector<std::string> values;
  (*doc)->VisitFields([&](korvi::Field& f) {
    names.emplace_back(f.Name());
    values.emplace_back(f.Value());
  });
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "title"}));
  EXPECT_EQ(values, (std::vector<std::string>{"a", "Hello"}));
  // An unknown id is a success holding a null document.
  EXPECT_EQ(r->Document("nope")->get(), nullptr);

  std::vector<std::string> fields{"year", "tag"};
  auto dv = r->DocValueReader(fields);
  std::vector<std::string> seen;
  ASSERT_TRUE((*dv)->VisitDocValues(IndexInternalID(0), [&](std::string_view f, std::string_view t) {
    seen.push_back(std::string(f) + "=" + std::string(t));
  }));
  // Fields come in the order requested, not by name, while the terms within a field are sorted: a
  // precedes b although b was added first.
  EXPECT_EQ(seen, (std::vector<std::string>{"year=a", "year=b", "tag=z"}));
  EXPECT_EQ(*r->GetInternal("k"), "v");
  EXPECT_EQ(*r->GetInternal("missing"), "");
}

TEST(ReferenceIndex, OptimizableReadersFoldIntoOne) {
  ReferenceIndex index(ReferenceCapabilities{.optimizable = true});
  index.AddDocument("0").AddTokens("f", {"x", "y"});
  index.AddDocument("1").AddTokens("f", {"x"});
  index.AddDocument("2").AddTokens("f", {"y"});
  auto r = index.Reader();
  struct Case {
    std::string kind;
    std::vector<std::uint64_t> want;
  };
  // x is in documents 0 and 1, y in 0 and 2, so the conjunction leaves 0 and the disjunction gives
  // all three.
  for (const auto& c : {Case{"conjunction:unadorned", {0}}, Case{"disjunction:unadorned", {0, 1, 2}}}) {
    auto x = r->TermFieldReader(nullptr, "x", "f", false, false, false);
    auto y = r->TermFieldReader(nullptr, "y", "f", false, false, false);
    // Starts null, so the first Optimize call has to create the context. Each later reader
    // receives the context returned before it, and Finish turns the result into a single reader.
    std::shared_ptr<korvi::OptimizableContext> ctx;
    for (auto* tfr : {x->get(), y->get()}) {
      auto* o = dynamic_cast<korvi::Optimizable*>(tfr);
      ASSERT_NE(o, nullptr);
      auto next = o->Optimize(c.kind, ctx);
      ASSERT_TRUE(next.has_value());
      ctx = *next;
    }
    auto done = ctx->Finish();
    ASSERT_TRUE(done.has_value() && *done);
    auto* folded = dynamic_cast<korvi::TermFieldReader*>(done->get());
    ASSERT_NE(folded, nullptr);
    std::vector<std::uint64_t> got;
    korvi::TermFieldDoc rec;
    while (true) {
      rec.Reset();
      auto p = folded->Next(&rec);
      if (!*p) break;
      got.push_back(rec.ID.Value());
    }
    EXPECT_EQ(got, c.want) << c.kind;
  }
  // Readers of another snapshot are refused.
  auto r2 = index.Reader();
  // Adding a document drops the cached snapshot, so r3 gets a new one. Without this change r2 and
  // r3 could share a snapshot and the refusal would not be reached.
  index.AddDocument("3");
  auto r3 = index.Reader();
  auto a = r2->TermFieldReader(nullptr, "x", "f", false, false, false);
  auto b = r3->TermFieldReader(nullptr, "x", "f", false, false, false);
  auto ctx = dynamic_cast<korvi::Optimizable*>(a->get())->Optimize("disjunction:unadorned", nullptr);
  auto err = dynamic_cast<korvi::Optimizable*>(b->get())->Optimize("disjunction:unadorned", *ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "tried to optimize unadorned disjunction across different snapshots");
}

TEST(ReferenceIndex, RandomIndexIsDeterministic) {
  RandomIndexOptions o;
  o.seed = 7;
  o.docs = 50;
  o.nested_every = 10;
  auto a = RandomIndex(o);
  auto b = RandomIndex(o);
  auto ra = a.Reader();
  auto rb = b.Reader();
  // With a child on every tenth document, 0, 10, 20, 30 and 40 each get one: 50 + 5 = 55, so
  // nested documents count too.
  EXPECT_EQ(*ra->DocCount(), 55u);
  EXPECT_EQ(Postings(*ra, "f", "t0"), Postings(*rb, "f", "t0"));
  // Guards the comparison above, which two empty lists would also pass.
  EXPECT_FALSE(Postings(*ra, "f", "t0").empty());
}

}  // namespace
}  // namespace korvi::testing
