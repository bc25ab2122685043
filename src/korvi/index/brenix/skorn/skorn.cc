#include "korvi/index/brenix/skorn/skorn.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"

namespace brenix {

const vesko::Error ErrTimeout = vesko::Error::Sentinel("timeout");
const vesko::Error ErrBucketNotFound = vesko::Error::Sentinel("bucket not found");
const vesko::Error ErrIncompatibleValue = vesko::Error::Sentinel("incompatible value");

namespace {

constexpr char kTagValue = 0;
constexpr char kTagBucket = 1;
constexpr std::size_t kPrefixLen = 8;
// The bucket id counter. Shorter than a bucket prefix, so it lies outside
// every bucket's key range.
constexpr std::string_view kSequenceKey = "\xff" "seq";
constexpr std::uint64_t kRootBucket = 0;
// The wait between attempts at the file lock when a time-out is set.
constexpr auto kLockPoll = std::chrono::milliseconds(10);

vesko::Error StoreError(std::string_view what, int rc) {
  return vesko::Error(fmt::format("{}: {}", what, mdb_strerror(rc)));
}

void PutPrefix(std::string& out, std::uint64_t id) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
}

std::uint64_t ReadBE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string_view AsView(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// A stored value decoded: a nested bucket with its id, or a plain value.
struct Stored {
  bool bucket = false;
  std::uint64_t child = 0;
  std::string_view value;
};

Stored Decode(std::string_view raw) {
  Stored s;
  if (raw.size() == 1 + kPrefixLen && raw[0] == kTagBucket) {
    s.bucket = true;
    s.child = ReadBE64(raw.data() + 1);
    return s;
  }
  if (!raw.empty()) raw.remove_prefix(1);
  s.value = raw;
  return s;
}

bool IsProcessed(std::string_view name) { return korvi::util::ProcessedRootFileEntries().contains(name); }

// Takes a flock on fd, waiting at most `timeout` (none: without limit).
vesko::Status LockFile(int fd, int op, const std::optional<std::chrono::nanoseconds>& timeout,
                       const std::string& path) {
  if (!timeout || timeout->count() <= 0) {
    while (flock(fd, op) != 0) {
      if (errno != EINTR) return vesko::Fail(vesko::ErrnoError("lock " + path, errno));
    }
    return vesko::Ok();
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    if (flock(fd, op | LOCK_NB) == 0) return vesko::Ok();
    if (errno != EWOULDBLOCK && errno != EINTR) return vesko::Fail(vesko::ErrnoError("lock " + path, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return vesko::Fail(ErrTimeout);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kLockPoll, deadline - now));
  }
}

}  // namespace

namespace {

// The store reads its pages through a memory map, and touching a mapped
// page past the end of the file kills the process with SIGBUS. The newest
// meta page says how many pages the store has allocated, and the file must
// hold them: a shorter file was cut and is refused.
//
// Pages allocated and freed within one commit are never written, so the
// store itself can leave a file shorter than its meta page claims; every
// commit of ours therefore pads the file to the claimed length (PadFile).
// What the meta page in use says about the two trees of the store, read
// from the file: the store's interface does not show the free-page tree.
// A meta page is the page header (16 bytes), magic and version (4 bytes
// each), map address and size (8 bytes each), then the two 48-byte tree
// records, free pages first (a 4-byte pad, 2 bytes of flags, 2 of depth,
// three page counts and the entry count, then the root page), the last page
// number and the transaction id.
struct SkornMeta {
  unsigned free_flags = 0;
  std::uint64_t roots[2] = {0, 0};  // free pages, main
  unsigned depths[2] = {0, 0};
  std::uint64_t page_size = 0;
  std::uint64_t last_page = 0;
};

std::uint16_t SkornU16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t SkornU64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

vesko::Result<SkornMeta> ReadMetaInUse(MDB_env* env, int fd, const std::string& path) {
  constexpr std::size_t kDbsAt = 16 + 8 + 16;
  constexpr std::size_t kDbSize = 48;
  constexpr std::size_t kTxnIDAt = kDbsAt + 2 * kDbSize + 8;
  MDB_envinfo info;
  MDB_stat st;
  int rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &st);
  if (rc != 0) return vesko::Fail(StoreError("open " + path, rc));
  std::array<char, kTxnIDAt + 8> meta{};
  // Commits write their meta page in turn, transaction n to page n % 2, so
  // the two pages hold consecutive transactions (both 0 before the first).
  // The store picks the higher: a damaged transaction id could have it read
  // an older tree without a word, and the commits since would be lost.
  // Pages that do not hold consecutive ids are refused (damage that leaves
  // them consecutive cannot be told from a healthy file).
  std::uint64_t txn_ids[2] = {0, 0};
  for (std::uint64_t page = 0; page < 2; ++page) {
    if (::pread(fd, meta.data(), meta.size(), static_cast<off_t>(page * st.ms_psize)) !=
        static_cast<ssize_t>(meta.size())) {
      return vesko::Fail(vesko::ErrnoError("read " + path, errno == 0 ? EIO : errno));
    }
    txn_ids[page] = SkornU64(meta.data() + kTxnIDAt);
  }
  const bool fresh = txn_ids[0] == 0 && txn_ids[1] == 0;
  const std::uint64_t gap = txn_ids[0] > txn_ids[1] ? txn_ids[0] - txn_ids[1] : txn_ids[1] - txn_ids[0];
  if (!fresh && (txn_ids[0] % 2 != 0 || txn_ids[1] % 2 != 1 || gap != 1)) {
    return vesko::Fail(fmt::format("root file {} is damaged: its meta pages name transactions {} and {}", path,
                                   txn_ids[0], txn_ids[1]));
  }
  for (std::uint64_t page = 0; page < 2; ++page) {
    const auto base = static_cast<off_t>(page * st.ms_psize);
    if (::pread(fd, meta.data(), meta.size(), base) != static_cast<ssize_t>(meta.size())) {
      return vesko::Fail(vesko::ErrnoError("read " + path, errno == 0 ? EIO : errno));
    }
    if (SkornU64(meta.data() + kTxnIDAt) != info.me_last_txnid) continue;
    SkornMeta out;
    out.free_flags = SkornU16(meta.data() + kDbsAt + 4);
    for (int db = 0; db < 2; ++db) {
      out.depths[db] = SkornU16(meta.data() + kDbsAt + db * kDbSize + 6);
      out.roots[db] = SkornU64(meta.data() + kDbsAt + db * kDbSize + 40);
    }
    out.page_size = st.ms_psize;
    out.last_page = info.me_last_pgno;
    return out;
  }
  return vesko::Fail(fmt::format("root file {} is damaged: no meta page of transaction {}", path, info.me_last_txnid));
}

// Walks both trees from the meta page in use and checks every page's
// structure: the store trusts its pages, and a damaged node offset or size
// makes it read or move bytes outside them, which kills the process. Each
// page is reached once, is a branch or a leaf at the depth its tree record
// says, and holds its nodes inside itself; a value too big for a leaf lives
// in overflow pages within the file.
//
// Keys are checked to be in order, within each page and against the keys
// of the branch above it: the store finds a key by binary search, and one
// damaged key byte would silently hide its neighbours from lookups (a
// record that names a segment file would seem not to, and the file would
// be taken for unreferenced).
vesko::Status CheckTrees(int fd, const SkornMeta& meta, const std::string& path) {
  constexpr std::uint64_t kNoPage = ~std::uint64_t{0};
  constexpr std::uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04;
  constexpr std::uint16_t kBigData = 0x01;  // a leaf node whose value is in overflow pages
  constexpr std::size_t kHeader = 16, kNodeHeader = 8;
  const std::uint64_t ps = meta.page_size;
  if (ps < 512 || ps > (1u << 16)) return vesko::Fail(fmt::format("root file {} is damaged: page size {}", path, ps));
  std::vector<char> buf(ps);
  std::vector<char> overflow(ps);
  std::unordered_set<std::uint64_t> seen;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return vesko::Fail(vesko::ErrnoError("stat " + path, errno));
  const std::uint64_t file_pages = static_cast<std::uint64_t>(file.st_size) / ps;
  auto damaged = [&](std::uint64_t page, std::string_view what) {
    return vesko::Fail(fmt::format("root file {} is damaged: page {} {}", path, page, what));
  };
  auto read_page = [&](std::uint64_t page, std::vector<char>& into) -> vesko::Status {
    if (::pread(fd, into.data(), ps, static_cast<off_t>(page * ps)) != static_cast<ssize_t>(ps)) {
      return vesko::Fail(vesko::ErrnoError("read " + path, errno == 0 ? EIO : errno));
    }
    return vesko::Ok();
  };
  // A page still to visit: the levels below it, its tree (0 free pages,
  // 1 main) and the keys its entries must lie within, [low, high).
  struct Visit {
    std::uint64_t page;
    unsigned below;
    int db;
    std::optional<std::string> low, high;
  };
  // The free-page tree's keys are native integers, the main tree's bytes in
  // lexicographic order.
  auto less = [](int db, std::string_view a, std::string_view b) {
    if (db == 0 && a.size() == sizeof(std::uint64_t) && b.size() == sizeof(std::uint64_t)) {
      return SkornU64(a.data()) < SkornU64(b.data());
    }
    return a < b;
  };
  std::vector<Visit> todo;
  for (int db = 0; db < 2; ++db) {
    if (meta.roots[db] == kNoPage) continue;
    if (meta.depths[db] == 0 || meta.depths[db] > 32) {
      return vesko::Fail(fmt::format("root file {} is damaged: tree depth {}", path, meta.depths[db]));
    }
    todo.push_back(Visit{meta.roots[db], meta.depths[db] - 1, db, std::nullopt, std::nullopt});
  }
  while (!todo.empty()) {
    Visit visit = std::move(todo.back());
    todo.pop_back();
    const std::uint64_t page = visit.page;
    const unsigned below = visit.below;
    if (page < 2 || page > meta.last_page) return damaged(page, "outside the file's pages");
    if (!seen.insert(page).second) return damaged(page, "reached twice");
    VESKO_RETURN_IF_ERROR(read_page(page, buf));
    const char* p = buf.data();
    const std::uint16_t flags = SkornU16(p + 10);
    const std::uint16_t lower = SkornU16(p + 12);
    const std::uint16_t upper = SkornU16(p + 14);
    if (SkornU64(p) != page) return damaged(page, "holds another page number");
    const bool leaf = below == 0;
    if ((flags & (kBranch | kLeaf | kOverflow)) != (leaf ? kLeaf : kBranch)) return damaged(page, "of the wrong kind");
    if (lower < kHeader || lower > upper || upper > ps || (lower - kHeader) % 2 != 0) {
      return damaged(page, "with its free space out of bounds");
    }
    const std::size_t nodes = (lower - kHeader) / 2;
    if (nodes == 0) return damaged(page, "without entries");
    // Every entry and its key lie inside the page before any key is read.
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::uint16_t at = SkornU16(p + kHeader + 2 * i);
      if (at < upper || at + kNodeHeader > ps) return damaged(page, "with an entry outside it");
      if (at + kNodeHeader + SkornU16(p + at + 6) > ps) return damaged(page, "with a key running past it");
    }
    auto key_of = [&](std::size_t i) -> std::string_view {
      const char* n = p + SkornU16(p + kHeader + 2 * i);
      return {n + kNodeHeader, SkornU16(n + 6)};
    };
    // A branch's first entry has no key of its own: it covers everything
    // below the second entry's key and stands for the page's low bound.
    for (std::size_t i = leaf ? 0 : 1; i < nodes; ++i) {
      const std::string_view key = key_of(i);
      const bool first = i == (leaf ? 0 : 1);
      if ((first ? visit.low && less(visit.db, key, *visit.low) : !less(visit.db, key_of(i - 1), key)) ||
          (visit.high && !less(visit.db, key, *visit.high))) {
        return damaged(page, "with its keys out of order");
      }
    }
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::uint16_t at = SkornU16(p + kHeader + 2 * i);
      const char* n = p + at;
      const std::uint64_t lo = SkornU16(n), hi = SkornU16(n + 2), nflags = SkornU16(n + 4), ksize = SkornU16(n + 6);
      if (!leaf) {
        Visit child{lo | (hi << 16) | (nflags << 32), below - 1, visit.db, visit.low, visit.high};
        if (i > 0) child.low = std::string(key_of(i));
        if (i + 1 < nodes) child.high = std::string(key_of(i + 1));
        todo.push_back(std::move(child));
        continue;
      }
      const std::uint64_t dsize = lo | (hi << 16);
      if (nflags == kBigData) {
        if (at + kNodeHeader + ksize + 8 > ps) return damaged(page, "with a value running past it");
        const std::uint64_t first = SkornU64(n + kNodeHeader + ksize);
        const std::uint64_t pages = (dsize + kHeader + ps - 1) / ps;
        if (first < 2 || first > meta.last_page || pages > meta.last_page - first + 1) {
          return damaged(page, "with a value outside the file");
        }
        // Only the run's first page is read below: the rest must be in the
        // file too, which may be shorter than the meta page claims.
        if (file_pages < pages || first > file_pages - pages) {
          return vesko::Fail(vesko::ErrnoError("read " + path, EIO));
        }
        if (!seen.insert(first).second) return damaged(first, "reached twice");
        VESKO_RETURN_IF_ERROR(read_page(first, overflow));
        std::uint32_t count = 0;
        std::memcpy(&count, overflow.data() + 12, sizeof count);
        if (SkornU64(overflow.data()) != first || (SkornU16(overflow.data() + 10) & kOverflow) == 0 ||
            count < pages) {
          return damaged(first, "is not the overflow its value needs");
        }
      } else if (nflags != 0 || at + kNodeHeader + ksize + dsize > ps) {
        return damaged(page, "with a value running past it");
      }
    }
  }
  return vesko::Ok();
}

// The records of free pages are read only by writes, and believed: a
// damaged count or page number there makes a later commit read or write
// outside its lists and kill the process. Each record is a transaction id
// and a list of page numbers: its count, then the numbers in descending
// order, each a page of the file after the two meta pages.
vesko::Status CheckFreePages(MDB_env* env, const std::string& path) {
  constexpr MDB_dbi kFreePagesDbi = 0;
  MDB_envinfo info;
  int rc = mdb_env_info(env, &info);
  if (rc != 0) return vesko::Fail(StoreError("open " + path, rc));
  const auto last = static_cast<std::uint64_t>(info.me_last_pgno);
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return vesko::Fail(StoreError("open " + path, rc));
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, kFreePagesDbi, &cur);
  std::string bad;
  MDB_val k;
  MDB_val v;
  if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  for (; rc == 0 && bad.empty(); rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    constexpr std::size_t kWord = sizeof(std::size_t);
    std::size_t n = 0;
    if (k.mv_size != kWord || v.mv_size < kWord || v.mv_size % kWord != 0) {
      bad = "a free-page record of the wrong size";
      break;
    }
    std::memcpy(&n, v.mv_data, kWord);
    if (n != v.mv_size / kWord - 1) {
      bad = fmt::format("a free-page record claims {} pages in {} bytes", n, v.mv_size);
      break;
    }
    std::uint64_t prev = ~std::uint64_t{0};
    for (std::size_t i = 1; i <= n; ++i) {
      std::size_t page = 0;
      std::memcpy(&page, static_cast<const char*>(v.mv_data) + i * kWord, kWord);
      if (page < 2 || page > last || page >= prev) {
        bad = fmt::format("free page {} out of order or outside pages 2 to {}", page, last);
        break;
      }
      prev = page;
    }
  }
  if (cur != nullptr) mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (!bad.empty()) return vesko::Fail(fmt::format("root file {} is damaged: {}", path, bad));
  if (rc != MDB_NOTFOUND) return vesko::Fail(StoreError("open " + path, rc));
  return vesko::Ok();
}

// `short_only` is set when the file holds fewer pages than claimed and that
// is all that is wrong.
vesko::Status CheckLength(MDB_env* env, int fd, const std::string& path, bool* short_only) {
  *short_only = false;
  MDB_envinfo info;
  MDB_stat st;
  int rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &st);
  if (rc != 0) return vesko::Fail(StoreError("open " + path, rc));
  struct stat file {};
  if (::fstat(fd, &file) != 0) return vesko::Fail(vesko::ErrnoError("stat " + path, errno));
  const auto size = static_cast<std::uint64_t>(file.st_size);
  const std::uint64_t pages = static_cast<std::uint64_t>(info.me_last_pgno) + 1;
  const std::uint64_t psize = st.ms_psize;
  if (psize == 0 || pages > UINT64_MAX / psize || size < pages * psize || info.me_mapsize < pages * psize) {
    *short_only = psize != 0 && pages <= UINT64_MAX / psize && info.me_mapsize >= pages * psize;
    return vesko::Fail(fmt::format("root file truncated: {} holds {} bytes, its last record needs {} pages of {} bytes",
                                   path, size, pages, psize));
  }
  return vesko::Ok();
}

// Extends the file with zeros to the pages the newest meta page claims, so
// that the length check at the next opening holds for every file we wrote.
vesko::Status PadFile(MDB_env* env, int fd, const std::string& path) {
  MDB_envinfo info;
  MDB_stat st;
  int rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &st);
  if (rc != 0) return vesko::Fail(StoreError("commit " + path, rc));
  struct stat file {};
  if (::fstat(fd, &file) != 0) return vesko::Fail(vesko::ErrnoError("stat " + path, errno));
  const std::uint64_t want = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<std::uint64_t>(file.st_size) >= want) return vesko::Ok();
  if (::ftruncate(fd, static_cast<off_t>(want)) != 0) return vesko::Fail(vesko::ErrnoError("extend " + path, errno));
  return vesko::Ok();
}

}  // namespace

// The state of one open store, shared by its transactions.
class SkornEnv {
 public:
  ~SkornEnv() { CloseNow(); }

  void CloseNow() {
    if (env) mdb_env_close(env);
    env = nullptr;
    if (lock_fd >= 0) ::close(lock_fd);  // releases the flock
    lock_fd = -1;
  }

  // New read transactions wait while a map resize is pending, so that the
  // resize is not starved; a thread that already holds one goes ahead, since
  // the resize waits for that one anyway.
  vesko::Status EnterReader() {
    std::unique_lock l(mu);
    if (closed) return vesko::Fail("root file is closed");
    const auto self = std::this_thread::get_id();
    cv.wait(l, [&] { return !resizing || reader_threads.contains(self); });
    ++readers;
    ++reader_threads[std::this_thread::get_id()];
    ++open_txs;
    return vesko::Ok();
  }
  void LeaveReader(std::thread::id began_on) {
    std::lock_guard l(mu);
    --readers;
    if (auto it = reader_threads.find(began_on); it != reader_threads.end() && --it->second == 0) {
      reader_threads.erase(it);
    }
    --open_txs;
    cv.notify_all();
  }
  // One write transaction at a time within the process; other processes are
  // kept out by the exclusive file lock.
  vesko::Status EnterWriter() {
    std::unique_lock l(mu);
    if (closed) return vesko::Fail("root file is closed");
    const auto self = std::this_thread::get_id();
    if (writer_active && writer_thread == self) {
      return vesko::Fail("a write transaction is already open on this thread");
    }
    ++writer_waiters[self];
    cv.notify_all();  // a pending resize may be waiting on this thread's readers
    cv.wait(l, [&] { return !writer_active; });
    if (--writer_waiters[self] == 0) writer_waiters.erase(self);
    writer_active = true;
    writer_thread = std::this_thread::get_id();
    ++open_txs;
    return vesko::Ok();
  }
  void LeaveWriter() {
    std::lock_guard l(mu);
    writer_active = false;
    --open_txs;
    cv.notify_all();
  }

  // Doubles the map. Called by the writer with no write transaction active.
  vesko::Status Grow() {
    std::unique_lock l(mu);
    if (reader_threads.contains(std::this_thread::get_id())) {
      return vesko::Fail(
          "root file is full and cannot grow while this thread holds a read transaction");
    }
    resizing = true;
    cv.wait(l, [&] { return readers == 0 || ReadersAllWaitToWrite(); });
    if (readers != 0) {
      resizing = false;
      cv.notify_all();
      return vesko::Fail(
          "root file is full and cannot grow while a thread holding a read transaction waits to write");
    }
    const std::size_t target = map_size * 2;
    const int rc = mdb_env_set_mapsize(env, target);
    resizing = false;
    cv.notify_all();
    if (rc != 0) return vesko::Fail(StoreError("grow root file map", rc));
    MDB_envinfo info;
    map_size = mdb_env_info(env, &info) == 0 ? info.me_mapsize : target;
    return vesko::Ok();
  }

  // True when every open read transaction belongs to a thread that is
  // blocked waiting for the write transaction: waiting for them would never
  // end.
  bool ReadersAllWaitToWrite() const {
    for (const auto& [tid, n] : reader_threads) {
      if (!writer_waiters.contains(tid)) return false;
    }
    return true;
  }

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  std::string path;
  bool read_only = false;
  bool file_hooks = true;
  std::size_t max_key = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::size_t map_size = 0;  // guarded by mu while running
  int readers = 0;
  bool resizing = false;
  bool writer_active = false;
  std::thread::id writer_thread;
  int open_txs = 0;
  int syncing = 0;
  bool closed = false;
  std::unordered_map<std::thread::id, int> reader_threads;  // open readers by beginning thread
  std::unordered_map<std::thread::id, int> writer_waiters;  // threads blocked in EnterWriter
};

// One transaction. Write transactions keep a journal of their raw writes so
// that, when the map runs full, the transaction can be aborted, the map
// grown and the writes replayed into a fresh transaction.
class SkornTxCore {
 public:
  SkornTxCore(SkornEnv* env, bool writable) : env_(env), writable_(writable), thread_(std::this_thread::get_id()) {}
  ~SkornTxCore() { (void)End(false); }

  vesko::Status Start() {
    const int rc = mdb_txn_begin(env_->env, nullptr, writable_ ? 0 : MDB_RDONLY, &txn_);
    if (rc != 0) {
      txn_ = nullptr;
      Release();
      return vesko::Fail(StoreError("begin transaction", rc));
    }
    return vesko::Ok();
  }

  bool writable() const { return writable_; }
  bool Hooks() const { return env_->file_hooks; }

  // Remembers the first read error. Lookups that answer "nothing" (a missing
  // bucket, the end of a walk) cannot carry it, and a damaged store must not
  // pass for an empty one: the transaction reports it when it ends.
  vesko::Error NoteReadFailure(const vesko::Error& e) {
    vesko::Error named(fmt::format("root file {} cannot be read: {}", env_->path, e.text()));
    if (!read_failure_) read_failure_ = named;
    return named;
  }
  vesko::Status ReadFailure() const {
    if (read_failure_) return vesko::Fail(*read_failure_);
    return vesko::Ok();
  }

  vesko::Status CheckOpen() const {
    if (done_) return vesko::Fail("transaction is closed");
    if (!txn_) return vesko::Fail("transaction failed and was rolled back");
    return vesko::Ok();
  }
  vesko::Status CheckWritable() const {
    VESKO_RETURN_IF_ERROR(CheckOpen());
    if (!writable_) return vesko::Fail("transaction is not writable");
    return vesko::Ok();
  }

  // Builds the store key of `key` in bucket `id` into the scratch buffer.
  std::string_view Key(std::uint64_t id, std::string_view key) {
    scratch_.clear();
    PutPrefix(scratch_, id);
    scratch_.append(key);
    return scratch_;
  }

  vesko::Status CheckKey(std::string_view key) const {
    if (key.empty()) return vesko::Fail("key required");
    if (kPrefixLen + key.size() > env_->max_key) return vesko::Fail("key too large");
    return vesko::Ok();
  }

  vesko::Status CheckBucketAlive(std::uint64_t id) const {
    if (!deleted_.empty() && deleted_.contains(id)) return vesko::Fail("bucket was deleted in this transaction");
    return vesko::Ok();
  }

  // The raw stored bytes of `key` in bucket `id`; valid until the next write.
  vesko::Result<std::optional<std::string_view>> RawGet(std::uint64_t id, std::string_view key) {
    VESKO_RETURN_IF_ERROR(CheckOpen());
    MDB_val k = Val(Key(id, key));
    MDB_val v;
    const int rc = mdb_get(txn_, env_->dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
    if (rc != 0) return vesko::Fail(NoteReadFailure(StoreError("get", rc)));
    return std::optional<std::string_view>(AsView(v));
  }

  vesko::Result<std::optional<Stored>> Lookup(std::uint64_t id, std::string_view key) {
    VESKO_ASSIGN_OR_RETURN(auto raw, RawGet(id, key));
    if (!raw) return std::optional<Stored>();
    return std::optional<Stored>(Decode(*raw));
  }

  vesko::Status Put(std::string_view full_key, std::string stored) {
    VESKO_RETURN_IF_ERROR(Apply(full_key, &stored));
    journal_.push_back({std::string(full_key), std::move(stored), false});
    return vesko::Ok();
  }
  vesko::Status Del(std::string_view full_key) {
    VESKO_RETURN_IF_ERROR(Apply(full_key, nullptr));
    journal_.push_back({std::string(full_key), {}, true});
    return vesko::Ok();
  }

  vesko::Result<std::uint64_t> NextBucketId() {
    VESKO_RETURN_IF_ERROR(CheckOpen());
    MDB_val k = Val(kSequenceKey);
    MDB_val v;
    std::uint64_t next = 1;
    const int rc = mdb_get(txn_, env_->dbi, &k, &v);
    if (rc == 0) {
      if (v.mv_size != 8) return vesko::Fail("corrupt bucket id counter");
      next = ReadBE64(static_cast<const char*>(v.mv_data));
    } else if (rc != MDB_NOTFOUND) {
      return vesko::Fail(StoreError("get", rc));
    }
    if (next == 0 || next == UINT64_MAX) return vesko::Fail("bucket ids exhausted");
    std::string val;
    PutPrefix(val, next + 1);
    VESKO_RETURN_IF_ERROR(Put(kSequenceKey, std::move(val)));
    return next;
  }

  vesko::Result<std::unique_ptr<SkornBucketImpl>> CreateBucket(std::uint64_t parent, std::string_view name);
  vesko::Status DeleteBucket(std::uint64_t parent, std::string_view name);

  // Moves the shared cursor and reports the entry it lands on when that
  // entry lies in bucket `id`.
  enum class Move { kFirst, kLast, kNext, kPrev, kSeek };
  bool Step(std::uint64_t id, Move op, std::string_view seek, std::string* pos, MDB_val* key, MDB_val* data);

  vesko::Status Commit();
  vesko::Status End(bool commit) {
    if (done_) return vesko::Fail("transaction is closed");
    if (commit && writable_ && read_failure_) {
      // What was written may rest on a misread: nothing of it is kept.
      (void)End(false);
      return vesko::Fail(*read_failure_);
    }
    if (commit && writable_) {
      if (txn_) return Commit();
      Release();
      return vesko::Fail("transaction failed and was rolled back");
    }
    CloseCursor();
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
    Release();
    return vesko::Ok();
  }

 private:
  struct Op {
    std::string key;
    std::string value;
    bool del;
  };

  void CloseCursor() {
    if (cursor_) mdb_cursor_close(cursor_);
    cursor_ = nullptr;
    cursor_owner_ = nullptr;
  }

  void Release() {
    if (done_) return;
    done_ = true;
    if (writable_) {
      env_->LeaveWriter();
    } else {
      env_->LeaveReader(thread_);
    }
  }

  // One raw write; on a full map the transaction is rebuilt in a larger map
  // and the write tried again.
  vesko::Status Apply(std::string_view full_key, const std::string* value) {
    VESKO_RETURN_IF_ERROR(CheckWritable());
    for (;;) {
      const int rc = RawWrite(full_key, value);
      ++generation_;
      if (rc == 0 || (value == nullptr && rc == MDB_NOTFOUND)) return vesko::Ok();
      if (rc != MDB_MAP_FULL) {
        // The store marks the transaction failed after a write error.
        Abandon();
        return vesko::Fail(StoreError(value ? "put" : "delete", rc));
      }
      VESKO_RETURN_IF_ERROR(Rebuild());
    }
  }

  int RawWrite(std::string_view full_key, const std::string* value) {
    MDB_val k = Val(full_key);
    if (value == nullptr) return mdb_del(txn_, env_->dbi, &k, nullptr);
    MDB_val v = Val(*value);
    return mdb_put(txn_, env_->dbi, &k, &v, 0);
  }

  // Drops the store transaction after a failure; the wrapper stays until
  // it is rolled back.
  void Abandon() {
    CloseCursor();
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

  // Aborts the transaction (if still alive), grows the map and replays the
  // journal into a new transaction, growing again as often as needed.
  vesko::Status Rebuild() {
    for (;;) {
      CloseCursor();
      if (txn_) mdb_txn_abort(txn_);
      txn_ = nullptr;
      ++generation_;
      VESKO_RETURN_IF_ERROR(env_->Grow());
      const int brc = mdb_txn_begin(env_->env, nullptr, 0, &txn_);
      if (brc != 0) {
        txn_ = nullptr;
        return vesko::Fail(StoreError("begin transaction", brc));
      }
      int rc = 0;
      for (const Op& op : journal_) {
        rc = RawWrite(op.key, op.del ? nullptr : &op.value);
        if (op.del && rc == MDB_NOTFOUND) rc = 0;
        if (rc != 0) break;
      }
      if (rc == 0) return vesko::Ok();
      if (rc != MDB_MAP_FULL) {
        Abandon();
        return vesko::Fail(StoreError("replay transaction", rc));
      }
    }
  }

  SkornEnv* env_;
  bool writable_;
  std::thread::id thread_;
  MDB_txn* txn_ = nullptr;
  bool done_ = false;
  std::vector<Op> journal_;
  std::unordered_set<std::uint64_t> deleted_;
  std::optional<vesko::Error> read_failure_;
  std::string scratch_;
  // The shared cursor, and which walker last positioned it at which write
  // generation: a walker that still owns an unmoved cursor steps directly.
  MDB_cursor* cursor_ = nullptr;
  const void* cursor_owner_ = nullptr;
  std::uint64_t cursor_generation_ = 0;
  std::uint64_t generation_ = 0;

  friend class SkornBucketImpl;
};

vesko::Result<std::unique_ptr<SkornBucketImpl>> SkornTxCore::CreateBucket(std::uint64_t parent,
                                                                          std::string_view name) {
  VESKO_RETURN_IF_ERROR(CheckWritable());
  VESKO_RETURN_IF_ERROR(CheckKey(name));
  VESKO_RETURN_IF_ERROR(CheckBucketAlive(parent));
  VESKO_ASSIGN_OR_RETURN(auto found, Lookup(parent, name));
  if (found) {
    if (!found->bucket) return vesko::Fail(ErrIncompatibleValue);
    return std::unique_ptr<SkornBucketImpl>(new SkornBucketImpl(this, found->child, std::string(name)));
  }
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t id, NextBucketId());
  std::string stored(1, kTagBucket);
  PutPrefix(stored, id);
  VESKO_RETURN_IF_ERROR(Put(Key(parent, name), std::move(stored)));
  return std::unique_ptr<SkornBucketImpl>(new SkornBucketImpl(this, id, std::string(name)));
}

vesko::Status SkornTxCore::DeleteBucket(std::uint64_t parent, std::string_view name) {
  VESKO_RETURN_IF_ERROR(CheckWritable());
  VESKO_RETURN_IF_ERROR(CheckBucketAlive(parent));
  if (name.empty()) return vesko::Fail(ErrBucketNotFound);
  VESKO_ASSIGN_OR_RETURN(auto found, Lookup(parent, name));
  if (!found) return vesko::Fail(ErrBucketNotFound);
  if (!found->bucket) return vesko::Fail(ErrIncompatibleValue);

  // Gather the keys of the bucket and of every bucket below it first, then
  // delete them: deleting while walking would disturb the walk.
  std::vector<std::uint64_t> pending{found->child};
  std::vector<std::string> doomed;
  while (!pending.empty()) {
    const std::uint64_t id = pending.back();
    pending.pop_back();
    deleted_.insert(id);
    std::string pos;
    MDB_val k, v;
    bool ok = Step(id, Move::kFirst, {}, &pos, &k, &v);
    while (ok) {
      doomed.emplace_back(AsView(k));
      const Stored s = Decode(AsView(v));
      if (s.bucket) pending.push_back(s.child);
      ok = Step(id, Move::kNext, {}, &pos, &k, &v);
    }
    VESKO_RETURN_IF_ERROR(CheckOpen());
  }
  for (const std::string& key : doomed) VESKO_RETURN_IF_ERROR(Del(key));
  return Del(Key(parent, name));
}

bool SkornTxCore::Step(std::uint64_t id, Move op, std::string_view seek, std::string* pos, MDB_val* key,
                       MDB_val* data) {
  if (!CheckOpen()) return false;
  if (!cursor_) {
    if (const int rc = mdb_cursor_open(txn_, env_->dbi, &cursor_); rc != 0) {
      cursor_ = nullptr;
      NoteReadFailure(StoreError("open cursor", rc));
      return false;
    }
    cursor_owner_ = nullptr;
  }
  std::array<char, kPrefixLen> prefix;
  for (int i = 0; i < 8; ++i) prefix[static_cast<std::size_t>(i)] = static_cast<char>((id >> (8 * (7 - i))) & 0xFF);
  const std::string_view pre(prefix.data(), prefix.size());
  const bool owned = cursor_owner_ == pos && cursor_generation_ == generation_;
  // Every move notes a store error; none may pass for running off the end.
  auto get = [&](MDB_cursor_op cop) {
    const int r = mdb_cursor_get(cursor_, key, data, cop);
    if (r != 0 && r != MDB_NOTFOUND) NoteReadFailure(StoreError("read cursor", r));
    return r;
  };
  int rc = 0;
  std::string target;
  switch (op) {
    case Move::kFirst:
      *key = Val(pre);
      rc = get(MDB_SET_RANGE);
      break;
    case Move::kSeek:
      target.assign(pre);
      target.append(seek);
      *key = Val(target);
      rc = get(MDB_SET_RANGE);
      break;
    case Move::kLast: {
      // The first key past this bucket's range, then one back.
      if (id == UINT64_MAX) return false;
      std::array<char, kPrefixLen> next;
      for (int i = 0; i < 8; ++i) next[static_cast<std::size_t>(i)] = static_cast<char>(((id + 1) >> (8 * (7 - i))) & 0xFF);
      *key = MDB_val{next.size(), next.data()};
      rc = get(MDB_SET_RANGE);
      rc = get(rc == 0 ? MDB_PREV : MDB_LAST);
      break;
    }
    case Move::kNext:
      if (owned) {
        rc = get(MDB_NEXT);
      } else {
        *key = Val(*pos);
        rc = get(MDB_SET_RANGE);
        if (rc == 0 && AsView(*key) == *pos) rc = get(MDB_NEXT);
      }
      break;
    case Move::kPrev:
      if (owned) {
        rc = get(MDB_PREV);
      } else {
        *key = Val(*pos);
        rc = get(MDB_SET_RANGE);
        rc = get(rc == 0 ? MDB_PREV : MDB_LAST);
      }
      break;
  }
  if (rc != 0 || key->mv_size < kPrefixLen || std::memcmp(key->mv_data, prefix.data(), kPrefixLen) != 0) {
    cursor_owner_ = nullptr;
    return false;
  }
  pos->assign(AsView(*key));
  cursor_owner_ = pos;
  cursor_generation_ = generation_;
  return true;
}

vesko::Status SkornTxCore::Commit() {
  CloseCursor();
  for (;;) {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // the store frees the transaction whatever the outcome
    if (rc == MDB_MAP_FULL) {
      if (auto st = Rebuild(); !st) {
        Abandon();
        Release();
        return st;
      }
      continue;
    }
    Release();
    if (rc != 0) return vesko::Fail(StoreError("commit", rc));
    if (!writable_) return vesko::Ok();
    return PadFile(env_->env, env_->lock_fd, env_->path);
  }
}

// ---- RootSkornImpl ----

RootSkornImpl::RootSkornImpl(std::unique_ptr<SkornEnv> env) : env_(std::move(env)) {}

RootSkornImpl::~RootSkornImpl() {
  if (!Close()) {
    // Transactions are still open: leave the store open under them rather
    // than pull the map away.
    (void)env_.release();
  }
}

vesko::Result<std::unique_ptr<RootSkornImpl>> RootSkornImpl::Open(const std::string& path, unsigned mode,
                                                                  const SkornOptions& options) {
  auto env = std::make_unique<SkornEnv>();
  env->path = path;
  env->read_only = options.read_only;
  env->file_hooks = options.file_hooks;
  const int flags = options.read_only ? (O_RDONLY | O_CLOEXEC) : (O_RDWR | O_CREAT | O_CLOEXEC);
  env->lock_fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (env->lock_fd < 0) return vesko::Fail(vesko::ErrnoError("open " + path, errno));
  VESKO_RETURN_IF_ERROR(LockFile(env->lock_fd, options.read_only ? LOCK_SH : LOCK_EX, options.timeout, path));

  int rc = mdb_env_create(&env->env);
  if (rc != 0) {
    env->env = nullptr;
    return vesko::Fail(StoreError("open " + path, rc));
  }
  std::size_t map = options.initial_map_size;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t ps = page > 0 ? static_cast<std::size_t>(page) : 4096;
  map = std::max<std::size_t>((map + ps - 1) / ps * ps, 8 * ps);
  rc = mdb_env_set_mapsize(env->env, map);
  if (rc == 0 && options.max_readers > 0) rc = mdb_env_set_maxreaders(env->env, options.max_readers);
  // Without a sync at all a commit's pages and its meta page may reach the
  // disk in any order, and a crash could leave a meta page naming pages that
  // never arrived: the whole index would be lost. A commit syncs its pages
  // and leaves only the meta page to the explicit Sync.
  unsigned env_flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC;
  if (options.read_only) env_flags |= MDB_RDONLY;
  if (options.no_sync) env_flags |= MDB_NOSYNC;
  if (rc == 0) rc = mdb_env_open(env->env, path.c_str(), env_flags, static_cast<mdb_mode_t>(mode));
  if (rc != 0) {
    if (rc > 0) return vesko::Fail(vesko::ErrnoError("open " + path, rc));
    return vesko::Fail(StoreError("open " + path, rc));
  }
  // The store reads its pages through the map: a page past the end of a
  // file cut short would kill the process with SIGBUS on first touch. The
  // meta page in use says how far the pages reach; the file must hold them.
  //
  // A commit writes its meta page before the pad that follows it (PadFile):
  // a process killed between the two leaves a file shorter than its meta
  // page claims, though every page a tree uses is in it. Such a file is
  // accepted once the walk of both trees below has read every page they use
  // from the file, and padded when opened for writing; a file cut where a
  // tree needs a page stays refused as truncated.
  bool short_only = false;
  const vesko::Status length = CheckLength(env->env, env->lock_fd, path, &short_only);
  if (!length && !short_only) return vesko::Fail(length.error());
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env->env, nullptr, MDB_RDONLY, &txn);
  unsigned main_flags = 0;
  unsigned free_flags = 0;
  if (rc == 0) {
    rc = mdb_dbi_open(txn, nullptr, 0, &env->dbi);
    if (rc == 0) rc = mdb_dbi_flags(txn, env->dbi, &main_flags);
    mdb_txn_abort(txn);
  }
  if (rc != 0) return vesko::Fail(StoreError("open " + path, rc));
  VESKO_ASSIGN_OR_RETURN(const SkornMeta meta, ReadMetaInUse(env->env, env->lock_fd, path));
  free_flags = meta.free_flags;
  // The database flags sit in the meta page and are believed as they are:
  // a damaged one (say, duplicate keys claimed) makes the store's first
  // cursor abort the process. The main database is always made with the
  // default key form and the free-page one with integer keys.
  // (The free-page record's flags also hold the store's own settings.)
  constexpr unsigned kKeyFlags =
      MDB_REVERSEKEY | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED | MDB_INTEGERDUP | MDB_REVERSEDUP;
  if ((main_flags & kKeyFlags) != 0 || (free_flags & kKeyFlags) != MDB_INTEGERKEY) {
    return vesko::Fail(fmt::format("root file {} is damaged: database flags {:#x} and {:#x}", path, main_flags,
                                   free_flags));
  }
  if (auto trees = CheckTrees(env->lock_fd, meta, path); !trees) return vesko::Fail(length ? trees.error() : length.error());
  if (!length && !options.read_only) VESKO_RETURN_IF_ERROR(PadFile(env->env, env->lock_fd, path));
  if (!options.read_only) VESKO_RETURN_IF_ERROR(CheckFreePages(env->env, path));
  MDB_envinfo info;
  env->map_size = mdb_env_info(env->env, &info) == 0 ? info.me_mapsize : map;
  env->max_key = static_cast<std::size_t>(mdb_env_get_maxkeysize(env->env));
  return std::unique_ptr<RootSkornImpl>(new RootSkornImpl(std::move(env)));
}

vesko::Result<std::unique_ptr<SkornTxImpl>> RootSkornImpl::Begin(bool writable) {
  if (!env_) return vesko::Fail("root file is closed");
  if (writable && env_->read_only) return vesko::Fail("root file is opened read-only");
  VESKO_RETURN_IF_ERROR(writable ? env_->EnterWriter() : env_->EnterReader());
  auto core = std::make_unique<SkornTxCore>(env_.get(), writable);
  VESKO_RETURN_IF_ERROR(core->Start());
  return std::unique_ptr<SkornTxImpl>(new SkornTxImpl(std::move(core)));
}

vesko::Status RootSkornImpl::View(const std::function<vesko::Status(SkornTxImpl&)>& fn) {
  VESKO_ASSIGN_OR_RETURN(auto tx, Begin(false));
  auto st = fn(*tx);
  if (st) st = tx->ReadFailure();
  (void)tx->Rollback();
  return st;
}

vesko::Status RootSkornImpl::Update(const std::function<vesko::Status(SkornTxImpl&)>& fn) {
  VESKO_ASSIGN_OR_RETURN(auto tx, Begin(true));
  auto st = fn(*tx);
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

vesko::Status RootSkornImpl::Sync() {
  if (!env_) return vesko::Fail("root file is closed");
  {
    std::lock_guard l(env_->mu);
    if (env_->closed) return vesko::Fail("root file is closed");
    if (env_->read_only) return vesko::Ok();  // nothing of ours to flush
    ++env_->syncing;  // keeps Close away while the flush runs unlocked
  }
  const int rc = mdb_env_sync(env_->env, 1);
  {
    std::lock_guard l(env_->mu);
    --env_->syncing;
  }
  if (rc != 0) return vesko::Fail(StoreError("sync " + env_->path, rc));
  return vesko::Ok();
}

bool RootSkornImpl::CommitsKeepIntegrity() const {
  if (!env_ || env_->env == nullptr) return false;
  unsigned flags = 0;
  if (mdb_env_get_flags(env_->env, &flags) != 0) return false;
  return (flags & (MDB_NOSYNC | MDB_WRITEMAP)) == 0;
}

bool RootSkornImpl::HasCommits() const {
  if (!env_ || env_->env == nullptr) return false;
  MDB_envinfo info;
  return mdb_env_info(env_->env, &info) == 0 && info.me_last_txnid > 0;
}

vesko::Status RootSkornImpl::Close() {
  if (!env_) return vesko::Ok();
  {
    std::lock_guard l(env_->mu);
    if (env_->closed) return vesko::Ok();
    if (env_->open_txs > 0) return vesko::Fail("cannot close the root file while transactions are open");
    if (env_->syncing > 0) return vesko::Fail("cannot close the root file while it is being synced");
    env_->closed = true;
  }
  env_->CloseNow();
  return vesko::Ok();
}

const std::string& RootSkornImpl::Path() const { return env_->path; }

bool RootSkornImpl::ReadOnly() const { return env_->read_only; }

vesko::Result<SkornStats> RootSkornImpl::Stats() const {
  if (!env_ || env_->env == nullptr) return vesko::Fail("root file is closed");
  MDB_stat st;
  MDB_envinfo info;
  int rc = mdb_env_stat(env_->env, &st);
  if (rc == 0) rc = mdb_env_info(env_->env, &info);
  if (rc != 0) return vesko::Fail(StoreError("stat " + env_->path, rc));
  SkornStats out;
  out.page_size = st.ms_psize;
  out.depth = st.ms_depth;
  out.branch_pages = st.ms_branch_pages;
  out.leaf_pages = st.ms_leaf_pages;
  out.overflow_pages = st.ms_overflow_pages;
  out.entries = st.ms_entries;
  out.map_size = info.me_mapsize;
  out.last_page = info.me_last_pgno;
  out.last_txn = info.me_last_txnid;
  out.max_readers = info.me_maxreaders;
  out.readers = info.me_numreaders;
  return out;
}

std::size_t RootSkornImpl::MaxKeySize() const {
  if (!env_ || env_->max_key < kPrefixLen) return 0;
  return env_->max_key - kPrefixLen;
}

// ---- SkornTxImpl ----

SkornTxImpl::SkornTxImpl(std::unique_ptr<SkornTxCore> core) : core_(std::move(core)) {}

SkornTxImpl::~SkornTxImpl() = default;

bool SkornTxImpl::Writable() const { return core_->writable(); }

std::unique_ptr<SkornBucketImpl> SkornTxImpl::Bucket(std::string_view name) {
  auto found = core_->Lookup(kRootBucket, name);
  if (!found || !*found || !(*found)->bucket) return nullptr;
  return std::unique_ptr<SkornBucketImpl>(new SkornBucketImpl(core_.get(), (*found)->child, std::string(name)));
}

vesko::Result<std::unique_ptr<SkornBucketImpl>> SkornTxImpl::CreateBucketIfNotExists(std::string_view name) {
  return core_->CreateBucket(kRootBucket, name);
}

vesko::Status SkornTxImpl::DeleteBucket(std::string_view name) { return core_->DeleteBucket(kRootBucket, name); }

SkornCursor SkornTxImpl::Cursor() { return SkornCursor(core_.get(), kRootBucket); }

vesko::Status SkornTxImpl::ReadFailure() const { return core_->ReadFailure(); }

vesko::Status SkornTxImpl::Commit() { return core_->End(true); }

vesko::Status SkornTxImpl::Rollback() { return core_->End(false); }

// ---- SkornBucketImpl ----

std::unique_ptr<SkornBucketImpl> SkornBucketImpl::GetBucket(std::string_view name) {
  if (!core_->CheckBucketAlive(id_)) return nullptr;
  auto found = core_->Lookup(id_, name);
  if (!found || !*found || !(*found)->bucket) return nullptr;
  return std::unique_ptr<SkornBucketImpl>(new SkornBucketImpl(core_, (*found)->child, std::string(name)));
}

vesko::Result<std::unique_ptr<SkornBucketImpl>> SkornBucketImpl::CreateBucketIfNotExists(std::string_view name) {
  return core_->CreateBucket(id_, name);
}

vesko::Status SkornBucketImpl::DeleteBucket(std::string_view name) { return core_->DeleteBucket(id_, name); }

vesko::Status SkornBucketImpl::Delete(std::string_view key) {
  VESKO_RETURN_IF_ERROR(core_->CheckWritable());
  VESKO_RETURN_IF_ERROR(core_->CheckBucketAlive(id_));
  if (key.empty()) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(auto found, core_->Lookup(id_, key));
  if (!found) return vesko::Ok();
  if (found->bucket) return vesko::Fail(ErrIncompatibleValue);
  return core_->Del(core_->Key(id_, key));
}

vesko::Status SkornBucketImpl::Put(std::string_view key, std::string_view value,
                                   const korvi::util::FileWriter* writer) {
  VESKO_RETURN_IF_ERROR(core_->CheckWritable());
  VESKO_RETURN_IF_ERROR(core_->CheckKey(key));
  VESKO_RETURN_IF_ERROR(core_->CheckBucketAlive(id_));
  std::string stored(1, kTagValue);
  if (core_->Hooks() && (IsProcessed(key) || IsProcessed(name_))) {
    if (writer == nullptr) return vesko::Fail(fmt::format("writer callback is required for key {}", key));
    stored += writer->Process(value);
  } else {
    stored.append(value);
  }
  VESKO_ASSIGN_OR_RETURN(auto found, core_->Lookup(id_, key));
  if (found && found->bucket) return vesko::Fail(ErrIncompatibleValue);
  return core_->Put(core_->Key(id_, key), std::move(stored));
}

vesko::Result<std::optional<std::string>> SkornBucketImpl::Get(std::string_view key,
                                                               const korvi::util::FileReader* reader) {
  const bool processed = core_->Hooks() && (IsProcessed(key) || IsProcessed(name_));
  if (processed && reader == nullptr) {
    return vesko::Fail(fmt::format("reader callback is required for key {}", key));
  }
  VESKO_RETURN_IF_ERROR(core_->CheckBucketAlive(id_));
  VESKO_ASSIGN_OR_RETURN(auto found, core_->Lookup(id_, key));
  if (!found || found->bucket) return std::optional<std::string>();
  if (!processed) return std::optional<std::string>(std::string(found->value));
  VESKO_ASSIGN_OR_RETURN(std::string out, reader->Process(found->value));
  return std::optional<std::string>(std::move(out));
}

vesko::Status SkornBucketImpl::ForEach(
    const std::function<vesko::Status(std::string_view key, std::optional<std::string_view> value)>& fn,
    const korvi::util::FileReader* reader) {
  VESKO_RETURN_IF_ERROR(core_->CheckOpen());
  VESKO_RETURN_IF_ERROR(core_->CheckBucketAlive(id_));
  const bool hooks = core_->Hooks();
  const bool bucket_processed = hooks && IsProcessed(name_);
  std::string pos;
  std::string key_copy;
  std::string value_copy;
  MDB_val k, v;
  for (bool ok = core_->Step(id_, SkornTxCore::Move::kFirst, {}, &pos, &k, &v); ok;
       ok = core_->Step(id_, SkornTxCore::Move::kNext, {}, &pos, &k, &v)) {
    // The position buffer holds the key; the walk resumes from it even when
    // fn writes to the transaction.
    const std::string_view key = std::string_view(pos).substr(kPrefixLen);
    const Stored s = Decode(AsView(v));
    if (s.bucket) {
      key_copy.assign(key);
      VESKO_RETURN_IF_ERROR(fn(key_copy, std::nullopt));
      continue;
    }
    if (!bucket_processed && !(hooks && IsProcessed(key))) {
      key_copy.assign(key);
      value_copy.assign(s.value);
      VESKO_RETURN_IF_ERROR(fn(key_copy, std::string_view(value_copy)));
      continue;
    }
    if (reader == nullptr) return vesko::Fail(fmt::format("reader callback is required for bucket {}", name_));
    VESKO_ASSIGN_OR_RETURN(std::string processed, reader->Process(s.value));
    key_copy.assign(key);
    VESKO_RETURN_IF_ERROR(fn(key_copy, std::string_view(processed)));
  }
  return core_->CheckOpen();
}

SkornCursor SkornBucketImpl::Cursor() { return SkornCursor(core_, id_); }

// ---- SkornCursor ----

SkornCursor::SkornCursor(SkornTxCore* core, std::uint64_t bucket_id) : core_(core), bucket_id_(bucket_id) {}

namespace {
std::optional<SkornEntry> MakeEntry(const std::string& pos, const MDB_val& data) {
  SkornEntry e;
  e.key.assign(pos, kPrefixLen);
  const Stored s = Decode(AsView(data));
  if (!s.bucket) e.value.emplace(s.value);
  return e;
}
}  // namespace

std::optional<SkornEntry> SkornCursor::First() {
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kFirst, {}, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeEntry(pos_, v);
}

std::optional<SkornEntry> SkornCursor::Last() {
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kLast, {}, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeEntry(pos_, v);
}

std::optional<SkornEntry> SkornCursor::Next() {
  if (!positioned_) return std::nullopt;
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kNext, {}, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeEntry(pos_, v);
}

std::optional<SkornEntry> SkornCursor::Prev() {
  if (!positioned_) return std::nullopt;
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kPrev, {}, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeEntry(pos_, v);
}

namespace {
std::optional<SkornView> MakeView(const std::string& pos, const MDB_val& data) {
  SkornView e;
  e.key = std::string_view(pos).substr(kPrefixLen);
  const Stored s = Decode(AsView(data));
  if (!s.bucket) e.value = s.value;
  return e;
}
}  // namespace

std::optional<SkornView> SkornCursor::SeekView(std::string_view key) {
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kSeek, key, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeView(pos_, v);
}

std::optional<SkornView> SkornCursor::NextView() {
  if (!positioned_) return std::nullopt;
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kNext, {}, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeView(pos_, v);
}

std::optional<SkornEntry> SkornCursor::Seek(std::string_view key) {
  MDB_val k, v;
  positioned_ = core_->Step(bucket_id_, SkornTxCore::Move::kSeek, key, &pos_, &k, &v);
  if (!positioned_) return std::nullopt;
  return MakeEntry(pos_, v);
}

}  // namespace brenix
