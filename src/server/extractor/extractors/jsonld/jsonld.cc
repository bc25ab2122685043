/*
 * Gathers the JSON-LD scripts of a page into one list of nodes and stores it as metadata, with the
 * type and headline of the node judged to be the main one. Extract cuts out the script texts,
 * parses each, flattens arrays and "@graph" wrappers into the shared list, sanitises the nodes and
 * then picks the main one by type. A text that does not parse is skipped without spoiling the
 * others. When no script or no node is found, the document is left unchanged.
 */
#include "server/extractor/extractors/jsonld/jsonld.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "logging/log.h"
#include "platform/html/tokenizer.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::jsonld {

namespace html = platform::html;
using nlohmann::json;

namespace {

// Deeper JSON is not followed: it is no structured data a page means, and
// walks over it must stay bounded.
constexpr int kMaxDepth = 256;

// In order of preference, which outranks position on the page: an "Article" in the last script
// wins over an "Event" in the first. Names are compared exactly, with case.
constexpr std::string_view kPreferredTypes[] = {"Article", "NewsArticle", "BlogPosting", "WebPage",  "Product",
                                                "Recipe",  "VideoObject", "Event",       "Person",   "Organization"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `s` and lives no longer than the text behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Moves the objects out of `value`.
void Flatten(json& value, int depth, std::vector<json>& out) {
  if (depth > kMaxDepth) return;
  if (value.is_object()) {
    // An object with "@graph" is treated as a mere wrapper: its own other members are dropped and
    // the graph's content is taken.
    auto graph = value.find("@graph");
    if (graph != value.end()) {
      Flatten(*graph, depth + 1, out);
    } else {
      // Leaves the source value moved from, so the caller must not read it again.
      out.push_back(std::move(value));
    }
  } else if (value.is_array()) {
    for (json& element : value) Flatten(element, depth + 1, out);
  }
}

// Declared ahead because maps and values sanitise each other in turn.
void SanitizeValue(json& value, int depth);

void SanitizeMap(json& node, int depth) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Members such as "@type" keep their value as parsed, so types are matched on the original
    // text. Extract therefore sanitises the type separately before storing it.
    if (it.key().starts_with('@')) continue;
    SanitizeValue(it.value(), depth + 1);
  }
}

void SanitizeValue(json& value, int depth) {
  if (value.is_string()) {
    value = platform::sanitizer::SanitizeText(value.get_ref<const std::string&>());
    return;
  }
  // Numbers, booleans and null hold no text and stay as they are.
  if (!value.is_array() && !value.is_object()) return;
  if (depth > kMaxDepth) {
    value = nullptr;  // not followed: nothing unclean is kept
    return;
  }
  if (value.is_array()) {
    for (json& element : value) SanitizeValue(element, depth + 1);
  } else {
    SanitizeMap(value, depth);
  }
}

// "@type" may be one string or an array of them: ["Thing", "Article"] has both types.
bool HasType(const json& node, std::string_view type) {
  auto it = node.find("@type");
  if (it == node.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == type;
  if (it->is_array()) {
    for (const json& t : *it) {
      if (t.is_string() && t.get_ref<const std::string&>() == type) return true;
    }
  }
  return false;
}

// For an array this is the first non-empty string, which need not be the type HasType matched.
std::string TypeText(const json& node) {
  auto it = node.find("@type");
  if (it == node.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    for (const json& t : *it) {
      if (t.is_string() && !t.get_ref<const std::string&>().empty()) return t.get<std::string>();
    }
  }
  return {};
}

}  // namespace

std::string JSONLDExtractor::Description() const {
  return "Parses application/ld+json script tags and stores normalized schema.org metadata on the document.";
}

// A cheap substring search. It also accepts a page that mentions the type outside a script tag;
// Extract then finds no script and falls back.
bool JSONLDExtractor::Match(const document::Document& doc) const {
  return !doc.HTML.empty() && doc.HTML.find("application/ld+json") != std::string::npos;
}

bool isJSONLDScript(const html::Tokenizer& tok) {
  for (const html::TokenAttribute* a = tok.attrs_begin(); a != tok.attrs_end(); ++a) {
    // The first "type" attribute decides, ignoring case and surrounding white space. A value with
    // parameters after the type does not match.
    if (a->name == "type") return EqualFoldASCII(Trim(a->value), "application/ld+json");
  }
  return false;
}

std::vector<std::string> findJSONLDBlobs(std::string_view page) {
  std::vector<std::string> blobs;
  // Script content is raw text; references elsewhere need no decoding.
  html::Tokenizer tok(page, /*decode_references=*/false);
  // Text is gathered until the closing tag, as it may arrive in more than one token. A script
  // still open at the end of the page yields nothing.
  bool collecting = false;
  std::string buf;
  while (tok.Next()) {
    const html::Token& t = tok.token();
    switch (t.kind) {
      case html::TokenKind::kStartTag:
        if (t.data == "script" && t.attr_count > 0 && isJSONLDScript(tok)) {
          buf.clear();
          collecting = true;
        }
        break;
      case html::TokenKind::kText:
        if (collecting) buf += t.data;
        break;
      case html::TokenKind::kEndTag:
        if (collecting && t.data == "script") {
          std::string_view blob = Trim(buf);
          if (!blob.empty()) blobs.emplace_back(blob);
          collecting = false;
        }
        break;
      default:
        break;
    }
  }
  return blobs;
}

namespace {
// Same walk as Flatten, but copying, so the input stays intact. The two have to be changed
// together.
void FlattenCopy(const json& value, int depth, std::vector<json>& out) {
  if (depth > kMaxDepth) return;
  if (value.is_object()) {
    auto graph = value.find("@graph");
    if (graph != value.end()) {
      FlattenCopy(*graph, depth + 1, out);
    } else {
      out.push_back(value);
    }
  } else if (value.is_array()) {
    for (const json& element : value) FlattenCopy(element, depth + 1, out);
  }
}
}  // namespace

std::vector<json> flatten(const json& value) {
  std::vector<json> out;
  FlattenCopy(value, 0, out);
  return out;
}

// Keys are tried in order and a blank or non-string value does not count: a headline of " " with
// the name "X" gives "X".
std::string firstString(const json& node, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) continue;
    std::string_view v = Trim(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return {};
}

void sanitizeMap(json& node) { SanitizeMap(node, 0); }
void sanitizeValue(json& value) { SanitizeValue(value, 0); }

sdk::ExtractResult JSONLDExtractor::Extract(document::Document& doc) const {
  const std::vector<std::string> blobs = findJSONLDBlobs(doc.HTML);
  if (blobs.empty()) return sdk::ExtractFallback();
  std::vector<json> nodes;
  for (const std::string& blob : blobs) {
    // Without exceptions a parse error comes back as a discarded value, so bad input on a page
    // costs no throw.
    json value = json::parse(blob, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      logging::Event ev = logging::Debug();
      if (ev.enabled()) {
        // Parse again for the parser's own message; only when it is logged.
        std::string why = "invalid JSON";
        try {
          const json again = json::parse(blob);
        } catch (const json::exception& e) {
          why = e.what();
        }
        ev.Err(Error(why)).Str("URL", doc.URL).Msg("Failed to parse JSON-LD blob");
      }
      continue;
    }
    Flatten(value, 0, nodes);
  }
  if (nodes.empty()) return sdk::ExtractFallback();
  for (json& n : nodes) sanitizeMap(n);

  // Stays at the first node when none has a preferred type.
  std::size_t main = 0;
  // A lambda, so that one return leaves both loops.
  [&] {
    for (std::string_view type : kPreferredTypes) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (HasType(nodes[i], type)) {
          main = i;
          return;
        }
      }
    }
  }();
  // Type and headline have to be read before the nodes are moved into the array below.
  const std::string type = platform::sanitizer::SanitizeText(TypeText(nodes[main]));
  const std::string headline = platform::sanitizer::SanitizeText(firstString(nodes[main], {"headline", "name"}));

  // Dumping throws on invalid UTF-8. Catching it here still lets the type and headline be stored.
  try {
    // Object members are kept sorted, so the text is stable.
    doc.AddMetadata("jsonld", json(json(json::array_t(std::move(nodes))).dump()));
  } catch (const json::exception&) {
    // Not encodable (invalid UTF-8 kept in an "@" member): the key is left out.
  }
  if (!type.empty()) doc.AddMetadata("type", std::string_view(type));
  if (!headline.empty()) doc.AddMetadata("headline", std::string_view(headline));
  return sdk::Extracted();
}

}  // namespace vesko::server::extractor::jsonld
