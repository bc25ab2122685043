/*
 * Gives fast access to one chosen value per document of a field, addressed by the document number
 * within a whole snapshot. SnapshotValueColumn asks each segment's cache for a column and supplies
 * SegmentValueColumn::Build as the way to make it from doc values; the parts are then joined
 * behind one Column. A null pointer in a successful result means that the field cannot be read
 * this way, which callers must tell apart from an error. SnapshotValueColumnMade asks the same
 * caches under the same key but builds nothing.
 */
#include "korvi/index/brenix/value_column.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/term_cache.h"

namespace brenix {

namespace {

// Maps a snapshot-wide number to a segment and a number local to it. Value moves the remembered
// window, so one object must not be used by several threads at once.
class Column final : public korvi::ValueColumn {
 public:
  Column(std::vector<std::shared_ptr<const SegmentValueColumn>> segments, std::vector<std::uint64_t> offsets)
      : segments_(std::move(segments)), offsets_(std::move(offsets)) {}

  bool Value(korvi::IndexInternalID id, std::string_view& out) override {
    const std::uint64_t global = id.Value();
    if (global < lo_ || global >= hi_) {
      // Hits come in ascending order: the segment changes seldom.
      auto it = std::upper_bound(offsets_.begin(), offsets_.end(), global);
      // Reached for a number before the first offset, and for every number when the snapshot has
      // no segments.
      if (it == offsets_.begin()) return false;
      // With offsets 0, 3, 5 the number 4 finds 5 at index 2, so segment 1 is chosen with the
      // window 3 to 5 and local number 1. Of equal offsets the last one wins, which skips empty
      // segments.
      cur_ = static_cast<std::size_t>(it - offsets_.begin()) - 1;
      lo_ = offsets_[cur_];
      hi_ = cur_ + 1 < offsets_.size() ? offsets_[cur_ + 1] : std::numeric_limits<std::uint64_t>::max();
    }
    return segments_[cur_]->Value(global - lo_, out);
  }

 private:
  std::vector<std::shared_ptr<const SegmentValueColumn>> segments_;
  std::vector<std::uint64_t> offsets_;
  std::size_t cur_ = 0;
  // The window starts out empty (1 to 0), so the first call has to search.
  std::uint64_t lo_ = 1;
  std::uint64_t hi_ = 0;
};

}  // namespace

// Appends all values to one byte string and notes where each ends. The values "ab", none, "c" give
// the bytes "abc", the ends 2, 2, 3 and the flags true, false, true; the flag tells an empty value
// from a missing one.
vesko::Result<std::shared_ptr<const SegmentValueColumn>> SegmentValueColumn::Build(std::uint64_t docs,
                                                                                   segment::DocValueVisitable& dvv,
                                                                                   const std::string& field,
                                                                                   korvi::ValueChooser& chooser) {
  auto column = std::make_shared<SegmentValueColumn>();
  column->ends_.reserve(docs);
  column->has_.reserve(docs);
  const std::string fields[] = {field};
  std::unique_ptr<segment::DocVisitState> state;
  std::string value;
  auto visit = [&](std::string_view name, std::string_view term) {
    if (name == field) chooser.Visit(term);
  };
  for (std::uint64_t local = 0; local < docs; ++local) {
    // The visit state is handed back in for each document, so it can carry over from one to the
    // next.
    VESKO_ASSIGN_OR_RETURN(state, dvv.VisitDocValues(local, fields, visit, std::move(state)));
    const bool has = chooser.Take(value);
    if (has) column->bytes_ += value;
    // Ends are stored in 32 bits. The limit applies to the sum of the segment's values and is
    // checked before the cast, which would otherwise cut the position short.
    if (column->bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return vesko::Fail(fmt::format("values of field {} too large for a column", field));
    }
    // Documents without a value get an entry too, because both vectors are indexed by local
    // document number.
    column->ends_.push_back(static_cast<std::uint32_t>(column->bytes_.size()));
    column->has_.push_back(has);
  }
  column->bytes_.shrink_to_fit();
  return std::shared_ptr<const SegmentValueColumn>(std::move(column));
}

namespace {

// The name a segment's column is kept under.
std::string ColumnKey(std::string_view field, std::string_view chooser_key) {
  std::string key(field);
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // share a key.
  key.push_back('\0');
  key.append(chooser_key);
  return key;
}

// A field changed in place reads through the snapshot's updates: no column.
bool ChangedInPlace(const IndexSnapshot& snapshot, std::string_view field) {
  const auto& updated = snapshot.GetUpdatedFields();
  return updated && updated->contains(std::string(field));
}

}  // namespace

bool SnapshotValueColumnMade(const IndexSnapshot& snapshot, std::string_view field, std::string_view chooser_key) {
  if (ChangedInPlace(snapshot, field)) return false;
  const std::string key = ColumnKey(field, chooser_key);
  for (const auto& ss : snapshot.Segments()) {
    if (!ss->Cache()->HasColumn(key)) return false;
  }
  return true;
}

// A cached column is returned without consulting the chooser, so chooser_key must differ for
// choosers that pick different values.
vesko::Result<std::unique_ptr<korvi::ValueColumn>> SnapshotValueColumn(const IndexSnapshot& snapshot,
                                                                       std::string_view field,
                                                                       std::string_view chooser_key,
                                                                       korvi::ValueChooser& chooser) {
  if (ChangedInPlace(snapshot, field)) return std::unique_ptr<korvi::ValueColumn>();
  const std::string name(field);
  const std::string key = ColumnKey(field, chooser_key);
  std::vector<std::shared_ptr<const SegmentValueColumn>> parts;
  parts.reserve(snapshot.Segments().size());
  for (const auto& ss : snapshot.Segments()) {
    segment::Segment& seg = *ss->Segment();
    VESKO_ASSIGN_OR_RETURN(
        std::shared_ptr<const SegmentValueColumn> part,
        ss->Cache()->Column(key, [&]() -> vesko::Result<std::shared_ptr<const SegmentValueColumn>> {
          auto* dvv = dynamic_cast<segment::DocValueVisitable*>(&seg);
          if (dvv == nullptr) return std::shared_ptr<const SegmentValueColumn>();
          VESKO_ASSIGN_OR_RETURN(std::vector<std::string> kept, dvv->VisitableDocValueFields());
          // Without doc-values the field's values come from the term cache.
          if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            return std::shared_ptr<const SegmentValueColumn>();
          }
          return SegmentValueColumn::Build(seg.Count(), *dvv, name, chooser);
        }));
    // One segment without a column rules out the whole result, since its documents would otherwise
    // seem to have no value.
    if (part == nullptr) return std::unique_ptr<korvi::ValueColumn>();
    parts.push_back(std::move(part));
  }
  // Parts were added in segment order, which must match the order of the offsets because Column
  // uses one index for both.
  return std::unique_ptr<korvi::ValueColumn>(std::make_unique<Column>(std::move(parts), snapshot.Offsets()));
}

}  // namespace brenix
