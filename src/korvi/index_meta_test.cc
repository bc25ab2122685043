/*
 * Checks the metadata record against real temporary directories, comparing raw bytes on disk with
 * literal JSON so that a change of format shows even where a round trip would hide it. Tests
 * either build a record with New and write it with Save, or seed the files by hand and call Open.
 * The hook fixture swaps process-wide hook variables and clears them afterwards, because the other
 * tests expect a body without a trailer. A recording directory takes the place of the copy target
 * and can fail on request, either when a writer is asked for or when it is closed.
 */
#include "korvi/index_meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/errors.h"
#include "korvi/util/file_hooks.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A failed read is recorded but does not stop the test; the empty string returned then also fails
// a comparison with any non-empty text.
std::string Read(const std::string& path) {
  auto r = vesko::ReadFile(path);
  EXPECT_TRUE(r.has_value()) << path;
  return r ? *r : std::string();
}

// ASSERT_TRUE leaves this helper alone, not the calling test, so after a failed write the test is
// marked failed but runs on.
void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(vesko::WriteFileAtomic(path, data, 0600).has_value());
}

// Null and empty options must give the same bytes, without "config". The third case inserts "b"
// before "a" and expects "a" first, since nlohmann::json keeps object keys sorted.
TEST(IndexMetaTest, SaveWritesCompactJSONWithPrivateModes) {
  struct Case {
    const char* name;
    json config;
    const char* want;
  };
  const Case cases[] = {
      {"no options", json(nullptr), R"({"storage":"lindel","index_type":"brenix"})"},
      {"empty options", json::object(), R"({"storage":"lindel","index_type":"brenix"})"},
      {"options", json{{"b", 1}, {"a", "x"}},
       R"({"storage":"lindel","index_type":"brenix","config":{"a":"x","b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesko::testing::TempDir tmp;
    // Neither level exists yet, so Save has to create the parent as well as the directory itself.
    const std::string dir = (fs::path(tmp.path()) / "a" / "b").string();
    // JSON null is turned into a null pointer, which keeps "no options" apart from the non-null
    // empty object of the second case.
    auto config = c.config.is_null() ? nullptr : std::make_shared<json>(c.config);
    auto meta = IndexMeta::New("brenix", "lindel", config, dir);
    ASSERT_TRUE(meta.has_value()) << meta.error().text();
    ASSERT_TRUE((*meta)->Save(dir).has_value());
    EXPECT_EQ(Read(IndexMetaPath(dir)), c.want);
    struct stat st;
    ASSERT_EQ(::stat(IndexMetaPath(dir).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing else is left beside the file.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

TEST(IndexMetaTest, SaveNeverReplacesAnExistingFile) {
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  // These bytes are not metadata at all, so the refusal has to rest on the file being there, not
  // on what it holds.
  Write(IndexMetaPath(dir), "original");
  auto meta = IndexMeta::New("brenix", "lindel", nullptr, dir);
  ASSERT_TRUE(meta.has_value());
  auto st = (*meta)->Save(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIndexPathExists));
  EXPECT_EQ(st.error().text(), "cannot create new index, path already exists");
  EXPECT_EQ(Read(IndexMetaPath(dir)), "original");

  // A regular file where the directory should be.
  const std::string file = (fs::path(dir) / "plain").string();
  Write(file, "x");
  // The record is used again after its first Save was refused: a refusal must leave it usable.
  auto st2 = (*meta)->Save(file);
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(st2.error().Is(ErrIndexPathExists));
}

TEST(IndexMetaTest, OpenReportsEachFailureByCode) {
  vesko::testing::TempDir tmp;
  const std::string base = tmp.path();
  struct Case {
    const char* name;
    const char* content;  // null: no metadata file
    bool make_dir;
    ErrorCode want;
  };
  const Case cases[] = {
      {"missing path", nullptr, false, ErrorCode::kIndexPathDoesNotExist},
      {"no metadata", nullptr, true, ErrorCode::kIndexMetaMissing},
      {"three bytes", "abc", true, ErrorCode::kIndexMetaCorrupt},
      {"id length beyond the file", "{}x\x00\x00\x00\x09", true, ErrorCode::kIndexMetaCorrupt},
      {"JSON of another shape", R"({"storage":5})", true, ErrorCode::kIndexMetaCorrupt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered subdirectories "0", "1" and so on keep one case's file out of the next case's way.
    const std::string dir = (fs::path(base) / std::to_string(n++)).string();
    if (c.make_dir) fs::create_directory(dir);
    if (c.content != nullptr) {
      std::string bytes(c.content);
      // A C string ends at its first zero byte, so `content` alone would give just "{}x". The
      // explicit length keeps 7 bytes: 3 of body, then 00 00 00 09, an id length of 9 where 3
      // bytes precede it.
      if (std::string_view(c.name) == "id length beyond the file") bytes = std::string("{}x\0\0\0\x09", 7);
      Write(IndexMetaPath(dir), bytes);
    }
    auto m = IndexMeta::Open(dir);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(ErrorCodeOf(m.error()), c.want) << m.error().text();
  }
}

// An empty "index_type" counts as no type and gets the legacy one. With no hooks installed there
// is no trailer, hence the empty reader identity.
TEST(IndexMetaTest, OpenReadsTheRecordAndDefaultsTheType) {
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  Write(IndexMetaPath(dir), R"({"storage":"lindel","index_type":"","config":{"n":3}})");
  auto m = IndexMeta::Open(dir);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ((*m)->Storage(), "lindel");
  EXPECT_EQ((*m)->IndexType(), "umbra_nix");
  EXPECT_EQ((*m)->Config()->at("n").get<double>(), 3.0);
  EXPECT_EQ((*m)->ReaderID(), "");
}

// A temporary file can replace a metadata file but cannot stand in for one: in the last case Open
// fails and leaves the temporary file where it was.
TEST(IndexMetaTest, LeftoverTemporaryFileIsAdoptedOnlyWhenItDecodes) {
  struct Case {
    const char* name;
    bool meta_present;
    const char* temp;
    const char* want_type;  // null: open fails with code 2
    bool temp_left;
  };
  const Case cases[] = {
      {"complete newer copy", true, R"({"storage":"s","index_type":"newer"})", "newer", false},
      {"torn copy", true, R"({"storage":"s","index_ty)", "older", false},
      {"empty copy", true, "", "older", false},
      {"no metadata file", false, R"({"storage":"s","index_type":"newer"})", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesko::testing::TempDir tmp;
    const std::string dir = tmp.path();
    if (c.meta_present) Write(IndexMetaPath(dir), R"({"storage":"s","index_type":"older"})");
    Write(IndexMetaTempPath(dir), c.temp);
    auto m = IndexMeta::Open(dir);
    if (c.want_type == nullptr) {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().Is(ErrIndexMetaMissing));
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().text();
      EXPECT_EQ((*m)->IndexType(), c.want_type);
      // Shows that adoption happens on disk too, not just in the returned record. Doubled braces
      // are fmt's escape for a literal brace.
      EXPECT_EQ(Read(IndexMetaPath(dir)), fmt::format(R"({{"storage":"s","index_type":"{}"}})", c.want_type));
    }
    EXPECT_EQ(fs::exists(IndexMetaTempPath(dir)), c.temp_left);
  }
}

// Hooks that store the identity "ab" with the data unchanged, and record
// what the reader hook was asked for.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::WriterHook = [](std::string_view) -> vesko::Result<util::WriterHookResult> {
      return util::WriterHookResult{"ab", [](std::string_view d) { return std::string(d); }};
    };
    util::ReaderHook = [this](std::string_view id, std::string_view context) -> vesko::Result<util::ReaderProcessor> {
      seen_ids.emplace_back(id);
      contexts.emplace_back(context);
      return util::ReaderProcessor([](std::string_view d) -> vesko::Result<std::string> { return std::string(d); });
    };
  }
  // The reader hook captures the fixture's `this`, so it must not outlive the fixture; a writer
  // hook left set would add a trailer to files whose exact bytes other tests compare.
  void TearDown() override {
    util::WriterHook = nullptr;
    util::ReaderHook = nullptr;
  }
  std::vector<std::string> seen_ids;
  std::vector<std::string> contexts;
};

TEST_F(HookTest, WriterIdentityTravelsInTheTrailer) {
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto meta = IndexMeta::New("brenix", "lindel", nullptr, dir);
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE((*meta)->Save(dir).has_value());
  // The length is given as 4 because the literal starts with a zero byte and would otherwise make
  // an empty string. The expected file is the body, "ab", then 00 00 00 02.
  const std::string want = std::string(R"({"storage":"lindel","index_type":"brenix"})") + "ab" +
                           std::string("\x00\x00\x00\x02", 4);
  EXPECT_EQ(Read(IndexMetaPath(dir)), want);

  // New has already asked the reader hook for its own reader; clearing the list leaves the ids
  // that Open asks for.
  seen_ids.clear();
  auto opened = IndexMeta::Open(dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ((*opened)->IndexType(), "brenix");
  EXPECT_EQ((*opened)->ReaderID(), "ab");
  ASSERT_EQ(seen_ids, std::vector<std::string>{"ab"});
  EXPECT_EQ(contexts.back(), IndexMetaPath(dir));
}

TEST(IndexMetaTest, UpdateWriterReplacesTheFileThroughTheTemporaryFile) {
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto config = std::make_shared<json>(json{{"k", "v"}});
  auto meta = IndexMeta::New("brenix", "lindel", config, dir);
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE((*meta)->Save(dir).has_value());
  (*config)["added"] = true;  // keys added after creation are written too
  ASSERT_TRUE((*meta)->UpdateWriter(dir).has_value());
  EXPECT_EQ(Read(IndexMetaPath(dir)),
            R"({"storage":"lindel","index_type":"brenix","config":{"added":true,"k":"v"}})");
  EXPECT_FALSE(fs::exists(IndexMetaTempPath(dir)));

  // A temporary file in the way refuses the rewrite and keeps the file.
  Write(IndexMetaTempPath(dir), "busy");
  // The file in the way was not made by this call, so the clean-up after a failure must not remove
  // it.
  auto st = (*meta)->UpdateWriter(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIndexPathExists));
  EXPECT_EQ(Read(IndexMetaTempPath(dir)), "busy");
}

// Keeps the names asked for and joins the written pieces into one string. Its writers hold a plain
// pointer back to it, so it must outlive them.
class RecordingDirectory final : public Directory {
 public:
  struct Writer final : WriteCloser {
    RecordingDirectory* dir;
    vesko::Status Write(std::string_view d) override {
      dir->data += d;
      return vesko::Ok();
    }
    vesko::Status Close() override {
      // Fails after the data was accepted, as a full disk may: a copy counts as done once Close
      // succeeds.
      if (dir->fail_close) return vesko::Fail("disk full");
      return vesko::Ok();
    }
  };
  vesko::Result<std::unique_ptr<WriteCloser>> GetWriter(std::string_view path) override {
    // Recorded before the refusal, so a refused request leaves its name as well.
    names.emplace_back(path);
    if (refuse) return vesko::Fail("read-only target");
    auto w = std::make_unique<Writer>();
    w->dir = this;
    return std::unique_ptr<WriteCloser>(std::move(w));
  }
  std::vector<std::string> names;
  std::string data;
  bool fail_close = false;
  bool refuse = false;
};

TEST(IndexMetaTest, CopyToReportsWriterAndCloseFailures) {
  vesko::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto meta = IndexMeta::New("brenix", "lindel", nullptr, dir);
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE((*meta)->Save(dir).has_value());

  RecordingDirectory ok;
  ASSERT_TRUE((*meta)->CopyTo(dir, ok).has_value());
  EXPECT_EQ(ok.names, std::vector<std::string>{"index_meta.json"});
  EXPECT_EQ(ok.data, Read(IndexMetaPath(dir)));

  RecordingDirectory refusing;
  refusing.refuse = true;
  auto st = (*meta)->CopyTo(dir, refusing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid writer for file: index_meta.json, err: read-only target");

  RecordingDirectory failing_close;
  failing_close.fail_close = true;
  auto st2 = (*meta)->CopyTo(dir, failing_close);
  ASSERT_FALSE(st2.has_value());
  EXPECT_NE(st2.error().text().find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace korvi
