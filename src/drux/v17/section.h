// Sections: each registered section writes its own data for every field of a
// segment and reports, per field, the address of that data.
#ifndef DRUX_V17_SECTION_H_
#define DRUX_V17_SECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/writer.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/options.h"

namespace drux::v17 {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Field name to field id plus one (0 never occurs).
using FieldsMap = std::unordered_map<std::string, std::uint16_t, StringHash, std::equal_to<>>;
using FieldsOptionsMap = std::unordered_map<std::string, korvi::FieldIndexingOptions, StringHash, std::equal_to<>>;

// What a segment write hands every section's state before the section sees
// any document: the batch of a new segment, or the field list of a merge.
// A new segment passes `results` and `stats`; a merge passes `num_docs` and
// `fields_same` instead. The maps belong to the writer and outlive the state's
// use of them.
struct SectionWriteState {
  // The batch's documents in segment order; null for a merge.
  const std::vector<korvi::Document*>* results = nullptr;
  FieldsMap* fields_map = nullptr;
  std::vector<std::string>* fields_inv = nullptr;
  FieldsOptionsMap* fields_options = nullptr;
  // Where the conversion counts; null for a merge, which counts itself.
  segment::Stats* stats = nullptr;
  // The merged segment's surviving documents.
  std::uint64_t num_docs = 0;
  std::uint32_t chunk_mode = 0;
  // Whether every merged segment has the same fields in the same order.
  bool fields_same = false;
};

inline constexpr std::uint16_t kEndOfDocument = 0xFFFF;
// The largest number of fields a segment can hold: field ids are 16 bits and
// 0xFFFF marks the end of a document.
inline constexpr std::size_t kMaxFields = 65535;

class SegmentBase;

// What a merge hands every section: the input segments with their deletions
// (null when none), the merged field list, map and options, the number maps
// (all ones marks a deleted document), the surviving document count, the
// output writer and the close signal.
struct SectionMergeArgs {
  std::span<SegmentBase* const> segments;
  std::span<const segment::Bitmap* const> drops;
  const std::vector<std::string>* fields_inv = nullptr;
  const FieldsMap* fields_map = nullptr;
  const FieldsOptionsMap* fields_options = nullptr;
  bool fields_same = false;
  const std::vector<std::vector<std::uint64_t>>* new_doc_nums = nullptr;
  std::uint64_t num_docs = 0;
  std::uint32_t chunk_mode = 0;
  FileWriter* w = nullptr;
  const vesko::CancelToken* close = nullptr;
};

// A section's per-conversion state, reused across batches.
class Resetable {
 public:
  virtual ~Resetable() = default;
  virtual vesko::Status Reset() = 0;
  // Takes the write state of the next batch (a state reused after Reset).
  virtual void Set(const SectionWriteState& state) = 0;
};

// Section type to that section's state.
using SectionStates = std::map<int, std::unique_ptr<Resetable>>;

class Section {
 public:
  virtual ~Section() = default;
  virtual std::uint64_t AddrForField(SectionStates& states, int field_id) = 0;
  virtual std::unique_ptr<Resetable> InitOpaque(const SectionWriteState& state) = 0;
  virtual vesko::Status Persist(SectionStates& states, FileWriter& w) = 0;
  // `field` null with field id 0xFFFF ends document `doc_num`.
  virtual void Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) = 0;
  // Writes the section's data of a merge; its addresses are reported by
  // AddrForField afterwards. Sections without data write nothing.
  virtual vesko::Status Merge(SectionStates& states, const SectionMergeArgs& args) {
    (void)states;
    (void)args;
    return vesko::Ok();
  }
};

struct RegisteredSection {
  std::uint16_t type;
  Section* section;
};

// The registered sections in ascending type order: inverted text (0),
// synonyms (2), geo shapes (3). Filled on first use.
const std::vector<RegisteredSection>& SegmentSections();
// Stores `section` under `type`, replacing an earlier registration.
void RegisterSegmentSection(std::uint16_t type, std::unique_ptr<Section> section);

// Predicates over a field; the inverted text section leaves out every field
// that one of them claims.
const std::vector<std::function<bool(korvi::Field&)>>& FieldClaims();

}  // namespace drux::v17

#endif  // DRUX_V17_SECTION_H_
