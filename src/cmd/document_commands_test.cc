// `list-urls`, `list-files`, `delete` and `update`: the built program
// against a fake server on 127.0.0.1, and the directory walk over a real
// tree in a temporary directory.
#include "cmd/document_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/cli_run_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// Answers the deletion count, the deletion, the update dry run and update,
// and searches of three documents on one page.
class DocumentFakeServer {
 public:
  // The handler owns copies of the three answers. `matched` serves the deletion count, while
  // `preview` and `updated` serve the two kinds of update request.
  DocumentFakeServer(std::uint64_t matched, json preview, json updated)
      : server_([matched, preview, updated](const ServerRequest& r) -> ServerResponse {
          const std::string path = r.Path();
          // Searches arrive as GET requests, so they are answered before the body is read as JSON.
          if (path == "/search") return Reply(200, "application/json", testcli::SearchPage(0, 3, ""));
          const json body = json::parse(r.body, nullptr, false);
          if (path == "/api/delete") {
            // A request without dry_run counts as the real one, since the client leaves the key
            // out when it is false.
            if (body.value("dry_run", false)) return Reply(200, "application/json", json{{"matched", matched}}.dump());
            return Reply(200, "application/json", "{}");
          }
          if (path == "/api/update") {
            return Reply(200, "application/json", (body.value("dry_run", false) ? preview : updated).dump());
          }
          return Reply(404, "text/plain", "no");
        }) {}

  std::string URL() const { return server_.URL(""); }
  // "METHOD path body" of each request.
  std::vector<std::string> Log() const {
    // Keeps the order of arrival, so tests can check both how many requests a command sent and
    // which came first.
    std::vector<std::string> out;
    for (const ServerRequest& r : server_.Requests()) {
      out.push_back(r.method + " " + r.Path() + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }

 private:
  Server server_;
};

// The keys are those of the update answer; the same object can stand for a dry run or a real
// update.
json DocumentCounts(int matched, int updated, int unchanged, int conflicts) {
  return json{{"matched", matched}, {"updated", updated}, {"unchanged", unchanged}, {"conflicts", conflicts}};
}

// Must match word for word the note that RunDelete writes to the error stream with --verbose.
const char kDeleteNote[] =
    "URLs visible in search may differ from the documents selected for deletion; the count uses deletion scope.\n";

TEST(DeleteCommand, DryVerboseZeroAndPrompt) {
  testcli::Sandbox box;
  DocumentFakeServer three(3, {}, {});
  // With both flags the URLs found by the search come first, then the count. The note goes to the
  // error stream, so the output holds results only.
  const testcli::Outcome dry = box.Run({"-u", three.URL(), "delete", "domain:x.test", "--dry", "--verbose"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err, kDeleteNote);
  EXPECT_EQ(dry.out, "http://x.test/0\nhttp://x.test/1\nhttp://x.test/2\n3 document(s) would be deleted\n");
  std::vector<std::string> log = three.Log();
  // One request for the count and one for the search, in that order; --dry sends no deletion.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "POST /api/delete {\"query\":\"domain:x.test\",\"dry_run\":true}");
  EXPECT_EQ(log[1].substr(0, 11), "GET /search");

  // The answers at the prompt: an empty line and the end of the input
  // cancel, "y" in any case deletes.
  struct Answer {
    std::string input;
    bool deletes;
  };
  // " yes " shows that the full word and surrounding spaces are accepted too. An answer that
  // declines still ends with status 0.
  for (const Answer& a :
       {Answer{"\n", false}, Answer{"", false}, Answer{"Y\n", true}, Answer{" yes \n", true}, Answer{"no\n", false}}) {
    // The server is shared by all runs, so each one is measured against the size of the log before
    // it.
    const std::size_t before = three.Log().size();
    const testcli::Outcome o = box.Run({"-u", three.URL(), "delete", "q"}, a.input);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "Delete 3 document(s)? [y/N] ") << a.input;
    EXPECT_EQ(o.out, a.deletes ? "" : "Deletion cancelled\n") << a.input;
    log = three.Log();
    // A declined prompt leaves the count request alone; an accepted one adds the deletion, making
    // two.
    ASSERT_EQ(log.size(), before + (a.deletes ? 2 : 1)) << a.input;
    if (a.deletes) {
      EXPECT_EQ(log.back(), "POST /api/delete {\"query\":\"q\"}");
    }
  }

  const std::size_t before = three.Log().size();
  const testcli::Outcome yes = box.Run({"-u", three.URL(), "delete", "-y", "q"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.out, "");
  // --yes removes the question but not the count, so there are still two requests.
  EXPECT_EQ(three.Log().size(), before + 2);

  DocumentFakeServer none(0, {}, {});
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--yes"}}) {
    std::vector<std::string> args = {"-u", none.URL(), "delete", "nothing"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The "y" is offered in both runs: a prompt shown by mistake would be accepted, and the
    // deletion would then appear in the log checked below.
    const testcli::Outcome o = box.Run(args, "y\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "No documents matched the query\n");
    EXPECT_EQ(o.err, "");
  }
  for (const std::string& entry : none.Log()) EXPECT_TRUE(testcli::Has(entry, "\"dry_run\":true")) << entry;
}

TEST(DeleteCommand, Failures) {
  testcli::Sandbox box;
  Server refusing([](const ServerRequest&) { return Reply(403, "text/plain", "admins only"); });
  // Even with --yes the count is requested first, so a refusal there ends the command after one
  // request.
  const testcli::Outcome o = box.Run({"-u", refusing.URL(""), "delete", "q", "--yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: failed to inspect documents for deletion: access denied: ")) << o.err;
  // RunDelete returns its errors, which come out with "Error: " and the usage text. Commands that
  // end through Exit print "Error! " instead.
  EXPECT_TRUE(testcli::Has(o.err, "Usage:")) << o.err;
  ASSERT_EQ(refusing.Requests().size(), 1u);

  // The count succeeds and only the search fails, so the failure comes after the count and before
  // the deletion.
  Server search_fails([](const ServerRequest& r) {
    if (r.Path() == "/search") return Reply(500, "text/plain", "");
    return Reply(200, "application/json", "{\"matched\":2}");
  });
  // With --yes no prompt could stop the deletion, so only the failed search keeps it from being
  // sent.
  const testcli::Outcome v = box.Run({"-u", search_fails.URL(""), "delete", "q", "--verbose", "--yes"});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(testcli::Has(v.err, "Error: failed to list URLs visible in search: server error (500)")) << v.err;
  EXPECT_EQ(search_fails.Requests().size(), 2u);  // nothing deleted
}

TEST(UpdateCommand, ChangesDryRunsAndPrompt) {
  testcli::Sandbox box;
  // Both answers carry the same counts, so the wording of the summary and the request log tell a
  // dry run from a real update. The deletion count of 0 is not used here.
  DocumentFakeServer srv(0, DocumentCounts(4, 2, 1, 1), DocumentCounts(4, 2, 1, 1));

  // Missing changes are reported before a client is made, so neither --dry nor --yes leads to a
  // request.
  const testcli::Outcome nothing = box.Run({"-u", srv.URL(), "update", "q", "--dry", "--yes"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "Error! no changes specified; use --user-id, --label, --title, or --language\n");
  EXPECT_TRUE(srv.Log().empty());

  // An empty --label is a change, sent as an empty string. With --yes and no --dry there is no
  // preview, so a single request is logged.
  const testcli::Outcome clear = box.Run({"-u", srv.URL(), "update", "--label", "", "--yes", "q"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.out, "4 document(s) matched; 2 updated; 1 unchanged; 1 ownership conflict(s) skipped\n");
  std::vector<std::string> log = srv.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "POST /api/update {\"query\":\"q\",\"changes\":{\"label\":\"\"}}");

  // --dry wins over -y: the preview is sent and nothing follows it. The user id 0 must reach the
  // server as a value and not be dropped as if unset.
  const testcli::Outcome dry =
      box.Run({"-u", srv.URL(), "update", "q", "--user-id", "0", "--title", "T", "--dry", "-y"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "4 document(s) matched; 2 would be updated; 1 unchanged; 1 ownership conflict(s) skipped\n");
  log = srv.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "POST /api/update {\"query\":\"q\",\"changes\":{\"user_id\":0,\"title\":\"T\"},\"dry_run\":true}");

  const testcli::Outcome refused = box.Run({"-u", srv.URL(), "update", "q", "--language", "auto"}, "\n");
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(
      refused.out,
      "4 document(s) matched; 2 would be updated; 1 unchanged; 1 ownership conflict(s) skipped\nUpdate cancelled\n");
  // The question names the 2 documents that would be updated, not the 4 that matched.
  EXPECT_EQ(refused.err, "Update 2 document(s)? [y/N] ");
  // Declining adds only the preview to the two earlier requests.
  EXPECT_EQ(srv.Log().size(), 3u);

  // Accepting prints two summaries, one from the dry run and one from the real update, and adds
  // two requests: entries 3 and 4 of the log.
  const testcli::Outcome accepted = box.Run({"-u", srv.URL(), "update", "q", "--language", "de"}, "y\n");
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out,
            "4 document(s) matched; 2 would be updated; 1 unchanged; 1 ownership conflict(s) skipped\n"
            "4 document(s) matched; 2 updated; 1 unchanged; 1 ownership conflict(s) skipped\n");
  log = srv.Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4], "POST /api/update {\"query\":\"q\",\"changes\":{\"language\":\"de\"}}");

  // Nothing to update: the dry run's summary, and no question.
  DocumentFakeServer same(0, DocumentCounts(3, 0, 3, 0), DocumentCounts(3, 0, 3, 0));
  const testcli::Outcome unchanged = box.Run({"-u", same.URL(), "update", "q", "--label", "x"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, "3 document(s) matched; 0 would be updated; 3 unchanged\n");
  // No input is given either; an empty error stream shows that the question was left out.
  EXPECT_EQ(unchanged.err, "");
  EXPECT_EQ(same.Log().size(), 1u);

  // Each request fails, so the flags decide which step reports it: the preview without --yes, the
  // update itself with it.
  Server failing([](const ServerRequest&) { return Reply(500, "text/plain", "boom"); });
  const testcli::Outcome inspect = box.Run({"-u", failing.URL(""), "update", "q", "--label", "x"});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_EQ(inspect.err,
            "Error! Failed to inspect documents: server error (500): boom\nCheck the server logs for details\n");
  const testcli::Outcome upd = box.Run({"-u", failing.URL(""), "update", "q", "--label", "x", "--yes"});
  EXPECT_EQ(upd.status, 1);
  EXPECT_TRUE(upd.err.starts_with("Error! Failed to update documents: server error (500)")) << upd.err;
}

server::types::UpdateDocumentsResult UpdateSummaryCounts(int matched, int updated, int unchanged, int conflicts) {
  server::types::UpdateDocumentsResult r;
  r.Matched = matched;
  r.Updated = updated;
  r.Unchanged = unchanged;
  r.Conflicts = conflicts;
  return r;
}

// The updated count is printed even when it is 0, while the unchanged and conflict parts disappear
// at 0.
TEST(UpdateSummary, Parts) {
  struct Case {
    server::types::UpdateDocumentsResult r;
    bool dry;
    std::string want;
  };
  const Case cases[] = {
      {UpdateSummaryCounts(3, 0, 3, 0), true, "3 document(s) matched; 0 would be updated; 3 unchanged\n"},
      {UpdateSummaryCounts(5, 5, 0, 0), false, "5 document(s) matched; 5 updated\n"},
      {UpdateSummaryCounts(2, 1, 0, 1), false, "2 document(s) matched; 1 updated; 1 ownership conflict(s) skipped\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(PrintDocumentUpdateSummary(out, c.r, c.dry));
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(ListURLsCommand, PrintsPagesBeforeFailing) {
  testcli::Sandbox box;
  Server srv([](const ServerRequest& r) {
    const json q = testcli::SearchQueryOf(r.target);
    // A request without a page key gets two documents and the key "p2"; the request that brings
    // the key back gets the 502.
    if (q.value("page_key", "").empty()) return Reply(200, "application/json", testcli::SearchPage(0, 2, "p2"));
    return Reply(502, "text/plain", "");
  });
  const testcli::Outcome o = box.Run({"-u", srv.URL(""), "list-urls"});
  EXPECT_EQ(o.status, 1);
  // The first page must be written before the second is requested, or the failure would lose it.
  EXPECT_EQ(o.out, "http://x.test/0\nhttp://x.test/1\n");
  EXPECT_EQ(o.err, "Error! Failed to fetch URLs: server error (502)\nCheck the server logs for details\n");
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json first = testcli::SearchQueryOf(reqs[0].target);
  EXPECT_EQ(first["text"], "*");
  EXPECT_EQ(first["sort"], "domain");
  // WriteSearchURLs never sets this field, so the check pins the value that a plain query sends.
  EXPECT_EQ(first["include_text"], false);
  EXPECT_EQ(testcli::SearchQueryOf(reqs[1].target)["page_key"], "p2");
}

// A watched tree: hidden entries, a skipped dependency folder, an excluded
// directory, a name that only the patterns refuse, an unreadable directory
// and a symbolic link back to the root.
class ListFilesTree {
 public:
  ListFilesTree() {
    // The files are written before "locked" loses its permissions below; afterwards an ordinary
    // user could not create locked/f.md.
    for (const char* f : {"a.md", "b.txt", ".hidden.md", ".git/config.md", "node_modules/m.md", "sub/c.md",
                          "sub/deep/d.md", "sub/skip.log", "drafts/e.md", "locked/f.md", "Z.md"}) {
      dir_.Write(std::string("root/") + f, "x");
    }
    std::filesystem::create_directory_symlink(root(), root() / "loop");
    // A link to a file with a matching name is listed under its own name, next to its target.
    std::filesystem::create_symlink(root() / "a.md", root() / "link.md");
    ::chmod((root() / "locked").c_str(), 0);
  }
  // Gives the access back before dir_ is destroyed, since members go after this body has run.
  ~ListFilesTree() { ::chmod((root() / "locked").c_str(), 0700); }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  vesko::testing::TempDir dir_;
};

TEST(ListFiles, WalkOrderSkipsAndRelativePaths) {
  ListFilesTree tree;
  const std::string r = tree.root().string();
  config::Directory plain;
  // The trailing slash must not show up in the output as "root//Z.md".
  plain.path = r + "/";
  // The pattern drops b.txt and sub/skip.log, and also the link "loop", whose name does not end in
  // ".md".
  plain.patterns = {"*.md"};
  plain.excludes = {"drafts"};
  // Starts as a copy, so it keeps the path with its trailing slash; the other three settings are
  // replaced.
  config::Directory hidden = plain;
  hidden.include_hidden = true;
  // "sub" cuts a whole directory, while "*.txt" takes out the single file b.txt.
  hidden.excludes = {"sub", "*.txt"};
  // Without patterns names are not limited to Markdown, which lets "loop" through.
  hidden.patterns = {};

  std::ostringstream abs;
  ASSERT_TRUE(ListWatchedFiles(abs, {plain}, false));
  const bool root_user = ::geteuid() == 0;  // root reads the locked directory anyway
  // Byte order puts "Z.md" before "a.md", and "link.md" before "locked". When locked cannot be
  // read, the walk logs it and goes on with "sub".
  std::string want = r + "/Z.md\n" + r + "/a.md\n" + r + "/link.md\n";
  if (root_user) want += r + "/locked/f.md\n";
  want += r + "/sub/c.md\n" + r + "/sub/deep/d.md\n";
  EXPECT_EQ(abs.str(), want);

  std::ostringstream rel;
  // Both entries name the same directory, and files such as Z.md are expected twice: nothing is
  // merged between directories.
  ASSERT_TRUE(ListWatchedFiles(rel, {plain, hidden}, true));
  want = "Z.md\na.md\nlink.md\n";
  if (root_user) want += "locked/f.md\n";
  want += "sub/c.md\nsub/deep/d.md\n";
  // Hidden entries and dependency folders count once the directory takes
  // them; the symbolic links are listed as they are, never followed.
  want += ".git/config.md\n.hidden.md\nZ.md\na.md\ndrafts/e.md\nlink.md\n";
  if (root_user) want += "locked/f.md\n";
  want += "loop\nnode_modules/m.md\n";
  EXPECT_EQ(rel.str(), want);
}

TEST(ListFilesCommand, ConfiguredDirectories) {
  testcli::Sandbox box;
  ListFilesTree tree;
  // The sandbox starts without configured directories, which is an error rather than an empty
  // list.
  const testcli::Outcome none = box.Run({"list-files"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error! No directories configured for watching\n");

  // The md file type keeps sub/skip.log out of both listings.
  box.Write("work/config.yml",
            "indexer:\n  directories:\n    - path: " + tree.root().string() + "/sub\n      filetypes: [md]\n");
  const testcli::Outcome listed = box.Run({"list-files", "--relative"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Paths are relative to the configured directory, here "sub" itself, so they carry no "sub/"
  // prefix.
  EXPECT_EQ(listed.out, "c.md\ndeep/d.md\n");
  const testcli::Outcome full = box.Run({"list-files"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, tree.root().string() + "/sub/c.md\n" + tree.root().string() + "/sub/deep/d.md\n");
}

// Compressed files are never indexed, so they are no candidates; a DOCX
// (a ZIP archive by another name) is.
TEST(ListFilesCommand, CompressedFilesAreNotListed) {
  testcli::Sandbox box;
  // "d.ZIP" checks that the case of the ending does not matter. ".gz" is a name without a stem, is
  // not taken as compressed, and stays in the list.
  for (const char* name : {"a.txt", "b.gz", "c.tar.gz", "d.ZIP", "e.docx", "f.md", "g.7z", "h.tgz", ".gz"}) {
    box.Write(std::string("tree/") + name, "x");
  }
  // Hidden entries are included so that ".gz" is not dropped for its leading dot, and with no file
  // types set only the compressed-file check removes names here.
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + (box.dir() / "tree").string() +
                                   "\n      include_hidden: true\n");
  const testcli::Outcome o = box.Run({"list-files", "--relative"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, ".gz\na.txt\ne.docx\nf.md\n");
}

TEST(ListFilesCommand, HomeRelativeDirectoryAndUnreadableRoot) {
  testcli::Sandbox box;
  box.Write("home/notes/n.md", "x");
  // The first path needs its "~" expanded to the sandbox's home; the second does not exist, so
  // lstat fails on the root of that walk.
  box.Write("work/config.yml",
            "indexer:\n  directories:\n    - path: ~/notes\n    - path: " + (box.dir() / "missing").string() + "\n");
  const testcli::Outcome o = box.Run({"list-files"});
  // An unreadable root is a logged warning, not a failure: the status stays 0 and the other
  // directory is still listed.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (box.home() / "notes" / "n.md").string() + "\n");
  EXPECT_TRUE(testcli::Has(o.err, "Error accessing path")) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, (box.dir() / "missing").string())) << o.err;
}

}  // namespace
}  // namespace vesko::cmd
