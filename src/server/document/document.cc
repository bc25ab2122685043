/*
 * Implements the document record's metadata helpers, its JSON forms and the resolution of URL
 * references. JSON is written in two ways that must stay in step: ToJSONValue builds a tree, and
 * AppendJSON writes the same members as text straight into a buffer. FromJSONValue reads them back
 * into a new Document, where absent or null members keep their defaults. A field added to the
 * record therefore has to be handled in all three places to survive a round trip.
 */
#include "server/document/document.h"

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace vesko::server::document {

using nlohmann::json;

const Error ErrCannotReadFile = Error::Sentinel("cannot read file");
const Error ErrSensitiveData = Error::Sentinel("document contains sensitive data");
const Error ErrNoURLFound = Error::Sentinel("no URL found in HTML");

Error ReadFileError(std::string_view msg) {
  return Error::WithCause(fmt::format("{}: {}", ErrCannotReadFile.text(), msg), ErrCannotReadFile);
}

std::string String(DocType t) {
  switch (t) {
    case DocType::Web:
      return "web";
    case DocType::Local:
      return "local";
    case DocType::Remote:
      return "remote";
  }
  // Reached for a number outside the enum, which FromJSONValue can produce: a document read with
  // type 7 keeps that value and is named "unknown" here.
  return "unknown";
}

// These members are defaulted here because the header only forward-declares nlohmann::json, and
// copying or destroying Metadata needs the complete type.
Document::Document() = default;
Document::~Document() = default;
Document::Document(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document&) = default;
Document& Document::operator=(Document&&) noexcept = default;

std::string Document::ID() const {
  // User 0 stands for no owner and leaves the key as the bare URL; for user 7 the key is "7:"
  // followed by the URL.
  if (UserID == 0) return URL;
  return fmt::format("{}:{}", UserID, URL);
}

void Document::CopyFaviconFrom(const Document* other) {
  // Having either the favicon or its address blocks both copies, so the pair never mixes values
  // from two documents.
  if (other == nullptr || !Favicon.empty() || !faviconURL_.empty()) return;
  Favicon = other->Favicon;
  faviconURL_ = other->faviconURL_;
}

void Document::AddMetadata(const std::string& key, json value) {
  // The map is created on the first write. An existing key has its value replaced.
  if (!Metadata) Metadata.emplace();
  (*Metadata)[key] = std::move(value);
}

void Document::AddMetadata(const std::string& key, std::string_view text) {
  // The explicit json value selects the overload that stores it; passing the string_view on would
  // call this function again.
  AddMetadata(key, json(std::string(text)));
}

bool Document::IgnoreSkipRules() const {
  if (!Metadata) return false;
  auto it = Metadata->find("ignore_skip_rules");
  // The text "true" or the number 1 does not count. The type test comes first because get<bool>()
  // throws on other types.
  return it != Metadata->end() && it->second.is_boolean() && it->second.get<bool>();
}

void Document::SetIgnoreSkipRules(bool ignore) { AddMetadata("ignore_skip_rules", json(ignore)); }

std::optional<MetadataMap> Document::GetPreviewMeta() const {
  MetadataMap out;
  if (Metadata) {
    static constexpr const char* kTextKeys[] = {"type",     "headline", "description", "author",  "published",
                                                "modified", "image",    "site_name",   "language"};
    for (const char* key : kTextKeys) {
      auto it = Metadata->find(key);
      if (it == Metadata->end() || !it->second.is_string()) continue;
      const auto& s = it->second.get_ref<const std::string&>();
      if (!s.empty()) out[key] = s;
    }
    // These two are stored as JSON text and returned parsed. "[{}]" qualifies, while "[]", "{}"
    // and text that does not parse are left out.
    for (const char* key : {"jsonld", "videos"}) {
      auto it = Metadata->find(key);
      if (it == Metadata->end() || !it->second.is_string()) continue;
      const auto& s = it->second.get_ref<const std::string&>();
      if (s.empty()) continue;
      Result<json> parsed = ParseJson(s);
      if (!parsed || !parsed->is_array() || parsed->empty()) continue;
      bool objects = true;
      // One element that is not an object drops the whole list, so "[{},1]" gives nothing.
      for (const json& e : *parsed) objects = objects && e.is_object();
      if (!objects) continue;
      out[key] = *std::move(parsed);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void Document::SetLocalReadPolicy(bool trusted_caller, std::vector<std::string> allowed_dirs,
                                  std::int64_t max_bytes) {
  // All three values are replaced together, so a call that leaves out max_bytes sets the limit
  // back to the default of 1048576 bytes.
  trustedCaller_ = trusted_caller;
  allowedDirs_ = std::move(allowed_dirs);
  maxFileBytes_ = max_bytes;
}

json Document::ToJSONValue() const {
  json j = json::object();
  // The id and language_override members are left out when empty; the other strings are written
  // even when empty.
  if (!DocumentID.empty()) j["id"] = DocumentID;
  j["url"] = URL;
  j["domain"] = Domain;
  j["html"] = HTML;
  j["html_key"] = HTMLKey;
  j["title"] = Title;
  j["text"] = Text;
  j["favicon"] = Favicon;
  j["favicon_key"] = FaviconKey;
  j["score"] = Score;
  j["added"] = Added;
  j["updated"] = Updated;
  j["type"] = static_cast<std::int32_t>(Type);
  j["language"] = Language;
  j["user_id"] = UserID;
  j["label"] = Label;
  j["add_count"] = AddCount;
  if (Metadata) {
    json m = json::object();
    for (const auto& [k, v] : *Metadata) m[k] = v;
    j["metadata"] = std::move(m);
  } else {
    // A document without metadata gets an explicit null, which FromJSONValue reads back as absent.
    // An empty map is written as {} and stays an empty map.
    j["metadata"] = nullptr;
  }
  if (!LanguageOverride.empty()) j["language_override"] = LanguageOverride;
  j["skip_sensitive_check"] = SkipSensitiveCheck;
  j["processed"] = Processed;
  return j;
}

// dump() is strict by default and throws on invalid UTF-8, whereas AppendJSON replaces the bad
// bytes.
std::string Document::ToJSON() const { return ToJSONValue().dump(); }

namespace {

// Compact JSON with invalid UTF-8 replaced, as the search answers dump it.
std::string dumpReplacing(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// `,"key":` (or `"key":` for the first member): `member` is the whole
// text, comma first.
template <std::size_t N>
void appendKey(std::string& out, const char (&member)[N], bool first = false) {
  // N counts the literal's terminating null. For ",\"id\":" N is 7, so 6 characters are appended,
  // or 5 when the first member skips the comma.
  out.append(member + (first ? 1 : 0), N - 1 - (first ? 1 : 0));
}

template <std::size_t N>
void appendString(std::string& out, const char (&member)[N], std::string_view value) {
  AppendJsonMember(out, std::string_view(member, N - 1), value);
}

template <std::size_t N, class Int>
void appendInt(std::string& out, const char (&member)[N], Int value) {
  appendKey(out, member);
  AppendJsonNumber(out, value);
}

template <std::size_t N>
void appendBool(std::string& out, const char (&member)[N], bool value) {
  appendKey(out, member);
  AppendJsonBool(out, value);
}

}  // namespace

void Document::AppendJSON(std::string& out) const {
  // The members in the order the JSON object keeps them, by name.
  out += '{';
  // nlohmann::json keeps object members sorted by name, so a new member has to go in at its
  // alphabetical place. add_count comes first and is always written, which is why the members
  // after it can start with a comma, including the optional ones.
  appendKey(out, ",\"add_count\":", /*first=*/true);
  AppendJsonNumber(out, AddCount);
  appendInt(out, ",\"added\":", Added);
  appendString(out, ",\"domain\":", Domain);
  appendString(out, ",\"favicon\":", Favicon);
  appendString(out, ",\"favicon_key\":", FaviconKey);
  appendString(out, ",\"html\":", HTML);
  appendString(out, ",\"html_key\":", HTMLKey);
  if (!DocumentID.empty()) appendString(out, ",\"id\":", DocumentID);
  appendString(out, ",\"label\":", Label);
  appendString(out, ",\"language\":", Language);
  if (!LanguageOverride.empty()) appendString(out, ",\"language_override\":", LanguageOverride);
  appendKey(out, ",\"metadata\":");
  if (Metadata) {
    out += '{';
    bool first = true;
    // MetadataMap is sorted by key as well, so its members come out in the same order as in the
    // tree.
    for (const auto& [k, v] : *Metadata) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, k);
      out += ':';
      out += dumpReplacing(v);
    }
    out += '}';
  } else {
    out += "null";
  }
  appendBool(out, ",\"processed\":", Processed);
  appendKey(out, ",\"score\":");
  AppendJsonNumber(out, Score);
  appendBool(out, ",\"skip_sensitive_check\":", SkipSensitiveCheck);
  appendString(out, ",\"text\":", Text);
  appendString(out, ",\"title\":", Title);
  appendInt(out, ",\"type\":", static_cast<std::int32_t>(Type));
  appendInt(out, ",\"updated\":", Updated);
  appendString(out, ",\"url\":", URL);
  appendInt(out, ",\"user_id\":", UserID);
  out += '}';
}

namespace {

template <class T>
Status Field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // Absent and null are treated alike: out keeps the value it had, which is the default for a new
  // Document.
  if (it == j.end() || it->is_null()) return Ok();
  try {
    // A mismatch such as a number under "url" throws and becomes "document field url has the wrong
    // type". Numeric kinds do convert, so 1.7 read into an integer gives 1.
    out = it->get<T>();
  } catch (const json::exception&) {
    return Fail(fmt::format("document field {} has the wrong type", key));
  }
  return Ok();
}

}  // namespace

Result<Document> Document::FromJSONValue(const json& j) {
  if (!j.is_object()) return Fail("document must be a JSON object");
  Document d;
  // The kind is read as a plain number and then cast, without a range check. An absent type leaves
  // 0, which is DocType::Web.
  std::int32_t type = 0;
  VESKO_RETURN_IF_ERROR(Field(j, "id", d.DocumentID));
  VESKO_RETURN_IF_ERROR(Field(j, "url", d.URL));
  VESKO_RETURN_IF_ERROR(Field(j, "domain", d.Domain));
  VESKO_RETURN_IF_ERROR(Field(j, "html", d.HTML));
  VESKO_RETURN_IF_ERROR(Field(j, "html_key", d.HTMLKey));
  VESKO_RETURN_IF_ERROR(Field(j, "title", d.Title));
  VESKO_RETURN_IF_ERROR(Field(j, "text", d.Text));
  VESKO_RETURN_IF_ERROR(Field(j, "favicon", d.Favicon));
  VESKO_RETURN_IF_ERROR(Field(j, "favicon_key", d.FaviconKey));
  VESKO_RETURN_IF_ERROR(Field(j, "score", d.Score));
  VESKO_RETURN_IF_ERROR(Field(j, "added", d.Added));
  VESKO_RETURN_IF_ERROR(Field(j, "updated", d.Updated));
  VESKO_RETURN_IF_ERROR(Field(j, "type", type));
  d.Type = static_cast<DocType>(type);
  VESKO_RETURN_IF_ERROR(Field(j, "language", d.Language));
  VESKO_RETURN_IF_ERROR(Field(j, "user_id", d.UserID));
  VESKO_RETURN_IF_ERROR(Field(j, "label", d.Label));
  VESKO_RETURN_IF_ERROR(Field(j, "add_count", d.AddCount));
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    // The map is filled by hand rather than through Field, so the type check and its message are
    // repeated here in the same wording.
    if (!it->is_object()) return Fail("document field metadata has the wrong type");
    MetadataMap m;
    for (auto e = it->begin(); e != it->end(); ++e) m[e.key()] = e.value();
    d.Metadata = std::move(m);
  }
  VESKO_RETURN_IF_ERROR(Field(j, "language_override", d.LanguageOverride));
  VESKO_RETURN_IF_ERROR(Field(j, "skip_sensitive_check", d.SkipSensitiveCheck));
  VESKO_RETURN_IF_ERROR(Field(j, "processed", d.Processed));
  return d;
}

Result<Document> Document::FromJSON(std::string_view text) {
  Result<json> j = ParseJson(text);
  // The parser's own error is replaced by this fixed text.
  if (!j) return Fail("parse document JSON: invalid JSON");
  return FromJSONValue(*j);
}

std::string fullURL(std::string_view base, std::string_view reference) {
  // Returned before any parsing, so a data: payload need not be valid URI syntax. The prefix test
  // is case-sensitive.
  if (reference.size() >= 5 && reference.starts_with("data:")) return std::string(reference);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return "";
  auto b = boost::urls::parse_uri_reference(base);
  if (!b) return "";
  // Resolution needs an absolute base, so a base such as "/a/b" gives an empty result. With a
  // scheme and host in front of that path, the reference "c" resolves to the path "/a/c".
  if (!b->has_scheme()) return "";
  boost::urls::url out;
  auto r = boost::urls::resolve(boost::urls::url_view(*b), *ref, out);
  if (!r) return "";
  return std::string(out.buffer());
}

}  // namespace vesko::server::document
