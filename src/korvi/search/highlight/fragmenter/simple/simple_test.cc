/*
 * Checks the fragmenter's byte ranges and the size it takes from a registry config. Cut runs a
 * fragmenter over bare start and end pairs and returns the windows as pairs too, so each table row
 * compares plain offsets.
 */
#include "korvi/search/highlight/fragmenter/simple/simple.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::search::highlight::fragmenter::simple {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

std::vector<Range> Cut(int size, std::string_view text, std::vector<Range> locations) {
  TermLocations ls;
  for (const auto& [s, e] : locations) ls.push_back(TermLocation{"t", {}, 0, s, e});
  std::vector<Range> out;
  for (const auto& f : Fragmenter(size).Fragment(text, ls)) {
    // Compares addresses, not contents: a fragment must view the caller's text rather than a copy.
    EXPECT_EQ(f.Orig.data(), text.data());
    out.emplace_back(f.Start, f.End);
  }
  return out;
}

TEST(SimpleFragmenterTest, Windows) {
  const std::string ascii300(300, 'a');
  // With size 3 and the term at bytes 4 to 6, the window first covers 4 to 10; two characters of
  // room on each side shift it back by one, to 2 to 8.
  const std::string umlauts = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC";  // six 2-byte characters
  struct Case {
    const char* name;
    int size;
    std::string text;
    std::vector<Range> locations;
    std::vector<Range> want;
  };
  // An invalid byte has two outcomes: without locations the window ends before it, but a located
  // window that meets it is dropped. A rejected location does not stop the ones after it: 4 to 9
  // in a 7-byte text is skipped, and 0 to 3 still gets its window.
  const Case cases[] = {
      // Forward to the end (50), back to 200 in all, then shifted back by
      // half the smaller room: 45 after the term against 100 before: 22.
      {"centred near the end", 200, ascii300, {{250, 255}}, {{78, 278}}},
      {"whole short text", 200, "hello world", {{6, 11}}, {{0, 11}}},
      {"no locations: from the start", 200, ascii300, {}, {{0, 200}}},
      {"no locations: stops before invalid UTF-8", 200, "abc\xFF" "def", {}, {{0, 3}}},
      {"characters, not bytes", 3, umlauts, {{4, 6}}, {{2, 8}}},
      {"the second window starts after the first term", 4, "aa bb cc dd", {{0, 2}, {6, 8}}, {{0, 4}, {5, 9}}},
      {"going back stops at the previous term's end", 6, "aa bb cc", {{0, 2}, {6, 8}}, {{0, 6}, {2, 8}}},
      {"invalid UTF-8 after the start abandons the location", 10, "x\xFFy abc", {{0, 1}}, {}},
      {"a location beyond the text yields nothing", 10, "abc", {{4, 5}}, {}},
      {"a location ending beyond the text is skipped", 10, "abc def", {{4, 9}, {0, 3}}, {{0, 7}}},
      {"a location ending before its start is skipped", 10, "abc def", {{4, 2}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.size, c.text, c.locations), c.want) << c.name;
}

TEST(SimpleFragmenterTest, RegisteredWithSize) {
  ASSERT_TRUE(RegisterSimpleFragmenter().has_value());
  // A repeated registration must succeed as well.
  ASSERT_TRUE(RegisterSimpleFragmenter().has_value());
  registry::Cache cache;
  struct Case {
    const char* config;
    int want;
  };
  // 50.9 is cut to 50, while the text "10" is not a number, so the default stays.
  const Case cases[] = {{"{}", 200}, {R"({"size": 50.9})", 50}, {R"({"size": "10"})", 200}, {R"({"size": 7})", 7}};
  for (const auto& c : cases) {
    auto built = registry::FragmenterBuild(kName, nlohmann::json::parse(c.config), cache);
    ASSERT_TRUE(built.has_value()) << c.config;
    const auto* f = dynamic_cast<const Fragmenter*>(built->get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FragmentSize(), c.want) << c.config;
  }
}

}  // namespace
}  // namespace korvi::search::highlight::fragmenter::simple
