// Merging versions 11, 12 and 13: a differential against a fresh build of
// the surviving documents and a brute-force model, the byte copies of
// version 11, the chunk word and chunking each version writes, and the edge
// files and refusals of the merge.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"
#include "drux/v11/segment.h"
#include "drux/v12/segment.h"
#include "drux/v13/segment.h"
#include "drux/v17/test_docs.h"

namespace drux::early_merge_test {
namespace {

using common::kDroppedDoc;
using common::V11Traits;
using common::V12Traits;
using common::V13Traits;
using korvi::FieldIndexingOptions;
using v17::testing::BruteIndex;
using v17::testing::BruteLoc;
using v17::testing::kIS;
using v17::testing::TestDoc;

// Between them the two option sets reach both kinds of per-document data: body terms carry
// locations, tag terms carry doc values.
constexpr std::uint32_t kBody = kIS | FieldIndexingOptions::kIncludeTermVectors;
constexpr std::uint32_t kTag = kIS | FieldIndexingOptions::kDocValues;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The load is unchecked, so the caller must keep `at` + 8 within `s`.
std::uint64_t BE64(std::string_view s, std::size_t at) {
  return vesko::LoadBEUnchecked<std::uint64_t>(reinterpret_cast<const std::byte*>(s.data() + at));
}
std::uint32_t BE32(std::string_view s, std::size_t at) {
  return vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(s.data() + at));
}

// Makes a mismatch of coded bytes readable in a failure message: the bytes 2 and 10 give "02 0A",
// without the trailing space.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Decodes the uvarint at `*pos` and moves `*pos` past it, so that calls in a row read fields in a
// row. `*pos` must not lie beyond `mem`, or the remaining length would wrap around.
std::uint64_t Uvarint(std::string_view mem, std::uint64_t* pos) {
  std::uint64_t v = 0;
  // At most 10 bytes are offered, the longest form of a 64-bit uvarint, and fewer near the end of
  // `mem`. A failed decode marks the test as failed and leaves `*pos` where it was.
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(mem.data() + *pos),
                                     std::min<std::size_t>(10, mem.size() - *pos), &v);
  EXPECT_GT(n, 0);
  *pos += static_cast<std::uint64_t>(std::max(n, 0));
  return v;
}

// Maps a traits type to the free functions of its version, which differ in name (chunk factor in
// 11, chunk mode in 12 and 13), so that the typed tests can call them alike. `kWord` is the chunk
// word a merge of that version must leave in the footer.
template <class T>
struct Version;
template <>
struct Version<V11Traits> {
  static constexpr std::uint32_t kWord = 1024;
  static auto New(std::span<korvi::Document* const> d) { return v11::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v11::NewWithChunkFactor(d, c); }
  static auto Open(const std::string& p) { return v11::Open(p); }
};
template <>
struct Version<V12Traits> {
  static constexpr std::uint32_t kWord = 1025;
  static auto New(std::span<korvi::Document* const> d) { return v12::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v12::NewWithChunkMode(d, c); }
  static auto Open(const std::string& p) { return v12::Open(p); }
};
template <>
struct Version<V13Traits> {
  static constexpr std::uint32_t kWord = 1025;
  static auto New(std::span<korvi::Document* const> d) { return v13::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v13::NewWithChunkMode(d, c); }
  static auto Open(const std::string& p) { return v13::Open(p); }
};

// One posting as read back or as the model predicts it. The defaulted comparison is exact for the
// norm too, so an expected norm must go through the same rounding as a stored one.
struct Hit {
  std::uint64_t doc, freq;
  double norm;
  std::vector<BruteLoc> locs;
  bool operator==(const Hit&) const = default;
};

// Reads all postings of a term, with frequencies, norms and locations, into values that own their
// strings and positions, so that lists of two segments can be compared afterwards.
std::vector<Hit> Hits(segment::Segment& s, const std::string& field, const std::string& term) {
  std::vector<Hit> out;
  auto dict = s.Dictionary(field);
  EXPECT_TRUE(dict);
  auto list = (*dict)->PostingsList(term, nullptr, nullptr);
  EXPECT_TRUE(list);
  auto it = (*list)->Iterator(true, true, true, nullptr);
  for (;;) {
    auto p = it->Next();
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    // A failed Next ends the loop as the end of the list does; the expectation above has already
    // recorded the failure.
    if (!p || *p == nullptr) break;
    Hit h{(*p)->Number(), (*p)->Frequency(), (*p)->Norm(), {}};
    for (auto* l : (*p)->Locations()) {
      h.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                        std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Lists the terms of a field with their counts in the order the dictionary yields them, so that
// comparing two lists checks the order and the counts as well as the terms.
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

// Collects the stored values of document `d` in visiting order. The views handed to the visitor
// are copied, and returning true asks for the next value.
std::vector<StoredVal> Stored(segment::Segment& s, std::uint64_t d) {
  std::vector<StoredVal> out;
  EXPECT_TRUE(s.VisitStoredFields(d, [&](std::string_view f, std::uint8_t t, std::string_view v,
                                         std::span<const std::uint64_t> aps) {
    out.push_back({std::string(f), std::string(v), t, std::vector<std::uint64_t>(aps.begin(), aps.end())});
    return true;
  }));
  return out;
}

// A field gets a key here only when the visitor is called for it, so a document without doc values
// gives an empty map, whichever fields were asked for.
std::map<std::string, std::vector<std::string>> DocValues(segment::DocValueVisitable& s, std::uint64_t d,
                                                          const std::vector<std::string>& fields) {
  std::map<std::string, std::vector<std::string>> out;
  auto r = s.VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
    out[std::string(f)].emplace_back(t);
  }, nullptr);
  EXPECT_TRUE(r);
  return out;
}

// Returns the raw value the field's transducer holds for a term: either a one-hit value or the
// offset of the term's postings record. Callers tell them apart with IsOneHitValue. A missing
// field or term fails the test and gives 0.
template <class T>
std::uint64_t DictValue(common::SegmentBase<T>& s, std::string_view field, std::string_view term) {
  auto dict = s.DictionaryImpl(field);
  EXPECT_TRUE(dict && *dict && (*dict)->fst());
  if (!dict || !*dict || (*dict)->fst() == nullptr) return 0;
  auto reader = (*dict)->fst()->GetReader();
  auto v = reader.Get(term);
  EXPECT_TRUE(v && v->has_value());
  return v && v->has_value() ? **v : 0;
}

// Chunk counts of a term's frequency/norm and location streams.
template <class T>
std::pair<std::uint64_t, std::uint64_t> Chunks(common::SegmentBase<T>& s, std::string_view field,
                                               std::string_view term) {
  // The record at this offset starts with two uvarints, the offset of the frequency/norm stream
  // and then that of the location stream. A one-hit value points at no record, hence the check
  // before reading.
  std::uint64_t pos = DictValue(s, field, term);
  EXPECT_FALSE(common::IsOneHitValue(pos));
  const std::uint64_t f = Uvarint(s.mem(), &pos);
  const std::uint64_t l = Uvarint(s.mem(), &pos);
  common::ChunkedIntDecoder<T> fd, ld;
  EXPECT_TRUE(fd.Init(s.mem(), f));
  // Init is expected to succeed even for a term without locations, where versions 12 and 13 record
  // a marker instead of a real offset.
  EXPECT_TRUE(ld.Init(s.mem(), l));
  return {fd.NumChunks(), ld.NumChunks()};
}

// A small vocabulary, so that the same terms turn up in all large inputs and their postings have
// to be joined.
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                         "iota", "kappa", "lam", "mu", "nu", "xi", "omi", "pi"};

// Documents of one input segment: every body (with locations) holds
// "the", so that term has more than 1024 live postings over the inputs; a
// tag with doc values, some with array positions; `extra` fields on the
// first document and some others, without locations.
std::vector<std::unique_ptr<TestDoc>> MakeDocs(std::mt19937& rng, int seg, int n,
                                               const std::vector<std::string>& extra) {
  std::vector<std::unique_ptr<TestDoc>> out;
  for (int i = 0; i < n; ++i) {
    // The zero-padded number keeps ids distinct within an input, and the prefix keeps them
    // distinct across inputs: document 12 of input 0 is "s0-00012".
    auto d = std::make_unique<TestDoc>(fmt::format("s{}-{:05}", seg, i));
    std::vector<std::string> body = {"the"};
    // Between 0 and 6 further words, drawn with repetition, so some terms occur more than once in
    // a document and have a frequency above 1.
    const int len = static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) body.push_back(kWords[rng() % kWords.size()]);
    d->Add("body", fmt::format("{}", fmt::join(body, " ")), kBody, body);
    std::vector<std::string> tag = {kWords[rng() % 4]};
    // Every fourth tag has locations with two array positions and the rest have none, so one
    // term's postings mix both kinds.
    if (i % 4 == 0) {
      d->Add("tag", "t", kTag | FieldIndexingOptions::kIncludeTermVectors, tag,
             {static_cast<std::uint64_t>(i % 3), 7});
    } else {
      d->Add("tag", "t", kTag, tag);
    }
    for (const auto& f : extra) {
      // Document 0 gets each extra field whatever the seed gives. Differential does not delete
      // document 0, so each field also has a survivor, and the fresh build ends up with the same
      // field list as the merge.
      if (i == 0 || rng() % 3 == 0) d->Add(f, fmt::format("v{}", i), kIS, {fmt::format("u{}", rng() % 40)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Fixture shared by the three versions: builds inputs in memory or as files in a temporary
// directory and merges them into that directory. Build and Open record a failure and return null,
// so callers assert on the pointer before using it.
template <class T>
class EarlyMergeTest : public ::testing::Test {
 protected:
  std::unique_ptr<common::SegmentBase<T>> Build(const std::vector<korvi::Document*>& docs) {
    auto r = Version<T>::New(docs);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r->first) : nullptr;
  }
  std::unique_ptr<common::FileSegment<T>> Open(const std::string& path) {
    auto f = Version<T>::Open(path);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? std::move(*f) : nullptr;
  }
  // Persists the built segment and opens it again, so the merge reads this input from a file. A
  // `chunk` of 0 stands for the version's own chunk word.
  std::unique_ptr<common::FileSegment<T>> BuildFile(const std::vector<korvi::Document*>& docs, const std::string& name,
                                                    std::uint32_t chunk = 0) {
    auto r = chunk == 0 ? Version<T>::New(docs) : Version<T>::NewWith(docs, chunk);
    EXPECT_TRUE(r);
    const std::string path = dir_ / name;
    EXPECT_TRUE(r->first->Persist(path));
    return Open(path);
  }
  // Merges with a token that is not cancelled. `drops` needs one entry per segment, null for a
  // segment without deletions, because a list of another length is refused.
  vesko::Result<common::PreSectionMergeResult> Merge(std::vector<common::SegmentBase<T>*> segs,
                                                     std::vector<const segment::Bitmap*> drops,
                                                     const std::string& name) {
    vesko::CancelSource never;
    return common::Merge<T>(segs, drops, dir_ / name, never.token(), nullptr);
  }

  // Three inputs (two files, one in memory; the first written with another
  // chunk word than the version's) with random deletions in two, merged;
  // the result equals a fresh build of the survivors and the model.
  void Differential(const std::vector<std::vector<std::string>>& extras, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // About a quarter of the first and third inputs is deleted, which leaves roughly 525 + 45 +
    // 825 = 1395 documents, well above the 1024 that the chunking checks need.
    const int sizes[] = {700, 45, 1100};
    std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;
    std::vector<std::unique_ptr<common::SegmentBase<T>>> owned;
    std::vector<common::SegmentBase<T>*> segs;
    std::vector<segment::Bitmap> deleted(3);
    std::vector<korvi::Document*> survivors;
    std::vector<const TestDoc*> survivor_docs;
    std::vector<std::vector<std::uint64_t>> want_maps(3);
    std::uint64_t next = 0;
    for (int s = 0; s < 3; ++s) {
      docs.push_back(MakeDocs(rng, s, sizes[s], extras[s]));
      std::vector<korvi::Document*> in;
      for (auto& d : docs.back()) in.push_back(d.get());
      if (s == 1) {
        owned.push_back(Build(in));
      } else {
        // The first input is cut into chunks of 100, so its chunk boundaries differ from those of
        // the output and its postings have to be chunked anew.
        owned.push_back(BuildFile(in, fmt::format("in{}", s), s == 0 ? 100 : 0));
      }
      ASSERT_TRUE(owned.back());
      segs.push_back(owned.back().get());
      for (std::size_t d = 0; d < in.size(); ++d) {
        // The second input loses nothing: with equal fields its records go
        // over in one piece.
        const bool drop = s != 1 && d > 0 && rng() % 4 == 0;
        if (drop) {
          deleted[s].add(static_cast<std::uint32_t>(d));
          want_maps[s].push_back(kDroppedDoc);
        } else {
          // New numbers run on across the inputs and skip deleted documents: if document 1 of the
          // first input is deleted, documents 0, 1 and 2 map to 0, dropped and 1.
          want_maps[s].push_back(next++);
          // Both lists hold the same documents in the same order, one typed for the fresh build
          // and one for the model, so an index into either is the new document number.
          survivors.push_back(in[d]);
          survivor_docs.push_back(docs.back()[d].get());
        }
      }
    }
    // The term "the" occurs in each body, so its live postings equal the survivors. Without more
    // than 1024 of them, versions 12 and 13 would not split the term and the chunk check below
    // would fail for the wrong reason.
    ASSERT_GT(survivors.size(), 1024u);
    const std::vector<const segment::Bitmap*> drops = {&deleted[0], nullptr, &deleted[2]};
    auto r = Merge(segs, drops, "merged");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->new_doc_nums, want_maps);
    const std::string path = dir_ / "merged";
    EXPECT_EQ(r->bytes_written, std::filesystem::file_size(path));
    const std::string file = ReadFile(path);
    // The footer takes the last 44 bytes, so 12 from the end is its offset 32, the chunk word, and
    // 8 from the end is its offset 36, the version.
    EXPECT_EQ(BE32(file, file.size() - 12), Version<T>::kWord);
    EXPECT_EQ(BE32(file, file.size() - 8), T::kVersion);
    auto merged = Open(path);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->Verify());
    EXPECT_EQ(merged->ChunkMode(), Version<T>::kWord);

    // A fresh build of the survivors reads the same.
    auto fresh = Build(survivors);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(merged->Count(), fresh->Count());
    // The order counts too: a field's place in the list is its number, which the stored records
    // and locations refer to.
    ASSERT_EQ(merged->Fields(), fresh->Fields());
    for (const std::string& f : fresh->Fields()) {
      const auto terms = Terms(*fresh, f);
      // The term lists are compared first, so that the loop over the fresh build's terms below
      // also covers all terms of the merged segment.
      ASSERT_EQ(Terms(*merged, f), terms) << f;
      for (const auto& [term, count] : terms) ASSERT_EQ(Hits(*merged, f, term), Hits(*fresh, f, term)) << f << term;
    }
    EXPECT_EQ(*merged->VisitableDocValueFields(), *fresh->VisitableDocValueFields());
    const std::vector<std::string> fields = fresh->Fields();
    for (std::uint64_t d = 0; d < fresh->Count(); ++d) {
      ASSERT_EQ(Stored(*merged, d), Stored(*fresh, d)) << d;
      ASSERT_EQ(DocValues(*merged, d, fields), DocValues(*fresh, d, fields)) << d;
    }
    // The stored index has 8 bytes per document, so this is where it ends. Up to there the merged
    // data must match the fresh build byte for byte, whether records were copied or written anew.
    const std::size_t stored_end = fresh->StoredIndexOffset() + 8 * fresh->Count();
    EXPECT_TRUE(merged->mem().substr(0, stored_end) == fresh->mem().substr(0, stored_end));

    // And the model computed from the documents.
    BruteIndex brute;
    brute.Add(survivor_docs);
    for (const auto& [field, terms] : brute.postings) {
      for (const auto& [term, posts] : terms) {
        std::vector<Hit> want;
        for (const auto& [doc, p] : posts) {
          // The expected norm is one over the square root of the length, narrowed to a 32-bit
          // float and widened again. A length of 4 gives exactly 0.5, but for 3 the unrounded
          // double would differ from the value read back and fail the exact comparison.
          want.push_back({doc, p.freq, static_cast<double>(static_cast<float>(1.0 / std::sqrt(double(p.norm)))),
                          p.locs});
        }
        ASSERT_EQ(Hits(*merged, field, term), want) << field << " " << term;
      }
    }
    for (std::uint64_t d = 0; d < merged->Count(); ++d) {
      EXPECT_EQ(*merged->DocID(d), brute.ids[d]);
      std::vector<StoredVal> want = {{"_id", brute.ids[d], 't', {}}};
      for (const auto& b : brute.stored[d]) want.push_back({b.field, b.value, 't', b.aps});
      // Stored values come back grouped by field in name order. The sort starts after "_id", which
      // stays in front, and is stable so that several values of one field keep the order in which
      // they were added.
      std::stable_sort(want.begin() + 1, want.end(),
                       [](const StoredVal& a, const StoredVal& b) { return a.field < b.field; });
      ASSERT_EQ(Stored(*merged, d), want) << d;
      std::map<std::string, std::vector<std::string>> want_dv;
      // The model has no entry for a document without doc values; `want_dv` then stays empty, as
      // does the map DocValues returns.
      if (auto it = brute.doc_values.find(d); it != brute.doc_values.end()) want_dv = it->second;
      ASSERT_EQ(DocValues(*merged, d, fields), want_dv) << d;
    }

    // Chunking: version 11 cuts every term into chunks of 1024 documents;
    // 12 and 13 only a term of more than 1024 live postings.
    const std::uint64_t n = merged->Count();
    // Rounds up the number of chunks of 1024 documents: 1024 documents give 1 and 1025 give 2.
    const std::uint64_t split = (n - 1) / 1024 + 1;
    EXPECT_EQ(Chunks(*merged, "body", "the"), std::make_pair(split, split));
    // "alpha" and the tag term occur in only a fraction of the documents, fewer than 1024, so
    // versions 12 and 13 keep each of them in a single chunk while version 11 still cuts by
    // document number.
    const std::uint64_t small = common::kUsesChunkFactor<T> ? split : 1;
    EXPECT_EQ(Chunks(*merged, "body", "alpha").first, small);
    EXPECT_EQ(Chunks(*merged, "tag", kWords[0]).first, small);

    // With differing field lists the field numbers inside the records may change, so the byte
    // comparisons below hold only when all inputs have the same fields.
    if (extras[0] != extras[1] || extras[1] != extras[2]) return;
    // Equal fields: the untouched input's records are its own bytes.
    const std::uint64_t base = want_maps[1][0];
    auto* in1 = segs[1];
    for (std::uint64_t d = 0; d < in1->Count(); ++d) {
      const std::uint64_t from = BE64(in1->mem(), in1->StoredIndexOffset() + 8 * d);
      const std::uint64_t to = BE64(merged->mem(), merged->StoredIndexOffset() + 8 * (base + d));
      // A record ends where the next one starts, and the last one ends where the stored index
      // begins. Only the offsets may differ between the two segments, not the length or the bytes.
      const std::uint64_t len = d + 1 < in1->Count() ? BE64(in1->mem(), in1->StoredIndexOffset() + 8 * (d + 1)) - from
                                                     : in1->StoredIndexOffset() - from;
      ASSERT_EQ(merged->mem().substr(to, len), in1->mem().substr(from, len)) << d;
    }
    if constexpr (common::kUsesChunkFactor<T>) {
      // Version 11 copies each surviving posting's coded bytes.
      std::size_t compared = 0;
      for (const std::string& field : {std::string("body"), std::string("tag"), std::string("extra")}) {
        for (const auto& [term, count] : Terms(*merged, field)) {
          std::map<std::uint64_t, std::pair<std::string, std::string>> want;
          // Gathers the raw postings of the term from each input under their new document numbers.
          // Two inputs cannot collide on a key, since each survivor has a number of its own.
          for (std::size_t s = 0; s < segs.size(); ++s) {
            for (const auto& [doc, fn, locs] : RawPostings(*segs[s], field, term)) {
              if (want_maps[s][doc] != kDroppedDoc) want[want_maps[s][doc]] = {fn, locs};
            }
          }
          std::map<std::uint64_t, std::pair<std::string, std::string>> got;
          for (const auto& [doc, fn, locs] : RawPostings(*merged, field, term)) got[doc] = {fn, locs};
          ASSERT_EQ(got, want) << field << " " << term;
          compared += got.size();
        }
      }
      // The term "the" alone accounts for n postings, so a larger total shows that other terms
      // were compared as well and that the loops did not run empty.
      EXPECT_GT(compared, n);
    }
  }

  // Like Hits, but returns each posting's coded bytes undecoded. It exists only for the version
  // with a chunk factor, so calls have to stand inside a matching `if constexpr`.
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> RawPostings(common::SegmentBase<T>& s,
                                                                               const std::string& field,
                                                                               const std::string& term)
    requires common::kUsesChunkFactor<T>
  {
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> out;
    auto dict = s.Dictionary(field);
    EXPECT_TRUE(dict);
    auto list = (*dict)->PostingsList(term, nullptr, nullptr);
    EXPECT_TRUE(list);
    auto it = (*list)->Iterator(true, true, true, nullptr);
    auto* raw = static_cast<common::PostingsIterator<T>*>(it.get());
    for (;;) {
      auto p = raw->NextBytes();
      EXPECT_TRUE(p) << (p ? "" : p.error().text());
      // An empty frequency/norm slice marks the end of the list; a posting itself has at least its
      // frequency there. The location slice cannot serve for this, as it is empty for a posting
      // without locations.
      if (!p || p->freq_norm_bytes.empty()) break;
      out.emplace_back(p->doc_num, std::string(p->freq_norm_bytes), std::string(p->loc_bytes));
    }
    return out;
  }

  vesko::testing::TempDir dir_;
};

using Versions = ::testing::Types<V11Traits, V12Traits, V13Traits>;
// Runs each typed test below once per version, with TypeParam as the version's traits.
TYPED_TEST_SUITE(EarlyMergeTest, Versions);

TYPED_TEST(EarlyMergeTest, SameFieldsMergeEqualsAFreshBuildAndTheModel) {
  const std::vector<std::string> same = {"extra", "zed"};
  // Equal field lists take Differential to its last part, the comparison of copied records and,
  // for version 11, of copied postings.
  this->Differential({same, same, same}, 11);
}

TYPED_TEST(EarlyMergeTest, DifferentFieldsMergeEqualsAFreshBuildAndTheModel) {
  // "aaa" sorts before the others: where it is missing, every field number
  // after "_id" (and the locations' field numbers) shifts.
  this->Differential({{"extra"}, {"aaa", "zed"}, {"zed"}}, 12);
}

TYPED_TEST(EarlyMergeTest, EverythingDeletedLeavesFieldsAndFooterOnly) {
  using T = TypeParam;
  TestDoc a("a"), b("b");
  a.Add("body", "x", kBody, {"x"});
  b.Add("tag", "t", kTag, {"t"});
  auto s = this->BuildFile({&a, &b}, "in");
  segment::Bitmap all;
  all.add(0);
  all.add(1);
  auto r = this->Merge({s.get()}, {&all}, "empty");
  ASSERT_TRUE(r) << r.error().text();
  // When no document survives, the map list itself is empty rather than holding one list of
  // dropped markers per input.
  EXPECT_TRUE(r->new_doc_nums.empty());
  const std::string file = ReadFile(this->dir_ / "empty");
  ASSERT_EQ(r->bytes_written, file.size());
  // The offsets below count from the start of the 44-byte footer.
  const std::size_t f = file.size() - 44;
  EXPECT_EQ(BE64(file, f), 0u);                      // documents
  EXPECT_EQ(BE64(file, f + 8), 0u);                  // stored index
  EXPECT_EQ(BE64(file, f + 24), ~std::uint64_t{0});  // doc-value index
  EXPECT_EQ(BE32(file, f + 32), Version<T>::kWord);
  const std::uint64_t fields_index = BE64(file, f + 16);
  // The fields index has one 8-byte entry per field and ends right where the footer starts, so all
  // three fields are kept although no document is left.
  EXPECT_EQ(fields_index + 3 * 8, f);
  auto m = this->Open(this->dir_ / "empty");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_THAT(m->Fields(), ::testing::ElementsAre("_id", "body", "tag"));
  // A dictionary address of 0 means that the field has no dictionary in this file.
  for (const char* name : {"_id", "body", "tag"}) EXPECT_EQ(*m->DictAddr(name), 0u) << name;

  // An input without documents gives an empty map beside the others.
  TestDoc c("c");
  c.Add("body", "y", kBody, {"y"});
  auto one = this->Build({&c});
  // The merge result from above, with its fields but no documents, must itself serve as an input.
  auto r2 = this->Merge({m.get(), one.get()}, {nullptr, nullptr}, "again");
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->new_doc_nums, (std::vector<std::vector<std::uint64_t>>{{}, {0}}));
  auto again = this->Open(this->dir_ / "again");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->DocID(0), "c");
}

TYPED_TEST(EarlyMergeTest, NoInputsGiveASegmentWithTheIdOnly) {
  auto r = this->Merge({}, {}, "none");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->new_doc_nums.empty());
  auto m = this->Open(this->dir_ / "none");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count(), 0u);
  // With no input to take fields from, the merge still writes the "_id" field, and the file can be
  // opened like any other.
  EXPECT_THAT(m->Fields(), ::testing::ElementsAre("_id"));
  EXPECT_EQ(m->ChunkMode(), Version<TypeParam>::kWord);
}

TYPED_TEST(EarlyMergeTest, OneHitValuesAndVanishingTerms) {
  using T = TypeParam;
  // "solo": one posting of frequency 1 without locations; "twice": one
  // posting of frequency 2; "placed": one posting with a location; "gone":
  // only in deleted documents.
  TestDoc a("a"), b("b"), c("c"), d("d");
  a.Add("k", "solo", kIS, {"solo"});
  b.Add("k", "twice", kIS, {"twice", "twice"});
  c.Add("p", "placed", kBody, {"placed"});
  d.Add("k", "gone", kIS, {"gone"});
  // A field kept but not indexed: no input can walk its dictionary.
  a.Add("note", "kept", FieldIndexingOptions::kStoreField, {});
  auto s = this->BuildFile({&a, &b, &c, &d}, "in");
  segment::Bitmap drop;
  // Document 3 is the only one with "gone", so the term must disappear from the merged dictionary
  // altogether.
  drop.add(3);
  auto r = this->Merge({s.get()}, {&drop}, "m");
  ASSERT_TRUE(r) << r.error().text();
  auto m = this->Open(this->dir_ / "m");
  ASSERT_TRUE(m);
  const std::uint64_t solo = DictValue(*m, "k", "solo");
  ASSERT_TRUE(common::IsOneHitValue(solo));
  // The low 31 bits of a one-hit value are the document number, and "a" keeps number 0.
  EXPECT_EQ(solo & 0x7FFFFFFF, 0u);
  EXPECT_FALSE(common::IsOneHitValue(DictValue(*m, "k", "twice")));
  // The frequency is 1 here as well, but a one-hit value has no room for a location, so the term
  // needs a full record.
  EXPECT_FALSE(common::IsOneHitValue(DictValue(*m, "p", "placed")));
  EXPECT_THAT(Terms(*m, "k"), ::testing::ElementsAre(std::pair<std::string, std::uint64_t>{"solo", 1},
                                                     std::pair<std::string, std::uint64_t>{"twice", 1}));
  // Unlike in a merge without survivors, the field gets a dictionary here, though one without
  // terms.
  EXPECT_GT(*m->DictAddr("note"), 0u);
  EXPECT_TRUE(Terms(*m, "note").empty());
  EXPECT_THAT(*m->VisitableDocValueFields(), ::testing::Not(::testing::Contains("note")));
  // "note" sorts after "k", so it is the last stored value of document 0.
  EXPECT_EQ(Stored(*m, 0).back().value, "kept");
  ASSERT_EQ(Hits(*m, "k", "solo").size(), 1u);
  EXPECT_EQ(Hits(*m, "k", "twice")[0].freq, 2u);
  EXPECT_EQ(Hits(*m, "k", "solo")[0].norm, Hits(*s, "k", "solo")[0].norm);
  if constexpr (common::kUsesChunkFactor<T>) {
    // The raw form of a one-hit list: frequency 1 without locations (the
    // uvarint 2), then the norm bits as a uvarint.
    auto raw = this->RawPostings(*m, "k", "solo");
    ASSERT_EQ(raw.size(), 1u);
    std::string want;
    vesko::AppendUvarint(want, 2);
    // The norm bits lie just above the 31 bits of the document number; the mask cuts off the bits
    // above them that mark the value as one-hit.
    vesko::AppendUvarint(want, (solo >> 31) & 0x7FFFFFFF);
    EXPECT_EQ(Hex(std::get<1>(raw[0])), Hex(want));
    // Input and output give the same raw bytes, so merging a one-hit list does not change its
    // frequency or norm.
    EXPECT_EQ(std::get<1>(raw[0]), std::get<1>(this->RawPostings(*s, "k", "solo")[0]));
    EXPECT_TRUE(std::get<2>(raw[0]).empty());
  }
}

// The one-hit rule at the limits no test corpus reaches: a new number of
// 2^31 keeps its record.
TYPED_TEST(EarlyMergeTest, OneHitRuleTable) {
  using T = TypeParam;
  // 2^31 - 1, the largest document number that fits the 31 bits a one-hit value has for it.
  constexpr std::uint64_t kLimit = 0x7FFFFFFF;
  struct Case {
    const char* name;
    std::uint64_t doc, freq;
    bool locs;
    bool one_hit;
  };
  const Case cases[] = {
      {"frequency 1 without locations", 5, 1, false, true},
      {"at the 31-bit limit", kLimit, 1, false, true},
      {"new number 2^31", kLimit + 1, 1, false, false},
      {"frequency 2", 5, 2, false, false},
      {"a location", 5, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large second argument leaves room for the highest document number of the table, 2^31, at
    // a chunk size of 1024.
    common::ChunkedIntCoder<T> fn(1024, std::uint64_t{1} << 32), lc(1024, std::uint64_t{1} << 32);
    segment::Bitmap docs;
    docs.add(static_cast<std::uint32_t>(c.doc));
    // The first number is twice the frequency plus 1 if there are locations: frequency 2 without
    // locations gives 4, frequency 1 with one gives 3. The 3 after it is the norm, which must
    // match the one in `last`.
    fn.Add(c.doc, {c.freq * 2 + (c.locs ? 1 : 0), 3});
    if (c.locs) lc.Add(c.doc, {5, 1, 1, 0, 3, 0});
    // Both coders are closed before WritePostings takes their streams; nothing may be added to
    // them afterwards.
    fn.Close();
    lc.Close();
    common::MergeWriter w(-1, nullptr);
    // This byte takes up offset 0, so no stream or record of the output can start there. Version
    // 13 uses 0 to say that a term has no location stream.
    ASSERT_TRUE(w.Write("x"));
    const common::LastPosting last{c.doc, c.freq, 3};
    // `last` gives the document, frequency and norm of the final posting, which is all a one-hit
    // value needs; the streams are the source when a record is written instead.
    auto v = common::WritePostings<T>(docs, fn, lc, &last, w);
    ASSERT_TRUE(v);
    EXPECT_EQ(common::IsOneHitValue(*v), c.one_hit);
    if (c.one_hit) {
      EXPECT_EQ(*v, common::EncodeOneHitValue(c.doc, 3));
    }
  }
}

// Versions 12 and 13 give a term of at most 1024 live postings one chunk
// over all documents and a larger one chunks of 1024; version 11 always
// cuts at 1024 documents.
TYPED_TEST(EarlyMergeTest, ChunkingAtTheLiveCountOf1024) {
  using T = TypeParam;
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  for (int i = 0; i < 1200; ++i) {
    docs.push_back(std::make_unique<TestDoc>(fmt::format("d{:04}", i)));
    // "x" is in documents 0 to 1099 and "y" in the last 100. All deletions fall on "x", so its
    // live count is set exactly.
    docs.back()->Add("k", "v", kIS, {i < 1100 ? "x" : "y"});
    in.push_back(docs.back().get());
  }
  auto s = this->BuildFile(in, "in");
  // Dropping 76 leaves 1024 live postings of "x", the most that stay in one chunk in versions 12
  // and 13; dropping 75 leaves 1025 and forces a second.
  for (const std::uint32_t dropped : {76u, 75u}) {
    SCOPED_TRACE(dropped);
    segment::Bitmap drop;
    // The end of the range is excluded, so exactly `dropped` documents go.
    drop.addRange(0, dropped);
    const std::string name = fmt::format("m{}", dropped);
    auto r = this->Merge({s.get()}, {&drop}, name);
    ASSERT_TRUE(r) << r.error().text();
    auto m = this->Open(this->dir_ / name);
    ASSERT_TRUE(m);
    const std::uint64_t live = 1100 - dropped;
    // Version 11 has 2 chunks either way, because 1124 or 1125 documents remain and it counts
    // documents, not postings.
    const std::uint64_t want = common::kUsesChunkFactor<T> || live > 1024 ? 2 : 1;
    EXPECT_EQ(Chunks(*m, "k", "x").first, want) << live;
    // The 100 postings of "y" now all lie at document 1024 or later, yet version 11 still counts 2
    // chunks: the empty first one is part of the stream.
    EXPECT_EQ(Chunks(*m, "k", "y").first, common::kUsesChunkFactor<T> ? 2u : 1u);
    EXPECT_EQ(Hits(*m, "k", "x").size(), live);
  }
}

// Doc values of an input whose documents are all deleted still give the
// field a (empty) doc-value section.
TYPED_TEST(EarlyMergeTest, DocValuesOfOnlyDeletedDocumentsLeaveAnEmptySection) {
  TestDoc a("a"), b("b");
  a.Add("tag", "t", kTag, {"t"});
  b.Add("body", "x", kBody, {"x"});
  auto sa = this->BuildFile({&a}, "a");
  auto sb = this->Build({&b});
  segment::Bitmap all;
  all.add(0);
  auto r = this->Merge({sa.get(), sb.get()}, {&all, nullptr}, "m");
  // Only "b" survives and becomes document 0, while the "tag" field comes from the input that lost
  // its one document.
  ASSERT_TRUE(r) << r.error().text();
  auto m = this->Open(this->dir_ / "m");
  ASSERT_TRUE(m);
  EXPECT_THAT(*m->VisitableDocValueFields(), ::testing::Contains("tag"));
  const std::vector<std::string> fields = {"tag"};
  // Document 0 is "b", which has no tag, so the section is listed for the field but yields no
  // value.
  EXPECT_TRUE(DocValues(*m, 0, fields).empty());
  EXPECT_TRUE(Terms(*m, "tag").empty());
}

// Terms without locations: version 11 writes the empty location stream,
// 12 records the offset 2^64 - 1 and 13 the offset 0.
TYPED_TEST(EarlyMergeTest, EmptyLocationStreamsFollowTheVersion) {
  using T = TypeParam;
  TestDoc a("a"), b("b");
  a.Add("k", "x", kIS, {"x", "y"});
  b.Add("k", "x", kIS, {"x"});
  auto s = this->BuildFile({&a, &b}, "in");
  // The same segment serves as both inputs. Its two documents are numbered 0 and 1, then 2 and 3,
  // which gives "x" four postings and so a full record rather than a one-hit value.
  auto r = this->Merge({s.get(), s.get()}, {nullptr, nullptr}, "m");
  ASSERT_TRUE(r) << r.error().text();
  auto m = this->Open(this->dir_ / "m");
  ASSERT_TRUE(m);
  std::uint64_t pos = DictValue(*m, "k", "x");
  const std::uint64_t at = pos;
  // Skips the frequency/norm offset to reach the location offset behind it.
  Uvarint(m->mem(), &pos);
  const std::uint64_t loc = Uvarint(m->mem(), &pos);
  if constexpr (common::kUsesChunkFactor<T>) {
    // Streams are written ahead of the record that points to them, so a real offset is smaller
    // than the record's own.
    EXPECT_LT(loc, at);
    common::ChunkedIntDecoder<T> ld;
    ASSERT_TRUE(ld.Init(m->mem(), loc));
    EXPECT_EQ(ld.NumChunks(), 1u);
    // Four documents fit in one chunk, and its end at 0 says that it holds no bytes.
    EXPECT_THAT(ld.chunk_ends(), ::testing::ElementsAre(0u));
  } else {
    EXPECT_EQ(loc, common::AbsentSectionOffset<T>());
  }
  ASSERT_EQ(Hits(*m, "k", "x").size(), 4u);
}

// Sorted because a directory iterator yields entries in no specified order.
std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TYPED_TEST(EarlyMergeTest, RefusalsLeaveNoFile) {
  using T = TypeParam;
  std::mt19937 rng(3);
  auto docs = MakeDocs(rng, 0, 300, {"extra"});
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto s = this->BuildFile(in, "in");
  {
    SCOPED_TRACE("closed stop token");
    vesko::CancelSource src;
    src.Cancel();
    // Calls the merge directly, as the fixture's helper passes a token that cannot be cancelled
    // from here.
    std::vector<common::SegmentBase<T>*> segs = {s.get(), s.get()};
    const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
    auto r = common::Merge<T>(segs, drops, this->dir_ / "out", src.token(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "index closed");
    // Callers can recognise the refusal by its error identity and not just by its text, so both
    // are checked.
    EXPECT_TRUE(r.error().Is(segment::ErrIndexClosed));
  }
  {
    SCOPED_TRACE("drops list of another length");
    auto r = this->Merge({s.get(), s.get()}, {nullptr}, "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "merge of 2 segments given 1 deletion sets");
  }
  {
    SCOPED_TRACE("deleted number beyond the segment");
    segment::Bitmap beyond;
    beyond.add(2);
    // The input has documents 0 to 299, so 300 is the first number out of range. The message must
    // name it and not the valid 2, and it counts merge inputs from 0.
    beyond.add(300);
    auto r = this->Merge({s.get(), s.get()}, {nullptr, &beyond}, "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "deleted document 300 of merge input 1 is beyond its 300 documents");
  }
  // After all three refusals the directory holds the input alone, so neither an output file nor a
  // temporary one was left behind.
  EXPECT_THAT(DirNames(this->dir_.path()), ::testing::ElementsAre("in"));
}

TYPED_TEST(EarlyMergeTest, HitOfADroppedDocumentIsAnError) {
  using T = TypeParam;
  TestDoc a("a"), b("b");
  a.Add("body", "x", kBody, {"x"});
  b.Add("body", "x", kBody, {"x"});
  auto s = this->Build({&a, &b});
  // Both documents hold "x", so this is the offset of a record with two postings, of which the
  // second meets the dropped entry in the map.
  const std::uint64_t value = DictValue(*s, "body", "x");
  // The map drops document 1, the deletions do not: inconsistent inputs.
  const std::vector<std::uint64_t> map = {0, kDroppedDoc};
  // Maps the field numbers of the input to those of the output; "_id" and "body" keep 0 and 1.
  const std::vector<std::uint16_t> remap = {0, 1};
  common::ChunkedIntCoder<T> fn(1024, 1), lc(1024, 1);
  segment::Bitmap docs;
  std::vector<std::uint64_t> scratch;
  common::TermPostings<T> p;
  ASSERT_TRUE(p.Reset(s.get(), value, nullptr));
  auto dec = common::MergeTermByDecoding<T>(p, map, remap, docs, fn, lc, scratch);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().text(), "see hit with dropped docNum");
  // The decoding merge has moved through the postings, so they are set up again before the copying
  // one runs. The two report the mismatch in slightly different words, "docNum" and "doc num".
  ASSERT_TRUE(p.Reset(s.get(), value, nullptr));
  auto copy = common::MergeTermByCopying<T>(p, map, docs, fn, lc);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "see hit with dropped doc num");
}

TEST(EarlyMergeFiles, FieldListsOfOtherLengthsAreNotTheSame) {
  // Makes a segment from a field list alone, with empty data and no doc values, which is enough
  // for functions that look only at the fields.
  auto seg = [](std::vector<std::string> fields) {
    common::PreSectionParts parts;
    parts.fields_inv = std::move(fields);
    parts.doc_value_offset = common::kNoDocValues;
    parts.chunk_mode = 1024;
    auto s = common::SegmentBase<V11Traits>::FromBuilt("", std::move(parts), 0);
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  // The shorter list first and second: neither reads past its end.
  auto a = seg({"_id", "a"}), b = seg({"_id", "a", "b"});
  std::vector<common::SegmentBase<V11Traits>*> ab = {a.get(), b.get()}, ba = {b.get(), a.get()};
  EXPECT_FALSE(common::FieldsSame<V11Traits>(ab));
  EXPECT_FALSE(common::FieldsSame<V11Traits>(ba));
  // The merged list is the union of both, with "_id" in front and each shared name once.
  EXPECT_THAT(common::MergedFields<V11Traits>(ab), ::testing::ElementsAre("_id", "a", "b"));
}

}  // namespace
}  // namespace drux::early_merge_test
