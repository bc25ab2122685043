// The "dru" segment format version 13: segments built from analysed
// documents, persisted with a 44-byte footer, opened from files and read.
// Indexes created in this version keep it for life; the coding is shared
// with the other versions (drux/common/presection.h). A term without locations records the offset 0 for its absent location
// stream.
#ifndef DRUX_V13_SEGMENT_H_
#define DRUX_V13_SEGMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "drux/common/presection.h"

namespace drux::v13 {

using Traits = common::V13Traits;
inline constexpr std::uint32_t kVersion = Traits::kVersion;
inline constexpr std::string_view kType = common::kDruType;
// Chunk mode of every segment that New builds: one chunk for a term in at
// most 1024 documents, else chunks of 1024 documents.
inline constexpr std::uint32_t kNewSegmentChunkMode = 1025;

using SegmentBase = common::SegmentBase<Traits>;
using Segment = common::FileSegment<Traits>;
using Dictionary = common::Dictionary<Traits>;
using PostingsList = common::PostingsList<Traits>;
using PostingsIterator = common::PostingsIterator<Traits>;
using Posting = common::Posting<Traits>;

// An in-memory segment of `docs` and the byte length of its data (without
// the footer), with chunk mode 1025.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs);
// The same with a chosen chunk mode.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkMode(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_mode);
// Opens a segment file of this version; any other version is refused.
vesko::Result<std::unique_ptr<Segment>> Open(const std::string& path);

}  // namespace drux::v13

#endif  // DRUX_V13_SEGMENT_H_
