// Drives one read, build or merge path of version-17 segments a fixed number
// of times, for instruction counts under callgrind (run with
// --instr-atstart=no: only the driven path is counted, not the set-up).
// Usage: drux_v17_paths MODE DIR, MODE one of next, next_freq, next_locs,
// advance, advance_freq, docvalues, new_using, merge_copy, merge_reencode.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "drux/v17/merge.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux_paths_corpus.h"

namespace {

using drux_paths::Doc;
using korvi::FieldIndexingOptions;

// Builds the documents in memory, writes them to `path` and reopens that file, so the driven reads
// go through the on-disk form. Null when building, writing or opening fails.
std::unique_ptr<drux::v17::Segment> Persisted(std::span<korvi::Document* const> docs, const std::string& path) {
  std::filesystem::remove(path);
  auto sb = drux::v17::New(docs);
  if (!sb || !sb->first->Persist(path)) return nullptr;
  auto seg = drux::v17::Open(path);
  if (!seg) return nullptr;
  return std::move(*seg);
}

// Runs three full passes over one term's postings. Stride 0 steps with Next; otherwise each
// Advance aims at the last hit plus the stride: after a hit at 10 with stride 7, the target is 17.
std::uint64_t Walk(segment::Segment& seg, const char* field, const char* term, bool freq, bool locs, int stride) {
  auto dict = seg.Dictionary(field);
  auto list = std::move(*(*dict)->PostingsList(term, nullptr, nullptr));
  std::unique_ptr<segment::PostingsIterator> it;
  std::uint64_t sum = 0;
  // The dictionary and postings list are fetched before counting starts, so only making the
  // iterators and stepping them is counted.
  CALLGRIND_START_INSTRUMENTATION;
  for (int round = 0; round < 3; ++round) {
    // From the second round on, the previous round's iterator is handed back; on the first it is
    // null.
    it = list->Iterator(freq, freq, locs, std::move(it));
    std::uint64_t target = 0;
    for (;;) {
      auto p = stride == 0 ? it->Next() : it->Advance(target);
      if (!p || *p == nullptr) break;
      sum += (*p)->Number() + (*p)->Frequency() + (*p)->Locations().size();
      target = (*p)->Number() + static_cast<std::uint64_t>(stride);
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODE DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  std::filesystem::create_directories(dir);
  // Each mode puts a result here and it is printed at the end, so the driven work has a visible
  // effect.
  std::uint64_t sink = 0;
  if (mode == "next" || mode == "next_freq" || mode == "advance" || mode == "advance_freq" || mode == "docvalues") {
    drux_paths::Synthetic syn(50000, 1);
    auto seg = Persisted(syn.Docs(), dir + "/syn.dru");
    if (!seg) return 1;
    if (mode == "docvalues") {
      const std::vector<std::string> fields = {"f"};
      std::unique_ptr<segment::DocVisitState> st;
      CALLGRIND_START_INSTRUMENTATION;
      // Stride 1 reads documents 0 to 3999 in turn; 1031 jumps and wraps at the count. With 50000
      // documents, 49488 is followed by 50519 - 50000 = 519.
      for (std::uint64_t stride : {1ull, 1031ull}) {
        std::uint64_t d = 0;
        for (int i = 0; i < 4000; ++i) {
          auto r = seg->VisitDocValues(d, fields, [&](std::string_view, std::string_view t) { sink += t.size(); },
                                       std::move(st));
          if (!r) return 1;
          // The state was moved into the call, so it must be taken back here for the next visit to
          // continue from it.
          st = std::move(*r);
          d = (d + stride) % seg->Count();
        }
      }
      CALLGRIND_STOP_INSTRUMENTATION;
    } else {
      const bool freq = mode.ends_with("_freq");
      const bool adv = mode.starts_with("advance");
      sink = Walk(*seg, "f", adv ? "half" : "all", freq, false, adv ? 7 : 0);
    }
  } else if (mode == "next_locs") {
    drux_paths::Prose prose(2000);
    auto seg = Persisted(prose.Docs(), dir + "/prose.dru");
    if (!seg) return 1;
    sink = Walk(*seg, "body", "license", true, true, 0);
  } else if (mode == "new_using") {
    drux_paths::Prose prose(1000);
    CALLGRIND_START_INSTRUMENTATION;
    auto seg = drux::v17::NewUsing(prose.Docs(), nullptr);
    CALLGRIND_STOP_INSTRUMENTATION;
    if (!seg) return 1;
    sink = seg->second;
  } else if (mode == "merge_copy" || mode == "merge_reencode") {
    // For merge_copy the three corpora get equal arguments; merge_reencode changes the last
    // argument of the third alone, so the inputs differ in nothing else.
    drux_paths::Synthetic a(10000, 2), b(10000, 2), c(10000, mode == "merge_copy" ? 2 : 3);
    auto sa = Persisted(a.Docs(), dir + "/m0.dru");
    auto sb = Persisted(b.Docs(), dir + "/m1.dru");
    auto sc = Persisted(c.Docs(), dir + "/m2.dru");
    if (!sa || !sb || !sc) return 1;
    // Borrowed pointers: sa, sb and sc own the segments and must outlive the merge.
    std::vector<segment::Segment*> segs = {sa.get(), sb.get(), sc.get()};
    std::vector<const segment::Bitmap*> drops = {nullptr, nullptr, nullptr};
    vesko::CancelSource never;
    const std::string out = dir + "/merged.dru";
    // An earlier run's output is removed before counting starts, which keeps that work out of the
    // figures.
    std::filesystem::remove(out);
    CALLGRIND_START_INSTRUMENTATION;
    auto r = drux::v17::Merge(segs, drops, out, never.token(), nullptr);
    CALLGRIND_STOP_INSTRUMENTATION;
    if (!r) return 1;
    sink = r->bytes_written;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%s %llu\n", mode.c_str(), static_cast<unsigned long long>(sink));
  return 0;
}
