// Validation of a composed record: every section check, in a fixed order,
// either stopping at the first failure (Validate) or collecting every
// failure tied to its setting path (ValidateFields).
#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/json_text.h"
#include "config/text_util.h"
#include "languages/languages.h"

namespace vesko::config {
namespace {

constexpr std::int64_t kPostgresMaxDimensions = 2000;
constexpr std::int64_t kSQLiteMaxDimensions = 8192;
constexpr std::int64_t kSQLiteMaxResultLimit = 1024;

// Appends the failure of `status`: its own FieldError, else the fallback.
void AppendFailure(std::vector<FieldError>& out, const Status& status, std::string_view path,
                   std::string_view message) {
  if (status) return;
  if (auto f = FindFieldError(status.error())) {
    out.push_back(std::move(*f));
    return;
  }
  out.push_back(FieldError{std::string(path), kCodeInvalidConfiguration, std::string(message)});
}

Status FirstAsError(const std::vector<FieldError>& errors) {
  if (errors.empty()) return Ok();
  return Fail(errors.front().AsError());
}

bool ValidQuery(std::string_view q) {
  if (q.find(';') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '%') continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (i + 2 >= q.size() || !hex(q[i + 1]) || !hex(q[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::string App::validateSearchURL() const {
  const std::string& text = search_url;
  auto u = ParseURLParts(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_userinfo ||
      u->has_fragment || text.find_first_of(" \t\r\n") != std::string::npos) {
    return "Use a public HTTP or HTTPS URL without credentials, spaces, or a fragment.";
  }
  if (!ValidQuery(u->query)) return "Use a valid URL query string.";
  constexpr std::string_view kPlaceholder = "{query}";
  const std::size_t first = text.find(kPlaceholder);
  const bool once = first != std::string::npos && text.find(kPlaceholder, first + 1) == std::string::npos;
  const bool placed = u->path.find(kPlaceholder) != std::string::npos || u->query.find(kPlaceholder) != std::string::npos;
  if (!once || !placed) return "Include {query} exactly once in the URL path or query.";
  return "";
}

Status Server::validateMaxBatchBodySize() const {
  if (max_batch_body_size < 1 || max_batch_body_size > kMaxMiB) {
    return Fail(fmt::format("server.max_batch_body_size must be between 1 and {}", kMaxMiB));
  }
  return Ok();
}

Status Server::validateMaxConcurrentSearches() const {
  if (max_concurrent_searches < 1 || max_concurrent_searches > kMaxConcurrentSearches) {
    return Fail(fmt::format("server.max_concurrent_searches must be between 1 and {}", kMaxConcurrentSearches));
  }
  return Ok();
}

Status Server::validateMaxAnalysisSize() const {
  if (max_analysis_size < 1 || max_analysis_size > kMaxMiB) {
    return Fail(fmt::format("server.max_analysis_size must be between 1 and {}", kMaxMiB));
  }
  return Ok();
}

Status PDFParser::Validate() const {
  if (!command.empty() && (TrimSpace(command).empty() || command.find('\0') != std::string::npos)) {
    return Fail("indexer.pdf_parser.command must name an executable");
  }
  if (command.empty() && !args.empty()) return Fail("indexer.pdf_parser.args requires a command");
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return Fail("indexer.pdf_parser.args cannot contain NUL bytes");
  }
  if (timeout < 1 || timeout > kMaxSeconds) {
    return Fail("indexer.pdf_parser.timeout must be a positive number of seconds within the supported duration range");
  }
  return Ok();
}

bool Indexer::LowAccuracyLanguageDetection() const {
  return language_detection_accuracy.empty() || language_detection_accuracy == "low";
}

Status Indexer::Validate() const {
  if (max_file_size_mb < 1 || max_file_size_mb > kMaxMiB) {
    return Fail(FieldError{"indexer.max_file_size_mb", kCodeInvalidConfiguration,
                           fmt::format("Use a file size between 1 and {} MiB.", kMaxMiB)}
                    .AsError());
  }
  if (search_cache_mb < 0 || search_cache_mb > kMaxMiB) {
    return Fail(FieldError{"indexer.search_cache_mb", kCodeInvalidConfiguration,
                           fmt::format("Use a search cache size between 0 and {} MiB.", kMaxMiB)}
                    .AsError());
  }
  if (regexp_cache_size < 0 || regexp_cache_size > kMaxRegexpCacheSize) {
    return Fail(FieldError{"indexer.regexp_cache_size", kCodeInvalidConfiguration,
                           fmt::format("Use between 0 and {} compiled patterns.", kMaxRegexpCacheSize)}
                    .AsError());
  }
  if (analysis_cache_kb < 0 || analysis_cache_kb > kMaxAnalysisCacheKiB) {
    return Fail(FieldError{"indexer.analysis_cache_kb", kCodeInvalidConfiguration,
                           fmt::format("Use an analysis cache size between 0 and {} KiB.", kMaxAnalysisCacheKiB)}
                    .AsError());
  }
  for (const Directory& d : directories) {
    if (std::string msg = d.validatePatterns(); !msg.empty()) {
      return Fail(FieldError{"indexer.directories", kCodeInvalidConfiguration, msg}.AsError());
    }
  }
  const std::string& acc = language_detection_accuracy;
  if (!acc.empty() && acc != "low" && acc != "high") {
    return Fail(ValidationError(
        FieldError{"indexer.language_detection_accuracy", kCodeInvalidConfiguration,
                   "Choose low or high detection accuracy."},
        fmt::format("invalid indexer.language_detection_accuracy {}: must be {} or {}", Quote(acc), Quote("high"),
                    Quote("low"))));
  }
  if (!languages.empty()) {
    const FieldError field{"indexer.languages", kCodeInvalidConfiguration,
                           "Choose at least two distinct supported languages, or no language restriction."};
    const auto candidates = languages::NormalizeCandidates(languages);
    if (!candidates.rejected.empty()) {
      return Fail(ValidationError(field, "unsupported language in indexer.languages: " +
                                             Quote(candidates.rejected.front())));
    }
    if (candidates.codes.size() < 2) {
      return Fail(ValidationError(field,
                                  "indexer.languages needs at least two distinct languages, or none at all to detect "
                                  "every supported language"));
    }
  }
  return Ok();
}

Status Config::ValidatePublicMode() const {
  if (app.public_ && app.access_token.empty() && !app.user_handling) {
    return Fail("app.public requires app.access_token or app.user_handling");
  }
  return Ok();
}

std::vector<FieldError> Config::validateAppFields() const {
  std::vector<FieldError> out;
  for (const FieldMetadata& m : SharedFieldCatalog()) {
    if (m.category != "app" || !m.read_only_reason.empty()) continue;
    if (m.path == "app.search_url") {
      if (Source(m.path).kind != "web") continue;
      if (std::string msg = app.validateSearchURL(); !msg.empty()) {
        out.push_back(FieldError{m.path, kCodeInvalidValue, std::move(msg)});
        continue;
      }
    }
    auto [value, msg] = m.schema.ValidateValue(settingValue(*this, m.path));
    if (!msg.empty()) out.push_back(FieldError{m.path, kCodeInvalidValue, std::move(msg)});
  }
  return out;
}

std::vector<FieldError> SemanticSearch::ValidateFields() const {
  std::vector<FieldError> out;
  Config holder;
  holder.semantic_search = *this;
  for (const FieldMetadata& m : SharedFieldCatalog()) {
    if (m.category != "semantic_search") continue;
    if (!enable && (m.path != "semantic_search.embedding_endpoint" || embedding_endpoint.empty())) continue;
    auto [value, msg] = m.schema.ValidateValue(settingValue(holder, m.path));
    if (!msg.empty()) out.push_back(FieldError{m.path, kCodeInvalidValue, std::move(msg)});
  }
  if (!enable) return out;
  if (max_context_length > 0 && chunk_overlap >= max_context_length) {
    out.push_back(FieldError{"semantic_search.chunk_overlap", kCodeInvalidValue,
                             "Chunk overlap must be less than the maximum context length."});
  }
  if (std::string msg = validateHTTPHeaders(headers); !msg.empty()) {
    out.push_back(FieldError{"semantic_search.headers", kCodeInvalidValue, std::move(msg)});
  }
  if (HasASCIIControlExceptTab(api_key)) {
    out.push_back(
        FieldError{"semantic_search.api_key", kCodeInvalidValue, "Use an API key without control characters."});
  }
  return out;
}

Status SemanticSearch::Validate() const { return FirstAsError(ValidateFields()); }

std::vector<FieldError> Config::semanticSearchErrors() const {
  std::vector<FieldError> out = semantic_search.ValidateFields();
  if (!semantic_search.enable) return out;
  const SemanticSearch& s = semantic_search;
  if (DatabaseConnection().kind == DatabaseKind::kPostgreSQL) {
    if (s.dimensions > kPostgresMaxDimensions) {
      out.push_back(FieldError{
          "semantic_search.dimensions", kCodeInvalidValue,
          fmt::format("Embedding dimensions must not exceed {} when using PostgreSQL.", kPostgresMaxDimensions)});
    }
  } else {
    if (s.dimensions > kSQLiteMaxDimensions) {
      out.push_back(FieldError{
          "semantic_search.dimensions", kCodeInvalidValue,
          fmt::format("Embedding dimensions must not exceed {} when using SQLite.", kSQLiteMaxDimensions)});
    }
    if (s.result_limit > kSQLiteMaxResultLimit) {
      out.push_back(FieldError{
          "semantic_search.result_limit", kCodeInvalidValue,
          fmt::format("Semantic result limit must not exceed {} when using SQLite.", kSQLiteMaxResultLimit)});
    }
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> Config::CompileSensitiveContentPatterns() const {
  if (sensitive_content_patterns.empty()) return std::shared_ptr<const re2::RE2>();
  RE2::Options options;
  options.set_log_errors(false);
  // The map keeps its keys in ascending byte order.
  std::string combined = "(";
  bool first = true;
  for (const auto& [name, pattern] : sensitive_content_patterns) {
    RE2 alone(pattern, options);
    if (!alone.ok()) return Fail("invalid sensitive content pattern " + Quote(name));
    if (!first) combined += "|";
    first = false;
    combined += "(?:" + pattern + ")";
  }
  combined += ")";
  auto re = std::make_shared<const RE2>(combined, options);
  if (!re->ok()) return Fail("cannot combine sensitive content patterns");
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

std::string SemanticSearch::EmbeddingFingerprint() const {
  if (!enable) return "";
  std::string json = "{\"version\":1,\"endpoint\":";
  AppendJSONString(json, embedding_endpoint);
  json += ",\"model\":";
  AppendJSONString(json, embedding_model);
  json += fmt::format(",\"dimensions\":{},\"max_context_length\":{},\"chunk_overlap\":{},\"document_prefix\":",
                      dimensions, max_context_length, chunk_overlap);
  AppendJSONString(json, document_prefix);
  json += "}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Status Config::validateBasic() {
  if (auto app_errors = validateAppFields(); !app_errors.empty()) return Fail(app_errors.front().AsError());
  VESKO_RETURN_IF_ERROR(indexer.pdf_parser.Validate());
  VESKO_RETURN_IF_ERROR(server.ListenEndpoint());
  VESKO_RETURN_IF_ERROR(server.validateMaxBatchBodySize());
  VESKO_RETURN_IF_ERROR(server.validateMaxConcurrentSearches());
  VESKO_RETURN_IF_ERROR(server.validateMaxAnalysisSize());
  if (!server.base_url.empty()) {
    VESKO_RETURN_IF_ERROR(parseBaseURL(server.base_url));
    if (server.base_url.back() == '/') server.base_url.pop_back();
  }
  return Ok();
}

Status Config::Validate() {
  VESKO_RETURN_IF_ERROR(validateBasic());
  if (!UpdateBaseURL(server.base_url)) {
    return Fail(
        "invalid server.address or server.base_url; set an explicit base URL when listening on all interfaces or a "
        "Unix socket");
  }
  VESKO_RETURN_IF_ERROR(ValidatePublicMode());
  VESKO_RETURN_IF_ERROR(hotkeys.Validate());
  VESKO_RETURN_IF_ERROR(FirstAsError(semanticSearchErrors()));
  VESKO_RETURN_IF_ERROR(indexer.Validate());
  VESKO_RETURN_IF_ERROR(validateOAuth());
  VESKO_RETURN_IF_ERROR(FirstAsError(crawler.ValidateFields()));
  VESKO_RETURN_IF_ERROR(CompileSensitiveContentPatterns());
  return Ok();
}

std::vector<FieldError> Config::ValidateFields() const {
  Config copy = *this;
  std::vector<FieldError> out = copy.validateAppFields();
  AppendFailure(out, copy.indexer.pdf_parser.Validate(), "indexer.pdf_parser",
                "Check the parser command, arguments, and positive timeout.");
  AppendFailure(out, copy.server.validateMaxBatchBodySize(), "server.max_batch_body_size",
                "Use a positive batch size within the supported integer range.");
  AppendFailure(out, copy.server.validateMaxConcurrentSearches(), "server.max_concurrent_searches",
                fmt::format("Use between 1 and {} searches.", kMaxConcurrentSearches));
  AppendFailure(out, copy.server.validateMaxAnalysisSize(), "server.max_analysis_size",
                "Use a positive size within the supported integer range.");
  {
    auto ep = copy.server.ListenEndpoint();
    AppendFailure(out, ep ? Status(Ok()) : Status(std::unexpected(ep.error())), "server.address",
                  "Use a TCP address or unix: followed by an absolute socket path.");
  }
  AppendFailure(out, copy.UpdateBaseURL(copy.server.base_url), "server.base_url",
                "Set a valid base URL for the configured listen address.");
  AppendFailure(out, copy.ValidatePublicMode(), "app.public", "Public access requires a token or user handling.");
  AppendFailure(out, copy.hotkeys.Validate(), "hotkeys.web", "Use supported key combinations and actions.");
  for (FieldError& e : copy.semanticSearchErrors()) out.push_back(std::move(e));
  AppendFailure(out, copy.indexer.Validate(), "indexer", "Check the indexer settings.");
  AppendFailure(out, copy.validateOAuth(), "server.oauth",
                "Check provider names, required credentials, and provider settings.");
  for (FieldError& e : copy.crawler.ValidateFields()) out.push_back(std::move(e));
  {
    auto re = copy.CompileSensitiveContentPatterns();
    AppendFailure(out, re ? Status(Ok()) : Status(std::unexpected(re.error())), "sensitive_content_patterns",
                  "Use valid regular expressions that can be combined.");
  }
  Config last = *this;
  if (auto st = last.Validate(); !st && out.empty()) {
    if (auto f = FindFieldError(st.error())) {
      out.push_back(std::move(*f));
    } else {
      out.push_back(FieldError{"", kCodeInvalidConfiguration,
                               "The complete configuration is invalid. Check the inherited settings."});
    }
  }
  return out;
}

}  // namespace vesko::config
