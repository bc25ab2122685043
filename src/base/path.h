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

// "file://" + the path percent-encoded as a URL path: ASCII letters, digits
// and - _ . ~ $ & + , / : ; = @ stay, every other byte is %XX, so that any
// file name gives a valid URL and FileURLToPath gives the name back.
std::string PathToFileURL(std::string_view path);

// The path of a "file://" URL; other texts are returned unchanged. Every
// percent escape is decoded: the exact inverse of PathToFileURL.
std::string FileURLToPath(std::string_view url);

}  // namespace vesko

#endif  // VESKO_BASE_PATH_H_
