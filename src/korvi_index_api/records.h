// The small records that cross the contract between the engine and its index
// types: postings, term vectors, dictionary entries and the records of the
// optional reader capabilities.
#ifndef KORVI_INDEX_API_RECORDS_H_
#define KORVI_INDEX_API_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvi_index_api/internal_id.h"

namespace korvi {

// One occurrence of a term, as a postings cursor reports it.
struct TermFieldVector {
  // The field the occurrence lies in; for a composite field, the source field.
  std::string Field;
  // Positions inside nested arrays of the source record; empty for a plain value.
  std::vector<std::uint64_t> ArrayPositions;
  std::uint64_t Pos = 0;  // token position, from 1
  std::uint64_t Start = 0;  // byte offsets in the field's text, end exclusive
  std::uint64_t End = 0;

  std::size_t Size() const;
};

// An occurrence reduced to its position and byte offsets, for walks that
// compare the positions of terms in one field outside arrays (phrases).
struct TermPosition {
  std::uint64_t Pos = 0;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
};

// One posting handed out by a TermFieldReader. Which members are filled
// depends on how the reader was opened (frequencies, norms, term vectors).
class TermVectorDecoder;

// The undecoded locations of one posting. Decoder and Stable bytes stay
// valid while the snapshot that read them is open; bytes that are not
// Stable only until the reader moves.
struct PendingTermVectors {
  const TermVectorDecoder* Decoder = nullptr;
  std::string_view Bytes;
  bool Stable = false;
};

struct TermFieldDoc {
  std::string Term;
  IndexInternalID ID;
  std::uint64_t Freq = 0;
  double Norm = 0;
  std::vector<TermFieldVector> Vectors;
  // Set by a reader that hands the undecoded locations out with the
  // posting: what TermFieldReader::PendingVectors answers, at hand without
  // asking the reader, valid until the reader moves.
  const PendingTermVectors* Pending = nullptr;

  // Empties every member for reuse, keeping the storage of Term and Vectors.
  void Reset() {
    Term.clear();
    ID.Reset();
    Freq = 0;
    Norm = 0;
    Vectors.clear();
    Pending = nullptr;
  }
  std::size_t Size() const;
};

// One term of a field dictionary.
struct DictEntry {
  std::string Term;
  std::uint64_t Count = 0;        // documents holding the term
  std::uint8_t EditDistance = 0;  // filled only by fuzzy dictionaries
};

// One hit of a version-2 geo-shape field reader.
struct GeoShapeV2FieldDoc {
  IndexInternalID ID;
  void Reset() { ID.Reset(); }
  std::size_t Size() const;
};

// A term and how often it occurs ("term", "frequency").
struct TermFreq {
  std::string Term;
  std::uint64_t Frequency = 0;
};

// ("index", "centroid", "cardinality").
struct CentroidCardinality {
  std::string Index;
  std::vector<float> Centroid;
  std::uint64_t Cardinality = 0;
};

// How a field's mapping changes in place.
struct UpdateFieldInfo {
  bool Deleted = false;
  bool Store = false;
  bool Index = false;
  bool DocValues = false;
};

// One key of a synonym thesaurus.
struct ThesaurusEntry {
  std::string Term;
};

// The scoring model names an index accepts.
inline constexpr std::string_view kScoringModelBM25 = "bm25";
inline constexpr std::string_view kScoringModelTFIDF = "tf-idf";
// Whether `name` is one of the accepted scoring model names.
bool IsSupportedScoringModel(std::string_view name);

}  // namespace korvi

#endif  // KORVI_INDEX_API_RECORDS_H_
