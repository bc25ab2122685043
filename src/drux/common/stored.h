// The stored-record codec shared by every segment format version: a
// document's record is its metadata (uvarints) and its data block (the id,
// then the Snappy-compressed values). The metadata holds the id's length,
// then per value its field number, type, offset and length in the
// decompressed block, and its array positions.
#ifndef DRUX_COMMON_STORED_H_
#define DRUX_COMMON_STORED_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"

namespace drux::common {

// Hands each value of document `doc` to `visitor` until it returns false:
// `meta` is read from just after the id's length, `values` is the
// decompressed block, `fields` names the field numbers and `aps` is room
// for array positions kept between calls. Inline: merging visits every
// stored document of its segments.
inline vesko::Status VisitStoredValues(vesko::ByteReader& meta, std::string_view values,
                                       std::span<const std::string> fields, std::vector<std::uint64_t>& aps,
                                       std::uint64_t doc, const segment::StoredFieldValueVisitor& visitor) {
  while (!meta.empty()) {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t fid, meta.ReadUvarint());
    VESKO_ASSIGN_OR_RETURN(std::uint64_t type, meta.ReadUvarint());
    VESKO_ASSIGN_OR_RETURN(std::uint64_t offset, meta.ReadUvarint());
    VESKO_ASSIGN_OR_RETURN(std::uint64_t length, meta.ReadUvarint());
    VESKO_ASSIGN_OR_RETURN(std::uint64_t num_ap, meta.ReadUvarint());
    if (num_ap > meta.remaining()) {
      return vesko::Fail("stored value claims more array positions than its metadata holds");
    }
    if (aps.size() < num_ap) aps.resize(num_ap);
    for (std::uint64_t i = 0; i < num_ap; ++i) {
      VESKO_ASSIGN_OR_RETURN(aps[i], meta.ReadUvarint());
    }
    if (fid >= fields.size()) {
      return vesko::Fail(fmt::format("stored value of document {} names field id {} of {}", doc, fid, fields.size()));
    }
    if (offset > values.size() || length > values.size() - offset) {
      return vesko::Fail(fmt::format("stored value of document {} lies outside its decompressed block", doc));
    }
    if (!visitor(fields[fid], static_cast<std::uint8_t>(type), values.substr(offset, length),
                 std::span<const std::uint64_t>(aps.data(), num_ap))) {
      return vesko::Ok();
    }
  }
  return vesko::Ok();
}

}  // namespace drux::common

#endif  // DRUX_COMMON_STORED_H_
