#include "korvi/analysis/token/snowball.h"

#include <libstemmer.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf8.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/stem_cache.h"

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

// This thread's stemmers and their stem caches, by algorithm number; freed
// when the thread ends. Being per thread, neither needs a lock.
struct ThreadStemmer {
  sb_stemmer* stemmer = nullptr;
  StemCache cache;
};

// Stemmers of the first few algorithm numbers are also reachable through a
// plain pointer table: a trivially destructible thread_local costs a single
// load, unlike one with a destructor, which goes through an access wrapper.
constexpr std::size_t kFastIds = 16;
thread_local ThreadStemmer* fast_stemmers[kFastIds] = {};

struct ThreadStemmers {
  std::vector<std::unique_ptr<ThreadStemmer>> stemmers;
  ~ThreadStemmers() {
    for (ThreadStemmer*& f : fast_stemmers) f = nullptr;
    for (auto& s : stemmers) {
      if (s != nullptr && s->stemmer != nullptr) sb_stemmer_delete(s->stemmer);
    }
  }
  ThreadStemmer* Get(int id) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= stemmers.size()) stemmers.resize(i + 1);
    if (stemmers[i] == nullptr) {
      sb_stemmer* s = sb_stemmer_new(AlgorithmName(id).c_str(), "UTF_8");
      if (s == nullptr) return nullptr;
      stemmers[i] = std::make_unique<ThreadStemmer>();
      stemmers[i]->stemmer = s;
      if (i < kFastIds) fast_stemmers[i] = stemmers[i].get();
    }
    return stemmers[i].get();
  }
};

ThreadStemmers& MyStemmers() {
  thread_local ThreadStemmers mine;
  return mine;
}

ThreadStemmer* SlowThreadStemmer(int id) { return MyStemmers().Get(id); }

// The stemmers stay (they are small); their caches go.
void ReleaseStemCaches() {
  for (auto& s : MyStemmers().stemmers) {
    if (s != nullptr) s->cache.Release();
  }
}

[[maybe_unused]] const bool stem_caches_released_with_memos = (AddThreadMemoRelease(&ReleaseStemCaches), true);

inline ThreadStemmer* ThisThreadStemmer(int id) {
  const auto i = static_cast<std::size_t>(id);
  if (i < kFastIds && fast_stemmers[i] != nullptr) return fast_stemmers[i];
  return SlowThreadStemmer(id);
}

// False when the stemmer could not run (out of memory); the term is then
// left as it was, apart from the UTF-8 repair.
bool StemUncached(sb_stemmer* stemmer, std::string& term) {
  if (!vesko::ValidUTF8(term)) term = BuildTermFromRunes(DecodeRunes(term));
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(term.data()), static_cast<int>(term.size()));
  if (out == nullptr) return false;
  term.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  return true;
}

// The stem depends on the input bytes alone, so the cache is keyed by the
// term as it comes in, before any UTF-8 repair.
void StemWith(ThreadStemmer& ts, std::string& term) {
  if (term.empty() || term.size() > StemCache::kMaxTermBytes || chain_runs_on_memo_misses) {
    StemUncached(ts.stemmer, term);
    return;
  }
  if (auto hit = ts.cache.Find(term)) {
    term.assign(hit->data(), hit->size());
    return;
  }
  char key[StemCache::kMaxTermBytes];
  const std::size_t key_len = term.size();
  std::memcpy(key, term.data(), key_len);
  if (StemUncached(ts.stemmer, term)) ts.cache.Insert(std::string_view(key, key_len), term);
}

}  // namespace

vesko::Result<SnowballStemmer> SnowballStemmer::New(std::string_view algorithm) {
  std::string name(algorithm);
  sb_stemmer* probe = sb_stemmer_new(name.c_str(), "UTF_8");
  if (probe == nullptr) return vesko::Fail("no snowball stemmer for '" + name + "'");
  sb_stemmer_delete(probe);
  const int id = AlgorithmId(name);
  return SnowballStemmer(std::move(name), id);
}

void SnowballStemmer::Stem(std::string& term) const {
  ThreadStemmer* stemmer = ThisThreadStemmer(id_);
  if (stemmer == nullptr) return;
  StemWith(*stemmer, term);
}

TokenStream SnowballStemmerFilter::Filter(TokenStream input) const {
  if (input.empty()) return input;
  ThreadStemmer* stemmer = ThisThreadStemmer(stemmer_.id_);
  if (stemmer == nullptr) return input;
  for (Token& t : input) StemWith(*stemmer, t.Term);
  return input;
}

}  // namespace korvi::analysis
