#include "config/drafts.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_env.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;

class DraftsTest : public ::testing::Test {
 protected:
  DraftsTest() {
    data_ = env_.root() / "data";
    main_ = env_.Write("config.yml", "app:\n  directory: " + data_.string() + "\ncrawler:\n  timeout: 10\n");
    auto st = Load(main_.string(), {}, config_);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  IsolatedEnv env_;
  fs::path data_;
  fs::path main_;
  Config config_;
};

TEST_F(DraftsTest, EditErrors) {
  const std::vector<SettingEdit> edits = {
      {"no.such", "set", "1"},
      {"no.such", "set", "1"},
      {"server.database", "set", "\"x.db\""},
      {"crawler.timeout", "set", "10"},
      {"app.title", "set", ""},
      {"app.subtitle", "set", "\"a\" \"b\""},
      {"app.search_url", "set", "null"},
      {"app.title", "set", "\"again\""},
      {"app.color_scheme", "reset", "\"dark\""},
      {"app.snippet_length", "update", "1"},
      {"sensitive_content_patterns", "set", "{\"Mine\":\"x\"}"},
      {"semantic_search.api_key", "set", "{\"action\":\"keep\"}"},
  };
  const Draft d = PrepareDraft(config_, edits, {});
  ASSERT_FALSE(d.candidate.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : d.errors) got.emplace_back(e.code, e.message);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"unknown_field", "This setting is not available for editing."},
      {"unknown_field", "This setting is not available for editing."},
      {"read_only", "Manage this setting in the main configuration."},
      {"locked", "This setting is controlled by an authoritative source."},
      {"invalid_value", "Supply one valid JSON value."},
      {"invalid_value", "Supply one valid JSON value."},
      {"invalid_value", "Must be a string."},
      {"duplicate", "Specify each setting only once."},
      {"invalid_action", "Reset must not include a value."},
      {"invalid_action", "Use set or reset for this setting."},
      {"invalid_value", "Use nonblank lowercase names of at most 128 characters without control characters."},
      {"invalid_secret",
       "use Keep with a current reference, Replace with a value, or Clear; kept credentials must retain their "
       "destination and name"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(d.errors[2].path, "server.database");
}

TEST_F(DraftsTest, AcceptedDraftAndDirectories) {
  const Draft ok = PrepareDraft(config_, {{"app.title", "set", "\"Mine\""}, {"app.subtitle", "reset", ""}}, {});
  ASSERT_TRUE(ok.candidate.has_value()) << (ok.errors.empty() ? "" : ok.errors[0].Text());
  EXPECT_EQ(ok.candidate->app.title, "Mine");
  EXPECT_EQ(ok.candidate->Source("app.title").kind, "web");
  EXPECT_EQ(config_.app.title, "Vesko");

  const Draft dirs = PrepareDraft(
      config_, {{"indexer.directories", "set", "[{\"path\":\"/srv/docs\"},{\"path\":\"relative/docs\"}]"}}, {});
  ASSERT_FALSE(dirs.candidate.has_value());
  bool found = false;
  for (const auto& e : dirs.errors) {
    if (e.path == "indexer.directories" &&
        e.message == "Directory 2: Use an absolute server directory path or a ~/ path.") {
      found = true;
    }
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(dirs.errors.size());

  const Draft checked = PrepareDraft(config_, {}, {[](const Config&) {
                                       return std::vector<FieldError>{{"app.title", "custom", "no"}};
                                     }});
  ASSERT_EQ(checked.errors.size(), 1u);
  EXPECT_EQ(checked.errors[0].code, "custom");

  const Draft unloaded = PrepareDraft(Config{}, {}, {});
  ASSERT_EQ(unloaded.errors.size(), 1u);
  EXPECT_EQ(unloaded.errors[0].code, "unavailable");
}

TEST_F(DraftsTest, States) {
  config_.semantic_search.api_key = "sk";
  const auto states = FieldStates(config_, {});
  bool saw_key = false, saw_timeout = false;
  for (const auto& s : states) {
    if (s.path == "semantic_search.api_key") {
      saw_key = true;
      EXPECT_TRUE(s.editable);
      EXPECT_TRUE(s.secret_present);
      EXPECT_EQ(ToJSON(s.value), "{\"action\":\"keep\"}");
    }
    if (s.path == "crawler.timeout") {
      saw_timeout = true;
      EXPECT_FALSE(s.editable);
      EXPECT_EQ(s.reason, "Set by file: " + main_.string());
      EXPECT_EQ(ToJSON(s.value), "10");
    }
  }
  EXPECT_TRUE(saw_key);
  EXPECT_TRUE(saw_timeout);
}

}  // namespace
}  // namespace vesko::config
