// The "dru" segment format version 15: segments built from analysed
// documents, persisted with a 44-byte footer, opened from files and read.
// Indexes created in this version keep it for life; the coding is shared
// with the other versions (drux/common/presection.h).
#ifndef DRUX_V15_SEGMENT_H_
#define DRUX_V15_SEGMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"

namespace drux::v15 {

using Traits = common::V15Traits;
inline constexpr std::uint32_t kVersion = Traits::kVersion;
inline constexpr std::string_view kType = common::kDruType;

using SegmentBase = common::SegmentBase<Traits>;
using Segment = common::FileSegment<Traits>;
using Dictionary = common::Dictionary<Traits>;
using PostingsList = common::PostingsList<Traits>;
using PostingsIterator = common::PostingsIterator<Traits>;
using Posting = common::Posting<Traits>;

// An in-memory segment of `docs` and the byte length of its data (without
// the footer), with chunk mode 1026.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs);
// The same with a chosen chunk mode.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkMode(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_mode);
vesko::Result<std::unique_ptr<Segment>> Open(const std::string& path);
// Merges segments of this version into a new file at `path`, dropping the
// documents of `drops` (one entry per segment, null: none).
inline vesko::Result<common::PreSectionMergeResult> Merge(std::span<SegmentBase* const> segments,
                                                         std::span<const segment::Bitmap* const> drops,
                                                         const std::string& path, const vesko::CancelToken& close,
                                                         segment::StatsReporter* reporter) {
  return common::Merge<Traits>(segments, drops, path, close, reporter);
}

}  // namespace drux::v15

#endif  // DRUX_V15_SEGMENT_H_
