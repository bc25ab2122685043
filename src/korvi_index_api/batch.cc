/*
 * Collects, merges and prints the pending changes of a batch. Both maps are written with
 * insert_or_assign, so a later call for a key replaces the earlier one, and a null document or an
 * empty optional stays in the map as a delete marker.
 */
#include "korvi_index_api/batch.h"

#include <fmt/format.h>

#include "base/size.h"

namespace korvi {

const vesko::Error ErrBatchNotDurable = vesko::Error::Sentinel("batch applied; not yet durable");

void Batch::Update(std::shared_ptr<Document> document) {
  if (!document) return;
  // The id is copied into a string of its own before the document pointer is moved, since ID()
  // gives only a view.
  std::string id(document->ID());
  IndexOps.insert_or_assign(std::move(id), std::move(document));
}

void Batch::Delete(std::string_view id) { IndexOps.insert_or_assign(std::string(id), nullptr); }

void Batch::SetInternal(std::string_view key, std::string_view value) {
  InternalOps.insert_or_assign(std::string(key), std::optional<std::string>(std::in_place, value));
}

void Batch::DeleteInternal(std::string_view key) { InternalOps.insert_or_assign(std::string(key), std::nullopt); }

void Batch::Reset() {
  IndexOps = {};
  InternalOps = {};
  persisted_callback_ = nullptr;
}

void Batch::Merge(const Batch& other) {
  // Merging a batch into itself would change nothing; returning here keeps the loops from writing
  // to the map they walk.
  if (&other == this) return;
  for (const auto& [id, doc] : other.IndexOps) IndexOps.insert_or_assign(id, doc);
  for (const auto& [key, value] : other.InternalOps) InternalOps.insert_or_assign(key, value);
}

std::size_t Batch::TotalDocSize() const {
  std::size_t n = 0;
  for (const auto& [id, doc] : IndexOps) {
    n += id.size();
    if (doc) n += doc->Size() + vesko::size::SizeOfString;
  }
  return n;
}

std::string Batch::String() const {
  std::string out = fmt::format("Batch ({} ops, {} internal ops)\n", IndexOps.size(), InternalOps.size());
  for (const auto& [id, doc] : IndexOps) {
    out += fmt::format(fmt::runtime(doc ? "\tINDEX - '{}'\n" : "\tDELETE - '{}'\n"), id);
  }
  for (const auto& [key, value] : InternalOps) {
    out += fmt::format(fmt::runtime(value ? "\tSET INTERNAL - '{}'\n" : "\tDELETE INTERNAL - '{}'\n"), key);
  }
  return out;
}

}  // namespace korvi
