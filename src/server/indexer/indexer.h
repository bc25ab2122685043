// The indexer: owner of the system's full-text indexes (the main index
// "index.db" and one index per analyzer language, all searched through one
// alias), of the content store of page HTML and favicons, and of the write
// road from a submitted document to its stored entry. Every add and every
// search of the system goes through it.
//
// Locks, in the order they may be taken:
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
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "korvi/search/query/query.h"
#include "server/document/document.h"
#include "server/indexer/data_store.h"
#include "server/metrics/metrics.h"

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

namespace vesko::server::indexer {

// The version of the index layout this program writes.
inline constexpr std::int64_t IndexVersion = 8;

// Internal keys of every index.
inline constexpr std::string_view kIndexVersionKey = "marvik.index_version";
inline constexpr std::string_view kAnalyzerFingerprintKey = "marvik.analyzer_fingerprint";
inline constexpr std::string_view kEmbeddingFingerprintKey = "marvik.embedding_fingerprint";
inline constexpr std::string_view kUpdatedBackfillKey = "marvik.updated_backfill_complete";

inline constexpr std::string_view kMainIndexName = "index.db";

// "file URL is not allowed": a submitted file URL that no configured
// directory admits.
extern const Error ErrFileURLNotAllowed;
// The file utilities' "file too large", taken over so that callers compare
// it by identity.
extern const Error& ErrFileTooLarge;

// The name of the callback the engine reports background failures to.
inline constexpr std::string_view kBackgroundErrorCallbackName = "vesko_background_error";

// Logs an engine background failure; a persist failure pauses the failing
// engine task for one second.
void handleKorviAsyncError(const Error& err, std::string_view path);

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

struct documentWritePlan {
  explicit documentWritePlan(dataWrite d) : data(std::move(d)) {}
  dataWrite data;
  std::shared_ptr<korvi::IndexHandle> target;
  std::vector<std::shared_ptr<korvi::IndexHandle>> staleIndexes;
  std::unique_lock<std::mutex> keyLock;  // the key's write stripe, when held
  std::vector<std::string> oldHTMLKeys, oldFaviconKeys;
  std::string newHTMLKey, newFaviconKey;
  bool needsEmbedding = false;
};

class Indexer final : public metrics::GaugeSource {
 public:
  // Opens (creating where needed) the indexes in the configuration's data
  // directory. The caller must Close the indexer.
  static Result<std::unique_ptr<Indexer>> New(const config::Config& cfg);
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
  document::Document resFromHit(korvi::search::DocumentMatch& hit, int flags);

  // --- package operations used by the other parts of the indexer ---
  Result<korvi::SearchResult> searchIndexes(korvi::SearchRequest& request);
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
  Status addDocument(const CancelToken& ctx, document::Document& doc, bool add_count, const config::Rules* rules,
                     const MetricFn& metric, const ApplyFn& apply);
  Result<std::optional<documentWritePlan>> prepareDocumentWrite(const CancelToken& ctx, document::Document& doc,
                                                                bool add_count);
  // A failed lookup fails: it must not pass for a key without copies.
  Result<storedDocumentState> getStoredDocumentState(std::string_view key);
  Result<documentWritePlan> prepareStorageWrite(document::Document& doc, const storedDocumentState& state);
  Result<dataWrite> prepareForStorage(document::Document& doc);
  Status applyDocumentWrite(document::Document& doc, documentWritePlan& plan);
  void cleanupDataKeys(const std::vector<std::string>& old_html_keys, std::string_view new_html_key,
                       const std::vector<std::string>& old_favicon_keys, std::string_view new_favicon_key);
  std::uint64_t countKeyRefs(std::string_view field, std::string_view key);
  Status save(document::Document& doc);

  // The hook run over captured HTML: the extractor chain by default; tests
  // may replace it.
  void SetExtractHook(document::ExtractFn hook) { extract_ = std::move(hook); }

  // Replaces the owner lookup of configured directories (tests).
  void SetUserLookup(std::function<Result<std::uint64_t>(std::string_view)> lookup) {
    userLookup_ = std::move(lookup);
  }

  // The lock of one document key's writes.
  std::mutex& keyStripe(std::string_view key);

 private:
  Indexer() = default;

  struct openArgs {
    std::string dir;
    bool detect_languages = false;
    bool keep_stopwords = false;
    std::vector<std::string> languages;
    bool low_accuracy = true;
    std::string embedding_fingerprint;
  };
  Status openIndexState(const openArgs& args);
  void closeState();
  void closeIndexes();
  Status addIndexer(const std::string& name, std::string_view language);

  // --- index state ---
  std::shared_ptr<korvi::IndexAliasImpl> idx_;
  std::map<std::string, std::shared_ptr<korvi::IndexHandle>, std::less<>> indexers_;  // guarded by indexesMu_
  bool indexesClosed_ = false;                                                        // guarded by indexesMu_
  std::string dir_;
  std::shared_ptr<const document::LanguageDetector> langDetector_;
  bool keepStopwords_ = false;
  std::vector<std::string> languages_;
  bool lowAccuracyDetect_ = true;

  // Guards indexers_, the alias membership and indexesClosed_. Taken after
  // indexCreationMu_; only its read side may be taken under a shard lock.
  std::shared_mutex indexesMu_;
  // Serialises the creation of language indexes with each other and with
  // closing. Taken before indexesMu_.
  std::mutex indexCreationMu_;

  std::unique_ptr<dataStore> data_;  // rooted at "data" in the data directory

  bool disablePreviews_ = false;
  bool userHandling_ = false;
  std::vector<config::Directory> directories_;
  std::int64_t maxFileSize_ = 1 << 20;
  std::shared_ptr<const re2::RE2> sensitivePattern_;
  std::int64_t snippetLength_ = 0;
  // Snippet style -> the engine highlighter defined for it.
  std::map<std::string, std::string, std::less<>> snippetStyles_;
  document::ExtractFn extract_;

  // Writes of one key hold its stripe from the stored-state lookup to the
  // end of the apply step. Taken first, before any other lock here.
  std::array<std::mutex, 256> keyStripes_;

  std::shared_mutex metricsMu_;
  metrics::Metrics* metrics_ = nullptr;  // guarded by metricsMu_

  // Finds a configured directory's owner by user name (the relational
  // store's users unless replaced).
  std::function<Result<std::uint64_t>(std::string_view)> userLookup_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_INDEXER_H_
