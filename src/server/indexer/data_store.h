// The content store: page HTML and favicons kept outside the search index,
// gzip-compressed and addressed by the SHA-256 digest of their bytes, so that
// identical content is stored once and an index entry holds only its key.
//
// A file may be shared by many documents, so it is removed only when no
// stored document refers to its key and no write in progress holds it. The
// store is split into 256 shards by the key's first byte, each with its own
// lock; a reference counter (a search over the indexes) may be called while
// a shard lock is held, never the other way round.
#ifndef VESKO_SERVER_INDEXER_DATA_STORE_H_
#define VESKO_SERVER_INDEXER_DATA_STORE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesko::server::indexer {

// "invalid data key": a key that is not 64 lower-case hexadecimal digits.
extern const Error ErrInvalidDataKey;

// The areas of the store and the index fields that hold their keys.
inline constexpr std::string_view kAreaHTML = "html";
inline constexpr std::string_view kAreaFavicon = "favicon";
inline constexpr std::string_view kFieldHTMLKey = "html_key";
inline constexpr std::string_view kFieldFaviconKey = "favicon_key";

// True for exactly 64 characters of 0-9 and a-f.
bool validDataKey(std::string_view key);
// The lowercase hexadecimal SHA-256 of `content`.
std::string dataKey(std::string_view content);

// root/area/k[0:2]/k[2:4]/k[4:6]/k[6:].gz; "invalid data key" for a bad key.
Result<std::string> dataFilePath(std::string_view root, std::string_view area, std::string_view key);

// The components of a relative path, first to last.
std::vector<std::string> splitPath(std::string_view path);

// How many stored documents hold `key` in `field`.
using ReferenceCounter = std::function<std::uint64_t(std::string_view field, std::string_view key)>;

// (area, key)
using dataReference = std::pair<std::string, std::string>;

class dataStore;

// The references one write holds from the moment it stores or retains
// content until it is released. Belongs to one task; releases on
// destruction.
class dataWrite {
 public:
  explicit dataWrite(dataStore* store) : store_(store) {}
  ~dataWrite() { release(); }
  dataWrite(const dataWrite&) = delete;
  dataWrite& operator=(const dataWrite&) = delete;
  dataWrite(dataWrite&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), references_(std::move(other.references_)) {}
  dataWrite& operator=(dataWrite&& other) noexcept;

  // Stores `content` under its key in `area` and holds the reference. Empty
  // content gives an empty key and stores nothing.
  Result<std::string> write(std::string_view area, std::string_view content);
  // Holds an existing key (an empty key does nothing; a malformed one fails
  // with "invalid data key").
  Status retain(std::string_view area, std::string_view key);
  // Gives up every reference; a second call does nothing.
  void release();

  const std::set<dataReference>& references() const { return references_; }

 private:
  void hold(std::string_view area, std::string_view key);

  dataStore* store_;
  std::set<dataReference> references_;
};

class dataStore {
 public:
  explicit dataStore(std::string dir) : dir_(std::move(dir)) {}
  dataStore(const dataStore&) = delete;
  dataStore& operator=(const dataStore&) = delete;

  const std::string& dir() const { return dir_; }

  dataWrite begin() { return dataWrite(this); }

  // The decompressed content of `key` in `area`.
  Result<std::string> read(std::string_view area, std::string_view key);

  // Removes the file of `key` when no write holds it and `count` finds no
  // document holding it in `field`; failures are logged.
  void deleteIfOrphaned(std::string_view field, std::string_view area, std::string_view key,
                        const ReferenceCounter& count);

  // Removes every file of `area` that no document and no write holds, and
  // temporary files that a crashed write left behind; returns how many
  // content files were removed.
  Result<std::uint64_t> cleanup(std::string_view field, std::string_view area, const ReferenceCounter& count);

  // The shard index of a key: its first byte, 0 when malformed.
  static std::size_t shardIndex(std::string_view key);

  // Pending writes holding (area, key); for tests.
  int pendingCount(std::string_view area, std::string_view key);

 private:
  friend class dataWrite;

  struct dataShard {
    std::shared_mutex mu;
    std::map<dataReference, int> pending;  // guarded by mu
  };

  dataShard& shard(std::string_view key) { return shards_[shardIndex(key)]; }
  // Both take the shard lock of `key` first.
  Status writeFileLocked(std::string_view area, std::string_view key, std::string_view content);
  Result<std::string> readFileLocked(std::string_view area, std::string_view key);

  std::string dir_;
  std::array<dataShard, 256> shards_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_DATA_STORE_H_
