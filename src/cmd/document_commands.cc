/*
 * Builds the command hooks that list indexed URLs, list watched files, and delete or update the
 * documents matching a query. Each hook is a lambda that reads its flags when it runs and writes
 * its results through one helper, which turns a failed stream into an error status. Deleting and
 * updating ask the server for a count or a dry run before any prompt, and send the real change
 * last. Listing and updating report server failures through Exit with their own message, while
 * deleting returns them as a Status to its caller.
 */
#include "cmd/document_commands.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/path.h"
#include "client/client.h"
#include "cmd/prompt.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "files/files.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace types = ::vesko::server::types;

namespace {

Status WriteDocumentText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check makes an error held back by buffering show up here.
  out.flush();
  if (!out) return Fail("write output: the output stream failed");
  return Ok();
}

// Pages through the search results of `text` in domain order (neither text
// nor HTML is transferred) and writes each URL on a line of its own, page
// by page, so that what came before a failed page stays written.
Status WriteSearchURLs(const client::Client& c, std::string text, std::ostream& out) {
  client::SearchQuery query;
  query.Text = std::move(text);
  query.Sort = "domain";
  std::string lines;
  while (true) {
    Result<client::SearchResults> page = c.Search(query);
    if (!page) return Fail(page.error());
    lines.clear();
    for (const client::Document& doc : page->Documents) lines.append(doc.URL).push_back('\n');
    VESKO_RETURN_IF_ERROR(WriteDocumentText(out, lines));
    // An empty page ends the loop even when it carries a key, so a repeated key without documents
    // cannot keep it running.
    if (page->PageKey.empty() || page->Documents.empty()) return Ok();
    query.PageKey = std::move(page->PageKey);
  }
}

// One watched directory's walk: lexical order, symbolic links listed but
// never followed, skipped subtrees cut at their top.
class DocumentFileWalk {
 public:
  // The stream and the directory are held by reference and must outlive the walk; the root is
  // owned.
  DocumentFileWalk(std::ostream& out, const config::Directory& dir, std::string root, bool relative)
      : out_(out), dir_(dir), root_(std::move(root)), relative_(relative) {}

  // Visit returns nothing, so failures travel through status_. The last write sends what is still
  // below the buffer limit; after an earlier failed write the stream stays failed, so this call
  // reports it too.
  Status Run() {
    Visit(root_, /*is_root=*/true);
    VESKO_RETURN_IF_ERROR(WriteDocumentText(out_, buf_));
    return status_;
  }

 private:
  static void WarnAccess(const std::string& path, std::string_view op, int err) {
    logging::Warn()
        .Err(Error(fmt::format("{} {}: {}", op, path, std::strerror(err))))
        .Str("path", path)
        .Msg("Error accessing path");
  }

  void Visit(const std::string& path, bool is_root) {
    // After a failed write each pending call returns here, which unwinds the recursion without
    // touching more of the tree.
    if (!status_) return;
    struct stat st;
    // lstat describes a link itself, so a link to a directory takes the non-directory branch below
    // and a link back to the root cannot cause endless recursion.
    if (::lstat(path.c_str(), &st) != 0) {
      WarnAccess(path, "lstat", errno);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      // Compressed files are never indexed, so they are no candidates.
      if (dir_.IsMatching(path) && !files::IsCompressedFile(path)) Print(path);
      return;
    }
    // The root is exempt from the skip rules: a configured directory is walked even if its own
    // name would be skipped deeper down.
    if (!is_root) {
      const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
      if (files::ShouldSkipDir(name, dir_.excludes, dir_.include_hidden)) return;
    }
    std::vector<std::string> names;
    {
      // The inner scope closes this handle before the recursion starts, so the number of open
      // directories does not grow with depth.
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
      if (d == nullptr) {
        WarnAccess(path, "open", errno);
        return;
      }
      while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call. Names read before an error are still visited.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
          if (errno != 0) WarnAccess(path, "readdir", errno);
          break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The entry's name is only valid until the next readdir, so it is copied.
        names.emplace_back(name);
      }
    }
    // Siblings are sorted by name, not by full path: "sub" comes before "sub.md", so sub/x is
    // printed before sub.md although '.' sorts before '/'.
    std::sort(names.begin(), names.end());  // byte order
    std::string child;
    for (const std::string& name : names) {
      child.assign(path);
      // Only the root "/" already ends in a slash; the check keeps its children from reading
      // "//name".
      if (!child.ends_with('/')) child.push_back('/');
      child.append(name);
      Visit(child, false);
    }
  }

  void Print(const std::string& path) {
    if (!relative_) {
      buf_.append(path).push_back('\n');
    } else {
      // Works on the text of the paths alone: "/w/root/sub/c.md" against "/w/root" gives
      // "sub/c.md". An empty result means no relative form exists, and the full path is printed
      // instead.
      const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(root_);
      if (rel.empty()) {
        logging::Warn()
            .Err(Error(fmt::format("cannot make {} relative to {}", path, root_)))
            .Str("path", path)
            .Msg("Failed to make path relative");
        buf_.append(path).push_back('\n');
      } else {
        buf_.append(rel.native()).push_back('\n');
      }
    }
    // The limit is tested after appending, so a batch can exceed 64 KiB by part of one line, but a
    // line is never split between batches.
    if (buf_.size() >= 64 * 1024) {
      status_ = WriteDocumentText(out_, buf_);
      buf_.clear();
    }
  }

  std::ostream& out_;
  const config::Directory& dir_;
  std::string root_;
  bool relative_;
  std::string buf_;
  Status status_ = Ok();
};

// The walk's root: the expanded path without trailing separators, so that
// the paths below it read "root/name".
std::string DocumentWalkRoot(std::string_view configured) {
  // "/data//" becomes "/data", while "/" keeps its single character.
  std::string root = ExpandHome(configured);
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

}  // namespace

types::DocumentChanges DocumentChangesFromFlags(const cli::Command& cmd) {
  types::DocumentChanges ch;
  // Presence is decided by the flag having been given, not by its value, so --user-id 0 counts as
  // a change.
  if (cmd.FlagChanged("user-id")) ch.UserID = cmd.LookupFlag("user-id")->unsigned_integer();
  if (cmd.FlagChanged("label")) ch.Label = cmd.FlagText("label");
  if (cmd.FlagChanged("title")) ch.Title = cmd.FlagText("title");
  if (cmd.FlagChanged("language")) ch.Language = cmd.FlagText("language");
  return ch;
}

Status PrintDocumentUpdateSummary(std::ostream& out, const types::UpdateDocumentsResult& result, bool dry_run) {
  std::string line = fmt::format("{} document(s) matched; {} {}", result.Matched, result.Updated,
                                 dry_run ? "would be updated" : "updated");
  if (result.Unchanged > 0) line += fmt::format("; {} unchanged", result.Unchanged);
  if (result.Conflicts > 0) line += fmt::format("; {} ownership conflict(s) skipped", result.Conflicts);
  line.push_back('\n');
  return WriteDocumentText(out, line);
}

Status ListWatchedFiles(std::ostream& out, const std::vector<config::Directory>& dirs, bool relative) {
  for (const config::Directory& dir : dirs) {
    // Each directory gets its own walk, so a file below two configured directories is listed
    // twice. An unreadable root only logs a warning and the next directory follows; a failed write
    // ends the loop.
    DocumentFileWalk walk(out, dir, DocumentWalkRoot(dir.path), relative);
    VESKO_RETURN_IF_ERROR(walk.Run());
  }
  return Ok();
}

cli::Hook RunListURLs() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    std::ostream& out = cmd.Out();
    if (cmd.FlagBool("offline")) {
      std::unique_ptr<server::indexer::Indexer> idx = InitIndex(true);
      std::string lines;
      Status write = Ok();
      const Status st = idx->Iterate([&](server::document::Document& doc) {
        lines.append(doc.URL).push_back('\n');
        // The first failed write is kept in `write`, and no later batch is sent to the stream.
        if (lines.size() >= 64 * 1024 && write) {
          write = WriteDocumentText(out, lines);
          lines.clear();
        }
      });
      if (write) write = WriteDocumentText(out, lines);
      // Closing comes before both checks, so the index is closed whichever failure is reported.
      idx->Close();
      if (!st) Exit(1, "Failed to list URLs: " + st.error().text());
      if (!write) Exit(1, write.error().text());
      return Ok();
    }
    const client::Client c =
        NewClientForConfig(ProcessConfig(), cmd, {client::WithTimeout(std::chrono::milliseconds(0))});
    if (Status st = WriteSearchURLs(c, "*", out); !st) {
      Exit(1, "Failed to fetch URLs: " + c.Unreachable(st.error()).text());
    }
    return Ok();
  };
}

cli::Hook RunListFiles() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    const std::vector<config::Directory>& dirs = ProcessConfig().indexer.directories;
    if (dirs.empty()) Exit(1, "No directories configured for watching");
    if (Status st = ListWatchedFiles(cmd.Out(), dirs, cmd.FlagBool("relative")); !st) Exit(1, st.error().text());
    return Ok();
  };
}

cli::Hook RunDelete() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const std::string& query = args[0];
    std::ostream& out = cmd.Out();
    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    // The count is fetched even with --yes, because a count of 0 must end the command before a
    // deletion is sent.
    Result<std::uint64_t> count = c.CountDocumentsForDeletion(query);
    if (!count) return FailWrap("failed to inspect documents for deletion", count.error());
    if (cmd.FlagBool("verbose")) {
      VESKO_RETURN_IF_ERROR(WriteDocumentText(
          cmd.Err(),
          "URLs visible in search may differ from the documents selected for deletion; the count uses deletion "
          "scope.\n"));
      if (Status st = WriteSearchURLs(c, query, out); !st) {
        return FailWrap("failed to list URLs visible in search", st.error());
      }
    }
    // Tested before the zero case, so a dry run without matches reports "0 document(s) would be
    // deleted".
    if (cmd.FlagBool("dry")) return WriteDocumentText(out, fmt::format("{} document(s) would be deleted\n", *count));
    if (*count == 0) return WriteDocumentText(out, "No documents matched the query\n");
    if (!cmd.FlagBool("yes") &&
        !YesNoPrompt(std::cin, cmd.Err(), fmt::format("Delete {} document(s)?", *count), false)) {
      return WriteDocumentText(out, "Deletion cancelled\n");
    }
    // Only the query is sent, not the count that was confirmed. Success prints nothing.
    if (Status st = c.DeleteDocuments(query); !st) return FailWrap("failed to delete", st.error());
    return Ok();
  };
}

cli::Hook RunUpdate() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const std::string& query = args[0];
    const types::DocumentChanges changes = DocumentChangesFromFlags(cmd);
    if (changes.Empty()) Exit(1, "no changes specified; use --user-id, --label, --title, or --language");
    std::ostream& out = cmd.Out();
    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    const bool dry = cmd.FlagBool("dry");
    // The preview is left out only for --yes without --dry; with both flags it still runs and the
    // command stops after it.
    if (!cmd.FlagBool("yes") || dry) {
      Result<types::UpdateDocumentsResult> preview = c.UpdateDocuments(query, changes, /*dry_run=*/true);
      if (!preview) Exit(1, "Failed to inspect documents: " + preview.error().text());
      VESKO_RETURN_IF_ERROR(PrintDocumentUpdateSummary(out, *preview, true));
      if (dry || preview->Updated == 0) return Ok();
      // Asks about the documents that would change, not all that matched: 4 matched and 2 to
      // update asks about 2.
      if (!YesNoPrompt(std::cin, cmd.Err(), fmt::format("Update {} document(s)?", preview->Updated), false)) {
        return WriteDocumentText(out, "Update cancelled\n");
      }
    }
    Result<types::UpdateDocumentsResult> result = c.UpdateDocuments(query, changes, /*dry_run=*/false);
    if (!result) Exit(1, "Failed to update documents: " + result.error().text());
    return PrintDocumentUpdateSummary(out, *result, false);
  };
}

}  // namespace vesko::cmd
