/*
 * Builds a small in-memory index from documents added by hand and serves it through the korvi
 * reader interfaces. DocBuilder calls edit the mutable documents held by ReferenceIndex;
 * Snapshot() then numbers them, inverts their terms into sorted dictionaries per field and caches
 * the frozen result. Reader() wraps that snapshot in a class whose optional interfaces follow the
 * index's capabilities. Readers and their cursors share ownership of the snapshot, so documents
 * added or deleted later don't show up in a reader already open. Deleted documents keep an
 * internal number but have no postings, stored values or doc values.
 */
#include "korvi/testing/reference_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "korvi/document/document.h"

namespace korvi::testing {

// ---- The frozen snapshot ----

struct RefPosting {
  // Internal number, which is also the index into ReferenceSnapshot::docs.
  std::uint64_t doc = 0;
  std::uint64_t freq = 0;
  double norm = 0;
  // Slice of RefField::vectors that belongs to this posting. The count is 0 for a term added
  // through AddTermFreq alone, which records no occurrences.
  std::size_t vec_begin = 0;
  std::size_t vec_count = 0;
};

// The entries of terms and ranges run in parallel, and postings are grouped in the same term
// order. If "a" is in documents 0 and 2 and "b" in document 2, then ranges is {0,2}, {2,3} and the
// postings hold documents 0, 2, 2. Within one term the document numbers ascend, which Advance and
// the set operations in Finish depend on.
struct RefField {
  std::vector<std::string> terms;  // ascending
  // For term i, its postings are postings[ranges[i].first, ranges[i].second).
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<RefPosting> postings;
  std::vector<TermFieldVector> vectors;

  // Needs i < terms.size(), which is not checked here. The span points into postings, so it is
  // valid as long as the snapshot lives.
  std::span<const RefPosting> PostingsOf(std::size_t i) const {
    return {postings.data() + ranges[i].first, ranges[i].second - ranges[i].first};
  }
  // Index of `term`, or terms.size().
  std::size_t Find(std::string_view term) const {
    auto it = std::lower_bound(terms.begin(), terms.end(), term,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    // The search stops at the first term not less than the key, which may be a different one:
    // looking for "b" in {"a", "c"} lands on "c". Hence the equality test.
    if (it == terms.end() || *it != term) return terms.size();
    return static_cast<std::size_t>(it - terms.begin());
  }
};

struct RefDoc {
  std::string id;
  // A deleted document still fills its slot, with its id and ancestry set, so that internal
  // numbers index docs directly.
  bool live = false;
  std::vector<std::uint64_t> ancestry;  // itself, parent, ..., root
  // The order lets VisitDocValues find a field's first pair by binary search.
  std::vector<std::pair<std::string, std::string>> doc_values;  // sorted by field, then term
  struct Stored {
    std::string field;
    std::string value;
    // Picks the field class in Document(): 'n' numeric, 'd' date-time, 'b' boolean, 'i' IP, and
    // text for other letters.
    char type = 't';
    std::vector<std::uint64_t> array_positions;
  };
  std::vector<Stored> stored;
};

struct ReferenceSnapshot {
  ReferenceCapabilities caps;
  // The transparent comparator lets Field() search with a string_view without building a string.
  // Cursors keep raw pointers to the RefField values, so the map must not change once the snapshot
  // is in use.
  std::map<std::string, RefField, std::less<>> fields;
  std::vector<RefDoc> docs;                                 // by internal number
  // Holds one entry per id, so it is shorter than live when two live documents share an id.
  std::vector<std::pair<std::string, std::uint64_t>> ids;  // live external ids, ascending
  std::vector<std::uint64_t> live;                          // ascending
  std::set<std::string> field_names;
  std::map<std::string, std::string, std::less<>> internal;

  const RefField* Field(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
  std::optional<std::uint64_t> Lookup(std::string_view id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id,
                               [](const auto& a, std::string_view b) { return std::string_view(a.first) < b; });
    if (it == ids.end() || it->first != id) return std::nullopt;
    return it->second;
  }
};

namespace {

using Snap = std::shared_ptr<const ReferenceSnapshot>;

// Length normalisation, 1/sqrt(length): 4 tokens give 0.5 and 100 give about 0.1. The trip through
// float drops the value to single precision before it is widened again. Length 0 gives 0 instead
// of a division by zero.
double NormOf(std::uint64_t length) {
  if (length == 0) return 0;
  return static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(length))));
}

// ---- Cursors ----

class RefTermFieldReader : public korvi::TermFieldReader, public korvi::Optimizable, public korvi::Optimized {
 public:
  RefTermFieldReader(Snap snap, const RefField* field, std::size_t term_index, std::string term, bool freq,
                     bool norm, bool vectors, bool optimizable)
      : snap_(std::move(snap)),
        field_(field),
        term_(std::move(term)),
        freq_(freq),
        norm_(norm),
        vectors_(vectors),
        optimizable_(optimizable) {
    // A null field or an index past the last term, which is how Find reports a miss, leaves the
    // list empty. The reader then counts 0 and ends on the first Next.
    if (field_ != nullptr && term_index < field_->terms.size()) postings_ = field_->PostingsOf(term_index);
  }
  // Over a list of its own (a folded composite): ids only.
  RefTermFieldReader(Snap snap, std::vector<RefPosting> own)
      : snap_(std::move(snap)), own_(std::move(own)), optimizable_(false) {
    // The span views the member own_, so own_ must not be changed after this point.
    postings_ = own_;
  }

  // A null result marks the end and is not an error. With a null record the result points to
  // scratch_, which the next such call overwrites.
  vesko::Result<TermFieldDoc*> Next(TermFieldDoc* record) override {
    if (pos_ >= postings_.size()) return nullptr;
    return Fill(postings_[pos_++], record);
  }

  vesko::Result<TermFieldDoc*> Advance(IndexInternalID id, TermFieldDoc* record) override {
    const std::uint64_t target = id.Value();
    // Searches the whole list and not just the part after pos_, so a target before the current
    // position moves the reader back. Over documents 2, 5, 9, a target of 4 returns 5 and leaves 9
    // as the next one.
    auto it = std::lower_bound(postings_.begin(), postings_.end(), target,
                               [](const RefPosting& p, std::uint64_t t) { return p.doc < t; });
    pos_ = static_cast<std::size_t>(it - postings_.begin());
    return Next(record);
  }

  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return postings_.size(); }
  std::size_t Size() const override { return sizeof(*this) + term_.size(); }

  vesko::Result<std::shared_ptr<OptimizableContext>> Optimize(std::string_view kind,
                                                               std::shared_ptr<OptimizableContext> context) override;

  const ReferenceSnapshot* snapshot() const { return snap_.get(); }
  std::span<const RefPosting> postings() const { return postings_; }
  bool optimizable() const { return optimizable_; }

 private:
  TermFieldDoc* Fill(const RefPosting& p, TermFieldDoc* record) {
    // A record passed in by the caller is not reset here: Freq, Norm and Vectors are written only
    // if they were asked for, and otherwise keep what the record held.
    TermFieldDoc* rec = record != nullptr ? record : &scratch_;
    if (record == nullptr) scratch_.Reset();
    rec->Term.assign(term_);
    rec->ID = IndexInternalID(p.doc);
    if (freq_) rec->Freq = p.freq;
    if (norm_) rec->Norm = p.norm;
    // A folded reader has a null field_, but its vectors_ flag is false, so field_ is not
    // dereferenced for it.
    if (vectors_ && p.vec_count > 0) {
      rec->Vectors.clear();
      for (std::size_t i = 0; i < p.vec_count; ++i) rec->Vectors.push_back(field_->vectors[p.vec_begin + i]);
    }
    return rec;
  }

  Snap snap_;
  const RefField* field_ = nullptr;
  std::vector<RefPosting> own_;
  std::span<const RefPosting> postings_;
  std::string term_;
  bool freq_ = false;
  bool norm_ = false;
  bool vectors_ = false;
  bool optimizable_ = false;
  std::size_t pos_ = 0;
  TermFieldDoc scratch_;
};

// Folds readers of one snapshot into one id-only reader (intersection or
// union of their postings).
class RefOptimizableContext : public korvi::OptimizableContext {
 public:
  // The raw pointer is there to compare snapshots; the shared one keeps the data alive and is
  // passed on to the folded reader.
  RefOptimizableContext(std::string kind, const ReferenceSnapshot* snap, Snap keep)
      : kind_(std::move(kind)), snap_(snap), keep_(std::move(keep)) {}

  const std::string& kind() const { return kind_; }
  const ReferenceSnapshot* snapshot() const { return snap_; }
  void Add(const RefTermFieldReader* r) { readers_.push_back(r); }

  // Folds the lists from left to right. Each list ascends without repeats, as
  // std::set_intersection and std::set_union require. Lists {1,3,5} and {3,4,5} give {3,5} for the
  // conjunction and {1,3,4,5} for the disjunction.
  vesko::Result<std::unique_ptr<Optimized>> Finish() override {
    // A null result means there is no replacement reader. Plain "conjunction" ends here whatever
    // was added, and so does a context with fewer than two readers.
    if (kind_ == "conjunction" || readers_.size() < 2) return std::unique_ptr<Optimized>();
    std::vector<std::uint64_t> acc;
    for (const RefPosting& p : readers_[0]->postings()) acc.push_back(p.doc);
    for (std::size_t i = 1; i < readers_.size(); ++i) {
      std::vector<std::uint64_t> other;
      for (const RefPosting& p : readers_[i]->postings()) other.push_back(p.doc);
      std::vector<std::uint64_t> out;
      if (kind_ == "conjunction:unadorned") {
        std::set_intersection(acc.begin(), acc.end(), other.begin(), other.end(), std::back_inserter(out));
      } else {
        std::set_union(acc.begin(), acc.end(), other.begin(), other.end(), std::back_inserter(out));
      }
      acc = std::move(out);
    }
    std::vector<RefPosting> postings;
    postings.reserve(acc.size());
    // Just the document number survives; frequency, norm and vectors stay zero, which is why
    // folding belongs to the unadorned kinds.
    for (std::uint64_t d : acc) postings.push_back(RefPosting{d, 0, 0, 0, 0});
    return std::unique_ptr<Optimized>(std::make_unique<RefTermFieldReader>(keep_, std::move(postings)));
  }

 private:
  std::string kind_;
  const ReferenceSnapshot* snap_;
  Snap keep_;
  std::vector<const RefTermFieldReader*> readers_;
};

vesko::Result<std::shared_ptr<OptimizableContext>> RefTermFieldReader::Optimize(
    std::string_view kind, std::shared_ptr<OptimizableContext> context) {
  // A null context tells the caller that this reader takes no part. Folded readers answer this way
  // too, since their constructor sets optimizable_ to false.
  if (!optimizable_) return std::shared_ptr<OptimizableContext>();
  const bool conj = kind == "conjunction";
  const bool uconj = kind == "conjunction:unadorned";
  const bool udisj = kind == "disjunction:unadorned";
  if (!conj && !uconj && !udisj) return std::shared_ptr<OptimizableContext>();
  auto* ours = dynamic_cast<RefOptimizableContext*>(context.get());
  if (context && (ours == nullptr || ours->kind() != kind)) {
    // A context of another kind: handed back for "conjunction", dropped
    // for the unadorned kinds.
    if (conj) return context;
    return std::shared_ptr<OptimizableContext>();
  }
  // The first reader of a group creates the context; the caller passes the returned context to the
  // next reader, which joins it below.
  if (!context) {
    auto made = std::make_shared<RefOptimizableContext>(std::string(kind), snap_.get(), snap_);
    ours = made.get();
    context = std::move(made);
  }
  // Internal numbers mean something only within one snapshot, so mixing two would combine
  // unrelated documents. Identity is by pointer: readers opened from the same cached snapshot
  // pass.
  if (ours->snapshot() != snap_.get()) {
    if (conj) return vesko::Fail("tried to optimize conjunction across different snapshots");
    if (uconj) return vesko::Fail("tried to optimize unadorned conjunction across different snapshots");
    return vesko::Fail("tried to optimize unadorned disjunction across different snapshots");
  }
  // Stores a raw pointer, so the reader must stay alive until Finish has run.
  ours->Add(this);
  return context;
}

class RefDocIDReader : public korvi::DocIDReader {
 public:
  RefDocIDReader(Snap snap, std::vector<std::uint64_t> ids) : snap_(std::move(snap)), ids_(std::move(ids)) {}

  vesko::Result<IndexInternalID> Next() override {
    // An empty id marks the end of the list.
    if (pos_ >= ids_.size()) return IndexInternalID();
    return IndexInternalID(ids_[pos_++]);
  }
  vesko::Result<IndexInternalID> Advance(IndexInternalID id) override {
    // The search starts at pos_, so this cursor doesn't move backwards: after returning 5, a
    // target of 2 gives the next number after 5.
    auto it = std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(pos_), ids_.end(), id.Value());
    pos_ = static_cast<std::size_t>(it - ids_.begin());
    return Next();
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::size_t Size() const override { return sizeof(*this) + ids_.size() * sizeof(std::uint64_t); }

 private:
  Snap snap_;
  std::vector<std::uint64_t> ids_;
  std::size_t pos_ = 0;
};

// Walks terms [begin, end) of one field. A null field stands for an unknown one and gives an empty
// dictionary.
class RefFieldDict : public korvi::FieldDict {
 public:
  RefFieldDict(Snap snap, const RefField* field, std::size_t begin, std::size_t end)
      : snap_(std::move(snap)), field_(field), pos_(begin), end_(end) {}

  std::uint64_t BytesRead() const override { return 0; }
  // Counts the terms of the whole field, even when the cursor covers just a prefix or a range of
  // them.
  std::int64_t Cardinality() const override {
    return field_ == nullptr ? 0 : static_cast<std::int64_t>(field_->terms.size());
  }
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Result<const DictEntry*> Next() override {
    if (field_ == nullptr || pos_ >= end_) return nullptr;
    entry_.Term = field_->terms[pos_];
    // Number of documents that hold the term, not the number of its occurrences.
    entry_.Count = field_->ranges[pos_].second - field_->ranges[pos_].first;
    entry_.EditDistance = 0;
    ++pos_;
    // Points to a member that the next call overwrites, so a caller that wants to keep the entry
    // must copy it.
    return &entry_;
  }

 private:
  Snap snap_;
  const RefField* field_;
  std::size_t pos_;
  std::size_t end_;
  DictEntry entry_;
};

class RefFieldDictContains : public korvi::FieldDictContains {
 public:
  RefFieldDictContains(Snap snap, const RefField* field) : snap_(std::move(snap)), field_(field) {}
  std::uint64_t BytesRead() const override { return 0; }
  vesko::Result<bool> Contains(std::string_view key) override {
    return field_ != nullptr && field_->Find(key) < field_->terms.size();
  }

 private:
  Snap snap_;
  const RefField* field_;
};

class RefDocValueReader : public korvi::DocValueReader {
 public:
  RefDocValueReader(Snap snap, std::vector<std::string> fields) : snap_(std::move(snap)), fields_(std::move(fields)) {}
  std::uint64_t BytesRead() const override { return 0; }
  vesko::Status VisitDocValues(IndexInternalID id, DocValueVisitor visitor) override {
    // A deleted document passes this test, because its number is still in range, and then yields
    // no values.
    if (id.empty() || id.Value() >= snap_->docs.size()) {
      return vesko::Fail(fmt::format("unknown internal id {}", id.Value()));
    }
    const RefDoc& d = snap_->docs[id.Value()];
    // Fields are visited in the order requested, and a field's values in ascending order. A field
    // without values makes no call to the visitor.
    for (const std::string& f : fields_) {
      auto it = std::lower_bound(d.doc_values.begin(), d.doc_values.end(), f,
                                 [](const auto& a, const std::string& b) { return a.first < b; });
      for (; it != d.doc_values.end() && it->first == f; ++it) visitor(it->first, it->second);
    }
    return vesko::Ok();
  }

 private:
  Snap snap_;
  std::vector<std::string> fields_;
};

// ---- The reader, with its optional capabilities chosen at compile time ----

class EmptyCap0 {};
// Three distinct empty classes are needed because C++ doesn't let a class name the same direct
// base twice, which would happen when two capabilities are off.
class EmptyCap1 {};
class EmptyCap2 {};

// Holds what all capability combinations share. Lookups that miss give an empty or null result for
// fields, terms and external ids; an unknown internal id is an error.
class RefReaderBase : public korvi::IndexReader {
 public:
  explicit RefReaderBase(Snap snap) : snap_(std::move(snap)) {}

  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Result<std::uint64_t> DocCount() override { return snap_->live.size(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override {
    return std::unique_ptr<korvi::DocIDReader>(std::make_unique<RefDocIDReader>(snap_, snap_->live));
  }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override {
    std::vector<std::uint64_t> found;
    for (const auto& id : ids) {
      if (auto n = snap_->Lookup(id)) found.push_back(*n);
    }
    // The cursor has to run in ascending order whatever order the ids were asked in, and an id
    // listed twice must come out once. Unknown ids were skipped above.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return std::unique_ptr<korvi::DocIDReader>(std::make_unique<RefDocIDReader>(snap_, std::move(found)));
  }
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> fields) override {
    return std::unique_ptr<korvi::DocValueReader>(
        std::make_unique<RefDocValueReader>(snap_, std::vector<std::string>(fields.begin(), fields.end())));
  }
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override {
    auto n = snap_->Lookup(id);
    // An unknown or deleted id gives a null document and no error.
    if (!n) return std::unique_ptr<korvi::Document>();
    const RefDoc& d = snap_->docs[*n];
    auto doc = std::make_unique<korvi::document::Document>(d.id);
    // The first stored entry is "_id", put there by Snapshot(), so the rebuilt document has it as
    // a text field ahead of the others.
    for (const auto& s : d.stored) {
      std::unique_ptr<korvi::Field> f;
      switch (s.type) {
        case 'n':
          f = korvi::document::NumericField::FromStored(s.field, s.array_positions, s.value);
          break;
        case 'd':
          f = korvi::document::DateTimeField::FromStored(s.field, s.array_positions, s.value);
          break;
        case 'b':
          f = korvi::document::BooleanField::FromStored(s.field, s.array_positions, s.value);
          break;
        case 'i':
          f = korvi::document::IPField::FromStored(s.field, s.array_positions, s.value);
          break;
        default:
          f = korvi::document::TextField::FromStored(s.field, s.array_positions, s.value);
          break;
      }
      doc->AddField(std::move(f));
    }
    return std::unique_ptr<korvi::Document>(std::move(doc));
  }
  vesko::Result<std::string> ExternalID(IndexInternalID id) override {
    // Unlike VisitDocValues and Ancestors, this refuses deleted documents as well.
    if (id.empty() || id.Value() >= snap_->docs.size() || !snap_->docs[id.Value()].live) {
      return vesko::Fail(fmt::format("unknown internal id {}", id.Value()));
    }
    return snap_->docs[id.Value()].id;
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override {
    const RefField* f = snap_->Field(field);
    return Dict(f, 0, f == nullptr ? 0 : f->terms.size());
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override {
    const RefField* f = snap_->Field(field);
    if (f == nullptr) return Dict(nullptr, 0, 0);
    // Terms with a common prefix are adjacent in sorted order, so the range starts at the first
    // term not less than the prefix and ends at the first one without it. An empty prefix covers
    // the whole dictionary.
    const std::size_t b = LowerBound(*f, prefix);
    std::size_t e = b;
    while (e < f->terms.size() && std::string_view(f->terms[e]).starts_with(prefix)) ++e;
    return Dict(f, b, e);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override {
    const RefField* f = snap_->Field(field);
    if (f == nullptr) return Dict(nullptr, 0, 0);
    // An empty start or end leaves that side of the range open.
    const std::size_t b = start.empty() ? 0 : LowerBound(*f, start);
    std::size_t e = f->terms.size();
    if (!end.empty()) e = LowerBound(*f, korvi::RangeEndBound(end));
    // If the start lies beyond the end, e can fall below b; raising it to b gives an empty range.
    return Dict(f, b, std::max(b, e));
  }
  vesko::Result<std::vector<std::string>> Fields() override {
    return std::vector<std::string>(snap_->field_names.begin(), snap_->field_names.end());
  }
  vesko::Result<std::string> GetInternal(std::string_view key) override {
    auto it = snap_->internal.find(key);
    // A missing key reads as an empty string, so it can't be told apart from a key stored with an
    // empty value.
    return it == snap_->internal.end() ? std::string() : it->second;
  }
  vesko::Result<IndexInternalID> InternalID(std::string_view id) override {
    auto n = snap_->Lookup(id);
    return n ? IndexInternalID(*n) : IndexInternalID();
  }
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const SearchContext* /*context*/,
                                                                         std::string_view term,
                                                                         std::string_view field, bool includeFreq,
                                                                         bool includeNorm,
                                                                         bool includeTermVectors) override {
    const RefField* f = snap_->Field(field);
    // With no field the index is a placeholder, as the cursor tests the field pointer first. An
    // unknown field or term thus gives an empty reader and no error.
    const std::size_t i = f == nullptr ? 0 : f->Find(term);
    return std::unique_ptr<korvi::TermFieldReader>(std::make_unique<RefTermFieldReader>(
        snap_, f, i, std::string(term), includeFreq, includeNorm, includeTermVectors, snap_->caps.optimizable));
  }

 protected:
  static std::size_t LowerBound(const RefField& f, std::string_view key) {
    auto it = std::lower_bound(f.terms.begin(), f.terms.end(), key,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return static_cast<std::size_t>(it - f.terms.begin());
  }
  std::unique_ptr<korvi::FieldDict> Dict(const RefField* f, std::size_t b, std::size_t e) {
    return std::make_unique<RefFieldDict>(snap_, f, b, e);
  }

  Snap snap_;
};

// Each combination of flags is a type of its own, so a reader has an optional interface only if
// that capability is on. The methods below carry no override keyword because with a flag off the
// base is an empty class that has nothing to override.
template <bool kBM25, bool kNested, bool kContains>
class RefReader final : public RefReaderBase,
                        public std::conditional_t<kBM25, korvi::BM25Reader, EmptyCap0>,
                        public std::conditional_t<kNested, korvi::NestedReader, EmptyCap1>,
                        public std::conditional_t<kContains, korvi::IndexReaderContains, EmptyCap2> {
 public:
  using RefReaderBase::RefReaderBase;

  // BM25Reader: the number of terms of the field's dictionary.
  vesko::Result<std::int64_t> FieldCardinality(std::string_view field) {
    const RefField* f = snap_->Field(field);
    return f == nullptr ? 0 : static_cast<std::int64_t>(f->terms.size());
  }
  // NestedReader.
  vesko::Result<std::vector<AncestorID>> Ancestors(IndexInternalID id, std::vector<AncestorID> buffer) {
    // Deleted documents are accepted; their ancestry is recorded in the snapshot too.
    if (id.empty() || id.Value() >= snap_->docs.size()) {
      return vesko::Fail(fmt::format("unknown internal id {}", id.Value()));
    }
    // Reuses the caller's buffer, so earlier contents are dropped. The document itself comes first
    // and its root last.
    buffer.clear();
    for (std::uint64_t a : snap_->docs[id.Value()].ancestry) buffer.emplace_back(a);
    return buffer;
  }
  // IndexReaderContains.
  vesko::Result<std::unique_ptr<korvi::FieldDictContains>> FieldDictContains(std::string_view field) {
    return std::unique_ptr<korvi::FieldDictContains>(
        std::make_unique<RefFieldDictContains>(snap_, snap_->Field(field)));
  }
};

// MakeReader, MakeReader1 and MakeReader2 turn the three run-time flags into template arguments
// one at a time, which instantiates all eight reader types.
template <bool kBM25, bool kNested>
std::unique_ptr<korvi::IndexReader> MakeReader2(Snap snap) {
  if (snap->caps.contains) return std::make_unique<RefReader<kBM25, kNested, true>>(std::move(snap));
  return std::make_unique<RefReader<kBM25, kNested, false>>(std::move(snap));
}

template <bool kBM25>
std::unique_ptr<korvi::IndexReader> MakeReader1(Snap snap) {
  if (snap->caps.nested) return MakeReader2<kBM25, true>(std::move(snap));
  return MakeReader2<kBM25, false>(std::move(snap));
}

std::unique_ptr<korvi::IndexReader> MakeReader(Snap snap) {
  if (snap->caps.bm25) return MakeReader1<true>(std::move(snap));
  return MakeReader1<false>(std::move(snap));
}

}  // namespace

// ---- DocBuilder ----

DocBuilder& DocBuilder::AddTokens(std::string_view field, std::initializer_list<std::string_view> tokens,
                                  std::vector<std::uint64_t> array_positions) {
  auto& d = index_->doc(slot_);
  for (std::string_view t : tokens) {
    auto& len = index_->Length(d, field);
    Occurrence o;
    // Tokens are laid out as if joined by one space, going on from what the field already holds.
    // "red" then "fox" get positions 1 and 2 and offsets 0-3 and 4-7. AddTerm updates the length
    // entry, so the next round starts from the new end.
    o.Pos = len.last_pos + 1;
    o.Start = len.last_pos == 0 ? 0 : len.last_end + 1;
    o.End = o.Start + t.size();
    o.ArrayPositions = array_positions;
    AddTerm(field, t, std::move(o));
  }
  return *this;
}

DocBuilder& DocBuilder::AddTokens(std::string_view field, std::span<const std::string> tokens,
                                  std::vector<std::uint64_t> array_positions) {
  auto& d = index_->doc(slot_);
  for (const std::string& t : tokens) {
    auto& len = index_->Length(d, field);
    Occurrence o;
    o.Pos = len.last_pos + 1;
    o.Start = len.last_pos == 0 ? 0 : len.last_end + 1;
    o.End = o.Start + t.size();
    o.ArrayPositions = array_positions;
    AddTerm(field, t, std::move(o));
  }
  return *this;
}

DocBuilder& DocBuilder::AddText(std::string_view field, std::string_view text) {
  std::vector<std::string> tokens;
  // Splits at spaces alone; runs of them produce no empty tokens. Offsets are those AddTokens
  // assigns, so for "a  b" the second token starts at 2, as if a single space had been there.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) tokens.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return AddTokens(field, std::span<const std::string>(tokens));
}

// Records one occurrence, which raises both the term's frequency and the field's length by one.
DocBuilder& DocBuilder::AddTerm(std::string_view field, std::string_view term, Occurrence occurrence) {
  index_->Touch();
  auto& d = index_->doc(slot_);
  auto& len = index_->Length(d, field);
  ++len.length;
  // Taking the maximum keeps the end of the field in place when an occurrence is added at an
  // earlier or repeated position, so later AddTokens calls still append after it.
  len.last_pos = std::max(len.last_pos, occurrence.Pos);
  len.last_end = std::max(len.last_end, occurrence.End);
  auto& t = index_->Term(d, field, term);
  ++t.freq;
  t.occurrences.push_back(std::move(occurrence));
  return *this;
}

// Raises frequency and length without occurrences, so readers return no vectors for the added
// count. Positions don't move: a following AddTokens call goes on where the last occurrence ended.
DocBuilder& DocBuilder::AddTermFreq(std::string_view field, std::string_view term, std::uint64_t freq) {
  index_->Touch();
  auto& d = index_->doc(slot_);
  index_->Length(d, field).length += freq;
  index_->Term(d, field, term).freq += freq;
  return *this;
}

// Sets the length the norm is computed from, apart from the number of terms: 100 gives a norm of
// about 0.1 even for a single term. The last position and offset stay as they are.
DocBuilder& DocBuilder::SetFieldLength(std::string_view field, std::uint64_t length) {
  index_->Touch();
  auto& len = index_->Length(index_->doc(slot_), field);
  len.length = length;
  len.overridden = true;
  return *this;
}

// Doc values are independent of the indexed terms. Repeated pairs are kept, and the visitor gets
// each of them.
DocBuilder& DocBuilder::AddDocValue(std::string_view field, std::string_view term) {
  index_->Touch();
  index_->doc(slot_).doc_values.emplace_back(std::string(field), std::string(term));
  return *this;
}

DocBuilder& DocBuilder::Store(std::string_view field, std::string_view value, char type,
                              std::vector<std::uint64_t> array_positions) {
  index_->Touch();
  index_->doc(slot_).stored.push_back(
      ReferenceIndex::StoredValue{std::string(field), std::string(value), type, std::move(array_positions)});
  return *this;
}

// The child is a full document with its own id and number, linked both ways: its parent slot
// serves the ancestry, and the parent's child list serves numbering and deletion.
DocBuilder DocBuilder::AddChild(std::string id) {
  const std::size_t child = index_->NewDoc(std::move(id), slot_);
  // The parent is looked up after NewDoc has appended to docs_, so no reference to it is held
  // across the append.
  index_->doc(slot_).children.push_back(child);
  return DocBuilder(index_, child);
}

// ---- ReferenceIndex ----

ReferenceIndex::~ReferenceIndex() = default;

// Returns the slot, the document's position in order of creation. Slots don't change, whereas
// internal numbers are worked out anew for each snapshot built.
std::size_t ReferenceIndex::NewDoc(std::string id, std::optional<std::size_t> parent) {
  Touch();
  Doc d;
  d.id = std::move(id);
  d.parent = parent;
  docs_.push_back(std::move(d));
  return docs_.size() - 1;
}

DocBuilder ReferenceIndex::AddDocument(std::string id) {
  const std::size_t slot = NewDoc(std::move(id), std::nullopt);
  // Numbering starts from this list, so a top-level document missing from it would not appear in
  // the snapshot at all.
  roots_.push_back(slot);
  return DocBuilder(this, slot);
}

// Finds or creates the entry, so a document has one entry per field and term. That is what gives a
// term at most one posting per document. The reference must not be kept while further terms are
// added.
ReferenceIndex::TermEntry& ReferenceIndex::Term(Doc& d, std::string_view field, std::string_view term) {
  for (auto& t : d.terms) {
    if (t.field == field && t.term == term) return t;
  }
  d.terms.push_back(TermEntry{std::string(field), std::string(term), 0, {}});
  return d.terms.back();
}

ReferenceIndex::FieldLength& ReferenceIndex::Length(Doc& d, std::string_view field) {
  for (auto& l : d.lengths) {
    if (l.field == field) return l;
  }
  d.lengths.push_back(FieldLength{std::string(field), 0, 0, 0, false});
  return d.lengths.back();
}

bool ReferenceIndex::Delete(std::string_view id) {
  // The latest document with the id.
  for (std::size_t i = docs_.size(); i-- > 0;) {
    if (docs_[i].id == id && !docs_[i].deleted) {
      Touch();
      // Deletes the whole subtree under the document; its parent and siblings stay.
      std::vector<std::size_t> stack{i};
      while (!stack.empty()) {
        const std::size_t s = stack.back();
        stack.pop_back();
        docs_[s].deleted = true;
        stack.insert(stack.end(), docs_[s].children.begin(), docs_[s].children.end());
      }
      return true;
    }
  }
  return false;
}

void ReferenceIndex::SetInternal(std::string key, std::string value) {
  Touch();
  internal_[std::move(key)] = std::move(value);
}

std::shared_ptr<const ReferenceSnapshot> ReferenceIndex::Snapshot() {
  // Reuses the cached snapshot while the capabilities still match. They are part of the test
  // because MakeReader picks the reader type from the snapshot's copy.
  if (snapshot_ && snapshot_->caps.bm25 == caps_.bm25 && snapshot_->caps.nested == caps_.nested &&
      snapshot_->caps.contains == caps_.contains && snapshot_->caps.optimizable == caps_.optimizable) {
    return snapshot_;
  }
  auto snap = std::make_shared<ReferenceSnapshot>();
  snap->caps = caps_;
  snap->internal = internal_;

  // Number the documents: each root, then its descendants depth first.
  std::vector<std::size_t> order;  // internal number -> slot
  order.reserve(docs_.size());
  for (std::size_t root : roots_) {
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
      const std::size_t s = stack.back();
      stack.pop_back();
      order.push_back(s);
      const auto& ch = docs_[s].children;
      // Children are pushed in reverse so that the first one is popped first. For root A with
      // children B and C, and D under B, the numbers are A 0, B 1, D 2, C 3.
      for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
    }
  }
  // The inverse of order, needed to turn parent slots into internal numbers.
  std::vector<std::uint64_t> number_of(docs_.size());
  for (std::size_t n = 0; n < order.size(); ++n) number_of[order[n]] = n;

  // Per field: (term, posting) in ascending document order, sorted by term
  // afterwards (stable, so each term's postings stay in document order).
  struct Pending {
    std::string term;
    RefPosting posting;
    std::vector<TermFieldVector> vectors;
  };
  std::map<std::string, std::vector<Pending>, std::less<>> pending;
  std::map<std::string, std::string> latest_id;  // id -> slot order handled below
  std::unordered_map<std::string, std::uint64_t> id_to_number;

  snap->docs.resize(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    const Doc& d = docs_[order[n]];
    RefDoc& rd = snap->docs[n];
    rd.id = d.id;
    rd.live = !d.deleted;
    // Follows the parent slots up to the root. It runs before the test for deletion, so deleted
    // documents get an ancestry too.
    for (std::optional<std::size_t> s = order[n]; s; s = docs_[*s].parent) rd.ancestry.push_back(number_of[*s]);
    // From here on only live documents contribute, so a deleted one leaves a gap in live and no
    // postings.
    if (d.deleted) continue;
    snap->live.push_back(n);
    // Later documents with the same id win in id lookups.
    auto [it, inserted] = id_to_number.emplace(d.id, n);
    // Compares slots, not numbers, since numbering can put a newer child before an older root. Say
    // d0 is slot 0, a root "x" is slot 1 and a child "x" of d0 is slot 2: the child is number 1
    // and the root number 2, yet the child keeps the id because its slot is higher.
    if (!inserted && order[it->second] < order[n]) it->second = n;

    rd.doc_values = d.doc_values;
    std::sort(rd.doc_values.begin(), rd.doc_values.end());
    rd.stored.push_back(RefDoc::Stored{"_id", d.id, 't', {}});
    for (const auto& s : d.stored) rd.stored.push_back(RefDoc::Stored{s.field, s.value, s.type, s.array_positions});
    for (const auto& s : d.stored) snap->field_names.insert(s.field);
    for (const auto& dv : d.doc_values) snap->field_names.insert(dv.first);

    for (const auto& t : d.terms) {
      std::uint64_t length = 0;
      // A field's length covers all its terms, so every term of the field in this document gets
      // the same norm.
      for (const auto& l : d.lengths) {
        if (l.field == t.field) length = l.length;
      }
      Pending p;
      p.term = t.term;
      p.posting.doc = n;
      p.posting.freq = t.freq;
      p.posting.norm = NormOf(length);
      for (const auto& o : t.occurrences) {
        TermFieldVector v;
        // An occurrence may name another field as its source, as when one field gathers the text
        // of several; otherwise the vector names the term's own field.
        v.Field = o.SourceField.empty() ? t.field : o.SourceField;
        v.ArrayPositions = o.ArrayPositions;
        v.Pos = o.Pos;
        v.Start = o.Start;
        v.End = o.End;
        p.vectors.push_back(std::move(v));
      }
      auto pit = pending.find(t.field);
      if (pit == pending.end()) pit = pending.emplace(t.field, std::vector<Pending>{}).first;
      pit->second.push_back(std::move(p));
    }
  }
  for (const auto& [id, n] : id_to_number) snap->ids.emplace_back(id, n);
  // The hash map gives no order, and Lookup needs the ids ascending.
  std::sort(snap->ids.begin(), snap->ids.end());
  // The reserved "_id" field: each live id as a term.
  {
    auto& list = pending["_id"];
    // Goes through ids rather than live, so of several live documents with one id just the newest
    // gets a posting here, in agreement with Lookup.
    for (const auto& [id, n] : snap->ids) {
      Pending p;
      p.term = id;
      // Frequency and norm are fixed at 1, apart from any length the document recorded.
      p.posting = RefPosting{n, 1, 1.0, 0, 0};
      TermFieldVector v;
      v.Field = "_id";
      v.Pos = 1;
      v.Start = 0;
      v.End = id.size();
      p.vectors.push_back(std::move(v));
      list.push_back(std::move(p));
    }
  }
  for (auto& [field, list] : pending) {
    // With no live documents the "_id" list is empty; skipping it keeps the field out of both
    // fields and field_names.
    if (list.empty()) continue;
    snap->field_names.insert(field);
    // Sorting positions rather than the entries themselves: an entry carries
    // strings and vectors, and moving them through the sort's buffers cost
    // most of a large test index's snapshot.
    std::vector<std::uint32_t> by_term(list.size());
    std::iota(by_term.begin(), by_term.end(), 0u);
    std::stable_sort(by_term.begin(), by_term.end(),
                     [&list](std::uint32_t a, std::uint32_t b) { return list[a].term < list[b].term; });
    RefField& f = snap->fields[field];
    f.postings.reserve(list.size());
    for (std::uint32_t at : by_term) {
      Pending& p = list[at];
      // Equal terms are adjacent after the sort, so a change of term opens a new range. It starts
      // out empty at the current end of postings and grows with every posting added.
      if (f.terms.empty() || f.terms.back() != p.term) {
        f.terms.push_back(p.term);
        f.ranges.emplace_back(f.postings.size(), f.postings.size());
      }
      // Must be read before this posting's vectors are appended, since it is their starting
      // offset.
      p.posting.vec_begin = f.vectors.size();
      p.posting.vec_count = p.vectors.size();
      for (auto& v : p.vectors) f.vectors.push_back(std::move(v));
      f.postings.push_back(p.posting);
      f.ranges.back().second = f.postings.size();
    }
  }
  snapshot_ = std::move(snap);
  return snapshot_;
}

std::unique_ptr<korvi::IndexReader> ReferenceIndex::Reader() { return MakeReader(Snapshot()); }

// Numbers come from the current snapshot, and adding a child to an earlier document can shift
// them, so ask again after an edit. An unknown or deleted id gives an empty one.
korvi::IndexInternalID ReferenceIndex::InternalIDOf(std::string_view id) {
  auto snap = Snapshot();
  auto n = snap->Lookup(id);
  return n ? IndexInternalID(*n) : IndexInternalID();
}

// ---- Random corpora ----

ReferenceIndex RandomIndex(const RandomIndexOptions& options) {
  ReferenceIndex index(options.capabilities);
  // The seed fixes the corpus for a given standard library. The order of the draws is part of
  // that: an extra or moved draw changes every document after it.
  std::mt19937_64 rng(options.seed);
  const int vocab = std::max(1, options.vocabulary);
  // Skewed: weight of term k is 1/(k+1).
  std::vector<double> weights;
  // With a vocabulary of 3 the weights 1, 1/2 and 1/3 give t0, t1 and t2 probabilities of 6/11,
  // 3/11 and 2/11, so some terms are common and others rare.
  for (int k = 0; k < vocab; ++k) weights.push_back(1.0 / (k + 1));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  // The lower bound of 1 keeps the range valid for a zero or negative max_tokens, so each document
  // has at least one token.
  std::uniform_int_distribution<int> ntok(1, std::max(1, options.max_tokens));
  std::vector<std::string> tokens;
  for (int i = 0; i < options.docs; ++i) {
    tokens.clear();
    const int n = ntok(rng);
    for (int t = 0; t < n; ++t) tokens.push_back(fmt::format("t{}", pick(rng)));
    auto doc = index.AddDocument(fmt::format("d{}", i));
    doc.AddTokens(options.field, std::span<const std::string>(tokens));
    // With nested_every at 3, documents d0, d3, d6 and so on get a child with one token, such as
    // "d3.c". Zero or less turns this off, and testing it first avoids a modulo by zero.
    if (options.nested_every > 0 && i % options.nested_every == 0) {
      doc.AddChild(fmt::format("d{}.c", i)).AddTokens(options.field, {fmt::format("t{}", pick(rng))});
    }
  }
  return index;
}

}  // namespace korvi::testing
