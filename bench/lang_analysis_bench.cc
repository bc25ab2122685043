// Throughput of every language analyzer on real text of its language: the
// translated messages of the gettext catalogs installed with Debian.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvi/analysis/lang/all/catalogue.h"
#include "korvi/analysis/lang/pl/polish.h"
#include "korvi/registry/registry.h"

namespace {

// Reads four bytes at any offset; memcpy is used because the offset need not be aligned. A read
// past the end yields 0, which the caller sees as an empty message and skips.
std::uint32_t U32At(const std::string& s, std::size_t off, bool swap) {
  if (off + 4 > s.size()) return 0;
  std::uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// Appends the translated messages of one compiled catalog.
void AppendTranslations(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  const std::string mo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (mo.size() < 28) return;
  const std::uint32_t magic = U32At(mo, 0, false);
  // The magic number is read unswapped. If its bytes come out reversed, the catalog was written in
  // the other byte order and each later field must be swapped.
  const bool swap = magic == 0xde120495;
  if (!swap && magic != 0x950412de) return;
  const std::uint32_t n = U32At(mo, 8, swap), table = U32At(mo, 16, swap);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A table entry is eight bytes, the length followed by the offset of the text. Entry 2 thus
    // has its length at table + 16 and its offset at table + 20.
    const std::uint32_t len = U32At(mo, table + 8 * i, swap), off = U32At(mo, table + 8 * i + 4, swap);
    if (len == 0 || off + len > mo.size()) continue;
    out.append(mo, off, len);
    out.push_back('\n');
  }
}

// Up to ~2 MB of translated messages of one locale.
std::string LocaleText(const std::vector<std::string>& locales) {
  std::string text;
  for (const auto& locale : locales) {
    const std::filesystem::path dir = "/usr/share/locale/" + locale + "/LC_MESSAGES";
    // With an error code, a locale directory that does not exist gives an empty range instead of
    // an exception, and the locale adds no text.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".mo") AppendTranslations(entry.path(), text);
      // Checked after whole catalogs, so the text can pass 2,097,152 bytes by part of the last
      // one. Returning here also leaves out the remaining locales: for cjk, enough Japanese text
      // means that Chinese and Korean are not read.
      if (text.size() > (2u << 20)) return text;
    }
  }
  return text;
}

void Register() {
  // The static makes registration happen once, though each analyzer benchmark calls this, possibly
  // several times.
  static const bool ok = korvi::analysis::lang::RegisterLanguageAnalyzers().has_value();
  if (!ok) std::abort();
}

void BM_Analyze(benchmark::State& state, std::string analyzer, std::vector<std::string> locales) {
  Register();
  const std::string text = LocaleText(locales);
  // A machine without these catalogs reports the case as skipped, and the other languages still
  // run.
  if (text.empty()) {
    state.SkipWithError("no catalogs of this language are installed");
    return;
  }
  korvi::registry::Cache cache;
  auto a = cache.AnalyzerNamed(analyzer);
  if (!a) {
    state.SkipWithError(a.error().text().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*a)->Analyze(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The name serves twice, as the suffix of the benchmark and, as a string, as the analyzer to look
// up; the rest are locale directories. LANG_BENCH(no, "nb") runs analyzer "no" on the texts of
// "nb".
#define LANG_BENCH(name, ...) BENCHMARK_CAPTURE(BM_Analyze, name, #name, std::vector<std::string>{__VA_ARGS__})
LANG_BENCH(ar, "ar");
LANG_BENCH(cjk, "ja", "zh_CN", "ko");
LANG_BENCH(ckb, "ckb");
LANG_BENCH(da, "da");
LANG_BENCH(de, "de");
LANG_BENCH(es, "es");
LANG_BENCH(fa, "fa");
LANG_BENCH(fi, "fi");
LANG_BENCH(fr, "fr");
LANG_BENCH(hi, "hi");
LANG_BENCH(hr, "hr");
LANG_BENCH(hu, "hu");
LANG_BENCH(it, "it");
LANG_BENCH(nl, "nl");
LANG_BENCH(no, "nb");
LANG_BENCH(pl, "pl");
LANG_BENCH(pt, "pt", "pt_BR");
LANG_BENCH(ro, "ro");
LANG_BENCH(ru, "ru");
LANG_BENCH(sv, "sv");
LANG_BENCH(tr, "tr");

// Building the Polish stemmer: inflating and parsing the built-in table,
// done once per registry cache.
void BM_LoadPolishTable(benchmark::State& state) {
  for (auto _ : state) {
    auto t = korvi::analysis::pl::LoadTrie();
    if (!t) {
      state.SkipWithError(t.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(t);
  }
  // The rate refers to the size of the table as embedded, not to its size once inflated.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(korvi::analysis::pl::EmbeddedTable().size()));
}
BENCHMARK(BM_LoadPolishTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
