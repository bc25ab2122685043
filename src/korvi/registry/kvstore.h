// The key/value store of the legacy row index, as far as the registry needs
// it: the store and merge-operator interfaces its constructors use. The
// reader, writer, iterator and batch are defined beside the stores
// (korvi/index/umbrana/store/kv.h).
#ifndef KORVI_REGISTRY_KVSTORE_H_
#define KORVI_REGISTRY_KVSTORE_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvi::registry {

class KVReader;
class KVWriter;

// The merge rule a store applies to merge writes.
class MergeOperator {
 public:
  virtual ~MergeOperator() = default;
  // The merged value from the key's current value (none when the key is
  // absent) and its operands in queue order, or nothing when they cannot be
  // merged.
  virtual std::optional<std::string> FullMerge(std::string_view key, std::optional<std::string_view> existing,
                                               std::span<const std::string> operands) const = 0;
  virtual std::string Name() const = 0;
  virtual std::optional<std::string> PartialMerge(std::string_view key, std::string_view left,
                                                  std::string_view right) const = 0;
};

class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual vesko::Status Close() = 0;
  virtual vesko::Result<std::unique_ptr<KVReader>> Reader() = 0;
  virtual vesko::Result<std::unique_ptr<KVWriter>> Writer() = 0;
};

}  // namespace korvi::registry

#endif  // KORVI_REGISTRY_KVSTORE_H_
