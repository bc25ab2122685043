// The indexer: owner of the system's full-text indexes (the main index
// "index.db" and one index per analyzer language, all searched through one
// alias), of the content store of page HTML and favicons, and of the write
// road from a submitted document to its stored entry. Every add and every
// search of the system goes through it.
//
// Locks, in the order they may be taken:
//   updateByQueryMu_ (one update by query)   before
//   writeGate_ (writes to the live indexes)  before
//   key stripe (writes of one document key)  before
//   indexCreationMu_                         before
//   a content-store shard lock               before
//   indexesMu_ (read side only under a shard lock).
// metricsMu_ stands alone.
#ifndef VESKO_SERVER_INDEXER_INDEXER_H_
#define VESKO_SERVER_INDEXER_INDEXER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "korvi/search/query/query.h"
#include "server/document/document.h"
#include "server/indexer/data_store.h"
#include "server/metrics/metrics.h"
#include "server/timeline/timeline.h"
#include "server/types/types.h"
#include "server/vectorstore/embedder.h"
#include "server/vectorstore/vectorstore.h"

namespace re2 {
class RE2;
}

namespace korvi {
class IndexHandle;
class IndexImpl;
class IndexAliasImpl;
class SearchRequest;
class SearchResult;
}  // namespace korvi
namespace korvi::search {
class DocumentMatch;
}

namespace vesko::server::document {
class LanguageDetector;
}

namespace vesko::files {
class LocalFile;
}
namespace vesko::files::extract {
class Extractor;
}

namespace vesko::server::indexer {

// The version of the index layout this program writes.
inline constexpr std::int64_t IndexVersion = 8;

// Internal keys of every index.
inline constexpr std::string_view kIndexVersionKey = "marvik.index_version";
// The metadata member of a local file's document that records the file as
// it was read for the copy indexed: "size=… mtime_ns=… ctime_ns=… stat_ns=…
// sha256=…". Only the indexer's own reading of a file sets it.
inline constexpr std::string_view kFileStateKey = "file_state";
inline constexpr std::string_view kAnalyzerFingerprintKey = "marvik.analyzer_fingerprint";
inline constexpr std::string_view kEmbeddingFingerprintKey = "marvik.embedding_fingerprint";
inline constexpr std::string_view kUpdatedBackfillKey = "marvik.updated_backfill_complete";

inline constexpr std::string_view kMainIndexName = "index.db";

// "file URL is not allowed": a submitted file URL that no configured
// directory admits.
extern const Error& ErrFileURLNotAllowed;
// "empty file": a local file without content.
extern const Error ErrEmptyFile;
// The file utilities' "file too large", taken over so that callers compare
// it by identity.
extern const Error& ErrFileTooLarge;

// The name of the callback the engine reports background failures to.
inline constexpr std::string_view kBackgroundErrorCallbackName = "vesko_background_error";

// Logs an engine background failure; a persist failure pauses the failing
// engine task for one second.
void handleKorviAsyncError(const Error& err, std::string_view path);

// Opens the index at `path` with the options every index of the indexer
// is opened with.
Result<std::shared_ptr<korvi::IndexHandle>> openIndexAt(const std::string& path);

// Whether `err` is a search index refusing to open because its newest
// snapshot record is damaged (see Indexer::New and OpenOptions::repair).
bool isDamagedIndex(const Error& err);

// One search index of a data directory as a read-only check found it.
struct IndexInspection {
  std::string name;  // "index.db", "index_en.db", ...
  std::string path;
  Status status;     // why it cannot be used, when it cannot
  bool in_use = false;    // another process holds it open for writing
  bool damaged = false;   // brenix::ErrDamagedIndex: repair mode would roll it back
};
// Opens every search index in the data directory `dir` read-only and reads
// each segment file of its current record whole against its checksum.
// Writes nothing; an empty list when there is no index yet.
std::vector<IndexInspection> InspectIndexes(const std::string& dir);

// True for "index_<key>.db" where key is "cjk" or the index key of a
// registered language that has an analyzer.
bool isLanguageIndexName(std::string_view name);

// "index.db" for languages without an index of their own, else
// "index_<key>.db".
std::string indexNameForLanguage(std::string_view language);

// A numeric range query on `field`; absent ends are open, absent flags make
// the minimum inclusive and the maximum exclusive.
korvi::search::query::QueryPtr numericRangeQuery(std::string field, std::optional<double> min,
                                                 std::optional<double> max, std::optional<bool> min_inclusive,
                                                 std::optional<bool> max_inclusive);

// Owner 0: the ownerless documents; any other owner: theirs and the
// ownerless ones.
korvi::search::query::QueryPtr userDocumentsQuery(std::uint64_t owner);

struct Query;
struct Results;
class MultiBatch;
class embeddingQueue;

// "query must not be empty": a count, delete or update by query whose text
// is blank.
extern const Error ErrEmptyQuery;

// "Reindex is already running": a reindex asked for while another one runs
// in this process (compare with Error::Is).
extern const Error ErrReindexRunning;
// "at least one document attribute must be changed": an update by query
// without any change.
extern const Error ErrNoDocumentChanges;

// The temporary directory of a reindex, inside the data directory.
inline constexpr std::string_view kReindexDirName = "reindex";
// Where a reindex swap moves the old indexes until the new ones are in
// place, inside the data directory.
inline constexpr std::string_view kReindexAsideDirName = "reindex-old";

// The quarantine of the search indexes, inside the data directory: the
// segment files that repair mode took out of an index, in
// "quarantine/<index name>/<UTC time of the repair>". No command removes it.
inline constexpr std::string_view kQuarantineDirName = "quarantine";
// "<dir>/quarantine/<index name>".
std::string quarantineDirOf(const std::string& dir, std::string_view index_name);
// A directory for the files of a repair starting now, not yet taken.
std::string newQuarantineDir(const std::string& dir, std::string_view index_name);
// Moves each quarantine kept inside an index directory (the place earlier
// builds used, removed with the index by a reindex) of the data directory
// `dir`, and of the old indexes of an interrupted reindex swap, into the
// quarantine of `dir`, named by index and by the time it was last written;
// first removes the empty directories that repairs stopped before their
// first move left there.
Status RescueQuarantines(const std::string& dir);
// One quarantine directory and the files in it.
struct QuarantineEntry {
  std::string path;
  std::vector<std::string> files;  // names, sorted
  std::uint64_t bytes = 0;
};
// What the quarantine of the data directory `dir` holds, by directory;
// empty when there is none.
Result<std::vector<QuarantineEntry>> ListQuarantines(const std::string& dir);

// What a reindex is asked to do.
struct ReindexOptions {
  const config::Rules* rules = nullptr;  // the global rules (owner 0); must outlive the call
  bool skip_sensitive = false;           // skip the sensitive-content check
  bool detect_languages = false;
  bool keep_stopwords = false;
  std::vector<config::Directory> directories;  // the configured local directories
};

// Renames one path over another (the swap of a reindex); replaceable in
// tests to inject failures.
using RenameFn = std::function<Status(const std::string& from, const std::string& to)>;

// How a delete by query ended: the documents deleted, those of pages saved
// before a failure included, and the failure, if any.
struct DeleteByQueryResult {
  std::uint64_t Deleted = 0;
  Status status;
  bool ok() const { return status.has_value(); }
};

// Told the URL and owner (0: none) of each document a delete by query
// removed.
using DeletedDocumentFn = std::function<void(std::string_view url, std::uint64_t owner)>;

// Fills the buckets of a timeline record with counts by bucket key.
class timelineFacetBuckets {
 public:
  virtual ~timelineFacetBuckets() = default;
  virtual std::vector<timeline::Bucket*> Buckets() = 0;
  virtual void SetCount(std::string_view key, std::int64_t count) = 0;
};

// The stored metadata of one index.
struct IndexMetadata {
  std::int64_t version = -1;
  std::string analyzer_fingerprint;
  std::string embedding_fingerprint;
  bool complete = false;
};

Result<IndexMetadata> readIndexMetadata(korvi::IndexHandle& index);
Status writeIndexMetadata(korvi::IndexHandle& index, std::int64_t version, std::string_view analyzer_fingerprint,
                          std::string_view embedding_fingerprint);
Status copyIndexMetadata(korvi::IndexHandle& source, korvi::IndexHandle& target);

// The options of one add.
struct AddOptions {
  const config::Rules* rules = nullptr;  // the caller's skip rules, or none
};
using AddOption = std::function<void(AddOptions&)>;
// Skip rules for one add; `rules` must outlive the call.
AddOption WithRules(const config::Rules* rules);
// The options that `options` set, applied in order.
AddOptions CollectAddOptions(const std::vector<AddOption>& options);

// What the indexes already hold under one document key, from all its copies.
struct storedDocumentState {
  bool ignoreSkipRules = false;
  std::string languageOverride;
  std::vector<std::string> htmlKeys;
  std::vector<std::string> faviconKeys;
  std::vector<std::string> texts;
  std::vector<std::string> languages;
  std::optional<std::set<std::string>> indexNames;  // absent when the lookup failed
  std::uint64_t addCount = 0;
  bool exists = false;
  std::string label;
  std::int64_t firstAdded = 0;  // 0: unset
};

// The stored states of several keys, by key, from one lookup.
using storedStateMap = std::map<std::string, storedDocumentState, std::less<>>;

struct documentWritePlan {
  explicit documentWritePlan(dataWrite d) : data(std::move(d)) {}
  dataWrite data;
  std::shared_ptr<korvi::IndexHandle> target;
  std::vector<std::shared_ptr<korvi::IndexHandle>> staleIndexes;
  std::shared_lock<std::shared_mutex> gateLock;  // the live-write gate, when held
  std::unique_lock<std::mutex> keyLock;  // the key's write stripe, when held
  std::vector<std::string> oldHTMLKeys, oldFaviconKeys;
  std::string newHTMLKey, newFaviconKey;
  bool needsEmbedding = false;
};

// --- local files and upkeep (local_files.cc, file_queue.cc, maintenance.cc) ---
class FileIndexQueue;
class maintenanceRunner;

// What a local-document clean-up looked at and did.
struct LocalDocumentCleanupResult {
  std::uint64_t Checked = 0;
  std::uint64_t Removed = 0;
  std::uint64_t Skipped = 0;
};

// The answer of the clean-up endpoint.
struct CleanupResult {
  std::uint64_t LocalDocumentsChecked = 0;
  std::uint64_t LocalDocumentsSkipped = 0;
  std::uint64_t LocalDocumentsRemoved = 0;
  std::uint64_t HTMLRemoved = 0;
  std::uint64_t FaviconRemoved = 0;
  // {"localDocumentsChecked":..,"localDocumentsSkipped":..,
  //  "localDocumentsRemoved":..,"htmlRemoved":..,"faviconRemoved":..}
  std::string ToJSON() const;
};

// Opening choices that are not configuration (see Indexer::New).
struct IndexerOpenOptions {
  bool repair = false;
};

class Indexer final : public metrics::GaugeSource {
 public:
  // Opens (creating where needed) the indexes in the configuration's data
  // directory. The caller must Close the indexer.
  //
  // A search index whose newest snapshot record cannot be loaded (a damaged
  // or missing segment file) fails the opening, naming the file and the
  // record (brenix::ErrDamagedIndex in the chain), unless `options.repair`
  // is set: then it is repaired (see brenix::RepairReport), the files taken
  // out are kept in the data directory's quarantine, and what was given up
  // is logged at error level.
  static Result<std::unique_ptr<Indexer>> New(const config::Config& cfg, IndexerOpenOptions options = {});
  ~Indexer() override;
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Closes every index and the alias once; later calls do nothing.
  void Close();

  // --- GaugeSource ---
  std::string DataDir() override { return dir_; }
  std::uint64_t Total() override;

  // The registry the indexing metrics are recorded into (none: not
  // recorded). The registry must stay alive while it is attached.
  void SetMetrics(metrics::Metrics* metrics);
  metrics::Metrics* Metrics();

  std::uint64_t TotalByUser(std::uint64_t owner);
  std::uint64_t TotalFiles();
  std::uint64_t TotalFilesByUser(std::uint64_t owner);

  // --- metadata ---
  // Version and analyzer fingerprint over all indexes.
  Result<IndexMetadata> GetMetadata();
  Result<std::string> GetEmbeddingFingerprint();
  Status SetMetadata(std::int64_t version, std::string_view analyzer_fingerprint);

  // --- the write road ---
  Status Add(document::Document& doc) { return AddContext(CancelToken(), doc, {}); }
  Status AddContext(const CancelToken& ctx, document::Document& doc, const std::vector<AddOption>& options);
  Status AddDocument(document::Document& doc) { return AddDocumentContext(CancelToken(), doc, {}); }
  Status AddDocumentContext(const CancelToken& ctx, document::Document& doc, const std::vector<AddOption>& options);
  // Writes a changed document back: no processing, no visit counted, no
  // metric, no embedding.
  Status Save(document::Document& doc);

  // The content of `key` in the store ("html" or "favicon").
  Result<std::string> readData(std::string_view area, std::string_view key) { return data_->read(area, key); }
  // The full clean-up of one area of the content store.
  Result<std::uint64_t> cleanupData(std::string_view area);

  // --- search ---
  // Answers one search request; counts it in the metrics when attached. The
  // search writes into `query` (see Query).
  Result<Results> Search(Query& query);
  // The search without metrics.
  Result<Results> search(Query& query);
  // The system's document of an engine hit; `flags` are the kLoad* bits.
  // The hit's stored texts and fragments are moved into the document.
  document::Document resFromHit(korvi::search::DocumentMatch& hit, int flags);

  // --- lookups, counts and deletes ---
  // The stored document of `key` with its full text, HTML and favicon; none
  // when there is none or the lookup fails.
  std::optional<document::Document> GetByDocID(std::string_view key);
  // The owner's document of `url`, else the ownerless one (owner 0: only
  // the ownerless one).
  std::optional<document::Document> GetByURLAndUser(std::string_view url, std::uint64_t owner);
  // The visit count of the owner's document of `url`, else of the ownerless
  // one; 0 when neither exists. A stored count of 0 or none reads as 1.
  std::uint64_t GetAddCountByURLAndUser(std::string_view url, std::uint64_t owner);
  // The number of documents the query text matches, limited to exactly the
  // owner's documents when an owner is given. Blank text fails with
  // ErrEmptyQuery, bad text with the query language's error (ErrInvalidQuery).
  Result<std::uint64_t> CountByQuery(std::string_view text, std::optional<std::uint64_t> owner);
  // Deletes what CountByQuery would count, in pages of 200, and tells
  // `deleted` (when given) about each deleted document that has a URL.
  DeleteByQueryResult DeleteByQuery(std::string_view text, std::optional<std::uint64_t> owner,
                                    const DeletedDocumentFn& deleted);
  // Deletes every copy of `key`, its embedding work and vectors, and the
  // content files no other document uses.
  Status Delete(std::string_view key);
  // Walks every stored document in key order with its key and URL; a failed
  // search ends the walk with its error.
  Status Iterate(const std::function<void(document::Document&)>& visitor);

  // --- history listings and timeline ---
  // The owner's and the ownerless documents (owner 0: all), newest update
  // first, narrowed by a filter text and an update range [from, to) of Unix
  // seconds (0: open), `limit` per page from `page_key`. None when the
  // search fails or the page is empty.
  std::optional<Results> GetLatestDocumentsFilteredByDate(std::int64_t limit, std::string_view page_key,
                                                          std::uint64_t owner, std::string_view filter,
                                                          std::int64_t from, std::int64_t to);
  // The same page, telling a failed search (the error) from an empty page
  // (none).
  Result<std::optional<Results>> FindLatestDocumentsFilteredByDate(std::int64_t limit, std::string_view page_key,
                                                                   std::uint64_t owner, std::string_view filter,
                                                                   std::int64_t from, std::int64_t to);
  std::optional<Results> GetLatestDocumentsFiltered(std::int64_t limit, std::string_view page_key,
                                                    std::uint64_t owner, std::string_view filter);
  std::optional<Results> GetLatestDocuments(std::int64_t limit, std::string_view page_key, std::uint64_t owner);
  // The owner's documents counted per day of the last week, before that in
  // the older bucket and by month, in `zone`.
  Result<timeline::Result> GetHistoryTimeline(std::uint64_t owner, std::string_view filter,
                                              const timeline::Zone& zone);
  // The owner's documents counted per day of [from, to) in `zone`.
  Result<timeline::DailyResult> GetHistoryTimelineDays(std::uint64_t owner, std::string_view filter,
                                                       const timeline::Zone& zone, std::int64_t from,
                                                       std::int64_t to);

  // --- the multi-index batch ---
  MultiBatch NewMultiBatch();

  // --- bulk changes (update_by_query.cc, reindex.cc) ---
  // Changes the owner, label, title or language override ("auto": remove
  // it) of every document `request.Query` selects, restricted to exactly
  // `owner`'s documents when one is given, and rewrites the changed ones
  // in groups of 200. A dry run only counts. Validation failures keep their
  // sentinels (ErrNoDocumentChanges, ErrInvalidDocumentLanguage,
  // ErrEmptyQuery, ErrInvalidQuery, ErrFileURLNotAllowed). Calls are
  // serialised with each other. Returns the ownership changes of moved
  // documents for the caller to move their page versions.
  Result<types::UpdateDocumentsResult> UpdateDocumentsByQuery(const types::UpdateDocumentsRequest& request,
                                                              std::optional<std::uint64_t> owner);
  Result<types::UpdateDocumentsResult> UpdateByQuery(std::string_view text, std::optional<std::uint64_t> owner,
                                                     types::DocumentChanges changes, bool dry_run);

  // Rebuilds every index from the stored documents into "reindex" in the
  // data directory and swaps the result in, while searches and writes go
  // on against the live indexes (writes meanwhile are carried over before
  // the swap). Fails at once with ErrReindexRunning while another reindex
  // runs; a failing embeddings probe fails "validate embeddings before
  // reindex: ..." (vectorstore::FindDimensionMismatch still finds the
  // cause). Cancelling `ctx` ends the copy and leaves the live indexes as
  // they were.
  Status ReindexContext(const CancelToken& ctx, const ReindexOptions& options);
  Status Reindex(const ReindexOptions& options) { return ReindexContext(CancelToken(), options); }
  // True while a reindex of this indexer runs.
  bool ReindexRunning() const { return reindexInProgress_.load(); }
  // The rename of the reindex swap (tests inject failures).
  void setRenameForTesting(RenameFn rename) { rename_ = std::move(rename); }

  // --- package operations used by the other parts of the indexer ---
  // `cancel` ends the search early with its error.
  Result<korvi::SearchResult> searchIndexes(korvi::SearchRequest& request, const CancelToken& cancel = CancelToken());
  std::map<std::string, std::shared_ptr<korvi::IndexHandle>> indexes();
  std::shared_ptr<korvi::IndexHandle> indexByName(std::string_view name);
  std::shared_ptr<korvi::IndexHandle> getOrCreate(std::string_view language);
  std::uint64_t total(const korvi::search::query::QueryPtr& query);
  void recordIndexingMetric(std::string_view type_name, std::chrono::steady_clock::time_point start);

  Result<IndexMetadata> getMetadata();
  Status setMetadata(std::int64_t version, std::string_view analyzer_fingerprint,
                     std::string_view embedding_fingerprint);
  Status backfillEmbeddingFingerprint(std::string_view embedding_fingerprint);

  Status validateFileDocument(const document::Document& doc);
  Status processDocument(const CancelToken& ctx, document::Document& doc);
  using MetricFn = std::function<void(std::string_view, std::chrono::steady_clock::time_point)>;
  using ApplyFn = std::function<Status(document::Document&, documentWritePlan&)>;
  // `known`, when given, holds stored states looked up ahead for some keys
  // (a batch's); other keys are looked up one by one.
  Status addDocument(const CancelToken& ctx, document::Document& doc, bool add_count, const config::Rules* rules,
                     const MetricFn& metric, const ApplyFn& apply, const storedStateMap* known = nullptr);
  Result<std::optional<documentWritePlan>> prepareDocumentWrite(const CancelToken& ctx, document::Document& doc,
                                                                bool add_count, const storedStateMap* known = nullptr);
  // A failed lookup fails: it must not pass for a key without copies.
  Result<storedDocumentState> getStoredDocumentState(std::string_view key);
  // The states of all `keys` (each with its own entry, also when it has
  // no copy) from one search over the indexes, each as
  // getStoredDocumentState gives it.
  Result<storedStateMap> getStoredDocumentStates(const std::vector<std::string>& keys);
  Result<documentWritePlan> prepareStorageWrite(document::Document& doc, const storedDocumentState& state);
  Result<dataWrite> prepareForStorage(document::Document& doc);
  Status applyDocumentWrite(document::Document& doc, documentWritePlan& plan);
  void cleanupDataKeys(const std::vector<std::string>& old_html_keys, std::string_view new_html_key,
                       const std::vector<std::string>& old_favicon_keys, std::string_view new_favicon_key);
  std::uint64_t countKeyRefs(std::string_view field, std::string_view key);
  Status save(document::Document& doc);

  std::optional<document::Document> getByDocID(std::string_view key, int flags);
  // What a file's check for changes needs of the stored document that
  // GetByURLAndUser would find: its type, times and label only, without
  // its text, markup or favicon.
  std::optional<document::Document> getFileRecord(std::string_view url, std::uint64_t owner);
  std::optional<document::Document> getFileRecordByDocID(std::string_view key);
  // The largest visit count over the copies of `key` and whether any exists.
  std::pair<std::uint64_t, bool> getAddCountByDocID(std::string_view key);
  // The compiled query text, joined with "owner is exactly `owner`" when
  // one is given.
  Result<korvi::search::query::QueryPtr> documentMutationQuery(std::string_view text,
                                                               std::optional<std::uint64_t> owner);
  // The delete by query for an engine query (an exact term query for one
  // file's document, say): same pages, batches and callback.
  DeleteByQueryResult deleteByQuery(const korvi::search::query::QueryPtr& query, const DeletedDocumentFn& deleted);
  // Counts the record's buckets with one range facet on `updated`.
  Status populateTimelineFacet(const korvi::search::query::QueryPtr& query, timelineFacetBuckets& buckets);

  // --- semantic search ---
  // Queues the embedding of `key`: through the queue when it runs, else
  // only into the job table, where the next queue finds it.
  Status enqueueEmbedding(std::string_view key);
  // Cancels the embedding of `key` (the job row, and a running embedding,
  // waited for); without a queue only the job row is deleted.
  Status cancelEmbedding(std::string_view key);
  // Removes the vectors of `key`; nothing without a vector store.
  Status deleteVectors(std::string_view key);
  // Starts the queue with `workers` workers (0 or less: 2) unless one runs.
  Status startEmbeddingQueue(std::int64_t workers);
  // Closes the queue, if one runs; queued jobs wait in the table.
  void stopEmbeddingQueue();
  // The embeddings client and the vector store; none without semantic
  // search.
  vectorstore::Embedder* embedder() const { return embedder_.get(); }
  vectorstore::VectorStore* vectorStore() const { return vectorStore_.get(); }
  // Both parts of semantic search are there.
  bool semanticReady() const { return embedder_ != nullptr && vectorStore_ != nullptr; }
  // The number of workers the queue was started with; 0 when none was.
  std::int64_t embeddingWorkers() const { return embeddingWorkers_.load(); }
  // Cancelled when the indexer closes: the root of all embedding work.
  CancelToken embedCtx() const { return embedCancel_.token(); }
  const config::SemanticSearch& semanticConfig() const { return semanticConfig_; }
  // Installs semantic search parts by hand (tests, and callers that build
  // them themselves); the store must be initialised.
  void setSemanticSearch(std::unique_ptr<vectorstore::Embedder> embedder,
                         std::unique_ptr<vectorstore::VectorStore> store, const config::SemanticSearch& settings);
  // How long the embedding dispatcher sleeps when no job is due (1 s).
  void setEmbeddingPollInterval(std::chrono::milliseconds d) { embeddingPollInterval_.store(d.count()); }
  std::chrono::milliseconds embeddingPollInterval() const {
    return std::chrono::milliseconds(embeddingPollInterval_.load());
  }

  // The hook run over captured HTML: the extractor chain by default; tests
  // may replace it.
  void SetExtractHook(document::ExtractFn hook) { extract_ = std::move(hook); }

  // Replaces the owner lookup of configured directories (tests).
  void SetUserLookup(std::function<Result<std::uint64_t>(std::string_view)> lookup) {
    userLookup_ = std::move(lookup);
  }

  // The lock of one document key's writes.
  std::mutex& keyStripe(std::string_view key);
  // Held (shared) by every write to the live indexes, taken before a key
  // stripe; a reindex holds it exclusively for its final catch-up and the
  // swap. Writers note the keys they touch while holding it.
  std::shared_lock<std::shared_mutex> liveWriteGate() { return std::shared_lock(writeGate_); }
  // Records `key` as written while a reindex copies (nothing otherwise).
  void noteLiveWrite(std::string_view key);

  // --- local files (local_files.cc) ---
  // Indexes one file of a configured directory for `owner`; an unchanged
  // file is not read again.
  // `ctx` ends extraction and the write early; a file whose write was not
  // made is indexed again the next time it is queued.
  Status IndexFile(std::string_view path, std::uint64_t owner, const CancelToken& ctx = CancelToken());
  // The reading half of IndexFile: the file's document read, extracted and
  // processed, ready for the write road; none when nothing is to be
  // written (an unchanged file; one whose new label was saved at once).
  Result<std::optional<document::Document>> prepareFile(std::string_view path, std::uint64_t owner,
                                                        const CancelToken& ctx);
  // Deletes the documents of exactly this file's URL, and those of the URL
  // it had before file URLs were percent-encoded.
  Status DeleteFile(std::string_view path);
  // Deletes the documents stored under the URL this file had before file
  // URLs were percent-encoded (only "%" was), once its document is written
  // under its URL now: a name with a space, "#", "?" or a letter outside
  // ASCII has a new URL, and its old document must not stay beside it.
  // Nothing to do (and no search) for every other name.
  Status DropLegacyFileDocument(std::string_view path);
  // Indexes every admitted file of the directories at once.
  void IndexAll(const std::vector<config::Directory>& directories);
  // A queue whose single worker indexes and deletes files of this indexer.
  std::unique_ptr<FileIndexQueue> NewFileIndexQueue();
  // Submitted files: the bytes are extracted as the named format and the
  // document is added through the write road.
  Status AddPDFContext(const CancelToken& ctx, document::Document& doc, std::string_view bytes,
                       const std::vector<AddOption>& options);
  Status AddPDF(document::Document& doc, std::string_view bytes, const std::vector<AddOption>& options);
  Status AddDocx(document::Document& doc, std::string_view bytes);
  Status AddMarkdown(document::Document& doc, std::string_view bytes);
  Status AddOrg(document::Document& doc, std::string_view bytes);
  Status addSubmittedFile(const CancelToken& ctx, std::string_view name, document::Document& doc,
                          std::string_view bytes, const std::vector<AddOption>& options);

  Result<files::LocalFile> openLocalFile(std::string_view path);
  // Reads the file (unless its bytes are given, read already) and extracts
  // it into `doc`, which then records the file's state as read (size,
  // times, digest: the "file_state" metadata) so that a later change is
  // told from the content indexed.
  Status prepareLocalFile(const CancelToken& ctx, std::string_view path, const files::LocalFile& file,
                          document::Document& doc, std::optional<std::string> content = std::nullopt);
  // The stored local document read again from its file (the reindex).
  Result<document::Document> reloadLocalFile(const CancelToken& ctx, std::string_view path,
                                             const document::Document& stored);
  std::string configuredFileLabel(const std::vector<config::Directory>& directories, std::string_view path);
  // Walks `root` depth first in name order, handing every admitted file and
  // the directory's owner to `visit`; counts its true and false answers.
  // The walk ends early with `stop`'s error once it is done.
  Result<std::pair<std::uint64_t, std::uint64_t>> walkDirectoryFiles(
      std::string_view root, const config::Directory& directory,
      const std::function<bool(const std::string& path, std::uint64_t owner)>& visit,
      const CancelToken& stop = CancelToken());
  Result<std::uint64_t> directoryUserID(const config::Directory& directory);
  void indexDirectory(const config::Directory& directory);
  void logFileIndexError(const Error& err, std::string_view path);
  const files::extract::Extractor& fileExtractor();

  // --- upkeep (maintenance.cc) ---
  // Each fills `out` as far as it got, also when it fails.
  Status Cleanup(const std::vector<config::Directory>& directories, CleanupResult& out);
  Status CleanupLocalDocuments(const std::vector<config::Directory>& directories, LocalDocumentCleanupResult& out);
  // Removes the content files no document refers to any more.
  Status CleanupDataFiles(std::uint64_t& html_removed, std::uint64_t& favicon_removed);
  Result<std::string> ReadFavicon(std::string_view key) { return data_->read(kAreaFavicon, key); }
  // True when both an embeddings client and a vector store are attached.
  bool SemanticSearchEnabled() const;
  // Starts the background upkeep of this opening of the indexes.
  void startMaintenance();
  // Waits until the current upkeep has finished, without cancelling it;
  // its joined failures (tests).
  Status awaitMaintenance();
  Status backfillUpdatedTimestamps(const CancelToken& ctx, std::int64_t batch_size);

 private:
  Indexer() = default;

  struct openArgs {
    std::string dir;
    bool detect_languages = false;
    bool keep_stopwords = false;
    std::vector<std::string> languages;
    bool low_accuracy = true;
    std::string embedding_fingerprint;
    bool repair = false;
  };
  Status openIndexState(const openArgs& args);
  void closeState();
  void closeIndexes();
  // Cancels the upkeep runner; returns it so that it can be waited for once
  // the indexes are closed (maintenance.cc).
  std::unique_ptr<maintenanceRunner> stopMaintenance();
  void waitMaintenance(std::unique_ptr<maintenanceRunner> runner);
  Status addIndexer(const std::string& name, std::string_view language);
  void openSemanticSearch(const config::Config& cfg, Status* failure);
  std::shared_ptr<embeddingQueue> currentEmbeddingQueue();
  // Adds the semantic hits of `text` to `res` (`flags`: the load flags of
  // the keyword hits).
  void addSemanticHits(const Query& query, const std::string& text, int flags, Results& res);

  // --- index state ---
  std::shared_ptr<korvi::IndexAliasImpl> idx_;
  std::map<std::string, std::shared_ptr<korvi::IndexHandle>, std::less<>> indexers_;  // guarded by indexesMu_
  bool indexesClosed_ = false;                                                        // guarded by indexesMu_
  std::string dir_;
  std::shared_ptr<const document::LanguageDetector> langDetector_;
  bool keepStopwords_ = false;
  bool detectLanguages_ = false;
  std::vector<std::string> languages_;
  bool lowAccuracyDetect_ = true;

  // Guards indexers_, the alias membership and indexesClosed_. Taken after
  // indexCreationMu_; only its read side may be taken under a shard lock.
  std::shared_mutex indexesMu_;
  // Serialises the creation of language indexes with each other and with
  // closing. Taken before indexesMu_.
  std::mutex indexCreationMu_;

  std::shared_ptr<dataStore> data_;  // rooted at "data" in the data directory
  // Content is never deleted by this indexer's writes (the replacement of a
  // reindex, whose indexes do not yet see every reference).
  bool keepContent_ = false;

  bool disablePreviews_ = false;
  bool userHandling_ = false;
  std::vector<config::Directory> directories_;
  std::int64_t maxFileSize_ = 1 << 20;
  std::shared_ptr<const re2::RE2> sensitivePattern_;
  std::int64_t snippetLength_ = 0;
  // Snippet style -> the engine highlighter defined for it.
  std::map<std::string, std::string, std::less<>> snippetStyles_;
  document::ExtractFn extract_;

  // Semantic search: set while the indexer is built, cleared only by Close.
  // Shared with the replacement indexer of a reindex.
  std::shared_ptr<vectorstore::Embedder> embedder_;
  std::shared_ptr<vectorstore::VectorStore> vectorStore_;
  config::SemanticSearch semanticConfig_;
  CancelSource embedCancel_;
  std::mutex embeddingQueueMu_;  // guards embeddingQueue_ (the pointer)
  std::shared_ptr<embeddingQueue> embeddingQueue_;
  std::atomic<std::int64_t> embeddingWorkers_{0};
  std::atomic<std::int64_t> embeddingPollInterval_{1000};
  bool closed_ = false;  // Close ran

  // Writes of one key hold its stripe from the stored-state lookup to the
  // end of the apply step. Taken first, before any other lock here.
  std::array<std::mutex, 256> keyStripes_;

  std::shared_mutex metricsMu_;
  metrics::Metrics* metrics_ = nullptr;  // guarded by metricsMu_

  // Finds a configured directory's owner by user name (the relational
  // store's users unless replaced).
  std::function<Result<std::uint64_t>(std::string_view)> userLookup_;

  // The file-format extractor of local and submitted files.
  std::shared_ptr<const files::extract::Extractor> fileExtractor_;
  // The upkeep of the current opening of the indexes.
  std::mutex maintenanceMu_;
  std::unique_ptr<maintenanceRunner> maintenance_;  // guarded by maintenanceMu_

  // --- bulk changes ---
  // Serialises update-by-query calls, so that two cannot claim one new key.
  std::mutex updateByQueryMu_;
  std::atomic<bool> reindexInProgress_{false};
  RenameFn rename_;
  std::shared_mutex writeGate_;  // see liveWriteGate
  std::mutex reindexTouchedMu_;
  // The keys written to the live indexes while a reindex copies; absent
  // when no reindex is tracking. Guarded by reindexTouchedMu_.
  std::optional<std::set<std::string>> reindexTouched_;
  std::atomic<bool> reindexTracking_{false};
  // Reindex steps (reindex.cc).
  struct reindexRun;
  Result<std::unique_ptr<Indexer>> newReplacement(const CancelToken& ctx, const ReindexOptions& options,
                                                  const std::string& fingerprint);
  Status reindexCopy(reindexRun& run);
  Status reindexCatchUp(reindexRun& run, bool final_pass);
  Status reindexSwap(reindexRun& run);
  void requeueLiveEmbeddings();
};

// Finishes or undoes a reindex swap that a crash interrupted, so that the
// indexes of `dir` are either all old or all new (reindex.cc). Called
// before the indexes are opened.
Status recoverReindexSwap(const std::string& dir);

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_INDEXER_H_
