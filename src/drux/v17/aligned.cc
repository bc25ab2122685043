/*
 * Decodes arrays of fixed-width words and arrays of byte strings from a segment, checking each
 * length against the data before using it. ReadAlignedArray exposes words in place when it can and
 * copies them otherwise. ReadOffsetsArray adds a data block divided by a word array of end
 * positions, and ReadArrayWithOffsets copies its elements into strings. The readers return how
 * many bytes they used, so the caller can go on from there; results may be views, so `bytes` must
 * outlive them.
 */
#include "drux/v17/aligned.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"

namespace drux::v17 {
namespace {

// Reads the uvarint at the front of `bytes` (at most 10 bytes of it).
vesko::Result<std::uint64_t> AlignedUvarint(std::string_view bytes, std::uint64_t* len) {
  std::uint64_t v = 0;
  const std::size_t avail = std::min<std::size_t>(bytes.size(), vesko::kMaxVarintLen64);
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(bytes.data()), avail, &v);
  // Zero or a negative count means that the number is cut off or too long.
  if (n <= 0) return vesko::Fail("malformed array length");
  *len = static_cast<std::uint64_t>(n);
  return v;
}

}  // namespace

// The layout is a uvarint byte length, one byte giving the pad size, the pad and then
// little-endian words. With length 16 in one byte and a pad of 3, the words start at 1 + 1 + 3 = 5
// and the result is 21.
template <class T>
vesko::Result<std::uint64_t> ReadAlignedArray(const FileReader& reader, std::string_view bytes, WordArray<T>* out) {
  *out = WordArray<T>();
  std::uint64_t head = 0;
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t len, AlignedUvarint(bytes, &head));
  if (head >= bytes.size()) return vesko::Fail("array pad byte beyond the data");
  const auto pad = static_cast<std::uint8_t>(bytes[head]);
  if (pad >= sizeof(T)) return vesko::Fail(fmt::format("array pad of {} bytes for {}-byte words", pad, sizeof(T)));
  const std::uint64_t start = head + 1 + pad;
  // `start` is checked first, so the subtraction cannot wrap.
  if (start > bytes.size() || len > bytes.size() - start) {
    return vesko::Fail(fmt::format("array of {} bytes reaches past the data", len));
  }
  const std::string_view stored = bytes.substr(start, len);
  out->mem_ = stored;
  // An empty array is never handed to the processor.
  if (len == 0) return start;
  std::string_view payload = stored;
  std::string processed;
  if (reader.has_processor()) {
    VESKO_ASSIGN_OR_RETURN(processed, reader.Process(stored));
    payload = processed;
  }
  if (payload.size() % sizeof(T) != 0) {
    return vesko::Fail(fmt::format("array payload of {} bytes is no whole number of {}-byte words", payload.size(),
                                   sizeof(T)));
  }
  out->n_ = payload.size() / sizeof(T);
  const bool same_bytes = payload.data() == stored.data();
  if constexpr (std::endian::native == std::endian::little) {
    // Processed bytes live in a local string that ends with this call, so only stored bytes may be
    // used in place.
    if (same_bytes && reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(T) == 0) {
      // The payload lies at an address fit for T in the segment's mapping
      // (which holds nothing but these words there): use it as it is.
      out->in_place_ = reinterpret_cast<const T*>(payload.data());
      return start + len;
    }
  }
  // Words are copied when they were processed, are misaligned, or the machine is not
  // little-endian.
  out->copy_.resize(out->n_);
  for (std::size_t i = 0; i < out->n_; ++i) {
    out->copy_[i] = vesko::LoadLEUnchecked<T>(reinterpret_cast<const std::byte*>(payload.data() + i * sizeof(T)));
  }
  return start + len;
}

// The template's body is in this file, so these instantiations let other files link to it for the
// two word widths.
template vesko::Result<std::uint64_t> ReadAlignedArray<std::uint64_t>(const FileReader&, std::string_view,
                                                                      WordArray<std::uint64_t>*);
template vesko::Result<std::uint64_t> ReadAlignedArray<std::uint32_t>(const FileReader&, std::string_view,
                                                                      WordArray<std::uint32_t>*);

vesko::Result<std::uint64_t> ReadOffsetsArray(const FileReader& reader, std::string_view bytes, bool allow_empty_data,
                                              OffsetsArray* out) {
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t used, ReadUint64Array(reader, bytes, &out->ends));
  std::uint64_t head = 0;
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t total, AlignedUvarint(bytes.substr(used), &head));
  if (total == 0 && !allow_empty_data) return vesko::Fail("read array length is 0");
  const std::uint64_t start = used + head;
  if (total > bytes.size() - start) return vesko::Fail(fmt::format("array data of {} bytes reaches past the data", total));
  out->data = bytes.substr(start, total);
  std::uint64_t prev = 0;
  const auto ends = out->ends.values();
  // Ends may repeat but not fall. With 3, 3, 7 and a total of 7, the elements have 3, 0 and 4
  // bytes.
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] < prev || ends[i] > total) {
      return vesko::Fail(fmt::format("array element {} ends at {}, outside {}..{}", i, ends[i], prev, total));
    }
    prev = ends[i];
  }
  return start + total;
}

// `i` must be below the number of ends. The checks in ReadOffsetsArray keep the subtraction from
// wrapping.
std::string_view OffsetsElement(const OffsetsArray& array, std::size_t i) {
  const std::uint64_t start = i == 0 ? 0 : array.ends[i - 1];
  return array.data.substr(start, array.ends[i] - start);
}

vesko::Result<std::uint64_t> ReadArrayWithOffsets(const FileReader& reader, std::string_view bytes,
                                                  std::vector<std::string>* out) {
  OffsetsArray array;
  VESKO_ASSIGN_OR_RETURN(const std::uint64_t used, ReadOffsetsArray(reader, bytes, false, &array));
  // Cleared only after the offsets were accepted, so a failure before this leaves the caller's
  // vector as it was.
  out->clear();
  out->reserve(array.ends.size());
  for (std::size_t i = 0; i < array.ends.size(); ++i) {
    const std::string_view e = OffsetsElement(array, i);
    if (reader.has_processor()) {
      // Elements are processed one by one, after splitting, because the ends count stored bytes.
      VESKO_ASSIGN_OR_RETURN(std::string p, reader.Process(e));
      out->push_back(std::move(p));
    } else {
      out->emplace_back(e);
    }
  }
  return used;
}

}  // namespace drux::v17
