// Upkeep of the indexes: the background runner with its backfill of
// missing update times, and the clean-up of local documents that no
// configured directory admits any more and of unreferenced content files.
#include "server/indexer/maintenance.h"

#include <boost/url/parse.hpp>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/path.h"
#include "files/files.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/compound_query.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"
#include "server/model/user.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;
namespace kq = korvi::search::query;

namespace {

// wait() puts this name in front of the task's failure, as in "updated timestamp backfill: ...".
constexpr std::string_view kBackfillTaskName = "updated timestamp backfill";
constexpr std::int64_t kBackfillBatchSize = 200;
constexpr std::int64_t kCleanupPageSize = 200;

// Stands in when no userLookup_ has been set on the indexer. A failed GetUser is passed on as the
// error, so an unknown name can't be mistaken for user 0.
Result<std::uint64_t> maintenanceUserLookup(std::string_view username) {
  VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(username));
  return user.common.id;
}

// Null covers both a field that is absent and one that holds something other than a string. The
// pointer leads into the hit, so it may be used only while the hit and its fields stay in place.
const std::string* maintenanceStoredText(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

// Keeps "no value" apart from a stored 0, which the backfill relies on to tell a missing `added`
// from a zero one. A double is cut towards zero: 1007.9 gives 1007.
std::optional<std::int64_t> maintenanceStoredInt(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end()) return std::nullopt;
  if (it->second.IsInt()) return it->second.AsInt();
  if (it->second.IsDouble()) return static_cast<std::int64_t>(it->second.AsDouble());
  return std::nullopt;
}

bool maintenanceStoredBool(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  return it != hit.Fields.end() && it->second.IsBool() && it->second.AsBool();
}

// Needs at least one error, since it takes the front one as the cause; wait() calls it only after
// ruling out an empty list.
Error maintenanceJoin(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.text();
  }
  return Error::WithCause(std::move(text), errors.front());
}

}  // namespace

// ---------------------------------------------------------------------------
// The runner

maintenanceRunner::~maintenanceRunner() {
  // The worker's closure holds `this`, so the thread has to be joined before the members go.
  // Cancelling first keeps the join from waiting for tasks that have not begun.
  cancel();
  (void)wait();
}

void maintenanceRunner::start(std::vector<maintenanceTask> tasks) {
  std::call_once(started_, [&] {
    // The tasks are moved into the closure, so they live as long as the thread does and the
    // caller's vector may go at once.
    worker_ = std::thread([this, tasks = std::move(tasks)] {
      const CancelToken ctx = source_.token();
      for (const maintenanceTask& task : tasks) {
        // Tasks passed over here leave no result, so wait() reports nothing about them.
        if (ctx.Done()) return;
        Status st = task.run(ctx);
        maintenanceResult result{task.name, std::nullopt};
        if (!st) {
          result.error = st.error();
          // An error that comes back after cancellation is most likely the cancellation itself, so
          // it is not logged. It is still recorded, and wait() returns it.
          if (!ctx.Done()) {
            logging::Error().Err(st.error()).Str("task", task.name).Msg("Background maintenance task failed");
          }
        }
        // Held only for the append, never while a task runs.
        std::lock_guard lock(mu_);
        results_.push_back(std::move(result));
      }
    });
  });
}

Status maintenanceRunner::wait() {
  {
    // Two waiters must not join the same thread. The second one gets the lock after the join,
    // finds the worker no longer joinable and goes on to read the results.
    std::lock_guard lock(waitMu_);
    if (worker_.joinable()) worker_.join();
  }
  std::vector<Error> errors;
  std::lock_guard lock(mu_);
  for (const auto& r : results_) {
    if (r.error) errors.push_back(Error::WithCause(fmt::format("{}: {}", r.name, r.error->text()), *r.error));
  }
  if (errors.empty()) return Ok();
  return Fail(maintenanceJoin(errors));
}

void Indexer::startMaintenance() {
  auto runner = std::make_unique<maintenanceRunner>();
  // The task captures the indexer itself, so the runner has to be stopped and waited for before
  // the indexer is destroyed.
  runner->start({{std::string(kBackfillTaskName), [this](const CancelToken& ctx) {
                    return backfillUpdatedTimestamps(ctx, kBackfillBatchSize);
                  }}});
  std::unique_ptr<maintenanceRunner> previous;
  {
    std::lock_guard lock(maintenanceMu_);
    previous = std::exchange(maintenance_, std::move(runner));
  }
  // The replaced runner is cancelled and joined after the lock is released, so a slow task in it
  // does not hold up others who need maintenanceMu_.
  if (previous) {
    previous->cancel();
    (void)previous->wait();
  }
}

Status Indexer::awaitMaintenance() {
  std::lock_guard lock(maintenanceMu_);
  return maintenance_ ? maintenance_->wait() : Ok();
}

// First half of a two-step shutdown: the runner is taken out and cancelled but not joined. The
// caller then owns it and hands it to waitMaintenance, and may do other work in between. Null when
// nothing was running.
std::unique_ptr<maintenanceRunner> Indexer::stopMaintenance() {
  std::unique_ptr<maintenanceRunner> runner;
  {
    std::lock_guard lock(maintenanceMu_);
    runner = std::move(maintenance_);
  }
  if (runner) runner->cancel();
  return runner;
}

void Indexer::waitMaintenance(std::unique_ptr<maintenanceRunner> runner) {
  // The task errors are dropped here; the worker has ended by the time this returns.
  if (runner) (void)runner->wait();
}

bool Indexer::SemanticSearchEnabled() const { return semanticReady(); }

// ---------------------------------------------------------------------------
// Backfill of missing update times

Status Indexer::backfillUpdatedTimestamps(const CancelToken& ctx, std::int64_t batch_size) {
  // A size of 0 would ask for one hit, take none of it and never count as the last pass, so the
  // loop would not end. A negative size would turn huge in the casts to size_t below.
  if (batch_size < 1) return Fail("updated timestamp backfill batch size must be positive");
  for (const auto& [name, index] : indexes()) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto marker = index->GetInternal(kUpdatedBackfillKey);
    if (!marker) {
      return Fail(Error::Wrap(fmt::format("read updated timestamp backfill marker for {}", name), marker.error()));
    }
    // A marker with content means an earlier run finished this index, so the search is not
    // repeated at each opening.
    if (!marker->empty()) continue;

    // Documents with no value at all in `updated`. Fixed documents stop
    // matching, so every pass starts from the beginning.
    auto missing = kq::NewBooleanQuery({}, {}, {kq::NewDisjunctionQuery(
                                                    {numericRangeQuery("updated", std::nullopt, std::nullopt,
                                                                       std::nullopt, std::nullopt)})});
    std::uint64_t fixed = 0;
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      korvi::SearchRequest req;
      req.Query = missing;
      // The extra hit shows whether another pass is needed. With 450 documents and a size of 200
      // the passes find 201, 201 and 50 hits and fix 200, 200 and 50. With exactly 200 documents
      // the first pass is already the last.
      req.Size = batch_size + 1;
      req.Fields = {"*"};
      req.SortBy({"_id"});
      auto found = index->Search(req);
      if (!found) {
        return Fail(Error::Wrap(fmt::format("find documents missing updated timestamp in {}", name), found.error()));
      }
      // Nothing was missing, so there is no batch to carry the marker and it is written by itself.
      if (found->Hits.empty()) {
        if (auto st = index->SetInternal(kUpdatedBackfillKey, "1"); !st) {
          return Fail(Error::Wrap(fmt::format("save updated timestamp backfill marker for {}", name), st.error()));
        }
        break;
      }
      const bool last = found->Hits.size() <= static_cast<std::size_t>(batch_size);
      const std::size_t take = std::min(found->Hits.size(), static_cast<std::size_t>(batch_size));
      std::unique_ptr<korvi::WriteBatch> batch = index->NewBatch();
      for (std::size_t i = 0; i < take; ++i) {
        korvi::search::DocumentMatch& hit = *found->Hits[i];
        document::Document doc = resFromHit(hit, kLoadText);
        // Indexing under the same ID replaces the whole document, so whatever is not put into
        // `doc` is lost. HTML without a key exists only in the stored field and has to be carried
        // over from there.
        if (doc.HTMLKey.empty()) {
          if (const std::string* html = maintenanceStoredText(hit, "html")) doc.HTML = *html;
        }
        // documentValue leaves out the `id` member when this is empty.
        doc.DocumentID.clear();
        // The floor at 0 comes before the cast, as a negative count would wrap to a huge unsigned
        // one.
        doc.AddCount = static_cast<std::uint64_t>(std::max<std::int64_t>(0, maintenanceStoredInt(hit, "add_count").value_or(0)));
        doc.SkipSensitiveCheck = maintenanceStoredBool(hit, "skip_sensitive_check");
        doc.Processed = maintenanceStoredBool(hit, "processed");
        if (const auto added = maintenanceStoredInt(hit, "added")) {
          doc.Updated = *added;
        } else {
          logging::Warn()
              .Str("index", name)
              .Str("document", hit.ID)
              .Msg("Backfilling missing updated timestamp with zero because added timestamp is missing");
          // Zero still counts as a value, so the document stops matching `missing`; left without
          // one, it would come back in the next pass.
          doc.Updated = 0;
        }
        if (auto st = batch->Index(hit.ID, documentValue(doc)); !st) {
          return Fail(Error::Wrap(fmt::format("backfill updated timestamp for {}", hit.ID), st.error()));
        }
      }
      // The last fixes and the marker are saved together.
      if (last) batch->SetInternal(kUpdatedBackfillKey, "1");
      // Last chance to stop before writing. The staged batch is dropped whole, and since the
      // marker is not set, the next run finds the same documents again.
      if (auto err = ctx.Err()) return Fail(*err);
      if (auto st = index->Batch(*batch); !st) {
        return Fail(Error::Wrap(fmt::format("save updated timestamp backfill for {}", name), st.error()));
      }
      fixed += take;
      if (last) break;
    }
    if (fixed > 0) logging::Info().Str("index", name).Uint("documents", fixed).Msg("Backfilled updated timestamps");
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Clean-up

std::string CleanupResult::ToJSON() const {
  // The ordered type writes the members in the order they are assigned here.
  nlohmann::ordered_json j;
  j["localDocumentsChecked"] = LocalDocumentsChecked;
  j["localDocumentsSkipped"] = LocalDocumentsSkipped;
  j["localDocumentsRemoved"] = LocalDocumentsRemoved;
  j["htmlRemoved"] = HTMLRemoved;
  j["faviconRemoved"] = FaviconRemoved;
  return j.dump();
}

Status Indexer::Cleanup(const std::vector<config::Directory>& directories, CleanupResult& out) {
  out = {};
  LocalDocumentCleanupResult local;
  Status st = CleanupLocalDocuments(directories, local);
  // Copied before the status is looked at, so a run that fails half-way still reports the
  // documents it has removed.
  out.LocalDocumentsChecked = local.Checked;
  out.LocalDocumentsSkipped = local.Skipped;
  out.LocalDocumentsRemoved = local.Removed;
  if (!st) return st;
  // Runs after the documents are gone, so content that only they referred to can go in the same
  // clean-up.
  return CleanupDataFiles(out.HTMLRemoved, out.FaviconRemoved);
}

Status Indexer::CleanupLocalDocuments(const std::vector<config::Directory>& directories,
                                      LocalDocumentCleanupResult& out) {
  out = {};
  // The two operands differ in type, so the conditional yields a temporary std::function, kept
  // alive by the reference until the method returns.
  const auto& lookup = userLookup_ ? userLookup_ : maintenanceUserLookup;
  // The owner of every configured directory, or the failure to find it.
  std::vector<Result<std::uint64_t>> owners;
  owners.reserve(directories.size());
  // Adds exactly one entry per directory, in the same order, because the owner is later looked up
  // by the directory's position. A directory without a user gets owner 0.
  for (const config::Directory& d : directories) {
    if (d.user.empty()) {
      owners.emplace_back(std::uint64_t{0});
      continue;
    }
    auto id = lookup(d.user);
    if (!id) {
      logging::Warn().Err(id.error()).Str("directory", d.path).Msg("Failed to resolve user while cleaning local documents");
    }
    // A failed lookup is kept instead of ending the clean-up; documents under that directory are
    // then skipped, not deleted.
    owners.push_back(std::move(id));
  }

  // Both ends are 1 and inclusive, so this matches type 1 exactly, the type of local files.
  const auto local_files = numericRangeQuery("type", 1.0, 1.0, true, true);
  std::optional<std::vector<std::string>> after;
  for (;;) {
    korvi::SearchRequest req;
    req.Query = local_files;
    req.Size = kCleanupPageSize;
    req.Fields = {"url", "user_id"};
    req.SortBy({"_id"});
    if (after) req.SetSearchAfter(std::move(*after));
    auto page = searchIndexes(req);
    if (!page) return Fail(Error::Wrap("find indexed local documents", page.error()));
    if (page->Hits.empty()) return Ok();
    // The next page starts after the last ID seen, not at an offset. Deleting 50 of the first 200
    // documents would shift the rest forward, and an offset of 200 would then pass over 50
    // unchecked ones.
    after = page->Hits.back()->Sort;

    MultiBatch batch = NewMultiBatch();
    batch.setIncrementAddCount(false);
    std::uint64_t staged = 0;
    for (const auto& hit : page->Hits) {
      ++out.Checked;
      const std::string* url = maintenanceStoredText(*hit, "url");
      const std::uint64_t stored_owner =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, maintenanceStoredInt(*hit, "user_id").value_or(0)));
      // Stale unless shown otherwise: a missing address, another scheme, a relative path or a path
      // no directory admits all leave this true and lead to deletion.
      bool stale = true;
      if (url != nullptr) {
        auto parsed = boost::urls::parse_uri_reference(*url);
        const bool is_file = parsed && parsed->has_scheme() && EqualFoldASCII(parsed->scheme(), "file");
        // Resolves dots before matching, so /files/x/../../etc/f is judged as /etc/f and not as
        // something below /files.
        const fs::path path = fs::path(FileURLToPath(*url)).lexically_normal();
        if (is_file && path.is_absolute()) {
          const config::Directory* dir = files::FindMatchingDir(directories, path.string());
          if (dir != nullptr && files::DirectoryMatchesPath(dir, path.string())) {
            // Pointer arithmetic gives the directory's index, which holds only because `dir`
            // points into `directories` itself and `owners` runs parallel to it.
            const auto& owner = owners[static_cast<std::size_t>(dir - directories.data())];
            if (!owner) {
              // Without the owner's ID there is no telling whether the document still belongs
              // here, so it is left in the index.
              ++out.Skipped;
              continue;
            }
            // An admitted path is not enough; the owner must agree too. A directory now owned by
            // user 9 makes a document stored for user 0 stale.
            stale = *owner != stored_owner;
          }
        }
      }
      if (stale) {
        batch.Delete(hit->ID);
        ++staged;
      }
    }
    if (staged > 0) {
      if (auto st = batch.Save(); !st) return Fail(Error::Wrap("remove stale local documents", st.error()));
      // Counted only once the batch is saved, so a failed save does not inflate the number.
      out.Removed += staged;
    }
  }
}

Status Indexer::CleanupDataFiles(std::uint64_t& html_removed, std::uint64_t& favicon_removed) {
  // Both counts are reset first, so after a failure the area that failed reads 0, while an HTML
  // count already reached is kept when the favicons fail.
  html_removed = 0;
  favicon_removed = 0;
  auto html = cleanupData(kAreaHTML);
  if (!html) return Fail(Error::Wrap("failed to clean up orphaned HTML data files", html.error()));
  html_removed = *html;
  auto favicons = cleanupData(kAreaFavicon);
  if (!favicons) return Fail(Error::Wrap("failed to clean up orphaned favicon data files", favicons.error()));
  favicon_removed = *favicons;
  return Ok();
}

}  // namespace vesko::server::indexer
