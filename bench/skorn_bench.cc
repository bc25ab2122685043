// Root-file store: ascending varints, one snapshot-record write transaction
// as the persister makes it, and the newest-first walk that loading and
// retention do.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "korvi/index/brenix/skorn/skorn.h"
#include "korvi/util/file_hooks.h"

namespace {

using brenix::RootSkornImpl;
using brenix::SkornTxImpl;
using vesko::Status;

// A store in a directory of its own, created and removed with the object. Each benchmark call
// therefore starts with no records, which lets epochs begin at 1 again.
struct TempStore {
  TempStore() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/skorn-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = std::move(*RootSkornImpl::Open(dir + "/root.skorn", 0600, {}));
  }
  ~TempStore() {
    // Closes the store before its directory is deleted; as a member it would otherwise outlive
    // this body.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<RootSkornImpl> db;
};

void BM_UvarintAscendingRoundTrip(benchmark::State& state) {
  std::vector<std::uint64_t> values;
  // Yields 64 values: 1, 4, 13, 40 and so on. The first 41 grow until they nearly fill 64 bits,
  // after which the unsigned product wraps, so short and long encodings are both covered.
  for (std::uint64_t v = 1; v != 0 && values.size() < 64; v = v * 3 + 1) values.push_back(v);
  std::string buf;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t v : values) {
      // Emptied so that the buffer holds just the one encoding to be decoded.
      buf.clear();
      brenix::EncodeUvarintAscending(buf, v);
      sum += brenix::DecodeUvarintAscending(buf)->value;
    }
    benchmark::DoNotOptimize(sum);
  }
  // An item is one encode and decode of a single value, 64 per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_UvarintAscendingRoundTrip);

// Writes one snapshot record with `segments` segments and drops the record
// before it, as a persist followed by retention does.
Status WriteRecord(SkornTxImpl& tx, std::uint64_t epoch, int segments, const korvi::util::FileWriter& w,
                   bool drop_previous = true) {
  // Bucket "s" holds one bucket per epoch, and that holds "m" for metadata, "i" for internal
  // values and one bucket per segment. A failing step returns at once, and the error becomes the
  // result of the surrounding Update.
  VESKO_ASSIGN_OR_RETURN(auto s, tx.CreateBucketIfNotExists("s"));
  std::string key;
  brenix::EncodeUvarintAscending(key, epoch);
  VESKO_ASSIGN_OR_RETURN(auto snap, s->CreateBucketIfNotExists(key));
  VESKO_ASSIGN_OR_RETURN(auto m, snap->CreateBucketIfNotExists("m"));
  VESKO_RETURN_IF_ERROR(m->Put("type", "dru", nullptr));
  // The explicit length is needed because the value contains zero bytes; built from the bare
  // literal, the string would end at the first one.
  VESKO_RETURN_IF_ERROR(m->Put("version", std::string("\0\0\0\x11\0", 5), nullptr));
  VESKO_RETURN_IF_ERROR(m->Put("fileWriterID", "", nullptr));
  VESKO_RETURN_IF_ERROR(m->Put("timeStamp", "2026-12-14T19:50:00.123456789Z", nullptr));
  VESKO_ASSIGN_OR_RETURN(auto in, snap->CreateBucketIfNotExists("i"));
  // Payload values are put with the file writer and metadata with nullptr. The walk below follows
  // the same split when reading, so change both sides together.
  VESKO_RETURN_IF_ERROR(in->Put("_mapping", std::string(2000, 'm'), &w));
  VESKO_RETURN_IF_ERROR(in->Put("TotBytesWritten", std::string(8, '\1'), &w));
  for (int i = 1; i <= segments; ++i) {
    std::string seg;
    brenix::EncodeUvarintAscending(seg, static_cast<std::uint64_t>(i));
    VESKO_ASSIGN_OR_RETURN(auto b, snap->CreateBucketIfNotExists(seg));
    VESKO_RETURN_IF_ERROR(b->Put("p", "00000000002a.dru", nullptr));
    VESKO_RETURN_IF_ERROR(b->Put("d", std::string(64, 'd'), &w));
    VESKO_RETURN_IF_ERROR(b->Put("stats", "{}", &w));
  }
  // Epoch 1 has no predecessor. After that, writing epoch 5 deletes 4 in the same transaction, so
  // the store never holds more than one committed record and its size doesn't grow with the
  // iteration count.
  if (drop_previous && epoch > 1) {
    std::string prev;
    brenix::EncodeUvarintAscending(prev, epoch - 1);
    VESKO_RETURN_IF_ERROR(s->DeleteBucket(prev));
  }
  return {};
}

void BM_SkornPersistRecord(benchmark::State& state) {
  TempStore store;
  const korvi::util::FileWriter writer("", nullptr);
  std::uint64_t epoch = 0;
  const int segments = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ++epoch;
    // One transaction per iteration, so the time includes whatever Update does to commit.
    auto st = store.db->Update([&](SkornTxImpl& tx) { return WriteRecord(tx, epoch, segments, writer); });
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
}
// The argument is the number of segments in the record.
BENCHMARK(BM_SkornPersistRecord)->Arg(1)->Arg(10)->Arg(100);

void BM_SkornNewestFirstWalk(benchmark::State& state) {
  TempStore store;
  const korvi::util::FileWriter writer("", nullptr);
  const korvi::util::FileReader reader("", nullptr);
  // Keep 50 records: no retention step in between.
  for (std::uint64_t e = 1; e <= 50; ++e) {
    (void)store.db->Update([&](SkornTxImpl& tx) { return WriteRecord(tx, e, 10, writer, false); });
  }
  for (auto _ : state) {
    std::size_t n = 0;
    auto st = store.db->View([&](SkornTxImpl& tx) -> Status {
      auto s = tx.Bucket("s");
      if (!s) return {};
      auto cur = s->Cursor();
      // Keys are epochs in an encoding that sorts in numeric order, so going from the last key
      // backwards visits epoch 50 first and epoch 1 last.
      for (auto e = cur.Last(); e; e = cur.Prev()) {
        auto snap = s->GetBucket(e->key);
        if (!snap) continue;
        auto m = snap->GetBucket("m");
        if (!m) continue;
        // On an error the macro returns from the lambda, which ends the walk and hands the status
        // to View.
        VESKO_ASSIGN_OR_RETURN(auto ts, m->Get("timeStamp", nullptr));
        n += ts ? ts->size() : 0;
        VESKO_RETURN_IF_ERROR(snap->GetBucket("i")->ForEach(
            [&](std::string_view, std::optional<std::string_view> v) -> Status {
              // Adding up lengths makes the result depend on the values read. As written, a record
              // contributes 30 bytes of timestamp, 2,000 of mapping and 8 of counter.
              n += v ? v->size() : 0;
              return {};
            },
            &reader));
      }
      return {};
    });
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SkornNewestFirstWalk);

}  // namespace
