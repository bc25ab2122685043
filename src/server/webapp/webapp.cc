/*
 * Turns the generated table of embedded files into one list of views ordered by path, built on the
 * first call of Files() and kept until the program ends.
 */
#include "server/webapp/webapp.h"

#include <algorithm>
#include <vector>

namespace vesko::server::webapp {

namespace {

struct EmbeddedAppFile {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};

#include "embedded_app_table.inc"

}  // namespace

std::span<const File> Files() {
  static const std::vector<File> files = [] {
    std::vector<File> out;
    // The table ends at an entry whose path is null, so a table holding just that entry gives an
    // empty list.
    for (const EmbeddedAppFile* f = kEmbeddedAppFiles; f->path != nullptr; ++f) {
      out.push_back({f->path, std::string_view(reinterpret_cast<const char*>(f->begin),
                                               static_cast<std::size_t>(f->end - f->begin))});
    }
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

}  // namespace vesko::server::webapp
