// The write path: analysis, one new segment per batch, the hand-over to the
// introducer.
#include <algorithm>
#include <atomic>
#include <latch>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/type_cast.h"
#include "korvi/geo/shape.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi_index_api/token_frequencies.h"

namespace brenix {
namespace {

using Clock = std::chrono::steady_clock;

// Work items one batch hands to the shared analysis pool at most.
constexpr std::size_t kAnalysisItemsPerBatch = 4;

// After a batch whose documents came to this many bytes, the memory its
// analysis and segment build freed is handed back to the system: one large
// page would otherwise leave the process at its peak for good.
constexpr std::uint64_t kReleaseMemoryAfterBytes = std::uint64_t{8} << 20;
// A stream of such batches hands it back at most this often: each hand-back
// walks every arena, flushes the other cores' page tables and makes the
// next batch fault its pages in again, which cost a third of the server's
// CPU when every batch of a bulk import did it. Between two hand-backs the
// heap is reused, so it stays near one batch's peak.
constexpr std::chrono::milliseconds kReleaseMemoryEvery{1000};

// Frees what the analysis of a document left in its fields: once the
// batch's segment is built nothing reads it.
void ReleaseAnalysis(korvi::Document& doc) {
  auto release = [](korvi::Field& field) {
    if (korvi::TokenFrequencies* freq = field.AnalyzedTokenFrequencies(); freq != nullptr) {
      *freq = korvi::TokenFrequencies();
    }
  };
  doc.VisitComposite([&](korvi::CompositeField& c) { release(c); });
  doc.VisitFields([&](korvi::Field& f) { release(f); });
  if (auto* nested = dynamic_cast<korvi::NestedDocument*>(&doc)) {
    nested->VisitNestedDocuments([](korvi::Document& child) { ReleaseAnalysis(child); });
  }
}

}  // namespace

void Brenix::Analyze(korvi::Document& document) { AnalyzeDocument(document); }

vesko::Status Brenix::LoadSpatialAnalyzerPlugin(const std::string& type) {
  auto plugin = korvi::geo::GetSpatialAnalyzerPlugin(type);
  if (!plugin) return vesko::Fail(fmt::format("unsupported spatial plugin type: {}", type));
  shared_->spatial_plugin = std::move(plugin);
  return vesko::Ok();
}

void Brenix::SetSpatialAnalyzerPlugin(korvi::Field& field) {
  if (!seg_plugin_) return;
  if (auto* spatial = dynamic_cast<korvi::TokenizableSpatialField*>(&field)) {
    spatial->SetSpatialAnalyzerPlugin(shared_->spatial_plugin);
  }
}

void Brenix::AnalyzeDocument(korvi::Document& doc) {
  const bool composite = doc.HasComposite();
  doc.VisitFields([&](korvi::Field& field) {
    if (!field.Options().IsIndexed()) return;
    SetSpatialAnalyzerPlugin(field);
    field.Analyze();
    if (!composite || field.Name() == "_id") return;
    korvi::TokenFrequencies none;
    korvi::TokenFrequencies* freq = field.AnalyzedTokenFrequencies();
    korvi::TokenFrequencies& f = freq != nullptr ? *freq : none;
    const std::int64_t length = field.AnalyzedLength();
    doc.VisitComposite([&](korvi::CompositeField& c) { c.Compose(field.Name(), length, f); });
    if (auto* shape = vesko::CastIfKind<korvi::GeoShapeField>(&field)) {
      // The whole encoded shape as one token, so "_all" can find the shape.
      const std::string_view encoded = shape->EncodedShape();
      korvi::TokenFrequencies one;
      auto block = korvi::TokenLocationBlock::Make(1, {});
      korvi::TokenLocation& loc = block->locations()[0];
      loc.Start = 0;
      loc.End = static_cast<std::int64_t>(encoded.size());
      loc.Position = 1;
      auto [entry, added] = one.Insert(encoded);
      (void)added;
      entry->Locations.push_back(&loc);
      one.AdoptLocations(std::move(block));
      doc.VisitComposite([&](korvi::CompositeField& c) { c.Compose(field.Name(), 1, one); });
    }
  });
  if (auto* nested = dynamic_cast<korvi::NestedDocument*>(&doc)) {
    nested->VisitNestedDocuments([&](korvi::Document& child) {
      child.AddIDField();
      AnalyzeDocument(child);
    });
  }
}

vesko::Status Brenix::Batch(korvi::Batch& batch) {
  const auto start = Clock::now();
  FireEvent(EventKind::kBatchBegin, std::chrono::nanoseconds(0));
  struct Done {
    Brenix* b;
    Clock::time_point start;
    ~Done() { b->FireEvent(EventKind::kBatchDone, Clock::now() - start); }
  } done{this, start};

  if (read_only_) return vesko::Fail(ErrReadOnly);

  std::uint64_t num_updates = 0;
  std::uint64_t num_deletes = 0;
  std::uint64_t plain_text = 0;
  std::vector<std::string> ids;
  ids.reserve(batch.IndexOps.size());
  std::vector<korvi::Document*> pending;
  for (auto& [id, doc] : batch.IndexOps) {
    if (doc) {
      doc->AddIDField();
      plain_text += doc->NumPlainTextBytes();
      ++num_updates;
      pending.push_back(doc.get());
    } else {
      ++num_deletes;
    }
    ids.push_back(id);
  }

  // Analysis runs on the process-wide pool (or here without one); documents
  // are listed in the order their analyses finish.
  std::vector<korvi::Document*> analysed;
  analysed.reserve(pending.size());
  std::uint64_t analysis_total = 0;
  vesko::Status queue_status = vesko::Ok();
  auto& is = shared_->istats;
  auto account = [&](korvi::Document* doc) {
    const std::uint64_t size = doc->Size();
    if (doc->Indexed()) Inc(stats().TotMutationsFiltered);
    Add(is.analysisBytesAdded, size);
    analysis_total += size;
    analysed.push_back(doc);
  };
  if (!pending.empty()) {
    if (analysis_queue_ != nullptr) {
      // A few work items share the documents through one counter: each
      // analyses documents until none is left, so the documents still spread
      // over the pool while the batch pays for only a few hand-overs to it.
      const std::size_t items = std::min(pending.size(), kAnalysisItemsPerBatch);
      std::mutex mu;
      std::atomic<std::size_t> next{0};
      std::latch latch(static_cast<std::ptrdiff_t>(items));
      for (std::size_t i = 0; i < items; ++i) {
        auto queued = analysis_queue_->Queue([this, &pending, &next, &mu, &latch, &account] {
          for (std::size_t d; (d = next.fetch_add(1, std::memory_order_relaxed)) < pending.size();) {
            korvi::Document* doc = pending[d];
            AnalyzeDocument(*doc);
            std::lock_guard lock(mu);
            account(doc);
          }
          latch.count_down();  // the last touch of the batch's state
        });
        if (!queued) {
          latch.count_down(static_cast<std::ptrdiff_t>(items - i));
          queue_status = vesko::FailWrap("analysis", queued.error());
          break;
        }
      }
      latch.wait();
    } else {
      for (korvi::Document* doc : pending) {
        AnalyzeDocument(*doc);
        account(doc);
      }
    }
  }
  Add(stats().TotAnalysisTime, Nanos(Clock::now() - start));
  struct Release {
    std::atomic<std::uint64_t>& removed;
    const std::uint64_t& total;
    ~Release() { Add(removed, total); }
  } release{is.analysisBytesRemoved, analysis_total};
  if (!queue_status) {
    Inc(stats().TotOnErrors);
    return queue_status;
  }

  const auto index_start = Clock::now();
  NewSegment seg;
  if (num_updates > 0) {
    VESKO_ASSIGN_OR_RETURN(seg, seg_plugin_->NewUsing(analysed, segment_config_));
    Add(stats().TotBytesWrittenAtIndexTime, seg.segment->BytesWritten());
    Add(is.newSegBufBytesAdded, seg.size);
  } else {
    Inc(stats().TotBatchesEmpty);
  }

  bool applied = false;
  vesko::Status result =
      PrepareSegment(seg.segment, std::move(ids), batch.InternalOps, batch.PersistedCallback(), &applied, analysed);
  if (!result) {
    Inc(stats().TotOnErrors);
    if (!applied && seg.segment) (void)seg.segment->Close();
  } else {
    Add(stats().TotUpdates, num_updates);
    Add(stats().TotDeletes, num_deletes);
    Inc(stats().TotBatches);
    Add(stats().TotIndexedPlainTextBytes, plain_text);
  }
  Add(is.newSegBufBytesRemoved, seg.size);
  Add(stats().TotIndexTime, Nanos(Clock::now() - index_start));
  if (analysis_total >= kReleaseMemoryAfterBytes) {
    seg = NewSegment();  // the batch's own reference to its segment
    vesko::ReleaseFreeHeapMemoryAtMostEvery(kReleaseMemoryEvery);
  }
  return result;
}

vesko::Status Brenix::PrepareSegment(SegmentPtr segment, std::vector<std::string> ids,
                                     const std::unordered_map<std::string, std::optional<std::string>>& internal,
                                     korvi::BatchCallback callback, bool* applied,
                                     const std::vector<korvi::Document*>& analysed) {
  auto intro = std::make_shared<SegmentIntroduction>();
  intro->id = NextSegmentID();
  intro->data = std::move(segment);
  intro->ids = std::move(ids);
  intro->internal = &internal;
  if (!unsafe_batch_) intro->persisted = std::make_shared<StatusCompletion>();
  // An index in memory has no persister to answer the callback later; it is
  // answered once the batch is applied (below).
  const bool in_memory = path_.empty();
  if (!in_memory) intro->persisted_callback = callback;

  {
    // Deletions are looked up ahead, on the batch's thread, against the
    // root it sees now; the introducer only looks up segments that join the
    // root after this.
    SnapshotRef root(CurrentSnapshot());
    if (root && !intro->ids.empty()) {
      for (const auto& ss : root->Segments()) {
        VESKO_ASSIGN_OR_RETURN(segment::Bitmap found, ss->Segment()->DocNumbers(intro->ids));
        intro->obsoletes.emplace(ss->Id(), std::move(found));
      }
    }
  }

  const auto sent = Clock::now();
  auto applied_c = intro->applied;
  auto persisted_c = intro->persisted;
  VESKO_RETURN_IF_ERROR(Send(std::move(intro)));
  VESKO_RETURN_IF_ERROR(applied_c->Wait());
  *applied = true;
  // The documents' analyses are freed while the persister makes the batch
  // durable, rather than by the caller after the wait.
  for (korvi::Document* doc : analysed) ReleaseAnalysis(*doc);
  vesko::Status result = vesko::Ok();
  if (persisted_c) result = persisted_c->Wait();
  // Readers see the batch from here on, and a later pass of the persister
  // makes it durable: the caller must not take it for one that was refused.
  if (!result) {
    result = vesko::Fail(vesko::Error::WithSentinel("batch applied; not yet durable: " + result.error().text(),
                                                     korvi::ErrBatchNotDurable, result.error()));
  }
  if (in_memory && callback) callback(vesko::Ok());

  const std::uint64_t took = Nanos(Clock::now() - sent);
  Add(stats().TotBatchIntroTime, took);
  StoreMax(stats().MaxBatchIntroTime, took);
  return result;
}

vesko::Status Brenix::Update(std::shared_ptr<korvi::Document> document) {
  korvi::Batch b;
  b.Update(std::move(document));
  return Batch(b);
}

vesko::Status Brenix::Delete(std::string_view id) {
  korvi::Batch b;
  b.Delete(id);
  return Batch(b);
}

vesko::Status Brenix::SetInternal(std::string_view key, std::string_view value) {
  korvi::Batch b;
  b.SetInternal(key, value);
  return Batch(b);
}

vesko::Status Brenix::DeleteInternal(std::string_view key) {
  korvi::Batch b;
  b.DeleteInternal(key);
  return Batch(b);
}

}  // namespace brenix
