// Writing the synonym section (type 2) of a version 16 segment: one
// thesaurus region per synonym field that has at least one synonym, in a
// build and in a merge.
#ifndef DRUX_V16_SYNONYM_SECTION_H_
#define DRUX_V16_SYNONYM_SECTION_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"

namespace korvi {
class Document;
}

namespace drux::v16 {

class SegmentBase;

// Where thesauri go: the offset the next byte takes, and the writing.
struct ThesaurusOut {
  std::function<std::uint64_t()> count;
  std::function<vesko::Status(std::string_view)> write;
};

// Writes the thesauri of `docs`, whose fields are numbered by their place
// in `fields`. Synonym ids come from one counter for the whole batch, so
// no id stands in two thesauri. Returns per field number the address of
// its thesaurus, 0 for a field without one (not a synonym field, or no
// synonym at all).
vesko::Result<std::vector<std::uint64_t>> WriteThesauri(std::span<korvi::Document* const> docs,
                                                        std::span<const std::string> fields, ThesaurusOut& out);

// Merges the thesauri of `segments` field by field (`fields`: the merged
// field names), leaving out the documents of `drops` and renumbering
// documents by `new_doc_nums` and synonyms per thesaurus from 0 in order of
// first meeting. Returns the addresses as WriteThesauri does;
// segment::ErrIndexClosed when `close` fires.
vesko::Result<std::vector<std::uint64_t>> MergeThesauri(std::span<SegmentBase* const> segments,
                                                        std::span<const segment::Bitmap* const> drops,
                                                        const std::vector<std::vector<std::uint64_t>>& new_doc_nums,
                                                        std::span<const std::string> fields,
                                                        const vesko::CancelToken& close, ThesaurusOut& out);

}  // namespace drux::v16

#endif  // DRUX_V16_SYNONYM_SECTION_H_
