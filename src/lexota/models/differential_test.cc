// The detector's confidence values on real text, compared bit for bit with a
// straightforward reference kept here: one table look-up per language and
// n-gram, and the exact decimal arithmetic (decimal::Exponential and
// decimal::Normalize) for every value.
//
// By default every third held-out paragraph is checked, each in one of the
// four configurations in turn (high and low accuracy, the 30 languages with
// models and all 75 languages), plus a sample of random cuts of 20 to 5,000
// characters in all four; this keeps the test quick under the sanitizers.
// LEXOTA_DIFFERENTIAL_ALL=1 checks every paragraph in every configuration
// and 2,000 cuts (minutes under the sanitizers, about a minute in a release
// build).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "lexota/builder.h"
#include "lexota/decimal.h"
#include "lexota/detector_impl.h"
#include "lexota/language.h"
#include "lexota/machine_texts.h"
#include "lexota/model.h"
#include "lexota/models/embedded.h"

namespace lexota {
namespace {

// --- The reference ----------------------------------------------------------------

std::vector<ConfidenceValue> ReferenceValues(const Detector& d, std::string_view text) {
  std::vector<ConfidenceValue> values;
  for (Language l : d.languages()) values.emplace_back(l, 0.0);
  auto set_value = [&values](Language l, double v) {
    for (ConfidenceValue& cv : values) {
      if (cv.Language() == l && l != Language::Unknown) cv = ConfidenceValue(l, v);
    }
  };
  auto sorted = [&values] {
    std::sort(values.begin(), values.end(), Less);
    return values;
  };
  const Words words = SplitTextIntoWords(text);
  if (words.spans.empty()) return sorted();
  const Language ruled = d.DetectLanguageWithRules(words);
  if (ruled != Language::Unknown) {
    set_value(ruled, 1.0);
    return sorted();
  }
  const std::vector<Language> remaining = d.FilterLanguagesByRules(words);
  if (remaining.size() == 1) {
    set_value(remaining[0], 1.0);
    return sorted();
  }
  std::size_t characters = 0;
  for (const auto& span : words.spans) characters += span.second;
  if (d.is_low_accuracy_mode_enabled() && characters < 3) return sorted();
  std::vector<int> lengths = {1, 2, 3, 4, 5};
  if (characters >= 120 || d.is_low_accuracy_mode_enabled()) lengths = {3};

  ModelStore& store = DefaultModelStore();
  std::vector<std::vector<std::pair<Language, double>>> tables;
  std::vector<std::pair<Language, std::uint32_t>> counts;
  bool has_counts = false;
  for (int length : lengths) {
    const std::vector<CodePointNgram> ngrams = DistinctNgrams(words, length);
    std::vector<std::pair<Language, double>> table;
    for (Language l : remaining) {
      double sum = 0.0;
      for (const CodePointNgram& g : ngrams) {
        for (int k = g.length; k >= 1; --k) {
          const LanguageModel* model = LoadLanguageModels(store.cache(k), l, k);
          const double p = model == nullptr ? 0.0 : model->Lookup(PackNgram(g.cps.data(), k));
          if (p > 0.0) {
            sum += std::log(p);
            break;
          }
        }
      }
      if (sum != 0.0) table.emplace_back(l, sum);
    }
    if (length == 1) {
      has_counts = true;
      std::vector<Language> counted;
      for (const auto& [l, sum] : table) counted.push_back(l);
      if (table.empty()) counted = remaining;
      for (Language l : counted) {
        const LanguageModel* model = LoadLanguageModels(store.cache(1), l, 1);
        if (model == nullptr) continue;
        std::uint32_t n = 0;
        for (const CodePointNgram& g : ngrams) n += model->Lookup(PackNgram(g.cps.data(), 1)) > 0.0;
        if (n > 0) counts.emplace_back(l, n);
      }
    }
    tables.push_back(std::move(table));
  }
  std::vector<Language> combined;
  std::vector<decimal::Decimal> exponentials;
  for (Language l : remaining) {
    double s = 0.0;
    for (const auto& table : tables) {
      for (const auto& [tl, sum] : table) {
        if (tl == l) s += sum;
      }
    }
    if (has_counts) {
      for (const auto& [cl, n] : counts) {
        if (cl == l) s /= static_cast<double>(n);
      }
    }
    if (s == 0.0) continue;
    combined.push_back(l);
    exponentials.push_back(decimal::Exponential(s));
  }
  if (combined.empty()) return sorted();
  const std::vector<double> normalized = decimal::Normalize(exponentials);
  if (!normalized.empty()) {
    for (std::size_t i = 0; i < combined.size(); ++i) set_value(combined[i], normalized[i]);
    return sorted();
  }
  for (const auto& table : tables) {
    if (table.empty()) continue;
    auto best = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second > best->second || (it->second == best->second && it->first < best->first)) best = it;
    }
    set_value(best->first, 1.0);
    break;
  }
  return sorted();
}

std::pair<Language, bool> ReferenceAnswer(const Detector& d, const std::vector<ConfidenceValue>& v) {
  if (v.empty()) return {Language::Unknown, false};
  const double first = v[0].Value();
  const double second = v.size() > 1 ? v[1].Value() : 0.0;
  if (first == second || first - second < d.minimum_relative_distance()) return {Language::Unknown, false};
  return {v[0].Language(), true};
}

// --- Texts ------------------------------------------------------------------------

struct HeldOut {
  std::string code;
  std::vector<std::string> paragraphs;
  std::u32string joined;  // every paragraph, separated by a space
};

std::vector<HeldOut> LoadHeldOut() {
  std::vector<HeldOut> out;
  for (Language l : AllLanguages()) {
    std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/tools/lexota_train/heldout/" + LanguageCode(l) + ".txt");
    if (!in) continue;
    HeldOut h;
    h.code = LanguageCode(l);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      for (std::size_t pos = 0; pos < line.size();) h.joined.push_back(vesko::NextUTF8Lossy(line, &pos));
      h.joined.push_back(U' ');
      h.paragraphs.push_back(std::move(line));
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string Utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) vesko::AppendUTF8(out, c);
  return out;
}

struct Config {
  const char* name;
  Detector detector;
};

std::vector<Config> Configs() {
  std::vector<Language> with_models;
  for (Language l : AllLanguages()) {
    for (const EmbeddedModelFile& f : EmbeddedModelFiles()) {
      if (f.code == LanguageCode(l)) {
        with_models.push_back(l);
        break;
      }
    }
  }
  std::vector<Config> out;
  out.push_back({"30 high", Detector(with_models, false, false, 0.0)});
  out.push_back({"30 low", Detector(with_models, false, true, 0.0)});
  out.push_back({"all high", Detector(AllLanguages(), false, false, 0.1)});
  out.push_back({"all low", Detector(AllLanguages(), false, true, 0.1)});
  return out;
}

std::string Hex(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Compares one text; returns false (after reporting) on a difference.
bool Same(const Config& c, const std::string& text, const std::string& what) {
  const std::vector<ConfidenceValue> want = ReferenceValues(c.detector, text);
  const std::vector<ConfidenceValue> got = c.detector.ComputeLanguageConfidenceValues(text);
  bool same = want.size() == got.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) {
    same = want[i].Language() == got[i].Language() &&
           std::bit_cast<std::uint64_t>(want[i].Value()) == std::bit_cast<std::uint64_t>(got[i].Value());
  }
  if (!same) {
    std::string detail;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, std::max(want.size(), got.size())); ++i) {
      if (i < want.size()) detail += " want " + String(want[i].Language()) + "=" + Hex(want[i].Value());
      if (i < got.size()) detail += " got " + String(got[i].Language()) + "=" + Hex(got[i].Value());
    }
    ADD_FAILURE() << c.name << ", " << what << ":" << detail << "\ntext: " << text;
    return false;
  }
  const auto answer = c.detector.DetectLanguageOf(text);
  if (answer != ReferenceAnswer(c.detector, want)) {
    ADD_FAILURE() << c.name << ", " << what << ": DetectLanguageOf differs\ntext: " << text;
    return false;
  }
  return true;
}

TEST(DifferentialTest, RealTextMatchesExactReference) {
  RegisterEmbeddedModels();
  const std::vector<HeldOut> heldout = LoadHeldOut();
  ASSERT_GE(heldout.size(), 30u) << "held-out text not found under " << VESKO_SOURCE_DIR;
  const char* all_env = std::getenv("LEXOTA_DIFFERENTIAL_ALL");
  const bool all = all_env != nullptr && std::string(all_env) == "1";
  const std::vector<Config> configs = Configs();
  const std::uint64_t fallbacks_before = decimal::ExactFallbackCount();

  std::size_t checked = 0, failures = 0;
  std::size_t rotation = 0;
  for (const HeldOut& h : heldout) {
    for (std::size_t p = 0; p < h.paragraphs.size() && failures < 10; p += all ? 1 : 3) {
      for (std::size_t c = 0; c < configs.size(); ++c) {
        if (!all && c != rotation % configs.size()) continue;
        failures += !Same(configs[c], h.paragraphs[p], h.code + " paragraph " + std::to_string(p));
        ++checked;
      }
      ++rotation;
    }
  }

  // Random cuts: a language, a start and a length of 20 to 5,000 characters
  // (log-uniform, so that short and long texts both occur often).
  std::mt19937_64 rng(20261216);
  const std::size_t cuts = all ? 2000 : 24;
  std::uniform_real_distribution<double> log_length(std::log(20.0), std::log(5000.0));
  for (std::size_t i = 0; i < cuts && failures < 10; ++i) {
    const HeldOut& h = heldout[rng() % heldout.size()];
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(std::exp(log_length(rng))), h.joined.size());
    const std::size_t start = rng() % (h.joined.size() - length + 1);
    const std::string text = Utf8(std::u32string_view(h.joined).substr(start, length));
    for (const Config& c : configs) {
      failures += !Same(c, text, h.code + " cut " + std::to_string(start) + "+" + std::to_string(length));
      ++checked;
    }
  }
  const std::uint64_t fallbacks = decimal::ExactFallbackCount() - fallbacks_before;
  std::printf("compared %zu texts, %zu differ; exact fallbacks: %llu\n", checked, failures,
              static_cast<unsigned long long>(fallbacks));
  EXPECT_EQ(failures, 0u);
  EXPECT_LT(fallbacks * 1000, checked + 1000) << "the exact fallback should be rare";
}

// Detections in a row on one thread share what earlier ones worked out:
// texts whose n-grams an earlier text had, the same texts again, short and
// long texts and other detectors in between must all give the reference's
// values.
TEST(DifferentialTest, DetectionsInARowMatchExactReference) {
  RegisterEmbeddedModels();
  const std::vector<HeldOut> heldout = LoadHeldOut();
  ASSERT_GE(heldout.size(), 30u) << "held-out text not found under " << VESKO_SOURCE_DIR;
  const std::vector<Config> configs = Configs();
  // Fewer candidates: other languages scored against the same indexes.
  const Config few{"4 high", Detector({Language::English, Language::German, Language::French, Language::Russian},
                                      false, false, 0.0)};
  std::vector<std::string> texts;
  for (const HeldOut& h : heldout) {
    if (h.code != "en" && h.code != "de" && h.code != "ru" && h.code != "fr") continue;
    for (std::size_t p = 0; p < h.paragraphs.size() && p < 12; ++p) texts.push_back(h.paragraphs[p]);
    // A run of the language's words without sentences, and a short cut.
    texts.push_back(Utf8(std::u32string_view(h.joined).substr(0, std::min<std::size_t>(3000, h.joined.size()))));
    texts.push_back(Utf8(std::u32string_view(h.joined).substr(0, std::min<std::size_t>(60, h.joined.size()))));
  }
  std::size_t failures = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
      failures += !Same(configs[0], texts[i], "pass " + std::to_string(pass) + " text " + std::to_string(i));
      // Now and then other detectors.
      if (i % 7 == 0) failures += !Same(configs[2], texts[i], "all languages, text " + std::to_string(i));
      if (i % 5 == 0) failures += !Same(few, texts[i], "4 languages, text " + std::to_string(i));
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Rows kept across detections fill up, are kept while they answer most of
// a text's n-grams, and are made anew when texts of another language come:
// long runs of one language's texts (cut to a few hundred words, as pages
// are), then of another, then the first again, on one detector, must all
// give the reference's values.
TEST(DifferentialTest, FullKeptRowsMatchExactReference) {
  RegisterEmbeddedModels();
  const std::vector<HeldOut> heldout = LoadHeldOut();
  ASSERT_GE(heldout.size(), 30u) << "held-out text not found under " << VESKO_SOURCE_DIR;
  const std::vector<Config> configs = Configs();
  std::vector<std::string> texts;
  for (const char* code : {"en", "de", "fr", "es", "it", "nl", "pl", "fi", "hu", "en", "sv", "tr", "de"}) {
    for (const HeldOut& h : heldout) {
      if (h.code != code) continue;
      for (std::size_t at = 0; at + 2500 <= h.joined.size() && at < 40000; at += 2500) {
        texts.push_back(Utf8(std::u32string_view(h.joined).substr(at, 2500)));
      }
    }
  }
  ASSERT_GT(texts.size(), 40u);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    failures += !Same(configs[0], texts[i], "run text " + std::to_string(i));
  }
  EXPECT_EQ(failures, 0u);
}

// The words of a text that are ASCII letters only, joined by spaces, cut
// to about `letters` letters: texts of different languages that all score
// the candidates written in Latin.
std::string AsciiWords(const HeldOut& h, std::size_t from, std::size_t letters) {
  std::string out;
  std::string word;
  std::size_t kept = 0;
  bool ascii = true;
  for (std::size_t i = from; i < h.joined.size() && kept < letters; ++i) {
    const char32_t c = h.joined[i];
    if (c != U' ') {
      ascii = ascii && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'));
      if (c < 0x80) word.push_back(static_cast<char>(c));
      continue;
    }
    if (ascii && !word.empty()) {
      out += word;
      out += ' ';
      kept += word.size();
    }
    word.clear();
    ascii = true;
  }
  return out;
}

// The words of the texts that have two letters beyond ASCII, taken from each
// text in turn, joined by spaces, until about `letters` letters: real
// words whose n-grams the ASCII words never had, of so many languages that
// no letter narrows the candidates.
std::string ForeignWordsInTurn(const std::vector<const HeldOut*>& from, std::size_t skip, std::size_t letters) {
  std::vector<std::vector<std::u32string>> words(from.size());
  for (std::size_t t = 0; t < from.size(); ++t) {
    std::u32string word;
    std::size_t foreign = 0;
    for (char32_t c : from[t]->joined) {
      if (c != U' ') {
        word.push_back(c);
        foreign += c >= 0x80;
        continue;
      }
      if (foreign >= 2 && word.size() >= 4) words[t].push_back(word);
      word.clear();
      foreign = 0;
    }
  }
  std::u32string out;
  std::size_t kept = 0;
  for (std::size_t i = skip; kept < letters && i < skip + 100000; ++i) {
    const std::vector<std::u32string>& list = words[i % from.size()];
    if (list.empty()) continue;
    const std::u32string& w = list[(i / from.size()) % list.size()];
    out += w;
    out += U' ';
    kept += w.size();
  }
  return Utf8(out);
}

// The kept rows made anew, both ways, many times: runs of texts of one
// language's ASCII words (the same candidates, so the rows fill, then stop
// answering when the language changes and are made anew), broken by texts
// whose letters narrow the candidates (other rows) and back; every text
// must give the reference's values, and each way of making the rows anew
// must have been taken several times.
TEST(DifferentialTest, KeptRowsMadeAnewMatchExactReference) {
  RegisterEmbeddedModels();
  const std::vector<HeldOut> heldout = LoadHeldOut();
  ASSERT_GE(heldout.size(), 30u) << "held-out text not found under " << VESKO_SOURCE_DIR;
  const std::vector<Config> configs = Configs();
  auto find = [&heldout](const std::string& code) -> const HeldOut& {
    for (const HeldOut& h : heldout) {
      if (h.code == code) return h;
    }
    return heldout.front();
  };
  std::vector<std::string> texts;
  // Two texts of a few hundred words of each language written in Latin
  // letters, which fill the rows over a few languages and then, with each
  // new language, stop answering most n-grams; the Russian text between the
  // two rounds scores other candidates.
  const std::vector<std::string> latin = {"en", "id", "eu", "fi", "hu", "pl", "tr", "nl", "da", "sv",
                                          "de", "it", "es", "pt", "ro", "hr", "ca", "ga", "nb", "fr"};
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < latin.size(); ++i) {
      const HeldOut& h = find(round == 0 ? latin[i] : latin[latin.size() - 1 - i]);
      ASSERT_EQ(h.code, round == 0 ? latin[i] : latin[latin.size() - 1 - i]);
      for (std::size_t k = 0; k < 2; ++k) texts.push_back(AsciiWords(h, (round * 2 + k) * 9000 % h.joined.size(), 4500));
    }
    // Texts whose n-grams the full rows mostly lack.
    std::vector<const HeldOut*> foreign;
    for (const std::string& code : latin) foreign.push_back(&find(code));
    for (std::size_t k = 0; k < 4; ++k) texts.push_back(ForeignWordsInTurn(foreign, (round * 4 + k) * 977, 3000));
    const HeldOut& ru = find("ru");
    texts.push_back(Utf8(std::u32string_view(ru.joined).substr(round * 2500, 2500)));
  }
  // Arabic and Persian share their script and little else: runs of one's
  // messages (from the machine's catalogues) fill the rows, whose n-grams
  // the other's texts mostly lack.
  std::size_t script_runs = 0;
  for (const char* code : {"ar", "fa", "ar", "fa"}) {
    std::u32string messages;
    const std::string utf8 = testing::LocaleMessages(std::string("/usr/share/locale/") + code, 400000);
    for (std::size_t pos = 0; pos < utf8.size();) messages.push_back(vesko::NextUTF8Lossy(utf8, &pos));
    const std::size_t from = script_runs / 2 * 12 * 4500;
    if (messages.size() < from + 12 * 4500) continue;
    for (std::size_t k = 0; k < 12; ++k) texts.push_back(Utf8(std::u32string_view(messages).substr(from + k * 4500, 4500)));
    ++script_runs;
  }
  // The 30 languages with models and all 75 languages, whose wider rows
  // are fewer, with the usual bound of kept rows and with a low one, which
  // the rows reach within a text or two, so that they are made anew when
  // stale again and again.
  std::size_t failures = 0;
  KeptRowsResets made_anew;
  for (const auto& [c, limit] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 0}, {0, 300}, {2, 700}}) {
    LimitKeptRows(limit);
    const KeptRowsResets before = ThreadKeptRowsResets();
    for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
      failures += !Same(configs[c], texts[i], "text " + std::to_string(i) + ", at most " + std::to_string(limit) + " rows");
    }
    const KeptRowsResets after = ThreadKeptRowsResets();
    std::printf("%s, at most %zu rows: kept rows made anew %llu times for other scoring, %llu times when stale\n",
                configs[c].name, limit, static_cast<unsigned long long>(after.for_other_scoring - before.for_other_scoring),
                static_cast<unsigned long long>(after.when_stale - before.when_stale));
    made_anew.for_other_scoring += after.for_other_scoring - before.for_other_scoring;
    made_anew.when_stale += after.when_stale - before.when_stale;
  }
  LimitKeptRows(0);
  EXPECT_EQ(failures, 0u);
  EXPECT_GE(made_anew.when_stale, 10u);
  EXPECT_GE(made_anew.for_other_scoring, 12u);
}

// Real text from this machine (licences, copyright files, every installed
// message catalogue's language), in pieces of a few words to a few pages,
// one after another on one thread, with the four-lane adds of the scored
// rows where the processor has them and with the two-lane ones.
TEST(DifferentialTest, MachineTextsMatchExactReference) {
  RegisterEmbeddedModels();
  const std::vector<testing::MachineText> machine = testing::MachineTexts(6000, 12);
  ASSERT_GE(machine.size(), 20u) << "no licences, copyright files or message catalogues on this machine";
  const std::vector<Config> configs = Configs();
  std::vector<std::pair<std::string, std::string>> texts;
  constexpr std::size_t kCuts[] = {2500, 90, 4000, 400};
  for (std::size_t t = 0; t < machine.size(); ++t) {
    const std::string& text = machine[t].text;
    const std::size_t size = kCuts[t % std::size(kCuts)];
    for (std::size_t at = 0; at < text.size() && at < 2 * size; at += size) {
      texts.emplace_back(machine[t].name + " at " + std::to_string(at), text.substr(at, size));
    }
  }
  std::size_t failures = 0;
  for (const bool narrow : {false, true}) {
    UseNarrowRowAddsOnly(narrow);
    for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
      const std::string what = texts[i].first + (narrow ? ", two-lane adds" : "");
      failures += !Same(configs[narrow ? 0 : i % configs.size()], texts[i].second, what);
    }
  }
  UseNarrowRowAddsOnly(false);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace lexota
