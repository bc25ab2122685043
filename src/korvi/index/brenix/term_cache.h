// The un-inverted term cache of one segment: per field, per document, the
// field's terms in ascending order, each followed by the byte 0xFF. It feeds
// doc-value visiting for fields that a segment keeps no doc values for, and
// is shared by every snapshot of the segment (it ignores deletions).
#ifndef KORVI_INDEX_BRENIX_TERM_CACHE_H_
#define KORVI_INDEX_BRENIX_TERM_CACHE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "brenix_segment_api/segment.h"

namespace brenix {

class SegmentValueColumn;
class SegmentTermTable;

inline constexpr char kTermSeparator = '\xFF';

// One field of one segment. Prepared once; never rebuilt or dropped.
class CachedFieldDocs {
 public:
  // Fills the entry from the segment's dictionary and marks it ready, with
  // or without an error.
  void Prepare(segment::Segment& seg, std::string_view field);
  // Blocks until the entry is prepared.
  void WaitReady();
  // The preparation's failure, once ready.
  const std::optional<vesko::Error>& Err() const { return err_; }
  // The document's terms, once ready; null for a document without any.
  const std::string* Doc(std::uint64_t local) const;
  // Memory estimate: per document 8 bytes plus its term bytes.
  std::uint64_t Size();

 private:
  std::mutex m_;  // held for the whole preparation
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::optional<vesko::Error> err_;
  std::unordered_map<std::uint64_t, std::string> docs_;
};

// The external ids of a segment's documents, kept in one block of text.
class SegmentIDs {
 public:
  void Add(std::string_view id) {
    text_.append(id);
    ends_.push_back(text_.size());
  }
  std::uint64_t Count() const { return ends_.size(); }
  std::string_view Get(std::uint64_t local) const {
    const std::size_t start = local == 0 ? 0 : ends_[local - 1];
    return std::string_view(text_).substr(start, ends_[local] - start);
  }
  std::size_t Bytes() const { return sizeof(*this) + text_.capacity() + ends_.capacity() * sizeof(std::size_t); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

class CachedDocs {
 public:
  // Makes sure every field is prepared: missing ones are prepared here, one
  // after the other; fields another caller is preparing are waited for. The
  // error of the first failed field (in list order) is returned.
  vesko::Status PrepareFields(std::span<const std::string> fields, segment::Segment& seg);
  // True when every field has an entry (prepared, failed or in preparation).
  bool HasFields(std::span<const std::string> fields);
  // Calls `visitor` with (field, term) for each cached term of the document
  // in each listed field that has an entry, in stored order. The term views
  // point into the cache.
  void VisitDoc(std::uint64_t local, std::span<const std::string> fields,
                vesko::FunctionRef<void(std::string_view field, std::string_view term)> visitor);
  std::uint64_t Size() const { return size_.load(std::memory_order_relaxed) + columns_size_.load(std::memory_order_relaxed); }

  // The value column kept under `key`, made by `build` the first time
  // (callers asking meanwhile wait for it). A null column (the segment
  // cannot have one) is kept too; a failure is not.
  using ColumnPtr = std::shared_ptr<const SegmentValueColumn>;
  vesko::Result<ColumnPtr> Column(const std::string& key, vesko::FunctionRef<vesko::Result<ColumnPtr>()> build);
  // Whether the column under `key` is kept; false while any column or
  // table is being made.
  bool HasColumn(const std::string& key);

  // The term table of `field`, made by `build` the first time, as columns
  // are.
  using TermTablePtr = std::shared_ptr<const SegmentTermTable>;
  vesko::Result<TermTablePtr> TermTable(const std::string& field,
                                        vesko::FunctionRef<vesko::Result<TermTablePtr>()> build);
  // The term table of `field` if one was made; null while any column or
  // table is being made.
  TermTablePtr FindTermTable(const std::string& field);

  // The segment's external ids once they were read often enough to be
  // worth keeping (sorts that break ties by id read them hit after hit);
  // null before. Kept for the life of the cache.
  const SegmentIDs* IDs() const { return ids_.load(std::memory_order_acquire); }
  // Counts one id read of a segment of `docs` documents; true, once, when
  // the caller is to make the ids and hand them to SetIDs.
  bool CountIDRead(std::uint64_t docs);
  void SetIDs(std::unique_ptr<SegmentIDs> ids);

 private:
  void UpdateSizeLocked();

  std::atomic<std::uint64_t> size_{0};
  std::shared_mutex m_;
  std::unordered_map<std::string, std::shared_ptr<CachedFieldDocs>> cache_;
  std::mutex columns_mu_;  // held while a column is built
  std::unordered_map<std::string, ColumnPtr> columns_;
  std::atomic<std::uint64_t> columns_size_{0};
  std::unordered_map<std::string, TermTablePtr> term_tables_;  // under columns_mu_
  // Whether term_tables_ holds any: every term read asks FindTermTable, and
  // most segments never get a table.
  std::atomic<bool> has_term_tables_{false};
  std::atomic<std::uint64_t> id_reads_{0};
  std::atomic<bool> ids_claimed_{false};
  std::unique_ptr<SegmentIDs> ids_owner_;  // set once, under columns_mu_
  std::atomic<const SegmentIDs*> ids_{nullptr};
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_TERM_CACHE_H_
