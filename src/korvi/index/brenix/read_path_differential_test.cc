// The same documents in several in-memory segments with deletions and in the
// reference index must read back identically through IndexReader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvi/index/brenix/read_path_test_segment.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/testing/reference_index.h"

namespace brenix {
namespace {

using testing::MemDoc;
using testing::MemSegment;

// One set of documents behind two readers. Build fills ref_index while it fills the segments and
// takes both readers only once all additions and deletions are in.
struct Pair {
  std::unique_ptr<korvi::IndexReader> brenix;
  std::unique_ptr<korvi::IndexReader> ref;
  korvi::testing::ReferenceIndex ref_index;
};

// 3 segments of random documents over a small vocabulary; about one in six
// deleted. "tag" is kept as doc values by the first two segments only.
std::unique_ptr<Pair> Build(unsigned seed) {
  // The standard fixes the sequence of mt19937, so a seed reported by a failing run rebuilds the
  // same documents. Adding, removing or reordering a draw below changes everything drawn after it.
  std::mt19937 rng(seed);
  const std::vector<std::string> vocab = {"alpha", "alps", "beta", "bet", "gamma", "game", "delta", "del", "a", "z"};
  auto out = std::make_unique<Pair>();
  auto snap = std::make_shared<IndexSnapshot>(nullptr, "test");
  // Start of the segment's range in the snapshot's document numbers. It grows by each segment's
  // Count, so the ranges do not overlap: counts of 7 and 12 give starts 0, 7 and 19.
  std::uint64_t offset = 0;
  for (int s = 0; s < 3; ++s) {
    std::vector<MemDoc> docs;
    auto deleted = std::make_shared<segment::Bitmap>();
    // From 5 to 24 documents, so the local number d reaches 23 at most.
    const int n = 5 + static_cast<int>(rng() % 20);
    for (int d = 0; d < n; ++d) {
      MemDoc doc{fmt::format("s{}d{}", s, d), {}, {}};
      auto b = out->ref_index.AddDocument(doc.id);
      for (const char* field : {"body", "tag"}) {
        for (const auto& t : vocab) {
          // A term enters a field with a chance of one in four, so a document may well have no
          // terms at all in a field.
          if (rng() % 4 != 0) continue;
          const std::uint32_t freq = 1 + rng() % 3;
          doc.terms[field][t] = freq;
          b.AddTermFreq(field, t, freq);
          // The reference gets a doc value for tag in all three segments, including the last one,
          // whose segment keeps none. The two readers are still expected to agree there.
          if (std::string_view(field) == "tag") b.AddDocValue(field, t);
        }
      }
      doc.stored.push_back({"title", 't', "title of " + doc.id});
      b.Store("title", "title of " + doc.id, 't');
      if (rng() % 2 == 0) {
        // Eight copies of the last digit of d, so document 13 stores "33333333". Both sides must
        // be given the same bytes and type letter.
        doc.stored.push_back({"n", 'n', std::string(8, static_cast<char>('0' + d % 10))});
        b.Store("n", std::string(8, static_cast<char>('0' + d % 10)), 'n');
      }
      // The bitmap names the document by its local number, the reference by its external id. The
      // document is still added to docs below: leaving it out would shift the later ones, and bit
      // d would then mark a different document.
      if (rng() % 6 == 0) {
        deleted->add(static_cast<std::uint32_t>(d));
        out->ref_index.Delete(doc.id);
      }
      docs.push_back(std::move(doc));
    }
    std::set<std::string> dv;
    if (s < 2) dv.insert("tag");
    auto seg = std::make_shared<MemSegment>(std::move(docs), dv);
    snap->AppendSegment(std::make_shared<SegmentSnapshot>(s + 1, seg, deleted, "t", nullptr), offset);
    offset += seg->Count();
  }
  out->brenix = std::make_unique<SnapshotReader>(snap);
  out->ref = out->ref_index.Reader();
  return out;
}

// Collects terms in the order the dictionary yields them, so comparing two results also checks
// their order. A failed dictionary is reported here and gives an empty list; a failed Next ends
// the list like the null at its end.
std::vector<std::string> DictTerms(vesko::Result<std::unique_ptr<korvi::FieldDict>> d) {
  EXPECT_TRUE(d) << d.error().text();
  std::vector<std::string> out;
  if (!d) return out;
  for (;;) {
    auto e = (*d)->Next();
    if (!e || *e == nullptr) return out;
    out.push_back((*e)->Term);
  }
}

// (external id, frequency) of every posting, with the reader's count.
std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::uint64_t> Postings(korvi::IndexReader& r,
                                                                                     const std::string& field,
                                                                                     const std::string& term) {
  auto tfr = r.TermFieldReader(nullptr, term, field, true, false, false);
  EXPECT_TRUE(tfr);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  korvi::TermFieldDoc rec;
  for (;;) {
    auto p = (*tfr)->Next(&rec);
    EXPECT_TRUE(p);
    if (!p || *p == nullptr) break;
    // The two indexes number documents independently, so only external ids can be compared. The id
    // and frequency are taken before the next call to Next, which is given the same record again.
    auto ext = r.ExternalID(rec.ID);
    EXPECT_TRUE(ext);
    out.emplace_back(*ext, rec.Freq);
  }
  const std::uint64_t count = (*tfr)->Count();
  (void)(*tfr)->Close();
  // Puts both sides into one order, because postings arrive in each index's own numbering.
  // Duplicates survive sorting, so a posting returned twice still shows up as a difference.
  std::sort(out.begin(), out.end());
  return {out, count};
}

TEST(ReadPathDifferentialTest, SameAnswersAsTheReferenceIndex) {
  // "missing" is in no document, so both readers must answer it with no postings and equal counts
  // rather than an error.
  const std::vector<std::string> vocab = {"alpha", "alps", "beta", "bet", "gamma", "game",
                                          "delta", "del",   "a",    "z",   "missing"};
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    auto p = Build(seed);
    SCOPED_TRACE(seed);
    // Live terms only: the reference index forgets deleted documents, while
    // segments keep their terms until merged, so compare terms that some
    // live posting still holds.
    for (const std::string field : {"body", "tag"}) {
      for (const auto& t : vocab) {
        auto b = Postings(*p->brenix, field, t);
        auto r = Postings(*p->ref, field, t);
        EXPECT_EQ(b.first, r.first) << field << "/" << t;
        EXPECT_EQ(b.second, r.second) << field << "/" << t;
      }
      auto bt = DictTerms(p->brenix->FieldDictPrefix(field, "al"));
      std::vector<std::string> live;
      for (const auto& t : bt) {
        // A dictionary term counts as live when at least one posting is left after deletions. If
        // all documents holding "alps" were deleted, the segments could still list it, and it is
        // dropped here before comparing.
        if (!Postings(*p->brenix, field, t).first.empty()) live.push_back(t);
      }
      std::vector<std::string> rt = DictTerms(p->ref->FieldDictPrefix(field, "al"));
      EXPECT_EQ(live, rt) << field;
      // Of the vocabulary, "bet" and "beta" lie inside the range and "delta" sorts after its end.
      // "del" sits exactly on the upper bound, so the readers must also agree on whether that
      // bound is included.
      auto br = DictTerms(p->brenix->FieldDictRange(field, "b", "del"));
      live.clear();
      for (const auto& t : br) {
        if (!Postings(*p->brenix, field, t).first.empty()) live.push_back(t);
      }
      EXPECT_EQ(live, DictTerms(p->ref->FieldDictRange(field, "b", "del"))) << field;
    }

    // Stored documents and doc values of every id, deleted ones included.
    const std::vector<std::string> dv_fields = {"tag"};
    auto bdv = p->brenix->DocValueReader(dv_fields);
    auto rdv = p->ref->DocValueReader(dv_fields);
    ASSERT_TRUE(bdv && rdv);
    for (int s = 0; s < 3; ++s) {
      // Runs past the largest possible segment: d = 24 never exists, and smaller segments leave
      // more gaps. Unknown ids are thus checked along with live and deleted ones.
      for (int d = 0; d < 25; ++d) {
        const std::string id = fmt::format("s{}d{}", s, d);
        auto bd = p->brenix->Document(id);
        auto rd = p->ref->Document(id);
        ASSERT_TRUE(bd && rd) << id;
        ASSERT_EQ(*bd == nullptr, *rd == nullptr) << id;
        auto bi = p->brenix->InternalID(id);
        ASSERT_TRUE(bi);
        // An empty internal id must go together with a null document. The doc value visits further
        // down rely on this, as they use the id without checking it again.
        EXPECT_EQ(bi->empty(), *bd == nullptr) << id;
        if (*bd == nullptr) continue;
        std::vector<std::tuple<std::string, int, std::string>> bf, rf;
        (*bd)->VisitFields([&](korvi::Field& f) {
          bf.emplace_back(std::string(f.Name()), f.EncodedFieldType(), std::string(f.Value()));
        });
        // The reference index also hands back its "_id" field.
        (*rd)->VisitFields([&](korvi::Field& f) {
          if (f.Name() != "_id") rf.emplace_back(std::string(f.Name()), f.EncodedFieldType(), std::string(f.Value()));
        });
        // Neither list is sorted, so stored fields must come back in the order they were added,
        // title before n, with equal types and bytes.
        EXPECT_EQ(bf, rf) << id;
        // The expected size is the sum of the value lengths alone, without names or types. For
        // s0d3 the title "title of s0d3" has 13 bytes, and the n field, if present, adds 8, giving
        // 21.
        std::uint64_t stored = 0;
        for (const auto& f : bf) stored += std::get<2>(f).size();
        EXPECT_EQ((*bd)->StoredFieldsBytes(), stored) << id;

        // Each doc value reader needs the id from its own index; the bytes of one mean nothing to
        // the other.
        auto rid = p->ref->InternalID(id);
        ASSERT_TRUE(rid);
        std::vector<std::string> bv, rv;
        ASSERT_TRUE((*bdv)->VisitDocValues(*bi, [&](std::string_view f, std::string_view t) {
          bv.push_back(std::string(f) + "=" + std::string(t));
        }));
        ASSERT_TRUE((*rdv)->VisitDocValues(*rid, [&](std::string_view f, std::string_view t) {
          rv.push_back(std::string(f) + "=" + std::string(t));
        }));
        // The order of visits is not compared, but the number of visits is, since a value seen
        // twice stays twice in the list.
        std::sort(bv.begin(), bv.end());
        std::sort(rv.begin(), rv.end());
        EXPECT_EQ(bv, rv) << id;
      }
    }
  }
}

}  // namespace
}  // namespace brenix
