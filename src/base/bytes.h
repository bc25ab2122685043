// Bounds-checked reading of outside and on-disk bytes, and varint writing.
//
// Every parser of bytes that came from a file or a peer reads through
// ByteReader or the Load* functions: a short or corrupt input yields
// ErrTruncated / ErrVarintOverflow, never an out-of-bounds access.
#ifndef VESKO_BASE_BYTES_H_
#define VESKO_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesko {

using Bytes = std::span<const std::byte>;

// "unexpected end of data"
extern const Error ErrTruncated;
// "varint overflows a 64-bit integer"
extern const Error ErrVarintOverflow;

// Maximum encoded length of a 64-bit unsigned varint.
inline constexpr std::size_t kMaxVarintLen64 = 10;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline Bytes AsBytes(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view AsStringView(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Decodes an unsigned LEB128 varint (7 bits per byte, low group first) from
// the front of `data`. Returns the number of bytes used: 0 when the input ends
// inside the varint, -1 when the value overflows 64 bits. Hot paths use this;
// everything else uses ByteReader.
inline int DecodeUvarint(const std::byte* p, std::size_t n, std::uint64_t* value) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(p[i]);
    if (i == kMaxVarintLen64 - 1 && b > 1) return -1;
    if (b < 0x80) {
      *value = v | (static_cast<std::uint64_t>(b) << shift);
      return static_cast<int>(i + 1);
    }
    if (i == kMaxVarintLen64 - 1) return -1;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return 0;
}

// Number of bytes the varint encoding of `v` takes.
inline std::size_t UvarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint encoding of `v` to `dst` (room for kMaxVarintLen64
// bytes) and returns its length.
inline std::size_t EncodeUvarint(std::uint8_t* dst, std::uint64_t v) {
  // Most numbers written are small: up to three bytes go without the loop.
  if (v < 0x80) {
    dst[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  if (v < 0x4000) {
    dst[0] = static_cast<std::uint8_t>(v) | 0x80;
    dst[1] = static_cast<std::uint8_t>(v >> 7);
    return 2;
  }
  // Byte offsets in texts of 16 KiB to 2 MiB.
  if (v < 0x200000) {
    dst[0] = static_cast<std::uint8_t>(v) | 0x80;
    dst[1] = static_cast<std::uint8_t>(v >> 7) | 0x80;
    dst[2] = static_cast<std::uint8_t>(v >> 14);
    return 3;
  }
  std::size_t i = 0;
  while (v >= 0x80) {
    dst[i++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  dst[i++] = static_cast<std::uint8_t>(v);
  return i;
}

// Zig-zag mapping of signed integers onto unsigned ones (0, -1, 1, -2, ...).
inline std::uint64_t ZigZagEncode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t ZigZagDecode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Appending encoders, for std::string and byte vectors alike.
template <class Buffer>
inline void AppendUvarint(Buffer& out, std::uint64_t v) {
  std::uint8_t tmp[kMaxVarintLen64];
  const std::size_t n = EncodeUvarint(tmp, v);
  const auto* p = reinterpret_cast<const typename Buffer::value_type*>(tmp);
  out.insert(out.end(), p, p + n);
}
template <class Buffer>
inline void AppendVarint(Buffer& out, std::int64_t v) {
  AppendUvarint(out, ZigZagEncode(v));
}
template <class Buffer, class T>
inline void AppendLE(Buffer& out, T v) {
  std::uint8_t tmp[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) tmp[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  const auto* p = reinterpret_cast<const typename Buffer::value_type*>(tmp);
  out.insert(out.end(), p, p + sizeof(T));
}
template <class Buffer, class T>
inline void AppendBE(Buffer& out, T v) {
  std::uint8_t tmp[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i)
    tmp[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (sizeof(T) - 1 - i)));
  const auto* p = reinterpret_cast<const typename Buffer::value_type*>(tmp);
  out.insert(out.end(), p, p + sizeof(T));
}

// Unchecked fixed-width loads; the caller has checked the bounds.
template <class T>
inline T LoadLEUnchecked(const std::byte* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}
template <class T>
inline T LoadBEUnchecked(const std::byte* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | static_cast<std::uint64_t>(p[i]);
  return static_cast<T>(v);
}

// Checked random access: `len` bytes at `offset` of `data`, without overflow
// in offset + len.
Result<Bytes> SubBytes(Bytes data, std::uint64_t offset, std::uint64_t len);
Result<std::uint16_t> LoadU16LE(Bytes data, std::uint64_t offset);
Result<std::uint32_t> LoadU32LE(Bytes data, std::uint64_t offset);
Result<std::uint64_t> LoadU64LE(Bytes data, std::uint64_t offset);
Result<std::uint16_t> LoadU16BE(Bytes data, std::uint64_t offset);
Result<std::uint32_t> LoadU32BE(Bytes data, std::uint64_t offset);
Result<std::uint64_t> LoadU64BE(Bytes data, std::uint64_t offset);

// A cursor over a byte span. Reads past the end fail with ErrTruncated and
// leave the position unchanged.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(Bytes data) : data_(data) {}
  explicit ByteReader(std::string_view data) : data_(AsBytes(data)) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  // The bytes not read yet.
  Bytes rest() const { return data_.subspan(pos_); }
  Bytes data() const { return data_; }

  Status Seek(std::uint64_t pos);
  Status Skip(std::uint64_t n);

  Result<std::uint8_t> ReadU8();
  Result<std::uint16_t> ReadU16LE();
  Result<std::uint32_t> ReadU32LE();
  Result<std::uint64_t> ReadU64LE();
  Result<std::uint16_t> ReadU16BE();
  Result<std::uint32_t> ReadU32BE();
  Result<std::uint64_t> ReadU64BE();
  // Most values in our formats fit in one byte: that case is read inline.
  Result<std::uint64_t> ReadUvarint() {
    if (pos_ < data_.size()) {
      const auto b = std::to_integer<std::uint8_t>(data_[pos_]);
      if (b < 0x80) {
        ++pos_;
        return std::uint64_t{b};
      }
    }
    return ReadLongUvarint();
  }
  // Zig-zag signed varint.
  Result<std::int64_t> ReadVarint();
  Result<Bytes> ReadBytes(std::uint64_t n);
  Result<std::string_view> ReadString(std::uint64_t n);
  // A varint length followed by that many bytes.
  Result<Bytes> ReadLengthPrefixed();
  // A reader over the next `n` bytes, which this reader skips.
  Result<ByteReader> ReadSub(std::uint64_t n);

 private:
  template <class T, bool kLittle>
  Result<T> ReadFixed();
  Result<std::uint64_t> ReadLongUvarint();

  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace vesko

#endif  // VESKO_BASE_BYTES_H_
