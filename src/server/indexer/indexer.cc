/*
 * Opens, creates, searches and closes the full-text indexes behind one Indexer: a main index and
 * one per language, kept by name in indexers_ and searched together through the alias idx_. New
 * settles interrupted work on disk, opens the indexes, then starts semantic search and
 * maintenance; Close ends the embedding work before it closes the store and the indexes.
 * getOrCreate routes a language to its index, making it on demand. Searches share indexesMu_,
 * changes to the set hold it alone, and indexCreationMu_ is taken first where both are needed.
 * Version and fingerprints are stored in each index and read back as one combined answer.
 */
#include "server/indexer/indexer.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/quote.h"
#include "config/fields.h"
#include "korvi/alias/alias.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/config.h"
#include "korvi/errors.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/snapshot_dict.h"
#include "korvi/index_impl.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/searcher/numeric_range_searcher.h"
#include "files/extract/extract.h"
#include "files/local_open.h"
#include "languages/languages.h"
#include "logging/log.h"
#include "server/document/language.h"
#include "server/extractor/registry.h"
#include "server/indexer/maintenance.h"
#include "server/indexer/mapping.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/search.h"
#include "tormel/levenshtein/levenshtein.h"
#include "tormel/regexp/regexp.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;
namespace kq = korvi::search::query;

// These are references, not copies, so a comparison with either name tests against the same error
// object.
const Error& ErrFileURLNotAllowed = files::ErrFileURLNotAllowed;
const Error& ErrFileTooLarge = vesko::ErrFileTooLarge;

namespace {

// The options every index is created and opened with; each use gets its
// own copy, which the segmented index reads.
const nlohmann::json& engineOptions() {
  // Built once on first use, also when several threads arrive together, and constant from then on;
  // openIndex and InspectIndexes add their own keys to a copy.
  static const nlohmann::json options = {
      {"skorn_timeout", "2s"},
      {"asyncErrorCallbackName", std::string(kBackgroundErrorCallbackName)},
      {"brenixPersisterOptions", {{"NumPersisterWorkers", 4}, {"MaxSizeInMemoryMergePerWorker", 41'943'040}}},
      {"brenixMergePlanOptions", {{"FloorSegmentFileSize", 20'971'520}, {"SegmentsPerMergeTask", 10}}},
  };
  return options;
}

Status registerOnce() {
  // The outcome is kept with the flag: a failed registration is not tried again, and later callers
  // get the same failure. The callback goes by the name that engineOptions hands to the engine, so
  // it has to be registered before an index is opened.
  static std::once_flag once;
  static Status status;
  std::call_once(once, [] {
    status = RegisterEngineComponents();
    brenix::RegisterAsyncErrorCallback(kBackgroundErrorCallbackName, handleKorviAsyncError);
  });
  return status;
}

// The marker that stands beside an index while it is being created. The
// engine makes the index directory before it stores the mapping, so a process
// killed in between leaves an index that cannot be opened; the marker tells
// the next start that this index never held a document (none is written
// before creation returns) and may be made anew.
std::string creationMarker(const std::string& path) { return path + ".creating"; }

// Makes a new index between writing and removing its marker. When the engine fails in between, the
// early return leaves the marker in place, so that the next start clears away whatever was half
// made.
Result<std::shared_ptr<korvi::IndexHandle>> createIndex(const std::string& path, std::string_view language,
                                                        bool keep_stopwords) {
  auto mapping = createMapping(language, keep_stopwords);
  const auto& engine = korvi::Config();
  const std::string marker = creationMarker(path);
  VESKO_RETURN_IF_ERROR(WriteFileAtomic(marker, ""));
  VESKO_ASSIGN_OR_RETURN(auto index,
                         korvi::NewIndexUsing(path, std::move(mapping), engine.DefaultIndexType,
                                              engine.DefaultMemKVStore,
                                              std::make_shared<nlohmann::json>(engineOptions())));
  std::error_code ec;
  // The marker has to go before a caller gets the handle and can store documents, because
  // removeUnfinishedIndex deletes an index that still has one.
  fs::remove(marker, ec);
  return std::shared_ptr<korvi::IndexHandle>(std::move(index));
}

// Removes an index whose creation was interrupted (its marker is still
// there); true when it did.
bool removeUnfinishedIndex(const std::string& path) {
  const std::string marker = creationMarker(path);
  std::error_code ec;
  if (!fs::exists(marker, ec)) return false;
  logging::Warn().Str("index", path).Msg("Removing a search index whose creation was interrupted; it held no document");
  // The directory goes first and the marker last: a process killed between the two still finds the
  // marker at its next start and carries on with the removal.
  fs::remove_all(path, ec);
  fs::remove(marker, ec);
  return true;
}

// The segmented index under a handle, when it is one.
brenix::Brenix* segmentedIndexOf(korvi::IndexHandle& index) {
  // Null covers both a handle that cannot give its backend and a backend of another kind, so
  // callers need one test only.
  auto backend = index.Advanced();
  return backend ? dynamic_cast<brenix::Brenix*>(*backend) : nullptr;
}

// Writes one error event for a repair, with fields and closing message chosen by its outcome. File
// names and document ids go in as JSON arrays put together here, each element dumped by the JSON
// library so that quotes and control characters are escaped before RawJSON takes the text as it
// is.
void logRepair(const std::string& path, const brenix::RepairReport& report) {
  std::string moved = "[";
  for (const auto& f : report.quarantined) {
    if (moved.size() > 1) moved += ",";
    moved += nlohmann::json(f).dump();
  }
  moved += "]";
  const bool dropped = report.outcome == brenix::RepairReport::Outcome::kSegmentsDropped;
  const bool root_file = report.outcome == brenix::RepairReport::Outcome::kRootFileReplaced;
  auto event = logging::Error();
  event.Str("index", path)
      .Str("repair", dropped ? "segments_dropped" : root_file ? "root_file_replaced" : "rolled_back")
      .Uint("rolled_back_record", report.rolled_back.empty() ? 0 : report.rolled_back.front())
      .Uint("records_rolled_back", report.rolled_back.size())
      .Uint("restored_record", report.restored_epoch);
  // A loss that could not be counted is logged as unknown, so that it is not mistaken for 0.
  if (report.documents_lost) {
    event.Uint("documents_lost", *report.documents_lost);
  } else {
    event.Str("documents_lost", "unknown");
  }
  if (dropped) {
    // Deletions whose documents no file holds any more stay, however the
    // lost batches made them: the log says how many and names the first.
    std::string ids = "[";
    for (const auto& id : report.deletions_not_undone.ids) {
      if (ids.size() > 1) ids += ",";
      ids += nlohmann::json(id).dump();
    }
    ids += "]";
    event.Uint("deletions_undone", report.deletions_undone)
        .Uint("deletions_not_undone", report.deletions_not_undone.count)
        .RawJSON("deletions_not_undone_ids", ids)
        .Bool("deletions_unknown", report.deletions_unknown);
  }
  event.Str("quarantine", report.quarantine_dir).RawJSON("quarantined", moved).Str("cause", report.cause);
  if (root_file) {
    event.Msg("Search index repaired: its root file was damaged, not its segment files, so the newest snapshot "
              "record was written into a fresh root file and the damaged one kept in quarantine");
  } else if (!dropped) {
    event.Msg("Search index repaired: rolled back to its last intact snapshot record");
  } else if (!report.deletions_unknown) {
    event.Msg("Search index repaired: no intact earlier state was left, so its damaged segments were given up and "
              "what their batches deleted was undone, wherever the earlier documents were still in the index's files");
  } else {
    event.Msg("Search index repaired: no intact earlier state was left, so its damaged segments were given up; the "
              "index's record, written by an older version, does not tell all that their batches deleted, so "
              "deletions their batches made may stay");
  }
}

// Where the engine keeps what repair mode takes out of the index at `path`:
// a directory of its own for each repair, or, for the message of an index
// that refuses to open, the index's quarantine.
std::string quarantineFor(const std::string& path, bool repair) {
  // The index path is split into its directory and its name: for /data/x.db the quarantine is
  // looked up in /data under the name x.db, beside the index and not in it.
  const fs::path p(path);
  const std::string dir = p.parent_path().string(), name = p.filename().string();
  return repair ? newQuarantineDir(dir, name) : quarantineDirOf(dir, name);
}

Result<std::shared_ptr<korvi::IndexHandle>> openIndex(const std::string& path, bool repair = false) {
  // Works on a copy of the shared options, since repair and the quarantine directory differ from
  // one call to the next.
  nlohmann::json options = engineOptions();
  if (repair) options["repair"] = true;
  options["quarantine_dir"] = quarantineFor(path, repair);
  VESKO_ASSIGN_OR_RETURN(auto index, korvi::OpenIndexUsing(path, options));
  // Asking for repair does not mean that one was needed; the report exists, and is logged, only
  // when the engine did repair something.
  if (repair) {
    if (brenix::Brenix* engine = segmentedIndexOf(*index); engine != nullptr && engine->Repaired()) {
      logRepair(path, *engine->Repaired());
    }
  }
  return std::shared_ptr<korvi::IndexHandle>(std::move(index));
}

// The joined text of several errors, the first one kept as the cause.
Error joinErrors(std::vector<Error> errors) {
  // The list must hold at least one error, as the first becomes the cause that callers can still
  // test for with Is.
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.text();
  }
  return Error::WithCause(std::move(text), errors.front());
}

// Closes a just-created index and removes its directory; returns the
// failures of both, if any.
std::vector<Error> discardIndex(korvi::IndexHandle& index, const std::string& path) {
  // The directory is removed even when closing failed, and both failures are handed back, so one
  // does not hide the other.
  std::vector<Error> errors;
  if (auto st = index.Close(); !st) errors.push_back(st.error());
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) errors.push_back(ErrnoError("remove " + path, ec.value()));
  return errors;
}

}  // namespace

// Opens with the same engine options as the indexes in service and without repair, so a damaged
// index is reported and not changed by a repair.
Result<std::shared_ptr<korvi::IndexHandle>> openIndexAt(const std::string& path) { return openIndex(path); }

// The pause is taken on the thread that reports the error. A write to disk that keeps failing, as
// on a full disk, is thereby held to about one attempt and one log line a second on that thread.
void handleKorviAsyncError(const Error& err, std::string_view path) {
  logging::Error().Err(err).Str("index", path).Msg("Search index background operation failed");
  if (err.Is(brenix::ErrPersist)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool isDamagedIndex(const Error& err) { return err.Is(brenix::ErrDamagedIndex); }

// Looks at each index in a directory without an Indexer and without changing it. The names are
// sorted for a steady order, and a failure is recorded in the entry of its own index, so one bad
// index does not hide the state of the others. A directory that can't be read gives an empty list.
std::vector<IndexInspection> InspectIndexes(const std::string& dir) {
  std::vector<IndexInspection> out;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kMainIndexName || isLanguageIndexName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    IndexInspection& r = out.emplace_back();
    r.name = name;
    r.path = (fs::path(dir) / name).string();
    if (auto st = registerOnce(); !st) {
      r.status = st;
      continue;
    }
    nlohmann::json options = engineOptions();
    options["read_only"] = true;
    options["quarantine_dir"] = quarantineFor(r.path, false);
    // One try of the lock: an index that another process (the server) has
    // open stays locked however long this waits, and a wait per index adds
    // up to seconds with many languages.
    options["skorn_timeout"] = "1ns";
    auto index = korvi::OpenIndexUsing(r.path, options);
    if (!index) {
      // The engine reports a lock it could not get by the bare text timeout, the same text
      // openIndexState compares with. Such an index is in use, which says nothing about damage.
      r.in_use = index.error().text() == "timeout";
      r.damaged = isDamagedIndex(index.error());
      r.status = Fail(index.error());
      continue;
    }
    if (brenix::Brenix* engine = segmentedIndexOf(**index); engine != nullptr) {
      // An index can open and still hold a bad segment file, so the files are verified too; a
      // failure found here sets the status but not the damaged flag.
      if (auto verified = engine->VerifySegmentFiles(); !verified) r.status = verified;
    }
    (void)(*index)->Close();
  }
  return out;
}

bool isLanguageIndexName(std::string_view name) {
  if (!name.starts_with("index_") || !name.ends_with(".db")) return false;
  // Cuts off the 6 characters in front and the 3 behind: index_en.db has 11 characters, which
  // leaves 2, the key en.
  const std::string_view key = name.substr(6, name.size() - 6 - 3);
  if (key.empty() || name.size() < 10) return false;
  if (key == "cjk") return true;
  // Keys are language codes; resolving the key itself finds the language
  // whose index it names (an override such as "no" resolves to its own
  // entry).
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  auto resolved = languages::Resolve(key);
  // The key must resolve to itself. A code that resolves to some other key is not the name of an
  // index, since indexNameForLanguage would not produce it.
  return resolved && resolved->IndexKey == key;
}

// The counterpart of isLanguageIndexName. A language that does not resolve, the empty one
// included, belongs to the main index; the key cjk gives index_cjk.db.
std::string indexNameForLanguage(std::string_view language) {
  auto resolved = languages::Resolve(language);
  if (!resolved || resolved->IndexKey.empty()) return std::string(kMainIndexName);
  return "index_" + resolved->IndexKey + ".db";
}

namespace {

// A numeric range over one field, searched with the engine's numeric range
// searcher over the search's own context. (The engine's range query hands
// its searcher a tagged copy of the context that ends when the query
// returns, while the term readers keep using it until they are closed.)
class fieldRangeQuery final : public kq::Query {
 public:
  fieldRangeQuery(std::string field, std::optional<double> min, std::optional<double> max,
                  std::optional<bool> min_inclusive, std::optional<bool> max_inclusive)
      : field_(std::move(field)), min_(min), max_(max), min_inclusive_(min_inclusive), max_inclusive_(max_inclusive) {}

  Result<std::unique_ptr<korvi::search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const kq::IndexMapping*,
                                                            const korvi::search::SearcherOptions& options) const override {
    // The caller's context is passed on as it is, so it lives as long as the search that reads
    // from it. The boost is a neutral 1.0.
    return korvi::search::searcher::NewNumericRangeSearcher(ctx, reader, min_, max_, min_inclusive_, max_inclusive_,
                                                            field_, 1.0, options);
  }

 private:
  std::string field_;
  std::optional<double> min_, max_;
  std::optional<bool> min_inclusive_, max_inclusive_;
};

}  // namespace

// A bound without a value leaves that side open, and an inclusive flag without a value leaves the
// choice to the engine.
kq::QueryPtr numericRangeQuery(std::string field, std::optional<double> min, std::optional<double> max,
                               std::optional<bool> min_inclusive, std::optional<bool> max_inclusive) {
  return std::make_shared<fieldRangeQuery>(std::move(field), min, max, min_inclusive, max_inclusive);
}

// Ownership is matched as a closed numeric range from the id to itself. For owner 5 the result
// takes user_id 5 or 0; for owner 0 the two halves would be the same, so one is enough and only
// ownerless documents match.
kq::QueryPtr userDocumentsQuery(std::uint64_t owner) {
  const auto owned_by = [](std::uint64_t id) {
    const auto v = static_cast<double>(id);
    return numericRangeQuery("user_id", v, v, true, true);
  };
  if (owner == 0) return owned_by(0);
  return kq::NewDisjunctionQuery({owned_by(owner), owned_by(0)});
}

AddOption WithRules(const config::Rules* rules) {
  // Only the pointer is captured, so the rules must stay alive until the options have been
  // collected and used.
  return [rules](AddOptions& o) { o.rules = rules; };
}

AddOptions CollectAddOptions(const std::vector<AddOption>& options) {
  AddOptions opts;
  for (const auto& o : options) {
    // Options run in the order given, so a later one overrides an earlier one that sets the same
    // field; an empty option is skipped.
    if (o) o(opts);
  }
  return opts;
}

// ---------------------------------------------------------------------------
// Opening and closing

Result<std::unique_ptr<Indexer>> Indexer::New(const config::Config& cfg, IndexerOpenOptions options) {
  // What can fail on the configuration alone comes first, before the index directory is touched.
  // The cache limits set after that belong to the whole process and stay changed even if opening
  // then fails.
  VESKO_RETURN_IF_ERROR(registerOnce());
  // One highlighter per snippet style for the configured length; a second
  // indexer with the same length reuses them.
  VESKO_ASSIGN_OR_RETURN(auto snippet_styles, snippetStyles(cfg.app.snippet_length));
  VESKO_ASSIGN_OR_RETURN(auto pattern, cfg.CompileSensitiveContentPatterns());
  const std::string embedding_fingerprint = cfg.semantic_search.EmbeddingFingerprint();
  // The search caches are shared by every index of the process: the
  // configuration opened last bounds them (a reload opens the indexer anew).
  const std::int64_t cache_mb = std::clamp<std::int64_t>(cfg.indexer.search_cache_mb, 0, config::kMaxMiB);
  // Clamped before the shift, so a negative setting becomes 0; a setting of 64 gives 64 << 20,
  // that is 67,108,864 bytes.
  brenix::SetSearchCacheLimit(static_cast<std::size_t>(cache_mb) << 20);
  brenix::SetCompiledRegexpCacheCapacity(
      static_cast<std::size_t>(std::clamp<std::int64_t>(cfg.indexer.regexp_cache_size, 0, config::kMaxRegexpCacheSize)));
  korvi::analysis::SetChainMemoBytes(
      static_cast<std::size_t>(std::clamp<std::int64_t>(cfg.indexer.analysis_cache_kb, 0, config::kMaxAnalysisCacheKiB))
      << 10);

  std::unique_ptr<Indexer> ix(new Indexer());
  // Captured HTML becomes title, text and metadata through the extractor
  // chain (site extractors, then Readability, then Basic).
  ix->extract_ = server::extractor::ExtractContext;
  openArgs args;
  args.dir = fs::path(cfg.app.directory).lexically_normal().string();
  // Normalising keeps a trailing slash, so /data/ is cut to /data here, while the root directory /
  // is left whole.
  if (args.dir.size() > 1 && args.dir.ends_with('/')) args.dir.pop_back();
  args.detect_languages = cfg.indexer.detect_languages;
  args.keep_stopwords = cfg.indexer.keep_stopwords;
  args.languages = cfg.indexer.languages;
  args.low_accuracy = cfg.indexer.LowAccuracyLanguageDetection();
  args.repair = options.repair;
  // A quarantine left inside an index directory goes where nothing
  // removes it, before finishing a swap could remove it with the old index.
  VESKO_RETURN_IF_ERROR_WRAP(RescueQuarantines(args.dir), "move search index quarantine");
  // A reindex swap cut short by a crash is finished or undone first, so
  // that the indexes opened are all old or all new, never missing.
  VESKO_RETURN_IF_ERROR_WRAP(recoverReindexSwap(args.dir), "recover interrupted reindex");
  VESKO_RETURN_IF_ERROR(ix->openIndexState(args));
  // Has to follow openIndexState, which is what sets dir_.
  ix->data_ = std::make_unique<dataStore>((fs::path(ix->dir_) / "data").string());

  // Stored only where the indexes have no embedding fingerprint yet. An existing one that differs
  // is kept, so that a changed embedding configuration can still be noticed by comparing the two.
  if (!embedding_fingerprint.empty()) {
    if (auto st = ix->backfillEmbeddingFingerprint(embedding_fingerprint); !st) {
      ix->Close();
      return Fail(Error::Wrap("store initial embedding configuration metadata", std::move(st).error()));
    }
  }

  ix->disablePreviews_ = cfg.app.disable_previews;
  ix->userHandling_ = cfg.app.user_handling;
  ix->directories_ = cfg.indexer.directories;
  // A limit of 5 gives 5,242,880 bytes; zero or a negative number falls back to 1 MiB and does not
  // mean unlimited.
  ix->maxFileSize_ = cfg.indexer.max_file_size_mb > 0 ? cfg.indexer.max_file_size_mb * 1'048'576 : 1'048'576;
  ix->sensitivePattern_ = std::move(pattern);
  ix->snippetLength_ = cfg.app.snippet_length;
  ix->snippetStyles_ = std::move(snippet_styles);
  ix->fileExtractor_ = std::make_shared<const files::extract::Extractor>(cfg.indexer.pdf_parser);
  if (cfg.semantic_search.enable) {
    // Stays at success when semantic search is merely unavailable; only a queue that fails to
    // start is put in here and makes New fail.
    Status failure;
    ix->openSemanticSearch(cfg, &failure);
    if (!failure) {
      ix->Close();
      return Fail(std::move(failure).error());
    }
  }
  // Started last, once the fields set above are in place, so the upkeep does not run on a
  // half-built indexer.
  ix->startMaintenance();
  return ix;
}

// Ends in one of three ways: semantic search on, semantic search off with a warning when the store
// or the client cannot be set up, or a failure handed back when the embedding queue does not
// start. On each path that gives up after the store was made, the store is closed here.
void Indexer::openSemanticSearch(const config::Config& cfg, Status* failure) {
  auto store = vectorstore::New(cfg);
  if (!store) {
    logging::Warn().Err(store.error()).Msg("failed to create vector store, semantic search disabled");
    return;
  }
  const auto closeStore = [](vectorstore::VectorStore& s) {
    if (auto st = s.Close(); !st) logging::Warn().Err(st.error()).Msg("failed to close vector store");
  };
  if (auto st = (*store)->Init(); !st) {
    logging::Warn().Err(st.error()).Msg("failed to init vector store, semantic search disabled");
    closeStore(**store);
    return;
  }
  const std::int64_t workers = cfg.semantic_search.max_embedding_concurrency > 0
                                   ? cfg.semantic_search.max_embedding_concurrency
                                   : 2;
  config::SemanticSearch settings = cfg.semantic_search;
  // The client gets a copy of the settings with the worker count filled in, so its concurrency
  // equals the number of queue workers: 2 when the setting is zero or negative.
  settings.max_embedding_concurrency = workers;
  auto embedder = vectorstore::Embedder::New(settings);
  if (!embedder) {
    // The client cannot be set up (its HTTP layer failed): semantic search
    // stays off, as with a store that fails to start.
    logging::Warn().Err(embedder.error()).Msg("failed to create embeddings client, semantic search disabled");
    closeStore(**store);
    return;
  }
  setSemanticSearch(*std::move(embedder), *std::move(store), cfg.semantic_search);
  if (auto st = startEmbeddingQueue(workers); !st) {
    // Moving the store out leaves vectorStore_ null, so the Close that New calls after this
    // failure does not close it a second time.
    auto held = std::move(vectorStore_);
    embedder_.reset();
    closeStore(*held);
    *failure = Fail(Error::Wrap("start embedding queue", std::move(st).error()));
    return;
  }
  logging::Info().Msg("semantic search enabled");
}

// Opens the main index, or creates it when nothing is at its path, then each language index found
// in the directory. It succeeds as a whole or not at all: one language index that fails to open
// closes the others again, so that its documents do not silently drop out of searches.
Status Indexer::openIndexState(const openArgs& args) {
  const auto candidates = languages::NormalizeCandidates(args.languages);
  if (!candidates.rejected.empty()) {
    std::string joined;
    for (const auto& r : candidates.rejected) {
      if (!joined.empty()) joined += ", ";
      joined += r;
    }
    // All refused languages are named in one message, and this comes before anything is created on
    // disk.
    return Fail(fmt::format("unsupported language(s) in indexer.languages: {}", joined));
  }
  std::error_code ec;
  fs::create_directories(args.dir, ec);
  if (ec) return Fail(ErrnoError("mkdir " + args.dir, ec.value()));

  const std::string main_path = (fs::path(args.dir) / kMainIndexName).string();
  bool created = false;
  std::shared_ptr<korvi::IndexHandle> main;
  // Done before the open: an index cut short in creation would fail to open, and as something
  // would then be at the path, no new one would be made.
  removeUnfinishedIndex(main_path);
  auto opened = openIndex(main_path, args.repair);
  if (opened) {
    main = *std::move(opened);
  } else if (opened.error().text() == "timeout") {
    return Fail("cannot open index: index is already opened - close other Vesko instances and try again");
  } else {
    // Only a path with nothing at it gets a new index: anything else there
    // (an index that fails to open, a stray file) is left untouched.
    std::error_code st_ec;
    // The status is taken without following symbolic links, so a link whose target is gone counts
    // as something there and is not replaced by a new index.
    const auto st = fs::symlink_status(main_path, st_ec);
    if (st_ec && st_ec != std::errc::no_such_file_or_directory) return Fail(opened.error());
    if (fs::exists(st)) return Fail(opened.error());
    VESKO_ASSIGN_OR_RETURN(main, createIndex(main_path, "default", args.keep_stopwords));
    created = true;
  }
  main->SetName(std::string(kMainIndexName));
  idx_ = korvi::NewIndexAlias({main});
  indexers_.clear();
  indexers_.emplace(std::string(kMainIndexName), main);
  // closeState does nothing while this flag is set, so it is cleared before the first failure that
  // relies on closeState.
  indexesClosed_ = false;
  dir_ = args.dir;
  keepStopwords_ = args.keep_stopwords;
  detectLanguages_ = args.detect_languages;
  languages_ = args.languages;
  lowAccuracyDetect_ = args.low_accuracy;

  // From here on every failure closes what was opened.
  auto fail = [this](Error e) -> Status {
    closeState();
    return Fail(std::move(e));
  };

  if (args.detect_languages) {
    // Without detection a null detector stands in, so langDetector_ is set either way.
    langDetector_ = document::NewLanguageDetectorFor(args.languages, args.low_accuracy);
  } else {
    langDetector_ = std::make_shared<document::NullLangDetector>();
  }

  std::vector<std::string> names;
  fs::directory_iterator it(args.dir, ec);
  if (ec) return fail(ErrnoError("read directory " + args.dir, ec.value()));
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isLanguageIndexName(name)) names.push_back(name);
  }
  if (ec) return fail(ErrnoError("read directory " + args.dir, ec.value()));
  // Directory order is not fixed; sorting makes the order of opening, and so the first error
  // reported, the same each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A language index that was never finished is not made again here; getOrCreate does that when
    // a document needs it.
    if (removeUnfinishedIndex((fs::path(args.dir) / name).string())) continue;
    auto index = openIndex((fs::path(args.dir) / name).string(), args.repair);
    if (!index) return fail(index.error());
    (*index)->SetName(name);
    // Each index goes both into the alias, which searches use, and into indexers_, which routing,
    // metadata and closing use. One missing from either would be only half in service.
    idx_->Add({*index});
    indexers_.emplace(name, *index);
  }

  // Only an index made just now is stamped with the current version and fingerprint. An older one
  // keeps what it has, as that tells how its documents were indexed.
  if (created) {
    if (auto st = writeIndexMetadata(*main, IndexVersion,
                                     AnalyzerFingerprint(args.detect_languages, args.keep_stopwords),
                                     args.embedding_fingerprint);
        !st) {
      return fail(Error::Wrap("store initial index metadata", st.error()));
    }
    // A new index has no documents without an update time, so the backfill is marked as done from
    // the start.
    if (auto st = main->SetInternal(kUpdatedBackfillKey, "1"); !st) {
      return fail(Error::Wrap("store initial updated timestamp backfill marker", st.error()));
    }
  }
  return Ok();
}

namespace {

// What the index wrote to segment files since it opened: the bytes its
// batches were flushed as and the bytes merges rewrote them into. Their
// ratio is how often an indexed byte is written again, the cost that the
// merge policy bounds.
void logWriteTotals(const std::string& name, korvi::IndexHandle& index) {
  // Statistics only: whatever is missing or of another type ends the function without a word.
  // Nothing flushed ends it too, as the ratio would have no base. With 100 bytes flushed and 300
  // merged, each byte was rewritten three times on average.
  auto advanced = index.Advanced();
  if (!advanced || *advanced == nullptr) return;
  const nlohmann::json stats = (*advanced)->StatsMap();
  if (!stats.is_object()) return;
  const auto flushed = stats.find("num_bytes_flushed_to_files");
  const auto merged = stats.find("num_bytes_written_by_file_merges");
  if (flushed == stats.end() || merged == stats.end() || !flushed->is_number_unsigned() ||
      !merged->is_number_unsigned() || flushed->get<std::uint64_t>() == 0) {
    return;
  }
  logging::Info()
      .Str("index", name)
      .Uint("flushed_bytes", flushed->get<std::uint64_t>())
      .Uint("merged_bytes", merged->get<std::uint64_t>())
      .Msg("Segment file bytes written since the index opened");
}

}  // namespace

// Runs once per opening, guarded by indexesClosed_, and takes no lock itself: closeIndexes calls
// it with both mutexes held, openIndexState while the indexer is still being built. The handles
// stay in indexers_ after closing, so a lookup can still return one that is closed.
void Indexer::closeState() {
  if (indexesClosed_) return;
  indexesClosed_ = true;
  for (auto& [name, index] : indexers_) {
    // The totals are read while the index is still open.
    logWriteTotals(name, *index);
    if (auto st = index->Close(); !st) {
      logging::Warn().Err(st.error()).Str("index", name).Msg("failed to close index");
    }
  }
  if (idx_) {
    if (auto st = idx_->Close(); !st) logging::Warn().Err(st.error()).Msg("failed to close index alias");
  }
}

void Indexer::closeIndexes() {
  // The upkeep is cancelled first and waited for only once the indexes are
  // closed: a task blocked on an index returns when the index closes.
  std::unique_ptr<maintenanceRunner> runner = stopMaintenance();
  {
    // Taken in the same order as in addIndexer, since the reverse could deadlock. Waiting for the
    // creation mutex also lets an index being created be registered or discarded first, so it is
    // not left open; the exclusive lock waits for running searches.
    std::lock_guard creation(indexCreationMu_);
    std::unique_lock lock(indexesMu_);
    closeState();
  }
  // Waited for after both mutexes are released, so that a task needing one of them can finish.
  waitMaintenance(std::move(runner));
}

void Indexer::Close() {
  // Embedding work ends first: the workers read the indexes and write the
  // vector store.
  stopEmbeddingQueue();
  embedCancel_.Cancel();
  // closed_ keeps the store from being closed twice, as Close runs again from the destructor and
  // after a failed New.
  if (vectorStore_ && !closed_) {
    if (auto st = vectorStore_->Close(); !st) {
      logging::Warn().Err(st.error()).Msg("failed to close vector store");
    }
  }
  closed_ = true;
  closeIndexes();
}

Indexer::~Indexer() { Close(); }

// ---------------------------------------------------------------------------
// Routing

std::map<std::string, std::shared_ptr<korvi::IndexHandle>> Indexer::indexes() {
  // Returns a copy, so callers can go through the indexes without the lock. The shared pointers
  // keep each handle alive, though it may be closed in the meantime.
  std::shared_lock lock(indexesMu_);
  return {indexers_.begin(), indexers_.end()};
}

std::shared_ptr<korvi::IndexHandle> Indexer::indexByName(std::string_view name) {
  // The shared lock is let go on return and is not recursive, so this is not to be called with
  // indexesMu_ held.
  std::shared_lock lock(indexesMu_);
  auto it = indexers_.find(name);
  return it == indexers_.end() ? nullptr : it->second;
}

// Looks first without the creation mutex, the common case once an index exists, and creates only
// on a miss. A document is not turned away because its language index could not be made: the main
// index takes it instead.
std::shared_ptr<korvi::IndexHandle> Indexer::getOrCreate(std::string_view language) {
  const std::string name = indexNameForLanguage(language);
  if (auto index = indexByName(name)) return index;
  if (auto st = addIndexer(name, language); !st) {
    logging::Warn().Err(st.error()).Str("Name", name).Msg("Failed to create language indexer");
    return indexByName(kMainIndexName);
  }
  return indexByName(name);
}

Status Indexer::addIndexer(const std::string& name, std::string_view language) {
  std::lock_guard creation(indexCreationMu_);
  // Looked up again under the creation mutex, because another thread may have made the index
  // between getOrCreate's lookup and this lock.
  if (indexByName(name)) return Ok();
  const std::string path = (fs::path(dir_) / name).string();
  // Creation on disk runs without indexesMu_, so searches go on meanwhile; only entering the index
  // into the set needs the exclusive lock below.
  VESKO_ASSIGN_OR_RETURN(auto index, createIndex(path, language, keepStopwords_));
  index->SetName(name);

  std::unique_lock lock(indexesMu_);
  // Gives up the new index and keeps the reason as the cause, with clean-up failures added to the
  // text. Each call passes a reason, so joinErrors gets the non-empty list it needs.
  const auto discard = [&](std::optional<Error> first) -> Status {
    std::vector<Error> errors;
    if (first) errors.push_back(*first);
    for (auto& e : discardIndex(*index, path)) errors.push_back(std::move(e));
    return Fail(joinErrors(std::move(errors)));
  };
  // The indexer may have been closed before this call got the creation mutex; an index added now
  // would be left open.
  if (indexesClosed_) return discard(korvi::ErrIndexClosed);
  auto main = indexers_.find(kMainIndexName);
  if (main == indexers_.end()) return discard(korvi::ErrIndexClosed);
  // The metadata is copied before the index joins the set. getMetadata treats a version missing
  // from one index as missing from all, so a bare index would make the whole set look unversioned.
  if (auto st = copyIndexMetadata(*main->second, *index); !st) return discard(st.error());
  if (auto st = index->SetInternal(kUpdatedBackfillKey, "1"); !st) return discard(st.error());
  indexers_.emplace(name, index);
  idx_->Add({index});
  return Ok();
}

// ---------------------------------------------------------------------------
// Searching and counting

namespace {

// A term too long or too intricate for the engine's automata (one long word
// expands to patterns over addresses and domains) is the query's fault, not
// the server's: it is reported like any other invalid query.
std::optional<Error> queryTooComplex(const Error& err) {
  // An error of any other kind gives no value, and the caller then reports it unchanged.
  if (!err.Is(tormel::regexp::ErrTooManyStates) && !err.Is(tormel::regexp::ErrCompiledTooBig) &&
      !err.Is(tormel::regexp::ErrDfaTooLarge) && !err.Is(tormel::levenshtein::ErrTooManyStates)) {
    return std::nullopt;
  }
  return Error::WithSentinel("invalid query: a search term is too long or too complex to match",
                             querybuilder::ErrInvalidQuery, err);
}

}  // namespace

Result<korvi::SearchResult> Indexer::searchIndexes(korvi::SearchRequest& request, const CancelToken& cancel) {
  // Held for the whole search, so that no index is added to the alias or closed while the search
  // runs; closing waits for searches in progress.
  std::shared_lock lock(indexesMu_);
  korvi::SearchContext context;
  context.cancel = cancel;
  auto found = idx_->SearchInContext(context, request);
  // However the indexes report it, a search that was ended failed for
  // that reason.
  if (auto ended = cancel.Err(); ended && (!found || !found->Status.Errors.empty())) return Fail(std::move(*ended));
  if (!found) {
    if (auto invalid = queryTooComplex(found.error())) return Fail(std::move(*invalid));
    return Fail(std::move(found).error());
  }
  korvi::SearchResult result = std::move(*found);
  // The alias can return hits although some indexes failed. Such a partial answer is turned into
  // an error, since a listing that lacks a language would look complete.
  if (!result.Status.Errors.empty()) {
    std::vector<Error> errors;
    for (const auto& [name, err] : result.Status.Errors) {
      // A term that is too complex is reported alone, ahead of the errors collected so far,
      // because it is the query that has to change.
      if (auto invalid = queryTooComplex(err)) return Fail(std::move(*invalid));
      errors.push_back(Error::Wrap(fmt::format("search index {}", Quote(name)), err));
    }
    return Fail(joinErrors(std::move(errors)));
  }
  // Catches indexes that are counted as failed without an error of their own.
  if (result.Status.Failed > 0) return Fail(fmt::format("search failed for {} indexes", result.Status.Failed));
  return result;
}

std::uint64_t Indexer::total(const kq::QueryPtr& query) {
  korvi::SearchRequest req;
  req.Query = query;
  // One hit is enough, as only the total is read.
  req.Size = 1;
  req.From = 0;
  req.Explain = false;
  req.SortBy({"-_score"});
  auto result = searchIndexes(req);
  // A failed search counts as 0, so a caller can't tell it from an empty index.
  return result ? result->Total : 0;
}

namespace {

// The types local (1) and remote (2).
kq::QueryPtr fileTypesQuery() { return numericRangeQuery("type", 1.0, 3.0, std::nullopt, std::nullopt); }

}  // namespace

std::uint64_t Indexer::Total() { return total(kq::NewMatchAllQuery()); }
// Owner 0 counts the ownerless documents alone, whereas Total counts them all; any other owner's
// count includes the ownerless ones.
std::uint64_t Indexer::TotalByUser(std::uint64_t owner) { return total(userDocumentsQuery(owner)); }
std::uint64_t Indexer::TotalFiles() { return total(fileTypesQuery()); }
std::uint64_t Indexer::TotalFilesByUser(std::uint64_t owner) {
  return total(kq::NewConjunctionQuery({fileTypesQuery(), userDocumentsQuery(owner)}));
}

// ---------------------------------------------------------------------------
// Metrics

void Indexer::SetMetrics(metrics::Metrics* m) {
  // Waits until recordIndexingMetric has let go of the shared lock, so once this returns no
  // recording uses the previous object any more.
  std::unique_lock lock(metricsMu_);
  metrics_ = m;
}

metrics::Metrics* Indexer::Metrics() {
  std::shared_lock lock(metricsMu_);
  return metrics_;
}

void Indexer::recordIndexingMetric(std::string_view type_name, std::chrono::steady_clock::time_point start) {
  // The lock is kept until both metrics are recorded, not just while the pointer is read.
  std::shared_lock lock(metricsMu_);
  if (metrics_ == nullptr) return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics_->IndexingDuration.Observe(std::chrono::duration<double>(elapsed).count());
  metrics_->DocumentsIndexedTotal.Inc(type_name);
}

// ---------------------------------------------------------------------------
// Metadata

Result<IndexMetadata> readIndexMetadata(korvi::IndexHandle& index) {
  // An empty version leaves the default in place and is no error; the index then counts as
  // incomplete. A version that is present but cannot be parsed is an error.
  IndexMetadata m;
  auto version = index.GetInternal(kIndexVersionKey);
  if (!version) return Fail(Error::Wrap("read index version", version.error()));
  if (!version->empty()) {
    std::int64_t v = 0;
    const char* begin = version->data();
    const char* end = begin + version->size();
    // A leading "+" is a decimal sign too.
    if (*begin == '+' && version->size() > 1) ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // The whole text must be a number: 7x stops before its end and is refused. A number too large
    // for 64 bits gets its own cause.
    if (ec != std::errc() || ptr != end) {
      const char* cause = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Fail(Error::Wrap(fmt::format("parse index version {}", Quote(*version)), Error(cause)));
    }
    m.version = v;
  }
  auto analyzer = index.GetInternal(kAnalyzerFingerprintKey);
  if (!analyzer) return Fail(Error::Wrap("read analyzer configuration fingerprint", analyzer.error()));
  m.analyzer_fingerprint = *std::move(analyzer);
  auto embedding = index.GetInternal(kEmbeddingFingerprintKey);
  if (!embedding) return Fail(Error::Wrap("read embedding configuration fingerprint", embedding.error()));
  m.embedding_fingerprint = *std::move(embedding);
  // The embedding fingerprint is not needed for completeness, since it may be empty.
  m.complete = m.version >= 0 && !m.analyzer_fingerprint.empty();
  return m;
}

Status writeIndexMetadata(korvi::IndexHandle& index, std::int64_t version, std::string_view analyzer_fingerprint,
                          std::string_view embedding_fingerprint) {
  // Both checks come before the first write, so refused values leave the index as it was.
  if (version < 0) return Fail("index version is missing");
  if (analyzer_fingerprint.empty()) return Fail("analyzer configuration fingerprint is missing");
  VESKO_RETURN_IF_ERROR_WRAP(index.SetInternal(kAnalyzerFingerprintKey, analyzer_fingerprint),
                             "store analyzer configuration fingerprint");
  if (!embedding_fingerprint.empty()) {
    VESKO_RETURN_IF_ERROR_WRAP(index.SetInternal(kEmbeddingFingerprintKey, embedding_fingerprint),
                               "store embedding configuration fingerprint");
  } else {
    // An empty fingerprint removes the stored one, so an outdated value does not stay beside the
    // new version.
    VESKO_RETURN_IF_ERROR_WRAP(index.DeleteInternal(kEmbeddingFingerprintKey),
                               "clear embedding configuration fingerprint");
  }
  // The version goes last: a new index whose writes are cut short has no version yet and reads as
  // incomplete.
  VESKO_RETURN_IF_ERROR_WRAP(index.SetInternal(kIndexVersionKey, std::to_string(version)), "store index version");
  return Ok();
}

Status copyIndexMetadata(korvi::IndexHandle& source, korvi::IndexHandle& target) {
  auto m = readIndexMetadata(source);
  if (!m) return Fail(Error::Wrap("read source index metadata", m.error()));
  // Incomplete metadata is not copied, so a fault in the source is reported here and not spread to
  // a new index.
  if (!m->complete) return Fail("source index metadata is incomplete");
  VESKO_RETURN_IF_ERROR_WRAP(writeIndexMetadata(target, m->version, m->analyzer_fingerprint, m->embedding_fingerprint),
                             "store target index metadata");
  return Ok();
}

// Combines the metadata of all indexes into one careful answer. The lowest version wins, as the
// set is only as new as its oldest member: 5 and 4 give 4. Fingerprints must agree wherever they
// are present, and two different ones are an error that names both indexes. A value missing from
// one index counts as missing from the whole set.
Result<IndexMetadata> Indexer::getMetadata() {
  std::shared_lock lock(indexesMu_);
  IndexMetadata out;
  bool missing_version = false, missing_analyzer = false, missing_embedding = false;
  std::optional<std::int64_t> smallest;
  std::string analyzer_from, embedding_from;
  for (const auto& [name, index] : indexers_) {
    auto m = readIndexMetadata(*index);
    if (!m) return Fail(Error::Wrap(fmt::format("read metadata from {}", name), m.error()));
    if (m->version < 0) {
      missing_version = true;
    } else if (!smallest || m->version < *smallest) {
      smallest = m->version;
    }
    if (m->analyzer_fingerprint.empty()) {
      missing_analyzer = true;
    } else if (analyzer_from.empty()) {
      // The first fingerprint found is the one the others are compared with; its index is
      // remembered for the error message.
      out.analyzer_fingerprint = m->analyzer_fingerprint;
      analyzer_from = name;
    } else if (m->analyzer_fingerprint != out.analyzer_fingerprint) {
      return Fail(fmt::format("analyzer configuration fingerprints differ between {} and {}", analyzer_from, name));
    }
    if (m->embedding_fingerprint.empty()) {
      missing_embedding = true;
    } else if (embedding_from.empty()) {
      out.embedding_fingerprint = m->embedding_fingerprint;
      embedding_from = name;
    } else if (m->embedding_fingerprint != out.embedding_fingerprint) {
      return Fail(
          fmt::format("embedding configuration fingerprints differ between {} and {}", embedding_from, name));
    }
  }
  // One index without a version gives -1 whatever the others hold, and so does an empty set.
  out.version = missing_version || !smallest ? -1 : *smallest;
  // Cleared only after the loop, so that a difference between two other indexes is still reported.
  if (missing_analyzer) out.analyzer_fingerprint.clear();
  if (missing_embedding) out.embedding_fingerprint.clear();
  out.complete = out.version >= 0 && !out.analyzer_fingerprint.empty();
  return out;
}

Status Indexer::setMetadata(std::int64_t version, std::string_view analyzer_fingerprint,
                            std::string_view embedding_fingerprint) {
  std::unique_lock lock(indexesMu_);
  // Stops at the first failure, when the indexes already visited hold the new values. getMetadata
  // then sees the lower version or the differing fingerprints.
  for (const auto& [name, index] : indexers_) {
    VESKO_RETURN_IF_ERROR_WRAP(writeIndexMetadata(*index, version, analyzer_fingerprint, embedding_fingerprint),
                               fmt::format("store metadata in {}", name));
  }
  return Ok();
}

Result<IndexMetadata> Indexer::GetMetadata() {
  VESKO_ASSIGN_OR_RETURN(IndexMetadata m, getMetadata());
  // Left empty on purpose in this answer; GetEmbeddingFingerprint is the way to read it.
  m.embedding_fingerprint.clear();
  return m;
}

Result<std::string> Indexer::GetEmbeddingFingerprint() {
  VESKO_ASSIGN_OR_RETURN(IndexMetadata m, getMetadata());
  return std::move(m.embedding_fingerprint);
}

Status Indexer::SetMetadata(std::int64_t version, std::string_view analyzer_fingerprint) {
  VESKO_ASSIGN_OR_RETURN(IndexMetadata m, getMetadata());
  // The embedding fingerprint is read first and written back, because writeIndexMetadata would
  // delete it if given an empty one.
  return setMetadata(version, analyzer_fingerprint, m.embedding_fingerprint);
}

Status Indexer::backfillEmbeddingFingerprint(std::string_view embedding_fingerprint) {
  if (embedding_fingerprint.empty()) return Ok();
  // getMetadata reports the fingerprint as empty as soon as one index lacks it, and the value is
  // then written to every index. Version and analyzer fingerprint are written back as read.
  VESKO_ASSIGN_OR_RETURN(IndexMetadata m, getMetadata());
  if (!m.embedding_fingerprint.empty()) return Ok();
  return setMetadata(m.version, m.analyzer_fingerprint, embedding_fingerprint);
}

}  // namespace vesko::server::indexer
