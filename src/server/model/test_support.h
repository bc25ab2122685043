// Test fixture shared by this package's tests: every test runs once on a
// fresh SQLite file and once on a fresh PostgreSQL schema.
#ifndef VESKO_SERVER_MODEL_TEST_SUPPORT_H_
#define VESKO_SERVER_MODEL_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/sql/testing/pg_server.h"
#include "server/model/db.h"

namespace vesko::server::model::testing {

// A temporary directory on a memory file system when there is one: SQLite
// syncs every commit, and the tests commit thousands of times.
class FastTempDir {
 public:
  // Falls back to TMPDIR when /dev/shm is missing or not writable, and to /tmp when TMPDIR is
  // unset or empty.
  FastTempDir() {
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = base + "/vesko-model-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
    // afterwards. On failure path_ stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~FastTempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  FastTempDir(const FastTempDir&) = delete;
  FastTempDir& operator=(const FastTempDir&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The source tree, for test data.
inline std::filesystem::path SourceDir() {
#ifdef VESKO_SOURCE_DIR
  return VESKO_SOURCE_DIR;
#else
  return vesko::testing::SourceDir();
#endif
}

inline std::string KindName(DatabaseKind k) { return k == DatabaseKind::kPostgreSQL ? "postgres" : "sqlite"; }

// Opens a store of the kind given by the test parameter and closes it after each test. A subclass
// that overrides SetUp or TearDown must call the version here, as PurgeTest does.
class StoreTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    settings_.kind = GetParam();
    if (settings_.kind == DatabaseKind::kSQLite) {
      settings_.target = (dir_ / "db.sqlite3").string();
    } else {
      auto ci = platform::sql::testing::FreshSchemaConnInfo();
      ASSERT_TRUE(ci) << ci.error().text();
      settings_.target = *ci;
    }
    // Collects each message in log_ as one line, such as "warn slow k=v", so tests can search it.
    // The lambda captures this, so the fixture must outlive the store's use of it.
    settings_.log = [this](std::string_view level, std::string_view msg,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
      std::string line = std::string(level) + " " + std::string(msg);
      for (const auto& [k, v] : fields) line += " " + k + "=" + v;
      log_.push_back(line);
    };
    // Called after the defaults are set and before the store opens, so an override can replace any
    // of them. It can also clear open_in_setup_, which is read next; db_ then stays null, and Exec
    // and QueryInt can't be used until it is set.
    AdjustSettings(settings_);
    if (open_in_setup_) {
      auto st = Init(settings_);
      ASSERT_TRUE(st) << st.error().text();
      db_ = DB();
    }
  }

  void TearDown() override {
    // The fixture gives up its own reference before the package's store is reset. The directory
    // goes later, when dir_ is destroyed with the fixture.
    db_.reset();
    ResetDB();
    // Undoes a clock set by a test, so that it doesn't leak into the next one.
    SetClockForTesting(nullptr);
  }

  virtual void AdjustSettings(Settings&) {}

  bool pg() const { return GetParam() == DatabaseKind::kPostgreSQL; }

  // Runs a statement on the open store and fails the test on error.
  std::int64_t Exec(const std::string& sql, const platform::sql::Params& params = {}) {
    auto r = db_->Exec(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    // -1 can't be mistaken for a count of affected rows.
    return r ? *r : -1;
  }
  std::int64_t QueryInt(const std::string& sql, const platform::sql::Params& params = {}) {
    auto r = db_->QueryRow(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    // Gives -1 for an empty answer as well as for an error, but only the error fails the test.
    return r && *r ? (*r)->Int(0) : -1;
  }

  FastTempDir dir_;
  Settings settings_;
  std::vector<std::string> log_;
  std::shared_ptr<platform::sql::Database> db_;
  bool open_in_setup_ = true;
};

// Creates both variants of every TEST_P in the suite, with names like
// Dialects/PurgeTest.CrawlJobsInBatches/sqlite.
#define VESKO_STORE_TEST_SUITE(suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite,                                                      \
                           ::testing::Values(::vesko::server::model::DatabaseKind::kSQLite,      \
                                             ::vesko::server::model::DatabaseKind::kPostgreSQL), \
                           [](const auto& info) { return ::vesko::server::model::testing::KindName(info.param); })

}  // namespace vesko::server::model::testing

#endif  // VESKO_SERVER_MODEL_TEST_SUPPORT_H_
