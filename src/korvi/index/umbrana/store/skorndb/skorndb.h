// skorndb: the ordered key/value store in one file, on the embedded
// transactional store of the root file (one LMDB file). Every key lives in
// one bucket ("korvi" unless the configuration's "bucket" says otherwise).
// A reader is a read transaction; a batch runs in the single write
// transaction, rolled back on any failure.
//
// A file can be open once per process: a second open of the same file is
// refused (the embedded store must not map one file twice in a process).
// Another process waits for the file's lock until this one closes it.
#ifndef KORVI_INDEX_UMBRANA_STORE_SKORNDB_SKORNDB_H_
#define KORVI_INDEX_UMBRANA_STORE_SKORNDB_SKORNDB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "korvi/index/brenix/skorn/skorn.h"
#include "korvi/index/umbrana/store/kv.h"

namespace korvi::umbrana::store::skorndb {

inline constexpr std::string_view kName = "skorndb";
inline constexpr std::string_view kDefaultBucket = "korvi";

class Store final : public KVStore {
 public:
  // Configuration: "path" (required, not empty), "bucket", "nosync",
  // "fillPercent" (accepted; the file has no fill factor), "read_only",
  // "initialMmapSize".
  static vesko::Result<std::unique_ptr<KVStore>> New(std::shared_ptr<MergeOperator> mo,
                                                    const registry::Config& config);
  ~Store() override;

  vesko::Status Close() override;
  vesko::Result<std::unique_ptr<KVReader>> Reader() override;
  vesko::Result<std::unique_ptr<KVWriter>> Writer() override;

  vesko::Status ExecuteBatch(KVBatch& batch);

  // The embedded store's statistics and information as JSON.
  vesko::Result<nlohmann::json> Stats() const;

  // Removes every dictionary row whose count is 0 (key beginning with 'd',
  // value the single byte 0x00), at most n per write transaction, until a
  // transaction removes none. `on_pass`, when set, hears each transaction's
  // count once it committed.
  vesko::Status CompactWithBatchSize(std::size_t n, const std::function<void(std::size_t)>& on_pass = {});
  vesko::Status Compact() { return CompactWithBatchSize(100); }

  // The longest key a batch may write.
  std::size_t MaxKeySize() const;
  const std::string& Path() const { return path_; }
  const std::string& Bucket() const { return bucket_; }
  std::shared_ptr<const MergeOperator> Operator() const { return mo_; }

 private:
  Store() = default;

  std::string path_;
  std::string bucket_;
  std::unique_ptr<brenix::RootSkornImpl> db_;
  bool no_sync_ = false;
  double fill_percent_ = 0.5;
  std::shared_ptr<const MergeOperator> mo_;
  std::pair<std::uint64_t, std::uint64_t> file_id_{0, 0};  // device and inode, held while open
  bool holds_file_id_ = false;
};

// Registers the store under its name (once per process).
vesko::Status Register();

}  // namespace korvi::umbrana::store::skorndb

#endif  // KORVI_INDEX_UMBRANA_STORE_SKORNDB_SKORNDB_H_
