// Reading a document's external id into a string the caller keeps: a
// search that compares the ids of many hits reuses one buffer per hit
// instead of receiving a new string for each.
#ifndef KORVI_INDEX_API_EXTERNAL_ID_H_
#define KORVI_INDEX_API_EXTERNAL_ID_H_

#include <string>

#include "base/error.h"
#include "korvi_index_api/internal_id.h"

namespace korvi {

// Offered by readers alongside IndexReader; the result and the errors are
// those of IndexReader::ExternalID.
class IndexReaderExternalIDInto {
 public:
  virtual ~IndexReaderExternalIDInto() = default;
  // Replaces `out` with the external id of `id` (its storage reused).
  virtual vesko::Status ExternalIDInto(IndexInternalID id, std::string& out) = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_EXTERNAL_ID_H_
