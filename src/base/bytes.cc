/*
 * Reads integers, varints and byte ranges out of a span, either at a given offset or through a
 * cursor that moves forward. Bounds are compared against the bytes left before a pointer is formed
 * or the position moves, so a failed read changes nothing. The results of byte and string reads
 * are views into the caller's memory, which must outlive them.
 */
#include "base/bytes.h"

namespace vesko {

const Error ErrTruncated = Error::Sentinel("unexpected end of data");
const Error ErrVarintOverflow = Error::Sentinel("varint overflows a 64-bit integer");

Result<Bytes> SubBytes(Bytes data, std::uint64_t offset, std::uint64_t len) {
  // The offset is tested first so that the subtraction cannot wrap, and offset + len is never
  // computed. With 16 bytes, offset 8 and len 9, the test is 9 > 8 and fails the call.
  if (offset > data.size() || len > data.size() - offset) return Fail(ErrTruncated);
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
}

namespace {
template <class T, bool kLittle>
Result<T> LoadAt(Bytes data, std::uint64_t offset) {
  if (offset > data.size() || sizeof(T) > data.size() - offset) return Fail(ErrTruncated);
  const std::byte* p = data.data() + offset;
  return kLittle ? LoadLEUnchecked<T>(p) : LoadBEUnchecked<T>(p);
}
}  // namespace

Result<std::uint16_t> LoadU16LE(Bytes d, std::uint64_t o) { return LoadAt<std::uint16_t, true>(d, o); }
Result<std::uint32_t> LoadU32LE(Bytes d, std::uint64_t o) { return LoadAt<std::uint32_t, true>(d, o); }
Result<std::uint64_t> LoadU64LE(Bytes d, std::uint64_t o) { return LoadAt<std::uint64_t, true>(d, o); }
Result<std::uint16_t> LoadU16BE(Bytes d, std::uint64_t o) { return LoadAt<std::uint16_t, false>(d, o); }
Result<std::uint32_t> LoadU32BE(Bytes d, std::uint64_t o) { return LoadAt<std::uint32_t, false>(d, o); }
Result<std::uint64_t> LoadU64BE(Bytes d, std::uint64_t o) { return LoadAt<std::uint64_t, false>(d, o); }

Status ByteReader::Seek(std::uint64_t pos) {
  // A position equal to the size is allowed and leaves the reader empty. pos_ never exceeds the
  // size, which keeps remaining() from wrapping.
  if (pos > data_.size()) return Fail(ErrTruncated);
  pos_ = static_cast<std::size_t>(pos);
  return Ok();
}

Status ByteReader::Skip(std::uint64_t n) {
  if (n > remaining()) return Fail(ErrTruncated);
  pos_ += static_cast<std::size_t>(n);
  return Ok();
}

template <class T, bool kLittle>
Result<T> ByteReader::ReadFixed() {
  if (remaining() < sizeof(T)) return Fail(ErrTruncated);
  const std::byte* p = data_.data() + pos_;
  pos_ += sizeof(T);
  return kLittle ? LoadLEUnchecked<T>(p) : LoadBEUnchecked<T>(p);
}

// With a single byte the endian argument makes no difference.
Result<std::uint8_t> ByteReader::ReadU8() { return ReadFixed<std::uint8_t, true>(); }
Result<std::uint16_t> ByteReader::ReadU16LE() { return ReadFixed<std::uint16_t, true>(); }
Result<std::uint32_t> ByteReader::ReadU32LE() { return ReadFixed<std::uint32_t, true>(); }
Result<std::uint64_t> ByteReader::ReadU64LE() { return ReadFixed<std::uint64_t, true>(); }
Result<std::uint16_t> ByteReader::ReadU16BE() { return ReadFixed<std::uint16_t, false>(); }
Result<std::uint32_t> ByteReader::ReadU32BE() { return ReadFixed<std::uint32_t, false>(); }
Result<std::uint64_t> ByteReader::ReadU64BE() { return ReadFixed<std::uint64_t, false>(); }

// ReadUvarint comes here when no byte is left or the first one has its high bit set. Decoding
// starts again from that first byte, and pos_ moves only once a whole value was decoded.
Result<std::uint64_t> ByteReader::ReadLongUvarint() {
  std::uint64_t v = 0;
  const int n = DecodeUvarint(data_.data() + pos_, remaining(), &v);
  if (n == 0) return Fail(ErrTruncated);
  if (n < 0) return Fail(ErrVarintOverflow);
  pos_ += static_cast<std::size_t>(n);
  return v;
}

Result<std::int64_t> ByteReader::ReadVarint() {
  auto v = ReadUvarint();
  if (!v) return Fail(std::move(v).error());
  // Unsigned 1 becomes -1 and 2 becomes 1.
  return ZigZagDecode(*v);
}

Result<Bytes> ByteReader::ReadBytes(std::uint64_t n) {
  if (n > remaining()) return Fail(ErrTruncated);
  Bytes out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<std::string_view> ByteReader::ReadString(std::uint64_t n) {
  auto b = ReadBytes(n);
  if (!b) return Fail(std::move(b).error());
  return AsStringView(*b);
}

Result<Bytes> ByteReader::ReadLengthPrefixed() {
  // ReadUvarint has moved past the length by the time ReadBytes can fail, so the start is kept to
  // undo that step too.
  const std::size_t start = pos_;
  auto n = ReadUvarint();
  if (!n) return Fail(std::move(n).error());
  auto b = ReadBytes(*n);
  if (!b) {
    pos_ = start;
    return Fail(std::move(b).error());
  }
  return b;
}

Result<ByteReader> ByteReader::ReadSub(std::uint64_t n) {
  auto b = ReadBytes(n);
  if (!b) return Fail(std::move(b).error());
  // The new reader counts positions from 0 over its own n bytes. This reader is already past them,
  // however much of the new one is read.
  return ByteReader(*b);
}

}  // namespace vesko
