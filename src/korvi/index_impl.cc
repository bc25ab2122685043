/*
 * Creates, opens and closes an index and passes document, batch, internal-key, term-cursor and
 * copy calls on to its back end. Both factories build the metadata, construct and open the back
 * end, settle the mapping and only then publish the index as open. Most calls after that take the
 * read side of mutex_, check IsOpen() and go to the back end or to a short-lived reader. Close()
 * takes the write side, so it waits for running calls and for term cursors, which keep the read
 * side until they are closed.
 */
#include "korvi/index_impl.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "korvi/batch.h"
#include "korvi/config.h"
#include "korvi/deleted_fields.h"
#include "korvi/document/document.h"
#include "korvi/errors.h"
#include "korvi/registry/registry.h"

namespace korvi {

// --- RWLock ---

void RWLock::lock() {
  // The waiting count goes up before the wait, which makes lock_shared() hold back newcomers;
  // without it a steady stream of readers could keep readers_ above zero for ever.
  std::unique_lock l(mu_);
  ++writers_waiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  // Both fields change under mu_, so no reader can see the moment when the writer is no longer
  // waiting but not yet marked as active.
  --writers_waiting_;
  writer_ = true;
}

void RWLock::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  // Readers and writers wait on the same condition variable, so all are woken and each checks its
  // own condition again. Notifying after mu_ is released spares them from blocking on it at once.
  cv_.notify_all();
}

// A thread that holds the read side must not take it again: if a writer queues up in between, the
// second call waits for the writer and the writer waits for the first hold.
void RWLock::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

// The lock keeps a count and no owner, which is what lets another thread release it. Only the step
// to zero can let a writer in: going from 3 readers to 2 wakes nobody, going from 1 to 0 wakes all
// waiters.
void RWLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

namespace {

// An empty path, meaning an index in memory, stays empty. Otherwise "idx" becomes "idx/store"
// where the separator is a slash, which keeps the back end's files apart from the metadata file
// beside them.
std::string StorePath(std::string_view path) {
  if (path.empty()) return {};
  return std::string(path) + std::string(1, std::filesystem::path::preferred_separator) + "store";
}

}  // namespace

// The term cursor handed out by the index: it keeps the index's read lock
// and its reader until it is closed.
class IndexImplFieldDict final : public korvi::FieldDict {
 public:
  // Takes over a read lock that is already held and does not lock again. The index must outlive
  // the cursor, and a thread that closes the index while it still has a cursor open waits for
  // itself.
  IndexImplFieldDict(RWLock* lock, std::unique_ptr<IndexReader> reader, std::unique_ptr<korvi::FieldDict> dict)
      : lock_(lock), reader_(std::move(reader)), dict_(std::move(dict)) {}
  ~IndexImplFieldDict() override {
    if (lock_ != nullptr) (void)Close();
  }

  std::uint64_t BytesRead() const override { return dict_ ? dict_->BytesRead() : 0; }
  std::int64_t Cardinality() const override { return dict_ ? dict_->Cardinality() : 0; }
  // After Close() the inner cursor is gone, so Next() reports a closed index while the two
  // counters above fall back to 0.
  vesko::Result<const DictEntry*> Next() override {
    if (!dict_) return vesko::Fail(ErrIndexClosed);
    return dict_->Next();
  }
  // A null lock_ marks the cursor as closed, so a second call, or the destructor after an explicit
  // call, returns without unlocking twice.
  vesko::Status Close() override {
    if (lock_ == nullptr) return vesko::Ok();
    vesko::Status result = vesko::Ok();
    if (dict_) result = dict_->Close();
    vesko::Status reader_closed = reader_ ? reader_->Close() : vesko::Ok();
    // The first failure wins: an error from closing the reader is reported only if the cursor
    // itself closed without one.
    if (result && !reader_closed) result = std::move(reader_closed);
    // The cursor goes before the reader it came from, and both go before the lock is released.
    // Otherwise a waiting IndexImpl::Close() could shut the back end while they still exist.
    dict_.reset();
    reader_.reset();
    std::exchange(lock_, nullptr)->unlock_shared();
    return result;
  }

 private:
  RWLock* lock_;
  std::unique_ptr<IndexReader> reader_;
  std::unique_ptr<korvi::FieldDict> dict_;
};

// The caller must hold the read lock or, as in OpenIndexUsing, be the only one to know the index.
// The reader is closed and destroyed before the return, so the value that `read` gives back must
// not refer to it.
template <class T, class F>
vesko::Result<T> IndexImpl::WithReader(F&& read) {
  VESKO_ASSIGN_OR_RETURN(auto reader, backend_->Reader());
  vesko::Result<T> result = read(*reader);
  auto closed = reader->Close();
  if (result && !closed) return vesko::Fail(std::move(closed).error());
  return result;
}

// The name starts out as the path. path_ is declared before name_, so the copy is made before the
// argument is moved from.
IndexImpl::IndexImpl(std::string path) : path_(path), name_(std::move(path)) {
  stats_ = std::make_shared<IndexStat>(this);
}

// An index dropped before Publish() is not open, so nothing is closed here; that is why `fail` in
// the factories closes the back end itself.
IndexImpl::~IndexImpl() {
  if (IsOpen()) (void)Close();
}

// Close() takes the same write lock, so it cannot slip in between setting the flag and
// registering, which would leave a closed index in the registry.
void IndexImpl::Publish() {
  std::lock_guard lock(mutex_);
  open_.store(true, std::memory_order_release);
  korvi::Stats().Register(*this);
}

vesko::Result<std::unique_ptr<IndexImpl>> IndexImpl::NewIndexUsing(std::string_view path,
                                                                   std::shared_ptr<mapping::IndexMappingImpl> mapping,
                                                                   std::string_view index_type,
                                                                   std::string_view store_name,
                                                                   std::shared_ptr<nlohmann::json> options) {
  if (!mapping) return vesko::Fail("index mapping is missing");
  VESKO_RETURN_IF_ERROR(mapping->Validate());
  // Past these two lines the options are an object in every case, so keys can be added below. A
  // value of another kind is replaced in place, which the caller sees through the shared pointer.
  if (!options) options = std::make_shared<nlohmann::json>(nlohmann::json::object());
  if (!options->is_object()) *options = nlohmann::json::object();
  if (store_name.empty()) return vesko::Fail("korvi not configured for file based indexing");

  std::unique_ptr<IndexImpl> index(new IndexImpl(std::string(path)));
  index->mapping_ = std::move(mapping);
  VESKO_ASSIGN_OR_RETURN(index->meta_, IndexMeta::New(index_type, store_name, options, path));

  // Stays empty for an index in memory, which also gets no metadata file and no create flags; the
  // back end is handed "path" either way.
  std::string store_path;
  if (!path.empty()) {
    // The file holds only the caller's options: it is written before the
    // keys below are added.
    VESKO_RETURN_IF_ERROR(index->meta_->Save(path));
    (*options)["create_if_missing"] = true;
    (*options)["error_if_exists"] = true;
    store_path = StorePath(path);
  }
  (*options)["path"] = store_path;

  auto constructor = registry::IndexTypeConstructorByName(index->meta_->IndexType());
  if (!constructor) return vesko::Fail(ErrUnknownIndexType);
  VESKO_ASSIGN_OR_RETURN(index->backend_, constructor(store_name, *options, *Config().analysisQueue));
  // A constructor may succeed and still yield no back end, so the pointer is checked apart from
  // the error before Open() uses it.
  if (!index->backend_) return vesko::Fail(ErrUnknownIndexType);
  VESKO_RETURN_IF_ERROR(index->backend_->Open());

  // For failures once the back end is open: it closes the back end, drops any error from that and
  // keeps the one that caused the exit.
  auto fail = [&](vesko::Error err) -> vesko::Result<std::unique_ptr<IndexImpl>> {
    (void)index->backend_->Close();
    index->closed_backend_ = true;
    return vesko::Fail(std::move(err));
  };
  std::string mapping_json;
  // An exception from the encoder is turned into an error, so the back end is closed on this path
  // as well.
  try {
    mapping_json = index->mapping_->ToJSON();
  } catch (const std::exception& e) {
    return fail(vesko::Error(fmt::format("encode index mapping: {}", e.what())));
  }
  // The mapping lives inside the store and not in the metadata file. OpenIndexUsing reads it back
  // from this key and fails without it, so it is written before the index is published.
  if (auto st = index->backend_->SetInternal(kMappingInternalKey, mapping_json); !st) {
    return fail(std::move(st).error());
  }
  index->Publish();
  return index;
}

vesko::Result<std::unique_ptr<IndexImpl>> IndexImpl::OpenIndexUsing(std::string_view path,
                                                                    const nlohmann::json& runtime) {
  std::unique_ptr<IndexImpl> index(new IndexImpl(std::string(path)));
  VESKO_ASSIGN_OR_RETURN(index->meta_, IndexMeta::Open(path));

  // This is a reference into the metadata's own configuration, so each change below is also a
  // change to what a later rewrite of the metadata file would see.
  nlohmann::json& options = *index->meta_->Config();
  if (!options.is_object()) options = nlohmann::json::object();
  options["path"] = StorePath(path);
  // Opening must not make a fresh, empty store where one is missing. These defaults are set before
  // the runtime options are applied, so a runtime key of the same name replaces them.
  options["create_if_missing"] = false;
  options["error_if_exists"] = false;

  std::optional<std::string> updated_text;
  std::unique_ptr<mapping::IndexMappingImpl> updated;
  if (runtime.is_object()) {
    for (const auto& [key, value] : runtime.items()) {
      if (key == kUpdatedMappingKey) {
        if (!value.is_string()) return vesko::Fail("updated_mapping not of type string");
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return vesko::Fail("updated_mapping is empty");
        // The new mapping is parsed before the back end is constructed, so malformed text fails
        // without touching the store.
        auto parsed = mapping::IndexMappingImpl::FromJSON(text);
        if (!parsed) {
          return vesko::Fail(vesko::Error::WithCause(
              fmt::format("error parsing updated_mapping into JSON: {}\nmapping contents:\n{}", parsed.error().text(),
                          text),
              parsed.error()));
        }
        updated = std::move(*parsed);
        // The text is kept beside the parsed form because UpdateFields() is given the caller's own
        // wording. Both are set together, so a non-null `updated` means the text is there too.
        updated_text = text;
      }
      options[key] = value;
    }
  }

  const std::string& store_name = index->meta_->Storage();
  auto constructor = registry::IndexTypeConstructorByName(index->meta_->IndexType());
  if (!constructor) return vesko::Fail(ErrUnknownIndexType);
  VESKO_ASSIGN_OR_RETURN(index->backend_, constructor(store_name, options, *Config().analysisQueue));
  if (!index->backend_) return vesko::Fail(ErrUnknownIndexType);
  // Repair mode is asked for one open: it must never reach the stored
  // configuration, which a rewrite of the metadata file would save.
  options.erase("repair");

  // Null when the back end cannot change its fields. That matters only if a new mapping was
  // passed, and is then refused before anything is opened.
  auto* updatable = dynamic_cast<UpdateIndex*>(index->backend_.get());
  if (updated) {
    if (updatable == nullptr) return vesko::Fail("updated mapping present for unupdatable index");
    // With a new mapping the open takes two stages: OpenMeta() here, then the full Open() after
    // UpdateFields() has taken in the changes.
    VESKO_RETURN_IF_ERROR(updatable->OpenMeta());
  } else {
    VESKO_RETURN_IF_ERROR(index->backend_->Open());
  }

  auto fail = [&](vesko::Error err) -> vesko::Result<std::unique_ptr<IndexImpl>> {
    (void)index->backend_->Close();
    index->closed_backend_ = true;
    return vesko::Fail(std::move(err));
  };

  // No lock is taken, since the index is not published and no other thread can reach it yet.
  auto stored_text = index->WithReader<std::string>([](IndexReader& r) { return r.GetInternal(kMappingInternalKey); });
  if (!stored_text) return fail(std::move(stored_text).error());
  auto stored = mapping::IndexMappingImpl::FromJSON(*stored_text);
  if (!stored) {
    return fail(vesko::Error::WithCause(
        fmt::format("error parsing mapping JSON: {}\nmapping contents:\n{}", stored.error().text(), *stored_text),
        stored.error()));
  }
  if (auto st = (*stored)->Validate(); !st) return fail(std::move(st).error());
  index->mapping_ = std::shared_ptr<mapping::IndexMappingImpl>(std::move(*stored));

  if (updated) {
    if (auto st = updated->Validate(); !st) return fail(std::move(st).error());
    // A refused change leaves the stored state as it was: nothing is written
    // before the comparison has accepted every change.
    auto changes = DeletedFields(*index->mapping_, *updated);
    // DeletedFields() compares the stored mapping with the new one and fails on a change it does
    // not accept.
    if (!changes) return fail(std::move(changes).error());
    if (auto st = updatable->UpdateFields(*changes, *updated_text); !st) return fail(std::move(st).error());
    // The new mapping takes effect in memory only after the back end has accepted it, and before
    // the full open.
    index->mapping_ = std::shared_ptr<mapping::IndexMappingImpl>(std::move(updated));
    if (auto st = index->backend_->Open(); !st) return fail(std::move(st).error());
  }

  index->Publish();
  return index;
}

std::string IndexImpl::Name() const {
  // The name has its own mutex, so it can be read by a caller that already holds mutex_, as
  // CentroidCardinalities() does.
  std::lock_guard lock(name_mu_);
  return name_;
}

// The index is unregistered while Name() still gives the old name and registered again once it
// gives the new one. name_mu_ is not held during either registry call, so the registry is free to
// call Name().
void IndexImpl::SetName(std::string name) {
  auto& registry = korvi::Stats();
  const bool registered = IsOpen();
  if (registered) registry.UnRegister(*this);
  {
    std::lock_guard lock(name_mu_);
    name_ = std::move(name);
  }
  // A closed index stays out of the registry.
  if (registered && IsOpen()) registry.Register(*this);
}

nlohmann::json IndexImpl::BackendStatsMap() { return backend_ ? backend_->StatsMap() : nlohmann::json(nullptr); }

nlohmann::json IndexImpl::StatsMap() { return stats_->StatsMap(); }

vesko::Status IndexImpl::Close() {
  std::lock_guard lock(mutex_);
  // Makes a repeated Close() succeed without closing the back end again.
  if (closed_backend_) {
    open_.store(false, std::memory_order_release);
    return vesko::Ok();
  }
  korvi::Stats().UnRegister(*this);
  open_.store(false, std::memory_order_release);
  // Set before the back end is closed, so a failed close is reported once and not tried again.
  closed_backend_ = true;
  return backend_ ? backend_->Close() : vesko::Ok();
}

// Takes no lock of its own, because Index() and IndexSynonym() call it with the read side held. A
// back end without the event interface is passed over silently.
void IndexImpl::FireIndexEvent() {
  if (!IsOpen()) return;
  if (auto* e = dynamic_cast<EventIndex*>(backend_.get())) e->FireIndexEvent();
}

vesko::Status IndexImpl::Index(std::string_view id, const mapping::Value& data) {
  // The id is checked before the lock, so an empty id gives ErrEmptyID even on a closed index.
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  ReadLock lock(mutex_);
  // Tested only once the lock is held: from here to the return Close() cannot run, so the back end
  // stays open for the whole call.
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  FireIndexEvent();
  auto doc = std::make_shared<document::Document>(std::string(id));
  // A mapping failure returns before the back end is given anything, though the index event has
  // already fired.
  VESKO_RETURN_IF_ERROR(mapping_->MapDocument(*doc, data));
  return backend_->Update(std::move(doc));
}

vesko::Status IndexImpl::IndexSynonym(std::string_view id, std::string_view collection,
                                      const SynonymDefinition& definition) {
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  FireIndexEvent();
  VESKO_RETURN_IF_ERROR(definition.Validate());
  auto doc = std::make_shared<document::Document>(std::string(id));
  VESKO_RETURN_IF_ERROR(mapping_->MapSynonymDocument(*doc, collection, definition.Input, definition.Synonyms));
  // A synonym definition also ends up as an engine document and takes the same path as Index().
  return backend_->Update(std::move(doc));
}

vesko::Status IndexImpl::IndexAdvanced(std::shared_ptr<korvi::Document> document) {
  // A missing document and one with an empty id give the same error.
  if (!document || document->ID().empty()) return vesko::Fail(ErrEmptyID);
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return backend_->Update(std::move(document));
}

vesko::Status IndexImpl::Train(WriteBatch& batch) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  // Training is optional for a back end. The open check comes first, so a closed index reports
  // that and not a lack of support.
  if (auto* t = dynamic_cast<TrainableIndex*>(backend_.get())) return t->Train(batch.Internal());
  return vesko::Fail(ErrTrainingNotSupported);
}

vesko::Status IndexImpl::Delete(std::string_view id) {
  if (id.empty()) return vesko::Fail(ErrEmptyID);
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return backend_->Delete(id);
}

vesko::Status IndexImpl::Batch(WriteBatch& batch) {
  // Writers take the read side as well: mutex_ guards the open state, not the data, so batches,
  // updates and searches can reach the back end at the same time.
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return backend_->Batch(batch.Internal());
}

vesko::Result<std::unique_ptr<korvi::Document>> IndexImpl::Document(std::string_view id) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return WithReader<std::unique_ptr<korvi::Document>>([&](IndexReader& r) { return r.Document(id); });
}

vesko::Result<std::uint64_t> IndexImpl::DocCount() {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  // Written out instead of using WithReader() so that a failure to open the reader gets its own
  // message and keeps the original error as its cause.
  auto reader = backend_->Reader();
  if (!reader) {
    return vesko::Fail(vesko::Error::WithCause(fmt::format("error opening index reader {}", reader.error().text()),
                                               reader.error()));
  }
  auto count = (*reader)->DocCount();
  auto closed = (*reader)->Close();
  if (count && !closed) return vesko::Fail(std::move(closed).error());
  return count;
}

vesko::Result<std::vector<std::string>> IndexImpl::Fields() {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return WithReader<std::vector<std::string>>([](IndexReader& r) { return r.Fields(); });
}

// The mapping shares this key space: asking for "_mapping" returns its stored JSON.
vesko::Result<std::string> IndexImpl::GetInternal(std::string_view key) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return WithReader<std::string>([&](IndexReader& r) { return r.GetInternal(key); });
}

vesko::Status IndexImpl::SetInternal(std::string_view key, std::string_view value) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return backend_->SetInternal(key, value);
}

vesko::Status IndexImpl::DeleteInternal(std::string_view key) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return backend_->DeleteInternal(key);
}

template <class Open>
vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexImpl::OpenFieldDict(Open&& open) {
  // Failures leave through this guard's destructor, which unlocks; on success Release() empties
  // the guard and the returned cursor owns the lock.
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  VESKO_ASSIGN_OR_RETURN(auto reader, backend_->Reader());
  auto dict = open(*reader);
  // The reader must be closed by hand here, since no cursor exists that would do it.
  if (!dict) {
    (void)reader->Close();
    return vesko::Fail(std::move(dict).error());
  }
  return std::unique_ptr<korvi::FieldDict>(
      std::make_unique<IndexImplFieldDict>(lock.Release(), std::move(reader), std::move(*dict)));
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexImpl::FieldDict(std::string_view field) {
  return OpenFieldDict([&](IndexReader& r) { return r.FieldDict(field); });
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexImpl::FieldDictPrefix(std::string_view field,
                                                                            std::string_view prefix) {
  return OpenFieldDict([&](IndexReader& r) { return r.FieldDictPrefix(field, prefix); });
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexImpl::FieldDictRange(std::string_view field,
                                                                           std::string_view start,
                                                                           std::string_view end) {
  return OpenFieldDict([&](IndexReader& r) { return r.FieldDictRange(field, start, end); });
}

std::unique_ptr<WriteBatch> IndexImpl::NewBatch() { return std::make_unique<WriteBatch>(this); }

vesko::Result<std::set<std::string>> IndexImpl::FileWriterIDsInUse() {
  std::set<std::string> ids;
  // The metadata's own id is reported along with those of the back end; as the result is a set, an
  // id known to both appears once.
  ids.insert(meta_->ReaderID());
  if (auto* cb = dynamic_cast<IndexWithCallbacks*>(backend_.get())) {
    VESKO_ASSIGN_OR_RETURN(auto more, cb->FileWriterIDsInUse());
    ids.insert(more.begin(), more.end());
  } else {
    ids.insert("");
  }
  return ids;
}

vesko::Status IndexImpl::DropFileWriterIDs(const std::set<std::string>& ids) {
  {
    // The write lock covers only the rewrite of the metadata file and is released before the back
    // end is called. If the rewrite fails, the back end is not asked to drop anything.
    std::lock_guard lock(mutex_);
    // An index kept in memory has no metadata file to rewrite.
    if (!path_.empty() && ids.contains(meta_->ReaderID())) VESKO_RETURN_IF_ERROR(meta_->UpdateWriter(path_));
  }
  if (auto* cb = dynamic_cast<IndexWithCallbacks*>(backend_.get())) return cb->DropFileWriterIDs(ids);
  if (ids.contains("")) return vesko::Fail("underlying index does not support DropFileWriterIDs");
  return vesko::Ok();
}

vesko::Status IndexImpl::CopyTo(Directory& dir) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  auto* copyable = dynamic_cast<CopyIndex*>(backend_.get());
  if (copyable == nullptr) return vesko::Fail("index implementation does not support copy reader");
  auto copy_reader = copyable->CopyReader();
  if (!copy_reader) return vesko::Fail("index's copyReader is nil");
  // The data goes first and the metadata file only after it succeeds, so a failed data copy never
  // gets a metadata file to go with it.
  vesko::Status result = copy_reader->CopyTo(dir);
  if (!result) {
    result = vesko::Fail(vesko::Error::WithCause(fmt::format("error copying index data: {}", result.error().text()),
                                                 result.error()));
  } else if (path_.empty()) {
    result = vesko::Fail("index kept in memory has no metadata file to copy");
  } else {
    result = meta_->CopyTo(path_, dir);
  }
  // Reached after success and failure alike, so the copy reader is closed once on each path; its
  // own error counts only if the copy went well.
  auto closed = copy_reader->CloseCopyReader();
  if (result && !closed) return vesko::Fail(std::move(closed).error());
  return result;
}

vesko::Status IndexImpl::CopyFile(std::string_view file, IndexDirectory& dir) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  // Copying single files is a separate optional interface, also used by SetPathInSkorn(), so a
  // back end may offer CopyTo() without it or the reverse.
  auto* c = dynamic_cast<IndexFileCopyable*>(backend_.get());
  if (c == nullptr) return vesko::Fail("index implementation does not support file copy reader");
  return c->CopyFile(file, dir);
}

vesko::Status IndexImpl::SetPathInSkorn(std::string_view key, std::string_view value) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  auto* c = dynamic_cast<IndexFileCopyable*>(backend_.get());
  if (c == nullptr) return vesko::Fail("index implementation does not support file copy");
  return c->SetPathInSkorn(key, value);
}

vesko::Result<std::vector<TermFreq>> IndexImpl::TermFrequencies(std::string_view field, int limit,
                                                                bool descending) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  return WithReader<std::vector<TermFreq>>([&](IndexReader& r) -> vesko::Result<std::vector<TermFreq>> {
    // Support is asked of the reader and not of the back end; the refusal passes through
    // WithReader(), which still closes the reader.
    auto* insights = dynamic_cast<IndexInsightsReader*>(&r);
    if (insights == nullptr) return vesko::Fail("index reader does not support TermFrequencies");
    return insights->TermFrequencies(field, limit, descending);
  });
}

vesko::Result<std::vector<CentroidCardinality>> IndexImpl::CentroidCardinalities(std::string_view field, int limit,
                                                                                 bool descending) {
  ReadLock lock(mutex_);
  if (!IsOpen()) return vesko::Fail(ErrIndexClosed);
  // Copied once up front, so all entries carry the same index name even if SetName() runs
  // meanwhile.
  const std::string name = Name();
  return WithReader<std::vector<CentroidCardinality>>(
      [&](IndexReader& r) -> vesko::Result<std::vector<CentroidCardinality>> {
        auto* insights = dynamic_cast<IndexInsightsReader*>(&r);
        if (insights == nullptr) return vesko::Fail("index reader does not support CentroidCardinalities");
        VESKO_ASSIGN_OR_RETURN(auto out, insights->CentroidCardinalities(field, limit, descending));
        for (auto& c : out) c.Index = name;
        return out;
      });
}

}  // namespace korvi
