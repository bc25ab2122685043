// The synonym section (type 2): per synonym field one thesaurus, a
// transducer from each defined term to its synonyms bitmap, the bitmaps, and
// a map from synonym ids to synonym texts.
#ifndef DRUX_V17_SYNONYM_SECTION_H_
#define DRUX_V17_SYNONYM_SECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "drux/common/bitmap64.h"
#include "drux/v17/section.h"
#include "tormel/builder.h"

namespace drux::v17 {

class SynonymIndexOpaque final : public Resetable {
 public:
  vesko::Status Reset() override;
  void Set(const SectionWriteState& state) override;

  void Process(std::uint32_t doc_num, korvi::Field& field, std::uint16_t field_id);
  // Writes the thesauri of the batch.
  vesko::Status Persist(FileWriter& w);
  // Writes the merged thesauri of `args`.
  vesko::Status Merge(const SectionMergeArgs& args);
  // The field's thesaurus record, or 0.
  std::uint64_t AddrForField(int field_id) const;

 private:
  using TextIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
  struct Thes {
    // term -> index into synonyms_ + 1
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> terms;
    std::vector<std::string> keys;  // sorted before writing
    TextIds text_ids;
    std::vector<std::pair<std::uint32_t, std::string>> id_texts;
  };

  void Realloc();
  std::size_t GetOrDefineThesaurus(std::uint16_t field_id, std::string_view name);
  vesko::Status EnsureBuilder();
  // Writes the bitmap (nothing for an empty one) and returns its offset, or 0.
  vesko::Result<std::uint64_t> WriteSynonyms(const common::Bitmap64& bitmap, FileWriter& w);
  // Closes the builder and, when it was given any key, writes the
  // transducer, the map and the record; returns the record's address, or
  // 0 when nothing was written. The builder is reset either way.
  vesko::Result<std::uint64_t> FinishThesaurus(bool any_key, const std::vector<std::pair<std::uint32_t, std::string>>& ids,
                                               FileWriter& w);

  const std::vector<korvi::Document*>* results_ = nullptr;
  bool init_ = false;
  const FieldsMap* fields_map_ = nullptr;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> thesaurus_map_;
  std::vector<std::string> thesaurus_inv_;
  std::vector<Thes> thesauri_;
  std::unordered_map<std::uint16_t, std::size_t> field_to_thesaurus_;
  std::vector<common::Bitmap64> synonyms_;
  std::unordered_map<std::size_t, std::uint64_t> thesaurus_addrs_;

  std::unique_ptr<tormel::Builder> builder_;
  std::string builder_buf_;
  std::unique_ptr<tormel::StringOutput> builder_out_;
  std::string scratch_;
};

class SynonymSection final : public Section {
 public:
  std::uint64_t AddrForField(SectionStates& states, int field_id) override;
  std::unique_ptr<Resetable> InitOpaque(const SectionWriteState& state) override;
  vesko::Status Persist(SectionStates& states, FileWriter& w) override;
  void Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) override;
  vesko::Status Merge(SectionStates& states, const SectionMergeArgs& args) override;

 private:
  static SynonymIndexOpaque& Opaque(SectionStates& states);
};

}  // namespace drux::v17

#endif  // DRUX_V17_SYNONYM_SECTION_H_
