// Reading a segment: term dictionaries of a field and the postings of a term.
#ifndef DRUX_V17_POSTINGS_H_
#define DRUX_V17_POSTINGS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.h>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/postings.h"
#include "drux/v17/chunk.h"
#include "tormel/fst.h"

namespace drux::v17 {

// A forward declaration is enough, as this header uses the type only through pointers and as a
// template argument.
class SegmentBase;

// Transducer value of a term held by exactly one document: bit 63 set,
// bits 31-61 the norm value, bits 0-30 the document.
inline constexpr std::uint64_t kOneHitMask = std::uint64_t{1} << 63;
// The bound is 31 bits, the width of each one-hit field: 0x7fffffff passes and 0x80000000 does
// not.
inline bool Under32Bits(std::uint64_t x) { return x <= 0x7fffffff; }
// Both arguments must fit 31 bits to keep to the layout above. Document 5 with norm 3 is bit 63
// plus 3 << 31 plus 5.
inline std::uint64_t EncodeOneHit(std::uint64_t doc_num, std::uint64_t norm_bits) {
  return common::EncodeOneHitValue(doc_num, norm_bits);
}
inline bool IsOneHit(std::uint64_t v) { return common::IsOneHitValue(v); }

// The shared postings (drux/common/postings.h) over this version's segments.
using Location = common::Location<common::V17Traits, SegmentBase>;
using Posting = common::Posting<common::V17Traits, SegmentBase>;
using PostingsList = common::PostingsList<common::V17Traits, SegmentBase>;
using PostingsIterator = common::PostingsIterator<common::V17Traits, SegmentBase>;
using common::RawPosting;

// The term dictionary of one field of a segment.
class Dictionary final : public segment::TermDictionary,
                         public segment::OmitCountDictionary,
                         public segment::DiskStatsReporter {
 public:
  // `fst` null: the empty dictionary.
  Dictionary(const SegmentBase* sb, std::string field, std::uint16_t field_id, const tormel::FST* fst);

  // Each entry carries its term's count, which costs a postings read per term. The variant below
  // leaves Count at 0 and saves that read.
  std::unique_ptr<segment::DictionaryIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                 const std::string* start_key_inclusive,
                                                                 const std::string* end_key_exclusive) override;
  std::unique_ptr<segment::DictionaryIterator> AutomatonIteratorOmitCount(
      const segment::Automaton* automaton, const std::string* start_key_inclusive,
      const std::string* end_key_exclusive) override;
  int Cardinality() const override;
  // Consults the transducer alone; no postings are read and BytesRead does not change.
  vesko::Result<bool> Contains(std::string_view term) override;
  // Takes over `prealloc` whether or not it can be reused, so the caller must go on with the
  // returned list. A missing term gives an empty list.
  vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) override;
  // The same with this format's list type.
  vesko::Result<std::unique_ptr<v17::PostingsList>> PostingsListImpl(std::string_view term,
                                                                     const segment::Bitmap* except,
                                                                     std::unique_ptr<v17::PostingsList> prealloc);
  // A list read from a transducer value.
  vesko::Result<std::unique_ptr<v17::PostingsList>> PostingsListFromOffset(std::uint64_t value,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v17::PostingsList> prealloc);

  // Covers lists read through this dictionary and what AddBytesRead adds. Reads made by its
  // iterators for counts go to their own scratch list and are not included.
  std::uint64_t BytesRead() const override { return bytes_read_; }
  std::uint64_t BytesWritten() const override { return 0; }
  // Sets the total to `v`, which need not be zero.
  void ResetBytesRead(std::uint64_t v) override { bytes_read_ = v; }
  void AddBytesRead(std::uint64_t v) { bytes_read_ += v; }
  const segment::DiskStatsReporter* DiskStats() const override { return this; }

  // Null for the empty dictionary.
  const tormel::FST* fst() const { return fst_; }
  std::uint16_t field_id() const { return field_id_; }

 private:
  std::unique_ptr<segment::DictionaryIterator> MakeIterator(const segment::Automaton* automaton,
                                                            const std::string* start, const std::string* end,
                                                            bool omit_count);

  // Not owned, and passed on to the iterators made here, so the segment must outlive both.
  const SegmentBase* sb_;
  std::string field_;
  std::uint16_t field_id_;
  const tormel::FST* fst_;
  // Holds a value exactly when fst_ is not null.
  std::optional<tormel::Reader> fst_reader_;
  // Updated without a lock, so lookups on one dictionary must not run at the same time.
  std::uint64_t bytes_read_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_POSTINGS_H_
