// Per-segment reading state: the dictionary cache entries, doc-value readers
// and visit states, the nested-document cache and the stored-field visit
// context.
#ifndef DRUX_V17_READER_H_
#define DRUX_V17_READER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/docvalues.h"
#include "korvi_index_api/options.h"
#include "tormel/fst.h"

namespace drux::v17 {

class SegmentBase;

struct DictCacheEntry {
  std::string processed;  // the transducer bytes when a payload processor made them
  tormel::FST fst;
};

using common::MaxSnappyExpansion;
using common::SnappyUncompress;

// Reads the doc values of one field in one section, chunk by chunk (the
// shared reader, drux/common/docvalues.h). The readers loaded when a
// segment opens are templates; users work on copies.
using DocValueReader = common::DocValueReader<common::V17Traits>;

using DocVisitState = common::DocVisitState<common::V17Traits>;

// Parent relations and descendant sets of nested documents.
class NestedIndexCache {
 public:
  // Builds the cache from the edge list at `offset` of `mem`; null (no
  // nested documents) for offset 0, no edges or as many edges as documents.
  static vesko::Result<std::unique_ptr<NestedIndexCache>> Initialize(std::uint64_t num_docs, std::uint64_t offset,
                                                                     std::string_view mem);

  std::vector<segment::AncestorID> Ancestry(std::uint64_t doc_num, std::vector<segment::AncestorID> list) const;
  const segment::Bitmap* Descendants(std::uint64_t doc_num) const;
  std::uint64_t CountRootDeleted(const segment::Bitmap* deleted) const;
  std::uint64_t CountNested() const { return num_edges_; }
  bool Parent(std::uint64_t child, std::uint64_t* parent) const;
  // Calls fn(child, parent) for every edge in ascending child order.
  void Iterate(const std::function<void(std::uint64_t, std::uint64_t)>& fn) const;
  bool dense() const { return dense_; }

 private:
  std::uint64_t num_docs_ = 0;
  std::uint64_t num_edges_ = 0;
  bool dense_ = false;
  std::vector<std::uint64_t> slice_;                      // dense form: parent by child
  std::unordered_map<std::uint64_t, std::uint64_t> map_;  // sparse form
  std::unordered_map<std::uint64_t, segment::Bitmap> descendants_;
};

// Scratch space of one stored-field visit, pooled across all segments.
struct VisitDocumentCtx {
  std::string buf;
  std::vector<std::uint64_t> array_pos;
  std::string meta_scratch;
  std::string data_scratch;
  // The record when it is copied out of the file.
  std::string record;
};
std::unique_ptr<VisitDocumentCtx> TakeVisitDocumentCtx();
void ReturnVisitDocumentCtx(std::unique_ptr<VisitDocumentCtx> ctx);

}  // namespace drux::v17

namespace drux::common {
extern template class DocValueReader<V17Traits>;
}  // namespace drux::common

#endif  // DRUX_V17_READER_H_
