// Composing a record from the configuration file, the environment, the
// caller's overrides and the web-managed layer.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <openssl/sha.h>

#include "base/file.h"
#include "base/quote.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/store.h"
#include "config/yaml.h"
#include "logging/log.h"

extern char** environ;

namespace vesko::config {
namespace {

namespace fs = std::filesystem;

// ---- the shape of the record, for setting paths ----

struct Node {
  // The kind decides where a setting path ends: at a leaf or plain table, one key below an option
  // table, or further down through a record or a table of records.
  enum Kind { kRecord, kLeaf, kPlainDict, kRecordDict, kOptionDict };
  Kind kind;
  std::map<std::string, const Node*, std::less<>> fields;  // kRecord
  const Node* elem = nullptr;                              // kRecordDict
};

// Declared ahead because RecordNode and FieldNode call each other to build nested sections.
template <class Member>
const Node* FieldNode(unsigned flags);

// A record's node: one entry per setting of the field table.
template <SettingsRecord R>
const Node* RecordNode() {
  // Built on the first call and kept for the life of the process, so other nodes can point to it
  // freely. A record must not contain itself through sections or tables, as that would re-enter
  // this initialiser.
  static const Node* node = [] {
    auto* n = new Node{Node::kRecord, {}, nullptr};
    ForEachField<R>([&](const auto& field) {
      using Member = typename std::decay_t<decltype(field)>::MemberType;
      n->fields.emplace(field.key, FieldNode<Member>(field.flags));
    });
    return n;
  }();
  return node;
}

// Lists (of texts or of records) are set whole, so they end a path like any
// scalar; tables take keys of their own below them.
template <class Member>
const Node* FieldNode(unsigned flags) {
  static const Node leaf{Node::kLeaf, {}, nullptr};
  static const Node plain{Node::kPlainDict, {}, nullptr};
  static const Node options{Node::kOptionDict, {}, nullptr};
  if constexpr (SettingsRecord<Member>) {
    return RecordNode<Member>();
  } else if constexpr (IsRecordTable<Member>::value) {
    static const Node dict{Node::kRecordDict, {}, RecordNode<typename Member::mapped_type>()};
    return &dict;
  } else if constexpr (std::is_same_v<Member, StringMap> || std::is_same_v<Member, Value::Map>) {
    // Both kinds of table can have the same C++ type, so only the field's flag tells them apart.
    // It decides whether sources are tracked per option or for the table as a whole.
    return (flags & kFieldExtractorOptions) ? &options : &plain;
  } else {
    return &leaf;
  }
}

const Node* Schema() { return RecordNode<Config>(); }

std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Digest Sha256(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// Turns "app.log_level" into MARVIK_APP__LOG_LEVEL: a dot becomes two underscores, so it stays
// distinct from the single underscore within a key. Only ASCII letters are raised, whatever the
// locale.
std::string LegacyVariableName(std::string_view key) {
  std::string name = "MARVIK_";
  for (char c : key) {
    if (c == '.') {
      name += "__";
    } else {
      name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return name;
}

Status bindEnvironment(ConfigInputs& in) {
  std::vector<std::string_view> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  // Sorting makes the outcome independent of the order of the environment block, which matters
  // when two names differ only in case and so give the same key. The entries are views into that
  // block, so it must not change during this function.
  std::sort(entries.begin(), entries.end());
  // VESKO__ comes second, so its value replaces one given for the same key under MARVIK__.
  for (std::string_view prefix : {std::string_view("MARVIK__"), std::string_view("VESKO__")}) {
    for (std::string_view entry : entries) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = entry.substr(0, eq);
      if (!name.starts_with(prefix)) continue;
      std::string key;
      std::string_view rest = name.substr(prefix.size());
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // Pairs of underscores are taken from the left: after the prefix, APP__LOG_LEVEL gives
        // APP.LOG_LEVEL, then app.log_level. A single underscore stays part of the key.
        if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
          key += '.';
          ++i;
        } else {
          key += rest[i];
        }
      }
      key = Lower(key);
      const std::string_view text = entry.substr(eq + 1);
      // Free-form options have no member type to decode against, so their type is read from the
      // text itself. Other keys keep the text as a string.
      Value value = isUntypedOptionKey(key) ? parseEnvValue(text) : Value(text);
      VESKO_RETURN_IF_ERROR(in.apply({Override{key, std::move(value), ValueSource::Of("environment", std::string(name))}}));
      // The value is left out of the log, since it can be a secret such as app.access_token.
      logging::Debug().Str("env", name).Str("key", key).Msg("Loaded configuration from environment variable");
    }
  }
  return Ok();
}

Result<ConfigInputs> loadInputs(std::string_view bytes, const std::string& path) {
  VESKO_ASSIGN_OR_RETURN(ConfigInputs in, fileInputs(bytes, path));
  // Legacy per-key variables reach only keys the file mentions.
  for (const std::string& key : in.values.LeafKeys()) {
    const std::string var = LegacyVariableName(key);
    const std::string value = EnvOrEmpty(var.c_str());
    // An empty legacy variable counts as unset, unlike the double-underscore variables below,
    // which apply an empty text too.
    if (value.empty()) continue;
    VESKO_RETURN_IF_ERROR(in.apply({Override{key, Value(value), ValueSource::Of("environment", var)}}));
  }
  // Applied after the legacy variables, so a key given in both forms takes its value from here.
  VESKO_RETURN_IF_ERROR(bindEnvironment(in));
  return in;
}

// Looks up the home directory in the user database by real user id, without regard to HOME.
Result<std::string> AccountHomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(ErrnoError("look up current user", rc));
  // A user id without an entry is reported as success with a null result, so rc alone does not
  // tell.
  if (result == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Fail("user: unknown userid " + std::to_string(::getuid()));
  }
  return std::string(pw.pw_dir);
}

// Splits "host:port" / "[host]:port".
bool SplitHostPortLoosely(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t end = addr.find(']');
    // For "[::1]:80" the bracket closes at index 4; the host is "::1" and the port starts at index
    // 6. A bracketed host without a port is refused.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    return port.find(':') == std::string::npos;
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon outside brackets, as in "::1", cannot be split without doubt, so the
  // caller has to treat the whole text as a host.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

std::pair<std::string, std::string> specialEnvironment(std::string_view suffix) {
  for (const char* prefix : {"VESKO_", "MARVIK_"}) {
    const std::string name = prefix + std::string(suffix);
    // The first variable that exists wins, even when it is empty. An empty VESKO_PORT therefore
    // hides MARVIK_PORT, and the caller then makes no override.
    if (const char* v = std::getenv(name.c_str())) return {v, name};
  }
  return {};
}

}  // namespace

// Notes where each setting in a layer came from. A key that resolves to a setting is recorded at
// once; a section or table of records is walked down to its members, so {app: {title: x}} records
// app.title. Later layers replace the entry of earlier ones, which keeps sources in step with the
// order of apply.
void ConfigInputs::record(std::string_view key, const Value& value, const ValueSource& source) {
  const std::string path = sourceSettingPath(key);
  if (!path.empty()) {
    sources[path] = ValueSource::Of(source.kind, source.name);
    return;
  }
  if (!value.is_map()) return;
  for (const auto& [k, v] : value.as_map()) {
    const std::string child = key.empty() ? Lower(k) : std::string(key) + "." + Lower(k);
    record(child, v, source);
  }
}

// Applies overrides in order, later ones winning. An empty path means a whole layer, which must be
// a mapping and is merged; any other path sets one value. When an entry fails, those before it
// stay applied, so the inputs should be dropped on error.
Status ConfigInputs::apply(const std::vector<Override>& overrides) {
  for (const auto& o : overrides) {
    if (!o.path.empty()) {
      values.Set(o.path, o.value);
    } else {
      if (!o.value.is_map()) return Fail("configuration layer must be a mapping");
      values.MergeLayer(o.value.as_map());
    }
    record(Lower(o.path), o.value, o.source);
  }
  return Ok();
}

Result<Config> ConfigInputs::decode(bool strict) {
  // Made once and then shared by later decodes. loadSelected relies on this when it stores the
  // resolved data directory here.
  if (!defaults) defaults = std::make_shared<Config>(CreateDefaultConfig());
  // Each decode starts again from the defaults, so nothing changed on an earlier Config carries
  // over; normalize has to run on the new one.
  Config c = *defaults;
  clearWebDefaults(c, sources);
  c.sources = sources;
  std::vector<std::string> unknown;
  VESKO_RETURN_IF_ERROR(DecodeSettings(values.AllAsValue(), c, unknown));
  if (strict && !unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string joined;
    for (const auto& k : unknown) {
      if (!joined.empty()) joined += ", ";
      joined += k;
    }
    return Fail("unknown configuration keys: " + joined);
  }
  // Tells an extractor whose enable flag came from some layer from one that merely holds the
  // default.
  for (auto& [name, ex] : c.extractors) {
    ex.enable_omitted = !sources.contains("extractors." + name + ".enable");
  }
  return c;
}

Result<ConfigInputs> fileInputs(std::string_view bytes, const std::string& path) {
  // The file, the position and the parser's reason: enough to find the
  // fault without another tool.
  const std::string where = path.empty() ? "invalid configuration YAML" : "invalid configuration YAML in " + path;
  auto parsed = ParseYAML(bytes);
  if (!parsed) return Fail(Error::WithCause(where + ": " + parsed.error().text(), parsed.error()));
  Value layer = std::move(*parsed);
  // An empty document parses as null and counts as a mapping without settings, which also covers
  // loading without a file.
  if (layer.is_null()) layer = Value(Value::Map{});
  if (!layer.is_map()) return Fail(where + ": the document is not a mapping of settings");
  ConfigInputs in;
  VESKO_RETURN_IF_ERROR(in.apply({Override{"", std::move(layer), ValueSource::Of("file", path)}}));
  return in;
}

Result<Config> loadSelected(const std::string& path, bool strict, const std::vector<Override>& overrides) {
  std::string bytes;
  if (!path.empty()) {
    auto read = ReadFile(path);
    if (!read) return FailWrap("read config file", read.error());
    bytes = std::move(*read);
  }
  VESKO_ASSIGN_OR_RETURN(ConfigInputs in, loadInputs(bytes, path));
  VESKO_ASSIGN_OR_RETURN(Config first, in.decode(strict));

  // The first decode is needed because the PORT override keeps the host of the configured
  // server.address. The caller's overrides are appended last and so win over these variables.
  std::vector<Override> all = first.environmentOverrides();
  all.insert(all.end(), overrides.begin(), overrides.end());
  Config cfg;
  if (!all.empty()) {
    VESKO_RETURN_IF_ERROR(in.apply(all));
    VESKO_ASSIGN_OR_RETURN(cfg, in.decode(strict));
  } else {
    cfg = std::move(first);
  }

  // A source entry means that some layer named the key. An explicit null is refused here instead
  // of passing for an unset directory.
  if (in.sources.contains("app.directory")) {
    const Value* v = in.values.Get("app.directory");
    if (v == nullptr || v->is_null()) return Fail("app.directory must not be null");
  }
  VESKO_RETURN_IF_ERROR(cfg.resolveDataDirectory());
  // The resolved directory becomes the default for the final decode, so that decode starts from
  // the same place.
  in.defaults->app.directory = cfg.app.directory;
  // Must run before loadManaged, which needs the directory with a leading "~/" already expanded.
  VESKO_RETURN_IF_ERROR(cfg.normalize());

  // Taken before loadManaged, so the values and sources describe the file, the environment and the
  // caller's overrides without the web-managed layer. The digest is over the raw bytes read, or
  // over no bytes when there is no file.
  auto composition = std::make_shared<LoadComposition>();
  composition->main_digest = Sha256(bytes);
  composition->authoritative = in.values.All();
  composition->sources = in.sources;

  VESKO_RETURN_IF_ERROR(loadManaged(in, cfg.app.directory));

  VESKO_ASSIGN_OR_RETURN(Config final_cfg, in.decode(strict));
  final_cfg.fname = path;
  composition->defaults = in.defaults;
  composition->managed = in.managed;
  composition->managed_digest = in.managed_digest;
  final_cfg.composition = std::move(composition);
  // The final decode started from raw values again, so the fallbacks, the forced user handling and
  // the expanded home directory have to be put back.
  VESKO_RETURN_IF_ERROR(final_cfg.normalize());
  return final_cfg;
}

// True only below the option tables: "extractors.x.options.depth" has the four parts needed and
// "crawler.backend_options.depth" the three, while the tables themselves do not match.
bool isUntypedOptionKey(std::string_view key) {
  const auto parts = SplitKey(key);
  if (parts.size() >= 4 && parts[0] == "extractors" && parts[2] == "options") return true;
  return parts.size() >= 3 && parts[0] == "crawler" && parts[1] == "backend_options";
}

Value parseEnvValue(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "true") return Value(true);
  if (lower == "false") return Value(false);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  {
    std::int64_t i;
    const auto r = std::from_chars(begin, end, i, 10);
    // A number is accepted only if printing it gives the same text back. "42" becomes an integer,
    // but "007" would print as "7" and stays text, so identifiers with leading zeros survive.
    if (!text.empty() && r.ec == std::errc() && r.ptr == end && std::to_string(i) == text) return Value(i);
  }
  {
    double d;
    const auto r = std::from_chars(begin, end, d);
    if (!text.empty() && r.ec == std::errc() && r.ptr == end) {
      char buf[400];
      const auto w = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
      // The same rule for fractions: "0.5" becomes a double, while "1.50" would print as "1.5" and
      // "1e3" as "1000", so both stay text.
      if (w.ec == std::errc() && std::string_view(buf, w.ptr) == text) return Value(d);
    }
  }
  return Value(text);
}

// Maps a key to the setting that tracks its source, dropping anything below it.
// "crawler.headers.accept" gives "crawler.headers", and "extractors.x.options.a.b" gives
// "extractors.x.options.a". A section such as "app" gives an empty string, which tells record to
// descend. An unknown key ends at its first unknown part, so it still gets a path. The key must
// already be in lower case.
std::string sourceSettingPath(std::string_view key) {
  if (key.empty()) return {};
  const auto parts = SplitKey(key);
  const Node* cur = Schema();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    switch (cur->kind) {
      case Node::kRecord: {
        auto it = cur->fields.find(parts[i]);
        if (it == cur->fields.end()) return JoinParts(parts, i + 1);
        const Node* next = it->second;
        if (next->kind == Node::kLeaf || next->kind == Node::kPlainDict) return JoinParts(parts, i + 1);
        cur = next;
        break;
      }
      case Node::kRecordDict:
        // The part here is a name chosen by the user, so it is accepted unchecked and the next
        // part is looked up in the record.
        cur = cur->elem;
        break;
      case Node::kOptionDict:
        return JoinParts(parts, i + 1);
      default:
        return JoinParts(parts, i + 1);
    }
  }
  return {};
}

std::vector<Override> Config::environmentOverrides() const {
  std::vector<Override> out;
  if (auto [value, name] = specialEnvironment("DATA_DIR"); !value.empty()) {
    out.push_back(Override{"app.directory", Value(value), ValueSource::Of("environment", name)});
  }
  // A Unix socket address has no port to replace, so the variable is ignored for it.
  if (auto [value, name] = specialEnvironment("PORT"); !value.empty() && !server.address.starts_with("unix:")) {
    std::string host, port;
    if (!SplitHostPortLoosely(server.address, host, port)) host = server.address;
    const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + value : host + ":" + value;
    out.push_back(Override{"server.address", Value(address), ValueSource::Of("environment", name)});
  }
  return out;
}

Status Config::normalize() {
  const Config fresh = CreateDefaultConfig();
  // An empty text from a file or variable falls back to the default, but one given by a flag is
  // kept as a deliberate choice.
  if (app.log_level.empty() && Source("app.log_level").kind != "flag") app.log_level = fresh.app.log_level;
  if (app.search_url.empty() && Source("app.search_url").kind != "flag") app.search_url = fresh.app.search_url;
  if (!server.proxy_auth_header.empty()) app.user_handling = true;
  if (app.directory.starts_with("~/")) {
    auto home = AccountHomeDir();
    if (!home) return FailWrap("resolve home directory", home.error());
    // The slash goes too, since joining an absolute path would replace the home directory:
    // "~/data" appends just "data".
    app.directory = (fs::path(*home) / app.directory.substr(2)).string();
  }
  return Ok();
}

ValueSource Config::Source(std::string_view path) const {
  const std::string lowered = Lower(path);
  // User handling follows the proxy header, as normalize enforces, so its source is that of the
  // header. The inner call asks for another path and so recurses only once.
  if (lowered == "app.user_handling" && !server.proxy_auth_header.empty()) {
    ValueSource s = Source("server.proxy_auth_header");
    s.locked = true;
    s.derived_from = "server.proxy_auth_header";
    s.reason = "Enabled by server.proxy_auth_header";
    if (auto it = sources.find("app.user_handling"); it != sources.end()) s.web_selected = it->second.web_selected;
    if (s.web_selected) s.reason += "; overrides stored web selection";
    return s;
  }
  auto it = sources.find(sourceSettingPath(lowered));
  if (it == sources.end()) return ValueSource::Of("default", "");
  ValueSource s;
  s.kind = it->second.kind;
  s.name = it->second.name;
  s.web_selected = it->second.web_selected;
  // Every recorded source but the web locks the setting; a web selection stored beneath it is
  // mentioned in the reason.
  s.locked = s.kind != "web";
  s.reason = "Set by " + s.kind + ": " + s.name;
  if (s.locked && s.web_selected) s.reason += "; overrides stored web selection";
  return s;
}

Result<std::string> ResolvePath(std::string_view path, bool explicit_path) {
  std::vector<std::string> candidates{std::string(path)};
  if (!explicit_path) {
    VESKO_ASSIGN_OR_RETURN(const std::string home, UserHomeDir());
    const auto list = getConfigSearchPaths(home);
    candidates.insert(candidates.end(), list.begin(), list.end());
  }
  for (const std::string& candidate : candidates) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) {
      // Saved at once, because building the message below could change errno.
      const int err = errno;
      // Only a missing file moves the search on. Another failure, such as denied access, stops it,
      // so a file further down the list is not picked up silently. An empty path also gives ENOENT
      // and leads on to the standard places.
      if (!explicit_path && err == ENOENT) continue;
      return FailWrap("inspect config file", ErrnoError("stat " + candidate, err));
    }
    if (S_ISREG(st.st_mode)) {
      std::error_code ec;
      fs::path abs = fs::absolute(candidate, ec);
      if (ec) return FailWrap("inspect config file", Error(ec.message()));
      return abs.lexically_normal().string();
    }
    return Fail("config path " + Quote(candidate) + " is not a regular file");
  }
  // Reached only when a search found nothing; loadSelected takes the empty path to mean no file.
  return std::string();
}

// An empty path loads without a file and does not search for one. Failures up to Validate leave
// out untouched, but when init fails, out has already received the record and the status must
// still be checked.
Status Load(std::string_view path, const std::vector<Override>& overrides, Config& out) {
  std::string resolved;
  if (!path.empty()) {
    VESKO_ASSIGN_OR_RETURN(resolved, ResolvePath(path, true));
  }
  if (resolved.ends_with(".marvikrc")) {
    logging::Warn()
        .Str("oldPath", resolved)
        .Msg("Configuration file found at deprecated location ~/.marvikrc. Please move it to the recommended "
             "location for your OS");
  }
  VESKO_ASSIGN_OR_RETURN(Config cfg, loadSelected(resolved, true, overrides));
  VESKO_RETURN_IF_ERROR(cfg.Validate());
  Status st = cfg.init();
  out = std::move(cfg);
  return st;
}

// Leaves out Validate and init, so a record that would fail its checks can still be looked at.
// Unreadable files, bad YAML and unknown keys fail here as they do in Load.
Result<Inspection> LoadForInspection(std::string_view path, bool explicit_path,
                                     const std::vector<Override>& overrides) {
  VESKO_ASSIGN_OR_RETURN(std::string resolved, ResolvePath(path, explicit_path));
  VESKO_ASSIGN_OR_RETURN(Config cfg, loadSelected(resolved, true, overrides));
  return Inspection{std::move(cfg), std::move(resolved)};
}

}  // namespace vesko::config
