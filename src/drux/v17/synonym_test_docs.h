// Synonym documents for tests: each defines terms and their synonyms in
// named synonym fields (one thesaurus per field name).
#ifndef DRUX_V17_SYNONYM_TEST_DOCS_H_
#define DRUX_V17_SYNONYM_TEST_DOCS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drux/v17/test_docs.h"
#include "korvi_index_api/document.h"

namespace drux::v17::testing {

// Synonym field with fixed content. Its token frequencies stay empty and its length is 0, so the
// defined terms come out through IterateSynonyms alone, never as ordinary tokens.
class SynTestField final : public korvi::SynonymField {
 public:
  using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
  SynTestField(std::string name, Pairs pairs) : name_(std::move(name)), pairs_(std::move(pairs)) {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 0; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'y'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override { return korvi::FieldIndexingOptions::kIndexField; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return ""; }
  // Visits the pairs in the order given, without merging repeated terms or skipping those with an
  // empty list. The views passed point into pairs_, so a visitor that keeps them needs the field
  // to stay alive.
  void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view, std::span<const std::string>)> visitor) const override {
    for (const auto& [term, syns] : pairs_) visitor(term, syns);
  }

 private:
  std::string name_;
  Pairs pairs_;
  korvi::TokenFrequencies tfs_;
};

class SynTestDoc final : public korvi::Document, public korvi::SynonymDocument {
 public:
  // id_ is declared before id_field_ and is therefore set first; id_field_ has to copy from id_,
  // because the parameter has already been moved from.
  explicit SynTestDoc(std::string id)
      : id_(std::move(id)), id_field_("_id", id_, kIS, {id_}) {}
  // Each call adds a separate field, even under a name used before. Returns the document so that
  // calls can be chained.
  SynTestDoc& Define(std::string field, SynTestField::Pairs pairs) {
    syns_.push_back(std::make_unique<SynTestField>(std::move(field), std::move(pairs)));
    return *this;
  }
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return id_; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  // Synonym fields are shown here too, after the id field; VisitSynonymFields shows them without
  // it.
  void VisitFields(korvi::FieldVisitor visitor) override {
    visitor(id_field_);
    for (auto& f : syns_) visitor(*f);
  }
  void VisitSynonymFields(korvi::SynonymFieldVisitor visitor) override {
    for (auto& f : syns_) visitor(*f);
  }

 private:
  std::string id_;
  TestField id_field_;
  std::vector<std::unique_ptr<SynTestField>> syns_;
};

// Reads every thesaurus of a segment through its interfaces, ignoring
// errors: damaged thesauri must give errors, never crash or hang.
inline std::uint64_t ReadThesauri(SegmentBase& seg) {
  std::uint64_t sink = 0;
  segment::Bitmap except;
  except.add(1);
  for (const std::string& f : seg.Fields()) {
    auto t = seg.Thesaurus(f);
    if (!t) continue;
    auto keys = (*t)->AutomatonIterator(nullptr, nullptr, nullptr);
    std::unique_ptr<segment::SynonymsList> list;
    std::unique_ptr<segment::SynonymsIterator> it;
    // The limits here and on the inner loop end the walk even when damaged data makes an iterator
    // go on without end.
    for (int k = 0; k < 2000; ++k) {
      auto e = keys->Next();
      if (!e || *e == nullptr) break;
      if (auto c = (*t)->Contains((*e)->Term); c) sink += *c;
      // Odd rounds leave out document 1 and even rounds nothing, so both paths run over one
      // thesaurus. The previous list and iterator are handed back for reuse, which tests that no
      // state leaks between terms.
      auto l = (*t)->SynonymsList((*e)->Term, (k % 2) ? &except : nullptr, std::move(list));
      if (!l) continue;
      list = std::move(*l);
      it = list->Iterator(std::move(it));
      for (int n = 0; n < 100000; ++n) {
        auto s = it->Next();
        if (!s || *s == nullptr) break;
        sink += (*s)->Term().size() + (*s)->Number();
      }
    }
  }
  return sink;
}

// Documents that define synonyms in two thesauri, for segments to read.
inline std::vector<std::unique_ptr<SynTestDoc>> SynonymDocs(int n) {
  std::vector<std::unique_ptr<SynTestDoc>> docs;
  const char* words[] = {"car", "auto", "bus", "coach", "van"};
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<SynTestDoc>("s" + std::to_string(i));
    // For i = 0 this defines car with auto and bus, and coach with no synonyms at all; i = 4 wraps
    // round to van with car and auto, and bus with none. Documents five apart define the same
    // pairs, so terms recur across documents.
    d->Define("syn", {{words[i % 5], {words[(i + 1) % 5], words[(i + 2) % 5]}}, {words[(i + 3) % 5], {}}});
    // Every third document also fills the second thesaurus: i = 3 gives w3 with x and y3, i = 6
    // gives w6 with x and y2. The term is unique to its document while x is shared by all of them.
    if (i % 3 == 0) d->Define("thes", {{"w" + std::to_string(i), {"x", "y" + std::to_string(i % 4)}}});
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace drux::v17::testing

#endif  // DRUX_V17_SYNONYM_TEST_DOCS_H_
