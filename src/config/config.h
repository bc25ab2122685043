// The configuration record of a process and the operations on it.
//
// A Config holds every setting of the web and terminal interfaces, the
// server, the indexer, the crawler, semantic search, hotkeys, the
// sensitive-content patterns, the global rules and the extractor settings,
// plus values no configuration layer can set (value sources, the secret key,
// the parsed base URL). Each member that a configuration layer can set is
// named after its configuration key (`cfg.server.base_url` is the setting
// "server.base_url"). Keys are matched without regard to case.
//
// The record has no lock: each server generation keeps its live record in a
// holder of its own, and requests work on copies.
#ifndef VESKO_CONFIG_CONFIG_H_
#define VESKO_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/field_error.h"
#include "config/rules.h"
#include "config/value.h"

namespace re2 {
class RE2;
}

namespace vesko::config {

// Where a setting's value came from.
struct ValueSource {
  std::string kind;          // "default", "file", "environment", "flag" or "web"
  std::string name;          // file path, variable name, "--" + flag name
  bool locked = false;       // the web editor cannot override it
  std::string reason;        // one sentence for the user
  std::string derived_from;  // the setting this value follows from
  bool web_selected = false; // config.web.yml selects this setting

  static ValueSource Of(std::string kind, std::string name) {
    ValueSource s;
    s.kind = std::move(kind);
    s.name = std::move(name);
    return s;
  }
  friend bool operator==(const ValueSource&, const ValueSource&) = default;
};

// One setting assignment handed to loading. An empty path means that value
// is a whole layer given as a mapping.
struct Override {
  std::string path;
  Value value;
  ValueSource source;  // command-line flags: kind "flag", name "--" + flag
};

using StringMap = std::map<std::string, std::string>;

struct App {
  std::string directory;  // data directory; a leading "~/" is expanded
  std::string title = "Vesko";
  std::string subtitle = "Your own search engine";
  std::string color_scheme = "automatic";
  std::int64_t snippet_length = 300;
  std::string search_url;  // default set by CreateDefaultConfig
  std::string access_token;
  bool user_handling = false;
  bool public_ = false;  // key "public"
  std::string log_level = "info";
  std::string log_file;
  std::string log_format = "text";
  bool debug_sql = false;
  bool open_results_on_new_tab = false;
  bool show_suggestions = false;
  bool redirect_on_no_results = true;
  bool display_extractor_config = false;
  bool disable_previews = false;
  bool profiler = false;

  // A message when search_url is not a usable outside search address.
  std::string validateSearchURL() const;
};

struct OAuthEntry {
  std::string client_id;
  std::string client_secret;
  std::string configuration_url;
  std::string auth_url;
  std::string token_url;
  std::string userinfo_url;
  std::vector<std::string> scopes;
  bool disable_pkce = false;
  std::string identity_claim;
  std::vector<std::string> admin_groups;
  std::string groups_claim;
};

// How the server listens: network "tcp" or "unix" and the address.
struct ListenEndpointResult {
  std::string network;
  std::string address;
};

struct Server {
  std::string address = "127.0.0.1:4433";
  std::string base_url;
  std::string database = "db.sqlite3";
  std::int64_t max_batch_body_size = 40;  // MiB
  std::string proxy_auth_header;
  std::map<std::string, OAuthEntry> oauth;
  bool oauth_only = false;
  bool metrics = false;
  bool expose_version = false;
  // Searches answered at once; more wait briefly for a turn, then are
  // refused with 503.
  std::int64_t max_concurrent_searches = 16;
  // MiB of submitted documents analysed at once (their request bodies
  // together); more submissions wait for room, then are refused with 503.
  std::int64_t max_analysis_size = 64;

  // max_batch_body_size in bytes.
  std::int64_t MaxBatchBodyBytes() const { return max_batch_body_size << 20; }
  Status validateMaxBatchBodySize() const;
  Status validateMaxConcurrentSearches() const;
  Status validateMaxAnalysisSize() const;

  // "unix:" + absolute socket path, or a TCP host:port (numeric port 0 to
  // 65535 or a known TCP service name).
  Result<ListenEndpointResult> ListenEndpoint() const;
};

struct Directory {
  std::string path;
  std::string label;
  std::vector<std::string> filetypes;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
  bool include_hidden = false;
  bool delete_on_remove = false;
  std::string user;

  // A message when a name pattern or exclusion is empty or malformed.
  std::string validatePatterns() const;
  // True when the file at `path` belongs to this directory's selection.
  bool IsMatching(std::string_view path) const;
  // A message when the row is not acceptable to the settings editor; `dir`
  // may be null.
  static std::string validateSetting(const Directory* dir);
};

struct PDFParser {
  std::string command;
  std::vector<std::string> args;
  std::int64_t timeout = 30;  // seconds

  // The first problem of the external PDF text command settings.
  Status Validate() const;
};

struct Indexer {
  bool detect_languages = true;
  bool keep_stopwords = false;
  std::vector<Directory> directories;
  std::int64_t max_file_size_mb = 1;
  std::vector<std::string> languages;
  std::string language_detection_accuracy = "low";
  PDFParser pdf_parser;
  // MiB that the search indexes together keep of values derived for earlier
  // searches (the terms and postings a pattern or prefix matched); 0 keeps
  // none.
  std::int64_t search_cache_mb = 32;
  // Compiled patterns (prefix, wildcard and regular-expression searches)
  // kept for reuse; 0 keeps none.
  std::int64_t regexp_cache_size = 128;
  // KiB of analysed words (with their stems) that each analysing thread
  // keeps per language; 0 keeps none.
  std::int64_t analysis_cache_kb = 2048;

  // The first indexer error; it always carries a FieldError.
  Status Validate() const;
  // Empty or "low".
  bool LowAccuracyLanguageDetection() const;
};

struct CrawlerCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// The crawler back ends. "chromedp" selects the browser driven through the
// Chrome DevTools Protocol; every part that names that back end uses it.
inline constexpr std::string_view kBackendHTTP = "http";
inline constexpr std::string_view kBackendDevTools = "chromedp";
inline constexpr std::string_view kBackendBiDi = "bidi";

struct CrawlerConfig {
  std::int64_t timeout = 5;  // seconds
  std::int64_t delay = 0;    // seconds
  std::string backend = std::string(kBackendHTTP);
  Value::Map backend_options;
  std::string proxy;
  std::string user_agent;
  StringMap headers;
  std::vector<CrawlerCookie> cookies;
  bool no_robots = false;

  // Every crawler setting error (code invalid_value).
  std::vector<FieldError> ValidateFields() const;
};

struct SemanticSearch {
  bool enable = false;
  std::string embedding_endpoint;  // default set by CreateDefaultConfig
  std::string embedding_model = "qwen3-embedding:8b";
  std::int64_t embedding_timeout = 300;  // seconds
  std::string api_key;
  StringMap headers;
  std::int64_t dimensions = 2000;
  std::int64_t max_context_length = 512;
  std::int64_t chunk_overlap = 64;
  std::int64_t max_embedding_batch_size = 8;
  std::string query_prefix = "query: ";
  std::string document_prefix;
  double similarity_threshold = 0.1;
  std::int64_t result_limit = 50;
  double semantic_weight = 0.4;
  std::int64_t max_embedding_concurrency = 2;
  std::int64_t query_embedding_timeout = 2;  // seconds
  std::int64_t max_query_embedding_concurrency = 1;

  // The section's own field errors; Validate returns the first.
  std::vector<FieldError> ValidateFields() const;
  Status Validate() const;
  // SHA-256 (hex) of the settings that shape stored embeddings; empty when
  // disabled.
  std::string EmbeddingFingerprint() const;
};

// Key bindings of the web interface (`hotkeys.web`) and of the terminal
// interface (`hotkeys` in tui.yaml).
struct Hotkeys {
  StringMap web;
  StringMap tui;

  // The first binding error: "unknown hotkey action: <action>",
  // "invalid hotkey definition: <key>" (web), "unknown tui hotkey action:
  // <action>" (terminal keys are not checked).
  Status Validate() const;
  // The web bindings as a JSON object text.
  std::string ToJSON() const;
};

// The built-in terminal bindings, key to action: what tui.yaml starts from,
// and where the settings overlay finds a binding's default key.
const StringMap& DefaultTUIHotkeys();

// Terminal-interface appearance, kept in tui.yaml.
struct TUI {
  std::string dark_theme;
  std::string light_theme;
  std::string color_scheme;
  std::string themes_dir;
};

struct Extractor {
  bool enable = false;
  Value::Map options;
  // True when no layer gave extractors.<name>.enable; the extractor's own
  // default then applies.
  bool enable_omitted = false;

  // `builtin` when no layer gave enable, else the given value.
  bool Enabled(bool builtin) const { return enable_omitted ? builtin : enable; }
  // A deep copy.
  Extractor Clone() const { return *this; }
};

// The base URL, parsed once.
struct ParsedURL {
  std::string scheme;     // lower case
  std::string host;       // host name; an IPv6 literal without brackets
  std::string port;       // as written; empty when absent
  std::string authority;  // host and port as written
  std::string path;
};

enum class DatabaseKind { kSQLite = 0, kPostgreSQL = 1 };
struct DatabaseConnectionInfo {
  DatabaseKind kind;
  std::string target;
};

// What a record was built from; compared whole on reload.
struct LoadComposition;

struct Config {
  std::string fname;     // absolute path of the configuration file read
  // The name a search for the file started from ("config.yml" in the
  // working directory, then the per-user locations) when no file was named
  // explicitly; empty otherwise. Reloads search again from it, so that a
  // file created since start-up is found where the command line finds it.
  std::string search_source;
  std::string tui_path;  // path of tui.yaml, once worked out
  std::map<std::string, ValueSource> sources;
  std::shared_ptr<const LoadComposition> composition;

  App app;
  Server server;
  Indexer indexer;
  CrawlerConfig crawler;
  SemanticSearch semantic_search;
  Hotkeys hotkeys;
  TUI tui;
  StringMap sensitive_content_patterns;
  std::optional<Rules> rules;  // from rules.json only
  std::map<std::string, Extractor> extractors;

  std::string secret_key;                  // bytes of .secret_key
  std::optional<ParsedURL> parsed_base_url;  // set by UpdateBaseURL
  bool uses_default_base_url = false;

  // --- value sources ---
  // Where the setting at `path` (any letter case) came from.
  ValueSource Source(std::string_view path) const;
  // The data-directory and port variables as overrides.
  std::vector<Override> environmentOverrides() const;
  // Empty log level and search URL take their defaults (unless a flag set
  // them), a proxy auth header forces user handling, "~/" is expanded.
  Status normalize();

  // --- data directory ---
  Status resolveDataDirectory();
  // Creates the data directory and the secret key, reads tui.yaml, checks
  // the hotkeys and loads the global rules.
  Status init();
  // Prepares the data directory of a configuration about to take effect.
  Status PrepareDataDirectory();

  // Full checks of the settings; the place where loading validates.
  // Runs every check in order and returns the first failure. Drops a
  // trailing "/" of the base URL and derives and caches the base URL.
  Status Validate();
  // Every failure, tied to setting paths; works on a copy.
  std::vector<FieldError> ValidateFields() const;
  Status validateBasic();
  std::vector<FieldError> validateAppFields() const;
  Status ValidatePublicMode() const;
  std::vector<FieldError> semanticSearchErrors() const;
  Status validateOAuth() const;
  // One expression matching any configured pattern, or null when there are
  // none.
  Result<std::shared_ptr<const re2::RE2>> CompileSensitiveContentPatterns() const;

  // --- rules ---
  Status LoadRules();
  Status parseRules(std::string_view bytes);
  Status SaveRules();
  // Reads rules.json afresh into the record.
  Status ReadRules();

  // --- reload support ---
  // Whether composing from the same file, environment and `overrides` now
  // would give the same inputs; false for a record not built by loading.
  bool SourcesUnchanged(const std::vector<Override>& overrides) const;
  // The validated record the sources describe now, or none when nothing
  // changed. The record is not initialised.
  Result<std::optional<Config>> PendingConfiguration(const std::vector<Override>& overrides) const;
  // A new validated record from the sources, with this record's secret key,
  // terminal settings and the rules of this record's data directory. This
  // record is left unchanged.
  Result<Config> Reload(const std::vector<Override>& overrides) const;
  // The configuration file the sources name now: `fname`, or, for a record
  // whose file was searched for, the result of that search made again
  // (empty when no file exists).
  Result<std::string> SourcePath() const;
  // Whether both records were composed from the same inputs.
  bool SameSources(const Config& other) const;
  // The record as nested mappings with every credential replaced by
  // "[REDACTED]".
  Result<Value> Redacted() const;

  // --- addresses, URLs and paths ---
  Status UpdateListenAddress(std::string_view address);
  Status UpdateBaseURL(std::string_view base_url);
  std::string BaseURL(std::string_view path) const;
  bool IsSameHost(std::string_view url_or_origin) const;
  std::string Host() const;
  std::string WebSocketURL() const;
  std::string BasePathPrefix() const;
  std::optional<ParsedURL> baseURLParsed() const;
  std::string FullPath(std::string_view name) const;
  std::string RulesPath() const { return FullPath("rules.json"); }
  DatabaseConnectionInfo DatabaseConnection() const;
  std::string Filename() const;
  const std::string& SecretKey() const { return secret_key; }

  // --- tui.yaml ---
  void LoadTUIConfig();
  Status SaveTUIConfig();
  std::string tuiConfigPath();
  std::string defaultConfigPath() const;
};

// JSON forms: a value source as the settings editor receives it ("name",
// "reason" and "derived_from" left out when empty), and a watched directory
// ("filetypes", "patterns" and "excludes" left out when empty).
std::string ToJSON(const ValueSource& source);
std::string ToJSON(const Directory& directory);

// The OAuth login providers the login layer can build, in ascending order.
const std::vector<std::string>& ProviderNames();

// The HTTP header check shared by the crawler, semantic search and drafts;
// returns a message, empty when the table is acceptable.
std::string validateHTTPHeaders(const StringMap& headers);
// A non-empty token of RFC 9110 token characters.
bool validHTTPToken(std::string_view s);

// A fresh record holding every default; nothing is shared between calls.
Config CreateDefaultConfig();

// Per-user roots: LOCALAPPDATA and APPDATA when set and not empty, else the
// home directory (empty when it cannot be found).
std::vector<std::string> dataDirectoryRoots();
// The first root joined with "vesko".
std::string getDefaultDataDir();

// Config file candidates for "vesko" and then "marvik".
std::vector<std::string> getConfigSearchPaths(const std::string& home);

// The configuration file to read: an absolute path, or empty when none is
// found. `explicit_path` when the path came from a flag or variable.
Result<std::string> ResolvePath(std::string_view path, bool explicit_path);

// Composes, validates and initialises a record. On a failure before
// initialisation `out` is left as it was; when only initialisation fails,
// `out` holds the composed record and the error is returned.
Status Load(std::string_view path, const std::vector<Override>& overrides, Config& out);

struct Inspection {
  Config config;
  std::string path;
};
// Resolves the path and composes the record, without validation and without
// touching the data directory.
Result<Inspection> LoadForInspection(std::string_view path, bool explicit_path,
                                     const std::vector<Override>& overrides);

// Helpers of loading, exposed for the reload and settings layers.
bool isUntypedOptionKey(std::string_view key);
Value parseEnvValue(std::string_view text);
std::string sourceSettingPath(std::string_view key);
Result<ParsedURL> parseBaseURL(std::string_view text);

// The user's home directory: $HOME ("$HOME is not defined" when unset).
Result<std::string> UserHomeDir();

}  // namespace vesko::config

#endif  // VESKO_CONFIG_CONFIG_H_
