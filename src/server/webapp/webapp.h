// The files of the web application built from web/, embedded in the
// program: the shell, its modules, styles, fonts and images, under the root
// directory "app" ("app/index.html", "app/_app/immutable/index-3Fx0.js").
#ifndef VESKO_SERVER_WEBAPP_WEBAPP_H_
#define VESKO_SERVER_WEBAPP_WEBAPP_H_

#include <span>
#include <string_view>

namespace vesko::server::webapp {

struct File {
  std::string_view path;
  std::string_view data;
};

// Every embedded file, ordered by path; empty when the program was built
// without the application.
std::span<const File> Files();

}  // namespace vesko::server::webapp

#endif  // VESKO_SERVER_WEBAPP_WEBAPP_H_
