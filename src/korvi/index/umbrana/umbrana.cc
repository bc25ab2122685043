// The legacy row index: opening, analysis into rows, updates, deletes,
// batches and internal values.

#include "korvi/index/umbrana/umbrana.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <latch>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "korvi/index/umbrana/store/lindel/lindel.h"
#include "korvi/index/umbrana/store/skorndb/skorndb.h"
#include "korvi/registry/registry.h"

namespace korvi::umbrana {

const vesko::Error ErrUnknownStorageType = vesko::Error::Sentinel("unknown storage type");
// Also what a closed index answers, because RequireOpen tests a flag that Close clears.
const vesko::Error ErrNotOpen = vesko::Error::Sentinel("index is not open");
const vesko::Error ErrAlreadyOpen = vesko::Error::Sentinel("index is already open");
const vesko::Error ErrTooManyFields = vesko::Error::Sentinel("too many fields: at most 65535 field names");

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed nanoseconds since the given point. The steady clock does not jump when the system time
// is set, so the unsigned cast does not meet a negative duration.
std::uint64_t Nanos(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// Per-thread scratch for lookup and comparison keys: grown when a key does
// not fit, never shrunk.
std::string& ScratchKey() {
  // Callers on one thread share this buffer, so a key built in it holds only until the next helper
  // on that thread writes another. Copy the key first if it must last longer, as
  // BackIndexRowForDoc does.
  thread_local std::string buf(4096, '\0');
  return buf;
}

// Encodes the row's key into buf and returns a view of it, valid until buf is written or resized
// again. A failed encoding gives an empty view instead of an error.
std::string_view KeyInto(std::string& buf, const IndexRow& row) {
  const std::size_t n = row.KeySize();
  if (buf.size() < n) buf.resize(n);
  auto written = row.KeyTo(std::span<char>(buf.data(), n));
  return std::string_view(buf.data(), written ? *written : 0);
}


// Closes the object whatever st says and reports the first failure: an error already in st wins,
// and a close error shows only when st was fine.
template <class T>
vesko::Status CloseAfter(vesko::Status st, T& closer) {
  auto closed = closer.Close();
  if (st && !closed) return closed;
  return st;
}

}  // namespace

// The rows of one store batch, sorted by what happens to them. The three lists hold bare pointers:
// new rows belong to an AnalysisResult or to the caller, rows built for deletion belong to owned,
// and text they refer to sits in arena, a deque, so that adding more strings does not move earlier
// ones. All of these must live until BatchRows returns.
struct UmbranaIndex::RowLists {
  std::vector<const IndexRow*> adds, updates, deletes;
  std::vector<std::unique_ptr<IndexRow>> owned;
  std::deque<std::string> arena;
  std::vector<std::uint16_t> fieldRows;
};

// ---- field cache ----

void FieldCache::AddLocked(std::string_view name, std::uint16_t index, bool committed) {
  // The caller must hold mu_ exclusively, since the map and both vectors change together.
  fieldIndexes_[std::string(name)] = index;
  // Both vectors grow together, with 15 spare slots past the new index: adding index 20 to a
  // shorter cache sizes them to 36. A spare slot has an empty name and is not committed.
  if (indexFields_.size() < static_cast<std::size_t>(index) + 1) {
    indexFields_.resize(static_cast<std::size_t>(index) + 16);
    committed_.resize(static_cast<std::size_t>(index) + 16);
  }
  indexFields_[index] = std::string(name);
  committed_[index] = committed;
  if (lastFieldIndex_ < index) lastFieldIndex_ = index;
}

// For fields read back from the store: their rows are already on disk, so they start as committed
// and no new row is made for them.
void FieldCache::AddExisting(std::string_view name, std::uint16_t index) {
  std::unique_lock lock(mu_);
  AddLocked(name, index, true);
}

// Looks a name up and, when create is set, gives an unknown name the next index. The flag in the
// result tells whether the name was already there; without create, an unknown name gives index 0
// with false, so check the flag before using the index.
vesko::Result<std::pair<std::uint16_t, bool>> FieldCache::FieldNamed(std::string_view name, bool create) {
  {
    std::shared_lock lock(mu_);
    if (auto it = fieldIndexes_.find(std::string(name)); it != fieldIndexes_.end()) return std::pair{it->second, true};
    if (!create) return std::pair<std::uint16_t, bool>{0, false};
  }
  // The shared lock was dropped before this one was taken, so another thread may have added the
  // name in between. Without the second lookup one name could get two indexes.
  std::unique_lock lock(mu_);
  if (auto it = fieldIndexes_.find(std::string(name)); it != fieldIndexes_.end()) return std::pair{it->second, true};
  // 65535 marks an unknown field for the readers: the last index handed out
  // is 65534, and the sequence never wraps onto an index in use.
  if (lastFieldIndex_ + 1 >= kUnknownField) return vesko::Fail(ErrTooManyFields);
  const auto index = static_cast<std::uint16_t>(lastFieldIndex_ + 1);
  AddLocked(name, index, false);
  return std::pair{index, false};
}

std::string FieldCache::FieldIndexed(std::uint16_t index) const {
  std::shared_lock lock(mu_);
  return index < indexFields_.size() ? indexFields_[index] : std::string();
}

// Returns the field's index, with a row to write as long as no batch carrying that row has been
// committed. Documents analysed at the same time can therefore each receive a row for the same new
// field; the rows hold the same name and index, so writing both does no harm.
vesko::Result<std::pair<std::uint16_t, std::optional<FieldRow>>> FieldCache::FieldIndexOrNewRow(
    std::string_view name) {
  VESKO_ASSIGN_OR_RETURN(auto found, FieldNamed(name, true));
  {
    // FieldNamed has released its lock, and another thread may be resizing committed_, so the flag
    // is read under the lock again.
    std::shared_lock lock(mu_);
    if (committed_[found.first]) return std::pair{found.first, std::optional<FieldRow>()};
  }
  FieldRow row;
  row.index = found.first;
  row.name = std::string(name);
  return std::pair{found.first, std::optional<FieldRow>(std::move(row))};
}

// Called once a store batch has succeeded. Until then a new field keeps its index in the cache but
// stays uncommitted, so after a failed write the next document using it brings the field row along
// again.
void FieldCache::Commit(std::span<const std::uint16_t> indexes) {
  if (indexes.empty()) return;
  std::unique_lock lock(mu_);
  for (auto i : indexes) {
    if (i < committed_.size()) committed_[i] = true;
  }
}

// ---- the index ----

UmbranaIndex::UmbranaIndex(std::string storeName, registry::Config storeConfig, AnalysisQueue* queue)
    : storeName_(std::move(storeName)), storeConfig_(std::move(storeConfig)), analysisQueue_(queue) {}

// Close resets store_, so an index that was closed explicitly does not close its store a second
// time here.
UmbranaIndex::~UmbranaIndex() {
  if (store_) (void)store_->Close();
}

// The acquire load pairs with the release store at the end of Open: a thread that sees true also
// sees the store, the field cache and the document count that Open set up.
vesko::Status UmbranaIndex::RequireOpen() const {
  if (!usable_.load(std::memory_order_acquire)) return vesko::Fail(ErrNotOpen);
  return vesko::Ok();
}

// Each bracketed write moves the counter once on entry and once on exit, so it has changed by two
// when the write is over. Every path that leaves after BeginWrite has to reach EndWrite, or the
// counter stays at its mid-write step.
void UmbranaIndex::BeginWrite() { writeGeneration_.fetch_add(1, std::memory_order_acq_rel); }
void UmbranaIndex::EndWrite() { writeGeneration_.fetch_add(1, std::memory_order_acq_rel); }

// Creates the store, then either initialises an empty one or loads the schema and counts the
// documents. usable_ is set last, so other calls are refused until all of that has succeeded.
vesko::Status UmbranaIndex::Open() {
  std::lock_guard w(writeMutex_);
  if (opened_) return vesko::Fail(ErrAlreadyOpen);
  auto constructor = registry::KVStoreConstructorByName(storeName_);
  if (!constructor) return vesko::Fail(ErrUnknownStorageType);
  VESKO_ASSIGN_OR_RETURN(store_, constructor(std::make_shared<UmbranaMerge>(), storeConfig_));
  // Close does not clear this flag, so a second Open on the same object fails with ErrAlreadyOpen
  // even after a Close.
  opened_ = true;

  VESKO_ASSIGN_OR_RETURN(auto reader, store_->Reader());
  // The version row's whole key is its one kind byte. Its presence tells an initialised store from
  // a new one.
  auto version = reader->Get(std::string_view(&kVersionKind, 1));
  if (!version) {
    (void)reader->Close();
    return vesko::Fail(std::move(version).error());
  }
  // A new store: the reader is closed first, then the version row goes through BatchRows like
  // other rows. It is no term row, so it causes no dictionary merge.
  if (!version->has_value()) {
    VESKO_RETURN_IF_ERROR(reader->Close());
    VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
    VersionRow row;
    row.version = version_;
    RowLists lists;
    lists.adds.push_back(&row);
    auto st = BatchRows(*writer, lists);
    VESKO_RETURN_IF_ERROR(CloseAfter(std::move(st), *writer));
    usable_.store(true, std::memory_order_release);
    return vesko::Ok();
  }
  if (auto st = LoadSchema(*reader); !st) {
    (void)reader->Close();
    return st;
  }
  vesko::Status counted = vesko::Ok();
  {
    std::unique_lock lock(m_);
    // Each document has one back-index row, so counting the keys with that prefix gives the number
    // of documents. The count is kept only if the iterator closes without error.
    auto it = reader->PrefixIterator(std::string_view(&kBackIndexKind, 1));
    std::uint64_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    counted = it->Close();
    if (counted) docCount_ = n;
  }
  auto closed = reader->Close();
  VESKO_RETURN_IF_ERROR(counted);
  VESKO_RETURN_IF_ERROR(closed);
  usable_.store(true, std::memory_order_release);
  return vesko::Ok();
}

// Fills the field cache from the stored field rows, then checks the stored version against
// version_. A row that cannot be parsed stops the scan, and either failure makes Open fail before
// the index becomes usable.
vesko::Status UmbranaIndex::LoadSchema(registry::KVReader& reader) {
  auto it = reader.PrefixIterator(std::string_view(&kFieldKind, 1));
  vesko::Status st = vesko::Ok();
  for (; it->Valid(); it->Next()) {
    auto row = NewFieldRowKV(it->Key(), it->Value());
    if (!row) {
      st = vesko::Fail(std::move(row).error());
      break;
    }
    fieldCache_.AddExisting(row->name, row->index);
  }
  if (st) {
    auto value = reader.Get(std::string_view(&kVersionKind, 1));
    if (!value) {
      st = vesko::Fail(std::move(value).error());
    } else {
      auto v = NewVersionRowKV(std::string_view(&kVersionKind, 1), value->value_or(""));
      if (!v) {
        st = vesko::Fail(std::move(v).error());
      } else if (v->version != version_) {
        st = vesko::Fail(fmt::format("incompatible version, {} is supported", version_));
      }
    }
  }
  return CloseAfter(std::move(st), *it);
}

vesko::Status UmbranaIndex::Close() {
  // Taking the write lock lets a running write finish before the store goes away. Writers that
  // were waiting find usable_ false when they check again under the lock.
  std::lock_guard w(writeMutex_);
  if (!store_) return vesko::Fail(ErrNotOpen);
  usable_.store(false, std::memory_order_release);
  auto st = store_->Close();
  store_.reset();
  return st;
}

// ---- analysis ----

vesko::Result<AnalysisResult> UmbranaIndex::Analyze(korvi::Document& document) {
  AnalysisResult result;
  // The term rows built below take the id from DocID, whose text lives in the result's arena, so
  // the result has to outlive its rows.
  result.DocID = result.arena.emplace_back(document.ID());
  result.Rows.reserve(100);

  struct PerField {
    std::string_view name;
    TokenFrequencies* freqs = nullptr;
    std::int64_t length = 0;
    bool termVectors = false;
    bool seen = false;
  };
  // Indexed by field index, so it can have gaps for fields this document lacks. Loops go through
  // order instead, which lists just the fields that have frequencies.
  std::vector<PerField> fields;
  std::vector<std::uint16_t> order;  // field indexes with frequencies, first met first
  std::vector<BackIndexStoreEntry> storeEntries;
  vesko::Status failed = vesko::Ok();

  // Gives the index of a field name and adds its field row once per document: the cache offers the
  // row again on each call until it is committed, so three values of a new field would otherwise
  // bring three rows. The first error is kept in failed.
  auto fieldIndex = [&](std::string_view name) -> std::optional<std::uint16_t> {
    auto r = fieldCache_.FieldIndexOrNewRow(name);
    if (!r) {
      if (failed) failed = vesko::Fail(std::move(r).error());
      return std::nullopt;
    }
    if (r->second) {
      if (std::find(result.fieldRows.begin(), result.fieldRows.end(), r->first) == result.fieldRows.end()) {
        result.fieldRows.push_back(r->first);
        result.Rows.push_back(std::make_unique<FieldRow>(std::move(*r->second)));
      }
    }
    return r->first;
  };

  auto analyseField = [&](korvi::Field& field, bool storable) {
    if (!failed) return;
    auto index = fieldIndex(field.Name());
    if (!index) return;
    // Resizing can move the elements, so the reference below is taken afterwards and must not be
    // kept across another call.
    if (fields.size() <= *index) fields.resize(static_cast<std::size_t>(*index) + 1);
    PerField& pf = fields[*index];
    pf.name = field.Name();
    const auto options = field.Options();
    if (options.IsIndexed()) {
      field.Analyze();
      const std::int64_t length = field.AnalyzedLength();
      TokenFrequencies* tf = field.AnalyzedTokenFrequencies();
      if (tf != nullptr) {
        // Several fields may share a name. The first one's table absorbs the later ones and the
        // lengths add up, so values of 3 and 5 tokens count as one field of length 8.
        if (pf.freqs != nullptr) {
          pf.freqs->MergeAll(field.Name(), *tf);
        } else {
          pf.freqs = tf;
          if (!pf.seen) order.push_back(*index);
          pf.seen = true;
        }
      }
      pf.length += length;
      pf.termVectors = options.IncludeTermVectors();
    }
    // Each stored value gets a row and a matching back-index entry. The entry lets a later update
    // or delete rebuild the key without reading the stored value.
    if (storable && options.IsStored()) {
      auto row = std::make_unique<StoredRow>();
      row->doc = std::string(result.DocID);
      row->field = *index;
      const auto ap = field.ArrayPositions();
      row->arrayPositions.assign(ap.begin(), ap.end());
      row->typ = field.EncodedFieldType();
      row->value = field.Value();
      BackIndexStoreEntry e;
      e.field = *index;
      e.arrayPositions = row->arrayPositions;
      storeEntries.push_back(std::move(e));
      result.Rows.push_back(std::move(row));
    }
  };

  document.VisitFields([&](korvi::Field& f) { analyseField(f, true); });
  // Composites are first fed from the ordinary fields and only then analysed, in a separate pass.
  // Analysing one may append to order and resize fields, which would invalidate the loop and the
  // pf reference above. They are passed as not storable, so they get no stored rows.
  if (failed && document.HasComposite()) {
    for (auto i : order) {
      PerField& pf = fields[i];
      document.VisitComposite([&](korvi::CompositeField& c) { c.Compose(pf.name, pf.length, *pf.freqs); });
    }
    document.VisitComposite([&](korvi::CompositeField& c) { analyseField(c, false); });
  }
  VESKO_RETURN_IF_ERROR(failed);

  std::size_t terms = 0;
  for (auto i : order) terms += fields[i].freqs->size();
  // One more than the terms, for the back-index row at the end.
  result.Rows.reserve(result.Rows.size() + terms + 1);

  auto backIndex = std::make_unique<BackIndexRow>();
  backIndex->doc = std::string(result.DocID);
  backIndex->termsEntries.reserve(order.size());
  for (auto i : order) {
    PerField& pf = fields[i];
    // Longer fields get a smaller norm: 4 tokens give 0.5, 100 tokens give 0.1.
    const float norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(pf.length)));
    BackIndexTermsEntry entry;
    entry.field = i;
    entry.terms.reserve(pf.freqs->size());
    for (TokenFreq& tf : *pf.freqs) {
      auto row = std::make_unique<TermFrequencyRow>();
      row->term = tf.Term;
      row->doc = result.DocID;
      row->field = i;
      row->freq = static_cast<std::uint64_t>(tf.Frequency());
      row->norm = norm;
      if (pf.termVectors) {
        row->vectors.reserve(tf.Locations.size());
        for (TokenLocation* loc : tf.Locations) {
          TermVector v;
          v.field = i;
          // A location can name a field other than the row's own. The vector then carries that
          // field's index, and a field still uncommitted also gets its row here.
          if (!loc->Field.empty()) {
            auto vf = fieldIndex(loc->Field);
            if (!vf) return vesko::Fail(std::move(failed).error());
            v.field = *vf;
          }
          v.arrayPositions.assign(loc->ArrayPositions.begin(), loc->ArrayPositions.end());
          v.pos = static_cast<std::uint64_t>(loc->Position);
          v.start = static_cast<std::uint64_t>(loc->Start);
          v.end = static_cast<std::uint64_t>(loc->End);
          row->vectors.push_back(std::move(v));
        }
      }
      // The back index keeps the terms of each field, from which MergeOldAndNew and DeleteSingle
      // later work out the keys of the old term rows.
      entry.terms.push_back(tf.Term);
      result.Rows.push_back(std::move(row));
    }
    backIndex->termsEntries.push_back(std::move(entry));
  }
  backIndex->storedEntries = std::move(storeEntries);
  result.Rows.push_back(std::move(backIndex));
  return result;
}

// ---- classifying and writing rows ----


namespace {

using RowLists = UmbranaIndex::RowLists;

// Sorts a document's new rows into adds and updates against its old
// back-index row, and turns the old rows it no longer has into deletes.
void MergeOldAndNew(const std::optional<BackIndexRow>& old, const AnalysisResult& result, RowLists& out) {
  // With no old row the document is new, so all rows are adds and each of its term rows raises a
  // dictionary count by one.
  if (!old) {
    for (const auto& r : result.Rows) out.adds.push_back(r.get());
    return;
  }
  // These sets start with the keys the document has in the store. Each new row with the same key
  // takes its key out, so what remains at the end is what the document has lost. If it had terms a
  // and b and now has b and c, b is an update, c an add and a a delete.
  std::unordered_set<std::string> termKeys, storedKeys;
  for (auto& k : old->AllTermKeys()) termKeys.insert(std::move(k));
  for (auto& k : old->AllStoredKeys()) storedKeys.insert(std::move(k));
  std::string& buf = ScratchKey();
  for (const auto& r : result.Rows) {
    const IndexRow* row = r.get();
    std::unordered_set<std::string>* set = nullptr;
    if (dynamic_cast<const TermFrequencyRow*>(row) != nullptr) {
      set = &termKeys;
    } else if (dynamic_cast<const StoredRow*>(row) != nullptr) {
      set = &storedKeys;
    }
    // Rows that are neither term nor stored rows, such as field rows and the back-index row, are
    // simply written over. Only adds and deletes of term rows touch the dictionary counts, so
    // calling them updates changes no count.
    if (set == nullptr) {
      out.updates.push_back(row);
      continue;
    }
    auto it = set->find(std::string(KeyInto(buf, *row)));
    if (it != set->end()) {
      out.updates.push_back(row);
      set->erase(it);
    } else {
      out.adds.push_back(row);
    }
  }
  for (const auto& k : termKeys) {
    auto row = std::make_unique<TermFrequencyRow>();
    // The key is copied into the arena because termKeys ends with this function, while the parsed
    // row is used until the batch is written.
    const std::string& key = out.arena.emplace_back(k);
    if (!row->ParseK(key)) continue;
    out.deletes.push_back(row.get());
    out.owned.push_back(std::move(row));
  }
  for (const auto& k : storedKeys) {
    auto row = NewStoredRowK(k);
    if (!row) continue;
    auto owned = std::make_unique<StoredRow>(std::move(*row));
    out.deletes.push_back(owned.get());
    out.owned.push_back(std::move(owned));
  }
}

// The rows that remove a document: its term-frequency rows, its stored rows
// (keys only) and its back-index row.
void DeleteSingle(const BackIndexRow& row, RowLists& out) {
  // One arena copy of the id serves all the term rows below and outlives the back-index row it
  // came from.
  const std::string& doc = out.arena.emplace_back(row.doc);
  for (const auto& entry : row.termsEntries) {
    for (const auto& term : entry.terms) {
      auto tfr = std::make_unique<TermFrequencyRow>();
      tfr->term = out.arena.emplace_back(term);
      tfr->field = static_cast<std::uint16_t>(entry.field.value_or(0));
      tfr->doc = doc;
      out.deletes.push_back(tfr.get());
      out.owned.push_back(std::move(tfr));
    }
  }
  for (const auto& entry : row.storedEntries) {
    auto sr = std::make_unique<StoredRow>();
    sr->doc = doc;
    sr->field = static_cast<std::uint16_t>(entry.field.value_or(0));
    sr->arrayPositions = entry.arrayPositions;
    // BatchRows asks a deleted row for its key alone, so no stored value is filled in.
    sr->typ = 'x';
    out.deletes.push_back(sr.get());
    out.owned.push_back(std::move(sr));
  }
  auto bi = std::make_unique<BackIndexRow>();
  bi->doc = row.doc;
  out.deletes.push_back(bi.get());
  out.owned.push_back(std::move(bi));
}

}  // namespace

// Writes all the rows as a single store batch and derives the dictionary changes from them, so
// term rows and dictionary counts go out together. It neither takes writeMutex_ nor marks fields
// committed; both are left to the callers.
vesko::Status UmbranaIndex::BatchRows(registry::KVWriter& writer, const RowLists& rows) {
  std::unordered_map<std::string, std::int64_t> deltas;
  std::string& buf = ScratchKey();
  // Sums the change in the number of documents per dictionary key. Rows in updates are not
  // counted, since the document already had that term. In a batch where one document gains a term
  // and another loses it, the sum is 0 and is still merged.
  auto count = [&](const IndexRow* row, std::int64_t d) {
    const auto* tfr = dynamic_cast<const TermFrequencyRow*>(row);
    if (tfr == nullptr) return;
    const std::size_t n = tfr->DictionaryRowKeySize();
    if (buf.size() < n) buf.resize(n);
    tfr->DictionaryRowKeyTo(std::span<char>(buf.data(), n));
    deltas[std::string(buf.data(), n)] += d;
  };
  for (const IndexRow* r : rows.adds) count(r, 1);
  for (const IndexRow* r : rows.deletes) count(r, -1);

  std::int64_t total = 0;
  // Sets need room for key and value, deletes just for the key. These sizes must cover what KeyTo
  // and ValueTo write, because everything shares one buffer.
  for (const IndexRow* r : rows.adds) total += static_cast<std::int64_t>(r->KeySize() + r->ValueSize());
  for (const IndexRow* r : rows.updates) total += static_cast<std::int64_t>(r->KeySize() + r->ValueSize());
  for (const IndexRow* r : rows.deletes) total += static_cast<std::int64_t>(r->KeySize());
  std::int64_t dictKeys = 0;
  for (const auto& [k, d] : deltas) dictKeys += static_cast<std::int64_t>(k.size());
  // Each merge is budgeted as twice its key plus 10 value bytes: a 6-byte key reserves 32 bytes,
  // of which the loop below uses 16.
  total += 2 * (dictKeys + 10 * static_cast<std::int64_t>(deltas.size()));

  registry::KVBatchOptions options;
  options.TotalBytes = total;
  options.NumSets = static_cast<std::int64_t>(rows.adds.size() + rows.updates.size());
  options.NumDeletes = static_cast<std::int64_t>(rows.deletes.size());
  options.NumMerges = static_cast<std::int64_t>(deltas.size());
  VESKO_ASSIGN_OR_RETURN(registry::KVBatchEx ex, writer.NewBatchEx(options));
  registry::KVBatch& batch = *ex.batch;
  // Encodes rows one after another into the batch's buffer. at only moves forward, so keys and
  // values already handed to the batch are not overwritten before it is executed. An encoding
  // error returns before ExecuteBatch, so nothing is executed.
  auto run = [&]() -> vesko::Status {
    std::size_t at = 0;
    std::span<char> room(ex.buffer.get(), ex.size);
    auto set = [&](const IndexRow* r) -> vesko::Status {
      VESKO_ASSIGN_OR_RETURN(std::size_t kn, r->KeyTo(room.subspan(at)));
      const std::string_view key(room.data() + at, kn);
      at += kn;
      VESKO_ASSIGN_OR_RETURN(std::size_t vn, r->ValueTo(room.subspan(at)));
      const std::string_view value(room.data() + at, vn);
      at += vn;
      batch.Set(key, value);
      return vesko::Ok();
    };
    for (const IndexRow* r : rows.adds) VESKO_RETURN_IF_ERROR(set(r));
    for (const IndexRow* r : rows.updates) VESKO_RETURN_IF_ERROR(set(r));
    for (const IndexRow* r : rows.deletes) {
      VESKO_ASSIGN_OR_RETURN(std::size_t kn, r->KeyTo(room.subspan(at)));
      batch.Delete(std::string_view(room.data() + at, kn));
      at += kn;
    }
    for (const auto& [k, d] : deltas) {
      char* p = room.data() + at;
      std::memcpy(p, k.data(), k.size());
      const std::string_view key(p, k.size());
      at += k.size();
      char* op = room.data() + at;
      // The signed delta goes out as eight bytes, lowest first, followed by two zero bytes. A
      // delta of 1 is 01 and nine zero bytes; -1 is eight FF bytes and two zeros.
      const auto u = static_cast<std::uint64_t>(d);
      for (int i = 0; i < 8; ++i) op[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
      op[8] = op[9] = 0;
      at += 10;
      batch.Merge(key, std::string_view(op, 10));
    }
    return writer.ExecuteBatch(batch);
  };
  // The batch is closed on failure too, while an error from run takes precedence over one from
  // closing.
  return CloseAfter(run(), batch);
}

// Writes one store batch and marks the field rows it carried committed.
vesko::Status UmbranaIndex::WriteRows(const RowLists& rows) {
  VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
  BeginWrite();
  auto st = BatchRows(*writer, rows);
  EndWrite();
  // Only after success: a field marked committed without its row in the store would get no row
  // from later documents either.
  if (st) fieldCache_.Commit(rows.fieldRows);
  return CloseAfter(std::move(st), *writer);
}

// ---- updates ----

vesko::Status UmbranaIndex::Update(std::shared_ptr<korvi::Document> document) {
  // A cheap refusal before the analysis. The check is repeated under the write lock because the
  // index may be closed while the document is being analysed.
  VESKO_RETURN_IF_ERROR(RequireOpen());
  if (!document) return vesko::Fail("document is missing");
  const auto analysisStart = Clock::now();
  std::optional<vesko::Result<AnalysisResult>> analysed;
  {
    // The work item uses locals of this call by reference, so the call must wait for it before
    // returning. Only when queueing fails is there nothing to wait for.
    std::latch done(1);
    auto queued = analysisQueue_->Queue([&] {
      analysed.emplace(Analyze(*document));
      done.count_down();
    });
    if (!queued) return queued;
    done.wait();
  }
  stats_.analysisTime.fetch_add(Nanos(analysisStart));
  if (!*analysed) return vesko::Fail(std::move(*analysed).error());

  // Taken after the analysis, so slow text work does not hold up other writers. The old row must
  // be read under the lock: another write to the same id in between would make the adds and
  // deletes computed from it wrong.
  std::lock_guard w(writeMutex_);
  VESKO_RETURN_IF_ERROR(RequireOpen());
  VESKO_ASSIGN_OR_RETURN(auto reader, store_->Reader());
  auto old = BackIndexRowForDoc(*reader, document->ID());
  if (!old) {
    (void)reader->Close();
    stats_.errors.fetch_add(1);
    return vesko::Fail(std::move(old).error());
  }
  VESKO_RETURN_IF_ERROR(reader->Close());
  return UpdateWithAnalysis(*document, **analysed, *old);
}

vesko::Status UmbranaIndex::UpdateWithAnalysis(korvi::Document& document, AnalysisResult& result,
                                               const std::optional<BackIndexRow>& backIndexRow) {
  const auto start = Clock::now();
  RowLists lists;
  MergeOldAndNew(backIndexRow, result, lists);
  lists.fieldRows = result.fieldRows;
  VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
  BeginWrite();
  auto st = BatchRows(*writer, lists);
  // Only a new document raises the count; replacing one leaves it as it was. This happens before
  // EndWrite, so the count changes within the same bracket as the rows.
  if (st && !backIndexRow) {
    std::unique_lock lock(m_);
    ++docCount_;
  }
  EndWrite();
  stats_.indexTime.fetch_add(Nanos(start));
  if (st) {
    fieldCache_.Commit(lists.fieldRows);
    stats_.updates.fetch_add(1);
    stats_.numPlainTextBytesIndexed.fetch_add(document.NumPlainTextBytes());
  } else {
    stats_.errors.fetch_add(1);
  }
  return CloseAfter(std::move(st), *writer);
}

vesko::Status UmbranaIndex::Delete(std::string_view id) {
  VESKO_RETURN_IF_ERROR(RequireOpen());
  // Started before the lock is taken, so the index time of a delete includes waiting for other
  // writers.
  const auto start = Clock::now();
  std::lock_guard w(writeMutex_);
  VESKO_RETURN_IF_ERROR(RequireOpen());
  VESKO_ASSIGN_OR_RETURN(auto reader, store_->Reader());
  auto old = BackIndexRowForDoc(*reader, id);
  if (!old) {
    (void)reader->Close();
    stats_.errors.fetch_add(1);
    return vesko::Fail(std::move(old).error());
  }
  VESKO_RETURN_IF_ERROR(reader->Close());
  // Deleting an unknown id succeeds and counts as a delete, without writing anything. Batch
  // differs: it counts only documents it found.
  if (!old->has_value()) {
    stats_.deletes.fetch_add(1);
    return vesko::Ok();
  }
  RowLists lists;
  DeleteSingle(**old, lists);
  VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
  BeginWrite();
  auto st = BatchRows(*writer, lists);
  if (st) {
    std::unique_lock lock(m_);
    --docCount_;
  }
  EndWrite();
  stats_.indexTime.fetch_add(Nanos(start));
  (st ? stats_.deletes : stats_.errors).fetch_add(1);
  return CloseAfter(std::move(st), *writer);
}

vesko::Status UmbranaIndex::Batch(korvi::Batch& batch) {
  const auto analysisStart = Clock::now();
  // The work sits in a lambda so that its early returns all lead to the callback at the end.
  auto body = [&]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(RequireOpen());
    std::vector<std::pair<const std::string*, korvi::Document*>> docs;
    std::uint64_t plainBytes = 0;
    for (auto& [id, doc] : batch.IndexOps) {
      if (doc) {
        docs.emplace_back(&id, doc.get());
        plainBytes += doc->NumPlainTextBytes();
      }
    }

    // The documents are analysed on the shared workers in a few work items,
    // while this thread reads the old back-index rows.
    std::vector<std::optional<vesko::Result<AnalysisResult>>> analysed(docs.size());
    // Item w takes documents w, w + items and so on. For 20 documents there are 8 items: item 0
    // takes 0, 8 and 16, item 7 takes 7 and 15. With no documents the latch starts at zero and the
    // wait returns at once.
    const std::size_t items = std::min<std::size_t>(docs.size(), 8);
    std::latch done(static_cast<std::ptrdiff_t>(items));
    std::size_t queuedItems = 0;
    vesko::Status queueFailed = vesko::Ok();
    for (std::size_t w = 0; w < items; ++w) {
      auto queued = analysisQueue_->Queue([&, w] {
        for (std::size_t i = w; i < docs.size(); i += items) analysed[i].emplace(Analyze(*docs[i].second));
        done.count_down();
      });
      if (!queued) {
        queueFailed = std::move(queued);
        break;
      }
      ++queuedItems;
    }
    // Items that never reached a worker still count down, so the wait ends.
    for (std::size_t w = queuedItems; w < items; ++w) done.count_down();

    std::unique_lock w(writeMutex_);
    // Errors from here to the wait are stored instead of returned, because queued items still use
    // docs, analysed and done by reference. Returning early would destroy those under them.
    vesko::Status lookupFailed = vesko::Ok();
    struct Lookup {
      const std::string* id;
      korvi::Document* doc;
      std::optional<BackIndexRow> old;
    };
    std::vector<Lookup> lookups;
    lookups.reserve(batch.IndexOps.size());
    if (auto st = RequireOpen(); !st) {
      lookupFailed = std::move(st);
    } else if (auto reader = store_->Reader(); !reader) {
      lookupFailed = vesko::Fail(std::move(reader).error());
    } else {
      for (auto& [id, doc] : batch.IndexOps) {
        auto old = BackIndexRowForDoc(**reader, id);
        if (!old) {
          lookupFailed = vesko::Fail(std::move(old).error());
          break;
        }
        // A missing document pointer is kept as null and means that the id is to be deleted.
        lookups.push_back(Lookup{&id, doc.get(), std::move(*old)});
      }
      auto closed = (*reader)->Close();
      if (lookupFailed && !closed) lookupFailed = std::move(closed);
    }
    done.wait();
    stats_.analysisTime.fetch_add(Nanos(analysisStart));
    const auto indexStart = Clock::now();
    VESKO_RETURN_IF_ERROR(queueFailed);

    // The keys are views of the ids in batch.IndexOps and the values point into analysed; both
    // stay in place until the batch is written.
    std::unordered_map<std::string_view, AnalysisResult*> byID;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (!*analysed[i]) return vesko::Fail(std::move(*analysed[i]).error());
      byID[*docs[i].first] = &**analysed[i];
    }

    RowLists lists;
    std::vector<std::unique_ptr<InternalRow>> internals;
    std::vector<const IndexRow*> internalUpdates, internalDeletes;
    // An internal entry without a value is a deletion. Internal rows join the same store batch as
    // the documents, and internals owns them until it has been written.
    for (const auto& [key, value] : batch.InternalOps) {
      auto row = std::make_unique<InternalRow>();
      row->key = key;
      if (value) {
        row->val = *value;
        internalUpdates.push_back(row.get());
      } else {
        internalDeletes.push_back(row.get());
      }
      internals.push_back(std::move(row));
    }
    lists.updates = std::move(internalUpdates);
    lists.deletes = std::move(internalDeletes);

    std::int64_t added = 0, deleted = 0;
    for (auto& l : lookups) {
      if (l.doc == nullptr) {
        if (l.old) {
          DeleteSingle(*l.old, lists);
          ++deleted;
        }
        continue;
      }
      auto it = byID.find(*l.id);
      if (it == byID.end()) continue;
      // All documents go into the same lists, so BatchRows adds up dictionary changes across the
      // whole batch and merges each key once.
      MergeOldAndNew(l.old, *it->second, lists);
      lists.fieldRows.insert(lists.fieldRows.end(), it->second->fieldRows.begin(), it->second->fieldRows.end());
      if (!l.old) ++added;
    }
    // A failed lookup ends the batch here, before a writer is opened, so the store is unchanged.
    VESKO_RETURN_IF_ERROR(lookupFailed);

    VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
    BeginWrite();
    auto st = BatchRows(*writer, lists);
    if (!st) {
      // EndWrite is called on each way out from here on, including the two failing ones.
      EndWrite();
      (void)writer->Close();
      stats_.errors.fetch_add(1);
      return st;
    }
    fieldCache_.Commit(lists.fieldRows);
    auto closed = writer->Close();
    stats_.indexTime.fetch_add(Nanos(indexStart));
    if (!closed) {
      EndWrite();
      stats_.errors.fetch_add(1);
      return closed;
    }
    {
      std::unique_lock lock(m_);
      // Signed arithmetic, since the net change may be negative: 10 documents with 2 added and 5
      // deleted give 7.
      docCount_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(docCount_) + added - deleted);
    }
    EndWrite();
    stats_.updates.fetch_add(docs.size());
    stats_.deletes.fetch_add(static_cast<std::uint64_t>(deleted));
    stats_.batches.fetch_add(1);
    stats_.numPlainTextBytesIndexed.fetch_add(plainBytes);
    return vesko::Ok();
  };
  vesko::Status st = body();
  // Runs for failures as well as success, on the calling thread. The write lock was released when
  // body returned, so the callback does not run under writeMutex_.
  if (const auto& cb = batch.PersistedCallback(); cb) cb(st);
  return st;
}

// ---- internal values ----

vesko::Status UmbranaIndex::SetInternal(std::string_view key, std::string_view value) {
  // Internal values bring no term rows and so no dictionary changes, which is why a plain
  // one-entry batch is enough here.
  std::lock_guard w(writeMutex_);
  VESKO_RETURN_IF_ERROR(RequireOpen());
  VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
  auto b = writer->NewBatch();
  // The row is used to turn the caller's key into the store's key form. DeleteInternal builds its
  // key the same way, so it reaches the entry written here.
  InternalRow row;
  row.key = key;
  row.val = value;
  b->Set(row.Key(), value);
  auto st = writer->ExecuteBatch(*b);
  (void)b->Close();
  return CloseAfter(std::move(st), *writer);
}

vesko::Status UmbranaIndex::DeleteInternal(std::string_view key) {
  std::lock_guard w(writeMutex_);
  VESKO_RETURN_IF_ERROR(RequireOpen());
  VESKO_ASSIGN_OR_RETURN(auto writer, store_->Writer());
  auto b = writer->NewBatch();
  InternalRow row;
  row.key = key;
  b->Delete(row.Key());
  auto st = writer->ExecuteBatch(*b);
  (void)b->Close();
  return CloseAfter(std::move(st), *writer);
}

// The counters are read one at a time without a common lock, so a snapshot taken during a write
// can mix values from before and after it. The two time values are in nanoseconds.
nlohmann::json UmbranaIndex::StatsMap() {
  nlohmann::json m = nlohmann::json::object();
  m["updates"] = stats_.updates.load();
  m["deletes"] = stats_.deletes.load();
  m["batches"] = stats_.batches.load();
  m["errors"] = stats_.errors.load();
  m["analysis_time"] = stats_.analysisTime.load();
  m["index_time"] = stats_.indexTime.load();
  m["term_searchers_started"] = stats_.termSearchersStarted.load();
  m["term_searchers_finished"] = stats_.termSearchersFinished.load();
  m["num_plain_text_bytes_indexed"] = stats_.numPlainTextBytesIndexed.load();
  // The store's own figures appear only while the index has a store and that store provides
  // statistics.
  if (store_) {
    if (auto* s = dynamic_cast<registry::KVStoreStats*>(store_.get())) m["kv"] = s->StatsMap();
  }
  return m;
}

// ---- shared helpers ----

vesko::Result<std::optional<BackIndexRow>> BackIndexRowForDoc(registry::KVReader& reader, std::string_view id) {
  std::string& buf = ScratchKey();
  const std::size_t n = id.size() + 1;
  // Grows to twice the need, so slightly longer ids that follow do not each cause a resize.
  if (buf.size() < n) buf.resize(2 * n);
  buf[0] = kBackIndexKind;
  std::memcpy(buf.data() + 1, id.data(), id.size());
  VESKO_ASSIGN_OR_RETURN(auto value, reader.Get(std::string_view(buf.data(), n)));
  // An unknown id is an empty result and not an error; the callers use this to tell new documents
  // from existing ones.
  if (!value) return std::optional<BackIndexRow>();
  // Copied out of the shared scratch buffer, so parsing does not depend on bytes that other
  // helpers on this thread overwrite.
  std::string key(buf.data(), n);
  VESKO_ASSIGN_OR_RETURN(auto row, NewBackIndexRowKV(key, *value));
  return std::optional<BackIndexRow>(std::move(row));
}

// Adds one to the string read as a big-endian number of fixed length. The bytes 61 FF become 62
// 00, as the carry moves left. All FF bytes wrap to zeros of the same length, and an empty string
// stays empty.
std::string IncrementBytes(std::string_view b) {
  std::string out(b);
  for (std::size_t i = out.size(); i > 0; --i) {
    auto c = static_cast<unsigned char>(out[i - 1]);
    out[i - 1] = static_cast<char>(static_cast<unsigned char>(c + 1));
    if (c != 0xFF) break;
  }
  return out;
}

vesko::Status RegisterUmbranaIndexType() {
  return registry::RegisterOnce([] () -> vesko::Status {
    // The stores are registered before the index type, and a failure in either stops there, so the
    // type is not registered without its stores.
    VESKO_RETURN_IF_ERROR(store::lindel::Register());
    VESKO_RETURN_IF_ERROR(store::skorndb::Register());
    return registry::RegisterIndexType(
        kIndexTypeName,
        [](std::string_view storeName, const registry::Config& config,
           AnalysisQueue& queue) -> vesko::Result<std::unique_ptr<korvi::Index>> {
          // The index is only built here; Open still has to be called. It keeps a pointer to the
          // queue, so the queue must outlive it.
          return std::unique_ptr<korvi::Index>(new UmbranaIndex(std::string(storeName), config, &queue));
        });
  });
}

}  // namespace korvi::umbrana
