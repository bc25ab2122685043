/*
 * Builds the norm lookup table at program start and instantiates the postings templates for
 * versions 11 to 16.
 */
#include "drux/common/postings_impl.h"
#include "drux/common/presection.h"

namespace drux::common {

namespace postings_detail {

NormTable::NormTable() {
  // Length 0 would divide by zero; the norm readers return infinity for it before any lookup.
  at[0] = 0;
  for (std::uint32_t i = 1; i < kNormTableSize; ++i) at[i] = NormOf(i);
}
const NormTable kNormTable;

}  // namespace postings_detail

// S stays at its default, SegmentBase<V>; other segment types need their own instantiation.
#define DRUX_COMMON_POSTINGS_INSTANTIATE(V) \
  template class Posting<V>;                \
  template class PostingsList<V>;           \
  template class PostingsIterator<V>;
DRUX_COMMON_POSTINGS_INSTANTIATE(V11Traits)
DRUX_COMMON_POSTINGS_INSTANTIATE(V12Traits)
DRUX_COMMON_POSTINGS_INSTANTIATE(V13Traits)
DRUX_COMMON_POSTINGS_INSTANTIATE(V14Traits)
DRUX_COMMON_POSTINGS_INSTANTIATE(V15Traits)
DRUX_COMMON_POSTINGS_INSTANTIATE(V16Traits)
#undef DRUX_COMMON_POSTINGS_INSTANTIATE

}  // namespace drux::common
