// Reading the aligned arrays that FileWriter::WriteUint64Array,
// WriteUint32Array and WriteArrayWithOffsets write: a uvarint payload length,
// a pad byte p, p zero bytes, then the little-endian payload. When the
// payload needs no processor, the machine is little-endian and the payload's
// address is a multiple of the word size, the values are the mapped bytes
// themselves; otherwise each word is loaded with memcpy into a copy. The
// bytes are never read through a misaligned pointer.
#ifndef DRUX_V17_ALIGNED_H_
#define DRUX_V17_ALIGNED_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drux/v17/writer.h"

namespace drux::v17 {

// The values of one aligned array: a view of the segment bytes or a decoded
// copy. Moving keeps the values where they are.
template <class T>
class WordArray {
 public:
  WordArray() = default;
  std::span<const T> values() const { return in_place_ != nullptr ? std::span<const T>(in_place_, n_) : copy_; }
  std::size_t size() const { return n_; }
  T operator[](std::size_t i) const { return in_place_ != nullptr ? in_place_[i] : copy_[i]; }
  // Whether the values are the segment bytes themselves.
  bool in_place() const { return in_place_ != nullptr; }
  // The payload bytes the values were read from, as stored.
  std::string_view mem() const { return mem_; }

 private:
  template <class U>
  friend vesko::Result<std::uint64_t> ReadAlignedArray(const FileReader& reader, std::string_view bytes,
                                                       WordArray<U>* out);
  const T* in_place_ = nullptr;
  std::size_t n_ = 0;
  std::vector<T> copy_;
  std::string_view mem_;
};

// Reads one aligned array from the front of `bytes` into `out`; returns the
// bytes consumed. Lengths and padding that reach past `bytes`, a pad byte
// above the word size and a payload that is no whole number of words are
// errors; processor errors are returned unchanged.
template <class T>
vesko::Result<std::uint64_t> ReadAlignedArray(const FileReader& reader, std::string_view bytes, WordArray<T>* out);

inline vesko::Result<std::uint64_t> ReadUint64Array(const FileReader& reader, std::string_view bytes,
                                                    WordArray<std::uint64_t>* out) {
  return ReadAlignedArray<std::uint64_t>(reader, bytes, out);
}
inline vesko::Result<std::uint64_t> ReadUint32Array(const FileReader& reader, std::string_view bytes,
                                                    WordArray<std::uint32_t>* out) {
  return ReadAlignedArray<std::uint32_t>(reader, bytes, out);
}

// An array with offsets: the cumulative end offsets of the elements and the
// data block they index, unprocessed.
struct OffsetsArray {
  WordArray<std::uint64_t> ends;
  std::string_view data;
};

// Reads the end offsets, the uvarint data length and the data block into
// `out` and returns the bytes consumed. An empty data block is accepted when
// `allow_empty_data`; otherwise it is "read array length is 0". End offsets
// that decrease or pass the data block are errors.
vesko::Result<std::uint64_t> ReadOffsetsArray(const FileReader& reader, std::string_view bytes, bool allow_empty_data,
                                              OffsetsArray* out);

// The elements of an array with offsets, each passed through the reader's
// processor; returns the bytes consumed. "read array length is 0" for an
// empty data block.
vesko::Result<std::uint64_t> ReadArrayWithOffsets(const FileReader& reader, std::string_view bytes,
                                                  std::vector<std::string>* out);

// Element `i` of `array` as stored: the bytes from the previous end offset
// to its own. The offsets must have been checked by ReadOffsetsArray.
std::string_view OffsetsElement(const OffsetsArray& array, std::size_t i);

}  // namespace drux::v17

#endif  // DRUX_V17_ALIGNED_H_
