// Versions 16 and 17 side by side on the same documents: building, opening,
// postings walks (Next and Advance, with and without frequencies and
// locations), stored fields and doc values per hit, and merging.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/cancel.h"
#include "drux/v16/segment.h"
#include "drux/v17/merge.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux_paths_corpus.h"

namespace {

// The build's size figures and the merge's section registry.
[[maybe_unused]] const bool kSections = (drux::v16::RegisterSegmentSections(), true);

// The process id in the directory name keeps concurrent runs from writing to each other's files.
// Creating the directory again on later calls is harmless.
std::string TempPath(const std::string& name) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("drux-v16-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// Keeps the path next to the open segment, so that BM_Open can open the same file again.
struct Opened {
  std::unique_ptr<segment::Segment> seg;
  std::string path;
};

// Version 16 (v = 16) or 17 of `docs`, persisted and opened.
Opened PersistOpen(int v, std::span<korvi::Document* const> docs, const std::string& name) {
  Opened o;
  // The version is part of the file name, so "big-16" and "big-17" exist side by side.
  o.path = TempPath(name + "-" + std::to_string(v));
  // A process id can be reused, so a file left under the same name is removed before Persist
  // writes there.
  std::filesystem::remove(o.path);
  if (v == 16) {
    auto sb = drux::v16::New(docs);
    // Without a segment there is nothing to measure, so a failed build or write ends the process.
    if (!sb || !sb->first->Persist(o.path)) std::abort();
    o.seg = std::move(*drux::v16::Open(o.path));
  } else {
    auto sb = drux::v17::New(docs);
    if (!sb || !sb->first->Persist(o.path)) std::abort();
    o.seg = std::move(*drux::v17::Open(o.path));
  }
  return o;
}

const drux_paths::Synthetic& SyntheticDocs() {
  // Built on the first call and shared by later ones. The object is deliberately never deleted, so
  // no destructor runs at exit while segments or benchmarks may still refer to it.
  static const auto* s = new drux_paths::Synthetic(200000, 1);
  return *s;
}
const drux_paths::Prose& ProseDocs() {
  static const auto* p = new drux_paths::Prose(5000);
  return *p;
}

Opened& Big(int v) {
  static std::map<int, Opened> segs;
  // The first access inserts an empty entry, which the next line fills. References into a std::map
  // survive later insertions, so the entry for version 16 stays valid when version 17 is added.
  auto& o = segs[v];
  if (!o.seg) o = PersistOpen(v, SyntheticDocs().Docs(), "big");
  return o;
}
Opened& Text(int v) {
  static std::map<int, Opened> segs;
  auto& o = segs[v];
  if (!o.seg) o = PersistOpen(v, ProseDocs().Docs(), "prose");
  return o;
}

void BM_Build(benchmark::State& state) {
  const int v = static_cast<int>(state.range(0));
  // The prose is analysed here, before the loop, so only segment building is timed, and both
  // versions get the same document objects.
  const auto docs = ProseDocs().Docs();
  for (auto _ : state) {
    if (v == 16) {
      auto sb = drux::v16::New(docs);
      benchmark::DoNotOptimize(sb->second);
    } else {
      auto sb = drux::v17::New(docs);
      benchmark::DoNotOptimize(sb->second);
    }
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(docs.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Build)->ArgName("version")->Arg(16)->Arg(17)->Unit(benchmark::kMillisecond);

// Arguments: version, frequencies (0/1), stride (0: Next).
void BM_Postings(benchmark::State& state) {
  auto& o = Big(static_cast<int>(state.range(0)));
  const bool freqs = state.range(1) != 0;
  const auto stride = static_cast<std::uint64_t>(state.range(2));
  auto dict = std::move(*o.seg->Dictionary("f"));
  // The walk with Next uses the term in all 200,000 documents, the walk with Advance the one in
  // the 100,000 even-numbered ones.
  auto list = std::move(*dict->PostingsList(stride == 0 ? "all" : "half", nullptr, nullptr));
  std::unique_ptr<segment::PostingsIterator> it;
  std::uint64_t docs = 0;
  for (auto _ : state) {
    // The previous iterator is handed back to the list on each pass; on the first pass it is null.
    it = list->Iterator(freqs, freqs, false, std::move(it));
    std::uint64_t target = 0;
    for (;;) {
      auto p = stride == 0 ? it->Next() : it->Advance(target);
      // A null posting marks the end of the list. An error ends the walk as well.
      if (!p || *p == nullptr) break;
      // With stride 7 over the even documents, a hit on 0 gives target 7, which lands on 8, then
      // target 15 lands on 16. The walk thus moves in steps of 8 and meets about 25,000 postings.
      target = (*p)->Number() + stride;
      ++docs;
    }
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Postings)
    ->ArgNames({"version", "freq", "stride"})
    ->ArgsProduct({{16, 17}, {0, 1}, {0, 7}})
    ->Unit(benchmark::kMillisecond);

void BM_PostingsLocations(benchmark::State& state) {
  auto& o = Text(static_cast<int>(state.range(0)));
  auto dict = std::move(*o.seg->Dictionary("body"));
  auto list = std::move(*dict->PostingsList("license", nullptr, nullptr));
  std::unique_ptr<segment::PostingsIterator> it;
  std::uint64_t locs = 0;
  for (auto _ : state) {
    it = list->Iterator(true, true, true, std::move(it));
    for (;;) {
      auto p = it->Next();
      if (!p || *p == nullptr) break;
      // Counts locations, not documents, so the rate depends on how often the word occurs within
      // each paragraph.
      locs += (*p)->Locations().size();
    }
  }
  state.counters["locations/s"] = benchmark::Counter(static_cast<double>(locs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PostingsLocations)->ArgName("version")->Arg(16)->Arg(17)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
  const int v = static_cast<int>(state.range(0));
  // Text builds and writes the segment on first use, so this call must come before the timed loop.
  const std::string path = Text(v).path;
  for (auto _ : state) {
    if (v == 16) {
      auto s = drux::v16::Open(path);
      // Reading the count uses the opened segment. Closing it is part of the measured time too.
      benchmark::DoNotOptimize((*s)->Count());
      (void)(*s)->Close();
    } else {
      auto s = drux::v17::Open(path);
      benchmark::DoNotOptimize((*s)->Count());
      (void)(*s)->Close();
    }
  }
}
BENCHMARK(BM_Open)->ArgName("version")->Arg(16)->Arg(17)->Unit(benchmark::kMicrosecond);

void BM_StoredPerHit(benchmark::State& state) {
  auto& o = Big(static_cast<int>(state.range(0)));
  std::uint64_t d = 0, bytes = 0;
  for (auto _ : state) {
    (void)o.seg->VisitStoredFields(d, [&](std::string_view, std::uint8_t, std::string_view v, auto) {
      bytes += v.size();
      return true;
    });
    // 97 shares no factor with 200,000, so the walk visits each document once before it repeats,
    // and neighbouring hits lie 97 documents apart.
    d = (d + 97) % o.seg->Count();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_StoredPerHit)->ArgName("version")->Arg(16)->Arg(17);

void BM_DocValuesPerHit(benchmark::State& state) {
  auto& o = Big(static_cast<int>(state.range(0)));
  // Doc values are reached through a separate interface, looked up once here to keep the cast out
  // of the timed loop.
  auto* dv = dynamic_cast<segment::DocValueVisitable*>(o.seg.get());
  const std::vector<std::string> fields = {"f"};
  const auto stride = static_cast<std::uint64_t>(state.range(1));
  std::unique_ptr<segment::DocVisitState> st;
  std::uint64_t d = 0, n = 0;
  for (auto _ : state) {
    auto r = dv->VisitDocValues(d, fields, [&](std::string_view, std::string_view t) { n += t.size(); },
                                std::move(st));
    // The visit state moves into the call and comes back in the result, so what was loaded for one
    // hit can serve the next. It starts out null.
    st = std::move(*r);
    d = (d + stride) % o.seg->Count();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DocValuesPerHit)->ArgNames({"version", "stride"})->ArgsProduct({{16, 17}, {1, 1031}});

const drux_paths::Synthetic& SmallSyntheticDocs() {
  // Two fields, "f" and "f1", neither of which the prose has; this is what makes the field lists
  // differ in BM_Merge.
  static const auto* s = new drux_paths::Synthetic(5000, 2);
  return *s;
}
Opened& Numbers(int v) {
  static std::map<int, Opened> segs;
  auto& o = segs[v];
  if (!o.seg) o = PersistOpen(v, SmallSyntheticDocs().Docs(), "numbers");
  return o;
}

// Arguments: version, path. Path 0 merges three copies of the prose segment
// (equal field lists: version 16 copies each posting's bytes); path 1
// replaces one copy by a segment of other fields (version 16 decodes every
// posting). Version 17 merges the same inputs. Rate: bytes of the new file.
void BM_Merge(benchmark::State& state) {
  const int v = static_cast<int>(state.range(0));
  const bool decode = state.range(1) != 0;
  // The same open segment may appear several times, as the inputs are raw pointers still owned by
  // the caches.
  std::vector<segment::Segment*> inputs = {Text(v).seg.get(), Text(v).seg.get(),
                                           decode ? Numbers(v).seg.get() : Text(v).seg.get()};
  std::vector<drux::v16::SegmentBase*> bases;
  // Cast once before the loop. Only the version 16 merge reads `bases`; version 17 takes `inputs`
  // as they are.
  for (auto* s : inputs) bases.push_back(dynamic_cast<drux::v16::SegmentBase*>(s));
  // One entry per input, in the same order; null means that no document of that input is dropped.
  const std::vector<const segment::Bitmap*> drops(inputs.size(), nullptr);
  const std::string out = TempPath("merged-" + std::to_string(v));
  vesko::CancelSource never;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Each merge writes a new file, and removing the last one is kept out of the measured time.
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
    if (v == 16) {
      auto r = drux::v16::Merge(bases, drops, out, never.token(), nullptr);
      if (!r) std::abort();
      // Summed over the iterations, because SetBytesProcessed expects the total for the run.
      bytes += r->bytes_written;
    } else {
      auto r = drux::v17::Merge(inputs, drops, out, never.token(), nullptr);
      if (!r) std::abort();
      bytes += r->bytes_written;
    }
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Merge)->ArgNames({"version", "decode"})->ArgsProduct({{16, 17}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
