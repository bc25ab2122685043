// Local paths and file URLs: "~/" expansion and the "file://" form that
// documents of local files carry as their address.
//
// Every function is stateless and may run on any thread.
#ifndef VESKO_BASE_PATH_H_
#define VESKO_BASE_PATH_H_

#include <string>
#include <string_view>

namespace vesko {

// "~/x" becomes <home>/x (cleaned); anything else is returned unchanged.
std::string ExpandHome(std::string_view path);

// "file://" + the path with "/" separators. "%" is written as "%25" so that
// the URL stays parseable and FileURLToPath gives the name back; no other
// character is encoded, so the URLs of ordinary names stay as they were.
std::string PathToFileURL(std::string_view path);

// The path of a "file://" URL; other texts are returned unchanged. Percent
// escapes are decoded (the inverse of PathToFileURL).
std::string FileURLToPath(std::string_view url);

}  // namespace vesko

#endif  // VESKO_BASE_PATH_H_
