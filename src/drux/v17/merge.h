// Merging segments of this format into one new segment file.
#ifndef DRUX_V17_MERGE_H_
#define DRUX_V17_MERGE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {

struct MergeResult {
  // Per input segment, the new number of every old document (all ones for a
  // deleted one); empty when no document survives.
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  // Size of the new file.
  std::uint64_t bytes_written = 0;
};

// Writes the surviving documents of `segments` (in-memory or opened segments
// of this format; anything else stops the program) to a new file at `path`.
// `drops[i]` (null = none) holds the deleted documents of segment i. Closing
// `close` aborts the merge with segment::ErrIndexClosed; on any failure no
// file is left at `path`. The merge counters go to `stats`, or to a record
// of the merge's own when it is null.
vesko::Result<MergeResult> MergeUsing(std::span<segment::Segment* const> segments,
                                      std::span<const segment::Bitmap* const> drops, const std::string& path,
                                      const vesko::CancelToken& close, segment::StatsReporter* reporter,
                                      std::shared_ptr<segment::Stats> stats);
inline vesko::Result<MergeResult> Merge(std::span<segment::Segment* const> segments,
                                        std::span<const segment::Bitmap* const> drops, const std::string& path,
                                        const vesko::CancelToken& close, segment::StatsReporter* reporter) {
  return MergeUsing(segments, drops, path, close, reporter, nullptr);
}

// A merge by copy reads each term's postings straight from its inputs'
// bytes; turned off, every list is read through a postings iterator. The
// two write the same bytes (tests compare them).
void SetDirectPostingsCopyForTesting(bool on);
// A list read in place whose postings fill one chunk, all kept and in one
// chunk of the merged list, is copied as that chunk's bytes; turned off, it
// is cut into runs posting by posting. The two write the same bytes.
void SetWholeChunkCopyForTesting(bool on);
// Where deletions leave gaps, a merge copies the surviving stored records
// as bytes; turned off, it rebuilds each from its values. The two write the
// same bytes (tests compare them).
void SetStoredRecordCopyForTesting(bool on);
// A merged term's streams and record are encoded into one buffer and
// written at once; turned off, they are written piece by piece as a
// segment's build writes them. The two write the same bytes.
void SetGatheredTermWritesForTesting(bool on);
// A merge moves doc values chunk by chunk, as runs of documents; turned
// off, it adds them document by document. The two write the same bytes.
void SetDocValueChunkMergeForTesting(bool on);
// Where a term's list is one chunk in each input and in the merged
// segment, and no input loses a document, a merge writes the term straight
// from the inputs' chunk bytes; turned off, it cuts them into runs for the
// stream coders. The two write the same bytes.
void SetOneChunkTermCopyForTesting(bool on);

}  // namespace drux::v17

#endif  // DRUX_V17_MERGE_H_
