/*
 * Estimates the memory the records take, counting string and vector contents by length rather than
 * capacity, and checks scoring model names by exact match.
 */
#include "korvi_index_api/records.h"

#include "base/size.h"

namespace korvi {

std::size_t TermFieldVector::Size() const {
  return sizeof(TermFieldVector) + Field.size() + ArrayPositions.size() * vesko::size::SizeOfUint64;
}

std::size_t TermFieldDoc::Size() const {
  std::size_t n = sizeof(TermFieldDoc) + Term.size();
  // The pointer-sized share per vector comes on top of the record's own full size.
  for (const auto& v : Vectors) n += vesko::size::SizeOfPtr + v.Size();
  return n;
}

std::size_t GeoShapeV2FieldDoc::Size() const { return sizeof(GeoShapeV2FieldDoc); }

bool IsSupportedScoringModel(std::string_view name) {
  return name == kScoringModelBM25 || name == kScoringModelTFIDF;
}

}  // namespace korvi
