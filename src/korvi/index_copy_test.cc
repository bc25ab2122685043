// Copies of an index on disk taken while writers and the merger run, seen
// through the index object: the copy opens as an index of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/copy.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testenv::Article;

// id -> stored body of every live document the reader sees.
std::map<std::string, std::string> StoredBodies(korvi::IndexReader& r) {
  std::map<std::string, std::string> out;
  auto it = r.DocIDReaderAll();
  EXPECT_TRUE(it.has_value());
  for (;;) {
    auto id = (*it)->Next();
    // An error ends the walk just like the empty id after the last document, so callers also check
    // the size or content of the map.
    if (!id || id->empty()) break;
    auto ext = r.ExternalID(*id);
    if (!ext) continue;
    auto doc = r.Document(*ext);
    // A document that is missing or has no body field is still listed, with an empty body, so
    // comparing bodies exposes it.
    std::string body;
    if (doc && *doc) {
      (*doc)->VisitFields([&](korvi::Field& f) {
        if (f.Name() == "body") body.assign(f.Value());
      });
    }
    out[*ext] = body;
  }
  return out;
}

// Opens a new reader on each call, so the result shows the index as it is at that moment.
std::map<std::string, std::string> IndexBodies(IndexImpl& index) {
  auto backend = index.Advanced();
  EXPECT_TRUE(backend.has_value());
  auto r = (*backend)->Reader();
  EXPECT_TRUE(r.has_value());
  auto out = StoredBodies(**r);
  (void)(*r)->Close();
  return out;
}

// A destination that accepts every write and keeps nothing. No call on it fails, so a refused copy
// cannot stem from a write error.
class MemoryRootDirectory final : public korvi::Directory {
 public:
  class Sink final : public korvi::WriteCloser {
   public:
    vesko::Status Write(std::string_view) override { return vesko::Ok(); }
    vesko::Status Close() override { return vesko::Ok(); }
  };
  vesko::Result<std::unique_ptr<korvi::WriteCloser>> GetWriter(std::string_view) override {
    return std::unique_ptr<korvi::WriteCloser>(new Sink);
  }
};

// Takes two copies under load, one through the back end's copy reader and one through the index,
// then opens both. The first must equal its snapshot exactly; the second is checked by bounds, as
// writers go on around it.
TEST(IndexCopyTest, CopyWhileWritersAndMergerRunOpensWithThePinnedDocuments) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        auto b = index.NewBatch();
        for (int k = 0; k < 3; ++k) {
          // Thread, round and slot make each id unique, such as w2-5-0, so no document replaces
          // another and counts of ids can be compared with written.
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i) + "-" + std::to_string(k);
          EXPECT_TRUE(b->Index(id, testenv::ArticleValue(Article{id, "t", "body of " + id, "news", i % 30, 1})));
        }
        if (!index.Batch(*b)) return;
        // Counted only after the batch succeeded, so at any moment written is a lower bound on the
        // documents in the index.
        written += 3;
      }
    });
  }
  // Sixty documents are twenty batches; waiting for them ensures that the copies start with
  // content while the writers are still busy.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return written.load() >= 60; }));

  // The back end's copy reader: its snapshot says what the copy must hold.
  auto* engine = dynamic_cast<brenix::Brenix*>(index.Advanced().value());
  ASSERT_NE(engine, nullptr);
  auto reader = engine->CopyReader();
  ASSERT_TRUE(reader);
  std::map<std::string, std::string> pinned;
  {
    // Reads the snapshot the copy reader holds, before CopyTo uses it. Batches arriving in between
    // change neither, which is what allows the exact comparison later. The cast relies on the
    // engine returning a SnapshotCopyReader.
    auto r = static_cast<brenix::SnapshotCopyReader&>(*reader).PinnedReader();
    ASSERT_TRUE(r);
    pinned = StoredBodies(*r);
    (void)r->Close();
  }
  ASSERT_GE(pinned.size(), 60u);
  const std::string copy_a = (fs::path(tmp.path()) / "copy-a").string();
  brenix::LocalDirectory dest_a(copy_a);
  auto st = reader->CopyTo(dest_a);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(reader->CloseCopyReader());
  // The copy reader works below the index object and leaves out the metadata file, so it is added
  // by hand. copy_file throws if the target already exists.
  fs::copy_file(fs::path(dir) / "index_meta.json", fs::path(copy_a) / "index_meta.json");

  // And through the index object, metadata file included.
  const std::string copy_b = (fs::path(tmp.path()) / "copy-b").string();
  brenix::LocalDirectory dest_b(copy_b);
  // Read before the copy starts: these documents were already acknowledged and must be in it,
  // while later ones may or may not be.
  const int before_b = written.load();
  auto st_b = index.CopyTo(dest_b);
  ASSERT_TRUE(st_b) << st_b.error().text();

  MemoryRootDirectory bad;
  auto refused = index.CopyTo(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "error copying index data: invalid root.skorn file found");

  // The writers must have ended before the live index is counted, or written could move between
  // the two reads.
  stop = true;
  for (auto& t : writers) t.join();

  auto opened_a = OpenIndexUsing(copy_a, json(nullptr));
  ASSERT_TRUE(opened_a.has_value()) << opened_a.error().text();
  const auto copied = IndexBodies(**opened_a);
  EXPECT_EQ(copied, pinned);
  // Equality with pinned would also hold if both sides lacked a body, so the text is checked
  // against the id as well.
  for (const auto& [id, body] : copied) EXPECT_EQ(body, "body of " + id) << id;
  ASSERT_TRUE((*opened_a)->Close());

  auto opened_b = OpenIndexUsing(copy_b, json(nullptr));
  ASSERT_TRUE(opened_b.has_value()) << opened_b.error().text();
  const auto copied_b = IndexBodies(**opened_b);
  EXPECT_GE(copied_b.size(), static_cast<std::size_t>(before_b));
  // Nothing is deleted and this copy began after the first snapshot, so it cannot hold fewer
  // documents.
  EXPECT_GE(copied_b.size(), copied.size());
  ASSERT_TRUE((*opened_b)->Close());

  // Every document of the copies is in the live index as it was.
  const auto live = IndexBodies(index);
  for (const auto& [id, body] : copied_b) EXPECT_EQ(live.count(id), 1u) << id;
  // Exact because ids are unique and the writers have stopped: 25 successful batches would mean 75
  // documents.
  EXPECT_EQ(live.size(), static_cast<std::size_t>(written.load()));
  ASSERT_TRUE(index.Close());
}

// writer_id is the id given to new writes, readable the ids that the reader hook accepts. The test
// changes both while hooks are installed, so either side takes mu first.
struct CopyTestIdHooks {
  std::mutex mu;
  std::string writer_id = "ab";
  std::set<std::string> readable = {"", "ab", "cd"};
};
CopyTestIdHooks& IdHooks() {
  static CopyTestIdHooks h;
  return h;
}

std::string IdScramble(std::string_view data, std::string_view id) {
  // XOR undoes itself, so one function serves writing and reading. The letter a, 0x61, becomes
  // 0x3B under ab and returns to 0x61 under ab, but reads as 0x08 under cd. Any other id, the
  // empty one included, has key 0 and leaves the bytes unchanged.
  const char key = id == "ab" ? 0x5A : id == "cd" ? 0x33 : 0;
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ key);
  return out;
}

void InstallCopyTestIdHooks() {
  brenix::dru::SetFileHooks(
      [](std::string_view) -> vesko::Result<util::WriterHookResult> {
        std::lock_guard lock(IdHooks().mu);
        const std::string id = IdHooks().writer_id;
        // The lambda holds its own copy of the id, so output begun under ab stays ab throughout
        // even if writer_id changes meanwhile.
        return util::WriterHookResult{id, [id](std::string_view d) { return IdScramble(d, id); }};
      },
      [](std::string_view id, std::string_view) -> vesko::Result<util::ReaderProcessor> {
        std::lock_guard lock(IdHooks().mu);
        // This error is what gives the reopening step its force: data still marked with a
        // withdrawn id cannot be read.
        if (!IdHooks().readable.contains(std::string(id))) return vesko::Fail("no reader for " + std::string(id));
        return util::ReaderProcessor(
            [key = std::string(id)](std::string_view d) -> vesko::Result<std::string> { return IdScramble(d, key); });
      });
}

// Writes everything under ab, switches new writes to cd, drops ab, then reopens the index with ab
// unreadable. Opening and reading all three documents then shows that neither metadata nor stored
// data still depends on ab.
TEST(IndexCopyTest, WriterIdsOfMetadataRecordsAndSegmentsRetireTogether) {
  testenv::RegisterAll();
  {
    // The hook state is static and a run ends with cd, so a repeated run in the same process needs
    // this reset.
    std::lock_guard lock(IdHooks().mu);
    IdHooks().writer_id = "ab";
    IdHooks().readable = {"", "ab", "cd"};
  }
  InstallCopyTestIdHooks();
  // A failed ASSERT returns early, and the destructor still removes the hooks. Declared ahead of
  // the directory and the indexes, it is destroyed after them, so they keep their hooks to the
  // end.
  struct Unhook {
    ~Unhook() { brenix::dru::SetFileHooks(nullptr, nullptr); }
  } unhook;
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  {
    auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    IndexImpl& index = **created;
    for (int i = 0; i < 3; ++i) {
      auto b = index.NewBatch();
      const std::string id = "doc" + std::to_string(i);
      ASSERT_TRUE(b->Index(id, testenv::ArticleValue(Article{id, "t", "body of " + id, "news", i, 1})));
      ASSERT_TRUE(index.Batch(*b));
    }
    auto ids = index.FileWriterIDsInUse();
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (std::set<std::string>{"ab"}));

    {
      std::lock_guard lock(IdHooks().mu);
      // Must come before the drop: data rewritten by it takes the current writer id, and would
      // otherwise be marked ab again.
      IdHooks().writer_id = "cd";
    }
    // An id nobody uses leaves the metadata file as it is.
    const auto meta_before = vesko::ReadFile(dir + "/index_meta.json").value();
    ASSERT_TRUE(index.DropFileWriterIDs({"zz"}));
    EXPECT_EQ(vesko::ReadFile(dir + "/index_meta.json").value(), meta_before);

    auto st = index.DropFileWriterIDs({"ab"});
    ASSERT_TRUE(st) << st.error().text();
    // The metadata file has to be rewritten too; its bytes differ because they are now scrambled
    // under cd.
    EXPECT_NE(vesko::ReadFile(dir + "/index_meta.json").value(), meta_before);
    ids = index.FileWriterIDsInUse();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::set<std::string>{"cd"}));
    ASSERT_TRUE(index.Close());
  }
  {
    std::lock_guard lock(IdHooks().mu);
    // From here a read of anything marked ab fails. The index was closed first, so the reopened
    // one has to load its data from disk through the hooks.
    IdHooks().readable = {"", "cd"};
  }
  auto reopened = OpenIndexUsing(dir, json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  const auto bodies = IndexBodies(**reopened);
  EXPECT_EQ(bodies.size(), 3u);
  for (const auto& [id, body] : bodies) EXPECT_EQ(body, "body of " + id) << id;
  ASSERT_TRUE((*reopened)->Close());
}

}  // namespace
}  // namespace korvi
