#include "server/extractor/extractors/ytdlp/ytdlp.h"

#include <cmath>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "config/field_error.h"
#include "config/setting.h"
#include "platform/http/client.h"
#include "server/extractor/extractors/ytdlp/internal.h"

namespace vesko::server::extractor::ytdlp {

namespace {

constexpr char kYtdlpOptionPrefix[] = "extractors.ytdlp.options.";
constexpr char kYtdlpBadDomain[] = "Use host names without a scheme, port, or path.";

config::SettingSchema YtdlpTextSchema(bool secret) {
  config::SettingSchema s;
  s.type = "string";
  s.control = secret ? "secret" : "text";
  s.collection = "none";
  s.sensitivity = secret ? "secret" : "none";
  s.max_length = 4096;
  return s;
}

config::SettingSchema YtdlpIntegerSchema(std::int64_t min, std::int64_t max) {
  config::SettingSchema s;
  s.type = "integer";
  s.control = "number";
  s.collection = "none";
  s.sensitivity = "none";
  s.min = min;
  s.max = max;
  return s;
}

config::SettingSchema YtdlpListSchema(config::SettingSchema items, std::string sensitivity, std::int64_t max_items) {
  config::SettingSchema s;
  s.type = "list";
  s.control = "list";
  s.collection = "replace";
  s.sensitivity = std::move(sensitivity);
  s.max_items = max_items;
  s.items = std::make_shared<config::SettingSchema>(std::move(items));
  return s;
}

sdk::OptionMetadata YtdlpOption(std::string key, std::string label, std::string description,
                                config::SettingSchema schema, config::SettingValue def, std::string read_only = {}) {
  sdk::OptionMetadata m;
  m.Key = std::move(key);
  m.Label = std::move(label);
  m.Description = std::move(description);
  m.Schema = std::move(schema);
  m.Default = std::move(def);
  m.Effect = "runtime";
  m.ReadOnlyReason = std::move(read_only);
  return m;
}

bool YtdlpHostMatches(std::string_view host, std::string_view name) {
  if (name.empty() || host.size() < name.size()) return false;
  if (host.size() == name.size()) return host == name;
  return host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

char YtdlpLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool YtdlpEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (YtdlpLower(a[i]) != YtdlpLower(b[i])) return false;
  }
  return true;
}

}  // namespace

YtdlpExtractor::YtdlpExtractor() : clock_([] { return std::chrono::system_clock::now(); }) {}

YtdlpExtractor::~YtdlpExtractor() = default;

std::string YtdlpExtractor::Description() const {
  return "Extracts video metadata (title, description, chapters, subtitles, thumbnail) from video hosting sites "
         "using the yt-dlp tool.";
}

sdk::ConfigPtr YtdlpExtractor::GetConfig() const {
  {
    std::lock_guard lock(configMu_);
    if (cfg_) return cfg_;
  }
  auto def = std::make_shared<config::Extractor>();
  def->enable = false;
  def->options = {
      {"binary", config::Value("yt-dlp")},
      {"timeout", config::Value(15)},
      {"max_concurrent_jobs", config::Value(2)},
      {"fetch_subtitles", config::Value(false)},
      {"sub_language", config::Value("auto")},
      {"extra_domains", config::Value(config::Value::List{})},
      {"cookies_file", config::Value("")},
      {"cookies_from_browser", config::Value("")},
  };
  return def;
}

sdk::ConfigPtr YtdlpExtractor::currentConfig() const { return GetConfig(); }

std::shared_ptr<jobSemaphore> YtdlpExtractor::slots() const {
  std::lock_guard lock(configMu_);
  return jobSlots_;
}

std::vector<sdk::OptionMetadata> YtdlpExtractor::OptionMetadata() const {
  config::SettingSchema subLanguage = YtdlpTextSchema(false);
  subLanguage.min_length = 1;
  subLanguage.max_length = 128;
  config::SettingSchema fetch;
  fetch.type = "boolean";
  fetch.control = "switch";
  fetch.collection = "none";
  fetch.sensitivity = "none";
  const config::SettingValue emptyList{config::SettingValue::List{}};
  std::vector<sdk::OptionMetadata> out;
  out.reserve(9);
  out.push_back(YtdlpOption("timeout", "Timeout (seconds)", "Maximum time for a video metadata request.",
                            YtdlpIntegerSchema(1, 86400), config::SettingValue(15)));
  out.push_back(YtdlpOption("max_concurrent_jobs", "Concurrent video requests",
                            "Maximum simultaneous video requests. Zero allows unlimited requests.",
                            YtdlpIntegerSchema(0, 1024), config::SettingValue(2)));
  out.push_back(YtdlpOption("fetch_subtitles", "Fetch subtitles", "Include available subtitles when fetching videos.",
                            std::move(fetch), config::SettingValue(false)));
  out.push_back(YtdlpOption("sub_language", "Subtitle language",
                            "Subtitle language requested from yt-dlp, such as en or auto.", std::move(subLanguage),
                            config::SettingValue("auto")));
  out.push_back(YtdlpOption("extra_domains", "Additional video domains",
                            "Additional host names to process with yt-dlp. Subdomains are included.",
                            YtdlpListSchema(YtdlpTextSchema(false), "none", 256), emptyList));
  out.push_back(YtdlpOption("cookies_file", "Cookies file",
                            "Path to a cookies file on the server used for video authentication.",
                            YtdlpTextSchema(true), config::SettingValue("")));
  out.push_back(YtdlpOption("cookies_from_browser", "Browser cookies",
                            "Browser cookie source accepted by yt-dlp, such as firefox or chrome.",
                            YtdlpTextSchema(true), config::SettingValue("")));
  out.push_back(YtdlpOption("binary", "Executable", "yt-dlp executable selected in the configuration file.",
                            YtdlpTextSchema(true), config::SettingValue("yt-dlp"),
                            "Executable selections are file managed."));
  out.push_back(YtdlpOption("extra_args", "Extra arguments",
                            "Additional yt-dlp arguments selected in the configuration file.",
                            YtdlpListSchema(YtdlpTextSchema(true), "mixed", 0), emptyList,
                            "Arbitrary executable arguments are file managed."));
  return out;
}

bool validExtraDomain(std::string_view entry) {
  if (entry.empty() || entry.find_first_of("\\ \t\r\n") != std::string_view::npos) return false;
  const std::string full = "https://" + std::string(entry);
  auto u = boost::urls::parse_absolute_uri(full);
  if (!u || !u->has_authority() || u->has_userinfo() || !u->encoded_path().empty() || u->has_query() ||
      u->has_fragment()) {
    return false;
  }
  if (u->host_type() == boost::urls::host_type::ipv6 || u->host_type() == boost::urls::host_type::ipvfuture) {
    return false;  // the bracketed form never equals the bare address
  }
  return YtdlpEqualFold(u->host(), entry);
}

Result<std::int64_t> YtdlpExtractor::maxConcurrentJobs(const config::Value::Map& options) {
  auto it = options.find("max_concurrent_jobs");
  if (it == options.end()) return 2;
  const config::Value& v = it->second;
  std::int64_t n = 0;
  if (v.is_int()) {
    n = v.as_int();
  } else if (v.is_double() && std::isfinite(v.as_double()) && v.as_double() == std::trunc(v.as_double()) &&
             std::abs(v.as_double()) < 9.2e18) {
    n = static_cast<std::int64_t>(v.as_double());
  } else {
    return Fail("max_concurrent_jobs must be an integer");
  }
  if (n < 0) return Fail("max_concurrent_jobs must not be negative");
  return n;
}

Status YtdlpExtractor::SetConfig(sdk::ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<config::Extractor>();
  const std::vector<sdk::OptionMetadata> declared = OptionMetadata();
  for (const auto& [key, value] : cfg->options) {
    bool known = false;
    for (const auto& m : declared) known = known || m.Key == key;
    if (!known) return Fail("unknown option " + Quote(key));
  }
  for (const auto& m : declared) {
    auto it = cfg->options.find(m.Key);
    if (it == cfg->options.end()) continue;
    auto [converted, message] = m.Schema.ValidateValue(config::SettingValue::From(it->second));
    if (!message.empty()) {
      return Fail(config::FieldError{kYtdlpOptionPrefix + m.Key, config::kCodeInvalidValue, message}.AsError());
    }
    if (m.Key == "extra_domains" && converted.kind() == config::SettingValue::Kind::kList &&
        !converted.is_null_list()) {
      for (const config::SettingValue& entry : converted.as_list()) {
        if (entry.kind() != config::SettingValue::Kind::kString || !validExtraDomain(entry.as_string())) {
          return Fail(config::FieldError{std::string(kYtdlpOptionPrefix) + "extra_domains", config::kCodeInvalidValue,
                                         kYtdlpBadDomain}
                          .AsError());
        }
      }
    }
  }
  VESKO_ASSIGN_OR_RETURN(const std::int64_t jobs, maxConcurrentJobs(cfg->options));
  std::shared_ptr<jobSemaphore> slots;
  if (jobs > 0) slots = std::make_shared<jobSemaphore>(static_cast<std::size_t>(jobs));
  std::lock_guard lock(configMu_);
  cfg_ = std::move(cfg);
  jobSlots_ = std::move(slots);
  return Ok();
}

bool YtdlpExtractor::Match(const document::Document& doc) const {
  auto u = boost::urls::parse_uri_reference(doc.URL);
  if (!u) return false;
  std::string host;
  if (u->has_authority()) {
    host = u->host_address();
    for (char& c : host) c = YtdlpLower(c);
  }
  bool matched = false;
  for (std::string_view name : kBuiltinHosts) {
    if (YtdlpHostMatches(host, name)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    const sdk::ConfigPtr cfg = currentConfig();
    if (auto it = cfg->options.find("extra_domains"); it != cfg->options.end() && it->second.is_list()) {
      std::string lowered;
      for (const config::Value& entry : it->second.as_list()) {
        if (!entry.is_string()) continue;
        lowered.clear();
        for (char c : entry.as_string()) lowered.push_back(YtdlpLower(c));
        if (YtdlpHostMatches(host, lowered)) {
          matched = true;
          break;
        }
      }
    }
  }
  if (!matched && host.find("peertube") == std::string::npos) return false;
  std::string_view path = u->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return !path.empty() || !u->encoded_query().empty();
}

sdk::ExtractResult YtdlpExtractor::Extract(document::Document& doc) const { return ExtractContext({}, doc); }

sdk::PreviewResult YtdlpExtractor::Preview(const document::Document& doc) const { return PreviewContext({}, doc); }

sdk::ExtractResult YtdlpExtractor::ExtractContext(const CancelToken& cancel, document::Document& doc) const {
  auto got = getInfo(cancel, doc.URL);
  if (!got) {
    if (cancel.Done()) return sdk::AbortExtraction(*cancel.Err());
    return sdk::ExtractFallback(std::move(got).error());
  }
  const videoInfo& info = **got;
  if (!info.Title.empty()) doc.Title = info.Title;
  std::string transcript;
  if (internal::optFetchSubtitles(currentConfig()->options)) transcript = fetchSubtitleText(cancel, info, doc.URL);
  doc.Text = videoText(info, transcript);

  if (!doc.Metadata) doc.Metadata.emplace();
  std::string thumbnail = downloadThumbnail(cancel, info.Thumbnail);
  document::MetadataMap& meta = *doc.Metadata;
  if (!thumbnail.empty()) meta["thumbnail"] = std::move(thumbnail);
  if (info.Duration > 0) meta["duration"] = info.Duration;
  if (!info.UploadDate.empty()) meta["upload_date"] = formatUploadDate(info.UploadDate);
  if (!info.Uploader.empty()) meta["uploader"] = info.Uploader;
  if (info.ViewCount > 0) meta["view_count"] = info.ViewCount;

  if (cancel.Done()) return sdk::AbortExtraction(*cancel.Err());
  return sdk::Extracted();
}

sdk::PreviewResult YtdlpExtractor::PreviewContext(const CancelToken& cancel, const document::Document& doc) const {
  auto got = getInfo(cancel, doc.URL);
  if (!got) {
    if (cancel.Done()) return sdk::AbortPreview(*cancel.Err());
    return sdk::PreviewFallback(std::move(got).error());
  }
  const videoInfo& info = **got;
  std::string thumbnail;
  if (doc.Metadata) {
    if (auto it = doc.Metadata->find("thumbnail"); it != doc.Metadata->end() && it->second.is_string()) {
      thumbnail = it->second.get<std::string>();
    }
  }
  if (thumbnail.empty()) thumbnail = downloadThumbnail(cancel, info.Thumbnail);
  std::string transcript;
  if (internal::optFetchSubtitles(currentConfig()->options)) transcript = fetchSubtitleText(cancel, info, doc.URL);
  if (cancel.Done()) return sdk::AbortPreview(*cancel.Err());
  return sdk::Previewed(videoPreviewJSON(info, thumbnail, transcript), "video");
}

}  // namespace vesko::server::extractor::ytdlp
