/*
 * Binds the shared segment builder and file reader to this version's traits and adds the byte
 * length of the data to what the builder returns.
 */
#include "drux/v11/segment.h"

namespace drux::v11 {

vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkFactor(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_factor) {
  VESKO_ASSIGN_OR_RETURN(auto sb, common::Build<Traits>(docs, chunk_factor));
  // Read before the next line, whose move leaves `sb` null.
  const std::uint64_t n = sb->mem().size();
  return std::pair{std::move(sb), n};
}

vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs) {
  return NewWithChunkFactor(docs, kNewSegmentChunkFactor);
}

vesko::Result<std::unique_ptr<Segment>> Open(const std::string& path) { return Segment::Open(path); }

}  // namespace drux::v11
