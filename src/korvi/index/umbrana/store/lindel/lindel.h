// lindel: the in-memory ordered key/value store. Every batch makes a new
// version of a persistent treap (immutable shared nodes; an update copies
// only the path to the changed item), so a reader keeps its snapshot by
// holding one version's root while later batches make newer ones. The
// contents live as long as the store object.
#ifndef KORVI_INDEX_UMBRANA_STORE_LINDEL_LINDEL_H_
#define KORVI_INDEX_UMBRANA_STORE_LINDEL_LINDEL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/index/umbrana/store/kv.h"

namespace korvi::umbrana::store::lindel {

inline constexpr std::string_view kName = "lindel";

// One node of the treap; never changed once made.
struct Node;
using NodePtr = std::shared_ptr<const Node>;

class Store final : public KVStore {
 public:
  // "path" must be present as text and empty.
  static vesko::Result<std::unique_ptr<KVStore>> New(std::shared_ptr<MergeOperator> mo,
                                                    const registry::Config& config);

  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<KVReader>> Reader() override;
  vesko::Result<std::unique_ptr<KVWriter>> Writer() override;

  // Applies an emulated batch as one new version.
  vesko::Status ExecuteBatch(KVBatch& batch);
  std::shared_ptr<const MergeOperator> Operator() const { return mo_; }

 private:
  explicit Store(std::shared_ptr<MergeOperator> mo);

  std::shared_ptr<const MergeOperator> mo_;
  std::mutex mu_;
  NodePtr root_;          // guarded by mu_: the current version
  std::mt19937_64 rng_;   // guarded by mu_: treap priorities
};

// Registers the store under its name (once per process).
vesko::Status Register();

}  // namespace korvi::umbrana::store::lindel

#endif  // KORVI_INDEX_UMBRANA_STORE_LINDEL_LINDEL_H_
