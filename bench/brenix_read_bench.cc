// Snapshot read path: term, conjunction, prefix, fuzzy and regexp lookups over
// 100k documents split into 1, 10 and 100 segments, both hand-built in-memory
// segments and real segments of the default format written by the engine in
// one batch per segment (the BM_Dru* cases), where each document also has an
// address, for the pattern of a word typed without a field (BM_DruSubstring).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/analysis/analysis.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/read_path_test_segment.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_optimize.h"
#include "korvi/index/brenix/snapshot_tfr.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/batch.h"

namespace {

using brenix::testing::MemDoc;
using brenix::testing::MemSegment;

// Divides evenly by 1, 10 and 100. A segment count that does not divide it would lose the
// remainder: 3 segments would hold 33333 documents each, 99999 in all.
constexpr int kDocs = 100000;

std::string Word(std::mt19937& rng) {
  // Zipf-like: a few frequent words, a long tail.
  const int r = static_cast<int>(rng() % 1000);
  // Half of the draws fall on ids 0 to 19, 2.5 percent each. Four in ten fall on ids 20 to 419,
  // 0.1 percent each, and the last tenth is spread over ids 420 to 5419.
  const int id = r < 500 ? r % 20 : r < 900 ? 20 + r % 400 : 420 + static_cast<int>(rng() % 5000);
  // The id modulo 97 comes first, so a prefix such as "w1x" selects a thin slice of the
  // vocabulary. Id 1000 becomes "w30x1000". The query words further down depend on this form and
  // on the id ranges.
  return fmt::format("w{}x{}", id % 97, id);
}

struct Corpus {
  std::shared_ptr<brenix::IndexSnapshot> snap;
  std::unique_ptr<brenix::SnapshotReader> reader;
};

// Builds the corpus on the first call for a segment count and returns the kept one afterwards, as
// the library may call a benchmark function several times to settle its iteration count. The
// reference stays valid when other sizes are added, because a std::map does not move its elements.
Corpus& Get(int segments) {
  static std::map<int, Corpus> cache;
  auto [it, added] = cache.try_emplace(segments);
  if (!added) return it->second;
  // The fixed seed gives the n-th document the same words however the corpus is split, so runs
  // with different segment counts search the same text.
  std::mt19937 rng(42);
  auto snap = std::make_shared<brenix::IndexSnapshot>(nullptr, "bench");
  const int per = kDocs / segments;
  std::uint64_t offset = 0;
  for (int s = 0; s < segments; ++s) {
    std::vector<MemDoc> docs;
    docs.reserve(per);
    for (int d = 0; d < per; ++d) {
      MemDoc doc{fmt::format("s{}d{}", s, d), {}, {}};
      // A word drawn twice for one document raises its frequency instead of adding a second entry,
      // so a document can have fewer than 8 distinct terms.
      for (int w = 0; w < 8; ++w) doc.terms["body"][Word(rng)] += 1;
      docs.push_back(std::move(doc));
    }
    auto seg = std::make_shared<MemSegment>(std::move(docs));
    const std::uint64_t n = seg->Count();
    // The offset is the number of documents in the segments before this one. With 10 segments the
    // third starts at 20000. It must grow by the real count of each segment, or document numbers
    // would overlap or leave gaps.
    snap->AppendSegment(std::make_shared<brenix::SegmentSnapshot>(s + 1, seg, nullptr, "b", nullptr), offset);
    offset += n;
  }
  // This reference is not given back afterwards, as the cached corpus stays in use until the
  // process ends.
  snap->AddRef();
  it->second.snap = snap;
  it->second.reader = std::make_unique<brenix::SnapshotReader>(snap);
  return it->second;
}

// Space-separated words at positions from 1.
class SpaceAnalyzer final : public korvi::analysis::Analyzer {
 public:
  korvi::analysis::TokenStream Analyze(std::string_view input) const override {
    korvi::analysis::TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 0;
    while (start < input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      // Empty stretches between spaces give no token and do not advance the position. "ab  cd"
      // yields "ab" at bytes 0 to 2, position 1, and "cd" at bytes 4 to 6, position 2; the end is
      // exclusive.
      if (end > start) {
        korvi::analysis::Token t;
        t.Start = static_cast<std::int64_t>(start);
        t.End = static_cast<std::int64_t>(end);
        t.Term = std::string(input.substr(start, end - start));
        t.Position = ++pos;
        out.push_back(std::move(t));
      }
      start = end + 1;
    }
    return out;
  }
};

// The same kind of corpus written by the engine as real segments, one batch
// per segment.
struct DruCorpus {
  // Members are destroyed in reverse order, so the snapshot and the reader go before the engine,
  // and the engine before the queue whose address it was given. Keep the queue first.
  korvi::AnalysisQueue queue{4};
  std::unique_ptr<brenix::Brenix> engine;
  std::unique_ptr<korvi::IndexReader> owner;
  // Borrowed from owner and valid only as long as it. It also marks a finished build: null means
  // that some step failed.
  brenix::SnapshotReader* reader = nullptr;
  std::shared_ptr<brenix::IndexSnapshot> snap;
};

DruCorpus* GetDru(int segments, benchmark::State& state) {
  static std::map<int, std::unique_ptr<DruCorpus>> cache;
  auto& slot = cache[segments];
  // A slot whose build failed stays in the cache without a reader. Later calls then get null
  // rather than a half-built corpus, and the build is not tried again.
  if (slot) return slot->reader ? slot.get() : nullptr;
  brenix::dru::RegisterSegmentPlugins();
  slot = std::make_unique<DruCorpus>();
  auto fail = [&](const char* what) -> DruCorpus* {
    state.SkipWithError(what);
    return nullptr;
  };
  auto engine = brenix::Brenix::New("", {{"path", ""}}, &slot->queue);
  if (!engine) return fail("cannot create the engine");
  slot->engine = std::move(*engine);
  if (!slot->engine->Open()) return fail("cannot open the engine");
  auto analyzer = std::make_shared<SpaceAnalyzer>();
  const korvi::FieldIndexingOptions options(korvi::FieldIndexingOptions::kIndexField |
                                            korvi::FieldIndexingOptions::kIncludeTermVectors);
  std::mt19937 rng(42);
  // Address words have their own generator, so they do not shift the sequence of body words. With
  // seed 42 for the bodies, the documents hold the same words as those of the in-memory corpus.
  std::mt19937 url_rng(7);
  const int per = kDocs / segments;
  for (int s = 0; s < segments; ++s) {
    korvi::Batch batch;
    for (int d = 0; d < per; ++d) {
      std::string text;
      for (int w = 0; w < 8; ++w) {
        if (w) text += ' ';
        text += Word(rng);
      }
      auto doc = std::make_shared<korvi::document::Document>(fmt::format("s{}d{}", s, d));
      doc->AddField(std::make_unique<korvi::document::TextField>("body", std::vector<std::uint64_t>{},
                                                                 std::move(text), options, analyzer));
      // One address per document, as pages have.
      doc->AddField(std::make_unique<korvi::document::TextField>(
          "url", std::vector<std::uint64_t>{},
          fmt::format("https://site{}.example/{}/page-{}-{}", d % 200, Word(url_rng), s, d),
          korvi::FieldIndexingOptions(korvi::FieldIndexingOptions::kIndexField), analyzer));
      batch.Update(std::move(doc));
    }
    if (!slot->engine->Batch(batch)) return fail("batch failed");
  }
  // Opened after the last batch, so the snapshot covers all the documents.
  auto reader = slot->engine->Reader();
  if (!reader) return fail("no reader");
  slot->owner = std::move(*reader);
  // The engine hands out the general reader interface, while the run functions need the concrete
  // type for its dictionary lookups and its snapshot.
  slot->reader = dynamic_cast<brenix::SnapshotReader*>(slot->owner.get());
  if (slot->reader == nullptr) return fail("not a snapshot reader");
  slot->snap = slot->reader->Snapshot();
  return slot.get();
}

void DrainTfr(korvi::TermFieldReader& r) {
  korvi::TermFieldDoc rec;
  std::uint64_t n = 0;
  for (;;) {
    auto p = r.Next(&rec);
    // An error ends the loop just like the end of the postings, so a failing reader shows up as a
    // short run and not as a reported error.
    if (!p || *p == nullptr) break;
    ++n;
  }
  benchmark::DoNotOptimize(n);
}

void DrainDict(korvi::FieldDict& d) {
  std::uint64_t n = 0;
  for (;;) {
    auto e = d.Next();
    if (!e || *e == nullptr) break;
    // Adding up the counts makes the loop read each entry, not just step over it.
    n += (*e)->Count;
  }
  benchmark::DoNotOptimize(n);
}

void RunTerm(brenix::SnapshotReader& reader, benchmark::State& state) {
  for (auto _ : state) {
    // The reader is opened anew in each iteration, so the time includes the term lookup in the
    // segments as well as the walk. "w0x0" is a frequent word: with 8 draws at 2.5 percent, about
    // 18 percent of the documents hold it.
    auto r = reader.TermFieldReader(nullptr, "w0x0", "body", true, true, false);
    DrainTfr(**r);
    (void)(*r)->Close();
  }
}

void RunConjunction(const std::shared_ptr<brenix::IndexSnapshot>& snap, benchmark::State& state) {
  for (auto _ : state) {
    // Keeps the single-term readers alive until the combined one has been drained.
    std::vector<std::unique_ptr<brenix::SnapshotTermFieldReader>> rs;
    std::shared_ptr<korvi::OptimizableContext> ctx;
    for (const char* t : {"w0x0", "w1x1", "w2x2"}) {
      auto r = brenix::SnapshotTermFieldReader::Open(snap, nullptr, t, "body", false, false, false);
      // The context is null for the first term. Each call returns the context to pass to the next,
      // so all three terms gather in one before Finish builds the combined reader.
      ctx = *(*r)->Optimize(brenix::kOptimizeConjunctionUnadorned, ctx);
      rs.push_back(std::move(*r));
    }
    auto fin = ctx->Finish();
    auto* combined = dynamic_cast<brenix::SnapshotTermFieldReader*>(fin->get());
    DrainTfr(*combined);
  }
}

void RunPrefix(brenix::SnapshotReader& reader, benchmark::State& state) {
  // The temporary result lives until the end of the full expression, so the dictionary stays valid
  // while it is drained. At most 56 words match: ids 1, 98, 195 and so on up to 5336.
  for (auto _ : state) DrainDict(**reader.FieldDictPrefix("body", "w1x"));
}

void RunFuzzy2(brenix::SnapshotReader& reader, benchmark::State& state) {
  // The generator never makes "w10x1000", since id 1000 gives "w30x1000". That word is one edit
  // away, so the lookup has to find near words and not an exact one.
  for (auto _ : state) DrainDict(**reader.FieldDictFuzzy("body", "w10x1000", 2, ""));
}

void RunRegexp(brenix::SnapshotReader& reader, benchmark::State& state) {
  // Only ids 5, 975, 1945, 2915, 3885 and 4855 can match, yet the fixed start "w5x" covers more
  // words that must be tested.
  for (auto _ : state) DrainDict(**reader.FieldDictRegexp("body", "w5x[0-9]*5"));
}

int Segments(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// A word typed into the search box is looked for inside every address: a
// pattern that no walk of the dictionary can narrow.
void RunSubstring(brenix::SnapshotReader& reader, benchmark::State& state) {
  // An address has no spaces, so SpaceAnalyzer keeps it as one term, and the segment and document
  // numbers in it make it unique. This dictionary therefore has 100000 terms, far more than the
  // body field.
  for (auto _ : state) DrainDict(**reader.FieldDictRegexp("url", "(?i).*x77.*"));
}

// The corpus is fetched as an argument, before the timed loop starts, so building it is not
// measured.
void BM_Term(benchmark::State& state) { RunTerm(*Get(Segments(state)).reader, state); }
void BM_Conjunction(benchmark::State& state) { RunConjunction(Get(Segments(state)).snap, state); }
void BM_Prefix(benchmark::State& state) { RunPrefix(*Get(Segments(state)).reader, state); }
void BM_Fuzzy2(benchmark::State& state) { RunFuzzy2(*Get(Segments(state)).reader, state); }
void BM_Regexp(benchmark::State& state) { RunRegexp(*Get(Segments(state)).reader, state); }

void BM_DruTerm(benchmark::State& state) {
  // On null nothing is timed; the call that failed to build the corpus has already marked its run
  // as skipped.
  if (auto* c = GetDru(Segments(state), state)) RunTerm(*c->reader, state);
}
void BM_DruConjunction(benchmark::State& state) {
  if (auto* c = GetDru(Segments(state), state)) RunConjunction(c->snap, state);
}
void BM_DruPrefix(benchmark::State& state) {
  if (auto* c = GetDru(Segments(state), state)) RunPrefix(*c->reader, state);
}
void BM_DruFuzzy2(benchmark::State& state) {
  if (auto* c = GetDru(Segments(state), state)) RunFuzzy2(*c->reader, state);
}
void BM_DruRegexp(benchmark::State& state) {
  if (auto* c = GetDru(Segments(state), state)) RunRegexp(*c->reader, state);
}
void BM_DruSubstring(benchmark::State& state) {
  if (auto* c = GetDru(Segments(state), state)) RunSubstring(*c->reader, state);
}

BENCHMARK(BM_Term)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conjunction)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prefix)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fuzzy2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regexp)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruTerm)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruConjunction)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruPrefix)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruFuzzy2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruRegexp)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DruSubstring)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so a program can contain it only once.
BENCHMARK_MAIN();
