/*
 * Reads stored records, document ids and per-field values out of a snapshot made of segments. A
 * stored-document read tries the caller's document number first and falls back to a search of the
 * "_id" postings; either way VisitAtLocal streams the record into a sink, which SnapshotDocumentAt
 * uses to build a document. The doc-value reader instead makes a plan when a visit enters a
 * segment and reuses it for the following hits there, combining the segment's doc values with its
 * term cache. Both halves consult the snapshot's field updates and leave out what those hide.
 */
#include "korvi/index/brenix/snapshot_docvalues.h"

#include <algorithm>
#include <future>

#include "korvi/document/document.h"
#include "korvi/document/geo.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_tfr.h"

namespace brenix {

namespace {

// The first live posting of `id` in "_id"; the reader is closed on every
// way out.
vesko::Result<korvi::IndexInternalID> FirstIDPosting(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                     std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(auto r, SnapshotTermFieldReader::Open(snapshot, nullptr, id, "_id", false, false, false));
  korvi::TermFieldDoc rec;
  auto p = r->Next(&rec);
  (void)r->Close();
  // The result is looked at only after the reader was closed, so a failed read closes it too. A
  // null posting means no match and becomes the empty id, which SnapshotVisitDocumentAt tests for.
  if (!p) return vesko::Fail(p.error());
  if (*p == nullptr) return korvi::IndexInternalID();
  return rec.ID;
}

// Null both when the snapshot has no updates and when this field has none. The pointer is borrowed
// from the snapshot's map and must not outlive it.
const korvi::UpdateFieldInfo* UpdateOf(const IndexSnapshot& s, std::string_view field) {
  const auto& u = s.GetUpdatedFields();
  if (!u || u->empty()) return nullptr;
  auto it = u->find(std::string(field));
  return it == u->end() ? nullptr : it->second.get();
}

}  // namespace

vesko::Result<korvi::IndexInternalID> SnapshotInternalID(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                         std::string_view id) {
  return FirstIDPosting(snapshot, id);
}

namespace {

using FieldFilter = korvi::IndexReaderDocumentAt::FieldFilter;
using StoredFieldSink = korvi::IndexReaderDocumentAt::StoredFieldSink;

// Hands the stored fields of the record at (`seg`, `local`) that `keep`
// accepts and no field update hides to `sink`, in stored order, and adds the
// bytes of every stored value to `*bytes`. With `check_id`, a record whose
// stored id is not `id` (or that stores none) gives false: what `sink` got
// is another document's.
vesko::Result<bool> VisitAtLocal(const IndexSnapshot& s, std::size_t seg, std::uint64_t local, std::string_view id,
                                 bool check_id, FieldFilter keep, StoredFieldSink sink, std::uint64_t* bytes) {
  bool other = false;
  bool seen_id = false;
  VESKO_RETURN_IF_ERROR(s.Segments()[seg]->VisitDocument(
      local, [&](std::string_view name, std::uint8_t type, std::string_view value,
                 std::span<const std::uint64_t> array_positions) {
        if (name == "_id") {
          seen_id = true;
          // Without `check_id` this stays false and the whole record is visited. With it, a
          // mismatch ends the visit early, yet fields stored ahead of "_id" may already have
          // reached the sink.
          other = check_id && value != id;
          return !other;
        }
        *bytes += value.size();
        // Tested after the size was added, so hidden and unwanted values still count towards the
        // bytes. An update with only Index or DocValues set does not hide the stored value.
        if (const auto* u = UpdateOf(s, name); u != nullptr && (u->Deleted || u->Store)) return true;
        if (!keep(name)) return true;
        sink(name, type, value, array_positions);
        return true;
      }));
  return !(check_id && (other || !seen_id));
}

// The field a stored value is rebuilt as; null for kinds this system does
// not rebuild.
std::unique_ptr<korvi::Field> StoredField(std::string_view name, std::uint8_t type, std::string_view value,
                                          std::span<const std::uint64_t> array_positions) {
  std::vector<std::uint64_t> ap(array_positions.begin(), array_positions.end());
  std::string n(name);
  std::string v(value);
  namespace d = korvi::document;
  switch (type) {
    case 't': return d::TextField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 'n': return d::NumericField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 'd': return d::DateTimeField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 'b': return d::BooleanField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 'i': return d::IPField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 'g': return d::GeoPointField::FromStored(std::move(n), std::move(ap), std::move(v));
    case 's': return d::GeoShapeField::FromStored(std::move(n), std::move(ap), std::move(v));
    default: return nullptr;
  }
}

}  // namespace

vesko::Result<std::optional<std::uint64_t>> SnapshotVisitDocumentAt(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                    korvi::IndexInternalID internal,
                                                                    std::string_view id, FieldFilter keep,
                                                                    StoredFieldSink sink,
                                                                    vesko::FunctionRef<void()> restart) {
  const IndexSnapshot& s = *snapshot;
  std::uint64_t bytes = 0;
  // An empty number goes straight to the lookup by id, as does one that is out of range or
  // deleted. Nothing has reached the sink in those cases, so they need no restart.
  if (!internal.empty()) {
    const auto [seg, local] = s.SegmentIndexAndLocalDocNumFromGlobal(internal.Value());
    // A deleted document keeps its stored record: the number must be live.
    if (seg < s.Segments().size() && local < s.Segments()[seg]->Segment()->Count()) {
      const segment::Bitmap* deleted = s.Segments()[seg]->Deleted();
      if (deleted == nullptr || !deleted->contains(static_cast<std::uint32_t>(local))) {
        VESKO_ASSIGN_OR_RETURN(const bool same, VisitAtLocal(s, seg, local, id, true, keep, sink, &bytes));
        if (same) return bytes;
        // The sink may already hold fields of the wrong document. Its state and the byte count
        // must both start over: 40 bytes of the wrong record and 70 of the right one would
        // otherwise be reported as 110.
        restart();
        bytes = 0;
      }
    }
  }
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID iid, FirstIDPosting(snapshot, id));
  if (iid.empty()) return std::nullopt;
  const auto [seg, local] = s.SegmentIndexAndLocalDocNumFromGlobal(iid.Value());
  // The posting was found by this very id, so the stored id is not compared again.
  VESKO_RETURN_IF_ERROR(VisitAtLocal(s, seg, local, id, false, keep, sink, &bytes));
  return bytes;
}

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocumentAt(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                   korvi::IndexInternalID internal,
                                                                   std::string_view id, FieldFilter keep) {
  auto doc = std::make_unique<korvi::document::Document>(std::string(id));
  // Both callbacks capture `doc` by reference, so after a restart the fields land in the fresh
  // document and not in the discarded one.
  VESKO_ASSIGN_OR_RETURN(
      const std::optional<std::uint64_t> bytes,
      SnapshotVisitDocumentAt(
          snapshot, internal, id, keep,
          [&](std::string_view name, std::uint8_t type, std::string_view value,
              std::span<const std::uint64_t> array_positions) {
            // Kinds that StoredField does not rebuild come back null and are dropped here, though
            // their bytes stay in the total.
            if (auto field = StoredField(name, type, value, array_positions)) doc->AddField(std::move(field));
          },
          [&] { doc = std::make_unique<korvi::document::Document>(std::string(id)); }));
  if (!bytes) return std::unique_ptr<korvi::Document>();
  doc->AddStoredFieldsBytes(*bytes);
  return std::unique_ptr<korvi::Document>(std::move(doc));
}

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocument(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                 std::string_view id) {
  return SnapshotDocumentAt(snapshot, korvi::IndexInternalID(), id, [](std::string_view) { return true; });
}

// Splits fields_ between the segment's doc values and its term cache. With "a" and "b" requested
// and doc values only for "a", the cache gets "b" and the doc-value request names both. If an
// update then hides just the doc values of "a", the cache gets both, the request shrinks to "b",
// and with no other doc-value field in the segment its doc values are not visited.
vesko::Status SnapshotDocValueReader::EnterSegment(std::size_t seg) {
  const IndexSnapshot& s = *snapshot_;
  curr_segment_ = static_cast<std::int64_t>(seg);
  // Banks the count of the segment being left before zeroing it, so that BytesRead, the sum of the
  // two, does not drop on a change of segment.
  total_bytes_read_ += bytes_read_;
  bytes_read_ = 0;
  curr_cached_fields_.reset();
  curr_dvv_ = nullptr;
  curr_has_dv_fields_ = false;
  segment::Segment& segm = *s.Segments()[seg]->Segment();
  auto* dvv = dynamic_cast<segment::DocValueVisitable*>(&segm);
  const auto& updated = s.GetUpdatedFields();
  const bool any_updates = updated && !updated->empty();

  std::vector<std::string> dv_fields;
  if (dvv != nullptr) {
    auto f = dvv->VisitableDocValueFields();
    if (!f) {
      // Forgets the segment again, so the next visit repeats the setup and does not dereference
      // the cached list that was reset above.
      curr_segment_ = -1;
      return vesko::Fail(f.error());
    }
    dv_fields = std::move(*f);
    if (any_updates) {
      std::erase_if(dv_fields, [&](const std::string& name) {
        const auto* u = UpdateOf(s, name);
        return u != nullptr && (u->DocValues || u->Deleted);
      });
    }
  }
  std::vector<std::string> cached;
  for (const auto& f : fields_) {
    if (std::find(dv_fields.begin(), dv_fields.end(), f) == dv_fields.end()) cached.push_back(f);
  }
  if (any_updates) {
    std::erase_if(cached, [&](const std::string& name) {
      const auto* u = UpdateOf(s, name);
      // The cache is filtered by Index and the doc values by DocValues, so a field whose doc
      // values alone are hidden can still be served from the cache.
      return u != nullptr && (u->Index || u->Deleted);
    });
  }
  curr_dv_request_ = fields_;
  if (any_updates) {
    std::erase_if(curr_dv_request_, [&](const std::string& name) {
      const auto* u = UpdateOf(s, name);
      return u != nullptr && (u->DocValues || u->Deleted);
    });
  }
  curr_dvv_ = dvv;
  curr_has_dv_fields_ = !dv_fields.empty() && !curr_dv_request_.empty();
  curr_cached_fields_ = std::move(cached);
  return vesko::Ok();
}

vesko::Status SnapshotDocValueReader::VisitDocValues(korvi::IndexInternalID id, korvi::DocValueVisitor visitor) {
  const IndexSnapshot& s = *snapshot_;
  const auto [seg, local] = s.SegmentIndexAndLocalDocNumFromGlobal(id.Value());
  // A number beyond the last segment gives no values and no error.
  if (seg >= s.Segments().size()) return vesko::Ok();
  // Hits arrive segment after segment: what a segment offers is worked out
  // when the first hit of it comes, not for every hit.
  if (static_cast<std::int64_t>(seg) != curr_segment_) VESKO_RETURN_IF_ERROR(EnterSegment(seg));
  const SegmentSnapshot& ss = *s.Segments()[seg];

  // Drops the plan together with the visit state, so the next call enters the segment afresh even
  // when it is the same one.
  auto fail = [&](vesko::Error e) {
    curr_segment_ = -1;
    curr_cached_fields_.reset();
    dvs_.reset();
    return vesko::Status(std::unexpected(std::move(e)));
  };

  const std::vector<std::string>& cached = *curr_cached_fields_;
  std::future<vesko::Status> prepared;
  // Fields the cache lacks are prepared on another thread while this one visits the doc values.
  // The task holds references to `cached`, the cache and the segment, so it must finish before any
  // of them goes away.
  if (!cached.empty() && !ss.Cache()->HasFields(cached)) {
    prepared = std::async(std::launch::async, [&cache = *ss.Cache(), &cached, &segm = *ss.Segment()] {
      return cache.PrepareFields(cached, segm);
    });
  }
  if (curr_has_dv_fields_) {
    // The visit state is handed over and comes back in the result for the next hit to reuse. After
    // an error the next call starts without one.
    auto st = curr_dvv_->VisitDocValues(local, curr_dv_request_, visitor, std::move(dvs_));
    if (!st) {
      // Waits for the task before fail() destroys the list it reads; the task's own result gives
      // way to the doc-value error.
      if (prepared.valid()) (void)prepared.get();
      return fail(st.error());
    }
    dvs_ = std::move(*st);
  }
  if (prepared.valid()) {
    // Collected before the cache is read below, so a failed preparation is returned as an error
    // and VisitDoc is not reached.
    auto st = prepared.get();
    if (!st) return fail(st.error());
  }
  // Waits for fields another visitor is still preparing.
  if (!cached.empty()) ss.Cache()->VisitDoc(local, cached, visitor);
  if (dvs_) bytes_read_ = dvs_->BytesRead();
  return vesko::Ok();
}

}  // namespace brenix
