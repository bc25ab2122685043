// Language model files and their loading.
//
// A model file is a ZIP archive whose first member holds one protocol-buffer
// message SerializableLanguageModel (package lexota):
//   SerializableLanguageModel: 1 language (enum, varint), 2 ngram_length
//     (uint32), 3 total_ngrams (uint32), 4 ngram_sets (repeated message)
//   SerializableNgramSet: 1 probability (double), 2 ngrams (repeated string)
// Each language's files ("unigrams.pb.bin.zip" ... "fivegrams.pb.bin.zip")
// form a ModelFileSet registered under the language's lower-case ISO 639-1
// code. Loaded tables live in process-wide caches, one per n-gram length,
// and are never evicted or changed.
#ifndef VESKO_LEXOTA_MODEL_H_
#define VESKO_LEXOTA_MODEL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "lexota/language.h"
#include "lexota/ngram.h"
#include "lexota/ngram_index.h"

namespace lexota {

template <class T>
using Result = vesko::Result<T>;

class LanguageModel;
Result<LanguageModel> DecodeLanguageModel(vesko::Bytes message);

// A loaded model: n-gram to probability, as stored in the file. A compact
// open-addressing table of packed keys (16 bytes a slot); the probabilities
// shared by a set are kept once.
class LanguageModel {
 public:
  LanguageModel() = default;

  // The probability of the n-gram, 0 when absent.
  double Lookup(const NgramKey& key) const {
    if (slots_.empty()) return 0.0;
    const std::uint64_t h = HashNgramKey(key);
    std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
    const std::size_t n = slots_.size();
    for (;;) {
      const Slot& s = slots_[i];
      if (s.lo == 0) return 0.0;
      if (s.lo == key.lo && (s.hi & kCharsMask) == key.hi) return probabilities_[s.hi >> kIndexShift];
      if (++i == n) i = 0;
    }
  }
  // The same for an n-gram given as UTF-8 text; 0 for an empty text or one
  // of more than five characters.
  double Lookup(std::string_view ngram) const;

  // Number of distinct n-grams.
  std::size_t size() const { return size_; }
  // Every n-gram (UTF-8) with its probability, in no particular order.
  std::vector<std::pair<std::string, double>> Entries() const;
  // Calls f(key, probability) for every n-gram, in no particular order.
  template <class F>
  void ForEachEntry(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.lo != 0) f(NgramKey{s.lo, s.hi & kCharsMask}, probabilities_[s.hi >> kIndexShift]);
    }
  }
  // Bytes held by the table.
  std::size_t MemoryUsage() const {
    return slots_.capacity() * sizeof(Slot) + probabilities_.capacity() * sizeof(double);
  }

 private:
  friend Result<LanguageModel> DecodeLanguageModel(vesko::Bytes message);

  static constexpr int kIndexShift = 42;
  static constexpr std::uint64_t kCharsMask = (std::uint64_t{1} << kIndexShift) - 1;
  // At most this many distinct probabilities (sets) per model.
  static constexpr std::size_t kMaxSets = std::size_t{1} << (64 - kIndexShift);

  struct Slot {
    std::uint64_t lo;  // NgramKey::lo, 0 for an empty slot
    std::uint64_t hi;  // NgramKey::hi in the low 42 bits, probability index above
  };
  void Insert(const NgramKey& key, std::uint32_t index);

  std::vector<Slot> slots_;
  std::vector<double> probabilities_;
  std::size_t size_ = 0;
};

// Decodes one SerializableLanguageModel message into a table. Fails on
// malformed wire data, invalid UTF-8, or a probability above 1 or NaN
// (which would break the detector's arithmetic). N-grams that are empty or
// longer than five characters can never be looked up and are left out.
Result<LanguageModel> DecodeLanguageModel(vesko::Bytes message);

// The bytes of the first member of a ZIP archive held in memory.
Result<std::string> ReadFirstArchiveMember(vesko::Bytes archive);

// One language's read-only model files, by file name.
class ModelFileSet {
 public:
  // A file whose bytes the caller keeps alive for the life of the process
  // (for example, carried inside the executable).
  void AddFile(std::string name, vesko::Bytes contents);
  // A file whose bytes the set keeps.
  void AddOwnedFile(std::string name, std::string contents);
  // The model files found in a directory ("unigrams.pb.bin.zip" ...).
  static Result<ModelFileSet> FromDirectory(const std::filesystem::path& dir);

  std::optional<vesko::Bytes> Find(std::string_view name) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, vesko::Bytes, std::less<>> files_;
  std::vector<std::shared_ptr<const std::string>> owned_;
};

// Language code ("en") to that language's model files.
class ModelRegistry {
 public:
  // Records `files` under `code`; a later registration replaces it.
  void Register(std::string code, ModelFileSet files);
  std::shared_ptr<const ModelFileSet> Find(std::string_view code) const;
  // Grows with every registration, so that what was found missing can be
  // looked for again.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> version_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ModelFileSet>, std::less<>> sets_;
};

// Loaded tables of one n-gram length by language. Lookups take no lock;
// stored tables stay alive until the process ends, also when replaced.
class ModelCache {
 public:
  ModelCache();
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  const LanguageModel* Get(Language language) const {
    const int i = static_cast<int>(language);
    if (i < 0 || i > kLanguageCount) return nullptr;
    return slots_[i].load(std::memory_order_acquire);
  }
  // Stores `model` under `language`, replacing any earlier table, and
  // returns it.
  const LanguageModel* Store(Language language, std::unique_ptr<LanguageModel> model);

 private:
  std::array<std::atomic<const LanguageModel*>, kLanguageCount + 1> slots_;
  std::mutex mu_;  // guards owned_
  std::vector<std::unique_ptr<const LanguageModel>> owned_;
};

// A registry with the five caches that serve it, and the joined index of
// each length built from the cached tables.
class ModelStore {
 public:
  ModelStore() = default;
  ModelRegistry& registry() { return registry_; }
  // The cache of `length` (1 to 5).
  ModelCache& cache(int length) { return caches_[length - 1]; }

  // An index of `length` (1 to 5) that holds the table of every language of
  // `languages` that has one, loading the tables it needs into the cache of
  // that length first. The index is shared: it is rebuilt (and replaces the
  // stored one) only when a language is asked for that it does not cover, or
  // after a registration. Safe to call from any thread.
  std::shared_ptr<const NgramIndex> Index(int length, const LanguageSet& languages);

 private:
  struct IndexSlot {
    std::mutex build_mu;  // serialises building; readers take no lock
    std::atomic<std::shared_ptr<const NgramIndex>> current;
  };

  ModelRegistry registry_;
  std::array<ModelCache, kMaxNgramLength> caches_;
  std::array<IndexSlot, kMaxNgramLength> indexes_;
};

// The process-wide registry and caches that every detector uses.
ModelStore& DefaultModelStore();

// Registers a language's model files in the process-wide registry.
void Register(std::string code, ModelFileSet files);

// The model member's bytes for a language and length (1 to 5), or nothing
// when the language has no registered set or the set no file of that
// length. FatalError for a length outside 1 to 5, or when the archive cannot
// be read.
std::optional<std::string> LoadProtobufData(const ModelRegistry& registry, Language language, int length);
std::optional<std::string> LoadProtobufData(Language language, int length);

// The table of a language and length from `cache`, loading and storing it
// on first use; nullptr when there is no model (nothing is cached then, so a
// later call looks again). FatalError when the model does not decode.
const LanguageModel* LoadLanguageModels(ModelCache& cache, const ModelRegistry& registry, Language language,
                                        int length);
const LanguageModel* LoadLanguageModels(ModelCache& cache, Language language, int length);

}  // namespace lexota

#endif  // VESKO_LEXOTA_MODEL_H_
