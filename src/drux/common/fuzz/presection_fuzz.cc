// libFuzzer target: damaged segment files of versions 11 to 15 must open
// with an error or read without crashing, hanging or allocating without
// bound, and merging damaged segments must end with a merged segment or an
// error: in memory without the whole-file check (so the damage reaches
// every step), and into a file through the checked merge.
//
// The first input byte chooses the mode: bits 0, 2 and 3 the version (that
// number modulo 5 picks 14, 15, 11, 12 or 13); bit 1 set: the rest is a whole segment file; otherwise a segment built at
// start-up is damaged by the rest, read as 5-byte edits (little-endian
// 32-bit offset, xor byte); with bit 7 set the file is also cut at the
// first edit's offset. The footer's checksum of a damaged file is computed
// again, so that the checked merge gets past its check, unless bit 6 is
// set.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "drux/common/crc32.h"
#include "drux/common/presection.h"
#include "drux/common/presection_merge.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/options.h"

namespace {

using drux::common::V11Traits;
using drux::common::V12Traits;
using drux::common::V13Traits;
using drux::common::V14Traits;
using drux::common::V15Traits;
using korvi::FieldIndexingOptions;

class Field final : public korvi::Field {
 public:
  Field(std::string name, std::string value, std::uint32_t options, const std::vector<std::string>& tokens,
        std::vector<std::uint64_t> aps)
      : name_(std::move(name)), value_(std::move(value)), options_(options), aps_(std::move(aps)) {
    locs_.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto [tf, added] = tfs_.Insert(tokens[i]);
      tf->SetFrequency(tf->Frequency() + 1);
      locs_.push_back({{}, aps_, static_cast<std::int64_t>(i * 4), static_cast<std::int64_t>(i * 4 + 3),
                       static_cast<std::int64_t>(i + 1)});
    }
    // Locations are taken once every insertion is done (the vector is fixed).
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
  std::string name_, value_;
  std::uint32_t options_;
  std::vector<std::uint64_t> aps_;
  korvi::TokenFrequencies tfs_;
  std::vector<korvi::TokenLocation> locs_;
};

class Doc final : public korvi::Document {
 public:
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return fields[0]->Value(); }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields) visitor(*f);
  }
  std::vector<std::unique_ptr<Field>> fields;
};

std::string* g_path;
constexpr int kVersions = 5;
std::string* g_bases[kVersions];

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
    for (int k = 0; k <= i % 4; ++k) toks.emplace_back(words[(i + k) % 5]);
    d->fields.push_back(std::make_unique<Field>("body", "text " + id, kIS | FieldIndexingOptions::kIncludeTermVectors,
                                                toks, std::vector<std::uint64_t>{1}));
    if (i % 3 != 1) {
      d->fields.push_back(std::make_unique<Field>("dv", "", FieldIndexingOptions::kIndexField |
                                                                FieldIndexingOptions::kDocValues,
                                                  std::vector<std::string>{words[i % 5]}, std::vector<std::uint64_t>{}));
    }
    docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  std::uint32_t chunk = drux::common::kChunkModeForNewSegments;
  if constexpr (drux::common::kUsesChunkFactor<T>) chunk = 1024;
  if constexpr (drux::common::kIsEarlyVersion<T> && !drux::common::kUsesChunkFactor<T>) chunk = 1025;
  auto sb = drux::common::Build<T>(in, chunk);
  if (!sb) std::abort();
  std::string out;
  if (!(*sb)->WriteTo(&out)) std::abort();
  return out;
}

template <class T>
void ReadAll(const std::string& path) {
  auto seg = drux::common::FileSegment<T>::Open(path);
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
    auto r = s.VisitDocValues(d, dv_fields, [](std::string_view, std::string_view) {}, std::move(st));
    if (r) st = std::move(*r);
  }
  const std::vector<std::string> ids = {"d1", "d5", "zz"};
  (void)s.DocNumbers(ids);
  for (const auto& f : s.Fields()) {
    auto dict = s.Dictionary(f);
    if (!dict) continue;
    auto it = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
    int terms = 0;
    for (;;) {
      auto e = it->Next();
      if (!e || *e == nullptr || ++terms > 64) break;
      auto list = (*dict)->PostingsList((*e)->Term, nullptr, nullptr);
      if (!list) continue;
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
      if constexpr (drux::common::kUsesChunkFactor<T>) {
        auto pit = (*list)->Iterator(true, true, true, nullptr);
        auto* raw = static_cast<drux::common::PostingsIterator<T>*>(pit.get());
        for (int steps = 0; steps < 4096; ++steps) {
          auto r = raw->NextBytes();
          if (!r || r->freq_norm_bytes.empty()) break;
        }
      }
    }
  }
  // Twice: whole (records copied, postings copied in version 15), and with
  // a document deleted (records and postings coded again).
  if constexpr (T::kVersion >= 11) {
    segment::Bitmap drop;
    if (s.Count() > 1) drop.add(1);
    vesko::CancelSource never;
    const segment::Bitmap* const each[] = {nullptr, &drop};
    for (const segment::Bitmap* d : each) {
      drux::common::MergeWriter w(-1, nullptr);
      std::vector<drux::common::SegmentBase<T>*> segs = {&s, &s};
      const std::vector<const segment::Bitmap*> drops = {d, nullptr};
      (void)drux::common::MergeToWriter<T>(segs, drops, w, never.token());
    }
  }
  if constexpr (drux::common::kIsEarlyVersion<T>) {
    // The checked merge into a file, and the merged file read back.
    segment::Bitmap drop;
    if (s.Count() > 1) drop.add(1);
    vesko::CancelSource never;
    const std::string out = path + ".merged";
    std::vector<drux::common::SegmentBase<T>*> segs = {&s, &s};
    const std::vector<const segment::Bitmap*> drops = {&drop, nullptr};
    if (drux::common::Merge<T>(segs, drops, out, never.token(), nullptr)) {
      auto merged = drux::common::FileSegment<T>::Open(out);
      if (merged) {
        (void)(*merged)->Verify();
        for (std::uint64_t d = 0; d < std::min<std::uint64_t>((*merged)->Count(), 64); ++d) {
          (void)(*merged)->VisitStoredFields(d, [](std::string_view, std::uint8_t, std::string_view, auto) {
            return true;
          });
        }
        (void)(*merged)->Close();
      }
      ::unlink(out.c_str());
    }
  }
  (void)s.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = new std::string("/tmp/drux-presection-fuzz-" + std::to_string(::getpid()));
  g_bases[0] = new std::string(BuildBase<V14Traits>());
  g_bases[1] = new std::string(BuildBase<V15Traits>());
  g_bases[2] = new std::string(BuildBase<V11Traits>());
  g_bases[3] = new std::string(BuildBase<V12Traits>());
  g_bases[4] = new std::string(BuildBase<V13Traits>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const int version = ((mode & 1) | ((mode >> 1) & 6)) % kVersions;
  std::string file;
  if ((mode & 2) != 0) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    file = *g_bases[version];
    bool cut = (mode & 0x80) != 0;
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
      std::uint32_t off = 0;
      for (int k = 0; k < 4; ++k) off |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
      off %= file.size();
      if (cut) {
        file.resize(off);
        cut = false;
        if (file.empty()) break;
        continue;
      }
      file[off] = static_cast<char>(file[off] ^ data[i + 4]);
    }
    if ((mode & 0x40) == 0 && file.size() >= 4) {
      const std::size_t body = file.size() - 4;
      const std::uint32_t crc = drux::common::Crc32(0, std::string_view(file).substr(0, body));
      file.resize(body);
      vesko::AppendBE(file, crc);
    }
  }
  ::unlink(g_path->c_str());
  {
    std::ofstream f(*g_path, std::ios::binary);
    f << file;
  }
  switch (version) {
    case 0: ReadAll<V14Traits>(*g_path); break;
    case 1: ReadAll<V15Traits>(*g_path); break;
    case 2: ReadAll<V11Traits>(*g_path); break;
    case 3: ReadAll<V12Traits>(*g_path); break;
    default: ReadAll<V13Traits>(*g_path); break;
  }
  ::unlink(g_path->c_str());
  return 0;
}
