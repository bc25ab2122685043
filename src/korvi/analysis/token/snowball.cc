#include "korvi/analysis/token/snowball.h"

#include <libstemmer.h>

#include <mutex>
#include <vector>

#include "korvi/analysis/runes.h"

namespace korvi::analysis {

namespace {

// Algorithm names get small numbers so that a thread finds its stemmer by
// index, not by name, on every token.
std::mutex algorithms_mu;
std::vector<std::string>& Algorithms() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

int AlgorithmId(const std::string& name) {
  std::lock_guard lock(algorithms_mu);
  auto& v = Algorithms();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == name) return static_cast<int>(i);
  }
  v.push_back(name);
  return static_cast<int>(v.size() - 1);
}

std::string AlgorithmName(int id) {
  std::lock_guard lock(algorithms_mu);
  return Algorithms()[static_cast<std::size_t>(id)];
}

// This thread's stemmers, by algorithm number; freed when the thread ends.
struct ThreadStemmers {
  std::vector<sb_stemmer*> stemmers;
  ~ThreadStemmers() {
    for (sb_stemmer* s : stemmers) {
      if (s != nullptr) sb_stemmer_delete(s);
    }
  }
  sb_stemmer* Get(int id) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= stemmers.size()) stemmers.resize(i + 1, nullptr);
    if (stemmers[i] == nullptr) stemmers[i] = sb_stemmer_new(AlgorithmName(id).c_str(), "UTF_8");
    return stemmers[i];
  }
};

sb_stemmer* ThreadStemmer(int id) {
  thread_local ThreadStemmers mine;
  return mine.Get(id);
}

void StemWith(sb_stemmer* stemmer, std::string& term) {
  if (!IsValidUtf8(term)) term = BuildTermFromRunes(DecodeRunes(term));
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(term.data()), static_cast<int>(term.size()));
  if (out == nullptr) return;
  term.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

vesko::Result<SnowballStemmer> SnowballStemmer::New(std::string_view algorithm) {
  std::string name(algorithm);
  sb_stemmer* probe = sb_stemmer_new(name.c_str(), "UTF_8");
  if (probe == nullptr) return vesko::Fail("no snowball stemmer for '" + name + "'");
  sb_stemmer_delete(probe);
  const int id = AlgorithmId(name);
  return SnowballStemmer(std::move(name), id);
}

void SnowballStemmer::Stem(std::string& term) const {
  sb_stemmer* stemmer = ThreadStemmer(id_);
  if (stemmer == nullptr) return;
  StemWith(stemmer, term);
}

TokenStream SnowballStemmerFilter::Filter(TokenStream input) const {
  if (input.empty()) return input;
  sb_stemmer* stemmer = ThreadStemmer(stemmer_.id_);
  if (stemmer == nullptr) return input;
  for (Token& t : input) StemWith(stemmer, t.Term);
  return input;
}

}  // namespace korvi::analysis
