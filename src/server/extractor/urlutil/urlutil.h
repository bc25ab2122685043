// Making the links of extracted markup absolute against the page's URL, so
// that stored previews keep working outside the page.
#ifndef VESKO_SERVER_EXTRACTOR_URLUTIL_URLUTIL_H_
#define VESKO_SERVER_EXTRACTOR_URLUTIL_URLUTIL_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

namespace vesko::platform::html {
class Node;
}

namespace vesko::server::extractor::urlutil {

// `reference` resolved against `base` (RFC 3986, dot segments removed).
// Empty, fragment-only ("#...") and "data:" references, references with a
// scheme of their own and references that do not parse come back
// unchanged; "//host/..." takes the base's scheme.
std::string ResolveURL(const boost::urls::url_view& base, std::string_view reference);

// Every candidate URL of a srcset value resolved, each with its
// descriptors; candidates joined with ", ", empty ones dropped.
std::string ResolveSrcset(const boost::urls::url_view& base, std::string_view value);

// Rewrites the "href", "src" and "srcset" attributes of every descendant of
// the selection's elements (not the elements themselves) against `base`;
// nothing without a base.
void RewriteURLs(std::span<platform::html::Node* const> selection, const boost::urls::url_view* base);

// The segments of a URL path without its leading and trailing "/" (inner
// empty segments kept); none for an empty path.
std::vector<std::string> PathSegments(std::string_view path);

}  // namespace vesko::server::extractor::urlutil

#endif  // VESKO_SERVER_EXTRACTOR_URLUTIL_URLUTIL_H_
