/*
 * Finds the web address a page had before it was archived and points the page's links at the web
 * addresses of their targets. Addresses read from markup are percent-encoded where needed, parsed
 * and resolved against a base. Resolve settles one entry's address from its markup and path;
 * RewriteLinks turns archive links into entry keys and follows them with Lookup through the page
 * and redirect maps. Those maps and the prefix must be filled before RewriteLinks runs, or archive
 * links find no target, while Resolve needs only the base URL given to New.
 */
#include "cmd/import/zim_url.h"

#include <vector>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "platform/html/dom.h"

namespace vesko::cmd {

namespace urls = ::boost::urls;
namespace phtml = ::vesko::platform::html;

namespace {

// Archive pages are written by many tools; some leave spaces or raw UTF-8
// in their links. Those bytes are percent-encoded before parsing, as
// browsers do, so that such a link still reads as the address it names.
bool ZIMNeedsEscape(unsigned char c) {
  // "%" is not listed, so escapes already in a link are kept rather than encoded twice.
  return c >= 0x80 || c < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}' || c == '|' || c == '\\' || c == '^' || c == 0x7F;
}

const char kHex[] = "0123456789ABCDEF";

// The view points into `value` or, when something was encoded, into `scratch`, so both must stay
// alive and unchanged while it is used. A space (0x20) becomes "%20", one digit for each half of
// the byte.
std::optional<urls::url_view> ParseZIMReference(std::string_view value, std::string& scratch) {
  bool escape = false;
  for (char c : value) escape = escape || ZIMNeedsEscape(static_cast<unsigned char>(c));
  if (escape) {
    scratch.clear();
    scratch.reserve(value.size() + 16);
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (ZIMNeedsEscape(c)) {
        scratch += '%';
        scratch += kHex[c >> 4];
        scratch += kHex[c & 15];
      } else {
        scratch += ch;
      }
    }
    value = scratch;
  }
  auto parsed = urls::parse_uri_reference(value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// `ref` resolved against `base` (RFC 3986). The library's result is read
// back from its text, so that its decoded parts match it, and dot segments
// that climb above the root are dropped, as the RFC's algorithm does.
bool ResolveZIMReference(const urls::url_view_base& base, const urls::url_view_base& ref, urls::url& out) {
  urls::url resolved;
  if (!urls::resolve(base, ref, resolved)) return false;
  auto reparsed = urls::parse_uri_reference(resolved.buffer());
  if (!reparsed) return false;
  out = urls::url(*reparsed);
  std::string_view path = out.encoded_path();
  // Each step drops three characters and keeps the slash of the next segment: "/../../x" gives
  // drop 3, then 6, and leaves "/x".
  std::size_t drop = 0;
  while (path.substr(drop).starts_with("/../")) drop += 3;
  if (path.substr(drop) == "/..") {
    out.set_encoded_path("/");
  } else if (drop > 0) {
    // `path` views the buffer of `out`, so the rest is copied before the setter rewrites that
    // buffer.
    out.set_encoded_path(std::string(path.substr(drop)));
  }
  return true;
}

bool ZIMWebURLView(const urls::url_view& u) {
  if (!u.has_scheme()) return false;
  const std::string_view scheme = u.scheme();
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  return !u.encoded_host().empty() && !u.has_userinfo();
}

// Elements in document order, the tree walked without recursion.
template <class Fn>
void ForEachZIMElement(phtml::Node* root, Fn&& fn) {
  // The root itself is not passed to `fn`. The next node is read from `n` after `fn` returns, so
  // `fn` may change attributes but must not detach the node it is given.
  phtml::Node* n = root->first_child();
  while (n != nullptr) {
    if (n->IsElement()) fn(n);
    if (n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    while (n != nullptr && n != root && n->next_sibling() == nullptr) n = n->parent();
    if (n == nullptr || n == root) break;
    n = n->next_sibling();
  }
}

// `rel` is a list of words: "alternate Canonical" matches at its second word, "canonicalize" does
// not match.
bool HasCanonicalRel(std::string_view rel) {
  std::size_t at = 0;
  while (at < rel.size()) {
    while (at < rel.size() && IsASCIISpace(rel[at])) ++at;
    std::size_t end = at;
    while (end < rel.size() && !IsASCIISpace(rel[end])) ++end;
    if (end > at && EqualFoldASCII(rel.substr(at, end - at), "canonical")) return true;
    at = end;
  }
  return false;
}

bool MetaNamed(const phtml::Node* n, std::string_view name) {
  const auto property = n->Attr("property");
  const auto meta_name = n->Attr("name");
  return (property && EqualFoldASCII(*property, name)) || (meta_name && EqualFoldASCII(*meta_name, name));
}

bool IsURLMeta(const phtml::Node* n) {
  return n->Is("meta") && (n->HasAttr("property") || n->HasAttr("name"));
}

// The page's base element as a web URL: the first base with an href,
// resolved against the page when there is one.
std::optional<urls::url> ZIMHTMLBase(const phtml::Document& doc, const urls::url* page) {
  std::optional<std::string_view> href;
  ForEachZIMElement(doc.root(), [&](phtml::Node* n) {
    // The first href stands even when it gives no web URL; later base elements are not tried.
    if (!href && n->Is("base")) href = n->Attr("href");
  });
  if (!href) return std::nullopt;
  const std::string resolved = ResolveZIMWebURL(*href, page);
  if (resolved.empty()) return std::nullopt;
  auto parsed = urls::parse_uri(resolved);
  if (!parsed) return std::nullopt;
  return urls::url(*parsed);
}

// What a URL path may hold unescaped, with "/" as the separator. "%" is absent because the input
// is a raw path, where it stands for itself and must become "%25".
bool ZIMPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Nothing is encoded first, unlike in ResolveZIMWebURL, so an entry path with a space or raw UTF-8
// does not count as a web address.
bool ValidZIMWebURL(std::string_view s) {
  auto parsed = urls::parse_uri_reference(s);
  return parsed && ZIMWebURLView(*parsed);
}

std::string ResolveZIMWebURL(std::string_view value, const urls::url* base) {
  value = TrimASCIISpace(value);
  if (value.empty()) return {};
  std::string scratch;
  auto ref = ParseZIMReference(value, scratch);
  if (!ref) return {};
  // Without a base only a complete web URL passes. The text is copied because `ref` may view the
  // local `scratch`.
  if (base == nullptr) return ZIMWebURLView(*ref) ? std::string(ref->buffer()) : std::string();
  urls::url out;
  if (!ResolveZIMReference(*base, *ref, out)) return {};
  return ZIMWebURLView(out) ? std::string(out.buffer()) : std::string();
}

// Segments are compared whole: "a/../b" fails at its second segment, "a..b/c" passes. Empty
// segments, as after a trailing "/", are accepted.
bool SafeZIMRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// With base path "/w/" and `path` "a b?c" the new path is "/w/a%20b%3Fc"; "?" is encoded so that
// it stays in the path instead of opening a query.
std::string ZIMURLAtBase(const urls::url& base, std::string_view path) {
  std::string_view base_path = base.encoded_path();
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string encoded(base_path);
  encoded.reserve(base_path.size() + 1 + path.size() + 8);
  encoded += '/';
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (ZIMPathChar(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  urls::url out = base;
  out.set_encoded_path(encoded);
  return std::string(out.buffer());
}

Result<ZIMURLResolver> ZIMURLResolver::New(std::string_view base_url) {
  ZIMURLResolver r;
  if (base_url.empty()) return r;
  auto parsed = urls::parse_uri_reference(base_url);
  if (!parsed || !ZIMWebURLView(*parsed)) {
    return Fail("--base-url must be an absolute HTTP or HTTPS URL without credentials");
  }
  // ZIMURLAtBase replaces only the path, so a query or fragment here would end up in every address
  // built from this base.
  if (parsed->has_query() || parsed->has_fragment()) return Fail("--base-url must not contain a query or fragment");
  r.base_ = urls::url(*parsed);
  return r;
}

std::string ZIMURLResolver::Resolve(std::string_view path, std::string_view media_type,
                                    std::string_view content) const {
  std::string fallback;
  if (ValidZIMWebURL(path)) {
    fallback = std::string(path);
  } else if (base_ && SafeZIMRelativePath(path)) {
    fallback = ZIMURLAtBase(*base_, path);
  }
  if (media_type == "text/plain") return fallback;
  auto doc = phtml::Document::Parse(content);
  if (!doc) return fallback;

  // In order of preference: canonical links, og:url, twitter:url. Each meta name gets its own
  // walk, so that a twitter:url higher up in the page does not come before an og:url.
  std::vector<std::string_view> candidates;
  ForEachZIMElement(doc->root(), [&](phtml::Node* n) {
    if (!n->Is("link")) return;
    const auto rel = n->Attr("rel");
    if (rel && HasCanonicalRel(*rel)) candidates.push_back(n->AttrOr("href"));
  });
  for (std::string_view name : {std::string_view("og:url"), std::string_view("twitter:url")}) {
    ForEachZIMElement(doc->root(), [&](phtml::Node* n) {
      if (IsURLMeta(n) && MetaNamed(n, name)) candidates.push_back(n->AttrOr("content"));
    });
  }

  std::string page_url = fallback;
  // The first complete web URL serves for now as the page's address, since a relative base element
  // or candidate needs one to resolve against.
  for (std::string_view c : candidates) {
    std::string absolute = ResolveZIMWebURL(c, nullptr);
    if (!absolute.empty()) {
      page_url = std::move(absolute);
      break;
    }
  }
  std::optional<urls::url> page;
  if (!page_url.empty()) {
    if (auto parsed = urls::parse_uri(page_url)) page.emplace(*parsed);
  }
  std::optional<urls::url> base = ZIMHTMLBase(*doc, page ? &*page : nullptr);
  if (!base) base = std::move(page);
  // The second pass keeps the order of preference with relative candidates included. Given a
  // canonical "/p/pears", a complete og:url and no base element, the first pass picks the og:url
  // and this one returns "/p/pears" on its host.
  for (std::string_view c : candidates) {
    std::string resolved = ResolveZIMWebURL(c, base ? &*base : nullptr);
    if (!resolved.empty()) return resolved;
  }
  return page_url;
}

std::string ZIMURLResolver::Lookup(std::string_view key) const {
  std::string current(key);
  // The limit counts the key itself, so a page is found after at most 63 redirects. A cycle such
  // as a to b to a uses up the rounds and ends with an empty result.
  for (int examined = 0; examined < 64; ++examined) {
    if (auto page = pages_.find(current); page != pages_.end()) return page->second;
    auto next = redirects_.find(current);
    if (next == redirects_.end()) return {};
    current = next->second;
  }
  return {};
}

// With prefix "A/" and path "Fruit/Pear.html", the href "../Plum.html#Uses" resolves to
// "/A/Plum.html", gives the key "Plum.html" and becomes that page's address with "#Uses" added.
Result<std::string> ZIMURLResolver::RewriteLinks(std::string_view path, std::string_view content,
                                                 std::string_view page_url) const {
  VESKO_ASSIGN_OR_RETURN(phtml::Document doc, phtml::Document::Parse(content));
  std::optional<urls::url> page;
  if (auto parsed = urls::parse_uri(page_url)) page.emplace(*parsed);
  const std::optional<urls::url> web_base = ZIMHTMLBase(doc, page ? &*page : nullptr);

  // Where the page sits inside the archive, as a path under an address of
  // its own, so that archive-relative links resolve by the usual rules.
  urls::url location("zim://archive");
  location.set_path("/" + prefix_ + std::string(path));
  urls::url archive_base = location;
  std::string scratch;
  {
    std::optional<std::string_view> base_href;
    ForEachZIMElement(doc.root(), [&](phtml::Node* n) {
      if (!base_href && n->Is("base")) base_href = n->Attr("href");
    });
    if (base_href) {
      auto ref = ParseZIMReference(*base_href, scratch);
      // Only a base without scheme and host moves the archive base; one that names a web address
      // counts through `web_base` alone.
      if (ref && !ref->has_scheme() && !ref->has_authority()) {
        urls::url resolved;
        if (ResolveZIMReference(location, *ref, resolved)) archive_base = std::move(resolved);
      }
    }
  }

  std::vector<phtml::Node*> bases;
  Status failed = Ok();
  ForEachZIMElement(doc.root(), [&](phtml::Node* n) {
    // A Status tests false when it holds an error, so this means "already failed". The walk cannot
    // be stopped, and skipping the remaining elements keeps the first error.
    if (!failed) return;
    if (n->Is("a") || n->Is("area")) {
      const auto raw = n->Attr("href");
      if (!raw) return;
      const std::string_view href = TrimASCIISpace(*raw);
      // Such a link stays inside the page, and with the base elements removed it points at the
      // page itself.
      if (href.starts_with("#")) return;
      auto ref = ParseZIMReference(href, scratch);
      if (!ref) {
        n->RemoveAttr("href");
        return;
      }
      if (ref->has_scheme()) return;
      std::string result;
      // A link such as "//host/x" lacks only the scheme, which it takes from the web base or else
      // the page; with neither it loses its href.
      if (ref->has_authority() && !ref->encoded_host_and_port().empty()) {
        const urls::url* against = web_base ? &*web_base : (page ? &*page : nullptr);
        result = ResolveZIMWebURL(href, against);
      } else {
        std::string target;
        urls::url resolved;
        if (ResolveZIMReference(archive_base, *ref, resolved)) {
          // The path is looked up decoded, so "%20" in a link matches a space in a key, while the
          // query is appended in its encoded form.
          std::string decoded = resolved.path();
          std::string_view in_archive = decoded;
          if (in_archive.starts_with("/")) in_archive.remove_prefix(1);
          if (in_archive.starts_with(prefix_)) {
            std::string key(in_archive.substr(prefix_.size()));
            if (resolved.has_query()) {
              key += '?';
              key += resolved.encoded_query();
            }
            target = Lookup(key);
          }
        }
        if (target.empty()) {
          // The page's own address is not used here: an unknown target gets an address only from a
          // base element that gives a web URL.
          if (web_base) result = ResolveZIMWebURL(href, &*web_base);
        } else if (ref->has_fragment() && !ref->encoded_fragment().empty()) {
          auto target_url = urls::parse_uri_reference(target);
          if (target_url) {
            urls::url with_fragment(*target_url);
            with_fragment.set_encoded_fragment(ref->encoded_fragment());
            result = std::string(with_fragment.buffer());
          } else {
            result = std::move(target);
          }
        } else {
          result = std::move(target);
        }
      }
      if (result.empty()) {
        n->RemoveAttr("href");
      } else if (Status st = n->SetAttr("href", result); !st) {
        failed = std::move(st);
      }
      return;
    }
    if (n->Is("link")) {
      const auto rel = n->Attr("rel");
      if (rel && HasCanonicalRel(*rel)) {
        if (Status st = n->SetAttr("href", page_url); !st) failed = std::move(st);
      }
      return;
    }
    if (IsURLMeta(n) && (MetaNamed(n, "og:url") || MetaNamed(n, "twitter:url"))) {
      if (Status st = n->SetAttr("content", page_url); !st) failed = std::move(st);
      return;
    }
    // Detached after the walk, which still needs this node's links to its siblings and parent.
    if (n->Is("base")) bases.push_back(n);
  });
  if (!failed) return Fail(std::move(failed).error());
  for (phtml::Node* b : bases) b->Detach();
  return doc.HTML();
}

}  // namespace vesko::cmd
