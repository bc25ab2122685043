// The ordered key/value store of the legacy row index: the reader, writer,
// iterator and batch that the index programs against, beside the store and
// merge-operator interfaces of the registry.
//
// Keys and values are bytes; keys are ordered by unsigned byte-wise
// comparison, a key sorting before every longer key it is a prefix of.
//
// A reader fixes the store's contents when it is made: everything read
// through it and its iterators shows that state until it is closed. A batch
// queues sets, deletes and merges; executing it applies first the merges (the
// merge operator's FullMerge of each merged key's value before the batch and
// its operands), then the sets and deletes in queue order, all or nothing.
//
// Threads: a store's readers, writers and batches may be used from any thread;
// one reader (with its iterators) or one batch by one thread at a time.
#ifndef KORVI_INDEX_UMBRANA_STORE_KV_H_
#define KORVI_INDEX_UMBRANA_STORE_KV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "korvi/registry/cache.h"
#include "korvi/registry/kvstore.h"

namespace korvi::registry {

// A walk over the keys of a reader's snapshot in ascending order, bounded by
// a prefix or by a range [start, end).
class KVIterator {
 public:
  virtual ~KVIterator() = default;
  // Releases the iterator; it is not used again.
  virtual vesko::Status Close() = 0;
  // Key and value when valid. The views stay valid until the iterator moves.
  virtual std::optional<std::pair<std::string_view, std::string_view>> Current() const = 0;
  // Empty on an invalid iterator.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  // Moves to the following key; on an invalid iterator outside the contract.
  virtual void Next() = 0;
  // Moves to the first key at or after the larger of `key` and the start;
  // a prefix iterator moves below its prefix to the first key with it, and
  // beyond its keys becomes invalid.
  virtual void Seek(std::string_view key) = 0;
  virtual bool Valid() const = 0;
};

class KVReader {
 public:
  virtual ~KVReader() = default;
  virtual vesko::Status Close() = 0;
  // A copy of the key's value; none when the key is absent.
  virtual vesko::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // One entry per key in their order, each as Get gives it; the first Get
  // error ends the call.
  virtual vesko::Result<std::vector<std::optional<std::string>>> MultiGet(
      std::span<const std::string_view> keys) = 0;
  // The keys that begin with `prefix` (every key for an empty one).
  virtual std::unique_ptr<KVIterator> PrefixIterator(std::string_view prefix) = 0;
  // The keys k with start <= k < end; no end walks to the last key.
  virtual std::unique_ptr<KVIterator> RangeIterator(std::string_view start, std::optional<std::string_view> end) = 0;
};

class KVBatch {
 public:
  virtual ~KVBatch() = default;
  virtual vesko::Status Close() = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual void Merge(std::string_view key, std::string_view operand) = 0;
  // Drops the queued sets and deletes; the queued merges stay.
  virtual void Reset() = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// What a caller will queue into a batch: the byte room it needs to lay out
// its keys and values, and the counts of its operations.
struct KVBatchOptions {
  std::int64_t TotalBytes = 0;
  std::int64_t NumSets = 0;
  std::int64_t NumDeletes = 0;
  std::int64_t NumMerges = 0;
};

// NewBatchEx's answer: a zero-filled buffer of TotalBytes bytes owned by the
// caller, and an empty batch.
struct KVBatchEx {
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
  std::unique_ptr<KVBatch> batch;
};

class KVWriter {
 public:
  virtual ~KVWriter() = default;
  virtual vesko::Status Close() = 0;
  // Applies a batch of this store family, all or nothing ("wrong type of
  // batch" for any other; "merge operator returned failure" when a merge
  // fails).
  virtual vesko::Status ExecuteBatch(KVBatch& batch) = 0;
  virtual std::unique_ptr<KVBatch> NewBatch() = 0;
  virtual vesko::Result<KVBatchEx> NewBatchEx(const KVBatchOptions& options) = 0;
};

// Statistics a store may offer; the index uses them only when a store has
// both.
class KVStoreStats {
 public:
  virtual ~KVStoreStats() = default;
  virtual vesko::Result<nlohmann::json> Stats() const = 0;
  virtual nlohmann::json StatsMap() const = 0;
};

}  // namespace korvi::registry

namespace korvi::umbrana::store {

using registry::KVBatch;
using registry::KVBatchEx;
using registry::KVBatchOptions;
using registry::KVIterator;
using registry::KVReader;
using registry::KVStore;
using registry::KVStoreStats;
using registry::KVWriter;
using registry::MergeOperator;

extern const vesko::Error ErrWrongBatch;     // "wrong type of batch"
extern const vesko::Error ErrMergeFailed;    // "merge operator returned failure"
extern const vesko::Error ErrMustSpecifyPath;  // "must specify path"
extern const vesko::Error ErrInvalidArgument;  // "invalid argument"

// The batch both stores execute. Everything queued is copied into one
// buffer owned by the batch.
class EmulatedBatch final : public KVBatch {
 public:
  explicit EmulatedBatch(std::shared_ptr<const MergeOperator> mo);

  vesko::Status Close() override { return vesko::Ok(); }
  void Delete(std::string_view key) override;
  void Merge(std::string_view key, std::string_view operand) override;
  void Reset() override;
  void Set(std::string_view key, std::string_view value) override;

  // The queued sets (with a value) and deletes (without), in queue order.
  struct Op {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  std::size_t NumOps() const { return ops_.size(); }
  Op OpAt(std::size_t i) const;

  // Each merged key with its operands, folded by PartialMerge where it could.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using MergeMap = std::unordered_map<std::string, std::vector<std::string>, KeyHash, std::equal_to<>>;
  const MergeMap& Merges() const { return merges_; }
  const MergeOperator& Operator() const { return *mo_; }

 private:
  struct RawOp {
    std::size_t key_at, key_len, value_at, value_len;
    bool has_value;
  };
  std::shared_ptr<const MergeOperator> mo_;
  std::string bytes_;
  std::vector<RawOp> ops_;
  MergeMap merges_;
};

// NewBatchEx for both stores.
KVBatchEx NewEmulatedBatchEx(std::shared_ptr<const MergeOperator> mo, const KVBatchOptions& options);

// MultiGet for both stores: Get of each key in order.
vesko::Result<std::vector<std::optional<std::string>>> MultiGet(KVReader& reader,
                                                               std::span<const std::string_view> keys);

// The first key after every key that begins with `prefix`: the prefix with
// its trailing 0xFF bytes removed and its last byte increased; none for a
// prefix of 0xFF bytes only (or an empty one).
std::optional<std::string> PrefixSuccessor(std::string_view prefix);

// Configuration readers: a value of another type counts as absent.
std::optional<std::string> ConfigString(const registry::Config& config, std::string_view key);
std::optional<bool> ConfigBool(const registry::Config& config, std::string_view key);
std::optional<double> ConfigNumber(const registry::Config& config, std::string_view key);

}  // namespace korvi::umbrana::store

#endif  // KORVI_INDEX_UMBRANA_STORE_KV_H_
