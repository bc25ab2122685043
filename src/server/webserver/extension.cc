/*
 * Wraps request handling and prepares the content of the web UI. withOptionalBasePathPrefix strips
 * a configured path prefix before the inner handler runs; withExtensionCORS answers browser
 * extensions and compares whole paths, so the prefix has to be gone by then. EmbeddedTree presents
 * the embedded data as directories. parseStaticFiles walks such a tree, puts the base path into
 * text assets and fills the one map that staticFiles returns, while webUICacheControl picks the
 * caching rule for a path.
 */
#include "server/webserver/extension.h"

#include <algorithm>
#include <array>

#include "server/webapp/webapp.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

constexpr std::array<std::string_view, 10> kExtensionPaths = {
    "/api/add",     "/api/add_pdf",  "/api/config",  "/api/rules",   "/api/delete",
    "/api/label",   "/api/versions", "/api/history", "/api/profile", "/api/document",
};

constexpr std::string_view kDefaultCORSHeaders =
    "Content-Type, X-Access-Token, X-Vesko-Public, X-Marvik-Public, X-CSRF-Token, Authorization";

bool isExtensionPath(std::string_view path) {
  for (std::string_view p : kExtensionPaths) {
    if (p == path) return true;
  }
  return false;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// scheme + "://" + host of a URL with a host and no user information, or
// empty text.
std::string refererOrigin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  if (!validScheme(scheme)) return {};
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return scheme + "://" + std::string(authority);
}


// The files embedded in the program, with their directories derived from
// the paths. "app" exists even when nothing is embedded.
class EmbeddedTree final : public FileTree {
 public:
  EmbeddedTree() {
    dirs_["app"];
    for (const webapp::File& f : webapp::Files()) {
      files_.emplace(f.path, f.data);
      // For "app/js/a.js" the first round lists a.js in app/js, the second lists js as a directory
      // in app, and "app", having no slash, ends the walk.
      std::string_view path = f.path;
      bool directory = false;
      // Each directory on the way lists its child once, in path order; a
      // directory already listed has its ancestors listed too.
      while (true) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) break;
        const std::string_view dir = path.substr(0, slash);
        std::vector<Entry>& entries = dirs_[std::string(dir)];
        const std::string name(path.substr(slash + 1));
        if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; })) break;
        entries.push_back({name, directory});
        path = dir;
        directory = true;
      }
    }
  }
  Result<std::vector<Entry>> List(std::string_view dir) const override {
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return Fail("open " + std::string(dir) + ": file does not exist");
    return it->second;
  }
  Result<std::string> Read(std::string_view path) const override {
    auto it = files_.find(path);
    if (it == files_.end()) return Fail("open " + std::string(path) + ": file does not exist");
    return std::string(it->second);
  }

 private:
  std::map<std::string, std::vector<Entry>, std::less<>> dirs_;
  // Views only, so the data behind webapp::Files() must outlive the tree; Read hands out copies.
  std::map<std::string_view, std::string_view, std::less<>> files_;
};

// The one map behind staticFiles(). It has no lock, so filling it must be finished before other
// threads read it.
std::map<std::string, std::string>& mutableStaticFiles() {
  static std::map<std::string, std::string> files;
  return files;
}

bool preparedType(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".js") || name.ends_with(".css");
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Goes on behind the inserted text, so a replacement that contains the search text is not
    // replaced again. The search text must not be empty, or the loop would not end.
    pos += with.size();
  }
  return text;
}

Status recParseStaticFiles(const FileTree& tree, const std::string& dir, std::string_view prefix) {
  VESKO_ASSIGN_OR_RETURN(auto entries, tree.List(dir));
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.directory) {
      VESKO_RETURN_IF_ERROR(recParseStaticFiles(tree, path, prefix));
      continue;
    }
    if (!preparedType(e.name)) continue;
    VESKO_ASSIGN_OR_RETURN(std::string content, tree.Read(path));
    // Cuts the four characters "app/", so app/index.html is stored as index.html; the walk must
    // therefore start at "app". A second run overwrites the entry with the new prefix.
    mutableStaticFiles()[path.substr(4)] = replaceAll(std::move(content), kBasePathPlaceholder, prefix);
  }
  return Ok();
}

}  // namespace

void serveHealth(httpd::ResponseWriter& w, httpd::Request& r) {
  w.WriteHeader(r.method == "GET" || r.method == "HEAD" ? 200 : 405);
}

httpd::Handler withOptionalBasePathPrefix(std::string prefix, httpd::Handler handler) {
  // "base/" and "/base" both end up as "/base"; an empty prefix or "/" returns the handler
  // unwrapped.
  if (prefix.ends_with('/')) prefix.pop_back();
  if (prefix.empty() || prefix == "/") return handler;
  if (prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  return [prefix = std::move(prefix), handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The prefix has to end at a path boundary: with "/base", "/base/api" passes and "/basement"
    // gets 404. The first test rules out equality, so a character after the prefix exists when it
    // is read.
    if (r.path != prefix && !(r.path.starts_with(prefix) && r.path[prefix.size()] == '/')) {
      w.WriteHeader(404);
      return;
    }
    std::string rest = r.path.substr(prefix.size());
    r.path = rest.empty() ? "/" : std::move(rest);
    // The target is rebuilt from the new path and the query.
    std::string_view raw_path(r.target);
    raw_path = raw_path.substr(0, raw_path.find('?'));
    // Cutting the raw path keeps its percent-encoding: "/base/a%20b?x=1" becomes "/a%20b?x=1".
    // When the raw path does not start with the prefix, the already shortened r.path is used.
    std::string new_target = raw_path.starts_with(prefix) ? std::string(raw_path.substr(prefix.size())) : r.path;
    if (new_target.empty()) new_target = "/";
    if (!r.raw_query.empty()) new_target += "?" + r.raw_query;
    // Assigned last because raw_path is a view into the old target.
    r.target = std::move(new_target);
    handler(w, r);
  };
}

bool isExtensionOrigin(std::string_view origin) {
  static const std::string chrome = "chrome-extension://" + std::string(kChromeExtensionID);
  // For Chrome the whole origin must match one ID; for the other two the scheme is enough.
  return origin.starts_with("moz-extension://") || origin.starts_with("safari-web-extension://") || origin == chrome;
}

bool browserExtensionRequest(const httpd::Request& r) {
  if (!isExtensionPath(r.path)) return false;
  const std::string_view origin = r.headers.Get("Origin");
  // An Origin header decides alone. The Referer is looked at only when there is none, so it cannot
  // overrule a foreign Origin.
  if (!origin.empty()) return isExtensionOrigin(origin);
  const std::string from_referer = refererOrigin(r.headers.Get("Referer"));
  return !from_referer.empty() && isExtensionOrigin(from_referer);
}

std::string extensionCORSAllowHeaders(const httpd::Request& r) {
  const std::string_view requested = r.headers.Get("Access-Control-Request-Headers");
  return std::string(requested.empty() ? kDefaultCORSHeaders : requested);
}

httpd::Handler withExtensionCORS(httpd::Handler handler) {
  return [handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string_view origin = r.headers.Get("Origin");
    if (!origin.empty() && browserExtensionRequest(r)) {
      httpd::Headers& h = w.Header();
      // Credentials are allowed below, and browsers then refuse "*", so the caller's own origin is
      // echoed.
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
      h.Set("Access-Control-Allow-Headers", extensionCORSAllowHeaders(r));
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Max-Age", "600");
      h.Add("Vary", "Origin");
      // The preflight ends here and does not reach the handler; a real request goes on with the
      // headers already set.
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
    }
    handler(w, r);
  };
}

std::string_view webUICacheControl(std::string_view path) {
  // Both prefixes are optional, so "/static/index.html", "index.html" and "/" all end at no-store.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("static/")) path.remove_prefix(7);
  if (path.empty() || path == "index.html") return "no-store";
  if (path == "_app/version.json") return "no-cache";
  if (path.starts_with("_app/immutable/")) return "public, max-age=31536000, immutable";
  return "public, max-age=3600";
}

Status parseStaticFiles(const FileTree& tree, std::string_view prefix) {
  return recParseStaticFiles(tree, "app", prefix);
}

const std::map<std::string, std::string>& staticFiles() { return mutableStaticFiles(); }

const FileTree& embeddedApp() {
  static const EmbeddedTree tree;
  return tree;
}

}  // namespace vesko::server::webserver
