/*
 * Checks that this program was built with the application: the list is not empty, is in path
 * order, and holds the entry page, icon, logo and version file with content.
 */
#include "server/webapp/webapp.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vesko::server::webapp {
namespace {

TEST(WebAppFilesTest, EmbedsTheBuiltApplication) {
  const auto files = Files();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const File& a, const File& b) { return a.path < b.path; }));
  auto find = [&](std::string_view path) -> const File* {
    for (const File& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  };
  for (std::string_view path : {"app/index.html", "app/favicon.ico", "app/logo.png", "app/_app/version.json"}) {
    const File* f = find(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->data.empty()) << path;
  }
  // The loop above has ended the test if this path or the logo's is absent, so both results of
  // find() can be dereferenced without a check.
  EXPECT_NE(find("app/index.html")->data.find("/magic-string-that-we-replace-runtime-in-the-app/"),
            std::string_view::npos);
  EXPECT_TRUE(find("app/logo.png")->data.starts_with("\x89PNG"));
  bool module = false;
  for (const File& f : files) module = module || (f.path.starts_with("app/_app/immutable/") && f.path.ends_with(".js"));
  EXPECT_TRUE(module);
}

}  // namespace
}  // namespace vesko::server::webapp
