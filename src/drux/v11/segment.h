// The "dru" segment format version 11: segments built from analysed
// documents, persisted with a 44-byte footer, opened from files and read.
// Indexes created in this version keep it for life; the coding is shared
// with the other versions (drux/common/presection.h). A term without locations still gets its (empty) location stream.
#ifndef DRUX_V11_SEGMENT_H_
#define DRUX_V11_SEGMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "drux/common/presection.h"

namespace drux::v11 {

using Traits = common::V11Traits;
inline constexpr std::uint32_t kVersion = Traits::kVersion;
inline constexpr std::string_view kType = common::kDruType;
// Documents per chunk of every segment that New builds.
inline constexpr std::uint32_t kNewSegmentChunkFactor = 1024;

using SegmentBase = common::SegmentBase<Traits>;
using Segment = common::FileSegment<Traits>;
using Dictionary = common::Dictionary<Traits>;
using PostingsList = common::PostingsList<Traits>;
using PostingsIterator = common::PostingsIterator<Traits>;
using Posting = common::Posting<Traits>;

// An in-memory segment of `docs` and the byte length of its data (without
// the footer), with chunk factor 1024 (1024 documents per chunk for every term and
// for doc values).
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs);
// The same with a chosen chunk factor.
vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkFactor(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_factor);
// Opens a segment file of this version; any other version is refused.
vesko::Result<std::unique_ptr<Segment>> Open(const std::string& path);

}  // namespace drux::v11

#endif  // DRUX_V11_SEGMENT_H_
