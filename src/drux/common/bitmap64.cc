/*
 * Stores, encodes and decodes sets of 64-bit numbers split into 32-bit roaring bitmaps, and
 * iterates over them in order. AppendTo relies on SerializedSize for its buffer, and ReadFrom
 * takes the same layout back, checking each bucket before it enters the map. The iterator pairs a
 * position in the map with one inside the current bitmap; Settle keeps the two in step after Reset
 * and Next.
 */
#include "drux/common/bitmap64.h"

#include <fmt/format.h>

namespace drux::common {
namespace {

// The smallest portable form of a 32-bit bitmap: its cookie and container
// count, 4 bytes each. Every bucket of the 64-bit form takes its 4-byte key
// and at least that.
constexpr std::size_t kMinBucketBytes = 4 + 8;

// Starts from the highest byte, so the result does not depend on the host's byte order: 01 02 00
// 00 gives 513. The cast to an unsigned byte keeps a negative char from spreading its sign bits.
std::uint32_t LoadU32LE(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

std::uint64_t LoadU64LE(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// Whether the values of a decoded bitmap rise strictly and number as many as
// the bitmap claims: the bounded decoder checks lengths but not what the
// containers hold, and a container with repeated or unordered values would
// mislead every later operation on it.
bool ContainersSound(const roaring_bitmap_t* rb) {
  struct Walk {
    std::uint64_t count = 0;
    std::uint64_t last = 0;
    bool any = false;
    bool ok = true;
  } w;
  roaring_iterate(
      rb,
      [](std::uint32_t v, void* param) {
        auto* s = static_cast<Walk*>(param);
        // `any` is needed because 0 is a valid first value and `last` also starts at 0. Returning
        // false ends the iteration early.
        if (s->any && v <= s->last) {
          s->ok = false;
          return false;
        }
        s->any = true;
        s->last = v;
        ++s->count;
        return true;
      },
      &w);
  return w.ok && w.count == roaring_bitmap_get_cardinality(rb);
}

}  // namespace

bool Bitmap64::Contains(std::uint64_t v) const {
  // The upper half picks the bucket and the lower half is looked up inside it: 0x100000005 is
  // value 5 in bucket 1.
  auto it = buckets_.find(static_cast<std::uint32_t>(v >> 32));
  return it != buckets_.end() && it->second.contains(static_cast<std::uint32_t>(v));
}

std::uint64_t Bitmap64::Cardinality() const {
  std::uint64_t n = 0;
  for (const auto& [k, b] : buckets_) n += b.cardinality();
  return n;
}

std::size_t Bitmap64::SerializedSize() const {
  std::size_t n = 8;
  for (const auto& [k, b] : buckets_) n += 4 + b.getSizeInBytes(true);
  return n;
}

void Bitmap64::AppendTo(std::string& out) const {
  const std::size_t start = out.size();
  // The string grows once, to the exact final size; the writes below go through a raw pointer with
  // no bounds check, so SerializedSize must agree with them byte for byte.
  out.resize(start + SerializedSize());
  char* p = out.data() + start;
  const std::uint64_t count = buckets_.size();
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(count >> (8 * i));
  p += 8;
  for (const auto& [k, b] : buckets_) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(k >> (8 * i));
    p += 4;
    p += roaring_bitmap_portable_serialize(&b.roaring, p);
  }
}

vesko::Status Bitmap64::ReadFrom(std::string_view bytes) {
  buckets_.clear();
  // Buckets enter the map as they are decoded, so a failure halfway has to drop the earlier ones
  // too.
  auto fail = [this](std::string text) -> vesko::Status {
    buckets_.clear();
    return vesko::Fail(std::move(text));
  };
  if (bytes.size() < 8) return fail(fmt::format("{} bytes hold no bucket count", bytes.size()));
  const std::uint64_t count = LoadU64LE(bytes.data());
  std::size_t pos = 8;
  // Dividing avoids the overflow that multiplying a huge claimed count could cause. With 32 bytes
  // given, 24 remain and at most 2 buckets of 12 pass.
  if (count > (bytes.size() - pos) / kMinBucketBytes) {
    return fail(fmt::format("{} buckets cannot fit in {} bytes", count, bytes.size() - pos));
  }
  bool first = true;
  std::uint32_t last_key = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 4) return fail(fmt::format("bucket {} cut short", i));
    const std::uint32_t key = LoadU32LE(bytes.data() + pos);
    pos += 4;
    if (!first && key <= last_key) return fail(fmt::format("bucket {} out of order", key));
    first = false;
    last_key = key;
    roaring_bitmap_t* rb = roaring_bitmap_portable_deserialize_safe(bytes.data() + pos, bytes.size() - pos);
    if (rb == nullptr) return fail(fmt::format("bucket {} malformed", key));
    ::Roaring b(rb);
    // The decoder does not say how many bytes it read, so the length is worked out from the
    // decoded bitmap. By now `b` owns `rb` and frees it on every return path.
    const std::size_t used = roaring_bitmap_portable_size_in_bytes(&b.roaring);
    // Keeps `pos` within the input, which the unsigned subtractions in this loop depend on.
    if (used > bytes.size() - pos) return fail(fmt::format("bucket {} runs past the end", key));
    if (!ContainersSound(&b.roaring)) return fail(fmt::format("bucket {} holds unordered values", key));
    pos += used;
    // An empty bucket is accepted but not stored, because IsEmpty looks only at whether the map
    // has entries. Its key still counts for the ordering check.
    if (!b.isEmpty()) buckets_.emplace(key, std::move(b));
  }
  if (pos != bytes.size()) return fail(fmt::format("{} bytes given, {} used", bytes.size(), pos));
  return vesko::Ok();
}

std::size_t Bitmap64::SizeInMemory() const {
  std::size_t n = sizeof(Bitmap64);
  for (const auto& [k, b] : buckets_) n += 48 + b.getSizeInBytes(false);
  return n;
}

// `set` must not be null and has to outlive the iterator, which keeps the pointer. The inner
// iterator is started only if there is a bucket to point it at.
void Bitmap64::Iterator::Reset(const Bitmap64* set) {
  set_ = set;
  bucket_ = set->buckets_.begin();
  has_ = false;
  if (bucket_ != set->buckets_.end()) roaring_init_iterator(&bucket_->second.roaring, &it_);
  Settle();
}

// Steps past used-up buckets until the inner iterator stands on a value, and sets `has_` to match,
// so HasNext and Peek need no search of their own.
void Bitmap64::Iterator::Settle() {
  while (bucket_ != set_->buckets_.end()) {
    if (it_.has_value) {
      has_ = true;
      return;
    }
    ++bucket_;
    if (bucket_ != set_->buckets_.end()) roaring_init_iterator(&bucket_->second.roaring, &it_);
  }
  has_ = false;
}

std::uint64_t Bitmap64::Iterator::Next() {
  // Read before advancing, since Settle may move to another bucket and so change the upper half.
  // As with Peek, HasNext must be true.
  const std::uint64_t v = Peek();
  roaring_advance_uint32_iterator(&it_);
  Settle();
  return v;
}

}  // namespace drux::common
