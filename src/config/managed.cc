#include "config/managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "config/catalog.h"
#include "config/fields.h"
#include "config/setting.h"
#include "config/store.h"
#include "config/yaml.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;

Digest Sha256Of(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// ---- a YAML node tree that keeps what the node API hides ----

struct YNode {
  enum Kind { kScalar, kNull, kAlias, kSeq, kMap };
  Kind kind = kNull;
  std::string tag;    // "?" plain, "!" quoted, else the resolved tag
  std::string text;   // scalar text
  std::vector<std::unique_ptr<YNode>> items;  // sequence items, or key, value, key, value...
};

class TreeBuilder : public YAML::EventHandler {
 public:
  std::unique_ptr<YNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Add(Make(YNode::kNull)); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Add(Make(YNode::kAlias)); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    auto n = Make(YNode::kScalar);
    n->tag = tag;
    n->text = value;
    Add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(YNode::kSeq);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(YNode::kMap);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  static std::unique_ptr<YNode> Make(YNode::Kind k) {
    auto n = std::make_unique<YNode>();
    n->kind = k;
    return n;
  }
  YNode* Add(std::unique_ptr<YNode> n) {
    YNode* raw = n.get();
    if (stack_.empty()) {
      root = std::move(n);
    } else {
      stack_.back()->items.push_back(std::move(n));
    }
    return raw;
  }
  void Open(YNode::Kind k) { stack_.push_back(Add(Make(k))); }
  std::vector<YNode*> stack_;
};

// The value of a scalar under the core schema; quoted scalars are text.
// Returns false for tags outside the core schema.
bool ResolveScalar(const YNode& n, Value& out) {
  if (n.kind == YNode::kNull) {
    out = Value();
    return true;
  }
  if (n.tag == "?") {
    out = ResolvePlainScalar(n.text);
    return true;
  }
  if (n.tag == "!" || n.tag == "tag:yaml.org,2002:str") {
    out = Value(n.text);
    return true;
  }
  if (n.tag == "tag:yaml.org,2002:null" || n.tag == "tag:yaml.org,2002:bool" || n.tag == "tag:yaml.org,2002:int" ||
      n.tag == "tag:yaml.org,2002:float") {
    out = ResolvePlainScalar(n.text);
    const bool ok = (n.tag.ends_with("null") && out.is_null()) || (n.tag.ends_with("bool") && out.is_bool()) ||
                    (n.tag.ends_with("int") && out.is_int()) ||
                    (n.tag.ends_with("float") && (out.is_double() || out.is_int()));
    if (ok && n.tag.ends_with("float") && out.is_int()) out = Value(static_cast<double>(out.as_int()));
    return ok;
  }
  return false;
}

// ---- the record's member types, as the file may set them ----

struct MType {
  enum Kind { kBool, kInt, kDouble, kString, kList, kTable, kRecord, kDynamic, kBackendOptions };
  Kind kind;
  const MType* elem = nullptr;                              // list items, table values
  std::vector<std::pair<std::string, const MType*>> fields;  // record members by YAML key

  explicit MType(Kind k, const MType* e = nullptr) : kind(k), elem(e) {}
};

template <class Member>
const MType* FieldType(unsigned flags);

// A record's type, from the field table; settings kept in tui.yaml have no
// key in the configuration files.
template <SettingsRecord R>
const MType* RecordType() {
  static const MType* type = [] {
    auto* r = new MType{MType::kRecord};
    ForEachField<R>([&](const auto& field) {
      using Member = typename std::decay_t<decltype(field)>::MemberType;
      if (field.flags & kFieldTerminalOnly) return;
      r->fields.emplace_back(field.key, FieldType<Member>(field.flags));
    });
    return r;
  }();
  return type;
}

template <class Member>
const MType* FieldType(unsigned flags) {
  static const MType b{MType::kBool}, i{MType::kInt}, d{MType::kDouble}, s{MType::kString}, dyn{MType::kDynamic},
      backend{MType::kBackendOptions};
  static const MType strings{MType::kList, &s}, string_table{MType::kTable, &s}, options{MType::kTable, &dyn};
  if constexpr (std::is_same_v<Member, bool>) {
    return &b;
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    return &i;
  } else if constexpr (std::is_same_v<Member, double>) {
    return &d;
  } else if constexpr (std::is_same_v<Member, std::string>) {
    return &s;
  } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    return &strings;
  } else if constexpr (std::is_same_v<Member, StringMap>) {
    return &string_table;
  } else if constexpr (std::is_same_v<Member, Value::Map>) {
    return (flags & kFieldExtractorOptions) ? &options : &backend;
  } else if constexpr (SettingsRecord<Member>) {
    return RecordType<Member>();
  } else if constexpr (IsRecordList<Member>::value) {
    static const MType list{MType::kList, RecordType<typename Member::value_type>()};
    return &list;
  } else {
    static_assert(IsRecordTable<Member>::value, "a setting of a kind the managed file does not know");
    static const MType table{MType::kTable, RecordType<typename Member::mapped_type>()};
    return &table;
  }
}

const MType* RootType() { return RecordType<Config>(); }

bool IsExactFileManaged(std::string_view path) {
  return path == "app.directory" || path == "app.log_file" || path == "server.database" ||
         path == "server.proxy_auth_header" || path == "indexer.pdf_parser.command" ||
         path == "indexer.pdf_parser.args";
}

bool IsOAuthFileManaged(std::string_view path) {
  if (!path.starts_with("server.oauth.")) return false;
  const std::string_view last = path.substr(path.rfind('.') + 1);
  return last == "admin_groups" || last == "groups_claim" || last == "identity_claim";
}

Error Unsupported(std::string_view path) { return Error("unsupported setting or value at " + std::string(path)); }

bool IsStringKey(const YNode& key, std::string& out) {
  if (key.kind != YNode::kScalar) return false;
  Value v;
  if (!ResolveScalar(key, v) || !v.is_string()) return false;
  out = v.as_string();
  return true;
}

// Converts a node already checked for aliases into a dynamic value.
bool ToValue(const YNode& n, Value& out) {
  switch (n.kind) {
    case YNode::kNull:
    case YNode::kScalar:
      return ResolveScalar(n, out);
    case YNode::kAlias:
      return false;
    case YNode::kSeq: {
      Value::List list;
      for (const auto& item : n.items) {
        Value v;
        if (!ToValue(*item, v)) return false;
        list.push_back(std::move(v));
      }
      out = Value(std::move(list));
      return true;
    }
    case YNode::kMap: {
      Value::Map map;
      for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
        std::string key;
        if (!IsStringKey(*n.items[k], key)) return false;
        Value v;
        if (!ToValue(*n.items[k + 1], v)) return false;
        map.insert_or_assign(std::move(key), std::move(v));
      }
      out = Value(std::move(map));
      return true;
    }
  }
  return false;
}

Status validateExtractorSettingNode(const YNode& n) {
  if (n.kind == YNode::kAlias || n.kind == YNode::kNull) return Fail("unsupported YAML value");
  if (n.kind == YNode::kScalar) {
    Value v;
    if (!ResolveScalar(n, v) || v.is_null()) return Fail("unsupported YAML value");
    return Ok();
  }
  if (n.kind == YNode::kMap) {
    std::vector<std::string> seen;
    for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
      std::string key;
      if (!IsStringKey(*n.items[k], key) || std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return Fail("unsupported YAML key");
      }
      seen.push_back(key);
      VESKO_RETURN_IF_ERROR(validateExtractorSettingNode(*n.items[k + 1]));
    }
    return Ok();
  }
  for (const auto& item : n.items) VESKO_RETURN_IF_ERROR(validateExtractorSettingNode(*item));
  return Ok();
}

Status validateManagedNode(const YNode& n, const MType& type, const std::string& path, int depth = 0) {
  if (depth > 100) return Fail(Unsupported(path));
  if (path.starts_with("extractors.") && type.kind == MType::kDynamic) {
    const FieldMetadata* meta = ExtractorSetting(path);
    if (meta == nullptr || !validateExtractorSettingNode(n)) return Fail(Unsupported(path));
    Value v;
    if (!ToValue(n, v)) return Fail(Unsupported(path));
    if (!meta->schema.ValidateValue(SettingValue::From(v)).second.empty()) return Fail(Unsupported(path));
    return Ok();
  }
  if (IsExactFileManaged(path)) return Fail(path + " is file managed");
  if (path == "crawler.backend_options") {
    if (n.kind != YNode::kMap) return Fail(Unsupported(path));
    SettingValue::Table table;
    for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
      std::string key;
      const YNode& value = *n.items[k + 1];
      if (!IsStringKey(*n.items[k], key)) return Fail(Unsupported(path));
      if (value.kind != YNode::kScalar && value.kind != YNode::kNull) return Fail(Unsupported(path));
      Value v;
      if (!ResolveScalar(value, v)) return Fail(Unsupported(path));
      table.insert_or_assign(key, SettingValue::From(v));
    }
    if (!crawlerBackendSchema().ValidateValue(SettingValue(std::move(table))).second.empty()) {
      return Fail(Unsupported(path));
    }
    return Ok();
  }
  if (IsOAuthFileManaged(path)) return Fail(path + " is file managed");
  if (n.kind == YNode::kAlias || n.kind == YNode::kNull) return Fail(Unsupported(path));
  Value scalar;
  if (n.kind == YNode::kScalar && (!ResolveScalar(n, scalar) || scalar.is_null())) return Fail(Unsupported(path));
  switch (type.kind) {
    case MType::kBool:
      if (n.kind != YNode::kScalar || !scalar.is_bool()) return Fail(Unsupported(path));
      return Ok();
    case MType::kInt:
      // Integers that do not fit 64 bits resolve as numbers or text and
      // fail here.
      if (n.kind != YNode::kScalar || !scalar.is_int()) return Fail(Unsupported(path));
      return Ok();
    case MType::kDouble:
      if (n.kind != YNode::kScalar || !(scalar.is_double() || scalar.is_int())) return Fail(Unsupported(path));
      return Ok();
    case MType::kString:
      if (n.kind != YNode::kScalar || !scalar.is_string()) return Fail(Unsupported(path));
      return Ok();
    case MType::kList:
      if (n.kind != YNode::kSeq) return Fail(Unsupported(path));
      for (const auto& item : n.items) VESKO_RETURN_IF_ERROR(validateManagedNode(*item, *type.elem, path, depth + 1));
      return Ok();
    case MType::kTable:
    case MType::kRecord: {
      if (n.kind != YNode::kMap) return Fail(Unsupported(path));
      const bool free_keys = type.kind == MType::kTable && !sourceSettingPath(path).empty();
      std::vector<std::string> seen;
      for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
        std::string key;
        if (!IsStringKey(*n.items[k], key) || std::find(seen.begin(), seen.end(), key) != seen.end()) {
          return Fail(Unsupported(path));
        }
        seen.push_back(key);
        const std::string child = path.empty() ? key : path + "." + key;
        const MType* child_type = nullptr;
        if (type.kind == MType::kTable) {
          if (!free_keys && (key.empty() || key.find('.') != std::string::npos || Lower(key) != key)) {
            return Fail(Unsupported(path));
          }
          child_type = type.elem;
        } else {
          for (const auto& [name, t] : type.fields) {
            if (name == key) child_type = t;
          }
          if (child_type == nullptr) return Fail("unknown setting at " + child);
        }
        VESKO_RETURN_IF_ERROR(validateManagedNode(*n.items[k + 1], *child_type, child, depth + 1));
      }
      return Ok();
    }
    default:
      return Fail(Unsupported(path));
  }
}

// ---- writing the file form ----

bool PlainKeySafe(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  if (key.front() == '-' || key.front() == '.') return false;
  const Value v = ResolvePlainScalar(key);
  return v.is_string();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

void AppendScalar(std::string& out, const Value& v) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    out += std::to_string(v.as_int());
  } else if (v.is_double()) {
    AppendDouble(out, v.as_double());
  } else if (v.is_string()) {
    AppendQuoted(out, v.as_string());
  } else if (v.is_list()) {
    out += "[]";
  } else {
    out += "{}";
  }
}

bool IsBlock(const Value& v) {
  return (v.is_map() && !v.as_map().empty()) || (v.is_list() && !v.as_list().empty());
}

void Emit(std::string& out, const Value& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_map()) {
    for (const auto& [key, value] : v.as_map()) {
      out += pad;
      if (PlainKeySafe(key)) {
        out += key;
      } else {
        AppendQuoted(out, key);
      }
      out += ':';
      if (IsBlock(value)) {
        out += '\n';
        Emit(out, value, indent + 4);
      } else {
        out += ' ';
        AppendScalar(out, value);
        out += '\n';
      }
    }
    return;
  }
  for (const Value& item : v.as_list()) {
    out += pad;
    out += '-';
    if (IsBlock(item)) {
      out += '\n';
      Emit(out, item, indent + 4);
    } else {
      out += ' ';
      AppendScalar(out, item);
      out += '\n';
    }
  }
}

// ---- files ----

struct ManagedFile {
  std::string bytes;
  bool present = false;
};

Result<ManagedFile> readManagedFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ManagedFile{};
    return Fail(ErrnoError("lstat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("managed configuration must be a regular file");
  VESKO_ASSIGN_OR_RETURN(std::string bytes, ReadFile(path));
  return ManagedFile{std::move(bytes), true};
}

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = rd();
  }
  return v;
}

// Joins error texts by line ends; the result stands for the first part.
Error JoinErrors(const std::vector<Error>& parts) {
  std::string text;
  for (const auto& e : parts) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error::WithCause(text, parts.front());
}

Result<std::string> stageManagedFile(const std::string& dir, std::string_view prefix, std::string_view bytes) {
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = (fs::path(dir) / (std::string(prefix) + std::to_string(RandomU32()))).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("create " + path, errno));
  std::vector<Error> errors;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      errors.push_back(ErrnoError("write " + path, errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) errors.push_back(ErrnoError("sync " + path, errno));
  if (::close(fd) != 0) errors.push_back(ErrnoError("close " + path, errno));
  if (!errors.empty()) {
    ::unlink(path.c_str());
    return Fail(JoinErrors(errors));
  }
  return path;
}

Status replaceManagedFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError("rename " + from + " " + to, errno));
  }
  return Ok();
}

Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path, errno));
  return Ok();
}

}  // namespace

// ---- loading ----

Status validateManagedYAML(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  TreeBuilder first;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(first)) return Ok();
    try {
      TreeBuilder second;
      if (parser.HandleNextDocument(second)) return Fail("expected a single YAML mapping");
    } catch (const std::exception&) {
      return Fail("expected a single YAML mapping");
    }
  } catch (const std::exception&) {
    return Fail("invalid YAML");
  }
  if (!first.root) return Ok();
  return validateManagedNode(*first.root, *RootType(), "");
}

Result<ManagedSelections> decodeManagedSelections(std::string_view bytes, const std::string& path) {
  VESKO_RETURN_IF_ERROR(validateManagedYAML(bytes));
  VESKO_ASSIGN_OR_RETURN(ConfigInputs in, fileInputs(bytes, path));
  ManagedSelections out;
  for (const auto& [setting, source] : in.sources) {
    if (const Value* v = in.values.Get(setting)) out.emplace(setting, *v);
  }
  return out;
}

Status applyManaged(ConfigInputs& in, const ManagedSelections& selections, const std::string& path) {
  in.managed = selections;
  for (const auto& [setting, value] : selections) {
    if (!in.sources.contains(setting)) {
      VESKO_RETURN_IF_ERROR(in.apply({Override{setting, value, ValueSource::Of("web", path)}}));
    }
    in.sources[setting].web_selected = true;
  }
  return Ok();
}

Status loadManaged(ConfigInputs& in, const std::string& data_dir) {
  const std::string path = (fs::path(data_dir) / kManagedFileName).string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A data directory that does not exist yet has no web-managed file.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return FailWrap("read managed configuration " + path, ErrnoError("lstat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("managed configuration " + path + " must be a regular file");
  auto bytes = ReadFile(path);
  if (!bytes) return FailWrap("read managed configuration " + path, bytes.error());
  in.managed_digest = Sha256Of(*bytes);
  auto selections = decodeManagedSelections(*bytes, path);
  if (!selections) return FailWrap("managed configuration " + path, selections.error());
  return applyManaged(in, *selections, path);
}

void clearWebDefaults(Config& c, const std::map<std::string, ValueSource>& sources) {
  auto web = [&](const std::string& path) {
    auto it = sources.find(path);
    return it != sources.end() && it->second.kind == "web";
  };
  if (web("indexer.directories")) c.indexer.directories.clear();
  if (web("indexer.languages")) c.indexer.languages.clear();
  if (web("indexer.pdf_parser.args")) c.indexer.pdf_parser.args.clear();
  if (web("crawler.backend_options")) c.crawler.backend_options.clear();
  if (web("crawler.headers")) c.crawler.headers.clear();
  if (web("crawler.cookies")) c.crawler.cookies.clear();
  if (web("semantic_search.headers")) c.semantic_search.headers.clear();
  if (web("hotkeys.web")) c.hotkeys.web.clear();
  if (web("sensitive_content_patterns")) c.sensitive_content_patterns.clear();
  for (auto& [name, entry] : c.server.oauth) {
    if (web("server.oauth." + name + ".scopes")) entry.scopes.clear();
    if (web("server.oauth." + name + ".admin_groups")) entry.admin_groups.clear();
  }
  for (auto& [name, ex] : c.extractors) {
    for (auto& [key, value] : ex.options) {
      if ((value.is_map() || value.is_list()) && web("extractors." + name + ".options." + Lower(key))) {
        value = value.is_map() ? Value(Value::Map{}) : Value(Value::List{});
      }
    }
  }
}

// ---- drafts and comparisons ----

std::string EncodeManagedSelections(const ManagedSelections& selections) {
  Value root{Value::Map{}};
  for (const auto& [path, value] : selections) {
    Value::Map* cur = &root.as_map();
    const auto parts = SplitKey(path);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = cur->find(parts[i]);
      if (it == cur->end() || !it->second.is_map()) {
        it = cur->insert_or_assign(std::string(parts[i]), Value(Value::Map{})).first;
      }
      cur = &it->second.as_map();
    }
    if (!parts.empty()) cur->insert_or_assign(std::string(parts.back()), value);
  }
  if (root.as_map().empty()) return "{}\n";
  std::string out;
  Emit(out, root, 0);
  return out;
}

Result<Config> composeDraft(const Config& current, const ManagedSelections& selections) {
  if (!current.composition) return Fail("configuration was not loaded");
  const LoadComposition& comp = *current.composition;
  ConfigInputs in;
  in.defaults = comp.defaults ? std::make_shared<Config>(*comp.defaults) : nullptr;
  VESKO_RETURN_IF_ERROR(in.apply({Override{"", Value(comp.authoritative), ValueSource::Of("file", current.fname)}}));
  in.sources = comp.sources;
  const std::string path = (fs::path(current.app.directory) / kManagedFileName).string();
  VESKO_RETURN_IF_ERROR(applyManaged(in, selections, path));
  VESKO_ASSIGN_OR_RETURN(Config candidate, in.decode(true));
  candidate.fname = current.fname;
  candidate.search_source = current.search_source;
  candidate.tui = current.tui;
  candidate.tui_path = current.tui_path;
  candidate.hotkeys.tui = current.hotkeys.tui;
  candidate.secret_key = current.secret_key;
  auto composition = std::make_shared<LoadComposition>(comp);
  composition->managed = in.managed;
  candidate.composition = std::move(composition);
  VESKO_RETURN_IF_ERROR(candidate.normalize());
  return candidate;
}

bool ManagedSelectionsEqual(const Config& a, const Config& b) {
  if (!a.composition || !b.composition) return false;
  return a.composition->managed == b.composition->managed;
}

// ---- staged writes ----

Result<std::unique_ptr<ManagedWrite>> StageManaged(Config& candidate) {
  if (!candidate.composition) return Fail("configuration was not loaded");
  const std::string dir = candidate.app.directory;
  const std::string target = (fs::path(dir) / kManagedFileName).string();
  const std::string text = EncodeManagedSelections(candidate.composition->managed);
  VESKO_ASSIGN_OR_RETURN(ManagedSelections decoded, decodeManagedSelections(text, target));
  VESKO_ASSIGN_OR_RETURN(ManagedFile current, readManagedFile(target));
  const Digest current_digest = current.present ? Sha256Of(current.bytes) : Digest{};
  if (current_digest != candidate.composition->managed_digest) return Fail(ErrSourcesChanged);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + dir, errno));

  std::unique_ptr<ManagedWrite> w(new ManagedWrite());
  w->candidate_ = &candidate;
  w->managed_ = std::move(decoded);
  w->target_ = target;
  w->directory_fd_ = fd;
  w->digest_ = Sha256Of(text);
  w->sync_directory_ = [fd]() -> Status {
    if (::fsync(fd) != 0) return Fail(ErrnoError("sync directory", errno));
    return Ok();
  };
  w->replace_file_ = replaceManagedFile;

  auto staged = stageManagedFile(dir, ".config.web-", text);
  if (staged) {
    w->staged_ = *staged;
    if (current.present) {
      auto previous = stageManagedFile(dir, ".config.web-recovery-", current.bytes);
      if (previous) {
        w->previous_ = *previous;
      } else {
        (void)w->Close();
        return Fail(previous.error());
      }
    }
  } else {
    (void)w->Close();
    return Fail(staged.error());
  }
  return w;
}

ManagedWrite::~ManagedWrite() {
  if (!closed_) (void)Close();
}

Status ManagedWrite::Commit() {
  VESKO_ASSIGN_OR_RETURN(ManagedFile current, readManagedFile(target_));
  const Digest current_digest = current.present ? Sha256Of(current.bytes) : Digest{};
  if (current_digest != candidate_->composition->managed_digest) return Fail(ErrSourcesChanged);
  VESKO_RETURN_IF_ERROR(replace_file_(staged_, target_));
  staged_.clear();
  Status synced = sync_directory_();
  if (synced) {
    auto composition = std::make_shared<LoadComposition>(*candidate_->composition);
    composition->managed = managed_;
    composition->managed_digest = digest_;
    candidate_->composition = std::move(composition);
    return Ok();
  }
  std::vector<Error> undo;
  if (!previous_.empty()) {
    Status back = replace_file_(previous_, target_);
    if (back) {
      previous_.clear();
    } else {
      undo.push_back(back.error());
    }
  } else if (Status removed = RemoveIfPresent(target_); !removed) {
    undo.push_back(removed.error());
  }
  if (Status again = sync_directory_(); !again) undo.push_back(again.error());
  if (undo.empty()) return synced;
  keep_recovery_ = true;
  std::vector<Error> parts{ErrManagedRecoveryFailed, synced.error()};
  parts.insert(parts.end(), undo.begin(), undo.end());
  return Fail(JoinErrors(parts));
}

Status ManagedWrite::Close() {
  closed_ = true;
  std::vector<Error> errors;
  if (!staged_.empty()) {
    if (Status st = RemoveIfPresent(staged_); !st) errors.push_back(st.error());
    staged_.clear();
  }
  if (!previous_.empty() && !keep_recovery_) {
    if (Status st = RemoveIfPresent(previous_); !st) errors.push_back(st.error());
    previous_.clear();
  }
  if (directory_fd_ >= 0) {
    if (::close(directory_fd_) != 0) errors.push_back(ErrnoError("close directory", errno));
    directory_fd_ = -1;
  }
  if (!errors.empty()) return Fail(JoinErrors(errors));
  return Ok();
}

Status DiscardManagedStaging(const Config& config) {
  std::error_code ec;
  fs::directory_iterator it(config.app.directory, ec);
  if (ec) return Fail(Error("list " + config.app.directory + ": " + ec.message()));
  constexpr std::string_view kPrefix = ".config.web-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error("list " + config.app.directory + ": " + ec.message()));
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    if (rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove " + it->path().string(), errno));
    }
  }
  return Ok();
}

}  // namespace vesko::config
