/*
 * Checks the formatter's output text directly and its construction through the registry. The local
 * Format helper turns compact Loc entries into TermLocations, so the table cases give only byte
 * offsets and, where needed, array positions; the second test reads the marks back from the built
 * object.
 */
#include "korvi/search/highlight/format/html/html.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::search::highlight::format::html {
namespace {

struct Loc {
  std::uint64_t start, end;
  std::vector<std::uint64_t> ap = {};
};

// The table leaves fragment_ap empty, so a location with array positions {1} belongs to another
// element and must stay unmarked.
std::string Format(std::string_view text, std::size_t start, std::size_t end, const std::vector<Loc>& locs,
                   std::vector<std::uint64_t> fragment_ap = {}) {
  TermLocations ls;
  for (const auto& l : locs) ls.push_back(TermLocation{"t", l.ap, 0, l.start, l.end});
  Fragment f{text, std::move(fragment_ap), start, end};
  return FragmentFormatter("<b>", "</b>").Format(f, ls);
}

TEST(HTMLFormatterTest, MarksAndEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t start, end;
    std::vector<Loc> locs;
    std::string want;
  };
  // Offsets are bytes into the unescaped text: in the first case b is byte 4, although 7
  // characters stand before its mark in the output. In the overlap case curr is 15 when the
  // location at 12 comes up, so its text follows as plain.
  const Case cases[] = {
      {"escaping", R"(a < b & "c" 'd' > e)", 0, 19, {{4, 5}},
       R"(a &lt; <b>b</b> &amp; &#34;c&#34; &#39;d&#39; &gt; e)"},
      {"no locations", "plain", 0, 5, {}, "plain"},
      {"inside the fragment only", "one two three", 4, 13, {{0, 3}, {4, 7}, {8, 13}}, "<b>two</b> <b>three</b>"},
      {"stops at the first ending beyond", "one two three", 0, 7, {{4, 7}, {8, 13}, {0, 3}}, "one <b>two</b>"},
      {"overlapping starts are skipped", "0123456789012345678", 0, 19, {{0, 5}, {10, 15}, {12, 18}},
       "<b>01234</b>56789<b>01234</b>5678"},
      {"other array positions are skipped", "abc def", 0, 7, {{0, 3, {1}}, {4, 7}}, "abc <b>def</b>"},
      {"a location ending before its start is skipped", "abc def", 0, 7, {{4, 2}, {4, 7}}, "abc <b>def</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.text, c.start, c.end, c.locs), c.want) << c.name;
  // A fragment outside its text gives nothing rather than reading past it.
  EXPECT_EQ(Format("abc", 1, 9, {}), "");
}

TEST(HTMLFormatterTest, RegisteredWithMarks) {
  // The build below looks the formatter up by name, so registration must come first.
  ASSERT_TRUE(RegisterHTMLFragmentFormatter().has_value());
  registry::Cache cache;
  struct Case {
    const char* config;
    const char* before;
    const char* after;
  };
  const Case cases[] = {{"{}", "<mark>", "</mark>"},
                        {R"({"before":"[","after":"]"})", "[", "]"},
                        {R"({"before":1,"after":null})", "<mark>", "</mark>"}};
  for (const auto& c : cases) {
    auto built = registry::FragmentFormatterBuild(kName, nlohmann::json::parse(c.config), cache);
    ASSERT_TRUE(built.has_value());
    // Before and After belong to the concrete class, so the built interface pointer is cast down
    // to it.
    const auto* f = dynamic_cast<const FragmentFormatter*>(built->get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Before(), c.before);
    EXPECT_EQ(f->After(), c.after);
  }
}

}  // namespace
}  // namespace korvi::search::highlight::format::html
