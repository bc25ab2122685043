// Reload support: comparing a live record with its sources, rebuilding it,
// and the redacted view of a record.
#include <filesystem>
#include <set>

#include <boost/url.hpp>

#include "base/file.h"
#include "config/catalog.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/setting.h"
#include "config/store.h"

namespace vesko::config {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Deep equality of two load compositions. The defaults record is built
// from the fixed defaults and differs only by its data directory.
bool SameComposition(const LoadComposition& a, const LoadComposition& b) {
  const std::string da = a.defaults ? a.defaults->app.directory : std::string();
  const std::string db = b.defaults ? b.defaults->app.directory : std::string();
  return da == db && a.authoritative == b.authoritative && a.sources == b.sources && a.managed == b.managed &&
         a.main_digest == b.main_digest && a.managed_digest == b.managed_digest;
}

Value Strings(const std::vector<std::string>& list) {
  Value::List out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

Value StringTable(const StringMap& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return Value(std::move(out));
}

// The record as it would be written to a configuration file: members
// without a configuration key (terminal settings, rules) are left out.
Value RecordValue(const Config& c) {
  Value::Map app{{"directory", c.app.directory},
                 {"title", c.app.title},
                 {"subtitle", c.app.subtitle},
                 {"color_scheme", c.app.color_scheme},
                 {"snippet_length", c.app.snippet_length},
                 {"search_url", c.app.search_url},
                 {"access_token", c.app.access_token},
                 {"user_handling", c.app.user_handling},
                 {"public", c.app.public_},
                 {"log_level", c.app.log_level},
                 {"log_file", c.app.log_file},
                 {"log_format", c.app.log_format},
                 {"debug_sql", c.app.debug_sql},
                 {"open_results_on_new_tab", c.app.open_results_on_new_tab},
                 {"show_suggestions", c.app.show_suggestions},
                 {"redirect_on_no_results", c.app.redirect_on_no_results},
                 {"display_extractor_config", c.app.display_extractor_config},
                 {"disable_previews", c.app.disable_previews},
                 {"profiler", c.app.profiler}};
  Value::Map oauth;
  for (const auto& [name, e] : c.server.oauth) {
    oauth.emplace(name, Value(Value::Map{{"client_id", e.client_id},
                                         {"client_secret", e.client_secret},
                                         {"configuration_url", e.configuration_url},
                                         {"auth_url", e.auth_url},
                                         {"token_url", e.token_url},
                                         {"userinfo_url", e.userinfo_url},
                                         {"scopes", Strings(e.scopes)},
                                         {"disable_pkce", e.disable_pkce},
                                         {"identity_claim", e.identity_claim},
                                         {"admin_groups", Strings(e.admin_groups)},
                                         {"groups_claim", e.groups_claim}}));
  }
  Value::Map server{{"address", c.server.address},
                    {"base_url", c.server.base_url},
                    {"database", c.server.database},
                    {"max_batch_body_size", c.server.max_batch_body_size},
                    {"proxy_auth_header", c.server.proxy_auth_header},
                    {"oauth", Value(std::move(oauth))},
                    {"oauth_only", c.server.oauth_only},
                    {"metrics", c.server.metrics},
                    {"expose_version", c.server.expose_version}};
  Value::List directories;
  for (const auto& d : c.indexer.directories) {
    directories.emplace_back(Value::Map{{"path", d.path},
                                        {"label", d.label},
                                        {"filetypes", Strings(d.filetypes)},
                                        {"patterns", Strings(d.patterns)},
                                        {"excludes", Strings(d.excludes)},
                                        {"include_hidden", d.include_hidden},
                                        {"delete_on_remove", d.delete_on_remove},
                                        {"user", d.user}});
  }
  Value::Map indexer{{"detect_languages", c.indexer.detect_languages},
                     {"keep_stopwords", c.indexer.keep_stopwords},
                     {"directories", Value(std::move(directories))},
                     {"max_file_size_mb", c.indexer.max_file_size_mb},
                     {"languages", Strings(c.indexer.languages)},
                     {"language_detection_accuracy", c.indexer.language_detection_accuracy},
                     {"pdf_parser", Value(Value::Map{{"command", c.indexer.pdf_parser.command},
                                                     {"args", Strings(c.indexer.pdf_parser.args)},
                                                     {"timeout", c.indexer.pdf_parser.timeout}})}};
  Value::List cookies;
  for (const auto& k : c.crawler.cookies) {
    cookies.emplace_back(Value::Map{{"name", k.name}, {"value", k.value}, {"domain", k.domain}, {"path", k.path}});
  }
  Value::Map crawler{{"timeout", c.crawler.timeout},
                     {"delay", c.crawler.delay},
                     {"backend", c.crawler.backend},
                     {"backend_options", Value(c.crawler.backend_options)},
                     {"proxy", c.crawler.proxy},
                     {"user_agent", c.crawler.user_agent},
                     {"headers", StringTable(c.crawler.headers)},
                     {"cookies", Value(std::move(cookies))},
                     {"no_robots", c.crawler.no_robots}};
  const SemanticSearch& s = c.semantic_search;
  Value::Map semantic{{"enable", s.enable},
                      {"embedding_endpoint", s.embedding_endpoint},
                      {"embedding_model", s.embedding_model},
                      {"embedding_timeout", s.embedding_timeout},
                      {"api_key", s.api_key},
                      {"headers", StringTable(s.headers)},
                      {"dimensions", s.dimensions},
                      {"max_context_length", s.max_context_length},
                      {"chunk_overlap", s.chunk_overlap},
                      {"max_embedding_batch_size", s.max_embedding_batch_size},
                      {"query_prefix", s.query_prefix},
                      {"document_prefix", s.document_prefix},
                      {"similarity_threshold", s.similarity_threshold},
                      {"result_limit", s.result_limit},
                      {"semantic_weight", s.semantic_weight},
                      {"max_embedding_concurrency", s.max_embedding_concurrency},
                      {"query_embedding_timeout", s.query_embedding_timeout},
                      {"max_query_embedding_concurrency", s.max_query_embedding_concurrency}};
  Value::Map extractors;
  for (const auto& [name, e] : c.extractors) {
    extractors.emplace(name, Value(Value::Map{{"enable", e.enable}, {"options", Value(e.options)}}));
  }
  return Value(Value::Map{{"app", Value(std::move(app))},
                          {"server", Value(std::move(server))},
                          {"indexer", Value(std::move(indexer))},
                          {"crawler", Value(std::move(crawler))},
                          {"semantic_search", Value(std::move(semantic))},
                          {"hotkeys", Value(Value::Map{{"web", StringTable(c.hotkeys.web)}})},
                          {"sensitive_content_patterns", StringTable(c.sensitive_content_patterns)},
                          {"extractors", Value(std::move(extractors))}});
}

bool SecretLikeKey(std::string_view key) {
  return key.find("secret") != std::string_view::npos || key.find("password") != std::string_view::npos ||
         key == "token" || key.ends_with("_token") || key == "api_key" || key == "authorization" ||
         key == "extra_args" || key == "args";
}

}  // namespace

std::string redactURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::string(kRedacted);
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) {
    u.set_user(kRedacted);
    u.remove_password();
  }
  if (u.has_query()) {
    std::set<std::string> names;
    for (const auto& p : u.params()) names.insert(p.key);
    u.remove_query();
    auto params = u.params();
    for (const auto& name : names) params.append({name, kRedacted});
  }
  if (u.has_fragment() && !u.fragment().empty()) u.set_fragment(kRedacted);
  return std::string(u.buffer());
}

void redactMap(Value::Map& m) {
  for (auto& [key, value] : m) {
    const std::string lower = Lower(key);
    if (lower == "sensitive_content_patterns") continue;
    if (SecretLikeKey(lower)) {
      if (!value.is_null() && !(value.is_string() && value.as_string().empty())) value = Value(kRedacted);
      continue;
    }
    if (value.is_map()) {
      if (lower == "headers") {
        for (auto& [_, v] : value.as_map()) v = Value(kRedacted);
      } else {
        redactMap(value.as_map());
      }
    } else if (value.is_list()) {
      for (auto& item : value.as_list()) {
        if (!item.is_map()) continue;
        if (lower == "cookies") item.as_map().insert_or_assign("value", Value(kRedacted));
        redactMap(item.as_map());
      }
    } else if (value.is_string()) {
      const std::string& s = value.as_string();
      if (lower == "database") {
        if (s.find('=') != std::string::npos) value = Value(kRedacted);
      } else if (s.find("://") != std::string::npos) {
        value = Value(redactURL(s));
      }
    }
  }
}

bool Config::SourcesUnchanged(const std::vector<Override>& overrides) const {
  if (!composition) return false;
  auto fresh = loadSelected(fname, true, overrides);
  if (!fresh || !fresh->composition) return false;
  return SameComposition(*composition, *fresh->composition);
}

Result<std::optional<Config>> Config::PendingConfiguration(const std::vector<Override>& overrides) const {
  VESKO_ASSIGN_OR_RETURN(Config fresh, loadSelected(fname, true, overrides));
  if (composition && fresh.composition && SameComposition(*composition, *fresh.composition)) {
    return std::optional<Config>();
  }
  VESKO_RETURN_IF_ERROR(fresh.Validate());
  return std::optional<Config>(std::move(fresh));
}

Result<Config> Config::Reload(const std::vector<Override>& overrides) const {
  VESKO_ASSIGN_OR_RETURN(Config fresh, loadSelected(fname, true, overrides));
  VESKO_RETURN_IF_ERROR(fresh.Validate());
  auto bytes = ReadFile(FullPath("rules.json"));
  if (!bytes) return Fail(Error::WithCause("cannot read rules.json; active configuration retained", bytes.error()));
  fresh.rules.reset();
  if (auto st = fresh.parseRules(*bytes); !st) {
    return Fail(Error::WithCause("invalid rules.json; active configuration retained", st.error()));
  }
  fresh.secret_key = secret_key;
  fresh.tui = tui;
  fresh.tui_path = tui_path;
  fresh.hotkeys.tui = hotkeys.tui;
  return fresh;
}

Result<Value> Config::Redacted() const {
  Value root = RecordValue(*this);
  redactMap(root.as_map());
  std::vector<const FieldMetadata*> entries;
  const auto& catalog = SharedFieldCatalog();
  for (const auto& f : catalog) entries.push_back(&f);
  for (const auto& [_, f] : ExtractorSettings()) entries.push_back(&f);
  for (const FieldMetadata* f : entries) {
    if (f->schema.sensitivity != "secret" && f->schema.sensitivity != "url") continue;
    Value* cur = &root;
    const auto parts = SplitKey(f->path);
    for (std::size_t i = 0; i < parts.size() && cur != nullptr; ++i) {
      if (!cur->is_map()) {
        cur = nullptr;
        break;
      }
      auto it = cur->as_map().find(parts[i]);
      cur = it == cur->as_map().end() ? nullptr : &it->second;
    }
    if (cur != nullptr && settingHasValue(SettingValue::From(*cur))) *cur = Value(kRedacted);
  }
  Value& backend = root.as_map().at("crawler").as_map().at("backend_options");
  if (auto it = backend.as_map().find("socket");
      it != backend.as_map().end() && it->second.is_string() && !it->second.as_string().empty()) {
    it->second = Value(kRedacted);
  }
  return root;
}

}  // namespace vesko::config
