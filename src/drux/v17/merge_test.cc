#include "drux/v17/merge.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "drux/v17/debian_paragraphs.h"
#include "drux/v17/postings.h"
#include "drux/v17/segment.h"
#include "drux/v17/test_build.h"
#include "drux/v17/test_docs.h"

namespace drux::v17 {
namespace {

using korvi::FieldIndexingOptions;
using testing::BruteIndex;
using testing::Build;
using testing::kBody;
using testing::kIS;
using testing::TestDoc;

constexpr std::uint32_t kDV = FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues;
constexpr std::uint64_t kGone = ~std::uint64_t{0};

// A document built from a seed: words drawn from a small vocabulary so
// that terms repeat across segments, some with one posting only.
std::unique_ptr<TestDoc> MakeDoc(int seed, bool extra_field) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                 "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};
  std::mt19937 rng(static_cast<unsigned>(seed));
  auto d = std::make_unique<TestDoc>(fmt::format("id{:05}", seed));
  std::vector<std::string> toks;
  const int n = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) toks.emplace_back(kWords[rng() % 16]);
  toks.push_back("only" + std::to_string(seed));  // a term of one document
  std::string text;
  for (const auto& t : toks) text += t + " ";
  d->Add("body", text, kBody, toks);
  d->Add("cat", "", kDV, {"c" + std::to_string(seed % 4)});
  d->Add("stored", "s" + std::to_string(seed), FieldIndexingOptions::kStoreField, {}, {seed % 3 == 0 ? 1u : 0u});
  if (extra_field) d->Add("extra", "x", kIS, {"x"});
  return d;
}

struct Inputs {
  std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;  // per segment
  std::vector<std::unique_ptr<SegmentBase>> segs;
  std::vector<segment::Bitmap> drops;
};

// Adds up the bytes a merge reports written.
struct CountingReporter final : segment::StatsReporter {
  void ReportBytesWritten(std::uint64_t n) override { bytes += n; }
  std::uint64_t bytes = 0;
};

Inputs MakeInputs(bool same_fields, unsigned seed) {
  Inputs in;
  std::mt19937 rng(seed);
  int next = 0;
  const int sizes[] = {700, 5, 1300};
  for (int s = 0; s < 3; ++s) {
    std::vector<std::unique_ptr<TestDoc>> docs;
    for (int i = 0; i < sizes[s]; ++i) docs.push_back(MakeDoc(next++, !same_fields && s == 1 && i == 2));
    std::vector<TestDoc*> raw;
    for (auto& d : docs) raw.push_back(d.get());
    in.segs.push_back(Build(raw));
    segment::Bitmap drop;
    for (int i = 0; i < sizes[s]; ++i) {
      if (rng() % 4 == 0 && !(s == 1 && i == 2)) drop.add(static_cast<std::uint32_t>(i));
    }
    in.drops.push_back(std::move(drop));
    in.docs.push_back(std::move(docs));
  }
  return in;
}

void ExpectSegmentEquals(SegmentBase& seg, const BruteIndex& brute) {
  ASSERT_EQ(seg.Count(), brute.ids.size());
  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    EXPECT_EQ(*seg.DocID(d), brute.ids[d]);
    std::vector<testing::BruteStored> got;
    ASSERT_TRUE(seg.VisitStoredFields(d, [&](std::string_view f, std::uint8_t, std::string_view v,
                                             std::span<const std::uint64_t> aps) {
      if (f != "_id") got.push_back({std::string(f), std::string(v), {aps.begin(), aps.end()}});
      return true;
    }));
    auto want = brute.stored[d];
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
    EXPECT_EQ(got, want) << d;
  }
  for (const auto& [field, terms] : brute.postings) {
    auto dict = seg.Dictionary(field);
    ASSERT_TRUE(dict);
    EXPECT_EQ(static_cast<std::size_t>((*dict)->Cardinality()), terms.size()) << field;
    std::unique_ptr<segment::PostingsIterator> it;
    for (const auto& [term, docs] : terms) {
      auto pl = (*dict)->PostingsList(term, nullptr, nullptr);
      ASSERT_TRUE(pl);
      it = (*pl)->Iterator(true, true, true, std::move(it));
      std::map<std::uint64_t, testing::BrutePosting> got;
      for (;;) {
        auto p = it->Next();
        ASSERT_TRUE(p) << p.error().text();
        if (*p == nullptr) break;
        testing::BrutePosting bp{(*p)->Frequency(), static_cast<Posting*>(*p)->NormUint64(), {}};
        for (auto* l : (*p)->Locations()) {
          bp.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                             {l->ArrayPositions().begin(), l->ArrayPositions().end()}});
        }
        got[(*p)->Number()] = bp;
      }
      EXPECT_EQ(got, docs) << field << "/" << term;
    }
  }
  std::vector<std::string> names = {"cat", "body", "extra"};
  std::unique_ptr<segment::DocVisitState> state;
  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    std::map<std::string, std::vector<std::string>> got;
    auto st = seg.VisitDocValues(d, names, [&](std::string_view f, std::string_view t) {
      got[std::string(f)].emplace_back(t);
    }, std::move(state));
    ASSERT_TRUE(st);
    state = std::move(*st);
    std::map<std::string, std::vector<std::string>> want;
    if (auto it = brute.doc_values.find(d); it != brute.doc_values.end()) want = it->second;
    EXPECT_EQ(got, want) << d;
  }
}

TEST(MergeTest, ThreeSegmentsWithDeletionsEqualAFreshBuild) {
  for (bool same_fields : {true, false}) {
    for (bool from_files : {false, true}) {
      SCOPED_TRACE(fmt::format("same fields {}, from files {}", same_fields, from_files));
      Inputs in = MakeInputs(same_fields, 11);
      vesko::testing::TempDir dir;
      std::vector<std::unique_ptr<Segment>> opened;
      std::vector<segment::Segment*> segs;
      for (std::size_t i = 0; i < in.segs.size(); ++i) {
        if (from_files) {
          const std::string p = dir.path() / fmt::format("in{}.dru", i);
          ASSERT_TRUE(in.segs[i]->Persist(p));
          opened.push_back(std::move(*Open(p)));
          segs.push_back(opened.back().get());
        } else {
          segs.push_back(in.segs[i].get());
        }
      }
      std::vector<const segment::Bitmap*> drops;
      for (auto& d : in.drops) drops.push_back(&d);
      auto stats = std::make_shared<segment::Stats>();
      vesko::CancelSource never;
      const std::string out = dir.path() / "merged.dru";
      CountingReporter reporter;
      auto r = MergeUsing(segs, drops, out, never.token(), &reporter, stats);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->bytes_written, std::filesystem::file_size(out));
      EXPECT_EQ(reporter.bytes, r->bytes_written);

      // The surviving documents in order, and their expected numbers.
      BruteIndex brute;
      std::vector<const TestDoc*> survivors;
      std::uint64_t next = 0;
      for (std::size_t s = 0; s < in.docs.size(); ++s) {
        ASSERT_EQ(r->new_doc_nums[s].size(), in.docs[s].size());
        for (std::size_t d = 0; d < in.docs[s].size(); ++d) {
          if (in.drops[s].contains(static_cast<std::uint32_t>(d))) {
            EXPECT_EQ(r->new_doc_nums[s][d], kGone);
          } else {
            EXPECT_EQ(r->new_doc_nums[s][d], next++);
            survivors.push_back(in.docs[s][d].get());
          }
        }
      }
      brute.Add(survivors);
      EXPECT_EQ(stats->TotMergeOutputDocs.load(), survivors.size());
      EXPECT_EQ(stats->TotMergeInputSegments.load(), 3u);
      EXPECT_EQ(stats->TotMergesEnd.load(), 1u);
      auto merged = Open(out);
      ASSERT_TRUE(merged) << merged.error().text();
      ASSERT_TRUE((*merged)->Verify());
      ExpectSegmentEquals(**merged, brute);

      // The same documents built afresh read the same.
      std::vector<TestDoc*> fresh_in;
      for (const TestDoc* d : survivors) fresh_in.push_back(const_cast<TestDoc*>(d));
      auto fresh = Build(fresh_in);
      ExpectSegmentEquals(*fresh, brute);
      EXPECT_EQ((*merged)->Fields(), fresh->Fields());
    }
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Merges `segs` every way a merge can take and expects the same file from
// each: terms whose lists lie in one chunk written straight from their
// inputs' chunks, in place with lists of one chunk copied whole, in place posting by
// posting, through iterators, then lists through iterators with each
// term's bytes written piece by piece, and last the old road throughout
// (that, every stored record rebuilt from its values and doc values added
// document by document, each chunk compressed anew).
void ExpectEveryMergeWayAlike(std::span<segment::Segment* const> segs, std::span<const segment::Bitmap* const> drops,
                              const std::filesystem::path& dir) {
  vesko::CancelSource never;
  const struct {
    const char* file;
    bool one_chunk, direct, whole, gathered, copies;
  } ways[] = {{"terms.dru", true, true, true, true, true},
              {"whole.dru", false, true, true, true, true},
              {"direct.dru", false, true, false, true, true},
              {"iterated.dru", false, false, false, true, true},
              {"pieces.dru", false, false, false, false, true},
              {"rebuilt.dru", false, false, false, false, false}};
  std::string bytes[std::size(ways)];
  for (std::size_t w = 0; w < std::size(ways); ++w) {
    SetOneChunkTermCopyForTesting(ways[w].one_chunk);
    SetDirectPostingsCopyForTesting(ways[w].direct);
    SetWholeChunkCopyForTesting(ways[w].whole);
    SetGatheredTermWritesForTesting(ways[w].gathered);
    SetStoredRecordCopyForTesting(ways[w].copies);
    SetDocValueChunkMergeForTesting(ways[w].copies);
    const std::string out = dir / ways[w].file;
    auto r = Merge(segs, drops, out, never.token(), nullptr);
    SetOneChunkTermCopyForTesting(true);
    SetDirectPostingsCopyForTesting(true);
    SetWholeChunkCopyForTesting(true);
    SetGatheredTermWritesForTesting(true);
    SetStoredRecordCopyForTesting(true);
    SetDocValueChunkMergeForTesting(true);
    ASSERT_TRUE(r) << r.error().text();
    auto merged = Open(out);
    ASSERT_TRUE(merged) << merged.error().text();
    ASSERT_TRUE((*merged)->Verify());
    bytes[w] = FileBytes(out);
  }
  ASSERT_FALSE(bytes[0].empty());
  for (std::size_t w = 1; w < std::size(ways); ++w) {
    EXPECT_TRUE(bytes[0] == bytes[w]) << ways[w].file << ": " << bytes[0].size() << " bytes against "
                                      << bytes[w].size();
  }
}

// A merge by copy reads each term's postings straight from its inputs'
// bytes; read through postings iterators instead, the same inputs must give
// the same file, byte for byte.
TEST(MergeTest, DirectPostingsCopyWritesWhatIteratorsWrite) {
  // `extra`: a field that one document of the second input has alone;
  // the inputs then number their fields otherwise than the merged segment
  // does (from "aardvark" on every field moves), and the postings are
  // re-encoded.
  struct Case {
    const char* name;
    std::vector<int> sizes;
    const char* extra;
    std::uint32_t extra_options;
    bool from_files;
    bool drops;
  };
  const Case cases[] = {
      {"in memory, with deletions", {700, 5, 1300}, nullptr, 0, false, true},
      {"in memory, nothing deleted", {700, 5, 1300}, nullptr, 0, false, false},
      {"from files, nothing deleted", {700, 5, 1300}, nullptr, 0, true, false},
      {"from files, with deletions", {700, 5, 1300}, nullptr, 0, true, true},
      // "every" fills a bitmap container of its own and spans chunks.
      {"a list of over 4096 documents", {4500, 3, 900}, nullptr, 0, true, true},
      {"one input", {1200}, nullptr, 0, true, true},
      {"a field of one input, last", {700, 5, 1300}, "zebra", kIS, true, true},
      {"a field of one input, first, with locations", {700, 5, 1300}, "aardvark", kBody, true, true},
      {"the same, in memory, nothing deleted", {700, 5, 1300}, "aardvark", kBody, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    vesko::testing::TempDir dir;
    std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;
    std::vector<std::unique_ptr<SegmentBase>> built;
    std::vector<std::unique_ptr<Segment>> opened;
    std::vector<segment::Segment*> segs;
    std::vector<segment::Bitmap> dropped(c.sizes.size());
    std::vector<const segment::Bitmap*> drops;
    int next = 0;
    for (std::size_t s = 0; s < c.sizes.size(); ++s) {
      auto& in = docs.emplace_back();
      for (int i = 0; i < c.sizes[s]; ++i) {
        auto d = MakeDoc(next++, false);
        if (c.extra != nullptr && s == 1 && i == 2) d->Add(c.extra, "x y", c.extra_options, {"x", "y"});
        // Without locations, a term of every document and one of every
        // fifth; locations with array positions on some.
        std::vector<std::string> toks = {"every"};
        if (i % 5 == 0) toks.push_back("fifth");
        d->Add("tags", "", kIS, toks);
        d->Add("notes", "n", kBody, {"note"}, i % 3 == 0 ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{});
        in.push_back(std::move(d));
        if (c.drops && rng() % 5 == 0 && !(s == 1 && i == 2)) dropped[s].add(static_cast<std::uint32_t>(i));
      }
      std::vector<TestDoc*> raw;
      for (auto& d : in) raw.push_back(d.get());
      built.push_back(Build(raw));
      ASSERT_NE(built.back(), nullptr);
      if (c.from_files) {
        const std::string p = dir.path() / fmt::format("in{}.dru", s);
        ASSERT_TRUE(built.back()->Persist(p));
        auto o = Open(p);
        ASSERT_TRUE(o) << o.error().text();
        opened.push_back(std::move(*o));
        segs.push_back(opened.back().get());
      } else {
        segs.push_back(built.back().get());
      }
      drops.push_back(c.drops ? &dropped[s] : nullptr);
    }
    ExpectEveryMergeWayAlike(segs, drops, dir.path());
  }
}

// The segment file at `path`, kept open in `opened`; null when it does not
// open.
segment::Segment* OpenInto(const std::string& path, std::vector<std::unique_ptr<Segment>>& opened) {
  auto o = Open(path);
  if (!o) {
    ADD_FAILURE() << o.error().text();
    return nullptr;
  }
  opened.push_back(std::move(*o));
  return opened.back().get();
}


// Real text, merged four ways (postings in place with single-chunk lists
// copied whole, in place posting by posting, through iterators, and through
// iterators with each term's bytes written piece by piece), must give the
// same file byte for byte: inputs whose documents keep their
// numbers but for a shift, inputs with deletions, lists of one and of
// thousands of postings, doc values across their chunks of 1024 documents.
// With a field of one document of its own in the second input ("aardvark",
// first of the names, or "zzz", last), the inputs number their fields
// otherwise than the merged segment: postings are re-encoded and stored
// records renumbered.
TEST(MergeTest, DebianTextMergesAlikeEveryWay) {
  const auto paras = DebianParagraphs(6000);
  ASSERT_GT(paras.size(), 500u);
  // Uneven inputs: one of a single document, one past a doc-value chunk.
  std::vector<std::size_t> sizes = {paras.size() / 3, 1, paras.size() / 6, 37};
  sizes.push_back(paras.size() - sizes[0] - sizes[1] - sizes[2] - sizes[3]);
  for (const auto& [with_drops, extra] : std::vector<std::pair<bool, const char*>>{
           {false, nullptr}, {true, nullptr}, {false, "aardvark"}, {true, "zzz"}}) {
    SCOPED_TRACE(with_drops ? "with deletions" : "nothing deleted");
    SCOPED_TRACE(extra != nullptr ? extra : "no field of its own");
    vesko::testing::TempDir dir;
    std::vector<std::unique_ptr<TestDoc>> docs;
    std::vector<std::unique_ptr<Segment>> opened;
    std::vector<segment::Segment*> segs;
    std::vector<segment::Bitmap> dropped(sizes.size());
    std::vector<const segment::Bitmap*> drops;
    std::size_t next = 0;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::vector<TestDoc*> raw;
      for (std::size_t i = 0; i < sizes[s]; ++i, ++next) {
        const auto& [text, toks] = paras[next];
        auto d = std::make_unique<TestDoc>(fmt::format("deb{:05}", next));
        d->Add("body", text, kBody, toks);
        d->Add("first", "", kDV, {toks.front()});
        // Stored alone: the paragraph's first line, and its last word
        // several times, one with array positions.
        d->Add("line", text.substr(0, text.find('\n')), FieldIndexingOptions::kStoreField, {});
        if (next % 3 == 0) {
          d->Add("word", toks.back(), FieldIndexingOptions::kStoreField, {})
              .Add("word", toks.back(), FieldIndexingOptions::kStoreField, {}, {1, 4});
        }
        if (extra != nullptr && s == 1) d->Add(extra, text, kBody, toks);
        raw.push_back(d.get());
        docs.push_back(std::move(d));
        // The second input's one document stays.
        if (with_drops && s != 1 && next % 7 == 3) dropped[s].add(static_cast<std::uint32_t>(i));
      }
      auto built = Build(raw);
      ASSERT_NE(built, nullptr);
      const std::string p = dir.path() / fmt::format("in{}.dru", s);
      ASSERT_TRUE(built->Persist(p));
      segs.push_back(OpenInto(p, opened));
      ASSERT_NE(segs.back(), nullptr);
      drops.push_back(with_drops ? &dropped[s] : nullptr);
    }
    ExpectEveryMergeWayAlike(segs, drops, dir.path());
  }
}

void MergeDebianInputsWithOneHits(const std::vector<std::pair<std::string, std::vector<std::string>>>& paras,
                                  bool with_body);

// Inputs that are themselves merges hold terms kept in the dictionary as
// one hit (a list of one posting without locations); merged again, with
// nothing deleted, such a hit joins other inputs' lists of the same term.
// Real text, every way a merge can take, must give the same file. Without
// the body, the first term held by several inputs is such a hit in each.
TEST(MergeTest, MergedDebianInputsWithOneHitsMergeAlikeEveryWay) {
  const auto paras = DebianParagraphs(1800);
  ASSERT_GT(paras.size(), 300u);
  for (const bool with_body : {true, false}) {
    SCOPED_TRACE(with_body ? "with the body" : "without the body");
    MergeDebianInputsWithOneHits(paras, with_body);
  }
}

void MergeDebianInputsWithOneHits(const std::vector<std::pair<std::string, std::vector<std::string>>>& paras,
                                  bool with_body) {
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<std::unique_ptr<Segment>> opened;
  // Six batches, merged two by two (the second of each pair loses a
  // document, so that the merge reads its lists one posting at a time),
  // give three inputs.
  constexpr std::size_t kBatches = 6;
  const std::size_t per = paras.size() / kBatches;
  std::vector<segment::Segment*> merged;
  std::size_t next = 0;
  for (std::size_t pair = 0; pair < kBatches / 2; ++pair) {
    std::vector<segment::Segment*> batch_segs;
    for (int half = 0; half < 2; ++half) {
      std::vector<TestDoc*> raw;
      for (std::size_t i = 0; i < per; ++i, ++next) {
        const auto& [text, toks] = paras[next];
        auto d = std::make_unique<TestDoc>(fmt::format("deb{:05}", next));
        if (with_body) d->Add("body", text, kBody, toks);
        // Without locations: the paragraph's first and last words, and in
        // one document of each pair a word before every other, which the
        // pair's merge keeps as one hit.
        std::vector<std::string> ends = {toks.front(), toks.back()};
        if (half == 0 && i == 5) ends.push_back("!first");
        d->Add("ends", "", FieldIndexingOptions::kIndexField, ends);
        raw.push_back(d.get());
        docs.push_back(std::move(d));
      }
      auto built = Build(raw);
      ASSERT_NE(built, nullptr);
      const std::string p = dir.path() / fmt::format("batch{}-{}.dru", pair, half);
      ASSERT_TRUE(built->Persist(p));
      batch_segs.push_back(OpenInto(p, opened));
      ASSERT_NE(batch_segs.back(), nullptr);
    }
    segment::Bitmap drop;
    drop.add(3);
    std::vector<const segment::Bitmap*> drops = {nullptr, &drop};
    const std::string out = dir.path() / fmt::format("merged{}.dru", pair);
    auto r = Merge(batch_segs, drops, out, never.token(), nullptr);
    ASSERT_TRUE(r) << r.error().text();
    merged.push_back(OpenInto(out, opened));
    ASSERT_NE(merged.back(), nullptr);
  }
  // One-hit terms in at least two of the inputs make lists of several.
  std::size_t one_hits = 0;
  for (segment::Segment* s : merged) {
    auto dict = static_cast<Segment*>(s)->Dictionary("ends");
    ASSERT_TRUE(dict);
    auto itr = static_cast<Dictionary*>(dict->get())->fst()->Iterator();
    ASSERT_TRUE(itr);
    do {
      one_hits += IsOneHit(itr->Current().second) ? 1 : 0;
    } while (itr->Next());
  }
  EXPECT_GT(one_hits, 100u);
  std::vector<const segment::Bitmap*> none(merged.size(), nullptr);
  ExpectEveryMergeWayAlike(merged, none, dir.path());
}

// Where deletions leave gaps in an input, the surviving stored records are
// copied as bytes; rebuilt from their values instead, the same inputs must
// give the same file, byte for byte. The inputs are batches and the merges
// of batches (records rebuilt or copied before), with several values of one
// field, array positions, empty values and values that do not compress.
TEST(MergeTest, StoredRecordCopyWritesWhatRebuildingWrites) {
  constexpr std::uint32_t kStore = FieldIndexingOptions::kStoreField;
  struct Case {
    const char* name;
    bool from_files;
    bool merged_inputs;  // each input is itself a merge with deletions
    int drop_every;      // deletes documents 0, k, 2k, ... of each input
  };
  const Case cases[] = {
      {"in memory", false, false, 3},
      {"from files", true, false, 4},
      {"from files, all but every second deleted", true, false, 1},
      {"merged files as inputs", true, true, 5},
  };
  auto merge = [](std::vector<segment::Segment*> segs, std::vector<const segment::Bitmap*> drops,
                  const std::string& out, bool copy) -> std::string {
    vesko::CancelSource never;
    SetStoredRecordCopyForTesting(copy);
    auto r = Merge(segs, drops, out, never.token(), nullptr);
    SetStoredRecordCopyForTesting(true);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return {};
    }
    return FileBytes(out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    vesko::testing::TempDir dir;
    std::vector<std::unique_ptr<TestDoc>> docs;
    std::vector<std::unique_ptr<SegmentBase>> built;
    std::vector<std::unique_ptr<Segment>> opened;
    std::vector<segment::Segment*> segs;
    std::vector<segment::Bitmap> dropped(3);
    std::vector<const segment::Bitmap*> drops;
    int next = 0;
    for (std::size_t s = 0; s < 3; ++s) {
      std::vector<TestDoc*> raw;
      for (int i = 0; i < 40; ++i) {
        auto d = MakeDoc(next++, false);
        if (i % 2 == 0) d->Add("multi", "first", kStore, {}, {0}).Add("multi", "", kStore, {}, {1, 7});
        if (i % 7 == 0) {
          std::string noise(3000, ' ');
          for (char& ch : noise) ch = static_cast<char>(rng());
          d->Add("noise", noise, kStore, {});
        }
        raw.push_back(d.get());
        docs.push_back(std::move(d));
        if (c.drop_every == 1 ? i % 2 == 1 : i % c.drop_every == 0) dropped[s].add(static_cast<std::uint32_t>(i));
      }
      built.push_back(Build(raw));
      ASSERT_NE(built.back(), nullptr);
      const std::string p = dir.path() / fmt::format("in{}.dru", s);
      if (c.merged_inputs) {
        // A merge of the batch with every eleventh document deleted, its
        // records rebuilt.
        segment::Bitmap pre;
        for (std::uint32_t k = 0; k < 40; k += 11) pre.add(k);
        const std::string rebuilt = merge({built.back().get()}, {&pre}, p, false);
        ASSERT_FALSE(rebuilt.empty());
        dropped[s] = segment::Bitmap();
        for (std::uint32_t k = 0; k < 40 - 4; k += static_cast<std::uint32_t>(c.drop_every)) dropped[s].add(k);
      } else if (c.from_files) {
        ASSERT_TRUE(built.back()->Persist(p));
      }
      segs.push_back(c.from_files ? OpenInto(p, opened) : built.back().get());
      ASSERT_NE(segs.back(), nullptr);
      drops.push_back(&dropped[s]);
    }
    const std::string copied = merge(segs, drops, dir.path() / "copied.dru", true);
    const std::string rebuilt = merge(segs, drops, dir.path() / "rebuilt.dru", false);
    ASSERT_FALSE(copied.empty());
    EXPECT_TRUE(copied == rebuilt) << copied.size() << " bytes against " << rebuilt.size();
    auto merged = Open(dir.path() / "copied.dru");
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_TRUE((*merged)->Verify());
  }
}

// A merge whose output spans several of its intermediate syncs (stored
// values that do not compress, some megabytes of them) writes the same file
// a single write would: it opens, its checksum holds, and it reads back
// every document.
TEST(MergeTest, OutputLargerThanTheSyncStepReadsBack) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::unique_ptr<TestDoc>>> docs(2);
  std::vector<std::unique_ptr<SegmentBase>> built;
  for (std::size_t s = 0; s < docs.size(); ++s) {
    std::vector<TestDoc*> in;
    for (int d = 0; d < 3; ++d) {
      auto doc = std::make_unique<TestDoc>(fmt::format("big{}-{}", s, d));
      std::string value(1 << 20, ' ');
      for (char& c : value) c = static_cast<char>('a' + rng() % 26);
      doc->Add("body", value, kIS, {"w" + std::to_string(d)});
      in.push_back(doc.get());
      docs[s].push_back(std::move(doc));
    }
    built.push_back(Build(in));
    ASSERT_NE(built.back(), nullptr);
  }
  std::vector<segment::Segment*> segs = {built[0].get(), built[1].get()};
  std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  const std::string out = dir.path() / "big.dru";
  CountingReporter reporter;
  auto r = Merge(segs, drops, out, never.token(), &reporter);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(std::filesystem::file_size(out), std::uint64_t{5} << 20);
  EXPECT_EQ(reporter.bytes, std::filesystem::file_size(out));
  auto merged = Open(out);
  ASSERT_TRUE(merged) << merged.error().text();
  ASSERT_TRUE((*merged)->Verify());
  BruteIndex brute;
  std::vector<const TestDoc*> all;
  for (auto& seg_docs : docs) {
    for (auto& d : seg_docs) all.push_back(d.get());
  }
  brute.Add(all);
  ExpectSegmentEquals(**merged, brute);
}

TEST(MergeTest, OneHitConversion) {
  // "solo" survives once with frequency 1; "twice" once with frequency 2;
  // "located" once with locations.
  TestDoc a("a"), b("b"), c("c");
  a.Add("f", "", FieldIndexingOptions::kIndexField, {"solo", "twice", "twice"});
  a.Add("g", "", kBody, {"located"});
  b.Add("f", "", FieldIndexingOptions::kIndexField, {"solo", "twice"});
  b.Add("g", "", kBody, {"located"});
  c.Add("f", "", FieldIndexingOptions::kIndexField, {"other"});
  auto s1 = Build({&a, &b});
  auto s2 = Build({&c});
  segment::Bitmap drop;
  drop.add(1);
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  std::vector<segment::Segment*> segs = {s1.get(), s2.get()};
  std::vector<const segment::Bitmap*> drops = {&drop, nullptr};
  ASSERT_TRUE(Merge(segs, drops, dir.path() / "m.dru", never.token(), nullptr));
  // Merged in the other order the same term keeps its form.
  std::vector<segment::Segment*> segs2 = {s2.get(), s1.get()};
  std::vector<const segment::Bitmap*> drops2 = {nullptr, &drop};
  ASSERT_TRUE(Merge(segs2, drops2, dir.path() / "m2.dru", never.token(), nullptr));
  for (const char* name : {"m.dru", "m2.dru"}) {
    auto m = Open(dir.path() / name);
    ASSERT_TRUE(m);
    struct Case {
      const char* field;
      const char* term;
      bool one_hit;
      std::uint64_t norm;
    };
    for (const Case& k : {Case{"f", "solo", true, 3}, Case{"f", "twice", false, 3}, Case{"g", "located", false, 1},
                          Case{"f", "other", true, 1}}) {
      auto dict = (*m)->Dictionary(k.field);
      ASSERT_TRUE(dict);
      auto* d = static_cast<Dictionary*>(dict->get());
      auto v = d->fst()->Get(k.term);
      ASSERT_TRUE(v && v->has_value()) << k.term;
      EXPECT_EQ(IsOneHit(**v), k.one_hit) << k.term;
      auto pl = d->PostingsList(k.term, nullptr, nullptr);
      auto it = (*pl)->Iterator(true, true, true, nullptr);
      auto p = it->Next();
      ASSERT_TRUE(p && *p);
      EXPECT_EQ(static_cast<Posting*>(*p)->NormUint64(), k.norm) << k.term;
      EXPECT_EQ(*it->Next(), nullptr);
    }
    // The deleted document's own term is gone.
    EXPECT_FALSE(*(*(*m)->Dictionary("g"))->Contains("nothing"));
  }
}

TEST(MergeTest, EverythingDeletedAbortAndMissingFile) {
  TestDoc a("a"), b("b");
  a.Add("f", "", FieldIndexingOptions::kIndexField, {"x"});
  auto s1 = Build({&a});
  auto s2 = Build({&b});
  segment::Bitmap all;
  all.add(0);
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  std::vector<segment::Segment*> segs = {s1.get(), s2.get()};
  std::vector<const segment::Bitmap*> drops = {&all, &all};
  auto r = Merge(segs, drops, dir.path() / "empty.dru", never.token(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->new_doc_nums.empty());
  auto m = Open(dir.path() / "empty.dru");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->Count(), 0u);
  EXPECT_EQ((*m)->StoredIndexOffset(), 0u);
  EXPECT_EQ((*m)->Fields(), (std::vector<std::string>{"_id", "f"}));

  // A closed signal aborts with the shared error and leaves no file.
  auto stats = std::make_shared<segment::Stats>();
  vesko::CancelSource closing;
  closing.Cancel();
  std::vector<const segment::Bitmap*> none = {nullptr, nullptr};
  const std::string path = dir.path() / "aborted.dru";
  auto aborted = MergeUsing(segs, none, path, closing.token(), nullptr, stats);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Is(segment::ErrIndexClosed));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(stats->TotMergesErrors.load(), 1u);
  EXPECT_EQ(stats->TotMergesEnd.load(), 1u);

  // An existing file at the path is never overwritten.
  auto again = Merge(segs, none, dir.path() / "empty.dru", never.token(), nullptr);
  EXPECT_FALSE(again);
  EXPECT_TRUE(Open(dir.path() / "empty.dru"));
}

// A merge writes a fresh checksum over what it copies, so a damaged input
// file is refused before anything is written.
TEST(MergeTest, DamagedInputFileIsRefused) {
  TestDoc a("a"), b("b");
  a.Add("stored", "some stored value", FieldIndexingOptions::kStoreField, {});
  auto s1 = Build({&a});
  auto s2 = Build({&b});
  vesko::testing::TempDir dir;
  const std::string p1 = dir.path() / "one.dru";
  ASSERT_TRUE(s1->Persist(p1));
  auto opened = Open(p1);
  ASSERT_TRUE(opened) << opened.error().text();
  // One byte of the stored document changes in place: opening reads no
  // stored record but the first one's bounds, so the segment stays open.
  {
    std::fstream f(p1, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4);
    f.put('\x5a');
  }
  vesko::CancelSource never;
  std::vector<segment::Segment*> segs = {opened->get(), s2.get()};
  std::vector<const segment::Bitmap*> none = {nullptr, nullptr};
  auto stats = std::make_shared<segment::Stats>();
  const std::string out = dir.path() / "merged.dru";
  auto r = MergeUsing(segs, none, out, never.token(), nullptr, stats);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("merge input: segment " + p1 + ": checksum"), std::string::npos)
      << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(stats->TotMergesErrors.load(), 1u);
  EXPECT_EQ(stats->TotMergesEnd.load(), 1u);
  EXPECT_TRUE((*opened)->Close());
}

TEST(MergeTest, FieldUpdatesAndNestedRelations) {
  auto root = std::make_unique<TestDoc>("r");
  root->Add("keep", "k", kIS | FieldIndexingOptions::kDocValues, {"k"});
  root->Add("gone", "g", kIS, {"g"});
  root->Add("nostore", "n", kIS, {"n"});
  root->Add("nodv", "v", kIS | FieldIndexingOptions::kDocValues, {"v"});
  root->Add("noindex", "i", kIS, {"i"});
  root->children.push_back(std::make_unique<TestDoc>("child"));
  root->children.back()->children.push_back(std::make_unique<TestDoc>("grandchild"));
  auto other = std::make_unique<TestDoc>("o");
  other->children.push_back(std::make_unique<TestDoc>("ochild"));
  auto sb = Build({root.get(), other.get()});
  ASSERT_EQ(sb->Count(), 5u);
  using Info = korvi::UpdateFieldInfo;
  std::unordered_map<std::string, std::shared_ptr<Info>> updates = {
      {"gone", std::make_shared<Info>(Info{true, false, false, false})},
      {"nostore", std::make_shared<Info>(Info{false, true, false, false})},
      {"nodv", std::make_shared<Info>(Info{false, false, false, true})},
      {"noindex", std::make_shared<Info>(Info{false, false, true, false})},
  };
  sb->SetUpdatedFields(updates);
  // Delete the parent "o" (3): its child (4) survives without a relation.
  segment::Bitmap drop;
  drop.add(3);
  vesko::testing::TempDir dir;
  vesko::CancelSource never;
  std::vector<segment::Segment*> segs = {sb.get()};
  std::vector<const segment::Bitmap*> drops = {&drop};
  ASSERT_TRUE(Merge(segs, drops, dir.path() / "u.dru", never.token(), nullptr));
  auto m = Open(dir.path() / "u.dru");
  ASSERT_TRUE(m) << m.error().text();
  Segment& seg = **m;
  EXPECT_EQ(seg.Fields(), (std::vector<std::string>{"_id", "keep", "nodv", "noindex", "nostore"}));
  std::vector<std::string> stored;
  ASSERT_TRUE(seg.VisitStoredFields(0, [&](std::string_view f, auto, std::string_view, auto) {
    stored.emplace_back(f);
    return true;
  }));
  EXPECT_EQ(stored, (std::vector<std::string>{"_id", "keep", "nodv", "noindex"}));
  EXPECT_EQ((*seg.Dictionary("noindex"))->Cardinality(), 0);
  EXPECT_TRUE(*(*seg.Dictionary("nostore"))->Contains("n"));
  std::vector<std::string> dv;
  const std::vector<std::string> names = {"keep", "nodv"};
  ASSERT_TRUE(seg.VisitDocValues(0, names, [&](std::string_view f, std::string_view t) {
    dv.push_back(std::string(f) + "=" + std::string(t));
  }, nullptr));
  EXPECT_EQ(dv, std::vector<std::string>{"keep=k"});
  // Nested: root 0 with child 1 and grandchild 2; the orphan 3 is a root now.
  ASSERT_EQ(seg.Count(), 4u);
  EXPECT_EQ(seg.Ancestors(2, {}).size(), 3u);
  EXPECT_EQ(seg.Ancestors(3, {}).size(), 1u);
  EXPECT_EQ(seg.CountRoot(nullptr), 2u);
  EXPECT_EQ(*seg.DocID(3), "ochild");
}

}  // namespace
}  // namespace drux::v17

namespace drux::v17 {
namespace {

// Doc values moved chunk by chunk: inputs of random sizes around the
// 1024-document chunks, random deletions, documents without the field and
// with several values, merged every way, give the same file.
TEST(MergeTest, DocValueChunksMergeAlikeEveryWay) {
  std::mt19937 rng(17);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    vesko::testing::TempDir dir;
    std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;
    std::vector<std::unique_ptr<Segment>> opened;
    std::vector<std::unique_ptr<SegmentBase>> kept;
    std::vector<segment::Segment*> segs;
    const std::size_t inputs = 1 + rng() % 5;
    std::vector<segment::Bitmap> dropped(inputs);
    std::vector<const segment::Bitmap*> drops;
    int next = 0;
    for (std::size_t s = 0; s < inputs; ++s) {
      const int size = static_cast<int>(rng() % 4 == 0 ? 1 + rng() % 5 : 1 + rng() % 2600);
      auto& in = docs.emplace_back();
      std::vector<TestDoc*> raw;
      for (int i = 0; i < size; ++i, ++next) {
        auto d = std::make_unique<TestDoc>(fmt::format("r{:06}", next));
        d->Add("body", "w", kIS, {"w" + std::to_string(next % 50)});
        const unsigned k = rng() % 4;
        if (k > 0) {
          std::vector<std::string> vals;
          for (unsigned v = 0; v < k; ++v) vals.push_back("v" + std::to_string(rng() % 300));
          d->Add("cat", "", kDV, vals);
        }
        if (rng() % 3 == 0) d->Add("tag", "", kDV, {"t" + std::to_string(next % 7)});
        raw.push_back(d.get());
        in.push_back(std::move(d));
      }
      auto built = Build(raw);
      ASSERT_NE(built, nullptr);
      if (round % 2 == 0) {
        const std::string p = dir.path() / fmt::format("in{}.dru", s);
        ASSERT_TRUE(built->Persist(p));
        segs.push_back(OpenInto(p, opened));
      } else {
        segs.push_back(built.get());
        kept.push_back(std::move(built));
      }
      ASSERT_NE(segs.back(), nullptr);
      const unsigned mode = rng() % 3;
      for (int i = 0; i < size; ++i) {
        if (mode == 1 && rng() % 5 == 0) dropped[s].add(static_cast<std::uint32_t>(i));
        if (mode == 2 && i > size / 2) dropped[s].add(static_cast<std::uint32_t>(i));
      }
      drops.push_back(&dropped[s]);
    }
    ExpectEveryMergeWayAlike(segs, drops, dir.path());
  }
}

}  // namespace
}  // namespace drux::v17
