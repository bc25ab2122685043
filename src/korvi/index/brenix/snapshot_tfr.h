// Term field readers of a snapshot: the postings of one term in one field
// walked across every segment in ascending internal-id order, deleted
// documents left out by the segments' postings lists.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_TFR_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_TFR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi/search/freq_norm_walk.h"
#include "korvi_index_api/index.h"

namespace brenix {

class IndexSnapshot;

// Capability of a postings iterator that can rewind to its first posting.
class ResetablePostingsIterator {
 public:
  virtual ~ResetablePostingsIterator() = default;
  virtual void ResetIterator() = 0;
};

// The postings of many terms of `field`, segment by segment (see
// korvi::IndexReaderTermsPostings): a segment whose term table of the field
// lacks a term is not asked for it.
vesko::Status SnapshotVisitTermsPostings(
    const IndexSnapshot& snapshot, const korvi::SearchContext* context, std::span<const std::string> terms,
    std::string_view field, bool include_freq, bool include_norm, bool include_term_vectors,
    std::span<std::uint64_t> counts, vesko::FunctionRef<vesko::Status(std::size_t, const korvi::TermFieldDoc&)> fn);

class SnapshotTermFieldReader final : public korvi::TermFieldReader,
                                      public korvi::Optimizable,
                                      public korvi::Optimized,
                                      public korvi::search::FreqNormWalk {
 public:
  // Opens the term's postings in every segment. `snapshot` must stay
  // referenced by the caller while the reader is used; `context` may be
  // null and must outlive the reader.
  static vesko::Result<std::unique_ptr<SnapshotTermFieldReader>> Open(std::shared_ptr<IndexSnapshot> snapshot,
                                                                      const korvi::SearchContext* context,
                                                                      std::string_view term, std::string_view field,
                                                                      bool include_freq, bool include_norm,
                                                                      bool include_term_vectors);
  // A combined reader over ready-made per-segment iterators: numbers only,
  // no postings lists, no context.
  static std::unique_ptr<SnapshotTermFieldReader> Combined(
      std::shared_ptr<IndexSnapshot> snapshot, std::string_view term,
      std::vector<std::unique_ptr<segment::PostingsIterator>> iterators);

  ~SnapshotTermFieldReader() override;

  vesko::Result<korvi::TermFieldDoc*> Next(korvi::TermFieldDoc* record) override;
  vesko::Result<korvi::TermFieldDoc*> Advance(korvi::IndexInternalID id, korvi::TermFieldDoc* record) override;
  std::uint64_t Count() const override;
  vesko::Status Close() override;
  std::size_t Size() const override;
  bool DeferVectors(bool on) override;
  vesko::Status FillVectors(korvi::TermFieldDoc* record) override;
  vesko::Result<bool> FillPositions(std::vector<korvi::TermPosition>& out, std::string_view* field) override;
  bool PendingVectors(korvi::PendingTermVectors* out) override;
  vesko::Status WalkFreqNorm(vesko::FunctionRef<void(std::uint64_t freq, double norm)> fn) override;
  vesko::Result<std::shared_ptr<korvi::OptimizableContext>> Optimize(
      std::string_view kind, std::shared_ptr<korvi::OptimizableContext> context) override;

  const std::shared_ptr<IndexSnapshot>& Snapshot() const { return snapshot_; }
  // The per-segment iterators, for the bitmap shortcuts.
  std::vector<std::unique_ptr<segment::PostingsIterator>>& Iterators() { return iterators_; }
  std::uint64_t BytesRead() const { return bytes_read_; }

 private:
  SnapshotTermFieldReader() = default;
  // (Re)opens the dictionaries when missing, then the postings lists and
  // iterators of every segment.
  vesko::Status OpenPostings();
  vesko::Result<korvi::TermFieldDoc*> NextFrom(korvi::TermFieldDoc* record);
  void Fill(korvi::TermFieldDoc& record, const segment::Posting& posting) const;
  void ReportAndCountFinished();

  std::string term_;
  std::string field_;
  std::shared_ptr<IndexSnapshot> snapshot_;
  std::vector<std::unique_ptr<segment::TermDictionary>> dicts_;
  std::vector<std::unique_ptr<segment::PostingsList>> postings_;
  std::vector<std::unique_ptr<segment::PostingsIterator>> iterators_;
  std::size_t segment_offset_ = 0;
  bool include_freq_ = false;
  bool include_norm_ = false;
  bool include_term_vectors_ = false;
  bool defer_vectors_ = false;
  segment::Posting* curr_posting_ = nullptr;
  // The values of curr_posting_ (and of the last step), filled by the step.
  segment::PostingValues values_;
  korvi::IndexInternalID curr_id_;
  std::uint64_t bytes_read_ = 0;
  const korvi::SearchContext* ctx_ = nullptr;
  bool unadorned_ = false;
  bool update_bytes_read_ = false;
  bool closed_ = false;
  // Made by Open: its state may go back to the snapshot's pool on Close.
  bool recycle_ = false;
  std::unique_ptr<korvi::TermFieldDoc> own_record_;
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_TFR_H_
