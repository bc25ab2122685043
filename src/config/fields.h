// The settings of the record, spelled out once.
//
// Each record that holds settings lists its members here with their
// configuration keys, in the order of its declaration. Everything that walks
// the settings by key works from these lists: decoding layers into the record
// (store.cc), the known setting paths (load.cc), the types the web-managed
// file may set (managed.cc), the record as a configuration file would hold it
// (reload.cc) and the values the settings editor reads (setting.cc). The
// member's C++ type says what kind of setting it is:
//
//   bool, std::int64_t, double, std::string    a scalar
//   std::vector<std::string>                   a list of texts
//   StringMap                                  a table of texts
//   Value::Map                                 a table of free-form values
//   std::vector<R>, std::map<std::string, R>   a list or table of records R
//   a record with RecordFields of its own      a nested section
//
// A member's default is its initialiser in config.h; its label and the
// editor's schema live in the settings catalog (catalog.cc), and checks
// beyond the kind in validate.cc. Adding a setting is a member, a row here,
// and those two when the setting is editable or checked.
//
// Internal to the configuration package.
#ifndef VESKO_CONFIG_FIELDS_H_
#define VESKO_CONFIG_FIELDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/value.h"

namespace vesko::config {

// What a member's type does not tell.
enum FieldFlags : unsigned {
  kFieldPlain = 0,
  // Kept in tui.yaml, not in the configuration files: the web-managed file
  // cannot set it and the record's file form leaves it out.
  kFieldTerminalOnly = 1u << 0,
  // Free-form options of an extractor, whose keys the option rules check;
  // other free-form tables take any keys.
  kFieldExtractorOptions = 1u << 1,
};

// Bounds shared by the editor's schemas (catalog.cc) and the checks
// (validate.cc): sizes in MiB whose byte count fits a signed 64-bit integer
// (2^43 - 1), and the whole seconds of the largest duration.
inline constexpr std::int64_t kMaxMiB = 8796093022207;
inline constexpr std::int64_t kMaxSeconds = 9223372036;
// The most compiled patterns the search keeps (indexer.regexp_cache_size):
// each may hold up to 1 MiB.
inline constexpr std::int64_t kMaxRegexpCacheSize = 65536;
// The most searches the server answers at once
// (server.max_concurrent_searches).
inline constexpr std::int64_t kMaxConcurrentSearches = 4096;
// The most KiB of analysed words one thread keeps per language
// (indexer.analysis_cache_kb).
inline constexpr std::int64_t kMaxAnalysisCacheKiB = 65536;

template <class Record, class Member>
struct FieldDef {
  using RecordType = Record;
  using MemberType = Member;
  const char* key;
  Member Record::*member;
  unsigned flags = kFieldPlain;
};

template <class Record, class Member>
constexpr FieldDef<Record, Member> Setting(const char* key, Member Record::*member, unsigned flags = kFieldPlain) {
  return {key, member, flags};
}

// Specialised below for every record that holds settings, with a `kFields`
// tuple of FieldDef values.
template <class Record>
struct RecordFields;

template <class T>
concept SettingsRecord = requires { RecordFields<T>::kFields; };

template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::vector<R>> : std::bool_constant<SettingsRecord<R>> {};

template <class T>
struct IsRecordTable : std::false_type {};
template <class R>
struct IsRecordTable<std::map<std::string, R>> : std::bool_constant<SettingsRecord<R>> {};

// Calls fn(field) for every field of Record, in declaration order.
template <SettingsRecord Record, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, RecordFields<Record>::kFields);
}

template <>
struct RecordFields<App> {
  using R = App;
  static constexpr auto kFields = std::make_tuple(
      Setting("directory", &R::directory), Setting("title", &R::title), Setting("subtitle", &R::subtitle),
      Setting("color_scheme", &R::color_scheme), Setting("snippet_length", &R::snippet_length),
      Setting("search_url", &R::search_url), Setting("access_token", &R::access_token),
      Setting("user_handling", &R::user_handling), Setting("public", &R::public_),
      Setting("log_level", &R::log_level), Setting("log_file", &R::log_file),
      Setting("log_format", &R::log_format), Setting("debug_sql", &R::debug_sql),
      Setting("open_results_on_new_tab", &R::open_results_on_new_tab),
      Setting("show_suggestions", &R::show_suggestions),
      Setting("redirect_on_no_results", &R::redirect_on_no_results),
      Setting("display_extractor_config", &R::display_extractor_config),
      Setting("disable_previews", &R::disable_previews), Setting("profiler", &R::profiler));
};

template <>
struct RecordFields<OAuthEntry> {
  using R = OAuthEntry;
  static constexpr auto kFields = std::make_tuple(
      Setting("client_id", &R::client_id), Setting("client_secret", &R::client_secret),
      Setting("configuration_url", &R::configuration_url), Setting("auth_url", &R::auth_url),
      Setting("token_url", &R::token_url), Setting("userinfo_url", &R::userinfo_url),
      Setting("scopes", &R::scopes), Setting("disable_pkce", &R::disable_pkce),
      Setting("identity_claim", &R::identity_claim), Setting("admin_groups", &R::admin_groups),
      Setting("groups_claim", &R::groups_claim));
};

template <>
struct RecordFields<Server> {
  using R = Server;
  static constexpr auto kFields = std::make_tuple(
      Setting("address", &R::address), Setting("base_url", &R::base_url), Setting("database", &R::database),
      Setting("max_batch_body_size", &R::max_batch_body_size),
      Setting("proxy_auth_header", &R::proxy_auth_header), Setting("oauth", &R::oauth),
      Setting("oauth_only", &R::oauth_only), Setting("metrics", &R::metrics),
      Setting("expose_version", &R::expose_version),
      Setting("max_concurrent_searches", &R::max_concurrent_searches),
      Setting("max_analysis_size", &R::max_analysis_size));
};

template <>
struct RecordFields<Directory> {
  using R = Directory;
  static constexpr auto kFields = std::make_tuple(
      Setting("path", &R::path), Setting("label", &R::label), Setting("filetypes", &R::filetypes),
      Setting("patterns", &R::patterns), Setting("excludes", &R::excludes),
      Setting("include_hidden", &R::include_hidden), Setting("delete_on_remove", &R::delete_on_remove),
      Setting("user", &R::user));
};

template <>
struct RecordFields<PDFParser> {
  using R = PDFParser;
  static constexpr auto kFields =
      std::make_tuple(Setting("command", &R::command), Setting("args", &R::args), Setting("timeout", &R::timeout));
};

template <>
struct RecordFields<Indexer> {
  using R = Indexer;
  static constexpr auto kFields = std::make_tuple(
      Setting("detect_languages", &R::detect_languages), Setting("keep_stopwords", &R::keep_stopwords),
      Setting("directories", &R::directories), Setting("max_file_size_mb", &R::max_file_size_mb),
      Setting("languages", &R::languages),
      Setting("language_detection_accuracy", &R::language_detection_accuracy),
      Setting("pdf_parser", &R::pdf_parser), Setting("search_cache_mb", &R::search_cache_mb),
      Setting("regexp_cache_size", &R::regexp_cache_size), Setting("analysis_cache_kb", &R::analysis_cache_kb));
};

template <>
struct RecordFields<CrawlerCookie> {
  using R = CrawlerCookie;
  static constexpr auto kFields = std::make_tuple(Setting("name", &R::name), Setting("value", &R::value),
                                                  Setting("domain", &R::domain), Setting("path", &R::path));
};

template <>
struct RecordFields<CrawlerConfig> {
  using R = CrawlerConfig;
  static constexpr auto kFields = std::make_tuple(
      Setting("timeout", &R::timeout), Setting("delay", &R::delay), Setting("backend", &R::backend),
      Setting("backend_options", &R::backend_options), Setting("proxy", &R::proxy),
      Setting("user_agent", &R::user_agent), Setting("headers", &R::headers), Setting("cookies", &R::cookies),
      Setting("no_robots", &R::no_robots));
};

template <>
struct RecordFields<SemanticSearch> {
  using R = SemanticSearch;
  static constexpr auto kFields = std::make_tuple(
      Setting("enable", &R::enable), Setting("embedding_endpoint", &R::embedding_endpoint),
      Setting("embedding_model", &R::embedding_model), Setting("embedding_timeout", &R::embedding_timeout),
      Setting("api_key", &R::api_key), Setting("headers", &R::headers), Setting("dimensions", &R::dimensions),
      Setting("max_context_length", &R::max_context_length), Setting("chunk_overlap", &R::chunk_overlap),
      Setting("max_embedding_batch_size", &R::max_embedding_batch_size),
      Setting("query_prefix", &R::query_prefix), Setting("document_prefix", &R::document_prefix),
      Setting("similarity_threshold", &R::similarity_threshold), Setting("result_limit", &R::result_limit),
      Setting("semantic_weight", &R::semantic_weight),
      Setting("max_embedding_concurrency", &R::max_embedding_concurrency),
      Setting("query_embedding_timeout", &R::query_embedding_timeout),
      Setting("max_query_embedding_concurrency", &R::max_query_embedding_concurrency));
};

template <>
struct RecordFields<Hotkeys> {
  using R = Hotkeys;
  static constexpr auto kFields =
      std::make_tuple(Setting("web", &R::web), Setting("tui", &R::tui, kFieldTerminalOnly));
};

template <>
struct RecordFields<TUI> {
  using R = TUI;
  static constexpr auto kFields =
      std::make_tuple(Setting("dark_theme", &R::dark_theme), Setting("light_theme", &R::light_theme),
                      Setting("color_scheme", &R::color_scheme), Setting("themes_dir", &R::themes_dir));
};

template <>
struct RecordFields<Extractor> {
  using R = Extractor;
  static constexpr auto kFields =
      std::make_tuple(Setting("enable", &R::enable), Setting("options", &R::options, kFieldExtractorOptions));
};

// The sections of the record; members without a key (sources, the rules,
// the secret key, the parsed base URL) are no settings.
template <>
struct RecordFields<Config> {
  using R = Config;
  static constexpr auto kFields = std::make_tuple(
      Setting("app", &R::app), Setting("server", &R::server), Setting("indexer", &R::indexer),
      Setting("crawler", &R::crawler), Setting("semantic_search", &R::semantic_search),
      Setting("hotkeys", &R::hotkeys), Setting("tui", &R::tui, kFieldTerminalOnly),
      Setting("sensitive_content_patterns", &R::sensitive_content_patterns),
      Setting("extractors", &R::extractors));
};

}  // namespace vesko::config

#endif  // VESKO_CONFIG_FIELDS_H_
