/*
 * Turns the postings of one term in one field into scored hits. The factory functions near the end
 * open or take over a postings reader, gather corpus counts for the scorer and hand both to the
 * searcher. Next and Advance then read each posting into one reused record, clear the location
 * state of the previous one, test the score floors and pass what is left to ScoreLanded. Score
 * bounds need a second read of the same postings, which is done only when the searcher was marked
 * as readable again and the index reader can keep the result for the snapshot.
 */
#include "korvi/search/searcher/term_searcher.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/size.h"
#include "korvi/search/capability_cast.h"
#include "korvi/search/freq_norm_walk.h"
#include "korvi/search/searcher/disjunction_internal.h"

namespace korvi::search::searcher {

// Only the ID and the flag are set here: no score is computed and no locations are attached, so a
// caller has to look at BelowFloor before using the hit.
DocumentMatch* NewBelowFloorHit(SearchContext& ctx, korvi::IndexInternalID id) {
  DocumentMatch* hit = ctx.DocumentMatchPool->Get();
  hit->IndexInternalID = id;
  hit->BelowFloor = true;
  return hit;
}

TermSearcher::TermSearcher(korvi::IndexReader* index_reader, std::unique_ptr<korvi::TermFieldReader> reader,
                           scorer::TermQueryScorer scorer, std::unique_ptr<korvi::SearchContext> own_context)
    : index_reader_(index_reader),
      reader_(std::move(reader)),
      scorer_(std::move(scorer)),
      own_context_(std::move(own_context)) {}

TermSearcher::~TermSearcher() = default;

vesko::Result<DocumentMatch*> TermSearcher::Next(SearchContext& ctx) {
  // The collector's floor counts only when the context names this very searcher. With explanations
  // on, postings go on to full scoring.
  const bool floor = ctx.FloorSearcher == this && !scorer_.explains();
  while (true) {
    tfd_.Reset();
    VESKO_ASSIGN_OR_RETURN(korvi::TermFieldDoc * posting, reader_->Next(&tfd_));
    if (posting == nullptr) return nullptr;
    // Both flags describe the posting an earlier unscored step landed on. Left set, they would tie
    // that posting's locations to the new one.
    vectors_pending_ = false;
    has_pending_ = false;
    // A hit the collector would drop is only counted.
    if (floor && ctx.CountBelowFloor(scorer_.ScoreValue(*posting))) continue;
    // Here the loop does not move on: the parent gets a marker hit and so still learns that the
    // term is on this document.
    if (BelowParentFloor(*posting)) return NewBelowFloorHit(ctx, posting->ID);
    return ScoreLanded(ctx, posting);
  }
}

vesko::Result<DocumentMatch*> TermSearcher::ScoreLanded(SearchContext& ctx, korvi::TermFieldDoc* posting) {
  // The reader is asked for undecoded locations only when hits may carry them. The hit is then
  // scored without locations, and the pending ones are attached to it afterwards.
  if (to_hits_ && reader_->PendingVectors(&pending_)) {
    DocumentMatch* hit = scorer_.Score(ctx, *posting, false);
    hit->AddPendingLocations(pending_, scorer_.term());
    return hit;
  }
  // A deferring reader has left the vectors out of the posting, so they are filled in before
  // Score, which would otherwise find none to record.
  if (deferred_) VESKO_RETURN_IF_ERROR(reader_->FillVectors(posting));
  return scorer_.Score(ctx, *posting);
}

// Lands on the first posting at or after the ID. The collector's floor is not consulted, so only
// the parent's floor can turn the result into a marker hit.
vesko::Result<DocumentMatch*> TermSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  tfd_.Reset();
  VESKO_ASSIGN_OR_RETURN(korvi::TermFieldDoc * posting, reader_->Advance(id, &tfd_));
  if (posting == nullptr) return nullptr;
  vectors_pending_ = false;
  has_pending_ = false;
  if (BelowParentFloor(*posting)) return NewBelowFloorHit(ctx, posting->ID);
  return ScoreLanded(ctx, posting);
}

double TermSearcher::MaxScore() {
  // In these cases the scorer gives its bound without the postings' largest value, so 0 is passed
  // and the second read is spared.
  if (scorer_.bm25() || !scorer_.scores()) return scorer_.MaxScoreValue(0);
  const PostingStats* stats = Stats();
  if (stats == nullptr) return kNoScoreBound;
  return scorer_.MaxScoreValue(stats->max_norm_tf);
}

bool TermSearcher::ScoresEveryDocumentAlike(double* score) {
  if (scorer_.bm25() || scorer_.explains()) return false;
  const PostingStats* stats = Stats();
  // Equal counts mean that the term is on each live document: 20 postings among 40 documents fail
  // here. A term without postings is refused too, as there is no first posting to score.
  if (stats == nullptr || stats->docs != stats->live_docs || stats->docs == 0 || !stats->alike) return false;
  // Frequency and norm are the same on all postings at this point, so one record rebuilt from the
  // first stands for them all.
  korvi::TermFieldDoc posting;
  posting.Freq = stats->first_freq;
  posting.Norm = stats->first_norm;
  *score = scorer_.ScoreValue(posting);
  return true;
}

// The zero bytes keep the parts apart. Without them field "ab" with term "c" and field "a" with
// term "bc" would share one key.
std::string TermSearcher::SnapshotKey(std::string_view kind) const {
  std::string key(kind);
  key.push_back('\0');
  key += scorer_.field();
  key.push_back('\0');
  key += scorer_.term();
  return key;
}

bool TermSearcher::AnyPostingLocated() {
  if (!bound_readable_) return true;
  auto* cache = CapabilityCast<korvi::IndexReaderSnapshotCache>(index_reader_);
  // Without a store the answer could not be kept, and each call would walk the postings again.
  if (cache == nullptr) return true;
  const std::string key = SnapshotKey("term-located");
  // The pointer cast is unchecked, so a key prefix must stay bound to one stored type: bool for
  // this one, PostingStats for the statistics.
  if (auto kept = std::static_pointer_cast<const bool>(cache->SnapshotCached(key))) return *kept;
  auto tfr = index_reader_->TermFieldReader(nullptr, scorer_.term(), scorer_.field(), false, false, true);
  if (!tfr) return true;
  bool located = false;
  bool failed = false;
  korvi::TermFieldDoc doc;
  for (;;) {
    doc.Reset();
    auto next = (*tfr)->Next(&doc);
    if (!next) {
      failed = true;
      break;
    }
    if (*next == nullptr) break;
    // The first posting with locations settles the answer. Only a term that has none is read to
    // its end.
    if (!(**next).Vectors.empty()) {
      located = true;
      break;
    }
  }
  if (!(*tfr)->Close().has_value()) failed = true;
  // Unknown after a failed read: as if located, and not kept.
  if (failed) return true;
  cache->SnapshotCache(key, std::make_shared<const bool>(located), key.size() + sizeof(bool));
  return located;
}

// Reads the statistics at most once per searcher. The result points into the searcher and is null
// when they could not be read.
const TermSearcher::PostingStats* TermSearcher::Stats() {
  if (!stats_read_) {
    // Set before the read, so a failure is remembered as well and the postings are not tried again
    // on each call.
    stats_read_ = true;
    auto read = ReadPostingStats();
    stats_ok_ = read.has_value();
    if (stats_ok_) stats_ = *read;
  }
  return stats_ok_ ? &stats_ : nullptr;
}

vesko::Result<TermSearcher::PostingStats> TermSearcher::ReadPostingStats() {
  // Reopening by term and field gives the same postings only if the reader was opened that way,
  // which OpenAndBuild vouches for through SetBoundReadable.
  if (!bound_readable_) return vesko::Fail("postings not readable again");
  // Reading a term's postings once more costs about what searching them
  // does: done only where the snapshot keeps the result for later searches.
  auto* cache = CapabilityCast<korvi::IndexReaderSnapshotCache>(index_reader_);
  if (cache == nullptr) return vesko::Fail("no snapshot store");
  const std::string key = SnapshotKey("term-norm-tf-stats");
  if (auto kept = std::static_pointer_cast<const PostingStats>(cache->SnapshotCached(key))) return *kept;
  PostingStats stats;
  {
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::TermFieldReader> tfr,
                           index_reader_->TermFieldReader(nullptr, scorer_.term(), scorer_.field(), true, true, false));
    bool first = true;
    auto add = [&](const korvi::TermFieldDoc& posting) {
      // A norm of 0.5 with a frequency of 4 gives 0.5 × √4 = 1.
      const double v = scorer::TermQueryScorer::NormTF(posting);
      ++stats.docs;
      // Compared bit for bit, so a NaN norm makes the postings differ; a
      // NaN never scores below a floor, so it needs no bound.
      if (first) {
        stats.max_norm_tf = v;
        stats.first_freq = posting.Freq;
        stats.first_norm = posting.Norm;
        // A NaN is the one value that differs from itself, so a NaN in the first norm clears the
        // flag at once.
        stats.alike = stats.first_norm == stats.first_norm;
        first = false;
      } else {
        // One differing posting is enough: with equal norms and frequencies 1, 1, 3 the flag falls
        // at the third and stays down.
        if (posting.Freq != stats.first_freq || !(posting.Norm == stats.first_norm)) stats.alike = false;
        if (v > stats.max_norm_tf) stats.max_norm_tf = v;
      }
    };
    korvi::TermFieldDoc doc;
    vesko::Status st = vesko::Ok();
    if (auto* walk = CapabilityCast<FreqNormWalk>(tfr.get())) {
      // The frequencies and norms alone: a common term has a posting in
      // most documents, and a record filled per posting costs more than
      // the step itself.
      st = walk->WalkFreqNorm([&](std::uint64_t freq, double norm) {
        doc.Freq = freq;
        doc.Norm = norm;
        add(doc);
      });
    } else {
      for (;;) {
        doc.Reset();
        auto next = tfr->Next(&doc);
        if (!next) {
          st = vesko::Fail(std::move(next).error());
          break;
        }
        if (*next == nullptr) break;
        add(**next);
      }
    }
    (void)tfr->Close();
    // The status is held back until the reader has been closed, so a failed walk closes it too and
    // leaves nothing in the store.
    VESKO_RETURN_IF_ERROR(st);
    if (stats.max_norm_tf < 0) stats.max_norm_tf = 0;
  }
  // The live documents of the snapshot, counted once for all terms: every
  // internal document, nested ones included, as other searchers may land on
  // any of them (DocCount counts only the roots).
  std::string live_key = "live-doc-count";
  // This key has no zero byte while those from SnapshotKey do, so it cannot collide with a term's
  // entry.
  if (auto kept = std::static_pointer_cast<const std::uint64_t>(cache->SnapshotCached(live_key))) {
    stats.live_docs = *kept;
  } else {
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::DocIDReader> all, index_reader_->DocIDReaderAll());
    std::uint64_t n = 0;
    vesko::Status st = vesko::Ok();
    for (;;) {
      auto id = all->Next();
      if (!id) {
        st = vesko::Fail(std::move(id).error());
        break;
      }
      // An empty ID marks the end of the documents.
      if (id->empty()) break;
      ++n;
    }
    (void)all->Close();
    VESKO_RETURN_IF_ERROR(st);
    stats.live_docs = n;
    cache->SnapshotCache(live_key, std::make_shared<const std::uint64_t>(n), live_key.size() + sizeof(n));
  }
  // Stored only after both the postings and the live documents were read in full, so a kept entry
  // is complete.
  cache->SnapshotCache(key, std::make_shared<const PostingStats>(stats), key.size() + sizeof(stats));
  return stats;
}

vesko::Status TermSearcher::Close() {
  // Closing twice would close the postings reader twice.
  if (closed_) return vesko::Ok();
  // Set before the reader is closed, so a failure is reported by the first call and later calls
  // return Ok.
  closed_ = true;
  return reader_->Close();
}

std::size_t TermSearcher::Size() const {
  return sizeof(TermSearcher) + vesko::size::SizeOfPtr + reader_->Size() + tfd_.Size() + scorer_.Size();
}

vesko::Result<std::shared_ptr<korvi::OptimizableContext>> TermSearcher::Optimize(
    std::string_view kind, std::shared_ptr<korvi::OptimizableContext> context) {
  if (auto* o = CapabilityCast<korvi::Optimizable>(reader_.get())) return o->Optimize(kind, std::move(context));
  return std::shared_ptr<korvi::OptimizableContext>();
}

vesko::Result<ScoreMetrics> TFIDFScoreMetrics(korvi::IndexReader& reader) {
  VESKO_ASSIGN_OR_RETURN(std::uint64_t count, reader.DocCount());
  return ScoreMetrics{count, 0};
}

vesko::Result<ScoreMetrics> BM25ScoreMetrics(const korvi::SearchContext* context, std::string_view field,
                                             korvi::IndexReader& reader) {
  std::uint64_t count = 0;
  std::int64_t cardinality = 0;
  if (context != nullptr && context->bm25_stats) {
    const korvi::BM25Stats& stats = *context->bm25_stats;
    // The gathered count is a floating-point number: 4.7 becomes 4, and anything not above zero
    // becomes 0 instead of being cast to an unsigned type.
    count = stats.DocCount > 0 ? static_cast<std::uint64_t>(stats.DocCount) : 0;
    auto it = stats.FieldCardinality.find(std::string(field));
    // Gathered statistics without the field are an error, not a field of length zero.
    if (it == stats.FieldCardinality.end()) return vesko::Fail(fmt::format("field stat for bm25 not present {}", field));
    cardinality = it->second;
  } else {
    VESKO_ASSIGN_OR_RETURN(count, reader.DocCount());
    // A reader without this capability leaves the cardinality at 0, and the average then comes out
    // as 0.
    if (auto* bm25 = CapabilityCast<korvi::BM25Reader>(&reader)) {
      VESKO_ASSIGN_OR_RETURN(cardinality, bm25->FieldCardinality(field));
    }
  }
  // No documents: no average (rather than a division by zero).
  if (count == 0) return ScoreMetrics{0, 0};
  // Rounded up to a whole length: 10 over 4 documents is 2.5 and becomes 3.
  const double avg = std::ceil(static_cast<double>(cardinality) / static_cast<double>(count));
  return ScoreMetrics{count, avg};
}

namespace {

vesko::Result<std::unique_ptr<TermSearcher>> FromReader(const korvi::SearchContext* context,
                                                        korvi::IndexReader& index_reader,
                                                        std::unique_ptr<korvi::TermFieldReader> reader,
                                                        std::string_view term, std::string_view field, double boost,
                                                        const SearcherOptions& options,
                                                        std::unique_ptr<korvi::SearchContext> own_context) {
  // Closes the reader on each early exit. It must not be used once the reader has been moved into
  // the searcher below.
  auto fail = [&](vesko::Error err) -> vesko::Result<std::unique_ptr<TermSearcher>> {
    (void)reader->Close();
    return vesko::Fail(std::move(err));
  };
  if (auto st = RecordTermSearcher(context); !st) return fail(std::move(st).error());

  vesko::Result<ScoreMetrics> metrics = ScoreMetrics{};
  if (context != nullptr && context->get_scoring_model && context->get_scoring_model() == korvi::kScoringModelBM25) {
    metrics = BM25ScoreMetrics(context, field, index_reader);
  } else {
    metrics = TFIDFScoreMetrics(index_reader);
  }
  if (!metrics) return fail(std::move(metrics).error());

  // The postings count is taken here, before the next statement moves the reader away.
  scorer::TermQueryScorer scorer(term, std::string(field), boost, metrics->doc_count, reader->Count(),
                                 metrics->avg_field_length, options);
  // The index reader is kept as a plain pointer and so has to outlive the searcher.
  auto searcher =
      std::make_unique<TermSearcher>(&index_reader, std::move(reader), std::move(scorer), std::move(own_context));
  if (options.IncludeTermVectors && options.DeferLocations) searcher->DeferLocationsToHits();
  return searcher;
}

vesko::Result<std::unique_ptr<TermSearcher>> OpenAndBuild(const korvi::SearchContext* context,
                                                          korvi::IndexReader& reader, std::string_view term,
                                                          std::string_view field, double boost,
                                                          const SearcherOptions& options,
                                                          std::unique_ptr<korvi::SearchContext> own_context) {
  // Frequencies and norms serve scoring alone, so the reader is not asked for them when no scores
  // are wanted.
  const bool with_scores = !options.ScoreNone();
  VESKO_ASSIGN_OR_RETURN(
      std::unique_ptr<korvi::TermFieldReader> tfr,
      reader.TermFieldReader(context, term, field, with_scores, with_scores, options.IncludeTermVectors));
  // The context may be the object own_context holds. Moving the owner leaves that object where it
  // is, so the pointer stays valid.
  auto searcher = FromReader(context, reader, std::move(tfr), term, field, boost, options, std::move(own_context));
  if (searcher) (*searcher)->SetBoundReadable();
  return searcher;
}

}  // namespace

vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcher(const korvi::SearchContext* context,
                                                             korvi::IndexReader& reader, std::string_view term,
                                                             std::string_view field, double boost,
                                                             const SearcherOptions& options) {
  // A term query books its reads as term reads unless an enclosing query
  // (numeric, geo) already chose the query type.
  std::unique_ptr<korvi::SearchContext> own;
  if (context != nullptr && !context->query_type) {
    // Works on a copy, so the caller's context keeps its unset query type. The searcher takes
    // ownership of the copy.
    own = std::make_unique<korvi::SearchContext>(*context);
    own->query_type = korvi::SearchQueryType::kTerm;
    context = own.get();
  }
  return OpenAndBuild(context, reader, term, field, boost, options, std::move(own));
}

vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcherBytes(const korvi::SearchContext* context,
                                                                  korvi::IndexReader& reader,
                                                                  std::string_view term, std::string_view field,
                                                                  double boost, const SearcherOptions& options) {
  // The context goes through as it is, so a missing query type stays missing.
  return OpenAndBuild(context, reader, term, field, boost, options, nullptr);
}

vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcherFromReader(
    const korvi::SearchContext* context, korvi::IndexReader& index_reader,
    std::unique_ptr<korvi::TermFieldReader> reader, std::string_view term, std::string_view field, double boost,
    const SearcherOptions& options) {
  // The searcher is not marked as readable again: it gives no TF-IDF bound and answers that its
  // postings may be located.
  return FromReader(context, index_reader, std::move(reader), term, field, boost, options, nullptr);
}

}  // namespace korvi::search::searcher
