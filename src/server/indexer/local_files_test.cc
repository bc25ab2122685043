#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "server/indexer/file_queue.h"
#include "server/indexer/indexer.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;

// Sets the modification time of `path` to `sec` Unix seconds.
void localFilesSetMtime(const fs::path& path, std::int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A ZIP archive of stored (uncompressed) entries.
std::string localFilesZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, unsigned long v) {
    u16(s, v & 0xffff);
    u16(s, (v >> 16) & 0xffff);
  };
  for (const auto& [name, data] : entries) {
    const unsigned long crc = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const std::size_t offset = out.size();
    u32(out, 0x04034b50);
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, data.size()), u32(out, data.size());
    u16(out, name.size()), u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50);
    u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, crc), u32(central, data.size()), u32(central, data.size());
    u16(central, name.size()), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const std::size_t cd_offset = out.size();
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0), u16(out, entries.size()), u16(out, entries.size());
  u32(out, central.size()), u32(out, cd_offset), u16(out, 0);
  return out;
}

// A one-page PDF showing `line`.
std::string localFilesPDF(const std::string& line) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string content = "BT /F1 12 Tf 72 700 Td (" + line + ") Tj ET\n";
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>");
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = data_.path() / "files";
    fs::create_directories(files_);
    Open("Notes");
  }
  void TearDown() override {
    if (ix_) ix_->Close();
  }
  void Open(std::string label, bool include_hidden = false) {
    if (ix_) ix_->Close();
    ix_.reset();
    cfg_ = testenv::Config(data_.path() / "db");
    config::Directory d;
    d.path = files_.string();
    d.label = std::move(label);
    d.include_hidden = include_hidden;
    cfg_.indexer.directories = {d};
    auto ix = Indexer::New(cfg_);
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path p = files_ / name;
    fs::create_directories(p.parent_path());
    auto st = WriteFileAtomic(p, text);
    EXPECT_TRUE(st.has_value());
    return p;
  }
  std::optional<document::Document> Stored(const fs::path& p, std::uint64_t owner = 0) {
    return ix_->GetByURLAndUser(PathToFileURL(p.string()), owner);
  }

  vesko::testing::TempDir data_;
  fs::path files_;
  config::Config cfg_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(LocalFilesTest, IndexesAFileAsATrustedLocalDocument) {
  const fs::path p = Write("plan.txt", "the quarterly plan");
  localFilesSetMtime(p, 1'600'000'000);
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  auto doc = Stored(p);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Type, document::DocType::Local);
  EXPECT_EQ(doc->Text, "the quarterly plan");
  EXPECT_EQ(doc->Label, "Notes");
  EXPECT_EQ(doc->Updated, 1'600'000'000);
  EXPECT_EQ(doc->URL, "file://" + p.string());
}

TEST_F(LocalFilesTest, SymbolicLinksMustStayInside) {
  const fs::path inside = Write("real.txt", "inside text");
  fs::create_symlink("/etc/hostname", files_ / "out.txt");
  fs::create_symlink(inside, files_ / "in.txt");
  auto out = ix_->IndexFile((files_ / "out.txt").string(), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrFileURLNotAllowed));
  EXPECT_EQ(out.error().text(), "file URL is not allowed");
  ASSERT_TRUE(ix_->IndexFile((files_ / "in.txt").string(), 0).has_value());
  auto doc = Stored(files_ / "in.txt");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Text, "inside text");
  // A path outside every directory is refused before anything is read.
  auto elsewhere = ix_->IndexFile("/etc/hostname", 0);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().Is(ErrFileURLNotAllowed));
}

TEST_F(LocalFilesTest, SizeLimits) {
  const std::int64_t max = 1 << 20;
  const fs::path exact = Write("exact.txt", std::string(static_cast<std::size_t>(max), 'a'));
  const fs::path over = Write("over.txt", std::string(static_cast<std::size_t>(max) + 1, 'a'));
  const fs::path empty = Write("empty.txt", "");
  EXPECT_TRUE(ix_->IndexFile(exact.string(), 0).has_value());
  auto big = ix_->IndexFile(over.string(), 0);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "file too large: 1048577 bytes");
  EXPECT_TRUE(big.error().Is(ErrFileTooLarge));
  auto none = ix_->IndexFile(empty.string(), 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "empty file");
  EXPECT_TRUE(none.error().Is(ErrEmptyFile));
}

// Sets the modification time of `path` to `ns` Unix nanoseconds.
void localFilesSetMtimeNs(const fs::path& path, std::int64_t ns) {
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(LocalFilesTest, AnUnchangedFileWritesNothingButANewLabelIsSaved) {
  const fs::path p = Write("same.txt", "first words");
  localFilesSetMtime(p, 1'700'000'000);
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  EXPECT_EQ(Stored(p)->AddCount, 1u) << "an unchanged file was written again";
  EXPECT_EQ(Stored(p)->Label, "Notes");

  Open("Work");
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  auto doc = Stored(p);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Label, "Work");
  EXPECT_EQ(doc->Text, "first words");
  EXPECT_EQ(doc->AddCount, 1u);
}

// The state recorded for a file is that of the bytes indexed: a change the
// times of the file do not show (the same size, the same modification
// second or even nanosecond) is still found, and so is a copy stored
// without a state.
TEST_F(LocalFilesTest, AChangeIsFoundWhateverTheTimesSay) {
  struct Case {
    const char* name;
    std::int64_t first_ns, second_ns;  // modification times of the two versions
  };
  const Case cases[] = {
      {"same second", 1'700'000'000'100'000'000, 1'700'000'000'700'000'000},
      {"same nanosecond", 1'700'000'000'100'000'000, 1'700'000'000'100'000'000},
      {"whole seconds", 1'700'000'000'000'000'000, 1'700'000'000'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Write(std::string(c.name) + ".txt", "first words");
    localFilesSetMtimeNs(p, c.first_ns);
    ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
    ASSERT_EQ(Stored(p)->Text, "first words");
    Write(std::string(c.name) + ".txt", "other words");
    localFilesSetMtimeNs(p, c.second_ns);
    ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
    EXPECT_EQ(Stored(p)->Text, "other words");
  }

  // A copy written without a state (or with one that does not parse) is
  // read again.
  const fs::path p = Write("stateless.txt", "old words");
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  for (const char* state : {"", "size=9 mtime_ns=x"}) {
    auto stored = Stored(p);
    ASSERT_TRUE(stored.has_value());
    stored->Text = "lost words";
    if (*state == 0) {
      stored->Metadata->erase(std::string(kFileStateKey));
    } else {
      (*stored->Metadata)[std::string(kFileStateKey)] = state;
    }
    ASSERT_TRUE(ix_->Save(*stored).has_value());
    ASSERT_EQ(Stored(p)->Text, "lost words");
    ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
    EXPECT_EQ(Stored(p)->Text, "old words") << state;
  }
}

// A file state that arrives with a submission describes bytes this indexer
// never read: it is not stored.
TEST_F(LocalFilesTest, ASubmittedFileStateIsNotKept) {
  const fs::path p = Write("sent.txt", "sent words");
  document::Document doc;
  doc.URL = PathToFileURL(p.string());
  doc.Text = "sent words";
  doc.AddMetadata(std::string(kFileStateKey), nlohmann::json("size=10 mtime_ns=1 ctime_ns=1 stat_ns=9000000000000 "
                                                              "sha256=" + std::string(64, 'a')));
  ASSERT_TRUE(ix_->Add(doc).has_value());
  auto stored = Stored(p);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Metadata && stored->Metadata->contains(std::string(kFileStateKey)));
  // The file's own reading records one.
  Write("sent.txt", "read words");
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  stored = Stored(p);
  EXPECT_EQ(stored->Text, "read words");
  ASSERT_TRUE(stored->Metadata && stored->Metadata->contains(std::string(kFileStateKey)));
  EXPECT_TRUE((*stored->Metadata)[std::string(kFileStateKey)].get<std::string>().starts_with("size=10 mtime_ns="));
}

// The check of a file for changes reads the stored record's type, time,
// state and label, as the whole document has them, and nothing of its content.
TEST_F(LocalFilesTest, TheFileRecordHasWhatTheChangeCheckNeedsOnly) {
  const fs::path p = Write("page.html", "<html><head><title>Page</title></head><body><p>some words</p></body></html>");
  localFilesSetMtime(p, 1'700'000'000);
  ASSERT_TRUE(ix_->IndexFile(p.string(), 0).has_value());
  const std::string url = PathToFileURL(p.string());
  auto full = Stored(p);
  ASSERT_TRUE(full.has_value());
  auto record = ix_->getFileRecord(url, 0);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Type, document::DocType::Local);
  EXPECT_EQ(record->Updated, 1'700'000'000);
  EXPECT_EQ(record->Updated, full->Updated);
  EXPECT_EQ(record->Added, full->Added);
  EXPECT_EQ(record->Label, "Notes");
  ASSERT_TRUE(record->Metadata.has_value());
  EXPECT_EQ((*record->Metadata)[std::string(kFileStateKey)], (*full->Metadata)[std::string(kFileStateKey)]);
  EXPECT_TRUE(record->Text.empty());
  EXPECT_TRUE(record->HTML.empty());
  EXPECT_FALSE(full->Text.empty());
  // An owner's lookup falls back to the shared copy, as the full lookup does.
  auto owned = ix_->getFileRecord(url, 7);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->Updated, 1'700'000'000);
  EXPECT_FALSE(ix_->getFileRecord(url + "-missing", 0).has_value());
}

TEST_F(LocalFilesTest, DeleteFileRemovesOnlyThatFilesDocument) {
  const std::vector<std::string> names = {"a b.txt", "*.txt", "OR.txt", "q\"x.txt", "a.txt", "b.txt", "x OR y.txt"};
  for (const auto& n : names) {
    Write(n, "words in " + n);
    ASSERT_TRUE(ix_->IndexFile((files_ / n).string(), 0).has_value()) << n;
  }
  for (const std::string deleted : {"a b.txt", "*.txt", "OR.txt", "q\"x.txt"}) {
    ASSERT_TRUE(ix_->DeleteFile((files_ / deleted).string()).has_value());
    EXPECT_FALSE(Stored(files_ / deleted).has_value()) << deleted;
  }
  for (const std::string kept : {"a.txt", "b.txt", "x OR y.txt"}) {
    EXPECT_TRUE(Stored(files_ / kept).has_value()) << kept;
  }
}

// A file's document stored under the URL it had before names were
// encoded goes once the file is indexed under its URL now, and with the
// file when it is deleted; names whose URL did not change keep theirs.
TEST_F(LocalFilesTest, DocumentUnderTheUnencodedURLIsReplaced) {
  const auto legacy = [&](const std::string& name) {
    document::Document d;
    d.URL = "file://" + (files_ / name).string();
    d.Type = document::DocType::Local;
    d.Text = "the old copy of " + name;
    d.Processed = true;
    ASSERT_TRUE(ix_->AddDocumentContext(CancelToken(), d, {}).has_value()) << name;
    ASSERT_TRUE(ix_->GetByURLAndUser(d.URL, 0).has_value()) << name;
  };
  legacy("it's(1).txt");
  Write("it's(1).txt", "the file as it is now");
  ASSERT_TRUE(ix_->IndexFile((files_ / "it's(1).txt").string(), 0).has_value());
  EXPECT_FALSE(ix_->GetByURLAndUser("file://" + (files_ / "it's(1).txt").string(), 0).has_value());
  auto now = Stored(files_ / "it's(1).txt");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Text, "the file as it is now");
  EXPECT_EQ(now->URL, "file://" + (files_ / "it%27s%281%29.txt").string());

  legacy("gone!.txt");
  ASSERT_TRUE(ix_->DeleteFile((files_ / "gone!.txt").string()).has_value());
  EXPECT_FALSE(ix_->GetByURLAndUser("file://" + (files_ / "gone!.txt").string(), 0).has_value());

  Write("plain.txt", "a plain name");
  ASSERT_TRUE(ix_->IndexFile((files_ / "plain.txt").string(), 0).has_value());
  ASSERT_TRUE(ix_->DropLegacyFileDocument((files_ / "plain.txt").string()).has_value());
  EXPECT_TRUE(Stored(files_ / "plain.txt").has_value());
}

TEST_F(LocalFilesTest, WalkSkipsHiddenAndToolDirectoriesUnlessHiddenIncluded) {
  Write("top.txt", "t");
  Write("sub/inner.md", "i");
  Write(".hidden/h.txt", "h");
  Write("node_modules/m.txt", "m");
  Write(".dotfile.txt", "d");
  struct Case {
    bool include_hidden;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, {"sub/inner.md", "top.txt"}},
      {true, {".dotfile.txt", ".hidden/h.txt", "node_modules/m.txt", "sub/inner.md", "top.txt"}},
  };
  for (const auto& c : cases) {
    config::Directory d;
    d.path = files_.string();
    d.include_hidden = c.include_hidden;
    std::vector<std::string> seen;
    auto counts = ix_->walkDirectoryFiles(files_.string(), d, [&](const std::string& path, std::uint64_t owner) {
      EXPECT_EQ(owner, 0u);
      seen.push_back(fs::path(path).lexically_relative(files_).string());
      return path.ends_with(".txt");
    });
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(seen, c.want) << c.include_hidden;
    EXPECT_EQ(counts->first + counts->second, c.want.size());
  }
  config::Directory d;
  d.path = (files_ / "top.txt").string();
  auto not_dir = ix_->walkDirectoryFiles(d.path, d, [](const std::string&, std::uint64_t) { return true; });
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().text(), "not a directory: " + d.path);
  d.path = (files_ / "missing").string();
  auto missing = ix_->walkDirectoryFiles(d.path, d, [](const std::string&, std::uint64_t) { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("cannot access directory: ")) << missing.error().text();
  d.user = "ghost";
  ix_->SetUserLookup([](std::string_view) -> Result<std::uint64_t> { return Fail("no such user"); });
  auto ghost = ix_->walkDirectoryFiles(files_.string(), d, [](const std::string&, std::uint64_t) { return true; });
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().text(), "user \"ghost\" not found for directory " + files_.string() + ": no such user");
}

TEST_F(LocalFilesTest, QueueKeepsTheLatestRequestPerPath) {
  FileIndexQueue q(ix_.get());
  q.EnqueueIndex("/w/a.txt", 3);
  q.EnqueueDelete("/w/a.txt");
  q.EnqueueIndex("/w/a.txt", 5);
  auto item = q.pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->op, fileIndexOp::Index);
  EXPECT_EQ(item->path, "/w/a.txt");
  EXPECT_EQ(item->owner, 5u);
  EXPECT_FALSE(q.pop().has_value());
}

TEST_F(LocalFilesTest, QueueWorkerIndexesDeletesAndLogsSensitiveFiles) {
  testenv::LogCapture log;
  Write("one.txt", "first file");
  Write("two.md", "# Second\n\nsecond file");
  const fs::path secret = Write("key.txt", "-----BEGIN RSA PRIVATE KEY-----\nabc\n");
  auto q = ix_->NewFileIndexQueue();
  q->EnqueueAll(cfg_.indexer.directories);
  CancelSource stop;
  Status result;
  std::thread worker([&] { result = q->Run(stop.token()); });
  // The queue's worker runs in its own thread; a busy machine may take long.
  const auto wait_for = [](auto pred) { return vesko::testing::Eventually(pred); };
  EXPECT_TRUE(wait_for([&] { return Stored(files_ / "one.txt").has_value() && Stored(files_ / "two.md").has_value(); }));
  EXPECT_EQ(Stored(files_ / "two.md")->Title, "Second");
  EXPECT_TRUE(wait_for([&] {
    return log.Text().find("File indexing skipped: sensitive content detected") != std::string::npos;
  }));
  EXPECT_FALSE(Stored(secret).has_value());
  q->EnqueueDelete((files_ / "one.txt").string());
  EXPECT_TRUE(wait_for([&] { return !Stored(files_ / "one.txt").has_value(); }));
  stop.Cancel();
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrCanceled));
  EXPECT_NE(log.Text().find(secret.string()), std::string::npos);
}

// Versions of one file queued one after the other, all of the same size
// and modification second: the worker indexes each, none is taken for the
// one before.
TEST_F(LocalFilesTest, QueueIndexesEveryVersionOfAQuicklyRewrittenFile) {
  auto q = ix_->NewFileIndexQueue();
  CancelSource stop;
  std::thread worker([&] { (void)q->Run(stop.token()); });
  const fs::path p = files_ / "draft.txt";
  for (int version = 0; version < 5; ++version) {
    const std::string text = "draft version " + std::to_string(version);
    Write("draft.txt", text);
    localFilesSetMtime(p, 1'700'000'000);
    q->EnqueueIndex(p.string(), 0);
    EXPECT_TRUE(vesko::testing::Eventually([&] {
      auto doc = Stored(p);
      return doc && doc->Text == text;
    })) << text;
  }
  stop.Cancel();
  worker.join();
}

// A stop is noticed between two items however many are queued, and ends
// the walk of a scan: what stays queued is found by the next scan.
TEST_F(LocalFilesTest, QueueStopsBetweenItemsAndScanStopsWalking) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) Write(name, std::string("words of ") + name);
  CancelSource stop;
  stop.Cancel();
  auto idle = ix_->NewFileIndexQueue();
  idle->EnqueueAll(cfg_.indexer.directories, stop.token());
  EXPECT_FALSE(idle->pop().has_value());

  auto q = ix_->NewFileIndexQueue();
  q->EnqueueAll(cfg_.indexer.directories);
  const Status result = q->Run(stop.token());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrCanceled));
  EXPECT_FALSE(Stored(files_ / "a.txt").has_value());
  int left = 0;
  while (q->pop()) ++left;
  EXPECT_EQ(left, 3);
}

// The scan's files are extracted on several threads and written in a few
// bounded batches; the scan's progress is logged, and the queue's length
// falls to nothing once every file is durable.
TEST_F(LocalFilesTest, QueueWritesBatchesAndLogsTheScansProgress) {
  testenv::LogCapture log;
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) Write("f" + std::to_string(i) + ".txt", "batched words " + std::to_string(i));
  Write("empty.txt", "");
  FileQueueOptions options;
  options.workers = 3;
  options.batchFiles = 5;
  options.batchDelay = std::chrono::minutes(10);  // only count and idleness close a batch here
  options.progressEvery = std::chrono::milliseconds(1);
  FileIndexQueue q(ix_.get(), options);
  q.EnqueueAll(cfg_.indexer.directories);
  EXPECT_EQ(q.Length(), kFiles + 1u);
  EXPECT_EQ(FileIndexQueue::LengthFor(ix_.get()), kFiles + 1u);
  CancelSource stop;
  std::thread worker([&] { (void)q.Run(stop.token()); });
  const auto eventually = [](auto pred) { return vesko::testing::Eventually(pred); };
  EXPECT_TRUE(eventually([&] { return log.Text().find("Local file scan complete") != std::string::npos; }))
      << log.Text();
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(Stored(files_ / ("f" + std::to_string(i) + ".txt"))) << i;
  EXPECT_EQ(q.Length(), 0u);
  EXPECT_GE(q.batchesWritten(), 3u);
  EXPECT_LE(q.batchesWritten(), 4u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("\"seen\":13,\"indexed\":12,\"unchanged\":0,\"failed\":1"), std::string::npos) << text;
  EXPECT_NE(text.find("Local file scan progress"), std::string::npos) << text;

  // The same tree again: nothing is written, every file is found unchanged.
  q.EnqueueAll(cfg_.indexer.directories);
  EXPECT_TRUE(eventually([&] {
    return log.Text().find("\"seen\":13,\"indexed\":0,\"unchanged\":12,\"failed\":1") != std::string::npos;
  })) << log.Text();
  stop.Cancel();
  worker.join();
}

TEST_F(LocalFilesTest, IndexAllIndexesEveryAdmittedFile) {
  Write("a.txt", "alpha");
  Write("deep/b.org", "* Beta\nbody");
  ix_->IndexAll(cfg_.indexer.directories);
  EXPECT_TRUE(Stored(files_ / "a.txt").has_value());
  auto org = Stored(files_ / "deep/b.org");
  ASSERT_TRUE(org.has_value());
  EXPECT_EQ(org->Label, "Notes");
}

TEST_F(LocalFilesTest, SubmittedFilesAreExtracted) {
  const std::string body =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:r><w:t>docx words here</w:t></w:r></w:p></w:body></w:document>)";
  const std::string docx = localFilesZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}});
  struct Case {
    std::string url;
    std::function<Status(document::Document&)> add;
    std::string text;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a.pdf",
       [&](document::Document& d) { return ix_->AddPDF(d, localFilesPDF("pdf words here"), {}); }, "pdf words here",
       "pdf"},
      {"https://example.com/b.docx", [&](document::Document& d) { return ix_->AddDocx(d, docx); }, "docx words here",
       "docx"},
      {"https://example.com/c.md", [&](document::Document& d) { return ix_->AddMarkdown(d, "# Title\n\nmd words here"); },
       "md words here", "markdown"},
      {"https://example.com/d.org", [&](document::Document& d) { return ix_->AddOrg(d, "* Head\norg words here"); },
       "org words here", "org"},
  };
  for (const auto& c : cases) {
    document::Document d;
    d.URL = c.url;
    auto st = c.add(d);
    ASSERT_TRUE(st.has_value()) << c.url << ": " << st.error().text();
    auto stored = ix_->GetByURLAndUser(c.url, 0);
    ASSERT_TRUE(stored.has_value()) << c.url;
    EXPECT_NE(stored->Text.find(c.text), std::string::npos) << c.url << ": " << stored->Text;
    ASSERT_TRUE(stored->Metadata.has_value()) << c.url;
    EXPECT_EQ(stored->Metadata->at("type").get<std::string>(), c.type) << c.url;
  }
  document::Document bad;
  bad.URL = "https://example.com/bad.pdf";
  EXPECT_FALSE(ix_->AddPDF(bad, "not a pdf", {}).has_value());
  EXPECT_FALSE(ix_->GetByURLAndUser(bad.URL, 0).has_value());
}

TEST_F(LocalFilesTest, ReloadKeepsTheStoredIdentity) {
  const fs::path p = Write("r.txt", "fresh text");
  document::Document stored;
  stored.URL = PathToFileURL(p.string());
  stored.Added = 42;
  stored.UserID = 7;
  stored.Label = "Kept";
  stored.AddCount = 3;
  stored.LanguageOverride = "de";
  stored.SetIgnoreSkipRules(true);
  auto doc = ix_->reloadLocalFile(CancelToken(), p.string(), stored);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->Text, "fresh text");
  EXPECT_EQ(doc->Added, 42);
  EXPECT_EQ(doc->UserID, 7u);
  EXPECT_EQ(doc->Label, "Kept");
  EXPECT_EQ(doc->AddCount, 3u);
  EXPECT_EQ(doc->LanguageOverride, "de");
  EXPECT_TRUE(doc->IgnoreSkipRules());
  EXPECT_TRUE(doc->TrustedLocalFile());
}

}  // namespace
}  // namespace vesko::server::indexer
