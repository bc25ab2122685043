// The inverted text section (type 0): per field the postings of every term,
// the term dictionary and the doc values.
#ifndef DRUX_V17_INVERTED_H_
#define DRUX_V17_INVERTED_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brenix_segment_api/segment.h"
#include "drux/v17/chunk.h"
#include "drux/v17/section.h"
#include "tormel/builder.h"

namespace drux::v17 {

inline constexpr std::uint16_t kSectionInvertedTextIndex = 0;
inline constexpr std::uint16_t kSectionSynonymIndex = 2;
inline constexpr std::uint16_t kSectionGeoShapeIndex = 3;

struct InterimFreqNorm {
  std::uint64_t freq = 0;
  std::uint32_t norm = 0;  // the field's analysed length in the document
  std::uint32_t num_locs = 0;
};

struct InterimLoc {
  std::uint16_t field_id = 0;
  std::uint64_t pos = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::span<const std::uint64_t> arrayposs;  // views the document's locations
};

class InvertedIndexOpaque final : public Resetable, public segment::DiskStatsReporter {
 public:
  vesko::Status Reset() override;
  void Set(std::string_view key, const std::any& value) override;

  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return bytes_written_; }
  void ResetBytesRead(std::uint64_t) override {}

  void Process(std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id);
  vesko::Status WriteDicts(FileWriter& w);
  // Writes the merged dictionaries, postings and doc values of every field
  // of `args` and records the section record offsets.
  vesko::Status Merge(const SectionMergeArgs& args);
  std::uint64_t AddrForField(int field_id) const {
    return field_id >= 0 && static_cast<std::size_t>(field_id) < field_addrs_.size() ? field_addrs_[field_id] : 0;
  }

 private:
  struct FieldInstance {
    korvi::TokenFrequencies* tfs;
  };

  std::uint16_t GetOrDefineField(std::string_view name);
  void Realloc();
  void EndDocument(std::uint32_t doc_num);
  vesko::Status EnsureBuilder();
  vesko::Result<std::uint64_t> WritePostings(const segment::Bitmap& bitmap, ChunkedIntCoder& tfc,
                                             ChunkedIntCoder& locc, FileWriter& w);

  std::uint64_t bytes_written_ = 0;
  const std::vector<korvi::Document*>* results_ = nullptr;
  std::uint32_t chunk_mode_ = 0;
  bool init_ = false;
  FieldsMap* fields_map_ = nullptr;
  std::vector<std::string>* fields_inv_ = nullptr;
  FieldsOptionsMap* fields_options_ = nullptr;

  std::vector<std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>> dicts_;
  std::vector<std::vector<std::string_view>> dict_keys_;
  std::vector<char> include_doc_values_;
  std::vector<segment::Bitmap> postings_;
  // Per postings list, a slice of one backing list: starts from the first
  // pass's counts, fills as documents end.
  std::vector<InterimFreqNorm> freq_norms_backing_;
  std::vector<InterimLoc> locs_backing_;
  std::vector<std::uint64_t> freq_norms_start_;
  std::vector<std::uint64_t> freq_norms_len_;
  std::vector<std::uint64_t> locs_start_;
  std::vector<std::uint64_t> locs_len_;
  std::vector<std::uint64_t> num_terms_per_postings_list_;
  std::vector<std::uint64_t> num_locs_per_postings_list_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::string>> extra_doc_values_;

  std::unique_ptr<tormel::Builder> builder_;
  std::string builder_buf_;
  std::unique_ptr<tormel::StringOutput> builder_out_;

  std::vector<std::uint64_t> reusable_field_lens_;
  std::vector<std::vector<FieldInstance>> reusable_field_tfs_;
  std::vector<std::uint16_t> touched_fields_;

  std::vector<std::uint64_t> field_addrs_;
  std::vector<std::string> doc_terms_;
  std::string record_;
  std::string dv_bytes_;
  std::string roaring_buf_;
  std::vector<std::uint64_t> loc_values_;

  bool fields_same_ = false;
  std::uint64_t num_docs_ = 0;
};

class InvertedTextSection final : public Section {
 public:
  std::uint64_t AddrForField(SectionStates& states, int field_id) override;
  std::unique_ptr<Resetable> InitOpaque(const ArgMap& args) override;
  vesko::Status Persist(SectionStates& states, FileWriter& w) override;
  void Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) override;
  vesko::Status Merge(SectionStates& states, const SectionMergeArgs& args) override;

 private:
  static InvertedIndexOpaque& Opaque(SectionStates& states);
};

}  // namespace drux::v17

#endif  // DRUX_V17_INVERTED_H_
