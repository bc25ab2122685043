// The adapter every engine of the comparison sits behind: index documents one
// at a time on the calling thread, commit, report the bytes the index takes
// on disk, and answer a query with its top 10 and the exact number of hits.
#ifndef BENCH_ENGINE_ENGINE_H_
#define BENCH_ENGINE_ENGINE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine_bench {

// One page of the corpus, its text already extracted.
struct Page {
  std::string url;
  std::string title;
  std::string text;
  std::int64_t updated = 0;  // seconds since the epoch (the file's modification time)
};

enum class QueryClass : int { kCommon = 0, kRare, kAnd2, kAnd3, kPhrase2 };
inline constexpr int kQueryClasses = 5;
std::string_view QueryClassName(QueryClass c);

// Raw words as they stand in the corpus (lower case); each engine analyses
// them with its own analyzer. Term and AND queries match every word, phrase
// queries the words next to each other. Queries search the body text field.
struct Query {
  QueryClass cls = QueryClass::kCommon;
  std::vector<std::string> words;
  std::string Text() const;
};

struct QueryResult {
  std::uint64_t total = 0;  // every matching document, counted exactly
  std::size_t returned = 0;  // hits in the top 10
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  // A fresh, empty index in `dir` (created by the caller, empty).
  virtual vesko::Status Create(const std::filesystem::path& dir) = 0;
  // `number` counts from 0 in corpus order.
  virtual vesko::Status Add(const Page& page, std::size_t number) = 0;
  // Makes everything added durable and searchable.
  virtual vesko::Status Commit() = 0;
  // Bytes of the committed index on disk.
  virtual std::uint64_t DiskBytes() const = 0;
  virtual vesko::Result<QueryResult> Search(const Query& query) = 0;
  // Closes files; the index directory may be removed afterwards.
  virtual void Close() = 0;
  // A note for the table's footer (what is stored, what is special).
  virtual std::string Note() const { return {}; }
  // Further ways of searching the same index, measured as columns of their
  // own (for example a cheaper, estimated count).
  virtual std::vector<std::string> ExtraSearchModes() const { return {}; }
  // 0 is the engine's main mode, i > 0 the extra mode i - 1.
  virtual vesko::Status UseSearchMode(std::size_t) { return vesko::Ok(); }
};

// Options of the engine under test.
struct KorviOptions {
  std::size_t batch_size = 250;
  // true: the engine keeps its index in the directory (durable batches,
  // background merges), and is closed and opened again before searching.
  // false: the engine works in memory and commit writes its segments as one
  // segment file.
  bool on_disk = true;
};

std::unique_ptr<Engine> NewKorviEngine(const KorviOptions& options);
std::unique_ptr<Engine> NewXapianEngine();
std::unique_ptr<Engine> NewFts5Engine(bool contentless);
std::unique_ptr<Engine> NewLuceneEngine();

// Sum of the sizes of the regular files below `dir`.
std::uint64_t DirectoryBytes(const std::filesystem::path& dir);

}  // namespace engine_bench

#endif  // BENCH_ENGINE_ENGINE_H_
