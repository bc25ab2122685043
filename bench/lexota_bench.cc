// Language detection speed and model memory.
//
// BM_RealText detects held-out real text (tools/lexota_train/heldout) with
// the shipped models and the 30 languages that have models as candidates:
// texts of 100, 1,000 and 10,000 characters cut from the held-out
// paragraphs, several different texts per case, one text per iteration.
//
// The other cases use the model files of a directory when LEXOTA_MODELS_DIR
// names one (one sub-directory per language code holding
// "unigrams.pb.bin.zip" ...); otherwise synthetic models of the sizes the
// shipped English models have, for five Latin-script languages. Their
// synthetic text carries rare letters that narrow the candidates early, so
// they say little about real text.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "base/bytes.h"
#include "base/utf8.h"
#include "lexota/builder.h"
#include "lexota/detector_impl.h"
#include "lexota/model.h"
#include "lexota/models/embedded.h"

namespace {

using lexota::Language;

const std::vector<Language> kLanguages = {Language::English, Language::German, Language::French, Language::Spanish,
                                          Language::Italian};
constexpr std::size_t kSizes[] = {121, 1700, 16509, 96749, 263548};
// Letters of the synthetic models: mostly a to z, the rest from Latin-1 and
// Latin Extended-A, so that there are enough distinct n-grams of every length.
std::u32string Alphabet() {
  std::u32string out = U"abcdefghijklmnopqrstuvwxyz";
  for (char32_t c = 0xE0; c < 0x180; ++c) out.push_back(c);
  return out;
}
const std::u32string kAlphabet = Alphabet();

void AppendTag(std::string& out, int field, int wire) { vesko::AppendUvarint(out, (field << 3) | wire); }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {  // below U+0800 here
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Zip(const std::string& name, const std::string& contents) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_source_t* member = zip_source_buffer(zip, contents.data(), contents.size(), 0);
  const zip_int64_t index = zip_file_add(zip, name.c_str(), member, ZIP_FL_OVERWRITE);
  zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  zip_close(zip);
  std::string out;
  zip_source_open(buffer);
  char buf[1 << 16];
  for (zip_int64_t n; (n = zip_source_read(buffer, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// A model file of `count` random n-grams sharing a few hundred probabilities.
std::string SyntheticModel(Language language, int length, std::size_t count, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> ascii(0, 25);
  std::uniform_int_distribution<std::size_t> letter(0, kAlphabet.size() - 1);
  std::map<std::u32string, int> grams;
  while (grams.size() < count) {
    std::u32string g;
    for (int i = 0; i < length; ++i) g.push_back(kAlphabet[rng() % 4 != 0 ? ascii(rng) : letter(rng)]);
    grams.emplace(g, static_cast<int>(grams.size() % 500));
  }
  std::map<int, std::vector<std::u32string>> sets;
  for (const auto& [g, set] : grams) sets[set].push_back(g);
  std::string message;
  AppendTag(message, 1, 0);
  vesko::AppendUvarint(message, static_cast<std::uint64_t>(language));
  AppendTag(message, 2, 0);
  vesko::AppendUvarint(message, static_cast<std::uint64_t>(length));
  AppendTag(message, 3, 0);
  vesko::AppendUvarint(message, count);
  for (const auto& [set, list] : sets) {
    std::string s;
    AppendTag(s, 1, 1);
    vesko::AppendLE(s, std::bit_cast<std::uint64_t>((set + 1) / 1000.0));
    for (const auto& g : list) {
      std::string utf8;
      for (char32_t c : g) AppendUtf8(utf8, c);
      AppendTag(s, 2, 2);
      vesko::AppendUvarint(s, utf8.size());
      s += utf8;
    }
    AppendTag(message, 4, 2);
    vesko::AppendUvarint(message, s.size());
    message += s;
  }
  return Zip(lexota::GetNgramNameByLength(length) + "s.pb.bin", message);
}

// Registers the benchmark's models in `store`; returns the languages.
std::vector<Language> RegisterModels(lexota::ModelStore& store) {
  static const std::map<std::string, lexota::ModelFileSet>* sets = [] {
    auto* out = new std::map<std::string, lexota::ModelFileSet>();
    if (const char* dir = std::getenv("LEXOTA_MODELS_DIR")) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_directory()) continue;
        auto set = lexota::ModelFileSet::FromDirectory(entry.path());
        if (set) (*out)[entry.path().filename().string()] = std::move(*set);
      }
      return out;
    }
    std::mt19937 rng(42);
    for (Language l : kLanguages) {
      lexota::ModelFileSet set;
      for (int length = 1; length <= 5; ++length) {
        set.AddOwnedFile(lexota::GetNgramNameByLength(length) + "s.pb.bin.zip",
                         SyntheticModel(l, length, kSizes[length - 1], rng));
      }
      (*out)[lexota::LanguageCode(l)] = std::move(set);
    }
    return out;
  }();
  std::vector<Language> languages;
  for (const auto& [code, set] : *sets) {
    store.registry().Register(code, set);
    for (Language l : lexota::AllLanguages()) {
      if (lexota::LanguageCode(l) == code) languages.push_back(l);
    }
  }
  return languages;
}

std::string SampleText(std::size_t bytes) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "über", "den", "faulen", "hund",
                                 "le", "chien", "paresseux", "el", "perro", "niño", "il", "cane", "pigro"};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

lexota::ModelStore& WarmStore() {
  static lexota::ModelStore* store = new lexota::ModelStore();
  return *store;
}

void BM_Detect(benchmark::State& state) {
  const std::vector<Language> languages = RegisterModels(WarmStore());
  const bool low_accuracy = state.range(1) != 0;
  lexota::Detector detector(languages, true, low_accuracy, 0.0, &WarmStore());
  const std::string text = SampleText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detector.ComputeLanguageConfidenceValues(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Detect)->ArgNames({"bytes", "low"})->ArgsProduct({{30, 200, 2000, 50000}, {0, 1}});

// --- Real text ----------------------------------------------------------------

// The languages that have models.
std::vector<Language> ModelLanguages() {
  std::vector<Language> out;
  for (Language l : lexota::AllLanguages()) {
    for (const lexota::EmbeddedModelFile& f : lexota::EmbeddedModelFiles()) {
      if (f.code == lexota::LanguageCode(l)) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

// Texts of exactly `chars` characters from the held-out paragraphs of
// `code`: paragraphs are joined with a space from a different starting
// paragraph for each text, and the join is cut after `chars` characters.
std::vector<std::string> HeldOutTexts(const std::string& code, std::size_t chars, std::size_t count) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/tools/lexota_train/heldout/" + code + ".txt");
  std::vector<std::string> paragraphs;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paragraphs.push_back(line);
  }
  std::vector<std::string> out;
  if (paragraphs.empty()) return out;
  for (std::size_t t = 0; t < count; ++t) {
    std::string text;
    std::size_t n = 0;
    for (std::size_t p = t * 7; n < chars; ++p) {
      const std::string& para = paragraphs[p % paragraphs.size()];
      if (!text.empty()) {
        text.push_back(' ');
        ++n;
      }
      for (std::size_t pos = 0; pos < para.size() && n < chars; ++n) {
        const std::size_t start = pos;
        vesko::NextUTF8Lossy(para, &pos);
        text.append(para, start, pos - start);
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

const lexota::LanguageDetector& RealTextDetector(bool low_accuracy) {
  static const auto* detectors = [] {
    lexota::RegisterEmbeddedModels();
    auto* out = new std::unique_ptr<lexota::LanguageDetector>[2];
    auto high = lexota::NewLanguageDetectorBuilder();
    high.FromLanguages(ModelLanguages()).WithPreloadedLanguageModels();
    out[0] = high.Build();
    auto low = lexota::NewLanguageDetectorBuilder();
    low.FromLanguages(ModelLanguages()).WithPreloadedLanguageModels().WithLowAccuracyMode();
    out[1] = low.Build();
    return out;
  }();
  return *detectors[low_accuracy ? 1 : 0];
}

// Args: language (0 English, 1 German, 2 Russian, 3 Chinese), characters,
// low-accuracy mode.
void BM_RealText(benchmark::State& state) {
  static const char* kCodes[] = {"en", "de", "ru", "zh"};
  const std::string code = kCodes[state.range(0)];
  const auto chars = static_cast<std::size_t>(state.range(1));
  const lexota::LanguageDetector& detector = RealTextDetector(state.range(2) != 0);
  const std::vector<std::string> texts = HeldOutTexts(code, chars, chars >= 10000 ? 8 : 32);
  if (texts.empty()) {
    state.SkipWithError("no held-out text");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.ComputeLanguageConfidenceValues(texts[i]));
    if (++i == texts.size()) i = 0;
  }
  state.SetLabel(code);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RealText)
    ->ArgNames({"lang", "chars", "low"})
    ->ArgsProduct({{0, 1, 2, 3}, {100, 1000, 10000}, {0, 1}});
// A fixed number of detections of some of the same, for instruction counts.
BENCHMARK(BM_RealText)
    ->Name("BM_RealTextFixed")
    ->ArgNames({"lang", "chars", "low"})
    ->ArgsProduct({{0, 1, 2}, {100, 1000}, {0}})
    ->Iterations(3000);

// Texts of 150 to 450 words drawn at random (Zipf-like) from the system's
// word list, as the product benchmark's documents are: no sentence, so
// several languages score close to each other and the long-text
// normalisation does the most work, as for keyword-heavy pages.
// Arg: the number of different texts (32, or 2,000: as many as a
// product's documents, whose n-grams outgrow the rows a thread keeps).
void BM_ShuffledWords(benchmark::State& state) {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> vocabulary;
  for (std::string word; std::getline(in, word);) {
    bool plain = word.size() >= 3 && word.size() <= 12;
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      plain = plain && c >= 'a' && c <= 'z';
    }
    if (plain) vocabulary.push_back(word);
  }
  std::sort(vocabulary.begin(), vocabulary.end());
  vocabulary.erase(std::unique(vocabulary.begin(), vocabulary.end()), vocabulary.end());
  std::shuffle(vocabulary.begin(), vocabulary.end(), std::mt19937(7));
  if (vocabulary.size() > 30000) vocabulary.resize(30000);
  if (vocabulary.empty()) {
    state.SkipWithError("no /usr/share/dict/words");
    return;
  }
  std::mt19937 rng(7);
  std::vector<double> weights;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::vector<std::string> texts(static_cast<std::size_t>(state.range(0)));
  for (std::string& text : texts) {
    const std::size_t words = 150 + rng() % 301;
    for (std::size_t w = 0; w < words; ++w) text += vocabulary[pick(rng)] + " ";
  }
  const lexota::LanguageDetector& detector = RealTextDetector(false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.ComputeLanguageConfidenceValues(texts[i]));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ShuffledWords)->ArgName("texts")->Arg(32)->Arg(2000);
// The same, a fixed number of detections: each text of 2,000 once, for
// instruction counts (callgrind) that do not depend on timing.
BENCHMARK(BM_ShuffledWords)->Name("BM_ShuffledWordsOnce")->ArgName("texts")->Arg(2000)->Iterations(2000);

// The first detection of a process: the models of its languages are inflated
// and decoded on the way.
void BM_ColdFirstDetection(benchmark::State& state) {
  const std::string text = SampleText(200);
  for (auto _ : state) {
    state.PauseTiming();
    auto* store = new lexota::ModelStore();  // tables stay valid for the process, as in production
    const std::vector<Language> languages = RegisterModels(*store);
    lexota::Detector detector(languages, false, false, 0.0, store);
    state.ResumeTiming();
    benchmark::DoNotOptimize(detector.ComputeLanguageConfidenceValues(text));
  }
}
BENCHMARK(BM_ColdFirstDetection)->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory with every model of the benchmark's languages loaded.
void BM_ResidentMemoryAllModels(benchmark::State& state) {
  std::size_t table_bytes = 0;
  std::size_t entries = 0;
  std::size_t before = 0, after = 0;
  for (auto _ : state) {
    before = ResidentBytes();
    auto* store = new lexota::ModelStore();
    const std::vector<Language> languages = RegisterModels(*store);
    lexota::Detector detector(languages, true, false, 0.0, store);
    after = ResidentBytes();
    table_bytes = entries = 0;
    for (Language l : languages) {
      for (int length = 1; length <= 5; ++length) {
        if (const lexota::LanguageModel* m = store->cache(length).Get(l)) {
          table_bytes += m->MemoryUsage();
          entries += m->size();
        }
      }
    }
  }
  state.counters["table_MB"] = static_cast<double>(table_bytes) / 1e6;
  state.counters["bytes_per_ngram"] = entries ? static_cast<double>(table_bytes) / entries : 0;
  state.counters["ngrams"] = static_cast<double>(entries);
  state.counters["rss_growth_MB"] = static_cast<double>(after - before) / 1e6;
}
BENCHMARK(BM_ResidentMemoryAllModels)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
