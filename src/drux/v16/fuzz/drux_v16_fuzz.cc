// libFuzzer target: damaged segment files of version 16, and version 15
// files opened by version 16, must open with an error or read without
// crashing, hanging or allocating without bound; merging them (unverified,
// so the damage reaches every step), with and without updated fields, must
// end with merged bytes or an error.
//
// The first input byte chooses the mode: bit 0 the base file (16, or 15);
// bit 1 set: the rest is a whole segment file; otherwise the base file is
// damaged by the rest, read as 5-byte edits (little-endian 32-bit offset,
// xor byte); with bit 7 set the file is also cut at the first edit's offset.
// The version 16 base file holds two thesauri, which are read and merged
// like the rest. With bit 2 set the rest is instead one thesaurus region
// (its second byte: where the transducer starts), parsed and read alone.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"
#include "drux/v16/segment.h"
#include "drux/v16/synonym_section.h"
#include "drux/v16/thesaurus.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/options.h"

namespace {

using korvi::FieldIndexingOptions;

class Field final : public korvi::Field {
 public:
  // Repeated tokens share one entry in tfs_ with a raised frequency, while each occurrence gets
  // its own location. Token i gets the numbers 4i, 4i + 3 and i + 1, so the third token has 8, 11
  // and 3, whatever its real length.
  Field(std::string name, std::string value, std::uint32_t options, const std::vector<std::string>& tokens,
        std::vector<std::uint64_t> aps, std::string loc_field = {})
      : name_(std::move(name)), value_(std::move(value)), loc_field_(std::move(loc_field)), options_(options),
        aps_(std::move(aps)) {
    locs_.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto [tf, added] = tfs_.Insert(tokens[i]);
      tf->SetFrequency(tf->Frequency() + 1);
      locs_.push_back({loc_field_, aps_, static_cast<std::int64_t>(i * 4), static_cast<std::int64_t>(i * 4 + 3),
                       static_cast<std::int64_t>(i + 1)});
    }
    // Taking the addresses only after locs_ is complete keeps them valid, since push_back moves
    // the elements when a vector grows. A Field must stay alive for as long as its frequencies are
    // in use.
    for (std::size_t i = 0; i < tokens.size(); ++i) tfs_.Find(tokens[i])->Locations.push_back(&locs_[i]);
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return static_cast<std::int64_t>(locs_.size()); }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return aps_; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return value_.size(); }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_, loc_field_;
  std::uint32_t options_;
  std::vector<std::uint64_t> aps_;
  korvi::TokenFrequencies tfs_;
  std::vector<korvi::TokenLocation> locs_;
};

// Carries no tokens: tfs_ stays empty and the length is 0, so terms and their synonyms reach a
// builder through IterateSynonyms.
class SynField final : public korvi::SynonymField {
 public:
  SynField(std::string name, std::vector<std::pair<std::string, std::vector<std::string>>> pairs)
      : name_(std::move(name)), pairs_(std::move(pairs)) {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 0; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'y'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  FieldIndexingOptions Options() const override { return FieldIndexingOptions::kIndexField; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return ""; }
  void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view, std::span<const std::string>)> visitor) const override {
    for (const auto& [t, syns] : pairs_) visitor(t, syns);
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs_;
  korvi::TokenFrequencies tfs_;
};

class Doc final : public korvi::Document, public korvi::SynonymDocument {
 public:
  void VisitSynonymFields(korvi::SynonymFieldVisitor visitor) override {
    for (auto& f : syns) visitor(*f);
  }
  std::vector<std::unique_ptr<SynField>> syns;
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  // Relies on BuildBase pushing the "_id" field first; a document without fields has no element 0
  // to read.
  std::string_view ID() const override { return fields[0]->Value(); }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  // Synonym fields are visited here after the plain ones, and again through VisitSynonymFields, so
  // a builder also meets their names among the document's fields.
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields) visitor(*f);
    for (auto& f : syns) visitor(*f);
  }
  std::vector<std::unique_ptr<Field>> fields;
};

std::string* g_path;
// Indexed by bit 0 of an input's mode byte: 0 is the version 16 file, 1 the version 15 file.
std::string* g_bases[2];

template <class T>
std::string BuildBase() {
  constexpr std::uint32_t kIS = FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField;
  std::vector<std::unique_ptr<Doc>> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "eps"};
  for (int i = 0; i < 1100; ++i) {
    auto d = std::make_unique<Doc>();
    const std::string id = "d" + std::to_string(i);
    d->fields.push_back(std::make_unique<Field>("_id", id, kIS, std::vector<std::string>{id},
                                                std::vector<std::uint64_t>{}));
    std::vector<std::string> toks;
    // One to four tokens, taken cyclically from words: document 7 has i % 4 = 3 and i % 5 = 2,
    // giving gamma, delta, eps, alpha. With five words and at most four tokens, no word repeats
    // within a document.
    for (int k = 0; k <= i % 4; ++k) toks.emplace_back(words[(i + k) % 5]);
    d->fields.push_back(std::make_unique<Field>("body", "text " + id, kIS | FieldIndexingOptions::kIncludeTermVectors,
                                                toks, std::vector<std::uint64_t>{1}));
    // Locations naming another field, as an "_all" field's do.
    d->fields.push_back(std::make_unique<Field>("all", "", FieldIndexingOptions::kIndexField |
                                                               FieldIndexingOptions::kIncludeTermVectors,
                                                toks, std::vector<std::uint64_t>{}, "body"));
    // Every third document, starting with document 1, goes without this field, so its doc values
    // have gaps.
    if (i % 3 != 1) {
      d->fields.push_back(std::make_unique<Field>("dv", "", FieldIndexingOptions::kIndexField |
                                                                FieldIndexingOptions::kDocValues,
                                                  std::vector<std::string>{words[i % 5]},
                                                  std::vector<std::uint64_t>{}));
    }
    // Since i is a multiple of 50, i % 5 is 0 and the first key is "alpha" each time, while its
    // synonyms change with i % 7: document 50 maps it to "s1" and "t".
    if (T::kVersion == 16 && i % 50 == 0) {
      d->syns.push_back(std::make_unique<SynField>(
          "syn", std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {words[i % 5], {"s" + std::to_string(i % 7), "t"}}, {"car", {"auto"}}}));
      // The key holds the document id, as in "xd100", so this thesaurus gains a new key from each
      // of its documents, where "syn" repeats its two keys.
      if (i % 100 == 0) {
        d->syns.push_back(std::make_unique<SynField>(
            "syn2", std::vector<std::pair<std::string, std::vector<std::string>>>{{"x" + id, {"y"}}}));
      }
    }
    docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  std::string out;
  // The two builders return different shapes, a pair with the segment first and a plain segment
  // pointer. A failed build aborts, because without both base files there is nothing to damage.
  if constexpr (T::kVersion == 16) {
    auto sb = drux::v16::New(in);
    if (!sb || !sb->first->WriteTo(&out)) std::abort();
  } else {
    auto sb = drux::common::Build<T>(in);
    if (!sb || !(*sb)->WriteTo(&out)) std::abort();
  }
  return out;
}

// Reads every key and synonym of a thesaurus, bounded.
void ReadThesaurus(segment::Thesaurus& t) {
  segment::Bitmap except;
  except.add(1);
  auto keys = t.AutomatonIterator(nullptr, nullptr, nullptr);
  std::unique_ptr<segment::SynonymsList> list;
  std::unique_ptr<segment::SynonymsIterator> it;
  // The limits of 64 keys and 4096 synonyms per key end the walk even if damaged data keeps an
  // iterator going.
  for (int k = 0; k < 64; ++k) {
    auto e = keys->Next();
    if (!e || *e == nullptr) break;
    (void)t.Contains((*e)->Term);
    // Even-numbered keys are read with document 1 excluded, odd ones without an exclusion, and the
    // previous list is handed in again for reuse.
    auto l = t.SynonymsList((*e)->Term, k % 2 == 0 ? &except : nullptr, std::move(list));
    if (!l) continue;
    list = std::move(*l);
    it = list->Iterator(std::move(it));
    for (int n = 0; n < 4096; ++n) {
      auto syn = it->Next();
      if (!syn || *syn == nullptr) break;
      (void)(*syn)->Term();
    }
  }
}

// Results are discarded because an error is an acceptable outcome for a damaged file; what counts
// is that each call returns. A checksum mismatch from Verify does not stop the reading, so the
// decoders do meet the damaged bytes.
void ReadAll(const std::string& path) {
  auto seg = drux::v16::Open(path);
  if (!seg) return;
  auto& s = **seg;
  (void)s.Verify();
  const std::uint64_t n = std::min<std::uint64_t>(s.Count(), 2000);
  for (std::uint64_t d = 0; d < n; ++d) {
    (void)s.DocID(d);
    (void)s.VisitStoredFields(d, [](std::string_view, std::uint8_t, std::string_view, auto) { return true; });
  }
  std::unique_ptr<segment::DocVisitState> st;
  const std::vector<std::string> dv_fields = {"dv", "body"};
  for (std::uint64_t d = 0; d < n; d += 7) {
    // Each successful visit hands its state to the next, so a document is also read with the state
    // left by one seven numbers earlier.
    auto r = s.VisitDocValues(d, dv_fields, [](std::string_view, std::string_view) {}, std::move(st));
    if (r) st = std::move(*r);
  }
  const std::vector<std::string> ids = {"d1", "d5", "zz"};
  (void)s.DocNumbers(ids);
  for (const auto& f : s.Fields()) {
    (void)s.DictAddr(f);
    auto dict = s.Dictionary(f);
    if (!dict) continue;
    auto it = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
    int terms = 0;
    for (;;) {
      auto e = it->Next();
      if (!e || *e == nullptr || ++terms > 64) break;
      auto list = (*dict)->PostingsList((*e)->Term, nullptr, nullptr);
      if (!list) continue;
      // Each list is walked twice with a new iterator, first by Next, then by Advance from target
      // 0. After a posting for document 5 the next target is 8, so documents 6 and 7 are jumped
      // over.
      for (int mode = 0; mode < 2; ++mode) {
        auto pit = (*list)->Iterator(true, true, true, nullptr);
        std::uint64_t target = 0;
        for (int steps = 0; steps < 4096; ++steps) {
          auto p = mode == 0 ? pit->Next() : pit->Advance(target);
          if (!p || *p == nullptr) break;
          target = (*p)->Number() + 3;
          for (auto* l : (*p)->Locations()) (void)l->Field();
          (void)(*p)->Norm();
        }
      }
    }
  }
  for (const auto& f : s.Fields()) {
    (void)s.ThesaurusAddr(f);
    auto t = s.Thesaurus(f);
    if (t) ReadThesaurus(**t);
  }
  {
    // The thesauri merged on their own, into memory.
    std::vector<drux::v16::SegmentBase*> segs = {&s, &s};
    // An identity map, used for both copies of the segment. FileSegment::LoadFooter refuses a
    // document count whose eight-byte index entries do not fit in the data, so a damaged count
    // cannot make one of these vectors larger than the file.
    std::vector<std::uint64_t> nums(s.Count());
    for (std::uint64_t d = 0; d < nums.size(); ++d) nums[d] = d;
    const std::vector<std::vector<std::uint64_t>> maps = {nums, nums};
    const std::vector<const segment::Bitmap*> none = {nullptr, nullptr};
    std::string out;
    drux::v16::ThesaurusOut tout{[&] { return static_cast<std::uint64_t>(out.size()); },
                                 [&](std::string_view b) {
                                   out.append(b);
                                   return vesko::Ok();
                                 }};
    vesko::CancelSource never;
    (void)drux::v16::MergeThesauri(segs, none, maps, s.Fields(), never.token(), tout);
  }
  // Whole (records and postings copied), with a document deleted (coded
  // again), and with updated fields (a field deleted, another's stored
  // values and doc values dropped).
  segment::Bitmap drop;
  if (s.Count() > 1) drop.add(1);
  vesko::CancelSource never;
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      auto info = [](bool del, bool store, bool dv) {
        auto i = std::make_shared<korvi::UpdateFieldInfo>();
        i->Deleted = del;
        i->Store = store;
        i->DocValues = dv;
        return i;
      };
      // Set in the last round because the setting stays on the segment; the first two rounds merge
      // without updated fields.
      s.SetUpdatedFields({{"body", info(true, false, false)}, {"dv", info(false, true, true)}});
    }
    drux::common::MergeWriter w(-1, nullptr);
    std::vector<drux::common::SegmentBase<drux::v16::Traits>*> segs = {&s, &s};
    // Only the first copy loses a document, so the second round merges a segment with a deletion
    // and one without.
    const std::vector<const segment::Bitmap*> drops = {round == 1 ? &drop : nullptr, nullptr};
    (void)drux::common::MergeToWriter<drux::v16::Traits>(segs, drops, w, never.token());
  }
  (void)s.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drux::v16::RegisterSegmentSections();
  // The process id keeps the files of parallel fuzzing processes apart.
  g_path = new std::string("/tmp/drux-v16-fuzz-" + std::to_string(::getpid()));
  g_bases[0] = new std::string(BuildBase<drux::common::V16Traits>());
  g_bases[1] = new std::string(BuildBase<drux::common::V15Traits>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // Tested before the other bits, so bit 2 overrides them. The start is one byte, 0 to 255, and
  // may lie past a short region: a four-byte input with start 3 leaves a region of two bytes.
  if ((mode & 4) != 0) {
    if (size < 2) return 0;
    const std::string_view mem(reinterpret_cast<const char*>(data + 2), size - 2);
    auto e = drux::v16::ParseThesaurus(mem, data[1], mem.size());
    if (e) {
      // The thesaurus gets a bare pointer to the parsed entry, which e owns, so e has to stay in
      // scope until ReadThesaurus returns.
      drux::v16::Thesaurus t(mem, "f", 0, e->get(), data[1]);
      ReadThesaurus(t);
    }
    return 0;
  }
  std::string file;
  if ((mode & 2) != 0) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    file = *g_bases[mode & 1];
    bool cut = (mode & 0x80) != 0;
    // A tail of fewer than five bytes is ignored, so a lone mode byte leaves the base file as it
    // was built.
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
      std::uint32_t off = 0;
      for (int k = 0; k < 4; ++k) off |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
      // The bytes 10 01 00 00 give offset 0x110, or 272. The remainder keeps any offset inside the
      // file: 2500 in a file of 1000 bytes becomes 500.
      off %= file.size();
      // The first edit then only sets the new length, and its xor byte goes unused. Later offsets
      // are reduced by the shorter length; a cut at 0 ends the loop, since a remainder by zero is
      // undefined.
      if (cut) {
        file.resize(off);
        cut = false;
        if (file.empty()) break;
        continue;
      }
      file[off] = static_cast<char>(file[off] ^ data[i + 4]);
    }
  }
  ::unlink(g_path->c_str());
  {
    // Leaving the block closes the stream, which flushes the bytes to the file before ReadAll
    // opens it.
    std::ofstream f(*g_path, std::ios::binary);
    f << file;
  }
  ReadAll(*g_path);
  ::unlink(g_path->c_str());
  return 0;
}
