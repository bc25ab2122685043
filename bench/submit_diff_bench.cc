// Version diffs of large pages: computing the HTML and text patches of a
// resubmitted page, and rebuilding the earlier copy from the newer one.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "server/document/document.h"
#include "server/webserver/submit/submit.h"

namespace {

using vesko::server::document::Document;

// A page of about `bytes` bytes of HTML paragraphs with mixed-script words,
// and a later copy with a few paragraphs edited, one inserted, one removed.
std::pair<Document, Document> diffBenchPages(std::size_t bytes) {
  // Seeding from the size makes the page pair repeatable, so both benchmarks work on identical
  // text for the same argument. `bytes` must be above zero: with no paragraphs, the modulo that
  // picks one to edit would divide by zero.
  std::mt19937 rng(static_cast<unsigned>(bytes));
  const std::vector<std::string> words = {"espresso", "grinder",  "notes", "burr",  "Köln", "Grüße", "日本語",
                                          "tamping",  "pressure", "water", "crema", "—",    "9 bar", "portafilter"};
  auto paragraph = [&] {
    std::string p = "<p>";
    const int n = 20 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      p += words[rng() % words.size()];
      p += ' ';
    }
    p += "</p>\n";
    return p;
  };
  std::vector<std::string> paras;
  std::size_t total = 0;
  while (total < bytes) {
    paras.push_back(paragraph());
    total += paras.back().size();
  }
  Document earlier, newer;
  for (const auto& p : paras) earlier.HTML += p;
  std::vector<std::string> changed = paras;
  // Indexes are drawn with replacement, so at most 20 distinct paragraphs change.
  for (int e = 0; e < 20; ++e) changed[rng() % changed.size()] = paragraph();
  // With 300 paragraphs the new one goes in at index 100; the size is then 301 and index 200 is
  // removed. The count ends as it began, and only the paragraphs between the two points shift.
  changed.insert(changed.begin() + static_cast<long>(changed.size() / 3), paragraph());
  changed.erase(changed.begin() + static_cast<long>(changed.size() * 2 / 3));
  for (const auto& p : changed) newer.HTML += p;
  auto strip = [](const std::string& html) {
    std::string text;
    // The flag is set before the copy test and cleared after it, which drops both brackets along
    // with what they enclose. Going byte by byte works for UTF-8, whose multi-byte sequences never
    // contain an angle bracket.
    bool tag = false;
    for (char c : html) {
      if (c == '<') tag = true;
      if (!tag) text += c;
      if (c == '>') tag = false;
    }
    return text;
  };
  earlier.Text = strip(earlier.HTML);
  newer.Text = strip(newer.HTML);
  return {earlier, newer};
}

void BM_ComputeDocumentDiff(benchmark::State& state) {
  // The argument counts MiB: 5 << 20 asks for 5,242,880 bytes of HTML, overshot by less than one
  // paragraph.
  const auto [earlier, newer] = diffBenchPages(static_cast<std::size_t>(state.range(0)) << 20);
  std::size_t patchBytes = 0;
  for (auto _ : state) {
    auto diff = vesko::server::webserver::computeDocumentDiff(earlier, newer);
    patchBytes = diff.first.size() + diff.second.size();
    benchmark::DoNotOptimize(diff);
  }
  state.counters["patch_bytes"] = static_cast<double>(patchBytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(earlier.HTML.size() + newer.HTML.size() +
                                                                         earlier.Text.size() + newer.Text.size()));
}
BENCHMARK(BM_ComputeDocumentDiff)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_ApplyPatchReverse(benchmark::State& state) {
  const auto [earlier, newer] = diffBenchPages(static_cast<std::size_t>(state.range(0)) << 20);
  const auto diff = vesko::server::webserver::computeDocumentDiff(earlier, newer);
  for (auto _ : state) {
    // diff.first holds the HTML patch, so it must be paired with newer.HTML. The comparison below
    // is inside the timed loop and adds to the measured time.
    std::string rebuilt = vesko::server::webserver::applyPatchReverse(diff.first, newer.HTML);
    if (rebuilt != earlier.HTML) state.SkipWithError("earlier copy not rebuilt");
    benchmark::DoNotOptimize(rebuilt);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(newer.HTML.size()));
}
BENCHMARK(BM_ApplyPatchReverse)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
