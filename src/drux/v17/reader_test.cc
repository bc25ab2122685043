/*
 * Builds segments in memory from small documents or from text found on the system, often saves and
 * reopens them, and checks what the readers give back. MakeCorpus fills documents and a
 * brute-force index side by side; BuildCorpus and PersistAndReopen turn the documents into
 * segments, and ExpectMatchesBrute compares stored fields, postings, dictionary walks and doc
 * values with the index. Other tests derive frequencies, positions or terms from the document
 * number, so the expected answer is computed beside the read. Lists, iterators and visit states
 * are often handed to the next call, so leftovers would show. Further tests damage files or
 * location bytes.
 */
#include <algorithm>
#include <bit>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/debian_paragraphs.h"
#include "drux/v17/inverted.h"
#include "drux/v17/postings.h"
#include "drux/v17/reader.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux/v17/test_build.h"
#include "drux/v17/test_docs.h"
#include <fmt/format.h>

namespace drux::v17 {
namespace {

using testing::BruteIndex;
using testing::BruteLoc;
using testing::BrutePosting;
using testing::BruteStored;
using testing::Build;
using testing::kBody;
using testing::kIS;
using testing::TestDoc;
using korvi::FieldIndexingOptions;

// Neither set carries the store flag, so fields with these options are checked through postings
// and doc values. kTagRaw adds the two skip flags for doc values, which puts a second form of them
// beside the usual one in the same segment.
constexpr std::uint32_t kTag = FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues;
constexpr std::uint32_t kTagRaw = kTag | FieldIndexingOptions::kSkipDVChunking |
                                  FieldIndexingOptions::kSkipDVCompression;

// Splits at bytes that std::isalnum refuses and lower-cases the rest: "GPL-3's" gives gpl, 3, s.
// The casts to unsigned char are required, because passing a negative char to these functions is
// undefined. In the default C locale bytes from 0x80 up are separators, so a word with an accented
// letter in UTF-8 falls into pieces.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Paragraphs of the licence texts and Debian documentation on this system.
std::vector<std::string> Paragraphs(std::size_t max) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting both lists fixes the order of the paragraphs, and with
  // it the document numbers of the corpora built from them. Both directories have to exist, as a
  // directory_iterator over a missing one throws.
  std::sort(files.begin(), files.end());
  std::vector<std::string> docs;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/doc")) {
    const auto copyright = e.path() / "copyright";
    if (std::filesystem::is_regular_file(copyright)) docs.push_back(copyright);
  }
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  std::vector<std::string> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    std::string para;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        // A paragraph without a token, such as a row of dashes, is dropped because MakeCorpus
        // takes toks.front() of what it gets, which is undefined on an empty list.
        if (!Tokens(para).empty()) out.push_back(para);
        para.clear();
        if (out.size() >= max) return out;
      } else {
        para += line;
        para += '\n';
      }
    }
    if (!Tokens(para).empty()) out.push_back(para);
    if (out.size() >= max) return out;
  }
  return out;
}

// Holds the documents through unique_ptr so that their addresses stay put while the vector grows
// or the Corpus is moved; raw pointers to them are passed to the builders. brute is the expected
// answer for the documents as they were when it was filled, so a field added later is unknown to
// it.
struct Corpus {
  std::vector<std::unique_ptr<TestDoc>> docs;
  BruteIndex brute;
};

// Document i takes its paragraph as body, and the fields tag, raw and list at strides of 3, 5 and
// 11, so that lists and doc values have gaps: documents 0 and 165 have all three, document 1 has
// just body and first. The result is smaller than n when the system has fewer paragraphs, so a
// test that depends on a size has to check it.
Corpus MakeCorpus(std::size_t n) {
  Corpus c;
  const auto paras = Paragraphs(n);
  std::vector<const TestDoc*> flat;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    auto d = std::make_unique<TestDoc>("doc" + std::to_string(i));
    auto toks = Tokens(paras[i]);
    d->Add("body", paras[i], kBody, toks);
    d->Add("first", toks.front(), kIS | FieldIndexingOptions::kDocValues, {toks.front()});
    if (i % 3 == 0) d->Add("tag", "t" + std::to_string(i % 7), kTag, {"t" + std::to_string(i % 7), "all"});
    if (i % 5 == 0) d->Add("raw", "r", kTagRaw, {"r" + std::to_string(i % 2)});
    if (i % 11 == 0) d->Add("list", "x" + std::to_string(i), FieldIndexingOptions::kStoreField, {}, {0, 2});
    flat.push_back(d.get());
    c.docs.push_back(std::move(d));
  }
  c.brute.Add(flat);
  return c;
}

std::unique_ptr<SegmentBase> BuildCorpus(const Corpus& c) {
  std::vector<TestDoc*> docs;
  for (const auto& d : c.docs) docs.push_back(d.get());
  return Build(docs);
}

// Returns null when the file does not open, which has to be checked before use. The ASSERT macros
// cannot stand in a function that returns a value, hence EXPECT and the explicit null. After a
// failed Persist the error is recorded and Open still runs.
std::unique_ptr<Segment> PersistAndReopen(SegmentBase& sb, const std::string& path) {
  auto st = sb.Persist(path);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  auto s = Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Everything a segment holds, read through the segment interfaces.
void ExpectMatchesBrute(SegmentBase& seg, const BruteIndex& brute) {
  // A failed ASSERT returns from this function alone, and the calling test goes on. The equal
  // counts are needed first, as the loops below index brute.ids and brute.stored by document
  // number.
  ASSERT_EQ(seg.Count(), brute.ids.size());
  std::vector<std::string> fields = seg.Fields();
  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    auto id = seg.DocID(d);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, brute.ids[d]);
    std::vector<BruteStored> got;
    std::string seen_id;
    ASSERT_TRUE(seg.VisitStoredFields(d, [&](std::string_view f, std::uint8_t type, std::string_view v,
                                             std::span<const std::uint64_t> aps) {
      EXPECT_EQ(type, 't');
      if (f == "_id") {
        seen_id = v;
      } else {
        got.push_back({std::string(f), std::string(v), std::vector<std::uint64_t>(aps.begin(), aps.end())});
      }
      return true;
    }));
    EXPECT_EQ(seen_id, brute.ids[d]);
    auto want = brute.stored[d];
    // The visit is expected to go by field name, with several values of one field in the order
    // they were added. A plain std::sort could swap two such values and report a difference that
    // is none.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
    EXPECT_EQ(got, want) << "doc " << d;
  }

  // Postings of every term in every field, both through Next and Advance.
  for (const auto& [field, terms] : brute.postings) {
    auto dict = seg.Dictionary(field);
    ASSERT_TRUE(dict);
    EXPECT_EQ(static_cast<std::size_t>((*dict)->Cardinality()), terms.size()) << field;
    std::unique_ptr<segment::PostingsList> list;
    std::unique_ptr<segment::PostingsIterator> it;
    for (const auto& [term, docs] : terms) {
      auto c = (*dict)->Contains(term);
      ASSERT_TRUE(c);
      EXPECT_TRUE(*c);
      // The previous term's list goes into this call, and the previous iterator into the next one,
      // so from the second term of a field on both are handed in for reuse. What a longer or a
      // one-document list left in them would surface in the comparison. After a failed call list
      // is null, since ownership has moved.
      auto pl = (*dict)->PostingsList(term, nullptr, std::move(list));
      ASSERT_TRUE(pl);
      list = std::move(*pl);
      EXPECT_EQ(list->Count(), docs.size());
      it = list->Iterator(true, true, true, std::move(it));
      std::map<std::uint64_t, BrutePosting> got;
      for (;;) {
        auto p = it->Next();
        ASSERT_TRUE(p) << p.error().text();
        if (*p == nullptr) break;
        auto* posting = static_cast<Posting*>(*p);
        BrutePosting bp{posting->Frequency(), posting->NormUint64(), {}};
        for (segment::Location* l : posting->Locations()) {
          bp.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                             std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
        }
        got[posting->Number()] = bp;
      }
      EXPECT_EQ(got, docs) << field << "/" << term;

      // Deferred, the locations read straight from their bytes as plain
      // positions wherever they are plain: one field, no array positions,
      // rising positions.
      it = list->Iterator(true, true, true, std::move(it));
      it->DeferLocations(true);
      // Kept over the whole walk without clearing, so PlainPositionsInto has to replace what the
      // posting before left there; the size check below catches leftovers.
      std::vector<korvi::TermPosition> plain;
      for (;;) {
        auto p = it->Next();
        ASSERT_TRUE(p) << p.error().text();
        if (*p == nullptr) break;
        const std::vector<BruteLoc>& want = docs.at((*p)->Number()).locs;
        // Plain means that one field holds for all locations, none has array positions, and
        // positions rise strictly from at least 1. Positions 1, 4, 9 are plain; 1, 4, 4 are not,
        // nor are 0, 3, as the first is measured against 0. A posting without locations counts as
        // plain, because the loop then leaves the initial true.
        bool want_plain = true;
        for (std::size_t i = 0; i < want.size(); ++i) {
          want_plain = want_plain && want[i].field == want[0].field && want[i].aps.empty() &&
                       want[i].pos > (i == 0 ? 0 : want[i - 1].pos);
        }
        std::string_view plain_field;
        auto r = (*p)->PlainPositionsInto(plain, &plain_field);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(*r, want_plain) << field << "/" << term << " in " << (*p)->Number();
        if (!*r) continue;
        ASSERT_EQ(plain.size(), want.size());
        if (!want.empty()) {
          EXPECT_EQ(plain_field, want[0].field);
        }
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(plain[i].Pos, want[i].pos);
          EXPECT_EQ(plain[i].Start, want[i].start);
          EXPECT_EQ(plain[i].End, want[i].end);
        }
      }

      // Advance with a stride over the same list, and Next with every third
      // document excluded, with and without frequencies.
      for (bool freqs : {false, true}) {
        it = list->Iterator(freqs, freqs, false, std::move(it));
        std::uint64_t target = 0;
        for (;;) {
          // lower_bound finds the first posting at or after target, which is what Advance must
          // land on. With postings 0, 1, 2, 3 and 7 the walk asks for 0, 3, 6 and 10 and gets 0,
          // 3, 7 and the end.
          auto want_it = docs.lower_bound(target);
          auto p = it->Advance(target);
          ASSERT_TRUE(p) << p.error().text();
          if (want_it == docs.end()) {
            EXPECT_EQ(*p, nullptr);
            break;
          }
          ASSERT_NE(*p, nullptr);
          EXPECT_EQ((*p)->Number(), want_it->first);
          if (freqs) {
            EXPECT_EQ((*p)->Frequency(), want_it->second.freq) << term << " " << want_it->first;
          }
          target = (*p)->Number() + 3;
        }
        // Excludes 0, 3, 6 and so on; both Count and the walk must leave them out. The set is
        // declared before the list and the iterator made from it, and so outlives both.
        segment::Bitmap except;
        for (std::uint64_t d = 0; d < seg.Count(); d += 3) except.add(static_cast<std::uint32_t>(d));
        auto ex = (*dict)->PostingsList(term, &except, nullptr);
        ASSERT_TRUE(ex);
        std::uint64_t want_count = 0;
        for (const auto& [d, bp] : docs) want_count += d % 3 != 0;
        EXPECT_EQ((*ex)->Count(), want_count);
        auto eit = (*ex)->Iterator(freqs, false, false, nullptr);
        for (const auto& [d, bp] : docs) {
          if (d % 3 == 0) continue;
          auto p = eit->Next();
          ASSERT_TRUE(p && *p);
          EXPECT_EQ((*p)->Number(), d);
          if (freqs) {
            EXPECT_EQ((*p)->Frequency(), bp.freq);
          }
        }
        EXPECT_EQ(*eit->Next(), nullptr);
      }

      // Deferred locations: a stride over the list that decodes the
      // locations of every other posting it lands on reads the same
      // locations as the eager walk, and leaves the others undecoded
      // without losing its place in the location stream.
      it = list->Iterator(true, true, true, std::move(it));
      it->DeferLocations(true);
      std::uint64_t target = 0;
      // landed counts the postings handed out and picks the treatment: even ones are decoded
      // through the posting, 1, 5, 9 into term vectors, and 3, 7, 11 are left undecoded. The
      // distance added below goes 1, 2, 3 and round again, so some postings are also passed over
      // without being handed out.
      for (int landed = 0;; ++landed) {
        auto p = it->Advance(target);
        ASSERT_TRUE(p) << p.error().text();
        if (*p == nullptr) break;
        const auto& want = docs.at((*p)->Number());
        EXPECT_EQ((*p)->Frequency(), want.freq);
        if (landed % 2 == 0) {
          if (!want.locs.empty()) {
            EXPECT_TRUE((*p)->Locations().empty());
          }
          // Decoding the same posting twice must give the same list, neither appended to nor read
          // from further on in the stream.
          for (int twice = 0; twice < 2; ++twice) {
            ASSERT_TRUE((*p)->DecodeLocations());
            std::vector<BruteLoc> got_locs;
            for (segment::Location* l : (*p)->Locations()) {
              got_locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                                  std::vector<std::uint64_t>(l->ArrayPositions().begin(),
                                                             l->ArrayPositions().end())});
            }
            EXPECT_EQ(got_locs, want.locs) << field << "/" << term << " doc " << (*p)->Number();
          }
        } else if (landed % 4 == 1) {
          // Straight into term vectors, over records left from before.
          std::vector<korvi::TermFieldVector> vectors(3);
          // The three old records have to be overwritten and their number adjusted: a posting with
          // one location must leave one record, with nothing of the stale name or the array
          // position 7. Comparing the whole vector checks all of this at once.
          vectors[0].Field = "stale";
          vectors[0].ArrayPositions = {7};
          ASSERT_TRUE((*p)->DecodeLocationsInto(vectors));
          std::vector<BruteLoc> got_locs;
          for (const auto& v : vectors) got_locs.push_back({v.Field, v.Pos, v.Start, v.End, v.ArrayPositions});
          EXPECT_EQ(got_locs, want.locs) << field << "/" << term << " doc " << (*p)->Number();
        }
        target = (*p)->Number() + 1 + static_cast<std::uint64_t>(landed % 3);
      }
    }
    // The dictionary walk gives every term with its document count.
    auto di = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
    // std::map compares std::string keys as unsigned bytes, the order in which the dictionary has
    // to hand out its terms. Walking both in step finds missing, extra and misplaced terms, and
    // the check against end() keeps want from being read past its last term.
    auto want = terms.begin();
    for (;;) {
      auto e = di->Next();
      ASSERT_TRUE(e);
      if (*e == nullptr) break;
      ASSERT_NE(want, terms.end());
      EXPECT_EQ((*e)->Term, want->first);
      EXPECT_EQ((*e)->Count, want->second.size());
      ++want;
    }
    EXPECT_EQ(want, terms.end());
  }

  // Doc values, one state reused across documents.
  std::vector<std::string> dv_fields = {"first", "tag", "raw", "body"};
  std::unique_ptr<segment::DocVisitState> state;
  for (std::uint64_t d = 0; d < seg.Count(); ++d) {
    std::map<std::string, std::vector<std::string>> got;
    auto st = seg.VisitDocValues(d, dv_fields, [&](std::string_view f, std::string_view t) {
      got[std::string(f)].emplace_back(t);
    }, std::move(state));
    ASSERT_TRUE(st);
    state = std::move(*st);
    std::map<std::string, std::vector<std::string>> want;
    if (auto it = brute.doc_values.find(d); it != brute.doc_values.end()) want = it->second;
    EXPECT_EQ(got, want) << "doc " << d;
  }
}

TEST(ReadTest, DifferentialOnRealText) {
  Corpus c = MakeCorpus(1500);
  ASSERT_GT(c.docs.size(), 1100u);  // more than one doc-value chunk
  auto sb = BuildCorpus(c);
  ASSERT_TRUE(sb);
  SCOPED_TRACE("in memory");
  ExpectMatchesBrute(*sb, c.brute);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "a.dru");
  ASSERT_TRUE(seg);
  SCOPED_TRACE("opened file");
  ExpectMatchesBrute(*seg, c.brute);
  EXPECT_TRUE(seg->Verify());
  EXPECT_TRUE(VerifyFile(dir.path() / "a.dru"));
  EXPECT_GT(seg->BytesRead(), 0u);
  EXPECT_EQ(seg->Data().size(), seg->Mem().size() + kFooterSize);
  EXPECT_TRUE(seg->Close());
}

// Postings lists are written straight rather than through the coders: the
// segment's bytes are the same either way, for lists of one posting (most
// of a batch's, written on a road of their own), of several and of several
// chunks, in segments of a few documents, of a batch's hundred and of
// more than one chunk of documents.
TEST(ReadTest, ListsAreWrittenStraightAsTheCodersWriteThem) {
  for (const std::size_t n : {std::size_t{7}, std::size_t{100}, std::size_t{1500}}) {
    SCOPED_TRACE(n);
    Corpus c = MakeCorpus(n);
    // A term in every document: a list of more than one chunk.
    for (auto& d : c.docs) d->Add("every", "e e", kBody, {"e", "e"});
    auto straight = BuildCorpus(c);
    ASSERT_TRUE(straight);
    // The switch outlasts the build it is set for. It is turned back before the ASSERT on the
    // coded build, because a failed ASSERT leaves the function at once and later builds would then
    // go through the coders.
    SetStraightListsForTesting(false);
    auto coded = BuildCorpus(c);
    SetStraightListsForTesting(true);
    ASSERT_TRUE(coded);
    EXPECT_EQ(straight->BytesWritten(), coded->BytesWritten());
    const std::string_view a = straight->Mem();
    const std::string_view b = coded->Mem();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "first difference at byte "
                        << std::distance(a.begin(), std::mismatch(a.begin(), a.end(), b.begin()).first);
  }
}

// Long texts: byte offsets past 16 KiB take three bytes, positions past 128
// two, and every reading path must give them back.
TEST(ReadTest, LocationsInLongTexts) {
  Corpus c;
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  std::vector<const TestDoc*> flat;
  for (int d = 0; d < 3; ++d) {
    std::vector<std::string> toks;
    std::string text;
    // The texts have 6000, 12000 and 18000 words. The factor d + 1 changes the pattern: document 0
    // cycles through the four words in order, document 1 has i * 2 % 4 and so just alpha and
    // gamma, document 2 goes alpha, delta, gamma, beta. With their spaces the words make 34,500,
    // 72,000 and 103,500 bytes, well beyond the 16,384 where a varint takes a third byte.
    for (int i = 0; i < 6000 * (d + 1); ++i) {
      toks.emplace_back(words[(i * (d + 1)) % 4]);
      text += toks.back();
      text += ' ';
    }
    auto doc = std::make_unique<TestDoc>("long" + std::to_string(d));
    doc->Add("body", text, kBody, toks);
    flat.push_back(doc.get());
    c.docs.push_back(std::move(doc));
  }
  c.brute.Add(flat);
  auto sb = BuildCorpus(c);
  ASSERT_TRUE(sb);
  ExpectMatchesBrute(*sb, c.brute);
}

// Byte offsets past 2 MiB take four bytes: the terms standing there, near
// the end of their postings and away from it, read back the same on every
// path as those of the text's start.
TEST(ReadTest, LocationsPastTwoMebibytes) {
  Corpus c;
  std::vector<const TestDoc*> flat;
  std::vector<std::string> toks = {"alpha", "beta", "alpha"};
  const std::string pad(1000, 'p');
  // 2200 words of 1000 bytes put the words after them past 2,200,000 bytes, above 2^21 =
  // 2,097,152, where seven bits per byte first need a fourth byte. alpha and beta stand on both
  // sides of the padding and so mix short and long offsets in one posting; gamma has a single, far
  // location.
  for (int i = 0; i < 2200; ++i) toks.push_back(pad);
  for (const char* w : {"alpha", "beta", "alpha", "beta", "gamma"}) toks.emplace_back(w);
  auto doc = std::make_unique<TestDoc>("far");
  doc->Add("body", "far", kBody, toks);
  flat.push_back(doc.get());
  c.docs.push_back(std::move(doc));
  c.brute.Add(flat);
  ASSERT_GT(c.brute.postings.at("body").at("gamma").begin()->second.locs[0].start, std::uint64_t{1} << 21);
  auto sb = BuildCorpus(c);
  ASSERT_TRUE(sb);
  ExpectMatchesBrute(*sb, c.brute);
}

TEST(ReadTest, ConcurrentReadersShareOneDictionaryLoad) {
  Corpus c = MakeCorpus(200);
  auto sb = BuildCorpus(c);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "c.dru");
  ASSERT_TRUE(seg);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto d = seg->Dictionary("body");
        if (!d) {
          ++failures;
          continue;
        }
        for (const auto& [term, docs] : c.brute.postings.at("body")) {
          auto pl = (*d)->PostingsList(term, nullptr, nullptr);
          if (!pl || (*pl)->Count() != docs.size()) ++failures;
          if (round > 0) break;
        }
        std::string scratch;
        (void)seg->VisitStoredFields(static_cast<std::uint64_t>(round), [&](auto, auto, std::string_view v, auto) {
          scratch.assign(v);
          return true;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ReadTest, AdvanceAcrossChunksAndExceptSets) {
  // 3072 documents of which 0 to 2999 hold "t" with frequency i % 5 + 1:
  // the term's chunks hold 1024 documents.
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (int i = 0; i < 3072; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:05}", i));
    // Repeating the token sets the frequency. As it is the field's whole content, the norm value
    // checked below is the same number: document 2501 has 2501 % 5 + 1 = 2 for both. The last 72
    // documents lack the field, so the segment goes on after the term's last posting.
    if (i < 3000) d->Add("f", "", FieldIndexingOptions::kIndexField, std::vector<std::string>(i % 5 + 1, "t"));
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "s.dru");
  for (SegmentBase* s : {static_cast<SegmentBase*>(sb.get()), static_cast<SegmentBase*>(seg.get())}) {
    auto dict = s->Dictionary("f");
    ASSERT_TRUE(dict);
    segment::Bitmap except;
    except.add(1);
    except.add(2500);
    struct Case {
      const segment::Bitmap* except;
      std::vector<std::pair<bool, std::uint64_t>> steps;  // (advance?, target) ; Next when false
      std::vector<std::uint64_t> want;                      // docs handed out
      std::uint64_t count;
    };
    // In the second case Advance(2500) goes on to 2501, as 2500 is excluded. In the third, Next
    // gives 0 and then 2, Advance(1500) gives 1500, and Advance(10), a target already passed,
    // gives the next posting, 1501, and does not go back. In the last, the target lies past the
    // end, and the Next after it must stay at the end as well.
    const Case cases[] = {
        {nullptr, {{true, 2500}, {false, 0}, {true, 2998}, {false, 0}, {false, 0}}, {2500, 2501, 2998, 2999}, 3000},
        {&except, {{true, 2500}}, {2501}, 2998},
        {&except, {{false, 0}, {false, 0}, {true, 1500}, {true, 10}}, {0, 2, 1500, 1501}, 2998},
        {nullptr, {{true, 5000}, {false, 0}}, {}, 3000},
    };
    for (const Case& c : cases) {
      auto pl = (*dict)->PostingsList("t", c.except, nullptr);
      ASSERT_TRUE(pl);
      EXPECT_EQ((*pl)->Count(), c.count);
      for (bool freqs : {false, true}) {
        auto it = (*pl)->Iterator(freqs, false, false, nullptr);
        std::vector<std::uint64_t> got;
        for (auto [adv, target] : c.steps) {
          auto p = adv ? it->Advance(target) : it->Next();
          ASSERT_TRUE(p) << p.error().text();
          // A null step is not recorded but the remaining steps still run, so an iterator that
          // handed out a posting after its end would add to got.
          if (*p == nullptr) continue;
          got.push_back((*p)->Number());
          if (freqs) {
            EXPECT_EQ((*p)->Frequency(), (*p)->Number() % 5 + 1);
            EXPECT_EQ(static_cast<Posting*>(*p)->NormUint64(), (*p)->Number() % 5 + 1);
          }
        }
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

// Iterators are made in the storage of dropped ones: one left mid-walk, on
// a narrowed set and past several chunks, leaves nothing behind for the next.
TEST(ReadTest, IteratorInAReusedPlaceStartsAfresh) {
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (int i = 0; i < 3072; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:05}", i));
    d->Add("f", "", FieldIndexingOptions::kIndexField, std::vector<std::string>(i % 3 + 1, "t"));
    if (i % 7 == 0) d->Add("g", "", FieldIndexingOptions::kIndexField, std::vector<std::string>(i % 4 + 1, "u"));
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  auto f = sb->Dictionary("f");
  auto g = sb->Dictionary("g");
  ASSERT_TRUE(f && g);
  segment::Bitmap except;
  // With the even documents out, the live ones are odd. The narrowed set 1, 7, 13 and so on lies
  // within them, and its first member from 2000 on is 1 + 6 * 334 = 2005, whose frequency is 2005
  // % 3 + 1 = 2.
  for (std::uint32_t i = 0; i < 3072; i += 2) except.add(i);
  auto pt = (*f)->PostingsList("t", &except, nullptr);
  auto pu = (*g)->PostingsList("u", nullptr, nullptr);
  ASSERT_TRUE(pt && pu);
  const void* first = nullptr;
  for (int round = 0; round < 3; ++round) {
    {
      auto it = (*pt)->Iterator(true, true, false, nullptr);
      segment::Bitmap narrowed;
      for (std::uint32_t i = 1; i < 3072; i += 6) narrowed.add(i);
      dynamic_cast<segment::OptimizablePostingsIterator&>(*it).ReplaceActual(&narrowed);
      auto p = it->Advance(2000);
      ASSERT_TRUE(p && *p != nullptr);
      EXPECT_EQ((*p)->Number(), 2005u);
      EXPECT_EQ((*p)->Frequency(), 2005u % 3 + 1);
      // The address is kept as a void pointer for comparison and is not followed once the iterator
      // is dropped. The test expects Iterator to put the next one in the same place; if it did
      // not, the walk over "u" would say nothing about reuse.
      if (round == 0) first = it.get();
    }
    auto it = (*pu)->Iterator(true, true, false, nullptr);
    EXPECT_EQ(static_cast<const void*>(it.get()), first);  // the dropped one's place
    std::uint64_t want = 0;
    for (;;) {
      auto p = it->Next();
      ASSERT_TRUE(p) << p.error().text();
      if (*p == nullptr) break;
      ASSERT_EQ((*p)->Number(), want);
      EXPECT_EQ((*p)->Frequency(), want % 4 + 1);
      want += 7;
    }
    EXPECT_EQ(want, 3073u);  // every seventh document up to 3066
  }
}

// Random walks of Next and Advance, short hops inside a decoded block and
// long jumps across chunks, over dense and sparse stretches of a list with
// and without excluded documents: every posting handed out carries its
// own frequency, norm and locations, so the data of the postings passed
// over was skipped exactly.
TEST(ReadTest, RandomWalksKeepFrequenciesAndLocationsInStep) {
  // The sequence of std::mt19937 is laid down by the standard and is used here without a
  // distribution, so documents, sets and walks repeat from run to run. An extra draw anywhere
  // shifts the ones after it.
  std::mt19937 rng(20261215);
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<std::uint64_t> holders;
  for (int i = 0; i < 5000; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:05}", i));
    // Dense at first, then sparse, then dense again.
    const bool holds = i < 1800 ? rng() % 4 != 0 : i < 3200 ? rng() % 40 == 0 : rng() % 3 != 0;
    if (holds) {
      d->Add("f", "", FieldIndexingOptions::kIndexField | FieldIndexingOptions::kIncludeTermVectors,
             std::vector<std::string>(i % 5 + 1, "t"));
      holders.push_back(static_cast<std::uint64_t>(i));
    }
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  auto dict = sb->Dictionary("f");
  ASSERT_TRUE(dict);
  segment::Bitmap except;
  for (std::uint64_t h : holders) {
    if (rng() % 9 == 0) except.add(static_cast<std::uint32_t>(h));
  }
  // A narrowed walk visits a subset of the live postings only, as a
  // conjunction of terms narrows each of its members to the documents all
  // of them hold.
  segment::Bitmap narrowed;
  for (std::uint64_t h : holders) {
    if (!except.contains(static_cast<std::uint32_t>(h)) && rng() % 3 == 0) narrowed.add(static_cast<std::uint32_t>(h));
  }
  // The narrowed set is handed over either as a copy or shared.
  const auto shared_narrowed = std::make_shared<const segment::Bitmap>(narrowed);
  for (int mode = 0; mode < 3; ++mode) {
    const segment::Bitmap* ex = mode == 0 ? nullptr : &except;
    std::vector<std::uint64_t> live;
    for (std::uint64_t h : holders) {
      if (mode == 2 ? narrowed.contains(static_cast<std::uint32_t>(h))
                    : ex == nullptr || !ex->contains(static_cast<std::uint32_t>(h))) {
        live.push_back(h);
      }
    }
    auto pl = (*dict)->PostingsList("t", ex, nullptr);
    ASSERT_TRUE(pl);
    for (int walk = 0; walk < 40; ++walk) {
      SCOPED_TRACE(fmt::format("mode {} walk {}", mode, walk));
      // With and without locations: their data is stepped over too.
      const bool with_locs = walk % 2 == 0;
      auto it = (*pl)->Iterator(true, true, with_locs, nullptr);
      if (mode == 2) {
        auto* opt = dynamic_cast<segment::OptimizablePostingsIterator*>(it.get());
        ASSERT_NE(opt, nullptr);
        // Of each six walks, 0 and 1 hand the set over by pointer, 2 and 3 shared, 4 and 5 as
        // known to lie within the live postings. The last way needs narrowed to be free of
        // excluded documents, which the loop that fills it takes care of. Going by pairs runs each
        // way with locations (even walks) and without.
        if (walk % 6 < 2) {
          opt->ReplaceActual(&narrowed);
        } else if (walk % 6 < 4) {
          opt->ReplaceActualShared(shared_narrowed);
        } else {
          // The narrowed set lies within the live postings.
          opt->ReplaceActualWithin(shared_narrowed);
        }
      }
      std::uint64_t at = 0;  // the next document the walk may hand out
      for (int step = 0; step < 300; ++step) {
        std::uint64_t target = at;
        // Kind 0 is a Next, for which target keeps the value of at, so one lower_bound gives the
        // expected document for both calls. The other kinds advance by up to 7, 199 and 2499; an
        // offset of 0 asks for the very next posting and must act as Next does.
        const unsigned kind = rng() % 4;
        if (kind == 1) target = at + rng() % 8;
        if (kind == 2) target = at + rng() % 200;
        if (kind == 3) target = at + rng() % 2500;
        // The later walks step with the calls that also hand out the
        // posting's values, which must be the posting's own.
        const bool values = walk >= 20;
        segment::PostingValues v;
        auto p = values ? (kind == 0 ? it->NextValues(&v) : it->AdvanceValues(target, &v))
                        : (kind == 0 ? it->Next() : it->Advance(target));
        ASSERT_TRUE(p) << p.error().text();
        if (values && *p != nullptr) {
          EXPECT_EQ(v.number, (*p)->Number());
          EXPECT_EQ(v.freq, (*p)->Frequency());
          EXPECT_EQ(v.norm, (*p)->Norm());
          korvi::PendingTermVectors pending;
          EXPECT_EQ(v.has_pending, (*p)->PendingLocations(&pending));
          EXPECT_EQ(v.bytes_after, it->BytesRead());
        }
        auto want = std::lower_bound(live.begin(), live.end(), target);
        if (want == live.end()) {
          EXPECT_EQ(*p, nullptr);
          break;
        }
        ASSERT_NE(*p, nullptr);
        const std::uint64_t n = (*p)->Number();
        ASSERT_EQ(n, *want);
        EXPECT_EQ((*p)->Frequency(), n % 5 + 1);
        EXPECT_EQ(static_cast<Posting*>(*p)->NormUint64(), n % 5 + 1);
        const auto locs = (*p)->Locations();
        // The count is asserted before the loop indexes by it. Positions start again at 1 in each
        // document, so location data read from a posting that was passed over shows as a wrong
        // count or as a run that does not start at 1.
        ASSERT_EQ(locs.size(), with_locs ? n % 5 + 1 : 0);
        for (std::size_t k = 0; k < locs.size(); ++k) EXPECT_EQ(locs[k]->Pos(), k + 1);
        at = n + 1;
      }
    }
  }
}

// A replaced set may name documents outside the term's postings, as a
// set built for other terms does: only the postings in it are handed out,
// each with its own data, and the walk ends. Terms of one posting (an id)
// and of many, by Next and by Advance, copied and shared.
TEST(ReadTest, ReplacedSetBeyondThePostingsHandsOutOnlyStoredOnes) {
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (int i = 0; i < 400; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:05}", i));
    // The term holds 1, 5, 9 and so on, the set below the multiples of 3; they share 9, 21, 33 up
    // to 393. On the way to 9 the walk passes 1 and 5, with 2 and 3 occurrences, and must skip
    // those five locations to find the one that belongs to 9.
    if (i % 4 == 1) {
      d->Add("f", "", FieldIndexingOptions::kIndexField | FieldIndexingOptions::kIncludeTermVectors,
             std::vector<std::string>(i % 3 + 1, "t"));
    }
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  ASSERT_NE(sb, nullptr);
  segment::Bitmap third;
  for (std::uint32_t i = 0; i < 400; i += 3) third.add(i);
  struct Case {
    std::string field, term;
    std::vector<std::uint64_t> postings;
  };
  // 123 is a multiple of 3 and 124 is not, so the first id term must give its one document and the
  // second nothing at all. The number in the id is also the document number, since the documents
  // are built in that order.
  std::vector<Case> cases = {{"_id", "d00123", {123}}, {"_id", "d00124", {124}}, {"f", "t", {}}};
  for (std::uint64_t i = 1; i < 400; i += 4) cases[2].postings.push_back(i);
  const auto shared = std::make_shared<const segment::Bitmap>(third);
  for (const Case& c : cases) {
    auto dict = sb->Dictionary(c.field);
    ASSERT_TRUE(dict);
    auto pl = (*dict)->PostingsList(c.term, nullptr, nullptr);
    ASSERT_TRUE(pl);
    std::vector<std::uint64_t> want;
    for (std::uint64_t p : c.postings) {
      if (third.contains(static_cast<std::uint32_t>(p))) want.push_back(p);
    }
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(fmt::format("term {} mode {}", c.term, mode));
      const bool locs = c.field == "f";
      auto it = (*pl)->Iterator(true, true, locs, nullptr);
      auto* opt = dynamic_cast<segment::OptimizablePostingsIterator*>(it.get());
      ASSERT_NE(opt, nullptr);
      if (mode < 2) {
        opt->ReplaceActual(&third);
      } else {
        opt->ReplaceActualShared(shared);
      }
      std::vector<std::uint64_t> got;
      std::uint64_t at = 0;
      // Limits the walk to 401 steps, more than there are documents, so an iterator that fails to
      // end makes the comparison fail instead of running on.
      for (std::size_t step = 0; step <= 400; ++step) {
        auto p = mode % 2 == 0 ? it->Next() : it->Advance(at);
        ASSERT_TRUE(p) << p.error().text();
        if (*p == nullptr) break;
        got.push_back((*p)->Number());
        if (locs) {
          EXPECT_EQ((*p)->Frequency(), (*p)->Number() % 3 + 1);
          EXPECT_EQ((*p)->Locations().size(), (*p)->Number() % 3 + 1);
        }
        at = (*p)->Number() + 2;
      }
      if (mode % 2 == 1) {
        std::vector<std::uint64_t> hops;
        std::uint64_t t = 0;
        for (std::uint64_t w : want) {
          if (w < t) continue;
          hops.push_back(w);
          t = w + 2;
        }
        EXPECT_EQ(got, hops);
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Room for a document's encoded occurrences is made from the array
// positions of its fields. An occurrence carrying more than its field
// reports, which analysis never makes, fails the build instead of being
// dropped or overrunning its list's room.
TEST(ReadTest, OccurrenceBeyondItsRoomFailsTheBuild) {
  TestDoc d("a");
  d.Add("body", "x y", kBody, {"x", "y"});
  static const std::vector<std::uint64_t> kMany(40, 1ull << 60);
  // fields().back() is body, the field added last. Its occurrences are changed after the field was
  // made, so the 40 array positions, nine varint bytes apiece for 1 << 60, are not among those the
  // room is made for.
  korvi::TokenFrequencies* tfs = d.fields().back()->AnalyzedTokenFrequencies();
  for (korvi::TokenFreq& tf : *tfs) tf.Locations[0]->ArrayPositions = kMany;
  std::vector<korvi::Document*> in = {&d};
  auto r = New(in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("did not fit the room made for its postings list"), std::string::npos)
      << r.error().text();
}

TEST(ReadTest, OneHitLists) {
  TestDoc d0("a");
  // The segment has one document, number 0, while the lists below name 5 and 3: the value itself
  // holds the document and the norm, so Read must get the posting from its bits and not from the
  // segment's documents.
  auto sb = Build({&d0});
  PostingsList list;
  // Bit 63 set, 7 in bits 31-61, 5 in bits 0-30; and the norm value 0.
  struct Case {
    std::uint64_t value;
    std::uint64_t doc, norm;
  };
  for (const Case& c : {Case{(std::uint64_t{1} << 63) | (7ull << 31) | 5, 5, 7}, Case{EncodeOneHit(3, 0), 3, 0}}) {
    ASSERT_TRUE(list.Read(sb.get(), c.value, nullptr));
    EXPECT_EQ(list.Count(), 1u);
    auto it = list.Iterator(true, false, false, nullptr);
    auto* opt = dynamic_cast<segment::OptimizablePostingsIterator*>(it.get());
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->DocNum1Hit(), (std::pair<std::uint64_t, bool>{c.doc, true}));
    auto p = it->Next();
    ASSERT_TRUE(p);
    ASSERT_NE(*p, nullptr);  // a norm value of 0 does not hide the posting
    EXPECT_EQ((*p)->Number(), c.doc);
    EXPECT_EQ((*p)->Frequency(), 1u);
    EXPECT_EQ(static_cast<Posting*>(*p)->NormUint64(), c.norm);
    EXPECT_EQ(opt->DocNum1Hit(), (std::pair<std::uint64_t, bool>{0, false}));
    EXPECT_EQ(*it->Next(), nullptr);

    // Advance beyond the document, then Next: nothing.
    it = list.Iterator(true, false, false, std::move(it));
    EXPECT_EQ(*it->Advance(c.doc + 1), nullptr);
    EXPECT_EQ(*it->Next(), nullptr);

    segment::Bitmap except;
    except.add(static_cast<std::uint32_t>(c.doc));
    ASSERT_TRUE(list.Read(sb.get(), c.value, &except));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(*list.Iterator(true, false, false, nullptr)->Next(), nullptr);
    segment::Bitmap all;
    // OrInto works from the list's own posting and leaves the exclusion out: Count is 0 here, yet
    // the document is added.
    list.OrInto(all);
    EXPECT_TRUE(all.contains(static_cast<std::uint32_t>(c.doc)));
  }
  EXPECT_EQ(Posting().Norm(), std::numeric_limits<double>::infinity());
}

TEST(ReadTest, DictionaryLookups) {
  TestDoc a("a"), b("b"), c("c");
  a.Add("f", "", FieldIndexingOptions::kIndexField, {"apple", "banana"});
  b.Add("f", "", FieldIndexingOptions::kIndexField, {"apple", "cherry"});
  c.Add("g", "", FieldIndexingOptions::kStoreField, {});
  auto sb = Build({&a, &b, &c});

  // A field the segment does not hold, and one without terms.
  for (const char* name : {"nope", "g"}) {
    auto d = sb->Dictionary(name);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->Cardinality(), 0);
    // The outer star unwraps the Result; without it the check would look at whether the lookup
    // succeeded, not at its answer. An unknown field yields an empty dictionary rather than an
    // error, so lookups on it need no special case.
    EXPECT_FALSE(*(*d)->Contains("apple"));
    auto pl = (*d)->PostingsList("apple", nullptr, nullptr);
    ASSERT_TRUE(pl);
    EXPECT_EQ((*pl)->Count(), 0u);
    EXPECT_EQ(*(*pl)->Iterator(true, true, true, nullptr)->Next(), nullptr);
    EXPECT_EQ(*(*d)->AutomatonIterator(nullptr, nullptr, nullptr)->Next(), nullptr);
  }

  auto d = sb->Dictionary("f");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Cardinality(), 3);
  // A missing term re-initialises the list given for reuse.
  auto pl = (*d)->PostingsList("apple", nullptr, nullptr);
  segment::PostingsList* kept = pl->get();
  segment::Bitmap except;
  except.add(1);
  pl = (*d)->PostingsList("zzz", &except, std::move(*pl));
  EXPECT_EQ(pl->get(), kept);
  EXPECT_EQ((*pl)->Count(), 0u);

  auto walk = [&](const segment::Automaton* aut, const std::string* s, const std::string* e, bool omit) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto* oc = dynamic_cast<segment::OmitCountDictionary*>(d->get());
    auto it = omit ? oc->AutomatonIteratorOmitCount(aut, s, e) : (*d)->AutomatonIterator(aut, s, e);
    for (;;) {
      auto n = it->Next();
      EXPECT_TRUE(n);
      if (!n || *n == nullptr) break;
      out.emplace_back((*n)->Term, (*n)->Count);
    }
    return out;
  };
  using V = std::vector<std::pair<std::string, std::uint64_t>>;
  // Bounds are plain strings in byte order, not prefixes: cherry sorts after "c", so the range
  // from b to c holds banana alone. A start after the end and a start behind the last term give
  // empty walks, not errors. With the counts left out, the terms come back with a count of 0.
  const std::string b_key = "b", c_key = "c", z_key = "z";
  EXPECT_EQ(walk(nullptr, nullptr, nullptr, false), (V{{"apple", 2}, {"banana", 1}, {"cherry", 1}}));
  EXPECT_EQ(walk(nullptr, &b_key, &c_key, false), (V{{"banana", 1}}));
  EXPECT_EQ(walk(nullptr, &c_key, &b_key, false), V{});
  EXPECT_EQ(walk(nullptr, &z_key, nullptr, false), V{});
  EXPECT_EQ(walk(nullptr, nullptr, nullptr, true), (V{{"apple", 0}, {"banana", 0}, {"cherry", 0}}));

  // An automaton of the segment interface: terms starting with "b" or "c".
  class Prefix final : public segment::Automaton {
   public:
    int Start() const override { return 0; }
    // State 0 is the start, 1 a matched prefix and 2 a dead end; 1 and 2 lead back to themselves.
    // "banana" goes to 1 on its first byte and stays there; "apple" goes to 2, where CanMatch is
    // false, so a walk need not follow that branch further.
    int Accept(int s, std::uint8_t b) const override { return s == 0 ? (b == 'b' || b == 'c' ? 1 : 2) : s; }
    bool IsMatch(int s) const override { return s == 1; }
    bool CanMatch(int s) const override { return s != 2; }
    bool WillAlwaysMatch(int s) const override { return s == 1; }
  } prefix;
  EXPECT_EQ(walk(&prefix, nullptr, nullptr, false), (V{{"banana", 1}, {"cherry", 1}}));
  EXPECT_EQ(walk(&prefix, nullptr, &c_key, false), (V{{"banana", 1}}));

  // DocNumbers through the _id dictionary.
  const std::vector<std::string> ids = {"b", "nope", "zzz", "a"};
  auto nums = sb->DocNumbers(ids);
  ASSERT_TRUE(nums);
  EXPECT_EQ(nums->toString(), "{0,1}");
  EXPECT_TRUE(sb->DocNumbers(std::vector<std::string>{})->isEmpty());
  EXPECT_EQ(*sb->DocID(3), "");
  // Copied into a string, to be compared after the prefetches. These are also given numbers past
  // the last document, 3 and 1 << 40, which must neither fail nor change what DocID returns.
  const std::string second(*sb->DocID(1));
  for (int stage : {0, 1}) {
    for (std::uint64_t d : {0ull, 1ull, 3ull, 1ull << 40}) sb->PrefetchDocID(d, stage);
  }
  EXPECT_EQ(*sb->DocID(1), second);
  EXPECT_TRUE(sb->VisitStoredFields(3, [](auto...) {
    ADD_FAILURE();
    return true;
  }));
  int calls = 0;
  // Document 2 has its id and the stored field g. A callback returning false ends the visit after
  // the first of them, and that still counts as success.
  EXPECT_TRUE(sb->VisitStoredFields(2, [&](auto...) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(ReadTest, DocValueChunks) {
  // Documents 3 and 5 of a chunk where only 5 has values; 1025 documents so
  // that document 1024 lies in chunk 1.
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (int i = 0; i < 1025; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:04}", i));
    if (i == 5) d->Add("dv", "", kTag, {"beta", "alpha"});
    if (i == 10 || i == 1024) d->Add("dv", "", kTag, {"x" + std::to_string(i)});
    if (i == 7) d->Add("raw", "", kTagRaw, {"seven"});
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "dv.dru");
  auto fields = seg->VisitableDocValueFields();
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"dv", "raw"}));

  std::unique_ptr<segment::DocVisitState> state;
  // Passes one state through successive visits, so the expectations below depend on the order of
  // the calls: the chunk that one visit loaded decides whether the next has to read.
  auto visit = [&](std::uint64_t doc, std::vector<std::string> names) {
    std::vector<std::string> got;
    auto st = seg->VisitDocValues(doc, names, [&](std::string_view f, std::string_view t) {
      got.push_back(std::string(f) + ":" + std::string(t));
    }, std::move(state));
    EXPECT_TRUE(st);
    state = std::move(*st);
    return got;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(visit(3, {"dv", "raw", "nope"}), V{});
  EXPECT_EQ(visit(5, {"dv", "raw"}), (V{"dv:alpha", "dv:beta"}));
  EXPECT_EQ(visit(5, {"dv", "raw"}), (V{"dv:alpha", "dv:beta"}));
  EXPECT_EQ(state->BytesRead(), 0u);  // chunk already loaded
  // 1024 is the first document of the second chunk, so dv has to load again, which the byte count
  // then shows. Going back to 10 makes the same state return to the first chunk.
  EXPECT_EQ(visit(1024, {"raw", "dv"}), V{"dv:x1024"});
  EXPECT_GT(state->BytesRead(), 0u);
  EXPECT_EQ(visit(10, {"dv", "raw"}), V{"dv:x10"});
  EXPECT_EQ(visit(7, {"dv", "raw"}), V{"raw:seven"});
  // A state belongs to the names of its first use on a segment.
  state.reset();
  // Document 5 does have dv values. The state was set up with raw alone, though, so asking it for
  // dv gives nothing and no error; a caller that turns to a field not named at first has to begin
  // with a new state.
  EXPECT_EQ(visit(5, {"raw"}), V{});
  EXPECT_EQ(visit(5, {"dv"}), V{});
  // Another segment resets the state.
  auto st = sb->VisitDocValues(5, std::vector<std::string>{"dv"}, [](auto, auto) {}, std::move(state));
  ASSERT_TRUE(st);
}

TEST(ReadTest, DocValueLookupsInAnyOrder) {
  // Two chunks; "dv" on every third document, "dv2" on every fifth, so that
  // lookups skip documents, land on documents without values and go back.
  // The "dv" terms have all lengths around the eight bytes the separators
  // are looked for at a time, and bytes next to the separator's value.
  constexpr int kDocs = 1100;
  std::vector<std::unique_ptr<TestDoc>> docs;
  // The b term has 1 to 19 bytes, the c term 3 to 13. The filler byte 0x80 + doc % 127 runs from
  // 0x80 to 0xfe and so comes next to the separator 0xff without being it, which would split the
  // term in two. Document 3 gives a3, then b with three bytes 0x83, then c, 0xfe, qqq, 0x7f.
  auto dv_terms = [](std::uint64_t doc) {
    std::vector<std::string> terms = {fmt::format("a{}", doc),
                                      "b" + std::string(doc % 19, static_cast<char>(0x80 + doc % 127)),
                                      fmt::format("c\xfe{}\x7f", std::string(doc % 11, 'q'))};
    std::sort(terms.begin(), terms.end());
    return terms;
  };
  auto want_of = [&](std::uint64_t doc, const std::vector<std::string>& names) {
    std::vector<std::string> want;
    for (const std::string& name : names) {
      if (name == "dv" && doc % 3 == 0) {
        for (const std::string& t : dv_terms(doc)) want.push_back("dv:" + t);
      }
      if (name == "dv2" && doc % 5 == 0) want.push_back(fmt::format("dv2:b{}", doc));
    }
    return want;
  };
  for (int i = 0; i < kDocs; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{:04}", i));
    if (i % 3 == 0) d->Add("dv", "", kTag, dv_terms(static_cast<std::uint64_t>(i)));
    if (i % 5 == 0) d->Add("dv2", "", kTag, {fmt::format("b{}", i)});
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "order.dru");
  ASSERT_TRUE(seg);

  std::vector<std::uint64_t> ascending(kDocs);
  for (int i = 0; i < kDocs; ++i) ascending[i] = static_cast<std::uint64_t>(i);
  std::vector<std::uint64_t> sparse;
  for (std::uint64_t d = 0; d < kDocs; d += 7) sparse.push_back(d);
  std::vector<std::uint64_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::uint64_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  // Runs of neighbours, each run starting before the last one ended.
  std::vector<std::uint64_t> stepping;
  // Runs of 20 start 15 apart, so a new run goes back five documents: 0 to 19, then 15 to 34. The
  // run from 1005 to 1024 enters the second chunk, and the next, from 1020, returns to the first
  // before crossing again.
  for (std::uint64_t start = 0; start + 20 < kDocs; start += 15) {
    for (std::uint64_t d = start; d < start + 20; ++d) stepping.push_back(d);
  }
  struct Case {
    const char* name;
    const std::vector<std::uint64_t>* order;
  };
  const Case cases[] = {{"ascending", &ascending},   {"every seventh", &sparse}, {"descending", &descending},
                        {"shuffled", &shuffled},     {"overlapping runs", &stepping}};
  // The names change between documents too: same length, other order or
  // other field; each visit follows the names it is given.
  const std::vector<std::vector<std::string>> name_lists = {{"dv", "dv2"}, {"dv2", "dv"}, {"dv", "nope"}, {"dv2"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<segment::DocVisitState> state;
    std::size_t n = 0;
    for (std::uint64_t doc : *tc.order) {
      // The list changes after three visits. The first one names both fields that hold values,
      // which matters because a state is bound to the names of its first use, as DocValueChunks
      // shows; starting an order with {dv2} would leave dv empty for the rest of it.
      std::vector<std::string> names = name_lists[(n++ / 3) % name_lists.size()];
      std::vector<std::string> got;
      auto st = seg->VisitDocValues(doc, names, [&](std::string_view f, std::string_view t) {
        got.push_back(std::string(f) + ":" + std::string(t));
      }, std::move(state));
      ASSERT_TRUE(st) << st.error().text();
      state = std::move(*st);
      ASSERT_EQ(got, want_of(doc, names)) << "doc " << doc << " names " << fmt::format("{}", fmt::join(names, ","));
    }
  }
}

TEST(ReadTest, DocValuesThatDoNotDecompressAreErrors) {
  TestDoc a("a");
  a.Add("dv", "", kTag, {"alpha", "beta"});
  auto sb = Build({&a});
  vesko::testing::TempDir dir;
  const std::string path = dir.path() / "bad.dru";
  ASSERT_TRUE(sb->Persist(path));
  std::string bytes = *vesko::ReadFile(path);
  // The chunk's Snappy block: its length varint and literal tag stand right
  // before the values; claim a longer output than the block holds.
  const std::size_t at = bytes.find(std::string("alpha\xff" "beta\xff", 11));
  // The search literal is split after \xff because a hex escape takes in as many hex digits as
  // follow, and the b and e of beta are such digits. The search has to succeed, or at - 2 would be
  // an index far outside the string.
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(static_cast<unsigned char>(bytes[at - 2]), 11u);
  // 40 still fits in one varint byte, so nothing in the file moves. The block now promises 40
  // bytes but yields 11: alpha, beta and a separator after each.
  bytes[at - 2] = 40;
  // The temporary stream is closed, and so flushed, at the end of this statement, before Open
  // reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto seg = Open(path);
  // Opening succeeds, as this damage comes to light only when a visit decompresses the chunk.
  ASSERT_TRUE(seg);
  auto st = (*seg)->VisitDocValues(0, std::vector<std::string>{"dv"}, [](auto, auto) {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("snappy"), std::string::npos) << st.error().text();
}

TEST(ReadTest, NestedDocuments) {
  // Ten documents with the edges (1, 0), (2, 0), (4, 3).
  std::vector<std::unique_ptr<TestDoc>> roots;
  // A parent is numbered before its children, and these before the next root: 0 with 1 and 2, 3
  // with 4, then 5 to 9 without children.
  auto r0 = std::make_unique<TestDoc>("0");
  r0->children.push_back(std::make_unique<TestDoc>("1"));
  r0->children.push_back(std::make_unique<TestDoc>("2"));
  auto r3 = std::make_unique<TestDoc>("3");
  r3->children.push_back(std::make_unique<TestDoc>("4"));
  roots.push_back(std::move(r0));
  roots.push_back(std::move(r3));
  for (int i = 5; i < 10; ++i) roots.push_back(std::make_unique<TestDoc>(std::to_string(i)));
  std::vector<TestDoc*> raw;
  for (auto& d : roots) raw.push_back(d.get());
  auto sb = Build(raw);
  vesko::testing::TempDir dir;
  auto seg = PersistAndReopen(*sb, dir.path() / "n.dru");
  for (SegmentBase* s : {static_cast<SegmentBase*>(sb.get()), static_cast<SegmentBase*>(seg.get())}) {
    ASSERT_EQ(s->Count(), 10u);
    ASSERT_NE(s->nested(), nullptr);
    EXPECT_TRUE(s->nested()->dense());
    using A = std::vector<segment::AncestorID>;
    EXPECT_EQ(s->Ancestors(2, {}), (A{segment::AncestorID(2), segment::AncestorID(0)}));
    EXPECT_EQ(s->Ancestors(0, {}), A{segment::AncestorID(0)});
    // Ten documents less three children leave 7 roots. Of the deleted 1 and 3 just 3 is a root, so
    // 6 remain; document 1 was not counted in the first place.
    EXPECT_EQ(s->CountRoot(nullptr), 7u);
    segment::Bitmap del;
    del.add(1);
    del.add(3);
    EXPECT_EQ(s->CountRoot(&del), 6u);
    segment::Bitmap in;
    in.add(0);
    in.add(5);
    // Descendants alone are added: 0 brings in 1 and 2, 5 has none, and 4 further down does not
    // bring in its parent 3.
    EXPECT_EQ(s->AddNestedDocuments(in).toString(), "{0,1,2,5}");
    segment::Bitmap four;
    four.add(4);
    EXPECT_EQ(s->AddNestedDocuments(four).toString(), "{4}");
  }
}

TEST(ReadTest, NestedFormsAndRefusals) {
  auto edges = [](std::uint64_t e, std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs) {
    std::string s = "x";  // offset 0 means no list
    vesko::AppendUvarint(s, e);
    for (auto [c, p] : pairs) {
      vesko::AppendUvarint(s, c);
      vesko::AppendUvarint(s, p);
    }
    return s;
  };
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> four = {{1, 0}, {2, 0}, {4, 3}, {6, 5}};
  // Four edges are kept in the dense form for 15 documents and in the map for 16, so the change
  // lies at one edge to four documents. The two calls pin both sides of it, and a new ratio has to
  // change them too.
  auto c15 = NestedIndexCache::Initialize(15, 1, edges(4, four));
  ASSERT_TRUE(c15 && *c15);
  EXPECT_TRUE((*c15)->dense());
  auto c16 = NestedIndexCache::Initialize(16, 1, edges(4, four));
  ASSERT_TRUE(c16 && *c16);
  EXPECT_FALSE((*c16)->dense());
  // As many edges as documents: no cache.
  auto c3 = NestedIndexCache::Initialize(3, 1, edges(3, {{1, 0}, {2, 1}, {2, 0}}));
  ASSERT_TRUE(c3);
  EXPECT_EQ(*c3, nullptr);
  // A grandchild.
  auto g = NestedIndexCache::Initialize(4, 1, edges(2, {{1, 0}, {2, 1}}));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->Ancestry(2, {}).size(), 3u);
  EXPECT_EQ((*g)->Descendants(0)->toString(), "{1,2}");

  struct Bad {
    std::string bytes;
    std::string want;
  };
  // 0xff has its continuation bit set with no byte after it, so the count cannot be read. The
  // second list promises two edges and ends after one. The last two break the rule that a parent's
  // number is lower than its child's; under that rule each step up reaches a smaller number, so
  // the way to the root cannot loop.
  const Bad bad[] = {
      {"x\xff", "error reading number of edges in nested edge list"},
      {edges(2, {{1, 0}}), "error reading child doc id in nested edge list"},
      {edges(1, {{2, 2}}), "parent 2 does not precede child 2"},
      {edges(2, {{1, 0}, {0, 1}}), "parent 1 does not precede child 0"},
  };
  for (const Bad& b : bad) {
    auto r = NestedIndexCache::Initialize(10, 1, b.bytes);
    ASSERT_FALSE(r) << b.want;
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << r.error().text();
  }
}

TEST(OpenTest, FailuresAndStats) {
  TestDoc a("a");
  auto sb = Build({&a});
  vesko::testing::TempDir dir;
  const std::string good = dir.path() / "good.dru";
  ASSERT_TRUE(sb->Persist(good));
  const std::string bytes = *vesko::ReadFile(good);
  auto write = [&](const std::string& name, std::string b) {
    const std::string p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << b;
    return p;
  };
  // Overwrites four bytes that begin from_end bytes before the end of the file, in big-endian
  // order as the footer keeps its numbers. The length stays the same, so a patched file differs
  // from the good one in a single field: at 8 the version, at 12 the chunk mode. patch_u64 does
  // the same for the sections index, at 20.
  auto patch_u32 = [](std::string b, std::size_t from_end, std::uint32_t v) {
    std::string be;
    vesko::AppendBE(be, v);
    b.replace(b.size() - from_end, 4, be);
    return b;
  };
  auto patch_u64 = [](std::string b, std::size_t from_end, std::uint64_t v) {
    std::string be;
    vesko::AppendBE(be, v);
    b.replace(b.size() - from_end, 8, be);
    return b;
  };
  const std::uint64_t stored_index = *vesko::LoadU64BE(vesko::AsBytes(std::string_view(bytes)), bytes.size() - 28);
  ASSERT_GT(stored_index, 0u);
  // closed is the expected count of closed segments: 1 where the file was mapped and then refused,
  // so that it has to be released, and 0 where nothing was mapped, as for the empty and the
  // missing file.
  struct Case {
    std::string path;
    std::string want;
    std::uint64_t closed;
  };
  // The message fragments make sure that a file is refused by the check it is meant for and not by
  // an earlier one. The zero byte is given as std::string(1, '\0') because a literal would be
  // taken as an empty C string, and replace would then delete the byte and shift the rest.
  const Case cases[] = {
      {write("v16.dru", patch_u32(bytes, 8, 16)), "unsupported version 16 != 17", 1},
      {write("nosec.dru", patch_u64(bytes, 20, 0)), "no sections index present", 1},
      {write("short.dru", bytes.substr(0, 20)), "shorter than", 1},
      {write("idlen.dru", patch_u32(bytes, 40, 1u << 30)), "reaches before the start", 1},
      {write("sec.dru", patch_u64(bytes, 20, 1u << 30)), "beyond the segment data", 1},
      {write("chunk0.dru", patch_u32(bytes, 12, 0)), "segment footer: chunk size is zero", 1},
      {write("chunk.dru", patch_u32(bytes, 12, 5000)), "segment footer: unknown chunk mode 5000", 1},
      // The sections index moved into the stored index.
      {write("secidx.dru", patch_u64(bytes, 20, stored_index)), "within the stored index", 1},
      // The first record's lengths, the first bytes of the file, damaged.
      {write("meta0.dru", std::string(bytes).replace(0, 1, std::string(1, '\0'))), "stored records end at", 1},
      {write("data0.dru", std::string(bytes).replace(1, 1, std::string(1, '\x7f'))), "runs beyond the stored", 1},
      {write("empty.dru", ""), "map segment file", 0},
      {dir.path() / "missing.dru", "open segment file", 0},
  };
  for (const Case& c : cases) {
    auto stats = std::make_shared<segment::Stats>();
    auto s = OpenUsing(c.path, stats);
    ASSERT_FALSE(s) << c.path;
    EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    EXPECT_EQ(stats->TotOpenBeg.load(), 1u);
    EXPECT_EQ(stats->TotOpenErrors.load(), 1u);
    EXPECT_EQ(stats->TotOpenEnd.load(), 0u);
    EXPECT_EQ(stats->TotSegmentsClosed.load(), c.closed) << c.path;
  }
  EXPECT_FALSE(VerifyFile(write("flip.dru", std::string(bytes).replace(3, 1, "\x7f"))));
}

TEST(OpenTest, RefCountingAndAddresses) {
  TestDoc a("a");
  a.Add("stored", "v", FieldIndexingOptions::kStoreField, {});
  auto sb = Build({&a});
  vesko::testing::TempDir dir;
  auto stats = std::make_shared<segment::Stats>();
  ASSERT_TRUE(sb->Persist(dir.path() / "r.dru"));
  auto s = OpenUsing(dir.path() / "r.dru", stats);
  ASSERT_TRUE(s);
  Segment& seg = **s;
  EXPECT_EQ(seg.Path(), dir.path() / "r.dru");
  EXPECT_TRUE(seg.DictAddr("_id"));
  auto no_field = seg.DictAddr("nope");
  ASSERT_FALSE(no_field);
  EXPECT_EQ(no_field.error().text(), "no such field 'nope'");
  EXPECT_EQ(seg.ThesaurusAddr("stored").error().text(), "no such thesaurus 'stored'");
  EXPECT_EQ(seg.ThesaurusAddr("nope").error().text(), "no such thesaurus 'nope'");
  EXPECT_GT(seg.EdgeListAddr(), 0u);
  const std::size_t size = seg.Size();
  EXPECT_LT(size, 4096u);
  // Opening gives one reference and these calls add two. The first two DecRef calls leave the
  // segment open and readable; the third takes the count to zero, closes it and raises
  // TotSegmentsClosed to 1.
  seg.AddRef();
  seg.AddRef();
  EXPECT_TRUE(seg.DecRef());
  EXPECT_TRUE(seg.DecRef());
  EXPECT_TRUE(seg.IsOpen());
  EXPECT_EQ(*seg.DocID(0), "a");
  EXPECT_TRUE(seg.DecRef());
  EXPECT_FALSE(seg.IsOpen());
  EXPECT_EQ(stats->TotSegmentsClosed.load(), 1u);
  EXPECT_EQ(stats->TotOpenEnd.load(), 1u);
}

// Truncated and bit-flipped copies of a real segment open with an error or
// read without crashing.
TEST(OpenTest, DamagedFilesAreRefusedOrReadSafely) {
  Corpus c = MakeCorpus(60);
  auto sb = BuildCorpus(c);
  vesko::testing::TempDir dir;
  const std::string good = dir.path() / "good.dru";
  ASSERT_TRUE(sb->Persist(good));
  const std::string bytes = *vesko::ReadFile(good);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string b = bytes;
    // A third of the copies are cut to a random length, 0 included. The others get 1 to 4 flipped
    // bits, by i % 4; two flips may hit the same bit and cancel out, so a copy can come out
    // unchanged.
    if (i % 3 == 0) {
      b.resize(rng() % b.size());
    } else {
      for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
    }
    // The same path is rewritten in each round. The segment of the round before is gone by then,
    // since s belongs to the loop body; on POSIX systems, touching a mapping beyond the new end of
    // a shortened file raises a signal.
    const std::string p = dir.path() / "bad.dru";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
    auto s = Open(p);
    if (!s) continue;
    testing::ReadEverything(**s);
  }
}

// One location as a posting stores it: field id, position, start, end,
// array positions.
struct RawLoc {
  std::uint64_t field = 0;
  std::uint64_t pos = 0;
  std::vector<std::uint64_t> aps;
};

// Writes the layout FindFollowing reads: five varints for a location, then its array positions if
// it has some. Field 0 and position 4 give 0, 4, 1200, 1205, 0, which is seven bytes, since the
// two offsets take two each.
std::string LocationBytes(const std::vector<RawLoc>& locs) {
  std::string out;
  for (const RawLoc& l : locs) {
    vesko::AppendUvarint(out, l.field);
    vesko::AppendUvarint(out, l.pos);
    // Offsets as text would have them, long enough to take several bytes.
    vesko::AppendUvarint(out, l.pos * 300);
    vesko::AppendUvarint(out, l.pos * 300 + 5);
    vesko::AppendUvarint(out, l.aps.size());
    for (std::uint64_t a : l.aps) vesko::AppendUvarint(out, a);
  }
  return out;
}

std::vector<RawLoc> At(std::uint64_t field, std::initializer_list<std::uint64_t> positions) {
  std::vector<RawLoc> out;
  for (std::uint64_t p : positions) out.push_back({field, p, {}});
  return out;
}

TEST(ReadTest, FollowingPositionsAreFoundSideBySide) {
  using Adjacency = korvi::TermVectorDecoder::Adjacency;
  struct Case {
    const char* name;
    std::vector<RawLoc> first;
    std::vector<RawLoc> second;
    Adjacency want;
  };
  std::vector<RawLoc> tail_unsorted = At(0, {4, 9, 2});
  std::vector<RawLoc> in_array = At(0, {2, 30});
  in_array[1].aps = {1};
  std::vector<RawLoc> other_field = At(0, {1, 7});
  other_field[1].field = 1;
  // kFollows needs a position in the first list whose successor is in the second, as 200000 and
  // 200001 in "late pair". kNone is expected where two plain lists hold no such pair; doubt gives
  // kUnsure. With 3 against 4, 9, 2 the pair 3, 4 is met before the list stops rising. With 1 the
  // pair would be 1, 2, behind the fall from 9, so the answer stays open.
  const std::vector<Case> cases = {
      {"adjacent", At(0, {3}), At(0, {4}), Adjacency::kFollows},
      {"reversed", At(0, {4}), At(0, {3}), Adjacency::kNone},
      {"gap", At(0, {1, 5, 9}), At(0, {3, 7, 11}), Adjacency::kNone},
      {"late pair", At(0, {1, 5, 200000}), At(0, {3, 7, 200001}), Adjacency::kFollows},
      {"long offsets", At(0, {2000000}), At(0, {1999999, 2000001}), Adjacency::kFollows},
      {"second ends first", At(0, {10, 20, 30}), At(0, {2}), Adjacency::kNone},
      {"first ends first", At(0, {2}), At(0, {1, 5, 9, 400}), Adjacency::kNone},
      {"empty first", {}, At(0, {2}), Adjacency::kUnsure},
      {"empty second", At(0, {1}), {}, Adjacency::kUnsure},
      {"fields differ", At(0, {1}), At(1, {2}), Adjacency::kUnsure},
      {"position 0", At(0, {0, 5}), At(0, {1}), Adjacency::kUnsure},
      // A pair found before the unsorted rest is an occurrence all the
      // same; without one, the rest keeps the answer open.
      {"pair before unsorted rest", At(0, {1}), tail_unsorted, Adjacency::kUnsure},
      {"pair then unsorted rest", At(0, {3}), tail_unsorted, Adjacency::kFollows},
      {"unsorted rest after the end", tail_unsorted, At(0, {1}), Adjacency::kUnsure},
      {"array element in the rest", At(0, {5}), in_array, Adjacency::kUnsure},
      {"other field in the rest", At(0, {20}), other_field, Adjacency::kUnsure},
  };
  for (const Case& c : cases) {
    const std::string a = LocationBytes(c.first);
    const std::string b = LocationBytes(c.second);
    EXPECT_EQ(PostingsIterator::FindFollowing(a, b), c.want) << c.name;
  }
  // Cut-off bytes are never taken for a list.
  const std::string whole = LocationBytes(At(0, {1, 2}));
  // The lists 1, 2 and 9 hold no pair, yet with the last byte gone, the array count of position 2,
  // the answer has to be kUnsure and not kNone.
  EXPECT_EQ(PostingsIterator::FindFollowing(whole.substr(0, whole.size() - 1), LocationBytes(At(0, {9}))),
            Adjacency::kUnsure);

  // Against the pairs themselves, over many small plain lists.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint64_t> lists[2];
    for (auto& l : lists) {
      std::uint64_t p = 0;
      const int n = 1 + static_cast<int>(rng() % 6);
      // Steps of 1 to 4 make positions that rise strictly from at least 1, so both lists are plain
      // and kUnsure would be a failure. With six steps at most they stay within 24, close enough
      // for pairs to turn up often.
      for (int i = 0; i < n; ++i) l.push_back(p += 1 + rng() % 4);
    }
    bool pair = false;
    for (std::uint64_t x : lists[0]) {
      pair = pair || std::find(lists[1].begin(), lists[1].end(), x + 1) != lists[1].end();
    }
    std::vector<RawLoc> first;
    std::vector<RawLoc> second;
    for (std::uint64_t x : lists[0]) first.push_back({0, x, {}});
    for (std::uint64_t x : lists[1]) second.push_back({0, x, {}});
    EXPECT_EQ(PostingsIterator::FindFollowing(LocationBytes(first), LocationBytes(second)),
              pair ? Adjacency::kFollows : Adjacency::kNone)
        << round;
  }
}

// The adjacency check against the pairs themselves on real text: the
// positions and byte offsets of the words of the licence texts, read as
// whole lists and as windows of a few words (whose last locations sit near
// the end of the bytes), for every pair of the most frequent words.
TEST(ReadTest, FollowingPositionsMatchThePairsOfRealText) {
  using Adjacency = korvi::TermVectorDecoder::Adjacency;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
    if (!e.is_regular_file() || files >= 4) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Word {
      std::string text;
      std::uint64_t start = 0;
      std::uint64_t end = 0;
    };
    std::vector<Word> words;
    for (std::size_t i = 0; i < text.size();) {
      if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      Word w;
      w.start = i;
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) {
        w.text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        ++i;
      }
      w.end = i;
      words.push_back(std::move(w));
    }
    if (words.size() < 200) continue;
    ++files;
    // The first window covers the whole file, the second cuts it into 60 words at a time.
    // Positions and offsets still count from the start of the file, so short lists with large
    // numbers occur too.
    for (const std::size_t window : {words.size(), std::size_t{60}}) {
      for (std::size_t from = 0; from < words.size(); from += window) {
        const std::size_t to = std::min(words.size(), from + window);
        std::map<std::string, std::vector<std::uint64_t>> at;
        // Positions count from 1, because a position 0 makes the check answer kUnsure. They are
        // added in rising order, which the encoded lists and the binary search below need.
        for (std::size_t k = from; k < to; ++k) at[words[k].text].push_back(k + 1);
        std::vector<const std::string*> top;
        for (const auto& [w, ps] : at) top.push_back(&w);
        std::sort(top.begin(), top.end(),
                  [&](const std::string* x, const std::string* y) { return at[*x].size() > at[*y].size(); });
        top.resize(std::min<std::size_t>(top.size(), 12));
        auto bytes = [&](const std::string& w) {
          std::string out;
          for (std::uint64_t pos : at[w]) {
            vesko::AppendUvarint(out, 0);
            vesko::AppendUvarint(out, pos);
            vesko::AppendUvarint(out, words[pos - 1].start);
            vesko::AppendUvarint(out, words[pos - 1].end);
            vesko::AppendUvarint(out, 0);
          }
          return out;
        };
        for (const std::string* a : top) {
          // Pairs a word with itself too, which covers a word repeated right after itself. Twelve
          // words give up to 144 comparisons in a window.
          for (const std::string* b : top) {
            bool pair = false;
            for (std::uint64_t x : at[*a]) {
              pair = pair || std::binary_search(at[*b].begin(), at[*b].end(), x + 1);
            }
            ASSERT_EQ(PostingsIterator::FindFollowing(bytes(*a), bytes(*b)),
                      pair ? Adjacency::kFollows : Adjacency::kNone)
                << e.path() << " " << *a << " " << *b << " from " << from;
          }
        }
      }
    }
  }
  EXPECT_GT(files, 0);
}



// The steps that hand out a posting's values with it take a short road for
// the usual step (the next document, in the loaded chunk, its numbers in
// their short forms); every step must give what a plain step and then the
// posting's own answers give, on real text: from memory and from a file,
// plain walks, walks with deletions and walks narrowed to the documents two
// terms share (as a conjunction narrows its members), locations deferred,
// decoded or left out, by Next and by Advance to near and far targets.
TEST(ReadTest, StepsWithValuesMatchPlainStepsOnRealText) {
  const auto paras = DebianParagraphs(5000);
  ASSERT_GT(paras.size(), 500u);
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("deb{:05}", i));
    d->Add("body", paras[i].first, kBody, paras[i].second);
    docs.push_back(std::move(d));
  }
  std::vector<TestDoc*> raw;
  for (auto& d : docs) raw.push_back(d.get());
  auto sb = Build(raw);
  ASSERT_NE(sb, nullptr);
  vesko::testing::TempDir dir;
  auto opened = PersistAndReopen(*sb, dir.path() / "real.dru");
  ASSERT_NE(opened, nullptr);
  // The most frequent words (lists over many chunks), some middling ones
  // and some of a few postings.
  std::map<std::string, std::size_t> df;
  for (const auto& [text, toks] : paras) {
    std::set<std::string> seen(toks.begin(), toks.end());
    for (const auto& t : seen) ++df[t];
  }
  std::vector<std::pair<std::size_t, std::string>> by_df;
  for (const auto& [t, n] : df) by_df.emplace_back(n, t);
  std::sort(by_df.rbegin(), by_df.rend());
  std::vector<std::string> terms;
  // Ranks 0 to 12 are taken one by one, and after that the step is size / 24: with 12,000 words,
  // ranks 512, 1012 and so on. The vocabulary needs at least 24 words for that step not to be
  // zero.
  for (std::size_t i = 0; i < by_df.size(); i += i < 12 ? 1 : by_df.size() / 24) terms.push_back(by_df[i].second);
  segment::Bitmap except;
  for (std::uint32_t i = 3; i < paras.size(); i += 7) except.add(i);
  std::mt19937_64 rng(17);
  std::uint64_t compared = 0;
  for (segment::Segment* seg : {static_cast<segment::Segment*>(sb.get()), static_cast<segment::Segment*>(opened.get())}) {
    auto dict = seg->Dictionary("body");
    ASSERT_TRUE(dict) << dict.error().text();
    // The documents of the two most frequent words, shared by both.
    segment::Bitmap both;
    {
      auto a = (*dict)->PostingsList(terms[0], nullptr, nullptr);
      auto b = (*dict)->PostingsList(terms[1], nullptr, nullptr);
      ASSERT_TRUE(a && b);
      segment::Bitmap x, y;
      // Gathers the documents of both words by plain walks, to be intersected below. For the other
      // terms of the test the result may name documents outside their postings, which narrowing
      // has to cope with.
      for (const auto& pair : {std::make_pair(&*a, &x), std::make_pair(&*b, &y)}) {
        auto it = (*pair.first)->Iterator(false, false, false, nullptr);
        for (auto p = it->Next(); p && *p != nullptr; p = it->Next()) pair.second->add(static_cast<std::uint32_t>((*p)->Number()));
      }
      both = x & y;
    }
    const auto shared_both = std::make_shared<const segment::Bitmap>(both);
    for (const std::string& term : terms) {
      // Mode 0 is the plain list, 1 has deletions, 2 is narrowed to shared_both. locs 0 defers the
      // locations, 1 decodes them at once, 2 asks for none. Two iterators over one list are then
      // moved in step, one by the calls that give values and one by the plain calls.
      for (int mode = 0; mode < 3; ++mode) {
        for (int locs = 0; locs < 3; ++locs) {
          SCOPED_TRACE(fmt::format("{} mode {} locs {}", term, mode, locs));
          auto pl = (*dict)->PostingsList(term, mode == 1 ? &except : nullptr, nullptr);
          ASSERT_TRUE(pl) << pl.error().text();
          auto fast = (*pl)->Iterator(true, true, locs != 2, nullptr);
          auto plain = (*pl)->Iterator(true, true, locs != 2, nullptr);
          fast->DeferLocations(locs == 0);
          plain->DeferLocations(locs == 0);
          if (mode == 2) {
            dynamic_cast<segment::OptimizablePostingsIterator*>(fast.get())->ReplaceActualShared(shared_both);
            dynamic_cast<segment::OptimizablePostingsIterator*>(plain.get())->ReplaceActualShared(shared_both);
          }
          std::uint64_t at = 0;
          for (;;) {
            // Kinds 0 to 2 are Next, 3 and 4 an Advance to the next possible document, and 5 to 7
            // aim up to 3, 59 and 899 further on. Both iterators act on the same draw, so they
            // must stay side by side.
            const unsigned kind = rng() % 8;
            std::uint64_t target = at;
            if (kind == 5) target = at + rng() % 4;
            if (kind == 6) target = at + rng() % 60;
            if (kind == 7) target = at + rng() % 900;
            segment::PostingValues got;
            auto p = kind < 3 ? fast->NextValues(&got) : fast->AdvanceValues(target, &got);
            ASSERT_TRUE(p) << p.error().text();
            segment::PostingValues want;
            want.bytes_before = plain->BytesRead();
            auto q = kind < 3 ? plain->Next() : plain->Advance(target);
            ASSERT_TRUE(q) << q.error().text();
            want.bytes_after = plain->BytesRead();
            // Both have to end together. The byte counts are compared before the break, so the
            // step that finds the end must account for the same reading as well.
            ASSERT_EQ(*p == nullptr, *q == nullptr);
            EXPECT_EQ(got.bytes_before, want.bytes_before);
            EXPECT_EQ(got.bytes_after, want.bytes_after);
            if (*p == nullptr) break;
            want.From(**q);
            ASSERT_EQ(got.number, want.number);
            EXPECT_EQ(got.freq, want.freq);
            // Compared as bits, so that a NaN would equal itself and 0 would differ from -0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.norm), std::bit_cast<std::uint64_t>(want.norm));
            ASSERT_EQ(got.has_pending, want.has_pending) << "doc " << got.number;
            if (got.has_pending) {
              EXPECT_EQ(got.pending.Decoder, want.pending.Decoder);
              EXPECT_EQ(got.pending.Bytes, want.pending.Bytes) << "doc " << got.number;
              EXPECT_EQ(got.pending.Stable, want.pending.Stable);
            }
            // The posting itself answers as the plain step's does.
            EXPECT_EQ((*p)->Number(), (*q)->Number());
            EXPECT_EQ((*p)->Frequency(), (*q)->Frequency());
            korvi::PendingTermVectors pp, pq;
            ASSERT_EQ((*p)->PendingLocations(&pp), (*q)->PendingLocations(&pq));
            EXPECT_EQ(pp.Bytes, pq.Bytes);
            std::vector<korvi::TermFieldVector> vp, vq;
            ASSERT_TRUE((*p)->DecodeLocationsInto(vp));
            ASSERT_TRUE((*q)->DecodeLocationsInto(vq));
            ASSERT_EQ(vp.size(), vq.size());
            for (std::size_t k = 0; k < vp.size(); ++k) {
              EXPECT_EQ(vp[k].Pos, vq[k].Pos);
              EXPECT_EQ(vp[k].Start, vq[k].Start);
              EXPECT_EQ(vp[k].End, vq[k].End);
            }
            ++compared;
            at = got.number + 1;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

}  // namespace
}  // namespace drux::v17
