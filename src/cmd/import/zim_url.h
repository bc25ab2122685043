// The original web address of a page kept in a ZIM archive, and its links
// turned from archive paths into the original addresses of their targets.
//
// An archive stores pages under archive paths. A page's own metadata (its
// canonical link, og:url or twitter:url), an entry path that is itself a web
// address, or a fallback website base (--base-url) joined with the entry
// path tell where the page lived. Links are resolved through the map of
// identified pages and the archive's redirects; a link whose destination is
// unknown loses its href, so that no preview leads into archive paths.
#ifndef VESKO_CMD_IMPORT_ZIM_URL_H_
#define VESKO_CMD_IMPORT_ZIM_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/url/url.hpp>

#include "base/error.h"

namespace vesko::cmd {

// "http" or "https" (any case), a host name, no user information.
bool ValidZIMWebURL(std::string_view s);
// `value` trimmed, resolved against `base` when given, as a web URL; empty
// when it is none.
std::string ResolveZIMWebURL(std::string_view value, const boost::urls::url* base);
// May `path` be appended to the fallback base: not empty, no leading "/",
// no backslash, CR, LF or NUL, no "." or ".." segment.
bool SafeZIMRelativePath(std::string_view path);
// `base` with its path (trailing "/" dropped), "/" and `path` (leading "/"
// dropped, percent-encoded as a path) as its path.
std::string ZIMURLAtBase(const boost::urls::url& base, std::string_view path);

class ZIMURLResolver {
 public:
  // Reads and checks `base_url` (empty: no fallback).
  static Result<ZIMURLResolver> New(std::string_view base_url);

  // The original URL of an entry, or empty when it cannot be identified.
  std::string Resolve(std::string_view path, std::string_view media_type, std::string_view content) const;
  // The original URL of an entry key through the redirects (at most 64
  // keys); empty when unknown or the chain is longer or cyclic.
  std::string Lookup(std::string_view key) const;
  // The page with its links rewritten to original URLs, its canonical and
  // URL metadata set to `page_url` and its base elements removed.
  Result<std::string> RewriteLinks(std::string_view path, std::string_view content, std::string_view page_url) const;

  // Filled by the import's first pass.
  void AddPage(std::string path, std::string url) { pages_.insert_or_assign(std::move(path), std::move(url)); }
  void AddRedirect(std::string path, std::string target) {
    redirects_.insert_or_assign(std::move(path), std::move(target));
  }
  // "A/" for archives of the old namespace scheme, empty otherwise.
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& prefix() const { return prefix_; }
  const std::unordered_map<std::string, std::string>& pages() const { return pages_; }
  const std::unordered_map<std::string, std::string>& redirects() const { return redirects_; }

 private:
  ZIMURLResolver() = default;

  std::optional<boost::urls::url> base_;
  std::unordered_map<std::string, std::string> pages_;
  std::unordered_map<std::string, std::string> redirects_;
  std::string prefix_;
};

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_ZIM_URL_H_
