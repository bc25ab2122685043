// The per-field indexing options bit set that the mapping puts on every field
// and the index types obey.
#ifndef KORVI_INDEX_API_OPTIONS_H_
#define KORVI_INDEX_API_OPTIONS_H_

#include <cstdint>
#include <string>

namespace korvi {

class FieldIndexingOptions {
 public:
  static constexpr std::uint32_t kIndexField = 1;             // terms go into the inverted index
  static constexpr std::uint32_t kStoreField = 2;             // the value is stored
  static constexpr std::uint32_t kIncludeTermVectors = 4;     // positions and offsets are kept
  static constexpr std::uint32_t kDocValues = 8;              // per-document terms for sorting, facets
  static constexpr std::uint32_t kSkipFreqNorm = 16;          // no frequencies and norms
  static constexpr std::uint32_t kSkipDVCompression = 32;     // doc values uncompressed
  static constexpr std::uint32_t kSkipDVChunking = 64;        // one document per doc-value chunk
  static constexpr std::uint32_t kUseGPU = 128;               // graphics-processor handling asked for

  constexpr FieldIndexingOptions() = default;
  constexpr FieldIndexingOptions(std::uint32_t bits) : bits_(bits) {}  // NOLINT: a bit set

  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool IsIndexed() const { return bits_ & kIndexField; }
  constexpr bool IsStored() const { return bits_ & kStoreField; }
  constexpr bool IncludeTermVectors() const { return bits_ & kIncludeTermVectors; }
  constexpr bool IncludeDocValues() const { return bits_ & kDocValues; }
  constexpr bool SkipFreqNorm() const { return bits_ & kSkipFreqNorm; }
  constexpr bool SkipDVCompression() const { return bits_ & kSkipDVCompression; }
  constexpr bool SkipDVChunking() const { return bits_ & kSkipDVChunking; }
  constexpr bool UseGPU() const { return bits_ & kUseGPU; }

  // The present features joined by ", ": INDEXED, STORE, TV, DV, FN,
  // DV_COMPRESSION, DV_CHUNKING, GPU; the three skip bits show the feature
  // that is present while the bit is clear.
  std::string String() const;

  friend constexpr FieldIndexingOptions operator|(FieldIndexingOptions a, FieldIndexingOptions b) {
    return FieldIndexingOptions(a.bits_ | b.bits_);
  }
  friend constexpr bool operator==(FieldIndexingOptions a, FieldIndexingOptions b) = default;

 private:
  std::uint32_t bits_ = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_OPTIONS_H_
