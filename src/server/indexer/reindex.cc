// Reindex: every stored document is processed again and written into a
// fresh set of indexes in "reindex" inside the data directory, which then
// replace the live ones.
//
// The live indexes keep serving searches and writes during the copy. Writes
// note the keys they touch; after the copy those keys are copied again from
// the live indexes (or deleted from the replacement), the last round under
// the write gate, which also covers the swap.
//
// The swap never leaves the data directory without a complete set of
// indexes: the live directories are moved aside into "reindex-old" (after a
// manifest of the move is written there), the replacements are moved in,
// the marker "reindex-complete" is written, and only then are the old ones
// deleted. Opening the indexer finishes a swap that has its marker and
// undoes one that has not (recoverReindexSwap).
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "config/rules.h"
#include "files/files.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/match_all_query.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/extractor/registry.h"
#include "server/indexer/embedding_queue.h"
#include "server/indexer/maintenance.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"
#include "server/model/user.h"
#include "server/model/user_rules.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;
namespace kq = korvi::search::query;
using document::Document;

const Error ErrReindexRunning = Error::Sentinel("Reindex is already running");

namespace {

// The copy reads this many documents a page: each carries its HTML and
// favicon.
constexpr std::int64_t kReindexPageSize = 50;
// Keys written during the copy are copied again in rounds while the live
// indexes take writes; the last round runs with writes held back.
constexpr int kReindexOpenCatchUpRounds = 3;
constexpr std::string_view kReindexAsideDir = kReindexAsideDirName;
constexpr std::string_view kReindexCompleteMarker = "reindex-complete";
constexpr std::string_view kReindexManifest = "manifest";
constexpr std::string_view kReindexRenameFailed =
    "failed to rename tmp indexes during the reindex, resolve the issue manually";

Status reindexRename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(ErrnoError(fmt::format("rename {} {}", from, to), ec.value()));
  return Ok();
}

Status reindexRemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path.string(), ec.value()));
  return Ok();
}

bool reindexPathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool isIndexDirName(std::string_view name) { return name == kMainIndexName || isLanguageIndexName(name); }

// One rename of the swap, made durable in both directories.
Status reindexMove(const RenameFn& rename, const fs::path& from, const fs::path& to) {
  VESKO_RETURN_IF_ERROR(rename(from.string(), to.string()));
  VESKO_RETURN_IF_ERROR(SyncDirectory(from.parent_path()));
  if (to.parent_path() != from.parent_path()) VESKO_RETURN_IF_ERROR(SyncDirectory(to.parent_path()));
  return Ok();
}

struct reindexManifest {
  std::vector<std::string> olds;  // moved aside
  std::vector<std::string> news;  // moved in from the temporary directory
};

std::string formatReindexManifest(const reindexManifest& m) {
  std::string out;
  for (const auto& n : m.olds) out += "old " + n + "\n";
  for (const auto& n : m.news) out += "new " + n + "\n";
  return out;
}

// The manifest of an interrupted swap; without one (the swap stopped before
// it was written) the entries of the aside directory are the old ones.
reindexManifest readReindexManifest(const fs::path& aside) {
  reindexManifest m;
  if (auto text = ReadFile(aside / kReindexManifest)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("old ") && isIndexDirName(line.substr(4))) m.olds.push_back(line.substr(4));
      if (line.starts_with("new ") && isIndexDirName(line.substr(4))) m.news.push_back(line.substr(4));
    }
    return m;
  }
  std::error_code ec;
  for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isIndexDirName(name)) m.olds.push_back(name);
  }
  return m;
}

// Puts the old index directories back and the replacements into the
// temporary directory again, then removes the aside directory.
Status undoReindexSwap(const RenameFn& rename, const fs::path& dir) {
  const fs::path aside = dir / kReindexAsideDir;
  const fs::path tmp = dir / kReindexDirName;
  const reindexManifest m = readReindexManifest(aside);
  for (const auto& name : m.news) {
    const bool also_old = std::find(m.olds.begin(), m.olds.end(), name) != m.olds.end();
    // A name that was also an old one holds the replacement only once the
    // old one is aside.
    if (!reindexPathExists(dir / name) || (also_old && !reindexPathExists(aside / name))) continue;
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) return Fail(ErrnoError("mkdir " + tmp.string(), ec.value()));
    VESKO_RETURN_IF_ERROR(reindexRemoveAll(tmp / name));
    VESKO_RETURN_IF_ERROR(reindexMove(rename, dir / name, tmp / name));
  }
  for (const auto& name : m.olds) {
    if (!reindexPathExists(aside / name)) continue;
    if (reindexPathExists(dir / name)) {
      return Fail(fmt::format("both {} and {} exist", (dir / name).string(), (aside / name).string()));
    }
    VESKO_RETURN_IF_ERROR(reindexMove(rename, aside / name, dir / name));
  }
  VESKO_RETURN_IF_ERROR(reindexRemoveAll(aside));
  return SyncDirectory(dir);
}

// After the marker: the old directories go, then the marker.
Status finishReindexSwap(const fs::path& dir) {
  VESKO_RETURN_IF_ERROR(reindexRemoveAll(dir / kReindexAsideDir));
  VESKO_RETURN_IF_ERROR(SyncDirectory(dir));
  VESKO_RETURN_IF_ERROR(reindexRemoveAll(dir / kReindexCompleteMarker));
  return SyncDirectory(dir);
}

// Moves `olds` aside and `news` in; on failure everything is moved back.
Status swapReindexDirectories(const RenameFn& rename, const fs::path& dir, const reindexManifest& m) {
  const fs::path aside = dir / kReindexAsideDir;
  const fs::path tmp = dir / kReindexDirName;
  VESKO_RETURN_IF_ERROR(reindexRemoveAll(aside));
  std::error_code ec;
  fs::create_directories(aside, ec);
  if (ec) return Fail(ErrnoError("mkdir " + aside.string(), ec.value()));
  VESKO_RETURN_IF_ERROR(WriteFileAtomic(aside / kReindexManifest, formatReindexManifest(m)));
  VESKO_RETURN_IF_ERROR(SyncDirectory(aside));
  VESKO_RETURN_IF_ERROR(SyncDirectory(dir));

  std::vector<Error> failures;
  auto step = [&](Status st) {
    if (!st) failures.push_back(std::move(st).error());
  };
  for (const auto& name : m.olds) {
    step(reindexMove(rename, dir / name, aside / name));
    if (!failures.empty()) break;
  }
  if (failures.empty()) {
    // Every replacement is tried, so that the log names every failure.
    for (const auto& name : m.news) step(reindexMove(rename, tmp / name, dir / name));
  }
  if (failures.empty()) {
    step(WriteFileAtomic(dir / kReindexCompleteMarker, "1\n"));
    if (failures.empty()) step(SyncDirectory(dir));
  }
  if (failures.empty()) {
    if (auto st = finishReindexSwap(dir); !st) {
      // The new indexes are in place; the next opening removes the rest.
      logging::Warn().Err(st.error()).Str("path", aside.string()).Msg("failed to remove old indexes after reindex");
    }
    return Ok();
  }
  for (const auto& e : failures) {
    logging::Error().Err(e).Str("path", dir.string()).Msg("reindex swap rename failed");
  }
  (void)reindexRemoveAll(dir / kReindexCompleteMarker);
  if (auto st = undoReindexSwap(rename, dir); !st) {
    logging::Error().Err(st.error()).Str("path", dir.string()).Msg("failed to restore indexes after failed swap");
    return Fail(Error::WithCause(std::string(kReindexRenameFailed), st.error()));
  }
  return Fail(Error::WithCause(std::string(kReindexRenameFailed), failures.front()));
}

}  // namespace

Status recoverReindexSwap(const std::string& dir) {
  const fs::path root(dir);
  if (reindexPathExists(root / kReindexCompleteMarker)) {
    logging::Info().Str("path", dir).Msg("finishing interrupted reindex swap");
    return finishReindexSwap(root);
  }
  if (reindexPathExists(root / kReindexAsideDir)) {
    logging::Warn().Str("path", dir).Msg("undoing interrupted reindex swap");
    return undoReindexSwap(reindexRename, root);
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// One run

struct Indexer::reindexRun {
  CancelToken ctx;
  const ReindexOptions* options = nullptr;
  std::string fingerprint;
  std::unique_ptr<Indexer> replacement;
  std::map<std::string, std::shared_ptr<korvi::IndexHandle>> sources;
  std::vector<std::shared_ptr<korvi::IndexHandle>> extraSources;  // opened by this run
  std::map<std::uint64_t, config::Rules> userRules;
  std::uint64_t total = 0;
  std::uint64_t read = 0;
  std::int64_t workers = 0;
  bool queueStopped = false;
  bool swapStarted = false;  // the live indexes are closed and not reopened
  bool vectorsCleared = false;

  void closeExtraSources() {
    for (auto& index : extraSources) {
      if (auto st = index->Close(); !st) {
        logging::Warn().Err(st.error()).Str("index", index->Name()).Msg("failed to close reindex source");
      }
    }
    extraSources.clear();
  }

  void closeReplacement() {
    if (!replacement) return;
    // The vector store and the embedder belong to the live indexer.
    replacement->embedder_.reset();
    replacement->vectorStore_.reset();
    replacement->Close();
    replacement.reset();
  }

  // Copies one stored document into `batch`; a skipped one is not staged.
  Status copyDocument(Indexer& live, MultiBatch& batch, Document doc);
};

Status Indexer::reindexRun::copyDocument(Indexer& live, MultiBatch& batch, Document doc) {
  Indexer& rep = *replacement;
  if (doc.Type == document::DocType::Local) {
    const std::string path = fs::path(FileURLToPath(doc.URL)).lexically_normal().string();
    const config::Directory* dir = files::FindMatchingDir(options->directories, path);
    if (dir == nullptr || !files::DirectoryMatchesPath(dir, path)) {
      logging::Warn().Str("URL", doc.URL).Msg("Skipping document, file no longer matches directory configuration");
      return Ok();
    }
    files::UserLookup lookup = live.userLookup_;
    if (!lookup) {
      lookup = [](std::string_view name) -> Result<std::uint64_t> {
        VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(name));
        return user.common.id;
      };
    }
    auto owner = files::FindDirUser(options->directories, path, lookup);
    if (!owner || *owner != doc.UserID) {
      auto event = logging::Warn();
      if (!owner) event.Err(owner.error());
      event.Str("URL", doc.URL).Msg("Skipping document, directory owner changed");
      return Ok();
    }
    if (!dir->label.empty()) doc.Label = dir->label;
    auto reloaded = rep.reloadLocalFile(ctx, path, doc);
    if (!reloaded) {
      logging::Warn().Err(reloaded.error()).Str("URL", doc.URL).Msg("Skipping document, can't prepare local file");
      return Ok();
    }
    doc = *std::move(reloaded);
  }

  logging::Debug().Str("URL", doc.URL).Msg("Indexing");
  doc.SetSkipSensitiveCheck(options->skip_sensitive);
  const std::int64_t added = doc.Added;
  const std::int64_t updated = doc.Updated;
  if (auto st = rep.processDocument(ctx, doc); !st) {
    const Error& err = st.error();
    const char* skip = nullptr;
    if (err.Is(document::ErrSensitiveData)) {
      skip = "Skipping document, sensitive content";
    } else if (err.Is(extractor::ErrNoExtractorFound)) {
      skip = "Skipping document, can't extract content";
    } else if (err.Is(extractor::ErrExtractorAborted)) {
      skip = "Skipping document, extractor aborted";
    } else if (err.Is(document::ErrCannotReadFile)) {
      logging::Warn().Err(err).Str("Path", doc.URL).Msg("Skipping document, can't read file");
      return Ok();
    }
    if (skip == nullptr) return Fail(Error::Wrap(fmt::format("reindex document {}", Quote(doc.URL)), err));
    logging::Warn().Err(err).Str("URL", doc.URL).Msg(skip);
    return Ok();
  }

  const config::Rules* rules = options->rules;
  if (!doc.IgnoreSkipRules()) {
    if (live.userHandling_ && doc.UserID != 0) {
      auto it = userRules.find(doc.UserID);
      if (it == userRules.end()) {
        auto loaded = model::GetOwnUserRules(doc.UserID);
        if (!loaded) {
          return Fail(Error::Wrap(fmt::format("load rules for user {}", doc.UserID), std::move(loaded).error()));
        }
        it = userRules.emplace(doc.UserID, config::LayeredRules(*loaded, options->rules)).first;
      }
      rules = &it->second;
    }
    if (config::IsSkip(rules, doc.URL)) {
      logging::Info().Str("URL", doc.URL).Msg("Dropping URL excluded by allow or skip rules.");
      return Ok();
    }
  }

  doc.Added = added;
  doc.Updated = updated != 0 ? updated : added;
  if (auto st = batch.AddContext(ctx, doc, {WithRules(rules)}); !st) {
    return Fail(Error::Wrap(fmt::format("reindex document {}", Quote(doc.URL)), std::move(st).error()));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Noting live writes

void Indexer::noteLiveWrite(std::string_view key) {
  if (!reindexTracking_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(reindexTouchedMu_);
  if (reindexTouched_) reindexTouched_->emplace(key);
}

// ---------------------------------------------------------------------------
// Steps

Result<std::unique_ptr<Indexer>> Indexer::newReplacement(const CancelToken& ctx, const ReindexOptions& options,
                                                         const std::string& fingerprint) {
  std::unique_ptr<Indexer> rep(new Indexer());
  openArgs args;
  args.dir = (fs::path(dir_) / kReindexDirName).string();
  args.detect_languages = options.detect_languages;
  args.keep_stopwords = options.keep_stopwords;
  args.languages = languages_;
  args.low_accuracy = lowAccuracyDetect_;
  args.embedding_fingerprint = fingerprint;
  VESKO_RETURN_IF_ERROR(rep->openIndexState(args));
  rep->data_ = data_;
  rep->keepContent_ = true;
  rep->extract_ = extract_;
  rep->disablePreviews_ = disablePreviews_;
  rep->userHandling_ = userHandling_;
  rep->directories_ = options.directories;
  rep->maxFileSize_ = maxFileSize_;
  rep->sensitivePattern_ = sensitivePattern_;
  rep->snippetLength_ = snippetLength_;
  rep->userLookup_ = userLookup_;
  rep->fileExtractor_ = fileExtractor_;
  rep->semanticConfig_ = semanticConfig_;
  // Embedding work of the copy ends with the call.
  rep->embedCancel_ = CancelSource(ctx);
  return rep;
}

Status Indexer::reindexCopy(reindexRun& run) {
  for (const auto& [name, index] : run.sources) {
    if (run.ctx.Done()) return Fail(*run.ctx.Err());
    logging::Info().Str("sub-index", name).Msg("Reindexing sub-index");
    std::optional<std::vector<std::string>> after;
    for (;;) {
      if (run.ctx.Done()) return Fail(*run.ctx.Err());
      korvi::SearchRequest req;
      req.Query = kq::NewMatchAllQuery();
      req.Size = kReindexPageSize;
      req.Fields = {"*"};
      req.SortBy({"_id"});
      if (after) req.SetSearchAfter(std::move(*after));
      VESKO_ASSIGN_OR_RETURN(korvi::SearchResult page, index->Search(req));
      if (page.Hits.empty()) break;
      after = page.Hits.back()->Sort;
      MultiBatch batch = run.replacement->NewMultiBatch();
      batch.setIncrementAddCount(false);
      batch.setAllowMissingVectors(true);
      for (auto& hit : page.Hits) {
        VESKO_RETURN_IF_ERROR(run.copyDocument(*this, batch, resFromHit(*hit, kLoadText | kLoadHTML | kLoadFavicon)));
      }
      VESKO_RETURN_IF_ERROR(batch.Save());
      run.read += page.Hits.size();
      logging::Info()
          .Uint("done", run.read)
          .Uint("total", run.total)
          .Msg(fmt::format("Reindexed [{}/{}]", run.read, run.total));
    }
  }
  return Ok();
}

Status Indexer::reindexCatchUp(reindexRun& run, bool final_pass) {
  std::set<std::string> keys;
  {
    std::lock_guard lock(reindexTouchedMu_);
    if (reindexTouched_) keys.swap(*reindexTouched_);
    if (final_pass) {
      reindexTouched_.reset();
      reindexTracking_.store(false, std::memory_order_release);
    }
  }
  if (keys.empty()) return Ok();
  logging::Info().Uint("documents", keys.size()).Msg("Reindex catching up with writes made during the copy");
  // Every touched key leaves the replacement first (its stored state there
  // must not steer the copy: an override removed meanwhile, say) ...
  {
    MultiBatch removal = run.replacement->NewMultiBatch();
    removal.setIncrementAddCount(false);
    for (const auto& key : keys) removal.Delete(key);
    VESKO_RETURN_IF_ERROR(removal.Save());
  }
  // ... and comes back as the live indexes now hold it.
  MultiBatch batch = run.replacement->NewMultiBatch();
  batch.setIncrementAddCount(false);
  batch.setAllowMissingVectors(true);
  std::int64_t staged = 0;
  for (const auto& key : keys) {
    if (run.ctx.Done()) return Fail(*run.ctx.Err());
    auto doc = getByDocID(key, kLoadText | kLoadHTML | kLoadFavicon);
    if (!doc) continue;
    VESKO_RETURN_IF_ERROR(run.copyDocument(*this, batch, *std::move(doc)));
    if (++staged % kReindexPageSize == 0) VESKO_RETURN_IF_ERROR(batch.Save());
  }
  return batch.Save();
}

void Indexer::requeueLiveEmbeddings() {
  std::optional<std::vector<std::string>> after;
  std::uint64_t queued = 0;
  for (;;) {
    korvi::SearchRequest req;
    req.Query = kq::NewMatchAllQuery();
    req.Size = 200;
    req.SortBy({"_id"});
    if (after) req.SetSearchAfter(std::move(*after));
    auto page = searchIndexes(req);
    if (!page) {
      logging::Warn().Err(page.error()).Msg("failed to list documents to embed again after reindex");
      return;
    }
    if (page->Hits.empty()) break;
    after = page->Hits.back()->Sort;
    for (const auto& hit : page->Hits) {
      if (auto st = enqueueEmbedding(hit->ID); !st) {
        logging::Warn().Err(st.error()).Str("id", hit->ID).Msg("failed to queue embedding after reindex");
      } else {
        ++queued;
      }
    }
  }
  logging::Info().Uint("documents", queued).Msg("queued embeddings again after failed reindex");
}

Status Indexer::reindexSwap(reindexRun& run) {
  const fs::path dir(dir_);
  const fs::path tmp = dir / kReindexDirName;
  reindexManifest manifest;
  {
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (isIndexDirName(name)) manifest.news.push_back(name);
    }
    if (ec) return Fail(ErrnoError("read directory " + tmp.string(), ec.value()));
  }
  openArgs live_args;
  live_args.dir = dir_;
  live_args.detect_languages = detectLanguages_;
  live_args.keep_stopwords = keepStopwords_;
  live_args.languages = languages_;
  live_args.low_accuracy = lowAccuracyDetect_;
  openArgs new_args = live_args;
  new_args.detect_languages = run.options->detect_languages;
  new_args.keep_stopwords = run.options->keep_stopwords;
  new_args.embedding_fingerprint = run.fingerprint;

  run.closeExtraSources();
  run.closeReplacement();
  std::lock_guard creation(indexCreationMu_);
  std::unique_lock lock(indexesMu_);
  // The live indexes as they are now (a write during the copy may have
  // added a language index) and the directories of dropped languages.
  std::set<std::string> olds;
  for (const auto& [name, index] : indexers_) olds.insert(name);
  for (const auto& [name, index] : run.sources) olds.insert(name);
  for (const auto& name : olds) {
    if (reindexPathExists(dir / name)) manifest.olds.push_back(name);
  }
  closeState();
  run.swapStarted = true;
  const RenameFn& rename = rename_ ? rename_ : RenameFn(reindexRename);
  if (auto st = swapReindexDirectories(rename, dir, manifest); !st) {
    // The old directories are back (or the failure says they could not
    // be): serve them again.
    if (auto reopened = openIndexState(live_args); !reopened) {
      logging::Error().Err(reopened.error()).Msg("failed to reopen indexes after failed reindex swap");
      return st;
    }
    run.swapStarted = false;
    return st;
  }
  VESKO_RETURN_IF_ERROR(openIndexState(new_args));
  run.swapStarted = false;
  directories_ = run.options->directories;
  return Ok();
}

// ---------------------------------------------------------------------------
// The reindex

Status Indexer::ReindexContext(const CancelToken& ctx, const ReindexOptions& options) {
  if (ctx.Done()) return Fail(*ctx.Err());
  reindexRun run;
  run.ctx = ctx;
  run.options = &options;
  if (semanticReady()) run.fingerprint = semanticConfig_.EmbeddingFingerprint();
  if (run.fingerprint.empty()) {
    auto meta = getMetadata();
    if (!meta) return Fail(Error::Wrap("read embedding configuration metadata", std::move(meta).error()));
    run.fingerprint = meta->embedding_fingerprint;
  }

  bool expected = false;
  if (!reindexInProgress_.compare_exchange_strong(expected, true)) return Fail(ErrReindexRunning);

  const fs::path tmp = fs::path(dir_) / kReindexDirName;
  bool maintenance_stopped = false;
  Status status = [&]() -> Status {
    // The old index directories are removed whole after the swap: a
    // quarantine still inside one goes where nothing removes it first.
    VESKO_RETURN_IF_ERROR_WRAP(RescueQuarantines(dir_), "move search index quarantine");
    if (reindexPathExists(tmp)) VESKO_RETURN_IF_ERROR(reindexRemoveAll(tmp));
    // Sources: the live indexes and the index directories of languages no
    // longer configured.
    run.sources = indexes();
    {
      std::error_code ec;
      std::vector<std::string> names;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isLanguageIndexName(name) && !run.sources.contains(name)) names.push_back(name);
      }
      if (ec) return Fail(ErrnoError("read directory " + dir_, ec.value()));
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        auto index = openIndexAt((fs::path(dir_) / name).string());
        if (!index) return Fail(std::move(index).error());
        (*index)->SetName(name);
        run.sources.emplace(name, *index);
        run.extraSources.push_back(*index);
      }
    }
    VESKO_ASSIGN_OR_RETURN(run.replacement, newReplacement(ctx, options, run.fingerprint));

    run.workers = embeddingWorkers();
    if (currentEmbeddingQueue()) {
      stopEmbeddingQueue();
      run.queueStopped = true;
    }

    if (semanticReady()) {
      if (auto probe = embedder_->ChunkAndEmbed(ctx, "vesko", vectorstore::DocumentContext{}); !probe) {
        return Fail(Error::Wrap("validate embeddings before reindex", std::move(probe).error()));
      }
      VESKO_RETURN_IF_ERROR_WRAP(vectorStore_->Clear(), "rebuild vector store before reindex");
      run.vectorsCleared = true;
      run.replacement->embedder_ = embedder_;
      run.replacement->vectorStore_ = vectorStore_;
    }
    // Writes from here on are noted; taking the gate makes sure that no
    // write which missed the note is still under way when the copy starts.
    {
      std::unique_lock gate(writeGate_);
      std::lock_guard lock(reindexTouchedMu_);
      reindexTouched_.emplace();
      reindexTracking_.store(true, std::memory_order_release);
    }
    for (const auto& [name, index] : run.sources) {
      auto count = index->DocCount();
      if (!count) {
        logging::Warn().Err(count.error()).Str("index", name).Msg("failed to count reindex source");
        continue;
      }
      run.total += *count;
    }
    VESKO_RETURN_IF_ERROR(reindexCopy(run));
    for (int round = 0; round < kReindexOpenCatchUpRounds; ++round) {
      VESKO_RETURN_IF_ERROR(reindexCatchUp(run, false));
    }
    // The upkeep writes to the live indexes outside the gate, so it stops
    // before the last round.
    waitMaintenance(stopMaintenance());
    maintenance_stopped = true;
    {
      std::unique_lock gate(writeGate_);
      VESKO_RETURN_IF_ERROR(reindexCatchUp(run, true));
      const std::string analyzer = AnalyzerFingerprint(options.detect_languages, options.keep_stopwords);
      for (auto& [name, index] : run.replacement->indexes()) {
        VESKO_RETURN_IF_ERROR_WRAP(writeIndexMetadata(*index, IndexVersion, analyzer, run.fingerprint),
                                   "store replacement index metadata");
      }
      VESKO_RETURN_IF_ERROR(reindexSwap(run));
    }
    if (semanticReady() && run.workers > 0) {
      VESKO_RETURN_IF_ERROR_WRAP(startEmbeddingQueue(run.workers), "restart embedding queue");
      run.queueStopped = false;
    }
    startMaintenance();
    maintenance_stopped = false;
    VESKO_RETURN_IF_ERROR(reindexRemoveAll(tmp));
    std::uint64_t html_removed = 0, favicon_removed = 0;
    if (auto n = cleanupData(kAreaHTML); !n) {
      logging::Warn().Err(n.error()).Msg("failed to clean up orphaned HTML data files");
    } else {
      html_removed = *n;
    }
    if (auto n = cleanupData(kAreaFavicon); !n) {
      logging::Warn().Err(n.error()).Msg("failed to clean up orphaned favicon data files");
    } else {
      favicon_removed = *n;
    }
    logging::Info()
        .Uint("documents", run.read)
        .Uint("html_removed", html_removed)
        .Uint("favicon_removed", favicon_removed)
        .Msg("Reindex complete");
    return Ok();
  }();

  // Every way out: no more noting, and on failure the live state as it was.
  {
    std::lock_guard lock(reindexTouchedMu_);
    reindexTouched_.reset();
    reindexTracking_.store(false, std::memory_order_release);
  }
  run.closeExtraSources();
  if (!status) {
    if (!run.swapStarted) {
      run.closeReplacement();
      if (auto st = reindexRemoveAll(tmp); !st) {
        logging::Warn().Err(st.error()).Str("path", tmp.string()).Msg("failed to clean up temp index path");
      }
      if (maintenance_stopped) startMaintenance();
      if (run.queueStopped && !currentEmbeddingQueue()) {
        if (auto st = startEmbeddingQueue(run.workers); !st) {
          status = Fail(Error::WithCause(
              status.error().text() + "\n" + Error::Wrap("restart embedding queue", st.error()).text(),
              status.error()));
        }
      }
      // The vector store was emptied for the copy: every live document is
      // embedded again, so that semantic search fills up again.
      if (run.vectorsCleared) requeueLiveEmbeddings();
    } else {
      run.closeReplacement();
    }
  }
  reindexInProgress_.store(false);
  return status;
}

}  // namespace vesko::server::indexer
