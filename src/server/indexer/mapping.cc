/*
 * Prepares the search engine for this program's documents and turns a document into the value the
 * engine indexes. RegisterEngineComponents makes analyzers, parsers, highlighters and index types
 * known by name; createMapping refers to some of those names, so registration has to come first.
 * The field names in the mapping match the member names written by documentValue, which is what
 * joins the two. AnalyzerFingerprint condenses the language settings into a string that changes
 * when they do, and the override functions bring a document's chosen language into its normal form
 * before it is indexed.
 */
#include "server/indexer/mapping.h"

#include <cxxabi.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/all/catalogue.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/umbrana/umbrana.h"
#include "korvi/mapping/value.h"
#include "korvi/registry/registry.h"
#include "korvi/search/highlight/highlighter/html/html.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/indexer/search.h"
#include "languages/languages.h"

namespace vesko::server::indexer {

namespace km = korvi::mapping;
using korvi::analysis::Analyzer;
using korvi::analysis::DefaultAnalyzer;

// Kept as the cause of the errors made by normalizeLanguageOverride, so callers can recognise the
// kind of failure without comparing texts.
const Error ErrInvalidDocumentLanguage = Error::Sentinel("invalid document language");

namespace {

// The name of a type as its source spells it, for error texts.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the raw name when demangling fails.
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // __cxa_demangle allocates with malloc, so the buffer is released with free, which also accepts
  // the null of a failed call.
  std::free(demangled);
  return name;
}

}  // namespace

// Builds the named language analyzer and returns it without its stop
// filters, so that an index can find the words the language usually drops.
Result<std::shared_ptr<const Analyzer>> newKeepStopwordsAnalyzer(const korvi::registry::Config& config,
                                                                 korvi::registry::Cache& cache) {
  // Stays null when the configuration is no object, lacks the member or holds something other than
  // a string there, so one check below covers these cases.
  const std::string* language = nullptr;
  if (config.is_object()) {
    auto it = config.find("language");
    if (it != config.end() && it->is_string()) language = it->get_ptr<const std::string*>();
  }
  if (language == nullptr || language->empty()) return Fail("keep stopwords analyzer requires a language");
  VESKO_ASSIGN_OR_RETURN(std::shared_ptr<const Analyzer> analyzer, cache.AnalyzerNamed(*language));
  // Stop filters can be taken out only of an analyzer built as a DefaultAnalyzer; another kind is
  // refused with its real type in the message.
  const auto* chain = dynamic_cast<const DefaultAnalyzer*>(analyzer.get());
  if (chain == nullptr) {
    return Fail(fmt::format("language analyzer {} has unsupported type {}", Quote(*language),
                            TypeName(typeid(*analyzer))));
  }
  return korvi::analysis::lang::WithoutStopFilters(analyzer);
}

// The work is done once per process. The status is kept, so later calls return the first outcome,
// a failure included, and do not try again.
Status RegisterEngineComponents() {
  static std::once_flag once;
  static Status status;
  std::call_once(once, [] {
    // The inner lambda gives the early returns of the macro somewhere to go: the first failing
    // step ends the registration and its error becomes the status.
    status = [] () -> Status {
      VESKO_RETURN_IF_ERROR(korvi::analysis::lang::RegisterLanguageAnalyzers());
      VESKO_RETURN_IF_ERROR(korvi::analysis::datetime::RegisterDateTimeParsers());
      VESKO_RETURN_IF_ERROR(km::RegisterMappingComponents());
      VESKO_RETURN_IF_ERROR(korvi::search::highlight::highlighter::html::RegisterHighlightComponents());
      VESKO_RETURN_IF_ERROR(RegisterSnippetHighlighter());
      brenix::dru::RegisterSegmentPlugins();
      VESKO_RETURN_IF_ERROR(brenix::RegisterBrenixIndexType());
      VESKO_RETURN_IF_ERROR(korvi::umbrana::RegisterUmbranaIndexType());
      return korvi::registry::RegisterAnalyzer(kKeepStopwordsAnalyzerType, newKeepStopwordsAnalyzer);
    }();
  });
  return status;
}

namespace {

km::FieldMapping TextField(std::string analyzer, bool term_vectors) {
  km::FieldMapping f = km::NewTextFieldMapping();
  f.Analyzer = std::move(analyzer);
  f.IncludeTermVectors = term_vectors;
  return f;
}

// Title and text are searched, phrase-matched and highlighted through their
// postings and locations and shown from their stored values; no sort, facet
// or filter reads them per document, so they keep no doc values, which for
// the text were a second copy of every document's words.
km::FieldMapping FullTextField(std::string analyzer) {
  // Term vectors stay on, as phrase matching and highlighting need the positions.
  km::FieldMapping f = TextField(std::move(analyzer), true);
  f.DocValues = false;
  return f;
}

// A field that is kept with the document but neither searched nor sorted.
km::FieldMapping StoredOnly() {
  km::FieldMapping f = km::NewTextFieldMapping();
  f.Index = f.IncludeTermVectors = f.IncludeInAll = f.DocValues = false;
  return f;
}

// Takes a mapping of any type and switches everything off, storing included, so the field leaves
// no trace in the index. StoredOnly differs in still keeping the value.
km::FieldMapping Nothing(km::FieldMapping f) {
  f.Store = f.Index = f.IncludeTermVectors = f.IncludeInAll = f.DocValues = false;
  return f;
}

}  // namespace

std::shared_ptr<km::IndexMappingImpl> createMapping(std::string_view language, bool keep_stopwords) {
  auto m = std::make_shared<km::IndexMappingImpl>();
  std::string analyzer = "default";
  // A language that can't be resolved is no error; the index then uses the default analyzer.
  if (auto resolved = languages::Resolve(language); resolved) analyzer = resolved->AnalyzerName;
  // Splits at Unicode word boundaries and lower-cases, with no stemming and no stop words. It is
  // added only where it is used, under the name the fields refer to.
  const auto add_default = [&] {
    (void)m->AddCustomAnalyzer(
        "default", nlohmann::json{{"type", "custom"}, {"char_filters", nlohmann::json::array()},
                                  {"tokenizer", "unicode"}, {"token_filters", nlohmann::json::array({"to_lower"})}});
  };
  if (analyzer == "default") {
    add_default();
  } else if (keep_stopwords) {
    // Asked for first, because the variant without stop filters is built on top of this analyzer
    // and could not be made without it.
    if (m->AnalyzerNamed(analyzer) != nullptr) {
      std::string name = korvi::analysis::lang::KeepStopWordsName(analyzer);
      (void)m->AddCustomAnalyzer(name, nlohmann::json{{"type", kKeepStopwordsAnalyzerType}, {"language", analyzer}});
      // From here on the title and text fields use the variant by its new name.
      analyzer = std::move(name);
    } else {
      logging::Warn().Str("language", language).Msg("Language analyzer unavailable, using default analyzer");
      add_default();
      analyzer = "default";
    }
  }
  (void)m->AddCustomAnalyzer("url", nlohmann::json{{"type", "custom"},
                                                   {"char_filters", nlohmann::json::array()},
                                                   {"tokenizer", "single"},
                                                   {"token_filters", nlohmann::json::array()}});

  // The "url" analyzer has no filters, so addresses, domains, labels and keys are matched as
  // written, capitals included.
  const km::FieldMapping url_field = TextField("url", false);
  // Names have to agree with the members documentValueWith writes. Title and text alone get the
  // language analyzer.
  const std::pair<const char*, km::FieldMapping> fields[] = {
      {"title", FullTextField(analyzer)},
      {"text", FullTextField(analyzer)},
      {"label", url_field},
      {"url", url_field},
      {"domain", url_field},
      {"language", url_field},
      {"language_override", StoredOnly()},
      {"favicon", StoredOnly()},
      {"favicon_key", url_field},
      {"html", StoredOnly()},
      {"html_key", url_field},
      {"metadata", StoredOnly()},
      {"id", Nothing(km::NewTextFieldMapping())},
      {"processed", Nothing(km::NewBooleanFieldMapping())},
      {"added", km::NewNumericFieldMapping()},
      {"updated", km::NewNumericFieldMapping()},
      {"add_count", km::NewNumericFieldMapping()},
      {"type", km::NewNumericFieldMapping()},
      {"user_id", km::NewNumericFieldMapping()},
  };
  for (const auto& [name, field] : fields) {
    km::DocumentMapping dm = km::NewDocumentMapping();
    dm.AddFieldMapping(field);
    m->DefaultMapping.AddSubDocumentMapping(name, std::move(dm));
  }
  // Every query names its fields (title and text for words and phrases, the
  // address fields for the rest), so the field that gathers the terms of all
  // of them is never searched; it was the largest part of the index, with
  // the positions of every word a second time.
  km::DocumentMapping all = km::NewDocumentMapping();
  all.Enabled = false;
  m->DefaultMapping.AddSubDocumentMapping("_all", std::move(all));
  return m;
}

std::string AnalyzerFingerprint(bool detect_languages, bool keep_stopwords) {
  // The record's members in this order; its compact JSON is what is hashed.
  const std::string text = fmt::format(R"({{"version":1,"detect_languages":{},"keep_stopwords":{}}})",
                                       detect_languages, keep_stopwords && detect_languages);
  // keep_stopwords counts only together with detection, so (false, true) and (false, false) hash
  // the same text and switching it while detection is off does not change the fingerprint.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two lower-case digits per byte, high half first: 0xaf becomes "af", and the 32 bytes give 64
  // characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Returns the tag the language table holds for the given spelling, not the input itself. An
// unknown language is an error here, unlike in createMapping, since it was chosen explicitly.
Result<std::string> normalizeLanguageOverride(std::string_view language) {
  auto resolved = languages::Resolve(language);
  if (!resolved) {
    return Fail(Error::WithCause(fmt::format("{} {}", ErrInvalidDocumentLanguage.text(), Quote(language)),
                                 ErrInvalidDocumentLanguage));
  }
  return std::move(resolved->Tag);
}

Status normalizeDocumentLanguageOverride(document::Document& doc) {
  // No override leaves the document's Language as it was.
  if (doc.LanguageOverride.empty()) return Ok();
  // Returns on failure before either field is touched, so a refused override leaves the document
  // unchanged.
  VESKO_ASSIGN_OR_RETURN(std::string tag, normalizeLanguageOverride(doc.LanguageOverride));
  doc.Language = tag;
  // The tag is moved only here, after Language has taken its copy; the other way round Language
  // could end up empty.
  doc.LanguageOverride = std::move(tag);
  return Ok();
}

namespace {

// Metadata nested deeper than the mapping walk follows is left out here
// already, so that neither building nor freeing the value recurses without
// bound.
km::Value JSONValue(const nlohmann::json& j, int depth) {
  // Only containers are cut off; a plain value at the limit is still kept. An array directly under
  // a metadata key comes in at depth 2 and its elements at 3.
  if (depth >= km::kMaxMappingDepth && (j.is_array() || j.is_object())) return km::Value::Null();
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return km::Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return km::Value::Int(j.get<std::int64_t>());
    // Kept apart from signed numbers, so that values above the largest signed 64-bit integer
    // survive.
    case nlohmann::json::value_t::number_unsigned:
      return km::Value::Uint(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return km::Value::Float(j.get<double>());
    case nlohmann::json::value_t::string:
      return km::Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<km::Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(JSONValue(e, depth + 1));
      return km::Value::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, km::Value>> members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), JSONValue(it.value(), depth + 1));
      return km::Value::Map(std::move(members));
    }
    // Takes in JSON null and the kinds that have no counterpart here, such as binary data.
    default:
      return km::Value::Null();
  }
}

}  // namespace

namespace {

// documentValue with the text and HTML given apart, copied or moved.
km::Value documentValueWith(const document::Document& doc, std::string text, std::string html) {
  std::vector<std::pair<std::string, km::Value>> m;
  m.reserve(22);
  // Left out when empty, which the backfill uses by clearing the ID before it calls documentValue.
  if (!doc.DocumentID.empty()) m.emplace_back("id", km::Value::Text(doc.DocumentID));
  m.emplace_back("url", km::Value::Text(doc.URL));
  m.emplace_back("domain", km::Value::Text(doc.Domain));
  m.emplace_back("html", km::Value::Text(std::move(html)));
  m.emplace_back("html_key", km::Value::Text(doc.HTMLKey));
  m.emplace_back("title", km::Value::Text(doc.Title));
  m.emplace_back("text", km::Value::Text(std::move(text)));
  m.emplace_back("favicon", km::Value::Text(doc.Favicon));
  m.emplace_back("favicon_key", km::Value::Text(doc.FaviconKey));
  m.emplace_back("score", km::Value::Float(doc.Score));
  m.emplace_back("added", km::Value::Int(doc.Added));
  m.emplace_back("updated", km::Value::Int(doc.Updated));
  m.emplace_back("type", km::Value::Int(static_cast<std::int32_t>(doc.Type)));
  m.emplace_back("language", km::Value::Text(doc.Language));
  m.emplace_back("user_id", km::Value::Uint(doc.UserID));
  m.emplace_back("label", km::Value::Text(doc.Label));
  m.emplace_back("add_count", km::Value::Uint(doc.AddCount));
  if (doc.Metadata) {
    std::vector<std::pair<std::string, km::Value>> meta;
    meta.reserve(doc.Metadata->size());
    // Starts at 2 because the document's map and the metadata map already lie above these values.
    for (const auto& [k, v] : *doc.Metadata) meta.emplace_back(k, JSONValue(v, 2));
    m.emplace_back("metadata", km::Value::Map(std::move(meta)));
  } else {
    // The member is written even without metadata, as a null and not as an empty map.
    m.emplace_back("metadata", km::Value::Null());
  }
  if (!doc.LanguageOverride.empty()) m.emplace_back("language_override", km::Value::Text(doc.LanguageOverride));
  m.emplace_back("skip_sensitive_check", km::Value::Bool(doc.SkipSensitiveCheck));
  m.emplace_back("processed", km::Value::Bool(doc.Processed));
  return km::Value::Map(std::move(m));
}

}  // namespace

// Copies text and HTML, so the document stays whole; LentDocumentValue avoids these copies for
// large pages.
km::Value documentValue(const document::Document& doc) { return documentValueWith(doc, doc.Text, doc.HTML); }

// Moves text and HTML into the value and gives them back in the destructor. Until then the
// document's two fields are empty, so nothing may read or set them, and the document must outlive
// this object because only a reference to it is kept.
LentDocumentValue::LentDocumentValue(document::Document& doc) : doc_(doc) {
  std::string text = std::move(doc.Text);
  std::string html = std::move(doc.HTML);
  // A moved-from string has unspecified content, so both are cleared to make the fields reliably
  // empty.
  doc.Text.clear();
  doc.HTML.clear();
  value_ = std::make_unique<km::Value>(documentValueWith(doc, std::move(text), std::move(html)));
}

LentDocumentValue::~LentDocumentValue() {
  // Keys and items are parallel: the text belonging to keys[i] is items[i]. The members are found
  // by name, so their order in documentValueWith may change, but renaming "text" or "html" there
  // would lose the document's content here.
  const auto& keys = value_->keys();
  auto& items = value_->mutable_items();
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == "text") doc_.Text = std::move(items[i].mutable_text());
    if (keys[i] == "html") doc_.HTML = std::move(items[i].mutable_text());
  }
}

}  // namespace vesko::server::indexer
