// Opening with a changed mapping: the per-field update records are written
// into every snapshot record of the root file and then into the root
// snapshot, before the background tasks start.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/root_rewrite.h"

namespace brenix {
namespace {

// The internal key under which the index object keeps its mapping. The
// changed mapping is stored in the same transaction as the update records,
// so that no record ever pairs the records with the mapping they replace
// (a later open without the changed mapping would otherwise map new
// documents with the fields the update removed).
constexpr std::string_view kStoredMappingKey = "_mapping";

// `into` gains the flags of `changes`; records are copied, never shared
// with the caller's map.
void OrInto(UpdatedFields& into, const UpdatedFields& changes) {
  for (const auto& [name, info] : changes) {
    if (!info) continue;
    auto& slot = into[name];
    auto merged = std::make_shared<korvi::UpdateFieldInfo>(slot ? *slot : korvi::UpdateFieldInfo{});
    merged->Deleted = merged->Deleted || info->Deleted;
    merged->Store = merged->Store || info->Store;
    merged->Index = merged->Index || info->Index;
    merged->DocValues = merged->DocValues || info->DocValues;
    slot = std::move(merged);
  }
}

}  // namespace

vesko::Status Brenix::OpenMeta() {
  std::lock_guard life(lifecycle_mu_);
  if (closed_) return vesko::Fail(segment::ErrIndexClosed);
  if (opened_) return vesko::Ok();
  return OpenRootFileLocked();
}

vesko::Status Brenix::UpdateSkorn(const UpdatedFields& changes, std::string_view mapping) {
  if (!root_skorn_) return vesko::Ok();  // an index in memory has no root file
  const std::string root_path = path_ + "/" + std::string(kRootFileName);
  SkornRecordRewrite rewrite;
  rewrite.fields = [&](const std::optional<std::string>& stored) -> vesko::Result<std::optional<std::string>> {
    UpdatedFields merged;
    if (stored) {
      auto parsed = DecodeUpdatedFields(*stored);
      if (!parsed) {
        return vesko::Fail(vesko::Error::WithCause(
            fmt::format("error reading updated field bytes: {}", parsed.error().text()), parsed.error()));
      }
      merged = std::move(**parsed);
    }
    OrInto(merged, changes);
    return EncodeUpdatedFields(merged);
  };
  if (!mapping.empty()) {
    rewrite.internal = [&](std::uint64_t, InternalMap& internal) {
      internal.insert_or_assign(std::string(kStoredMappingKey), std::string(mapping));
    };
  }
  VESKO_RETURN_IF_ERROR(
      root_skorn_->Update([&](SkornTxImpl& tx) { return RewriteSkornRecords(tx, root_path, rewrite); }));
  return root_skorn_->Sync();
}

vesko::Status Brenix::UpdateFields(
    const std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>>& changes,
    std::string_view mapping) {
  std::lock_guard life(lifecycle_mu_);
  if (closed_) return vesko::Fail(segment::ErrIndexClosed);
  // The root snapshot is changed in place, which only a root that no task
  // and no search reads yet allows.
  if (opened_) return vesko::Fail("fields can only be updated before the index is opened");
  VESKO_RETURN_IF_ERROR(OpenRootFileLocked());

  auto fields = std::make_shared<UpdatedFields>();
  OrInto(*fields, changes);
  VESKO_RETURN_IF_ERROR(UpdateSkorn(*fields, mapping));

  IndexSnapshotPtr root = CurrentSnapshot();
  if (!root) return vesko::Ok();
  root->UpdateFieldsInfo(fields);
  if (!mapping.empty()) {
    auto internal = std::make_shared<InternalMap>(root->Internal());
    internal->insert_or_assign(std::string(kStoredMappingKey), std::string(mapping));
    root->SetInternal(std::move(internal));
  }
  return root->DecRef();
}

}  // namespace brenix
