// Detection accuracy of the shipped language models on held-out real text,
// per language, in high- and low-accuracy mode, and the memory the models
// take once all are loaded; then the speed of detection.
//
// Usage: lexota_accuracy [--heldout DIR] [benchmark flags]
// DIR defaults to tools/lexota_train/heldout in the source tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lexota/builder.h"
#include "lexota/language.h"
#include "lexota/models/embedded.h"

namespace {

std::filesystem::path heldout_dir = VESKO_SOURCE_DIR "/tools/lexota_train/heldout";

// A language gets an entry only with its first non-empty line. One whose file is missing or blank
// is absent from the map, so PrintAccuracy never divides by a text count of zero.
std::map<lexota::Language, std::vector<std::string>> LoadHeldOut() {
  std::map<lexota::Language, std::vector<std::string>> out;
  for (lexota::Language l : lexota::AllLanguages()) {
    std::ifstream in(heldout_dir / (lexota::LanguageCode(l) + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out[l].push_back(line);
    }
  }
  return out;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    // Drops the rest of the line, so that the next word read is again a field name.
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

void PrintAccuracy() {
  const auto heldout = LoadHeldOut();
  // Taken after the held-out texts are loaded, so they do not count as model memory. The
  // high-accuracy detector preloads its models for the second reading, and the low-accuracy one is
  // built only after it.
  const long before = ResidentKiB();
  auto high = lexota::NewLanguageDetectorBuilder().FromAllLanguages().WithPreloadedLanguageModels().Build();
  const long after = ResidentKiB();
  auto low = lexota::NewLanguageDetectorBuilder().FromAllLanguages().WithLowAccuracyMode().Build();

  std::printf("%-12s %6s %9s %9s\n", "language", "texts", "high %", "low %");
  double sum_high = 0, sum_low = 0, min_high = 100, min_low = 100;
  int langs = 0;
  for (const auto& [lang, texts] : heldout) {
    int ok_high = 0, ok_low = 0;
    for (const auto& t : texts) {
      ok_high += high->DetectLanguageOf(t).first == lang;
      ok_low += low->DetectLanguageOf(t).first == lang;
    }
    const double h = 100.0 * ok_high / static_cast<double>(texts.size());
    const double l = 100.0 * ok_low / static_cast<double>(texts.size());
    std::printf("%-12s %6zu %9.2f %9.2f\n", lexota::String(lang).c_str(), texts.size(), h, l);
    // Each language weighs the same in the average, however many texts it has: 90% of 1,000 texts
    // and 100% of 10 average to 95%, not 90.1%.
    sum_high += h;
    sum_low += l;
    min_high = std::min(min_high, h);
    min_low = std::min(min_low, l);
    ++langs;
  }
  // Without any held-out text only the table header is printed, and the division by langs is
  // avoided.
  if (langs > 0) {
    std::printf("%-12s %6d %9.2f %9.2f\n", "average", langs, sum_high / langs, sum_low / langs);
    std::printf("%-12s %6s %9.2f %9.2f\n", "minimum", "", min_high, min_low);
  }
  std::printf("resident memory: %.1f MiB before loading, %.1f MiB with every model loaded (high accuracy)\n\n",
              before / 1024.0, after / 1024.0);
}

void BM_DetectSentence(benchmark::State& state) {
  // Static, so repeated calls by the benchmark library reuse the loaded detector.
  static auto detector = lexota::NewLanguageDetectorBuilder().FromAllLanguages().WithPreloadedLanguageModels().Build();
  const std::string text =
      "Vesko keeps its own full-text index of the pages you visit and answers searches over it in a web page.";
  for (auto _ : state) benchmark::DoNotOptimize(detector->DetectLanguageOf(text));
}
BENCHMARK(BM_DetectSentence);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // The option and its directory are kept from the benchmark library, which does not know them.
    // As the last argument, with no directory after it, it is passed on like the rest.
    if (std::strcmp(argv[i], "--heldout") == 0 && i + 1 < argc) {
      heldout_dir = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  // The models must be registered before PrintAccuracy builds its detectors, and heldout_dir must
  // be final by then. The table is printed whatever the benchmark flags say, since they are parsed
  // afterwards.
  lexota::RegisterEmbeddedModels();
  PrintAccuracy();
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
