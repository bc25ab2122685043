// GET /api/favicon and GET /api/file through the real pipeline.
#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "server/webserver/documents/documents_env_test.h"

namespace vesko::server::webserver::documents_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Drives the favicon and file download endpoints through a test server and checks status, body and
// headers. The tests first put documents into the index, then ask for them by content key or
// document id through a DocumentsServer that reads the same index. The favicon test covers sniffed
// types, unknown keys and data that can't be decoded. The file tests cover ownership, document
// types, and files swapped for links or a pipe after they were indexed.
const std::string kDownloadsPNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;

class FaviconDownloadTest : public DocumentsTest {
 protected:
  // Stores `favicon` with a page and returns its content key.
  std::string StoreFavicon(const std::string& url, const std::string& favicon) {
    // The key is read back from the index, not computed here. If the page can't be found again,
    // the expectation fails and the empty string returned is a key that no favicon has.
    document::Document d = Page(url, "Page", "text of the page");
    d.Favicon = favicon;
    AddPage(d);
    auto stored = idx_->GetByDocID(url);
    EXPECT_TRUE(stored);
    return stored ? stored->FaviconKey : std::string();
  }
};

// The handler sets both headers before its first early return, so this holds for 404 and 415
// answers as much as for a 200.
void expectFaviconFence(const RawResponse& r) {
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST_P(FaviconDownloadTest, ServesRecognisedImagesOnly) {
  DocumentsServer s(cfg_, idx_.get());
  // The parameter loop sees "charset=x" first and "BASE64" second, so this covers a base64 marker
  // that is neither the first parameter nor in lower case.
  const std::string png = StoreFavicon("https://png.example/", "data:image/png;charset=x;BASE64,iVBORw0KGgoAAAANSUhEUg==");
  ASSERT_EQ(png.size(), 64u);
  RawResponse ok = s.Do("GET", "/api/favicon?key=" + png);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.headers.Get("ETag"), "\"" + png + "\"");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "public, max-age=604800, immutable");
  // Compares all 16 bytes. The s suffix on kDownloadsPNG keeps its zero bytes; a plain literal
  // turned into a string would end at the first of them.
  EXPECT_EQ(ok.body, kDownloadsPNG);
  expectFaviconFence(ok);

  // Stored without a "data:" prefix, so the bytes are used as they are. The type must still be
  // found behind a comment and a processing instruction.
  const std::string svg = StoreFavicon(
      "https://svg.example/", "<!-- made by hand --><?render fast?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  RawResponse svg_r = s.Do("GET", "/api/favicon?key=" + svg);
  EXPECT_EQ(svg_r.status, 200);
  EXPECT_EQ(svg_r.headers.Get("Content-Type"), "image/svg+xml");

  std::string upper = png;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A key one character short, one in the wrong case, a path and an empty key must all miss in the
  // same way.
  for (const std::string& key : {png.substr(1), upper, std::string("../../etc/passwd"), std::string()}) {
    RawResponse r = s.Do("GET", "/api/favicon?key=" + QueryEscape(key));
    EXPECT_EQ(r.status, 404) << key;
    EXPECT_EQ(r.body, "favicon not found\n");
    // no-store is set first and replaced only after a successful decode, so a miss is not cached
    // for the week that a hit gets.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    expectFaviconFence(r);
  }

  // Three ways to fail after the key is found: HTML content, an svg root without its namespace,
  // and a data URI with no comma.
  for (const std::string& stored : {"<!DOCTYPE html><html><body>page</body></html>"s,
                                    "<svg viewBox=\"0 0 1 1\"></svg>"s, "data:image/png;base64"s}) {
    // The three lengths differ (45, 29 and 21), which gives each case a page URL of its own.
    const std::string key = StoreFavicon("https://bad.example/" + std::to_string(stored.size()), stored);
    RawResponse r = s.Do("GET", "/api/favicon?key=" + key);
    EXPECT_EQ(r.status, 415) << stored;
    EXPECT_EQ(r.body, "invalid favicon data\n");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    expectFaviconFence(r);
  }
}

VESKO_DOCUMENTS_SQLITE_SUITE(FaviconDownloadTest);

// User mode with a shared directory and one of alice's.
class FileDownloadTest : public DocumentsTest {
 protected:
  void AdjustConfig(config::Config& cfg) override {
    alice_ = CreateUser("alice", false);
    bob_ = CreateUser("bob", false);
    shared_ = dataDir_ / "files" / "shared";
    own_ = dataDir_ / "files" / "alice";
    fs::create_directories(shared_);
    fs::create_directories(own_);
    cfg.app.user_handling = true;
    config::Directory shared;
    shared.path = shared_.string();
    config::Directory own;
    own.path = own_.string();
    // The directory names its user, while documents carry a numeric id. The handler looks the name
    // up and compares the ids.
    own.user = "alice";
    // The shared directory must stay first: the removed-directory check erases the first entry.
    cfg.indexer.directories = {shared, own};
  }
  // Returns the file URL. With owner 0 that is also the document id; a copy with an owner needs
  // "<user id>:" in front of it.
  std::string WriteAndIndex(const fs::path& path, std::string_view content, std::uint64_t owner) {
    EXPECT_TRUE(WriteFileAtomic(path, content));
    auto st = idx_->IndexFile(path.string(), owner);
    EXPECT_TRUE(st) << path << ": " << (st ? "" : st.error().text());
    return PathToFileURL(path.string());
  }
  // Every refusal must read the same, so that an answer doesn't tell whether the document exists,
  // belongs to someone else or was left out.
  static void ExpectNotFound(const RawResponse& r, std::string_view what) {
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.body, "file not found\n") << what;
  }

  model::User alice_, bob_;
  fs::path shared_, own_;
};

TEST_P(FileDownloadTest, ServesConfiguredFilesToTheirOwners) {
  DocumentsServer s(cfg_, idx_.get());
  const std::string report = WriteAndIndex(shared_ / "report one.txt", "quarterly numbers", 0);
  RawResponse ok = s.Do("GET", "/api/file?id=" + QueryEscape(report), {}, bob_.token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "quarterly numbers");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/octet-stream");
  // There is no filename* part, because every byte of the name is printable ASCII. The space needs
  // no escape inside the quotes.
  EXPECT_EQ(ok.headers.Get("Content-Disposition"), "attachment; filename=\"report one.txt\"");
  EXPECT_EQ(ok.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");

  const std::string umlaut = WriteAndIndex(shared_ / "Übersicht.txt", "overview", 0);
  RawResponse u = s.Do("GET", "/api/file?id=" + QueryEscape(umlaut), {}, bob_.token);
  EXPECT_EQ(u.status, 200);
  // The first letter is two bytes, C3 9C. It becomes one underscore in the plain name and two
  // percent escapes in the extended one.
  EXPECT_EQ(u.headers.Get("Content-Disposition"),
            "attachment; filename=\"_bersicht.txt\"; filename*=UTF-8''%C3%9Cbersicht.txt");

  // Only alice's copy exists: the bare URL names no document.
  const std::string mine = WriteAndIndex(own_ / "mine.txt", "private notes", alice_.common.id);
  ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(mine), {}, alice_.token), "bare id");
  const std::string owned_id = std::to_string(alice_.common.id) + ":" + mine;
  RawResponse own = s.Do("GET", "/api/file?id=" + QueryEscape(owned_id), {}, alice_.token);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "private notes");
  ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(owned_id), {}, bob_.token), "another user");
  // Anonymous callers of a private server are refused before the handler.
  EXPECT_EQ(s.Do("GET", "/api/file?id=" + QueryEscape(report)).status, 403);

  RawResponse missing = s.Do("GET", "/api/file", {}, bob_.token);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing id parameter\n");
  ExpectNotFound(s.Do("GET", "/api/file?id=nope", {}, bob_.token), "unknown id");

  // Web pages and remote files have nothing on this disk to serve.
  AddPage(Page("https://web.example/", "Web", "a web page"));
  ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape("https://web.example/"), {}, bob_.token), "web");
  const std::string remote_copy = WriteAndIndex(shared_ / "remote.txt", "on this disk too", 0);
  // The URL holds the path of a file that does exist here, so the 404 comes from the document's
  // type and scheme and not from a missing file.
  document::Document remote = Page("remote-file://laptop" + (shared_ / "remote.txt").string(), "Remote", "copy");
  remote.Type = document::DocType::Remote;
  AddPage(remote);
  ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(remote.URL), {}, bob_.token), "remote file");
  EXPECT_EQ(s.Do("GET", "/api/file?id=" + QueryEscape(remote_copy), {}, bob_.token).body, "on this disk too");
}

TEST_P(FileDownloadTest, RefusesLinksSpecialFilesAndRemovedDirectories) {
  const fs::path outside = dataDir_ / "outside.txt";
  ASSERT_TRUE(WriteFileAtomic(outside, "secret outside"));
  // Each file is indexed while it is still a regular file and swapped afterwards, so the request
  // finds a document and the refusal has to come from the checks on the disk.
  const std::string link = WriteAndIndex(shared_ / "link.txt", "was a file", 0);
  fs::remove(shared_ / "link.txt");
  fs::create_symlink(outside, shared_ / "link.txt");
  const std::string pipe = WriteAndIndex(shared_ / "pipe.txt", "was a file", 0);
  fs::remove(shared_ / "pipe.txt");
  // Opening a pipe that has no writer would block a plain read-only open. The handler opens
  // without blocking and then refuses it as no regular file.
  ASSERT_EQ(::mkfifo((shared_ / "pipe.txt").c_str(), 0600), 0);
  fs::create_directories(shared_ / "sub");
  const std::string subdir = WriteAndIndex(shared_ / "sub" / "deep.txt", "deep", 0);
  // A directory on the way replaced by a link to a place outside.
  fs::rename(shared_ / "sub", dataDir_ / "moved");
  fs::create_directory_symlink(dataDir_ / "moved", shared_ / "sub");
  const std::string kept = WriteAndIndex(shared_ / "kept.txt", "still here", 0);
  // Links that stay inside: to a file the directory admits, and to one in
  // a hidden folder it leaves out.
  const std::string inner = WriteAndIndex(shared_ / "inner.txt", "was a file", 0);
  fs::remove(shared_ / "inner.txt");
  fs::create_symlink(shared_ / "kept.txt", shared_ / "inner.txt");
  fs::create_directories(shared_ / ".hidden");
  ASSERT_TRUE(WriteFileAtomic(shared_ / ".hidden" / "secret.txt", "hidden secret"));
  const std::string to_hidden = WriteAndIndex(shared_ / "to-hidden.txt", "was a file", 0);
  fs::remove(shared_ / "to-hidden.txt");
  fs::create_symlink(shared_ / ".hidden" / "secret.txt", shared_ / "to-hidden.txt");

  {
    // The block ends this server before one with another configuration starts on the same index.
    DocumentsServer s(cfg_, idx_.get());
    ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(link), {}, bob_.token), "symlink out");
    ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(pipe), {}, bob_.token), "fifo");
    ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(subdir), {}, bob_.token), "linked directory");
    EXPECT_EQ(s.Do("GET", "/api/file?id=" + QueryEscape(kept), {}, bob_.token).status, 200);
    EXPECT_EQ(s.Do("GET", "/api/file?id=" + QueryEscape(inner), {}, bob_.token).body, "still here");
    ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(to_hidden), {}, bob_.token), "link to a hidden file");
  }
  // The shared directory is no longer configured.
  config::Config without = cfg_;
  // The document for kept.txt is still indexed and the file is still on disk; only the configured
  // directory is gone.
  without.indexer.directories.erase(without.indexer.directories.begin());
  DocumentsServer s(without, idx_.get());
  ExpectNotFound(s.Do("GET", "/api/file?id=" + QueryEscape(kept), {}, bob_.token), "removed directory");
}

VESKO_DOCUMENTS_SQLITE_SUITE(FileDownloadTest);

}  // namespace
}  // namespace vesko::server::webserver::documents_testing
