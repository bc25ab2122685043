/*
 * Adapts the embedded transactional store to the index's key/value interface. Store::New claims
 * the file for this process, opens it and makes sure the bucket exists; from then on each reader
 * holds one read transaction and each batch runs in one write transaction. Iterators borrow their
 * reader's transaction, so they have to be finished with before the reader closes, and writers
 * point back at the Store, which must outlive them. The set of open files is shared by the whole
 * process behind a mutex; a Store enters its file's id before opening and takes it out only after
 * closing.
 */
#include "korvi/index/umbrana/store/skorndb/skorndb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "korvi/registry/registry.h"

namespace korvi::umbrana::store::skorndb {

namespace {

constexpr unsigned kFileMode = 0600;
// Readers of the index may run many at once (one per open search).
constexpr unsigned kMaxReaders = 1024;

// The files open in this process, by device and inode.
std::mutex open_files_mu;
// The caller must hold open_files_mu. The set is allocated once and never destroyed, so a Store
// that closes during static destruction can still erase its entry.
std::set<std::pair<std::uint64_t, std::uint64_t>>& OpenFiles() {
  static auto* files = new std::set<std::pair<std::uint64_t, std::uint64_t>>();
  return *files;
}

vesko::Error KeyTooLong(std::size_t size, std::size_t limit) {
  return vesko::Error(
      fmt::format("key of {} bytes is longer than the store's key limit of {} bytes", size, limit));
}

// A walk over the reader's bucket; its cursor belongs to the reader's
// transaction, and the views stay valid until the next move.
class Iterator final : public KVIterator {
 public:
  Iterator(brenix::SkornTxImpl* tx, brenix::SkornCursor cursor, std::optional<std::string> prefix,
           std::optional<std::string> start, std::optional<std::string> end)
      : tx_(tx), cursor_(std::move(cursor)), prefix_(std::move(prefix)), start_(std::move(start)), end_(std::move(end)) {}

  // Reports a read failure that may have ended the walk early, since Valid() looks the same at a
  // failure as at the end of the keys. Call it before the reader closes, because tx_ points into
  // the reader; a second call returns Ok.
  vesko::Status Close() override {
    valid_ = false;
    if (tx_ == nullptr) return vesko::Ok();
    auto st = tx_->ReadFailure();
    tx_ = nullptr;
    return st;
  }

  std::optional<std::pair<std::string_view, std::string_view>> Current() const override {
    if (!valid_) return std::nullopt;
    return std::pair<std::string_view, std::string_view>(key_, value_);
  }
  std::string_view Key() const override { return valid_ ? key_ : std::string_view(); }
  std::string_view Value() const override { return valid_ ? value_ : std::string_view(); }
  bool Valid() const override { return valid_; }

  void Next() override { Land(cursor_.NextView()); }

  // Clamps the key to the iterator's bounds before moving. With prefix "b", seeking "a" lands at
  // the first key from "b" on, while seeking "c" is past every key with that prefix and ends the
  // walk without touching the cursor. A range's upper end is left to Land, which tests the key
  // actually reached.
  void Seek(std::string_view key) override {
    std::string_view k = key;
    if (start_ && k < *start_) k = *start_;
    if (prefix_ && !k.starts_with(*prefix_)) {
      if (k >= *prefix_) {
        valid_ = false;
        return;
      }
      k = *prefix_;
    }
    Land(cursor_.SeekView(k));
  }

 private:
  // Every cursor move ends here, so this alone decides whether the position counts. valid_ is
  // cleared first, which makes a missing entry end the walk.
  void Land(std::optional<brenix::SkornView> v) {
    valid_ = false;
    if (!v) return;
    key_ = v->key;
    value_ = v->value.value_or(std::string_view());
    // A prefix iterator is bounded by its prefix alone. Otherwise end_ is exclusive: a range to
    // "c" stops on the key "c" itself, and without an end it runs to the last key.
    if (prefix_) {
      valid_ = key_.starts_with(*prefix_);
    } else {
      valid_ = !end_ || key_ < *end_;
    }
  }

  brenix::SkornTxImpl* tx_;
  brenix::SkornCursor cursor_;
  std::optional<std::string> prefix_, start_, end_;
  bool valid_ = false;
  std::string_view key_, value_;
};

class Reader final : public KVReader {
 public:
  Reader(std::unique_ptr<brenix::SkornTxImpl> tx, std::unique_ptr<brenix::SkornBucketImpl> bucket)
      : tx_(std::move(tx)), bucket_(std::move(bucket)) {}
  ~Reader() override { (void)Close(); }

  // Order matters: the bucket goes before the transaction it came from, and the read failure is
  // fetched while the transaction still exists. The rollback's own result is dropped, as nothing
  // was written. Later calls find tx_ null and return Ok.
  vesko::Status Close() override {
    if (!tx_) return vesko::Ok();
    bucket_.reset();
    auto st = tx_->ReadFailure();
    (void)tx_->Rollback();
    tx_.reset();
    return st;
  }

  vesko::Result<std::optional<std::string>> Get(std::string_view key) override {
    if (!tx_) return vesko::Fail("reader is closed");
    return bucket_->Get(key, nullptr);
  }

  vesko::Result<std::vector<std::optional<std::string>>> MultiGet(std::span<const std::string_view> keys) override {
    return store::MultiGet(*this, keys);
  }

  std::unique_ptr<KVIterator> PrefixIterator(std::string_view prefix) override {
    auto it = std::make_unique<Iterator>(tx_.get(), bucket_->Cursor(), std::string(prefix), std::nullopt,
                                         std::nullopt);
    // Positions the new iterator, so the caller can test Valid() at once without seeking first.
    it->Seek(prefix);
    return it;
  }

  std::unique_ptr<KVIterator> RangeIterator(std::string_view start, std::optional<std::string_view> end) override {
    std::optional<std::string> e;
    if (end) e.emplace(*end);
    auto it = std::make_unique<Iterator>(tx_.get(), bucket_->Cursor(), std::nullopt, std::string(start),
                                         std::move(e));
    it->Seek(start);
    return it;
  }

 private:
  std::unique_ptr<brenix::SkornTxImpl> tx_;
  std::unique_ptr<brenix::SkornBucketImpl> bucket_;
};

class Writer final : public KVWriter {
 public:
  explicit Writer(Store* s) : s_(s) {}
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Status ExecuteBatch(KVBatch& batch) override { return s_->ExecuteBatch(batch); }
  std::unique_ptr<KVBatch> NewBatch() override { return std::make_unique<EmulatedBatch>(s_->Operator()); }
  vesko::Result<KVBatchEx> NewBatchEx(const KVBatchOptions& options) override {
    return NewEmulatedBatchEx(s_->Operator(), options);
  }

 private:
  Store* s_;
};

vesko::Error BucketMissing(const std::string& bucket, const std::string& path) {
  return vesko::Error(fmt::format("bucket {} not found in {}", bucket, path));
}

}  // namespace

// Settings of the wrong type count as absent: a numeric "path" gives ErrMustSpecifyPath and a
// numeric "bucket" falls back to the default. An empty path is a different error,
// ErrInvalidArgument. The Store is built early so that its destructor cleans up on each failing
// return below.
vesko::Result<std::unique_ptr<KVStore>> Store::New(std::shared_ptr<MergeOperator> mo, const registry::Config& config) {
  auto path = ConfigString(config, "path");
  if (!path) return vesko::Fail(ErrMustSpecifyPath);
  if (path->empty()) return vesko::Fail(ErrInvalidArgument);
  std::unique_ptr<Store> s(new Store());
  s->path_ = *path;
  s->bucket_ = ConfigString(config, "bucket").value_or(std::string(kDefaultBucket));
  s->no_sync_ = ConfigBool(config, "nosync").value_or(false);
  s->fill_percent_ = ConfigNumber(config, "fillPercent").value_or(0.5);
  s->mo_ = std::move(mo);
  const bool read_only = ConfigBool(config, "read_only").value_or(false);

  brenix::SkornOptions options;
  options.read_only = read_only;
  options.no_sync = s->no_sync_;
  options.max_readers = kMaxReaders;
  options.file_hooks = false;
  if (auto it = config.is_object() ? config.find("initialMmapSize") : config.end(); it != config.end()) {
    // Fractions are cut off, so 65536.9 asks for 65536 bytes. Zero, negative and non-numeric
    // settings leave the embedded store's own default in place.
    double size = 0;
    if (it->is_number_integer()) {
      size = static_cast<double>(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
      size = std::trunc(it->get<double>());
    }
    if (size > 0) options.initial_map_size = static_cast<std::size_t>(size);
  }

  // Refuse a file this process has open already before waiting for its
  // lock, which this process itself holds.
  {
    // A writable open creates the file here, so that there is an inode to identify it by. A
    // read-only open must find the file and fails with the system's error otherwise.
    const int fd = ::open(s->path_.c_str(), read_only ? (O_RDONLY | O_CLOEXEC) : (O_RDWR | O_CREAT | O_CLOEXEC),
                          static_cast<mode_t>(kFileMode));
    if (fd < 0) return vesko::Fail(vesko::ErrnoError("open " + s->path_, errno));
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    // Kept aside because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return vesko::Fail(vesko::ErrnoError("stat " + s->path_, err));
    // Device and inode identify the file whatever name led to it, so a symbolic link to an open
    // file is refused too.
    s->file_id_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    std::lock_guard l(open_files_mu);
    // When the id is already present, holds_file_id_ is still false, so destroying this Store does
    // not erase the entry that belongs to the other one.
    if (!OpenFiles().insert(s->file_id_).second) {
      return vesko::Fail(fmt::format("{} is already open in this process", s->path_));
    }
    s->holds_file_id_ = true;
  }

  auto db = brenix::RootSkornImpl::Open(s->path_, kFileMode, options);
  if (!db) return vesko::Fail(std::move(db).error());  // the destructor releases the file id
  s->db_ = std::move(*db);
  // Readers and batches only look the bucket up, so it has to be created here. A read-only store
  // cannot do that, and its readers fail if the bucket is absent.
  if (!read_only) {
    auto st = s->db_->Update([&](brenix::SkornTxImpl& tx) -> vesko::Status {
      VESKO_ASSIGN_OR_RETURN(auto bucket, tx.CreateBucketIfNotExists(s->bucket_));
      (void)bucket;
      return vesko::Ok();
    });
    if (!st) return vesko::Fail(std::move(st).error());
  }
  return std::unique_ptr<KVStore>(std::move(s));
}

Store::~Store() { (void)Close(); }

// The id is released only after the database has closed, so no second open in this process can
// slip in between. If closing fails, the function returns early with the id still held. Closing
// twice is harmless.
vesko::Status Store::Close() {
  if (db_) {
    VESKO_RETURN_IF_ERROR(db_->Close());
    db_.reset();
  }
  if (holds_file_id_) {
    std::lock_guard l(open_files_mu);
    OpenFiles().erase(file_id_);
    holds_file_id_ = false;
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<KVReader>> Store::Reader() {
  if (!db_) return vesko::Fail("store is closed");
  VESKO_ASSIGN_OR_RETURN(auto tx, db_->Begin(false));
  auto bucket = tx->Bucket(bucket_);
  // A null bucket means either that it does not exist or that reading failed. The transaction
  // knows which, and must be asked before the rollback; !failure is true when that status carries
  // an error.
  if (!bucket) {
    auto failure = tx->ReadFailure();
    (void)tx->Rollback();
    if (!failure) return vesko::Fail(std::move(failure).error());
    return vesko::Fail(BucketMissing(bucket_, path_));
  }
  // Qualified because inside Store the plain name Reader means this method, not the class.
  return std::unique_ptr<KVReader>(new skorndb::Reader(std::move(tx), std::move(bucket)));
}

vesko::Result<std::unique_ptr<KVWriter>> Store::Writer() {
  if (!db_) return vesko::Fail("store is closed");
  return std::unique_ptr<KVWriter>(new skorndb::Writer(this));
}

std::size_t Store::MaxKeySize() const { return db_ ? db_->MaxKeySize() : 0; }

// Applies the batch as a whole or not at all. Merges go first and see the values from before the
// batch, then sets and deletes follow, so a key both merged with "a" and set to "plain" ends as
// "plain".
vesko::Status Store::ExecuteBatch(KVBatch& batch) {
  auto* b = dynamic_cast<EmulatedBatch*>(&batch);
  if (b == nullptr) return vesko::Fail(ErrWrongBatch);
  if (!db_) return vesko::Fail("store is closed");
  VESKO_ASSIGN_OR_RETURN(auto tx, db_->Begin(true));
  const std::size_t limit = db_->MaxKeySize();
  // Everything the transaction did is dropped on the first failure.
  auto apply = [&]() -> vesko::Status {
    auto bucket = tx->Bucket(bucket_);
    if (!bucket) {
      VESKO_RETURN_IF_ERROR(tx->ReadFailure());
      return vesko::Fail(BucketMissing(bucket_, path_));
    }
    for (const auto& [key, operands] : b->Merges()) {
      if (key.size() > limit) return vesko::Fail(KeyTooLong(key.size(), limit));
      VESKO_ASSIGN_OR_RETURN(auto current, bucket->Get(key, nullptr));
      // Stays empty for an absent key, which lets the merge operator tell it from a key holding an
      // empty value.
      std::optional<std::string_view> existing;
      if (current) existing = *current;
      auto merged = b->Operator().FullMerge(key, existing, operands);
      if (!merged) return vesko::Fail(ErrMergeFailed);
      VESKO_RETURN_IF_ERROR(bucket->Put(key, *merged, nullptr));
    }
    for (std::size_t i = 0; i < b->NumOps(); ++i) {
      const EmulatedBatch::Op op = b->OpAt(i);
      if (op.key.size() > limit) return vesko::Fail(KeyTooLong(op.key.size(), limit));
      // An operation without a value is a delete; an empty value is still a set.
      if (op.value) {
        VESKO_RETURN_IF_ERROR(bucket->Put(op.key, *op.value, nullptr));
      } else {
        VESKO_RETURN_IF_ERROR(bucket->Delete(op.key));
      }
    }
    return vesko::Ok();
  };
  if (auto st = apply(); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

vesko::Result<nlohmann::json> Store::Stats() const {
  if (!db_) return vesko::Fail("store is closed");
  VESKO_ASSIGN_OR_RETURN(const brenix::SkornStats st, db_->Stats());
  return nlohmann::json{{"pageSize", st.page_size},         {"depth", st.depth},
                        {"branchPages", st.branch_pages},   {"leafPages", st.leaf_pages},
                        {"overflowPages", st.overflow_pages}, {"entries", st.entries},
                        {"mapSize", st.map_size},           {"lastPage", st.last_page},
                        {"lastTxn", st.last_txn},           {"maxReaders", st.max_readers},
                        {"readers", st.readers}};
}

// Each pass commits on its own, so rows removed by earlier passes stay removed if a later one
// fails. With 250 matching rows and n = 100 the passes remove 100, 100, 50 and 0, and on_pass
// hears the final 0 as well. With n = 0 the limit never matches and the first pass takes
// everything.
vesko::Status Store::CompactWithBatchSize(std::size_t n, const std::function<void(std::size_t)>& on_pass) {
  if (!db_) return vesko::Fail("store is closed");
  for (;;) {
    std::size_t count = 0;
    VESKO_RETURN_IF_ERROR(db_->Update([&](brenix::SkornTxImpl& tx) -> vesko::Status {
      auto bucket = tx.Bucket(bucket_);
      if (!bucket) {
        VESKO_RETURN_IF_ERROR(tx.ReadFailure());
        return vesko::Fail(BucketMissing(bucket_, path_));
      }
      auto cursor = bucket->Cursor();
      for (auto e = cursor.Seek("d"); e && e->key.starts_with('d'); e = cursor.Next()) {
        // The length is given explicitly because a view made from the bare literal would stop at
        // the NUL and be empty. A value of two zero bytes does not match.
        if (!e->value || *e->value != std::string_view("\0", 1)) continue;
        ++count;
        VESKO_RETURN_IF_ERROR(bucket->Delete(e->key));
        if (count == n) break;
      }
      // The loop also ends when the cursor fails, so the failure is returned here to keep an
      // incomplete pass from passing as a finished one.
      return tx.ReadFailure();
    }));
    if (on_pass) on_pass(count);
    if (count == 0) return vesko::Ok();
  }
}

// May be called repeatedly; registering the same name directly a second time is an error.
vesko::Status Register() {
  return registry::RegisterOnce([] { return registry::RegisterKVStore(kName, &Store::New); });
}

}  // namespace korvi::umbrana::store::skorndb
