// Field updates applied while an index opens: every snapshot record of the
// root file gains the update records and is written again under the current
// file writer, and the root snapshot reads accordingly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/root_rewrite.h"
#include "korvi/index/brenix/test_docs.h"
#include "korvi/util/file_hooks.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// File hooks that tag every processed value with the writer's id ("id:"
// in front), so a dump shows which writer encoded what. The empty id passes
// data through, as without hooks.
std::string current_writer;

void InstallTaggingHooks() {
  korvi::util::WriterHook = [](std::string_view) -> vesko::Result<korvi::util::WriterHookResult> {
    const std::string id = current_writer;
    korvi::util::WriterHookResult r;
    r.id = id;
    if (!id.empty()) r.processor = [id](std::string_view data) { return id + ":" + std::string(data); };
    return r;
  };
  korvi::util::ReaderHook = [](std::string_view id, std::string_view) -> vesko::Result<korvi::util::ReaderProcessor> {
    if (id.empty()) return korvi::util::ReaderProcessor{};
    const std::string prefix = std::string(id) + ":";
    return korvi::util::ReaderProcessor([prefix](std::string_view data) -> vesko::Result<std::string> {
      if (!data.starts_with(prefix)) return vesko::Fail("value not written by " + prefix);
      return std::string(data.substr(prefix.size()));
    });
  };
}

korvi::UpdateFieldInfo Flags(bool deleted, bool store, bool index, bool docvalues) {
  return korvi::UpdateFieldInfo{deleted, store, index, docvalues};
}

UpdatedFields Map(std::map<std::string, korvi::UpdateFieldInfo> in) {
  UpdatedFields out;
  for (auto& [k, v] : in) out[k] = std::make_shared<korvi::UpdateFieldInfo>(v);
  return out;
}

json FlagsJSON(const korvi::UpdateFieldInfo& f) {
  return {{"Deleted", f.Deleted}, {"Store", f.Store}, {"Index", f.Index}, {"DocValues", f.DocValues}};
}

// One segment bucket of a record as stored, processed values raw.
struct RawSegment {
  std::optional<std::string> fields, d, stats;
};
struct RawRecord {
  std::string writer;
  std::map<std::string, std::string> internal;
  std::vector<RawSegment> segments;
};

class UpdateFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    RegisterEventCallback("update-fields-test-no-merge", [](const Event& e) { return e.Kind != EventKind::kMergeCheck; });
    dir_ = (fs::path(tmp_.path()) / "idx").string();
    current_writer.clear();
  }
  void TearDown() override {
    korvi::util::WriterHook = nullptr;
    korvi::util::ReaderHook = nullptr;
  }

  std::unique_ptr<Brenix> NewEngine() {
    auto b = Brenix::New("", json{{"path", dir_},
                                  {"numSnapshotsToKeep", 5},
                                  {"eventCallbackName", "update-fields-test-no-merge"}},
                         nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return std::move(*b);
  }

  // Three batches, each a persisted record; the last deletes a document so
  // that records carry deleted bitmaps.
  void Build() {
    auto b = NewEngine();
    ASSERT_TRUE(b->Open().has_value());
    for (int batch = 0; batch < 3; ++batch) {
      korvi::Batch kb;
      for (int i = 0; i < 4; ++i) {
        const std::string id = std::to_string(batch * 4 + i);
        kb.Update(testing::BodyDoc(id, "alpha bravo " + id));
      }
      if (batch == 2) kb.Delete("0");
      kb.SetInternal("checkpoint", std::to_string(batch));
      ASSERT_TRUE(b->Batch(kb).has_value());
    }
    ASSERT_TRUE(b->Close().has_value());
  }

  std::string RootPath() const { return dir_ + "/" + std::string(kRootFileName); }

  // Every record of the root file, newest first, read without the hooks.
  std::vector<RawRecord> Dump() {
    SkornOptions o;
    o.file_hooks = false;
    auto store = RootSkornImpl::Open(RootPath(), 0600, o);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    std::vector<RawRecord> out;
    if (!store) return out;
    auto viewed = (*store)->View([&](SkornTxImpl& tx) -> vesko::Status {
      auto s = tx.Bucket("s");
      if (!s) return vesko::Ok();
      auto c = s->Cursor();
      for (auto e = c.Last(); e; e = c.Prev()) {
        auto rec = s->GetBucket(e->key);
        if (!rec) continue;
        RawRecord r;
        if (auto m = rec->GetBucket("m")) r.writer = m->Get("fileWriterID", nullptr).value().value_or("<none>");
        auto rc = rec->Cursor();
        for (auto k = rc.First(); k; k = rc.Next()) {
          if (k->key == "m") continue;
          auto sub = rec->GetBucket(k->key);
          if (!sub) continue;
          if (k->key == "i") {
            (void)sub->ForEach(
                [&](std::string_view key, std::optional<std::string_view> v) -> vesko::Status {
                  if (v) r.internal[std::string(key)] = std::string(*v);
                  return vesko::Ok();
                },
                nullptr);
            continue;
          }
          RawSegment seg;
          seg.fields = sub->Get("fields", nullptr).value();
          seg.d = sub->Get("d", nullptr).value();
          seg.stats = sub->Get("stats", nullptr).value();
          r.segments.push_back(std::move(seg));
        }
        out.push_back(std::move(r));
      }
      return vesko::Ok();
    });
    EXPECT_TRUE(viewed.has_value());
    (void)(*store)->Close();
    return out;
  }

  // Changes the root file directly, hooks off.
  void Craft(const std::function<void(SkornTxImpl&)>& change) {
    SkornOptions o;
    o.file_hooks = false;
    auto store = RootSkornImpl::Open(RootPath(), 0600, o);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Update([&](SkornTxImpl& tx) -> vesko::Status {
                          change(tx);
                          return vesko::Ok();
                        })
                    .has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }

  vesko::testing::TempDir tmp_;
  std::string dir_;
};

// "w2:" + text, or the text without the tag when `writer` is empty.
std::string Tagged(const std::string& writer, const std::string& text) {
  return writer.empty() ? text : writer + ":" + text;
}

TEST_F(UpdateFieldsTest, EveryRecordIsRewrittenUnderTheCurrentWriter) {
  InstallTaggingHooks();
  struct Case {
    const char* name;
    UpdatedFields changes;
    json want_fields;
  };
  const Case cases[] = {
      {"one field", Map({{"body", Flags(false, true, false, false)}}),
       json{{"body", FlagsJSON(Flags(false, true, false, false))}}},
      // An empty map still rewrites every record, and changes no flag.
      {"no field", UpdatedFields{}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    current_writer = "w1";
    Build();
    const auto before = Dump();
    ASSERT_GE(before.size(), 3u);
    for (const auto& r : before) EXPECT_EQ(r.writer, "w1");

    current_writer = "w2";
    auto b = NewEngine();
    ASSERT_TRUE(b->OpenMeta().has_value());
    ASSERT_TRUE(b->UpdateFields(c.changes, "").has_value());
    ASSERT_TRUE(b->Close().has_value());

    const auto after = Dump();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(i);
      const RawRecord& r = after[i];
      EXPECT_EQ(r.writer, "w2");
      ASSERT_EQ(r.internal.size(), before[i].internal.size());
      for (const auto& [k, v] : before[i].internal) {
        ASSERT_TRUE(v.starts_with("w1:"));
        EXPECT_EQ(r.internal.at(k), "w2:" + v.substr(3)) << k;
      }
      ASSERT_EQ(r.segments.size(), before[i].segments.size());
      for (std::size_t s = 0; s < r.segments.size(); ++s) {
        const RawSegment& got = r.segments[s];
        const RawSegment& was = before[i].segments[s];
        ASSERT_TRUE(got.fields.has_value());
        EXPECT_EQ(*got.fields, Tagged("w2", c.want_fields.dump()));
        ASSERT_EQ(got.d.has_value(), was.d.has_value());
        if (got.d) {
          EXPECT_EQ(*got.d, "w2:" + was.d->substr(3));
        }
        ASSERT_EQ(got.stats.has_value(), was.stats.has_value());
        if (got.stats) {
          EXPECT_EQ(*got.stats, "w2:" + was.stats->substr(3));
        }
      }
    }
    // The rewritten file loads under the current writer.
    auto again = NewEngine();
    ASSERT_TRUE(again->Open().has_value());
    auto r = again->Reader();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->DocCount().value(), 11u);
    EXPECT_EQ((*r)->GetInternal("checkpoint").value(), "2");
    ASSERT_TRUE((*r)->Close().has_value());
    ASSERT_TRUE(again->Close().has_value());
  }
}

// A field updated first for its stored values and then for its terms ends
// with both, in the file, in memory, and after a reopen; the mapping given
// is kept as "_mapping" beside the records.
TEST_F(UpdateFieldsTest, UpdatesAccumulateInFileAndMemory) {
  Build();
  auto b = NewEngine();
  ASSERT_TRUE(b->OpenMeta().has_value());
  ASSERT_TRUE(b->UpdateFields(Map({{"body", Flags(false, true, false, false)}}), "").has_value());
  ASSERT_TRUE(b->UpdateFields(Map({{"body", Flags(false, false, true, true)}}), R"({"m":2})").has_value());
  const json both = FlagsJSON(Flags(false, true, true, true));
  auto check_memory = [&](Brenix& engine) {
    SnapshotRef root(engine.CurrentSnapshot());
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->GetUpdatedFields());
    EXPECT_EQ(FlagsJSON(*root->GetUpdatedFields()->at("body")), both);
    ASSERT_FALSE(root->Segments().empty());
    for (const auto& ss : root->Segments()) {
      ASSERT_TRUE(ss->GetUpdatedFields());
      EXPECT_EQ(FlagsJSON(*ss->GetUpdatedFields()->at("body")), both);
    }
    auto r = engine.Reader();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->GetInternal("_mapping").value(), R"({"m":2})");
    // Terms are ignored, stored values too; the dictionary still lists
    // the terms the segments hold.
    auto tfr = (*r)->TermFieldReader(nullptr, "alpha", "body", true, true, true);
    ASSERT_TRUE(tfr.has_value());
    EXPECT_EQ((*tfr)->Count(), 0u);
    auto doc = (*r)->Document("5");
    ASSERT_TRUE(doc.has_value());
    ASSERT_NE(*doc, nullptr);
    int fields = 0;
    (*doc)->VisitFields([&](korvi::Field&) { ++fields; });
    EXPECT_EQ(fields, 0);
    auto dict = (*r)->FieldDict("body");
    ASSERT_TRUE(dict.has_value());
    auto first = (*dict)->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(*first, nullptr);
    ASSERT_TRUE((*dict)->Close().has_value());
    ASSERT_TRUE((*r)->Close().has_value());
  };
  check_memory(*b);
  ASSERT_TRUE(b->Open().has_value());
  check_memory(*b);
  ASSERT_TRUE(b->Close().has_value());

  for (const auto& r : Dump()) {
    EXPECT_EQ(r.internal.at("_mapping"), R"({"m":2})");
    for (const auto& s : r.segments) EXPECT_EQ(json::parse(s.fields.value()), (json{{"body", both}}));
  }
  auto reopened = NewEngine();
  ASSERT_TRUE(reopened->Open().has_value());
  check_memory(*reopened);
  ASSERT_TRUE(reopened->Close().has_value());
}

// A fault in any record, however old, rolls the whole update back: the
// root file stays byte for byte as it was and the root snapshot unchanged.
TEST_F(UpdateFieldsTest, FaultyRecordsRollTheWholeUpdateBack) {
  struct Case {
    const char* name;
    std::function<void(SkornBucketImpl& oldest)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"meta bucket missing", [](SkornBucketImpl& rec) { ASSERT_TRUE(rec.DeleteBucket("m").has_value()); },
       "meta-data bucket missing"},
      {"writer id missing",
       [](SkornBucketImpl& rec) { ASSERT_TRUE(rec.GetBucket("m")->Delete("fileWriterID").has_value()); },
       "file writer id missing in meta data"},
      {"segment key without bucket",
       [](SkornBucketImpl& rec) { ASSERT_TRUE(rec.Put(std::string("\x95", 1), "x", nullptr).has_value()); },
       "segment key, but bucket missing 95"},
      {"internal key without bucket",
       [](SkornBucketImpl& rec) {
         ASSERT_TRUE(rec.DeleteBucket("i").has_value());
         ASSERT_TRUE(rec.Put("i", "x", nullptr).has_value());
       },
       "segment key, but bucket missing 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    Build();
    // The oldest record is damaged: the newest still loads.
    Craft([&](SkornTxImpl& tx) {
      auto s = tx.Bucket("s");
      auto first = s->Cursor().First();
      c.damage(*s->GetBucket(first->key));
    });
    const auto bytes = vesko::ReadFile(RootPath());
    ASSERT_TRUE(bytes.has_value());

    auto b = NewEngine();
    ASSERT_TRUE(b->OpenMeta().has_value());
    auto st = b->UpdateFields(Map({{"body", Flags(true, false, false, false)}}), "{}");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    {
      SnapshotRef root(b->CurrentSnapshot());
      EXPECT_FALSE(root->GetUpdatedFields());
    }
    ASSERT_TRUE(b->Close().has_value());
    EXPECT_EQ(vesko::ReadFile(RootPath()).value(), *bytes);
  }
}

// The walk keeps what a record says when it is asked for nothing else:
// the form that retiring writer identities uses.
TEST_F(UpdateFieldsTest, PlainRewriteOnlyChangesTheWriter) {
  InstallTaggingHooks();
  current_writer = "w1";
  Build();
  const auto before = Dump();
  current_writer = "w3";
  SkornOptions o;
  auto store = RootSkornImpl::Open(RootPath(), 0600, o);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Update([&](SkornTxImpl& tx) { return RewriteSkornRecords(tx, RootPath(), {}); }).has_value());
  ASSERT_TRUE((*store)->Close().has_value());
  const auto after = Dump();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].writer, "w3");
    ASSERT_EQ(after[i].segments.size(), before[i].segments.size());
    for (std::size_t s = 0; s < after[i].segments.size(); ++s) {
      EXPECT_FALSE(after[i].segments[s].fields.has_value());
      ASSERT_TRUE(after[i].segments[s].stats.has_value());
      EXPECT_EQ(*after[i].segments[s].stats, "w3:" + before[i].segments[s].stats->substr(3));
    }
  }
}

// A key of the snapshot bucket that is no epoch is passed over with a note
// on standard output, without a line end; the records are still rewritten.
// (Loading refuses such a newest key, so the walk is run on the root file
// directly.)
TEST_F(UpdateFieldsTest, KeyThatIsNoEpochIsPassedOver) {
  InstallTaggingHooks();
  current_writer = "w1";
  Build();
  Craft([](SkornTxImpl& tx) { ASSERT_TRUE(tx.Bucket("s")->Put(std::string("\xff\x01", 2), "x", nullptr).has_value()); });
  current_writer = "w2";
  SkornOptions o;
  auto store = RootSkornImpl::Open(RootPath(), 0600, o);
  ASSERT_TRUE(store.has_value());
  ::testing::internal::CaptureStdout();
  auto st = (*store)->Update([&](SkornTxImpl& tx) { return RewriteSkornRecords(tx, RootPath(), {}); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_TRUE((*store)->Close().has_value());
  EXPECT_EQ(out, "unable to parse segment epoch ff01, continuing");
  const auto records = Dump();
  ASSERT_FALSE(records.empty());
  for (const RawRecord& r : records) EXPECT_EQ(r.writer, "w2");
}

// Updating is for the time before the tasks run.
TEST_F(UpdateFieldsTest, RefusedOnceOpen) {
  Build();
  auto b = NewEngine();
  ASSERT_TRUE(b->Open().has_value());
  ASSERT_TRUE(b->OpenMeta().has_value());  // nothing to do
  auto st = b->UpdateFields(Map({{"body", Flags(true, false, false, false)}}), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "fields can only be updated before the index is opened");
  ASSERT_TRUE(b->Close().has_value());
}

}  // namespace
}  // namespace brenix
