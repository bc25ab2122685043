/*
 * Tests the scorer and the queue on their own, then the whole highlighter with the real simple
 * fragmenter and HTML formatter. The helpers build a document and a hit whose locations belong to
 * the field "body". The later tests cover overlap between array values, repeated calls, replaced
 * parts and construction from a config.
 */
#include "korvi/search/highlight/highlighter/simple/simple.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/document/document.h"
#include "korvi/registry/registry.h"
#include "korvi/search/highlight/format/html/html.h"
#include "korvi/search/highlight/fragmenter/simple/simple.h"

namespace korvi::search::highlight::highlighter::simple {
namespace {

using ::testing::ElementsAre;

struct Value {
  std::string text;
  std::vector<std::uint64_t> ap = {};
};
struct Loc {
  std::string term;
  std::uint64_t start, end;
  std::vector<std::uint64_t> ap = {};
};

// The extra "title" field comes first in each document, so a highlighter that ignored the field
// name would show its text. The values share one field name and are told apart by their array
// positions.
std::unique_ptr<korvi::document::Document> Doc(const std::vector<Value>& values, const char* field = "body") {
  auto doc = std::make_unique<korvi::document::Document>("doc");
  doc->AddField(korvi::document::TextField::FromStored("title", {}, "a title that is never highlighted"));
  for (const auto& v : values) doc->AddField(korvi::document::TextField::FromStored(field, v.ap, v.text));
  return doc;
}

// Complete has to run after the locations are added, since the highlighter reads the hit's
// Locations map and not the list filled here.
void AddLocations(DocumentMatch& hit, const std::vector<Loc>& locs) {
  for (const auto& l : locs) hit.FieldTermLocations.push_back({"body", l.term, Location{0, l.start, l.end, l.ap}});
  hit.Complete();
}

// The size is the fragmenter's; most tests use 200, which is longer than their texts, so the
// fragment covers the whole value.
std::shared_ptr<Highlighter> Html(int size = 200) {
  return NewHighlighter(fragmenter::simple::NewFragmenter(size),
                        format::html::NewFragmentFormatter("<mark>", "</mark>"), std::string(kDefaultSeparator));
}

const std::string kEllipsis(kDefaultSeparator);

TEST(FragmentScorerTest, DistinctTermsWhollyInside) {
  DocumentMatch hit;
  hit.FieldTermLocations = {{"body", "x", Location{0, 2, 4, {}}},
                            {"body", "x", Location{0, 6, 8, {}}},
                            {"body", "y", Location{0, 8, 12, {}}},     // ends beyond the fragment
                            {"body", "z", Location{0, 3, 5, {1}}}};  // another array value
  hit.Complete();
  const FragmentScorer scorer(&hit.Locations["body"]);
  Fragment f{"", {}, 0, 10};
  // Only x counts, and once despite its two locations. Extending the end to 12 brings y (8..12)
  // inside and makes the score 2, while z stays out because of its array position.
  scorer.Score(f);
  EXPECT_EQ(f.Score, 1);
  f.End = 12;
  scorer.Score(f);
  EXPECT_EQ(f.Score, 2);
}

TEST(FragmentQueueTest, HighestScoreFirst) {
  // The fifth value is the score, so they arrive as 1, 3, 2, 5, 3. The order between the two 3s is
  // not checked, as the queue does not promise one.
  std::vector<Fragment> fs = {{"", {}, 0, 1, 1}, {"", {}, 1, 2, 3}, {"", {}, 2, 3, 2}, {"", {}, 3, 4, 5},
                              {"", {}, 4, 5, 3}};
  FragmentQueue q;
  // The queue stores plain pointers into fs, so the vector must not grow while the queue is in
  // use.
  for (auto& f : fs) q.Push(&f);
  EXPECT_EQ(q.Len(), 5u);
  std::vector<double> scores;
  while (q.Len() > 0) {
    Fragment* f = q.Pop();
    EXPECT_EQ(f->Index, -1);
    scores.push_back(f->Score);
  }
  EXPECT_THAT(scores, ElementsAre(5, 3, 3, 2, 1));
}

TEST(SimpleHighlighterTest, Fragments) {
  // The term sits at 250..255 of 300 bytes. The expected fragment holds 172 + 5 + 23 = 200 bytes,
  // which makes it 78..278, so it is cut on both sides.
  const std::string text300 = std::string(250, 'a') + "hello" + std::string(45, 'b');
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::vector<Loc> locs;
    int count;
    std::vector<std::string> want;
  };
  // In the array case both values give a fragment 0..7. The second scores 1 and is taken first;
  // the other overlaps it by offsets, so one text comes back although two are asked for.
  const Case cases[] = {
      {"no locations: the start of the first value", {{std::string(250, 'x')}, {"second"}}, {}, 1,
       {std::string(200, 'x') + kEllipsis}},
      {"cut on both sides", {{text300}}, {{"hello", 250, 255}}, 1,
       {kEllipsis + std::string(172, 'a') + "<mark>hello</mark>" + std::string(23, 'b') + kEllipsis}},
      {"the whole text: no separator", {{"say hello"}}, {{"hello", 4, 9}}, 1, {"say <mark>hello</mark>"}},
      {"escaped text, literal marks", {{"a<b & c"}}, {{"c", 6, 7}}, 1, {"a&lt;b &amp; <mark>c</mark>"}},
      {"overlapping locations merge", {{"abcdefgh xy"}}, {{"abcde", 0, 5}, {"defgh", 3, 8}, {"xy", 9, 11}}, 1,
       {"<mark>abcdefgh</mark> <mark>xy</mark>"}},
      {"contained location keeps the larger mark", {{"abcdefgh"}}, {{"abcdefgh", 0, 8}, {"cd", 2, 4}}, 1,
       {"<mark>abcdefgh</mark>"}},
      {"count 0 chooses nothing", {{"say hello"}}, {{"hello", 4, 9}}, 0, {}},
      {"every location abandoned: no fragment", {{"x\xFFy"}}, {{"x", 0, 1}}, 1, {}},
      {"invalid UTF-8 ends the default fragment", {{"ok\xFE rest"}}, {}, 1, {"ok" + kEllipsis}},
      {"bad offsets are skipped", {{"short"}}, {{"far", 3, 99}, {"back", 4, 2}}, 1, {"short"}},
      {"array values: a fragment per value", {{"one fox", {0}}, {"two fox", {1}}}, {{"fox", 4, 7, {1}}}, 2,
       {"two <mark>fox</mark>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Doc(c.values);
    DocumentMatch hit;
    AddLocations(hit, c.locs);
    EXPECT_EQ(Html()->BestFragmentsInField(hit, *doc, "body", c.count), c.want);
    if (c.want.empty()) {
      // When nothing is chosen, the hit must not even gain an empty entry for the field.
      EXPECT_TRUE(hit.Fragments.empty());
    } else {
      EXPECT_EQ(hit.Fragments["body"], c.want);
    }
  }
}

TEST(SimpleHighlighterTest, OverlappingCandidatesAcrossValues) {
  // Two values, each with the term at the same offsets: the fragments have
  // equal scores and overlapping byte ranges, so only one is chosen even
  // when two are asked for.
  auto doc = Doc({{"red fox", {0}}, {"big fox", {1}}});
  DocumentMatch hit;
  AddLocations(hit, {{"fox", 4, 7, {0}}, {"fox", 4, 7, {1}}});
  const auto one = Html()->BestFragmentsInField(hit, *doc, "body", 2);
  ASSERT_EQ(one.size(), 1u);
  // Either value may win the tie, so only the ending they share is checked.
  EXPECT_THAT(one[0], ::testing::EndsWith("<mark>fox</mark>"));

  // Non-overlapping candidates: the second one is chosen only with count 2.
  const std::string text = std::string(20, 'a') + " fox " + std::string(30, 'b') + " dog " + std::string(20, 'c');
  // The text is 80 bytes long, with "fox" at 21..24 and "dog" at 56..59. Ten-byte fragments around
  // them lie apart, and neither begins at offset 0, so each starts with the separator.
  auto doc2 = Doc({{text}});
  for (int count : {1, 2}) {
    // A fresh hit for each count keeps the fragments recorded by one round out of the next.
    DocumentMatch h;
    AddLocations(h, {{"fox", 21, 24}, {"dog", 56, 59}});
    const auto got = Html(10)->BestFragmentsInField(h, *doc2, "body", count);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(count));
    for (const auto& g : got) EXPECT_THAT(g, ::testing::StartsWith(kEllipsis));
  }
}

TEST(SimpleHighlighterTest, RepeatedCallsAddNoDuplicates) {
  auto doc = Doc({{"say hello"}});
  DocumentMatch hit;
  AddLocations(hit, {{"hello", 4, 9}});
  auto h = Html();
  EXPECT_EQ(h->BestFragmentInField(hit, *doc, "body"), "say <mark>hello</mark>");
  // The second call has to return the text again even though the hit already holds it; only the
  // recorded list leaves out the duplicate.
  EXPECT_EQ(h->BestFragmentInField(hit, *doc, "body"), "say <mark>hello</mark>");
  EXPECT_THAT(hit.Fragments["body"], ElementsAre("say <mark>hello</mark>"));
  // No field has this name, so no candidate is cut and the result is the empty string.
  EXPECT_EQ(h->BestFragmentInField(hit, *doc, "missing"), "");
  // The hit's own locations are untouched by the merge.
  EXPECT_EQ(hit.Locations["body"]["hello"].size(), 1u);
}

TEST(SimpleHighlighterTest, PartsCanBeReplaced) {
  auto h = Html();
  h->SetSeparator("...");
  h->SetFragmentFormatter(format::html::NewFragmentFormatter("[", "]"));
  // With a size of 3 the fragment is exactly "say" (0..3). It begins at the start of the text, so
  // only the end gets the new separator.
  h->SetFragmenter(fragmenter::simple::NewFragmenter(3));
  EXPECT_EQ(h->Separator(), "...");
  auto doc = Doc({{"say hello"}});
  DocumentMatch hit;
  AddLocations(hit, {{"say", 0, 3}});
  EXPECT_EQ(h->BestFragmentInField(hit, *doc, "body"), "[say]...");
}

TEST(SimpleHighlighterTest, Constructor) {
  // The fragmenter and formatter have to be registered before the cases below can look them up by
  // name.
  ASSERT_TRUE(fragmenter::simple::RegisterSimpleFragmenter().has_value());
  ASSERT_TRUE(format::html::RegisterHTMLFragmentFormatter().has_value());
  ASSERT_TRUE(RegisterSimpleHighlighter().has_value());
  registry::Cache cache;
  struct Case {
    const char* config;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {R"({"fragmenter":"simple","formatter":"html","separator":" | "})", nullptr},
      {R"({"formatter":"html"})", "must specify fragmenter"},
      {R"({"fragmenter":"simple"})", "must specify formatter"},
      {R"({"fragmenter":"nope","formatter":"html"})",
       "error building fragmenter: no fragmenter with name or type 'nope' registered"},
      {R"({"fragmenter":"simple","formatter":"nope"})",
       "error building fragment formatter: no fragment formatter with name or type 'nope' registered"},
  };
  for (const auto& c : cases) {
    // Calls the constructor directly, so the errors are compared without any text a caller might
    // add.
    auto built = Constructor(nlohmann::json::parse(c.config), cache);
    if (c.error == nullptr) {
      ASSERT_TRUE(built.has_value()) << built.error().text();
      EXPECT_EQ((*built)->Separator(), " | ");
    } else {
      ASSERT_FALSE(built.has_value()) << c.config;
      EXPECT_EQ(built.error().text(), c.error);
    }
  }
  // Goes through the registry instead: "type" names the registered constructor, and as the config
  // has no separator the default applies.
  auto defined = cache.DefineHighlighter(
      "mine", nlohmann::json::parse(R"({"type":"simple","fragmenter":"simple","formatter":"html"})"));
  ASSERT_TRUE(defined.has_value()) << defined.error().text();
  EXPECT_EQ((*defined)->Separator(), kDefaultSeparator);
}

}  // namespace
}  // namespace korvi::search::highlight::highlighter::simple
