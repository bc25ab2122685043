/*
 * Checks how an index is created, opened, renamed and closed, down to the error texts, the
 * metadata file and the options handed to the back end. Tests that reopen an index go through
 * SharedType, whose first call registers the "shared_memory" type, so it has to run before that
 * name is used. Engines of that type are keyed by store path and live until the program ends,
 * which lets documents outlast a Close. Each construction also logs its options and store name
 * under a mutex, and the reopen test reads the newest entries.
 */
#include "korvi/index_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/config.h"
#include "korvi/errors.h"
#include "korvi/registry/registry.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testenv::Article;
using testenv::ArticleValue;

// A back end that keeps one in-memory engine per store path for the whole
// test program, so an index can be closed and opened again without files.
// It records the options it was built with.
class SharedMemoryBackend final : public korvi::Index {
 public:
  explicit SharedMemoryBackend(std::shared_ptr<brenix::Brenix> engine) : engine_(std::move(engine)) {}
  vesko::Status Batch(korvi::Batch& batch) override { return engine_->Batch(batch); }
  // Leaves the engine open on purpose: the next wrapper built for the same path uses it again, and
  // closing it here would break reopening.
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Status Delete(std::string_view id) override { return engine_->Delete(id); }
  vesko::Status DeleteInternal(std::string_view key) override { return engine_->DeleteInternal(key); }
  // Nothing to open, because the factory in SharedType opened the engine when it first made it.
  vesko::Status Open() override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<IndexReader>> Reader() override { return engine_->Reader(); }
  vesko::Status SetInternal(std::string_view key, std::string_view value) override {
    return engine_->SetInternal(key, value);
  }
  json StatsMap() override { return engine_->StatsMap(); }
  vesko::Status Update(std::shared_ptr<korvi::Document> document) override {
    return engine_->Update(std::move(document));
  }

 private:
  // Shared with the engines map, so destroying this wrapper does not destroy the engine or its
  // documents.
  std::shared_ptr<brenix::Brenix> engine_;
};

struct SharedMemoryType {
  // Guards the three containers below. It is not recursive, and the factory takes it, so a test
  // must release it before it creates or opens another "shared_memory" index.
  std::mutex mu;
  // Keyed by the "path" option. Two indexes given the same path share one engine and so see each
  // other's documents.
  std::map<std::string, std::shared_ptr<brenix::Brenix>> engines;
  // One entry per factory call, in call order, so back() belongs to the latest create or open.
  std::vector<json> seen_options;
  std::vector<std::string> seen_store_names;
};

// Registers the type once, on the first call, through the initializer of a function-local static;
// later calls just return the same state. The state is allocated and not freed, because the
// registered factory keeps the raw pointer for the rest of the program.
SharedMemoryType& SharedType() {
  static SharedMemoryType* t = [] {
    auto* type = new SharedMemoryType();
    testenv::RegisterAll();
    auto st = registry::RegisterIndexType(
        "shared_memory",
        [type](std::string_view store, const registry::Config& options,
               AnalysisQueue&) -> vesko::Result<std::unique_ptr<korvi::Index>> {
          std::lock_guard lock(type->mu);
          // Logged before the engine is looked up, so the options of a call are on record even if
          // making the engine then fails.
          type->seen_options.push_back(options);
          type->seen_store_names.emplace_back(store);
          const std::string key = options.value("path", std::string());
          auto& engine = type->engines[key];
          // The first request for a path builds and opens the engine, and later ones reuse it. The
          // lookup above has already inserted a null entry, so after a failed New or Open the next
          // request tries again.
          if (!engine) {
            VESKO_ASSIGN_OR_RETURN(auto made, brenix::Brenix::New(store, json{{"path", ""}}, nullptr));
            VESKO_RETURN_IF_ERROR(made->Open());
            engine = std::move(made);
          }
          return std::unique_ptr<korvi::Index>(std::make_unique<SharedMemoryBackend>(engine));
        });
    EXPECT_TRUE(st.has_value());
    return type;
  }();
  return *t;
}

// Discards the value and keeps the outcome, so calls with different result types fit into one
// table of statuses.
template <class T>
vesko::Status Drop(vesko::Result<T> r) {
  if (!r) return vesko::Fail(std::move(r).error());
  return vesko::Ok();
}

std::string ReadText(const std::string& path) {
  // A failed read of whatever cause becomes a marker text, so a comparison fails with a readable
  // message instead of dereferencing an empty result.
  auto r = vesko::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

TEST(IndexImplTest, CreateInMemoryWritesNothing) {
  testenv::RegisterAll();
  auto options = std::make_shared<json>(json{{"unsafe_batch", true}});
  auto mapping = testenv::ArticleMapping();
  // Taken before the index exists, so the comparison with the stored "_mapping" below uses text
  // that creation had no part in.
  const std::string mapping_json = mapping->ToJSON();
  auto index = NewIndexUsing("", mapping, "brenix", "lindel", options);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  // Creation writes into the caller's own options object: "path" joins the key that was passed in.
  EXPECT_EQ(*options, (json{{"unsafe_batch", true}, {"path", ""}}));
  EXPECT_FALSE(fs::exists("index_meta.json"));
  EXPECT_EQ((*index)->GetInternal("_mapping").value(), mapping_json);
  EXPECT_EQ((*index)->Name(), "");
  EXPECT_TRUE((*index)->IsOpen());
  ASSERT_TRUE((*index)->Close().has_value());
}

TEST(IndexImplTest, CreateFailuresWriteNothingOrKeepWhatIsThere) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  // Not created here. Two separate failures below use this path, and each must leave it absent,
  // which shows that they are found before the directory is made.
  const std::string fresh = (fs::path(tmp.path()) / "fresh").string();

  auto no_store = NewIndexUsing(fresh, testenv::ArticleMapping(), "brenix", "", nullptr);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().text(), "korvi not configured for file based indexing");
  EXPECT_FALSE(fs::exists(fresh));

  auto unknown = NewIndexUsing("", testenv::ArticleMapping(), "no_such_type", "lindel", nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownIndexType));

  const std::string taken = tmp.path();
  // The directory itself may exist already; it is the metadata file in it that makes creation
  // fail. Its content is deliberately not a valid record, so the later comparison would reveal a
  // rewrite.
  ASSERT_TRUE(vesko::WriteFileAtomic(IndexMetaPath(taken), "keep me", 0600).has_value());
  auto exists = NewIndexUsing(taken, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().text(), "cannot create new index, path already exists");
  EXPECT_EQ(ReadText(IndexMetaPath(taken)), "keep me");

  auto bad_mapping = testenv::ArticleMapping();
  bad_mapping->DefaultAnalyzer = "no_such_analyzer";
  auto invalid = NewIndexUsing(fresh, bad_mapping, "brenix", "lindel", nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(IndexImplTest, OpenFailuresByCode) {
  auto& shared = SharedType();
  (void)shared;
  vesko::testing::TempDir tmp;
  struct Case {
    const char* name;
    const char* meta;  // null: no file; "-": no directory
    ErrorCode want;
  };
  const Case cases[] = {
      {"no directory", "-", ErrorCode::kIndexPathDoesNotExist},
      {"no metadata", nullptr, ErrorCode::kIndexMetaMissing},
      {"garbage", "garbage!", ErrorCode::kIndexMetaCorrupt},
      {"unknown type", R"({"storage":"lindel","index_type":"no_such_type"})", ErrorCode::kUnknownIndexType},
      {"legacy type", R"({"storage":"lindel","index_type":""})", ErrorCode::kUnknownIndexType},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own directory name, "0", "1" and so on, so no case sees
    // files left by an earlier one.
    const std::string dir = (fs::path(tmp.path()) / std::to_string(n++)).string();
    // Three states come from one field: "-" makes no directory, null makes an empty one, and other
    // text makes a directory with that text as metadata. For "garbage!", which is not JSON, the
    // last four bytes "age!" read as a trailer length of 1634166049, far more than the 4 bytes
    // before them, so the record is corrupt.
    if (c.meta == nullptr || std::string_view(c.meta) != "-") fs::create_directory(dir);
    if (c.meta != nullptr && std::string_view(c.meta) != "-") {
      ASSERT_TRUE(vesko::WriteFileAtomic(IndexMetaPath(dir), c.meta, 0600).has_value());
    }
    auto index = OpenIndexUsing(dir, json(nullptr));
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(ErrorCodeOf(index.error()), c.want) << index.error().text();
  }
}

TEST(IndexImplTest, CreateCloseReopenKeepsDocumentsInternalsAndMapping) {
  auto& shared = SharedType();
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  auto options = std::make_shared<json>(json{{"stored", "from creation"}});
  auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "shared_memory", "lindel", options);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // The file holds the options as they were when it was saved. The three keys checked next were
  // added to the shared options object afterwards and are not in it.
  EXPECT_EQ(ReadText(IndexMetaPath(dir)),
            R"({"storage":"lindel","index_type":"shared_memory","config":{"stored":"from creation"}})");
  const std::string store = dir + "/store";
  EXPECT_EQ(*options, (json{{"stored", "from creation"},
                            {"create_if_missing", true},
                            {"error_if_exists", true},
                            {"path", store}}));
  ASSERT_TRUE((*created)->Index("a", ArticleValue(Article{"a", "Title A", "alpha body", "x", 1, 1})).has_value());
  ASSERT_TRUE((*created)->SetInternal("k", "v").has_value());
  ASSERT_TRUE((*created)->Close().has_value());

  // Repeats the key "stored" with another value to show which side wins: the runtime value
  // replaces the one saved in the metadata, and new keys such as "extra" are added.
  auto reopened = OpenIndexUsing(dir, json{{"stored", "from runtime"}, {"extra", 5}});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  {
    // Held just for this block. The open with "elsewhere" further down runs the factory, which
    // locks the same mutex and would deadlock.
    std::lock_guard lock(shared.mu);
    const json& seen = shared.seen_options.back();
    EXPECT_EQ(seen, (json{{"stored", "from runtime"},
                          {"extra", 5},
                          {"create_if_missing", false},
                          {"error_if_exists", false},
                          {"path", store}}));
    EXPECT_EQ(shared.seen_store_names.back(), "lindel");
  }
  auto& index = **reopened;
  EXPECT_EQ(index.DocCount().value(), 1u);
  EXPECT_EQ(index.GetInternal("k").value(), "v");
  EXPECT_EQ(index.Mapping()->ToJSON(), testenv::ArticleMapping()->ToJSON());
  auto doc = index.Document("a");
  ASSERT_TRUE(doc.has_value());
  // A successful result may still carry a null document, so the pointer is checked apart from the
  // status.
  ASSERT_NE(*doc, nullptr);
  EXPECT_EQ((*doc)->ID(), "a");

  // A runtime "path" replaces the computed store path.
  ASSERT_TRUE(index.Close().has_value());
  auto moved = OpenIndexUsing(dir, json{{"path", "elsewhere"}});
  ASSERT_FALSE(moved.has_value());  // a fresh engine holds no mapping
  EXPECT_NE(moved.error().text().find("error parsing mapping JSON: "), std::string::npos);
  // Taken after the last open of this test, for the same reason as the scoped lock above.
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.seen_options.back().at("path"), "elsewhere");
}

TEST(IndexImplTest, UpdatedMappingIsCheckedBeforeAnythingOpens) {
  SharedType();
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  // Leaves a valid index on disk, so the opens below get past the metadata and fail on the option
  // itself.
  auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "shared_memory", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_TRUE((*created)->Close().has_value());
  struct Case {
    json value;
    std::string want_prefix;
  };
  // The cases go one step further each time: wrong JSON type, empty text, text that does not
  // parse, and a valid mapping. The last passes the checks on the value and fails because this
  // back end cannot update its mapping.
  const Case cases[] = {
      {json(5), "updated_mapping not of type string"},
      {json(""), "updated_mapping is empty"},
      {json("{not json"), "error parsing updated_mapping into JSON: "},
      {json(testenv::ArticleMapping()->ToJSON()), "updated mapping present for unupdatable index"},
  };
  for (const auto& c : cases) {
    auto index = OpenIndexUsing(dir, json{{"updated_mapping", c.value}});
    ASSERT_FALSE(index.has_value());
    // Compares just the beginning, since the parser's own message can follow. substr shortens to
    // what is there, so a shorter error text gives a mismatch, not an exception.
    EXPECT_EQ(index.error().text().substr(0, c.want_prefix.size()), c.want_prefix) << index.error().text();
  }
  // The loop has already asserted that this input fails, so the error is read directly. The
  // rejected mapping must be quoted in full after the parser's message.
  auto bad = OpenIndexUsing(dir, json{{"updated_mapping", "{not json"}});
  EXPECT_NE(bad.error().text().find("\nmapping contents:\n{not json"), std::string::npos);
}

TEST(IndexImplTest, ClosedIndexAndEmptyIds) {
  auto index = testenv::NewMemoryIndex();
  index->SetName("closing");
  const auto doc = ArticleValue(Article{"a", "t", "b", "c", 1, 1});
  struct Case {
    const char* name;
    std::function<vesko::Status()> op;
  };
  // Kept as callables, unlike the table of statuses below, because the same calls run twice: on
  // the open index and again after Close.
  const std::vector<Case> empty_ids = {
      {"index", [&] { return index->Index("", doc); }},
      {"delete", [&] { return index->Delete(""); }},
  };
  for (const auto& c : empty_ids) EXPECT_TRUE(c.op().error().Is(ErrEmptyID)) << c.name;

  // Searching with the quotes matches the whole name in the JSON text and not a part of a longer
  // one.
  EXPECT_NE(Stats().String().find("\"closing\""), std::string::npos);
  ASSERT_TRUE(index->Close().has_value());
  EXPECT_TRUE(index->Close().has_value());  // a second close changes nothing
  EXPECT_EQ(Stats().String().find("\"closing\""), std::string::npos);
  EXPECT_EQ(index->Name(), "closing");

  // The id check comes before the closed check, so an empty id gives the same error on a closed
  // index as on an open one.
  for (const auto& c : empty_ids) EXPECT_TRUE(c.op().error().Is(ErrEmptyID)) << c.name;
  auto batch = index->NewBatch();
  // The calls run while this list is being built, and the loop below merely inspects the stored
  // outcomes. The empty batch is refused too, so having no work to do does not hide the closed
  // state.
  const std::vector<std::pair<const char*, vesko::Status>> closed = {
      {"index", index->Index("a", doc)},
      {"delete", index->Delete("a")},
      {"batch", index->Batch(*batch)},
      {"set internal", index->SetInternal("k", "v")},
      {"delete internal", index->DeleteInternal("k")},
      {"doc count", Drop(index->DocCount())},
      {"document", Drop(index->Document("a"))},
      {"fields", Drop(index->Fields())},
      {"get internal", Drop(index->GetInternal("k"))},
      {"field dict", Drop(index->FieldDict("body"))},
  };
  for (const auto& [name, st] : closed) {
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().text(), "index is closed") << name;
  }
  auto req = NewSearchRequest(nullptr);
  auto res = index->Search(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrIndexClosed));
}

TEST(IndexImplTest, SetNameMovesTheRegistryEntry) {
  auto index = testenv::NewMemoryIndex();
  index->SetName("first-name");
  index->SetName("second-name");
  const json listed = json::parse(Stats().String());
  EXPECT_FALSE(listed.contains("first-name"));
  // Must stop the test on failure: the lookups below use operator[] on a const json, which has
  // undefined behavior for a missing key.
  ASSERT_TRUE(listed.contains("second-name"));
  EXPECT_EQ(listed["second-name"]["searches"], 0);
  EXPECT_TRUE(listed["second-name"].contains("index"));
  EXPECT_TRUE(PublishedVars()["indexes"].contains("second-name"));
  EXPECT_TRUE(PublishedVars().contains("bootDuration"));
}

TEST(IndexImplTest, FieldDictKeepsTheIndexOpenUntilClosed) {
  auto index = testenv::NewMemoryIndex();
  auto b = index->NewBatch();
  ASSERT_TRUE(b->Index("a", ArticleValue(Article{"a", "t", "b", "news", 1, 1})).has_value());
  ASSERT_TRUE(b->Index("b", ArticleValue(Article{"b", "t", "b", "sport", 2, 1})).has_value());
  ASSERT_TRUE(index->Batch(*b).has_value());

  auto dict = index->FieldDict("category");
  ASSERT_TRUE(dict.has_value()) << dict.error().text();
  std::vector<std::string> terms;
  for (;;) {
    auto e = (*dict)->Next();
    ASSERT_TRUE(e.has_value());
    // A null entry inside a successful result marks the end of the dictionary; an error would have
    // stopped the test one line earlier.
    if (*e == nullptr) break;
    terms.push_back((*e)->Term);
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"news", "sport"}));

  // Atomic because the closing thread writes it while this thread reads it. It turns true after
  // Close has returned.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(index->Close().has_value());
    closed = true;
  });
  // The close waits for the cursor; closing the cursor (on this thread)
  // releases it.
  EXPECT_FALSE(closed.load());
  ASSERT_TRUE((*dict)->Close().has_value());
  // Joining waits until Close has returned and the flag is set, so the check after it does not
  // depend on timing.
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(IndexImplTest, CapabilitiesMissingFromTheBackEnd) {
  auto index = testenv::NewMemoryIndex();
  // A destination whose writer request fails with a known text, which must reappear at the end of
  // the copy error.
  struct NoDir final : Directory {
    vesko::Result<std::unique_ptr<WriteCloser>> GetWriter(std::string_view) override {
      return vesko::Fail("unused");
    }
  } dir;
  // The segmented back end copies, but the destination refuses.
  EXPECT_EQ(index->CopyTo(dir).error().text(),
            "error copying index data: failed to create the root.skorn file, err: unused");
  EXPECT_EQ(index->TermFrequencies("body", 10, true).error().text(),
            "index reader does not support TermFrequencies");
  EXPECT_EQ(index->CentroidCardinalities("body", 10, true).error().text(),
            "index reader does not support CentroidCardinalities");
  auto ids = index->FileWriterIDsInUse();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::set<std::string>{""}));
  // Kept in memory, it has no root file to re-encode.
  EXPECT_EQ(index->DropFileWriterIDs({""}).error().text(),
            "dropping file writer ids needs an index on disk with its root file");
}

TEST(IndexImplTest, DropFileWriterIDsRewritesTheMetadataOnlyForItsOwnId) {
  SharedType();
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto index = NewIndexUsing(dir, testenv::ArticleMapping(), "shared_memory", "lindel", nullptr);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  const std::string before = ReadText(IndexMetaPath(dir));
  // An id that the metadata file does not use succeeds and leaves the file the same byte for byte.
  EXPECT_TRUE((*index)->DropFileWriterIDs({"retired"}).has_value());
  EXPECT_EQ(ReadText(IndexMetaPath(dir)), before);

  // The file's own (empty) id: the file is rewritten from the live record,
  // which now holds the keys added for the back end.
  EXPECT_FALSE((*index)->DropFileWriterIDs({""}).has_value());
  const json rewritten = json::parse(ReadText(IndexMetaPath(dir)));
  EXPECT_EQ(rewritten["config"]["path"], dir + "/store");
  // The rewrite goes through a temporary file that is renamed into place. One left behind would be
  // taken for the newer copy at the next open.
  EXPECT_FALSE(fs::exists(IndexMetaTempPath(dir)));
}

}  // namespace
}  // namespace korvi
