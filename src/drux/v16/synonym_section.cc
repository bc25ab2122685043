/*
 * Writes thesaurus regions to an output, either from a batch of documents or by merging existing
 * segments. Both paths feed a RegionWriter one term at a time with a bitmap of synonym and
 * document pairs, then finish the thesaurus to get its address. Within a region the term lists
 * come first, since the transducer stores their offsets, followed by the transducer, the
 * synonym-term map and the header. One writer serves the thesauri in turn, so each one that
 * received terms must be finished before the next starts.
 */
#include "drux/v16/synonym_section.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/bitmap64.h"
#include "drux/common/presection_merge.h"
#include "drux/v16/segment.h"
#include "drux/v16/thesaurus.h"
#include "tormel/builder.h"

namespace drux::v16 {
namespace {

// All 64 bits set. Finish writes it twice at the start of a header, ahead of the transducer's
// offset.
constexpr std::uint64_t kNoDocValuesMarker = ~std::uint64_t{0};

// Together with std::equal_to<>, is_transparent lets the maps be searched by string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
using IdTexts = common::SynonymIdTexts;

// The transducer builder and scratch that every thesaurus of one build or
// merge reuses.
class RegionWriter {
 public:
  explicit RegionWriter(ThesaurusOut& out) : out_(out) {}

  // Must succeed before AddList or Finish, which use builder_ unchecked. The sink is given the
  // address of fst_buf_, so the writer must stay in place afterwards.
  vesko::Status Init() {
    sink_ = std::make_unique<tormel::StringOutput>(&fst_buf_);
    // This version's transducers use the builder's default options.
    VESKO_ASSIGN_OR_RETURN(builder_, tormel::Builder::New(sink_.get()));
    return vesko::Ok();
  }

  // Writes the list of `pairs` (nothing for none) and gives its term to
  // the transducer.
  vesko::Status AddList(std::string_view term, const common::Bitmap64& pairs) {
    if (pairs.IsEmpty()) return vesko::Ok();
    // Taken before the writes, because count() moves on with them; the transducer maps the term to
    // the start of the length prefix, not to the bitmap itself.
    const std::uint64_t offset = out_.count();
    scratch_.clear();
    pairs.AppendTo(scratch_);
    len_.clear();
    vesko::AppendUvarint(len_, scratch_.size());
    VESKO_RETURN_IF_ERROR(out_.write(len_));
    VESKO_RETURN_IF_ERROR(out_.write(scratch_));
    VESKO_RETURN_IF_ERROR(builder_->Insert(term, offset));
    any_key_ = true;
    return vesko::Ok();
  }

  // Ends the thesaurus: the transducer, the synonym-term map and the field
  // header. A thesaurus without any synonym is not written (its map would
  // be empty, which no reader can tell from damage): returns 0 then, else
  // the header's address.
  vesko::Result<std::uint64_t> Finish(const IdTexts& ids) {
    // Close comes before fst_buf_ is read, so that the transducer in it is complete.
    VESKO_RETURN_IF_ERROR(builder_->Close());
    std::uint64_t addr = 0;
    if (any_key_ && !ids.empty()) {
      const std::uint64_t fst_offset = out_.count();
      scratch_.clear();
      vesko::AppendUvarint(scratch_, fst_buf_.size());
      scratch_.append(fst_buf_);
      vesko::AppendUvarint(scratch_, ids.size());
      for (const auto& [id, text] : ids) {
        vesko::AppendUvarint(scratch_, id);
        vesko::AppendUvarint(scratch_, text.size());
        scratch_.append(text);
      }
      // The header starts where the map ends: if the transducer, the map and their prefixes take
      // 250 bytes from offset 1000, the address is 1250. It must be computed before the header
      // fields join scratch_.
      addr = fst_offset + scratch_.size();
      vesko::AppendUvarint(scratch_, kNoDocValuesMarker);
      vesko::AppendUvarint(scratch_, kNoDocValuesMarker);
      vesko::AppendUvarint(scratch_, fst_offset);
      VESKO_RETURN_IF_ERROR(out_.write(scratch_));
    }
    // The reset also runs when nothing was written, so the next thesaurus starts with no leftover
    // keys. The buffer is emptied before Reset, so that it holds only what the builder emits for
    // the next transducer.
    any_key_ = false;
    fst_buf_.clear();
    VESKO_RETURN_IF_ERROR(builder_->Reset(sink_.get()));
    return addr;
  }

 private:
  ThesaurusOut& out_;
  std::string fst_buf_;
  std::unique_ptr<tormel::StringOutput> sink_;
  std::unique_ptr<tormel::Builder> builder_;
  std::string scratch_;
  std::string len_;
  bool any_key_ = false;
};

// What the build gathers for one field. `keys` repeats the keys of `terms` in a form that can be
// sorted, and `id_texts` holds the reverse of `text_ids` in ascending id.
struct BuildThesaurus {
  std::size_t field = 0;
  // term -> index into the pair bitmaps
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> terms;
  std::vector<std::string> keys;
  TextIds text_ids;
  IdTexts id_texts;
};

// Does nothing for a document that is not a SynonymDocument; the cast also turns a null document
// into no visit.
void VisitSynonymFields(korvi::Document* doc, const std::function<void(korvi::SynonymField&)>& fn) {
  auto* sd = dynamic_cast<korvi::SynonymDocument*>(doc);
  if (sd == nullptr) return;
  sd->VisitSynonymFields([&](korvi::SynonymField& f) { fn(f); });
}

}  // namespace

vesko::Result<std::vector<std::uint64_t>> WriteThesauri(std::span<korvi::Document* const> docs,
                                                        std::span<const std::string> fields, ThesaurusOut& out) {
  std::vector<std::uint64_t> addrs(fields.size(), 0);
  if (docs.empty()) return addrs;
  std::unordered_map<std::string_view, std::size_t> field_nums;
  for (std::size_t i = 0; i < fields.size(); ++i) field_nums.emplace(fields[i], i);

  // Thesaurus numbers in order of first meeting, then terms and synonym
  // ids (one counter for the batch) in the order the fields yield them.
  std::vector<BuildThesaurus> thesauri;
  // Keys are views into `fields`, which outlives the map, and values are indexes, which stay valid
  // while `thesauri` grows.
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (korvi::Document* doc : docs) {
    VisitSynonymFields(doc, [&](korvi::SynonymField& f) {
      auto n = field_nums.find(f.Name());
      if (n == field_nums.end() || by_name.contains(fields[n->second])) return;
      by_name.emplace(fields[n->second], thesauri.size());
      thesauri.emplace_back().field = n->second;
    });
  }
  if (thesauri.empty()) return addrs;
  std::size_t lists = 0;
  std::uint32_t next_id = 0;
  for (korvi::Document* doc : docs) {
    VisitSynonymFields(doc, [&](korvi::SynonymField& f) {
      auto t = by_name.find(f.Name());
      if (t == by_name.end()) return;
      BuildThesaurus& th = thesauri[t->second];
      f.IterateSynonyms([&](std::string_view term, std::span<const std::string> syns) {
        // A term without synonyms still takes a list index, but its bitmap stays empty and AddList
        // later skips it.
        if (!th.terms.contains(term)) {
          th.terms.emplace(std::string(term), lists++);
          th.keys.emplace_back(term);
        }
        for (const std::string& s : syns) {
          if (th.text_ids.contains(s)) continue;
          // Ids ascend within a thesaurus but may have gaps: if field A yields two new texts,
          // field B one and A another, A holds 0, 1 and 3, and B holds 2.
          th.text_ids.emplace(s, next_id);
          th.id_texts.emplace_back(next_id, s);
          ++next_id;
        }
      });
    });
  }
  // Sized only now, when the pass above has counted the terms of all thesauri.
  std::vector<common::Bitmap64> pairs(lists);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    VisitSynonymFields(docs[d], [&](korvi::SynonymField& f) {
      auto t = by_name.find(f.Name());
      if (t == by_name.end()) return;
      BuildThesaurus& th = thesauri[t->second];
      f.IterateSynonyms([&](std::string_view term, std::span<const std::string> syns) {
        // The finds here and below are unchecked: they rely on the fields yielding the same terms
        // and synonyms as in the previous pass.
        common::Bitmap64& bm = pairs[th.terms.find(term)->second];
        for (const std::string& s : syns) {
          // Synonym id in the high 32 bits, document position in the low 32, so ascending values
          // group by synonym, then document. Id 3 in document 5 gives 3 * 2^32 + 5 = 12884901893.
          // Positions must fit in 32 bits.
          bm.Add((std::uint64_t{th.text_ids.find(s)->second} << 32) | static_cast<std::uint32_t>(d));
        }
      });
    });
  }

  RegionWriter rw(out);
  VESKO_RETURN_IF_ERROR(rw.Init());
  for (BuildThesaurus& th : thesauri) {
    // Terms reach the transducer in ascending byte order, whatever order the documents gave them
    // in.
    std::sort(th.keys.begin(), th.keys.end());
    for (const std::string& term : th.keys) {
      VESKO_RETURN_IF_ERROR(rw.AddList(term, pairs[th.terms.find(term)->second]));
    }
    VESKO_ASSIGN_OR_RETURN(addrs[th.field], rw.Finish(th.id_texts));
  }
  return addrs;
}

namespace {

// Turns a fired token into an error, so that a merge stops through the usual error return.
vesko::Status CheckClosed(const vesko::CancelToken& close) {
  if (close.Done()) return vesko::Fail(segment::ErrIndexClosed);
  return vesko::Ok();
}

}  // namespace

vesko::Result<std::vector<std::uint64_t>> MergeThesauri(std::span<SegmentBase* const> segments,
                                                        std::span<const segment::Bitmap* const> drops,
                                                        const std::vector<std::vector<std::uint64_t>>& new_doc_nums,
                                                        std::span<const std::string> fields,
                                                        const vesko::CancelToken& close, ThesaurusOut& out) {
  std::vector<std::uint64_t> addrs(fields.size(), 0);
  RegionWriter rw(out);
  VESKO_RETURN_IF_ERROR(rw.Init());
  IdTexts id_texts;
  // Handed to both merge helpers, so cancellation can surface from either one as ErrIndexClosed.
  auto check = [&] { return CheckClosed(close); };
  auto add = [&](const std::string& key, const common::Bitmap64& pairs) { return rw.AddList(key, pairs); };
  for (std::size_t l = 0; l < fields.size(); ++l) {
    VESKO_ASSIGN_OR_RETURN(auto sources,
                           common::ThesaurusMergeSources<Thesaurus>(segments, drops, new_doc_nums, fields[l], check));
    // Nothing was added for this field, so the builder is still fresh, Finish can be skipped and
    // the address stays 0.
    if (sources.empty()) continue;
    // Each list in ascending synonym id and document.
    VESKO_RETURN_IF_ERROR(common::MergeThesaurusKeys(sources, check, add, id_texts));
    VESKO_ASSIGN_OR_RETURN(addrs[l], rw.Finish(id_texts));
  }
  return addrs;
}

}  // namespace drux::v16
