/*
 * Turns relative addresses in parsed HTML into absolute ones and splits URL paths. RewriteURLs
 * gathers the elements below a selection that carry an address and writes back what ResolveURL, or
 * ResolveSrcset for lists of images, makes of the value. A reference that can't be resolved is
 * kept as it was, so a bad address on a page does not cause an error.
 */
#include "server/extractor/urlutil/urlutil.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/html/dom.h"

namespace vesko::server::extractor::urlutil {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Appends every element below `root` that carries `attr`, in document
// order; without recursion, as pages nest as deep as the parser allows.
void Collect(platform::html::Node* root, std::string_view attr, std::vector<platform::html::Node*>& out) {
  // The walk begins at the first child, so the attributes of `root` itself are not looked at.
  platform::html::Node* n = root->first_child();
  while (n != nullptr) {
    if (n->IsElement() && n->HasAttr(attr)) out.push_back(n);
    if (n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    while (n != root && n->next_sibling() == nullptr) n = n->parent();
    // Climbing back to `root` means its whole subtree has been seen. Its siblings are not visited.
    if (n == root) break;
    n = n->next_sibling();
  }
}

}  // namespace

std::string ResolveURL(const boost::urls::url_view& base, std::string_view reference) {
  if (reference.empty() || reference.starts_with("#") || reference.starts_with("data:")) {
    return std::string(reference);
  }
  if (reference.starts_with("//")) {
    std::string out(base.scheme());
    out += ':';
    out += reference;
    return out;
  }
  auto ref = boost::urls::parse_uri_reference(reference);
  // Text that is no valid reference, such as one with a space in it, is returned as it stands, and
  // so is an address that already has a scheme.
  if (!ref || ref->has_scheme()) return std::string(reference);
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::string(reference);
  return std::string(out.buffer());
}

std::string ResolveSrcset(const boost::urls::url_view& base, std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view piece = Trim(value.substr(start, comma - start));
    start = comma + 1;
    // Empty candidates, as after a trailing comma, leave no trace in the result.
    if (piece.empty()) continue;
    std::string candidate;
    std::size_t p = 0;
    bool first = true;
    while (p < piece.size()) {
      while (p < piece.size() && IsSpace(piece[p])) ++p;
      std::size_t e = p;
      while (e < piece.size() && !IsSpace(piece[e])) ++e;
      if (e == p) break;
      const std::string_view field = piece.substr(p, e - p);
      if (!first) candidate += ' ';
      // The first field is the address. Those after it, such as a width or density, are copied and
      // joined by single spaces.
      candidate += first ? ResolveURL(base, field) : std::string(field);
      first = false;
      p = e;
    }
    if (!out.empty()) out += ", ";
    out += candidate;
  }
  return out;
}

// Without a base nothing can be resolved, so the tree is left alone.
void RewriteURLs(std::span<platform::html::Node* const> selection, const boost::urls::url_view* base) {
  if (base == nullptr) return;
  for (std::string_view attr : {"href", "src", "srcset"}) {
    std::vector<platform::html::Node*> found;
    // If one selected node lies inside another, an element can be collected twice. The second
    // round then finds an address that has a scheme and leaves it as it is.
    for (platform::html::Node* n : selection) {
      if (n != nullptr) Collect(n, attr, found);
    }
    for (platform::html::Node* n : found) {
      // The first attribute of that name is the one read and written.
      const std::string value(n->AttrOr(attr));
      const std::string resolved = attr == "srcset" ? ResolveSrcset(*base, value) : ResolveURL(*base, value);
      (void)n->SetAttr(attr, resolved);
    }
  }
}

// "/a/b/" gives "a" and "b", and "/" gives an empty list. A doubled slash inside the path is kept
// as an empty segment: "a//b" gives "a", "" and "b". Percent escapes are not decoded.
std::vector<std::string> PathSegments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    // When no slash is left, `slash` is npos and substr takes the whole rest as the last segment.
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace vesko::server::extractor::urlutil
