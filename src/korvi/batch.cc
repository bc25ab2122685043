/*
 * Turns documents, synonym definitions, deletes and internal values into the operation maps of a
 * korvi::Batch. Index, IndexSynonym and StoreMapped all end in Store, which also keeps the size
 * estimates; IndexAdvanced, Delete and the internal-value calls leave those estimates alone.
 * Checks and mapping come before Store, so a failed call leaves the operations as they were.
 */
#include "korvi/batch.h"

#include <utility>

#include "base/size.h"
#include "korvi/document/document.h"
#include "korvi/errors.h"
#include "korvi/index.h"
#include "korvi/index_impl.h"

namespace korvi {
namespace {

// The estimate of one mapped document: its size, its id and a text header.
std::uint64_t DocSizeEstimate(const korvi::Document& doc) {
  return doc.Size() + doc.ID().size() + vesko::size::SizeOfString;
}

// For a null handle, or one that is not an IndexImpl, the cast gives null and no event is fired.
void FireEvent(IndexHandle* index) {
  if (auto* impl = dynamic_cast<IndexImpl*>(index)) impl->FireIndexEvent();
}

}  // namespace

vesko::Status SynonymDefinition::Validate() const {
  if (Synonyms.empty()) return vesko::Fail("synonym definition must have at least one synonym");
  return vesko::Ok();
}

void WriteBatch::Store(std::shared_ptr<korvi::Document> document) {
  const std::uint64_t size = DocSizeEstimate(*document);
  // The id is copied out first because the next statement moves the document pointer into the map.
  std::string id(document->ID());
  internal_->IndexOps.insert_or_assign(std::move(id), std::move(document));
  last_doc_size_ = size;
  // Replacing a document does not subtract the earlier one: estimates of 100 and then 120 under
  // one id leave the total at 220.
  total_size_ += size;
}

vesko::Status WriteBatch::Index(std::string_view id, const mapping::Value& data) {
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  // Fired before mapping, so a document that then fails to map has still raised the event.
  FireEvent(index_);
  VESKO_ASSIGN_OR_RETURN(auto doc, Map(*index_, id, data));
  Store(std::move(doc));
  return vesko::Ok();
}

vesko::Result<std::shared_ptr<korvi::Document>> WriteBatch::Map(IndexHandle& index, std::string_view id,
                                                                 const mapping::Value& data) {
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  auto mapping = index.Mapping();
  if (!mapping) return vesko::Fail("index has no mapping");
  auto doc = std::make_shared<document::Document>(std::string(id));
  VESKO_RETURN_IF_ERROR(mapping->MapDocument(*doc, data));
  return std::shared_ptr<korvi::Document>(std::move(doc));
}

void WriteBatch::StoreMapped(std::shared_ptr<korvi::Document> document) {
  FireEvent(index_);
  Store(std::move(document));
}

vesko::Status WriteBatch::IndexSynonym(std::string_view id, std::string_view collection,
                                       const SynonymDefinition& definition) {
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  FireEvent(index_);
  auto mapping = index_->Mapping();
  // Tested before the definition, so an index without a mapping gives this error even when the
  // synonyms are missing too.
  if (!mapping) return vesko::Fail(ErrSynonymSearchNotSupported);
  VESKO_RETURN_IF_ERROR(definition.Validate());
  auto doc = std::make_shared<document::Document>(std::string(id));
  VESKO_RETURN_IF_ERROR(mapping->MapSynonymDocument(*doc, collection, definition.Input, definition.Synonyms));
  Store(std::move(doc));
  return vesko::Ok();
}

vesko::Status WriteBatch::IndexAdvanced(std::shared_ptr<korvi::Document> document) {
  if (!document || document->ID().empty()) return vesko::Fail(ErrEmptyID);
  std::string id(document->ID());
  internal_->IndexOps.insert_or_assign(std::move(id), std::move(document));
  return vesko::Ok();
}

void WriteBatch::Delete(std::string_view id) {
  if (id.empty()) return;
  internal_->Delete(id);
}

void WriteBatch::SetInternal(std::string_view key, std::string_view value) { internal_->SetInternal(key, value); }

void WriteBatch::DeleteInternal(std::string_view key) { internal_->DeleteInternal(key); }

std::size_t WriteBatch::Size() const { return internal_->IndexOps.size() + internal_->InternalOps.size(); }

std::string WriteBatch::String() const { return internal_->String(); }

void WriteBatch::Reset() {
  // The new batch has no persisted callback, and references taken earlier from Internal() dangle.
  internal_ = std::make_unique<korvi::Batch>();
  last_doc_size_ = 0;
  total_size_ = 0;
}

void WriteBatch::Merge(const WriteBatch* other) {
  if (other == nullptr || other->internal_ == nullptr) return;
  for (const auto& [id, doc] : other->internal_->IndexOps) internal_->IndexOps.insert_or_assign(id, doc);
  for (const auto& [key, value] : other->internal_->InternalOps) internal_->InternalOps.insert_or_assign(key, value);
  // Zero means that `other` counted no document, for instance because it only deletes; the last
  // size here then stays.
  if (other->last_doc_size_ != 0) last_doc_size_ = other->last_doc_size_;
  // Asked of the merged batch, since adding the two totals would count an id present in both
  // twice.
  total_size_ = internal_->TotalDocSize();
}

void WriteBatch::SetPersistedCallback(korvi::BatchCallback callback) {
  internal_->SetPersistedCallback(std::move(callback));
}

const korvi::BatchCallback& WriteBatch::PersistedCallback() const { return internal_->PersistedCallback(); }

}  // namespace korvi
