// Loading the stored document of a hit by its internal number: the hit
// already holds it, so the search of the id's term in every segment that
// IndexReader::Document makes is not needed.
#ifndef KORVI_INDEX_API_DOCUMENT_AT_H_
#define KORVI_INDEX_API_DOCUMENT_AT_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/internal_id.h"

namespace korvi {

// Offered by readers alongside IndexReader.
class IndexReaderDocumentAt {
 public:
  virtual ~IndexReaderDocumentAt() = default;
  // What IndexReader::Document(`id`) gives, read at `internal`, the number
  // the same reader gave the live document `id`. When `internal` holds
  // another document (or none), `id` is looked up as Document does.
  virtual vesko::Result<std::unique_ptr<korvi::Document>> DocumentAt(IndexInternalID internal,
                                                                     std::string_view id) = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_DOCUMENT_AT_H_
