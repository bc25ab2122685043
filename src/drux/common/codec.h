// Coding shared by every segment format version: the per-version traits,
// the rule that turns a chunk mode into a chunk size, and the cursor that
// reads uvarints out of segment bytes in place.
#ifndef DRUX_COMMON_CODEC_H_
#define DRUX_COMMON_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drux::v17 {
class FileReader;
class FileWriter;
}  // namespace drux::v17

namespace drux::common {

// The chunk processor of versions that keep their chunks as written.
struct NoChunkProcessor {
  bool has_processor() const { return false; }
};

// Where the pre-section builders put a doc-value stream: appended to the
// segment's bytes as they grow, chunks kept as written.
class StringWriter {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  bool has_processor() const { return false; }
  std::string_view Process(std::string_view block) { return block; }
  vesko::Status Write(std::string_view bytes) {
    out_->append(bytes);
    return vesko::Ok();
  }

 private:
  std::string* out_;
};

// What one format version does differently. Each is a compile-time
// constant, so the shared code branches with `if constexpr` and a version
// pays nothing for the others.
//
//   kVersion             the footer's version number
//   kZeroChunkSizeError  chunk mode 0 (or a computed size of 0) is refused;
//                        otherwise mode 0 yields size 0
//   kNormIsLength        norm values are field lengths (1/sqrt read back);
//                        otherwise the bits of a 32-bit float norm
//   kNormAtFreqZero      a posting of frequency 0 still carries a norm
//   kCountsBytes         dictionaries, lists, iterators and doc-value
//                        visits keep bytes-read counters
//   kHasChunkProcessor   chunks of integer streams may pass through a
//                        reader's processor (ChunkProcessor) when loaded
//   ContentWriter        what a doc-value stream is written through
//   kBareSingleDocChunks (17) a doc-value chunk of one document carries no
//                        header of (document, end offset) pairs
//   kDocValueOptions     (17) a field's options may turn doc-value chunking
//                        or compression off
struct V14Traits {
  static constexpr std::uint32_t kVersion = 14;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = false;
  static constexpr bool kNormIsLength = false;
  static constexpr bool kNormAtFreqZero = true;
  static constexpr bool kCountsBytes = false;
};
struct V15Traits {
  static constexpr std::uint32_t kVersion = 15;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = true;
  static constexpr bool kNormIsLength = true;
  static constexpr bool kNormAtFreqZero = false;
  static constexpr bool kCountsBytes = true;
};
// Version 16 codes postings, norms and doc values as version 15 does; its
// files find each field's data through a fields section (kSections).
struct V16Traits {
  static constexpr std::uint32_t kVersion = 16;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = true;
  static constexpr bool kNormIsLength = true;
  static constexpr bool kNormAtFreqZero = false;
  static constexpr bool kCountsBytes = true;
  static constexpr bool kSections = true;
};
struct V17Traits {
  static constexpr std::uint32_t kVersion = 17;
  static constexpr bool kHasChunkProcessor = true;
  using ChunkProcessor = ::drux::v17::FileReader;
  using ContentWriter = ::drux::v17::FileWriter;
  static constexpr bool kBareSingleDocChunks = true;
  static constexpr bool kDocValueOptions = true;
  static constexpr bool kZeroChunkSizeError = true;
  static constexpr bool kNormIsLength = true;
  static constexpr bool kNormAtFreqZero = false;
  static constexpr bool kCountsBytes = true;
};

// Versions 11 to 13 keep the layout of version 14 with a few differences,
// each a constant of their traits:
//
//   kChunkFactor         (11) the footer's chunk word is the number of
//                        documents per chunk for every postings stream and
//                        for doc values, not a chunk mode
//   kWritesEmptyStreams  (11) a term's empty stream is written all the same
//                        (its chunk table), so no offset marks one as absent
//   kAbsentSectionOffset (12, 13) the offset recorded for a stream that
//                        holds no bytes: all ones in 12, 0 in 13
//
// Versions 12 and 13 know only chunk modes up to 1025.
struct V11Traits {
  static constexpr std::uint32_t kVersion = 11;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = false;
  static constexpr bool kNormIsLength = false;
  static constexpr bool kNormAtFreqZero = true;
  static constexpr bool kCountsBytes = false;
  static constexpr bool kChunkFactor = true;
  static constexpr bool kWritesEmptyStreams = true;
};
struct V12Traits {
  static constexpr std::uint32_t kVersion = 12;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = false;
  static constexpr bool kNormIsLength = false;
  static constexpr bool kNormAtFreqZero = true;
  static constexpr bool kCountsBytes = false;
  static constexpr std::uint64_t kAbsentSectionOffset = ~std::uint64_t{0};
};
struct V13Traits {
  static constexpr std::uint32_t kVersion = 13;
  static constexpr bool kHasChunkProcessor = false;
  using ChunkProcessor = NoChunkProcessor;
  using ContentWriter = StringWriter;
  static constexpr bool kZeroChunkSizeError = false;
  static constexpr bool kNormIsLength = false;
  static constexpr bool kNormAtFreqZero = true;
  static constexpr bool kCountsBytes = false;
  static constexpr std::uint64_t kAbsentSectionOffset = 0;
};

// Whether the version's files keep per-field data in sections (16).
template <class T>
inline constexpr bool kHasSections = requires { requires T::kSections; };
// Whether a doc-value chunk of one document goes without its header (17).
template <class T>
inline constexpr bool kHasBareSingleDocChunks = requires { requires T::kBareSingleDocChunks; };
// Versions 11 to 13.
template <class T>
inline constexpr bool kIsEarlyVersion = T::kVersion >= 11 && T::kVersion <= 13;
// Whether the chunk word is a fixed chunk factor (version 11).
template <class T>
inline constexpr bool kUsesChunkFactor = requires { requires T::kChunkFactor; };
// Whether empty streams are written rather than marked absent (version 11).
template <class T>
inline constexpr bool kWritesEmptyStreams = requires { requires T::kWritesEmptyStreams; };
// The offset that marks a stream without bytes; 0 unless the traits say.
template <class T>
constexpr std::uint64_t AbsentSectionOffset() {
  if constexpr (requires { T::kAbsentSectionOffset; }) {
    return T::kAbsentSectionOffset;
  } else {
    return 0;
  }
}
// Whether `offset` marks a stream without bytes.
template <class T>
constexpr bool IsAbsentSection(std::uint64_t offset) {
  if constexpr (kWritesEmptyStreams<T>) {
    return false;
  } else {
    return offset == AbsentSectionOffset<T>();
  }
}

// Documents per chunk for a postings list of `cardinality` documents in a
// segment of `num_docs` documents: mode 1..1024 is the size itself, 1025 one
// chunk unless above 1024 postings, 1026 the documents split evenly into
// cardinality/1024 + 1 chunks. Version 11: the chunk factor itself;
// versions 12 and 13 know no mode 1026.
// Why a chunk size cannot be had: an unknown mode (`mode`) or, where
// `zero` is set, a size of zero. Out of line: no sound segment gets here.
[[gnu::cold]] vesko::Error ChunkSizeError(std::uint32_t mode, bool zero);

// Inline: a merge asks once for every list of every input, and for the
// merged list of every term.
template <class Traits>
[[gnu::always_inline]] inline vesko::Result<std::uint64_t> GetChunkSize(std::uint32_t chunk_mode, std::uint64_t cardinality,
                                                 std::uint64_t num_docs) {
  if constexpr (kUsesChunkFactor<Traits>) {
    (void)cardinality;
    (void)num_docs;
    return std::uint64_t{chunk_mode};
  } else {
    std::uint64_t size = 0;
    if (chunk_mode == 1026 && !kIsEarlyVersion<Traits>) {
      // Most lists hold fewer than 1024 postings: one chunk.
      size = cardinality < 1024 ? num_docs : num_docs / (cardinality / 1024 + 1);
    } else if (chunk_mode - 1 < 1024) {
      return std::uint64_t{chunk_mode};
    } else if (chunk_mode == 0) {
      if constexpr (Traits::kZeroChunkSizeError) {
        return vesko::Fail(ChunkSizeError(chunk_mode, true));
      } else {
        return std::uint64_t{0};
      }
    } else if (chunk_mode == 1025) {
      size = cardinality > 1024 ? 1024 : num_docs;
    } else {
      return vesko::Fail(ChunkSizeError(chunk_mode, false));
    }
    if constexpr (Traits::kZeroChunkSizeError) {
      if (size == 0) return vesko::Fail(ChunkSizeError(chunk_mode, true));
    }
    return size;
  }
}

// Reads uvarints from memory without copying.
class MemUvarintReader {
 public:
  MemUvarintReader() = default;
  explicit MemUvarintReader(std::string_view s) : s_(s) {}
  void Reset(std::string_view s) {
    s_ = s;
    c_ = 0;
  }
  // 0 and no error at the end; "memUvarintReader overflow" past 64 bits; a
  // value cut off by the end of the bytes is an error too.
  vesko::Result<std::uint64_t> ReadUvarint() {
    // Most values fit in one byte: that case is read inline.
    if (c_ < s_.size() && static_cast<std::uint8_t>(s_[c_]) < 0x80) return static_cast<std::uint8_t>(s_[c_++]);
    return ReadLongUvarint();
  }
  void SkipUvarint();
  void SkipBytes(std::size_t n) { c_ += n; }
  std::size_t Len() const { return c_ >= s_.size() ? 0 : s_.size() - c_; }

 private:
  vesko::Result<std::uint64_t> ReadLongUvarint();

  std::size_t c_ = 0;
  std::string_view s_;
};

}  // namespace drux::common

#endif  // DRUX_COMMON_CODEC_H_
