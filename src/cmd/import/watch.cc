/*
 * Turns watched directories and single files into a stream of uploads that runs until it is
 * cancelled. WatchImportFiles resolves the arguments, queues the files found at the start and then
 * runs two threads: the watcher thread enqueues changed paths, while the calling thread takes due
 * paths off the queue and imports them one by one. The two share the queue, guarded by its mutex,
 * and one cancel source, so the end of either stops the other. In an import result, true means
 * skipped and false means uploaded; a failure may put the path back with a delay.
 */
#include "cmd/import/watch.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "client/client.h"
#include "cmd/import/file.h"
#include "cmd/import/json.h"
#include "cmd/index_command.h"
#include "files/files.h"
#include "files/watcher/watcher.h"
#include "logging/log.h"
#include "server/document/document.h"

namespace vesko::cmd {

namespace document = ::vesko::server::document;

namespace {

// A file that vanished, or gave way to something else, between its event and the read. The second
// case is told by the exact message, so rewording that message would turn such a skip into a
// failure.
bool WatchGone(const Error& err) { return err.Is(ErrNotExist) || err.text() == "input is not a regular file"; }

}  // namespace

// --- inputs ---

std::optional<ImportFileInput> FileWatchInputs::input(const std::string& path) const {
  if (auto it = paths.find(path); it != paths.end()) return it->second;
  for (const config::Directory& d : dirs) {
    if (files::DirectoryMatchesPath(&d, path)) return ImportFileInput{path, d.label};
  }
  return std::nullopt;
}

Result<FileWatchInputs> NewFileWatchInputs(const std::vector<std::string>& args,
                                           const std::vector<config::Directory>& dirs) {
  std::vector<config::Directory> resolved;
  for (const config::Directory& d : dirs) {
    if (d.path.empty()) continue;
    config::Directory r = d;
    VESKO_ASSIGN_OR_RETURN(r.path, ImportAbsolutePath(ExpandHome(d.path)));
    resolved.push_back(std::move(r));
  }
  FileWatchInputs out;
  if (args.empty()) {
    if (resolved.empty()) return Fail("no watched directories are configured");
    out.dirs = std::move(resolved);
    return out;
  }
  for (const std::string& arg : args) {
    VESKO_ASSIGN_OR_RETURN(std::string abs, ImportAbsolutePath(ExpandHome(arg)));
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) {
      return FailWrap(fmt::format("inspect input {}", arg), ErrnoError("stat " + abs, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      config::Directory rules;
      // Configured directories lend their rules to an argument but not their extent: when /data is
      // the match for /data/notes, its rules are kept and only /data/notes is watched.
      if (const config::Directory* d = files::FindMatchingDir(resolved, abs)) rules = *d;
      rules.path = abs;
      out.dirs.push_back(std::move(rules));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("input is not a regular file: {}", arg));
    const config::Directory* d = files::FindMatchingDir(resolved, abs);
    out.paths[abs] = ImportFileInput{abs, d != nullptr && files::DirectoryMatchesPath(d, abs) ? d->label : ""};
  }
  return out;
}

// --- queue ---

void FileImportQueue::Enqueue(const std::string& path, bool skip, Clock::time_point due, bool retry) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(path);
    if (retry && it != pending_.end()) return;  // a newer ordinary entry wins
    if (it != pending_.end()) skip = skip && it->second.skip;
    const std::uint64_t seq = ++seq_;
    pending_[path] = Entry{skip, due, seq};
    // A replaced entry's item stays in the heap, which cannot remove from its middle. With /a
    // queued as 1 and then 2, both items are there, but only 2 matches pending_, so Next drops 1.
    heap_.push(HeapItem{due, seq, path});
    // Set under the lock, so that an entry arriving after Next has looked but before Run waits is
    // seen by the wait's predicate; the notification alone would be lost.
    wake_ = true;
  }
  cv_.notify_one();
}

std::pair<std::optional<FileImportQueue::Work>, FileImportQueue::Clock::duration> FileImportQueue::Next() {
  std::lock_guard lock(mu_);
  while (!heap_.empty()) {
    const HeapItem& top = heap_.top();
    auto it = pending_.find(top.path);
    if (it == pending_.end() || it->second.seq != top.seq) {
      heap_.pop();
      continue;
    }
    const Clock::duration wait = top.due - Clock::now();
    // Copied before the pop, since `top` refers into the heap. Work that is not yet due stays in
    // both containers, where a newer change can still replace it.
    Work w{top.path, it->second.skip, top.due};
    if (wait <= Clock::duration::zero()) {
      pending_.erase(it);
      heap_.pop();
    }
    return {std::move(w), wait};
  }
  return {std::nullopt, kFileWatchIdleWait};
}

std::size_t FileImportQueue::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

ImportCounts FileImportQueue::Run(const CancelToken& ctx, const ImportFn& import, Clock::duration retry_delay) {
  std::set<std::string> failed;
  ImportCounts counts;
  const CancelRegistration stop = ctx.OnCancel([this] {
    {
      std::lock_guard lock(mu_);
      wake_ = true;
    }
    cv_.notify_all();
  });
  while (!ctx.Done()) {
    auto [work, wait] = Next();
    if (wait <= Clock::duration::zero() && work) {
      // No lock is held here, so the watcher can enqueue during a slow upload. The path has
      // already left pending_, so a change to it meanwhile makes a new entry, which also wins over
      // the retry below.
      Result<bool> done = import(ctx, work->path, work->skip);
      if (ctx.Done()) break;  // an interrupted attempt is not counted
      if (!done) {
        failed.insert(work->path);
        const bool retry = RetryableFileImportError(done.error());
        logging::Warn().Err(done.error()).Str("file", work->path).Bool("retry", retry).Msg("Failed to import watched file");
        if (retry) Enqueue(work->path, work->skip, Clock::now() + retry_delay, true);
        continue;
      }
      failed.erase(work->path);
      if (*done) {
        ++counts.skipped;
      } else {
        logging::Info().Str("file", work->path).Msg("Imported file snapshot");
        ++counts.imported;
      }
      continue;
    }
    std::unique_lock lock(mu_);
    // wake_ may still be set by entries already taken, for example those queued before the run;
    // the wait then returns at once and the loop just asks Next again.
    cv_.wait_for(lock, wait, [&] { return wake_ || ctx.Done(); });
    wake_ = false;
  }
  counts.errors = static_cast<std::int64_t>(failed.size());
  return counts;
}

bool RetryableFileImportError(const Error& err) {
  if (const std::optional<client::HTTPError> h = client::FindHTTPError(err)) {
    return h->StatusCode == 408 || h->StatusCode == 429 || h->StatusCode >= 500;
  }
  if (const Error* coded = err.FindCode()) {
    if (coded->code() == client::kCodeNoReply || coded->code() == client::kCodeDeadlinePassed) return true;
  }
  return false;
}

// --- importing ---

Result<bool> ImportWatchedFile(const FileImporter& importer, const CancelToken& ctx, const ImportFileInput& input,
                               bool skip, const FileImportOptions& options) {
  const std::string ext = ImportExtension(input.Path);
  if (ext == ".7z") {
    logging::Warn().Str("file", input.Path).Msg("Watch mode skips export archives");
    return true;
  }
  auto content = ReadImportFile(input.Path, options.size_limit);
  if (!content) {
    if (WatchGone(content.error())) return true;
    return Fail(std::move(content).error());
  }
  if (ext == ".json" && IsVeskoJSONExportBytes(content->bytes)) {
    logging::Warn().Str("file", input.Path).Msg("Watch mode skips Vesko exports");
    return true;
  }
  if (ext == ".html" || ext == ".htm") {
    auto page = document::FromHTMLWithFallbackURL(content->bytes, "");
    if (page) {
      logging::Warn().Str("file", input.Path).Msg("Watch mode skips saved pages with source URLs");
      return true;
    }
    // The parse is expected to fail: only a page without a source URL goes on to be uploaded as a
    // file, and any other parse error fails the import.
    if (!page.error().Is(document::ErrNoURLFound)) return Fail(std::move(page).error());
  }
  const client::Client& c = importer.client();
  if (skip) {
    VESKO_ASSIGN_OR_RETURN(std::string url, RemoteFileURL(options.source, input.Path));
    const CancelSource limited = CancelSource::WithTimeout(ctx, kFileWatchRequestTimeout);
    VESKO_ASSIGN_OR_RETURN(const bool exists, c.DocumentExistsContext(limited.token(), url));
    // Only the URL is asked for, not the content, so a file edited while no watch was running
    // counts as present and stays as the server has it until its next change.
    if (exists) return true;
  }
  {
    // A file the server indexes itself, from a directory it watches, gets
    // no second document; a server that cannot say gets the snapshot.
    const CancelSource limited = CancelSource::WithTimeout(ctx, kFileWatchRequestTimeout);
    auto held = importer.ServerHoldsFile(limited.token(), input.Path, content->bytes);
    // A 503 fails the attempt so that the question is asked again later, while a 404 falls through
    // to the upload.
    if (!held && RetryableFileImportError(held.error())) return Fail(std::move(held).error());
    if (held && *held) {
      logging::Debug().Str("file", input.Path).Msg("The server indexes this file from a directory it watches, skipping");
      return true;
    }
  }
  VESKO_ASSIGN_OR_RETURN(document::Document doc, importer.PrepareRemoteFile(ctx, input, *content, options));
  client::Document wire = IndexClientDocument(doc);
  const CancelSource limited = CancelSource::WithTimeout(ctx, kFileWatchRequestTimeout);
  VESKO_RETURN_IF_ERROR(c.AddDocumentJSONContext(limited.token(), wire));
  return false;
}

ImportCounts WatchImportFiles(const FileImporter& importer, const CancelToken& ctx, const std::vector<std::string>& args,
                              const std::vector<config::Directory>& dirs, const FileImportOptions& options,
                              std::chrono::steady_clock::duration retry_delay, Status& err) {
  err = Ok();
  auto inputs = NewFileWatchInputs(args, dirs);
  if (!inputs) {
    err = Fail(std::move(inputs).error());
    return {};
  }
  std::vector<std::string> file_paths;
  for (const auto& [path, input] : inputs->paths) file_paths.push_back(path);
  auto watcher = files::NewWatcher(inputs->dirs, file_paths);
  if (!watcher) {
    err = Fail(std::move(watcher).error());
    return {};
  }
  FileImportQueue queue;
  const auto now = FileImportQueue::Clock::now();
  if (!inputs->dirs.empty()) {
    auto first = ExpandImportInputs({}, inputs->dirs);
    if (!first) {
      err = Fail(std::move(first).error());
      return {};
    }
    // The skip option holds for the first pass only; the watcher's entries pass false, because a
    // changed file needs uploading even though its URL exists. The first entries share one due
    // time, so sequence numbers keep them in this order.
    for (const ImportFileInput& f : *first) queue.Enqueue(f.Path, options.skip_existing, now, false);
  }
  for (const std::string& p : file_paths) queue.Enqueue(p, options.skip_existing, now, false);

  CancelSource run(ctx);
  const CancelToken token = run.token();
  Status watched = Ok();
  std::thread watch_thread([&] {
    watched = (*watcher)->Run(
        token, [&queue](const std::string& path) { queue.Enqueue(path, false, FileImportQueue::Clock::now(), false); },
        files::WatchFn());
    // However the watcher ends, the queue has to stop too, or its Run would go on waiting for
    // changes that nobody reports.
    run.Cancel();
  });
  logging::Info().Msg("Importing and watching file snapshots; interrupt to stop");
  const ImportCounts counts = queue.Run(
      token,
      [&](const CancelToken& c, const std::string& path, bool skip) -> Result<bool> {
        const std::optional<ImportFileInput> input = inputs->input(path);
        if (!input) return true;
        return ImportWatchedFile(importer, c, *input, skip, options);
      },
      retry_delay);
  run.Cancel();
  watch_thread.join();
  // `watched` is written by the other thread, so it is read only after the join. Cancellation and
  // a deadline are normal ends; another error is reported beside the counts.
  if (!watched && !watched.error().Is(ErrCanceled) && !watched.error().Is(ErrDeadlineExceeded)) {
    err = std::move(watched);
  }
  return counts;
}

}  // namespace vesko::cmd
