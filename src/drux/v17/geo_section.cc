/*
 * Writes, reads and merges one geo index per field of a segment. During a build, Process appends
 * each shape's cells, scores and encoded bytes to the field's GeoIndexContent, and Persist sorts
 * the cells, writes the record and notes its address. Merge goes the other way first:
 * GeoRecordBytes and LoadGeoRecord parse and check each input's record, MergeGeoContents combines
 * them, and the same writer stores the result. The merge indexes arrays without further bounds
 * checks, so it depends on LoadGeoRecord having accepted every record. AddrForField has an address
 * to give only after Persist or Merge has written that field.
 */
#include "drux/v17/geo_section.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/type_cast.h"
#include "drux/v17/inverted.h"
#include "drux/v17/segment_base.h"
#include "korvi_index_api/document.h"

namespace drux::v17 {
namespace {

// Has two uses: it is the marker written twice ahead of each record, and in a merge's new_doc_nums
// it is the value that means the document was dropped.
constexpr std::uint64_t kGeoMarker = ~std::uint64_t{0};
// Remap entry for a geo doc that does not survive a merge. MergeGeoContents refuses totals that
// reach this value, so no new id can equal it.
constexpr std::uint32_t kGeoGone = ~std::uint32_t{0};

// Decodes one uvarint at `pos` and stores in `len` the number of bytes it took, which lets
// GeoRecordBytes step from one marker to the next. On failure `len` is left untouched.
vesko::Result<std::uint64_t> GeoUvarint(std::string_view bytes, std::uint64_t pos, std::uint64_t* len) {
  if (pos >= bytes.size()) return vesko::Fail(fmt::format("geo record: offset {} beyond the segment data", pos));
  std::uint64_t v = 0;
  // The decoder sees no more than the bytes left in the segment, so a varint cut off by the end of
  // the data fails instead of being read past it.
  const std::size_t avail = std::min<std::size_t>(bytes.size() - pos, vesko::kMaxVarintLen64);
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(bytes.data() + pos), avail, &v);
  if (n <= 0) return vesko::Fail(fmt::format("geo record: malformed uvarint at offset {}", pos));
  *len = static_cast<std::uint64_t>(n);
  return v;
}

// Ids are later used as direct indexes into a remap table of num_docs entries, so an id equal to
// num_docs is already out of range: with 3 geo docs the valid ids are 0, 1 and 2.
vesko::Status CheckIDs(std::span<const std::uint32_t> ids, std::uint64_t num_docs, std::string_view what) {
  for (std::uint32_t id : ids) {
    if (id >= num_docs) {
      return vesko::Fail(fmt::format("geo record: {} geo doc id {} not below {} geo docs", what, id, num_docs));
    }
  }
  return vesko::Ok();
}

// A cursor over one input's sorted cell list for the k-way merge.
struct GeoCellCursor {
  // `cells` and `ids` are parallel and `pos` is bounded by `cells` alone, so `ids` must be at
  // least as long. `remap` is borrowed, maps old geo doc ids to new ones, and must outlive the
  // cursor.
  std::span<const std::uint64_t> cells;
  std::span<const std::uint32_t> ids;
  const std::vector<std::uint32_t>* remap;
  std::size_t pos = 0;
  // Valid only after Advance has returned true; `pos` by then already points one past the entry
  // they came from.
  std::uint64_t cur_cell = 0;
  std::uint32_t cur_id = 0;

  // Moves to the next surviving entry; false when there is none.
  bool Advance() {
    while (pos < cells.size()) {
      const std::uint64_t cell = cells[pos];
      const std::uint32_t id = (*remap)[ids[pos]];
      ++pos;
      if (id != kGeoGone) {
        cur_cell = cell;
        cur_id = id;
        return true;
      }
    }
    return false;
  }
};

// Restores the min-heap order on cur_cell below position i, assuming both subtrees are already
// heaps. The comparisons are strict, so cursors on equal cells are not swapped and the order among
// equal cells is not by id.
void SiftDown(std::vector<GeoCellCursor*>& heap, std::size_t i) {
  const std::size_t n = heap.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) return;
    if (child + 1 < n && heap[child + 1]->cur_cell < heap[child]->cur_cell) ++child;
    if (!(heap[child]->cur_cell < heap[i]->cur_cell)) return;
    std::swap(heap[child], heap[i]);
    i = child;
  }
}

// Appends the surviving entries of all cursors in ascending cell order. Each cursor's own list
// must already be ascending, because the heap compares only the current heads. Equal cells are
// kept, one entry per geo doc.
void KWayMergeCells(std::vector<GeoCellCursor>& cursors, std::vector<std::uint64_t>& out_cells,
                    std::vector<std::uint32_t>& out_ids) {
  std::vector<GeoCellCursor*> heap;
  heap.reserve(cursors.size());
  for (auto& c : cursors) {
    // A cursor without any surviving entry never enters the heap. The heap points into `cursors`,
    // so that vector must not grow during the merge.
    if (c.Advance()) heap.push_back(&c);
  }
  // Builds the heap bottom-up from the last parent; with 5 cursors it sifts positions 1 and 0.
  for (std::size_t i = heap.size() / 2; i-- > 0;) SiftDown(heap, i);
  while (!heap.empty()) {
    GeoCellCursor* top = heap.front();
    out_cells.push_back(top->cur_cell);
    out_ids.push_back(top->cur_id);
    if (!top->Advance()) {
      // An exhausted cursor is replaced by the last one. If it was the only one, the pop empties
      // the heap, hence the check before the next sift.
      heap.front() = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) SiftDown(heap, 0);
  }
}

}  // namespace

// The markers' values are decoded only for their lengths and are not compared with kGeoMarker. The
// returned view runs to the end of `mem`, since the record's length is not stored; LoadGeoRecord
// finds the end by parsing.
vesko::Result<std::string_view> GeoRecordBytes(std::string_view mem, std::uint64_t addr) {
  std::uint64_t l1 = 0;
  std::uint64_t l2 = 0;
  VESKO_RETURN_IF_ERROR(GeoUvarint(mem, addr, &l1));
  VESKO_RETURN_IF_ERROR(GeoUvarint(mem, addr + l1, &l2));
  return mem.substr(addr + l1 + l2);
}

vesko::Result<GeoRecord> LoadGeoRecord(const FileReader& reader, std::string_view bytes, std::uint64_t segment_docs) {
  GeoRecord r;
  std::uint64_t pos = 0;
  {
    std::uint64_t v = 0;
    const std::size_t avail = std::min<std::size_t>(bytes.size(), vesko::kMaxVarintLen64);
    const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(bytes.data()), avail, &v);
    // A count that cannot be decoded gives the same error as a count of zero, so empty `bytes`
    // also end up here.
    if (n <= 0 || v == 0) return vesko::Fail("no geo docs found");
    r.num_docs = v;
    pos = static_cast<std::uint64_t>(n);
  }
  // Reads one array at `pos` and moves `pos` past it. Nothing in the data names the arrays, so the
  // calls below must stay in the order in which WriteGeoIndexContent writes them.
  auto next = [&](auto read, auto* out) -> vesko::Status {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t used, read(reader, bytes.substr(pos), out));
    pos += used;
    return vesko::Ok();
  };
  VESKO_RETURN_IF_ERROR(next(ReadUint32Array, &r.doc_nums));
  VESKO_RETURN_IF_ERROR(next(ReadUint64Array, &r.scores_inner));
  VESKO_RETURN_IF_ERROR(next(ReadUint64Array, &r.scores_cross));
  VESKO_RETURN_IF_ERROR(next(ReadUint64Array, &r.inner_cells));
  VESKO_RETURN_IF_ERROR(next(ReadUint32Array, &r.inner_ids));
  VESKO_RETURN_IF_ERROR(next(ReadUint64Array, &r.cross_cells));
  VESKO_RETURN_IF_ERROR(next(ReadUint32Array, &r.cross_ids));
  auto offsets = [&](OffsetsArray* out) -> vesko::Status {
    // A record whose boxes (or shapes) are all empty has an empty data
    // block; it is as valid as any other.
    VESKO_ASSIGN_OR_RETURN(std::uint64_t used, ReadOffsetsArray(reader, bytes.substr(pos), true, out));
    pos += used;
    return vesko::Ok();
  };
  VESKO_RETURN_IF_ERROR(offsets(&r.boxes));
  VESKO_RETURN_IF_ERROR(offsets(&r.shapes));

  const std::uint64_t n = r.num_docs;
  const std::pair<std::uint64_t, std::string_view> per_doc[] = {
      {r.doc_nums.size(), "document numbers"}, {r.scores_inner.size(), "inner scores"},
      {r.scores_cross.size(), "cross scores"},  {r.boxes.ends.size(), "bounding boxes"},
      {r.shapes.ends.size(), "shapes"}};
  // MergeGeoContents walks all five lists with one index below num_docs, so a list of any other
  // length is refused here.
  for (const auto& [len, what] : per_doc) {
    if (len != n) return vesko::Fail(fmt::format("geo record: {} {} for {} geo docs", len, what, n));
  }
  // GeoCellCursor bounds its position by the cell list only; equal lengths keep its reads of the
  // id list in range.
  if (r.inner_cells.size() != r.inner_ids.size() || r.cross_cells.size() != r.cross_ids.size()) {
    return vesko::Fail("geo record: cell and geo doc id lists differ in length");
  }
  VESKO_RETURN_IF_ERROR(CheckIDs(r.inner_ids.values(), n, "inner"));
  VESKO_RETURN_IF_ERROR(CheckIDs(r.cross_ids.values(), n, "cross"));
  // Starting from 0 lets any first number pass the order test. Repeats are allowed because one
  // document can own several geo docs: 0, 1, 1 passes in a segment of 2 documents, while 1, 0, 1
  // fails at the 0.
  std::uint32_t prev = 0;
  for (std::uint32_t d : r.doc_nums.values()) {
    if (d < prev || d >= segment_docs) {
      return vesko::Fail(fmt::format("geo record: document number {} after {} in a segment of {} documents", d, prev,
                                     segment_docs));
    }
    prev = d;
  }
  return r;
}

// Drops `boxes` and `shapes` together with `owned`, since their views may point into its strings.
// The vectors keep their capacity, which helps when one content is reused for field after field.
void GeoIndexContent::Clear() {
  inner_cells.clear();
  inner_ids.clear();
  cross_cells.clear();
  cross_ids.clear();
  doc_nums.clear();
  scores_inner.clear();
  scores_cross.clear();
  boxes.clear();
  shapes.clear();
  owned.clear();
}

// The lists must be equally long. Cells {900, 5, 5} with ids {0, 0, 1} become {5, 5, 900}, with id
// 0 last; the order of the ids under the two equal cells is unspecified, as only the cell is
// compared.
void SortCellPairs(std::vector<std::uint64_t>& cells, std::vector<std::uint32_t>& ids) {
  if (std::is_sorted(cells.begin(), cells.end())) return;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) pairs[i] = {cells[i], ids[i]};
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    cells[i] = pairs[i].first;
    ids[i] = pairs[i].second;
  }
}

namespace {

// Writes the end offsets, the data length and then the data. Offsets are taken after Process, so
// they fit the stored bytes: with no processor, "b0", "b1", "b2" give ends 2, 4, 6. `data` and
// `ends` are scratch buffers that the caller can reuse.
vesko::Status WriteGeoOffsets(FileWriter& w, std::span<const std::string_view> elements, std::string& data,
                              std::vector<std::uint64_t>& ends) {
  data.clear();
  ends.clear();
  ends.reserve(elements.size());
  for (std::string_view e : elements) {
    data.append(w.Process(e));
    ends.push_back(data.size());
  }
  VESKO_RETURN_IF_ERROR(w.WriteUint64Array(ends));
  VESKO_RETURN_IF_ERROR(w.WriteUvarint(data.size()));
  return w.Write(data);
}

}  // namespace

// The count comes from doc_nums alone; the other per-document lists must have that same length, or
// LoadGeoRecord will refuse the record. Cells are written in the order given, so they must be
// sorted beforehand.
vesko::Status WriteGeoIndexContent(FileWriter& w, const GeoIndexContent& c) {
  VESKO_RETURN_IF_ERROR(w.WriteUvarint(c.doc_nums.size()));
  VESKO_RETURN_IF_ERROR(w.WriteUint32Array(c.doc_nums));
  VESKO_RETURN_IF_ERROR(w.WriteUint64Array(c.scores_inner));
  VESKO_RETURN_IF_ERROR(w.WriteUint64Array(c.scores_cross));
  VESKO_RETURN_IF_ERROR(w.WriteUint64Array(c.inner_cells));
  VESKO_RETURN_IF_ERROR(w.WriteUint32Array(c.inner_ids));
  VESKO_RETURN_IF_ERROR(w.WriteUint64Array(c.cross_cells));
  VESKO_RETURN_IF_ERROR(w.WriteUint32Array(c.cross_ids));
  std::string data;
  std::vector<std::uint64_t> ends;
  VESKO_RETURN_IF_ERROR(WriteGeoOffsets(w, c.boxes, data, ends));
  return WriteGeoOffsets(w, c.shapes, data, ends);
}

vesko::Result<bool> MergeGeoContents(std::span<const GeoMergeInput> inputs, GeoIndexContent* out) {
  out->Clear();
  std::uint64_t docs = 0;
  std::uint64_t inner = 0;
  std::uint64_t cross = 0;
  for (const auto& in : inputs) {
    docs += in.record->num_docs;
    inner += in.record->inner_cells.size();
    cross += in.record->cross_cells.size();
  }
  // Checked on the total before deletions, which bounds the 32-bit counter `k` below kGeoGone.
  if (docs >= kGeoGone) return vesko::Fail(fmt::format("merged geo index would hold {} geo docs", docs));
  out->doc_nums.reserve(docs);

  std::vector<std::vector<std::uint32_t>> remaps(inputs.size());
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const GeoRecord& r = *inputs[i].record;
    auto& remap = remaps[i];
    // Every geo doc starts as gone and gets an id only if its document survives. With doc_nums {0,
    // 0, 2} and document 0 dropped, the remap is {gone, gone, 0} for a first input.
    remap.assign(r.num_docs, kGeoGone);
    for (std::uint64_t o = 0; o < r.num_docs; ++o) {
      const std::uint32_t d = r.doc_nums[o];
      // A document number beyond the input's table is treated like a dropped document.
      const std::uint64_t nd = d < inputs[i].new_doc_nums.size() ? inputs[i].new_doc_nums[d] : kGeoMarker;
      if (nd == kGeoMarker) continue;
      remap[o] = k++;
      out->doc_nums.push_back(static_cast<std::uint32_t>(nd));
    }
  }
  if (k == 0) return false;

  out->inner_cells.reserve(inner);
  out->inner_ids.reserve(inner);
  out->cross_cells.reserve(cross);
  out->cross_ids.reserve(cross);
  std::vector<GeoCellCursor> cursors;
  cursors.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The cursors borrow the remap tables by address; `remaps` got its full size up front, so
    // these pointers stay valid for both merges.
    cursors.push_back({inputs[i].record->inner_cells.values(), inputs[i].record->inner_ids.values(), &remaps[i]});
  }
  KWayMergeCells(cursors, out->inner_cells, out->inner_ids);
  cursors.clear();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    cursors.push_back({inputs[i].record->cross_cells.values(), inputs[i].record->cross_ids.values(), &remaps[i]});
  }
  KWayMergeCells(cursors, out->cross_cells, out->cross_ids);

  out->boxes.reserve(k);
  out->shapes.reserve(k);
  out->scores_inner.reserve(k);
  out->scores_cross.reserve(k);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const GeoRecord& r = *inputs[i].record;
    const FileReader& reader = *inputs[i].reader;
    // Without a processor the element stays a view of the segment, which must therefore live until
    // the content is written. Otherwise the decoded string is held through a unique_ptr, because
    // its address must not change when `owned` grows.
    auto element = [&](const OffsetsArray& a, std::uint64_t o) -> vesko::Result<std::string_view> {
      const std::string_view e = OffsetsElement(a, o);
      if (!reader.has_processor()) return e;
      VESKO_ASSIGN_OR_RETURN(std::string p, reader.Process(e));
      out->owned.push_back(std::make_unique<std::string>(std::move(p)));
      return std::string_view(*out->owned.back());
    };
    // Visits geo docs in the same order as the loop that assigned the new ids, so an element's
    // position in these lists equals its id in the merged cell lists.
    for (std::uint64_t o = 0; o < r.num_docs; ++o) {
      if (remaps[i][o] == kGeoGone) continue;
      VESKO_ASSIGN_OR_RETURN(std::string_view box, element(r.boxes, o));
      VESKO_ASSIGN_OR_RETURN(std::string_view shape, element(r.shapes, o));
      out->boxes.push_back(box);
      out->shapes.push_back(shape);
      out->scores_inner.push_back(r.scores_inner[o]);
      out->scores_cross.push_back(r.scores_cross[o]);
    }
  }
  return true;
}

// Also forgets the field options, so a Merge without a new Set falls back to those in its
// arguments.
vesko::Status GeoShapeState::Reset() {
  index_content_.clear();
  field_addrs_.clear();
  fields_options_ = nullptr;
  return vesko::Ok();
}

void GeoShapeState::Process(std::uint32_t doc_num, korvi::Field& field, std::uint16_t field_id) {
  auto* geo = vesko::CastIfKind<korvi::GeoShapeV2Field>(&field);
  if (geo == nullptr) return;
  GeoIndexContent& c = index_content_[field_id];
  // The new geo doc id is the list length before the push, so every cell added below carries the
  // position of this shape's other entries.
  const auto g = static_cast<std::uint32_t>(c.doc_nums.size());
  c.doc_nums.push_back(doc_num);
  const auto inner = geo->InnerCells();
  c.inner_cells.insert(c.inner_cells.end(), inner.begin(), inner.end());
  // Adds one copy of the id per cell, which keeps the lists parallel. Cells stay in arrival order
  // here; Persist sorts them.
  c.inner_ids.insert(c.inner_ids.end(), inner.size(), g);
  const auto cross = geo->CrossCells();
  c.cross_cells.insert(c.cross_cells.end(), cross.begin(), cross.end());
  c.cross_ids.insert(c.cross_ids.end(), cross.size(), g);
  c.boxes.push_back(geo->EncodedBoundingBox());
  c.shapes.push_back(geo->EncodedShape());
  const auto [si, sc] = geo->Scores();
  c.scores_inner.push_back(si);
  c.scores_cross.push_back(sc);
}

vesko::Status GeoShapeState::Persist(FileWriter& w) {
  for (auto& [field_id, c] : index_content_) {
    // Taken before the markers, because GeoRecordBytes expects the address of the first marker.
    const auto addr = static_cast<std::uint64_t>(w.Count());
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(kGeoMarker));
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(kGeoMarker));
    SortCellPairs(c.inner_cells, c.inner_ids);
    SortCellPairs(c.cross_cells, c.cross_ids);
    VESKO_RETURN_IF_ERROR(WriteGeoIndexContent(w, c));
    field_addrs_[field_id] = addr;
  }
  return vesko::Ok();
}

vesko::Status GeoShapeState::Merge(const SectionMergeArgs& args) {
  // Options given through Set win over those in the arguments. With neither, the loop below stops
  // at once and no record is written.
  const FieldsOptionsMap* options = fields_options_ != nullptr ? fields_options_ : args.fields_options;
  std::vector<GeoRecord> records;
  std::vector<GeoMergeInput> inputs;
  GeoIndexContent merged;
  for (std::size_t j = 0; j < args.fields_inv->size(); ++j) {
    const std::string& name = (*args.fields_inv)[j];
    if (options == nullptr) break;
    auto opt = options->find(name);
    if (opt == options->end() || !opt->second.IsIndexed()) continue;
    records.clear();
    inputs.clear();
    // `inputs` keeps pointers to elements of `records`. Reserving one slot per segment prevents a
    // reallocation that would leave those pointers dangling.
    records.reserve(args.segments.size());
    for (std::size_t k = 0; k < args.segments.size(); ++k) {
      if (args.close != nullptr && args.close->Done()) return vesko::Fail(segment::ErrIndexClosed);
      SegmentBase* seg = args.segments[k];
      const std::uint16_t fid = seg->FieldID(name);
      // FieldID counts from 1 and uses 0 for a field the segment lacks, whereas FieldSections
      // counts from 0.
      if (fid == 0) continue;
      const std::uint64_t addr = seg->FieldSections(fid - 1)[kSectionGeoShapeIndex];
      if (addr == 0) continue;
      VESKO_ASSIGN_OR_RETURN(std::string_view bytes, GeoRecordBytes(seg->Mem(), addr));
      VESKO_ASSIGN_OR_RETURN(GeoRecord r, LoadGeoRecord(seg->file_reader(), bytes, seg->Count()));
      records.push_back(std::move(r));
      inputs.push_back({&records.back(), &seg->file_reader(), (*args.new_doc_nums)[k]});
    }
    if (inputs.empty()) continue;
    VESKO_ASSIGN_OR_RETURN(bool any, MergeGeoContents(inputs, &merged));
    // When no geo doc survives, nothing is written and the field gets no address, so AddrForField
    // returns 0 for it.
    if (!any) continue;
    const auto addr = static_cast<std::uint64_t>(args.w->Count());
    VESKO_RETURN_IF_ERROR(args.w->WriteUvarint(kGeoMarker));
    VESKO_RETURN_IF_ERROR(args.w->WriteUvarint(kGeoMarker));
    VESKO_RETURN_IF_ERROR(WriteGeoIndexContent(*args.w, merged));
    field_addrs_[static_cast<std::uint16_t>(j)] = addr;
  }
  return vesko::Ok();
}

std::uint64_t GeoShapeState::AddrForField(int field_id) const {
  // Without the range check the cast would wrap, and 65536 would return the address of field 0.
  if (field_id < 0 || field_id > 0xFFFF) return 0;
  auto it = field_addrs_.find(static_cast<std::uint16_t>(field_id));
  return it == field_addrs_.end() ? 0 : it->second;
}

// Creates the state on first use. Such a state has no field options, unlike one made by
// InitOpaque. The cast relies on this slot holding nothing but a GeoShapeState.
GeoShapeState& GeoShapeSection::State(SectionStates& states) {
  auto& slot = states[kSectionGeoShapeIndex];
  if (!slot) slot = std::make_unique<GeoShapeState>();
  return static_cast<GeoShapeState&>(*slot);
}

std::uint64_t GeoShapeSection::AddrForField(SectionStates& states, int field_id) {
  return State(states).AddrForField(field_id);
}

std::unique_ptr<Resetable> GeoShapeSection::InitOpaque(const SectionWriteState& state) {
  auto s = std::make_unique<GeoShapeState>();
  s->Set(state);
  return s;
}

vesko::Status GeoShapeSection::Persist(SectionStates& states, FileWriter& w) { return State(states).Persist(w); }

void GeoShapeSection::Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field,
                              std::uint16_t field_id) {
  if (field == nullptr || field_id == kEndOfDocument) return;
  State(states).Process(doc_num, *field, field_id);
}

vesko::Status GeoShapeSection::Merge(SectionStates& states, const SectionMergeArgs& args) {
  return State(states).Merge(args);
}

}  // namespace drux::v17
