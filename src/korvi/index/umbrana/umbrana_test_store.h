// Test support: a store that records every batch it executes and can be told
// to fail one, over an in-memory or file store; and a space-splitting
// analyzer for small documents.
#ifndef KORVI_INDEX_UMBRANA_UMBRANA_TEST_STORE_H_
#define KORVI_INDEX_UMBRANA_UMBRANA_TEST_STORE_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvi/analysis/analysis.h"
#include "korvi/index/umbrana/store/kv.h"
#include "korvi/index/umbrana/umbrana.h"
#include "korvi/registry/registry.h"

namespace korvi::umbrana::testing {

// What one executed batch asked for.
struct Executed {
  // Sets and deletes each keep batch order, but the order of a set relative to a delete is not
  // kept.
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<std::string> deletes;
  std::map<std::string, std::int64_t> merges;  // folded delta per key
};

// One log serves all spy stores of the process. mu guards batches alone; the two switches are
// atomics, so a test can flip them while writers run. Both stay as left until a test resets them.
struct SpyLog {
  std::mutex mu;
  std::vector<Executed> batches;
  std::atomic<int> failNext{0};
  std::atomic<bool> failReader{false};

  // Empties the log as it reads it, so a second call returns only the batches recorded since the
  // first.
  std::vector<Executed> Take() {
    std::lock_guard l(mu);
    return std::exchange(batches, {});
  }
};

inline SpyLog& Spy() {
  static SpyLog log;
  return log;
}

inline const vesko::Error ErrInjected = vesko::Error::Sentinel("injected batch failure");

class SpyWriter final : public registry::KVWriter {
 public:
  explicit SpyWriter(std::unique_ptr<registry::KVWriter> w) : w_(std::move(w)) {}
  vesko::Status Close() override { return w_->Close(); }
  vesko::Status ExecuteBatch(registry::KVBatch& batch) override {
    // With failNext at 2, the old values 2 and 1 fail two batches and the third sees 0 and goes
    // through. Testing the value fetch_sub returns lets only one of two racing writers take the
    // last failure. A failed batch reaches neither the log nor the wrapped store.
    if (Spy().failNext.load() > 0 && Spy().failNext.fetch_sub(1) > 0) return vesko::Fail(ErrInjected);
    // Other batch types go to the wrapped writer unrecorded.
    auto* b = dynamic_cast<store::EmulatedBatch*>(&batch);
    if (b != nullptr) {
      Executed e;
      for (std::size_t i = 0; i < b->NumOps(); ++i) {
        auto op = b->OpAt(i);
        if (op.value) {
          e.sets.emplace_back(std::string(op.key), std::string(*op.value));
        } else {
          e.deletes.emplace_back(op.key);
        }
      }
      for (const auto& [key, ops] : b->Merges()) {
        std::int64_t sum = 0;
        for (const auto& o : ops) {
          std::uint64_t v = 0;
          // An operand is a little-endian 64-bit delta and must hold at least eight bytes. Going
          // from byte 7 down, 05 followed by seven zero bytes gives 5, and eight FF bytes give -1
          // after the cast.
          for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(o[static_cast<std::size_t>(i)]);
          sum += static_cast<std::int64_t>(v);
        }
        e.merges[key] = sum;
      }
      // Recorded before the wrapped writer runs, so a batch that the store itself rejects still
      // appears in the log.
      std::lock_guard l(Spy().mu);
      Spy().batches.push_back(std::move(e));
    }
    return w_->ExecuteBatch(batch);
  }
  std::unique_ptr<registry::KVBatch> NewBatch() override { return w_->NewBatch(); }
  vesko::Result<registry::KVBatchEx> NewBatchEx(const registry::KVBatchOptions& o) override {
    return w_->NewBatchEx(o);
  }

 private:
  std::unique_ptr<registry::KVWriter> w_;
};

class SpyStore final : public registry::KVStore {
 public:
  explicit SpyStore(std::unique_ptr<registry::KVStore> s) : s_(std::move(s)) {}
  vesko::Status Close() override { return s_->Close(); }
  vesko::Result<std::unique_ptr<registry::KVReader>> Reader() override {
    // Unlike failNext this is not counted down: readers are refused until the flag is cleared.
    if (Spy().failReader.load()) return vesko::Fail("reader refused");
    return s_->Reader();
  }
  vesko::Result<std::unique_ptr<registry::KVWriter>> Writer() override {
    VESKO_ASSIGN_OR_RETURN(auto w, s_->Writer());
    return std::unique_ptr<registry::KVWriter>(new SpyWriter(std::move(w)));
  }

 private:
  std::unique_ptr<registry::KVStore> s_;
};

// "spy_lindel" and "spy_skorndb" wrap the two stores.
inline void RegisterSpyStores() {
  // The static initializer runs once per process, so later calls register nothing again.
  static const bool done = [] {
    (void)RegisterUmbranaIndexType();
    for (std::string inner : {"lindel", "skorndb"}) {
      (void)registry::RegisterKVStore(
          "spy_" + inner, [inner](std::shared_ptr<registry::MergeOperator> mo,
                                  const registry::Config& c) -> vesko::Result<std::unique_ptr<registry::KVStore>> {
            // The wrapped constructor is looked up when a spy store is opened, so that store has
            // to be registered by then.
            VESKO_ASSIGN_OR_RETURN(auto s, registry::KVStoreConstructorByName(inner)(std::move(mo), c));
            return std::unique_ptr<registry::KVStore>(new SpyStore(std::move(s)));
          });
    }
    return true;
  }();
  (void)done;
}

// Splits at spaces; every piece is a token.
class SpaceAnalyzer final : public analysis::Analyzer {
 public:
  // Offsets are byte positions with End exclusive, and positions count tokens from 1. "a  bc" with
  // two spaces gives a at 0 to 1, position 1, and bc at 3 to 5, position 2: the empty piece uses
  // no position.
  analysis::TokenStream Analyze(std::string_view input) const override {
    analysis::TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 1;
    // start can equal the size, for empty input or after a trailing space; that round adds no
    // token and moves start past the end.
    while (start <= input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) {
        analysis::Token t;
        t.Start = static_cast<std::int64_t>(start);
        t.End = static_cast<std::int64_t>(end);
        t.Term.assign(input.substr(start, end - start));
        t.Position = pos++;
        out.push_back(std::move(t));
      }
      start = end + 1;
    }
    return out;
  }
};

}  // namespace korvi::umbrana::testing

#endif  // KORVI_INDEX_UMBRANA_UMBRANA_TEST_STORE_H_
