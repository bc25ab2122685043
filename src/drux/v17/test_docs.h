// Documents for tests: fields with given tokens, locations and options, and
// a brute-force inverted index of the same documents to compare against.
#ifndef DRUX_V17_TEST_DOCS_H_
#define DRUX_V17_TEST_DOCS_H_

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drux/v17/segment_base.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/options.h"

namespace drux::v17::testing {

using korvi::FieldIndexingOptions;
// Indexed and stored, without term vectors, so a TestField with these options records no
// locations.
inline constexpr std::uint32_t kIS = FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField;

// Field whose analysis is done in the constructor from the tokens given; Analyze has nothing left
// to do and may be called any number of times.
class TestField final : public korvi::Field {
 public:
  // Tokens are independent of the value: offsets are laid out as if the tokens were joined by
  // single separators, whatever the value holds. Tokens a, bcd, a get the offsets 0-1, 2-5 and 6-7
  // and the positions 1, 2 and 3, and a ends with frequency 2.
  TestField(std::string name, std::string value, std::uint32_t options, std::vector<std::string> tokens,
            std::vector<std::uint64_t> array_positions = {})
      : name_(std::move(name)), value_(std::move(value)), options_(options), aps_(std::move(array_positions)) {
    const bool locs = options & FieldIndexingOptions::kIncludeTermVectors;
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto [tf, added] = tfs_.Insert(tokens[i]);
      tf->SetFrequency(tf->Frequency() + 1);
      if (locs) {
        korvi::TokenLocation l;
        l.ArrayPositions = aps_;
        l.Start = static_cast<std::int64_t>(off);
        l.End = static_cast<std::int64_t>(off + tokens[i].size());
        l.Position = static_cast<std::int64_t>(i + 1);
        locs_.push_back(l);
        tf->Locations.push_back(&locs_.back());
      }
      // The extra 1 stands for the separator between tokens; it is added with or without
      // locations.
      off += tokens[i].size() + 1;
    }
    // Counts repeated tokens too, so it is the field's full length and not its number of distinct
    // terms. BruteIndex takes it as the norm.
    length_ = static_cast<std::int64_t>(tokens.size());
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return length_; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return aps_; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return value_.size(); }
  korvi::FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_;
  std::uint32_t options_;
  std::vector<std::uint64_t> aps_;
  korvi::TokenFrequencies tfs_;
  // Owns the locations that tfs_ points to. A deque keeps the addresses of its elements when it
  // grows at the end; in a vector the pointers stored earlier would dangle after a reallocation.
  std::deque<korvi::TokenLocation> locs_;
  std::int64_t length_ = 0;
};

// Document built field by field, with optional nested documents that the test puts straight into
// children.
class TestDoc final : public korvi::Document, public korvi::NestedDocument {
 public:
  // The id becomes the first field, with the whole id as its single token. It is read from id_
  // since the parameter has been moved from.
  explicit TestDoc(std::string id) : id_(std::move(id)) { Add("_id", id_, kIS, {id_}); }
  // Appends a field and returns the document for chaining. A repeated name is kept as a further
  // field of that name, which is how a test makes a field with several values.
  TestDoc& Add(std::string name, std::string value, std::uint32_t options, std::vector<std::string> tokens,
               std::vector<std::uint64_t> aps = {}) {
    fields_.push_back(std::make_unique<TestField>(std::move(name), std::move(value), options, std::move(tokens),
                                                  std::move(aps)));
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
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields_) visitor(*f);
  }
  // Shows direct children only; a visitor that wants deeper levels has to call this on each child.
  void VisitNestedDocuments(vesko::FunctionRef<void(korvi::Document&)> visitor) override {
    for (auto& c : children) visitor(*c);
  }
  const std::vector<std::unique_ptr<TestField>>& fields() const { return fields_; }
  std::vector<std::unique_ptr<TestDoc>> children;

 private:
  std::string id_;
  std::vector<std::unique_ptr<TestField>> fields_;
};

// What a reader should find, computed from the documents directly.
struct BruteLoc {
  std::string field;
  // Positions count from 1 and end is exclusive, as TestField sets them.
  std::uint64_t pos, start, end;
  std::vector<std::uint64_t> aps;
  bool operator==(const BruteLoc&) const = default;
};
struct BrutePosting {
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  std::vector<BruteLoc> locs;
  bool operator==(const BrutePosting&) const = default;
};
struct BruteStored {
  std::string field;
  std::string value;
  std::vector<std::uint64_t> aps;
  bool operator==(const BruteStored&) const = default;
};
struct BruteIndex {
  // field -> term -> doc -> posting
  std::map<std::string, std::map<std::string, std::map<std::uint64_t, BrutePosting>>> postings;
  // doc -> field -> terms (doc values)
  std::map<std::uint64_t, std::map<std::string, std::vector<std::string>>> doc_values;
  // The index in ids and in stored is the document number; both grow by one entry per document, so
  // they stay aligned.
  std::vector<std::string> ids;
  std::vector<std::vector<BruteStored>> stored;

  // Documents are numbered in the order given (already flattened).
  void Add(const std::vector<const TestDoc*>& docs) {
    for (const TestDoc* d : docs) {
      // Taken before the id is appended, so it is this document's own number. A second call to Add
      // goes on after the documents of the first.
      const std::uint64_t n = ids.size();
      ids.emplace_back(d->ID());
      stored.emplace_back();
      // The set sorts the terms and drops duplicates across all fields of one name: values with
      // the tokens b, a and then a give a, b.
      std::map<std::string, std::set<std::string>> dv;
      for (const auto& f : d->fields()) {
        const std::string name(f->Name());
        const auto opts = f->Options();
        // The id is left out of the stored values, as ids already holds it. Other stored fields
        // keep their order in the document, repeated names included.
        if (opts.IsStored() && name != "_id") stored.back().push_back({name, std::string(f->Value()),
                                                  std::vector<std::uint64_t>(f->ArrayPositions().begin(),
                                                                             f->ArrayPositions().end())});
        for (const korvi::TokenFreq& tf : *f->AnalyzedTokenFrequencies()) {
          // Fields of the same name in one document share this posting, which the lookup creates
          // on first use.
          BrutePosting& p = postings[name][tf.Term][n];
          p.freq += static_cast<std::uint64_t>(tf.Frequency());
          // Frequencies add up over fields of one name, while the norm is overwritten by the last
          // one holding the term. With the tokens a, b and then a, the term a gets frequency 2 and
          // norm 1, and b gets frequency 1 and norm 2.
          p.norm = static_cast<std::uint64_t>(f->AnalyzedLength());
          for (const korvi::TokenLocation* l : tf.Locations) {
            p.locs.push_back({name, static_cast<std::uint64_t>(l->Position), static_cast<std::uint64_t>(l->Start),
                              static_cast<std::uint64_t>(l->End),
                              std::vector<std::uint64_t>(l->ArrayPositions.begin(), l->ArrayPositions.end())});
          }
          if (opts.IncludeDocValues()) dv[name].insert(tf.Term);
        }
      }
      // Runs over collected terms only, so a document without doc values gets no entry in
      // doc_values.
      for (auto& [name, terms] : dv) doc_values[n][name] = std::vector<std::string>(terms.begin(), terms.end());
    }
  }
};

// Reads every part of a segment through its interfaces, ignoring errors:
// damaged segments must give errors, never crash or hang.
inline std::uint64_t ReadEverything(SegmentBase& seg) {
  std::uint64_t sink = 0;
  // Count comes from the segment itself and may be huge when the data is damaged; the cap bounds
  // all the loops over documents below.
  const std::uint64_t n = std::min<std::uint64_t>(seg.Count(), 4096);
  for (std::uint64_t d = 0; d < n; ++d) {
    if (auto id = seg.DocID(d); id) sink += id->size();
    (void)seg.VisitStoredFields(d, [&](std::string_view, std::uint8_t, std::string_view v,
                                       std::span<const std::uint64_t> aps) {
      sink += v.size() + aps.size();
      return true;
    });
  }
  std::vector<std::string> fields = seg.Fields();
  for (const std::string& f : fields) {
    auto dict = seg.Dictionary(f);
    if (!dict) continue;
    auto it = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
    std::unique_ptr<segment::PostingsList> list;
    std::unique_ptr<segment::PostingsIterator> pit;
    // Caps on terms and on postings make the walk end even if an iterator never reports its end.
    for (int terms = 0; terms < 2000; ++terms) {
      auto e = it->Next();
      if (!e || *e == nullptr) break;
      auto pl = (*dict)->PostingsList((*e)->Term, nullptr, std::move(list));
      if (!pl) break;
      list = std::move(*pl);
      sink += list->Count();
      // Walks each list twice, with the last flag of Iterator off and then on, passing the old
      // iterator back in to exercise reuse.
      for (int mode = 0; mode < 2; ++mode) {
        pit = list->Iterator(true, true, mode == 1, std::move(pit));
        for (int k = 0; k < 100000; ++k) {
          // Mixes jumps into the steps: k = 3 advances to 9, k = 10 to 30, k = 17 to 51. The
          // targets rise with k, but may lie behind or far past the current posting.
          auto p = (k % 7 == 3) ? pit->Advance(static_cast<std::uint64_t>(k) * 3) : pit->Next();
          if (!p || *p == nullptr) break;
          sink += (*p)->Number() + (*p)->Frequency() + (*p)->Locations().size();
        }
      }
    }
  }
  std::unique_ptr<segment::DocVisitState> state;
  // The visit state travels from one document to the next, so reuse across documents is tested as
  // well. After a failure there is no state to pass on, and the loop ends.
  for (std::uint64_t d = 0; d < n; ++d) {
    auto st = seg.VisitDocValues(d, fields, [&](std::string_view, std::string_view t) { sink += t.size(); },
                                 std::move(state));
    if (!st) break;
    state = std::move(*st);
  }
  for (std::uint64_t d = 0; d < n; ++d) sink += seg.Ancestors(d, {}).size();
  sink += seg.CountRoot(nullptr);
  segment::Bitmap all;
  // The range is half-open and covers documents 0 to n - 1; with no documents the bitmap stays
  // empty.
  if (n > 0) all.addRange(0, n);
  sink += seg.AddNestedDocuments(all).cardinality();
  // Looked up whether or not the segment holds them, so hits and misses both pass through
  // DocNumbers.
  const std::vector<std::string> ids = {"doc1", "a", "zzz"};
  if (auto b = seg.DocNumbers(ids); b) sink += b->cardinality();
  return sink;
}

}  // namespace drux::v17::testing

#endif  // DRUX_V17_TEST_DOCS_H_
