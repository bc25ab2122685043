/*
 * Pins down the settings catalog and the rules built on it: entry order, schemas and defaults,
 * confirmation texts, JSON output, field validation and the registering of extractor settings. The
 * catalog tests build a fresh catalog and look entries up by path. The confirmation tests pass an
 * old and a new Config to an entry's describe function and compare the text. The registration
 * tests share one process-wide table, so what one test registers is still there for the next, and
 * they use different extractor names to stay apart.
 */
#include "config/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace vesko::config {
namespace {

// Linear search by path. The result refers into `catalog`, so the caller must keep that vector
// alive while using it. On a miss the test is marked failed but goes on with a static empty entry,
// so the checks that follow compare against blank fields instead of stopping.
const FieldMetadata& Entry(const std::vector<FieldMetadata>& catalog, std::string_view path) {
  for (const auto& m : catalog) {
    if (m.path == path) return m;
  }
  static const FieldMetadata kNone;
  ADD_FAILURE() << "no entry " << path;
  return kNone;
}

TEST(FieldCatalogTest, EntriesAndOrder) {
  const auto catalog = FieldCatalog();
  // The first check ties the size to the provider list and the second fixes the number: 72 + 4 * 3
  // = 84. A new fixed entry shifts the 72 used as an index here and in the confirmation test, and
  // a new provider changes the 84.
  ASSERT_EQ(catalog.size(), 72u + 4u * ProviderNames().size());
  ASSERT_EQ(catalog.size(), 84u);
  EXPECT_EQ(catalog.front().path, "app.title");
  EXPECT_EQ(catalog[71].path, "extractors");
  // The order matters: entries are compared by position, so each provider must list its four
  // settings in exactly this sequence.
  const char* keys[] = {"client_id", "client_secret", "scopes", "disable_pkce"};
  // Index of the first provider entry. It runs on through both loops: github takes 72 to 75,
  // google 76 to 79 and oidc 80 to 83, which uses up the 84 entries.
  std::size_t i = 72;
  for (const std::string provider : {"github", "google", "oidc"}) {
    for (const char* key : keys) {
      const auto& m = catalog[i++];
      EXPECT_EQ(m.path, "server.oauth." + provider + "." + key);
      EXPECT_EQ(m.group, "OAuth: " + provider);
      EXPECT_EQ(m.category, "server");
      // Must stop the test on failure, because the next line dereferences the optional.
      ASSERT_TRUE(m.confirmation);
      EXPECT_EQ(m.confirmation->mode, "access");
    }
  }
  // `insert` reports false in `second` for a path already in the set, so a duplicate fails and
  // prints its name.
  std::set<std::string> paths;
  for (const auto& m : catalog) EXPECT_TRUE(paths.insert(m.path).second) << m.path;
}

TEST(FieldCatalogTest, SchemasAndDefaults) {
  const auto catalog = FieldCatalog();
  const auto& title = Entry(catalog, "app.title");
  EXPECT_EQ(title.schema.type, "string");
  EXPECT_EQ(title.schema.control, "text");
  EXPECT_EQ(title.schema.collection, "none");
  EXPECT_EQ(title.schema.sensitivity, "none");
  EXPECT_EQ(title.schema.max_length, 256);
  EXPECT_EQ(title.default_value, SettingValue("Vesko"));
  EXPECT_EQ(title.effect, "runtime");
  EXPECT_EQ(title.group, "Appearance");
  EXPECT_EQ(title.category, "app");

  const auto& threshold = Entry(catalog, "semantic_search.similarity_threshold");
  EXPECT_EQ(threshold.schema.type, "number");
  EXPECT_EQ(threshold.default_value, SettingValue(0.1));
  EXPECT_EQ(threshold.schema.max, 1);

  // A path without a dot is its own category, since the category is the path up to the first dot.
  // Such top-level entries also have an empty group, as the loop below checks.
  const auto& patterns = Entry(catalog, "sensitive_content_patterns");
  EXPECT_EQ(patterns.category, "sensitive_content_patterns");
  EXPECT_EQ(patterns.default_value.as_table().size(), 6u);
  for (const char* path : {"hotkeys.web", "sensitive_content_patterns", "extractors"}) {
    EXPECT_EQ(Entry(catalog, path).group, "") << path;
  }

  // Sensitive settings stay editable but carry no default: the value is absent and the sensitivity
  // says why. This covers whole maps and lists such as headers and cookies as well as single
  // secrets.
  for (const char* path : {"app.access_token", "crawler.proxy", "semantic_search.api_key", "crawler.headers",
                           "semantic_search.headers", "crawler.cookies", "crawler.backend_options",
                           "server.oauth.github.client_secret", "server.oauth.oidc.client_secret"}) {
    const auto& m = Entry(catalog, path);
    EXPECT_TRUE(m.default_value.is_absent()) << path;
    EXPECT_NE(m.schema.sensitivity, "none") << path;
    EXPECT_TRUE(m.read_only_reason.empty()) << path;
  }
  // An empty list, an empty string and false are real defaults, and differ from the absent value
  // that sensitive entries have.
  EXPECT_EQ(Entry(catalog, "indexer.directories").default_value, SettingValue(SettingValue::List{}));
  EXPECT_EQ(Entry(catalog, "server.oauth.google.scopes").default_value, SettingValue(SettingValue::List{}));
  EXPECT_EQ(Entry(catalog, "server.oauth.google.client_id").default_value, SettingValue(""));
  EXPECT_EQ(Entry(catalog, "server.oauth.google.disable_pkce").default_value, SettingValue(false));

  const auto& languages = Entry(catalog, "indexer.languages");
  // The choices belong to the schema of one list item, not to the list itself, so `items` has to
  // be present before it is read.
  ASSERT_TRUE(languages.schema.items);
  EXPECT_EQ(languages.schema.items->choices.size(), 30u);
  EXPECT_EQ(languages.schema.items->choice_labels.at("de"), "German");
  EXPECT_EQ(languages.effect, "reindex");

  // A setting the web editor can't change still has an entry, with the placeholder schema, effect
  // "unknown", no default and a reason telling the user where to manage it.
  const auto& placeholder = Entry(catalog, "server.database");
  EXPECT_EQ(placeholder.schema, PlaceholderSchema());
  EXPECT_EQ(placeholder.effect, "unknown");
  EXPECT_EQ(placeholder.read_only_reason, "Manage this setting in the main configuration.");
  EXPECT_TRUE(placeholder.default_value.is_absent());

  // A read-only entry can give a reason of its own in place of the general one about the main
  // configuration.
  EXPECT_EQ(Entry(catalog, "app.log_file").read_only_reason, "Storage locations are file managed.");
  // No entry fell back to the placeholder for broken metadata.
  for (const auto& m : catalog) {
    EXPECT_NE(m.read_only_reason, "This setting has incomplete or unsupported editor metadata.") << m.path;
  }
}

TEST(FieldCatalogTest, RequiresConfirmation) {
  const auto catalog = FieldCatalog();
  std::set<std::string> fixed;
  // Among the fixed entries the flag must agree with the presence of a policy. The paths that have
  // it are collected in a set, so the comparison below fails both for a missing path and for an
  // unexpected one.
  for (std::size_t i = 0; i < 72; ++i) {
    EXPECT_EQ(catalog[i].requires_confirmation, catalog[i].confirmation.has_value());
    if (catalog[i].requires_confirmation) fixed.insert(catalog[i].path);
  }
  EXPECT_EQ(fixed, (std::set<std::string>{"app.access_token", "app.user_handling", "app.public", "app.debug_sql",
                                          "app.profiler", "server.address", "server.base_url", "server.oauth_only",
                                          "semantic_search.embedding_endpoint", "sensitive_content_patterns"}));
  for (std::size_t i = 72; i < catalog.size(); ++i) EXPECT_TRUE(catalog[i].requires_confirmation);
}

std::string Describe(std::string_view path, const Config& o, const Config& n) {
  const auto catalog = FieldCatalog();
  const auto& m = Entry(catalog, path);
  if (!m.confirmation) return "<none>";
  return m.confirmation->describe(o, n);
}

TEST(ConfirmationTest, Texts) {
  const Config base = CreateDefaultConfig();
  Config changed = base;
  EXPECT_EQ(Describe("app.public", base, changed), "");

  // Adding a filter needs no confirmation; only losing one does.
  changed.sensitive_content_patterns["extra"] = "x";
  EXPECT_EQ(Describe("sensitive_content_patterns", base, changed), "");
  Config renamed = base;
  // Moves the pattern to a new key with its value untouched. The rename still counts as removing a
  // filter, because the old key is gone. The default config has to contain "github_token": on a
  // missing key `extract` gives an empty node, whose key must not be accessed.
  auto node = renamed.sensitive_content_patterns.extract("github_token");
  node.key() = "gh_token";
  renamed.sensitive_content_patterns.insert(std::move(node));
  EXPECT_EQ(Describe("sensitive_content_patterns", base, renamed),
            "Removing or replacing filters may allow sensitive content to be indexed. Existing indexed documents are "
            "unchanged.");

  const std::pair<std::string, std::string> addresses[] = {
      {"127.0.0.1:9000", "Only connections from this machine will reach the new listener."},
      {"[::1]:9000", "Only connections from this machine will reach the new listener."},
      {"localhost:9000", "The new listener may accept connections from other machines."},
      {"0.0.0.0:9000", "The new listener may accept connections from other machines."},
      {"127.0.0.1", "The new listener may accept connections from other machines."},
      {"unix:/run/vesko.sock",
       "The server will use a local Unix socket. Check the configured public destination before confirming "
       "access."},
  };
  for (const auto& [address, want] : addresses) {
    Config n = base;
    n.server.address = address;
    EXPECT_EQ(Describe("server.address", base, n), want) << address;
  }

  // Turning SQL debugging on asks for confirmation, turning it off does not.
  Config debug = base;
  debug.app.debug_sql = true;
  EXPECT_NE(Describe("app.debug_sql", base, debug), "");
  EXPECT_EQ(Describe("app.debug_sql", debug, base), "");

  Config users = base;
  users.app.user_handling = true;
  EXPECT_EQ(Describe("app.user_handling", base, users),
            "User accounts will be required. Sign in again as an administrator to confirm working access.");
  // This config has a token and no user handling. Going from `users` to it gives the text about
  // falling back to the token; going from it to `base` clears the token and leaves neither
  // protection, which gives the strongest text.
  Config token = base;
  token.app.access_token = "t";
  EXPECT_EQ(Describe("app.user_handling", users, token),
            "User accounts will no longer be required. Access will use the instance token.");
  EXPECT_EQ(Describe("app.access_token", token, base),
            "The instance token will be cleared. Anyone who can reach this instance can use it without signing in.");

  // The provider exists only in the old config, so the change to `base` is a removal, and the text
  // names the provider.
  Config with_github = base;
  with_github.server.oauth["github"] = OAuthEntry{};
  with_github.server.oauth["github"].client_id = "id";
  EXPECT_EQ(Describe("server.oauth.github.client_id", with_github, base),
            "Removing github requires fresh administrative authentication through a remaining mechanism.");
  Config pkce = with_github;
  pkce.server.oauth["github"].disable_pkce = true;
  EXPECT_EQ(Describe("server.oauth.github.disable_pkce", with_github, pkce),
            "Changing github requires a new login through that provider before confirmation. Disabling PKCE "
            "removes protection against intercepted authorization codes.");
  // The same pair of configs gives no text here, because client_id is equal in both. Each OAuth
  // entry answers for its own field, so one edit does not raise the warning several times.
  EXPECT_EQ(Describe("server.oauth.github.client_id", with_github, pkce), "");
}

// Builds an entry that passes the schema check: a boolean shown as a switch, neither a collection
// nor sensitive. Tests then spoil one part at a time. A nonempty `read_only` makes registration
// skip the entry.
FieldMetadata ExtractorEntry(std::string path, std::string read_only = "") {
  FieldMetadata m;
  m.path = std::move(path);
  m.category = "extractors";
  m.label = "Enable";
  m.schema.type = "boolean";
  m.schema.control = "switch";
  m.schema.collection = "none";
  m.schema.sensitivity = "none";
  m.effect = "runtime";
  m.read_only_reason = std::move(read_only);
  return m;
}

// Stands in for the extractor registry: the entries it would declare.
TEST(RegisterExtractorSettingsTest, ChecksPathsAndSchemas) {
  // Accepted paths are "extractors.<name>.enable" and "extractors.<name>.options.<key>". The rows
  // break this with a wrong last part, an empty name, a key containing a dot, an empty key and a
  // wrong prefix.
  const std::pair<std::string, std::string> refused[] = {
      {"extractors.fakea.disable", "invalid extractor setting path"},
      {"extractors..enable", "invalid extractor setting path"},
      {"extractors.fakea.options.key.more", "invalid extractor setting path"},
      {"extractors.fakea.options.", "invalid extractor setting path"},
      {"other.fakea.enable", "invalid extractor setting path"},
  };
  for (const auto& [path, want] : refused) {
    auto st = RegisterExtractorSettings({ExtractorEntry(path)});
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().text(), want);
  }
  // The path is valid, so only the schema can be refused: a switch marked as secret does not fit
  // together. The lookup below shows that the failed call left nothing in the table.
  FieldMetadata bad_schema = ExtractorEntry("extractors.fakea.options.level");
  bad_schema.schema.sensitivity = "secret";
  auto st = RegisterExtractorSettings({bad_schema});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "incomplete or inconsistent setting schema");
  EXPECT_EQ(ExtractorSetting("extractors.fakea.options.level"), nullptr);

  // The third entry has a path that would be refused, yet the call succeeds, because entries with
  // a read-only reason are passed over before their path is checked. It can't be looked up
  // afterwards either.
  ASSERT_TRUE(RegisterExtractorSettings({ExtractorEntry("extractors.fakea.enable"),
                                         ExtractorEntry("extractors.fakea.options.deep"),
                                         ExtractorEntry("any.path.at.all", "Undescribed options are file managed.")}));
  ASSERT_NE(ExtractorSetting("extractors.fakea.enable"), nullptr);
  EXPECT_EQ(ExtractorSetting("extractors.fakea.enable")->label, "Enable");
  EXPECT_EQ(ExtractorSetting("any.path.at.all"), nullptr);
  // The path is already in the table from the call above, so duplicates are found across calls and
  // not just within one list.
  st = RegisterExtractorSettings({ExtractorEntry("extractors.fakea.enable")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "duplicate extractor setting");
}

TEST(ValidateAppFieldsTest, SearchURLOnlyFromWeb) {
  Config c = CreateDefaultConfig();
  // An ftp address is accepted while no web source is recorded for the field. Once `sources` says
  // the value came from the web config, the same value is an error.
  c.app.search_url = "ftp://example.com/{query}";
  EXPECT_TRUE(c.validateAppFields().empty());
  c.sources["app.search_url"] = ValueSource::Of("web", "config.web.yml");
  auto errors = c.validateAppFields();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (FieldError{"app.search_url", "invalid_value",
                                   "Use a public HTTP or HTTPS URL without credentials, spaces, or a fragment."}));
  c.app.search_url = "https://search.example/?q={query}";
  EXPECT_TRUE(c.validateAppFields().empty());
  // One character over the limit of 256, and a snippet length one below the minimum of 1. Both are
  // reported in one call, title first. The search URL is still marked as coming from the web but
  // is valid now, so it adds no error.
  c.app.title = std::string(257, 't');
  c.app.snippet_length = 0;
  errors = c.validateAppFields();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (FieldError{"app.title", "invalid_value", "Must contain at most 256 characters."}));
  EXPECT_EQ(errors[1], (FieldError{"app.snippet_length", "invalid_value", "Must be at least 1."}));
}

TEST(DirectoryValidateSettingTest, Table) {
  const auto dir = [](std::string path, std::vector<std::string> types = {}, std::vector<std::string> patterns = {}) {
    Directory d;
    d.path = std::move(path);
    d.filetypes = std::move(types);
    d.patterns = std::move(patterns);
    return d;
  };
  const std::string path_msg = "Use an absolute server directory path or a ~/ path.";
  const std::string type_msg = "Use file extensions without dots, spaces, separators, or glob characters.";
  // An empty message means the directory is accepted. A blank path counts as not absolute, an
  // empty file type is as wrong as one with a dot, and "[a-" is a glob whose bracket is never
  // closed.
  const std::pair<Directory, std::string> cases[] = {
      {dir("~/notes"), ""},
      {dir("/srv/docs", {"md", "txt"}), ""},
      {dir("docs"), path_msg},
      {dir("  "), path_msg},
      {dir("/srv", {".md"}), type_msg},
      {dir("/srv", {""}), type_msg},
      {dir("/srv", {}, {"[a-"}), "Use valid nonempty file name glob patterns."},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Directory::validateSetting(&d), want) << d.path;
  // A null directory is answered with the path message instead of being dereferenced.
  EXPECT_EQ(Directory::validateSetting(nullptr), path_msg);
}

}  // namespace
}  // namespace vesko::config

namespace vesko::config {
namespace {

// With no providers just the fixed entries remain, so the last one is the entry at index 71 of the
// full catalog.
TEST(FieldCatalogTest, WithoutProviders) {
  const auto catalog = FieldCatalogWithProviders({});
  ASSERT_EQ(catalog.size(), 72u);
  EXPECT_EQ(catalog.back().path, "extractors");
}

TEST(FieldCatalogTest, JSONForm) {
  const auto catalog = FieldCatalog();
  // Compared as exact text, so the order of the keys is part of the result. The unset read-only
  // reason is left out, while the false confirmation flag is still written.
  EXPECT_EQ(ToJSON(Entry(catalog, "app.title")),
            R"({"path":"app.title","category":"app","group":"Appearance","label":"Title",)"
            R"("description":"Name displayed in the web interface.","schema":{"type":"string","control":"text",)"
            R"("collection":"none","sensitivity":"none","max_length":256},"default":"Vesko","effect":"runtime",)"
            R"("requires_confirmation":false})");
  EXPECT_EQ(ToJSON(Entry(catalog, "server.proxy_auth_header")),
            R"({"path":"server.proxy_auth_header","category":"server","group":"Authentication",)"
            R"("label":"Proxy authentication header",)"
            R"("description":"Header identifying users authenticated by a trusted proxy.","schema":{"type":"unknown",)"
            R"("control":"none","collection":"unknown","sensitivity":"unknown"},"effect":"unknown",)"
            R"("read_only_reason":"Manage this setting in the main configuration.","requires_confirmation":false})");
  EXPECT_EQ(ToJSON(SettingValue(SettingValue::Table{{"b", SettingValue::List{1, 0.5, SettingValue::NumberText("1.0")}},
                                                     {"a", "<&>"}})),
            R"({"a":"\u003c\u0026\u003e","b":[1,0.5,1.0]})");
}

}  // namespace
}  // namespace vesko::config

namespace vesko::config {
namespace {

// Stands in for the extractor registry until it exists: produces the
// entries its ConfigurationFields gives for extractors in chain order.
struct FakeExtractor {
  // Kept in its original case for groups and labels; paths use the lower-case form.
  std::string name;
  std::string description;
  bool default_enabled;
  std::vector<std::pair<std::string, SettingSchema>> described;  // option key, schema
  std::vector<std::string> current_keys;                          // options it holds now
};

// Lists, for each extractor in chain order, its enable switch, then the described options, then a
// read-only placeholder for each current option without a description. FakeForum below gives
// enable, token, limit and legacy, and FakeVideo gives enable alone.
std::vector<FieldMetadata> FakeConfigurationFields(const std::vector<FakeExtractor>& chain) {
  std::vector<FieldMetadata> out;
  for (const FakeExtractor& x : chain) {
    const std::string base = "extractors." + Lower(x.name);
    FieldMetadata enable;
    enable.path = base + ".enable";
    enable.category = "extractors";
    enable.group = x.name;
    enable.label = "Enable " + x.name;
    enable.description = x.description;
    enable.schema.type = "boolean";
    enable.schema.control = "switch";
    enable.schema.collection = "none";
    enable.schema.sensitivity = "none";
    enable.effect = "runtime";
    enable.default_value = x.default_enabled;
    out.push_back(enable);
    // Keys that already have a described entry. Without it, "limit", which FakeForum both
    // describes and currently holds, would be listed a second time as a placeholder.
    std::set<std::string> covered;
    for (const auto& [key, schema] : x.described) {
      FieldMetadata m;
      m.path = base + ".options." + key;
      m.category = "extractors";
      m.group = x.name;
      m.label = key;
      m.schema = schema;
      m.effect = "runtime";
      out.push_back(m);
      covered.insert(key);
    }
    for (const std::string& key : x.current_keys) {
      if (covered.contains(key)) continue;
      FieldMetadata m;
      m.path = base + ".options." + key;
      m.category = "extractors";
      m.group = x.name;
      m.label = key;
      m.description = "This option has no editing metadata.";
      m.schema = PlaceholderSchema();
      m.effect = "unknown";
      // This reason is what makes RegisterExtractorSettings pass the entry over, so an undescribed
      // option never becomes an editable setting.
      m.read_only_reason = "Undescribed options are file managed.";
      out.push_back(m);
    }
  }
  return out;
}

TEST(RegisterExtractorSettingsTest, FromFakeRegistry) {
  // Here the control and the sensitivity both say secret, so this schema is consistent and
  // registers, unlike the secret switch in the test above.
  SettingSchema token;
  token.type = "string";
  token.control = "secret";
  token.collection = "none";
  token.sensitivity = "secret";
  SettingSchema limit;
  limit.type = "integer";
  limit.control = "number";
  limit.collection = "none";
  limit.sensitivity = "none";
  limit.min = 1;
  const std::vector<FakeExtractor> chain = {
      {"FakeForum", "Forum threads.", true, {{"token", token}, {"limit", limit}}, {"legacy", "limit"}},
      {"FakeVideo", "Video pages.", false, {}, {}},
  };
  ASSERT_TRUE(RegisterExtractorSettings(FakeConfigurationFields(chain)));
  // Looked up under the lower-case name, while the label keeps the capitals.
  const FieldMetadata* enable = ExtractorSetting("extractors.fakeforum.enable");
  ASSERT_NE(enable, nullptr);
  EXPECT_EQ(enable->label, "Enable FakeForum");
  EXPECT_EQ(enable->default_value, SettingValue(true));
  ASSERT_NE(ExtractorSetting("extractors.fakeforum.options.token"), nullptr);
  EXPECT_EQ(ExtractorSetting("extractors.fakeforum.options.limit")->schema.min, 1);
  // "legacy" was in the list but had a read-only reason, so the table has no entry for it.
  EXPECT_EQ(ExtractorSetting("extractors.fakeforum.options.legacy"), nullptr);
  EXPECT_NE(ExtractorSetting("extractors.fakevideo.enable"), nullptr);
  // Registering the same registry again is a programming error.
  auto again = RegisterExtractorSettings(FakeConfigurationFields(chain));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "duplicate extractor setting");
}

}  // namespace
}  // namespace vesko::config
