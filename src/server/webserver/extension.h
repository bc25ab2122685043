// The pieces in front of the router: the health probe, the base-path
// prefix, the browser-extension CORS layer and extension test, the cache
// rule of the web application's paths, and the application files prepared
// for the base path.
#ifndef VESKO_SERVER_WEBSERVER_EXTENSION_H_
#define VESKO_SERVER_WEBSERVER_EXTENSION_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/httpd/httpd.h"

namespace vesko::server::webserver {

// GET and HEAD: 200, empty; any other method: 405, empty.
void serveHealth(platform::httpd::ResponseWriter& w, platform::httpd::Request& r);

// `handler` itself for an empty or "/" prefix; else a handler that answers
// 404 outside the prefix and removes it from the path and target.
platform::httpd::Handler withOptionalBasePathPrefix(std::string prefix, platform::httpd::Handler handler);

// An origin of the companion browser extensions.
bool isExtensionOrigin(std::string_view origin);
// The request's path is one the extension calls and its Origin (or, without
// one, its Referer's origin) is an extension origin.
bool browserExtensionRequest(const platform::httpd::Request& r);
// The requested CORS headers, or the default list.
std::string extensionCORSAllowHeaders(const platform::httpd::Request& r);
// The CORS layer around the inner router.
platform::httpd::Handler withExtensionCORS(platform::httpd::Handler handler);

// The Cache-Control value of a web-application path.
std::string_view webUICacheControl(std::string_view path);

// A read-only file tree (the embedded application).
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool directory = false;
  };
  virtual ~FileTree() = default;
  virtual Result<std::vector<Entry>> List(std::string_view dir) const = 0;
  virtual Result<std::string> Read(std::string_view path) const = 0;
};

// The application's base path as it was built.
inline constexpr std::string_view kBasePathPlaceholder = "/magic-string-that-we-replace-runtime-in-the-app";

// Fills staticFiles() from the ".html", ".js" and ".css" files under "app"
// of `tree`, with the placeholder replaced by `prefix`.
Status parseStaticFiles(const FileTree& tree, std::string_view prefix);
// The prepared files by path below "app/" ("index.html").
const std::map<std::string, std::string>& staticFiles();
// The application tree embedded in the program (an empty "app" when the
// program was built without it).
const FileTree& embeddedApp();

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_EXTENSION_H_
