#include "config/store.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace vesko::config {
namespace {

void DeepMerge(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.is_map() && v.is_map()) {
      DeepMerge(it->second.as_map(), v.as_map());
    } else {
      dst.insert_or_assign(k, v);
    }
  }
}

void CollectLeaves(const Value::Map& m, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_map() && !v.as_map().empty()) {
      CollectLeaves(v.as_map(), key, out);
    } else if (!v.is_map()) {
      out.push_back(std::move(key));
    }
  }
}

// ---- lenient conversions ----

std::string FormatDouble(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

bool ToString(const Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.as_string();
  } else if (v.is_bool()) {
    out = v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    out = std::to_string(v.as_int());
  } else if (v.is_double()) {
    out = FormatDouble(v.as_double());
  } else {
    return false;
  }
  return true;
}

bool ToInt(const Value& v, std::int64_t& out) {
  if (v.is_int()) {
    out = v.as_int();
  } else if (v.is_bool()) {
    out = v.as_bool() ? 1 : 0;
  } else if (v.is_double()) {
    const double d = v.as_double();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    if (s.empty()) {
      out = 0;
      return true;
    }
    if (s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  } else {
    return false;
  }
  return true;
}

bool ToBool(const Value& v, bool& out) {
  if (v.is_bool()) {
    out = v.as_bool();
  } else if (v.is_int()) {
    out = v.as_int() != 0;
  } else if (v.is_double()) {
    out = v.as_double() != 0;
  } else if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
    } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

bool ToDouble(const Value& v, double& out) {
  if (v.is_double()) {
    out = v.as_double();
  } else if (v.is_int()) {
    out = static_cast<double>(v.as_int());
  } else if (v.is_bool()) {
    out = v.as_bool() ? 1 : 0;
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    if (s.empty()) {
      out = 0;
      return true;
    }
    if (s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  } else {
    return false;
  }
  return true;
}

bool ToStringList(const Value& v, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (v.is_list()) {
    for (const auto& e : v.as_list()) {
      std::string s;
      if (!ToString(e, s)) return false;
      list.push_back(std::move(s));
    }
  } else if (v.is_string()) {
    // A comma-separated text; the empty text is the empty list.
    std::string_view s = v.as_string();
    while (!s.empty()) {
      const std::size_t comma = s.find(',');
      list.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
      if (s.empty()) list.emplace_back();
    }
  } else {
    std::string s;
    if (!ToString(v, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

// ---- decoding into the record ----

class Decoder {
 public:
  explicit Decoder(std::vector<std::string>& unknown) : unknown_(unknown) {}

  void Bad(const std::string& path) {
    if (bad_.empty()) bad_ = path;
  }
  void Unknown(std::string path) { unknown_.push_back(std::move(path)); }
  const std::string& bad() const { return bad_; }

  void Field(const Value& v, std::string& out, const std::string& p) {
    if (!v.is_null() && !ToString(v, out)) Bad(p);
  }
  void Field(const Value& v, std::int64_t& out, const std::string& p) {
    if (!v.is_null() && !ToInt(v, out)) Bad(p);
  }
  void Field(const Value& v, bool& out, const std::string& p) {
    if (!v.is_null() && !ToBool(v, out)) Bad(p);
  }
  void Field(const Value& v, double& out, const std::string& p) {
    if (!v.is_null() && !ToDouble(v, out)) Bad(p);
  }
  void Field(const Value& v, std::vector<std::string>& out, const std::string& p) {
    if (!v.is_null() && !ToStringList(v, out)) Bad(p);
  }
  // Dictionaries merge into what the record holds (its defaults).
  void Field(const Value& v, StringMap& out, const std::string& p) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(p);
    for (const auto& [k, e] : v.as_map()) {
      std::string s;
      if (e.is_null()) {
        out.insert_or_assign(k, std::string());
      } else if (ToString(e, s)) {
        out.insert_or_assign(k, std::move(s));
      } else {
        Bad(p + "." + k);
      }
    }
  }
  void Field(const Value& v, Value::Map& out, const std::string& p) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(p);
    for (const auto& [k, e] : v.as_map()) out.insert_or_assign(k, e);
  }
  template <class S>
  void Field(const Value& v, std::vector<S>& out, const std::string& p);
  template <class S>
  void Field(const Value& v, std::map<std::string, S>& out, const std::string& p);
  void Field(const Value& v, PDFParser& out, const std::string& p);
  void Field(const Value& v, App& out, const std::string& p);
  void Field(const Value& v, Server& out, const std::string& p);
  void Field(const Value& v, OAuthEntry& out, const std::string& p);
  void Field(const Value& v, Indexer& out, const std::string& p);
  void Field(const Value& v, Directory& out, const std::string& p);
  void Field(const Value& v, CrawlerConfig& out, const std::string& p);
  void Field(const Value& v, CrawlerCookie& out, const std::string& p);
  void Field(const Value& v, SemanticSearch& out, const std::string& p);
  void Field(const Value& v, Hotkeys& out, const std::string& p);
  void Field(const Value& v, TUI& out, const std::string& p);
  void Field(const Value& v, Extractor& out, const std::string& p);

  template <class S>
  struct Spec {
    std::string_view key;
    std::function<void(Decoder&, const Value&, S&, const std::string&)> decode;
  };
  template <class S, class T>
  static Spec<S> F(std::string_view key, T S::*member) {
    return {key, [member](Decoder& d, const Value& v, S& s, const std::string& p) { d.Field(v, s.*member, p); }};
  }

  template <class S>
  void Record(const Value& v, S& out, const std::string& path, const std::vector<Spec<S>>& specs) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(path);
    for (const auto& [k, e] : v.as_map()) {
      const std::string p = path.empty() ? k : path + "." + k;
      bool found = false;
      for (const auto& field : specs) {
        if (field.key == k) {
          field.decode(*this, e, out, p);
          found = true;
          break;
        }
      }
      if (!found) Unknown(p);
    }
  }

  void Root(const Value& v, Config& c) {
    static const std::vector<Spec<Config>> specs = {
        F("app", &Config::app),
        F("server", &Config::server),
        F("indexer", &Config::indexer),
        F("crawler", &Config::crawler),
        F("semantic_search", &Config::semantic_search),
        F("hotkeys", &Config::hotkeys),
        F("tui", &Config::tui),
        F("sensitive_content_patterns", &Config::sensitive_content_patterns),
        F("extractors", &Config::extractors),
    };
    Record(v, c, "", specs);
  }

 private:
  std::vector<std::string>& unknown_;
  std::string bad_;
};

template <class S>
void Decoder::Field(const Value& v, std::vector<S>& out, const std::string& p) {
  if (v.is_null()) return;
  if (!v.is_list()) return Bad(p);
  std::vector<S> list;
  std::size_t i = 0;
  for (const auto& e : v.as_list()) {
    S item;
    Field(e, item, p + "[" + std::to_string(i++) + "]");
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

template <class S>
void Decoder::Field(const Value& v, std::map<std::string, S>& out, const std::string& p) {
  if (v.is_null()) return;
  if (!v.is_map()) return Bad(p);
  for (const auto& [k, e] : v.as_map()) Field(e, out[k], p + "." + k);
}

void Decoder::Field(const Value& v, PDFParser& out, const std::string& p) {
  static const std::vector<Spec<PDFParser>> specs = {
      F("command", &PDFParser::command), F("args", &PDFParser::args), F("timeout", &PDFParser::timeout)};
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, App& out, const std::string& p) {
  static const std::vector<Spec<App>> specs = {
      F("directory", &App::directory),
      F("title", &App::title),
      F("subtitle", &App::subtitle),
      F("color_scheme", &App::color_scheme),
      F("snippet_length", &App::snippet_length),
      F("search_url", &App::search_url),
      F("access_token", &App::access_token),
      F("user_handling", &App::user_handling),
      F("public", &App::public_),
      F("log_level", &App::log_level),
      F("log_file", &App::log_file),
      F("log_format", &App::log_format),
      F("debug_sql", &App::debug_sql),
      F("open_results_on_new_tab", &App::open_results_on_new_tab),
      F("show_suggestions", &App::show_suggestions),
      F("redirect_on_no_results", &App::redirect_on_no_results),
      F("display_extractor_config", &App::display_extractor_config),
      F("disable_previews", &App::disable_previews),
      F("profiler", &App::profiler),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, Server& out, const std::string& p) {
  static const std::vector<Spec<Server>> specs = {
      F("address", &Server::address),
      F("base_url", &Server::base_url),
      F("database", &Server::database),
      F("max_batch_body_size", &Server::max_batch_body_size),
      F("proxy_auth_header", &Server::proxy_auth_header),
      F("oauth", &Server::oauth),
      F("oauth_only", &Server::oauth_only),
      F("metrics", &Server::metrics),
      F("expose_version", &Server::expose_version),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, OAuthEntry& out, const std::string& p) {
  static const std::vector<Spec<OAuthEntry>> specs = {
      F("client_id", &OAuthEntry::client_id),
      F("client_secret", &OAuthEntry::client_secret),
      F("configuration_url", &OAuthEntry::configuration_url),
      F("auth_url", &OAuthEntry::auth_url),
      F("token_url", &OAuthEntry::token_url),
      F("userinfo_url", &OAuthEntry::userinfo_url),
      F("scopes", &OAuthEntry::scopes),
      F("disable_pkce", &OAuthEntry::disable_pkce),
      F("identity_claim", &OAuthEntry::identity_claim),
      F("admin_groups", &OAuthEntry::admin_groups),
      F("groups_claim", &OAuthEntry::groups_claim),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, Indexer& out, const std::string& p) {
  static const std::vector<Spec<Indexer>> specs = {
      F("detect_languages", &Indexer::detect_languages),
      F("keep_stopwords", &Indexer::keep_stopwords),
      F("directories", &Indexer::directories),
      F("max_file_size_mb", &Indexer::max_file_size_mb),
      F("languages", &Indexer::languages),
      F("language_detection_accuracy", &Indexer::language_detection_accuracy),
      F("pdf_parser", &Indexer::pdf_parser),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, Directory& out, const std::string& p) {
  static const std::vector<Spec<Directory>> specs = {
      F("path", &Directory::path),
      F("label", &Directory::label),
      F("filetypes", &Directory::filetypes),
      F("patterns", &Directory::patterns),
      F("excludes", &Directory::excludes),
      F("include_hidden", &Directory::include_hidden),
      F("delete_on_remove", &Directory::delete_on_remove),
      F("user", &Directory::user),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, CrawlerConfig& out, const std::string& p) {
  static const std::vector<Spec<CrawlerConfig>> specs = {
      F("timeout", &CrawlerConfig::timeout),
      F("delay", &CrawlerConfig::delay),
      F("backend", &CrawlerConfig::backend),
      F("backend_options", &CrawlerConfig::backend_options),
      F("proxy", &CrawlerConfig::proxy),
      F("user_agent", &CrawlerConfig::user_agent),
      F("headers", &CrawlerConfig::headers),
      F("cookies", &CrawlerConfig::cookies),
      F("no_robots", &CrawlerConfig::no_robots),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, CrawlerCookie& out, const std::string& p) {
  static const std::vector<Spec<CrawlerCookie>> specs = {
      F("name", &CrawlerCookie::name), F("value", &CrawlerCookie::value),
      F("domain", &CrawlerCookie::domain), F("path", &CrawlerCookie::path)};
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, SemanticSearch& out, const std::string& p) {
  using S = SemanticSearch;
  static const std::vector<Spec<S>> specs = {
      F("enable", &S::enable),
      F("embedding_endpoint", &S::embedding_endpoint),
      F("embedding_model", &S::embedding_model),
      F("embedding_timeout", &S::embedding_timeout),
      F("api_key", &S::api_key),
      F("headers", &S::headers),
      F("dimensions", &S::dimensions),
      F("max_context_length", &S::max_context_length),
      F("chunk_overlap", &S::chunk_overlap),
      F("max_embedding_batch_size", &S::max_embedding_batch_size),
      F("query_prefix", &S::query_prefix),
      F("document_prefix", &S::document_prefix),
      F("similarity_threshold", &S::similarity_threshold),
      F("result_limit", &S::result_limit),
      F("semantic_weight", &S::semantic_weight),
      F("max_embedding_concurrency", &S::max_embedding_concurrency),
      F("query_embedding_timeout", &S::query_embedding_timeout),
      F("max_query_embedding_concurrency", &S::max_query_embedding_concurrency),
  };
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, Hotkeys& out, const std::string& p) {
  static const std::vector<Spec<Hotkeys>> specs = {F("web", &Hotkeys::web), F("tui", &Hotkeys::tui)};
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, TUI& out, const std::string& p) {
  static const std::vector<Spec<TUI>> specs = {
      F("dark_theme", &TUI::dark_theme), F("light_theme", &TUI::light_theme),
      F("color_scheme", &TUI::color_scheme), F("themes_dir", &TUI::themes_dir)};
  Record(v, out, p, specs);
}

void Decoder::Field(const Value& v, Extractor& out, const std::string& p) {
  static const std::vector<Spec<Extractor>> specs = {F("enable", &Extractor::enable),
                                                     F("options", &Extractor::options)};
  Record(v, out, p, specs);
}

}  // namespace

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return parts;
}

void Store::MergeLayer(const Value::Map& layer) {
  const Value lowered = LowerKeys(Value(layer));
  DeepMerge(map(), lowered.as_map());
}

void Store::Set(std::string_view key, const Value& value) {
  const std::string lowered = Lower(key);
  const auto parts = SplitKey(lowered);
  Value::Map* cur = &map();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& next = (*cur)[std::string(parts[i])];
    if (!next.is_map()) next = Value(Value::Map{});
    cur = &next.as_map();
  }
  Value v = LowerKeys(value);
  const std::string last(parts.back());
  auto it = cur->find(last);
  if (it != cur->end() && it->second.is_map() && v.is_map()) {
    DeepMerge(it->second.as_map(), v.as_map());
  } else {
    cur->insert_or_assign(last, std::move(v));
  }
}

const Value* Store::Get(std::string_view key) const {
  const std::string lowered = Lower(key);
  const Value::Map* cur = &All();
  const auto parts = SplitKey(lowered);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto it = cur->find(parts[i]);
    if (it == cur->end()) return nullptr;
    if (i + 1 == parts.size()) return &it->second;
    if (!it->second.is_map()) return nullptr;
    cur = &it->second.as_map();
  }
  return nullptr;
}

std::vector<std::string> Store::LeafKeys() const {
  std::vector<std::string> out;
  CollectLeaves(All(), "", out);
  return out;
}

Status DecodeSettings(const Value& settings, Config& out, std::vector<std::string>& unknown) {
  Decoder d(unknown);
  d.Root(settings, out);
  if (!d.bad().empty()) return Fail("invalid configuration value at " + d.bad());
  return Ok();
}

}  // namespace vesko::config
