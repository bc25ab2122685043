/*
 * Turns the process configuration and a command's flags into what the command works with: the open
 * database, extractors and index, an API client, crawler settings, a target user and a date range.
 * InitIndex opens the database and sets up the extractors itself before it opens the index and
 * compares its stored metadata with the configuration. Functions that return a Status or Result
 * leave the report to their caller; several others end the program through Exit, and the code
 * after such a call counts on it not returning. ProcessConfig() is the shared state, and
 * ApplyCrawlerBackendFlags changes it in place.
 */
#include "cmd/resources.h"

#include <charconv>
#include <chrono>

#include "base/quote.h"
#include "client/client.h"
#include "cmd/root.h"
#include "logging/log.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/model/db.h"
#include "server/runtime/runtime.h"

namespace vesko::cmd {

namespace {

constexpr std::string_view kNewIndexerVersionWarning =
    "There is a new indexer version. Run `vesko reindex` to update your index.";
constexpr std::string_view kAnalyzerWarning =
    "The analyzer configuration differs from the indexed configuration. Run `vesko reindex` to update your index.";
constexpr std::string_view kEmbeddingWarning =
    "The semantic search embedding configuration differs from the indexed configuration. Run `vesko reindex` to "
    "update your embeddings.";

// Characters of an HTTP token (cookie names).
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Cookie values: printable ASCII without the double quote, semicolon and
// backslash; blanks and commas are let through as browsers do.
bool ValidCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// The test for empty comes first because front() and back() need a character. "example.com"
// passes; "-a.com" and "a..b" do not.
bool ValidCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (unsigned char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return d.front() != '-' && d.back() != '-' && d.find("..") == std::string_view::npos;
}

bool ValidCookiePath(std::string_view p) {
  for (unsigned char c : p) {
    if (c < 0x20 || c >= 0x7F || c == ';') return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ParsedCookie {
  config::CrawlerCookie cookie;
  bool has_domain = false;
};

// Strict about the name=value pair, lenient about what follows it. For sid="a b";
// Domain=.Example.com; Path=/x the result is name sid, value a b without the quotes, domain
// example.com and path /x. Of a repeated attribute the last valid one counts.
Result<ParsedCookie> ParseSetCookie(std::string_view line) {
  ParsedCookie out;
  std::string_view rest = TrimBlanks(line);
  if (rest.empty()) return Fail("blank cookie");
  const auto semi = rest.find(';');
  std::string_view pair = TrimBlanks(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return Fail("'=' not found in cookie");
  const std::string_view name = TrimBlanks(pair.substr(0, eq));
  std::string_view value = TrimBlanks(pair.substr(eq + 1));
  if (name.empty()) return Fail("invalid cookie name");
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return Fail("invalid cookie name");
  }
  // The quotes come off before the check, which refuses any double quote. The size test keeps a
  // single quote character from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!ValidCookieValue(value)) return Fail("invalid cookie value");
  out.cookie.name = std::string(name);
  out.cookie.value = std::string(value);
  // Attributes; ones that are malformed or unknown are ignored.
  while (!rest.empty()) {
    const auto next = rest.find(';');
    std::string_view attr = TrimBlanks(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (attr.empty()) continue;
    const auto aeq = attr.find('=');
    const std::string key = ASCIILower(TrimBlanks(attr.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : TrimBlanks(attr.substr(aeq + 1));
    if (key == "domain") {
      if (!val.empty() && val.front() == '.') val.remove_prefix(1);
      // Skipping a bad domain leaves has_domain as it was, so a cookie with no other domain is
      // refused later by ParseCookieFlag.
      if (!ValidCookieDomain(val)) continue;
      out.cookie.domain = ASCIILower(val);
      out.has_domain = true;
    } else if (key == "path") {
      if (!ValidCookiePath(val)) continue;
      out.cookie.path = std::string(val);
    }
  }
  return out;
}

// "YYYY-MM-DD" in UTC to the Unix seconds of that day's midnight.
Result<std::int64_t> ParseDay(std::string_view text) {
  const std::string shape_error = "parsing time " + Quote(text) + " as \"YYYY-MM-DD\": cannot parse";
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    // Checked by hand because from_chars would accept a minus sign: in "2024--1-01" the month
    // field is "-1".
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    std::from_chars(text.data() + pos, text.data() + pos + n, out);
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) ||
      !digits(8, 2, d)) {
    return Fail(shape_error);
  }
  using namespace std::chrono;
  // Tested apart from the day to give its own message: 2024-13-01 fails here, 2023-02-29 fails at
  // ymd.ok().
  if (m < 1 || m > 12) return Fail("parsing time " + Quote(text) + ": month out of range");
  const year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return Fail("parsing time " + Quote(text) + ": day out of range");
  // The day count is widened before the multiplication, so the product is computed in 64 bits.
  // 1970-01-03 is day 2 and gives 172800.
  return static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400;
}

}  // namespace

void InitDB(bool read_only) {
  const server::model::Settings settings = server::runtime::DatabaseSettings(ProcessConfig());
  Status st = read_only ? server::model::InitReadOnly(settings) : server::model::Init(settings);
  if (!st) Exit(1, st.error().text());
  logging::Debug().Msg("Database initialization complete");
}

void InitExtractor() {
  if (Status st = server::extractor::Init(server::extractor::SettingsFrom(ProcessConfig().extractors)); !st) {
    Exit(1, "Extractor initialization error: " + st.error().text());
  }
}

// Picks the fingerprint for an index that has none stored. Version -1 means no version is known
// either, so the index is taken to match the current settings. An index with a known version is
// taken to have been built with keep_stopwords off.
std::string InitialAnalyzerFingerprint(std::int64_t version, bool detect_languages, bool keep_stopwords) {
  if (version == -1) return server::indexer::AnalyzerFingerprint(detect_languages, keep_stopwords);
  return server::indexer::AnalyzerFingerprint(detect_languages, false);
}

// Compares what the index says about itself with the configuration. A difference only logs a
// warning that asks for a reindex; an error is returned only when metadata cannot be read or
// stored.
Status ReconcileIndexMetadata(server::indexer::Indexer& idx, const config::Config& cfg, bool read_only) {
  auto meta = idx.GetMetadata();
  if (!meta) return Fail("Failed to retrieve index metadata: " + meta.error().text());
  std::int64_t version = meta->version;
  std::string fingerprint = meta->analyzer_fingerprint;
  auto embedding = idx.GetEmbeddingFingerprint();
  if (!embedding) return Fail("Failed to retrieve embedding configuration metadata: " + embedding.error().text());

  const bool first_use = version == -1 || fingerprint.empty();
  if (first_use) {
    auto legacy = server::model::GetLegacyIndexerMetadata();
    if (!legacy) return Fail("Failed to retrieve legacy index metadata: " + legacy.error().text());
    if (legacy->has_value()) {
      // The legacy record fills only the halves that the index itself lacks.
      if (version == -1) version = (*legacy)->version;
      if (fingerprint.empty() && !(*legacy)->analyzer_fingerprint.empty()) {
        fingerprint = (*legacy)->analyzer_fingerprint;
      }
    }
  }
  const bool detect = cfg.indexer.detect_languages;
  const bool keep = cfg.indexer.keep_stopwords;
  const std::string current = server::indexer::AnalyzerFingerprint(detect, keep);
  // Has to run before the version gets its default, because it tells a new index by version -1.
  // With the two lines swapped, a new index under keep_stopwords would get the fingerprint for
  // keep_stopwords off.
  if (fingerprint.empty()) fingerprint = InitialAnalyzerFingerprint(version, detect, keep);
  if (version == -1) version = server::indexer::IndexVersion;
  // A read-only open never writes: a server may hold these indexes.
  if (first_use && !read_only) {
    // Stores the version that was found, not the current one, so an old index keeps its warning on
    // later starts.
    if (Status st = idx.SetMetadata(version, fingerprint); !st) {
      return Fail("Failed to store index metadata: " + st.error().text());
    }
  }
  if (version < server::indexer::IndexVersion) logging::Warn().Msg(kNewIndexerVersionWarning);
  if (fingerprint != current) logging::Warn().Msg(kAnalyzerWarning);
  const std::string configured_embedding = cfg.semantic_search.EmbeddingFingerprint();
  // With either side empty there is nothing to compare, so no warning is given.
  if (!configured_embedding.empty() && !embedding->empty() && configured_embedding != *embedding) {
    logging::Warn().Msg(kEmbeddingWarning);
  }
  return Ok();
}

std::unique_ptr<server::indexer::Indexer> InitIndex(bool read_only, bool repair_index) {
  InitDB(read_only);
  InitExtractor();
  const config::Config& process = ProcessConfig();
  // A read-only open turns semantic search off in a private copy, so the process configuration
  // stays as it was. ReconcileIndexMetadata below still gets the unchanged one.
  std::optional<config::Config> copy;
  if (read_only) {
    copy.emplace(process);
    copy->semantic_search.enable = false;
  }
  auto idx = server::indexer::Indexer::New(copy ? *copy : process, {.repair = repair_index});
  if (!idx) {
    std::string text = "Indexer initialization error: " + idx.error().text();
    if (server::indexer::isDamagedIndex(idx.error())) text.append("; ").append(kRepairIndexHint);
    Exit(1, text);
  }
  if (Status st = ReconcileIndexMetadata(**idx, process, read_only); !st) Exit(1, st.error().text());
  logging::Debug().Msg("Indexer initialization complete");
  return std::move(*idx);
}

client::Client NewClientForConfig(const config::Config& cfg, const platform::cli::Command& cmd,
                                  std::vector<client::Option> extra) {
  std::vector<client::Option> options;
  options.reserve(extra.size() + 3);
  options.push_back(client::WithUserAgent(UserAgent()));
  if (!cfg.app.access_token.empty()) options.push_back(client::WithAccessToken(cfg.app.access_token));
  // The option is added only if the user gave the flag; otherwise the client keeps its own
  // timeout. The lookup gives null for a command without such a flag.
  if (const platform::cli::Flag* f = cmd.LookupFlag("client-timeout"); f != nullptr && f->changed()) {
    options.push_back(client::WithTimeout(std::chrono::seconds(f->integer())));
  }
  for (auto& o : extra) options.push_back(std::move(o));
  return client::Client::New(cfg.BaseURL(""), options);
}

Result<config::CrawlerCookie> ParseCookieFlag(std::string_view value) {
  auto parsed = ParseSetCookie(value);
  if (!parsed) return Fail("cookie " + Quote(value) + ": " + parsed.error().text());
  // The flag's text comes with no page address from which a host could be taken, so the domain has
  // to be spelled out. A missing path becomes "/".
  if (!parsed->has_domain) return Fail("cookie " + Quote(value) + ": Domain attribute is required");
  if (parsed->cookie.path.empty()) parsed->cookie.path = "/";
  return std::move(parsed->cookie);
}

// Flags meet configured values in different ways: backend options replace the whole map, headers
// override key by key, and cookies are added to the list. A bad cookie returns an error with the
// earlier flags already applied to `crawler`.
Status ApplyCrawlerBackendFlagsTo(const platform::cli::Command& cmd, config::CrawlerConfig& crawler) {
  if (const auto* f = cmd.Flags().Lookup("backend"); f != nullptr && !f->text().empty()) crawler.backend = f->text();
  if (const auto* f = cmd.Flags().Lookup("backend-option"); f != nullptr && !f->key_values().empty()) {
    config::Value::Map options;
    for (const auto& [k, v] : f->key_values()) options.insert_or_assign(k, config::Value(v));
    crawler.backend_options = std::move(options);
  }
  // Tests changed(), not the text, so an empty --proxy clears a configured proxy, whereas an empty
  // --backend is ignored.
  if (const auto* f = cmd.Flags().Lookup("proxy"); f != nullptr && f->changed()) crawler.proxy = f->text();
  if (const auto* f = cmd.Flags().Lookup("header"); f != nullptr) {
    for (const auto& [k, v] : f->key_values()) crawler.headers[k] = v;
  }
  if (const auto* f = cmd.Flags().Lookup("cookie"); f != nullptr) {
    for (const auto& value : f->list()) {
      VESKO_ASSIGN_OR_RETURN(config::CrawlerCookie cookie, ParseCookieFlag(value));
      crawler.cookies.push_back(std::move(cookie));
    }
  }
  return Ok();
}

void ApplyCrawlerBackendFlags(const platform::cli::Command& cmd) {
  if (Status st = ApplyCrawlerBackendFlagsTo(cmd, ProcessConfig().crawler); !st) Exit(1, st.error().text());
}

std::vector<client::Option> DocumentSubmissionClientOptions(const platform::cli::Command& cmd) {
  std::vector<client::Option> out;
  if (const auto* f = cmd.LookupFlag("allow-sensitive"); f != nullptr && f->boolean()) {
    out.push_back(client::WithAllowSensitive());
  }
  if (const auto* f = cmd.LookupFlag("ignore-rules"); f != nullptr && f->boolean()) {
    out.push_back(client::WithIgnoreRules());
  }
  return out;
}

// An explicit --user-id wins over app_public: 7 on a public app gives 7. Because changed() is
// tested, --user-id 0 counts as given. An empty optional means that no target is named, which is
// not the same as user 0.
Result<std::optional<std::uint64_t>> TargetUserID(const platform::cli::Command& cmd, bool global, bool app_public) {
  const platform::cli::Flag* user = cmd.LookupFlag("user-id");
  const bool given = user != nullptr && user->changed();
  if (given && global) return Fail("--global and --user-id are mutually exclusive");
  if (global) return std::optional<std::uint64_t>(0);
  if (given) return std::optional<std::uint64_t>(user->unsigned_integer());
  if (app_public) return std::optional<std::uint64_t>(0);
  return std::optional<std::uint64_t>();
}

std::vector<client::Option> TargetUserIDClientOptions(const platform::cli::Command& cmd, bool global) {
  auto id = TargetUserID(cmd, global, ProcessConfig().app.public_);
  if (!id) Exit(1, id.error().text());
  std::vector<client::Option> out;
  if (id->has_value()) out.push_back(client::WithTargetUserID(**id));
  return out;
}

Status ParseDateRangeFlags(const platform::cli::Command& cmd, DateRange& out) {
  // Reset first, so a bound whose flag is empty does not keep a value from an earlier use of
  // `out`.
  out = DateRange{};
  if (const std::string start = cmd.FlagText("start-date"); !start.empty()) {
    auto s = ParseDay(start);
    if (!s) return FailWrap("invalid --start-date", s.error());
    out.start = *s;
  }
  if (const std::string end = cmd.FlagText("end-date"); !end.empty()) {
    auto e = ParseDay(end);
    if (!e) return FailWrap("invalid --end-date", e.error());
    // Moves the bound to the last second of the day, so the end date itself is included:
    // 1970-01-01 gives 0 + 86400 - 1 = 86399.
    out.end = *e + 86400 - 1;
  }
  return Ok();
}

}  // namespace vesko::cmd
