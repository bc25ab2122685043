// Loading the stored document of a hit by its internal number: the hit
// already holds it, so the search of the id's term in every segment that
// IndexReader::Document makes is not needed.
#ifndef KORVI_INDEX_API_DOCUMENT_AT_H_
#define KORVI_INDEX_API_DOCUMENT_AT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/internal_id.h"

namespace korvi {

// Offered by readers alongside IndexReader.
class IndexReaderDocumentAt {
 public:
  // Tells by name whether a stored field is wanted.
  using FieldFilter = vesko::FunctionRef<bool(std::string_view name)>;

  virtual ~IndexReaderDocumentAt() = default;
  // What IndexReader::Document(`id`) gives, read at `internal`, the number
  // the same reader gave the live document `id`. When `internal` holds
  // another document (or none), `id` is looked up as Document does.
  vesko::Result<std::unique_ptr<korvi::Document>> DocumentAt(IndexInternalID internal, std::string_view id) {
    return DocumentFieldsAt(internal, id, [](std::string_view) { return true; });
  }
  // The same document holding only the stored fields `keep` accepts: the
  // others are not rebuilt, though StoredFieldsBytes still counts them, so
  // that what a read costs does not depend on what it keeps.
  virtual vesko::Result<std::unique_ptr<korvi::Document>> DocumentFieldsAt(IndexInternalID internal,
                                                                           std::string_view id,
                                                                           FieldFilter keep) = 0;

  // One stored field as the record holds it: its name, its kind ('t' text,
  // 'n' number, 'd' date and time, 'b' boolean, 'i' IP address, 'g' geo
  // point, 's' geo shape, other kinds are not rebuilt), its value bytes and
  // its array positions; the views last for the call only.
  using StoredFieldSink = vesko::FunctionRef<void(std::string_view name, std::uint8_t kind, std::string_view value,
                                                  std::span<const std::uint64_t> array_positions)>;
  // The fields DocumentFieldsAt would rebuild, in the same order, handed to
  // `sink` as stored instead, for a caller that only reads their values and
  // need not build a document for them. `restart` is called when the fields
  // given so far turned out to be another document's, before those of `id`'s
  // own record follow. Gives what the document's StoredFieldsBytes would
  // be, or no value where DocumentFieldsAt gives no document.
  virtual vesko::Result<std::optional<std::uint64_t>> VisitDocumentFieldsAt(IndexInternalID internal,
                                                                            std::string_view id, FieldFilter keep,
                                                                            StoredFieldSink sink,
                                                                            vesko::FunctionRef<void()> restart) = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_DOCUMENT_AT_H_
