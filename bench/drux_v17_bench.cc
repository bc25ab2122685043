// Building and persisting version-17 segments from analysed documents: real
// English prose (Debian's HTML documentation, markup stripped) analysed with
// the "standard" analyzer, in batches of 1, 100 and 10,000 documents.
#include <algorithm>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/bytes.h"
#include "drux_paths_corpus.h"
#include "drux/common/crc32.h"
#include "drux/v17/merge.h"
#include "drux/v17/postings.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/registry/registry.h"
#include "korvi_index_api/document.h"

namespace {

using korvi::FieldIndexingOptions;

// Joins without operator+ on a temporary, which GCC 12 misreports under -O2.
std::string Cat(std::string_view a, std::string_view b) {
  std::string s;
  // Reserving the joined length up front leaves at most one allocation.
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}

// A two-state scan: text is copied until '<', then skipped up to the next '>'. So "a<b>c</b>"
// becomes "a c ". A '>' outside a tag is copied, a '<' that is never closed drops the rest of the
// input, and entities and script text are kept as they stand.
std::string StripTags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        // The space stands in for the tag, so words parted only by markup stay apart: "one<br>two"
        // gives "one two", not "onetwo".
        out.push_back(' ');
      }
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// About 4 MB of text in pieces of 1 KiB.
std::vector<std::string> Texts() {
  std::vector<std::string> v;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code forms report a missing or unreadable directory without throwing. An error ends
  // the walk with the files found so far.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".html") files.push_back(it->path());
  }
  // The walk has no specified order. Sorting makes the choice of files below the size limit
  // repeatable on the same machine.
  std::sort(files.begin(), files.end());
  std::size_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text = StripTags(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // The total is checked before each piece, so it can pass 4 MiB by less than 1,024 bytes. The
    // last piece of a file may be shorter. Cuts fall at byte offsets, in the middle of a word if
    // need be.
    for (std::size_t off = 0; off < text.size() && total < (4u << 20); off += 1024) {
      v.push_back(text.substr(off, 1024));
      total += v.back().size();
    }
    if (total >= (4u << 20)) break;
  }
  // One made-up piece keeps the list non-empty, which the `i % texts.size()` in TheCorpus depends
  // on.
  if (v.empty()) v.push_back(std::string(1024, 'x'));
  return v;
}

using BenchField = drux_paths::Field;
using BenchDoc = drux_paths::Doc;

// The frequencies live beside the documents whose fields point into them, so the three must stay
// together and the two frequency vectors must not reallocate.
struct Corpus {
  std::vector<korvi::TokenFrequencies> id_tfs;
  std::vector<korvi::TokenFrequencies> body_tfs;
  std::vector<std::unique_ptr<BenchDoc>> docs;
};

const Corpus& TheCorpus() {
  // The lambda runs once, on the first call, so the cost of reading and analysing falls on
  // whichever benchmark comes first, outside its timed loop. The corpus is never freed and serves
  // the whole process.
  static const Corpus* corpus = [] {
    (void)korvi::analysis::RegisterTokenizers();
    (void)korvi::analysis::RegisterTokenFilters();
    (void)korvi::analysis::RegisterStopWordLists();
    (void)korvi::analysis::RegisterAnalyzers();
    auto* c = new Corpus;
    korvi::registry::Cache cache;
    auto analyzer = cache.AnalyzerNamed("standard");
    const auto texts = Texts();
    constexpr std::size_t kDocs = 10000;
    // Needed for correctness, not just speed: fields keep the addresses of these elements, and
    // growth past the reserved capacity would move them. Each document adds exactly one element to
    // each vector, so kDocs is enough. Adding a second field with its own frequencies needs a
    // larger reservation or a container of its own.
    c->id_tfs.reserve(kDocs);
    c->body_tfs.reserve(kDocs);
    const FieldIndexingOptions body_opts(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                         FieldIndexingOptions::kIncludeTermVectors);
    for (std::size_t i = 0; i < kDocs; ++i) {
      // Pieces repeat when there are fewer than 10,000. With 4,096 of them, document 4,096 has the
      // text of document 0 again, under its own ID.
      const std::string& text = texts[i % texts.size()];
      const std::string id = Cat("doc-", std::to_string(i));
      auto& idf = c->id_tfs.emplace_back();
      idf.Insert(id).first->SetFrequency(1);
      std::int64_t len = 0;
      if (analyzer) {
        auto stream = (*analyzer)->Analyze(text);
        len = static_cast<std::int64_t>(stream.size());
        c->body_tfs.push_back(korvi::analysis::TokenFrequency(stream, {}, body_opts));
      } else {
        // Without an analyzer the body gets empty frequencies and length 0. Pushing an entry
        // anyway keeps body_tfs[i] in step with docs[i], which BM_MergeProse relies on for index
        // 0.
        c->body_tfs.emplace_back();
      }
      auto d = std::make_unique<BenchDoc>();
      d->fields_.push_back(std::make_unique<BenchField>(
          "_id", id, FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField),
          &idf, 1));
      // Both branches above pushed one element, so back() is the entry of this document.
      d->fields_.push_back(std::make_unique<BenchField>("body", text, body_opts, &c->body_tfs.back(), len));
      d->bytes = id.size() + text.size();
      c->docs.push_back(std::move(d));
    }
    return c;
  }();
  return *corpus;
}

void BM_BuildAndPersist(benchmark::State& state) {
  const auto& corpus = TheCorpus();
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<korvi::Document*> docs;
  std::uint64_t batch_bytes = 0;
  for (std::size_t i = 0; i < batch; ++i) {
    // The first `batch` documents are taken without a bounds check, so an argument must not exceed
    // the 10,000 documents of the corpus.
    docs.push_back(corpus.docs[i].get());
    batch_bytes += corpus.docs[i]->bytes;
  }
  const std::string dir = std::filesystem::temp_directory_path() / Cat("drux-bench-", std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto seg = drux::v17::NewUsing(docs, nullptr);
    if (!seg) {
      // After SkipWithError the loop has to be left explicitly; the benchmark library does not
      // stop the current iteration.
      state.SkipWithError(seg.error().text().c_str());
      break;
    }
    // A new name for each iteration, and `n` counts the files for the totals below.
    const std::string path = Cat(dir, Cat("/seg-", std::to_string(n++)));
    if (auto st = seg->first->Persist(path); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    // Only building and persisting are timed. Removing each file at once also keeps a single
    // segment on disk at a time.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  // Throughput is measured in input, ID plus body text, and not in the size of the written
  // segment.
  state.SetBytesProcessed(static_cast<std::int64_t>(batch_bytes) * n);
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(batch) * static_cast<double>(n),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BuildAndPersist)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Building alone, in memory: the segment writer without the file system.
void BM_Build(benchmark::State& state) {
  const auto& corpus = TheCorpus();
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<korvi::Document*> docs;
  std::uint64_t batch_bytes = 0;
  for (std::size_t i = 0; i < batch; ++i) {
    docs.push_back(corpus.docs[i].get());
    batch_bytes += corpus.docs[i]->bytes;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    auto seg = drux::v17::NewUsing(docs, nullptr);
    if (!seg) {
      state.SkipWithError(seg.error().text().c_str());
      break;
    }
    // Keeps the compiler from discarding a build whose result is otherwise unused.
    benchmark::DoNotOptimize(seg->second);
    ++n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(batch_bytes) * n);
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(batch) * static_cast<double>(n),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Build)->Arg(250)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- Reading ----

std::string TempPath(const std::string& name) {
  // A directory of its own, apart from the one BM_BuildAndPersist removes at its end, so the
  // segments cached for reading stay on disk.
  const std::string dir = std::filesystem::temp_directory_path() / Cat("drux-read-bench-", std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return Cat(dir, Cat("/", name));
}

// Synthetic documents: `num_fields` fields besides _id; field "f" holds
// "all" (every document), "half" (every other one) and a per-document term;
// every field keeps doc values.
struct Synthetic {
  // A deque keeps element addresses stable as it grows, so unlike the vectors in Corpus it needs
  // no reservation, whatever the number of fields.
  std::deque<korvi::TokenFrequencies> tfs;
  std::vector<std::unique_ptr<BenchDoc>> docs;
  std::unique_ptr<drux::v17::Segment> seg;
  std::string path;
  std::uint64_t file_size = 0;
};

// Builds the documents, writes the segment and opens it again from the file. Returns null if
// building, persisting or opening fails. The result owns the documents, their frequencies and the
// open segment together.
std::unique_ptr<Synthetic> MakeSynthetic(std::size_t num_docs, std::size_t num_fields, const std::string& name) {
  auto s = std::make_unique<Synthetic>();
  const FieldIndexingOptions opts(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                  FieldIndexingOptions::kDocValues);
  for (std::size_t i = 0; i < num_docs; ++i) {
    auto d = std::make_unique<BenchDoc>();
    const std::string id = Cat("doc-", std::to_string(i));
    auto& idf = s->tfs.emplace_back();
    idf.Insert(id).first->SetFrequency(1);
    d->fields_.push_back(std::make_unique<BenchField>(
        "_id", id, FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField), &idf,
        1));
    for (std::size_t f = 0; f < num_fields; ++f) {
      auto& t = s->tfs.emplace_back();
      // The frequency of "all" cycles through 1, 2, 3, so documents 0 to 3 hold it 1, 2, 3 and 1
      // times.
      t.Insert("all").first->SetFrequency(static_cast<std::int64_t>(i % 3 + 1));
      if (i % 2 == 0) t.Insert("half").first->SetFrequency(2);
      // At 400,000 documents each of these 1,000 terms is held by 400 of them.
      t.Insert(Cat("t", std::to_string(i % 1000))).first->SetFrequency(1);
      d->fields_.push_back(std::make_unique<BenchField>(f == 0 ? std::string("f") : Cat("f", std::to_string(f)), Cat("value of ", id),
                                                        opts, &t, 4));
    }
    s->docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : s->docs) in.push_back(d.get());
  auto sb = drux::v17::New(in);
  if (!sb) return nullptr;
  s->path = TempPath(name);
  std::filesystem::remove(s->path);
  if (!sb->first->Persist(s->path)) return nullptr;
  // Taken once the file is complete; the merge benchmarks add these sizes up as their input bytes.
  s->file_size = std::filesystem::file_size(s->path);
  auto seg = drux::v17::Open(s->path);
  if (!seg) return nullptr;
  s->seg = std::move(*seg);
  return s;
}

Synthetic& BigSegment() {
  // Ownership is released on purpose: the segment is built on the first call and stays open until
  // the process ends, so each reading benchmark uses the same one without paying for it in its
  // loop.
  static Synthetic* s = MakeSynthetic(400000, 1, "big.dru").release();
  return *s;
}

// Next over a term held by every document.
void BM_PostingsNext(benchmark::State& state) {
  auto& s = BigSegment();
  const bool freqs = state.range(0) != 0;
  auto dict = s.seg->Dictionary("f");
  std::unique_ptr<segment::PostingsList> list = std::move(*(*dict)->PostingsList("all", nullptr, nullptr));
  std::unique_ptr<segment::PostingsIterator> it;
  std::uint64_t docs = 0;
  for (auto _ : state) {
    // The iterator of the last pass goes back into the list, so its memory need not be allocated
    // anew; it is null on the first pass. The same flag drives the first two switches, and the
    // third stays off.
    it = list->Iterator(freqs, freqs, false, std::move(it));
    for (;;) {
      auto p = it->Next();
      if (!p || *p == nullptr) break;
      // Makes the document number count as used, so that the walk cannot be reduced to a bare
      // count.
      benchmark::DoNotOptimize((*p)->Number());
      ++docs;
    }
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PostingsNext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Advance by a stride of 7 over the term of every other document.
void BM_PostingsAdvance(benchmark::State& state) {
  auto& s = BigSegment();
  const bool freqs = state.range(0) != 0;
  auto dict = s.seg->Dictionary("f");
  std::unique_ptr<segment::PostingsList> list = std::move(*(*dict)->PostingsList("half", nullptr, nullptr));
  std::unique_ptr<segment::PostingsIterator> it;
  std::uint64_t docs = 0;
  for (auto _ : state) {
    it = list->Iterator(freqs, freqs, false, std::move(it));
    std::uint64_t target = 0;
    for (;;) {
      auto p = it->Advance(target);
      if (!p || *p == nullptr) break;
      // The term sits on even documents, so the effective step is 8: from 0 the target 7 lands on
      // 8, then 15 lands on 16. One pass meets about 50,000 of the 200,000 postings.
      target = (*p)->Number() + 7;
      ++docs;
    }
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PostingsAdvance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The adjacency check of a two-word phrase on one document: the location
// lists of two words that never stand side by side (every candidate of a
// failing phrase reads both lists to their ends), with text offsets of
// two bytes or more, as prose has them.
void BM_FindFollowing(benchmark::State& state) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  std::string lists[2];
  for (int w = 0; w < 2; ++w) {
    for (std::uint64_t i = 1; i <= n; ++i) {
      // The first list has positions 13, 26, 39 and the second 18, 31, 44. A position of the
      // second list lies 5 after one of the first or 8 before the next, never 1, so no pair is
      // adjacent and the check cannot stop early.
      const std::uint64_t pos = i * 13 + static_cast<std::uint64_t>(w) * 5;
      vesko::AppendUvarint(lists[w], 0);
      // Each location is five varints written in this order, with the position second and the text
      // offsets after it. The end offset is 5 past the start, as for a five-letter word.
      vesko::AppendUvarint(lists[w], pos);
      vesko::AppendUvarint(lists[w], pos * 6);
      vesko::AppendUvarint(lists[w], pos * 6 + 5);
      vesko::AppendUvarint(lists[w], 0);
    }
  }
  std::uint64_t checks = 0;
  int answer = 0;
  for (auto _ : state) {
    answer = static_cast<int>(drux::v17::PostingsIterator::FindFollowing(lists[0], lists[1]));
    benchmark::DoNotOptimize(answer);
    ++checks;
  }
  // The result is published as a counter, so a change in what the check answers shows up next to
  // its speed.
  state.counters["answer"] = answer;
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindFollowing)->Arg(4)->Arg(40);

// Opening segments of 50 fields and growing size.
void BM_Open(benchmark::State& state) {
  // Cached by document count, because the library may call this function several times while it
  // settles on an iteration count, and building 20,000 documents of 50 fields each time would be
  // slow.
  static std::map<std::int64_t, std::unique_ptr<Synthetic>> segs;
  auto& s = segs[state.range(0)];
  // The name carries the count, as in "open1000", so the segments of different sizes do not
  // overwrite each other while they are still open.
  if (!s) s = MakeSynthetic(static_cast<std::size_t>(state.range(0)), 50, Cat("open", std::to_string(state.range(0))));
  for (auto _ : state) {
    auto seg = drux::v17::Open(s->path);
    if (!seg) {
      state.SkipWithError(seg.error().text().c_str());
      break;
    }
    // Opening, reading the count and closing are all timed. The cached segment stays open on the
    // same file meanwhile.
    benchmark::DoNotOptimize((*seg)->Count());
    (void)(*seg)->Close();
  }
  state.counters["file_bytes"] = static_cast<double>(s->file_size);
}
BENCHMARK(BM_Open)->Arg(10)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Stored fields and doc values read per hit, hits spread over the segment.
void BM_StoredPerHit(benchmark::State& state) {
  auto& s = BigSegment();
  std::uint64_t d = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    (void)s.seg->VisitStoredFields(d, [&](std::string_view, std::uint8_t, std::string_view v, auto) {
      bytes += v.size();
      return true;
    });
    // 97 has no factor in common with 400,000, so each document is hit once before any repeats.
    d = (d + 97) % s.seg->Count();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["hits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoredPerHit);

void BM_DocValuesPerHit(benchmark::State& state) {
  auto& s = BigSegment();
  const std::vector<std::string> fields = {"f"};
  std::unique_ptr<segment::DocVisitState> st;
  std::uint64_t d = 0;
  std::uint64_t n = 0;
  const std::uint64_t stride = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto r = s.seg->VisitDocValues(d, fields, [&](std::string_view, std::string_view t) { n += t.size(); },
                                   std::move(st));
    // The state returned by one visit is moved into the next, which is what lets consecutive hits
    // share a loaded chunk. Starting from null on each hit would hide the difference between the
    // two strides.
    st = std::move(*r);
    d = (d + stride) % s.seg->Count();
  }
  benchmark::DoNotOptimize(n);
  state.counters["hits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Stride 1: consecutive hits share a chunk; stride 1031: every hit loads one.
BENCHMARK(BM_DocValuesPerHit)->Arg(1)->Arg(1031);

// Merges `segs` into a file named `name` once per iteration; `in_bytes`
// of input each time.
void RunMerges(benchmark::State& state, std::span<segment::Segment* const> segs,
               std::span<const segment::Bitmap* const> drops, const std::string& name, std::uint64_t in_bytes) {
  // This source is never cancelled; it only supplies the token that Merge takes.
  vesko::CancelSource never;
  std::int64_t n = 0;
  const std::string out = TempPath(name);
  for (auto _ : state) {
    // Each merge starts with no file at `out`. On the first pass there is usually nothing to
    // remove, which is not an error.
    std::filesystem::remove(out);
    auto r = drux::v17::Merge(segs, drops, out, never.token(), nullptr);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    // Counts only finished merges, so a failed one adds nothing to the bytes reported.
    ++n;
  }
  std::filesystem::remove(out);
  // The rate is in bytes read, the summed size of the inputs, and not in bytes of the merged file.
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes) * n);
}

// Merging three segments, byte copy (no deletions) and re-encoding.
void BM_Merge(benchmark::State& state) {
  // Same field lists copy stored documents and postings as bytes; a third
  // field in one input renumbers fields and re-encodes everything.
  static Synthetic* parts[4] = {MakeSynthetic(30000, 2, "m0.dru").release(), MakeSynthetic(30000, 2, "m1.dru").release(),
                                MakeSynthetic(30000, 2, "m2.dru").release(), MakeSynthetic(30000, 3, "m3.dru").release()};
  const bool reencode = state.range(0) != 0;
  // The third input has fields "f" and "f1" in m2 but "f", "f1" and "f2" in m3. Both have 30,000
  // documents, so the number of documents merged is the same in both cases.
  Synthetic* last = reencode ? parts[3] : parts[2];
  std::vector<segment::Segment*> segs = {parts[0]->seg.get(), parts[1]->seg.get(), last->seg.get()};
  // Runs parallel to `segs`; null means that the input has no deletions.
  std::vector<const segment::Bitmap*> drops = {nullptr, nullptr, nullptr};
  std::uint64_t in_bytes = parts[0]->file_size + parts[1]->file_size + last->file_size;
  RunMerges(state, segs, drops, "merged.dru", in_bytes);
}
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Merging four segments of 2,500 prose documents each (the body with its
// locations, as indexing writes it): many terms of a few postings, the
// common case of an ingestion's merges. range(0) 1 drops every seventh
// document of each input; 2 adds a fifth input of one document with a
// field of its own, "aardvark", so that the others number their fields
// otherwise than the merged segment and postings are re-encoded. range(1)
// 1 reads every list through a postings iterator, as merges did before
// they read postings in place.
void BM_MergeProse(benchmark::State& state) {
  struct Part {
    std::unique_ptr<drux::v17::Segment> seg;
    std::uint64_t file_size = 0;
  };
  // Built once and kept for all argument combinations, so each of them merges the same four files.
  static std::vector<Part>* parts = [] {
    auto* v = new std::vector<Part>;
    const auto& corpus = TheCorpus();
    constexpr std::size_t kPer = 2500;
    // Part 0 takes documents 0 to 2,499 and part 3 takes 7,500 to 9,999, which uses up the corpus.
    // Both loops also stop at the corpus size, so a smaller corpus would give fewer or shorter
    // parts.
    for (std::size_t p = 0; p * kPer < corpus.docs.size() && p < 4; ++p) {
      std::vector<korvi::Document*> docs;
      for (std::size_t i = p * kPer; i < (p + 1) * kPer && i < corpus.docs.size(); ++i) {
        docs.push_back(corpus.docs[i].get());
      }
      auto sb = drux::v17::NewUsing(docs, nullptr);
      // A failure ends the list early and keeps the parts already opened. The check for at least
      // two parts below decides whether the benchmark can still run.
      if (!sb) break;
      const std::string path = TempPath(Cat("prose", std::to_string(p)));
      std::filesystem::remove(path);
      if (!sb->first->Persist(path)) break;
      auto seg = drux::v17::Open(path);
      if (!seg) break;
      v->push_back(Part{std::move(*seg), std::filesystem::file_size(path)});
    }
    return v;
  }();
  static Part* odd = [] {
    const auto& corpus = TheCorpus();
    // Static, so the document and its ID frequencies outlive the lambda; the field added next
    // keeps a pointer to `id_tf`.
    static BenchDoc doc;
    static korvi::TokenFrequencies id_tf;
    id_tf.Insert("odd-0").first->SetFrequency(1);
    doc.fields_.push_back(std::make_unique<BenchField>(
        "_id", "odd-0", FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField),
        &id_tf, 1));
    // Index 1 is the body, as TheCorpus pushes "_id" first. The new field reuses the text, length
    // and frequencies of document 0, so only its name and the ID are new.
    const auto& body = *corpus.docs[0]->fields_[1];
    doc.fields_.push_back(std::make_unique<BenchField>(
        "aardvark", std::string(body.Value()),
        FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                             FieldIndexingOptions::kIncludeTermVectors),
        const_cast<korvi::TokenFrequencies*>(&corpus.body_tfs[0]), body.AnalyzedLength()));
    std::vector<korvi::Document*> docs = {&doc};
    auto sb = drux::v17::NewUsing(docs, nullptr);
    // The casts give each return the type Part*. A bare nullptr would have a different type from
    // the last return, and the lambda's return type could not be deduced.
    if (!sb) return static_cast<Part*>(nullptr);
    const std::string path = TempPath("prose-odd");
    std::filesystem::remove(path);
    if (!sb->first->Persist(path)) return static_cast<Part*>(nullptr);
    auto seg = drux::v17::Open(path);
    if (!seg) return static_cast<Part*>(nullptr);
    return new Part{std::move(*seg), std::filesystem::file_size(path)};
  }();
  if (parts->size() < 2) {
    state.SkipWithError("no prose segments");
    return;
  }
  std::vector<segment::Segment*> segs;
  // Sized in full before the loop, because `drops` stores addresses of its elements and growth
  // would invalidate them.
  std::vector<segment::Bitmap> dropped(parts->size());
  std::vector<const segment::Bitmap*> drops;
  std::uint64_t in_bytes = 0;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    segs.push_back((*parts)[i].seg.get());
    in_bytes += (*parts)[i].file_size;
    if (state.range(0) == 1) {
      // Drops documents 0, 7, 14 and so on, which is 358 of 2,500. The input size still counts the
      // whole file, dropped documents included.
      for (std::uint32_t d = 0; d < (*parts)[i].seg->Count(); d += 7) dropped[i].add(d);
      drops.push_back(&dropped[i]);
    } else {
      drops.push_back(nullptr);
    }
  }
  if (state.range(0) == 2) {
    if (odd == nullptr) {
      state.SkipWithError("no segment with a field of its own");
      return;
    }
    // Added after the loop over the parts, together with its own null entry, so `segs` and `drops`
    // keep equal lengths.
    segs.push_back(odd->seg.get());
    drops.push_back(nullptr);
    in_bytes += odd->file_size;
  }
  // The switch lies outside this benchmark's own state, so it is set back to true after the
  // merges. RunMerges returns normally even when a merge fails, so the reset still happens; an
  // early return between these calls would leave the setting changed for later merges.
  drux::v17::SetDirectPostingsCopyForTesting(state.range(1) == 0);
  RunMerges(state, segs, drops, "merged-prose.dru", in_bytes);
  drux::v17::SetDirectPostingsCopyForTesting(true);
}
BENCHMARK(BM_MergeProse)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// The checksum every merge takes of each input and of what it writes, over
// blocks of range(0) bytes.
void BM_Crc32(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), '\0');
  // A fixed, non-zero start value gives the same bytes on each run. Zero would not do: the shifts
  // and XORs below would keep it at zero and the block would hold only zero bytes.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Keeps the low eight bits of each new value.
    c = static_cast<char>(x);
  }
  std::uint32_t crc = 0;
  for (auto _ : state) {
    // Each checksum continues from the one before, so the calls depend on each other and the
    // compiler cannot move the work out of the loop.
    crc = drux::common::Crc32(crc, data);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_Crc32)->Arg(4096)->Arg(1 << 20);

}  // namespace
