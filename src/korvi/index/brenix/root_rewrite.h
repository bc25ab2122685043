// Rewriting every snapshot record of the root file under the current file
// writer: each processed value (internal values, deleted documents, field
// statistics, field updates) is read back through the reader of the writer
// that stored it and written again through the current one, and the record
// then names the current writer. Changing what a record says of its fields
// and retiring old writer identities both need exactly this walk.
#ifndef KORVI_INDEX_BRENIX_ROOT_REWRITE_H_
#define KORVI_INDEX_BRENIX_ROOT_REWRITE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/index/brenix/skorn/skorn.h"
#include "korvi/index/brenix/snapshot.h"

namespace brenix {

struct SkornRecordRewrite {
  // Given a segment's stored "fields" as read (none when absent), what to
  // store instead (none: leave it absent). Unset keeps the value as it is.
  std::function<vesko::Result<std::optional<std::string>>(const std::optional<std::string>& stored)> fields;
  // Changes a record's internal values before they are written back. Unset
  // keeps them.
  std::function<void(std::uint64_t epoch, InternalMap& internal)> internal;
  // When set, only the records whose writer id it accepts are rewritten (a
  // record naming none counts as the empty id); records without a meta
  // bucket are skipped rather than refused.
  std::function<bool(std::string_view writer_id)> select;
};

// Walks the snapshot records of "s" from the newest to the oldest inside
// `tx` (a write transaction the caller commits or rolls back) and rewrites
// each one as above. `root_path` is the root file's path, which the file
// hooks are given. A key of "s" that is not an epoch is skipped with a
// warning; every other fault fails the walk:
//   "meta-data bucket missing", "unable to load correct writer: %v",
//   "unable to get file writer id: %v", "file writer id missing in meta data",
//   "unable to load correct reader: %v", "segment key, but bucket missing %x",
//   "error getting updated field bytes: %v", "error getting deleted bytes: %v",
//   "error getting stats bytes: %v", and the failures of `rewrite`.
vesko::Status RewriteSkornRecords(SkornTxImpl& tx, const std::string& root_path, const SkornRecordRewrite& rewrite);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_ROOT_REWRITE_H_
