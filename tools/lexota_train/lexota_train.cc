// Trains the language detector's n-gram models from plain text.
//
// Usage:
//   lexota_train --lang CODE --out DIR --heldout FILE [--max-length N]
//                [--max-heldout N] INPUT...
//
// INPUT files ending in ".po" are message catalogs as msgunfmt prints them
// (the translations are read; for "en" the English message ids); other files
// hold one paragraph of text per line. Paragraphs are cleaned of markup and
// placeholders and de-duplicated; a fixed, hash-chosen share of the paragraphs
// of at least 100 characters is written to the held-out file and never used
// for training. The rest is lower-cased and cut into words exactly as the
// detector cuts them (one Han, Hangul, Hiragana or Katakana character, or a run
// of letters), and the models "unigrams.pb.bin.zip" … "fivegrams.pb.bin.zip"
// are written to DIR:
//   - length 1: each letter's relative frequency (the values sum to 1);
//   - length n > 1: the conditional probability of the last letter after the
//     first n-1, count(ngram) / count(prefix), so that the values sharing a
//     prefix sum to at most 1;
//   - n-grams seen fewer times than a length-dependent minimum are left out
//     (rare n-grams are mostly noise and make up most of a model's size);
//   - n-grams sharing a probability are stored as one set.
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct LanguageInfo {
  const char* code;
  int number;  // the model files' language enumeration
};

// The 30 languages with models and their numbers in the language enumeration.
constexpr LanguageInfo kLanguages[] = {
    {"ar", 2},  {"hy", 3},  {"eu", 5},  {"nb", 8},  {"bg", 10}, {"ca", 11}, {"zh", 12}, {"hr", 13},
    {"da", 15}, {"nl", 16}, {"en", 17}, {"fi", 20}, {"fr", 21}, {"de", 24}, {"el", 25}, {"hi", 28},
    {"hu", 29}, {"id", 31}, {"ga", 32}, {"it", 33}, {"ja", 34}, {"ko", 36}, {"fa", 46}, {"pl", 47},
    {"pt", 48}, {"ro", 50}, {"ru", 51}, {"es", 58}, {"sv", 60}, {"tr", 67},
};

constexpr const char* kNames[] = {"unigram", "bigram", "trigram", "quadrigram", "fivegram"};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "lexota_train: %s\n", msg.c_str());
  std::exit(1);
}

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// ---- Reading inputs -------------------------------------------------------

std::string UnescapeC(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': case 't': case 'r': out.push_back(' '); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reads msgid/msgstr pairs from catalog text; returns the translation (or the
// id for English) of each entry that is translated.
void ReadPo(const std::string& path, bool want_ids, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::string line, id, str, *cur = nullptr;
  bool in_str = false;
  auto flush = [&] {
    if (!id.empty() && !str.empty() && str != id) out.push_back(want_ids ? id : str);
    id.clear();
    str.clear();
    cur = nullptr;
  };
  auto quoted = [](std::string_view l) -> std::string {
    const auto a = l.find('"');
    const auto b = l.rfind('"');
    if (a == std::string_view::npos || b <= a) return {};
    return UnescapeC(l.substr(a + 1, b - a - 1));
  };
  while (std::getline(in, line)) {
    if (line.rfind("msgid ", 0) == 0) {
      flush();
      id = quoted(line);
      cur = &id;
      in_str = false;
    } else if (line.rfind("msgid_plural", 0) == 0) {
      cur = nullptr;
    } else if (line.rfind("msgstr", 0) == 0) {
      // Only the first plural form is taken.
      if (in_str) {
        cur = nullptr;
        continue;
      }
      in_str = true;
      str = quoted(line);
      cur = &str;
    } else if (!line.empty() && line[0] == '"') {
      if (cur) *cur += quoted(line);
    } else if (line.empty()) {
      flush();
      in_str = false;
    }
  }
  flush();
}

void ReadText(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
}

// ---- Cleaning -------------------------------------------------------------

bool IsAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Removes what is not running text: markup, entities, placeholders, URLs and
// accelerator marks (which sit inside words: "~Datei", "_Fichier").
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<') {  // markup
      const auto e = s.find('>', i);
      if (e != std::string_view::npos && e - i < 200) {
        out.push_back(' ');
        i = e + 1;
        continue;
      }
    }
    if (c == '&') {  // entity or accelerator
      std::size_t j = i + 1;
      while (j < s.size() && (IsAsciiAlnum(s[j]) || s[j] == '#')) ++j;
      if (j < s.size() && s[j] == ';' && j > i + 1) {
        out.push_back(' ');
        i = j + 1;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '~' || c == '_') {
      ++i;
      continue;
    }
    if (c == '%' || c == '$') {  // printf and shell-style placeholders
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '{' || s[j] == '(')) {
        const char close = s[j] == '{' ? '}' : ')';
        const auto e = s.find(close, j);
        if (e != std::string_view::npos) {
          out.push_back(' ');
          i = e + 1;
          continue;
        }
      }
      if (c == '%') {
        while (j < s.size() && std::strchr("0123456789$-+#.*'", s[j]) != nullptr) ++j;
        while (j < s.size() && std::strchr("hlLqjzt", s[j]) != nullptr) ++j;
        if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '%')) ++j;
      } else {
        while (j < s.size() && (IsAsciiAlnum(s[j]) || s[j] == '_')) ++j;
      }
      out.push_back(' ');
      i = j;
      continue;
    }
    if (c == '{') {
      const auto e = s.find('}', i);
      if (e != std::string_view::npos && e - i < 40) {
        out.push_back(' ');
        i = e + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  // Drop URL-, path- and mail-like tokens.
  std::string result;
  std::istringstream words(out);
  std::string w;
  while (words >> w) {
    if (w.find("://") != std::string::npos || w.rfind("www.", 0) == 0 || w.find('@') != std::string::npos ||
        std::count(w.begin(), w.end(), '/') >= 2 || std::count(w.begin(), w.end(), '\\') >= 1) {
      continue;
    }
    if (!result.empty()) result.push_back(' ');
    result += w;
  }
  return result;
}

std::size_t CountChars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- Words ----------------------------------------------------------------

bool IsSingleCharScript(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode sc = uscript_getScript(c, &err);
  return sc == USCRIPT_HAN || sc == USCRIPT_HANGUL || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA;
}

bool IsLetter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }

// Splits lower-cased text into words the way the detector does, calling
// `fn` with each word's code points.
template <class Fn>
void ForEachWord(std::string_view text, Fn fn) {
  std::vector<UChar32> word;
  std::vector<UChar32> cps;
  cps.reserve(text.size());
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    if (c < 0) continue;
    cps.push_back(u_tolower(c));
  }
  std::size_t i = 0;
  while (i < cps.size()) {
    const UChar32 c = cps[i];
    if (IsSingleCharScript(c)) {
      word.assign(1, c);
      fn(word);
      ++i;
      continue;
    }
    if (!IsLetter(c)) {
      ++i;
      continue;
    }
    word.clear();
    while (i < cps.size() && IsLetter(cps[i])) word.push_back(cps[i++]);
    fn(word);
  }
}

// A character a model may hold: a letter that is not upper or title case.
bool ModelChar(UChar32 c) {
  const auto gc = U_GET_GC_MASK(c);
  return (gc & U_GC_L_MASK) != 0 && (gc & (U_GC_LU_MASK | U_GC_LT_MASK)) == 0;
}

void AppendUtf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, c, err);
  (void)err;
  out.append(buf, static_cast<std::size_t>(n));
}

// ---- Writing --------------------------------------------------------------

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutTag(std::string& out, int field, int wire) { PutVarint(out, static_cast<std::uint64_t>(field << 3 | wire)); }

std::string EncodeModel(int language, int length, const std::map<double, std::vector<std::string>>& sets,
                        std::size_t total) {
  std::string msg;
  if (language != 0) {
    PutTag(msg, 1, 0);
    PutVarint(msg, static_cast<std::uint64_t>(language));
  }
  PutTag(msg, 2, 0);
  PutVarint(msg, static_cast<std::uint64_t>(length));
  if (total != 0) {
    PutTag(msg, 3, 0);
    PutVarint(msg, total);
  }
  for (const auto& [prob, grams] : sets) {
    std::string set;
    PutTag(set, 1, 1);
    std::uint64_t bits;
    std::memcpy(&bits, &prob, 8);
    for (int i = 0; i < 8; ++i) set.push_back(static_cast<char>(bits >> (8 * i)));
    for (const auto& g : grams) {
      PutTag(set, 2, 2);
      PutVarint(set, g.size());
      set += g;
    }
    PutTag(msg, 4, 2);
    PutVarint(msg, set.size());
    msg += set;
  }
  return msg;
}

void WriteZip(const std::filesystem::path& path, const std::string& member, const std::string& data) {
  std::filesystem::remove(path);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) Die("cannot create " + path.string());
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  const zip_int64_t idx = zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) Die("cannot add member to " + path.string());
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  // A fixed time keeps the files byte-identical from run to run.
  zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 315532800 + 86400, 0);
  if (zip_close(za) != 0) Die("cannot write " + path.string());
}

struct Options {
  std::string lang;
  std::string out;
  std::string heldout;
  int max_length = 5;
  std::size_t max_heldout = 300;
  std::vector<std::string> inputs;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--lang") o.lang = next();
    else if (a == "--out") o.out = next();
    else if (a == "--heldout") o.heldout = next();
    else if (a == "--max-length") o.max_length = std::atoi(next().c_str());
    else if (a == "--max-heldout") o.max_heldout = static_cast<std::size_t>(std::atoll(next().c_str()));
    else if (a.rfind("--", 0) == 0) Die("unknown flag " + a);
    else o.inputs.push_back(a);
  }
  if (o.lang.empty() || o.out.empty() || o.heldout.empty()) Die("--lang, --out and --heldout are required");
  if (o.max_length < 1 || o.max_length > 5) Die("--max-length must be 1 to 5");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  int language = -1;
  for (const auto& l : kLanguages) {
    if (opt.lang == l.code) language = l.number;
  }
  if (language < 0) Die("no model is trained for language " + opt.lang);

  // Paragraphs, cleaned and de-duplicated, in input order.
  std::vector<std::string> raw;
  for (const auto& in : opt.inputs) {
    if (in.size() > 3 && in.compare(in.size() - 3, 3, ".po") == 0) {
      ReadPo(in, opt.lang == "en", raw);
    } else {
      ReadText(in, raw);
    }
  }
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::string> training;
  std::vector<std::string> heldout;
  std::size_t train_chars = 0;
  for (const auto& r : raw) {
    std::string p = Clean(r);
    if (p.empty() || !seen.insert(Fnv1a(p)).second) continue;
    if (heldout.size() < opt.max_heldout && CountChars(p) >= 100 && Fnv1a(p) % 7 == 0) {
      heldout.push_back(std::move(p));
      continue;
    }
    train_chars += CountChars(p);
    training.push_back(std::move(p));
  }

  // N-gram counts per length; keys are the UTF-8 bytes.
  std::vector<std::unordered_map<std::string, std::uint64_t>> counts(static_cast<std::size_t>(opt.max_length) + 1);
  std::string key;
  for (const auto& p : training) {
    ForEachWord(p, [&](const std::vector<UChar32>& w) {
      for (int n = 1; n <= opt.max_length; ++n) {
        if (static_cast<int>(w.size()) < n) break;
        for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= w.size(); ++i) {
          key.clear();
          bool ok = true;
          for (int k = 0; k < n; ++k) {
            const UChar32 c = w[i + static_cast<std::size_t>(k)];
            ok = ok && ModelChar(c);
            AppendUtf8(key, c);
          }
          if (ok) ++counts[static_cast<std::size_t>(n)][key];
        }
      }
    });
  }

  // Minimum counts: rare n-grams are dropped; unigrams rarer than one in a
  // million letters are stray characters of other languages.
  std::uint64_t letters = 0;
  for (const auto& [g, c] : counts[1]) letters += c;
  if (letters == 0) Die("no training text for " + opt.lang);
  const std::uint64_t min_uni = std::max<std::uint64_t>(2, letters / 1'000'000);
  const std::uint64_t min_count[] = {0, min_uni, 2, 2, 2, 3};

  std::filesystem::create_directories(opt.out);
  std::ostringstream report;
  report << opt.lang << ": " << training.size() << " paragraphs, " << train_chars << " characters, "
         << heldout.size() << " held out;";
  for (int n = 1; n <= opt.max_length; ++n) {
    std::map<double, std::vector<std::string>> sets;
    std::size_t total = 0;
    if (n == 1) {
      std::uint64_t kept = 0;
      for (const auto& [g, c] : counts[1]) {
        if (c >= min_count[1]) kept += c;
      }
      for (const auto& [g, c] : counts[1]) {
        if (c < min_count[1]) continue;
        sets[static_cast<double>(c) / static_cast<double>(kept)].push_back(g);
        ++total;
      }
    } else {
      const auto& prefixes = counts[static_cast<std::size_t>(n) - 1];
      for (const auto& [g, c] : counts[static_cast<std::size_t>(n)]) {
        if (c < min_count[n]) continue;
        // The prefix is the n-gram without its last code point.
        std::size_t cut = g.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(g[cut]) & 0xC0) == 0x80) --cut;
        const auto it = prefixes.find(g.substr(0, cut));
        if (it == prefixes.end() || it->second == 0) continue;
        sets[static_cast<double>(c) / static_cast<double>(it->second)].push_back(g);
        ++total;
      }
    }
    for (auto& [p, grams] : sets) std::sort(grams.begin(), grams.end());
    const std::string name = std::string(kNames[n - 1]) + "s.pb.bin";
    WriteZip(std::filesystem::path(opt.out) / (name + ".zip"), name, EncodeModel(language, n, sets, total));
    report << ' ' << kNames[n - 1] << "s=" << total;
  }

  std::ofstream h(opt.heldout, std::ios::trunc);
  for (const auto& p : heldout) h << p << '\n';
  if (!h) Die("cannot write " + opt.heldout);
  std::cout << report.str() << '\n';
  return 0;
}
