/*
 * Runs a geo shape query over a snapshot and hands out the matching documents in ascending number
 * order. Search does the whole evaluation up front and leaves one bitmap of local document numbers
 * per segment; Next and Advance then only move through those bitmaps, sharing segment_offset_ and
 * each bitmap's own iterator as their position. A new Search replaces the hits and rewinds the
 * position.
 */
#include "korvi/index/brenix/snapshot_geo.h"

#include <utility>

#include <fmt/format.h>

#include "base/size.h"
#include "brenix_segment_api/segment.h"
#include "korvi/geov2/geov2.h"
#include "korvi/index/brenix/snapshot.h"

namespace brenix {

vesko::Status SnapshotGeoShapeV2Reader::Search(const korvi::GeoJSON& shape, std::string_view relation) {
  VESKO_RETURN_IF_ERROR(korvi::geov2::ValidateRelation(relation));
  // The query keeps the shape for exact checks; the caller's shape outlives
  // this call, so it is borrowed rather than copied.
  std::shared_ptr<const korvi::GeoJSON> borrowed(std::shared_ptr<const korvi::GeoJSON>(), &shape);
  std::unique_ptr<korvi::geov2::Query> query = korvi::geov2::NewQuery(std::move(borrowed), relation);
  const auto& segments = snapshot_->Segments();
  hits_.clear();
  // Each slot starts null and stays so for a segment without geo data or with a failed read; the
  // other methods skip null slots.
  hits_.resize(segments.size());
  segment_offset_ = 0;
  vesko::Status first = vesko::Ok();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto* geo = dynamic_cast<segment::GeoShapeV2Segment*>(segments[i]->Segment().get());
    if (geo == nullptr) continue;
    auto data = geo->GeoShapeV2Data(field_, segments[i]->Deleted());
    if (!data) {
      // Only the first error is kept and returned at the end. The remaining segments are still
      // searched, so their hits are in place even when Search fails.
      if (first) first = std::unexpected(std::move(data).error());
      continue;
    }
    if (*data == nullptr) continue;
    const korvi::util::Bitset found = query->Evaluate(**data);
    const std::span<const std::uint32_t> doc_nums = (*data)->DocNums();
    ::Roaring postings;
    // The query answers in positions within doc_nums, not in document numbers. With doc_nums 4, 9,
    // 12 and positions 0 and 2 found, the postings become 4 and 12.
    found.Iterate([&](std::uint64_t pos) {
      if (pos < doc_nums.size()) postings.add(doc_nums[pos]);
    });
    (*data)->Close();
    hits_[i] = std::make_unique<SegmentHits>(std::move(postings));
  }
  return first;
}

vesko::Result<korvi::GeoShapeV2FieldDoc*> SnapshotGeoShapeV2Reader::Next(korvi::GeoShapeV2FieldDoc* record) {
  const auto& offsets = snapshot_->Offsets();
  for (; segment_offset_ < hits_.size(); ++segment_offset_) {
    SegmentHits* h = hits_[segment_offset_].get();
    if (h == nullptr || h->it == h->postings.end()) continue;
    const std::uint32_t local = *h->it;
    ++h->it;
    // Without a record from the caller the reader's own is used, and the next such call overwrites
    // it.
    if (record == nullptr) record = &own_;
    // Local numbers become global by adding the segment's offset: local 7 in a segment starting at
    // 100 is 107.
    record->ID = korvi::IndexInternalID(offsets[segment_offset_] + local);
    return record;
  }
  return nullptr;
}

// Moves forward to the first hit at or after `id`. With local hits 3, 8 and 20, a target of local
// 10 lands on 20; when the segment has none left, Next carries on into the following ones. A
// target behind the current hit in the same segment moves nothing back.
vesko::Result<korvi::GeoShapeV2FieldDoc*> SnapshotGeoShapeV2Reader::Advance(korvi::IndexInternalID id,
                                                                           korvi::GeoShapeV2FieldDoc* record) {
  const auto [index, local] = snapshot_->SegmentIndexAndLocalDocNumFromGlobal(id.Value());
  if (index >= snapshot_->Segments().size()) {
    return vesko::Fail(
        fmt::format("error advancing to doc number {}, segment index {} out of bounds", id.Value(), index));
  }
  if (index < segment_offset_) {
    return vesko::Fail(fmt::format("error advancing to doc number {}, segment index {} is less than current segment "
                                   "offset {}",
                                   id.Value(), index, segment_offset_));
  }
  segment_offset_ = index;
  if (index < hits_.size()) {
    if (SegmentHits* h = hits_[index].get(); h != nullptr && h->it != h->postings.end() && *h->it < local) {
      // Local numbers of one segment fit 32 bits; a larger one is past them all.
      if (local > UINT32_MAX) {
        h->it = h->postings.end();
      } else {
        h->it.equalorlarger(static_cast<std::uint32_t>(local));
      }
    }
  }
  return Next(record);
}

// Counts the hits of the whole search, however far Next has already read.
std::uint64_t SnapshotGeoShapeV2Reader::Count() const {
  std::uint64_t n = 0;
  for (const auto& h : hits_) {
    if (h != nullptr) n += h->postings.cardinality();
  }
  return n;
}

vesko::Result<std::unique_ptr<korvi::GeoShapeV2FieldReader>> SnapshotReader::GeoShapeV2FieldReader(
    const korvi::SearchContext* /*context*/, std::string_view field) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return std::unique_ptr<korvi::GeoShapeV2FieldReader>(
      std::make_unique<SnapshotGeoShapeV2Reader>(*ref_, std::string(field)));
}

std::size_t SnapshotGeoShapeV2Reader::Size() const {
  std::size_t n = sizeof(*this) + field_.size() + vesko::size::SizeOfString;
  for (const auto& h : hits_) {
    n += vesko::size::SizeOfPtr;
    if (h != nullptr) n += sizeof(SegmentHits) + 8 + h->postings.getSizeInBytes();
  }
  return n;
}

}  // namespace brenix
