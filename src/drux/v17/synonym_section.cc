/*
 * Gathers the synonym definitions of a batch in memory and writes them, or those merged from
 * several segments, as one thesaurus per field. In a build, Set hands over the batch, the first
 * synonym field given to Process numbers the terms and synonyms of the whole batch, further calls
 * fill one bitmap per term, and Persist writes the result. Merge needs no Set and takes its input
 * from the source segments. Both paths end in WriteSynonyms and FinishThesaurus and share one
 * builder and its buffer. AddrForField has an address to give only after one of them has run.
 */
#include "drux/v17/synonym_section.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/type_cast.h"
#include "drux/v17/inverted.h"
#include "drux/v17/segment_base.h"
#include "drux/v17/thesaurus.h"

namespace drux::v17 {
namespace {

constexpr std::uint64_t kNoSynonymsValue = ~std::uint64_t{0};

// A null token means the merge cannot be cancelled.
vesko::Status SynonymMergeCheckClosed(const vesko::CancelToken* close) {
  if (close != nullptr && close->Done()) return vesko::Fail(segment::ErrIndexClosed);
  return vesko::Ok();
}

// Replaces what `out` held, despite the name. Each entry is id, text length, text: id 3 with
// "auto" gives the bytes 3, 4 and the four letters, 6 in all. The 20 spare bytes per entry cover
// both varints, which take at most 5 and 10.
void AppendSynTermMap(const std::vector<std::pair<std::uint32_t, std::string>>& ids, std::string& out) {
  out.clear();
  std::size_t bytes = 0;
  for (const auto& [id, text] : ids) bytes += text.size() + 20;
  out.reserve(bytes);
  for (const auto& [id, text] : ids) {
    vesko::AppendUvarint(out, id);
    vesko::AppendUvarint(out, text.size());
    out.append(text);
  }
}

}  // namespace

// ---- Build state ----

void SynonymIndexOpaque::Set(const SectionWriteState& state) {
  // Both pointers are borrowed: the batch and the field map must stay alive until Reset or the
  // next Set.
  results_ = state.results;
  fields_map_ = state.fields_map;
}

vesko::Status SynonymIndexOpaque::Reset() {
  results_ = nullptr;
  init_ = false;
  fields_map_ = nullptr;
  thesaurus_map_.clear();
  thesaurus_inv_.clear();
  thesauri_.clear();
  field_to_thesaurus_.clear();
  for (auto& b : synonyms_) b.Clear();
  synonyms_.clear();
  thesaurus_addrs_.clear();
  scratch_.clear();
  // Cleared before the builder is reset onto it, so that the next transducer starts at the front
  // of the buffer. The builder itself is kept for the next batch.
  builder_buf_.clear();
  if (builder_) return builder_->Reset(builder_out_.get());
  return vesko::Ok();
}

// Ids are dense: the id is the index of the entry in both thesaurus_inv_ and thesauri_, which
// therefore grow together. The field is tied to the thesaurus only when the name is first seen.
std::size_t SynonymIndexOpaque::GetOrDefineThesaurus(std::uint16_t field_id, std::string_view name) {
  if (auto it = thesaurus_map_.find(name); it != thesaurus_map_.end()) return it->second;
  const std::size_t id = thesaurus_inv_.size();
  thesaurus_map_.emplace(std::string(name), id);
  thesaurus_inv_.emplace_back(name);
  thesauri_.emplace_back();
  field_to_thesaurus_[field_id] = id;
  return id;
}

// Numbers the whole batch in two passes: the first defines a thesaurus for each known synonym
// field, the second hands out term and synonym numbers. Both counters run on across thesauri, so
// one synonyms_ array serves them together and no two thesauri share a synonym id.
void SynonymIndexOpaque::Realloc() {
  std::uint64_t term_counter = 0;
  std::uint32_t synonym_id = 0;
  if (results_ == nullptr || fields_map_ == nullptr) return;
  for (korvi::Document* doc : *results_) {
    auto* sd = dynamic_cast<korvi::SynonymDocument*>(doc);
    if (sd == nullptr) continue;
    sd->VisitSynonymFields([&](korvi::SynonymField& f) {
      auto it = fields_map_->find(f.Name());
      if (it == fields_map_->end()) return;
      // The map holds field id + 1, hence the subtraction.
      GetOrDefineThesaurus(static_cast<std::uint16_t>(it->second - 1), f.Name());
    });
  }
  for (korvi::Document* doc : *results_) {
    auto* sd = dynamic_cast<korvi::SynonymDocument*>(doc);
    if (sd == nullptr) continue;
    sd->VisitSynonymFields([&](korvi::SynonymField& f) {
      auto t = thesaurus_map_.find(f.Name());
      if (t == thesaurus_map_.end()) return;
      Thes& thes = thesauri_[t->second];
      f.IterateSynonyms([&](std::string_view term, std::span<const std::string> syns) {
        if (!thes.terms.contains(term)) {
          // Counted up before it is stored, so the first term gets 1 and owns synonyms_[0];
          // Process and Persist subtract the 1 again.
          ++term_counter;
          thes.terms.emplace(std::string(term), term_counter);
          thes.keys.emplace_back(term);
        }
        for (const std::string& s : syns) {
          // A text keeps the id of its first appearance in this thesaurus. The same text in
          // another thesaurus gets an id of its own.
          if (thes.text_ids.contains(s)) continue;
          thes.text_ids.emplace(s, synonym_id);
          thes.id_texts.emplace_back(synonym_id, s);
          ++synonym_id;
        }
      });
    });
  }
  if (synonyms_.size() < term_counter) synonyms_.resize(term_counter);
  // Keys were collected in order of appearance; Persist gives them to the builder in this sorted
  // order.
  for (Thes& t : thesauri_) std::sort(t.keys.begin(), t.keys.end());
}

void SynonymIndexOpaque::Process(std::uint32_t doc_num, korvi::Field& field, std::uint16_t field_id) {
  auto* sf = vesko::CastIfKind<korvi::SynonymField>(&field);
  if (sf == nullptr) return;
  // Numbering looks at every document of the batch, not only this one, so it runs once and later
  // calls just look numbers up.
  if (!init_) {
    Realloc();
    init_ = true;
  }
  auto t = field_to_thesaurus_.find(field_id);
  if (t == field_to_thesaurus_.end()) return;
  Thes& thes = thesauri_[t->second];
  sf->IterateSynonyms([&](std::string_view term, std::span<const std::string> syns) {
    auto slot = thes.terms.find(term);
    if (slot == thes.terms.end()) return;
    common::Bitmap64& bm = synonyms_[slot->second - 1];
    for (const std::string& s : syns) {
      auto id = thes.text_ids.find(s);
      if (id == thes.text_ids.end()) continue;
      // Synonym id in the high 32 bits, document in the low 32: id 2 in document 5 is 2 * 2^32 + 5
      // = 8589934597. Values thus sort by synonym first, then by document.
      bm.Add((std::uint64_t{id->second} << 32) | doc_num);
    }
  });
}

// The output points at builder_buf_, a member, so this object must stay at its address while the
// builder is in use.
vesko::Status SynonymIndexOpaque::EnsureBuilder() {
  if (!builder_) {
    builder_out_ = std::make_unique<tormel::StringOutput>(&builder_buf_);
    VESKO_ASSIGN_OR_RETURN(builder_, tormel::Builder::New(builder_out_.get(), tormel::BuilderOpts{1, 0, 1}));
  }
  return vesko::Ok();
}

vesko::Result<std::uint64_t> SynonymIndexOpaque::WriteSynonyms(const common::Bitmap64& bitmap, FileWriter& w) {
  // Offset 0 means that nothing was written, so a bitmap must not be the very first thing in the
  // file.
  if (bitmap.IsEmpty()) return std::uint64_t{0};
  const auto offset = static_cast<std::uint64_t>(w.Count());
  scratch_.clear();
  bitmap.AppendTo(scratch_);
  const std::string_view bytes = w.Process(scratch_);
  // The prefix counts the bytes Process returned, as those are the ones that follow it.
  VESKO_RETURN_IF_ERROR(w.WriteUvarint(bytes.size()));
  VESKO_RETURN_IF_ERROR(w.Write(bytes));
  return offset;
}

vesko::Result<std::uint64_t> SynonymIndexOpaque::FinishThesaurus(
    bool any_key, const std::vector<std::pair<std::uint32_t, std::string>>& ids, FileWriter& w) {
  // Closing completes the transducer in builder_buf_; the buffer must not be read before that.
  VESKO_RETURN_IF_ERROR(builder_->Close());
  std::uint64_t record = 0;
  // A thesaurus without a key would hold an empty synonym-term map: it is
  // left out, and its field keeps address 0.
  if (any_key) {
    const auto start = static_cast<std::uint64_t>(w.Count());
    const std::string_view fst = w.Process(builder_buf_);
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(fst.size()));
    VESKO_RETURN_IF_ERROR(w.Write(fst));

    AppendSynTermMap(ids, scratch_);
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(ids.size()));
    const std::string_view map = w.Process(scratch_);
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(map.size()));
    VESKO_RETURN_IF_ERROR(w.Write(map));

    // The record follows the data and ends with the address where that data starts. Its own
    // address is what AddrForField reports.
    record = static_cast<std::uint64_t>(w.Count());
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(kNoSynonymsValue));
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(kNoSynonymsValue));
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(start));
  }
  // Done without a key too, since the next thesaurus uses the same builder.
  builder_buf_.clear();
  VESKO_RETURN_IF_ERROR(builder_->Reset(builder_out_.get()));
  return record;
}

vesko::Status SynonymIndexOpaque::Persist(FileWriter& w) {
  if (results_ == nullptr || results_->empty()) return vesko::Ok();
  if (thesauri_.empty()) return vesko::Ok();
  VESKO_RETURN_IF_ERROR(EnsureBuilder());
  for (std::size_t i = 0; i < thesauri_.size(); ++i) {
    Thes& thes = thesauri_[i];
    bool any_key = false;
    for (const std::string& term : thes.keys) {
      // The bitmaps go out ahead of their transducer, which stores their offsets as values. The
      // lookup finds each key because Realloc fills keys and terms together.
      VESKO_ASSIGN_OR_RETURN(std::uint64_t offset, WriteSynonyms(synonyms_[thes.terms.find(term)->second - 1], w));
      if (offset == 0) continue;
      VESKO_RETURN_IF_ERROR(builder_->Insert(term, offset));
      any_key = true;
    }
    VESKO_ASSIGN_OR_RETURN(std::uint64_t record, FinishThesaurus(any_key, thes.id_texts, w));
    if (record != 0) thesaurus_addrs_[i] = record;
  }
  return vesko::Ok();
}

std::uint64_t SynonymIndexOpaque::AddrForField(int field_id) const {
  // Without the range check the cast would wrap: 65536 would answer for field 0.
  if (field_id < 0 || field_id > 0xFFFF) return 0;
  auto t = field_to_thesaurus_.find(static_cast<std::uint16_t>(field_id));
  if (t == field_to_thesaurus_.end()) return 0;
  auto a = thesaurus_addrs_.find(t->second);
  return a == thesaurus_addrs_.end() ? 0 : a->second;
}

// ---- Merge ----

vesko::Status SynonymIndexOpaque::Merge(const SectionMergeArgs& args) {
  VESKO_RETURN_IF_ERROR(EnsureBuilder());
  builder_buf_.clear();
  VESKO_RETURN_IF_ERROR(builder_->Reset(builder_out_.get()));
  FileWriter& w = *args.w;
  const std::vector<std::string>& fields = *args.fields_inv;
  // Results are gathered in locals and moved into the members at the end, so a merge that fails
  // midway leaves the earlier addresses in place.
  std::unordered_map<std::uint16_t, std::size_t> field_to_thesaurus;
  std::unordered_map<std::size_t, std::uint64_t> addrs;
  std::size_t thesaurus_counter = 0;
  common::SynonymIdTexts id_texts;
  auto check = [&] { return SynonymMergeCheckClosed(args.close); };

  for (std::size_t l = 0; l < fields.size(); ++l) {
    VESKO_ASSIGN_OR_RETURN(auto sources, common::ThesaurusMergeSources<Thesaurus>(
                                             args.segments, args.drops, *args.new_doc_nums, fields[l], check));
    if (sources.empty()) continue;
    bool any_key = false;
    // Receives a key with its merged bitmap. An empty bitmap writes nothing and adds no key, so
    // any_key stays false for a field with no synonyms left.
    auto flush = [&](const std::string& key, const common::Bitmap64& bitmap) -> vesko::Status {
      VESKO_ASSIGN_OR_RETURN(std::uint64_t offset, WriteSynonyms(bitmap, w));
      if (offset != 0) {
        VESKO_RETURN_IF_ERROR(builder_->Insert(key, offset));
        any_key = true;
      }
      return vesko::Ok();
    };
    VESKO_RETURN_IF_ERROR(common::MergeThesaurusKeys(sources, check, flush, id_texts));
    VESKO_ASSIGN_OR_RETURN(std::uint64_t record, FinishThesaurus(any_key, id_texts, w));
    // The counter moves on only for a thesaurus that was written, so a skipped field has no entry
    // and its address is 0.
    if (record == 0) continue;
    field_to_thesaurus[static_cast<std::uint16_t>(l)] = thesaurus_counter;
    addrs[thesaurus_counter] = record;
    ++thesaurus_counter;
  }
  field_to_thesaurus_ = std::move(field_to_thesaurus);
  thesaurus_addrs_ = std::move(addrs);
  return vesko::Ok();
}

// ---- Section ----

SynonymIndexOpaque& SynonymSection::Opaque(SectionStates& states) {
  // Creates the state on first use. Made this way it has no batch, which is enough for Merge,
  // while Persist then writes nothing.
  auto& slot = states[kSectionSynonymIndex];
  if (!slot) slot = std::make_unique<SynonymIndexOpaque>();
  return static_cast<SynonymIndexOpaque&>(*slot);
}

std::unique_ptr<Resetable> SynonymSection::InitOpaque(const SectionWriteState& state) {
  auto o = std::make_unique<SynonymIndexOpaque>();
  o->Set(state);
  return o;
}

std::uint64_t SynonymSection::AddrForField(SectionStates& states, int field_id) {
  return Opaque(states).AddrForField(field_id);
}

vesko::Status SynonymSection::Persist(SectionStates& states, FileWriter& w) { return Opaque(states).Persist(w); }

void SynonymSection::Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field,
                             std::uint16_t field_id) {
  if (field == nullptr || field_id == kEndOfDocument) return;
  // Checked before Opaque is called, so that other kinds of field do not bring a state into being.
  if (vesko::CastIfKind<korvi::SynonymField>(field) == nullptr) return;
  Opaque(states).Process(doc_num, *field, field_id);
}

vesko::Status SynonymSection::Merge(SectionStates& states, const SectionMergeArgs& args) {
  return Opaque(states).Merge(args);
}

}  // namespace drux::v17
