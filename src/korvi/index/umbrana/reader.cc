// The read snapshot of the legacy row index: postings, document ids, field
// dictionaries, stored documents, doc values, field names, internal values
// and raw row dumps.

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "korvi/document/document.h"
#include "korvi/document/geo.h"
#include "korvi/index/umbrana/umbrana.h"

namespace korvi::umbrana {

namespace {

// Lays out one kind byte, the field index with its low byte first, then the raw term. Field 258
// becomes the bytes 02 01. The store is searched by raw bytes, so this must stay the same layout
// that DictionaryRow::KeyTo writes.
std::string FieldKey(char kind, std::uint16_t field, std::string_view term) {
  std::string k(3 + term.size(), '\0');
  k[0] = kind;
  k[1] = static_cast<char>(field & 0xFF);
  k[2] = static_cast<char>(field >> 8);
  if (!term.empty()) std::memcpy(k.data() + 3, term.data(), term.size());
  return k;
}

// The identifier follows the kind byte with no length and no separator, which matches the keys of
// back-index and internal rows.
std::string DocKey(char kind, std::string_view id) {
  std::string k(1, kind);
  k.append(id);
  return k;
}

// The field index of a name for reading: the readers' unknown mark for a
// name the index does not hold.
std::uint16_t ReadField(FieldCache& cache, std::string_view name, bool* known) {
  auto found = cache.FieldNamed(name, false);
  *known = found && found->second;
  // Callers must look at `known` as well as the returned number: TermFieldReader swaps the term,
  // FieldDictRange builds an empty range, and DocumentVisitFieldTerms drops the name.
  return *known ? found->first : kUnknownField;
}

}  // namespace

// ---- document numbering ----

std::optional<std::uint64_t> IdTable::Find(std::string_view id) const {
  // Binary search, so `ids` must be in ascending byte order. string_view compares chars as
  // unsigned bytes, the order that Ids() gets from the key scan.
  auto it = std::lower_bound(ids.begin(), ids.end(), id,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  // lower_bound stops at the first id that is not smaller, so equality still has to be tested.
  // With ids {"a", "c"}, a search for "b" lands on "c" and must report absence instead of 1.
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<std::uint64_t>(it - ids.begin());
}

// Gives the position where `id` is or would be inserted, which may equal the table size. With ids
// {"a", "c"}, "b" gives 1 and "d" gives 2, so results serve directly as half-open bounds.
std::uint64_t IdTable::LowerBound(std::string_view id) const {
  auto it = std::lower_bound(ids.begin(), ids.end(), id,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return static_cast<std::uint64_t>(it - ids.begin());
}

vesko::Result<std::unique_ptr<korvi::IndexReader>> UmbranaIndex::Reader() {
  VESKO_RETURN_IF_ERROR(RequireOpen());
  // Read once before and once after the snapshot opens, so a write that starts or ends in between
  // shows up. Readings of 4 and 4 keep generation 4; 4 and 6, or 5 and 5, become 1.
  const std::uint64_t before = writeGeneration_.load(std::memory_order_acquire);
  auto kv = store_->Reader();
  if (!kv) return vesko::Fail(vesko::Error::Wrap("error opening store reader", std::move(kv).error()));
  const std::uint64_t after = writeGeneration_.load(std::memory_order_acquire);
  // A snapshot taken while no write ran matches the generation it saw; any
  // other is marked odd and makes its own numbering.
  const std::uint64_t generation = (before == after && before % 2 == 0) ? before : 1;
  std::uint64_t count;
  {
    // docCount_ is only read here, so a shared lock is enough, and it is dropped before the reader
    // object is built.
    std::shared_lock lock(m_);
    count = docCount_;
  }
  return std::unique_ptr<korvi::IndexReader>(new UmbranaIndexReader(this, std::move(*kv), count, generation));
}

UmbranaIndexReader::UmbranaIndexReader(UmbranaIndex* index, std::unique_ptr<registry::KVReader> reader,
                                       std::uint64_t docCount, std::uint64_t generation)
    : index_(index), kv_(std::move(reader)), docCount_(docCount), generation_(generation) {}

// A destructor cannot report a failed close, so the status is dropped. A caller that needs it
// calls Close() first, which leaves kv_ null and nothing to do here.
UmbranaIndexReader::~UmbranaIndexReader() {
  if (kv_) (void)kv_->Close();
}

// A second call finds kv_ null and succeeds. The methods that go to the store dereference kv_
// without a test, so they must not be called after this.
vesko::Status UmbranaIndexReader::Close() {
  if (!kv_) return vesko::Ok();
  auto st = kv_->Close();
  kv_.reset();
  return st;
}

// Finds the numbering of this snapshot on first use: the reader's own table, then the index's
// shared one if its generation is equal, then a scan of the back index. The raw pointer stays good
// while the reader lives, because ids_ shares ownership even after the index has replaced its
// table.
vesko::Result<const IdTable*> UmbranaIndexReader::Ids() {
  if (ids_) return ids_.get();
  const bool shareable = generation_ % 2 == 0;
  if (shareable) {
    // The lock covers only the copy of the shared pointer. The scan below runs unlocked, so two
    // readers of one generation may both build a table, with equal content.
    std::lock_guard lock(index_->idTableMu_);
    if (index_->idTable_ && index_->idTableGeneration_ == generation_) ids_ = index_->idTable_;
  }
  if (!ids_) {
    auto table = std::make_shared<IdTable>();
    auto it = kv_->PrefixIterator(std::string_view(&kBackIndexKind, 1));
    // Dropping the kind byte leaves the document id. Rows arrive in key order, so the table is
    // already sorted the way Find and LowerBound need, and a document's position becomes its
    // number.
    for (; it->Valid(); it->Next()) table->ids.emplace_back(it->Key().substr(1));
    // Returning before ids_ is set means that a scan which failed is neither kept nor shared, and
    // a later call scans again.
    VESKO_RETURN_IF_ERROR(it->Close());
    ids_ = std::move(table);
    if (shareable) {
      std::lock_guard lock(index_->idTableMu_);
      // An older snapshot must not push out the table of a newer one. If the index holds
      // generation 6, a reader of generation 4 keeps its table to itself; an odd held generation
      // is replaced by any even one.
      if (index_->idTableGeneration_ % 2 == 1 || index_->idTableGeneration_ < generation_) {
        index_->idTable_ = ids_;
        index_->idTableGeneration_ = generation_;
      }
    }
  }
  return ids_.get();
}

vesko::Result<std::string> UmbranaIndexReader::ExternalID(IndexInternalID id) {
  VESKO_ASSIGN_OR_RETURN(const IdTable* t, Ids());
  // Numbers run from 0 to size - 1, so a value equal to the size is already unknown.
  if (id.empty() || id.Value() >= t->ids.size()) {
    return vesko::Fail(fmt::format("unknown internal id {}", id.Value()));
  }
  return t->ids[id.Value()];
}

// A document that is not in the snapshot gives an empty id and no error, whereas ExternalID fails
// for a number it does not know.
vesko::Result<IndexInternalID> UmbranaIndexReader::InternalID(std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(const IdTable* t, Ids());
  auto at = t->Find(id);
  if (!at) return IndexInternalID();
  return IndexInternalID(*at);
}

// ---- postings ----

class UmbranaTermFieldReader final : public korvi::TermFieldReader {
 public:
  // Start must run before the first read, as it opens the iterator. Both pointers are borrowed, so
  // the index reader has to outlive this object.
  UmbranaTermFieldReader(UmbranaIndexReader* reader, const IdTable* ids, std::string term, std::uint16_t field,
                         bool vectors)
      : reader_(reader), ids_(ids), term_(std::move(term)), field_(field), includeTermVectors_(vectors) {}

  // The dictionary row is looked up first. When it is missing, no postings scan is opened,
  // iterator_ stays null, and Next and Advance report the end at once.
  vesko::Status Start() {
    UmbranaIndex& index = reader_->Index();
    index.Stats().termSearchersStarted.fetch_add(1);
    VESKO_ASSIGN_OR_RETURN(auto value, reader_->KV().Get(FieldKey(kDictionaryKind, field_, term_)));
    if (!value) {
      reader_ = nullptr;  // nothing to read
      return vesko::Ok();
    }
    // Count() answers from the dictionary row, so it is known before a single posting has been
    // read.
    VESKO_ASSIGN_OR_RETURN(count_, DictionaryRowParseV(*value));
    // The prefix ends with the separator byte, which keeps the postings of "cats" out of a scan
    // for "cat".
    prefix_ = TermFrequencyScanPrefixForFieldTerm(field_, term_);
    iterator_ = reader_->KV().PrefixIterator(prefix_);
    return vesko::Ok();
  }

  vesko::Result<TermFieldDoc*> Next(TermFieldDoc* record) override {
    if (!iterator_) return nullptr;
    // A new iterator already stands on its first posting, so the first call must read without
    // stepping or that posting would be lost.
    if (started_) {
      iterator_->Next();
    } else {
      started_ = true;
    }
    return Fill(record);
  }

  // Seeks to the prefix plus the document id of that number. Numbers and postings both follow the
  // byte order of ids, so the seek lands on the first posting numbered `id` or higher. With ids
  // {"a", "c", "d"} and a term in "a" and "d", Advance(1) seeks "c" and returns number 2.
  vesko::Result<TermFieldDoc*> Advance(IndexInternalID id, TermFieldDoc* record) override {
    if (!iterator_) return nullptr;
    // Beyond the last number there can be no posting. This is the end of the walk, not an error,
    // and it also guards the table access below.
    if (id.Value() >= ids_->ids.size()) return nullptr;
    keyBuf_.assign(prefix_);
    keyBuf_.append(ids_->ids[id.Value()]);
    iterator_->Seek(keyBuf_);
    // Without this, a Next after an Advance would hand out the same posting again when no Next
    // came before.
    started_ = true;
    return Fill(record);
  }

  vesko::Status Close() override {
    // reader_ is cleared right after, so closing twice counts the finished searcher once.
    if (reader_ != nullptr) reader_->Index().Stats().termSearchersFinished.fetch_add(1);
    reader_ = nullptr;
    if (!iterator_) return vesko::Ok();
    auto st = iterator_->Close();
    iterator_.reset();
    return st;
  }

  std::uint64_t Count() const override { return count_; }

  std::size_t Size() const override {
    return sizeof(*this) + sizeof(void*) + term_.size() + row_.Size() + keyBuf_.capacity() + prefix_.size();
  }

 private:
  // Decodes the posting under the iterator without moving it. The term is known from the prefix,
  // so only the document part of the key is parsed, and that id is then turned into its number.
  vesko::Result<TermFieldDoc*> Fill(TermFieldDoc* record) {
    if (!iterator_->Valid()) return nullptr;
    const std::string_view key = iterator_->Key();
    VESKO_RETURN_IF_ERROR(row_.ParseKDoc(key, term_));
    VESKO_RETURN_IF_ERROR(row_.ParseV(iterator_->Value(), includeTermVectors_));
    // With no record from the caller, own_ is reused, so such a result lasts until the next call.
    // A record that was passed in is not reset here, and its Vectors stay untouched if this
    // posting has none.
    if (record == nullptr) {
      own_.Reset();
      record = &own_;
    }
    auto at = ids_->Find(row_.doc);
    // Every posting's document has its back-index row in the same snapshot.
    if (!at) return vesko::Fail(fmt::format("posting of unknown document {}", row_.doc));
    record->ID.SetValue(*at);
    record->Freq = row_.freq;
    record->Norm = static_cast<double>(row_.norm);
    if (includeTermVectors_ && !row_.vectors.empty()) {
      FieldCache& cache = reader_->Index().Fields();
      record->Vectors.resize(row_.vectors.size());
      for (std::size_t i = 0; i < row_.vectors.size(); ++i) {
        const TermVector& v = row_.vectors[i];
        TermFieldVector& out = record->Vectors[i];
        // Keeps the last looked-up name, so a run of vectors in one field asks the cache once. The
        // flag is needed because lastVectorField_ starts at 0, which could not be told from a real
        // field 0.
        if (v.field != lastVectorField_ || !haveVectorField_) {
          lastVectorName_ = cache.FieldIndexed(v.field);
          lastVectorField_ = v.field;
          haveVectorField_ = true;
        }
        out.Field = lastVectorName_;
        out.ArrayPositions = v.arrayPositions;
        out.Pos = v.pos;
        out.Start = v.start;
        out.End = v.end;
      }
    }
    return record;
  }

  UmbranaIndexReader* reader_;
  const IdTable* ids_;
  std::string term_;
  std::uint16_t field_;
  bool includeTermVectors_;
  std::uint64_t count_ = 0;
  std::unique_ptr<registry::KVIterator> iterator_;
  std::string prefix_;
  std::string keyBuf_;
  TermFrequencyRow row_;
  TermFieldDoc own_;
  bool started_ = false;
  std::uint16_t lastVectorField_ = 0;
  bool haveVectorField_ = false;
  std::string lastVectorName_;
};

vesko::Result<std::unique_ptr<korvi::TermFieldReader>> UmbranaIndexReader::TermFieldReader(
    const SearchContext*, std::string_view term, std::string_view field, bool, bool, bool includeTermVectors) {
  VESKO_ASSIGN_OR_RETURN(const IdTable* ids, Ids());
  bool known = false;
  const std::uint16_t f = ReadField(index_->Fields(), field, &known);
  // For an unknown field the caller's term is replaced by the single byte 0xFF, so Start looks for
  // that key under the unknown mark and not for the real term.
  auto r = std::make_unique<UmbranaTermFieldReader>(this, ids, known ? std::string(term) : std::string("\xff", 1), f,
                                                    includeTermVectors);
  VESKO_RETURN_IF_ERROR(r->Start());
  return std::unique_ptr<korvi::TermFieldReader>(std::move(r));
}

// ---- document ids ----

namespace {

// Walks positions of the snapshot's numbering: all of [from, to), or only
// the listed ones.
class IdReader final : public korvi::DocIDReader {
 public:
  IdReader(const IdTable* ids, std::uint64_t from, std::uint64_t to) : ids_(ids), pos_(from), end_(to) {}
  IdReader(const IdTable* ids, std::vector<std::uint64_t> only)
      : ids_(ids), only_(std::move(only)), onlyMode_(true) {}

  // An empty id marks the end in both modes. Calls after the end keep returning it, since the
  // position no longer moves.
  vesko::Result<IndexInternalID> Next() override {
    if (onlyMode_) {
      if (onlyPos_ >= only_.size()) return IndexInternalID();
      return IndexInternalID(only_[onlyPos_++]);
    }
    if (pos_ >= end_) return IndexInternalID();
    return IndexInternalID(pos_++);
  }

  vesko::Result<IndexInternalID> Advance(IndexInternalID id) override {
    if (onlyMode_) {
      // The search needs only_ to be sorted, which DocIDReaderOnly sees to. With {2, 5, 9},
      // Advance(4) sets the position to 1 and Next returns 5.
      onlyPos_ = static_cast<std::size_t>(std::lower_bound(only_.begin(), only_.end(), id.Value()) - only_.begin());
      return Next();
    }
    // max keeps the walk from going back: once 5 has been returned pos_ is 6, and Advance(3) still
    // gives 6.
    pos_ = std::max(pos_, id.Value());
    return Next();
  }

  vesko::Status Close() override { return vesko::Ok(); }
  std::size_t Size() const override { return sizeof(*this) + 8 * only_.size(); }

 private:
  const IdTable* ids_;
  std::uint64_t pos_ = 0, end_ = 0;
  std::vector<std::uint64_t> only_;
  std::size_t onlyPos_ = 0;
  bool onlyMode_ = false;
};

}  // namespace

vesko::Result<std::unique_ptr<korvi::DocIDReader>> UmbranaIndexReader::DocIDReaderAll() {
  VESKO_ASSIGN_OR_RETURN(const IdTable* t, Ids());
  // Identifiers that are empty or begin with 0xFF lie outside the walk.
  const std::uint64_t from = t->LowerBound(std::string_view("\x00", 1));
  const std::uint64_t to = t->LowerBound(std::string_view("\xff", 1));
  return std::unique_ptr<korvi::DocIDReader>(new IdReader(t, from, to));
}

vesko::Result<std::unique_ptr<korvi::DocIDReader>> UmbranaIndexReader::DocIDReaderOnly(
    std::span<const std::string> ids) {
  VESKO_ASSIGN_OR_RETURN(const IdTable* t, Ids());
  std::vector<std::uint64_t> only;
  only.reserve(ids.size());
  for (const auto& id : ids) {
    // Names that the snapshot does not hold are dropped without an error.
    if (auto at = t->Find(id)) only.push_back(*at);
  }
  // unique removes only neighbours, so the sort must come first. Asking for "b", "a", "b" from a
  // table of "a" and "b" gives 1, 0, 1 and then 0, 1.
  std::sort(only.begin(), only.end());
  only.erase(std::unique(only.begin(), only.end()), only.end());
  return std::unique_ptr<korvi::DocIDReader>(new IdReader(t, std::move(only)));
}

// ---- field dictionaries ----

namespace {

class UmbranaFieldDict final : public korvi::FieldDict {
 public:
  explicit UmbranaFieldDict(std::unique_ptr<registry::KVIterator> it) : it_(std::move(it)) {}

  // The returned pointer refers to entry_, which the next call overwrites, so a caller that keeps
  // a term must copy it.
  vesko::Result<const DictEntry*> Next() override {
    if (!it_ || !it_->Valid()) return nullptr;
    const std::string_view key = it_->Key();
    auto count = DictionaryRowParseV(it_->Value());
    if (!count) {
      return vesko::Fail(vesko::Error::Wrap("unexpected error parsing dictionary row val", std::move(count).error()));
    }
    // The term starts after the kind byte and the two field bytes. It is copied before the
    // iterator steps, because `key` is a view of the current row.
    entry_.Term.assign(key.size() > 3 ? key.substr(3) : std::string_view());
    entry_.Count = *count;
    it_->Next();
    return &entry_;
  }

  std::uint64_t BytesRead() const override { return 0; }
  std::int64_t Cardinality() const override { return 0; }
  vesko::Status Close() override {
    if (!it_) return vesko::Ok();
    auto st = it_->Close();
    it_.reset();
    return st;
  }

 private:
  std::unique_ptr<registry::KVIterator> it_;
  DictEntry entry_;
};

}  // namespace

// Two empty bounds select the whole field: the start is the bare three-byte key and the end is the
// open end chosen in FieldDictRange.
vesko::Result<std::unique_ptr<korvi::FieldDict>> UmbranaIndexReader::FieldDict(std::string_view field) {
  return FieldDictRange(field, {}, {});
}

// One prefix can serve as both bounds because FieldDictRange moves a given end past itself with
// IncrementBytes, so longer terms that begin with it fall inside.
vesko::Result<std::unique_ptr<korvi::FieldDict>> UmbranaIndexReader::FieldDictPrefix(std::string_view field,
                                                                                     std::string_view prefix) {
  return FieldDictRange(field, prefix, prefix);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> UmbranaIndexReader::FieldDictRange(std::string_view field,
                                                                                    std::string_view start,
                                                                                    std::string_view end) {
  bool known = false;
  const std::uint16_t f = ReadField(index_->Fields(), field, &known);
  std::string startKey, endKey;
  if (!known) {
    // A range that holds nothing.
    startKey = FieldKey(kDictionaryKind, f, std::string_view("\xff", 1));
    // This key is startKey without its last byte and so sorts before it: the range ends ahead of
    // its own start.
    endKey = FieldKey(kDictionaryKind, f, {});
  } else {
    startKey = FieldKey(kDictionaryKind, f, start);
    // An empty end means no upper limit. The byte 0xFF never occurs in UTF-8, so a bound made of
    // it sorts after every term that is valid UTF-8.
    const std::string endTerm = end.empty() ? std::string("\xff", 1) : IncrementBytes(end);
    endKey = FieldKey(kDictionaryKind, f, endTerm);
  }
  return std::unique_ptr<korvi::FieldDict>(
      new UmbranaFieldDict(kv_->RangeIterator(startKey, std::string_view(endKey))));
}

// ---- stored documents ----

vesko::Result<std::unique_ptr<korvi::Document>> UmbranaIndexReader::Document(std::string_view id) {
  VESKO_ASSIGN_OR_RETURN(auto back, BackIndexRowForDoc(*kv_, id));
  // The back-index row decides whether a document exists. Without it the result is a null pointer
  // and no error.
  if (!back) return std::unique_ptr<korvi::Document>();
  auto doc = std::make_unique<korvi::document::Document>(std::string(id));
  auto it = kv_->PrefixIterator(StoredScanPrefixForDoc(id));
  // A bad row is remembered here, not returned from the loop, so that the iterator is closed
  // first. The parse error then wins over a failure to close.
  vesko::Status st = vesko::Ok();
  for (; it->Valid(); it->Next()) {
    std::string value(it->Value());
    auto row = NewStoredRowKV(it->Key(), value);
    if (!row) {
      st = vesko::Fail(std::move(row).error());
      break;
    }
    std::string name = index_->Fields().FieldIndexed(row->field);
    std::string v(row->value);
    std::vector<std::uint64_t> ap = std::move(row->arrayPositions);
    namespace d = korvi::document;
    std::unique_ptr<korvi::Field> field;
    switch (row->typ) {
      case 't': field = d::TextField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      case 'n': field = d::NumericField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      case 'd': field = d::DateTimeField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      case 'b': field = d::BooleanField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      case 'g': field = d::GeoPointField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      case 'i': field = d::IPField::FromStored(std::move(name), std::move(ap), std::move(v)); break;
      default: break;  // kinds that are not rebuilt from stored bytes
    }
    // A type byte without a case leaves `field` null, and the row is skipped without an error, so
    // the document may carry fewer fields than it has stored rows.
    if (field) doc->AddField(std::move(field));
  }
  auto closed = it->Close();
  VESKO_RETURN_IF_ERROR(st);
  VESKO_RETURN_IF_ERROR(closed);
  return std::unique_ptr<korvi::Document>(std::move(doc));
}

// ---- doc values ----

vesko::Status UmbranaIndexReader::DocumentVisitFieldTerms(std::string_view id, std::span<const std::string> fields,
                                                          DocValueVisitor visit) {
  // The names are views into `fields`, which outlives this call, so nothing is copied.
  std::vector<std::pair<std::uint16_t, std::string_view>> wanted;
  for (const auto& name : fields) {
    bool known = false;
    const std::uint16_t f = ReadField(index_->Fields(), name, &known);
    if (known) wanted.emplace_back(f, name);
  }
  VESKO_ASSIGN_OR_RETURN(auto value, kv_->Get(DocKey(kBackIndexKind, id)));
  // A missing document, or a list with no known field, is a success with no visits.
  if (!value || wanted.empty()) return vesko::Ok();
  return VisitBackIndexRow(*value, [&](std::uint32_t field, std::string_view term) {
    for (const auto& [f, name] : wanted) {
      if (f == field) {
        visit(name, term);
        // Stopping at the first match means that a field listed twice is still visited once for
        // each term.
        return;
      }
    }
  });
}

namespace {

class UmbranaDocValueReader final : public korvi::DocValueReader {
 public:
  UmbranaDocValueReader(UmbranaIndexReader* r, std::vector<std::string> fields) : r_(r), fields_(std::move(fields)) {}
  std::uint64_t BytesRead() const override { return 0; }
  vesko::Status VisitDocValues(IndexInternalID id, DocValueVisitor visitor) override {
    VESKO_ASSIGN_OR_RETURN(const IdTable* t, r_->Ids());
    // A number outside the table is a success without visits, where ExternalID would report an
    // error.
    if (id.empty() || id.Value() >= t->ids.size()) return vesko::Ok();
    return r_->DocumentVisitFieldTerms(t->ids[id.Value()], fields_, visitor);
  }

 private:
  UmbranaIndexReader* r_;
  std::vector<std::string> fields_;
};

}  // namespace

vesko::Result<std::unique_ptr<korvi::DocValueReader>> UmbranaIndexReader::DocValueReader(
    std::span<const std::string> fields) {
  // The names are copied because the caller's span may be gone by the time values are visited.
  return std::unique_ptr<korvi::DocValueReader>(
      new UmbranaDocValueReader(this, std::vector<std::string>(fields.begin(), fields.end())));
}

// ---- field names and internal values ----

vesko::Result<std::vector<std::string>> UmbranaIndexReader::Fields() {
  // Reads the field rows of the snapshot, not the index's field cache. The order is that of the
  // keys, whose index has its low byte first, so field 256 (00 01) comes before field 1 (01 00).
  std::vector<std::string> out;
  auto it = kv_->PrefixIterator(std::string_view(&kFieldKind, 1));
  vesko::Status st = vesko::Ok();
  for (; it->Valid(); it->Next()) {
    auto row = NewFieldRowKV(it->Key(), it->Value());
    if (!row) {
      st = vesko::Fail(std::move(row).error());
      break;
    }
    out.push_back(std::move(row->name));
  }
  auto closed = it->Close();
  VESKO_RETURN_IF_ERROR(st);
  VESKO_RETURN_IF_ERROR(closed);
  return out;
}

vesko::Result<std::string> UmbranaIndexReader::GetInternal(std::string_view key) {
  VESKO_ASSIGN_OR_RETURN(auto value, kv_->Get(DocKey(kInternalKind, key)));
  // A missing key and a stored empty value both come back as an empty string, so callers cannot
  // tell them apart.
  return value.value_or(std::string());
}

// ---- dumps ----

namespace {

// Parses every row of one iterator in key order; a parse failure is handed
// out once and ends the walk, then the iterator's close failure, if any.
class IteratorDump final : public RowDump {
 public:
  explicit IteratorDump(std::unique_ptr<registry::KVIterator> it) : it_(std::move(it)) {}
  ~IteratorDump() override {
    if (it_) (void)it_->Close();
  }

  vesko::Result<std::unique_ptr<IndexRow>> Next() override {
    if (!it_) return std::unique_ptr<IndexRow>();
    if (!it_->Valid()) return Finish(vesko::Ok());
    // Both parts are copied before the iterator steps, so the parsed row can rely on them until
    // the next call overwrites them.
    key_.assign(it_->Key());
    value_.assign(it_->Value());
    it_->Next();
    auto row = ParseFromKeyValue(key_, value_);
    if (!row) return Finish(vesko::Fail(std::move(row).error()));
    return std::move(*row);
  }

 private:
  // Closes and drops the iterator whatever the outcome, which makes each later Next return null. A
  // parse failure is reported ahead of a close failure.
  vesko::Result<std::unique_ptr<IndexRow>> Finish(vesko::Status st) {
    auto closed = it_->Close();
    it_.reset();
    if (!st) return vesko::Fail(std::move(st).error());
    if (!closed) return vesko::Fail(std::move(closed).error());
    return std::unique_ptr<IndexRow>();
  }

  std::unique_ptr<registry::KVIterator> it_;
  std::string key_, value_;
};

// A document's stored rows, then its term-frequency rows by seeking each
// sorted key. Parsed rows refer to bytes the dump keeps until its next call.
class DocDump final : public RowDump {
 public:
  // The store reader is borrowed and must stay open while the dump is in use; the id is copied.
  DocDump(registry::KVReader* kv, std::string id) : kv_(kv), id_(std::move(id)) {}
  ~DocDump() override {
    if (it_) (void)it_->Close();
  }

  // The first call loads the back-index row and prepares both sources. Later calls drain the
  // stored rows, then take one term key each, until done_ is set.
  vesko::Result<std::unique_ptr<IndexRow>> Next() override {
    if (done_) return std::unique_ptr<IndexRow>();
    if (!started_) {
      started_ = true;
      auto back = BackIndexRowForDoc(*kv_, id_);
      if (!back) return Fail(std::move(back).error());
      if (!*back) {
        done_ = true;
        return std::unique_ptr<IndexRow>();
      }
      keys_ = (*back)->AllTermKeys();
      // Sorted keys make the seeks run forward only, and the check after a seek relies on that
      // order.
      std::sort(keys_.begin(), keys_.end());
      stored_ = std::make_unique<IteratorDump>(kv_->PrefixIterator(StoredScanPrefixForDoc(id_)));
    }
    if (stored_) {
      auto row = stored_->Next();
      if (!row) return Fail(std::move(row).error());
      // A null row means the stored rows have run out, so this same call goes on to the term rows
      // instead of reporting the end too early.
      if (*row) return row;
      stored_.reset();
      // Opened at the smallest key with no upper end, so each later seek lies within the range.
      // Without keys it_ stays null, and the test of next_ below keeps it from being used.
      if (!keys_.empty()) it_ = kv_->RangeIterator(keys_.front(), std::nullopt);
    }
    if (next_ < keys_.size()) {
      it_->Seek(keys_[next_++]);
      if (it_->Valid()) {
        key_.assign(it_->Key());
        value_.assign(it_->Value());
        auto row = ParseFromKeyValue(key_, value_);
        if (!row) return Fail(std::move(row).error());
        return std::move(*row);
      }
      // If the iterator has run off the end, the remaining keys are no smaller than this one and
      // would find nothing either, so they are skipped.
      next_ = keys_.size();
    }
    done_ = true;
    if (it_) {
      auto closed = it_->Close();
      it_.reset();
      if (!closed) return vesko::Fail(std::move(closed).error());
    }
    return std::unique_ptr<IndexRow>();
  }

 private:
  // Ends the dump for good: the error is handed out once and later calls return null. The close
  // status is dropped in favour of the first error.
  vesko::Result<std::unique_ptr<IndexRow>> Fail(vesko::Error e) {
    done_ = true;
    if (it_) {
      (void)it_->Close();
      it_.reset();
    }
    return vesko::Fail(std::move(e));
  }

  registry::KVReader* kv_;
  std::string id_;
  bool started_ = false, done_ = false;
  std::vector<std::string> keys_;
  std::size_t next_ = 0;
  std::unique_ptr<IteratorDump> stored_;
  std::unique_ptr<registry::KVIterator> it_;
  std::string key_, value_;
};

}  // namespace

std::unique_ptr<RowDump> UmbranaIndexReader::DumpAll() {
  return std::make_unique<IteratorDump>(kv_->RangeIterator({}, std::nullopt));
}

std::unique_ptr<RowDump> UmbranaIndexReader::DumpFields() {
  return std::make_unique<IteratorDump>(kv_->PrefixIterator(std::string_view(&kFieldKind, 1)));
}

// The dump holds a plain pointer to this reader's store snapshot, so it must not be used after
// Close().
std::unique_ptr<RowDump> UmbranaIndexReader::DumpDoc(std::string_view id) {
  return std::make_unique<DocDump>(kv_.get(), std::string(id));
}

}  // namespace korvi::umbrana
