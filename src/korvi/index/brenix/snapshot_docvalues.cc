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
  if (!p) return vesko::Fail(p.error());
  if (*p == nullptr) return korvi::IndexInternalID();
  return rec.ID;
}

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

// The document at (`seg`, `local`), made with `id` and the stored fields
// `keep` accepts. With `check_id`, a record whose stored id is not `id` (or
// that stores none) gives null instead, for the caller to look `id` up.
vesko::Result<std::unique_ptr<korvi::Document>> DocumentAtLocal(const IndexSnapshot& s, std::size_t seg,
                                                                std::uint64_t local, std::string_view id,
                                                                bool check_id, FieldFilter keep) {
  auto doc = std::make_unique<korvi::document::Document>(std::string(id));
  bool other = false;
  bool seen_id = false;
  VESKO_RETURN_IF_ERROR(s.Segments()[seg]->VisitDocument(
      local, [&](std::string_view name, std::uint8_t type, std::string_view value,
                 std::span<const std::uint64_t> array_positions) {
        if (name == "_id") {
          seen_id = true;
          other = check_id && value != id;
          return !other;
        }
        doc->AddStoredFieldsBytes(value.size());
        if (const auto* u = UpdateOf(s, name); u != nullptr && (u->Deleted || u->Store)) return true;
        if (!keep(name)) return true;
        std::vector<std::uint64_t> ap(array_positions.begin(), array_positions.end());
        std::string n(name);
        std::string v(value);
        namespace d = korvi::document;
        switch (type) {
          case 't':
            doc->AddField(d::TextField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 'n':
            doc->AddField(d::NumericField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 'd':
            doc->AddField(d::DateTimeField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 'b':
            doc->AddField(d::BooleanField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 'i':
            doc->AddField(d::IPField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 'g':
            doc->AddField(d::GeoPointField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          case 's':
            doc->AddField(d::GeoShapeField::FromStored(std::move(n), std::move(ap), std::move(v)));
            break;
          default:  // kinds this system does not rebuild from stored values
            break;
        }
        return true;
      }));
  if (check_id && (other || !seen_id)) return std::unique_ptr<korvi::Document>();
  return std::unique_ptr<korvi::Document>(std::move(doc));
}

}  // namespace

namespace {

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocumentFields(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                       std::string_view id, FieldFilter keep) {
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID iid, FirstIDPosting(snapshot, id));
  if (iid.empty()) return std::unique_ptr<korvi::Document>();
  const auto [seg, local] = snapshot->SegmentIndexAndLocalDocNumFromGlobal(iid.Value());
  return DocumentAtLocal(*snapshot, seg, local, id, false, keep);
}

}  // namespace

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocument(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                 std::string_view id) {
  return SnapshotDocumentFields(snapshot, id, [](std::string_view) { return true; });
}

vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocumentAt(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                   korvi::IndexInternalID internal,
                                                                   std::string_view id, FieldFilter keep) {
  const IndexSnapshot& s = *snapshot;
  if (!internal.empty()) {
    const auto [seg, local] = s.SegmentIndexAndLocalDocNumFromGlobal(internal.Value());
    // A deleted document keeps its stored record: the number must be live.
    if (seg < s.Segments().size() && local < s.Segments()[seg]->Segment()->Count()) {
      const segment::Bitmap* deleted = s.Segments()[seg]->Deleted();
      if (deleted == nullptr || !deleted->contains(static_cast<std::uint32_t>(local))) {
        VESKO_ASSIGN_OR_RETURN(auto doc, DocumentAtLocal(s, seg, local, id, true, keep));
        if (doc) return doc;
      }
    }
  }
  return SnapshotDocumentFields(snapshot, id, keep);
}

vesko::Status SnapshotDocValueReader::EnterSegment(std::size_t seg) {
  const IndexSnapshot& s = *snapshot_;
  curr_segment_ = static_cast<std::int64_t>(seg);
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
  if (seg >= s.Segments().size()) return vesko::Ok();
  // Hits arrive segment after segment: what a segment offers is worked out
  // when the first hit of it comes, not for every hit.
  if (static_cast<std::int64_t>(seg) != curr_segment_) VESKO_RETURN_IF_ERROR(EnterSegment(seg));
  const SegmentSnapshot& ss = *s.Segments()[seg];

  auto fail = [&](vesko::Error e) {
    curr_segment_ = -1;
    curr_cached_fields_.reset();
    dvs_.reset();
    return vesko::Status(std::unexpected(std::move(e)));
  };

  const std::vector<std::string>& cached = *curr_cached_fields_;
  std::future<vesko::Status> prepared;
  if (!cached.empty() && !ss.Cache()->HasFields(cached)) {
    prepared = std::async(std::launch::async, [&cache = *ss.Cache(), &cached, &segm = *ss.Segment()] {
      return cache.PrepareFields(cached, segm);
    });
  }
  if (curr_has_dv_fields_) {
    auto st = curr_dvv_->VisitDocValues(local, curr_dv_request_, visitor, std::move(dvs_));
    if (!st) {
      if (prepared.valid()) (void)prepared.get();
      return fail(st.error());
    }
    dvs_ = std::move(*st);
  }
  if (prepared.valid()) {
    auto st = prepared.get();
    if (!st) return fail(st.error());
  }
  // Waits for fields another visitor is still preparing.
  if (!cached.empty()) ss.Cache()->VisitDoc(local, cached, visitor);
  if (dvs_) bytes_read_ = dvs_->BytesRead();
  return vesko::Ok();
}

}  // namespace brenix
