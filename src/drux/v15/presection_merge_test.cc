// Merging versions 14 and 15: a differential against a fresh build of the
// surviving documents, the one-hit rule, the edge files and the field-list
// comparison that decides between copying and decoding postings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"
#include "drux/v14/segment.h"
#include "drux/v15/segment.h"
#include "drux/v17/test_docs.h"
#include "korvi_index_api/geo.h"

namespace drux::merge_test {
namespace {

using common::kDroppedDoc;
using common::V14Traits;
using common::V15Traits;
using korvi::FieldIndexingOptions;
using v17::testing::kIS;
using v17::testing::TestDoc;

// Body postings carry locations and so exercise the location stream. A tag has doc values but no
// locations, unless the caller adds kIncludeTermVectors as MakeDocs does for one document in four.
constexpr std::uint32_t kBody = kIS | FieldIndexingOptions::kIncludeTermVectors;
constexpr std::uint32_t kTag = kIS | FieldIndexingOptions::kDocValues;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads eight big-endian bytes with no bounds check, so the caller must make sure that at + 8 lies
// within `s`.
std::uint64_t BE64(std::string_view s, std::size_t at) {
  return vesko::LoadBEUnchecked<std::uint64_t>(reinterpret_cast<const std::byte*>(s.data() + at));
}

// An owned copy of one posting, comparable after the iterator has moved on. The norm is held as
// the integer that NormUint64 returns, so equality is exact and involves no float rounding.
struct Hit {
  std::uint64_t doc, freq, norm;
  std::vector<v17::testing::BruteLoc> locs;
  bool operator==(const Hit&) const = default;
};

// Walks the whole postings list of a term into owned values. A null posting ends the list; an
// error is recorded as a test failure and ends it too, so a damaged list shows up as a short
// result instead of an endless loop.
template <class T>
std::vector<Hit> Hits(common::SegmentBase<T>& s, const std::string& field, const std::string& term) {
  std::vector<Hit> out;
  auto dict = s.Dictionary(field);
  EXPECT_TRUE(dict);
  auto list = (*dict)->PostingsList(term, nullptr, nullptr);
  EXPECT_TRUE(list);
  auto it = (*list)->Iterator(true, true, true, nullptr);
  for (;;) {
    auto p = it->Next();
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    // EXPECT_TRUE does not leave the function, so this test of `p` is what keeps a failed result
    // from being dereferenced below.
    if (!p || *p == nullptr) break;
    // The generic posting is cast to the version's own type to reach NormUint64. The cast holds
    // because the list came from a SegmentBase of the same T.
    Hit h{(*p)->Number(), (*p)->Frequency(), static_cast<common::Posting<T>*>(*p)->NormUint64(), {}};
    for (auto* l : (*p)->Locations()) {
      h.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                        std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Lists the dictionary in iteration order with the count stored for each term, so comparing two
// results checks the order and the counts as well as the terms.
std::vector<std::pair<std::string, std::uint64_t>> Terms(segment::Segment& s, const std::string& field) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto dict = s.Dictionary(field);
  EXPECT_TRUE(dict);
  auto it = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
  for (;;) {
    auto e = it->Next();
    EXPECT_TRUE(e);
    if (!e || *e == nullptr) break;
    out.emplace_back((*e)->Term, (*e)->Count);
  }
  return out;
}

struct StoredVal {
  std::string field, value;
  std::uint8_t type;
  std::vector<std::uint64_t> aps;
  bool operator==(const StoredVal&) const = default;
};

// Collects the stored values of document `d` in visiting order; returning true from the callback
// keeps the visit going. The views are copied into owned strings, so results from two segments can
// be compared later.
std::vector<StoredVal> Stored(segment::Segment& s, std::uint64_t d) {
  std::vector<StoredVal> out;
  EXPECT_TRUE(s.VisitStoredFields(d, [&](std::string_view f, std::uint8_t t, std::string_view v,
                                         std::span<const std::uint64_t> aps) {
    out.push_back({std::string(f), std::string(v), t, std::vector<std::uint64_t>(aps.begin(), aps.end())});
    return true;
  }));
  return out;
}

// Groups the doc values by field, keeping visiting order within a field. A field for which the
// document has no value gets no key, so a document without values gives an empty map.
std::map<std::string, std::vector<std::string>> DocValues(segment::DocValueVisitable& s, std::uint64_t d,
                                                          const std::vector<std::string>& fields) {
  std::map<std::string, std::vector<std::string>> out;
  auto r = s.VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
    out[std::string(f)].emplace_back(t);
  }, nullptr);
  EXPECT_TRUE(r);
  return out;
}

// Everything a reader can see of `got` equals `want`.
template <class T>
void ExpectSameSegment(common::SegmentBase<T>& got, common::SegmentBase<T>& want) {
  // An ASSERT here leaves only this helper: the calling test carries on after a mismatch unless it
  // checks for failure itself. The later loops run over counts and names taken from `want`, so
  // both are compared first; otherwise extra documents or fields in `got` would go unnoticed.
  ASSERT_EQ(got.Count(), want.Count());
  ASSERT_EQ(got.Fields(), want.Fields());
  for (const std::string& f : want.Fields()) {
    const auto terms = Terms(want, f);
    // The term lists must agree before the postings are compared, so that each lookup below is for
    // a term that both dictionaries hold.
    ASSERT_EQ(Terms(got, f), terms) << f;
    for (const auto& [term, count] : terms) {
      ASSERT_EQ(Hits(got, f, term), Hits(want, f, term)) << f << " " << term;
    }
  }
  EXPECT_EQ(*got.VisitableDocValueFields(), *want.VisitableDocValueFields());
  const std::vector<std::string> fields = want.Fields();
  for (std::uint64_t d = 0; d < want.Count(); ++d) {
    ASSERT_EQ(*got.DocID(d), *want.DocID(d));
    ASSERT_EQ(Stored(got, d), Stored(want, d)) << d;
    ASSERT_EQ(DocValues(got, d, fields), DocValues(want, d, fields)) << d;
  }
}

// Maps a traits type to the New and Open of its version. The primary template has no definition,
// so a typed test run with traits that lack a specialisation does not compile.
template <class T>
struct V;
template <>
struct V<V14Traits> {
  static auto New(std::span<korvi::Document* const> d) { return v14::New(d); }
  static auto Open(const std::string& p) { return v14::Open(p); }
};
template <>
struct V<V15Traits> {
  static auto New(std::span<korvi::Document* const> d) { return v15::New(d); }
  static auto Open(const std::string& p) { return v15::Open(p); }
};

// Sixteen words for bodies of one to seven tokens, so terms recur across documents and within one
// body, giving long postings lists and frequencies above 1. Tags draw on the first four words.
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                         "iota", "kappa", "lam", "mu", "nu", "xi", "omi", "pi"};

// Documents of one input segment: every document has a body with
// locations and a tag with doc values; `extra` fields appear on the first
// document and on some others, without locations and mostly rare terms.
std::vector<std::unique_ptr<TestDoc>> MakeDocs(std::mt19937& rng, int seg, int n,
                                               const std::vector<std::string>& extra) {
  // Ids such as "s1-00044" differ between segments, and the zero padding makes their string order
  // equal to the document order.
  std::vector<std::unique_ptr<TestDoc>> out;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("s{}-{:05}", seg, i));
    std::vector<std::string> body;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) body.push_back(kWords[rng() % kWords.size()]);
    d->Add("body", fmt::format("{}", fmt::join(body, " ")), kBody, body);
    std::vector<std::string> tag = {kWords[rng() % 4]};
    if (rng() % 9 == 0) tag.push_back("");
    // Documents 0, 4, 8 and so on get a tag with locations and the array positions {0, 7}, {1, 7},
    // {2, 7}, then {0, 7} again. One tag term can therefore have postings with and without
    // locations side by side.
    if (i % 4 == 0) {
      d->Add("tag", "t", kTag | FieldIndexingOptions::kIncludeTermVectors, tag,
             {static_cast<std::uint64_t>(i % 3), 7});
    } else {
      d->Add("tag", "t", kTag, tag);
    }
    for (const auto& f : extra) {
      // Document 0 gets each extra field whatever the random numbers say, so a segment's field
      // list is fixed by `extra` alone. The tests depend on that to choose between equal and
      // different field lists.
      if (i == 0 || rng() % 3 == 0) d->Add(f, fmt::format("v{}", i), kIS, {fmt::format("u{}", rng() % 40)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

template <class T>
class PreSectionMergeTest : public ::testing::Test {
 protected:
  // Builds in memory and drops the byte length that New also returns. On failure the error is
  // recorded and null comes back.
  std::unique_ptr<common::SegmentBase<T>> Build(const std::vector<korvi::Document*>& docs) {
    auto r = V<T>::New(docs);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r->first) : nullptr;
  }
  // Persists a fresh build and opens it again, so the merge reads this input from a file and not
  // from the builder's memory.
  std::unique_ptr<common::FileSegment<T>> BuildFile(const std::vector<korvi::Document*>& docs,
                                                    const std::string& name) {
    auto sb = Build(docs);
    const std::string path = dir_ / name;
    EXPECT_TRUE(sb->Persist(path));
    auto f = V<T>::Open(path);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? std::move(*f) : nullptr;
  }
  std::unique_ptr<common::FileSegment<T>> Open(const std::string& path) {
    auto f = V<T>::Open(path);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? std::move(*f) : nullptr;
  }

  // Three inputs (two files, one in memory) with random deletions, merged;
  // the result is compared with a fresh build of the survivors.
  void Differential(const std::vector<std::vector<std::string>>& extras, std::uint32_t seed) {
    // The documents and the deletions come from this one generator in a fixed order, so a seed
    // reproduces the same inputs on each run. Adding or moving a draw changes all that follows it.
    std::mt19937 rng(seed);
    const int sizes[] = {300, 45, 1500};
    std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;
    std::vector<std::unique_ptr<common::SegmentBase<T>>> owned;
    std::vector<common::SegmentBase<T>*> segs;
    std::vector<segment::Bitmap> deleted(3);
    std::vector<korvi::Document*> survivors;
    std::vector<std::vector<std::uint64_t>> want_maps(3);
    std::uint64_t next = 0;
    for (int s = 0; s < 3; ++s) {
      docs.push_back(MakeDocs(rng, s, sizes[s], extras[s]));
      std::vector<korvi::Document*> in;
      for (auto& d : docs.back()) in.push_back(d.get());
      if (s == 1) {
        owned.push_back(Build(in));
      } else {
        owned.push_back(BuildFile(in, fmt::format("in{}", s)));
      }
      segs.push_back(owned.back().get());
      // Document 0 of each input is kept because it is the one sure to hold the extra fields. If
      // all holders of a field were dropped, the fresh build would lack that field while the
      // merged segment would still list it, and the comparison would fail.
      for (std::size_t d = 0; d < in.size(); ++d) {
        // The second input loses nothing: on the copy path its records go
        // over in one piece.
        const bool drop = s != 1 && d > 0 && rng() % 3 == 0;
        if (drop) {
          deleted[s].add(static_cast<std::uint32_t>(d));
          want_maps[s].push_back(kDroppedDoc);
        } else {
          // Survivors are numbered consecutively, input by input. If documents 0, 1 and 2 of the
          // first input had 1 dropped, its map would be {0, kDroppedDoc, 1} and the next input
          // would start at 2. Pushing to `survivors` in the same order gives the fresh build the
          // same numbers.
          want_maps[s].push_back(next++);
          survivors.push_back(in[d]);
        }
      }
    }
    // Numbers past a segment's end are not deletions.
    deleted[0].add(100000);
    // The second input gets a null pointer and not an empty bitmap, so an absent deletion set is
    // covered too.
    const std::vector<const segment::Bitmap*> drops = {&deleted[0], nullptr, &deleted[2]};
    const std::string path = dir_ / "merged";
    vesko::CancelSource never;
    auto r = common::Merge<T>(segs, drops, path, never.token(), nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->new_doc_nums, want_maps);
    EXPECT_EQ(r->bytes_written, std::filesystem::file_size(path));
    auto merged = Open(path);
    ASSERT_TRUE(merged);
    // The file is verified as a whole before its contents are compared, so a bad file is reported
    // as such and not as a confusing difference in some term.
    ASSERT_TRUE(merged->Verify());
    EXPECT_EQ(merged->ChunkMode(), 1026u);
    auto fresh = Build(survivors);
    ASSERT_TRUE(fresh);
    ExpectSameSegment<T>(*merged, *fresh);
    // Stored records and their index come out as a build writes them.
    ASSERT_EQ(merged->StoredIndexOffset(), fresh->StoredIndexOffset());
    // The stored index follows the records and takes eight bytes per document, so this end covers
    // both. The merged file has to match the fresh build byte for byte up to here.
    const std::size_t stored_end = fresh->StoredIndexOffset() + 8 * fresh->Count();
    EXPECT_TRUE(merged->mem().substr(0, stored_end) == fresh->mem().substr(0, stored_end));
    // On the copy path the untouched input's records are its own bytes.
    if (extras[0] != extras[1] || extras[1] != extras[2]) return;
    // Nothing is dropped from the second input, so its document d becomes base + d. If the first
    // input kept 200 documents, base is 200 and document 5 is found at 205.
    const std::uint64_t base = want_maps[1][0];
    auto* in1 = segs[1];
    for (std::uint64_t d = 0; d < in1->Count(); ++d) {
      const std::uint64_t from = BE64(in1->mem(), in1->StoredIndexOffset() + 8 * d);
      const std::uint64_t to = BE64(merged->mem(), merged->StoredIndexOffset() + 8 * (base + d));
      // The index holds start offsets without lengths. A record ends where the next one starts,
      // and the last one ends where the index itself begins.
      const std::uint64_t len = d + 1 < in1->Count() ? BE64(in1->mem(), in1->StoredIndexOffset() + 8 * (d + 1)) - from
                                                     : in1->StoredIndexOffset() - from;
      ASSERT_EQ(merged->mem().substr(to, len), in1->mem().substr(from, len)) << d;
    }
  }

  vesko::testing::TempDir dir_;
};

using Versions = ::testing::Types<V14Traits, V15Traits>;
TYPED_TEST_SUITE(PreSectionMergeTest, Versions);

// All three inputs have the same field list and so the same field numbers, which lets the merge
// copy postings; the check of raw stored records at the end of Differential runs as well.
TYPED_TEST(PreSectionMergeTest, SameFieldsMergeEqualsAFreshBuildOfTheSurvivors) {
  const std::vector<std::string> same = {"extra", "zed"};
  this->Differential({same, same, same}, 11);
}

// The lists differ, so postings are decoded and Differential returns before its raw record check.
// In the first input the fields are _id, body, extra, tag; in the merged segment "aaa" comes
// second, so body moves from number 1 to 2 and tag from 3 to 4.
TYPED_TEST(PreSectionMergeTest, DifferentFieldsMergeEqualsAFreshBuildOfTheSurvivors) {
  // "aaa" sorts before every other field: where it is missing, the body's
  // and tag's numbers (and their locations') shift in the merged segment.
  this->Differential({{"extra"}, {"aaa", "zed"}, {"zed"}}, 12);
}

TEST(PreSectionMergeFields, FieldsSameTable) {
  // Makes a segment from a bare field list with no data, which allows orders such as _id, b, a
  // that the table needs.
  auto seg = [](std::vector<std::string> fields) {
    common::PreSectionParts parts;
    parts.fields_inv = std::move(fields);
    parts.doc_value_offset = common::kNoDocValues;
    auto s = common::SegmentBase<V15Traits>::FromBuilt("", std::move(parts), 0);
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  // The last row has equal sets in a different order and still counts as different: field numbers
  // are positions in the list, so copied locations would name the wrong field.
  const Case cases[] = {
      {{"_id", "a", "b"}, {"_id", "a", "b"}, true},
      {{"_id", "a"}, {"_id", "a", "b"}, false},
      {{"_id", "a", "b"}, {"_id", "a"}, false},
      {{"_id", "a", "b"}, {"_id", "b", "a"}, false},
  };
  for (const auto& c : cases) {
    auto a = seg(c.a), b = seg(c.b);
    std::vector<common::SegmentBase<V15Traits>*> segs = {a.get(), b.get()};
    EXPECT_EQ(common::FieldsSame<V15Traits>(segs), c.same) << fmt::format("{} / {}", fmt::join(c.a, ","),
                                                                          fmt::join(c.b, ","));
    // One expectation serves all four rows: the merged list is the union without duplicates, _id
    // first and the rest sorted, whatever order the inputs had.
    EXPECT_THAT(common::MergedFields<V15Traits>(segs), ::testing::ElementsAre("_id", "a", "b"));
  }
  // With no segments there is nothing to differ, so the lists count as the same, and _id is still
  // present in the merged list.
  EXPECT_TRUE(common::FieldsSame<V15Traits>({}));
  EXPECT_THAT(common::MergedFields<V15Traits>({}), ::testing::ElementsAre("_id"));
}

// ---- One-hit rule ----

template <class T>
struct Coders {
  explicit Coders(std::uint64_t chunk) : fn(chunk, std::uint64_t{1} << 32), lc(chunk, std::uint64_t{1} << 32) {}
  common::ChunkedIntCoder<T> fn, lc;
};

// Each row has a single document. The posting is packed into the dictionary value when its
// frequency is 1, it has no location, its number fits in 31 bits and the last contributor is that
// very posting; each of the other rows breaks one of these conditions.
TYPED_TEST(PreSectionMergeTest, OneHitRuleTable) {
  using T = TypeParam;
  constexpr std::uint64_t kLimit = 0x7FFFFFFF;
  struct Case {
    const char* name;
    std::uint64_t doc, freq;
    bool locs;
    common::LastPosting last;
    bool one_hit;
  };
  // `last` holds document, frequency and norm. It is the same in the first row and in "a
  // location", so what tells those two apart is the content of the coders.
  const Case cases[] = {
      {"freq 1 without locations", 5, 1, false, {5, 1, 3}, true},
      {"at the 31-bit limit", kLimit, 1, false, {kLimit, 1, 3}, true},
      {"one past the limit", kLimit + 1, 1, false, {kLimit + 1, 1, 3}, false},
      {"frequency 2", 5, 2, false, {5, 2, 3}, false},
      {"a location", 5, 1, true, {5, 1, 3}, false},
      {"last contributor gave nothing", 5, 1, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With chunks of 2^31 documents, 5 and 0x7FFFFFFF fall in chunk 0 and 0x80000000 in chunk 1,
    // so the table's large numbers stay within two chunks.
    Coders<T> k(std::uint64_t{1} << 31);
    segment::Bitmap docs;
    docs.add(static_cast<std::uint32_t>(c.doc));
    // The first number is twice the frequency, with the low bit set when locations follow:
    // frequency 1 gives 2, or 3 with a location, and frequency 2 gives 4. The second number is the
    // norm.
    k.fn.Add(c.doc, {c.freq * 2 + (c.locs ? 1 : 0), 3});
    if (c.locs) k.lc.Add(c.doc, {5, 1, 1, 0, 3, 0});
    k.fn.Close();
    k.lc.Close();
    // No file is behind this writer (descriptor -1), but it still counts the bytes, which is all
    // the checks below need.
    common::MergeWriter w(-1, nullptr);
    ASSERT_TRUE(w.Write("x"));  // offsets start past 0, as in a file
    auto v = common::WritePostings<T>(docs, k.fn, k.lc, &c.last, w);
    ASSERT_TRUE(v);
    if (c.one_hit) {
      EXPECT_EQ(*v, common::EncodeOneHitValue(c.doc, 3));
      EXPECT_EQ(*v >> 62, 2u);  // bit 63 set, 62 clear
      // The value holds the posting itself, so nothing was written after the "x".
      EXPECT_EQ(w.Count(), 1u);
    } else {
      EXPECT_FALSE(common::IsOneHitValue(*v));
      // Here the value is an offset. It lies past 1 because data was written ahead of it, and
      // below the final count because the record it points to follows it.
      EXPECT_GT(*v, 1u);
      EXPECT_GT(w.Count(), *v);
    }
  }
  // No postings: no dictionary entry.
  Coders<T> k(1024);
  k.fn.Close();
  k.lc.Close();
  common::MergeWriter w(-1, nullptr);
  common::LastPosting last;
  // An empty bitmap gives 0 and writes nothing. Since 0 stands for "no entry", no real record may
  // start at offset 0.
  EXPECT_EQ(*common::WritePostings<T>(segment::Bitmap(), k.fn, k.lc, &last, w), 0u);
  EXPECT_EQ(w.Count(), 0u);
}

// Fetches the raw value from the term dictionary. A postings list reads the same for both
// encodings, so this is how a test can tell them apart.
template <class T>
std::uint64_t DictValue(common::SegmentBase<T>& s, std::string_view field, std::string_view term) {
  auto dict = s.DictionaryImpl(field);
  EXPECT_TRUE(dict && *dict && (*dict)->fst());
  auto reader = (*dict)->fst()->GetReader();
  auto v = reader.Get(term);
  EXPECT_TRUE(v && v->has_value());
  return v && v->has_value() ? **v : 0;
}

TYPED_TEST(PreSectionMergeTest, OneHitFollowsTheLastContributingSegment) {
  using T = TypeParam;
  // "solo" is in the first document of both inputs; which one survives
  // decides whether the last input to hold the term gave a posting.
  struct Case {
    bool drop_first, drop_second, one_hit;
  };
  // Both cases leave one posting of "solo" with frequency 1 and no location. When the first input
  // loses its document, the second gives the posting last and it is packed. When the second loses
  // its document, the last input to hold the term contributes nothing and a full record is
  // written.
  for (const Case c : {Case{true, false, true}, Case{false, true, false}}) {
    TestDoc a0("a0"), a1("a1"), b0("b0"), b1("b1");
    for (TestDoc* d : {&a0, &b0}) d->Add("k", "solo", kIS, {"solo"});
    for (TestDoc* d : {&a1, &b1}) d->Add("k", "other", kIS, {"other"});
    auto a = this->Build({&a0, &a1});
    auto b = this->Build({&b0, &b1});
    segment::Bitmap da, db;
    if (c.drop_first) da.add(0);
    if (c.drop_second) db.add(0);
    std::vector<common::SegmentBase<T>*> segs = {a.get(), b.get()};
    const std::vector<const segment::Bitmap*> drops = {&da, &db};
    // The flag is formatted as true or false, so the two rounds write to different files.
    const std::string path = this->dir_ / fmt::format("m{}", c.drop_first);
    vesko::CancelSource never;
    ASSERT_TRUE(common::Merge<T>(segs, drops, path, never.token(), nullptr));
    auto m = this->Open(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(common::IsOneHitValue(DictValue(*m, "k", "solo")), c.one_hit);
    // Readers must see the same single hit under either encoding.
    ASSERT_EQ(Hits(*m, "k", "solo").size(), 1u);
    EXPECT_EQ(Hits(*m, "k", "solo")[0].freq, 1u);
  }
}

// A geo shape without terms: its field's dictionary is empty, its doc
// values are not.
class ShapeOnly final : public korvi::Field, public korvi::GeoShapeField {
 public:
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 0; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 's'; }
  std::string_view Name() const override { return "loc"; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override {
    return FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues;
  }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return "SHAPE"; }
  std::string_view EncodedShape() const override { return "SHAPE"; }
  vesko::Result<std::shared_ptr<const korvi::GeoJSON>> GeoShape() const override { return vesko::Fail("none"); }

 private:
  korvi::TokenFrequencies tfs_;
};

class ShapeDoc final : public korvi::Document {
 public:
  // Members are initialised in declaration order, so `id_` copies the string before `name_` moves
  // it away. Declaring `name_` first would build `id_` from a moved-from string.
  explicit ShapeDoc(std::string id) : id_("_id", id, kIS, {id}), name_(std::move(id)) {}
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return name_; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  // The id field is a member and is visited here like any other field, which is why AddIDField has
  // nothing to do.
  void VisitFields(korvi::FieldVisitor visitor) override {
    visitor(id_);
    visitor(shape_);
  }

 private:
  v17::testing::TestField id_;
  std::string name_;
  ShapeOnly shape_;
};

TYPED_TEST(PreSectionMergeTest, DocValuesWithoutTermsAreMerged) {
  using T = TypeParam;
  ShapeDoc s0("s0"), s1("s1");
  TestDoc t0("t0");
  t0.Add("body", "x", kBody, {"x"});
  auto a = this->BuildFile({&s0, &t0}, "a");
  auto b = this->Build({&s1});
  // The premise of the test: the input's dictionary for "loc" has no terms, so a merge that
  // handled doc values only for fields with terms would lose the shapes.
  ASSERT_EQ(Terms(*a, "loc").size(), 0u);
  // One input gets an empty bitmap and the other a null pointer; both mean that no document is
  // dropped. The merged numbers are s0 = 0, t0 = 1, s1 = 2.
  segment::Bitmap none;
  std::vector<common::SegmentBase<T>*> segs = {a.get(), b.get()};
  const std::vector<const segment::Bitmap*> drops = {&none, nullptr};
  const std::string path = this->dir_ / "m";
  vesko::CancelSource never;
  auto r = common::Merge<T>(segs, drops, path, never.token(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  auto m = this->Open(path);
  ASSERT_TRUE(m);
  const std::vector<std::string> fields = {"loc"};
  using DV = std::map<std::string, std::vector<std::string>>;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(DocValues(*m, 0, fields), (DV{{"loc", {"SHAPE"}}}));
  EXPECT_EQ(DocValues(*m, 1, fields), DV{});
  EXPECT_EQ(DocValues(*m, 2, fields), (DV{{"loc", {"SHAPE"}}}));
  EXPECT_EQ(Terms(*m, "loc").size(), 0u);
}

// ---- Edge files ----

TYPED_TEST(PreSectionMergeTest, EverythingDeletedLeavesFieldsAndFooterOnly) {
  using T = TypeParam;
  TestDoc a("a"), b("b");
  a.Add("body", "x", kBody, {"x"});
  b.Add("tag", "t", kTag, {"t"});
  auto s = this->BuildFile({&a, &b}, "in");
  segment::Bitmap all;
  all.add(0);
  all.add(1);
  std::vector<common::SegmentBase<T>*> segs = {s.get()};
  const std::vector<const segment::Bitmap*> drops = {&all};
  const std::string path = this->dir_ / "empty";
  vesko::CancelSource never;
  auto r = common::Merge<T>(segs, drops, path, never.token(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  // With no survivors the result has no maps at all, not one map full of kDroppedDoc.
  EXPECT_TRUE(r->new_doc_nums.empty());
  const std::string file = ReadFile(path);
  ASSERT_EQ(r->bytes_written, file.size());
  // The footer is the last 44 bytes, and its values are read relative to this position.
  const std::size_t f = file.size() - 44;
  EXPECT_EQ(BE64(file, f), 0u);                           // documents
  EXPECT_EQ(BE64(file, f + 8), 0u);                       // stored index
  // The input's tag field had doc values, but with no documents left the marker for "none" is
  // written.
  EXPECT_EQ(BE64(file, f + 24), ~std::uint64_t{0});       // doc-value index
  // Three field records, then their offsets: nothing else.
  const std::uint64_t fields_index = BE64(file, f + 16);
  // Three offsets of eight bytes end exactly at the footer, so the field index starts at f - 24.
  // The first field record is at offset 0, which shows that nothing precedes it.
  EXPECT_EQ(fields_index + 3 * 8, f);
  EXPECT_EQ(BE64(file, fields_index), 0u);
  auto m = this->Open(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_THAT(m->Fields(), ::testing::ElementsAre("_id", "body", "tag"));
  // The names survive without their contents: address 0 marks a field that has no dictionary.
  for (const char* name : {"_id", "body", "tag"}) EXPECT_EQ(*m->DictAddr(name), 0u) << name;
  EXPECT_TRUE(m->Verify());
}

class CancelAfter final : public segment::StatsReporter {
 public:
  // Keeps a reference to the source, which must outlive the reporter.
  CancelAfter(vesko::CancelSource& src, std::uint64_t bytes) : src_(src), left_(bytes) {}
  void ReportBytesWritten(std::uint64_t n) override {
    // Counts down the bytes still allowed and cancels once they are used up. With 10 allowed and
    // reports of 4, 4 and 4, `left_` goes 6, 2, and the third report cancels. Comparing before
    // subtracting keeps the unsigned count from wrapping.
    if (n >= left_) src_.Cancel();
    left_ = n >= left_ ? 0 : left_ - n;
  }

 private:
  vesko::CancelSource& src_;
  std::uint64_t left_;
};

// Directory iteration has no defined order, so the names are sorted to let tests compare them in
// sequence.
std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TYPED_TEST(PreSectionMergeTest, ClosedStopTokenGivesIndexClosedAndNoFile) {
  using T = TypeParam;
  std::mt19937 rng(3);
  auto docs = MakeDocs(rng, 0, 400, {"extra"});
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto s = this->BuildFile(in, "in");
  // The same segment is merged with itself, which makes the output roughly twice the input. That
  // is why one and a half times the input size is reached late in the merge, but before its end.
  std::vector<common::SegmentBase<T>*> segs = {s.get(), s.get()};
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  const std::string path = this->dir_ / "out";
  // Before the merge, and after a few bytes of it (among the stored
  // records), and late (among the fields).
  const std::uint64_t input = std::filesystem::file_size(this->dir_ / "in");
  for (std::uint64_t after : {std::uint64_t{0}, std::uint64_t{10}, input + input / 2}) {
    SCOPED_TRACE(after);
    vesko::CancelSource src;
    CancelAfter reporter(src, after);
    // The reporter acts on reported bytes, so stopping before anything is written needs a direct
    // call.
    if (after == 0) src.Cancel();
    auto r = common::Merge<T>(segs, drops, path, src.token(), &reporter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(segment::ErrIndexClosed)) << r.error().text();
    EXPECT_EQ(r.error().text(), "index closed");
    // The listing shows that neither a partial output nor a temporary file stays behind.
    EXPECT_THAT(DirNames(this->dir_.path()), ::testing::ElementsAre("in"));
  }
}

TYPED_TEST(PreSectionMergeTest, StaleLongerFileAtTheOutputIsReplacedWhole) {
  using T = TypeParam;
  TestDoc a("a");
  a.Add("body", "x y", kBody, {"x", "y"});
  auto s = this->BuildFile({&a}, "in");
  const std::string path = this->dir_ / "out";
  // These 65536 bytes are far more than the merge writes. Were the old file merely overwritten
  // from the start, its tail would remain, the size would exceed bytes_written, and the end of the
  // file, where the footer belongs, would hold old bytes.
  std::ofstream(path, std::ios::binary) << std::string(1 << 16, 'z');
  std::vector<common::SegmentBase<T>*> segs = {s.get()};
  const std::vector<const segment::Bitmap*> drops = {nullptr};
  vesko::CancelSource never;
  auto r = common::Merge<T>(segs, drops, path, never.token(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::filesystem::file_size(path), r->bytes_written);
  auto m = this->Open(path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Verify());
  // Merging one input without deletions must reproduce that input.
  ExpectSameSegment<T>(*m, *s);
  EXPECT_THAT(DirNames(this->dir_.path()), ::testing::ElementsAre("in", "out"));
}

TYPED_TEST(PreSectionMergeTest, FlippedInputByteFailsAndLeavesTheInputs) {
  using T = TypeParam;
  std::mt19937 rng(5);
  auto docs = MakeDocs(rng, 0, 50, {});
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto a = this->BuildFile(in, "a");
  auto b = this->BuildFile(in, "b");
  const std::string bp = this->dir_ / "b";
  const std::string before = ReadFile(bp);
  // The segment maps its file shared: a byte changed on disk is seen.
  const int fd = ::open(bp.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // XOR with 0x10 flips exactly one bit, so the new byte is sure to differ from the old one.
  const char flipped = static_cast<char>(before[before.size() / 3] ^ 0x10);
  // The byte is replaced in place with no truncation, so the file keeps its length. Segment `b` is
  // already open by then, so the merge itself has to notice the change.
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(before.size() / 3)), 1);
  ::close(fd);
  std::vector<common::SegmentBase<T>*> segs = {a.get(), b.get()};
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  vesko::CancelSource never;
  auto r = common::Merge<T>(segs, drops, this->dir_ / "out", never.token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("merge input"));
  EXPECT_THAT(DirNames(this->dir_.path()), ::testing::ElementsAre("a", "b"));
}

// Damaged inputs merged without the whole-file check (as the lower-level
// merge lets a caller do) end in a merged segment or an error, never out of
// bounds.
TYPED_TEST(PreSectionMergeTest, DamagedInputsGiveErrorsNotCrashes) {
  using T = TypeParam;
  std::mt19937 rng(9);
  auto docs = MakeDocs(rng, 0, 1030, {"extra"});
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto good = this->Build(in);
  std::string bytes;
  ASSERT_TRUE(good->WriteTo(&bytes));
  int opened = 0;
  for (int round = 0; round < 100; ++round) {
    std::string bad = bytes;
    // Rounds cycle through 1, 2 and 3 changes. The XOR value is between 1 and 255, so each step
    // alters its byte. The last 44 bytes are spared, as a damaged footer would make Open refuse
    // most of the inputs.
    for (int k = 0; k < 1 + round % 3; ++k) bad[rng() % (bad.size() - 44)] ^= static_cast<char>(1 + rng() % 255);
    const std::string path = this->dir_ / fmt::format("bad{}", round);
    std::ofstream(path, std::ios::binary) << bad;
    auto seg = V<T>::Open(path);
    if (!seg) continue;
    ++opened;
    segment::Bitmap drop;
    drop.add(3);
    const segment::Bitmap* const each[] = {nullptr, &drop};
    // Each damaged segment is merged once with nothing dropped and once without document 3. It is
    // paired with itself, so the field lists agree and the copying of postings is what gets
    // exercised.
    for (const segment::Bitmap* d : each) {
      common::MergeWriter w(-1, nullptr);
      std::vector<common::SegmentBase<T>*> segs = {seg->get(), seg->get()};
      const std::vector<const segment::Bitmap*> drops = {d, nullptr};
      vesko::CancelSource never;
      (void)common::MergeToWriter<T>(segs, drops, w, never.token());
    }
    std::filesystem::remove(path);
  }
  // Rounds that Open refuses are skipped. This lower bound makes sure that enough damaged inputs
  // got as far as the merge for the test to mean something.
  EXPECT_GT(opened, 30);
}

TYPED_TEST(PreSectionMergeTest, DropsListMustMatchTheSegments) {
  using T = TypeParam;
  TestDoc a("a");
  auto s = this->Build({&a});
  std::vector<common::SegmentBase<T>*> segs = {s.get(), s.get()};
  // A null entry means "no deletions" for one segment but still counts as an entry, so two
  // segments need a list of two. The mismatch is reported before any output file is created.
  const std::vector<const segment::Bitmap*> drops = {nullptr};
  vesko::CancelSource never;
  auto r = common::Merge<T>(segs, drops, this->dir_ / "out", never.token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "merge of 2 segments given 1 deletion sets");
  EXPECT_TRUE(DirNames(this->dir_.path()).empty());
}

TYPED_TEST(PreSectionMergeTest, HitOfADroppedDocumentIsAnError) {
  using T = TypeParam;
  TestDoc a("a"), b("b");
  a.Add("body", "x", kBody, {"x"});
  b.Add("body", "x", kBody, {"x"});
  auto s = this->Build({&a, &b});
  const std::uint64_t value = DictValue(*s, "body", "x");
  // The map drops document 1, the deletions do not: inconsistent inputs.
  const std::vector<std::uint64_t> map = {0, kDroppedDoc};
  const std::vector<std::uint16_t> remap = {0, 1};
  Coders<T> k(1024);
  segment::Bitmap docs;
  std::vector<std::uint64_t> scratch;
  common::TermPostings<T> p;
  ASSERT_TRUE(p.Reset(s.get(), value, nullptr));
  auto dec = common::MergeTermByDecoding<T>(p, map, remap, docs, k.fn, k.lc, scratch);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().text(), "see hit with dropped docNum");
  // The decoding run has already advanced through the postings, so they are reset before the
  // copying run.
  ASSERT_TRUE(p.Reset(s.get(), value, nullptr));
  auto copy = common::MergeTermByCopying<T>(p, map, docs, k.fn, k.lc);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "see hit with dropped doc num");
  // With the deletion given, the posting is left out and all is well.
  segment::Bitmap drop;
  drop.add(1);
  ASSERT_TRUE(p.Reset(s.get(), value, &drop));
  EXPECT_EQ(p.Count(), 1u);
  // The bitmap and the coders still hold whatever the two failed runs added; just the status is
  // checked here, not the merged output.
  EXPECT_TRUE(common::MergeTermByCopying<T>(p, map, docs, k.fn, k.lc));
}

}  // namespace
}  // namespace drux::merge_test
