// The fixed settings catalog and the extractor settings table.
#include "config/catalog.h"

#include <arpa/inet.h>

#include <set>

#include "config/fields.h"
#include "config/json_text.h"
#include "languages/languages.h"

namespace vesko::config {
namespace {

// Both reasons end up in read_only_reason. Placeholder entries use this one; fields with a full
// schema that are still managed by file use the next.
constexpr char kPlaceholderReason[] = "Manage this setting in the main configuration.";
constexpr char kStorageReason[] = "Storage locations are file managed.";

// ---- schema builders ----

SettingSchema Base(std::string type, std::string control) {
  // The other builders start from this and override what differs. "none" stands for a single value
  // and for nothing hidden; the sensitivity matters later, because Complete publishes a default
  // value for "none" alone.
  SettingSchema s;
  s.type = std::move(type);
  s.control = std::move(control);
  s.collection = "none";
  s.sensitivity = "none";
  return s;
}

// The maximum comes first, so Text(4096, 1) means one to 4096 characters. Url and Secret keep the
// same order.
SettingSchema Text(std::int64_t max_length = 0, std::int64_t min_length = 0) {
  SettingSchema s = Base("string", "text");
  s.max_length = max_length;
  s.min_length = min_length;
  return s;
}

// Differs from Text in its control alone. Sensitivity stays "none", so the default of a URL field
// is published.
SettingSchema Url(std::int64_t max_length, std::int64_t min_length = 0) {
  SettingSchema s = Text(max_length, min_length);
  s.control = "url";
  return s;
}

// Both settings matter: the control selects the input, and the sensitivity makes Complete hold
// back the default value.
SettingSchema Secret(std::int64_t max_length = 0, std::int64_t min_length = 0) {
  SettingSchema s = Text(max_length, min_length);
  s.control = "secret";
  s.sensitivity = "secret";
  return s;
}

SettingSchema Select(std::vector<std::string> choices) {
  SettingSchema s = Base("string", "select");
  s.choices = std::move(choices);
  return s;
}

// An omitted bound stays unset: Int(1) has a lower limit only, while Int(1, 10000) has both.
SettingSchema Int(std::optional<std::int64_t> min, std::optional<std::int64_t> max = std::nullopt) {
  SettingSchema s = Base("integer", "number");
  s.min = min;
  s.max = max;
  return s;
}

// The bounds are whole numbers although the value may be fractional, as in Num(0, 1) for a weight.
SettingSchema Num(std::int64_t min, std::int64_t max) {
  SettingSchema s = Base("number", "number");
  s.min = min;
  s.max = max;
  return s;
}

SettingSchema Bool() { return Base("boolean", "switch"); }

// The type name doubles as the control name, "list" or "dictionary". "replace" means that an edit
// supplies the entire collection. A max_items of 0 is used for the language list, whose choices
// are already finite.
SettingSchema Collection(std::string type, SettingSchema items, std::int64_t max_items,
                         std::string sensitivity = "none") {
  SettingSchema s = Base(type, type);
  s.collection = "replace";
  s.sensitivity = std::move(sensitivity);
  // The item schema sits behind a shared pointer, so a plain copy of the outer schema still refers
  // to the same items. FieldMetadata::Clone exists for callers that need separate ones.
  s.items = std::make_shared<SettingSchema>(std::move(items));
  s.max_items = max_items;
  return s;
}

SettingProperty Prop(std::string name, std::string label, std::string description, bool required,
                     SettingSchema schema) {
  return SettingProperty{std::move(name), std::move(label), std::move(description), required, std::move(schema)};
}

// ---- confirmation texts ----

using Describe = std::function<std::string(const Config&, const Config&)>;

// The callback receives the old configuration first and the new one second. An empty string means
// that this change needs no confirmation; other text is what the user is asked to confirm.
ConfirmationPolicy Policy(std::string mode, Describe d) { return ConfirmationPolicy{std::move(mode), std::move(d)}; }

// Confirmation that needs only a changed value and one fixed text.
template <class Get>
ConfirmationPolicy OnChange(std::string mode, Get get, std::string text) {
  // The getter and text are captured by value because the policy outlives this call.
  return Policy(std::move(mode), [get, text](const Config& o, const Config& n) {
    return get(o) == get(n) ? std::string() : text;
  });
}

// Confirmation of a switch turned from off to on.
template <class Get>
ConfirmationPolicy OnEnable(Get get, std::string text) {
  return Policy("acknowledge", [get, text](const Config& o, const Config& n) {
    // Turning the switch off, or leaving it on, gives an empty string and so asks nothing.
    return (!get(o) && get(n)) ? text : std::string();
  });
}

// Accepts literals only, with or without brackets. A name such as "localhost" fails both
// conversions and returns false, which leads DescribeAddress to the broader warning.
bool IsLoopbackLiteral(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoopback6)) return true;
    // An IPv4 loopback address written in its IPv6-mapped form.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

// Picks the text from the new address alone. An invalid address, an empty host as in ":4433", or a
// host name falls through to the last message, which assumes that other machines can connect.
std::string DescribeAddress(const Config& o, const Config& n) {
  if (o.server.address == n.server.address) return "";
  auto ep = n.server.ListenEndpoint();
  // A socket path has no host part, so it is handled before the split at the colon.
  if (ep && ep->network == "unix") {
    return "The server will use a local Unix socket. Check the configured public destination before confirming "
           "access.";
  }
  if (ep) {
    std::string host = ep->address;
    // Cutting at the last colon leaves "[::1]" from "[::1]:4433"; IsLoopbackLiteral removes the
    // brackets.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
    if (IsLoopbackLiteral(host)) return "Only connections from this machine will reach the new listener.";
  }
  return "The new listener may accept connections from other machines.";
}

std::string DescribePatterns(const Config& o, const Config& n) {
  // Walks the old patterns, so one that was removed or edited triggers the text, while purely
  // adding patterns returns an empty string. Renaming a pattern counts as removing it.
  for (const auto& [name, pattern] : o.sensitive_content_patterns) {
    auto it = n.sensitive_content_patterns.find(name);
    if (it == n.sensitive_content_patterns.end() || it->second != pattern) {
      return "Removing or replacing filters may allow sensitive content to be indexed. Existing indexed documents "
             "are unchanged.";
    }
  }
  return "";
}

// One policy builder serves the four provider keys. It compares values through the dotted path, so
// no separate getter per key is needed, and captures its strings by value because the callback is
// kept in the catalog.
ConfirmationPolicy ProviderPolicy(std::string provider, std::string key) {
  const std::string path = "server.oauth." + provider + "." + key;
  return Policy("access", [path, provider, key](const Config& o, const Config& n) -> std::string {
    if (settingValue(o, path) == settingValue(n, path)) return "";
    auto it = n.server.oauth.find(provider);
    // The provider may be gone from the new configuration. This has to be settled before the
    // iterator is used below.
    if (it == n.server.oauth.end()) {
      return "Removing " + provider + " requires fresh administrative authentication through a remaining mechanism.";
    }
    std::string text = "Changing " + provider + " requires a new login through that provider before confirmation.";
    // The extra sentence appears only when PKCE ends up disabled; enabling it again gives the
    // general text alone.
    if (key == "disable_pkce" && it->second.disable_pkce) {
      text += " Disabling PKCE removes protection against intercepted authorization codes.";
    }
    return text;
  });
}

// ---- entries ----

struct Entry {
  // Dotted key passed to settingValue. Complete takes the part before the first dot as the
  // category.
  std::string path;
  std::string group;
  std::string label;
  std::string description;
  SettingSchema schema;  // type "unknown": placeholder
  // One of "runtime", "reindex", "reembed" or "unknown" in the entries built here. Complete treats
  // an empty text as "runtime".
  std::string effect;
  std::string read_only_reason;
  // Its mere presence sets requires_confirmation in Complete; whether a given change needs
  // confirming is decided by the callback.
  std::optional<ConfirmationPolicy> confirmation;
};

// The "unknown" schema type makes Complete return before it looks up a value, so a placeholder is
// listed with its label and description but without a default.
Entry Placeholder(std::string path, std::string group, std::string label, std::string description) {
  return Entry{std::move(path), std::move(group), std::move(label), std::move(description), PlaceholderSchema(),
               "unknown", kPlaceholderReason, std::nullopt};
}

SettingSchema LanguagesSchema() {
  SettingSchema item = Select(languages::DetectorCodes());
  // Labels are attached by code, so DetectorNames has to use the same codes as DetectorCodes for a
  // choice to get its name.
  for (const auto& [code, name] : languages::DetectorNames()) item.choice_labels[code] = name;
  return Collection("list", std::move(item), 0);
}

SettingSchema HeadersSchema() {
  // Header names stay readable while the values are secret, hence "mixed". That also keeps the
  // whole default out of the catalog.
  SettingSchema s = Collection("dictionary", Secret(16384), 128, "mixed");
  return s;
}

// The key combination is the dictionary key and the action is the value, so a combination triggers
// one action, while several combinations may share an action.
SettingSchema WebHotkeysSchema() {
  static const std::pair<const char*, const char*> kActions[] = {
      {"select_previous_result", "Select previous result"},
      {"select_next_result", "Select next result"},
      {"focus_search_input", "Focus search input"},
      {"open_result", "Open result"},
      {"open_result_in_new_tab", "Open result in a new tab"},
      {"open_query_in_search_engine", "Open query in search engine"},
      {"view_result_popup", "Preview result"},
      {"autocomplete", "Autocomplete query"},
      {"show_hotkeys", "Show keyboard shortcuts"},
      {"delete_result", "Delete selected result"},
  };
  // The vector keeps the table's order for display, while the map sorts by action name and serves
  // only to look labels up.
  std::vector<std::string> choices;
  std::map<std::string, std::string> labels;
  for (const auto& [action, label] : kActions) {
    choices.emplace_back(action);
    labels.emplace(action, label);
  }
  SettingSchema item = Select(std::move(choices));
  item.choice_labels = std::move(labels);
  SettingSchema s = Collection("dictionary", std::move(item), 256);
  s.key_label = "Key combination";
  s.value_label = "Action";
  return s;
}

SettingSchema PatternsSchema() {
  // An empty regular expression matches any text, which would block every document, hence the
  // minimum length of one.
  SettingSchema s = Collection("dictionary", Text(4096, 1), 256);
  s.key_label = "Pattern name";
  s.value_label = "Regular expression";
  return s;
}

// Lists the settings that do not depend on configured providers. The order here is the order in
// the catalog, and the texts are built anew on each call; SharedFieldCatalog avoids the
// repetition.
std::vector<Entry> FixedEntries() {
  // Turns a member pointer of App into a getter on Config, the form that OnEnable expects.
  const auto app = [](auto member) { return [member](const Config& c) { return c.app.*member; }; };
  std::vector<Entry> e;
  // A capacity hint: further entries still work and merely cause a reallocation.
  e.reserve(71);
  // The trailing defaults describe the common case: takes effect at runtime, editable, no
  // confirmation. An entry that needs a confirmation must therefore spell out the effect and an
  // empty read-only reason first.
  const auto add = [&](std::string path, std::string group, std::string label, std::string description,
                       SettingSchema schema, std::string effect = "runtime", std::string read_only = "",
                       std::optional<ConfirmationPolicy> confirmation = std::nullopt) {
    e.push_back(Entry{std::move(path), std::move(group), std::move(label), std::move(description), std::move(schema),
                      std::move(effect), std::move(read_only), std::move(confirmation)});
  };
  // app
  add("app.title", "Appearance", "Title", "Name displayed in the web interface.", Text(256));
  add("app.subtitle", "Appearance", "Subtitle", "Text displayed below the title.", Text(1024));
  add("app.color_scheme", "Appearance", "Color scheme",
      "Use the system preference or choose a light or dark appearance.", Select({"automatic", "light", "dark"}));
  add("app.display_extractor_config", "Appearance", "Display extractor configuration",
      "Display described extractor options in the web interface. Stored credentials and undescribed options stay "
      "hidden.",
      Bool());
  add("app.snippet_length", "Search behavior", "Snippet length",
      "Maximum number of characters in a search result snippet.", Int(1, 10000));
  add("app.search_url", "Search behavior", "Search engine URL",
      "Public HTTP or HTTPS destination for searches outside the index. Use {query} once in the path or query. "
      "Shared with every visitor; never include credentials.",
      Url(4096));
  add("app.open_results_on_new_tab", "Search behavior", "Open results in a new tab",
      "Open search results in a separate browser tab.", Bool());
  add("app.show_suggestions", "Search behavior", "Show suggestions", "Suggest terms while typing a search.", Bool());
  add("app.redirect_on_no_results", "Search behavior", "Redirect empty searches",
      "Open the search engine when no indexed results match.", Bool());
  add("app.disable_previews", "Search behavior", "Disable previews", "Hide document previews in search results.",
      Bool());
  add("app.access_token", "Access", "Access token", "Credential used to access the instance.", Secret(), "runtime",
      "", Policy("access", [](const Config& o, const Config& n) -> std::string {
        if (o.app.access_token == n.app.access_token) return "";
        // Both fields come from the new configuration. With the token cleared and accounts off,
        // nothing asks visitors to sign in, so that case gets the stronger text below. A cleared
        // token with accounts on gets the milder one.
        if (!n.app.access_token.empty() || n.app.user_handling) {
          return "The instance token selection will change. Clients using it must use the configured token.";
        }
        return "The instance token will be cleared. Anyone who can reach this instance can use it without signing "
               "in.";
      }));
  add("app.user_handling", "Access", "User handling", "Require individual user accounts.", Bool(), "runtime", "",
      Policy("access", [](const Config& o, const Config& n) -> std::string {
        if (o.app.user_handling == n.app.user_handling) return "";
        // There are three outcomes: accounts on, accounts off with a token, and accounts off
        // without one. The token test matters only once accounts are known to be off.
        if (n.app.user_handling) {
          return "User accounts will be required. Sign in again as an administrator to confirm working access.";
        }
        if (!n.app.access_token.empty()) {
          return "User accounts will no longer be required. Access will use the instance token.";
        }
        return "User accounts will no longer be required. Anyone who can reach this instance can use it without "
               "signing in.";
      }));
  add("app.public", "Access", "Public access", "Allow anonymous visitors to search.", Bool(), "runtime", "",
      Policy("access", [](const Config& o, const Config& n) -> std::string {
        // The member has a trailing underscore because public is a C++ keyword; the setting's path
        // stays "app.public".
        if (o.app.public_ == n.app.public_) return "";
        return n.app.public_ ? "Anonymous visitors will be able to search public documents. Administrative access "
                               "still requires authentication."
                             : "Anonymous public search will be disabled.";
      }));
  // Both long and short spellings are listed, so a configuration that holds either one matches a
  // choice.
  add("app.log_level", "Logging and diagnostics", "Log level",
      "Choose how much detail the server writes to its log.",
      Select({"error", "err", "warning", "warn", "info", "debug", "trace"}));
  // A full schema with a read-only reason: the default is still looked up and published, unlike
  // with a placeholder.
  add("app.log_file", "Logging and diagnostics", "Log file", "File receiving server log output.", Text(), "runtime",
      kStorageReason);
  add("app.log_format", "Logging and diagnostics", "Log format", "Choose plain text or JSON logs.",
      Select({"text", "json"}));
  // OnEnable asks on the way from off to on, so debugging can be turned off without a
  // confirmation.
  add("app.debug_sql", "Logging and diagnostics", "SQL debugging",
      "Log database queries for troubleshooting. Logs can contain private document and account data. Disable when "
      "finished.",
      Bool(), "runtime", "",
      OnEnable(app(&App::debug_sql),
               "SQL debugging can write private document and account data to logs. Disable it when troubleshooting "
               "is finished."));
  add("app.profiler", "Logging and diagnostics", "Profiler",
      "Serve runtime profiles under the server's profiling path. Profiles may contain private data. They require an "
      "administrator or the instance token when authentication is enabled; otherwise anyone can access them.",
      Bool(), "runtime", "",
      OnEnable(app(&App::profiler),
               "Runtime profiles may contain private data. Enabling the profiler makes them available to "
               "administrators, or to anyone who can reach the instance when authentication is disabled."));
  add("app.directory", "Storage", "Data directory", "Directory containing the instance's stored data.", Text(),
      "runtime", kStorageReason);
  // server
  add("server.address", "Connection", "Listen address", "Address where the server accepts connections.", Text(),
      "runtime", "", Policy("access", DescribeAddress));
  // The stored text is compared, so a URL derived afresh after a listen address change also counts
  // as a change and asks for this confirmation.
  add("server.base_url", "Connection", "Base URL", "Public URL used to reach this instance.", Url(4096), "runtime",
      "",
      OnChange("access", [](const Config& c) { return c.server.base_url; },
               "Reconnect through the new public URL to confirm access. Existing credentials must not be forwarded "
               "automatically to a different origin."));
  e.push_back(Placeholder("server.proxy_auth_header", "Authentication", "Proxy authentication header",
                          "Header identifying users authenticated by a trusted proxy."));
  e.push_back(Placeholder("server.oauth", "Authentication", "OAuth providers",
                          "Providers used to sign in with external accounts."));
  // OnChange asks in both directions, because either value changes how people sign in.
  add("server.oauth_only", "Authentication", "Require OAuth", "Allow sign in only through an OAuth provider.",
      Bool(), "runtime", "",
      OnChange("access", [](const Config& c) { return c.server.oauth_only; },
               "Changing the login policy requires a new login through the selected mechanism before "
               "confirmation."));
  // May hold either a file name or connection settings. As a placeholder it publishes no default.
  e.push_back(Placeholder("server.database", "Storage", "Database",
                          "SQLite filename or PostgreSQL connection settings."));
  add("server.max_batch_body_size", "Request limits", "Maximum batch size",
      "Maximum batch request body size in MiB. Applies to subsequent requests. Larger limits allow greater memory "
      "use.",
      Int(1, kMaxMiB));
  add("server.max_concurrent_searches", "Request limits", "Concurrent searches",
      "Searches answered at once. Further searches wait briefly for a turn and are then refused, so that many "
      "clients cannot exhaust the server's memory. Applies after saving.",
      Int(1, kMaxConcurrentSearches));
  add("server.max_analysis_size", "Request limits", "Documents analysed at once",
      "MiB of submitted documents (their request bodies together) analysed at once. Further submissions wait for "
      "room, then are refused and may be sent again; a larger single submission runs alone. Larger values allow "
      "greater memory use. Applies after saving.",
      Int(1, kMaxMiB));
  add("server.metrics", "Monitoring", "Metrics",
      "Expose monitoring data at /metrics. Requires an administrator or the instance token when authentication is "
      "enabled; otherwise anyone can access it.",
      Bool());
  add("server.expose_version", "Monitoring", "Expose version", "Share the installed Vesko version with all visitors.",
      Bool());
  // indexer
  add("indexer.detect_languages", "Language and text", "Detect languages",
      "Detect languages for newly processed documents. Reindex to update existing documents.", Bool(), "reindex");
  // The minimum of two languages is stated in the description and is not part of the schema built
  // here, which limits the choices alone.
  add("indexer.languages", "Language and text", "Languages",
      "Select at least two languages, or clear the selection to detect all supported languages. Reindex to update "
      "existing documents.",
      LanguagesSchema(), "reindex");
  add("indexer.language_detection_accuracy", "Language and text", "Language detection accuracy",
      "Low uses less memory. High improves detection accuracy. Reindex to update existing documents.",
      Select({"low", "high"}), "reindex");
  add("indexer.keep_stopwords", "Language and text", "Keep stopwords",
      "Keep common words in the search index. Reindex to update existing documents.", Bool(), "reindex");
  add("indexer.directories", "Local files", "Watched directories",
      "Server directories to scan and watch after saving. Blank owner makes files visible to everyone with search "
      "access. Removing a row stops watching but retains indexed documents.",
      directorySchema());
  add("indexer.max_file_size_mb", "Local files", "Maximum file size",
      "Maximum file size in MiB. Applies to subsequent file processing.", Int(1, kMaxMiB));
  // The caches accept 0 as "keep none", so their lower bound is 0, whereas the size limits above
  // start at 1.
  add("indexer.search_cache_mb", "Memory", "Search cache size",
      "Memory in MiB that all search indexes together keep of earlier searches' matching terms, so that repeated "
      "and typed-ahead prefix searches answer faster. Zero keeps none. Applies after saving.",
      Int(0, kMaxMiB));
  add("indexer.regexp_cache_size", "Memory", "Compiled pattern cache",
      "Number of compiled prefix, wildcard and regular-expression patterns kept for reuse; each holds up to 1 MiB. "
      "Zero keeps none. Applies after saving.",
      Int(0, kMaxRegexpCacheSize));
  add("indexer.analysis_cache_kb", "Memory", "Analysis cache size",
      "Memory in KiB of already analyzed words that each indexing or search thread keeps per language, so that "
      "frequent words are analyzed once. Indexing threads give it back once writes pause for a few seconds; search "
      "threads keep it while they live. Zero keeps none. Applies after saving.",
      Int(0, kMaxAnalysisCacheKiB));
  // The PDF parser's command, arguments and timeout are all placeholders, so the catalog describes
  // them but offers no schema for editing them.
  e.push_back(Placeholder("indexer.pdf_parser.command", "PDF extraction", "PDF parser command",
                          "Optional executable used to extract PDF text."));
  e.push_back(Placeholder("indexer.pdf_parser.args", "PDF extraction", "PDF parser arguments",
                          "Arguments passed to the PDF parser command."));
  e.push_back(Placeholder("indexer.pdf_parser.timeout", "PDF extraction", "PDF parser timeout",
                          "Maximum time in seconds for parsing a PDF."));
  // crawler
  add("crawler.timeout", "Crawl behavior", "Crawler timeout",
      "Maximum time in seconds for a crawl request. Zero uses five seconds.", Int(0, kMaxSeconds));
  add("crawler.delay", "Crawl behavior", "Crawler delay",
      "Delay in seconds between crawl requests. Zero disables the delay.", Int(0, kMaxSeconds));
  add("crawler.no_robots", "Crawl behavior", "Ignore robots rules", "Disable robots.txt checks for subsequent crawls.",
      Bool());
  // The choices come from shared constants, so a renamed backend changes here too.
  add("crawler.backend", "Page fetching", "Crawler backend",
      "Backend for subsequent crawls. Browser backends require an installed or running browser.",
      Select({std::string(kBackendHTTP), std::string(kBackendDevTools), std::string(kBackendBiDi)}));
  // The schema is a single object, so saving replaces the options together; one left out is
  // removed, not kept.
  add("crawler.backend_options", "Page fetching", "Crawler backend options",
      "Options replace the entire collection. Capture delay applies to browser backends. Host and port apply only "
      "to BiDi. Executable selections remain file managed.",
      crawlerBackendSchema());
  // Declared secret even though it is a URL, which keeps its default out of the catalog.
  add("crawler.proxy", "Requests", "Crawler proxy",
      "HTTP or SOCKS5 proxy URL for subsequent crawls. Proxy credentials are not supported.", Secret(4096));
  add("crawler.user_agent", "Requests", "Crawler user agent",
      "User agent for HTTP and Chrome crawls. BiDi uses its browser settings. Empty uses the crawler default.",
      Text(4096));
  add("crawler.headers", "Requests", "Crawler headers",
      "Headers for HTTP and Chrome crawls. BiDi uses its browser settings. Values remain hidden.", HeadersSchema());
  add("crawler.cookies", "Requests", "Crawler cookies",
      "Cookies for HTTP and Chrome crawls, scoped to domains and paths. BiDi uses its browser cookies. Stored values "
      "cannot be reused with a different name, domain, or path.",
      crawlerCookieSchema());
  // semantic search
  add("semantic_search.enable", "Search behavior", "Semantic search",
      "Enable search by meaning. Reindex existing documents to generate embeddings.", Bool(), "reembed");
  add("semantic_search.similarity_threshold", "Search behavior", "Similarity threshold",
      "Minimum similarity required for a semantic result.", Num(0, 1));
  // There is no upper bound here because the limit depends on the database in use, which a fixed
  // schema cannot express.
  add("semantic_search.result_limit", "Search behavior", "Semantic result limit",
      "Maximum number of semantic results to consider. SQLite supports at most 1024.", Int(1));
  add("semantic_search.semantic_weight", "Search behavior", "Semantic weight",
      "Weight of semantic scores when combining results, from zero to one.", Num(0, 1));
  add("semantic_search.query_prefix", "Search behavior", "Query prefix",
      "Text prepended to queries before generating embeddings.", Text(4096));
  add("semantic_search.query_embedding_timeout", "Search behavior", "Query embedding timeout",
      "Maximum seconds for a query embedding request. Zero uses two seconds.", Int(0, 86400));
  add("semantic_search.max_query_embedding_concurrency", "Search behavior", "Query embedding concurrency",
      "Concurrent query embedding requests. Zero uses one request.", Int(0, 1024));
  // Any change of endpoint asks, even while semantic search is off; the text therefore opens with
  // the condition under which data would be sent.
  add("semantic_search.embedding_endpoint", "Embedding service", "Embedding endpoint",
      "HTTP or HTTPS URL of the embedding service.", Url(4096, 1), "reembed", "",
      OnChange("acknowledge", [](const Config& c) { return c.semantic_search.embedding_endpoint; },
               "When semantic search is enabled, document text, search queries, and configured credentials will be "
               "sent to the new embedding service. Check that you trust this destination."));
  add("semantic_search.embedding_model", "Embedding service", "Embedding model", "Model used to generate embeddings.",
      Text(1024, 1), "reembed");
  add("semantic_search.api_key", "Embedding service", "Embedding API key",
      "Credential used to access the embedding service.", Secret(16384));
  add("semantic_search.headers", "Embedding service", "Embedding headers",
      "Additional HTTP headers. Values stay hidden.", HeadersSchema());
  // As with the result limit, the upper bound differs per database and so is only described.
  add("semantic_search.dimensions", "Embedding service", "Embedding dimensions",
      "Dimensions returned by the model. PostgreSQL supports at most 2000 and SQLite at most 8192.", Int(1),
      "reembed");
  add("semantic_search.max_context_length", "Document chunks", "Maximum context length",
      "Maximum tokens in a document chunk.", Int(1), "reembed");
  // The upper limit is the value of another field, so the schema can express the lower bound only.
  add("semantic_search.chunk_overlap", "Document chunks", "Chunk overlap",
      "Tokens shared by adjacent chunks. Must be less than the maximum context length.", Int(0), "reembed");
  add("semantic_search.document_prefix", "Document chunks", "Document prefix",
      "Text prepended to document chunks before generating embeddings.", Text(4096), "reembed");
  add("semantic_search.embedding_timeout", "Document processing", "Embedding timeout",
      "Maximum seconds for document embedding requests. Zero uses five minutes.", Int(0, 86400));
  add("semantic_search.max_embedding_batch_size", "Document processing", "Embedding batch size",
      "Maximum chunks per embedding request. Zero uses eight chunks.", Int(0, 4096));
  add("semantic_search.max_embedding_concurrency", "Document processing", "Embedding concurrency",
      "Concurrent document embedding requests. Zero uses the default worker count.", Int(0, 1024));
  // the rest
  add("hotkeys.web", "", "Web keyboard shortcuts",
      "Shortcuts apply on the search page after saving. Use lowercase letters, digits, /, ?, enter, tab, arrowup, "
      "arrowdown, arrowleft, arrowright, or f1 through f12, optionally prefixed with ctrl+, alt+, or meta+. Some "
      "combinations are reserved by your browser or system. Built in navigation remains available without "
      "configured shortcuts. Terminal shortcuts are configured separately.",
      WebHotkeysSchema());
  add("sensitive_content_patterns", "", "Sensitive content patterns",
      "Named regular expressions that block matching documents during subsequent indexing. Use lowercase names. "
      "Only listed patterns apply, including any defaults you retain. Existing documents are unchanged.",
      PatternsSchema(), "runtime", "", Policy("acknowledge", DescribePatterns));
  // Stands for the whole section. The individual extractor settings are kept apart, in the table
  // that RegisterExtractorSettings fills.
  e.push_back(Placeholder("extractors", "", "Extractors",
                          "Extractor enable switches and options described by the extractor registry."));
  return e;
}

// Builds paths such as "server.oauth.<provider>.client_id". Complete looks up their defaults, so
// the provider must already be present in the default configuration it is given.
std::vector<Entry> ProviderEntries(const std::string& provider) {
  std::vector<Entry> e;
  const std::string group = "OAuth: " + provider;
  const auto add = [&](std::string key, std::string label, std::string description, SettingSchema schema) {
    // The key is used twice, for the path and for the policy, so it is copied while the other
    // texts are moved.
    e.push_back(Entry{"server.oauth." + provider + "." + key, group, std::move(label), std::move(description),
                      std::move(schema), "runtime", "", ProviderPolicy(provider, key)});
  };
  add("client_id", "Client ID", "Client identifier registered with the provider.", Text(4096));
  add("client_secret", "Client secret", "Credential used when exchanging authorization codes.", Secret(16384));
  add("scopes", "Scopes", "Permissions requested during provider login.", Collection("list", Text(256, 1), 64));
  add("disable_pkce", "Disable PKCE",
      "Disable protection against intercepted authorization codes for providers that cannot support PKCE.", Bool());
  return e;
}

// Completes an entry from the default configuration's value.
FieldMetadata Complete(Entry in, const Config& defaults) {
  FieldMetadata m;
  m.path = std::move(in.path);
  // "app.title" gives "app". Without a dot, find returns npos and the entire path becomes the
  // category, as for "extractors".
  m.category = m.path.substr(0, m.path.find('.'));
  m.group = std::move(in.group);
  m.label = std::move(in.label);
  m.description = std::move(in.description);
  m.schema = std::move(in.schema);
  m.effect = in.effect.empty() ? "runtime" : std::move(in.effect);
  m.read_only_reason = std::move(in.read_only_reason);
  m.confirmation = std::move(in.confirmation);
  m.requires_confirmation = m.confirmation.has_value();
  // Must come before the lookup, so that a placeholder keeps its schema and gets no default.
  if (m.schema.type == "unknown") return m;

  SettingValue value = settingValue(defaults, m.path);
  // Gives the default the shape its schema promises: an object without a table becomes an empty
  // table, and a missing or null list becomes an empty list.
  if (m.schema.type == "object" && value.kind() != SettingValue::Kind::kTable) value = SettingValue::Table{};
  if (m.schema.type == "list" && (value.kind() != SettingValue::Kind::kList || value.is_null_list())) {
    value = SettingValue::List{};
  }
  SettingSchema& s = m.schema;
  // For scalars the stored value decides the type, overriding the builder: a Num field whose
  // default is held as an integer would be listed as "integer". Lists and tables keep what the
  // builder set.
  switch (value.kind()) {
    case SettingValue::Kind::kInt: s.type = "integer"; s.control = "number"; break;
    case SettingValue::Kind::kBool: s.type = "boolean"; s.control = "switch"; break;
    case SettingValue::Kind::kDouble: s.type = "number"; s.control = "number"; break;
    case SettingValue::Kind::kString:
      s.type = "string";
      // Keeps a control the builder already chose, such as "url"; the other scalar kinds overwrite
      // it.
      if (s.control.empty()) s.control = "text";
      break;
    default: break;
  }
  if (s.collection.empty()) s.collection = "none";
  // The order sets the priority: choices override the control derived from the value, and a
  // sensitivity of "secret" or "url" overrides both.
  if (!s.choices.empty()) s.control = "select";
  if (s.sensitivity == "secret" || s.sensitivity == "url") s.control = s.sensitivity;
  // A definition that fails validation turns into a read-only placeholder, so one bad entry does
  // not stop the rest of the catalog from being built.
  if (!s.ValidateDefinition()) {
    m.schema = PlaceholderSchema();
    m.read_only_reason = "This setting has incomplete or unsupported editor metadata.";
  } else if (s.sensitivity == "none") {
    m.default_value = std::move(value);
  }
  return m;
}

// Allocated once and not destroyed, so references and pointers into it stay usable during
// shutdown. Nothing here locks the map, so registration has to finish before other threads read
// it.
std::map<std::string, FieldMetadata, std::less<>>& Registry() {
  static auto* table = new std::map<std::string, FieldMetadata, std::less<>>();
  return *table;
}

// Accepts two shapes, "extractors.<name>.enable" and "extractors.<name>.options.<key>". Names and
// keys cannot contain a dot, because that would change the number of parts.
bool ValidExtractorPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    // Passing npos as the length takes the rest of the text. A trailing dot yields an empty last
    // part, so "extractors.x.options." has four parts and is refused.
    parts.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 3) return parts[0] == "extractors" && !parts[1].empty() && parts[2] == "enable";
  if (parts.size() == 4) {
    return parts[0] == "extractors" && !parts[1].empty() && parts[2] == "options" && !parts[3].empty();
  }
  return false;
}

}  // namespace

FieldMetadata FieldMetadata::Clone() const {
  FieldMetadata out = *this;
  // The copy above still shares nested item schemas with the original; replacing the schema with
  // its clone separates them.
  out.schema = schema.Clone();
  return out;
}

// Empty group, absent default and empty read-only reason are left out, so a reader must treat
// those keys as optional. The confirmation callback cannot be written as JSON and is reduced to a
// flag.
std::string ToJSON(const FieldMetadata& f) {
  std::string out = "{\"path\":";
  AppendJSONString(out, f.path);
  out += ",\"category\":";
  AppendJSONString(out, f.category);
  if (!f.group.empty()) {
    out += ",\"group\":";
    AppendJSONString(out, f.group);
  }
  out += ",\"label\":";
  AppendJSONString(out, f.label);
  out += ",\"description\":";
  AppendJSONString(out, f.description);
  out += ",\"schema\":" + ToJSON(f.schema);
  if (!f.default_value.is_absent()) out += ",\"default\":" + ToJSON(f.default_value);
  out += ",\"effect\":";
  AppendJSONString(out, f.effect);
  if (!f.read_only_reason.empty()) {
    out += ",\"read_only_reason\":";
    AppendJSONString(out, f.read_only_reason);
  }
  // Both literals also close the object opened in the first line.
  out += f.requires_confirmation ? ",\"requires_confirmation\":true}" : ",\"requires_confirmation\":false}";
  return out;
}

SettingSchema crawlerBackendSchema() {
  SettingSchema s = Base("object", "object");
  s.collection = "replace";
  // The browser socket URL is secret and the other three options are not. "mixed" also keeps the
  // defaults of the whole object out of the catalog.
  s.sensitivity = "mixed";
  s.properties = {
      Prop("capture_delay", "Capture delay",
           "Seconds to wait after page load before capturing HTML. Browser backends only. Default: 0.", false,
           Num(0, 86400)),
      Prop("host", "Browser host", "BiDi browser host. Default: 127.0.0.1.", false, Text(253)),
      Prop("port", "Browser port", "BiDi browser port. Default: 9222.", false, Int(1, 65535)),
      Prop("socket", "Browser socket URL",
           "Full ws:// or wss:// BiDi URL. When selected, overrides host and port. Remove to use host and port.",
           false, Secret(4096, 1)),
  };
  return s;
}

SettingSchema crawlerCookieSchema() {
  SettingSchema item = Base("object", "object");
  item.sensitivity = "mixed";
  // Binds a stored value to these three fields: a cookie whose name, domain or path is changed
  // cannot reuse the hidden value and needs it entered again.
  item.secret_scope = {"name", "domain", "path"};
  item.properties = {
      Prop("name", "Name", "", true, Text(4096)),
      Prop("domain", "Domain", "", true, Text(4096)),
      Prop("path", "Path", "Empty uses /.", false, Text(4096)),
      Prop("value", "Value", "", true, Secret(16384)),
  };
  return Collection("list", std::move(item), 128, "mixed");
}

SettingSchema directorySchema() {
  SettingSchema item = Base("object", "object");
  // Builds a new schema per call, so the three list properties do not share one item schema.
  const auto list = [] { return Collection("list", Text(4096), 256); };
  item.properties = {
      Prop("path", "Path", "Existing absolute server path or ~/ path. Directories must not overlap.", true,
           Text(4096)),
      Prop("label", "Label", "Label assigned to indexed files.", false, Text(4096)),
      Prop("user", "Owner", "Existing username in multi user mode. Leave empty for global files.", false, Text(4096)),
      Prop("filetypes", "File types", "Extensions without a dot, one per line. Empty allows every file type.", false,
           list()),
      Prop("patterns", "Include patterns", "File name glob patterns, one per line. Empty includes all names.", false,
           list()),
      Prop("excludes", "Exclude patterns", "File and directory name glob patterns, one per line.", false, list()),
      Prop("include_hidden", "Include hidden files",
           "Also includes hidden directories and common dependency and cache folders.", false, Bool()),
      Prop("delete_on_remove", "Delete from index when removed",
           "Deleting or renaming a file removes its indexed document. This never deletes files from disk.", false,
           Bool()),
  };
  return Collection("list", std::move(item), 256);
}

std::vector<FieldMetadata> FieldCatalog() { return FieldCatalogWithProviders(ProviderNames()); }

// Provider names are a parameter, so a caller can get the catalog for a chosen set. Fixed entries
// come first, followed by four per provider in the order given.
std::vector<FieldMetadata> FieldCatalogWithProviders(const std::vector<std::string>& providers) {
  Config defaults = CreateDefaultConfig();
  // An empty provider entry is added to the defaults so that the provider's paths resolve; emplace
  // leaves an entry that already exists as it is.
  for (const std::string& name : providers) defaults.server.oauth.emplace(name, OAuthEntry{});
  std::vector<Entry> entries = FixedEntries();
  for (const std::string& name : providers) {
    for (Entry& e : ProviderEntries(name)) entries.push_back(std::move(e));
  }
  std::vector<FieldMetadata> out;
  out.reserve(entries.size());
  // Entries are moved from here, so the vector must not be read afterwards.
  for (Entry& e : entries) out.push_back(Complete(std::move(e), defaults));
  return out;
}

const std::vector<FieldMetadata>& SharedFieldCatalog() {
  // Built on the first call and kept until the process ends. The provider names are read at that
  // moment; later changes to them would not show.
  static const std::vector<FieldMetadata>* catalog = new std::vector<FieldMetadata>(FieldCatalog());
  return *catalog;
}

// Works in two passes so that a batch is stored completely or not at all: the first checks, the
// second inserts, and an error returns before the table has been touched.
Status RegisterExtractorSettings(const std::vector<FieldMetadata>& entries) {
  auto& table = Registry();
  std::set<std::string, std::less<>> seen;
  for (const FieldMetadata& m : entries) {
    // Read-only entries are passed over without an error and are not stored, so their paths are
    // not checked either.
    if (!m.read_only_reason.empty()) continue;
    if (!ValidExtractorPath(m.path)) return Fail("invalid extractor setting path");
    // The table catches a path from an earlier call, and seen catches a repeat within this batch.
    if (table.contains(m.path) || !seen.insert(m.path).second) return Fail("duplicate extractor setting");
    VESKO_RETURN_IF_ERROR(m.schema.ValidateDefinition());
  }
  for (const FieldMetadata& m : entries) {
    // A clone is stored so that nested schemas are not shared with the caller's entries.
    if (m.read_only_reason.empty()) table.emplace(m.path, m.Clone());
  }
  return Ok();
}

// Returns null for an unknown path. Map nodes do not move on insertion and nothing here erases
// them, so a returned pointer stays valid after later registrations.
const FieldMetadata* ExtractorSetting(std::string_view path) {
  const auto& table = Registry();
  auto it = table.find(path);
  return it == table.end() ? nullptr : &it->second;
}

// Hands out the live table and not a copy, so entries registered later show up through a reference
// obtained earlier.
const std::map<std::string, FieldMetadata, std::less<>>& ExtractorSettings() { return Registry(); }

}  // namespace vesko::config
