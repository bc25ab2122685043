#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/test_env.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsolatedEnv;

ValueSource Flag(const std::string& name) { return ValueSource::Of("flag", "--" + name); }

// Composes from an explicit file (or none) with the data directory pinned.
Result<Config> Compose(IsolatedEnv& env, std::string_view yaml, std::vector<Override> overrides = {}) {
  std::string path;
  if (!yaml.empty()) path = env.Write("etc/config.yml", yaml).string();
  auto r = LoadForInspection(path, !path.empty(), overrides);
  if (!r) return Fail(r.error());
  return std::move(r->config);
}

TEST(DefaultsTest, FreshRecordsShareNothing) {
  IsolatedEnv env;
  Config a = CreateDefaultConfig();
  Config b = CreateDefaultConfig();
  a.hotkeys.web["alt+x"] = "open_result";
  a.sensitive_content_patterns["mine"] = "x";
  EXPECT_EQ(b.hotkeys.web.size(), 10u);
  EXPECT_EQ(b.sensitive_content_patterns.size(), 6u);
  EXPECT_TRUE(b.app.redirect_on_no_results);
  EXPECT_FALSE(b.app.show_suggestions);
  EXPECT_EQ(b.semantic_search.query_prefix, "query: ");
  EXPECT_EQ(b.semantic_search.query_prefix.size(), 7u);
  EXPECT_EQ(b.app.search_url, "https://www.google.com/search?q={query}");
  EXPECT_EQ(b.semantic_search.embedding_endpoint, "http://localhost:11434/v1/embeddings");
  EXPECT_EQ(b.crawler.backend, "http");
  EXPECT_EQ(b.server.address, "127.0.0.1:4433");
  EXPECT_TRUE(b.extractors.empty());
  EXPECT_FALSE(b.rules.has_value());
  EXPECT_TRUE(b.secret_key.empty());
}

TEST(DefaultsTest, DefaultDataDirectory) {
  IsolatedEnv env;
  EXPECT_EQ(getDefaultDataDir(), (env.home() / "vesko").string());
  env.Set("APPDATA", "/roaming");
  EXPECT_EQ(getDefaultDataDir(), "/roaming/vesko");
  env.Set("LOCALAPPDATA", "/local");
  EXPECT_EQ(getDefaultDataDir(), "/local/vesko");
  EXPECT_EQ(CreateDefaultConfig().app.directory, "/local/vesko");
  env.Unset("LOCALAPPDATA");
  env.Unset("APPDATA");
  env.Unset("HOME");
  EXPECT_EQ(getDefaultDataDir(), "vesko");
}

TEST(DefaultsTest, SensitivePatternsMatchWhatTheyDescribe) {
  Config c = CreateDefaultConfig();
  struct Case {
    std::string key, text;
    bool match;
  };
  const Case cases[] = {
      {"aws_access_key", "key AKIAABCDEFGHIJKLMNOP end", true},
      {"aws_access_key", "\"AKIAABCDEFGHIJKLMNOP\"", true},
      {"aws_access_key", "xAKIAABCDEFGHIJKLMNOP", false},
      {"aws_access_key", "AKIAABCDEFGHIJKLMNOPQ", false},
      {"aws_secret_key", "AWS_SECRET = 'abcdefghijABCDEFGHIJ0123456789/+abcdefgh'", true},
      {"aws_secret_key", "aws 'short'", false},
      {"generic_private_key", "-----BEGIN RSA PRIVATE KEY-----", true},
      {"generic_private_key", "-----BEGIN PRIVATE KEY-----", true},
      {"generic_private_key", "-----BEGIN PUBLIC KEY-----", false},
      {"github_token", "ghp_abcdefghijABCDEFGHIJ0123456789abcdef", true},
      {"github_token", "ghx_abcdefghijABCDEFGHIJ0123456789abcdef", false},
      {"ssh_private_key", "-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"pgp_private_key", "-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
  };
  for (const auto& tc : cases) {
    Rule r({c.sensitive_content_patterns.at(tc.key)});
    ASSERT_TRUE(r.Compile()) << tc.key;
    EXPECT_EQ(r.Match(tc.text), tc.match) << tc.key << ": " << tc.text;
  }
}

TEST(LoadTest, NoFileGivesDefaultsAndEmptyFname) {
  IsolatedEnv env;
  auto c = Compose(env, "");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->fname, "");
  EXPECT_EQ(c->Filename(), "*Default Config*");
  EXPECT_EQ(c->app.title, "Vesko");
  EXPECT_EQ(c->Source("app.title").kind, "default");
}

TEST(LoadTest, LayerPrecedence) {
  struct Case {
    std::string name;
    bool file_mentions_title;
    std::vector<std::pair<std::string, std::string>> env;
    bool flag;
    std::string want_title;
    std::string want_source;
  };
  const Case cases[] = {
      {"file", true, {}, false, "from file", "Set by file: "},
      {"legacy per-key needs the key in the file", false, {{"MARVIK_APP__TITLE", "legacy"}}, false, "Vesko", ""},
      {"legacy per-key", true, {{"MARVIK_APP__TITLE", "legacy"}}, false, "legacy",
       "Set by environment: MARVIK_APP__TITLE"},
      {"legacy tree", false, {{"MARVIK__APP__TITLE", "tree"}}, false, "tree",
       "Set by environment: MARVIK__APP__TITLE"},
      {"vesko tree wins", true,
       {{"MARVIK_APP__TITLE", "legacy"}, {"MARVIK__APP__TITLE", "tree"}, {"VESKO__APP__TITLE", "vesko"}},
       false, "vesko", "Set by environment: VESKO__APP__TITLE"},
      {"empty vesko value", false, {{"VESKO__APP__TITLE", ""}}, false, "", "Set by environment: VESKO__APP__TITLE"},
      {"flag wins", true, {{"VESKO__APP__TITLE", "vesko"}}, true, "flagged", "Set by flag: --title"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    IsolatedEnv env;
    for (const auto& [k, v] : tc.env) env.Set(k, v);
    std::vector<Override> overrides;
    if (tc.flag) overrides.push_back({"app.title", Value("flagged"), Flag("title")});
    auto c = Compose(env, tc.file_mentions_title ? "app:\n  title: from file\n" : "server:\n  metrics: true\n",
                     overrides);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->app.title, tc.want_title);
    const ValueSource s = c->Source("app.title");
    if (tc.want_source.empty()) {
      EXPECT_EQ(s.kind, "default");
      EXPECT_FALSE(s.locked);
    } else {
      EXPECT_THAT(s.reason, ::testing::StartsWith(tc.want_source));
      EXPECT_TRUE(s.locked);
    }
  }
}

TEST(LoadTest, PortVariableRewritesTCPAddresses) {
  struct Case {
    std::string address, port, want;
  };
  const Case cases[] = {
      {"127.0.0.1:4433", "8080", "127.0.0.1:8080"},
      {"[::1]:4433", "8080", "[::1]:8080"},
      {"unix:/run/x.sock", "8080", "unix:/run/x.sock"},
      {"localhost", "9000", "localhost:9000"},
      {"127.0.0.1:4433", "", "127.0.0.1:4433"},
  };
  for (const auto& tc : cases) {
    IsolatedEnv env;
    env.Set("VESKO_PORT", tc.port);
    env.Set("MARVIK_PORT", "1111");  // hidden by VESKO_PORT, even when empty
    auto c = Compose(env, "server:\n  address: \"" + tc.address + "\"\n");
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->server.address, tc.want) << tc.address << " / " << tc.port;
  }
}

TEST(LoadTest, DataDirectoryVariables) {
  IsolatedEnv env;
  env.Set("VESKO__APP__DIRECTORY", "/from/tree");
  env.Set("VESKO_DATA_DIR", "/from/special");
  auto c = Compose(env, "");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->app.directory, "/from/special");
  EXPECT_EQ(c->Source("app.directory").name, "VESKO_DATA_DIR");

  auto f = Compose(env, "", {{"app.directory", Value("/from/flag"), Flag("directory")}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->app.directory, "/from/flag");

  // An empty VESKO_DATA_DIR changes nothing and hides MARVIK_DATA_DIR.
  env.Unset("VESKO__APP__DIRECTORY");
  env.Set("VESKO_DATA_DIR", "");
  env.Set("MARVIK_DATA_DIR", "/legacy");
  auto e = Compose(env, "");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->app.directory, (env.home() / "vesko").string());
}

TEST(LoadTest, EnvironmentValueTypes) {
  IsolatedEnv env;
  env.Set("VESKO__EXTRACTORS__X__OPTIONS__LIMIT", "10");
  env.Set("VESKO__CRAWLER__BACKEND_OPTIONS__HEADLESS", "TRUE");
  env.Set("VESKO__CRAWLER__BACKEND_OPTIONS__SCALE", "1.5");
  env.Set("VESKO__CRAWLER__BACKEND_OPTIONS__CODE", "05");
  env.Set("VESKO__APP__TITLE", "10");
  env.Set("VESKO__APP__SNIPPET_LENGTH", "120");
  env.Set("VESKO__INDEXER__LANGUAGES", "en,de");
  env.Set("VESKO__SEMANTIC_SEARCH__HEADERS__X-API-KEY", "k");
  auto c = Compose(env, "");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->extractors.at("x").options.at("limit"), Value(std::int64_t{10}));
  EXPECT_TRUE(c->extractors.at("x").enable_omitted);
  EXPECT_EQ(c->crawler.backend_options.at("headless"), Value(true));
  EXPECT_EQ(c->crawler.backend_options.at("scale"), Value(1.5));
  EXPECT_EQ(c->crawler.backend_options.at("code"), Value("05"));
  EXPECT_EQ(c->app.title, "10");
  EXPECT_EQ(c->app.snippet_length, 120);
  EXPECT_THAT(c->indexer.languages, ElementsAre("en", "de"));
  EXPECT_EQ(c->semantic_search.headers.at("x-api-key"), "k");
  EXPECT_EQ(c->Source("SEMANTIC_SEARCH.HEADERS").name, "VESKO__SEMANTIC_SEARCH__HEADERS__X-API-KEY");
  EXPECT_EQ(c->Source("extractors.x.options.limit").name, "VESKO__EXTRACTORS__X__OPTIONS__LIMIT");
}

TEST(ParseEnvValueTest, Table) {
  struct Case {
    std::string text;
    Value want;
  };
  const Case cases[] = {
      {"true", Value(true)},    {"FALSE", Value(false)}, {"10", Value(std::int64_t{10})},
      {"-7", Value(std::int64_t{-7})}, {"+5", Value("+5")},    {"05", Value("05")},
      {"1e3", Value("1e3")},    {"1.5", Value(1.5)},     {"1.50", Value("1.50")},
      {"0.1", Value(0.1)},      {"", Value("")},         {"yes", Value("yes")},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseEnvValue(tc.text), tc.want) << tc.text;
}

TEST(LoadTest, Errors) {
  struct Case {
    std::string name, yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"unknown key", "app:\n  colour: red\n", {}, "unknown configuration keys: app.colour"},
      {"unknown keys sorted", "zeta: 1\napp:\n  colour: red\n", {}, "unknown configuration keys: app.colour, zeta"},
      {"not a mapping", "- a\n- b\n", {},
       "invalid configuration YAML in {path}: the document is not a mapping of settings"},
      {"not yaml", "app: [unclosed\n", {},
       "invalid configuration YAML in {path}: line 2, column 1: end of sequence flow not found"},
      {"bad indentation", "app:\n  title: x\n bad: y\n", {},
       "invalid configuration YAML in {path}: line 3, column 2: end of map not found"},
      {"null directory", "app:\n  directory: null\n", {}, "app.directory must not be null"},
      {"empty directory", "app:\n  directory: ''\n", {}, "app.directory must not be empty"},
      {"bad value", "app:\n  snippet_length: lots\n", {}, "invalid configuration value at app.snippet_length"},
      {"bad bool", "server:\n  metrics: maybe\n", {}, "invalid configuration value at server.metrics"},
      {"whole-layer variable", "", {{"VESKO__", "x"}}, "configuration layer must be a mapping"},
      {"unknown env key", "", {{"VESKO__APP__COLOUR", "red"}}, "unknown configuration keys: app.colour"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    IsolatedEnv env;
    for (const auto& [k, v] : tc.env) env.Set(k, v);
    auto c = Compose(env, tc.yaml.empty() ? "app:\n  title: x\n" : tc.yaml);
    ASSERT_FALSE(c.has_value());
    std::string want = tc.want;
    if (const auto at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, (env.root() / "etc/config.yml").string());
    }
    EXPECT_EQ(c.error().text(), want);
  }
}

TEST(LoadTest, TUISectionIsAcceptedButIgnoredForTerminalSettings) {
  IsolatedEnv env;
  env.Set("VESKO_DATA_DIR", (env.root() / "data").string());
  const auto path = env.Write("etc/config.yml", "tui:\n  dark_theme: dracula\nhotkeys:\n  tui:\n    q: quit\n");
  Config c;
  auto st = Load(path.string(), {}, c);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(c.tui.dark_theme, "tokyonight");
  EXPECT_FALSE(c.hotkeys.tui.contains("q"));
  EXPECT_EQ(c.fname, path.string());
}

TEST(LoadTest, DecodesSectionsAndLists) {
  IsolatedEnv env;
  auto c = Compose(env, R"(
App:
  Title: Mine
  public: true
server:
  proxy_auth_header: X-User
  oauth:
    GitHub:
      client_id: id
      scopes: [read, write]
indexer:
  languages: ""
  directories:
    - path: /docs
      filetypes: [pdf, md]
      include_hidden: true
  pdf_parser:
    command: pdftotext
    timeout: "12"
crawler:
  cookies:
    - {name: a, value: b}
  headers: {X-Test: 1}
semantic_search:
  similarity_threshold: 1
  semantic_weight: "0.25"
hotkeys:
  web:
    alt+x: open_result
sensitive_content_patterns:
  mine: secret
extractors:
  Wikipedia:
    enable: false
    options: {Depth: 2}
)");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->app.title, "Mine");
  EXPECT_TRUE(c->app.public_);
  EXPECT_TRUE(c->app.user_handling);  // forced by the proxy header
  const ValueSource uh = c->Source("app.user_handling");
  EXPECT_TRUE(uh.locked);
  EXPECT_EQ(uh.derived_from, "server.proxy_auth_header");
  EXPECT_EQ(uh.reason, "Enabled by server.proxy_auth_header");
  EXPECT_THAT(c->server.oauth.at("github").scopes, ElementsAre("read", "write"));
  EXPECT_TRUE(c->indexer.languages.empty());
  ASSERT_EQ(c->indexer.directories.size(), 1u);
  EXPECT_EQ(c->indexer.directories[0].path, "/docs");
  EXPECT_THAT(c->indexer.directories[0].filetypes, ElementsAre("pdf", "md"));
  EXPECT_TRUE(c->indexer.directories[0].include_hidden);
  EXPECT_EQ(c->indexer.pdf_parser.command, "pdftotext");
  EXPECT_EQ(c->indexer.pdf_parser.timeout, 12);
  ASSERT_EQ(c->crawler.cookies.size(), 1u);
  EXPECT_EQ(c->crawler.cookies[0].value, "b");
  EXPECT_EQ(c->crawler.headers.at("x-test"), "1");
  EXPECT_EQ(c->semantic_search.similarity_threshold, 1.0);
  EXPECT_EQ(c->semantic_search.semantic_weight, 0.25);
  EXPECT_EQ(c->hotkeys.web.size(), 11u);  // merged over the defaults
  EXPECT_EQ(c->sensitive_content_patterns.size(), 7u);
  const Extractor& w = c->extractors.at("wikipedia");
  EXPECT_FALSE(w.enable);
  EXPECT_FALSE(w.enable_omitted);
  EXPECT_EQ(w.options.at("depth"), Value(std::int64_t{2}));
  EXPECT_NE(c->composition, nullptr);
}

TEST(LoadTest, LogLevelAndSearchURLNormalising) {
  IsolatedEnv env;
  auto file = Compose(env, "app:\n  log_level: ''\n  search_url: ''\n");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->app.log_level, "info");
  EXPECT_EQ(file->app.search_url, "https://www.google.com/search?q={query}");
  auto flag = Compose(env, "", {{"app.log_level", Value(""), Flag("log-level")}});
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->app.log_level, "");
}

TEST(LoadTest, HomeDirectoryExpansion) {
  IsolatedEnv env;
  auto c = Compose(env, "app:\n  directory: ~/stuff\n");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_FALSE(c->app.directory.starts_with("~"));
  EXPECT_TRUE(c->app.directory.ends_with("/stuff"));
}

TEST(LoadTest, SourceLookup) {
  IsolatedEnv env;
  auto c = Compose(env, "app:\n  log_level: warn\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Source("APP.LOG_LEVEL"), c->Source("app.log_level"));
  EXPECT_EQ(c->Source("app.log_level").kind, "file");
  Config web = *c;
  web.sources["app.title"] = ValueSource::Of("web", "/data/config.web.yml");
  const ValueSource s = web.Source("app.title");
  EXPECT_FALSE(s.locked);
  EXPECT_EQ(s.reason, "Set by web: /data/config.web.yml");
}

TEST(SourceSettingPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.log_level", "app.log_level"},
      {"semantic_search.headers.x-api-key", "semantic_search.headers"},
      {"crawler.backend_options.port", "crawler.backend_options"},
      {"server.oauth.github.client_id", "server.oauth.github.client_id"},
      {"extractors.x.options.limit", "extractors.x.options.limit"},
      {"extractors.x.enable", "extractors.x.enable"},
      {"indexer.directories", "indexer.directories"},
      {"indexer.pdf_parser.args", "indexer.pdf_parser.args"},
      {"app.nothing", "app.nothing"},
      {"hotkeys.tui.q", "hotkeys.tui"},
      {"tui.dark_theme", "tui.dark_theme"},
      {"app", ""},
      {"server.oauth.github", ""},
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(sourceSettingPath(key), want) << key;
}

TEST(ResolvePathTest, SearchList) {
  IsolatedEnv env;
  env.Set("LOCALAPPDATA", "/l");
  env.Set("XDG_CONFIG_HOME", "/x");
  env.Set("APPDATA", "/a");
  const std::string h = env.home().string();
  EXPECT_THAT(getConfigSearchPaths(h),
              ElementsAre("/l/vesko/config.yml", "/x/vesko/config.yml", "/a/vesko/config.yml",
                          h + "/.config/vesko/config.yml", "/l/marvik/config.yml", "/x/marvik/config.yml",
                          "/a/marvik/config.yml", h + "/.marvikrc", h + "/.config/marvik/config.yml"));
}

TEST(ResolvePathTest, Choosing) {
  IsolatedEnv env;
  // Nothing anywhere: no file, no error.
  auto none = ResolvePath("config.yml", false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  // The legacy rc file is found after the vesko locations.
  env.Write("home/.marvikrc", "app: {}\n");
  auto rc = ResolvePath("config.yml", false);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, (env.home() / ".marvikrc").string());

  // A directory at an earlier candidate stops the search.
  fs::create_directories(env.home() / ".config/vesko/config.yml");
  auto dir = ResolvePath("config.yml", false);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(),
            "config path " + Quote((env.home() / ".config/vesko/config.yml").string()) + " is not a regular file");

  // The working directory comes first, and the result is absolute.
  env.Write("work/config.yml", "app: {}\n");
  auto cwd = ResolvePath("config.yml", false);
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, (env.root() / "work/config.yml").string());

  auto missing = ResolvePath("/nope/config.yml", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "inspect config file: stat /nope/config.yml: no such file or directory");
  auto empty = ResolvePath("", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().text(), HasSubstr("inspect config file: "));
}

}  // namespace
}  // namespace vesko::config

namespace vesko::config {
namespace {

TEST(JSONFormsTest, ValueSourceAndDirectory) {
  EXPECT_EQ(ToJSON(ValueSource::Of("default", "")), R"({"kind":"default","locked":false,"web_selected":false})");
  ValueSource s = ValueSource::Of("flag", "--title");
  s.locked = true;
  s.reason = "Set by flag: --title";
  EXPECT_EQ(ToJSON(s),
            R"({"kind":"flag","name":"--title","locked":true,"reason":"Set by flag: --title","web_selected":false})");
  Directory d;
  d.path = "/docs";
  d.filetypes = {"pdf"};
  EXPECT_EQ(ToJSON(d),
            R"({"path":"/docs","label":"","filetypes":["pdf"],"include_hidden":false,"delete_on_remove":false,"user":""})");
}

}  // namespace
}  // namespace vesko::config
