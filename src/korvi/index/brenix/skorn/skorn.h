// The root-file store of a segmented index: an embedded transactional
// key/value store in one file, with named buckets that nest, byte-ordered
// keys, one write transaction at a time and concurrent read transactions.
//
// The store sits on LMDB. Nested buckets live inside one LMDB database:
// every bucket has a numeric id, and an entry of bucket B is kept under the
// key "8-byte big-endian id of B" + user key, so each bucket is one
// contiguous key range. The stored value begins with a tag byte: 0 for a
// plain value (its bytes follow), 1 for a nested bucket (the child's 8-byte
// id follows). Top-level buckets are the entries of bucket 0.
//
// Besides the store, the wrappers decide which values pass through the file
// writer and reader hooks (korvi/util/file_hooks.h): a value is processed
// when its key, or the name of the bucket that holds it, is one of
// ProcessedRootFileEntries(). Touching such a value without the matching
// hook object is an error rather than a raw read or write.
//
// Threads: a write transaction must stay on the thread that began it; read
// transactions may move between threads. Buckets and cursors are valid only
// while their transaction is open. All transactions must be ended before
// Close. Growing the map needs every read transaction of the process to end
// first; a write that needs to grow while the writing thread itself, or a
// thread waiting to write, holds a read transaction fails instead of waiting
// for ever.
#ifndef KORVI_INDEX_BRENIX_SKORN_SKORN_H_
#define KORVI_INDEX_BRENIX_SKORN_SKORN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/util/file_hooks.h"

namespace brenix {

extern const vesko::Error ErrTimeout;            // "timeout"
extern const vesko::Error ErrBucketNotFound;     // "bucket not found"
extern const vesko::Error ErrIncompatibleValue;  // "incompatible value"

struct SkornOptions {
  // How long to wait for the file lock; none (or a non-positive value) waits
  // without limit.
  std::optional<std::chrono::nanoseconds> timeout;
  bool read_only = false;
  // The first size of the memory map; it doubles whenever a write needs more.
  std::size_t initial_map_size = 64 << 20;
  // Commits neither sync the data pages nor the meta page: a system crash
  // may lose the latest commits (never a process crash).
  bool no_sync = false;
  // The most read transactions open at once in all processes; 0 keeps the
  // store's default.
  unsigned max_readers = 0;
  // Whether the file reader and writer hooks apply to the processed names
  // (see above); a store that holds no root-file entries turns them off.
  bool file_hooks = true;
};

// The store's statistics at one moment: the main tree and the environment.
struct SkornStats {
  std::uint64_t page_size = 0;
  std::uint64_t depth = 0;
  std::uint64_t branch_pages = 0;
  std::uint64_t leaf_pages = 0;
  std::uint64_t overflow_pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t map_size = 0;
  std::uint64_t last_page = 0;
  std::uint64_t last_txn = 0;
  std::uint64_t max_readers = 0;
  std::uint64_t readers = 0;
};

// One entry under a cursor as views: the key stays valid until the cursor
// moves again, the value until the transaction writes or ends.
struct SkornView {
  std::string_view key;
  std::optional<std::string_view> value;  // none for a nested bucket
};

class SkornEnv;
class SkornTxCore;
class SkornTxImpl;
class SkornBucketImpl;

// One entry met by a cursor: value is empty (nullopt) for a nested bucket.
// Values are returned as stored, without the file reader's processing.
struct SkornEntry {
  std::string key;
  std::optional<std::string> value;
};

// A cursor over one bucket's entries in key order; it never leaves its
// bucket. It remembers its position by key, so it stays usable when the
// transaction writes in between moves. Next and Prev without a position
// (before the first move, or after running off either end) give nothing.
class SkornCursor {
 public:
  std::optional<SkornEntry> First();
  std::optional<SkornEntry> Last();
  std::optional<SkornEntry> Next();
  std::optional<SkornEntry> Prev();
  std::optional<SkornEntry> Seek(std::string_view key);  // first key >= key
  // The same moves without copying the entry.
  std::optional<SkornView> SeekView(std::string_view key);
  std::optional<SkornView> NextView();

 private:
  friend class SkornTxImpl;
  friend class SkornBucketImpl;
  SkornCursor(SkornTxCore* core, std::uint64_t bucket_id);

  SkornTxCore* core_;
  std::uint64_t bucket_id_;
  std::string pos_;  // the full store key of the current entry
  bool positioned_ = false;
};

class RootSkornImpl {
 public:
  // Opens or creates the store file at `path` (created with `mode`). Takes an
  // exclusive lock on the file (shared for a read-only open), waiting at most
  // options.timeout; when that passes the error is ErrTimeout. The lock is
  // held until Close.
  static vesko::Result<std::unique_ptr<RootSkornImpl>> Open(const std::string& path, unsigned mode,
                                                            const SkornOptions& options);
  ~RootSkornImpl();  // closes if open
  RootSkornImpl(const RootSkornImpl&) = delete;
  RootSkornImpl& operator=(const RootSkornImpl&) = delete;

  // Begins a read or write transaction. A second write transaction waits
  // until the first ends.
  vesko::Result<std::unique_ptr<SkornTxImpl>> Begin(bool writable);
  // Runs fn in a read transaction; fails with the transaction's read failure
  // when fn succeeded despite one.
  vesko::Status View(const std::function<vesko::Status(SkornTxImpl&)>& fn);
  // Runs fn in a write transaction: committed when fn succeeds, rolled back
  // otherwise. fn must not end the transaction itself.
  vesko::Status Update(const std::function<vesko::Status(SkornTxImpl&)>& fn);
  // Flushes committed transactions to stable storage. A commit alone makes
  // the transaction's pages durable before the record that names them, so a
  // system crash before Sync may undo the last commits but never leaves a
  // record that points at pages the disk does not hold.
  vesko::Status Sync();
  // Whether commits keep that order (the store's flags say so).
  bool CommitsKeepIntegrity() const;
  // Whether any write transaction was ever committed to the file: a store
  // that has been written to but holds nothing was damaged.
  bool HasCommits() const;
  // Idempotent; releases the file lock. Fails while transactions are open.
  vesko::Status Close();
  const std::string& Path() const;
  bool ReadOnly() const;
  vesko::Result<SkornStats> Stats() const;
  // The longest key a bucket of the top level takes.
  std::size_t MaxKeySize() const;

 private:
  explicit RootSkornImpl(std::unique_ptr<SkornEnv> env);
  std::unique_ptr<SkornEnv> env_;
};

class SkornTxImpl {
 public:
  ~SkornTxImpl();  // rolls back when neither committed nor rolled back
  SkornTxImpl(const SkornTxImpl&) = delete;
  SkornTxImpl& operator=(const SkornTxImpl&) = delete;

  bool Writable() const;
  // The top-level bucket; null when missing or not a bucket.
  std::unique_ptr<SkornBucketImpl> Bucket(std::string_view name);
  vesko::Result<std::unique_ptr<SkornBucketImpl>> CreateBucketIfNotExists(std::string_view name);
  // Deletes a top-level bucket with everything in it; ErrBucketNotFound when
  // missing.
  vesko::Status DeleteBucket(std::string_view name);
  SkornCursor Cursor();  // over the top level
  // The first error the store met while reading in this transaction. The
  // lookups that answer "nothing" (Bucket, GetBucket, cursor moves) also
  // answer so on a damaged store; this tells the two apart. View returns it
  // when fn succeeded, and a write transaction that met one never commits.
  vesko::Status ReadFailure() const;
  // Makes the writes visible and ends the transaction (a read transaction
  // simply ends). A failed commit leaves the store as it was.
  vesko::Status Commit();
  vesko::Status Rollback();

 private:
  friend class RootSkornImpl;
  explicit SkornTxImpl(std::unique_ptr<SkornTxCore> core);
  std::unique_ptr<SkornTxCore> core_;
};

class SkornBucketImpl {
 public:
  const std::string& Name() const { return name_; }  // the key it was opened under
  // The nested bucket; null when missing or a plain value.
  std::unique_ptr<SkornBucketImpl> GetBucket(std::string_view name);
  vesko::Result<std::unique_ptr<SkornBucketImpl>> CreateBucketIfNotExists(std::string_view name);
  // Deletes a nested bucket and everything below it; ErrBucketNotFound when
  // missing.
  vesko::Status DeleteBucket(std::string_view name);
  // Deletes a plain value; a missing key is no error.
  vesko::Status Delete(std::string_view key);
  // Stores a value; processed names require a writer.
  vesko::Status Put(std::string_view key, std::string_view value, const korvi::util::FileWriter* writer);
  // The value, or none when the key is missing or holds a nested bucket;
  // processed names require a reader (also for a missing key).
  vesko::Result<std::optional<std::string>> Get(std::string_view key, const korvi::util::FileReader* reader);
  // Calls fn for every entry in key order; nested buckets reach fn with no
  // value, unprocessed. The views are valid during the call only. The first
  // error of fn or of the reader ends the walk and is returned.
  vesko::Status ForEach(
      const std::function<vesko::Status(std::string_view key, std::optional<std::string_view> value)>& fn,
      const korvi::util::FileReader* reader);
  SkornCursor Cursor();

 private:
  friend class SkornTxImpl;
  friend class SkornTxCore;
  SkornBucketImpl(SkornTxCore* core, std::uint64_t id, std::string name)
      : core_(core), id_(id), name_(std::move(name)) {}

  SkornTxCore* core_;
  std::uint64_t id_;
  std::string name_;
};

// Ascending unsigned varint: byte-wise order of encodings equals numeric
// order of the values. 0..109 is one byte 136+v; larger values are the byte
// 245+n followed by the n big-endian bytes of v (n the fewest that hold it).
void EncodeUvarintAscending(std::string& out, std::uint64_t v);  // appends
struct UvarintAscending {
  std::string_view rest;  // the bytes after the value
  std::uint64_t value;
};
vesko::Result<UvarintAscending> DecodeUvarintAscending(std::string_view b);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SKORN_SKORN_H_
